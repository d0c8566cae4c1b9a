/*
 * Drives URLSession end to end against loopback HTTP and TLS servers, then compares what the
 * client reported with what the server recorded. A delegate turns callbacks into an ordered list
 * of strings under one mutex, and tests block on its condition variable until a predicate over
 * that state holds; where a task has a completion handler, the handler collects the outcome
 * instead. Both fixtures depend on process-wide state, the main bundle's transport-security
 * setting for plain HTTP and the system trust list for TLS, which they set up first and undo in
 * teardown. The completion flag stays raised once set, so a second task needs a fresh delegate, a
 * reset or another condition to wait for. Two smaller groups exercise the body accumulator without
 * a network and check the test server with the curl command.
 */
#include "platform/url_session.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

#include "platform/bundle.h"
#include "platform/url_session_engine.h"
#include "testing/certificates.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

using testing_support::deflateStream;
using testing_support::HTTPResponseScript;
using testing_support::LoopbackHTTPServer;
using Clock = std::chrono::steady_clock;

// Records every delegate call as one line, in order, and answers the
// questions as the test scripts them (by default: follow, allow, default
// handling).
class Recorder : public Object, public URLSessionFullDelegate {
 public:
  using Disposition = URLSessionResponseDisposition;
  // The hooks are read without the mutex, so set them before resuming the task that triggers them.
  // A hook takes over the whole answer: once it is set the default is not sent, and the task waits
  // until the hook, or code it handed the callback to, answers.
  std::function<void(Ref<HTTPURLResponse>, Ref<URLRequest>, std::function<void(Ref<URLRequest>)>)> onRedirect;
  std::function<void(Ref<URLResponse>, std::function<void(Disposition)>)> onResponse;
  std::function<void(Ref<URLAuthenticationChallenge>,
                     std::function<void(URLSessionAuthChallengeDisposition, Ref<URLCredential>)>)>
      onChallenge;
  // Returns its answer directly instead of through a callback. When the hook is empty, the
  // delegate answers with a null stream.
  std::function<Ref<InputStream>()> onNeedStream;

  // Logs the status and the target of the proposed request, then lets the hook decide. Passing the
  // proposed request back unchanged follows the redirect; passing null refuses it.
  void willPerformHTTPRedirection(const Ref<URLSession>&, const Ref<URLSessionTask>&,
                                  const Ref<HTTPURLResponse>& response, const Ref<URLRequest>& request,
                                  std::function<void(Ref<URLRequest>)> done) override {
    // Logged before the answer goes out, so this line stands ahead of whatever the answer sets
    // off.
    record("redirect " + std::to_string(response->statusCode()) + " " + request->URL()->absoluteString());
    if (onRedirect) {
      onRedirect(response, request, done);
    } else {
      done(request);
    }
  }
  // The authentication method becomes part of the event text, so a test can tell a server trust
  // question from a Basic one by comparing strings. Default handling goes with a null credential,
  // since the decision is then left to the layer.
  void didReceiveChallenge(const Ref<URLSession>&, const Ref<URLSessionTask>&,
                           const Ref<URLAuthenticationChallenge>& challenge,
                           std::function<void(URLSessionAuthChallengeDisposition, Ref<URLCredential>)> done) override {
    record("challenge " + challenge->protectionSpace()->authenticationMethod());
    if (onChallenge) {
      onChallenge(challenge, done);
    } else {
      done(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    }
  }
  void needNewBodyStream(const Ref<URLSession>&, const Ref<URLSessionTask>&,
                         std::function<void(Ref<InputStream>)> done) override {
    record("need stream");
    done(onNeedStream ? onNeedStream() : nullptr);
  }
  // Keeps the latest totals and ignores the size of the single write. Waiters are not woken here;
  // the tests read these totals after completion, which does wake them.
  void didSendBodyData(const Ref<URLSession>&, const Ref<URLSessionTask>&, std::int64_t, std::int64_t total,
                       std::int64_t expected) override {
    std::lock_guard<std::mutex> lock(mutex);
    totalSent = total;
    expectedToSend = expected;
  }
  // Stores the event, error, task and flag under one lock, so a waiter that sees completed also
  // sees the rest. Success is logged as plain "complete", a failure with its code, as in "complete
  // -999" for a cancelled task.
  void didCompleteWithError(const Ref<URLSession>&, const Ref<URLSessionTask>& task,
                            const std::optional<Error>& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e ? "complete " + std::to_string(e->code()) : "complete");
    error = e;
    completedTask = task;
    // Nothing in this class lowers the flag again. Until a test does, waitForCompletion() returns
    // at once for any later task on the same recorder.
    completed = true;
    changed.notify_all();
  }
  void didReceiveResponse(const Ref<URLSession>&, const Ref<URLSessionDataTask>&, const Ref<URLResponse>& r,
                          std::function<void(Disposition)> done) override {
    // A response that is not an HTTPURLResponse is logged with status 0 instead of failing the
    // cast.
    auto* http = dynamic_cast<HTTPURLResponse*>(r.get());
    record("response " + std::to_string(http ? http->statusCode() : 0));
    {
      std::lock_guard<std::mutex> lock(mutex);
      response = r;
    }
    // The mutex is free at this point, so a hook may lock it to guard the test's own variables;
    // std::mutex is not recursive and would deadlock otherwise.
    if (onResponse) {
      onResponse(r, done);
    } else {
      done(Disposition::Allow);
    }
  }
  void didBecomeDownloadTask(const Ref<URLSession>&, const Ref<URLSessionDataTask>&,
                             const Ref<URLSessionDownloadTask>&) override {
    record("became download");
  }
  // How many calls carry a body depends on timing, so consecutive deliveries share one "data"
  // event while their bytes are all appended. A 100000-byte body therefore gives one line whether
  // it comes in one piece or fifty; an event of another kind in between would start a new line.
  void didReceiveData(const Ref<URLSession>&, const Ref<URLSessionDataTask>&, const Bytes& data) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (events.empty() || events.back() != "data") events.push_back("data");
    body += data.toString();
  }
  // Hands the cached response back unchanged and logs nothing, so caching does not appear in the
  // expected event lists.
  void willCacheResponse(const Ref<URLSession>&, const Ref<URLSessionDataTask>&, const Ref<CachedURLResponse>& r,
                         std::function<void(Ref<CachedURLResponse>)> done) override {
    done(r);
  }
  // The content has to be read inside this call: the download test expects the file to be gone
  // once the task has completed.
  void didFinishDownloadingToURL(const Ref<URLSession>&, const Ref<URLSessionDownloadTask>& task,
                                 const Ref<URL>& location) override {
    // Read before the mutex is taken, so the file access does not hold up a thread waiting on the
    // recorder.
    std::ifstream in(location->path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("downloaded");
    downloaded = content;
    downloadPath = location->path();
    response = task->response();
  }
  // Keeps the running total and wakes waiters, so a test can act in the middle of a download, as
  // the resume test does once 20000 bytes are written.
  void didWriteData(const Ref<URLSession>&, const Ref<URLSessionDownloadTask>&, std::int64_t,
                    std::int64_t totalWritten, std::int64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    written = totalWritten;
    changed.notify_all();
  }
  // The offset goes into the event text. Where it depends on timing, a test compares the prefix
  // alone.
  void didResumeAtOffset(const Ref<URLSession>&, const Ref<URLSessionDownloadTask>&, std::int64_t offset,
                         std::int64_t) override {
    record("resumed at " + std::to_string(offset));
  }
  // Raises the flag that TearDown and the invalidation tests wait for; the error argument is
  // dropped.
  void didBecomeInvalidWithError(const Ref<URLSession>&, const std::optional<Error>&) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("invalid");
    invalid = true;
    changed.notify_all();
  }
  void didFinishEventsForBackgroundURLSession(const Ref<URLSession>&) override {}

  // Locks the mutex itself, so call it without holding it. It wakes waiters on each line, which
  // lets a predicate look at events as well as at the flags.
  void record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(line);
    changed.notify_all();
  }
  // The predicate runs with the mutex held: it may read the fields directly but must not call
  // record() or eventList(), which would lock again. The result is the predicate's value at the
  // end, so false means the time ran out with the condition still unmet.
  bool waitFor(const std::function<bool()>& condition, double seconds = 10) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), condition);
  }
  bool waitForCompletion(double seconds = 10) {
    return waitFor([&] { return completed; }, seconds);
  }
  // Copies under the lock, so the result can be compared while delegate calls may still be adding
  // events.
  std::vector<std::string> eventList() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  // Public on purpose of use: tests guard their own locals with this mutex and signal the
  // condition variable, and waitFor() can then watch that outside state too.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::string body, downloaded, downloadPath;
  Ref<URLResponse> response;
  // Holding the finished task lets a test inspect its byte counts, state and requests afterwards.
  // After a switch to a download this is a different object from the data task that was resumed.
  Ref<URLSessionTask> completedTask;
  std::optional<Error> error;
  // Each call overwrites these with the total it was given; nothing is summed here.
  std::int64_t totalSent = 0, expectedToSend = 0, written = 0;
  bool completed = false, invalid = false;
};

