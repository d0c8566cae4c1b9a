/*
 * Keeps one identifier string in the user defaults and carries it between server replies and
 * outgoing requests. A process-wide atomic flag gates the work, and nothing here lowers it again.
 * Replies write through setPseudonymousID and requests read through pseudonymousID, so both paths
 * share the check for null storage.
 */
#include "telemetry/pseudonymous_id_store.h"

#include "base/locale_app_groups.h"
#include "platform/cookie.h"
#include "platform/time_source.h"

PLATFORM_DEFINE_CLASS(QVTx_RZNPseudonymousIDStore, platform::Object)

namespace {
std::atomic<bool> gEnabled{false};
}  // namespace

void QVTx_RZNPseudonymousIDStore::enable() { gEnabled.store(true); }

bool QVTx_RZNPseudonymousIDStore::isEnabled() { return gEnabled.load(); }

platform::Ref<QVTx_RZNPseudonymousIDStore> QVTx_RZNPseudonymousIDStore::sharedInstance() {
  // The first call builds the store, and concurrent first calls wait for it. The defaults fetched
  // at that moment stay in use for the process.
  static const platform::Ref<QVTx_RZNPseudonymousIDStore> store = create();
  return store;
}

platform::Ref<QVTx_RZNPseudonymousIDStore> QVTx_RZNPseudonymousIDStore::create() {
  return platform::Ref<QVTx_RZNPseudonymousIDStore>(new QVTx_RZNPseudonymousIDStore(QVTx_quenloCommonDefaults()));
}

std::optional<std::string> QVTx_RZNPseudonymousIDStore::pseudonymousID() const {
  if (!isEnabled() || !sharedStorage_) return std::nullopt;
  return sharedStorage_->stringForKey(kRZNPseudonymousIDDefaultsKey);
}

void QVTx_RZNPseudonymousIDStore::setPseudonymousID(const std::optional<std::string>& pseudonymousID) {
  if (!isEnabled() || !sharedStorage_) return;
  sharedStorage_->setObject(pseudonymousID ? platform::Value(*pseudonymousID) : platform::Value(),
                            kRZNPseudonymousIDDefaultsKey);
  sharedStorage_->synchronize();
}

void QVTx_RZNPseudonymousIDStore::updateRequestWithPseudonymousID(platform::URLRequest* request) const {
  if (!isEnabled() || !request) return;
  // With no identifier or null storage the id is empty, and the request still gets "ZUV=".
  std::string id = pseudonymousID().value_or("");
  // A line break would end the header and let the stored text add headers
  // of its own.
  if (id.find_first_of("\r\n") != std::string::npos) id.clear();
  request->setValue(std::string(kRZNPseudonymousIDCookieName) + "=" + id, "Cookie");
}

std::optional<std::string> QVTx_RZNPseudonymousIDStore::setPseudonymousIDFromResponse(
    const platform::HTTPURLResponse* response) {
  if (!isEnabled()) return std::nullopt;
  if (response) {
    for (const auto& cookie : platform::HTTPCookie::cookiesWithResponse(*response, response->URL())) {
      if (cookie->name() != kRZNPseudonymousIDCookieName) continue;
      // A cookie that is already expired is the service's way of deleting it.
      const auto& expiry = cookie->expiresDate();
      // Equality counts as expired, while a cookie without an expiry date never does.
      bool expired = expiry && expiry->secondsSince1970 <= platform::timeNow(platform::TimeBase::Wall);
      setPseudonymousID(expired ? std::nullopt : std::optional<std::string>(cookie->value()));
    }
  }
  // Reading back from storage means a null response or one without a matching cookie answers the
  // earlier identifier.
  return pseudonymousID();
}
