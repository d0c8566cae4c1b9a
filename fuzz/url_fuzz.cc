// libFuzzer target: URLs. The input's first line is a URL or a reference,
// the second another one. Whatever parses, and whatever one resolves against
// the other (or against a few fixed bases), is written as text that reads
// back as the same URL: equal, with the same scheme, host, port, query and
// fragment.

#include "fuzz/fuzz_support.h"
#include "platform/url.h"

namespace {

using platform::Ref;
using platform::URL;

void checkRereads(const Ref<URL>& url) {
  if (!url) return;
  Ref<URL> again = URL::URLWithString(url->absoluteString());
  QVT_FUZZ_CHECK(again);
  QVT_FUZZ_CHECK(again->isEqual(url.get()));
  QVT_FUZZ_CHECK(again->absoluteString() == url->absoluteString());
  QVT_FUZZ_CHECK(again->scheme() == url->scheme());
  QVT_FUZZ_CHECK(again->host() == url->host());
  QVT_FUZZ_CHECK(again->port() == url->port());
  QVT_FUZZ_CHECK(again->query() == url->query());
  QVT_FUZZ_CHECK(again->fragment() == url->fragment());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Ref<URL> bases[] = {
      URL::URLWithString("http://a/b/c/d;p?q"), URL::URLWithString("file:/dir/f"), URL::URLWithString(""),
      URL::URLWithString("x:a"), URL::URLWithString("https://user:pw@[::1]:8443/"),
  };
  auto [first, second] = fuzz_support::splitAt(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  Ref<URL> a = URL::URLWithString(first);
  Ref<URL> b = URL::URLWithString(second);
  checkRereads(a);
  checkRereads(b);
  if (a && b) checkRereads(URL::URLWithString(second, a));
  for (const Ref<URL>& base : bases) checkRereads(URL::URLWithString(first, base));
  return 0;
}
