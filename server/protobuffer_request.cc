/*
 * Takes one request from its message to its outcome. Serializing writes the message; after that,
 * asyncReadResponse or asyncRequestFailed turns what came back into a response or an error, and
 * both end in dispatchHandlerWithResponse. That runs the hooks on the calling thread and posts
 * scheduleRetryIfApplicable to the handler queue, which either plans a resend of this same object
 * or clears the stored handler and calls its own copy. A null handler_ is the shared sign that the
 * request is finished, whether delivered or abandoned. Hooks and the handler are copied under a
 * lock and run after it is released.
 */
#include "server/protobuffer_request.h"

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "platform/class_info.h"
#include "platform/exception.h"
#include "platform/format.h"
#include "platform/thread_annotations.h"
#include "platform/url_error.h"
#include "server/data_stream.h"
#include "server/protobuffer_framing.h"
#include "transport/session_fetcher.h"

PLATFORM_DEFINE_CLASS(QVTZOMAProtobufferRequest, QVTZOMAConnectionRequest)

namespace {

using HookPtr = std::shared_ptr<const QVTZOMAProtobufferRequest::ResponseHook>;

// The hooks are held by shared pointer so that a snapshot can go on using one that has since been
// removed from the map.
struct HookTable {
  platform::Mutex mutex;
  std::map<std::string, HookPtr> hooks PLATFORM_GUARDED_BY(mutex);  // ordered: hooks run in id order
};

HookTable& hookTable() {
  static HookTable* table = new HookTable();  // outlives every static destructor that may send
  return *table;
}

// Copies the pointers under the lock and leaves the calls to the caller, so a hook may itself add
// or remove hooks without locking the table twice. A hook removed after the copy can still run for
// that outcome.
std::vector<HookPtr> hookSnapshot() {
  HookTable& table = hookTable();
  platform::MutexLock lock(table.mutex);
  std::vector<HookPtr> snapshot;
  snapshot.reserve(table.hooks.size());
  for (const auto& [id, hook] : table.hooks) snapshot.push_back(hook);
  return snapshot;
}

platform::Error connectionError(std::int64_t code) { return platform::Error(QVTZOMAConnectionErrorDomain, code); }

}  // namespace

QVTZOMAProtobufferRequest::QVTZOMAProtobufferRequest(std::int32_t requestID,
                                                     platform::Ref<QVTx_PBGeneratedMessage> protobuffer,
                                                     const QVTx_PBMessageClass* responseProtoClass,
                                                     platform::Ref<platform::DispatchQueue> handlerQueue,
                                                     Handler handler)
    : QVTZOMAConnectionRequest(requestID),
      handlerQueue_(std::move(handlerQueue)),
      protobuffer_(std::move(protobuffer)),
      responseProtoClass_(responseProtoClass),
      handler_(std::move(handler)) {}

platform::Ref<QVTZOMAProtobufferRequest> QVTZOMAProtobufferRequest::initWithRequestID(
    std::int32_t requestID, platform::Ref<QVTx_PBGeneratedMessage> protobuffer,
    const QVTx_PBMessageClass* responseProtoClass, platform::Ref<platform::DispatchQueue> handlerQueue,
    Handler handler) {
  // dispatchHandlerWithResponse uses the queue without a null check, so a request without one must
  // not come into being.
  if (!handlerQueue) return nullptr;
  platform::Ref<QVTZOMAProtobufferRequest> request(new QVTZOMAProtobufferRequest(
      requestID, std::move(protobuffer), responseProtoClass, std::move(handlerQueue), std::move(handler)));
  request->setRetryEnabled(QVTx_kZOMADefaultRetryEnabled);
  request->setRetryFactor(QVTx_kZOMADefaultRetryFactor);
  request->setMaxRetries(QVTx_kZOMADefaultMaxRetries);
  // The setter, not a plain store, applies the default here: a value not above 0 turns into a
  // random start for this request.
  request->setStartingRetryInterval(QVTx_kZOMADefaultStartingRetryInterval);
  return request;
}

