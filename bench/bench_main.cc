// Runs every benchmark and prints, for each pair named "<case>/ours" and
// "<case>/reference", the ratio reference-time / our-time: above 1.0 we are
// faster. Absolute times vary with the machine; the ratio is what we track.
// With --benchmark_repetitions each side counts its fastest repetition: other
// work on the machine can only slow a run down, never speed it up. Pairs that
// report a "held_bytes" counter also get a memory ratio. A case may have
// further references beside the first ("<case>/reference_<what>", a stronger
// way of doing the same work); each gets a row of its own, "<case> [<what>]".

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
      const std::string kase = name.substr(0, slash), side = name.substr(slash + 1);
      double& best = times_[kase][side];
      const double time = run.GetAdjustedRealTime();
      if (best == 0 || time < best) best = time;
      if (auto held = run.counters.find("held_bytes"); held != run.counters.end()) memory_[kase][side] = held->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-48s %s\n", "case", "reference/ours (>1: ours faster)");
    for (const auto& [name, sides] : times_) {
      auto ours = sides.find("ours"), reference = sides.find("reference");
      if (ours == sides.end() || reference == sides.end() || ours->second <= 0) continue;
      std::printf("%-48s %.2f\n", name.c_str(), reference->second / ours->second);
      for (const auto& [side, time] : sides) {
        if (side.rfind("reference_", 0) != 0) continue;
        const std::string row = name + " [" + side.substr(10) + "]";
        std::printf("%-48s %.2f\n", row.c_str(), time / ours->second);
      }
    }
    if (memory_.empty()) return;
    std::printf("\n%-48s %s\n", "case", "memory held, ours/reference (<1: ours smaller)");
    for (const auto& [name, sides] : memory_) {
      auto ours = sides.find("ours"), reference = sides.find("reference");
      if (ours == sides.end() || reference == sides.end() || reference->second <= 0) continue;
      std::printf("%-48s %.2f\n", name.c_str(), ours->second / reference->second);
      for (const auto& [side, held] : sides) {
        if (side.rfind("reference_", 0) != 0 || held <= 0) continue;
        const std::string row = name + " [" + side.substr(10) + "]";
        std::printf("%-48s %.2f\n", row.c_str(), ours->second / held);
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
  // The "held_bytes" counter of the benchmarks that report one.
  std::map<std::string, std::map<std::string, double>> memory_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