// Gives each test its own server, recorder and ephemeral session. A test that needs a second
// independent outcome builds another recorder and session beside them, because events and flags of
// two tasks on one recorder would mix.
class URLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, plain HTTP to the loopback server is refused. The setting is not tied to the
    // session: the refusal test changes it after the session exists and still sees the change take
    // effect.
    allowPlainHTTP(true);
    server_ = LoopbackHTTPServer::start();
    // A failed assertion leaves SetUp here with the recorder and session still null, which is one
    // reason why TearDown tests both.
    ASSERT_TRUE(server_);
    recorder_ = Ref<Recorder>(new Recorder());
    // A serial queue delivers one delegate call at a time, so the order of the recorded events is
    // the order of delivery.
    session_ = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                    recorder_, DispatchQueue::serial("test.delegate"));
  }
  // Ends the session first and waits for its invalid event, so delegate calls are over before the
  // server goes away. The wait is bounded and its result ignored, so a session that never reports
  // delays the teardown by 5 seconds at most. The bundle is cleared because it is shared by the
  // whole process.
  void TearDown() override {
    if (session_) session_->invalidateAndCancel();
    if (recorder_) recorder_->waitFor([&] { return recorder_->invalid; }, 5);
    server_.reset();
    Bundle::setMainBundle(nullptr);
  }

  // Replaces the whole main bundle instead of editing it, so the latest call decides, whatever an
  // earlier one allowed.
  static void allowPlainHTTP(bool allowed) {
    Dictionary security{{kAllowsArbitraryLoadsKey, allowed}};
    Bundle::setMainBundle(Bundle::bundleWithInfoDictionary("/tmp/urlsession-test.app",
                                                           {{kAppTransportSecurityKey, Value(security)}}));
  }

  // The path may carry a query, as in "/get?q=1". Requests go to the fixture's own server; URLs of
  // a second server have to be built by the test.
  Ref<URLRequest> request(const std::string& path) {
    return URLRequest::requestWithURL(URL::URLWithString(server_->urlString(path)));
  }

  // Runs a data task to its end and answers the recorder.
  Ref<Recorder> run(const Ref<URLRequest>& r) {
    auto task = session_->dataTaskWithRequest(r);
    EXPECT_TRUE(task);
    task->resume();
    // The flag may still be raised from an earlier run, in which case this returns without waiting
    // for the new task. EXPECT is used because ASSERT works only in functions that return void.
    EXPECT_TRUE(recorder_->waitForCompletion());
    return recorder_;
  }

  // The finished flag separates a handler that ran from a wait that gave up; in the second case
  // the other fields are mere defaults. An unset data also differs from data that is present but
  // empty.
  struct Outcome {
    bool finished = false;
    std::optional<Bytes> data;
    Ref<URLResponse> response;
    std::optional<Error> error;
  };
  // Runs a data task with a completion handler and waits for the handler.
  // The state is shared with the handler, so a wait that gives up leaves it
  // nothing dangling to write to.
  Outcome fetch(const Ref<URLRequest>& r, int seconds = 10) {
    struct Shared {
      std::mutex m;
      std::condition_variable cv;
      Outcome outcome;
    };
    auto shared = std::make_shared<Shared>();
    // The task is a temporary and no reference to it is kept here, so this relies on a resumed
    // task living on until its handler has run.
    session_
        ->dataTaskWithRequest(r,
                              [shared](std::optional<Bytes> d, Ref<URLResponse> response, std::optional<Error> e) {
                                std::lock_guard<std::mutex> lock(shared->m);
                                shared->outcome = {true, std::move(d), response, e};
                                shared->cv.notify_all();
                              })
        ->resume();
    std::unique_lock<std::mutex> lock(shared->m);
    // The predicate is checked before the first sleep, so a handler that finished earlier is not
    // missed.
    shared->cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return shared->outcome.finished; });
    // Copied while the lock is still held, so a handler that comes after the time-out cannot
    // change the outcome halfway through the copy.
    return shared->outcome;
  }

  std::unique_ptr<LoopbackHTTPServer> server_;
  Ref<Recorder> recorder_;
  Ref<URLSession> session_;
};

// Follows one exchange from both ends: first the order of events and the parsed response, then the
// request as the server received it.
TEST_F(URLSessionTest, GetDeliversResponseThenDataThenCompletionAndSendsOnlyTheRequestsHeaders) {
  HTTPResponseScript script;
  // The charset is sent in upper case and expected back in lower case. The two X-One lines differ
  // in the case of their names and still have to count as one field.
  script.headers = {{"Content-Type", "text/plain; charset=UTF-8"}, {"X-One", "a"}, {"x-one", "b"}};
  script.body = std::string(100000, 'z');
  server_->setResponse("/get", script);
  auto r = request("/get?q=1");
  r->setValue("v", "X-Custom");
  run(r);

  EXPECT_FALSE(recorder_->error);
  EXPECT_EQ(recorder_->eventList(), (std::vector<std::string>{"response 200", "data", "complete"}));
  EXPECT_EQ(recorder_->body, script.body);
  auto http = dynamicCast<HTTPURLResponse>(recorder_->response);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->MIMEType(), "text/plain");
  EXPECT_EQ(http->textEncodingName(), "utf-8");
  EXPECT_EQ(http->expectedContentLength(), 100000);
  // One accessor joins repeated lines as "a, b", the other keeps them apart as "a" and "b". Both
  // are asked with a spelling of the name that differs from at least one of the lines sent.
  EXPECT_EQ(http->valueForHTTPHeaderField("X-ONE"), "a, b");
  EXPECT_EQ(http->valuesForHTTPHeaderField("x-one"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(recorder_->completedTask->countOfBytesReceived(), 100000);
  EXPECT_EQ(recorder_->completedTask->state(), URLSessionTask::State::Completed);

  // The server's record shows what really went out, including headers a transport might add by
  // itself.
  auto got = server_->requests().at(0);
  EXPECT_EQ(got.target, "/get?q=1");
  EXPECT_EQ(got.header("X-Custom"), "v");
  // The caller set none of these three, so none may appear. There is no cookie to send either,
  // since this is the first request of an ephemeral session.
  EXPECT_FALSE(got.header("Expect"));
  EXPECT_FALSE(got.header("Content-Type"));
  EXPECT_FALSE(got.header("Cookie"));

  // Later requests of the session reuse the connection.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fetch(request("/get"), 5).finished);
  // One request from run() and two from the loop make three, all on a single connection.
  EXPECT_EQ(server_->requestCount(), 3u);
  EXPECT_EQ(server_->connectionCount(), 1);
}

TEST_F(URLSessionTest, EachRequestOnAKeptConnectionCarriesOnlyItsOwnMethodBodyAndHeaders) {
  // One after another on one session, so each hop's transfer is set up
  // where the one before it ran.
  server_->setDefaultHandler([](const testing_support::HTTPRequestRecord& r) {
    // The reply repeats the method and path, so a caller that got another request's answer sees
    // the wrong text.
    HTTPResponseScript script;
    script.body = r.method + " " + r.path;
    return script;
  });
  struct Case {
    const char* method;
    const char* body;    // nullptr: none
    const char* header;  // set to "1" on this request only; nullptr: none
    const char* reply;   // the body the caller gets
  };
  // Each request with a body or an extra header is followed by one that has neither, so a leftover
  // from it would show in the next record: POST is followed by GET, the HEAD with X-Head by GET,
  // and PUT by DELETE.
  const Case cases[] = {
      {"POST", "posted", "X-First", "POST /r0"}, {"GET", nullptr, nullptr, "GET /r1"},
      {"HEAD", nullptr, "X-Head", ""},           {"GET", nullptr, nullptr, "GET /r3"},
      {"PUT", "put", nullptr, "PUT /r4"},        {"DELETE", nullptr, nullptr, "DELETE /r5"},
      {"GET", nullptr, nullptr, "GET /r6"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = "/r" + std::to_string(i++);
    SCOPED_TRACE(path);
    auto r = request(path);
    r->setHTTPMethod(c.method);
    if (c.body) r->setHTTPBody(Bytes::fromString(c.body));
    if (c.header) r->setValue("1", c.header);
    // The one request that names its own encoding. Exactly one Accept-Encoding line is expected
    // later, so the caller's value has to replace the default and not stand beside it.
    if (c.method == std::string("PUT")) r->setValue("identity", "Accept-Encoding");
    Outcome got = fetch(r);
    ASSERT_TRUE(got.finished);
    EXPECT_FALSE(got.error);
    // Missing data counts as empty here, so the HEAD case, whose reply has no body for the caller,
    // passes in either form.
    EXPECT_EQ(got.data ? got.data->toString() : "", c.reply);
  }
  auto got = server_->requests();
  // The fetches ran one after another, so record k belongs to case k and the two arrays can be
  // compared by index.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(got[k].path);
    EXPECT_EQ(got[k].method, cases[k].method);
    EXPECT_EQ(got[k].body, cases[k].body ? cases[k].body : "");
    // Expected exactly where a body was given, which is k = 0 and k = 4. A bodiless request that
    // followed must not announce the length of the one before.
    EXPECT_EQ(got[k].header("Content-Length").has_value(), cases[k].body != nullptr);
    EXPECT_EQ(got[k].header("X-First").has_value(), k == 0);
    EXPECT_EQ(got[k].header("X-Head").has_value(), k == 2);
    // The layer offers what it decodes, unless the caller asked for something else.
    EXPECT_EQ(got[k].headerCount("Accept-Encoding"), 1);
    EXPECT_EQ(got[k].header("Accept-Encoding"), k == 4 ? "identity" : "gzip, deflate");
  }
  // All seven requests shared the connection. With a new one for each, the checks above would say
  // little about state left behind.
  EXPECT_EQ(server_->connectionCount(), 1);
}

// Stops a transfer in two states in which no bytes are moving: while the delegate still owes its
// answer, and after the answer while the task is suspended. The small fetch that follows on the
// same session must inherit neither the pause nor any bytes.
TEST_F(URLSessionTest, ATransferCancelledWhilePausedOrSuspendedLeavesTheNextOneWhole) {
  HTTPResponseScript big;
  big.body = std::string(2 * 1024 * 1024, 'b');  // past what is held while the delegate decides
  server_->setResponse("/big", big);
  HTTPResponseScript small;
  small.body = "next";
  server_->setResponse("/small", small);
  for (const bool suspendIt : {false, true}) {
    SCOPED_TRACE(suspendIt ? "suspended" : "paused for the answer");
    // Under the recorder's lock: the delegate call records the head before it
    // hands the answer over, so the answer is waited for itself.
    std::function<void(URLSessionResponseDisposition)> held;
    recorder_->onResponse = [&](Ref<URLResponse>, std::function<void(URLSessionResponseDisposition)> done) {
      // The recorder has released its mutex before it calls the hook, so taking it here does not
      // deadlock.
      std::lock_guard<std::mutex> lock(recorder_->mutex);
      held = done;  // answered only after the cancel
      recorder_->changed.notify_all();
    };
    // Copies the callback out and calls it with the mutex released, because the answer may set off
    // delegate calls that need the same mutex.
    auto answer = [&] {
      std::function<void(URLSessionResponseDisposition)> done;
      {
        std::lock_guard<std::mutex> lock(recorder_->mutex);
        done = held;
      }
      done(URLSessionResponseDisposition::Allow);
    };
    auto task = session_->dataTaskWithRequest(request("/big"));
    task->resume();
    ASSERT_TRUE(recorder_->waitFor([&] { return bool(held); }));
    // In the suspended round the answer is given first, so that suspend() and not the open
    // question is what holds the transfer. In the other round the answer follows the completion
    // and has to be without effect.
    if (suspendIt) {
      answer();
      task->suspend();
    }
    task->cancel();
    ASSERT_TRUE(recorder_->waitForCompletion());
    if (!suspendIt) answer();
    // The hook refers to a local of this round by reference, so it is removed before that local
    // goes out of scope.
    recorder_->onResponse = nullptr;
    Outcome next = fetch(request("/small"));
    ASSERT_TRUE(next.finished);
    EXPECT_FALSE(next.error);
    EXPECT_EQ(next.data ? next.data->toString() : "", "next");
    {
      // Without this reset the second round would take the first round's flag for its own
      // completion.
      std::lock_guard<std::mutex> reset(recorder_->mutex);
      recorder_->events.clear();
      recorder_->completed = false;
    }
  }
}

TEST_F(URLSessionTest, ManyConcurrentTasksEachGetTheirOwnBody) {
  server_->setDefaultHandler([](const testing_support::HTTPRequestRecord& r) {
    HTTPResponseScript script;
    // Bodies differ in length as well as in text: "/item7" has 6 characters and gives 6 + 6000
    // bytes, "/item12" has 7 and gives 7 + 7000. A mixed-up or merged body cannot match.
    script.body = r.path + std::string(r.path.size() * 1000, '.');
    return script;
  });
  constexpr int kTasks = 40;
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < kTasks; ++i) {
    std::string path = "/item" + std::to_string(i);
    // The path is captured by value, since the loop variable is gone by the time the handler runs.
    session_->dataTaskWithRequest(request(path), [&, path](std::optional<Bytes> data, auto, std::optional<Error> e) {
      EXPECT_FALSE(e);
      std::lock_guard<std::mutex> lock(m);
      bodies[path] = data ? data->toString() : "";
      cv.notify_all();
    })->resume();
  }
  std::unique_lock<std::mutex> lock(m);
  // The map is keyed by path, so its size reaches 40 only when 40 different tasks have reported; a
  // handler that ran twice would not make up for a missing one.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return bodies.size() == kTasks; }));
  for (const auto& [path, body] : bodies) EXPECT_EQ(body, path + std::string(path.size() * 1000, '.'));
  // Connections are limited per host (six by default) and reused.
  EXPECT_LE(server_->connectionCount(), 6);
}

