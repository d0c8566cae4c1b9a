/*
 * Implements the base request, whose serialize and read operations throw unless a subclass
 * overrides them, and the request assembled from caller-supplied blocks. The block factories all
 * end in one initializer, which fixes the serialize and read blocks for the life of the request.
 * Only the failure block can change afterwards, so it alone is kept behind a mutex, and it is
 * copied out before it is called.
 */
#include "server/connection_request.h"

#include "platform/class_info.h"
#include "platform/exception.h"
#include "platform/format.h"
#include "server/data_stream.h"

PLATFORM_DEFINE_CLASS(QVTZOMAConnectionRequest, platform::Object)
PLATFORM_DEFINE_CLASS(QVTZOMABlocksRequest, QVTZOMAConnectionRequest)

namespace {

// Marked noreturn so that asyncReadResponse, which must answer a bool, can end in this call
// without a return statement.
[[noreturn]] void unrecognizedSelector(const platform::Object* object, const char* selector) {
  throw platform::Exception(platform::kInvalidArgumentException,
                            platform::stringWithFormat("-[%s %s]: unrecognized selector sent to instance %p",
                                                       object->className().c_str(), selector,
                                                       static_cast<const void*>(object)));
}

}  // namespace

platform::Ref<QVTZOMAConnectionRequest> QVTZOMAConnectionRequest::initWithRequestID(std::int32_t requestID) {
  return platform::Ref<QVTZOMAConnectionRequest>(new QVTZOMAConnectionRequest(requestID));
}

void QVTZOMAConnectionRequest::addLocationDescriptorOverride(
    const platform::Ref<QVTx_LOCULocationDescriptor>& descriptor) {
  // This check has to come before the map is created: a null descriptor must leave the optional
  // empty, not holding an empty map.
  if (!descriptor) return;
  // The map comes into being with the first real descriptor, so nullopt keeps meaning that none
  // was added.
  if (!locationDescriptorOverridesByProducer_) locationDescriptorOverridesByProducer_.emplace();
  (*locationDescriptorOverridesByProducer_)[descriptor->producer()] = descriptor;
}

void QVTZOMAConnectionRequest::asyncSerializeRequestData(qvtcore::utils::JavaDataOutput*, QVTZOMAConnectionProtocol*) {
  unrecognizedSelector(this, "asyncSerializeRequestData:connection:");
}

bool QVTZOMAConnectionRequest::asyncReadResponse(qvtcore::utils::JavaDataInput*, QVTZOMAConnectionProtocol*) {
  unrecognizedSelector(this, "asyncReadResponse:connection:");
}

// Unlike the two operations above this one does not throw, so a subclass with no interest in
// failures need not override it.
void QVTZOMAConnectionRequest::asyncRequestFailed(const platform::Error&, QVTZOMAConnectionProtocol*) {}

// ---------------------------------------------------------------------------

platform::Ref<QVTZOMABlocksRequest> QVTZOMABlocksRequest::initWithRequestID(std::int32_t requestID,
                                                                           SerializeHandler serialize,
                                                                           ReadHandler read) {
  return platform::Ref<QVTZOMABlocksRequest>(new QVTZOMABlocksRequest(requestID, std::move(serialize), std::move(read)));
}

// With no read block, asyncReadResponse answers true and consumes nothing, so this form fits
// requests whose reply has no bytes after the id.
platform::Ref<QVTZOMABlocksRequest> QVTZOMABlocksRequest::requestWithID(std::int32_t requestID,
                                                                       SerializeHandler serialize) {
  return initWithRequestID(requestID, std::move(serialize), nullptr);
}

platform::Ref<QVTZOMABlocksRequest> QVTZOMABlocksRequest::requestWithID(std::int32_t requestID,
                                                                       SerializeHandler serialize, ReadHandler read) {
  return initWithRequestID(requestID, std::move(serialize), std::move(read));
}

platform::Ref<QVTZOMABlocksRequest> QVTZOMABlocksRequest::requestWithID(std::int32_t requestID,
                                                                       const platform::Bytes& requestData,
                                                                       ReadHandler read) {
  // Stays empty for empty data, so the request then has no serialize block at all.
  SerializeHandler serialize;
  if (!requestData.empty()) {
    // Captures the Bytes object by value because serialization happens later, when the caller's
    // argument may be gone.
    serialize = [requestData](qvtcore::utils::JavaDataOutput* output, QVTZOMAConnectionProtocol*) {
      output->WriteData(requestData);
    };
  }
  return initWithRequestID(requestID, std::move(serialize), std::move(read));
}

// Returns a copy made under the lock, so the caller can run it after the lock is released.
QVTZOMABlocksRequest::FailedHandler QVTZOMABlocksRequest::asyncRequestFailedHandler() const {
  platform::MutexLock lock(failedMutex_);
  return failed_;
}

// A failure report that has already copied the old block still runs it; the new one applies from
// the next report on.
void QVTZOMABlocksRequest::setAsyncRequestFailedHandler(FailedHandler handler) {
  platform::MutexLock lock(failedMutex_);
  failed_ = std::move(handler);
}

void QVTZOMABlocksRequest::asyncSerializeRequestData(qvtcore::utils::JavaDataOutput* output,
                                                     QVTZOMAConnectionProtocol* connection) {
  // Calling an empty std::function throws, hence the test.
  if (serialize_) serialize_(output, connection);
}

bool QVTZOMABlocksRequest::asyncReadResponse(qvtcore::utils::JavaDataInput* input, QVTZOMAConnectionProtocol* connection) {
  // The read block's answer (or exception) is the whole report: an owner
  // that reports from its read block must not hear of one failure twice.
  return read_ ? read_(input, connection) : true;
}

void QVTZOMABlocksRequest::asyncRequestFailed(const platform::Error& error, QVTZOMAConnectionProtocol*) {
  reportFailure(error);
}

void QVTZOMABlocksRequest::reportFailure(const platform::Error& error) {
  // Called outside the lock: the block may replace itself.
  if (FailedHandler failed = asyncRequestFailedHandler()) failed(error);
}
