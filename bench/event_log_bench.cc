// Logging events to files: the event-log uploader against a plain loop of
// write() calls with the same framing (a varint length, then the event),
// the same durability (written to the file at once, no fsync, as ours) and
// the same file handling (0600 files made exclusively, a new one past
// 1 MiB). Both build and serialize a fresh event per call; ours also
// completes its times, describes its context and hops to its queue.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "platform/time_source.h"
#include "telemetry/event_log_uploader.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kBatch = 256;  // events per measured iteration, then a wait for the queue

using BenchDir = testing_support::ScopedTempDir;

platform::Ref<QVTx_LogEvent> makeEvent(int i) {
  static const platform::Bytes extension(std::string(80, 'e').data(), 80);
  auto event = QVTx_LogEvent::message();
  event->setTag("bench." + std::to_string(i & 63));
  event->setSourceExtension(extension);
  event->setEventCode(i);
  return event;
}

void loggingOurs(benchmark::State& state) {
  BenchDir dir;
  auto logger = QVTx_RZNTrellowLogger::initWithoutRegisteringObservers();
  logger->setLogDirectory(dir.path());
  int i = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBatch; ++b) logger->logEvent(makeEvent(i++), 17, "bench@example.com");
    logger->queue()->sync([] {});
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void loggingReference(benchmark::State& state) {
  BenchDir dir;
  int fd = -1;
  std::uint64_t size = 0;
  long long name = 0;
  auto open = [&] {
    if (fd >= 0) ::close(fd);
    fd = ::open((dir.path() + "/" + std::to_string(++name)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    size = 0;
  };
  open();
  std::string record;
  int i = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBatch; ++b) {
      auto event = makeEvent(i++);
      event->setEventTimeMs(static_cast<std::int64_t>(std::floor(platform::timeNow(platform::TimeBase::Wall) * 1000)));
      platform::Bytes data = event->data();
      record.clear();
      telemetry::appendRecordLength(&record, data.size());
      record.append(reinterpret_cast<const char*>(data.data()), data.size());
      if (::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size())) size += record.size();
      if (size > kRZNTrellowDefaultMaxRequestNumBytes) open();
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(loggingOurs)->Name("event_log.logging/ours")->UseRealTime();
BENCHMARK(loggingReference)->Name("event_log.logging/reference")->UseRealTime();
