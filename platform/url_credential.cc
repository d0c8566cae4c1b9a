/*
 * Builds the immutable values passed around during authentication: a credential (user and
 * password, or an accepted server trust), the protection space that says where it applies, and the
 * challenge that ties the two to earlier failures. Each factory makes an empty object through the
 * private constructor, fills its fields and hands it back, so nothing changes after that point.
 * The proxy and server-trust factories both go through protectionSpaceWithHost and then set the
 * extra fields that mark their kind.
 */
#include "platform/url_credential.h"

#include "platform/http_header_fields.h"
#include "platform/url_response.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(URLCredential, Object, "NSURLCredential")
PLATFORM_DEFINE_CLASS_NAMED(URLProtectionSpace, Object, "NSURLProtectionSpace")
PLATFORM_DEFINE_CLASS_NAMED(URLAuthenticationChallenge, Object, "NSURLAuthenticationChallenge")

Ref<URLCredential> URLCredential::credentialWithUser(std::string user, std::string password,
                                                     URLCredentialPersistence persistence) {
  // The password is set even when it is an empty string, so hasPassword() is true for every
  // credential made here. The trust stays null, which is how description() tells this kind from a
  // trust credential.
  Ref<URLCredential> credential(new URLCredential());
  credential->user_ = std::move(user);
  credential->password_ = std::move(password);
  credential->persistence_ = persistence;
  return credential;
}

Ref<URLCredential> URLCredential::credentialForTrust(Ref<ServerTrust> trust) {
  // A null trust gives a null credential, so callers must check the result. Otherwise user and
  // password stay nullopt and persistence is fixed to ForSession.
  if (!trust) return nullptr;
  Ref<URLCredential> credential(new URLCredential());
  credential->trust_ = std::move(trust);
  credential->persistence_ = URLCredentialPersistence::ForSession;
  return credential;
}

std::string URLCredential::description() const {
  std::string text = "<" + className() + ": ";
  if (trust_) return text + "server trust for " + trust_->host() + ">";
  return text + "user " + (user_ ? *user_ : std::string("(none)")) + ">";
}

Ref<URLProtectionSpace> URLProtectionSpace::protectionSpaceWithHost(std::string host, int port, std::string protocol,
                                                                    std::optional<std::string> realm,
                                                                    std::string authenticationMethod) {
  Ref<URLProtectionSpace> space(new URLProtectionSpace());
  space->host_ = std::move(host);
  space->port_ = port;
  space->protocol_ = std::move(protocol);
  space->realm_ = std::move(realm);
  // An empty method becomes the default constant, so authenticationMethod() is not empty for a
  // space built with "".
  space->method_ = authenticationMethod.empty() ? kURLAuthenticationMethodDefault : std::move(authenticationMethod);
  return space;
}

Ref<URLProtectionSpace> URLProtectionSpace::proxySpaceWithHost(std::string host, int port, std::string proxyType,
                                                               std::optional<std::string> realm,
                                                               std::string authenticationMethod) {
  // The protocol is left empty because a proxy is described by its type instead. As a result,
  // receivesCredentialSecurely() is true for a proxy space only when its method is Digest.
  Ref<URLProtectionSpace> space = protectionSpaceWithHost(std::move(host), port, "", std::move(realm),
                                                          std::move(authenticationMethod));
  space->proxy_ = true;
  space->proxyType_ = std::move(proxyType);
  return space;
}

Ref<URLProtectionSpace> URLProtectionSpace::serverTrustSpace(std::string host, int port, std::string protocol,
                                                             Ref<ServerTrust> trust) {
  // The realm is nullopt, since a realm belongs to HTTP challenges and not to a TLS peer.
  Ref<URLProtectionSpace> space = protectionSpaceWithHost(std::move(host), port, std::move(protocol), std::nullopt,
                                                          kURLAuthenticationMethodServerTrust);
  space->trust_ = std::move(trust);
  return space;
}

bool URLProtectionSpace::receivesCredentialSecurely() const {
  // Either condition is enough: the scheme is https in any letter case, or the method is Digest,
  // which does not send the password itself. Basic over "http" gives false, while Basic over
  // "HTTPS" gives true.
  return equalsIgnoringCase(protocol_, "https") || method_ == kURLAuthenticationMethodHTTPDigest;
}

Ref<URLAuthenticationChallenge> URLAuthenticationChallenge::challengeWithProtectionSpace(
    Ref<URLProtectionSpace> space, Ref<URLCredential> proposedCredential, std::int64_t previousFailureCount,
    Ref<URLResponse> failureResponse, std::optional<Error> error) {
  Ref<URLAuthenticationChallenge> challenge(new URLAuthenticationChallenge());
  challenge->space_ = std::move(space);
  challenge->proposed_ = std::move(proposedCredential);
  challenge->failures_ = previousFailureCount;
  challenge->failureResponse_ = std::move(failureResponse);
  challenge->error_ = std::move(error);
  return challenge;
}

}  // namespace platform
