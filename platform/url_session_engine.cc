/*
 * Drives URL transfers on an engine thread through libcurl's multi interface and turns what
 * happens into delegate calls, completion handlers and task state. A transfer makes one or more
 * hops: startTask checks the URL, beginHop gathers cookies, launchHop sets up an easy handle, the
 * callbacks take in head and body, and processDone leads on to a redirect, a challenge, a trust
 * decision or the end in complete. Local URLs skip libcurl. TransferState carries the phase that
 * these steps consult. Delegate calls leave through an outbox, and answers normally come back as
 * posted commands, so phase changes stay on the engine thread.
 */
#include "platform/url_session_engine.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <typeinfo>

#include "platform/base64.h"

namespace platform::detail {

namespace {

constexpr int kMaximumRedirects = 16;
constexpr std::int64_t kURLErrorHTTPTooManyRedirects = -1007;
constexpr std::int64_t kURLErrorRequestBodyStreamExhausted = -1021;
constexpr const char* kResumeMagic = "qvt-resume-1";

std::once_flag gCurlInit;

// Body bytes kept while the delegate has the response head; more than this
// and libcurl holds the rest back until the answer.
constexpr std::size_t kHeldBodyLimit = 256 * 1024;
// Body bytes the outbox gathers before it goes out mid-pass, so that a long
// pass of a large body does not keep the delegate waiting.
constexpr std::size_t kOutboxBytesLimit = 1024 * 1024;
// The largest body a completion handler may get on the engine's thread.
constexpr std::size_t kLightBodyMost = 256 * 1024;

// The engine whose thread this is, for its outbox.
thread_local SessionEngine* tEngine = nullptr;

std::string base64(std::string_view in) {
  static const Base64 codec(Base64::Options::strict());
  return codec.encode(in);
}

// The realm of a Basic challenge in a WWW-Authenticate value, when the value
// offers Basic at all.
std::optional<std::optional<std::string>> basicRealm(const std::vector<std::string>& values) {
  // The result has three states: nullopt when no value offers Basic, an engaged outer optional
  // around nullopt when Basic comes without a realm, and the realm text otherwise. headersComplete
  // uses the outer one as a yes or no; handleAuthentication passes the inner one on to the
  // protection space.
  for (const auto& value : values) {
    // The search runs on the lowercased copy, but the positions found index the original value, so
    // the realm keeps its letter case.
    std::string lower = lowercased(value);
    auto at = lower.find("basic");
    // The match has to begin a word: it stands at 0 or follows a space or a comma. In `Digest x,
    // Basic realm="y"` a space comes before Basic and it counts; in `xbasic` the x rules it out.
    if (at == std::string::npos || (at > 0 && lower[at - 1] != ' ' && lower[at - 1] != ',')) continue;
    auto realm = lower.find("realm=", at);
    if (realm == std::string::npos) return std::optional<std::string>();
    std::string rest = value.substr(realm + 6);
    if (!rest.empty() && rest[0] == '"') {
      auto close = rest.find('"', 1);
      // For `"a b", x` the closing quote is at 4, so substr(1, 3) gives `a b`. A quote that is
      // never closed takes the whole rest of the value.
      return std::optional<std::string>(rest.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    }
    auto end = rest.find_first_of(", ");
    return std::optional<std::string>(rest.substr(0, end));
  }
  return std::nullopt;
}

// Codes without a case stay kURLErrorUnknown. That includes CURLE_WRITE_ERROR, which
// failIfDownloadWriteFailed passes, so a failed disk write is reported as unknown with libcurl's
// wording. `detail` replaces that wording when it is neither null nor empty, and `osErrno` matters
// for a failed connect alone.
Error mapCurlError(CURLcode code, long osErrno, const Ref<URL>& url, const char* detail) {
  std::int64_t mapped = kURLErrorUnknown;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      mapped = kURLErrorTimedOut;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      mapped = kURLErrorCannotFindHost;
      break;
    case CURLE_COULDNT_CONNECT:
      mapped = (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? kURLErrorNotConnectedToInternet
                                                                 : kURLErrorCannotConnectToHost;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    // libcurl gives this when the body ends before its announced length, so a server that closes
    // early counts as a lost connection.
    case CURLE_PARTIAL_FILE:
      mapped = kURLErrorNetworkConnectionLost;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      mapped = kURLErrorSecureConnectionFailed;
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      mapped = kURLErrorCannotDecodeContentData;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      mapped = kURLErrorUnsupportedURL;
      break;
    case CURLE_URL_MALFORMAT:
      mapped = kURLErrorBadURL;
      break;
    case CURLE_WEIRD_SERVER_REPLY:
      mapped = kURLErrorBadServerResponse;
      break;
    default:
      break;
  }
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  return urlError(mapped, url, text);
}

// `delegate` as a `Protocol`, or null. A delegate takes many protocols, and
// a dynamic_cast through them costs about as much as the rest of a delegate
// call's set-up, several times per transfer; the protocol's place within an
// object is the same for every object of its class, so it is found once per
// class (per thread, for the class met last).
template <class Protocol>
Protocol* receiverFor(Object* delegate) {
  // typeid of a dereferenced null pointer throws std::bad_typeid, so null has to leave first.
  if (!delegate) return nullptr;
  struct Found {
    const std::type_info* type = nullptr;
    std::ptrdiff_t offset = 0;
    bool takes = false;
  };
  // The template makes one such variable per protocol and per thread, so it needs no lock. It
  // remembers one class: delegates of two classes taking turns on a thread cost a dynamic_cast at
  // each change.
  thread_local Found found;
  const std::type_info& type = typeid(*delegate);
  // Addresses are compared, not the type_info objects. If a class had two of them, the worst
  // outcome would be another dynamic_cast, not a wrong offset.
  if (found.type != &type) {
    Protocol* receiver = dynamic_cast<Protocol*>(delegate);
    found.type = &type;
    found.takes = receiver != nullptr;
    // typeid names the most derived class, and within that class the distance between the two
    // bases is fixed. It can be negative, hence the signed type.
    found.offset = receiver ? reinterpret_cast<char*>(receiver) - reinterpret_cast<char*>(delegate) : 0;
    return receiver;
  }
  return found.takes ? reinterpret_cast<Protocol*>(reinterpret_cast<char*>(delegate) + found.offset) : nullptr;
}

// The session's delegate as the receiver of one protocol's calls: every
// call to the delegate goes through here. `receiver` is null when the
// delegate does not take them; post() then does nothing. The delegate is held
// until the call has run on the delegate queue.
template <class Protocol>
struct DelegateCall {
  explicit DelegateCall(const Ref<URLSession>& session)
      : delegate(session->delegate()),
        queue(session->delegateQueue()),
        receiver(receiverFor<Protocol>(delegate.get())) {}
  explicit operator bool() const { return receiver != nullptr; }
  template <class Call>
  void post(Call call) const {
    if (!receiver) return;
    // The block goes through toQueue, so a call made on the engine thread lines up behind the
    // blocks already in the outbox. `receiver` is a bare pointer into the delegate and is good
    // only as long as the captured Ref beside it.
    SessionEngine::toQueue(queue,
                           [receiver = receiver, delegate = delegate, call = std::move(call)] { call(*receiver); });
  }

  // This has to stay declared ahead of `receiver`: members are initialised in declaration order,
  // and the initialiser of `receiver` reads `delegate`.
  Ref<Object> delegate;
  Ref<DispatchQueue> queue;
  Protocol* receiver;
};

// Every libcurl callback of a transfer runs `call` on the engine that owns
// it, inside a callback scope; an aborting transfer answers `abort`.
template <class Result, class Call>
Result withEngine(void* user, Result abort, Call call) {
  auto* state = static_cast<TransferState*>(user);
  SessionEngine* engine = nullptr;
  // configureTransfer stored the engine in the handle as CURLOPT_PRIVATE. `state->easy` must
  // therefore be set before libcurl can make a callback, which launchHop sees to.
  curl_easy_getinfo(state->easy, CURLINFO_PRIVATE, &engine);
  SessionEngine::CallbackScope scope(*engine);
  // complete() marks a transfer Aborting when it is reached from inside a callback. From then on
  // each callback gives the value libcurl takes as a stop: 0 bytes for header and write,
  // CURL_READFUNC_ABORT for read, 1 for progress and 0 for the certificate check.
  if (state->phase == TransferState::Phase::Aborting) return abort;
  return call(*engine, *state);
}

size_t headerThunk(char* data, size_t size, size_t count, void* user) {
  return withEngine<size_t>(user, 0, [&](SessionEngine& e, TransferState& s) { return e.onHeader(s, data, size * count); });
}
size_t writeThunk(char* data, size_t size, size_t count, void* user) {
  return withEngine<size_t>(user, 0, [&](SessionEngine& e, TransferState& s) { return e.onWrite(s, data, size * count); });
}
size_t readThunk(char* buffer, size_t size, size_t count, void* user) {
  return withEngine<size_t>(user, CURL_READFUNC_ABORT,
                            [&](SessionEngine& e, TransferState& s) { return e.onRead(s, buffer, size * count); });
}
// libcurl calls this from time to time even when no data moves, which lets an aborting transfer
// end without waiting for traffic.
int progressThunk(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  return withEngine<int>(user, 1, [&](SessionEngine& e, TransferState& s) { return e.onProgress(s, ulnow); });
}

int verifyThunk(X509_STORE_CTX* ctx, void* user) {
  int ok = withEngine<int>(user, 0, [&](SessionEngine& e, TransferState& s) { return e.onVerify(s, ctx); });
  // The callback stands in for OpenSSL's own check, so nothing else has recorded a reason. Without
  // this the handshake would fail with no verification error set.
  if (!ok) X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return ok;
}

CURLcode sslContextThunk(CURL*, void* sslContext, void* user) {
  // Chain and host are judged by ServerTrust (and the delegate), not by
  // libcurl; SSL_VERIFY_PEER makes a refusal end the handshake.
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // This replaces OpenSSL's whole chain verification, not just the per-certificate step, so
  // onVerify has to make the complete decision. `user` is the TransferState that configureTLS gave
  // as CURLOPT_SSL_CTX_DATA.
  SSL_CTX_set_cert_verify_callback(ctx, verifyThunk, user);
  return CURLE_OK;
}

}  // namespace

// Decodes a gzip or deflate body as it arrives and knows whether the
// compressed stream reached its end.
class BodyDecoder {
 public:
  explicit BodyDecoder(bool deflate) : deflate_(deflate) {
    // zlib reads the expected wrapper from the window bits: MAX_WBITS (15) wants a zlib header and
    // 15 + 16 = 31 a gzip header. The negative value used in feed() means raw deflate with no
    // header.
    ok_ = inflateInit2(&z_, deflate ? MAX_WBITS : MAX_WBITS + 16) == Z_OK;
  }
  ~BodyDecoder() {
    if (ok_) inflateEnd(&z_);
  }
  // A copy would share the inflate state inside z_, and both destructors would end it.
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Hands what `data` decodes to `sink`, a piece at a time; false when the
  // bytes are not a valid stream or the sink refuses a piece.
  template <class Sink>
  bool feed(const char* data, std::size_t size, Sink&& sink) {
    if (!ok_) return false;
    if (ended_ || size == 0) return true;  // bytes after the stream's end are ignored
    // The retry without a zlib wrapper has to start from the very first byte, and that byte is at
    // hand only while the first chunk is being fed.
    const bool first = !fed_;
    fed_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    char buffer[16384];
    // The loop goes on while input is left or the buffer came back full, since zlib may still hold
    // output after it has taken all the input. A chunk that decodes to 40000 bytes reaches the
    // sink as 16384, 16384 and 7232.
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buffer);
      z_.avail_out = sizeof buffer;
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t produced = sizeof buffer - z_.avail_out;
      if (produced > 0 && !sink(buffer, produced)) return false;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return true;
      }
      // A stream gets one retry, and only while nothing has been decoded: total_out of 0 means the
      // sink has seen no bytes that would then be repeated. `!raw_` keeps a stream that is bad in
      // both forms from being tried for ever.
      if (rc == Z_DATA_ERROR && deflate_ && !raw_ && first && z_.total_out == 0) {
        // "deflate" without its zlib wrapper, as some servers send it.
        raw_ = true;
        if (inflateReset2(&z_, -MAX_WBITS) != Z_OK) return false;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(size);
        // `continue` goes to the loop's condition, which holds because avail_in was just set back
        // to `size`, and that is not 0 here.
        continue;
      }
      if (rc == Z_BUF_ERROR) break;  // needs more input
      if (rc != Z_OK) return false;
    } while (z_.avail_in > 0 || z_.avail_out == 0);
    return true;
  }
  // A body that began but whose stream did not end was cut short.
  bool cutShort() const { return fed_ && !ended_; }

 private:
  z_stream z_{};
  const bool deflate_;
  bool ok_ = false;
  bool raw_ = false;
  // Stays false when no body bytes came, so an empty body that was announced as compressed does
  // not count as cut short.
  bool fed_ = false;
  bool ended_ = false;
};

