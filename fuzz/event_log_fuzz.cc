// libFuzzer target: the event-log files. The input is an event file: the
// whole records it holds (a cut-off last record is left out) frame exactly
// the part found, each record is an event that checks the message round
// trip, and the records written again frame the same way. The input is also
// a log context archive: a context read archives to bytes that read back as
// an equal context with the same directory name.

#include <string>

#include "fuzz/message_round_trip.h"
#include "platform/archiver.h"
#include "protobuf/schemas/clientanalytics.pb.h"
#include "telemetry/event_log_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::quietConsole();
  const std::size_t whole = telemetry::completeRecordsLength(data, size);
  QVT_FUZZ_CHECK(whole <= size);
  QVT_FUZZ_CHECK(telemetry::completeRecordsLength(data, whole) == whole);
  std::string rewritten;
  std::size_t position = 0;
  while (position < whole) {
    std::uint64_t length = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t byte = data[position++];
      length |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) break;
    }
    length &= 0xFFFFFFFFu;
    const platform::Bytes record(data + position, static_cast<std::size_t>(length));
    fuzz_support::checkMessageRoundTrip(QVTx_LogEvent::messageClass(), record, nullptr);
    telemetry::appendRecordLength(&rewritten, length);
    rewritten.append(reinterpret_cast<const char*>(record.data()), record.size());
    position += static_cast<std::size_t>(length);
  }
  QVT_FUZZ_CHECK(position == whole);
  QVT_FUZZ_CHECK(telemetry::completeRecordsLength(reinterpret_cast<const std::uint8_t*>(rewritten.data()),
                                                  rewritten.size()) == rewritten.size());

  for (const platform::Bytes& archive : {platform::Bytes(data, size), fuzz_support::sealed("QVTA", data, size)}) {
    auto context = platform::KeyedUnarchiver::unarchivedObjectOfClass<QVTx_RZNLogRequestContext>(archive);
    if (!context) continue;
    auto written = platform::KeyedArchiver::archivedDataWithRootObject(context.get(), true);
    QVT_FUZZ_CHECK(written);
    auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<QVTx_RZNLogRequestContext>(*written);
    QVT_FUZZ_CHECK(back && back->isEqual(context.get()));
    QVT_FUZZ_CHECK(back->hashForFilePath() == context->hashForFilePath());
  }
  return 0;
}
