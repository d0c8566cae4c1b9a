#pragma once

// What the server-driven services (client parameters, resources, user
// events) hold of the server connection: an abstract class that the concrete
// QVTZOMAConnection implements and that tests fake.
//
//   platform::Ref<QVTZOMAConnectionProtocol> connection = ...;
//   connection->sendRequest(QVTZOMAProtobufferRequest::requestWithID(75, message, ...));
//
// Threading: sendRequest and enqueueRequest may be called from any thread;
// the accessors are safe from any thread. Requests are read and failed on the
// connection's reply-reader queue (see server/connection_request.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/object.h"
#include "platform/ref.h"
#include "platform/url.h"

class QVTZOMAConnectionRequest;
class QVTZOMAClientDescription;
class QVTZOMAClientState;
class QVTx_LOCULocationDescriptor;

// The connection's class error domain, "com.quenlo.Vusk.QVTZOMAConnection".
extern const char* const QVTZOMAConnectionErrorDomain;
// A reply that cannot be read: wrong content type or version, short data, an
// id mismatch, or an earlier failure in the batch.
inline constexpr std::int64_t kQVTZOMAConnectionErrorUnreadableReply = 100;
// A reply message that was read whole but does not inflate or parse.
inline constexpr std::int64_t kQVTZOMAConnectionErrorBadMessage = 101;

class QVTZOMAConnectionProtocol : public platform::Object {
 public:
  using LocationDescriptors = std::vector<platform::Ref<QVTx_LOCULocationDescriptor>>;

  // Files the request for the next batch of its group and starts batches as
  // the rules allow. A request with id 0 is dropped.
  virtual void sendRequest(const platform::Ref<QVTZOMAConnectionRequest>& request) = 0;
  // The request rides along in the next body that has room; it never starts
  // a batch by itself. A request with id 0 is dropped.
  virtual void enqueueRequest(const platform::Ref<QVTZOMAConnectionRequest>& request) = 0;
  // -1 before any batch completed, 0 while a batch is in flight, else the
  // milliseconds since the last one completed.
  virtual std::int64_t connectionIdleTimeMS() = 0;
  // Posts a batch without requests; `completion` hears on the main queue
  // whether the reply's header was good.
  virtual void checkConnection(std::function<void(bool)> completion) = 0;
  virtual void suspendSending() = 0;
  virtual void resumeSending() = 0;
  virtual platform::Ref<platform::URL> serverURL() = 0;
  virtual void setServerURL(platform::Ref<platform::URL> url) = 0;
  virtual platform::Ref<QVTZOMAClientDescription> clientDescription() = 0;
  virtual platform::Ref<QVTZOMAClientState> clientState() = 0;
  virtual std::optional<std::string> legalCountry() = 0;
  virtual bool hasLocationFix() = 0;
  virtual void setHasLocationFix(bool hasFix) = 0;
  virtual LocationDescriptors locationDescriptors() = 0;
  virtual void setLocationDescriptors(LocationDescriptors descriptors) = 0;
  virtual std::size_t pendingRequestCount() = 0;
  virtual std::size_t pendingEnqueueCount() = 0;
  virtual std::size_t numberOfBatchesInSuspension() = 0;
  virtual std::int32_t navUsage() = 0;
  virtual void setNavUsage(std::int32_t usage) = 0;
  // A copy; changing it changes nothing of the connection.
  virtual std::vector<std::int32_t> experimentIDs() = 0;
  virtual void setExperimentIDs(std::vector<std::int32_t> ids) = 0;
  virtual bool voiceSearchEnabled() = 0;
  virtual void setVoiceSearchEnabled(bool enabled) = 0;
  virtual bool suppressUserState() = 0;
  virtual void setSuppressUserState(bool suppress) = 0;
};
