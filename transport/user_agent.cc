/*
 * Builds the User-Agent text from two cached halves: an application identifier taken from a
 * bundle, and a system part taken from the device settings. Names go through one cleaning pass
 * that decodes UTF-8 code point by code point and copies the original bytes of what it keeps. The
 * application half is cached in a map under the fetcher's class lock; the system half is computed
 * once.
 */
#include "transport/user_agent.h"

#include <errno.h>

#include <map>
#include <mutex>

#include "platform/device.h"
#include "platform/dispatch.h"
#include "transport/session_fetcher.h"

namespace {

// Unicode white space and line separators, as code points.
bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isRemovedDelimiter(char32_t c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// Length of the UTF-8 sequence at `i` and its code point; a byte that does not
// start a well-formed sequence counts as one code point of its own value.
std::size_t decodeAt(const std::string& text, std::size_t i, char32_t* out) {
  auto byte = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length, and 0 marks a byte that cannot start a sequence. For C3 A9 the
  // length is 2, the mask 0x1F leaves 3, and 3 << 6 | 0x29 gives U+00E9.
  std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    *out = byte;
    return 1;
  }
  char32_t c = length == 1 ? byte : byte & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      *out = byte;
      return 1;
    }
    c = (c << 6) | (next & 0x3F);
  }
  *out = c;
  return length;
}

std::string processName() {
  return program_invocation_short_name ? program_invocation_short_name : "";
}

std::string systemVersionText() {
  auto version = platform::deviceSettings().operatingSystemVersion;
  if (!version) return "unk";
  std::string text = std::to_string(version->majorVersion) + "." + std::to_string(version->minorVersion);
  // A patch of 0 is left out: 12.0.0 gives "12.0", while 12.4.1 stays "12.4.1".
  if (version->patchVersion != 0) text += "." + std::to_string(version->patchVersion);
  return text;
}

std::optional<std::string> nonEmptyInfoString(const platform::Bundle& bundle, const char* key) {
  const platform::Value value = bundle.objectForInfoDictionaryKey(key);
  // An empty entry counts as absent, so the caller falls through to its next choice.
  if (const std::string* text = value.string(); text && !text->empty()) return *text;
  return std::nullopt;
}

}  // namespace

std::string QVTx_PLWFetcherCleanedUserAgentString(const std::optional<std::string>& text) {
  if (!text) return {};
  std::string cleaned;
  cleaned.reserve(text->size());
  for (std::size_t i = 0; i < text->size();) {
    char32_t c;
    std::size_t length = decodeAt(*text, i, &c);
    // Tested first, because a space is also white space and would otherwise be dropped instead of
    // replaced.
    if (c == ' ' || c == ',') {
      cleaned += '_';
    } else if (!isWhitespaceOrNewline(c) && !isRemovedDelimiter(c)) {
      cleaned.append(*text, i, length);
    }
    i += length;
  }
  return cleaned;
}

std::string QVTx_PLWFetcherSystemVersionString() {
  static platform::OnceFlag flag;
  static std::string systemPart;
  platform::once(flag, [] {
    std::string machine = QVTx_PLWFetcherCleanedUserAgentString(platform::deviceMachine());
    // The machine is cleaned before this test, so a name made only of removed characters also
    // becomes "unk". Settings changed after the first call have no effect.
    if (machine.empty()) machine = "unk";
    systemPart = QVTx_PLWFetcherCleanedUserAgentString(platform::deviceModel()) + "/" + systemVersionText() +
                 " hw/" + machine;
  });
  return systemPart;
}

std::string QVTx_PLWFetcherStandardUserAgentString(const platform::Ref<platform::Bundle>& bundle) {
  return QVTx_PLWFetcherApplicationIdentifier(bundle) + " " + QVTx_PLWFetcherSystemVersionString();
}

std::string QVTx_PLWFetcherApplicationIdentifier(const platform::Ref<platform::Bundle>& given) {
  platform::RecursiveMutexLock lock(QVTx_PLWSessionFetcher::classLock());
  // Keyed by bundle identifier alone, so bundles without one share the "" entry, and a later
  // bundle with a known identifier gets the first one's answer. The lock above covers both the
  // lookup and the insertion.
  static std::map<std::string, std::string>* cache = nullptr;
  platform::Ref<platform::Bundle> bundle = given ? given : platform::Bundle::mainBundle();
  std::string key = bundle ? bundle->bundleIdentifier().value_or("") : "";
  if (cache) {
    if (auto found = cache->find(key); found != cache->end()) return found->second;
  }
  std::optional<std::string> identifier = bundle ? nonEmptyInfoString(*bundle, "PLWUserAgentID") : std::nullopt;
  if (!identifier && !key.empty()) identifier = key;
  if (!identifier) identifier = "proc_" + processName();
  std::string result = QVTx_PLWFetcherCleanedUserAgentString(identifier);
  std::optional<std::string> version;
  if (bundle) {
    version = nonEmptyInfoString(*bundle, platform::kBundleShortVersionStringKey);
    if (!version) version = nonEmptyInfoString(*bundle, platform::kBundleVersionKey);
  }
  // Cleaning removes any "/" from both parts, so the one added here is the only separator; a
  // version that cleans to nothing adds none.
  std::string cleanedVersion = QVTx_PLWFetcherCleanedUserAgentString(version);
  if (!cleanedVersion.empty()) result += "/" + cleanedVersion;
  if (!cache) cache = new std::map<std::string, std::string>();
  (*cache)[key] = result;
  return result;
}
