// libFuzzer target: keyed archives. The input is read as a whole archive and
// as the payload of a correctly sealed one; an object read archives again to
// bytes that read back and archive to the same bytes.

#include "fuzz/fuzz_support.h"
#include "platform/archiver.h"

namespace {

void check(const platform::Bytes& archive) {
  platform::Error error;
  platform::Ref<platform::Object> object = platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(archive, &error);
  if (!object) return;
  std::optional<platform::Bytes> written = platform::KeyedArchiver::archivedDataWithRootObject(object.get(), false);
  if (!written) return;  // read, but of a class that does not archive
  platform::Ref<platform::Object> back = platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(*written);
  QVT_FUZZ_CHECK(back);
  QVT_FUZZ_CHECK(platform::KeyedArchiver::archivedDataWithRootObject(back.get(), false) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::quietConsole();
  check(platform::Bytes(data, size));
  check(fuzz_support::sealed("QVTA", data, size));
  return 0;
}
