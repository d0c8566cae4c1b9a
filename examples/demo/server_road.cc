/*
 * Runs a client's start-up twice over one state directory, to show that the user cookie the map
 * service gives the first run is saved and then used by the second. showServerConnection drives
 * it: it starts the service, calls walkTheRoad in this process, then forks and executes the same
 * program, whose runServerConnectionSecondRunIfAsked calls walkTheRoad again. The two processes
 * share only the directory and the service's address, passed as arguments. walkTheRoad judges its
 * own request, while the contents of the batches are judged in the parent, from the summaries the
 * service keeps.
 */
#include "examples/demo/server_road.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/clock.h"
#include "platform/bundle.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "protobuf/schemas/vdwuserevent3request.pb.h"
#include "server/client_state.h"
#include "server/connection.h"
#include "server/protobuffer_request.h"
#include "server/python_map_service_test_support.h"
#include "testing/temp_dir.h"

namespace demo {

namespace {

// Written into the child's arguments by showServerConnection and compared in
// runServerConnectionSecondRunIfAsked, so both sides must use this one constant.
constexpr const char* kSecondRunFlag = "--server-road-second-run";
constexpr const char* kStateSuite = "com.example.demo.state";
// Both the cookie the service is told to hand out and the value both runs are checked against.
constexpr std::uint64_t kServiceCookie = 31337;

// Returns false whatever the message, so a bool function can report and leave in one statement, as
// in return failed("fork").
bool failed(const std::string& what) {
  std::printf("demo: FAILED: %s\n", what.c_str());
  std::fflush(stdout);
  return false;
}

// Runs the main run loop instead of blocking, so handlers queued on the main queue can run during
// the wait. A false result means the time ran out before the condition held.
bool waitFor(const std::function<bool()>& done, double seconds = 20) {
  return platform::RunLoop::main()->runUntil(done, seconds);
}

// The start-up order of an SDK, one line per service made, then one request
// sent and its batch read. `run` names the run in the lines.
bool walkTheRoad(const std::string& serverURL, const std::string& stateDirectory, const char* run,
                 std::uint64_t* cookieAfter) {
  // Set before the client state opens its suite below, since the second process can find the saved
  // cookie only if both runs keep their state in this directory.
  platform::UserDefaults::setStorageDirectory(stateDirectory, /*persistent=*/true);
  auto clock = QVTSystemClock::create();
  std::printf("demo: [%s] 1. clock made\n", run);
  const std::string userAgent = QVTZOMAConnection::userAgentForBundle(platform::Bundle::mainBundle(), "QVTDemo/1.0");
  auto service = QVTZOMAConnection::fetcherServiceWithUserAgent(userAgent);
  service->setAllowLocalhostRequest(true);  // the map service runs on this machine
  std::printf("demo: [%s] 2. fetcher service made, user agent \"%s\"\n", run, userAgent.c_str());
  auto description = QVTZOMAClientDescription::initWithLanguages({"en"}, 0, "demo-channel", "1.0", "core-1.0",
                                                                 std::nullopt, false);
  if (!description) return failed("no client description");
  std::printf("demo: [%s] 3. client description made: %s, %s, software %s\n", run, description->firstLanguage().c_str(),
              description->platformID().c_str(), description->softwareVersion().c_str());
  auto state = QVTZOMAClientState::initWithDefaults(platform::UserDefaults::initWithSuiteName(kStateSuite));
  std::printf("demo: [%s] 4. client state made over %s: stored user cookie %llu\n", run, stateDirectory.c_str(),
              static_cast<unsigned long long>(state->userCookie()));
  auto connection = QVTZOMAConnection::initWithServerURL(platform::URL::URLWithString(serverURL), description, state,
                                                         service, clock);
  if (!connection) return failed("no connection");
  std::printf("demo: [%s] 5. server connection made for %s, batch size %llu\n", run, serverURL.c_str(),
              static_cast<unsigned long long>(connection->batchSize()));

  // Counts batches for the final check. The observer is added before the request is sent, so the
  // first start is not missed, and it holds this local by reference, so it has to be removed
  // before the function returns.
  int starts = 0;
  auto observer = platform::NotificationCenter::defaultCenter()->addObserver(
      QVTx_kZOMAConnectionStartingSendNotification, connection.get(), nullptr, [&](const platform::Notification&) {
        ++starts;
        std::printf("demo: [%s] a batch starts\n", run);
      });
  // Every reply a protocol-buffer request reads, as it is read.
  QVTZOMAProtobufferRequest::addResponseHookWithID(
      "demo", [run](QVTZOMAProtobufferRequest* request, platform::Ref<QVTx_PBGeneratedMessage>* response,
                    std::optional<platform::Error>* error) {
        std::printf("demo: [%s] reply to request %d read: %s\n", run, request->requestID(),
                    *error ? (*error)->description().c_str() : (*response ? "a message" : "nothing"));
      });

  // Two variables are needed because an empty outcome means either success or no answer yet;
  // handled tells them apart.
  bool handled = false;
  std::optional<platform::Error> outcome;
  auto request = QVTZOMAProtobufferRequest::requestWithID(
      145, QVTx_VDWUserEvent3RequestProto::message(), QVTx_VDWUserEvent3ResponseProto::messageClass(),
      platform::DispatchQueue::main(),
      [&](platform::Ref<QVTx_PBGeneratedMessage>, std::optional<platform::Error> error) {
        handled = true;
        outcome = std::move(error);
      });
  connection->sendRequest(request);
  std::printf("demo: [%s] request 145 sent\n", run);
  // The request's handler runs on the main queue, so this thread has to keep its run loop turning.
  // The connection is asked only once the handler has run, and with a timeout of 0 so that the
  // check itself does not hold up the loop.
  const bool done = waitFor([&] { return handled && connection->waitOnCurrentStreamingConnectionsWithTimeout(0); });
  // The hook, the observer and the fetchers are dealt with before the result is looked at, so a
  // timeout or a failed request goes through the same clean-up as a success.
  QVTZOMAProtobufferRequest::removeResponseHookWithID("demo");
  platform::NotificationCenter::defaultCenter()->removeObserver(observer);
  service->stopAllFetchers();
  // Tested before outcome, which is also empty when no answer came.
  if (!done) return failed("the batch did not finish in time");
  if (outcome) return failed("request 145 failed: " + outcome->description());
  std::printf("demo: [%s] request 145 handled on the main queue; client state now: cookie %llu, cohort %s\n", run,
              static_cast<unsigned long long>(state->userCookie()), state->clientCohort().value_or("(none)").c_str());
  *cookieAfter = state->userCookie();
  // A second batch makes the run fail even though the request succeeded. No FAILED line is printed
  // for this case.
  return starts == 1;
}

// Reads one value from a summary of space-separated key=value pairs, or gives an empty string when
// the key is absent. The space put before both line and key makes the key match only at the start
// of a pair. With "version=1 cookie=0" and cookie, the match is at 10 in the padded text and the
// needle has 8 characters, so the value starts at 10 + 8 - 1 = 17 in the line itself. For the last
// pair find gives npos, and substr stops at the end of the line.
std::string field(const std::string& line, const std::string& key) {
  const std::string needle = " " + key + "=";
  const std::size_t at = (" " + line).find(needle);
  if (at == std::string::npos) return "";
  const std::size_t start = at + needle.size() - 1;
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace

bool showServerConnection(const char* self) {
  std::printf("\ndemo: == the server connection against the Python map service ==\n");
  auto map = qvt_testing::PythonMapService::start();
  if (!map) return failed("the Python map service did not start");
  std::printf("demo: map service listening at %s\n", map->urlString().c_str());
  map->setPlan("[{\"cookie\": " + std::to_string(kServiceCookie) +
               ", \"client_properties\": {\"cohort\": \"demo-cohort\", \"legal_country\": \"CH\"}}]");
  testing_support::ScopedTempDir stateDirectory;

  std::uint64_t cookie = 0;
  bool ok = walkTheRoad(map->urlString(), stateDirectory.path(), "first run", &cookie);
  // Undoes the setting walkTheRoad made, on failure too, before the temporary directory goes away
  // with this function's scope.
  platform::UserDefaults::setStorageDirectory(std::nullopt, /*persistent=*/false);
  if (!ok) return false;
  auto lines = map->summaries();
  if (lines.size() != 1) return failed("the map service saw no batch");
  std::printf("demo: the first batch carried: version %s, cookie %s, requests %s (15 asks for a cookie, 62 the client"
              " properties)\n",
              field(lines[0], "version").c_str(), field(lines[0], "cookie").c_str(), field(lines[0], "ids").c_str());
  // The directory starts out empty, so the first batch has to carry cookie 0 and ask for one. Only
  // 145 was sent by walkTheRoad; 15 and 62 come ahead of it in the same batch.
  if (field(lines[0], "cookie") != "0" || field(lines[0], "ids") != "15,62,145") return failed("unexpected first batch");
  if (cookie != kServiceCookie) return failed("the user cookie was not saved");
  std::printf("demo: user cookie %llu saved (signed record in the state directory)\n",
              static_cast<unsigned long long>(cookie));

  // A second process over the same state directory.
  std::printf("demo: running a second process over the same state directory\n");
  // The child writes to the same stdout, so text still buffered here could otherwise appear after
  // the child's lines.
  std::fflush(stdout);
  // Everything the child needs is made before the fork: between fork and
  // exec it may not allocate, since another thread may have held the heap's
  // lock at the fork, and the child would wait for it forever.
  const std::string directory = stateDirectory.path();
  const std::string url = map->urlString();
  pid_t pid = fork();
  if (pid < 0) return failed("fork");
  if (pid == 0) {
    // These strings become argv[0] to argv[3], the four arguments the second run tests for, with
    // the directory before the URL. execl does not search PATH, so self must be a usable path, and
    // the list must end in a null of pointer type because the arguments are variadic.
    execl(self, self, kSecondRunFlag, directory.c_str(), url.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves without running exit handlers or flushing the
    // stdio buffers copied from the parent, and the non-zero code makes the parent report a failed
    // run.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit code has a meaning only after a normal exit, so that is tested first; a child ended
  // by a signal also counts as failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed("the second run failed");
  // The summaries add up over both runs: the first batch is still at index 0 and the child's is at
  // index 1.
  lines = map->summaries();
  if (lines.size() != 2) return failed("the second run sent no batch");
  std::printf("demo: the second run's batch carried: cookie %s, requests %s (the stored cookie reused, no 15)\n",
              field(lines[1], "cookie").c_str(), field(lines[1], "ids").c_str());
  return field(lines[1], "cookie") == std::to_string(kServiceCookie) && field(lines[1], "ids") == "62,145";
}

// Meant to be called before the program's normal work, as -1 tells the caller to carry on. The
// directory is argv[2] and the URL argv[3], the reverse of walkTheRoad's parameters. The cookie is
// compared only after a successful walk, because a failed one may leave it at 0.
int runServerConnectionSecondRunIfAsked(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], kSecondRunFlag) != 0) return -1;
  std::uint64_t cookie = 0;
  const bool ok = walkTheRoad(argv[3], argv[2], "second run", &cookie) && cookie == kServiceCookie;
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace demo