// Delegate code may run on the session's own thread (as the delegate queue's
// block, when that queue is idle): what it does to its session from there
// must go on as it does from the queue's pool thread.
TEST_F(URLSessionTest, SessionCallsMadeFromInsideDelegateCallsGoOnAsFromAnyThread) {
  HTTPResponseScript body;
  body.body = "alpha";
  server_->setResponse("/a", body);
  HTTPResponseScript slow;
  // Half a second without headers keeps the doomed task unfinished when cancel() follows right
  // after resume().
  slow.delayBeforeHeaders = 0.5;
  server_->setResponse("/slow", slow);
  const Ref<DispatchQueue> queue = session_->delegateQueue();
  constexpr int kChain = 20;
  // Shared through a pointer that the handlers copy, so one that runs after the test's wait has
  // ended still has a tally to write to.
  struct Tally {
    std::mutex m;
    std::condition_variable cv;
    int fetched = 0, cancelled = 0, listed = 0, offQueue = 0;
  };
  auto tally = std::make_shared<Tally>();
  // Takes a pointer to the member to raise, so one function serves the three kinds of handler. It
  // also checks that each of them runs on the delegate queue.
  auto count = [tally, queue](int Tally::*field) {
    std::lock_guard<std::mutex> lock(tally->m);
    ++(tally.get()->*field);
    if (!queue->isCurrent()) ++tally->offQueue;
    tally->cv.notify_all();
  };
  // Each completion cancels a task it made, asks for the session's tasks and
  // starts the next fetch; the last one invalidates the session.
  std::function<void(int)> next = [&, count](int left) {
    session_
        ->dataTaskWithRequest(
            request("/a"),
            [&, count, left](std::optional<Bytes> data, Ref<URLResponse>, std::optional<Error> error) {
              // Only a right answer is counted. A wrong body or an error leaves the count short of
              // 20, and the wait below then fails.
              if (data && data->toString() == "alpha" && !error) count(&Tally::fetched);
              auto doomed = session_->dataTaskWithRequest(
                  request("/slow"), [count](std::optional<Bytes>, Ref<URLResponse>, std::optional<Error> e) {
                    // A task that ended in any other way than by cancellation is not counted, so
                    // the tally would stay short.
                    if (e && e->code() == kURLErrorCancelled) count(&Tally::cancelled);
                  });
              doomed->resume();
              doomed->cancel();
              session_->getTasksWithCompletionHandler([count](auto, auto, auto) { count(&Tally::listed); });
              // The chain runs through the callbacks: left goes from 20 down to 1, and the handler
              // that sees 1 invalidates the session.
              if (left > 1) {
                next(left - 1);
              } else {
                // Called while this handler is still running and the cancelled task and the list
                // may not have reported yet. The wait below still demands all 20 of each, so
                // invalidation must not drop them.
                session_->finishTasksAndInvalidate();
              }
            })
        ->resume();
  };
  next(kChain);
  {
    std::unique_lock<std::mutex> lock(tally->m);
    EXPECT_TRUE(tally->cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return tally->fetched == kChain && tally->cancelled == kChain && tally->listed == kChain;
    }));
    // Read under the tally's lock, since a handler could still be writing.
    EXPECT_EQ(tally->offQueue, 0);
  }
  // The invalidation was requested from inside a handler, so this shows that the session reaches
  // its end from there too.
  EXPECT_TRUE(recorder_->waitFor([&] { return recorder_->invalid; }));
}

// The last reference to a session may go with a block its own thread runs:
// the session ends without waiting for that thread.
TEST_F(URLSessionTest, TheLastReleaseOfASessionInsideItsCompletionHandlerEndsIt) {
  HTTPResponseScript body;
  body.body = "last";
  server_->setResponse("/last", body);
  // Repeated because the thread that runs the handler, and the moment the last reference goes, can
  // vary from round to round.
  for (int round = 0; round < 10; ++round) {
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                        nullptr, DispatchQueue::serial("test.last"));
    // Lets the test see the session end without keeping it alive.
    WeakRef<URLSession> weak(session);
    // The handler reaches the session through this shared slot and can empty it from inside. The
    // lambda itself holds the slot and not the session.
    auto holder = std::make_shared<Ref<URLSession>>(session);
    auto handled = DispatchSemaphore::create(0);
    auto task = session->dataTaskWithRequest(
        request("/last"), [holder, handled](std::optional<Bytes> data, Ref<URLResponse>, std::optional<Error>) {
          EXPECT_TRUE(data && data->toString() == "last");
          *holder = nullptr;
          // Signalled after the slot has been emptied, so the main thread starts to watch for
          // expiry only when the handler's reference is gone.
          handled->signal();
        });
    // Dropped before the task starts; a reference kept here would prevent the release inside the
    // handler from being the last one.
    session = nullptr;
    task->resume();
    task = nullptr;  // the task holds its session
    ASSERT_TRUE(handled->wait(10));
    // References held by the task or its running block may go slightly after the handler returns,
    // so expiry is polled up to a deadline and not checked once.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!weak.expired() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(weak.expired());
  }
}

// What delegate code queues (here the session's task list) goes to its queue
// before the call returns, wherever the call runs: a block another thread
// queues once the call has returned runs after it.
TEST_F(URLSessionTest, WhatADelegateCallQueuesIsQueuedBeforeTheCallReturns) {
  HTTPResponseScript body;
  body.body = "x";
  server_->setResponse("/x", body);
  // Collects the order in which two blocks ran. It has its own lock because the blocks need not
  // run on the same thread.
  struct Seen {
    std::mutex m;
    std::vector<std::string> order;
    void add(const char* what) {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(what);
    }
  };
  auto seen = std::make_shared<Seen>();
  // Signalled at the end of the completion handler, after it has asked for the task list. The main
  // thread queues its own block only then, so "later" may overtake "tasks" only if the list was
  // not queued in time.
  auto returned = DispatchSemaphore::create(0);
  auto group = DispatchGroup::create();
  // The open enter() keeps the group from being finished before the list's handler has run. The
  // second block joins through async(), so one wait covers both.
  group->enter();  // left by the task list's handler
  // A local copy that the lambda can hold by value; naming the member would capture the fixture's
  // this pointer instead.
  auto session = session_;
  session_
      ->dataTaskWithRequest(
          request("/x"),
          [session, seen, returned, group](std::optional<Bytes>, Ref<URLResponse>, std::optional<Error>) {
            session->getTasksWithCompletionHandler([seen, group](auto, auto, auto) {
              seen->add("tasks");
              group->leave();
            });
            returned->signal();
          })
      ->resume();
  ASSERT_TRUE(returned->wait(10));
  session_->delegateQueue()->async(group, [seen] { seen->add("later"); });
  ASSERT_TRUE(group->wait(10));
  std::lock_guard<std::mutex> lock(seen->m);
  EXPECT_EQ(seen->order, (std::vector<std::string>{"tasks", "later"}));
}

TEST_F(URLSessionTest, PlainHTTPIsRefusedUnlessArbitraryLoadsAreAllowed) {
  // Overrides what SetUp allowed. The session exists already, so the setting has to be consulted
  // when the task runs.
  allowPlainHTTP(false);
  // The server would answer this path, so a request count of zero at the end means the refusal
  // came before anything was sent.
  server_->setResponse("/x", {});
  run(request("/x"));
  ASSERT_TRUE(recorder_->error);
  EXPECT_EQ(recorder_->error->domain(), kURLErrorDomain);
  EXPECT_EQ(recorder_->error->code(), kURLErrorAppTransportSecurityRequiresSecureConnection);
  // The error names the URL that failed, so a caller can report it without keeping the request.
  EXPECT_EQ(*recorder_->error->userInfo().at(kURLErrorFailingURLStringErrorKey).string(), server_->urlString("/x"));
  EXPECT_EQ(server_->requestCount(), 0u);
}

TEST_F(URLSessionTest, HeaderTextWithLineBreaksIsNeverSent) {
  server_->setResponse("/h", {});
  auto r = request("/h");
  // A refused call returns false instead of cutting the text at the break. The three calls cover a
  // carriage return with line feed in a value, a bare line feed in a name, and a bare line feed
  // through addValue().
  EXPECT_FALSE(r->setValue("a\r\nX-Injected: 1", "X-Test"));
  EXPECT_FALSE(r->setValue("1", "X-Bad\nName"));
  EXPECT_FALSE(r->addValue("b\nX-Injected: 2", "X-Test"));
  EXPECT_TRUE(r->setValue("fine", "X-Test"));
  run(r);
  auto got = server_->requests().at(0);
  EXPECT_EQ(got.header("X-Test"), "fine");
  EXPECT_FALSE(got.header("X-Injected"));
  // The raw bytes are searched as well, because text that ended up outside a parsed header would
  // not be found by name.
  EXPECT_EQ(got.rawBytes.find("X-Injected"), std::string::npos);
}

