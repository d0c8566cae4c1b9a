#pragma once

// What a session fetcher asks of the object that signs its requests, and a
// stub that signs nothing.
//
// A fetcher given an authorizer asks isAuthorizedRequest() when it begins.
// When the answer is false it hands the authorizer a copy of its request,
// itself as delegate and the operation name kFetcherAuthorizerDidFinish; the
// authorizer signs the copy (now or later, on any thread) and answers once
// through the delegate's PLWFetcherAuthorizationDelegate interface:
//
//   void MyAuthorizer::authorizeRequest(const Ref<URLRequest>& request, const Ref<Object>& delegate,
//                                       const std::string& selector) {
//     request->setValue("Bearer " + token_, "Authorization");
//     if (auto* d = dynamic_cast<PLWFetcherAuthorizationDelegate*>(delegate.get()))
//       d->authorizer(this, request, std::nullopt);
//   }
//
// The optional operations are small interfaces of their own that an
// authorizer also derives from when it has them; the fetcher and its service
// find them with dynamic_cast.
//
// Threading: the fetcher may call its authorizer from any thread (its
// caller's, the service's queue or the session's delegate queue).

#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/url_request.h"

class PLWSessionFetcherServiceProtocol;

// The operation name a fetcher passes as didFinishSelector.
inline constexpr const char* kFetcherAuthorizerDidFinishSelector = "authorizer:request:finishedWithError:";

class PLWFetcherAuthorizationProtocol : public platform::Object {
 public:
  // Signs `request` and answers `delegate` once through
  // PLWFetcherAuthorizationDelegate (with the signed request, or an error).
  virtual void authorizeRequest(const platform::Ref<platform::URLRequest>& request,
                                const platform::Ref<platform::Object>& delegate,
                                const std::string& didFinishSelector) = 0;
  virtual void stopAuthorization() = 0;
  virtual void stopAuthorizationForRequest(const platform::Ref<platform::URLRequest>& request) = 0;
  virtual bool isAuthorizingRequest(const platform::Ref<platform::URLRequest>& request) = 0;
  // True when the request may go out as it is.
  virtual bool isAuthorizedRequest(const platform::Ref<platform::URLRequest>& request) = 0;
  virtual std::string userEmail() = 0;
};

// What an authorizer calls back on the fetcher it was asked by.
class PLWFetcherAuthorizationDelegate {
 public:
  virtual ~PLWFetcherAuthorizationDelegate() = default;
  virtual void authorizer(PLWFetcherAuthorizationProtocol* authorizer,
                          const platform::Ref<platform::URLRequest>& request,
                          const std::optional<platform::Error>& error) = 0;
};

// ---- Optional operations ----

class PLWFetcherAuthorizationCompletionHandler {
 public:
  virtual ~PLWFetcherAuthorizationCompletionHandler() = default;
  virtual void authorizeRequest(const platform::Ref<platform::URLRequest>& request,
                                std::function<void(std::optional<platform::Error>)> completionHandler) = 0;
};

class PLWFetcherAuthorizationPrimeForRefresh {
 public:
  virtual ~PLWFetcherAuthorizationPrimeForRefresh() = default;
  // True when the authorizer dropped what the server refused and can sign a
  // retried request afresh.
  virtual bool primeForRefresh() = 0;
};

class PLWFetcherAuthorizationCanAuthorize {
 public:
  virtual ~PLWFetcherAuthorizationCanAuthorize() = default;
  virtual bool canAuthorize() = 0;
};

class PLWFetcherAuthorizationAllRequests {
 public:
  virtual ~PLWFetcherAuthorizationAllRequests() = default;
  virtual bool shouldAuthorizeAllRequests() = 0;
  virtual void setShouldAuthorizeAllRequests(bool value) = 0;
};

class PLWFetcherAuthorizationFetcherService {
 public:
  virtual ~PLWFetcherAuthorizationFetcherService() = default;
  virtual platform::Ref<PLWSessionFetcherServiceProtocol> fetcherService() = 0;
  virtual void setFetcherService(const platform::Ref<PLWSessionFetcherServiceProtocol>& service) = 0;
};

// An authorizer for hosts that have none to give: it never signs and never
// answers, so a fetch given it waits until it is stopped.
class QVTStubAuthProvider : public PLWFetcherAuthorizationProtocol {
  PLATFORM_OBJECT(QVTStubAuthProvider, PLWFetcherAuthorizationProtocol)

 public:
  static platform::Ref<QVTStubAuthProvider> provider();

  void authorizeRequest(const platform::Ref<platform::URLRequest>& request,
                        const platform::Ref<platform::Object>& delegate,
                        const std::string& didFinishSelector) override;
  void stopAuthorization() override;
  void stopAuthorizationForRequest(const platform::Ref<platform::URLRequest>& request) override;
  bool isAuthorizingRequest(const platform::Ref<platform::URLRequest>& request) override;
  bool isAuthorizedRequest(const platform::Ref<platform::URLRequest>& request) override;
  std::string userEmail() override;

 private:
  QVTStubAuthProvider() = default;
};
