#pragma once

// Authentication values of the URL session: credentials, protection spaces
// and challenges, with the dispositions a delegate answers a challenge with.
//
// A task meets two kinds of challenge: a server-trust challenge for every
// new TLS peer (its protection space carries the ServerTrust), and an HTTP
// challenge when a server answers 401 (or a proxy 407) with an
// authentication scheme the session speaks (Basic). A delegate answers with
// a disposition and, for use-credential, a credential: a trust credential
// accepts the peer, a user credential is sent to the server.
//
// Threading: immutable values; share freely.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/class_info.h"
#include "platform/error.h"
#include "platform/ref.h"
#include "platform/server_trust.h"

namespace platform {

class URLResponse;

inline constexpr const char* kURLAuthenticationMethodDefault = "NSURLAuthenticationMethodDefault";
inline constexpr const char* kURLAuthenticationMethodHTTPBasic = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr const char* kURLAuthenticationMethodHTTPDigest = "NSURLAuthenticationMethodHTTPDigest";
inline constexpr const char* kURLAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";

enum class URLSessionAuthChallengeDisposition : int {
  UseCredential = 0,
  PerformDefaultHandling = 1,
  CancelAuthenticationChallenge = 2,
  RejectProtectionSpace = 3,
};

enum class URLCredentialPersistence : unsigned {
  None = 0,
  ForSession = 1,
  Permanent = 2,
};

class URLCredential : public Object {
  PLATFORM_OBJECT(URLCredential, Object)

 public:
  static Ref<URLCredential> credentialWithUser(std::string user, std::string password,
                                               URLCredentialPersistence persistence);
  static Ref<URLCredential> credentialForTrust(Ref<ServerTrust> trust);

  const std::optional<std::string>& user() const { return user_; }
  // Never part of description(): a credential's secret stays out of logs.
  const std::optional<std::string>& password() const { return password_; }
  bool hasPassword() const { return password_.has_value(); }
  URLCredentialPersistence persistence() const { return persistence_; }
  const Ref<ServerTrust>& serverTrust() const { return trust_; }

  std::string description() const override;

 private:
  URLCredential() = default;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  URLCredentialPersistence persistence_ = URLCredentialPersistence::None;
  Ref<ServerTrust> trust_;
};

class URLProtectionSpace : public Object {
  PLATFORM_OBJECT(URLProtectionSpace, Object)

 public:
  static Ref<URLProtectionSpace> protectionSpaceWithHost(std::string host, int port, std::string protocol,
                                                         std::optional<std::string> realm,
                                                         std::string authenticationMethod);
  static Ref<URLProtectionSpace> proxySpaceWithHost(std::string host, int port, std::string proxyType,
                                                    std::optional<std::string> realm,
                                                    std::string authenticationMethod);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& protocol() const { return protocol_; }
  const std::optional<std::string>& realm() const { return realm_; }
  const std::string& authenticationMethod() const { return method_; }
  bool isProxy() const { return proxy_; }
  const std::string& proxyType() const { return proxyType_; }
  bool receivesCredentialSecurely() const;
  // Set only for server-trust spaces.
  const Ref<ServerTrust>& serverTrust() const { return trust_; }

 private:
  friend class URLSession;
  friend class URLSessionTask;
  URLProtectionSpace() = default;
  std::string host_;
  int port_ = 0;
  std::string protocol_;
  std::optional<std::string> realm_;
  std::string method_;
  bool proxy_ = false;
  std::string proxyType_;
  Ref<ServerTrust> trust_;

 public:
  static Ref<URLProtectionSpace> serverTrustSpace(std::string host, int port, std::string protocol,
                                                  Ref<ServerTrust> trust);
};

class URLAuthenticationChallenge : public Object {
  PLATFORM_OBJECT(URLAuthenticationChallenge, Object)

 public:
  static Ref<URLAuthenticationChallenge> challengeWithProtectionSpace(Ref<URLProtectionSpace> space,
                                                                      Ref<URLCredential> proposedCredential,
                                                                      std::int64_t previousFailureCount,
                                                                      Ref<URLResponse> failureResponse,
                                                                      std::optional<Error> error);

  const Ref<URLProtectionSpace>& protectionSpace() const { return space_; }
  const Ref<URLCredential>& proposedCredential() const { return proposed_; }
  std::int64_t previousFailureCount() const { return failures_; }
  const Ref<URLResponse>& failureResponse() const { return failureResponse_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  URLAuthenticationChallenge() = default;
  Ref<URLProtectionSpace> space_;
  Ref<URLCredential> proposed_;
  std::int64_t failures_ = 0;
  Ref<URLResponse> failureResponse_;
  std::optional<Error> error_;
};

}  // namespace platform