// The route is a POST to /first on the fixture's server, a 302 to /second on the other one, and a
// 303 back to /third. Each redirect sets a cookie, so what a later hop carries shows what was
// stored on the way.
TEST_F(URLSessionTest, RedirectsAcrossTwoPortsAskEachHopAndCarryCookies) {
  auto other = LoopbackHTTPServer::start();
  ASSERT_TRUE(other);
  auto first = LoopbackHTTPServer::redirect(302, other->urlString("/second"));
  first.headers.emplace_back("Set-Cookie", "hop1=a; Path=/");
  // The server's host does not belong to this domain, so the cookie must not appear in a later
  // hop.
  first.headers.emplace_back("Set-Cookie", "evil=x; Domain=example.com");
  server_->setResponse("/first", first);
  auto second = LoopbackHTTPServer::redirect(303, server_->urlString("/third"));
  second.headers.emplace_back("Set-Cookie", "hop2=b");
  other->setResponse("/second", second);
  HTTPResponseScript third;
  third.body = "arrived";
  server_->setResponse("/third", third);

  auto r = request("/first");
  // Method and body are set so that their loss on the first redirect can be seen at the second
  // hop.
  r->setHTTPMethod("POST");
  r->setHTTPBody(Bytes::fromString("payload"));
  r->setValue("keep", "X-Mine");
  run(r);

  EXPECT_FALSE(recorder_->error);
  EXPECT_EQ(recorder_->body, "arrived");
  EXPECT_EQ(recorder_->eventList(),
            (std::vector<std::string>{"redirect 302 " + other->urlString("/second"),
                                      "redirect 303 " + server_->urlString("/third"), "response 200", "data",
                                      "complete"}));
  // The other server saw a single request. The fixture's server has /first at index 0 and /third
  // at index 1.
  auto hop2 = other->requests().at(0);
  EXPECT_EQ(hop2.method, "GET");  // 302 after POST becomes GET
  EXPECT_EQ(hop2.body, "");
  EXPECT_EQ(hop2.header("X-Mine"), "keep");
  // Both loopback servers share the host 127.0.0.1: host-only cookies of
  // one port go to the other; a cookie for a foreign domain was refused.
  EXPECT_EQ(hop2.header("Cookie"), "hop1=a");
  auto hop3 = server_->requests().at(1);
  EXPECT_EQ(hop3.method, "GET");
  // The cookie of the second hop joins the one of the first, in the order in which they were set.
  EXPECT_EQ(hop3.header("Cookie"), "hop1=a; hop2=b");
  // The current request moves along with the redirects, while the original one keeps the URL the
  // task was made with.
  EXPECT_EQ(recorder_->completedTask->currentRequest()->URL()->absoluteString(), server_->urlString("/third"));
  EXPECT_EQ(recorder_->completedTask->originalRequest()->URL()->absoluteString(), server_->urlString("/first"));
}

TEST_F(URLSessionTest, CredentialsFollowARedirectOnlyWithinTheirOrigin) {
  auto other = LoopbackHTTPServer::start();
  ASSERT_TRUE(other);
  HTTPResponseScript done;
  done.body = "ok";
  // A target that is just a path stays on this server. The cross target has the same host and
  // another port, which is enough to make it another origin.
  server_->setResponse("/same", LoopbackHTTPServer::redirect(302, "/same-target"));
  server_->setResponse("/same-target", done);
  server_->setResponse("/cross", LoopbackHTTPServer::redirect(302, other->urlString("/cross-target")));
  other->setResponse("/cross-target", done);
  for (const char* path : {"/same", "/cross"}) {
    auto r = request(path);
    r->setValue("Basic c2VjcmV0", "Authorization");
    r->setValue("Basic cHJveHk=", "Proxy-Authorization");
    r->setValue("session=1", "Cookie");
    r->setValue("kept", "X-Other");
    run(r);
    EXPECT_FALSE(recorder_->error);
  }
  // The recorder is shared by both runs: wait for the last hop itself.
  ASSERT_TRUE(other->waitForRequestCount(1, 5));
  // The first run had completed before the second began, so entry 1 is the redirected hop of
  // /same.
  auto sameHop = server_->requests().at(1);
  EXPECT_EQ(sameHop.path, "/same-target");
  EXPECT_EQ(sameHop.header("Authorization"), "Basic c2VjcmV0");
  auto crossHop = other->requests().at(0);
  // An ordinary header crosses over, which shows that the headers missing below were removed one
  // by one and not with the whole set.
  EXPECT_EQ(crossHop.header("X-Other"), "kept");
  EXPECT_FALSE(crossHop.header("Authorization"));
  EXPECT_FALSE(crossHop.header("Proxy-Authorization"));
  EXPECT_FALSE(crossHop.header("Cookie"));
}

TEST_F(URLSessionTest, RefusedRedirectDeliversTheRedirectResponseAndA307KeepsMethodAndBody) {
  server_->setResponse("/refuse", LoopbackHTTPServer::redirect(302, "/elsewhere"));
  // A null request declines the redirect, and the 302 itself then becomes the task's response,
  // together with its own body.
  recorder_->onRedirect = [](auto, auto, auto done) { done(nullptr); };
  run(request("/refuse"));
  EXPECT_FALSE(recorder_->error);
  EXPECT_EQ(dynamicCast<HTTPURLResponse>(recorder_->response)->statusCode(), 302);
  EXPECT_EQ(recorder_->body, "redirecting");
  // One request means the declined target was not fetched.
  EXPECT_EQ(server_->requestCount(), 1u);

  // A fresh recorder is needed: the fixture's one is already completed and still has the hook that
  // declines redirects.
  Ref<Recorder> second(new Recorder());
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(), second,
                                                      nullptr);
  server_->setResponse("/keep", LoopbackHTTPServer::redirect(307, "/kept"));
  server_->setResponse("/kept", {});
  auto r = request("/keep");
  r->setHTTPMethod("PUT");
  r->setHTTPBody(Bytes::fromString("again"));
  session->dataTaskWithRequest(r)->resume();
  ASSERT_TRUE(second->waitForCompletion());
  session->finishTasksAndInvalidate();
  // The redirected hop is the last request the server recorded.
  auto kept = server_->requests().back();
  EXPECT_EQ(kept.path, "/kept");
  // Unlike the 302 after a POST, a 307 repeats the request as it was, so the body has to be sent a
  // second time.
  EXPECT_EQ(kept.method, "PUT");
  EXPECT_EQ(kept.body, "again");
}

TEST_F(URLSessionTest, CompressedBodiesArriveDecompressed) {
  HTTPResponseScript script;
  script.body = std::string(5000, 'q') + "end";
  // The script's body is plain text that the server compresses, so the client's result is compared
  // with that same text.
  script.gzip = true;
  server_->setResponse("/gz", script);
  run(request("/gz"));
  EXPECT_FALSE(recorder_->error);
  EXPECT_EQ(recorder_->body, script.body);
}

// The framing (Content-Length or chunks) matches what is sent; only the
// compressed stream inside stops short.
TEST_F(URLSessionTest, ACompressedBodyCutShortFailsTheTransfer) {
  std::string text;
  // The numbers jump about instead of repeating, so the text stays long when compressed and a cut
  // removes real content. For i = 1 the term is 7919, for i = 2 it is 15838 - 10007 = 5831.
  for (int i = 0; text.size() < 20000; ++i) text += std::to_string(i * 7919 % 10007) + ",";
  text.resize(20000);
  const std::string gzip = testing_support::gzipCompress(text);
  // As zlib window bits, 15 writes the zlib header and checksum around the stream and -15 leaves
  // the bare deflate data. The last case of the table sends the bare form under the same coding
  // name and expects it to work.
  const std::string wrapped = deflateStream(text, 15);
  // The chunked gzip case loses just 3 bytes, which belong to the 8-byte gzip trailer: all the
  // text could already be decoded, yet the transfer has to fail because the stream never reached
  // its end.
  struct Case {
    const char* what;
    const char* coding;
    std::string body;
    bool chunked;
    bool whole;
  } cases[] = {
      {"gzip, cut, Content-Length", "gzip", gzip.substr(0, gzip.size() / 2), false, false},
      {"gzip, cut, chunked", "gzip", gzip.substr(0, gzip.size() - 3), true, false},
      {"deflate, cut", "deflate", wrapped.substr(0, wrapped.size() - 10), false, false},
      {"gzip, whole", "gzip", gzip, true, true},
      {"deflate, whole", "deflate", wrapped, false, true},
      {"deflate without its wrapper, whole", "deflate", deflateStream(text, -15), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPResponseScript script;
    script.headers = {{"Content-Encoding", c.coding}};
    script.body = c.body;
    script.chunked = c.chunked;
    server_->setResponse("/z", script);
    // A recorder and session for each case, so no flag, error or connection is carried from one to
    // the next.
    Ref<Recorder> recorder(new Recorder());
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                        recorder, nullptr);
    session->dataTaskWithRequest(request("/z"))->resume();
    ASSERT_TRUE(recorder->waitForCompletion());
    session->finishTasksAndInvalidate();
    if (c.whole) {
      EXPECT_FALSE(recorder->error);
      EXPECT_EQ(recorder->body, text);
    } else {
      ASSERT_TRUE(recorder->error);
      // The framing was honoured, so the fault is reported as undecodable content and not as a
      // lost connection.
      EXPECT_EQ(recorder->error->code(), kURLErrorCannotDecodeContentData);
    }
  }
}

TEST_F(URLSessionTest, ConflictingContentLengthsFailTheResponse) {
  // Two forms of conflict are tried: a second line with another value, 5 against 10, and one line
  // that lists 10 and 12. Repeating the same value is no conflict and must still deliver the body.
  struct Case {
    const char* declared;  // besides the server's own "Content-Length: 10"
    bool ok;
  } cases[] = {{"5", false}, {"10, 12", false}, {"10", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    HTTPResponseScript script;
    script.headers = {{"Content-Length", c.declared}};
    script.body = "0123456789";
    script.closeConnection = true;
    server_->setResponse("/cl", script);
    Ref<Recorder> recorder(new Recorder());
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                        recorder, nullptr);
    session->dataTaskWithRequest(request("/cl"))->resume();
    ASSERT_TRUE(recorder->waitForCompletion());
    session->finishTasksAndInvalidate();
    if (c.ok) {
      EXPECT_FALSE(recorder->error);
      EXPECT_EQ(recorder->body, script.body);
    } else {
      ASSERT_TRUE(recorder->error);
      // The response itself is at fault here, so the code differs from the one for a connection
      // that broke.
      EXPECT_EQ(recorder->error->code(), kURLErrorBadServerResponse);
    }
  }
}