// Takes the announced length as a hint. A length of zero or less is ignored, and so is a call once
// bytes have been stored. The reservation stops at 1 GiB because the number comes from the server;
// append() copes with a longer body.
void BodyAccumulator::expect(std::int64_t length) {
  constexpr std::int64_t kLargestReservation = std::int64_t(1) << 30;
  if (length <= 0 || !reserved_.empty() || !regions_.empty()) return;
  reserved_.reserve(std::size_t(std::min(length, kLargestReservation)));
  // A large body is written once, front to back, as it comes: in huge pages
  // it costs one fault per 2 MiB instead of one per 4 KiB.
  constexpr std::size_t kHugePage = std::size_t(2) << 20;
  // Applies from 8 MiB of capacity. `from` rounds up and `to` rounds down to a 2 MiB boundary, so
  // the advice covers only whole huge pages inside the buffer. A buffer of 8 MiB that starts 1 MiB
  // past a boundary gets the 6 MiB in its middle. madvise is a hint, so its result does not
  // matter.
  if (reserved_.capacity() >= 4 * kHugePage) {
    const auto from = (reinterpret_cast<std::uintptr_t>(reserved_.data()) + kHugePage - 1) & ~(kHugePage - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(reserved_.data()) + reserved_.capacity()) & ~(kHugePage - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
}

void BodyAccumulator::append(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // While the bytes fit what was reserved, the insert cannot reallocate. Once a region exists, all
  // later bytes go to regions too, which keeps them in order.
  if (regions_.empty() && reserved_.capacity() - reserved_.size() >= size) {
    reserved_.insert(reserved_.end(), data, data + size);
    return;
  }
  // More than was announced, or nothing was: keep what the buffer holds as
  // the first region and go on in regions.
  if (!reserved_.empty()) regions_.append(Bytes(std::move(reserved_)));
  // A fresh vector also gives back a reservation that was too small to use; clear() would keep
  // that memory.
  reserved_ = std::vector<std::uint8_t>();
  regions_.append(Bytes(data, size));
}

// Without regions the buffer is moved out uncopied; otherwise the regions are joined into one
// block. Both stores are then reset, so the accumulator is empty and expect() works on it again.
Bytes BodyAccumulator::take() {
  Bytes whole;
  if (regions_.empty()) {
    whole = Bytes(std::move(reserved_));
  } else {
    whole = regions_.contiguous();
  }
  reserved_ = std::vector<std::uint8_t>();
  regions_ = DispatchData();
  return whole;
}

// A data transfer whose every byte came before the delegate answered its
// response. An Allow given before the finishing block (queued behind the
// transfer's other delegate calls) runs on the delegate queue lets that
// block hand the body and the completion on at once, instead of the answer
// going to the engine thread and the body coming back from it. The task is
// finished by whoever claims it first: that block, or the engine (a cancel,
// or an answer that reached it the usual way).
struct EarlyFinish {
  // The answer's side: true when the finishing block will act on the Allow.
  bool takeAllow() PLATFORM_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    // Before the finishing block is queued nobody would act on the Allow, and after it has run it
    // is too late. In both cases false sends the answer to the engine instead.
    if (!finishQueued || finishRan) return false;
    allowed = true;
    return true;
  }
  // The finishing block's side: true when it is to finish the task.
  bool takeFinish() PLATFORM_EXCLUDES(mutex) {
    {
      MutexLock lock(mutex);
      // `finishRan` is set under the same lock that reads `allowed`. An Allow comes either before
      // this, and the block finishes the task, or after it, and takeAllow() turns it down, so no
      // Allow is lost between the two.
      finishRan = true;
      if (!allowed) return false;
    }
    // An Allow is not enough by itself: a cancel on the engine may have claimed the task in the
    // meantime, and then the block must leave it alone.
    return claim();
  }
  // exchange returns the old value, so the first caller gets true and later ones get false,
  // whichever threads they are on.
  bool claim() { return !claimed.exchange(true); }

  Mutex mutex;
  bool finishQueued PLATFORM_GUARDED_BY(mutex) = false;
  bool finishRan PLATFORM_GUARDED_BY(mutex) = false;
  bool allowed PLATFORM_GUARDED_BY(mutex) = false;
  std::atomic<bool> claimed{false};
};

// Closes descriptors that are still open when the last owner lets go. The easy handle is not freed
// here: detachEasy or the engine's teardown does that, and the temporary file is left in place.
TransferState::~TransferState() {
  if (fd >= 0) ::close(fd);
  if (bodyFd >= 0) ::close(bodyFd);
  if (headerList) curl_slist_free_all(headerList);
}

// ---- Engine life ----

SessionEngine::SessionEngine(int maxConnectionsPerHost) {
  // curl_global_init has to finish before other libcurl calls. call_once makes a second engine
  // being built at the same time wait until it has.
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  if (maxConnectionsPerHost > 0) curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, long(maxConnectionsPerHost));
}

// libcurl wants each easy handle taken out of the multi handle before it is cleaned up, and the
// multi handle cleaned up last. `easy` is set to null in each state because others may still hold
// the state after the engine is gone.
SessionEngine::~SessionEngine() {
  for (auto& [easy, state] : active_) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    state->easy = nullptr;
  }
  active_.clear();
  for (CURL* easy : returnedEasies_) curl_easy_cleanup(easy);
  for (CURL* easy : spareEasies_) curl_easy_cleanup(easy);
  if (multi_) curl_multi_cleanup(multi_);
}

void SessionEngine::start() {
  // The thread holds a reference of its own, so the engine outlives run() even if all outside
  // owners go first. shared_from_this needs an owning shared_ptr to exist already, which is why
  // the constructor does not start the thread.
  auto self = shared_from_this();
  thread_ = std::thread([self] { self->run(); });
  threadId_ = thread_.get_id();
}

void SessionEngine::post(std::function<void()> command) {
  bool wake;
  {
    MutexLock lock(mutex_);
    // A command that comes after shutdown is dropped without being run, so callers cannot count on
    // every command running.
    if (stopping_) return;
    posted_.stamp();
    commands_.push_back(std::move(command));
    hasCommands_.store(true, std::memory_order_release);
    // A running engine looks for commands before it polls again: only a
    // polling one needs the wake-up, and one wake-up is enough.
    wake = polling_;
    polling_ = false;
  }
  // libcurl remembers a wake-up that arrives before curl_multi_poll has begun and lets that poll
  // return at once, so the gap between setting polling_ and polling loses nothing. Calling outside
  // the lock keeps the woken thread from running straight into a held mutex.
  if (wake) curl_multi_wakeup(multi_);
}

// For work that can wait: it takes no stamp and does not wake a polling engine. The command runs
// in the next pass, which an otherwise idle engine starts after its poll ends, at most about a
// second later.
void SessionEngine::postQuietly(std::function<void()> command) {
  MutexLock lock(mutex_);
  if (stopping_) return;
  commands_.push_back(std::move(command));
  hasCommands_.store(true, std::memory_order_release);
}

void SessionEngine::toQueue(const Ref<DispatchQueue>& queue, std::function<void()> block, bool light) {
  // On an engine's thread the block waits in the outbox, so that the calls of one pass go out
  // together. On other threads, and while runHere has cleared tEngine, it goes straight to the
  // queue.
  if (SessionEngine* engine = tEngine) {
    engine->outbox_.push_back(Outgoing{queue, std::move(block), light});
    return;
  }
  queue->async(std::move(block));
}

void SessionEngine::flushOutbox(bool mayRunHere) {
  std::vector<Outgoing>& outgoing = flushing_;
  // Swapping leaves outbox_ empty for new blocks at once and lets both vectors keep their capacity
  // from pass to pass. The guard that follows empties the flushed list on every way out, which
  // releases what the blocks captured.
  outgoing.swap(outbox_);
  outboxBytes_ = 0;
  struct Clear {
    std::vector<Outgoing>& flushed;
    ~Clear() { flushed.clear(); }
  } clear{outgoing};
  for (std::size_t i = 0; i < outgoing.size();) {
    // Neighbours bound for the same queue form one run [i, end). With queues A A B A the runs are
    // [0,2), [2,3) and [3,4), so each queue gets its blocks in the order they were added.
    std::size_t end = i + 1;
    while (end < outgoing.size() && outgoing[end].queue == outgoing[i].queue) ++end;
    // The sending code after this relies on runHere having left the blocks untouched when it
    // returns false.
    if (mayRunHere && runHere(outgoing, i, end)) {
      i = end;
      continue;
    }
    if (end == i + 1) {
      outgoing[i].queue->async(std::move(outgoing[i].block));
    } else {
      std::vector<std::function<void()>> blocks;
      blocks.reserve(end - i);
      for (std::size_t k = i; k < end; ++k) blocks.push_back(std::move(outgoing[k].block));
      // A run costs the queue one dispatch however many blocks it has, and the loop inside keeps
      // their order.
      outgoing[i].queue->async([blocks = std::move(blocks)] {
        for (const auto& block : blocks) block();
      });
    }
    i = end;
  }
}

bool SessionEngine::runHere(std::vector<Outgoing>& outgoing, std::size_t begin, std::size_t end) {
  {
    // A shutdown from another thread joins this one, and the blocks might
    // wait for that thread.
    MutexLock lock(mutex_);
    if (stopping_) return false;
  }
  for (std::size_t k = begin; k < end; ++k) {
    // The run has to keep its order, so a single block that is not light sends the whole run to
    // the queue.
    if (!outgoing[k].light) return false;
  }
  // The delegate's code sees what it sees on the pool: what it hands to a
  // queue goes there now, not into this engine's outbox.
  struct Outside {
    // The member initialiser reads tEngine before the constructor's body clears it, and the
    // destructor puts it back even if a block throws.
    SessionEngine* engine = tEngine;
    Outside() { tEngine = nullptr; }
    ~Outside() { tEngine = engine; }
  } outside;
  return outgoing[begin].queue->runNowIfIdle([&] {
    for (std::size_t k = begin; k < end; ++k) {
      // Each block goes before the next runs, as it would on the pool.
      std::function<void()> block = std::move(outgoing[k].block);
      block();
    }
  });
}

