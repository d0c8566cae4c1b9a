// libFuzzer target: property lists and the user-defaults files made of them.
// The input is read both as a whole container and as the payload of a
// correctly sealed one (to reach the value reader behind the checksum);
// every value read writes back to bytes that read as the same value. With
// its first byte odd, the input is also a suite's file on disk: the suite
// opens (empty when the file is unreadable) and takes a change.

#include <unistd.h>

#include <filesystem>

#include "fuzz/fuzz_support.h"
#include "platform/file_manager.h"
#include "platform/property_list.h"
#include "platform/user_defaults.h"

namespace {

void checkRoundTrip(const platform::Bytes& container) {
  platform::Error error;
  std::optional<platform::Value> value = platform::propertyListWithData(container, &error);
  if (!value) return;
  std::optional<platform::Bytes> written = platform::dataWithPropertyList(*value);
  QVT_FUZZ_CHECK(written);
  std::optional<platform::Value> back = platform::propertyListWithData(*written);
  QVT_FUZZ_CHECK(back);
  // Written again, the value gives the same bytes (NaN never compares equal).
  QVT_FUZZ_CHECK(platform::dataWithPropertyList(*back) == written);
}

const std::string& suiteDirectory() {
  static const std::string dir = [] {
    // Memory-backed where there is one: every write of a suite syncs its file.
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                           : std::filesystem::temp_directory_path();
    std::string path = base / ("qvt-fuzz-defaults-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::quietConsole();
  checkRoundTrip(platform::Bytes(data, size));
  checkRoundTrip(fuzz_support::sealed("QVTP", data, size));
  if (size > 0 && data[0] % 2 == 1) {
    std::filesystem::remove_all(suiteDirectory());
    std::filesystem::create_directories(suiteDirectory());
    platform::UserDefaults::setStorageDirectory(suiteDirectory());
    const std::string path = platform::UserDefaults::pathForSuite("fuzz");
    platform::writeFileAtomically(path, fuzz_support::sealed("QVTP", data + 1, size - 1), 0600);
    auto defaults = platform::UserDefaults::initWithSuiteName("fuzz");
    QVT_FUZZ_CHECK(defaults);
    platform::Dictionary before = defaults->dictionaryRepresentation();
    defaults->setObject("value", "fuzz.key");
    auto reopened = (platform::UserDefaults::setStorageDirectory(suiteDirectory()),
                     platform::UserDefaults::initWithSuiteName("fuzz"));
    before["fuzz.key"] = platform::Value("value");
    platform::Dictionary after = reopened->dictionaryRepresentation();
    QVT_FUZZ_CHECK(platform::dataWithPropertyList(platform::Value(after)) ==
                   platform::dataWithPropertyList(platform::Value(before)));
  }
  return 0;
}
