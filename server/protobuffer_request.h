#pragma once

// A request that carries one protocol-buffer message and reads one reply
// message of a given class (see server/protobuffer_framing.h for the frame).
// Its outcome (the reply, or an error) goes once to a handler on a queue the
// caller names, after the process-wide response hooks and an optional retry
// with exponential back-off.
//
//   auto request = QVTZOMAProtobufferRequest::requestWithID(
//       75, message, QVTx_VDWClientParametersResponseProto::messageClass(),
//       platform::DispatchQueue::main(),
//       [](platform::Ref<QVTx_PBGeneratedMessage> reply, std::optional<platform::Error> error) { ... });
//   connection->sendRequest(request);
//
// Reading the reply: a frame that does not inflate or parse gives error 101
// (the cause underneath) and the batch goes on; a frame that runs short
// answers false, and the batch's reader fails the request with error 100.
// Without a reply class the frame is skipped and the handler gets neither a
// reply nor an error.
//
// Hooks run in the order of their ids, on the thread that reports the
// outcome; the table may change while replies flow (the hooks of one outcome
// are those present when it was reported). The retry decision and the
// handler run on the handler queue; a retry resends from the main queue
// after its delay, through the connection, which is held weakly meanwhile.
//
// Threading: the object's lock guards the handler, the reply class, the retry
// block and the retry count; no block runs under it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "protobuf/runtime/extension_registry.h"
#include "protobuf/runtime/generated_message.h"
#include "server/connection_request.h"

class QVTZOMAProtobufferRequest : public QVTZOMAConnectionRequest {
  PLATFORM_OBJECT(QVTZOMAProtobufferRequest, QVTZOMAConnectionRequest)

 public:
  using Handler =
      std::function<void(platform::Ref<QVTx_PBGeneratedMessage> response, std::optional<platform::Error> error)>;
  // (the retry the rules propose, the error) -> retry?
  using RetryBlock = std::function<bool(bool proposed, const platform::Error& error)>;
  // May replace the response or the error; the next hook sees the
  // replacement.
  using ResponseHook = std::function<void(QVTZOMAProtobufferRequest* request,
                                          platform::Ref<QVTx_PBGeneratedMessage>* response,
                                          std::optional<platform::Error>* error)>;

  // Null without a handler queue. A missing reply class skips the reply.
  static platform::Ref<QVTZOMAProtobufferRequest> initWithRequestID(std::int32_t requestID,
                                                                    platform::Ref<QVTx_PBGeneratedMessage> protobuffer,
                                                                    const QVTx_PBMessageClass* responseProtoClass,
                                                                    platform::Ref<platform::DispatchQueue> handlerQueue,
                                                                    Handler handler);
  static platform::Ref<QVTZOMAProtobufferRequest> requestWithID(std::int32_t requestID,
                                                                platform::Ref<QVTx_PBGeneratedMessage> protobuffer,
                                                                const QVTx_PBMessageClass* responseProtoClass,
                                                                platform::Ref<platform::DispatchQueue> handlerQueue,
                                                                Handler handler) {
    return initWithRequestID(requestID, std::move(protobuffer), responseProtoClass, std::move(handlerQueue),
                             std::move(handler));
  }

  void asyncSerializeRequestData(qvtcore::utils::JavaDataOutput* output,
                                 QVTZOMAConnectionProtocol* connection) override;
  bool asyncReadResponse(qvtcore::utils::JavaDataInput* input, QVTZOMAConnectionProtocol* connection) override;
  void asyncRequestFailed(const platform::Error& error, QVTZOMAConnectionProtocol* connection) override;

  // Runs the hooks here, then the retry decision and the handler on the
  // handler queue.
  void dispatchHandlerWithResponse(platform::Ref<QVTx_PBGeneratedMessage> response,
                                   std::optional<platform::Error> error, QVTZOMAConnectionProtocol* connection);

  // Clears the handler, the reply class and the retry block: a reply that
  // still comes is skipped, and nobody is told.
  void abandon();

