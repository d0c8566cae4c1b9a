/*
 * Keeps cookies in a list in memory and picks those that belong to a request URL. New cookies pass
 * through one locked helper that holds at most one cookie per name, domain and path, and the calls
 * that take a task are reduced to the URL-based ones. A recursive mutex guards the list and the
 * accept policy, so public methods may call each other. Expired cookies are swept when a batch is
 * stored or a URL is looked up, not by a timer.
 */
#include "transport/session_cookie_storage.h"

#include <algorithm>

#include "platform/http_header_fields.h"
#include "platform/time_source.h"
#include "platform/url_session.h"

using platform::HTTPCookie;
using platform::Ref;

PLATFORM_DEFINE_CLASS(QVTx_PLWSessionCookieStorage, platform::HTTPCookieStorage)

namespace {

// The identity of a cookie in this store: its value, expiry and flags play no part, and the domain
// is compared as spelled.
bool sameCookie(const HTTPCookie& a, const HTTPCookie& b) {
  return a.name() == b.name() && a.domain() == b.domain() && a.path() == b.path();
}

bool isLocalHostName(const std::string& lowerHost) {
  return lowerHost == "localhost" || lowerHost == "::1" || lowerHost == "127.0.0.1";
}

// An empty suffix matches any text, so callers have to rule that case out themselves.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

Ref<platform::URL> currentURLOf(const Ref<platform::URLSessionTask>& task) {
  if (!task) return nullptr;
  Ref<platform::URLRequest> request = task->currentRequest();
  return request ? request->URL() : nullptr;
}

}  // namespace

Ref<QVTx_PLWSessionCookieStorage> QVTx_PLWSessionCookieStorage::storage() {
  return Ref<QVTx_PLWSessionCookieStorage>(new QVTx_PLWSessionCookieStorage());
}

// Returns a copy of the list, which the caller can walk without the lock. Nothing is swept here,
// so expired cookies may be among them.
std::vector<Ref<HTTPCookie>> QVTx_PLWSessionCookieStorage::cookies() {
  platform::RecursiveMutexLock lock(mutex_);
  return cookies_;
}

// The caller must hold mutex_. A replaced cookie is erased and the new one appended, so it moves
// to the end of the list. Under the Never policy nothing changes at all, not even through an
// expired cookie that would otherwise delete its namesake.
void QVTx_PLWSessionCookieStorage::storeLocked(const Ref<HTTPCookie>& cookie) {
  if (!cookie || policy_ == platform::HTTPCookieAcceptPolicy::Never) return;
  if (cookie->name().empty() || cookie->domain().empty() || cookie->path().empty()) return;
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Ref<HTTPCookie>& c) { return sameCookie(*c, *cookie); });
  if (same != cookies_.end()) cookies_.erase(same);
  // An expired cookie only deletes its stored namesake.
  if (!hasCookieExpired(*cookie)) cookies_.push_back(cookie);
}

