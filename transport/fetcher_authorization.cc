/*
 * An authorizer whose operations are empty and whose queries answer false or an empty string.
 */
#include "transport/fetcher_authorization.h"

#include "platform/class_info.h"

PLATFORM_DEFINE_CLASS(QVTStubAuthProvider, PLWFetcherAuthorizationProtocol)

platform::Ref<QVTStubAuthProvider> QVTStubAuthProvider::provider() {
  return platform::Ref<QVTStubAuthProvider>(new QVTStubAuthProvider());
}

// The delegate is dropped without a call, so nothing ever tells the fetcher to go on.
void QVTStubAuthProvider::authorizeRequest(const platform::Ref<platform::URLRequest>&,
                                           const platform::Ref<platform::Object>&, const std::string&) {}
void QVTStubAuthProvider::stopAuthorization() {}
void QVTStubAuthProvider::stopAuthorizationForRequest(const platform::Ref<platform::URLRequest>&) {}
bool QVTStubAuthProvider::isAuthorizingRequest(const platform::Ref<platform::URLRequest>&) { return false; }
// This false is what makes a fetcher turn to authorizeRequest() rather than send its request at
// once.
bool QVTStubAuthProvider::isAuthorizedRequest(const platform::Ref<platform::URLRequest>&) { return false; }
std::string QVTStubAuthProvider::userEmail() { return ""; }