void SessionEngine::shutdown() {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (!thread_.joinable()) return;
  // A thread cannot join itself. When a block run by this engine causes the shutdown, the thread
  // is detached; it leaves run() at its next look at stopping_, and the reference taken in start()
  // keeps the engine alive until then.
  if (onEngineThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SessionEngine::run() {
  tEngine = this;
  for (;;) {
    // The commands go at the end of the pass, as a pass-local list would.
    struct Clear {
      std::vector<std::function<void()>>& ran;
      ~Clear() { ran.clear(); }
    } clear{running_};
    {
      MutexLock lock(mutex_);
      if (stopping_) break;
      running_.swap(commands_);
      // Cleared under the lock that covers the swap, so a command is either in running_ already or
      // sets the flag again.
      hasCommands_.store(false, std::memory_order_relaxed);
    }
    // Commands may post further commands: those go to commands_, not to the list being walked, and
    // run in the next pass.
    for (auto& command : running_) command();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      // The handle and the result are read out before the call, because the message is no longer
      // valid once processDone has removed the handle from the multi handle.
      if (message->msg == CURLMSG_DONE) processDone(message->easy_handle, message->data.result);
    }
    // Comes after the finished transfers, so one that ended in this pass is not timed out, and
    // before the flush, so the report of a time-out still leaves in this pass.
    long wait = expireIdleTransfers(1000);
    // With no transfer moving bytes, a delegate call that runs long holds up
    // no transfer but a new one: the delegate queue's calls may run here.
    flushOutbox(active_.empty());
    // After the flush: the delegate queue need not wait for this.
    resetReturnedEasies();
    {
      MutexLock lock(mutex_);
      if (stopping_) break;
      if (!commands_.empty()) continue;
    }
    // A transfer's next step is often a few tens of microseconds away (the
    // reply to the request just sent, the caller's next request once the
    // delegate heard of this one's end): watched for, it costs neither side a
    // wake-up, which on a busy machine costs tens of microseconds itself.
    const auto idleSince = std::chrono::steady_clock::now();
    if (watchForWork()) {
      spin_.record(std::chrono::steady_clock::now() - idleSince);
      continue;
    }
    {
      MutexLock lock(mutex_);
      if (stopping_) break;
      if (!commands_.empty()) continue;
      // The last look at commands_ and this assignment share one lock. A post comes either before
      // it and is seen by that look, or after it and finds polling_ true and wakes the poll. With
      // two locks a command could sit out the whole wait.
      polling_ = true;
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
    // Judged by when the command came, not by when the wake-up got here: a
    // slow wake-up does not make a short wait look long. (A socket that
    // became ready has no stamp: the whole wait counts.)
    spin_.record(posted_.since(idleSince, std::chrono::steady_clock::now()));
    MutexLock lock(mutex_);
    // When a socket or the time-out ended the poll, no post has cleared this. Left true, it would
    // make later posts wake an engine that is not asleep.
    polling_ = false;
  }
  // Calls already gathered still reach the delegate queue, but none runs on this thread, since the
  // thread that asked for the shutdown may be waiting to join it.
  flushOutbox(false);
  tEngine = nullptr;
  // Break the task/state cycles of whatever was still in flight.
  std::vector<std::function<void()>> dropped;
  {
    MutexLock lock(mutex_);
    // The commands are taken out under the lock but destroyed outside it, because destroying their
    // captures could lead back to post(), which takes the same mutex.
    dropped.swap(commands_);
  }
  dropped.clear();
  for (auto& [easy, state] : active_) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    state->easy = nullptr;
  }
  active_.clear();
  waiting_.clear();
}

bool SessionEngine::watchForWork() {
  // The budget adapts as the dispatch waiters' do: idle spells longer than a
  // watch would cover halve it, so an engine whose work comes seldom soon
  // watches for next to nothing, and one processor never watches.
  static const bool pays = std::thread::hardware_concurrency() > 1;
  const std::int64_t nanos = pays ? spin_.nanos() : 0;
  if (nanos <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanos);
  for (;;) {
    // A look without the lock, paired with the release store in post(). run() still takes the
    // commands themselves under the mutex.
    if (hasCommands_.load(std::memory_order_acquire)) return true;
    int ready = 0;
    // A time-out of 0 makes this a mere look at the sockets. On an error the watch gives up and
    // run() goes on to its ordinary poll.
    if (curl_multi_wait(multi_, nullptr, 0, 0, &ready) != CURLM_OK) return false;
    if (ready > 0) return true;
    // The time is checked after the look, so even a very short budget gets one look at commands
    // and sockets.
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

// Fails the transfers whose idle time is used up and returns how long the poll may sleep, in
// milliseconds: until the next transfer would expire, but no more than `limit` and at least 1.
long SessionEngine::expireIdleTransfers(long limit) {
  const auto now = std::chrono::steady_clock::now();
  // The idle ones are collected first, because fail() takes a transfer out of active_ and would
  // upset the loop that walks it.
  std::vector<std::shared_ptr<TransferState>> idle;
  double wait = static_cast<double>(limit);
  for (const auto& [easy, state] : active_) {
    // Waiting for the delegate, or suspended by the caller, is not idle time.
    using Phase = TransferState::Phase;
    if (state->idleTimeout <= 0 || state->suspended || state->phase == Phase::AwaitingDisposition ||
        state->phase == Phase::BodyInAwaitingDisposition || state->phase == Phase::Aborting) {
      continue;
    }
    double left = state->idleTimeout - std::chrono::duration<double>(now - state->lastActivity).count();
    if (left <= 0) {
      idle.push_back(state);
    } else {
      // Rounded up so that the poll does not end just short of the deadline: 0.2503 s left gives
      // 251 ms, while 2.5 s left leaves the limit of 1000 in force.
      wait = std::min(wait, std::ceil(left * 1000));
    }
  }
  for (const auto& state : idle) {
    fail(state, urlError(kURLErrorTimedOut, state->request->URL(), "The request timed out."));
  }
  return std::max(1L, static_cast<long>(wait));
}

template <class... Args>
std::function<void(Args...)> SessionEngine::answerer(const std::shared_ptr<TransferState>& state,
                                                     std::type_identity_t<std::function<void(Args...)>> answer) {
  // Each question gets its own number. If question 3 is still open when question 4 is asked, an
  // answer to 3 finds generation 4 and is dropped, so a late answer cannot steer a later hop.
  std::uint64_t generation = ++state->generation;
  std::weak_ptr<TransferState> weakState = state;
  std::weak_ptr<SessionEngine> weakEngine = weak_from_this();
  // Shared, because the returned function may be copied: a second call through any copy does
  // nothing.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [weakState, weakEngine, generation, once, answer](Args... args) {
    if (once->exchange(true)) return;
    auto engine = weakEngine.lock();
    if (!engine) return;
    // The handlers given to answerer capture the engine as a bare `this`. That works because they
    // run only from the engine's own command list. Phase and generation are checked when the
    // command runs, not when it is posted, since a cancel may come in between.
    engine->post([weakState, generation, answer, args...] {
      auto s = weakState.lock();
      if (!s || s->phase == TransferState::Phase::Finished || s->phase == TransferState::Phase::Aborting ||
          s->generation != generation) {
        return;
      }
      answer(args...);
    });
  };
}

// ---- Starting ----

void SessionEngine::startTask(const std::shared_ptr<TransferState>& state) {
  if (state->phase != TransferState::Phase::Created) return;
  moveTo(*state, TransferState::Phase::Preparing);
  // waiting_ keeps alive the transfers that have no handle at work. activateHop moves them to
  // active_, processDone moves them back between hops, and the end of the transfer removes them.
  waiting_.insert(state);
  Ref<URL> url = state->request->URL();
  if (!url || url->scheme().empty()) {
    fail(state, urlError(kURLErrorUnsupportedURL, url, "unsupported URL"));
    return;
  }
  std::string scheme = lowercased(url->scheme());
  // The local schemes branch off before the host check, because such URLs need no host.
  if (scheme == "data" || scheme == "file") {
    serveLocal(state);
    return;
  }
  if (scheme != "http" && scheme != "https") {
    fail(state, urlError(kURLErrorUnsupportedURL, url, "unsupported URL"));
    return;
  }
  if (url->host().empty()) {
    fail(state, urlError(kURLErrorBadURL, url, "bad URL"));
    return;
  }
  beginHop(state);
}

void SessionEngine::serveLocal(const std::shared_ptr<TransferState>& state) {
  Ref<URL> url = state->request->URL();
  Ref<URLResponse> response;
  if (equalsIgnoringCase(url->scheme(), "data")) {
    auto contents = url->dataURLContents();
    if (!contents) {
      fail(state, urlError(kURLErrorBadURL, url, "bad URL"));
      return;
    }
    state->localBody = contents->bytes;
    response = URLResponse::responseWithURL(url, contents->mimeType, std::int64_t(contents->bytes.size()),
                                            contents->charset);
  } else {
    std::ifstream in(url->path(), std::ios::binary);
    struct stat info {};
    // Opening a directory as a stream can succeed on Linux, so directories are ruled out
    // explicitly.
    if (!in || ::stat(url->path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
      fail(state, urlError(kURLErrorFileDoesNotExist, url, "The requested URL was not found on this server."));
      return;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    state->localBody = Bytes(std::move(bytes));
    response = URLResponse::responseWithURL(url, "application/octet-stream", std::int64_t(state->localBody->size()),
                                            std::nullopt);
  }
  // Set before the call: BodyIn tells becomeFinalResponse that the whole body is already in
  // localBody, so it finishes the transfer instead of waiting for libcurl to bring bytes.
  moveTo(*state, TransferState::Phase::BodyIn);
  becomeFinalResponse(state, response);
}

void SessionEngine::beginHop(const std::shared_ptr<TransferState>& state) {
  // A new request comes through here, whether it is the first, a redirect's or one with
  // credentials. A repeat of the same request after a trust decision goes to launchHop directly
  // and keeps the cookies it has.
  moveTo(*state, TransferState::Phase::Preparing);
  Ref<URLSession> session = state->task->session();
  Ref<URL> url = state->request->URL();
  // Checked on each new request, so an https URL that redirects to http is refused as well.
  if (equalsIgnoringCase(url->scheme(), "http") && !URLSession::allowsArbitraryLoads()) {
    fail(state, urlError(kURLErrorAppTransportSecurityRequiresSecureConnection, url,
                         "The resource could not be loaded because the App Transport Security policy requires the "
                         "use of a secure connection."));
    return;
  }
  {
    MutexLock lock(state->task->mutex_);
    state->task->currentRequest_ = state->request;
  }
  // Cookies are chosen for one URL. Without this a redirect could carry the previous hop's cookies
  // to another host.
  state->cookieHeader.clear();
  const Ref<URLSessionConfiguration>& config = session->configuration_;  // fixed at creation
  Ref<HTTPCookieStorage> storage = config->HTTPCookieStorage();
  // A Cookie field that the caller set takes the place of the stored cookies; the two are not
  // merged.
  if (!storage || !config->HTTPShouldSetCookies() || !state->request->HTTPShouldHandleCookies() ||
      state->request->valueForHTTPHeaderField("Cookie")) {
    launchHop(state);
    return;
  }
  // The storage may answer on whatever thread it likes: answerer brings the reply back to the
  // engine thread and drops it if the transfer has ended by then.
  auto answer = answerer<std::vector<Ref<HTTPCookie>>>(state, [this, state](std::vector<Ref<HTTPCookie>> cookies) {
    auto fields = HTTPCookie::requestHeaderFieldsWithCookies(cookies);
    if (auto line = fields.value("Cookie")) state->cookieHeader = *line;
    launchHop(state);
  });
  storage->getCookiesForTask(state->task, answer);
}

// Puts the body back at its start, since each hop sends it from the first byte. A file is opened
// again, and data begins at offset 0. On failure the transfer has already been failed, and the
// caller just returns.
bool SessionEngine::prepareBody(const std::shared_ptr<TransferState>& state) {
  state->bodyOffset = 0;
  state->bodyFailed = false;
  if (state->bodyFd >= 0) {
    ::close(state->bodyFd);
    state->bodyFd = -1;
  }
  if (!state->bodyFile.empty()) {
    state->bodyFd = ::open(state->bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (state->bodyFd < 0 || ::fstat(state->bodyFd, &info) != 0) {
      fail(state, urlError(kURLErrorFileDoesNotExist, state->request->URL(), "The body file does not exist."));
      return false;
    }
    state->bodyLength = info.st_size;
  } else if (state->bodyData) {
    state->bodyLength = std::int64_t(state->bodyData->size());
  } else if (state->bodyStream) {
    // A caller that knows the stream's length says so in Content-Length;
    // otherwise the body goes chunked.
    state->bodyLength = -1;
    if (auto length = state->request->valueForHTTPHeaderField("Content-Length")) {
      char* end = nullptr;
      long long v = std::strtoll(length->c_str(), &end, 10);
      // Only a value that is a number to its last character counts: `120` gives 120, while `120x`
      // stops at the x and leaves the length unknown, so the body goes chunked.
      if (end && *end == '\0' && v >= 0) state->bodyLength = v;
    }
    if (state->bodyStream->streamStatus() == StreamStatus::NotOpen) state->bodyStream->open();
  }
  state->task->bytesExpectedToSend_.store(state->bodyLength < 0 ? kURLResponseUnknownLength : state->bodyLength);
  return true;
}

void SessionEngine::rewindBodyThen(const std::shared_ptr<TransferState>& state, std::function<void()> next) {
  bool hasBody = state->bodyData || !state->bodyFile.empty() || state->bodyStream || state->streamedFromDelegate;
  // A body streamed from the delegate needs a stream when there is none yet or the last one has
  // been read. The caller's own stream needs replacing once it has been read. Data and files never
  // do, as prepareBody rewinds them.
  bool needsStream = state->streamedFromDelegate ? (state->bodyConsumed || !state->bodyStream)
                                                 : (state->bodyStream && state->bodyConsumed);
  if (!hasBody || !needsStream) {
    next();
    return;
  }
  Ref<URLSession> session = state->task->session();
  DelegateCall<URLSessionTaskDelegateNeedNewBodyStream> asker(session);
  if (!asker) {
    fail(state, urlError(kURLErrorRequestBodyStreamExhausted, state->request->URL(),
                         "The request body stream was exhausted."));
    return;
  }
  auto answer = answerer<Ref<InputStream>>(state, [this, state, next](Ref<InputStream> stream) {
    if (!stream) {
      fail(state, urlError(kURLErrorRequestBodyStreamExhausted, state->request->URL(),
                           "The request body stream was exhausted."));
      return;
    }
    state->bodyStream = stream;
    // Has to be cleared before next() runs: launchHop checks it again and would otherwise ask for
    // yet another stream.
    state->bodyConsumed = false;
    next();
  });
  Ref<URLSessionTask> task = state->task;
  asker.post([session, task, answer](auto& d) { d.needNewBodyStream(session, task, answer); });
}

void SessionEngine::launchHop(const std::shared_ptr<TransferState>& state) {
  if (state->phase == TransferState::Phase::Finished) return;
  if (bodyNeedsNewStream(*state)) {
    rewindBodyThen(state, [this, state] { launchHop(state); });
    return;
  }
  if (!prepareBody(state)) return;
  // The order from here matters. The hop's old results go first, `state->easy` must be set before
  // the configure steps use it, and the header list comes last because it depends on bodyLength
  // and on whether there is a body.
  resetHopResponse(*state);
  CURL* easy = takeEasy(*state);
  state->easy = easy;
  configureTransfer(*state);
  configureTLS(*state);
  const bool hasBody = configureMethodAndBody(*state);
  if (state->headerList) curl_slist_free_all(state->headerList);
  state->headerList = headerListForHop(*state, hasBody);
  // libcurl keeps this pointer and does not copy the list, so headerList must live until the
  // handle has left the multi handle; detachEasy frees it after that.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->headerList);
  activateHop(state);
}

bool SessionEngine::bodyNeedsNewStream(const TransferState& state) {
  // A streamed body is read once: each further hop needs a fresh stream.
  return (state.streamedFromDelegate && !state.bodyStream) || (state.bodyStream && state.bodyConsumed);
}

void SessionEngine::resetHopResponse(TransferState& state) {
  state.status = 0;
  state.rawLines.clear();
  state.hopResponse = nullptr;
  state.intermediateBody.clear();
  state.pendingTrust = nullptr;
  state.trustFailure.clear();
  // The upload counts start over because the body is sent from its beginning again; the totals the
  // delegate hears belong to the current hop.
  state.lastUploadNow = 0;
  state.bodyBytesRead = 0;
  // Decided once per hop, so that onVerify and headersComplete act on the same answer.
  state.delegateJudgesTrust = bool(DelegateCall<URLSessionTaskDelegateDidReceiveChallenge>(state.task->session()));
}

void SessionEngine::configureTransfer(TransferState& state) {
  CURL* easy = state.easy;
  Ref<URLSession> session = state.task->session();
  const Ref<URLSessionConfiguration>& config = session->configuration_;  // fixed at creation
  const Ref<URLRequest>& request = state.request;
  std::string target = request->URL()->absoluteString();
  if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  // Without this libcurl may use signals for its time-outs, which does not suit a process with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by handleRedirect, which can ask the delegate and strip credentials
  // first.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // Bodies are decoded in onWrite, where the end of the compressed stream is
  // checked; the offer is in the header list.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Larger reads mean fewer chunks handed to the delegate queue.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerThunk);
  // The callbacks get the bare address of the state. It stays good because active_ holds a
  // shared_ptr to the state while the handle is at work.
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeThunk);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progressThunk);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &state);

  // The time-out is an idle time-out: connecting, then any stretch in which
  // not one byte moves (timed from the last byte, see expireIdleTransfers).
  // A long transfer that keeps moving never times out.
  double timeout = request->timeoutInterval() > 0 ? request->timeoutInterval() : config->timeoutIntervalForRequest();
  // 0 stands for no idle limit, and expireIdleTransfers skips such transfers.
  state.idleTimeout = timeout > 0 ? timeout : 0;
  // Rounded up because libcurl takes 0 as its own default: 0.0004 s becomes 1 ms, not 0.
  if (timeout > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(std::ceil(timeout * 1000)));
}

void SessionEngine::configureTLS(TransferState& state) {
  if (!equalsIgnoringCase(state.request->URL()->scheme(), "https")) return;
  CURL* easy = state.easy;
  Ref<URLSession> session = state.task->session();
  const Ref<URLSessionConfiguration>& config = session->configuration_;  // fixed at creation
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);  // ServerTrust checks the host
  // libcurl calls this after it has applied its own TLS options to the context, so the
  // verification settings made there are the ones that hold.
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, sslContextThunk);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &state);
  // These libcurl constants name the lowest version allowed, not the only one:
  // CURL_SSLVERSION_TLSv1_2 accepts 1.2 and later, which is what a minimum setting asks for.
  long version = CURL_SSLVERSION_DEFAULT;
  switch (config->TLSMinimumSupportedProtocol()) {
    case TLSProtocolVersion::TLS10:
      version = CURL_SSLVERSION_TLSv1_0;
      break;
    case TLSProtocolVersion::TLS11:
      version = CURL_SSLVERSION_TLSv1_1;
      break;
    case TLSProtocolVersion::TLS12:
      version = CURL_SSLVERSION_TLSv1_2;
      break;
    case TLSProtocolVersion::TLS13:
      version = CURL_SSLVERSION_TLSv1_3;
      break;
    default:
      break;
  }
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, version);
}

