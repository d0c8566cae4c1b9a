#pragma once

// A stand-in for the server connection in tests of the services built on it
// (client parameters, resources, user events): it records what is sent and
// lets the test answer or fail each request as the batch's reader would.
//
//   auto connection = qvt_testing::FakeZOMAConnection::create();
//   service->start(connection);                     // sends a request
//   auto request = connection->sentRequests().at(0);
//   connection->answer(request, qvt_testing::FakeZOMAConnection::frame(reply.get()));
//
// answer() runs the request's reply reader over the bytes on the calling
// thread; a reader that gives up (false, or an exception) is then failed with
// code 100, once, as in a real batch. Handlers still run on their own queues.
//
// Test-only: header-only, not part of the library.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/zlib_data.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/ref.h"
#include "protobuf/runtime/generated_message.h"
#include "server/client_state.h"
#include "server/connection_protocol.h"
#include "server/connection_request.h"
#include "server/data_stream.h"

namespace qvt_testing {

class FakeZOMAConnection : public QVTZOMAConnectionProtocol {
 public:
  static platform::Ref<FakeZOMAConnection> create(platform::Ref<QVTZOMAClientDescription> description = nullptr,
                                                  platform::Ref<QVTZOMAClientState> state = nullptr) {
    platform::Ref<FakeZOMAConnection> connection(new FakeZOMAConnection());
    connection->description_ = description ? description
                                           : QVTZOMAClientDescription::initWithLanguages({"en"}, 0, "test");
    connection->state_ = state ? state : QVTZOMAClientState::init();
    return connection;
  }

  // One length-prefixed frame of the message; compressed frames carry a
  // zlib (or gzip) stream behind a negative length.
  static platform::Bytes frame(QVTx_PBGeneratedMessage* message) {
    qvtcore::utils::JavaDataOutput out;
    const platform::Bytes bytes = message ? message->data() : platform::Bytes();
    out.WriteInt(static_cast<int>(bytes.size()));
    out.WriteData(bytes);
    return out.data();
  }
  static platform::Bytes compressedFrame(QVTx_PBGeneratedMessage* message, bool gzip = false) {
    const platform::Bytes bytes = message ? message->data() : platform::Bytes();
    std::optional<platform::Bytes> packed =
        gzip ? QVTx_plw_dataByGzippingData(bytes) : QVTx_plw_dataByDeflatingData(bytes);
    if (!packed) packed = gzip ? QVTx_plw_dataByGzippingBytes("", 0) : QVTx_plw_dataByDeflatingBytes("", 0);
    qvtcore::utils::JavaDataOutput out;
    out.WriteInt(-static_cast<int>(packed ? packed->size() : 0));
    if (packed) out.WriteData(*packed);
    return out.data();
  }

  // Reads `reply` (the request's own reply, without its id) through the
  // request; answers what its reader answered.
  bool answer(const platform::Ref<QVTZOMAConnectionRequest>& request, const platform::Bytes& reply) {
    qvtcore::utils::PtrDataInputProvider provider(reply);
    qvtcore::utils::JavaDataInput input(&provider);
    bool ok = false;
    try {
      ok = request->asyncReadResponse(&input, this);
    } catch (...) {
      ok = false;
    }
    if (!ok) request->asyncRequestFailed(platform::Error(QVTZOMAConnectionErrorDomain, 100), this);
    return ok;
  }
  void fail(const platform::Ref<QVTZOMAConnectionRequest>& request, const platform::Error& error) {
    request->asyncRequestFailed(error, this);
  }