void QVTZOMAProtobufferRequest::asyncSerializeRequestData(qvtcore::utils::JavaDataOutput* output,
                                                          QVTZOMAConnectionProtocol*) {
  // The returned reference lives until the end of this statement, so a setProtobuffer on another
  // thread cannot free the message while it is being written. A resend serializes whatever message
  // is set by then.
  qvtcore::zoma::JavaDataOutputPBSupport(output).WriteProtocolBuffer(protobuffer().get());
}

bool QVTZOMAProtobufferRequest::asyncReadResponse(qvtcore::utils::JavaDataInput* input,
                                                  QVTZOMAConnectionProtocol* connection) {
  const QVTx_PBMessageClass* cls;
  platform::Ref<QVTx_PBExtensionRegistry> registry;
  {
    // Copied so that the read and the parse, which may take long, run without the lock. The
    // counted reference keeps the registry alive if it is replaced meanwhile. After abandon() the
    // class is null, which leads to the skip below.
    platform::MutexLock lock(mutex_);
    cls = responseProtoClass_;
    registry = extensionRegistry_;
  }
  platform::Ref<QVTx_PBGeneratedMessage> response;
  std::optional<platform::Error> error;
  qvtcore::zoma::JavaDataInputPBSupport reader(input);
  try {
    if (cls) {
      platform::Error parseError;
      response = reader.ReadProtocolBufferOfClass(cls, registry.get(), &parseError);
      // A null result is the sign of failure. The reader has consumed the frame by then, so the
      // error is reported and the method still returns true.
      if (!response) {
        error = platform::Error(QVTZOMAConnectionErrorDomain, kQVTZOMAConnectionErrorBadMessage, {}, parseError);
      }
    } else {
      // The frame must still be consumed, or the next reply in the batch would be read from the
      // middle of this one.
      reader.SkipSubdata();
    }
  } catch (const qvtcore::utils::DataInputProvider::NotEnoughDataException&) {
    // The stream cannot be trusted from here on: the batch's reader fails
    // this request (and the rest) with code 100, so it is reported once.
    return false;
  } catch (const platform::Exception&) {
    // This path has no parse error to attach, so the handler gets the code without an underlying
    // error.
    response = nullptr;
    error = connectionError(kQVTZOMAConnectionErrorBadMessage);
  }
  dispatchHandlerWithResponse(std::move(response), std::move(error), connection);
  return true;
}

void QVTZOMAProtobufferRequest::asyncRequestFailed(const platform::Error& error,
                                                   QVTZOMAConnectionProtocol* connection) {
  // A failure takes the same path as a reply, so hooks can replace it and it can lead to a retry.
  dispatchHandlerWithResponse(nullptr, error, connection);
}

void QVTZOMAProtobufferRequest::dispatchHandlerWithResponse(platform::Ref<QVTx_PBGeneratedMessage> response,
                                                            std::optional<platform::Error> error,
                                                            QVTZOMAConnectionProtocol* connection) {
  if (!bypassResponseHooks_) {
    // The hooks share these two variables, which is how one hook sees what the previous one
    // changed. The final values are what the retry decision and the handler get.
    for (const HookPtr& hook : hookSnapshot()) (*hook)(this, &response, &error);
  }
  // The captured reference keeps the request alive until the block has run, even if the caller has
  // dropped its own. The queue is fixed at construction, so it is read without the lock.
  platform::Ref<QVTZOMAProtobufferRequest> self(this);
  platform::WeakRef<QVTZOMAConnectionProtocol> weakConnection(connection);
  handlerQueue_->async([self, response = std::move(response), error = std::move(error), weakConnection]() mutable {
    self->scheduleRetryIfApplicable(std::move(response), std::move(error), weakConnection);
  });
}