  std::string description() const override;

  platform::Ref<QVTx_PBGeneratedMessage> protobuffer() const;
  void setProtobuffer(platform::Ref<QVTx_PBGeneratedMessage> message);
  platform::Ref<QVTx_PBExtensionRegistry> extensionRegistry() const;
  void setExtensionRegistry(platform::Ref<QVTx_PBExtensionRegistry> registry);
  const QVTx_PBMessageClass* responseProtoClass() const;
  Handler handler() const;
  const platform::Ref<platform::DispatchQueue>& handlerQueue() const { return handlerQueue_; }

  bool bypassRequestHooks() const { return bypassRequestHooks_; }
  void setBypassRequestHooks(bool bypass) { bypassRequestHooks_ = bypass; }
  bool bypassResponseHooks() const { return bypassResponseHooks_; }
  void setBypassResponseHooks(bool bypass) { bypassResponseHooks_ = bypass; }

  bool retryEnabled() const;
  void setRetryEnabled(bool enabled);
  std::uint64_t retryCount() const;
  void setRetryCount(std::uint64_t count);
  double startingRetryInterval() const;
  // A value not greater than 0 becomes a random one from 1 to 2 seconds.
  void setStartingRetryInterval(double seconds);
  double retryFactor() const;
  void setRetryFactor(double factor);
  std::uint64_t maxRetries() const;
  void setMaxRetries(std::uint64_t count);
  RetryBlock retryBlock() const;
  void setRetryBlock(RetryBlock block);

  // 0 when retry is off, the handler is gone or the retries are used up;
  // else start x factor ^ retryCount.
  double nextRetryInterval() const;

  // HTTP status 408, 502, 503, 504; a URL time-out or a lost connection.
  static bool isRetryableError(const platform::Error& error);

  // The first hook registered under an id stays.
  static void addResponseHookWithID(const std::string& hookID, ResponseHook hook);
  static void removeResponseHookWithID(const std::string& hookID);
  static void removeAllResponseHooks();

  void logResponsePayload(QVTx_PBGeneratedMessage*) {}

 private:
  QVTZOMAProtobufferRequest(std::int32_t requestID, platform::Ref<QVTx_PBGeneratedMessage> protobuffer,
                            const QVTx_PBMessageClass* responseProtoClass,
                            platform::Ref<platform::DispatchQueue> handlerQueue, Handler handler);

  double nextRetryIntervalLocked() const PLATFORM_REQUIRES(mutex_);
  void scheduleRetryIfApplicable(platform::Ref<QVTx_PBGeneratedMessage> response,
                                 std::optional<platform::Error> error,
                                 platform::WeakRef<QVTZOMAConnectionProtocol> connection);
  void retryRequestNow(platform::WeakRef<QVTZOMAConnectionProtocol> connection);

  mutable platform::Mutex mutex_;
  const platform::Ref<platform::DispatchQueue> handlerQueue_;
  // Set before the request is sent, read after: no lock.
  bool bypassRequestHooks_ = false;
  bool bypassResponseHooks_ = false;
  bool retryEnabled_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::uint64_t retryCount_ PLATFORM_GUARDED_BY(mutex_) = 0;
  double startingRetryInterval_ PLATFORM_GUARDED_BY(mutex_) = 0;
  double retryFactor_ PLATFORM_GUARDED_BY(mutex_) = 2.0;
  std::uint64_t maxRetries_ PLATFORM_GUARDED_BY(mutex_) = 2;
  RetryBlock retryBlock_ PLATFORM_GUARDED_BY(mutex_);
  platform::Ref<QVTx_PBGeneratedMessage> protobuffer_ PLATFORM_GUARDED_BY(mutex_);
  platform::Ref<QVTx_PBExtensionRegistry> extensionRegistry_ PLATFORM_GUARDED_BY(mutex_);
  const QVTx_PBMessageClass* responseProtoClass_;
  Handler handler_ PLATFORM_GUARDED_BY(mutex_);
};