bool SessionEngine::configureMethodAndBody(TransferState& state) {
  CURL* easy = state.easy;
  const std::string& method = state.request->HTTPMethod();
  const bool hasBody = state.bodyData || !state.bodyFile.empty() || state.bodyStream;
  // NOBODY makes libcurl send HEAD and expect no response body. A body given with a HEAD request
  // is not sent, though the function still reports that there is one.
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    // POST is used here as libcurl's mode for a body taken from the read callback. For other
    // methods CUSTOMREQUEST changes only the word in the request line, so a PUT runs as a POST
    // named PUT. A size of -1 means unknown and goes with the chunked header.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, readThunk);
    curl_easy_setopt(easy, CURLOPT_READDATA, &state);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(state.bodyLength));
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return hasBody;
}

curl_slist* SessionEngine::headerListForHop(const TransferState& state, bool hasBody) {
  // The request's own fields (refused text never got in), then the layer's.
  // libcurl's own Expect and form Content-Type are switched off so that only
  // what the caller set goes out.
  const Ref<URLRequest>& request = state.request;
  const std::string& method = request->HTTPMethod();
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request->allHTTPHeaderFields().fields()) {
    // Length and framing are set from the body that is really sent; a field from the caller could
    // contradict them.
    if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding")) continue;
    // Credentials from an answered challenge replace the caller's own field, so that two
    // Authorization lines do not go out.
    if (!state.authorization.empty() && equalsIgnoringCase(name, "Authorization")) continue;
    // libcurl reads `Name:` as an order to leave the field out and `Name;` as a field with an
    // empty value, so an empty X-Tag has to be written `X-Tag;`.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // What onWrite can decode, unless the caller asked for something else.
  if (!request->valueForHTTPHeaderField("Accept-Encoding"))
    list = curl_slist_append(list, "Accept-Encoding: gzip, deflate");
  if (!state.cookieHeader.empty()) list = curl_slist_append(list, ("Cookie: " + state.cookieHeader).c_str());
  if (!state.authorization.empty()) list = curl_slist_append(list, ("Authorization: " + state.authorization).c_str());
  list = curl_slist_append(list, "Expect:");
  if (hasBody && !request->valueForHTTPHeaderField("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  if (hasBody && state.bodyLength < 0 && method != "HEAD") list = curl_slist_append(list, "Transfer-Encoding: chunked");
  if (state.kind == TransferState::Kind::Download && state.resuming && state.resumeOffset > 0) {
    // With 1000 bytes on disk this asks for `bytes=1000-`, all from byte 1000 on. If-Range makes a
    // server whose file has changed send the whole of it with 200, and becomeFinalResponse then
    // empties the file and starts again.
    list = curl_slist_append(list, ("Range: bytes=" + std::to_string(state.resumeOffset) + "-").c_str());
    const std::string& validator = !state.etag.empty() ? state.etag : state.lastModified;
    if (!validator.empty()) list = curl_slist_append(list, ("If-Range: " + validator).c_str());
  }
  return list;
}

void SessionEngine::activateHop(const std::shared_ptr<TransferState>& state) {
  waiting_.erase(state);
  active_[state->easy] = state;
  // The idle clock starts here, so time spent fetching cookies or waiting for a new body stream
  // does not count.
  state->lastActivity = std::chrono::steady_clock::now();
  state->decoder.reset();
  state->decodeFailed = false;
  moveTo(*state, TransferState::Phase::Sending);
  curl_multi_add_handle(multi_, state->easy);
  // The transfer may have been suspended while it had no handle to pause; this catches up on it.
  if (state->suspended) curl_easy_pause(state->easy, CURLPAUSE_ALL);
}

// ---- libcurl callbacks ----

std::size_t SessionEngine::onHeader(TransferState& state, const char* data, std::size_t size) {
  state.lastActivity = std::chrono::steady_clock::now();
  // Only the head of the hop's response counts: lines after it are a
  // chunked body's trailer.
  if (state.phase != TransferState::Phase::Sending) return size;
  std::string_view line(data, size);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line begins a new head, such as the final one after an interim response, so
    // lines gathered so far are dropped.
    state.rawLines.clear();
    auto sp = line.find(' ');
    state.httpVersion = std::string(line.substr(0, sp));
    // In `HTTP/1.1 404 Not Found` the space is at 8: what comes before it is the version, and the
    // three characters after it give 404. A line without a space gives status 0.
    state.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size;
  }
  if (line == "\r\n" || line == "\n") {
    // An interim response is thrown away and the phase stays Sending, so the real head that
    // follows is still read.
    if (state.status >= 100 && state.status < 200) {
      state.rawLines.clear();
      return size;
    }
    auto it = active_.find(state.easy);
    // `size` is returned even if headersComplete has failed the transfer: the transfer is then
    // Aborting, and the next callback stops libcurl.
    if (it != active_.end()) headersComplete(it->second);
    return size;
  }
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !state.rawLines.empty()) {
    // A line that begins with a space or a tab continues the field before it: `X-A: one` followed
    // by a tab and `two` becomes `X-A: one two`.
    state.rawLines.back() += " " + trimmedWhitespace(line);
  } else {
    std::string text(line);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    state.rawLines.push_back(std::move(text));
  }
  return size;
}