  std::vector<platform::Ref<QVTZOMAConnectionRequest>> sentRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<platform::Ref<QVTZOMAConnectionRequest>> enqueuedRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enqueued_;
  }
  // Everything sent or queued so far, in order, and forgets it.
  std::vector<platform::Ref<QVTZOMAConnectionRequest>> takeRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<platform::Ref<QVTZOMAConnectionRequest>> all = std::move(all_);
    all_.clear();
    sent_.clear();
    enqueued_.clear();
    return all;
  }
  // Called for every request sent or queued, outside the fake's lock.
  void setOnRequest(std::function<void(const platform::Ref<QVTZOMAConnectionRequest>&, bool enqueued)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onRequest_ = std::move(hook);
  }

  void sendRequest(const platform::Ref<QVTZOMAConnectionRequest>& request) override { record(request, false); }
  void enqueueRequest(const platform::Ref<QVTZOMAConnectionRequest>& request) override { record(request, true); }
  std::int64_t connectionIdleTimeMS() override { return get(idleTimeMS_); }
  void setConnectionIdleTimeMS(std::int64_t ms) { set(idleTimeMS_, ms); }
  void checkConnection(std::function<void(bool)> completion) override {
    if (completion) completion(get(checkResult_));
  }
  void setCheckConnectionResult(bool ok) { set(checkResult_, ok); }
  void suspendSending() override { set(suspended_, true); }
  void resumeSending() override { set(suspended_, false); }
  bool isSuspended() const { return get(suspended_); }
  platform::Ref<platform::URL> serverURL() override { return get(serverURL_); }
  void setServerURL(platform::Ref<platform::URL> url) override { set(serverURL_, std::move(url)); }
  platform::Ref<QVTZOMAClientDescription> clientDescription() override { return description_; }
  platform::Ref<QVTZOMAClientState> clientState() override { return state_; }
  std::optional<std::string> legalCountry() override { return state_->legalCountry(); }
  bool hasLocationFix() override { return get(hasLocationFix_); }
  void setHasLocationFix(bool fix) override { set(hasLocationFix_, fix); }
  LocationDescriptors locationDescriptors() override { return get(descriptors_); }
  void setLocationDescriptors(LocationDescriptors descriptors) override { set(descriptors_, std::move(descriptors)); }
  std::size_t pendingRequestCount() override { return get(pending_); }
  std::size_t pendingEnqueueCount() override { return get(pendingEnqueue_); }
  void setPendingCounts(std::size_t requests, std::size_t enqueued) {
    set(pending_, requests);
    set(pendingEnqueue_, enqueued);
  }
  std::size_t numberOfBatchesInSuspension() override { return 0; }
  std::int32_t navUsage() override { return get(navUsage_); }
  void setNavUsage(std::int32_t usage) override { set(navUsage_, usage); }
  std::vector<std::int32_t> experimentIDs() override { return get(experimentIDs_); }
  void setExperimentIDs(std::vector<std::int32_t> ids) override { set(experimentIDs_, std::move(ids)); }
  bool voiceSearchEnabled() override { return get(voiceSearch_); }
  void setVoiceSearchEnabled(bool enabled) override { set(voiceSearch_, enabled); }
  bool suppressUserState() override { return get(suppressUserState_); }
  void setSuppressUserState(bool suppress) override { set(suppressUserState_, suppress); }

 private:
  FakeZOMAConnection() = default;

  void record(const platform::Ref<QVTZOMAConnectionRequest>& request, bool enqueued) {
    if (!request || request->requestID() == 0) return;
    std::function<void(const platform::Ref<QVTZOMAConnectionRequest>&, bool)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      (enqueued ? enqueued_ : sent_).push_back(request);
      all_.push_back(request);
      hook = onRequest_;
    }
    if (hook) hook(request, enqueued);
  }
  template <class T>
  T get(const T& field) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return field;
  }
  template <class T, class U>
  void set(T& field, U&& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    field = std::forward<U>(value);
  }

  mutable std::mutex mutex_;
  platform::Ref<QVTZOMAClientDescription> description_;
  platform::Ref<QVTZOMAClientState> state_;
  std::vector<platform::Ref<QVTZOMAConnectionRequest>> sent_, enqueued_, all_;
  std::function<void(const platform::Ref<QVTZOMAConnectionRequest>&, bool)> onRequest_;
  std::int64_t idleTimeMS_ = -1;
  bool checkResult_ = true;
  bool suspended_ = false;
  platform::Ref<platform::URL> serverURL_;
  bool hasLocationFix_ = false;
  LocationDescriptors descriptors_;
  std::size_t pending_ = 0, pendingEnqueue_ = 0;
  std::int32_t navUsage_ = 0;
  std::vector<std::int32_t> experimentIDs_;
  bool voiceSearch_ = false;
  bool suppressUserState_ = false;
};

}  // namespace qvt_testing