// Runs on the handler queue in three steps: decide under the lock, ask the retry block without it,
// then record the result under it again. If a retry is due the handler stays stored for the next
// outcome; otherwise it is cleared before the call, so a later outcome finds nothing to call.
void QVTZOMAProtobufferRequest::scheduleRetryIfApplicable(platform::Ref<QVTx_PBGeneratedMessage> response,
                                                          std::optional<platform::Error> error,
                                                          platform::WeakRef<QVTZOMAConnectionProtocol> connection) {
  Handler handler;
  RetryBlock retryBlock;
  bool consult = false;
  bool retry = false;
  double interval = 0;
  {
    platform::MutexLock lock(mutex_);
    handler = handler_;
    retryBlock = retryBlock_;
    // Without a live connection there is nothing to resend through, so the error goes straight to
    // the handler.
    if (error && retryEnabled_ && !connection.expired() && handler_) {
      interval = nextRetryIntervalLocked();
      // An interval of 0 means that no retry is left, and then the retry block is not asked
      // either.
      if (interval > 0) {
        consult = true;
        retry = isRetryableError(*error);
      }
    }
  }
  // The block's answer replaces the proposal in both directions: it can refuse a retry for 503 and
  // can ask for one for 404, where the proposal is false.
  if (consult && retryBlock) retry = retryBlock(retry, *error);
  {
    platform::MutexLock lock(mutex_);
    if (retry) {
      // Raised after the interval was computed, so the first retry waits the starting interval
      // itself, unmultiplied.
      ++retryCount_;
    } else {
      handler_ = nullptr;
      retryBlock_ = nullptr;
    }
  }
  if (retry) {
    platform::Ref<QVTZOMAProtobufferRequest> self(this);
    platform::DispatchQueue::main()->after(interval, [self, connection] { self->retryRequestNow(connection); });
    return;
  }
  if (handler) handler(std::move(response), std::move(error));
}

void QVTZOMAProtobufferRequest::retryRequestNow(platform::WeakRef<QVTZOMAConnectionProtocol> connection) {
  {
    platform::MutexLock lock(mutex_);
    if (!handler_) return;  // abandoned meanwhile
  }
  if (platform::Ref<QVTZOMAConnectionProtocol> strong = connection.lock()) {
    // Called after the lock is released, because serializing the request takes the same lock
    // through protobuffer().
    strong->sendRequest(platform::Ref<QVTZOMAConnectionRequest>(this));
  }
}

// Works through the cleared fields: an outcome already queued finds no handler to copy, a waiting
// resend stops at its handler check, and a reply read later has no class and is skipped. Response
// hooks still run for such a reply.
void QVTZOMAProtobufferRequest::abandon() {
  platform::MutexLock lock(mutex_);
  handler_ = nullptr;
  responseProtoClass_ = nullptr;
  retryBlock_ = nullptr;
}

std::string QVTZOMAProtobufferRequest::description() const {
  platform::Ref<QVTx_PBGeneratedMessage> message = protobuffer();
  const std::string text = message ? message->description() : std::string("(null)");
  return platform::stringWithFormat("%s %p: protobuf:%s", className().c_str(), static_cast<const void*>(this),
                                    text.c_str());
}

platform::Ref<QVTx_PBGeneratedMessage> QVTZOMAProtobufferRequest::protobuffer() const {
  platform::MutexLock lock(mutex_);
  return protobuffer_;
}

void QVTZOMAProtobufferRequest::setProtobuffer(platform::Ref<QVTx_PBGeneratedMessage> message) {
  platform::MutexLock lock(mutex_);
  protobuffer_ = std::move(message);
}

platform::Ref<QVTx_PBExtensionRegistry> QVTZOMAProtobufferRequest::extensionRegistry() const {
  platform::MutexLock lock(mutex_);
  return extensionRegistry_;
}

void QVTZOMAProtobufferRequest::setExtensionRegistry(platform::Ref<QVTx_PBExtensionRegistry> registry) {
  platform::MutexLock lock(mutex_);
  extensionRegistry_ = std::move(registry);
}

const QVTx_PBMessageClass* QVTZOMAProtobufferRequest::responseProtoClass() const {
  platform::MutexLock lock(mutex_);
  return responseProtoClass_;
}

QVTZOMAProtobufferRequest::Handler QVTZOMAProtobufferRequest::handler() const {
  platform::MutexLock lock(mutex_);
  return handler_;
}