void SessionEngine::headersComplete(const std::shared_ptr<TransferState>& state) {
  Ref<URL> url = state->request->URL();
  Ref<HTTPURLResponse> response = HTTPURLResponse::responseWithRawHeaders(url, state->status, state->httpVersion,
                                                                          state->rawLines);
  state->hopResponse = response;

  // Content-Length values that disagree leave the body's end unknown.
  std::optional<std::string> contentLength;
  for (const std::string& line : state->rawLines) {
    auto colon = line.find(':');
    if (colon == std::string::npos || !equalsIgnoringCase(trimmedWhitespace(line.substr(0, colon)), "Content-Length")) {
      continue;
    }
    // One line may list several values, and the check runs across all lines and parts: `5, 5`
    // passes as 5, while `5, 6` fails the transfer.
    std::string values = line.substr(colon + 1);
    for (std::size_t start = 0; start <= values.size();) {
      std::size_t comma = values.find(',', start);
      std::string value = trimmedWhitespace(values.substr(start, comma == std::string::npos ? std::string::npos
                                                                                           : comma - start));
      if (contentLength && *contentLength != value) {
        fail(state, urlError(kURLErrorBadServerResponse, url, "The response has conflicting Content-Length values."));
        return;
      }
      contentLength = value;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (auto coding = response->valueForHTTPHeaderField("Content-Encoding")) {
    std::string name = lowercased(trimmedWhitespace(*coding));
    if (name == "gzip" || name == "x-gzip" || name == "deflate") {
      // With another coding, or none, the decoder stays null and the body is passed on just as it
      // came.
      state->decoder = std::make_shared<BodyDecoder>(name == "deflate");
    }
  }

  Ref<URLSession> session = state->task->session();
  const Ref<URLSessionConfiguration>& config = session->configuration_;  // fixed at creation

  // Every hop's cookies are stored, redirects' included.
  if (auto storage = config->HTTPCookieStorage();
      storage && config->HTTPShouldSetCookies() && state->request->HTTPShouldHandleCookies()) {
    auto cookies = HTTPCookie::cookiesWithResponse(*response, url);
    if (!cookies.empty()) storage->storeCookies(cookies, state->task);
  }

  int status = response->statusCode();
  // A redirect status without a usable Location is no redirect; the response then goes to the
  // caller like any other. handleRedirect relies on this check when it reads Location without
  // testing it.
  bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                  response->valueForHTTPHeaderField("Location") &&
                  URL::URLWithString(*response->valueForHTTPHeaderField("Location"), url);
  if (redirect) {
    // Only the phase changes here. The redirect's own body has yet to arrive; onWrite sets it
    // aside, and processDone acts on the redirect once the hop has ended.
    moveTo(*state, TransferState::Phase::Redirected);
    return;
  }
  if ((status == 401 || status == 407) && state->delegateJudgesTrust) {
    auto field = status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate";
    // Only Basic can be answered here. A 401 that offers other schemes alone is handed on as the
    // final response.
    if (basicRealm(response->valuesForHTTPHeaderField(field))) {
      moveTo(*state, TransferState::Phase::Challenged);
      return;
    }
  }
  becomeFinalResponse(state, response);
}

void SessionEngine::becomeFinalResponse(const std::shared_ptr<TransferState>& state, Ref<URLResponse> response) {
  Ref<URLSessionTask> task = state->task;
  {
    MutexLock lock(task->mutex_);
    task->response_ = response;
  }
  task->bytesExpectedToReceive_.store(response->expectedContentLength());
  using Phase = TransferState::Phase;
  // A body that is all in already (a local one, a refused redirect's)
  // finishes now; otherwise it flows.
  const bool bodyIn = state->phase == Phase::BodyIn;
  auto proceed = [&] {
    if (bodyIn) {
      finishTransfer(state);
    } else {
      moveTo(*state, Phase::Receiving);
    }
  };

  if (state->kind == TransferState::Kind::Download) {
    auto* http = dynamic_cast<HTTPURLResponse*>(response.get());
    // A 206 counts as a continuation only when this transfer asked for one. Any other answer to a
    // resumed download truncates the file and begins at 0.
    bool partial = http && http->statusCode() == 206 && state->resuming;
    if (auto etag = http ? http->valueForHTTPHeaderField("ETag") : std::nullopt) state->etag = *etag;
    if (auto modified = http ? http->valueForHTTPHeaderField("Last-Modified") : std::nullopt) {
      state->lastModified = *modified;
    }
    if (!openDownloadFile(*state, !partial)) {
      fail(state, urlError(kURLErrorCannotCreateFile, response->URL(), "The download file could not be created."));
      return;
    }
    if (state->resuming) {
      std::int64_t offset = partial ? state->resumeOffset : 0;
      // The length in a 206 covers just the remaining part: with 1000 bytes on disk and 500 to
      // come, the delegate hears offset 1000 and 1500 expected in all.
      std::int64_t expected = response->expectedContentLength() >= 0 ? offset + response->expectedContentLength()
                                                                     : kURLResponseUnknownLength;
      state->written = offset;
      Ref<URLSession> session = task->session();
      auto download = dynamicCast<URLSessionDownloadTask>(task);
      DelegateCall<URLSessionDownloadDelegateDidResume>(session).post(
          [session, download, offset, expected](auto& d) { d.didResumeAtOffset(session, download, offset, expected); });
    }
    proceed();
    return;
  }
  if (state->completion) {
    // With a decoder the announced length counts compressed bytes, and a HEAD response announces a
    // body that never comes, so neither is a fit size to reserve.
    if (!state->decoder && state->request->HTTPMethod() != "HEAD") {
      state->accumulated.expect(response->expectedContentLength());
    }
    proceed();
    return;
  }
  Ref<URLSession> session = task->session();
  DelegateCall<URLSessionDataDelegateDidReceiveResponse> asker(session);
  if (!asker) {
    proceed();
    return;
  }
  // answerDisposition ignores answers in other phases, and onWrite holds bytes back only in the
  // awaiting one.
  moveTo(*state, bodyIn ? Phase::BodyInAwaitingDisposition : Phase::AwaitingDisposition);
  auto early = std::make_shared<EarlyFinish>();
  state->earlyFinish = early;
  auto toEngine = answerer<URLSessionResponseDisposition>(
      state, [this, state](URLSessionResponseDisposition d) { answerDisposition(state, d); });
  // This flag is needed beside the one in answerer: an Allow taken by takeAllow() never reaches
  // toEngine, so a second answer would otherwise still get through.
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::function<void(URLSessionResponseDisposition)> answer = [early, toEngine, once](URLSessionResponseDisposition d) {
    if (once->exchange(true)) return;
    if (d == URLSessionResponseDisposition::Allow && early->takeAllow()) return;
    toEngine(d);
  };
  auto dataTask = dynamicCast<URLSessionDataTask>(task);
  asker.post([session, dataTask, response, answer](auto& d) { d.didReceiveResponse(session, dataTask, response, answer); });
}

// Carries out the delegate's decision on the engine thread. The phase tells whether the hop has
// already ended: if so, localBody goes out and the transfer finishes, and if not, the held bytes
// go out and libcurl is let go on.
void SessionEngine::answerDisposition(const std::shared_ptr<TransferState>& state,
                                      URLSessionResponseDisposition disposition) {
  using Phase = TransferState::Phase;
  if (state->phase != Phase::AwaitingDisposition && state->phase != Phase::BodyInAwaitingDisposition) return;
  const bool bodyIn = state->phase == Phase::BodyInAwaitingDisposition;
  moveTo(*state, bodyIn ? Phase::BodyIn : Phase::Receiving);
  Ref<URL> url = state->request->URL();
  // BecomeStream ends the transfer just as Cancel does.
  if (disposition == URLSessionResponseDisposition::Cancel || disposition == URLSessionResponseDisposition::BecomeStream) {
    fail(state, urlError(kURLErrorCancelled, url, "cancelled"));
    return;
  }
  if (disposition == URLSessionResponseDisposition::BecomeDownload) {
    Ref<URLSession> session = state->task->session();
    auto dataTask = dynamicCast<URLSessionDataTask>(state->task);
    // The running transfer is handed to a new download task. The data task is marked Completed and
    // leaves the session, and the delegate hears of the change through didBecomeDownloadTask.
    Ref<URLSessionDownloadTask> download(new URLSessionDownloadTask());
    download->session_ = session;
    {
      MutexLock sessionLock(session->mutex_);
      download->identifier_ = session->nextTaskIdentifier_++;
      session->liveTasks_.push_back(download);
    }
    // The fields are copied out under one task's lock and stored under the other's, so the two are
    // never held together. Resetting transfer_ cuts the old task off from the transfer it no
    // longer owns.
    Ref<URLRequest> originalRequest, currentRequest;
    Ref<URLResponse> response;
    {
      MutexLock lock(state->task->mutex_);
      originalRequest = state->task->originalRequest_;
      currentRequest = state->task->currentRequest_;
      response = state->task->response_;
      state->task->transfer_.reset();
    }
    {
      MutexLock lock(download->mutex_);
      download->originalRequest_ = std::move(originalRequest);
      download->currentRequest_ = std::move(currentRequest);
      download->response_ = std::move(response);
      download->transfer_ = state;
    }
    download->state_.store(URLSessionTask::State::Running);
    download->bytesExpectedToReceive_.store(state->task->bytesExpectedToReceive_.load());
    state->task->state_.store(URLSessionTask::State::Completed);
    session->taskFinished(state->task);
    state->task = download;
    state->kind = TransferState::Kind::Download;
    // Has to come before held or local body bytes are delivered, since deliverBytes writes a
    // download's bytes to state->fd.
    if (!openDownloadFile(*state, true)) {
      fail(state, urlError(kURLErrorCannotCreateFile, url, "The download file could not be created."));
      return;
    }
    DelegateCall<URLSessionDataDelegateDidBecomeDownloadTask>(session).post(
        [session, dataTask, download](auto& d) { d.didBecomeDownloadTask(session, dataTask, download); });
  }
  if (bodyIn) {
    finishTransfer(state);
    return;
  }
  // The held bytes are the earlier ones: they must go out before libcurl is released, or later
  // bytes would overtake them. Delivering them can fail the transfer, hence the phase check that
  // follows.
  deliverHeldBody(state);
  if (state->phase != Phase::Receiving) return;
  if (state->easy && state->pausedForDisposition) {
    state->pausedForDisposition = false;
    // libcurl may hand over the bytes it kept from inside curl_easy_pause, so the phase and the
    // idle clock are settled before that call. A suspended transfer stays paused until suspendTask
    // resumes it.
    state->lastActivity = std::chrono::steady_clock::now();
    if (!state->suspended) curl_easy_pause(state->easy, CURLPAUSE_CONT);
  }
}

std::size_t SessionEngine::onWrite(TransferState& state, const char* data, std::size_t size) {
  state.lastActivity = std::chrono::steady_clock::now();
  using Phase = TransferState::Phase;
  if (state.phase == Phase::AwaitingDisposition) {
    // A small undecoded data body is kept until the answer, so that the
    // transfer can end meanwhile; other bytes libcurl keeps and offers again
    // once unpaused.
    if (!state.decoder && state.kind == TransferState::Kind::Data && !state.pausedForDisposition &&
        state.heldBody.size() + size <= kHeldBodyLimit) {
      state.heldBody.insert(state.heldBody.end(), data, data + size);
      return size;
    }
    // libcurl offers a refused chunk again in full. With 200 KiB held, a 100 KiB chunk would pass
    // the 256 KiB limit, so it is turned away; after that no chunk is held, because it would jump
    // ahead of the refused one.
    state.pausedForDisposition = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  auto consume = [&](const char* bytes, std::size_t count) {
    if (state.phase == Phase::Redirected || state.phase == Phase::Challenged) {
      // The body of a redirect or a challenge is kept aside. It is delivered only if the delegate
      // declines to go on, when that response becomes the task's own.
      state.intermediateBody.append(bytes, count);
      return true;
    }
    auto it = active_.find(state.easy);
    if (it == active_.end()) return false;
    deliverBytes(it->second, reinterpret_cast<const std::uint8_t*>(bytes), count);
    return !(state.kind == TransferState::Kind::Download && state.fd < 0);  // false: the write failed
  };
  // Any count other than `size` makes libcurl end the transfer with a write error, which
  // processDone then sorts by its real cause.
  if (!state.decoder) return consume(data, size) ? size : 0;
  bool refused = false;
  bool decoded = state.decoder->feed(data, size, [&](const char* bytes, std::size_t count) {
    // Tells a refusal by consume() from data that zlib could not read, so that a full disk is not
    // reported as a broken compressed body.
    refused = !consume(bytes, count);
    return !refused;
  });
  if (!decoded && !refused) state.decodeFailed = true;
  return decoded ? size : 0;
}

void SessionEngine::deliverBytes(const std::shared_ptr<TransferState>& state, const std::uint8_t* data,
                                 std::size_t size) {
  if (size == 0) return;
  Ref<URLSessionTask> task = state->task;
  // Counts bytes after decoding, so for a compressed body the number can exceed the announced
  // length.
  task->bytesReceived_ += std::int64_t(size);
  if (state->kind == TransferState::Kind::Download) {
    std::size_t done = 0;
    while (done < size) {
      // write may take fewer bytes than it was given, so the loop goes on from `done`, and an
      // interrupted call is simply repeated.
      ssize_t n = ::write(state->fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(state->fd);
        // A descriptor of -1 on a download is the sign of a failed write: onWrite stops libcurl on
        // seeing it, and failIfDownloadWriteFailed turns it into an error.
        state->fd = -1;
        return;
      }
      done += std::size_t(n);
    }
    state->written += std::int64_t(size);
    Ref<URLSession> session = task->session();
    if (DelegateCall<URLSessionDownloadDelegateDidWriteData> writer(session); writer) {
      auto download = dynamicCast<URLSessionDownloadTask>(task);
      std::int64_t written = state->written;
      std::int64_t expected = task->bytesExpectedToReceive_.load();
      if (expected >= 0 && state->resuming) expected += state->resumeOffset;
      writer.post([session, download, size, written, expected](auto& d) {
        d.didWriteData(session, download, std::int64_t(size), written, expected);
      });
    }
    return;
  }
  if (state->completion) {
    state->accumulated.append(data, size);
    return;
  }
  Ref<URLSession> session = task->session();
  if (DelegateCall<URLSessionDataDelegateDidReceiveData> receiver(session); receiver) {
    // libcurl reuses its buffer: this copy is the one the bytes need.
    receiver.post([session, dataTask = dynamicCast<URLSessionDataTask>(task), chunk = Bytes(data, size)](auto& d) {
      d.didReceiveData(session, dataTask, chunk);
    });
    outboxBytes_ += size;
    // `false`, because libcurl is usually in the middle of a callback here, and delegate code run
    // on this thread would hold up all its transfers.
    if (outboxBytes_ >= kOutboxBytesLimit) flushOutbox(false);
  }
}

void SessionEngine::deliverHeldBody(const std::shared_ptr<TransferState>& state) {
  if (state->heldBody.empty()) return;
  std::vector<std::uint8_t> held = std::move(state->heldBody);
  state->heldBody = std::vector<std::uint8_t>();
  deliverBytes(state, held.data(), held.size());
  // These bytes do not come through onWrite, so no return value tells libcurl of a failed write;
  // it has to be checked here.
  failIfDownloadWriteFailed(state);
}

// Makes sense only after openDownloadFile has succeeded, as a file that was never opened also has
// a descriptor of -1.
bool SessionEngine::failIfDownloadWriteFailed(const std::shared_ptr<TransferState>& state) {
  if (state->kind != TransferState::Kind::Download || state->fd >= 0) return false;
  fail(state, mapCurlError(CURLE_WRITE_ERROR, 0, state->request->URL(), nullptr));
  return true;
}

std::size_t SessionEngine::onRead(TransferState& state, char* buffer, std::size_t size) {
  std::size_t n = readBody(state, buffer, size);
  // 0 means the end of the body and the two named values are signals, not counts, so none of them
  // is a sign of progress for the idle clock.
  if (n > 0 && n != CURL_READFUNC_ABORT && n != CURL_READFUNC_PAUSE) state.lastActivity = std::chrono::steady_clock::now();
  if (n != CURL_READFUNC_ABORT) state.bodyBytesRead += std::int64_t(n);
  return n;
}

std::size_t SessionEngine::readBody(TransferState& state, char* buffer, std::size_t size) {
  // Set at the first read, whatever it returns: a stream that has been asked for bytes cannot be
  // rewound, and bodyNeedsNewStream goes by this before another hop.
  state.bodyConsumed = true;
  if (state.bodyData) {
    // At the end of the data the difference is 0, and returning 0 tells libcurl that the body is
    // complete.
    std::size_t n = std::min(size, state.bodyData->size() - state.bodyOffset);
    std::memcpy(buffer, state.bodyData->data() + state.bodyOffset, n);
    state.bodyOffset += n;
    return n;
  }
  if (state.bodyFd >= 0) {
    ssize_t n;
    do {
      n = ::read(state.bodyFd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      state.bodyFailed = true;
      // libcurl will only report that the callback aborted. The real cause is kept here, and
      // processDone attaches it to the error it reports.
      state.bodyError = Error(kPOSIXErrorDomain, errno);
      return CURL_READFUNC_ABORT;
    }
    return std::size_t(n);
  }
  if (state.bodyStream) {
    StreamStatus status = state.bodyStream->streamStatus();
    if (status == StreamStatus::AtEnd || status == StreamStatus::Closed) return 0;
    ssize_t n = state.bodyStream->read(reinterpret_cast<std::uint8_t*>(buffer), size);
    if (n < 0) {
      state.bodyFailed = true;
      auto error = state.bodyStream->streamError();
      state.bodyError = error ? *error : Error(kPOSIXErrorDomain, EIO);
      return CURL_READFUNC_ABORT;
    }
    return std::size_t(n);
  }
  return 0;
}

int SessionEngine::onProgress(TransferState& state, curl_off_t) {
  // Body bytes, as the delegate counts them: libcurl's own upload count
  // would include the chunk framing of a chunked body.
  std::int64_t ulnow = state.bodyBytesRead;
  // Called often without new body bytes, and once more by processDone for the last ones. When the
  // count goes from 16384 to 49152 the delegate hears 32768 sent and 49152 in total; an unchanged
  // count sends nothing.
  if (ulnow <= state.lastUploadNow) return 0;
  std::int64_t delta = ulnow - state.lastUploadNow;
  state.lastUploadNow = ulnow;
  Ref<URLSessionTask> task = state.task;
  task->bytesSent_.store(ulnow);
  Ref<URLSession> session = task->session();
  std::int64_t total = ulnow;
  std::int64_t expected = state.bodyLength < 0 ? kURLResponseUnknownLength : state.bodyLength;
  DelegateCall<URLSessionTaskDelegateDidSendBodyData>(session).post(
      [session, task, delta, total, expected](auto& d) { d.didSendBodyData(session, task, delta, total, expected); });
  return 0;
}

// Runs in the middle of the handshake and answers 1 to accept or 0 to refuse. Peers accepted
// earlier pass at once; otherwise the delegate is to decide, or, when it takes no challenges,
// ServerTrust's own evaluation.
int SessionEngine::onVerify(TransferState& state, void* storeContext) {
  auto* ctx = static_cast<X509_STORE_CTX*>(storeContext);
  std::vector<Bytes> chain;
  auto append = [&](X509* cert) {
    unsigned char* out = nullptr;
    // With a null `out`, i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free.
    int n = i2d_X509(cert, &out);
    if (n > 0) chain.emplace_back(out, std::size_t(n));
    OPENSSL_free(out);
  };
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!leaf) return 0;
  append(leaf);
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
      X509* cert = sk_X509_value(untrusted, i);
      // The leaf may also be in the peer's list. It is already first in the chain and is not added
      // twice.
      if (X509_cmp(cert, leaf) != 0) append(cert);
    }
  }
  Ref<URL> url = state.request->URL();
  Ref<ServerTrust> trust = ServerTrust::trustWithCertificates(chain, url->host());
  if (!trust) return 0;
  std::string key = lowercased(url->host()) + ":" + std::to_string(url->effectivePort().value_or(443));
  auto accepted = acceptedTrust_.find(key);
  // Acceptance belongs to a host, a port and one leaf certificate. If the server shows another
  // certificate later, the question is asked again.
  if (accepted != acceptedTrust_.end() && accepted->second.count(trust->leafFingerprint())) return 1;
  if (state.delegateJudgesTrust) {
    // The delegate decides before a byte of the request leaves: the handshake
    // ends here and is made again once the delegate accepted the peer.
    state.pendingTrust = trust;
    return 0;
  }
  ServerTrust::Result result;
  if (trust->evaluate(&result, &state.trustFailure) &&
      (result == ServerTrust::Result::Proceed || result == ServerTrust::Result::Unspecified)) {
    return 1;
  }
  return 0;
}

// ---- Ending a hop ----

CURL* SessionEngine::takeEasy(TransferState& state) {
  // Handles used for plain http are kept for reuse; an https handle is made for its hop and freed
  // after it.
  state.easyIsSpare = !equalsIgnoringCase(state.request->URL()->scheme(), "https");
  if (!state.easyIsSpare) return curl_easy_init();
  if (spareEasies_.empty()) resetReturnedEasies();
  if (spareEasies_.empty()) return curl_easy_init();
  CURL* easy = spareEasies_.back();
  spareEasies_.pop_back();
  return easy;
}

void SessionEngine::resetReturnedEasies() {
  for (CURL* easy : returnedEasies_) {
    // The reset clears the options, among them the pointers to the previous TransferState, so it
    // has to happen before another transfer takes the handle.
    curl_easy_reset(easy);
    spareEasies_.push_back(easy);
  }
  returnedEasies_.clear();
}

void SessionEngine::detachEasy(TransferState& state) {
  if (!state.easy) return;
  // This may drop the last reference the engine's map holds to the state, so the caller must keep
  // a shared_ptr of its own, as processDone does.
  active_.erase(state.easy);
  curl_multi_remove_handle(multi_, state.easy);
  // Spare and returned handles together stay at or below kSpareEasiesMost; one too many is freed.
  if (state.easyIsSpare && returnedEasies_.size() + spareEasies_.size() < kSpareEasiesMost) {
    returnedEasies_.push_back(state.easy);
  } else {
    curl_easy_cleanup(state.easy);
  }
  state.easy = nullptr;
  if (state.headerList) {
    curl_slist_free_all(state.headerList);
    state.headerList = nullptr;
  }
}

void SessionEngine::processDone(CURL* easy, CURLcode code) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<TransferState> state = it->second;
  using Phase = TransferState::Phase;
  // complete() has already posted the command that will finish this transfer with its first error.
  // All that is due here is letting go of the handle.
  if (state->phase == Phase::Aborting) {
    detachEasy(*state);
    return;
  }
  long osErrno = 0;
  // Has to be read before detachEasy, which may free the handle.
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  char detail[CURL_ERROR_SIZE] = {0};
  detachEasy(*state);
  waiting_.insert(state);
  state->pausedForDisposition = false;
  onProgress(*state, 0);  // the last body bytes, when no progress call followed them

  // Looked at before `code`: onVerify refused the handshake in order to ask, so the hop ended with
  // an error that is not a real failure.
  if (state->pendingTrust) {
    handleTrust(state);
    return;
  }
  Ref<URL> url = state->request->URL();
  if (code != CURLE_OK) {
    // Bad compressed data and a failed body read both reach libcurl as a plain callback refusal.
    // The flags tell the true cause, so they are checked before the code is mapped.
    if (state->decodeFailed) {
      fail(state, urlError(kURLErrorCannotDecodeContentData, url, "The compressed body could not be decoded."));
      return;
    }
    if (state->bodyFailed) {
      fail(state, Error(kURLErrorDomain, kURLErrorUnknown,
                        {{kURLErrorFailingURLStringErrorKey, url->absoluteString()}}, state->bodyError));
      return;
    }
    Error error = mapCurlError(code, osErrno, url, detail);
    if (!state->trustFailure.empty()) {
      error = urlError(kURLErrorSecureConnectionFailed, url,
                       "An SSL error has occurred and a secure connection to the server cannot be made: " +
                           state->trustFailure);
    }
    fail(state, error);
    return;
  }
  if (state->phase == Phase::Redirected) {
    handleRedirect(state);
    return;
  }
  if (state->phase == Phase::Challenged) {
    handleAuthentication(state);
    return;
  }
  if (state->decoder && state->decoder->cutShort()) {
    fail(state, urlError(kURLErrorCannotDecodeContentData, url, "The compressed body ended before its stream did."));
    return;
  }
  if (state->phase == Phase::Sending) {  // the head never ended
    fail(state, urlError(kURLErrorBadServerResponse, url, "bad server response"));
    return;
  }
  // The hop has ended before the delegate answered. libcurl cannot finish while it is paused with
  // a refused chunk, so heldBody has the entire body, and it becomes localBody for whoever
  // finishes the task.
  if (state->phase == Phase::AwaitingDisposition) {
    moveTo(*state, Phase::BodyInAwaitingDisposition);
    if (!state->heldBody.empty()) state->localBody = Bytes(std::move(state->heldBody));
    state->heldBody = std::vector<std::uint8_t>();
    queueEarlyFinish(state);
  } else {
    moveTo(*state, Phase::BodyIn);
    finishTransfer(state);
  }
}

