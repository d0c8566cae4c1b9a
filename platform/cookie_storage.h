#pragma once

// platform::HTTPCookieStorage: where URL sessions keep cookies, and the base
// class of other stores.
//
// A session configuration names a store; its tasks ask the store for the
// cookies of every request they send (getCookiesForTask) and hand it the
// cookies of every response, redirects included (storeCookies).
// The base class is a complete in-memory store that matches by RFC 6265
// (domain, path, secure, expiry); a subclass may replace any operation, and
// the session calls only the virtual ones. sharedHTTPCookieStorage() is the
// process's store; it lives in memory, as nothing here survives the process.
//
// Threading: every operation may be called from any thread (the session
// calls from its own thread); the base guards its list with a mutex.

#include <functional>
#include <vector>

#include "platform/class_info.h"
#include "platform/cookie.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/url.h"

namespace platform {

class URLSessionTask;

enum class HTTPCookieAcceptPolicy : unsigned {
  Always = 0,
  Never = 1,
  OnlyFromMainDocumentDomain = 2,
};

class HTTPCookieStorage : public Object {
  PLATFORM_OBJECT(HTTPCookieStorage, Object)

 public:
  static Ref<HTTPCookieStorage> storage();
  static Ref<HTTPCookieStorage> sharedHTTPCookieStorage();

  virtual std::vector<Ref<HTTPCookie>> cookies();
  virtual void setCookie(const Ref<HTTPCookie>& cookie);
  virtual void deleteCookie(const Ref<HTTPCookie>& cookie);
  // The cookies to send to `url`, in storage order; empty when none match.
  virtual std::vector<Ref<HTTPCookie>> cookiesForURL(const Ref<URL>& url);
  virtual void setCookies(const std::vector<Ref<HTTPCookie>>& cookies, const Ref<URL>& url,
                          const Ref<URL>& mainDocumentURL);
  virtual void removeCookiesSinceDate(Date date);

  // What the session calls. The defaults use the task's current request:
  // its URL, and its main document URL for the accept policy.
  virtual void storeCookies(const std::vector<Ref<HTTPCookie>>& cookies, const Ref<URLSessionTask>& task);
  // The handler may be called at once or later, from any thread.
  virtual void getCookiesForTask(const Ref<URLSessionTask>& task,
                                 std::function<void(std::vector<Ref<HTTPCookie>>)> completionHandler);

  virtual HTTPCookieAcceptPolicy cookieAcceptPolicy();
  virtual void setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy);

 protected:
  HTTPCookieStorage() = default;

 private:
  platform::Mutex mutex_;
  std::vector<Ref<HTTPCookie>> cookies_ PLATFORM_GUARDED_BY(mutex_);
  HTTPCookieAcceptPolicy policy_ PLATFORM_GUARDED_BY(mutex_) = HTTPCookieAcceptPolicy::Always;
};

}  // namespace platform
