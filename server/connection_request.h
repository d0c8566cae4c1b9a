#pragma once

// Server request objects: the units that the server connection batches.
//
// A request carries a numeric request id and a few transport settings,
// writes its own bytes into the batch body, reads its own reply out of the
// batch reply and is told when it will get no reply. The connection writes
// the id (its low 16 bits, big-endian) before the request's bytes and adds no
// length or end mark, so a request's bytes must delimit themselves. On the
// way back the connection reads and compares the id; the request must then
// consume exactly its own reply and answer true, or answer false when the
// stream can no longer be trusted (every later request of the batch fails).
//
// QVTZOMABlocksRequest is the request built from blocks:
//
//   auto request = QVTZOMABlocksRequest::requestWithID(
//       15, nullptr, [](qvtcore::utils::JavaDataInput* in, QVTZOMAConnectionProtocol*) {
//         std::int64_t cookie = in->ReadLong();
//         ...
//         return true;
//       });
//
// Each request that goes into a body gets exactly one of asyncReadResponse or
// asyncRequestFailed. When asyncReadResponse answers false or throws, the
// connection does not call asyncRequestFailed for that request: a request
// that gives up has already told its owner (a blocks request's read block is
// the owner's own code).
//
// Threading: a request is configured on one thread before it is sent. It is
// then serialized on the thread that reads the batch body, and read or failed
// on the connection's reply-reader queue. Nothing here takes a lock except the
// blocks request's failure block, which may be replaced at any time; the
// blocks run on those threads and dispatch themselves where they need to.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "protobuf/schemas/loculocationdescriptor.pb.h"
#include "server/connection_protocol.h"
#include "transport/fetcher_authorization.h"

namespace qvtcore::utils {
class JavaDataInput;
class JavaDataOutput;
}  // namespace qvtcore::utils

inline constexpr double QVTx_kZOMARequestDefaultHTTPTimeoutSeconds = 15.0;
inline constexpr bool QVTx_kZOMADefaultRetryEnabled = false;
inline constexpr double QVTx_kZOMADefaultRetryFactor = 2.0;
inline constexpr std::uint64_t QVTx_kZOMADefaultMaxRetries = 2;
inline constexpr double QVTx_kZOMADefaultStartingRetryInterval = 0.0;

class QVTZOMAConnectionRequest : public platform::Object {
  PLATFORM_OBJECT(QVTZOMAConnectionRequest, platform::Object)

 public:
  // Location-descriptor messages keyed by the number of their producer.
  using LocationDescriptorOverrides = std::map<std::int32_t, platform::Ref<QVTx_LOCULocationDescriptor>>;

  // The designated initializer; there is no request without an id.
  static platform::Ref<QVTZOMAConnectionRequest> initWithRequestID(std::int32_t requestID);

  // Stores the descriptor under its producer, replacing an earlier override
  // for the same producer; a missing descriptor is ignored.
  void addLocationDescriptorOverride(const platform::Ref<QVTx_LOCULocationDescriptor>& descriptor);
  // A copy of the overrides, or nullopt (not an empty map) when none was added.
  std::optional<LocationDescriptorOverrides> locationDescriptorOverridesByProducer() const {
    return locationDescriptorOverridesByProducer_;
  }

  // The request's kind; only its low 16 bits go on the wire.
  std::int32_t requestID() const { return requestID_; }
  double httpTimeout() const { return httpTimeout_; }
  void setHttpTimeout(double seconds) { httpTimeout_ = seconds; }
  // The object that signs the batch (it implements the fetcher authorization
  // protocol); requests are grouped by authorizer identity.
  const platform::Ref<PLWFetcherAuthorizationProtocol>& authorizer() const { return authorizer_; }
  void setAuthorizer(platform::Ref<PLWFetcherAuthorizationProtocol> authorizer) { authorizer_ = std::move(authorizer); }
  // false puts the request into a batch of its own that is not sent over
  // cellular data.
  bool allowsCellularAccess() const { return allowsCellularAccess_; }
  void setAllowsCellularAccess(bool allows) { allowsCellularAccess_ = allows; }

