/*
 * Keeps cookies in a list in memory and picks those that belong to a URL. A response's cookies
 * enter through storeCookies, which passes the task's request URLs to setCookies for the policy
 * check and then to setCookie one at a time. Requests go through getCookiesForTask to
 * cookiesForURL, which also drops what has expired. One mutex guards the list and the policy; it
 * is held within single operations, not across a whole batch.
 */
#include "platform/cookie_storage.h"

#include <algorithm>

#include "platform/url_session.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(HTTPCookieStorage, Object, "NSHTTPCookieStorage")

namespace {

bool sameCookie(const HTTPCookie& a, const HTTPCookie& b) {
  // Name and path are compared exactly, the domain without regard to case. The leading dot counts,
  // so a host-only "example.com" cookie and a ".example.com" one exist side by side.
  return a.name() == b.name() && lowercased(a.domain()) == lowercased(b.domain()) && a.path() == b.path();
}

bool expired(const HTTPCookie& cookie, double now) {
  // A cookie without a date does not expire here, and one whose date equals now is already
  // expired.
  return cookie.expiresDate() && cookie.expiresDate()->secondsSince1970 <= now;
}

}  // namespace

Ref<HTTPCookieStorage> HTTPCookieStorage::storage() { return Ref<HTTPCookieStorage>(new HTTPCookieStorage()); }

Ref<HTTPCookieStorage> HTTPCookieStorage::sharedHTTPCookieStorage() {
  static HTTPCookieStorage* shared = [] {
    auto* s = new HTTPCookieStorage();
    s->retain();  // lives as long as the process
    return s;
  }();
  return Ref<HTTPCookieStorage>(shared);
}

std::vector<Ref<HTTPCookie>> HTTPCookieStorage::cookies() {
  platform::MutexLock lock(mutex_);
  // The copy can be used without the lock. It may hold cookies that have expired since the last
  // cookiesForURL call.
  return cookies_;
}

void HTTPCookieStorage::setCookie(const Ref<HTTPCookie>& cookie) {
  if (!cookie) return;
  platform::MutexLock lock(mutex_);
  if (policy_ == HTTPCookieAcceptPolicy::Never) return;
  cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                [&](const Ref<HTTPCookie>& c) { return sameCookie(*c, *cookie); }),
                 cookies_.end());
  // The old entry is gone by now, so an expired cookie acts as a deletion. A replacement goes to
  // the end of the list, which changes its place among cookies with equally long paths.
  if (!expired(*cookie, cookieClockNow())) cookies_.push_back(cookie);
}

void HTTPCookieStorage::deleteCookie(const Ref<HTTPCookie>& cookie) {
  if (!cookie) return;
  platform::MutexLock lock(mutex_);
  cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                [&](const Ref<HTTPCookie>& c) { return sameCookie(*c, *cookie); }),
                 cookies_.end());
}

std::vector<Ref<HTTPCookie>> HTTPCookieStorage::cookiesForURL(const Ref<URL>& url) {
  std::vector<Ref<HTTPCookie>> matching;
  if (!url) return matching;
  std::string host = lowercased(url->host());
  if (host.empty()) return matching;
  std::string path = url->percentEncodedPath().empty() ? "/" : url->percentEncodedPath();
  bool secureScheme = equalsIgnoringCase(url->scheme(), "https");
  double now = cookieClockNow();
  platform::MutexLock lock(mutex_);
  cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                [&](const Ref<HTTPCookie>& c) { return expired(*c, now); }),
                 cookies_.end());
  for (const auto& cookie : cookies_) {
    std::string domain = lowercased(cookie->domain());
    // A leading dot marks a domain cookie: ".example.com" is tested as "example.com" and covers
    // that host and its subdomains. Without the dot the host must be equal.
    bool domainMatch = domain.rfind('.', 0) == 0 ? cookieDomainMatches(host, domain.substr(1)) : host == domain;
    if (!domainMatch) continue;
    if (!cookiePathMatches(path, cookie->path())) continue;
    if (cookie->isSecure() && !secureScheme) continue;
    matching.push_back(cookie);
  }
  // RFC 6265 section 5.4: longer paths first; storage order otherwise.
  std::stable_sort(matching.begin(), matching.end(), [](const Ref<HTTPCookie>& a, const Ref<HTTPCookie>& b) {
    return a->path().size() > b->path().size();
  });
  return matching;
}

void HTTPCookieStorage::setCookies(const std::vector<Ref<HTTPCookie>>& cookies, const Ref<URL>& url,
                                   const Ref<URL>& mainDocumentURL) {
  // The policy is read under its own short lock, because setCookie below locks again for each
  // cookie. setCookie repeats the Never check, so a switch to Never during the batch stops the
  // rest.
  HTTPCookieAcceptPolicy policy = cookieAcceptPolicy();
  if (policy == HTTPCookieAcceptPolicy::Never) return;
  if (policy == HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain) {
    if (!url || !mainDocumentURL) return;
    std::string host = lowercased(url->host());
    std::string mainHost = lowercased(mainDocumentURL->host());
    if (mainHost.empty() || !cookieDomainMatches(host, mainHost)) return;
  }
  for (const auto& cookie : cookies) setCookie(cookie);
}

void HTTPCookieStorage::removeCookiesSinceDate(Date) {
  // Cookies here do not record when they were stored; removing them all is
  // what "since any date before the first cookie" means.
  platform::MutexLock lock(mutex_);
  cookies_.clear();
}

void HTTPCookieStorage::storeCookies(const std::vector<Ref<HTTPCookie>>& cookies,
                                            const Ref<URLSessionTask>& task) {
  if (!task) return;
  Ref<URLRequest> request = task->currentRequest();
  if (!request) return;
  setCookies(cookies, request->URL(), request->mainDocumentURL());
}

void HTTPCookieStorage::getCookiesForTask(const Ref<URLSessionTask>& task,
                                          std::function<void(std::vector<Ref<HTTPCookie>>)> completionHandler) {
  if (!completionHandler) return;
  Ref<URLRequest> request = task ? task->currentRequest() : nullptr;
  // The handler runs exactly once, before this call returns, and gets an empty list when there is
  // no task or request. cookiesForURL has released the mutex by then, so the handler may call the
  // store.
  completionHandler(request ? cookiesForURL(request->URL()) : std::vector<Ref<HTTPCookie>>());
}

HTTPCookieAcceptPolicy HTTPCookieStorage::cookieAcceptPolicy() {
  platform::MutexLock lock(mutex_);
  return policy_;
}

void HTTPCookieStorage::setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) {
  platform::MutexLock lock(mutex_);
  policy_ = policy;
}

}  // namespace platform