TEST_F(URLSessionTest, UploadsSendTheirBodyFromBytesFilesAndStreams) {
  server_->setResponse("/up", {});
  testing_support::ScopedTempDir dir;
  std::string path = dir.path() + "/body.bin";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before an upload reads it.
  std::ofstream(path) << std::string(70000, 'f');

  // Each case supplies the call that makes its task, so the three kinds of upload share one loop
  // of checks.
  struct Case {
    std::string name;
    std::function<Ref<URLSessionTask>(const Ref<URLSession>&, const Ref<URLRequest>&)> make;
    std::string expected;
    bool chunked;
  };
  std::vector<Case> cases = {
      {"bytes", [](auto& s, auto& r) { return s->uploadTaskWithRequest(r, Bytes::fromString("hello upload")); },
       "hello upload", false},
      {"file", [&](auto& s, auto& r) { return s->uploadTaskWithRequest(r, URL::fileURLWithPath(path)); },
       std::string(70000, 'f'), false},
      {"stream", [](auto& s, auto& r) { return s->uploadTaskWithStreamedRequest(r); }, std::string(300000, 's'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<Recorder> recorder(new Recorder());
    // Set in each round, though the streamed upload is the one made without a body of its own. It
    // builds a new stream on each call, so a repeated request for the body would start at the
    // first byte.
    recorder->onNeedStream = [] { return InputStream::inputStreamWithData(Bytes::fromString(std::string(300000, 's'))); };
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                        recorder, nullptr);
    // Makes at(0) below the request of this case and not of an earlier one.
    server_->clearRequests();
    auto r = request("/up");
    r->setHTTPMethod("PUT");
    c.make(session, r)->resume();
    ASSERT_TRUE(recorder->waitForCompletion());
    session->finishTasksAndInvalidate();
    EXPECT_FALSE(recorder->error);
    auto got = server_->requests().at(0);
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.body, c.expected);
    EXPECT_EQ(got.chunked, c.chunked);
    EXPECT_FALSE(got.header("Expect"));
    EXPECT_EQ(recorder->totalSent, std::int64_t(c.expected.size()));  // body bytes, never chunk framing
    // A stream's size is not known ahead, so the expected total is the unknown-length value and
    // the body travels in chunks. The other two report 12 and 70000.
    EXPECT_EQ(recorder->expectedToSend, c.chunked ? kURLResponseUnknownLength : std::int64_t(c.expected.size()));
  }
}

TEST_F(URLSessionTest, TheTimeOutIsAnIdleTimeOutNotATransferLimit) {
  HTTPResponseScript silent;
  // Five silent seconds against a time-out of one: the request has to fail long before the server
  // would speak.
  silent.delayBeforeHeaders = 5;
  server_->setResponse("/silent", silent);
  HTTPResponseScript trickle;
  trickle.body = std::string(8, 't');
  trickle.slowChunkBytes = 1;
  trickle.slowChunkDelay = 0.3;  // 2.1 s in all, never 1 s without a byte
  server_->setResponse("/trickle", trickle);

  auto r = request("/silent");
  r->setTimeoutInterval(1);
  auto start = Clock::now();
  run(r);
  ASSERT_TRUE(recorder_->error);
  EXPECT_EQ(recorder_->error->code(), kURLErrorTimedOut);
  // The bound lies below the server's 5 second delay, so the error cannot have come after the late
  // response.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 4.0);

  Ref<Recorder> second(new Recorder());
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(), second,
                                                      nullptr);
  auto slow = request("/trickle");
  // The same limit as for the silent request. Each gap of 0.3 s stays below it, so the transfer
  // may last longer than its own time-out.
  slow->setTimeoutInterval(1);
  session->dataTaskWithRequest(slow)->resume();
  ASSERT_TRUE(second->waitForCompletion());
  session->finishTasksAndInvalidate();
  EXPECT_FALSE(second->error);
  EXPECT_EQ(second->body, trickle.body);
}

// A stall in the middle of the body times out from the last byte received,
// not after a speed average catches up with it.
TEST_F(URLSessionTest, AStallMidBodyTimesOutFromTheLastByte) {
  HTTPResponseScript stall;
  stall.body = std::string(2000, 's');
  // The first 1000 bytes arrive, and then nothing comes for 6 seconds, so the clock that matters
  // starts in the middle of the body.
  stall.slowChunkBytes = 1000;
  stall.slowChunkDelay = 6;  // the second half comes far too late
  server_->setResponse("/stall", stall);
  auto r = request("/stall");
  r->setTimeoutInterval(1);
  auto start = Clock::now();
  run(r);
  ASSERT_TRUE(recorder_->error);
  EXPECT_EQ(recorder_->error->code(), kURLErrorTimedOut);
  // Leaves slack above the 1 second time-out but stays well below the 6 second pause.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.5);
}

TEST_F(URLSessionTest, TransportFailuresMapToTheURLErrorCodes) {
  HTTPResponseScript cut;
  cut.body = std::string(10000, 'c');
  // The connection closes after 100 of 10000 bytes. The response had already begun, so this must
  // be reported as a lost connection and not as a failure to connect.
  cut.closeAfterBodyBytes = 100;
  server_->setResponse("/cut", cut);
  run(request("/cut"));
  ASSERT_TRUE(recorder_->error);
  EXPECT_EQ(recorder_->error->code(), kURLErrorNetworkConnectionLost);

  // A port nobody listens on: bind one, note it, close it.
  auto closed = LoopbackHTTPServer::start();
  // Taken before reset() destroys the server, which is what knows the port.
  std::string url = closed->urlString("/");
  closed.reset();
  Ref<Recorder> second(new Recorder());
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(), second,
                                                      nullptr);
  session->dataTaskWithURL(URL::URLWithString(url))->resume();
  ASSERT_TRUE(second->waitForCompletion());
  session->finishTasksAndInvalidate();
  ASSERT_TRUE(second->error);
  EXPECT_EQ(second->error->code(), kURLErrorCannotConnectToHost);
  // The error also carries the failing URL as an object, next to the string form that another test
  // checks.
  EXPECT_TRUE(second->error->userInfo().at(kURLErrorFailingURLErrorKey).objectAs<URL>());
}

TEST_F(URLSessionTest, AnswersMayComeLateFromAnotherThreadOrNeverUntilCancel) {
  HTTPResponseScript script;
  script.body = "late but whole";
  server_->setResponse("/late", script);
  // Declared outside the hook so that the test can join it; the hook itself returns at once.
  std::thread answerer;
  recorder_->onResponse = [&](auto, std::function<void(Recorder::Disposition)> done) {
    // The callback is copied into the thread, since the delegate call has long returned when the
    // answer comes.
    answerer = std::thread([done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      done(Recorder::Disposition::Allow);
      done(Recorder::Disposition::Cancel);  // a second answer is ignored
    });
  };
  run(request("/late"));
  // The task could complete only after the answer, so the thread has been started by now.
  answerer.join();
  EXPECT_FALSE(recorder_->error);
  EXPECT_EQ(recorder_->body, "late but whole");

  Ref<Recorder> second(new Recorder());
  std::function<void(Recorder::Disposition)> kept;
  second->onResponse = [&](auto, std::function<void(Recorder::Disposition)> done) { kept = done; };  // never answers
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(), second,
                                                      nullptr);
  auto task = session->dataTaskWithRequest(request("/late"));
  task->resume();
  ASSERT_TRUE(second->waitFor([&] { return bool(second->response); }));
  task->cancel();
  ASSERT_TRUE(second->waitForCompletion());
  kept(Recorder::Disposition::Allow);  // too late: nothing more happens
  session->finishTasksAndInvalidate();
  ASSERT_TRUE(second->waitFor([&] { return second->invalid; }));
  // The list holds exactly three lines: the answer after the cancel adds neither data nor a second
  // completion. Waiting for the invalid event first gives a stray event the chance to show up.
  EXPECT_EQ(second->eventList(), (std::vector<std::string>{"response 200", "complete -999", "invalid"}));
  EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
}

// Bytes that come while the delegate has the head are kept (a small body may
// be all in before the answer) or held back by libcurl (past the limit);
// either way each answer gets exactly its outcome, in order.
TEST_F(URLSessionTest, EveryAnswerToTheHeadGetsItsOutcomeWhereverTheBodyIs) {
  enum class Answer { Allow, AllowLate, Cancel, BecomeDownload };
  // One case pairs a body size with a way to answer, and the expected event list is worked out
  // from the two.
  struct Case {
    std::size_t size;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {0, Answer::Allow},          {100, Answer::Allow},          {100, Answer::AllowLate},
      {100, Answer::Cancel},       {100, Answer::BecomeDownload}, {300000, Answer::Allow},
      {300000, Answer::AllowLate}, {300000, Answer::Cancel},      {300000, Answer::BecomeDownload},
      {2 << 20, Answer::Allow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", answer " + std::to_string(int(c.answer)));
    HTTPResponseScript script;
    script.body = std::string(c.size, 'h');
    // Puts a letter that depends on the position at every 997th byte, so a lost, repeated or
    // swapped stretch changes the text. At i = 997 the letter is 'a' + 9, which is 'j'.
    for (std::size_t i = 0; i < c.size; i += 997) script.body[i] = char('a' + i % 26);
    server_->setResponse("/held", script);
    Ref<Recorder> recorder(new Recorder());
    std::thread late;
    // Three of the answers are given inside the delegate call. AllowLate returns from it first and
    // answers 50 ms later from another thread.
    recorder->onResponse = [&](auto, std::function<void(Recorder::Disposition)> done) {
      switch (c.answer) {
        case Answer::Allow:
          done(Recorder::Disposition::Allow);
          break;
        case Answer::Cancel:
          done(Recorder::Disposition::Cancel);
          break;
        case Answer::BecomeDownload:
          done(Recorder::Disposition::BecomeDownload);
          break;
        case Answer::AllowLate:
          late = std::thread([done] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            done(Recorder::Disposition::Allow);
          });
          break;
      }
    };
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                        recorder, DispatchQueue::serial("test.held"));
    auto task = session->dataTaskWithRequest(request("/held"));
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion());
    // The thread is started in the AllowLate case alone. It has to be joined before the round
    // ends, since destroying a joinable std::thread terminates the program.
    if (late.joinable()) late.join();
    session->finishTasksAndInvalidate();
    // Invalidation is the last event, so the comparison below also catches anything delivered
    // after the completion.
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->invalid; }));
    std::vector<std::string> expected = {"response 200"};
    switch (c.answer) {
      case Answer::Allow:
      case Answer::AllowLate:
        // A body of zero bytes must not produce a data event at all.
        if (c.size > 0) expected.push_back("data");
        expected.push_back("complete");
        EXPECT_FALSE(recorder->error);
        // Compared as a boolean, so a failure does not print megabytes of text.
        EXPECT_TRUE(recorder->body == script.body);
        EXPECT_EQ(task->countOfBytesReceived(), std::int64_t(c.size));
        break;
      case Answer::Cancel:
        expected.push_back("complete -999");
        // Bytes that had arrived before the answer are dropped on Cancel and do not reach the
        // delegate.
        EXPECT_TRUE(recorder->body.empty());
        break;
      case Answer::BecomeDownload:
        // No "data" line is expected: bytes that came in before the answer go into the file along
        // with the rest.
        expected.insert(expected.end(), {"became download", "downloaded", "complete"});
        EXPECT_FALSE(recorder->error);
        EXPECT_TRUE(recorder->downloaded == script.body);
        break;
    }
    expected.push_back("invalid");
    EXPECT_EQ(recorder->eventList(), expected);
    // The data task counts as completed in each case, also when a download task took over its
    // transfer.
    EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
  }
}

