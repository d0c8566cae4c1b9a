#pragma once

// QVTx_PLWSessionCookieStorage: an in-memory cookie store that fetchers hand
// to their URL sessions in place of the process's shared store.
//
// Fetchers without a store of their own share one instance for the process
// (QVTx_PLWSessionFetcher::staticCookieStorage()), so cookies set by one
// fetch go out with later fetches and vanish with the process; a caller that
// wants its requests to carry only what it sets gives each fetch a new one.
// Cookies are kept in the order stored and matched to a URL by domain
// suffix, path prefix and the secure flag; expired ones are dropped when
// cookies are stored as a group or looked up.
//
//   auto store = QVTx_PLWSessionCookieStorage::storage();
//   fetcher->setCookieStorage(store);
//
// Threading: every operation may be called from any thread (the URL session
// calls from its own); the store guards its list with its own lock.

#include <vector>

#include "platform/class_info.h"
#include "platform/cookie.h"
#include "platform/cookie_storage.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/url.h"

class QVTx_PLWSessionCookieStorage : public platform::HTTPCookieStorage {
  PLATFORM_OBJECT(QVTx_PLWSessionCookieStorage, platform::HTTPCookieStorage)

 public:
  // An empty store that accepts every cookie.
  static platform::Ref<QVTx_PLWSessionCookieStorage> storage();

  std::vector<platform::Ref<platform::HTTPCookie>> cookies() override;
  void setCookie(const platform::Ref<platform::HTTPCookie>& cookie) override;
  // Drops the expired cookies, then stores each in order.
  void setCookies(const std::vector<platform::Ref<platform::HTTPCookie>>& cookies);
  // The accept policy decides; "only from the main document's domain" needs
  // a main document URL whose host the URL's host ends with.
  void setCookies(const std::vector<platform::Ref<platform::HTTPCookie>>& cookies, const platform::Ref<platform::URL>& url,
                  const platform::Ref<platform::URL>& mainDocumentURL) override;
  void deleteCookie(const platform::Ref<platform::HTTPCookie>& cookie) override;
  std::vector<platform::Ref<platform::HTTPCookie>> cookiesForURL(const platform::Ref<platform::URL>& url) override;

  // What the URL session calls: no main document URL is passed on, so the
  // main-document policy stores nothing from a task.
  void storeCookies(const std::vector<platform::Ref<platform::HTTPCookie>>& cookies,
                    const platform::Ref<platform::URLSessionTask>& task) override;
  void getCookiesForTask(const platform::Ref<platform::URLSessionTask>& task,
                         std::function<void(std::vector<platform::Ref<platform::HTTPCookie>>)> completionHandler) override;

  // The stored cookie with the same name, domain and path, or nullptr.
  platform::Ref<platform::HTTPCookie> cookieMatchingCookie(const platform::Ref<platform::HTTPCookie>& cookie);
  void removeExpiredCookies();
  void removeAllCookies();
  static bool hasCookieExpired(const platform::HTTPCookie& cookie);

  platform::HTTPCookieAcceptPolicy cookieAcceptPolicy() override;
  void setCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy policy) override;

 private:
  QVTx_PLWSessionCookieStorage() = default;
  void storeLocked(const platform::Ref<platform::HTTPCookie>& cookie) PLATFORM_REQUIRES(mutex_);
  void removeExpiredLocked() PLATFORM_REQUIRES(mutex_);

  platform::RecursiveMutex mutex_;
  std::vector<platform::Ref<platform::HTTPCookie>> cookies_ PLATFORM_GUARDED_BY(mutex_);
  platform::HTTPCookieAcceptPolicy policy_ PLATFORM_GUARDED_BY(mutex_) = platform::HTTPCookieAcceptPolicy::Always;
};