void SessionEngine::handleTrust(const std::shared_ptr<TransferState>& state) {
  Ref<ServerTrust> trust = state->pendingTrust;
  state->pendingTrust = nullptr;
  Ref<URL> url = state->request->URL();
  // Must be built just as in onVerify. With another key the second handshake would not find the
  // acceptance and would ask once more.
  std::string key = lowercased(url->host()) + ":" + std::to_string(url->effectivePort().value_or(443));
  Ref<URLSession> session = state->task->session();
  DelegateCall<URLSessionTaskDelegateDidReceiveChallenge> asker(session);

  auto judge = [this, state, trust, key, url](URLSessionAuthChallengeDisposition disposition,
                                              Ref<URLCredential> credential) {
    bool accept = false;
    if (disposition == URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge) {
      fail(state, urlError(kURLErrorCancelled, url, "cancelled"));
      return;
    }
    if (disposition == URLSessionAuthChallengeDisposition::UseCredential) {
      // Only a trust credential vouches for a peer; anything else is no answer.
      accept = credential && credential->serverTrust();
    } else {
      // Everything but a cancel and a credential ends up here, rejecting the protection space
      // included: ServerTrust decides, and its reason is kept.
      ServerTrust::Result result;
      std::string reason;
      accept = trust->evaluate(&result, &reason) &&
               (result == ServerTrust::Result::Proceed || result == ServerTrust::Result::Unspecified);
      if (!accept) state->trustFailure = reason;
    }
    if (!accept) {
      fail(state, urlError(kURLErrorSecureConnectionFailed, url,
                           "An SSL error has occurred and a secure connection to the server cannot be made."));
      return;
    }
    // Recorded before the relaunch, because the new handshake looks for it in onVerify. The same
    // request is then sent again without gathering cookies anew.
    acceptedTrust_[key].insert(trust->leafFingerprint());
    launchHop(state);
  };
  if (!asker) {
    judge(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    return;
  }
  auto space = URLProtectionSpace::serverTrustSpace(url->host(), url->effectivePort().value_or(443), "https", trust);
  auto challenge = URLAuthenticationChallenge::challengeWithProtectionSpace(space, nullptr, 0, nullptr, std::nullopt);
  auto answer = answerer<URLSessionAuthChallengeDisposition, Ref<URLCredential>>(state, judge);
  Ref<URLSessionTask> task = state->task;
  asker.post([session, task, challenge, answer](auto& d) { d.didReceiveChallenge(session, task, challenge, answer); });
}

namespace {

// Scheme, host and effective port must all match, with letter case ignored in the first two. http
// and https on one host are therefore different origins.
bool sameOrigin(const URL& a, const URL& b) {
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  return lower(a.scheme()) == lower(b.scheme()) && lower(a.host()) == lower(b.host()) &&
         a.effectivePort() == b.effectivePort();
}

}  // namespace

void SessionEngine::handleRedirect(const std::shared_ptr<TransferState>& state) {
  Ref<HTTPURLResponse> response = state->hopResponse;
  Ref<URL> from = state->request->URL();
  // The count covers the whole transfer: 16 redirects are followed and the 17th fails.
  if (++state->redirects > kMaximumRedirects) {
    fail(state, urlError(kURLErrorHTTPTooManyRedirects, from, "too many HTTP redirects"));
    return;
  }
  Ref<URL> to = URL::URLWithString(*response->valueForHTTPHeaderField("Location"), from);
  // Changes go into a copy, so the request that was sent stays as it was for the task and for a
  // refused redirect.
  Ref<URLRequest> next = state->request->copy();
  next->setURL(to);
  if (!to || !sameOrigin(*from, *to)) {
    // Credentials the caller gave one origin are not handed to another: a
    // redirect can point anywhere. A delegate that trusts the new origin may
    // set them again on the request it answers with.
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) next->setValue(std::nullopt, name);
  }
  int status = response->statusCode();
  const std::string& method = state->request->HTTPMethod();
  // 303 turns all methods but HEAD into GET; 301 and 302 do so for POST alone; 307 and 308 keep
  // method and body. So a DELETE answered with 303 becomes a GET, while a PUT answered with 302
  // stays a PUT.
  bool toGet = (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
  if (toGet) {
    next->setHTTPMethod("GET");
    next->setHTTPBody(std::nullopt);
    next->setHTTPBodyStream(nullptr);
    next->setValue(std::nullopt, "Content-Type");
    next->setValue(std::nullopt, "Content-Length");
  }

  auto follow = [this, state, toGet](Ref<URLRequest> request) {
    if (!request) {
      // Refused: the redirect response is the task's response.
      state->localBody = Bytes::fromString(state->intermediateBody);
      // The redirect's body is already complete, and BodyIn makes becomeFinalResponse deliver it
      // as the task's result.
      moveTo(*state, TransferState::Phase::BodyIn);
      becomeFinalResponse(state, state->hopResponse);
      return;
    }
    // The old body is dropped only if the request that came back is still a GET without one. A
    // delegate that put a body on it has that body sent instead.
    if (toGet && request->HTTPMethod() == "GET" && !request->HTTPBody() && !request->HTTPBodyStream()) {
      state->bodyData.reset();
      state->bodyFile.clear();
      state->bodyStream = nullptr;
      state->streamedFromDelegate = false;
    } else if (request->HTTPBody()) {
      state->bodyData = request->HTTPBody();
    }
    state->request = request;
    // Credentials given in answer to the last server's challenge do not follow the redirect; the
    // new server has to ask for itself.
    state->authorization.clear();
    beginHop(state);
  };
  Ref<URLSession> session = state->task->session();
  DelegateCall<URLSessionTaskDelegateWillPerformHTTPRedirection> asker(session);
  // A task with a completion handler follows redirects without asking the delegate.
  if (!asker || state->completion) {
    follow(next);
    return;
  }
  auto answer = answerer<Ref<URLRequest>>(state, follow);
  Ref<URLSessionTask> task = state->task;
  asker.post([session, task, response, next, answer](auto& d) {
    d.willPerformHTTPRedirection(session, task, response, next, answer);
  });
}

void SessionEngine::handleAuthentication(const std::shared_ptr<TransferState>& state) {
  Ref<HTTPURLResponse> response = state->hopResponse;
  Ref<URL> url = state->request->URL();
  bool proxy = response->statusCode() == 407;
  auto realm = basicRealm(response->valuesForHTTPHeaderField(proxy ? "Proxy-Authenticate" : "WWW-Authenticate"));
  auto space = proxy ? URLProtectionSpace::proxySpaceWithHost(url->host(), url->effectivePort().value_or(80), "http",
                                                             realm.value_or(std::nullopt),
                                                             kURLAuthenticationMethodHTTPBasic)
                     : URLProtectionSpace::protectionSpaceWithHost(url->host(), url->effectivePort().value_or(80),
                                                                   lowercased(url->scheme()),
                                                                   realm.value_or(std::nullopt),
                                                                   kURLAuthenticationMethodHTTPBasic);
  // The last credential and the count let the delegate see that what it offered before was turned
  // down, so it can stop offering it.
  auto challenge = URLAuthenticationChallenge::challengeWithProtectionSpace(
      space, state->lastCredential, state->authenticationFailures, response, std::nullopt);

  auto judge = [this, state, url](URLSessionAuthChallengeDisposition disposition, Ref<URLCredential> credential) {
    if (disposition == URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge) {
      fail(state, urlError(kURLErrorCancelled, url, "cancelled"));
      return;
    }
    if (disposition == URLSessionAuthChallengeDisposition::UseCredential && credential && credential->user() &&
        credential->password()) {
      // Counted when the credential is used, not when it fails; the number is next seen only if
      // the server challenges again.
      ++state->authenticationFailures;
      state->lastCredential = credential;
      // User `a` with password `b` becomes `Basic YTpi`, the base64 form of `a:b`.
      state->authorization = "Basic " + base64(*credential->user() + ":" + *credential->password());
      // A full beginHop, not just launchHop: the challenge's response may have stored cookies, and
      // they should go out with the second attempt.
      beginHop(state);
      return;
    }
    // Default handling without a stored credential: the 401 is the answer.
    state->localBody = Bytes::fromString(state->intermediateBody);
    moveTo(*state, TransferState::Phase::BodyIn);
    becomeFinalResponse(state, state->hopResponse);
  };
  Ref<URLSession> session = state->task->session();
  DelegateCall<URLSessionTaskDelegateDidReceiveChallenge> asker(session);
  if (!asker) {
    judge(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    return;
  }
  auto answer = answerer<URLSessionAuthChallengeDisposition, Ref<URLCredential>>(state, judge);
  Ref<URLSessionTask> task = state->task;
  asker.post([session, task, challenge, answer](auto& d) { d.didReceiveChallenge(session, task, challenge, answer); });
}

void SessionEngine::finishTransfer(const std::shared_ptr<TransferState>& state) {
  if (state->phase == TransferState::Phase::Finished) return;
  if (state->localBody) {
    Bytes body = *state->localBody;
    state->localBody.reset();
    deliverBytes(state, body.data(), body.size());
    // A download's local body is written to its file in one go here, so a failed write has to stop
    // the transfer before it is reported as complete.
    if (failIfDownloadWriteFailed(state)) return;
  }
  complete(state, std::nullopt);
}

void SessionEngine::queueEarlyFinish(const std::shared_ptr<TransferState>& state) {
  const std::shared_ptr<EarlyFinish>& early = state->earlyFinish;
  // Only a data task that reports to a delegate can finish early; a download has a file to close
  // and a completion handler has its own path.
  if (!early || state->kind != TransferState::Kind::Data || state->completion) return;
  Ref<URLSessionTask> task = state->task;
  Ref<URLSession> session = task->session();
  DelegateCall<URLSessionDataDelegateDidReceiveData> receiver(session);
  DelegateCall<URLSessionTaskDelegateDidComplete> completer(session);
  {
    MutexLock lock(early->mutex);
    // Set before the block is handed over. An Allow that comes from now on is left to the block,
    // which is certain to follow.
    early->finishQueued = true;
  }
  // What complete() and finishTransfer() would do, in the same order as the
  // delegate would see it from them.
  std::optional<Bytes> body = state->localBody;
  std::weak_ptr<SessionEngine> weakEngine = weak_from_this();
  toQueue(completer.queue, [early, state, task, session, body, receiver, completer, weakEngine] {
    // No Allow has come yet, or the engine has claimed the task. The block then does nothing: a
    // later answer goes to the engine, where answerDisposition delivers the same body.
    if (!early->takeFinish()) return;
    if (body && !body->empty()) {
      task->bytesReceived_ += std::int64_t(body->size());
      if (receiver) receiver.receiver->didReceiveData(session, dynamicCast<URLSessionDataTask>(task), *body);
    }
    {
      MutexLock lock(task->mutex_);
      task->error_ = std::nullopt;
      task->transfer_.reset();
    }
    task->state_.store(URLSessionTask::State::Completed);
    session->taskFinished(task);
    if (completer) completer.receiver->didCompleteWithError(session, task, std::nullopt);
    // Only tidying is left on the engine: it need not wake for it.
    if (auto engine = weakEngine.lock()) {
      // The bare engine pointer is good because the command sits in that engine's own list and
      // runs nowhere else.
      engine->postQuietly([engine = engine.get(), state] { engine->retireEarlyFinished(state); });
    }
  });
}

void SessionEngine::retireEarlyFinished(const std::shared_ptr<TransferState>& state) {
  // Reached from the quiet command or from complete(), whichever is first; the second finds the
  // transfer Finished.
  if (state->phase == TransferState::Phase::Finished) return;
  moveTo(*state, TransferState::Phase::Finished);
  waiting_.erase(state);
  if (state->bodyStream) state->bodyStream->close();
  // Task and state refer to each other; this breaks the cycle so that both can be freed.
  state->task = nullptr;
}

// ---- Completing ----

void SessionEngine::fail(const std::shared_ptr<TransferState>& state, Error error) { complete(state, std::move(error)); }

void SessionEngine::complete(const std::shared_ptr<TransferState>& state, std::optional<Error> error) {
  if (state->phase == TransferState::Phase::Finished) return;
  if (callbackDepth_ > 0 && state->easy) {
    // libcurl is inside this transfer's callback: make it stop, and finish
    // once it has let go of the handle.
    // The first failure is the one reported.
    if (state->phase == TransferState::Phase::Aborting) return;
    moveTo(*state, TransferState::Phase::Aborting);
    // The posted call runs in a later pass, when libcurl is no longer in a callback. The phase is
    // not Finished until then, so the call goes through and releases the handle if processDone has
    // not.
    post([this, state, error] { complete(state, error); });
    return;
  }
  // From here one side owns the ending. If the delegate queue was first, the task's error and
  // state are already set and must not be written over.
  if (state->earlyFinish && !state->earlyFinish->claim()) {
    // The delegate queue finished the task already.
    retireEarlyFinished(state);
    return;
  }
  // Set before anything else happens, so that a further fail or cancel returns at once.
  moveTo(*state, TransferState::Phase::Finished);
  detachEasy(*state);
  waiting_.erase(state);
  Ref<URLSessionTask> task = state->task;
  Ref<URLSession> session = task->session();
  {
    MutexLock lock(task->mutex_);
    task->error_ = error;
    task->transfer_.reset();
  }
  // Stored after the error, so a thread that sees Completed also finds the error in place.
  task->state_.store(URLSessionTask::State::Completed);
  DelegateCall<URLSessionTaskDelegateDidComplete> completer(session);

  if (state->kind == TransferState::Kind::Download) {
    if (state->fd >= 0) {
      ::close(state->fd);
      state->fd = -1;
    }
    std::string path = state->tempPath;
    auto download = dynamicCast<URLSessionDownloadTask>(task);
    bool delivered = !error;
    auto* finisher = dynamic_cast<URLSessionDownloadDelegateDidFinishDownloading*>(completer.delegate.get());
    // Runs whether or not the delegate listens: the file goes either way.
    // Not light: the delegate is likely to read or move the file, and the
    // file's removal after it may take long.
    toQueue(
        completer.queue,
        [finisher, completer, session, download, path, delivered, error] {
          if (delivered && finisher && !path.empty()) {
            finisher->didFinishDownloadingToURL(session, download, URL::fileURLWithPath(path));
          }
          // A failed download keeps its file for resuming only while resume
          // data refers to it; a finished one is the delegate's to move.
          bool keep = error && error->userInfo().count(kURLSessionDownloadTaskResumeData);
          // Runs after the delegate has had the file. If the delegate moved it away, nothing is
          // left at this path and the call has no effect.
          if (!keep && !path.empty()) ::unlink(path.c_str());
          if (completer) completer.receiver->didCompleteWithError(session, download, error);
        },
        false);
  } else if (state->completion) {
    auto completion = state->completion;
    state->completion = nullptr;
    std::optional<Bytes> data;
    // Bytes that came before a failure are not handed over; the handler gets an error and no data.
    if (!error) data = state->accumulated.take();
    Ref<URLResponse> response = task->response();
    // The block holds the session, as every block for the delegate queue
    // does: while it runs on this thread, no other thread can end the
    // session and wait for this one.
    // A large body is not light: its handler has much to look at, and the
    // release of its buffer alone would hold up the session's next transfer.
    const bool light = !data || data->size() <= kLightBodyMost;
    toQueue(
        completer.queue,
        [completion, data = std::move(data), response, error, session] { completion(data, response, error); }, light);
  } else {
    completer.post([session, task, error](auto& d) { d.didCompleteWithError(session, task, error); });
  }
  if (state->bodyStream) state->bodyStream->close();
  // The queued blocks hold their own references to session and task, so both can be let go here.
  session->taskFinished(task);
  state->task = nullptr;
}

void SessionEngine::cancelTask(const std::shared_ptr<TransferState>& state, bool produceResumeData) {
  if (state->phase == TransferState::Phase::Finished) return;
  if (!state->task) return;
  Ref<URL> url = state->request->URL();
  Error error = urlError(kURLErrorCancelled, url, "cancelled");
  std::optional<Bytes> resumeData;
  if (state->kind == TransferState::Kind::Download) {
    // Brings the file's bytes to disk before resume data states how many of them there are.
    if (state->fd >= 0) ::fsync(state->fd);
    if (produceResumeData) resumeData = resumeDataFor(*state);
    if (resumeData) {
      Dictionary info = error.userInfo();
      // complete() looks for this key to decide whether the partial file stays; without it the
      // file is removed.
      info[kURLSessionDownloadTaskResumeData] = *resumeData;
      error = Error(error.domain(), error.code(), info);
    }
  }
  if (produceResumeData && state->resumeDataHandler) {
    auto handler = state->resumeDataHandler;
    state->resumeDataHandler = nullptr;
    Ref<URLSession> session = state->task->session();
    // The handler is called even when no resume data could be made, then with nullopt. It is
    // queued before complete() runs, so it comes ahead of the delegate's completion call.
    toQueue(session->delegateQueue(), [handler, resumeData, session] { handler(resumeData); });
  }
  complete(state, error);
}

void SessionEngine::suspendTask(const std::shared_ptr<TransferState>& state, bool suspend) {
  if (state->phase == TransferState::Phase::Finished) return;
  // Remembered even without a handle, so that activateHop can pause the next hop as it starts.
  state->suspended = suspend;
  if (!state->easy) return;
  if (suspend) {
    curl_easy_pause(state->easy, CURLPAUSE_ALL);
  } else {
    state->lastActivity = std::chrono::steady_clock::now();
    curl_easy_pause(state->easy,
                    state->phase == TransferState::Phase::AwaitingDisposition ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }
}

// ---- Downloads and resume data ----

std::string SessionEngine::downloadDirectory() {
  // Errors are not reported from here: if the directory is unusable, creating the file in it
  // fails, and openDownloadFile reports that.
  std::error_code ignored;
  std::string dir = (std::filesystem::temp_directory_path(ignored) / "qvt-url-session-downloads").string();
  std::filesystem::create_directories(dir, ignored);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

bool SessionEngine::openDownloadFile(TransferState& state, bool truncate) {
  if (state.fd >= 0) {
    if (truncate) {
      // Truncating does not move the write position. Without the seek that follows, the next write
      // would leave a gap of zeros at the front of the file.
      if (::ftruncate(state.fd, 0) != 0) return false;
      ::lseek(state.fd, 0, SEEK_SET);
      state.written = 0;
    }
    return true;
  }
  if (!state.tempPath.empty()) {
    state.fd = ::open(state.tempPath.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0600);
    if (state.fd >= 0) {
      if (!truncate) ::lseek(state.fd, 0, SEEK_END);
      return true;
    }
  }
  std::string pattern = downloadDirectory() + "/download-XXXXXX.tmp";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkostemps fills in the six X characters in place, so it needs a writable, null-terminated
  // buffer. The 4 is the length of `.tmp`, the part after them that stays.
  state.fd = ::mkostemps(buffer.data(), 4, O_CLOEXEC);
  if (state.fd < 0) return false;
  state.tempPath = buffer.data();
  state.written = 0;
  return true;
}

std::optional<Bytes> SessionEngine::resumeDataFor(const TransferState& state) const {
  // Without an ETag or a modification date a later request could not tell whether the server's
  // file is still the same one, so there is nothing to resume from.
  if (state.written <= 0 || state.tempPath.empty() || (state.etag.empty() && state.lastModified.empty())) {
    return std::nullopt;
  }
  ResumeInfo info;
  info.url = state.request->URL()->absoluteString();
  info.tempPath = state.tempPath;
  info.offset = state.written;
  info.etag = state.etag;
  info.lastModified = state.lastModified;
  return makeResumeData(info);
}

Bytes SessionEngine::makeResumeData(const ResumeInfo& info) {
  // Six lines, each ended by a newline. A missing ETag or date still leaves its empty line,
  // because parseResumeData goes by position.
  std::string text = std::string(kResumeMagic) + "\n" + info.url + "\n" + info.tempPath + "\n" +
                     std::to_string(info.offset) + "\n" + info.etag + "\n" + info.lastModified + "\n";
  return Bytes::fromString(text);
}

std::optional<SessionEngine::ResumeInfo> SessionEngine::parseResumeData(const Bytes& data) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : data.view()) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // A line counts only once its newline has been read, so data cut off in the middle of the last
  // line gives five lines and is refused.
  if (lines.size() != 6 || lines[0] != kResumeMagic) return std::nullopt;
  ResumeInfo info;
  info.url = lines[1];
  info.tempPath = lines[2];
  info.etag = lines[4];
  info.lastModified = lines[5];
  char* end = nullptr;
  info.offset = std::strtoll(lines[3].c_str(), &end, 10);
  // The offset must be a number to its last character and greater than 0; `12a` or an empty line
  // is refused.
  if (!end || *end != '\0' || info.offset <= 0) return std::nullopt;
  // Resume data comes back from the caller: only a partial download of our
  // own, in our own directory, may be appended to.
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(info.tempPath, ec);
  std::string dir = downloadDirectory() + "/";
  // The path is resolved first, so `..` parts and links cannot make another place look like this
  // one. The slash at the end of `dir` keeps a sibling directory whose name merely begins the same
  // from matching.
  if (ec || canonical.string().rfind(dir, 0) != 0 || canonical.filename().string().rfind("download-", 0) != 0) {
    return std::nullopt;
  }
  struct stat st {};
  // lstat does not follow a link, so only a regular file passes, and it must hold at least the
  // bytes that the offset claims.
  if (::lstat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < info.offset) return std::nullopt;
  info.tempPath = canonical.string();
  return info;
}

}  // namespace platform::detail