TEST_F(URLSessionTest, WaitingForTheDelegateIsNotIdleTime) {
  HTTPResponseScript script;
  script.body = std::string(200000, 'w');
  server_->setResponse("/wait", script);
  std::thread answerer;
  recorder_->onResponse = [&](auto, std::function<void(Recorder::Disposition)> done) {
    answerer = std::thread([done] {
      // Longer than the 1 second time-out set below. If the time spent waiting for the delegate
      // counted as idle, the transfer would fail.
      std::this_thread::sleep_for(std::chrono::milliseconds(1600));
      done(Recorder::Disposition::Allow);
    });
  };
  auto r = request("/wait");
  r->setTimeoutInterval(1);
  run(r);
  answerer.join();
  EXPECT_FALSE(recorder_->error);
  EXPECT_EQ(recorder_->body.size(), script.body.size());
}

TEST_F(URLSessionTest, BasicChallengeIsAnsweredWithTheDelegatesCredential) {
  // The server decides by the Authorization header: the expected value gets the page, anything
  // else a 401 that names the scheme and realm to answer.
  server_->setHandler("/auth", [](const testing_support::HTTPRequestRecord& r) {
    HTTPResponseScript script;
    if (r.header("Authorization") == "Basic dXNlcjpzZWNyZXQ=") {
      script.body = "welcome";
    } else {
      script.status = 401;
      script.headers = {{"WWW-Authenticate", "Basic realm=\"qvt\""}};
      script.body = "who are you";
    }
    return script;
  });
  std::vector<std::int64_t> failures;
  recorder_->onChallenge = [&](Ref<URLAuthenticationChallenge> c, auto done) {
    failures.push_back(c->previousFailureCount());
    EXPECT_EQ(c->protectionSpace()->realm(), "qvt");
    done(URLSessionAuthChallengeDisposition::UseCredential,
         URLCredential::credentialWithUser("user", "secret", URLCredentialPersistence::None));
  };
  run(request("/auth"));
  EXPECT_FALSE(recorder_->error);
  EXPECT_EQ(recorder_->body, "welcome");
  // A single entry of 0 means the delegate was asked once, with no failed attempt before it.
  EXPECT_EQ(failures, (std::vector<std::int64_t>{0}));
  // The first request drew the 401, and the second repeated it with the credential.
  EXPECT_EQ(server_->requestCount(), 2u);
}

TEST_F(URLSessionTest, DownloadsLandInAFileThatIsRemovedAfterTheDelegateCall) {
  HTTPResponseScript script;
  script.body = std::string(200000, 'd');
  server_->setResponse("/file", script);
  session_->downloadTaskWithRequest(request("/file"))->resume();
  ASSERT_TRUE(recorder_->waitForCompletion());
  EXPECT_FALSE(recorder_->error);
  EXPECT_EQ(recorder_->downloaded, script.body);
  // The last running total equals the size of the body.
  EXPECT_EQ(recorder_->written, 200000);
  // A task that starts as a download reports no response event; the response is read from the task
  // in the download callback.
  EXPECT_EQ(recorder_->eventList(), (std::vector<std::string>{"downloaded", "complete"}));
  // access() returns nonzero when the path no longer exists. The path was noted in the delegate
  // call, when the file could still be read.
  EXPECT_NE(::access(recorder_->downloadPath.c_str(), F_OK), 0);
}

TEST_F(URLSessionTest, ADataTaskCanBecomeADownloadAndASuspendedTaskSendsNothing) {
  HTTPResponseScript script;
  script.body = std::string(30000, 'b');
  server_->setResponse("/become", script);
  recorder_->onResponse = [](auto, auto done) { done(Recorder::Disposition::BecomeDownload); };
  auto task = session_->dataTaskWithRequest(request("/become"));
  task->resume();
  ASSERT_TRUE(recorder_->waitForCompletion());
  EXPECT_FALSE(recorder_->error);
  EXPECT_EQ(recorder_->downloaded, script.body);
  EXPECT_EQ(recorder_->eventList(),
            (std::vector<std::string>{"response 200", "became download", "downloaded", "complete"}));
  // The completion is reported for the download task that took over, while the original data task
  // just ends in the completed state.
  EXPECT_NE(recorder_->completedTask.get(), task.get());
  EXPECT_EQ(task->state(), URLSessionTask::State::Completed);

  auto idle = session_->dataTaskWithRequest(request("/become"));
  // A new task starts out suspended, so the suspend() that follows asks for the state it is
  // already in.
  EXPECT_EQ(idle->state(), URLSessionTask::State::Suspended);
  idle->suspend();
  // The one request belongs to the first task; the idle one was never resumed.
  EXPECT_EQ(server_->requestCount(), 1u);
  idle->cancel();
}

TEST_F(URLSessionTest, ACancelledDownloadResumesFromItsResumeData) {
  HTTPResponseScript script;
  // The halves use different letters, so bytes taken from the wrong part of the file would change
  // the content.
  script.body = std::string(50000, 'r') + std::string(50000, 'R');
  // The resumed request sends this tag back in If-Range, which asks for the remaining bytes only
  // if the file is still the same.
  script.headers = {{"ETag", "\"v1\""}};
  script.honourRanges = true;
  // Sending 100000 bytes in steps of 10000 with pauses leaves time to cancel after the first 20000
  // have been written.
  script.slowChunkBytes = 10000;
  script.slowChunkDelay = 0.1;
  server_->setResponse("/big", script);

  auto task = session_->downloadTaskWithRequest(request("/big"));
  task->resume();
  ASSERT_TRUE(recorder_->waitFor([&] { return recorder_->written >= 20000; }));
  std::optional<Bytes> resumeData;
  bool handed = false;
  task->cancelByProducingResumeData([&](std::optional<Bytes> data) {
    // The two locals are guarded by the recorder's mutex, so that waitFor() can watch them.
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    resumeData = data;
    handed = true;
  });
  ASSERT_TRUE(recorder_->waitForCompletion());
  // The task's completion and this handler are separate calls, so both are awaited and no order
  // between them is assumed.
  ASSERT_TRUE(recorder_->waitFor([&] { return handed; }));
  ASSERT_TRUE(resumeData);
  EXPECT_EQ(recorder_->error->code(), kURLErrorCancelled);
  // The same kind of data is offered in the error's user info, for callers that learn of the end
  // through the delegate.
  EXPECT_TRUE(recorder_->error->userInfo().count(kURLSessionDownloadTaskResumeData));

  // Resume data is only ever trusted when it names a download of our own.
  std::string forged = resumeData->toString();
  // Swaps the slash in front of the file name, turning "/download-" into "/../etc/download-", so
  // the path inside the data leads out of its directory. The session must then return no task.
  forged.replace(forged.find("/download-"), 1, "/../etc/");
  EXPECT_FALSE(session_->downloadTaskWithResumeData(Bytes::fromString(forged)));

  // A new session continues the download, so the resume data has to be enough without the session
  // that produced it.
  Ref<Recorder> second(new Recorder());
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(), second,
                                                      nullptr);
  auto resumed = session->downloadTaskWithResumeData(*resumeData);
  ASSERT_TRUE(resumed);
  resumed->resume();
  ASSERT_TRUE(second->waitForCompletion(20));
  session->finishTasksAndInvalidate();
  EXPECT_FALSE(second->error);
  EXPECT_EQ(second->downloaded, script.body);
  auto last = server_->requests().back();
  ASSERT_TRUE(last.header("Range"));
  // A range that starts at 0 would fetch the whole file again, although at least 20000 bytes had
  // been written before the cancel.
  EXPECT_NE(*last.header("Range"), "bytes=0-");
  EXPECT_EQ(last.header("If-Range"), "\"v1\"");
  // With a start position of 0, rfind() tests for a prefix. The offset after it depends on when
  // the cancel took effect, so it is not compared.
  EXPECT_EQ(second->eventList().at(0).rfind("resumed at ", 0), 0u);
}

TEST_F(URLSessionTest, DataURLsAndCompletionHandlersNeedNoServer) {
  Outcome got =
      fetch(URLRequest::requestWithURL(URL::URLWithString("data:text/plain;charset=utf-8;base64,aGVsbG8=")), 5);
  ASSERT_TRUE(got.finished);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.data->toString(), "hello");
  EXPECT_EQ(got.response->MIMEType(), "text/plain");
  // The length of the decoded text, 5, and not of its 8 base64 characters.
  EXPECT_EQ(got.response->expectedContentLength(), 5);
  // The delegate hears nothing of a task with a completion handler.
  EXPECT_TRUE(recorder_->eventList().empty());
}

