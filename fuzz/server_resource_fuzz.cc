// libFuzzer target: the disk form of server resource records. The input is
// read as a whole archive and as the payload of a correctly sealed one; a
// record read keeps one of the four types and archives again to bytes that
// read back as the same record, and its staleness is defined at any time.

#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "server/server_resource.h"
#include "testing/fake_timing_clock.h"

namespace {

void check(const platform::Bytes& archive) {
  platform::Ref<QVTServerResource> record = QVTServerResource::resourceWithArchivedData(archive);
  if (!record) return;
  QVT_FUZZ_CHECK(record->type() >= QVTServerResourceTypeError && record->type() <= QVTServerResourceTypeHTML);
  std::optional<platform::Bytes> written = record->archivedData();
  QVT_FUZZ_CHECK(written);
  platform::Ref<QVTServerResource> back = QVTServerResource::resourceWithArchivedData(*written);
  QVT_FUZZ_CHECK(back);
  QVT_FUZZ_CHECK(back->URLString() == record->URLString() && back->type() == record->type() &&
                 back->data() == record->data() && back->serverHash() == record->serverHash() &&
                 back->requestTime() == record->requestTime());
  QVT_FUZZ_CHECK(back->archivedData() == written);
  static const auto clock = testing_support::FakeTimingClock::create();
  for (std::int64_t now : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, INT64_MAX}) {
    clock->setCurrentTimeMillis(now);
    (void)record->isStaleWithClock(clock.get());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::quietConsole();
  check(platform::Bytes(data, size));
  check(fuzz_support::sealed("QVTA", data, size));
  return 0;
}
