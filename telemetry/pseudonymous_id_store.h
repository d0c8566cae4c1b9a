#pragma once

// QVTx_RZNPseudonymousIDStore: the pseudonymous identifier the event-log
// collection service sets as its "ZUV" cookie, kept in the user defaults of
// the shared application group so that every application of the group
// reports the same one.
//
// The store does nothing until the host calls enable(): before that the
// identifier reads as nothing, uploads carry no cookie and replies change
// nothing.
//
//   QVTx_RZNPseudonymousIDStore::enable();
//   auto store = QVTx_RZNPseudonymousIDStore::sharedInstance();
//   store->updateRequestWithPseudonymousID(request);   // Cookie: ZUV=<id>
//   store->setPseudonymousIDFromResponse(response);   // takes a new id
//
// An identifier holding CR or LF is never put into a header (the request
// gets "ZUV=" as when none is stored), and a "ZUV" cookie that has already
// expired (Max-Age=0) removes the stored identifier.
//
// Threading: every operation may be called from any thread; the user
// defaults guard themselves.

#include <atomic>
#include <optional>
#include <string>

#include "platform/class_info.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/url_request.h"
#include "platform/url_response.h"
#include "platform/user_defaults.h"

inline constexpr const char* kRZNPseudonymousIDDefaultsKey = "com.quenlo.common.pseudonymous";
inline constexpr const char* kRZNPseudonymousIDCookieName = "ZUV";

class QVTx_RZNPseudonymousIDStore : public platform::Object {
  PLATFORM_OBJECT(QVTx_RZNPseudonymousIDStore, platform::Object)

 public:
  // Switches every store on for the rest of the process.
  static void enable();
  static bool isEnabled();

  static platform::Ref<QVTx_RZNPseudonymousIDStore> sharedInstance();
  // A store over the shared group's defaults.
  static platform::Ref<QVTx_RZNPseudonymousIDStore> create();

  const platform::Ref<platform::UserDefaults>& sharedStorage() const { return sharedStorage_; }

  std::optional<std::string> pseudonymousID() const;
  // nullopt removes the identifier; the defaults are written to disk.
  void setPseudonymousID(const std::optional<std::string>& pseudonymousID);
  // Sets "Cookie" to "ZUV=<id>" (replacing any earlier value).
  void updateRequestWithPseudonymousID(platform::URLRequest* request) const;
  // Takes the identifier from the response's "ZUV" cookies (the last one
  // wins) and answers the stored one.
  std::optional<std::string> setPseudonymousIDFromResponse(const platform::HTTPURLResponse* response);

 private:
  explicit QVTx_RZNPseudonymousIDStore(platform::Ref<platform::UserDefaults> storage)
      : sharedStorage_(std::move(storage)) {}

  const platform::Ref<platform::UserDefaults> sharedStorage_;
};