  // Appends the request's bytes after its id. Subclasses override it; the
  // base throws the platform's unrecognized-selector exception.
  virtual void asyncSerializeRequestData(qvtcore::utils::JavaDataOutput* output, QVTZOMAConnectionProtocol* connection);
  // Reads the request's own reply. Subclasses override it; the base throws
  // the platform's unrecognized-selector exception.
  virtual bool asyncReadResponse(qvtcore::utils::JavaDataInput* input, QVTZOMAConnectionProtocol* connection);
  // The request will get no reply. The base does nothing.
  virtual void asyncRequestFailed(const platform::Error& error, QVTZOMAConnectionProtocol* connection);

 protected:
  explicit QVTZOMAConnectionRequest(std::int32_t requestID) : requestID_(requestID) {}

 private:
  std::optional<LocationDescriptorOverrides> locationDescriptorOverridesByProducer_;
  bool allowsCellularAccess_ = true;
  const std::int32_t requestID_;
  double httpTimeout_ = QVTx_kZOMARequestDefaultHTTPTimeoutSeconds;
  platform::Ref<PLWFetcherAuthorizationProtocol> authorizer_;
};

class QVTZOMABlocksRequest : public QVTZOMAConnectionRequest {
  PLATFORM_OBJECT(QVTZOMABlocksRequest, QVTZOMAConnectionRequest)

 public:
  using SerializeHandler = std::function<void(qvtcore::utils::JavaDataOutput*, QVTZOMAConnectionProtocol*)>;
  using ReadHandler = std::function<bool(qvtcore::utils::JavaDataInput*, QVTZOMAConnectionProtocol*)>;
  using FailedHandler = std::function<void(const platform::Error&)>;

  // The designated initializer; either block may be missing.
  static platform::Ref<QVTZOMABlocksRequest> initWithRequestID(std::int32_t requestID, SerializeHandler serialize,
                                                                ReadHandler read);
  static platform::Ref<QVTZOMABlocksRequest> requestWithID(std::int32_t requestID, SerializeHandler serialize);
  static platform::Ref<QVTZOMABlocksRequest> requestWithID(std::int32_t requestID, SerializeHandler serialize,
                                                           ReadHandler read);
  // Writes `requestData` unchanged after the id; empty data writes nothing.
  static platform::Ref<QVTZOMABlocksRequest> requestWithID(std::int32_t requestID, const platform::Bytes& requestData,
                                                           ReadHandler read);

  const SerializeHandler& asyncSerializeRequestDataHandler() const { return serialize_; }
  const ReadHandler& asyncReadResponseHandler() const { return read_; }
  FailedHandler asyncRequestFailedHandler() const;
  void setAsyncRequestFailedHandler(FailedHandler handler);

  // Calls the serialize block; without one nothing follows the id.
  void asyncSerializeRequestData(qvtcore::utils::JavaDataOutput* output, QVTZOMAConnectionProtocol* connection) override;
  // The read block's answer, or its exception; true at once, reading
  // nothing, without one. The failure block does not hear of a read block
  // that gives up: that block has told its owner.
  bool asyncReadResponse(qvtcore::utils::JavaDataInput* input, QVTZOMAConnectionProtocol* connection) override;
  // Calls the failure block with the error, when there is one.
  void asyncRequestFailed(const platform::Error& error, QVTZOMAConnectionProtocol* connection) override;

  void logResponsePayloadForInput(qvtcore::utils::JavaDataInput*) {}

 private:
  QVTZOMABlocksRequest(std::int32_t requestID, SerializeHandler serialize, ReadHandler read)
      : QVTZOMAConnectionRequest(requestID), serialize_(std::move(serialize)), read_(std::move(read)) {}

  void reportFailure(const platform::Error& error);

  const SerializeHandler serialize_;
  const ReadHandler read_;
  mutable platform::Mutex failedMutex_;
  FailedHandler failed_ PLATFORM_GUARDED_BY(failedMutex_);
};