// However the body is framed (a Content-Length, chunks, a compressed stream
// whose Content-Length is not the body's, or no length at all), the handler
// gets every byte in order, once.
TEST_F(URLSessionTest, CompletionHandlersGetTheWholeBodyHoweverItIsFramed) {
  std::string text;
  // Counting numbers make the text differ along its whole length of about 3 MiB, so a missing,
  // doubled or misplaced piece cannot go unnoticed.
  for (int i = 0; text.size() < (3u << 20); ++i) text += std::to_string(i) + ";";
  struct Case {
    const char* path;
    bool chunked, gzip, omitContentLength;
    std::string method;
  } cases[] = {{"/length", false, false, false, "GET"},
               {"/chunks", true, false, false, "GET"},
               {"/gzip", false, true, false, "GET"},
               {"/close", false, false, true, "GET"},
               {"/head", false, false, false, "HEAD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HTTPResponseScript script;
    script.body = text;
    script.chunked = c.chunked;
    script.gzip = c.gzip;
    script.omitContentLength = c.omitContentLength;
    // Splits the body of 3 MiB into more than 30 chunks.
    if (c.chunked) script.slowChunkBytes = 100000;  // many chunks
    server_->setResponse(c.path, script);
    auto r = request(c.path);
    r->setHTTPMethod(c.method);
    Outcome got = fetch(r, 20);
    ASSERT_TRUE(got.finished);
    EXPECT_FALSE(got.error);
    // Data must be present for HEAD too, where it is empty; an unset value would fail here.
    ASSERT_TRUE(got.data);
    // Compares as a boolean and prints just the size, so a failure does not dump the whole text.
    EXPECT_TRUE(got.data->view() == (c.method == "HEAD" ? std::string() : text)) << got.data->size() << " bytes";
  }
}

// The announced length is the server's word: fewer bytes, more bytes (past
// the reservation) or none announced all come back whole and in order.
TEST(BodyAccumulatorTest, KeepsEveryByteWhateverLengthWasAnnounced) {
  const std::string text = "the quick brown fox";
  // The text has 19 bytes, so the values cover no announcement, zero, too few, exactly right and
  // too many.
  for (std::int64_t announced : {std::int64_t(-1), std::int64_t(0), std::int64_t(5), std::int64_t(19),
                                 std::int64_t(1000)}) {
    SCOPED_TRACE(announced);
    detail::BodyAccumulator body;
    body.expect(announced);
    // Pieces of 4 bytes leave a last one of 3. With 5 announced, the second piece already crosses
    // the announced length, so the overrun happens within one append.
    for (std::size_t at = 0; at < text.size(); at += 4) {
      const std::string piece = text.substr(at, 4);
      body.append(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    }
    EXPECT_EQ(body.take().toString(), text);
    EXPECT_TRUE(body.take().empty());  // taken means emptied
  }
  // Bodies large enough to be kept in huge pages: the length exact, and
  // announced far past what comes.
  std::string large((9u << 20) + 12345, '\0');
  // The pattern repeats every 26 bytes, which does not divide the 128 KiB piece size, so two
  // neighbouring pieces in the wrong order would not match.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
  for (std::int64_t announced : {std::int64_t(large.size()), std::int64_t(64) << 20}) {
    SCOPED_TRACE(announced);
    detail::BodyAccumulator body;
    body.expect(announced);
    // The 9 MiB make 72 full pieces, and the remaining 12345 bytes form a shorter last one, which
    // is why the size is capped below.
    for (std::size_t at = 0; at < large.size(); at += 128u << 10) {
      const std::size_t size = std::min<std::size_t>(128u << 10, large.size() - at);
      body.append(reinterpret_cast<const std::uint8_t*>(large.data() + at), size);
    }
    EXPECT_TRUE(body.take().view() == large);
  }
}

TEST_F(URLSessionTest, InvalidationWaitsForRunningTasksThenReleasesTheDelegate) {
  HTTPResponseScript slow;
  // Keeps the task running while the list is fetched and the invalidation is requested.
  slow.delayBeforeHeaders = 0.3;
  server_->setResponse("/slow", slow);
  auto task = session_->dataTaskWithRequest(request("/slow"));
  task->resume();
  bool listed = false;
  session_->getTasksWithCompletionHandler([&](auto data, auto uploads, auto downloads) {
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    listed = data.size() == 1 && uploads.empty() && downloads.empty();
    recorder_->changed.notify_all();
  });
  // Waited for before the invalidation, so the list is taken from a session that still accepts
  // tasks. The flag is set only if the running data task is the sole entry.
  ASSERT_TRUE(recorder_->waitFor([&] { return listed; }));
  WeakRef<Recorder> weak(recorder_);
  session_->finishTasksAndInvalidate();
  // From here on the session makes no new tasks and returns null, while the one already running is
  // allowed to finish.
  EXPECT_FALSE(session_->dataTaskWithRequest(request("/slow")));
  ASSERT_TRUE(recorder_->waitFor([&] { return recorder_->invalid; }));
  EXPECT_EQ(recorder_->eventList(), (std::vector<std::string>{"response 200", "complete", "invalid"}));
  // The session has let go of its delegate by the time the invalid event was seen.
  EXPECT_FALSE(session_->delegate());
  Ref<Recorder> keep = recorder_;
  // With the local copy cleared as well, the test holds no strong reference any more. TearDown
  // checks for a null recorder because of cases like this.
  recorder_ = nullptr;
  keep = nullptr;
  // The session's delegate queue may still hold the last call's block for a
  // moment; the delegate goes with it.
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weak.expired());
}

TEST_F(URLSessionTest, ABackgroundIdentifierReattachesToTheLiveSession) {
  auto config = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("qvt.test.background");
  Ref<Recorder> first(new Recorder());
  auto a = URLSession::sessionWithConfiguration(config, first, nullptr);
  Ref<Recorder> second(new Recorder());
  // The first session is still live, so the same identifier gives back the same object, now with
  // the new delegate in place of the old one.
  auto b = URLSession::sessionWithConfiguration(config, second, nullptr);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(b->delegate().get(), second.get());
  b->invalidateAndCancel();
  // The event arrives at the second recorder, since it replaced the first as the delegate.
  ASSERT_TRUE(second->waitFor([&] { return second->invalid; }));
  auto c = URLSession::sessionWithConfiguration(config, first, nullptr);
  // The old session is still held by the test, so its address cannot have been reused and the
  // comparison means a new object.
  EXPECT_NE(c.get(), a.get());
  c->invalidateAndCancel();
  ASSERT_TRUE(first->waitFor([&] { return first->invalid; }));
}

// The test server itself, checked with an independent client: the curl
// command.
TEST(LoopbackHTTPServerTest, SpeaksHTTPAsCurlExpects) {
  auto server = LoopbackHTTPServer::start();
  ASSERT_TRUE(server);
  HTTPResponseScript ranged;
  ranged.body = "0123456789";
  ranged.honourRanges = true;
  server->setResponse("/range", ranged);
  HTTPResponseScript zipped;
  zipped.body = std::string(1000, 'z');
  zipped.gzip = true;
  zipped.chunked = true;
  server->setResponse("/gz", zipped);
  server->setResponse("/moved", LoopbackHTTPServer::redirect(301, "/range"));
  server->setResponse("/echo", {});

  int status = 0;
  auto curl = [&](const std::string& args) {
    return testing_support::runCommand("curl -s --max-time 10 " + args, &status);
  };
  // Both ends of the range count, so 2-4 selects three characters.
  EXPECT_EQ(curl("-r 2-4 " + server->urlString("/range")), "234");
  EXPECT_EQ(curl("--compressed " + server->urlString("/gz")), zipped.body);
  EXPECT_EQ(curl("-L " + server->urlString("/moved")), "0123456789");
  curl("-H 'Transfer-Encoding: chunked' --data-binary 'chunked body' " + server->urlString("/echo"));
  EXPECT_EQ(status, 0);
  auto requests = server->requests();
  // Five and not four, because following /moved makes a second request to /range. The upload is
  // therefore entry 4.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=2-4");
  EXPECT_TRUE(requests[4].chunked);
  EXPECT_EQ(requests[4].body, "chunked body");
  // The text after the blank line is the body as framed on the wire: the size in hexadecimal,
  // where c stands for the 12 bytes of "chunked body", then the bytes, then the empty chunk that
  // ends it. The + 4 steps over the blank line itself.
  EXPECT_EQ(requests[4].rawBytes.substr(requests[4].rawBytes.find("\r\n\r\n") + 4), "c\r\nchunked body\r\n0\r\n\r\n");
}

TEST(URLSessionIPv6Test, ServesOverTheIPv6Loopback) {
  auto server = LoopbackHTTPServer::start({.ipv6 = true, .tls = std::nullopt});
  // A machine without an IPv6 loopback skips the test instead of failing it.
  if (!server) GTEST_SKIP() << "no IPv6 loopback here";
  // This test runs without the fixture, so it allows plain HTTP itself and clears the bundle again
  // at the end.
  Dictionary security{{kAllowsArbitraryLoadsKey, true}};
  Bundle::setMainBundle(Bundle::bundleWithInfoDictionary("/tmp/t.app", {{kAppTransportSecurityKey, Value(security)}}));
  HTTPResponseScript script;
  script.body = "six";
  server->setResponse("/v6", script);
  Ref<Recorder> recorder(new Recorder());
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                      recorder, nullptr);
  session->dataTaskWithURL(URL::URLWithString(server->urlString("/v6")))->resume();
  ASSERT_TRUE(recorder->waitForCompletion());
  session->finishTasksAndInvalidate();
  EXPECT_FALSE(recorder->error);
  EXPECT_EQ(recorder->body, "six");
  Bundle::setMainBundle(nullptr);
}

// ---- TLS ----

class URLSessionTLSTest : public ::testing::Test {
 protected:
  // The trust list belongs to the whole process. It is emptied before the test authority is added,
  // so nothing an earlier test left there can make a chain pass.
  void SetUp() override {
    certs_ = testing_support::TestCertificates::shared();
    ASSERT_TRUE(certs_) << "the openssl command could not make test certificates";
    ServerTrust::removeAllSystemTrustedCertificates();
    ASSERT_TRUE(ServerTrust::addSystemTrustedCertificate(Bytes::fromString(certs_->caCertificatePEM())));
  }
  void TearDown() override { ServerTrust::removeAllSystemTrustedCertificates(); }

  // Returns null when the server cannot start, so callers assert on the result before using it.
  // The page is installed here, and tests compare bodies with its text.
  std::unique_ptr<LoopbackHTTPServer> serve(const std::string& cert, const std::string& key, int maxVersion = 0) {
    LoopbackHTTPServer::Options options;
    options.tls = LoopbackHTTPServer::TLSOptions{cert, key, maxVersion};
    auto server = LoopbackHTTPServer::start(options);
    HTTPResponseScript script;
    script.body = "secret page";
    if (server) server->setResponse("/", script);
    return server;
  }

  // Fetches "/" and answers the recorder.
  Ref<Recorder> fetch(LoopbackHTTPServer& server, const std::string& host, Ref<Recorder> recorder,
                      TLSProtocolVersion minimum = TLSProtocolVersion::Unset) {
    auto config = URLSessionConfiguration::ephemeralSessionConfiguration();
    // Set before the session is created from the configuration.
    config->setTLSMinimumSupportedProtocol(minimum);
    auto session = URLSession::sessionWithConfiguration(config, recorder, nullptr);
    session->dataTaskWithURL(URL::URLWithString(server.urlStringWithHost(host, "/")))->resume();
    EXPECT_TRUE(recorder->waitForCompletion());
    session->finishTasksAndInvalidate();
    // Handing the recorder back lets a caller pass in a temporary and still read its result.
    return recorder;
  }