void QVTx_PLWSessionCookieStorage::removeExpiredLocked() {
  // Runs backwards because erasing shifts only the later entries, which have been checked already;
  // going forwards would skip the entry after each erased one.
  for (auto i = cookies_.size(); i-- > 0;) {
    if (hasCookieExpired(*cookies_[i])) cookies_.erase(cookies_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void QVTx_PLWSessionCookieStorage::setCookie(const Ref<HTTPCookie>& cookie) {
  platform::RecursiveMutexLock lock(mutex_);
  storeLocked(cookie);
}

void QVTx_PLWSessionCookieStorage::setCookies(const std::vector<Ref<HTTPCookie>>& cookies) {
  platform::RecursiveMutexLock lock(mutex_);
  removeExpiredLocked();
  for (const auto& cookie : cookies) storeLocked(cookie);
}

void QVTx_PLWSessionCookieStorage::setCookies(const std::vector<Ref<HTTPCookie>>& cookies, const Ref<platform::URL>& url,
                                              const Ref<platform::URL>& mainDocumentURL) {
  bool accept = false;
  {
    platform::RecursiveMutexLock lock(mutex_);
    switch (policy_) {
      case platform::HTTPCookieAcceptPolicy::Never:
        break;
      case platform::HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain:
        // A missing URL or an empty main host refuses the cookies; without the host check the
        // empty suffix would match every URL.
        accept = mainDocumentURL && !mainDocumentURL->host().empty() && url &&
                 endsWith(url->host(), mainDocumentURL->host());
        break;
      default:
        accept = true;
        break;
    }
  }
  // The lock has been released by now and is taken again inside. storeLocked looks at the policy
  // once more, so a switch to Never in between still takes effect.
  if (accept) setCookies(cookies);
}

void QVTx_PLWSessionCookieStorage::deleteCookie(const Ref<HTTPCookie>& cookie) {
  if (!cookie) return;
  platform::RecursiveMutexLock lock(mutex_);
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Ref<HTTPCookie>& c) { return sameCookie(*c, *cookie); });
  if (same != cookies_.end()) cookies_.erase(same);
}

std::vector<Ref<HTTPCookie>> QVTx_PLWSessionCookieStorage::cookiesForURL(const Ref<platform::URL>& url) {
  platform::RecursiveMutexLock lock(mutex_);
  removeExpiredLocked();
  std::vector<Ref<HTTPCookie>> found;
  if (!url) return found;
  const std::string host = platform::lowercased(url->host());
  const std::string path = url->path();
  const bool secureScheme = platform::equalsIgnoringCase(url->scheme(), "https");
  const bool localHost = isLocalHostName(host);
  const std::string hostDomain = host.empty() ? std::string() : "." + host;
  for (const auto& cookie : cookies_) {
    std::string domain = platform::lowercased(cookie->domain());
    bool domainMatches;
    if (localHost) {
      domainMatches = isLocalHostName(domain) || domain == "localhost.local";
    } else {
      // Without a host no cookie can match, so the whole loop ends.
      if (hostDomain.empty()) break;
      if (domain.empty() || domain[0] != '.') domain.insert(domain.begin(), '.');
      domainMatches = endsWith(hostDomain, domain);
    }
    if (!domainMatches) continue;
    // "/" is let through without comparing, so it also matches a URL whose path is empty.
    if (cookie->path() != "/" && path.compare(0, cookie->path().size(), cookie->path()) != 0) continue;
    if (cookie->isSecure() && !secureScheme) continue;
    found.push_back(cookie);
  }
  return found;
}

void QVTx_PLWSessionCookieStorage::storeCookies(const std::vector<Ref<HTTPCookie>>& cookies,
                                                const Ref<platform::URLSessionTask>& task) {
  // No main document is passed, so under OnlyFromMainDocumentDomain these cookies are not stored.
  setCookies(cookies, currentURLOf(task), nullptr);
}

void QVTx_PLWSessionCookieStorage::getCookiesForTask(
    const Ref<platform::URLSessionTask>& task, std::function<void(std::vector<Ref<HTTPCookie>>)> completionHandler) {
  // The handler runs before this method returns, and after cookiesForURL has given up the lock.
  if (completionHandler) completionHandler(cookiesForURL(currentURLOf(task)));
}

Ref<HTTPCookie> QVTx_PLWSessionCookieStorage::cookieMatchingCookie(const Ref<HTTPCookie>& cookie) {
  if (!cookie) return nullptr;
  platform::RecursiveMutexLock lock(mutex_);
  for (const auto& stored : cookies_) {
    if (sameCookie(*stored, *cookie)) return stored;
  }
  return nullptr;
}

void QVTx_PLWSessionCookieStorage::removeExpiredCookies() {
  platform::RecursiveMutexLock lock(mutex_);
  removeExpiredLocked();
}

void QVTx_PLWSessionCookieStorage::removeAllCookies() {
  platform::RecursiveMutexLock lock(mutex_);
  cookies_.clear();
}

// The cookie's own date comes first, then the one in its properties. With neither, the cookie
// never expires here; one whose date equals the current time is still valid.
bool QVTx_PLWSessionCookieStorage::hasCookieExpired(const HTTPCookie& cookie) {
  std::optional<platform::Date> expiry = cookie.expiresDate();
  if (!expiry) {
    auto entry = cookie.properties().find(platform::kHTTPCookieExpires);
    if (entry != cookie.properties().end() && entry->second.date()) expiry = *entry->second.date();
  }
  return expiry && expiry->secondsSince1970 < platform::timeNow(platform::TimeBase::Wall);
}

platform::HTTPCookieAcceptPolicy QVTx_PLWSessionCookieStorage::cookieAcceptPolicy() {
  platform::RecursiveMutexLock lock(mutex_);
  return policy_;
}

// Affects later stores only: cookies already held stay and are still returned by cookiesForURL,
// even under Never.
void QVTx_PLWSessionCookieStorage::setCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy policy) {
  platform::RecursiveMutexLock lock(mutex_);
  policy_ = policy;
}
