#pragma once

// What the connection's fast tests share: a map service in this process
// (the loopback HTTP server with a batch handler written here, over the
// data streams), a signing authorizer, and a main bundle that allows plain
// loads to the loopback address. The end-to-end tests use the Python map
// service instead, so that the codec is not only checked against itself.
//
// Test-only: header-only, not part of the library.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/run_loop.h"
#include "platform/url_request.h"
#include "server/data_stream.h"
#include "testing/loopback_http_server.h"
#include "transport/fetcher_authorization.h"
#include "transport/session_fetcher.h"

namespace qvt_testing {

// Signs with "Authorization: Bearer <token>" and answers at once.
class BearerAuthorizer : public PLWFetcherAuthorizationProtocol {
 public:
  explicit BearerAuthorizer(std::string token) : token_(std::move(token)) {}
  void authorizeRequest(const platform::Ref<platform::URLRequest>& request, const platform::Ref<platform::Object>& delegate,
                        const std::string&) override {
    request->setValue(std::string_view("Bearer " + token_), "Authorization");
    if (auto* d = dynamic_cast<PLWFetcherAuthorizationDelegate*>(delegate.get())) d->authorizer(this, request, std::nullopt);
  }
  void stopAuthorization() override {}
  void stopAuthorizationForRequest(const platform::Ref<platform::URLRequest>&) override {}
  bool isAuthorizingRequest(const platform::Ref<platform::URLRequest>&) override { return false; }
  bool isAuthorizedRequest(const platform::Ref<platform::URLRequest>& request) override {
    return request && request->valueForHTTPHeaderField("Authorization").has_value();
  }
  std::string userEmail() override { return token_ + "@example.com"; }

 private:
  std::string token_;
};

// The main bundle of the connection tests: plain loads allowed.
inline void useLoopbackBundle() {
  platform::Dictionary security{{platform::kAllowsArbitraryLoadsKey, true}};
  platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfoDictionary(
      "/tmp/zoma-connection-test.app", {{platform::kAppTransportSecurityKey, platform::Value(security)},
                                        {platform::kBundleIdentifierKey, "com.example.ZomaTests"},
                                        {platform::kBundleVersionKey, "3.1"}}));
  transport::detail::resetArbitraryLoadsFlagForTesting();
}

// One decoded batch body.
struct DecodedBatch {
  std::uint16_t version = 0;
  std::int64_t cookie = 0;
  std::string language, platform, software, channel;
  std::vector<std::uint16_t> ids;
  std::vector<std::string> frames;  // message bytes per entry ("" for 15)
  testing_support::HTTPRequestRecord request;

  std::size_t count(std::uint16_t id) const {
    std::size_t n = 0;
    for (std::uint16_t i : ids) n += i == id;
    return n;
  }
};

inline std::optional<DecodedBatch> decodeBatch(const testing_support::HTTPRequestRecord& record) {
  DecodedBatch batch;
  batch.request = record;
  qvtcore::utils::PtrDataInputProvider provider(record.body.data(), record.body.size());
  qvtcore::utils::JavaDataInput input(&provider);
  try {
    batch.version = input.ReadUnsignedShort();
    batch.cookie = input.ReadLong();
    batch.language = input.ReadUTF8();
    batch.platform = input.ReadUTF8();
    batch.software = input.ReadUTF8();
    batch.channel = input.ReadUTF8();
    while (!provider.IsAtEnd()) {
      const std::uint16_t id = input.ReadUnsignedShort();
      batch.ids.push_back(id);
      if (id == 15) {
        batch.frames.emplace_back();
        continue;
      }
      const std::int32_t length = input.ReadInt();
      const platform::Bytes bytes = input.ReadDataOfLength(static_cast<std::size_t>(length < 0 ? -length : length));
      batch.frames.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return batch;
}

// A reply answering every entry: 15 with `cookie`, every other id with an
// empty frame (the empty message of its reply class), or what `frame` gives.
inline std::string replyFor(const DecodedBatch& batch, std::int64_t cookie = 424242,
                            const std::function<std::optional<std::string>(std::uint16_t id, std::size_t index)>& frame = {}) {
  qvtcore::utils::JavaDataOutput out;
  out.WriteShort(24);
  for (std::size_t i = 0; i < batch.ids.size(); ++i) {
    out.WriteShort(static_cast<short>(batch.ids[i]));
    if (batch.ids[i] == 15) {
      out.WriteLong(cookie);
      continue;
    }
    std::optional<std::string> bytes = frame ? frame(batch.ids[i], i) : std::nullopt;
    out.WriteInt(static_cast<int>(bytes ? bytes->size() : 0));
    if (bytes) out.WriteBytes(bytes->data(), bytes->size());
  }
  return std::string(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
}

// The in-process map service: POST /batch answers through `answer` (by
// default: every entry answered, content type application/binary).
class InProcessMapService {
 public:
  using Answer = std::function<testing_support::HTTPResponseScript(const DecodedBatch&)>;

  InProcessMapService() : server_(testing_support::LoopbackHTTPServer::start()) {
    server_->setHandler("/batch", [this](const testing_support::HTTPRequestRecord& record) {
      std::optional<DecodedBatch> batch = decodeBatch(record);
      Answer answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer_;
      }
      testing_support::HTTPResponseScript script;
      if (!batch) {
        script.status = 400;
      } else {
        script = answer ? answer(*batch) : ok(*batch);
        std::lock_guard<std::mutex> lock(mutex_);
        batches_.push_back(*batch);
        changed_.notify_all();
      }
      return script;
    });
  }

  // The server's threads write to the members below: stop them first.
  ~InProcessMapService() { server_->stop(); }

  static testing_support::HTTPResponseScript ok(const DecodedBatch& batch, std::int64_t cookie = 424242) {
    testing_support::HTTPResponseScript script;
    script.headers = {{"Content-Type", "application/binary"}};
    script.body = replyFor(batch, cookie);
    return script;
  }

  void setAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
  platform::Ref<platform::URL> url() const { return platform::URL::URLWithString(server_->urlString("/batch")); }
  std::vector<DecodedBatch> batches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  testing_support::LoopbackHTTPServer& server() { return *server_; }

 private:
  std::unique_ptr<testing_support::LoopbackHTTPServer> server_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_;
  std::vector<DecodedBatch> batches_;
};

}  // namespace qvt_testing
