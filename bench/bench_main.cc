// Runs every benchmark and prints, for each pair named "<case>/ours" and
// "<case>/reference", the ratio reference-time / our-time: above 1.0 we are
// faster. Absolute times vary with the machine; the ratio is what we track.
// With --benchmark_repetitions each side counts its fastest repetition: other
// work on the machine can only slow a run down, never speed it up.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      // Options that name themselves ("/iterations:20", "/real_time") are
      // not part of the case.
      auto isOption = [](const std::string& segment) {
        return segment.find(':') != std::string::npos || segment == "real_time" || segment == "manual_time";
      };
      for (auto cut = name.rfind('/'); cut != std::string::npos && isOption(name.substr(cut + 1));
           cut = name.rfind('/')) {
        name.erase(cut);
      }
      auto slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      double& best = times_[name.substr(0, slash)][name.substr(slash + 1)];
      const double time = run.GetAdjustedRealTime();
      if (best == 0 || time < best) best = time;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-48s %s\n", "case", "reference/ours (>1: ours faster)");
    for (const auto& [name, sides] : times_) {
      auto ours = sides.find("ours"), reference = sides.find("reference");
      if (ours == sides.end() || reference == sides.end() || ours->second <= 0) continue;
      std::printf("%-48s %.2f\n", name.c_str(), reference->second / ours->second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
