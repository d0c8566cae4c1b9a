/*
 * Starts the client parameters twice over one file and checks that only the first start asks the
 * service for them. The first start has no saved file, so it sends request 75, applies the planned
 * switches and saves the result; the second gets the same path and must find location sharing on
 * without another request. Both starts share one connection and one notification observer.
 * Handlers run while waitFor turns the main run loop, so each asynchronous step is followed by a
 * bounded wait.
 */
#include "examples/demo/client_parameters_step.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/file_io_queue.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "server/client_parameters.h"
#include "server/connection.h"
#include "server/python_map_service_test_support.h"
#include "testing/temp_dir.h"

namespace demo {

namespace {

// The result is false in every case, so a caller can print the reason and give up in one return
// statement.
bool failed(const std::string& what) {
  std::printf("demo: FAILED: %s\n", what.c_str());
  return false;
}

// Blocking the thread in another way would keep the main run loop from delivering the very
// handlers being waited for.
bool waitFor(const std::function<bool()>& done, double seconds = 20) {
  return platform::RunLoop::main()->runUntil(done, seconds);
}

const char* onOff(bool value) { return value ? "on" : "off"; }

// Request 75s the service has decoded so far.
std::size_t requests75(const qvt_testing::PythonMapService& map) {
  std::size_t n = 0;
  // The comparison adds 1 for a log line that contains the text and 0 otherwise, so a line counts
  // once however often the text occurs in it.
  for (const std::string& line : map.log()) n += line.find("\"id\": 75") != std::string::npos;
  return n;
}

// One start of the client parameters over `path`; true once its start-up
// handler said it is ready.
bool startOnce(const platform::Ref<QVTZOMAConnection>& connection, const std::string& path, const char* run,
               platform::Ref<QVTClientParameters>* parameters) {
  *parameters = QVTClientParameters::initWithConnection(connection, path, QVTSystemClock::create());
  bool called = false;
  std::optional<platform::Error> error;
  (*parameters)->startWithCompletionHandler([&](std::optional<platform::Error> e) {
    called = true;
    error = std::move(e);
  });
  if (!waitFor([&] { return called; })) return failed(std::string(run) + ": the start-up handler was not called");
  if (error) return failed(std::string(run) + ": the start-up handler got " + error->description());
  std::printf("demo: [%s] start-up handler called once, no error; parameters fresh: %s\n", run,
              (*parameters)->areParamsFresh() ? "yes" : "no");
  return true;
}

}  // namespace

bool showClientParameters() {
  std::printf("\ndemo: == the client parameters against the Python map service ==\n");
  auto map = qvt_testing::PythonMapService::start();
  if (!map) return failed("the Python map service did not start");
  // The service answers request 75 with the groups asked for; these carry
  // hashes (so they count as changed) and two feature switches.
  map->setPlan(R"([{"client_parameters": {"hashes": {"2": 1001, "3": 1002, "16": 1003},
                                          "switches": {"bicycling": false, "location_sharing": true}}}])");
  testing_support::ScopedTempDir directory;
  const std::string path = directory.file("client_parameters.pb");

  auto service = QVTx_PLWSessionFetcherService::service();
  service->setAllowLocalhostRequest(true);  // the map service runs on this machine
  auto connection = QVTZOMAConnection::initWithServerURL(
      map->url(), QVTZOMAClientDescription::initWithLanguages({"en"}, 0, "demo-channel"),
      QVTZOMAClientState::initWithDefaults(platform::UserDefaults::inMemoryUserDefaults()), service,
      QVTSystemClock::create());
  if (!connection) return failed("no connection");

  const char* run = "first start";
  int posts = 0;  // in this run
  // The observer holds run and posts by reference, so the new values set before the second start
  // show up in its output. It must be removed before these locals go away.
  auto observer = platform::NotificationCenter::defaultCenter()->addObserver(
      kQVTClientParametersUpdated, nullptr, nullptr, [&run, &posts](const platform::Notification& n) {
        std::string groups;
        for (const auto& entry : n.userInfo) groups += (groups.empty() ? "" : ", ") + entry.first;
        std::printf("demo: [%s] %s posted for groups {%s} (%s)\n", run, kQVTClientParametersUpdated, groups.c_str(),
                    posts++ == 0 ? "at start, the groups held" : "after the reply, the groups that changed");
      });

  platform::Ref<QVTClientParameters> parameters;
  bool ok = startOnce(connection, path, run, &parameters);
  if (ok) {
    auto features = parameters->enableFeaturesParams();
    std::printf("demo: [%s] switches: bicycling %s, location sharing %s, i-am-here %s (its default)\n", run,
                onOff(features->bicycling()), onOff(features->locationSharing()), onOff(features->iAmHere()));
    // Saving goes through the file queue, so the file is looked for only once that queue has
    // drained, within 10 seconds.
    ok = QVTWaitForFileIOQueueWithTimeout(10) && platform::FileManager::defaultManager()->fileExistsAtPath(path);
    std::printf("demo: [%s] requests 75 the service decoded: %zu; parameters saved: %s\n", run, requests75(*map),
                ok ? "yes" : "no");
    // Both switches must match the plan, bicycling off and location sharing on, and the service
    // must have seen exactly one request.
    ok = ok && !features->bicycling() && features->locationSharing() && requests75(*map) == 1;
  }

  if (ok) {
    run = "second start";
    posts = 0;
    // Releases the first object before the second is made, so that the second start has to work
    // from the saved file.
    parameters = nullptr;
    ok = startOnce(connection, path, run, &parameters);
    // A request that is not sent gives no event to wait for. The run loop therefore turns for
    // another 0.3 seconds, giving an unwanted request time to reach the service before the count
    // is read.
    bool later = false;
    platform::DispatchQueue::main()->after(0.3, [&] { later = true; });
    ok = ok && waitFor([&] { return later; });
    std::printf("demo: [%s] requests 75 the service decoded: still %zu (the saved file is fresh: nothing sent)\n", run,
                requests75(*map));
    ok = ok && requests75(*map) == 1 && parameters->enableFeaturesParams()->locationSharing();
  }

  parameters = nullptr;
  // The zero timeout makes each call a quick poll, leaving the run loop free to finish open
  // streams between polls.
  waitFor([&] { return connection->waitOnCurrentStreamingConnectionsWithTimeout(0); });
  service->stopAllFetchers();
  platform::NotificationCenter::defaultCenter()->removeObserver(observer);
  return ok;
}

}  // namespace demo
