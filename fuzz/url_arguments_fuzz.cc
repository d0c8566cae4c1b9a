// libFuzzer target: URL arguments. Text unescapes to a string or nothing;
// what unescapes escapes to text that unescapes to it again, and argument
// text read into a dictionary writes back to text that reads as the same
// dictionary.

#include "base/url_arguments.h"
#include "fuzz/fuzz_support.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto unescaped = QVTx_plw_stringByUnescapingFromURLArgument(text)) {
    auto back = QVTx_plw_stringByUnescapingFromURLArgument(QVTx_plw_stringByEscapingForURLArgument(*unescaped));
    QVT_FUZZ_CHECK(back && *back == *unescaped);
  }
  if (platform::isValidUTF8(text)) {
    auto back = QVTx_plw_stringByUnescapingFromURLArgument(QVTx_plw_stringByEscapingForURLArgument(text));
    QVT_FUZZ_CHECK(back && *back == text);
  }
  platform::Dictionary arguments = QVTx_plw_dictionaryWithHttpArgumentsString(text);
  QVT_FUZZ_CHECK(QVTx_plw_dictionaryWithHttpArgumentsString(QVTx_plw_httpArgumentsString(arguments)) == arguments);
  return 0;
}