  // A delegate that answers only data calls: trust is judged by the layer.
  class NoChallenge : public Object,
                      public URLSessionDataDelegateDidReceiveData,
                      public URLSessionTaskDelegateDidComplete {
   public:
    void didReceiveData(const Ref<URLSession>&, const Ref<URLSessionDataTask>&, const Bytes& d) override {
      std::lock_guard<std::mutex> lock(mutex);
      body += d.toString();
    }
    void didCompleteWithError(const Ref<URLSession>&, const Ref<URLSessionTask>&,
                              const std::optional<Error>& e) override {
      std::lock_guard<std::mutex> lock(mutex);
      error = e;
      done = true;
      cv.notify_all();
    }
    // The flag is not lowered here; a test that uses one delegate for several tasks has to reset
    // it before the next one.
    bool wait() {
      std::unique_lock<std::mutex> lock(mutex);
      return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::string body;
    std::optional<Error> error;
    bool done = false;
  };

  // Returns the error and hands the body back through the pointer, which must not be null. A
  // failed transfer overwrites the caller's string as well.
  std::optional<Error> fetchWithoutChallenge(LoopbackHTTPServer& server, const std::string& host, std::string* body) {
    Ref<NoChallenge> delegate(new NoChallenge());
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                        delegate, nullptr);
    session->dataTaskWithURL(URL::URLWithString(server.urlStringWithHost(host, "/")))->resume();
    EXPECT_TRUE(delegate->wait());
    session->finishTasksAndInvalidate();
    *body = delegate->body;
    return delegate->error;
  }

  // Refers to the shared certificates and is not deleted here.
  const testing_support::TestCertificates* certs_ = nullptr;
};

// No delegate method takes challenges in this test, so the verdict is the layer's own. The trusted
// certificate has to pass both by host name and by address.
TEST_F(URLSessionTLSTest, OnlyAVerifiedChainAndHostPassWithoutTheDelegate) {
  auto trusted = serve(certs_->trustedCertificateFile, certs_->trustedKeyFile);
  auto untrusted = serve(certs_->untrustedCertificateFile, certs_->untrustedKeyFile);
  auto mismatched = serve(certs_->mismatchedCertificateFile, certs_->mismatchedKeyFile);
  ASSERT_TRUE(trusted && untrusted && mismatched);
  struct Case {
    const char* name;
    LoopbackHTTPServer* server;
    std::string host;
    bool ok;
  };
  for (const Case& c : {Case{"trusted by name", trusted.get(), "localhost", true},
                        Case{"trusted by address", trusted.get(), "127.0.0.1", true},
                        Case{"self-signed", untrusted.get(), "localhost", false},
                        Case{"wrong host", mismatched.get(), "localhost", false}}) {
    SCOPED_TRACE(c.name);
    std::string body;
    auto error = fetchWithoutChallenge(*c.server, c.host, &body);
    if (c.ok) {
      EXPECT_FALSE(error);
      EXPECT_EQ(body, "secret page");
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), kURLErrorSecureConnectionFailed);
      EXPECT_EQ(c.server->requestCount(), 0u);  // not a byte of the request went out
    }
  }
}

// Runs three answers against one server: default handling, cancelling and accepting. The server's
// request count ties them together, since it may rise only for the last.
TEST_F(URLSessionTLSTest, TheDelegateJudgesTheTrustBeforeTheRequestLeaves) {
  auto untrusted = serve(certs_->untrustedCertificateFile, certs_->untrustedKeyFile);
  ASSERT_TRUE(untrusted);

  // Default handling keeps the refusal.
  auto refused = fetch(*untrusted, "localhost", Ref<Recorder>(new Recorder()));
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code(), kURLErrorSecureConnectionFailed);
  EXPECT_EQ(untrusted->requestCount(), 0u);

  // Cancelling the challenge cancels the task.
  Ref<Recorder> cancelling(new Recorder());
  cancelling->onChallenge = [](auto, auto done) {
    done(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, nullptr);
  };
  fetch(*untrusted, "localhost", cancelling);
  // The cancelled challenge gives the code of a cancelled task, which tells it apart from the
  // refusal above.
  EXPECT_EQ(cancelling->error->code(), kURLErrorCancelled);

  // Accepting with a trust credential (late, from another thread) lets it through.
  Ref<Recorder> accepting(new Recorder());
  std::thread answer;
  std::string seenHost;
  accepting->onChallenge = [&](Ref<URLAuthenticationChallenge> c, auto done) {
    // Captured by the thread along with the callback, so the trust object is still there for the
    // late answer.
    auto trust = c->protectionSpace()->serverTrust();
    seenHost = trust ? trust->host() : "";
    answer = std::thread([done, trust] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      done(URLSessionAuthChallengeDisposition::UseCredential, URLCredential::credentialForTrust(trust));
    });
  };
  fetch(*untrusted, "localhost", accepting);
  answer.join();
  EXPECT_FALSE(accepting->error);
  EXPECT_EQ(accepting->body, "secret page");
  EXPECT_EQ(seenHost, "localhost");
  EXPECT_EQ(accepting->eventList().at(0), std::string("challenge ") + kURLAuthenticationMethodServerTrust);
  // Three connections were tried, but only the accepted one went on to send a request.
  EXPECT_EQ(untrusted->requestCount(), 1u);
}

TEST_F(URLSessionTLSTest, PlainHTTPTransfersBeforeItLeaveEveryTLSPeerToBeJudged) {
  // This fixture does not allow plain HTTP by itself, and the test mixes it with TLS in one
  // session.
  Bundle::setMainBundle(Bundle::bundleWithInfoDictionary(
      "/tmp/urlsession-test.app", {{kAppTransportSecurityKey, Value(Dictionary{{kAllowsArbitraryLoadsKey, true}})}}));
  auto plain = LoopbackHTTPServer::start();
  auto untrusted = serve(certs_->untrustedCertificateFile, certs_->untrustedKeyFile);
  auto trusted = serve(certs_->trustedCertificateFile, certs_->trustedKeyFile);
  ASSERT_TRUE(plain && untrusted && trusted);
  HTTPResponseScript script;
  script.body = "plain page";
  plain->setResponse("/", script);
  Ref<Recorder> recorder(new Recorder());
  auto session =
      URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(), recorder, nullptr);
  struct Step {
    LoopbackHTTPServer* server;
    std::string url;
  };
  // Each TLS server comes right after a plain transfer on the same session, so a setting left over
  // from plain HTTP would show up as a challenge that is missing.
  const Step steps[] = {{plain.get(), plain->urlString("/")},
                        {plain.get(), plain->urlString("/")},
                        {untrusted.get(), untrusted->urlStringWithHost("localhost", "/")},
                        {plain.get(), plain->urlString("/")},
                        {trusted.get(), trusted->urlStringWithHost("localhost", "/")}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.url);
    {
      // One recorder serves all the steps, so the previous result is wiped before the next task
      // starts; otherwise the wait would end on the old flag.
      std::lock_guard<std::mutex> lock(recorder->mutex);
      recorder->events.clear();
      recorder->body.clear();
      recorder->error.reset();
      recorder->completed = false;
    }
    session->dataTaskWithURL(URL::URLWithString(step.url))->resume();
    ASSERT_TRUE(recorder->waitForCompletion());
    if (step.server == plain.get()) {
      EXPECT_FALSE(recorder->error);
      EXPECT_EQ(recorder->body, "plain page");
      continue;
    }
    // The delegate is asked about the peer before a byte of the request leaves.
    EXPECT_EQ(recorder->eventList().at(0), std::string("challenge ") + kURLAuthenticationMethodServerTrust);
    if (step.server == untrusted.get()) {
      ASSERT_TRUE(recorder->error);
      EXPECT_EQ(recorder->error->code(), kURLErrorSecureConnectionFailed);
    } else {
      EXPECT_FALSE(recorder->error);
      EXPECT_EQ(recorder->body, "secret page");
    }
  }
  // The untrusted server received no request at all, the trusted one a single request, and the
  // plain one those of its three steps.
  EXPECT_EQ(untrusted->requestCount(), 0u);
  EXPECT_EQ(trusted->requestCount(), 1u);
  EXPECT_EQ(plain->requestCount(), 3u);
  session->finishTasksAndInvalidate();
  Bundle::setMainBundle(nullptr);
}

// Each new TLS connection's peer is verified afresh: once the server's chain
// no longer verifies, the session's next connection to it is refused, though
// an earlier one to the same server succeeded (no TLS session of that one is
// resumed past the check).
TEST_F(URLSessionTLSTest, ANewConnectionToAServerReachedBeforeIsVerifiedAgain) {
  auto server = serve(certs_->trustedCertificateFile, certs_->trustedKeyFile);
  ASSERT_TRUE(server);
  HTTPResponseScript script;
  script.body = "secret page";
  script.closeConnection = true;  // so that the next request needs a new connection
  server->setResponse("/", script);
  Ref<NoChallenge> delegate(new NoChallenge());
  auto session =
      URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(), delegate, nullptr);
  // Works like the fixture's helper of that name but keeps one session and delegate for both
  // calls, since the test is about the second connection of a single session. That is why the old
  // result has to be cleared first.
  auto fetch = [&] {
    {
      std::lock_guard<std::mutex> lock(delegate->mutex);
      delegate->done = false;
      delegate->error.reset();
      delegate->body.clear();
    }
    session->dataTaskWithURL(URL::URLWithString(server->urlStringWithHost("localhost", "/")))->resume();
    EXPECT_TRUE(delegate->wait());
    std::lock_guard<std::mutex> lock(delegate->mutex);
    return delegate->error;
  };
  EXPECT_FALSE(fetch());
  EXPECT_EQ(delegate->body, "secret page");
  // Breaks the chain from the client's side: the server and its certificate stay as they were.
  ServerTrust::removeAllSystemTrustedCertificates();
  const std::optional<Error> refused = fetch();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), kURLErrorSecureConnectionFailed);
  // The body was cleared before the second fetch, so an empty string means that nothing was
  // delivered.
  EXPECT_EQ(delegate->body, "");
  session->finishTasksAndInvalidate();
}

TEST_F(URLSessionTLSTest, ATrustedPeerPassesTheDelegatesDefaultHandlingAndTheMinimumTLSVersionHolds) {
  // The server goes no further than TLS 1.2, which the first two fetches accept because they set
  // no minimum.
  auto old = serve(certs_->trustedCertificateFile, certs_->trustedKeyFile, TLS1_2_VERSION);
  ASSERT_TRUE(old);
  std::string body;
  EXPECT_FALSE(fetchWithoutChallenge(*old, "localhost", &body));
  // A delegate that answers challenges is asked even for a trusted peer;
  // default handling then accepts it.
  auto judged = fetch(*old, "localhost", Ref<Recorder>(new Recorder()));
  EXPECT_FALSE(judged->error);
  EXPECT_EQ(judged->body, "secret page");
  EXPECT_EQ(judged->eventList().at(0), std::string("challenge ") + kURLAuthenticationMethodServerTrust);
  // A client that demands TLS 1.3 and a server capped at 1.2 have no version in common. The
  // handshake fails although the certificate is trusted, and the error code is the same as for a
  // rejected chain.
  auto refused = fetch(*old, "localhost", Ref<Recorder>(new Recorder()), TLSProtocolVersion::TLS13);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code(), kURLErrorSecureConnectionFailed);
}

}  // namespace
}  // namespace platform
