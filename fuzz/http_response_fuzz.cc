// libFuzzer target: HTTP response header handling. The input's first two
// bytes are the status, the rest its raw header lines. The response reads
// its fields whatever they hold; a field is found under any case of its
// name, the expected length is a length or unknown, and the cookies in it
// parse without harm.

#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/cookie.h"
#include "platform/http_header_fields.h"
#include "platform/url_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const auto url = platform::URL::URLWithString("https://www.example.com/path/page");
  const int status = (data[0] << 8 | data[1]) % 1000;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::string> lines;
  while (!rest.empty()) {
    auto [line, after] = fuzz_support::splitAt(rest, '\n');
    lines.emplace_back(line);
    rest = after;
  }
  auto response = platform::HTTPURLResponse::responseWithRawHeaders(url, status, "HTTP/1.1", lines);
  QVT_FUZZ_CHECK(response);
  QVT_FUZZ_CHECK(response->expectedContentLength() >= -1);
  for (const auto& [name, unused] : response->allHeaderFields().fields()) {
    auto value = response->valueForHTTPHeaderField(name);
    QVT_FUZZ_CHECK(value);
    QVT_FUZZ_CHECK(response->valueForHTTPHeaderField(platform::lowercased(name)) == value);
    QVT_FUZZ_CHECK(!response->valuesForHTTPHeaderField(name).empty());
  }
  (void)response->MIMEType();
  (void)response->textEncodingName();
  (void)response->description();
  (void)platform::HTTPCookie::cookiesWithResponse(*response, url);
  return 0;
}