bool QVTZOMAProtobufferRequest::retryEnabled() const {
  platform::MutexLock lock(mutex_);
  return retryEnabled_;
}
void QVTZOMAProtobufferRequest::setRetryEnabled(bool enabled) {
  platform::MutexLock lock(mutex_);
  retryEnabled_ = enabled;
}
std::uint64_t QVTZOMAProtobufferRequest::retryCount() const {
  platform::MutexLock lock(mutex_);
  return retryCount_;
}
void QVTZOMAProtobufferRequest::setRetryCount(std::uint64_t count) {
  platform::MutexLock lock(mutex_);
  retryCount_ = count;
}
double QVTZOMAProtobufferRequest::startingRetryInterval() const {
  platform::MutexLock lock(mutex_);
  return startingRetryInterval_;
}
void QVTZOMAProtobufferRequest::setStartingRetryInterval(double seconds) {
  // Written as a negation so that NaN, for which every comparison is false, is replaced as well as
  // 0 and negative values.
  if (!(seconds > 0)) {
    static thread_local std::mt19937 random{std::random_device{}()};
    // The low 16 random bits are scaled to 0 through 1, both ends included: 0 gives 1.0 seconds,
    // 65535 gives 2.0. The generator is per thread, so it needs no lock.
    seconds = 1.0 + static_cast<double>(random() & 0xffffu) / 65535.0;
  }
  platform::MutexLock lock(mutex_);
  startingRetryInterval_ = seconds;
}
double QVTZOMAProtobufferRequest::retryFactor() const {
  platform::MutexLock lock(mutex_);
  return retryFactor_;
}
void QVTZOMAProtobufferRequest::setRetryFactor(double factor) {
  platform::MutexLock lock(mutex_);
  retryFactor_ = factor;
}
std::uint64_t QVTZOMAProtobufferRequest::maxRetries() const {
  platform::MutexLock lock(mutex_);
  return maxRetries_;
}
void QVTZOMAProtobufferRequest::setMaxRetries(std::uint64_t count) {
  platform::MutexLock lock(mutex_);
  maxRetries_ = count;
}
QVTZOMAProtobufferRequest::RetryBlock QVTZOMAProtobufferRequest::retryBlock() const {
  platform::MutexLock lock(mutex_);
  return retryBlock_;
}
void QVTZOMAProtobufferRequest::setRetryBlock(RetryBlock block) {
  platform::MutexLock lock(mutex_);
  retryBlock_ = std::move(block);
}

double QVTZOMAProtobufferRequest::nextRetryInterval() const {
  platform::MutexLock lock(mutex_);
  return nextRetryIntervalLocked();
}

// The lock must already be held; nextRetryInterval() is the variant that takes it. With start 1.5,
// factor 2 and two retries allowed, counts 0, 1 and 2 give 1.5, 3.0 and 0. There is no upper bound
// on the delay.
double QVTZOMAProtobufferRequest::nextRetryIntervalLocked() const {
  if (!retryEnabled_ || !handler_ || retryCount_ >= maxRetries_) return 0;
  return startingRetryInterval_ * std::pow(retryFactor_, static_cast<double>(retryCount_));
}

// The domain is compared before the code, since the same number means something else elsewhere:
// 503 counts as a fetcher status but not as a connection error.
bool QVTZOMAProtobufferRequest::isRetryableError(const platform::Error& error) {
  if (error.domain() == QVTx_kPLWSessionFetcherStatusDomain) {
    const std::int64_t code = error.code();
    return code == 408 || code == 502 || code == 503 || code == 504;
  }
  if (error.domain() == platform::kURLErrorDomain) return error.code() == -1001 || error.code() == -1005;
  return false;
}

void QVTZOMAProtobufferRequest::addResponseHookWithID(const std::string& hookID, ResponseHook hook) {
  // Calling an empty std::function throws, so an empty hook is never stored.
  if (!hook) return;
  HookTable& table = hookTable();
  platform::MutexLock lock(table.mutex);
  // emplace leaves an existing entry alone, so replacing a hook takes a removal first.
  table.hooks.emplace(hookID, std::make_shared<const ResponseHook>(std::move(hook)));
}

// An unknown id is ignored. An outcome that took its snapshot earlier may still call the hook
// after this returns, so whatever the hook captures must outlive such calls.
void QVTZOMAProtobufferRequest::removeResponseHookWithID(const std::string& hookID) {
  HookTable& table = hookTable();
  platform::MutexLock lock(table.mutex);
  table.hooks.erase(hookID);
}

void QVTZOMAProtobufferRequest::removeAllResponseHooks() {
  HookTable& table = hookTable();
  platform::MutexLock lock(table.mutex);
  table.hooks.clear();
}
