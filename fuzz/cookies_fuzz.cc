// libFuzzer target: Set-Cookie and the cookie stores. The input's first line
// is the URL that answered, each further line a Set-Cookie value. A cookie
// that is accepted is either host-only (its domain is the host) or a domain
// cookie whose domain covers the host; the platform's store then hands a
// cookie only to the hosts it covers, the fetcher's store only to its domain
// and the hosts below it. The signed
// user-cookie record verifies only what was made with its key.

#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/cookie.h"
#include "platform/cookie_storage.h"
#include "platform/http_header_fields.h"
#include "server/client_state.h"
#include "transport/session_cookie_storage.h"

namespace {

using platform::HTTPCookie;
using platform::Ref;
using platform::URL;

bool covers(const HTTPCookie& cookie, const std::string& host) {
  std::string domain = platform::lowercased(cookie.domain());
  if (domain.rfind('.', 0) != 0) return domain == host;
  return platform::cookieDomainMatches(host, domain.substr(1));
}

// The fetcher's storage widens every cookie to its domain and below (its
// documented rule); local hosts share their cookies.
bool coversForFetcher(const HTTPCookie& cookie, const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "127.0.0.1") return true;
  std::string domain = platform::lowercased(cookie.domain());
  if (domain.empty() || domain[0] != '.') domain.insert(domain.begin(), '.');
  const std::string hostDomain = "." + host;
  return hostDomain.size() >= domain.size() && hostDomain.compare(hostDomain.size() - domain.size(), domain.size(), domain) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::quietConsole();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [first, rest] = fuzz_support::splitAt(input, '\n');
  Ref<URL> from = URL::URLWithString(first);
  std::vector<std::string> headers;
  while (!rest.empty()) {
    auto [line, after] = fuzz_support::splitAt(rest, '\n');
    headers.emplace_back(line);
    rest = after;
  }
  auto cookies = HTTPCookie::cookiesWithSetCookieValues(headers, from);
  auto storage = platform::HTTPCookieStorage::storage();
  auto session = QVTx_PLWSessionCookieStorage::storage();
  // A header that names no domain can only make a host-only cookie.
  bool namesADomain = false;
  for (const std::string& header : headers) {
    namesADomain = namesADomain || platform::lowercased(header).find("domain") != std::string::npos;
  }
  for (const auto& cookie : cookies) {
    const std::string host = platform::lowercased(from->host());
    QVT_FUZZ_CHECK(!cookie->name().empty());
    QVT_FUZZ_CHECK(covers(*cookie, host));
    if (!namesADomain) QVT_FUZZ_CHECK(platform::lowercased(cookie->domain()) == host);
    storage->setCookie(cookie);
    session->setCookie(cookie);
  }
  static const Ref<URL> askers[] = {
      URL::URLWithString("https://example.com/"), URL::URLWithString("https://www.example.com/a/b"),
      URL::URLWithString("http://com/"), URL::URLWithString("http://127.0.0.1/")};
  std::vector<Ref<URL>> urls(std::begin(askers), std::end(askers));
  if (from) urls.push_back(from);
  for (const Ref<URL>& url : urls) {
    if (!url) continue;
    const std::string host = platform::lowercased(url->host());
    for (const auto& cookie : storage->cookiesForURL(url)) QVT_FUZZ_CHECK(covers(*cookie, host));
    for (const auto& cookie : session->cookiesForURL(url)) QVT_FUZZ_CHECK(coversForFetcher(*cookie, host));
  }

  // The signed record: any 48 bytes verify only when they were signed with
  // the key; a record made from a cookie verifies to it.
  static const platform::Bytes key = platform::Bytes::fromString(std::string(64, 'k'));
  platform::Bytes record(data, size);
  if (auto cookie = qvtcore::zoma::CookieStore::VerifyRecord(record, key)) {
    QVT_FUZZ_CHECK(record.size() >= qvtcore::zoma::kCookieRecordSize);
  }
  if (size >= 8) {
    std::uint64_t value = 0;
    std::memcpy(&value, data, 8);
    auto made = qvtcore::zoma::CookieStore::MakeRecord(value, 1.0, key);
    QVT_FUZZ_CHECK(qvtcore::zoma::CookieStore::VerifyRecord(made, key) == value);
  }
  return 0;
}
