// The library's main road, as a new user first meets it, against a server
// the demo starts on loopback. Each step prints what it did; the demo exits
// 0 when every step worked and 1 when one did not.
//
//   1. diagnostics and device facts
//   2. a fetch through the session fetcher (over the platform URL session)
//   3. a batch-like body in the big-endian data streams, with a request
//      object writing and reading its own bytes, sent and echoed back
//   4. a generated message, built through its typed accessors, sent in its
//      wire form, and the server's reply message parsed
//   5. a gzip body and the web-safe base64 text of it, sent and inflated
//   6. a blob stored and loaded in the object data cache
//   7. the SDK update check
//   8. event logs written to files, flushed, and counted by the service
//   9. user events logged and sent through the server connection, and the
//      service's decoded view of them
//  10. the client parameters: a fresh start fetches them from the map
//      service and saves them; a second start over the file sends nothing
//  11. server resources: a PNG from the network, the same URL from memory,
//      from disk after a restart, and one icon composed of two layers
//
// Every wait is bounded and everything on disk lives in a private temporary
// directory that goes away at the end.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "examples/demo/client_parameters_step.h"
#include "examples/demo/server_resources_step.h"
#include "examples/demo/server_road.h"
#include "base/cache_storage.h"
#include "base/device_facts.h"
#include "base/diagnostics.h"
#include "base/locale_app_groups.h"
#include "base/object_data_cache.h"
#include "base/sdk_identity.h"
#include "base/string_encoding.h"
#include "base/value_helpers.h"
#include "base/zlib_data.h"
#include "platform/bundle.h"
#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/console.h"
#include "platform/device.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "platform/server_trust.h"
#include "platform/url.h"
#include "platform/url_session.h"
#include "platform/user_defaults.h"
#include "protobuf/runtime/text_format.h"
#include "protobuf/schemas/vdwclientparameters.pb.h"
#include "protobuf/schemas/vdwuserevent3request.pb.h"
#include "server/client_state.h"
#include "server/connection.h"
#include "server/connection_request.h"
#include "server/data_stream.h"
#include "server/python_map_service_test_support.h"
#include "server/update_check.h"
#include "testing/certificates.h"
#include "testing/loopback_http_server.h"
#include "telemetry/event_log_uploader.h"
#include "telemetry/user_event_logger.h"
#include "testing/temp_dir.h"
#include "transport/fetcher_service.h"
#include "transport/session_fetcher.h"

namespace {

using platform::Bytes;
using platform::Error;
using platform::Ref;

// No single wait of the demo takes longer than this.
constexpr double kWaitSeconds = 10.0;

void step(const char* what) { std::printf("\ndemo: == %s ==\n", what); }

bool failed(const std::string& what) {
  std::printf("demo: FAILED: %s\n", what.c_str());
  return false;
}

// Completions arrive on the main queue; the demo's thread is the main thread
// and runs the main run loop until they did (or the time is up).
bool waitFor(const std::function<bool()>& done) { return platform::RunLoop::main()->runUntil(done, kWaitSeconds); }

// ---- The loopback server ----

// Stands in for the map service: "/hello" answers a greeting, "/echo"
// answers the request's body with the request's content type, and
// "/parameters" answers a client-parameters request with one parameter group
// for each group asked for.
std::unique_ptr<testing_support::LoopbackHTTPServer> startLoopbackServer() {
  auto server = testing_support::LoopbackHTTPServer::start();
  if (!server) return nullptr;
  server->setResponse("/hello", {.status = 200,
                                 .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                                 .body = "Hello from the loopback server."});
  server->setHandler("/echo", [](const testing_support::HTTPRequestRecord& request) {
    testing_support::HTTPResponseScript reply{.status = 200, .body = request.body};
    reply.headers.emplace_back("Content-Type", request.header("Content-Type").value_or("application/octet-stream"));
    return reply;
  });
  server->setHandler("/parameters", [](const testing_support::HTTPRequestRecord& request) {
    Error error;
    auto asked = QVTx_VDWClientParametersRequestProto::parseFromData(Bytes::fromString(request.body), &error);
    if (!asked) return testing_support::HTTPResponseScript{.status = 400, .body = error.description()};
    auto answer = QVTx_VDWClientParametersResponseProto::message();
    for (std::uint64_t i = 0; i < QVTx_PBArrayCount(asked->parameterGroupArray()); ++i) {
      auto* wanted = static_cast<QVTx_VDWParameterGroupProto*>(asked->parameterGroupArray()->objectAtIndex(i));
      auto group = QVTx_VDWParameterGroupProto::message();
      group->setType(wanted->type());
      group->setHash_p(wanted->hash_p() + 1);  // "changed since the client's copy"
      answer->parameterGroupArray()->addObject(group.get());
    }
    return testing_support::HTTPResponseScript{
        .status = 200, .headers = {{"Content-Type", "application/x-protobuf"}}, .body = answer->data().toString()};
  });
  return server;
}

// ---- Fetching ----

struct FetchResult {
  bool finished = false;
  std::optional<Bytes> data;
  std::optional<Error> error;
  int status = 0;
  std::string contentType;
};

// One request through the session fetcher: a GET, or a POST when there is a
// body. The fetcher refuses plain "http" except to this machine, which the
// demo allows for its loopback server.
FetchResult fetch(const std::string& url, std::optional<Bytes> body = std::nullopt,
                  const std::string& contentType = "application/binary") {
  auto fetcher = QVTx_PLWSessionFetcher::fetcherWithURLString(url);
  fetcher->setAllowLocalhostRequest(true);
  fetcher->mutableRequest()->setTimeoutInterval(kWaitSeconds);
  if (body) {
    fetcher->setBodyData(std::move(body));  // a body makes the request a POST
    fetcher->setRequestValue(contentType, "Content-Type");
  }
  auto result = std::make_shared<FetchResult>();
  fetcher->beginFetchWithCompletionHandler([result](std::optional<Bytes> data, std::optional<Error> error) {
    result->finished = true;
    result->data = std::move(data);
    result->error = std::move(error);
  });
  if (!waitFor([&] { return result->finished; })) {
    fetcher->stopFetching();
    result->error = Error("demo", 1, {{"reason", "no answer in time"}});
  }
  result->status = fetcher->statusCode();
  if (auto headers = fetcher->responseHeaders()) result->contentType = headers->value("Content-Type").value_or("");
  return *result;
}

bool fetchedOK(const FetchResult& result, const char* what) {
  if (result.error) return failed(std::string(what) + ": " + result.error->description());
  if (!result.data) return failed(std::string(what) + ": no data");
  return true;
}

std::string hex(const Bytes& bytes, std::size_t limit = 48) {
  std::string text;
  char two[4];
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(two, sizeof two, "%02x ", bytes[i]);
    text += two;
  }
  if (bytes.size() > limit) text += "...";
  return text;
}

// ---- 1. Diagnostics and device facts ----

bool showDiagnostics() {
  step("diagnostics");
  const platform::ClassInfo* root = platform::ClassRegistry::shared().lookUpClass("NSObject");
  std::printf("demo: class registry answers %s\n", root ? root->name().c_str() : "(none)");
  std::printf("demo: under test: %s\n", QVTx_WBLQIsTesting() ? "yes" : "no");
  std::printf("demo: reporting an internal failure the way the library does\n");
  QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "Cannot read %@ (%d bytes)", "cache.db", 12);
  std::printf("demo: reporting with a file, a line and a condition\n");
  QVTReportErrorInternal(false, "int main()", "demo.cc", 42, "count > 0", "count is %d", 0);
  std::printf("demo: writing a developer message\n");
  QVTLogDeveloperMessageImpl("WARNING: this is what a developer message looks like.");
  std::printf("demo: writing a developer message that a testing handler swallows\n");
  QVTLogDeveloperMessageSetTestingHandler([](const std::string&) { return true; });
  QVTLogDeveloperMessageImpl("never printed");
  QVTLogDeveloperMessageSetTestingHandler(nullptr);
  platform::Error error = QVTMakeClassError(QVTSystemInfo::staticClassInfo(), 100);
  std::printf("demo: class error domain %s, code %lld, offline: %s\n", error.domain().c_str(),
              static_cast<long long>(error.code()), QVTIsOfflineError(error) ? "yes" : "no");
  return root != nullptr;
}

bool showDeviceFacts() {
  step("device and process facts");
  using qvtcore::system::DisplayInfo;
  std::printf("demo: device model %s, machine %s\n", QVTSystemInfo::deviceModel().c_str(),
              platform::deviceMachine().c_str());
  platform::Size pixels = DisplayInfo::DisplayPixelSize();
  std::printf("demo: screen scale %.1f, %g x %g pixels, density bucket %d, scale bucket %d, text size %d\n",
              DisplayInfo::DisplayScale(), pixels.width, pixels.height,
              DisplayInfo::ClientPropertiesScreenPixelDensity(), DisplayInfo::ClientInformationIosScreenScale(),
              DisplayInfo::MapTileRequestTextSize());
  std::printf("demo: phone idiom %s, supported orientations mask %lu\n", QVTIsiPhoneIdiom() ? "yes" : "no",
              QVTSupportedInterfaceOrientations());
  std::printf("demo: OS at least 8.0: %s, 10.2: %s\n", QVTIsIOS8OrLater() ? "yes" : "no",
              QVTIsIOS102OrLater() ? "yes" : "no");
  std::printf("demo: running as an application extension: %s\n", QVTIsAppExtension() ? "yes" : "no");
  int locationStatus = -1;
  bool onMainQueue = false;
  QVTx_GetCLAuthorizationStatusWithHandler([&](platform::LocationAuthorizationStatus status) {
    locationStatus = status;
    onMainQueue = QVTIsOnQueue(platform::DispatchQueue::main());
  });
  if (!waitFor([&] { return locationStatus >= 0; })) return failed("the location status never arrived");
  std::printf("demo: location status %d (2: denied, location services are off here), delivered on the main queue: %s\n",
              locationStatus, onMainQueue ? "yes" : "no");
  std::uint64_t peak = 0;
  std::uint64_t resident = QVTGetMemoryUsage(&peak);
  std::printf("demo: resident memory %llu KiB, peak %llu KiB\n", static_cast<unsigned long long>(resident >> 10),
              static_cast<unsigned long long>(peak >> 10));
  std::printf("demo: client instance id of (\"device\", \"account\") is %s\n",
              QVTx_WBLQComputeClientInstanceId("device", "account").c_str());
  std::printf("demo: image URL sized for this screen: %s\n",
              QVTx_WBLQStringBySettingSizeInImageURLString("https://images.invalid/pin.png", 32, 32).c_str());
  const platform::ClassInfo* scope = QVT_NSClassFromString("QVTScope");
  std::printf("demo: class lookup of \"QVTScope\" finds %s\n", scope ? scope->name().c_str() : "(none)");
  bool scopeEnded = false;
  {
    platform::Ref<QVTScope> ending = QVTScope::scopeWithCompletionHandler([&] { scopeEnded = true; });
  }
  std::printf("demo: a scope ended and ran its block: %s\n", scopeEnded ? "yes" : "no");
  return scopeEnded;
}

// ---- 2. A fetch ----

bool showFetch(const testing_support::LoopbackHTTPServer& server) {
  step("a fetch through the session fetcher");
  const std::string url = server.urlString("/hello");
  FetchResult result = fetch(url);
  if (!fetchedOK(result, "GET /hello")) return false;
  std::printf("demo: GET %s: status %d, %s, %zu bytes: \"%s\"\n", url.c_str(), result.status,
              result.contentType.c_str(), result.data->size(), result.data->toString().c_str());

  FetchResult missing = fetch(server.urlString("/nowhere"));
  if (!missing.error) return failed("GET /nowhere succeeded");
  std::printf("demo: GET /nowhere: status %d reaches the caller as error %s %lld\n", missing.status,
              missing.error->domain().c_str(), static_cast<long long>(missing.error->code()));
  return result.status == 200 && missing.status == 404;
}

// ---- 3. A batch-like body and a request object ----

constexpr std::uint16_t kProtocolVersion = 24;

bool showBatch(const testing_support::LoopbackHTTPServer& server) {
  step("a batch-like body in the big-endian data streams");
  using qvtcore::utils::JavaDataInput;
  using qvtcore::utils::JavaDataOutput;

  // The header of a batch: version, user cookie (none yet), then the client's
  // language, platform, software version and distribution channel.
  JavaDataOutput out;
  out.WriteShort(static_cast<short>(kProtocolVersion));
  out.WriteLong(0);
  out.WriteUTF(QVTx_RZNLocale::quenloLocale()->language());
  out.WriteUTF("ios:" + QVTSystemInfo::deviceModel());
  out.WriteUTF(QVTCoreSDKVersion());
  out.WriteUTF("demo");

  // A request writes its own bytes after its id and reads its own reply; its
  // bytes delimit themselves (here: a counted string and a number).
  const std::string greeting = std::string("caf\xc3\xa9 \xf0\x9f\x97\xba nul:") + '\0';
  std::optional<std::string> readGreeting;
  std::int32_t readNumber = 0;
  auto request = QVTZOMABlocksRequest::requestWithID(
      7,
      [&](JavaDataOutput* output, QVTZOMAConnectionProtocol*) {
        output->WriteUTF(greeting);
        output->WriteInt(2026);
      },
      [&](JavaDataInput* input, QVTZOMAConnectionProtocol*) {
        readGreeting = input->ReadUTF();
        readNumber = input->ReadInt();
        return readGreeting.has_value();
      });
  out.WriteShort(static_cast<short>(request->requestID() & 0xffff));
  request->asyncSerializeRequestData(&out, nullptr);
  Bytes body = out.data();
  std::printf("demo: body of %zu bytes: %s\n", body.size(), hex(body).c_str());

  JavaDataOutput modified;
  modified.WriteUTF(greeting);
  std::printf("demo: its string in modified UTF-8 (NUL as c0 80, U+1F5FA as two 3-byte surrogate halves): %s\n",
              hex(modified.data()).c_str());

  FetchResult result = fetch(server.urlString("/echo"), body);
  if (!fetchedOK(result, "POST /echo")) return false;
  std::printf("demo: POST /echo: status %d, %s, %zu bytes back\n", result.status, result.contentType.c_str(),
              result.data->size());

  // Reading the reply the way the connection does: the header, then the id,
  // then the request reads the rest.
  qvtcore::utils::PtrDataInputProvider source(*result.data);
  JavaDataInput in(&source);
  try {
    std::uint16_t version = in.ReadUnsignedShort();
    std::int64_t cookie = in.ReadLong();
    std::string language = in.ReadUTF8(), platformID = in.ReadUTF8(), software = in.ReadUTF8(),
                channel = in.ReadUTF8();
    std::printf("demo: read back: version %u, cookie %lld, language \"%s\", platform \"%s\", version \"%s\", "
                "channel \"%s\"\n",
                version, static_cast<long long>(cookie), language.c_str(), platformID.c_str(), software.c_str(),
                channel.c_str());
    std::uint16_t id = in.ReadUnsignedShort();
    if (version != kProtocolVersion || id != request->requestID()) return failed("the echoed header does not match");
    if (!request->asyncReadResponse(&in, nullptr)) return failed("the request could not read its reply");
  } catch (const qvtcore::utils::DataInputProvider::NotEnoughDataException&) {
    return failed("the echoed body is short");
  }
  std::printf("demo: request %d read its reply: %zu-byte string (NUL kept: %s), number %d; %zu of %zu bytes read\n",
              request->requestID(), readGreeting->size(), *readGreeting == greeting ? "yes" : "no", readNumber,
              source.BytesConsumed(), result.data->size());
  return *readGreeting == greeting && readNumber == 2026 && source.IsAtEnd();
}

// ---- 4. A generated message ----

bool showMessage(const testing_support::LoopbackHTTPServer& server) {
  step("a generated message: typed accessors, wire form, a reply parsed");
  auto message = QVTx_VDWClientParametersRequestProto::message();
  std::printf("demo: a new client-parameters request: has request info %s, %llu parameter groups\n",
              message->hasRequestInfo() ? "yes" : "no",
              static_cast<unsigned long long>(QVTx_PBArrayCount(message->parameterGroupArray())));

  // Reading an unset sub-message creates it on demand; setting a field in it
  // makes it (and so the parent's field) present.
  message->requestInfo()->setOpenglEs2XSupported(true);
  message->requestInfo()->setFullBaseZoomTableSupported(true);
  auto group = QVTx_VDWParameterGroupProto::message();
  group->setType(3);
  group->setHash_p(0x5eed);
  message->parameterGroupArray()->addObject(group.get());

  auto* first = static_cast<QVTx_VDWParameterGroupProto*>(message->parameterGroupArray()->objectAtIndex(0));
  std::printf("demo: after setting: has request info %s, OpenGL ES 2 %s, OpenGL ES 1 %s (unset, its default), "
              "%llu parameter group of type %d with hash %#llx\n",
              message->hasRequestInfo() ? "yes" : "no", message->requestInfo()->openglEs2XSupported() ? "yes" : "no",
              message->requestInfo()->openglEs1XSupported() ? "yes" : "no",
              static_cast<unsigned long long>(QVTx_PBArrayCount(message->parameterGroupArray())), first->type(),
              static_cast<unsigned long long>(first->hash_p()));
  if (!message->hasRequestInfo() || !message->requestInfo()->openglEs2XSupported() ||
      message->requestInfo()->hasOpenglEs1XSupported() || first->type() != 3) {
    return failed("the accessors do not read back what was set");
  }

  // Only set fields go on the wire, in field-number order.
  Bytes wire = message->data();
  std::printf("demo: wire form, %zu bytes: %s\n", wire.size(), hex(wire).c_str());
  Error error;
  auto again = QVTx_VDWClientParametersRequestProto::parseFromData(wire, &error);
  std::printf("demo: parsed back, equal to the original: %s\n", again && again->isEqual(message.get()) ? "yes" : "no");

  FetchResult result = fetch(server.urlString("/parameters"), wire, "application/x-protobuf");
  if (!fetchedOK(result, "POST /parameters")) return false;
  auto reply = QVTx_VDWClientParametersResponseProto::parseFromData(*result.data, &error);
  if (!reply) return failed("the reply does not parse: " + error.description());
  std::printf("demo: POST /parameters: status %d, %zu bytes; the reply message reads:\n%s", result.status,
              result.data->size(), QVTx_PBTextFormatForMessage(reply.get(), "    ").value_or("").c_str());
  auto* answered = QVTx_PBArrayCount(reply->parameterGroupArray()) == 1
                       ? static_cast<QVTx_VDWParameterGroupProto*>(reply->parameterGroupArray()->objectAtIndex(0))
                       : nullptr;
  return again && again->isEqual(message.get()) && answered && answered->type() == 3 &&
         answered->hash_p() == 0x5eee;
}

// ---- 5. Compression and text encodings ----

bool showCodecs(const testing_support::LoopbackHTTPServer& server) {
  step("gzip, inflate and web-safe base64");
  std::string text;
  for (int i = 0; i < 40; ++i) text += "tile 12/2048/1361 is the same as the one before it; ";
  Bytes plain = Bytes::fromString(text);
  Error error;
  std::optional<Bytes> gzipped = QVTx_plw_dataByGzippingData(plain, &error);
  if (!gzipped) return failed("gzip: " + error.description());
  std::printf("demo: gzip made %zu bytes of %zu (starts %s)\n", gzipped->size(), plain.size(),
              hex(gzipped->slice(0, 4)).c_str());

  // Unpadded web-safe base64 is how binary values travel in headers.
  auto base64 = QVTx_PLWStringEncoding::rfc4648Base64WebsafeStringEncoding();
  base64->setDoPad(false);
  std::optional<std::string> encoded = base64->encode(*gzipped, &error);
  if (!encoded) return failed("base64: " + error.description());
  std::optional<Bytes> decoded = base64->decode(*encoded, &error);
  std::printf("demo: as web-safe base64, %zu characters: %.40s...; decodes back to the same bytes: %s\n",
              encoded->size(), encoded->c_str(), decoded && *decoded == *gzipped ? "yes" : "no");

  FetchResult result = fetch(server.urlString("/echo"), *gzipped, "application/octet-stream");
  if (!fetchedOK(result, "POST /echo")) return false;
  std::optional<Bytes> inflated = QVTx_plw_dataByInflatingData(*result.data, &error);
  if (!inflated) return failed("inflate: " + error.description());
  std::printf("demo: sent the gzip body, got %zu bytes back, inflated to %zu bytes, same text: %s\n",
              result.data->size(), inflated->size(), *inflated == plain ? "yes" : "no");

  std::optional<Bytes> garbage = QVTx_plw_dataByInflatingData(Bytes::fromString("not a zlib stream"), &error);
  std::printf("demo: inflating text that is no stream answers nothing, with error %s %lld\n",
              error.domain().c_str(), static_cast<long long>(error.code()));
  return decoded && *decoded == *gzipped && *inflated == plain && !garbage;
}

// ---- 6. The object data cache ----

bool showObjectDataCache() {
  step("the object data cache");
  testing_support::ScopedTempDir dir;  // private (0700), removed with its contents
  // The store wants the host's data-model resource; its contents are the host's.
  std::filesystem::create_directories(dir.file("Model.bundle"));
  std::ofstream(dir.file("Model.bundle/QVTCacheStorage.momd")) << "model";

  bool ok = false;
  {
    auto descriptor = QVTCacheStorageDescriptor::descriptorWithName(
        "DemoCache", platform::Bundle::bundleWithPath(dir.file("Model.bundle")), std::nullopt,
        platform::URL::fileURLWithPath(dir.path()));
    auto cache = QVTObjectDataCache::cacheWithCacheStorageDescriptor(descriptor, 1, platform::DispatchQueue::main(),
                                                                     "DemoCache");
    std::optional<std::size_t> startNames;
    bool started = false, stored = false, loaded = false, storeOK = false;
    std::optional<Bytes> data;
    std::int32_t version = 0;
    std::optional<platform::Date> updated;

    cache->startWithCompletionHandler([&](std::optional<std::vector<std::string>> names) {
      started = true;
      if (names) startNames = names->size();
    });
    const Bytes blob = Bytes::fromString("a blob worth keeping");
    cache->storeObjectDataWithName("tile/12/2048/1361", 3, blob, [&](bool success) {
      stored = true;
      storeOK = success;
    });
    cache->loadObjectDataWithName("tile/12/2048/1361",
                                  [&](std::optional<Bytes> d, std::int32_t v, std::optional<platform::Date> when) {
                                    loaded = true;
                                    data = std::move(d);
                                    version = v;
                                    updated = when;
                                  });
    if (!waitFor([&] { return started && stored && loaded; })) return failed("the cache did not answer in time");
    std::printf("demo: store in %s opened with %zu names\n",
                descriptor->persistentStoreDirectory()->path().c_str(), startNames.value_or(0));
    std::printf("demo: stored \"tile/12/2048/1361\" (version 3): %s; loaded %zu bytes \"%s\", version %d, dated: %s\n",
                storeOK ? "yes" : "no", data ? data->size() : 0, data ? data->toString().c_str() : "",
                version, updated ? "yes" : "no");
    ok = startNames && storeOK && data && *data == blob && version == 3 && updated;
    if (!cache->waitForQueueWithTimeout(kWaitSeconds)) return failed("the cache queue did not drain");
  }
  std::printf("demo: the temporary directory goes away with everything in it\n");
  return ok;
}

// ---- 7. The SDK update check ----

// A TLS server on this machine with a certificate from the throw-away test
// CA, which the platform trusts from here on (the step removes it when it is
// done); null, with the reason printed, when either cannot be had.
std::unique_ptr<testing_support::LoopbackHTTPServer> startTrustedTLSServer() {
  const auto* certs = testing_support::TestCertificates::shared();
  if (!certs) {
    failed("the openssl command could not make test certificates");
    return nullptr;
  }
  platform::ServerTrust::addSystemTrustedCertificate(Bytes::fromString(certs->caCertificatePEM()));
  testing_support::LoopbackHTTPServer::Options options;
  options.tls =
      testing_support::LoopbackHTTPServer::TLSOptions{certs->trustedCertificateFile, certs->trustedKeyFile, 0};
  auto server = testing_support::LoopbackHTTPServer::start(options);
  if (!server) failed("no TLS loopback server");
  return server;
}

// The download server is a TLS server on this machine with a certificate
// from a throw-away CA that the platform trusts for the demo; the check
// itself is the one an SDK starts, once per process.
bool showUpdateCheck() {
  step("the SDK update check");
  // The demo stands in for the map SDK, which registers its marker class.
  platform::ClassRegistry::shared().defineClass("QVTMapView", platform::Object::staticClassInfo());
  auto server = startTrustedTLSServer();
  if (!server) return false;
  server->setResponse(kQVTSDKLatestVersionPath, {.status = 200, .body = "2.2.30011\n"});
  QVTSetSDKDownloadHost("127.0.0.1:" + std::to_string(server->port()));
  std::printf("demo: version in use %s; the download server at %s publishes \"2.2.30011\"\n",
              QVTSDKVersion().c_str(), server->urlString(kQVTSDKLatestVersionPath).c_str());

  // The check's lines go to the console; count them on their way.
  auto shown = std::make_shared<platform::ConsoleSink>();
  int lines = 0;
  *shown = platform::setConsoleSink([shown, &lines](std::string_view line) {
    if (*shown) (*shown)(line);
    ++lines;
  });
  QVTAllSDKCheckForUpdates();
  QVTAllSDKCheckForUpdates();  // once per process: this one does nothing
  const bool printed = waitFor([&] { return lines >= 2; });
  platform::setConsoleSink(*shown);
  platform::ServerTrust::removeAllSystemTrustedCertificates();
  if (!printed) return failed("the update check printed nothing in time");
  std::printf("demo: two calls, %zu download\n", server->requestCount());
  return server->requestCount() == 1;
}

// ---- 8. Event logs ----

// The event-log uploader writes each event to a file at once and uploads
// the files when flushed. The collection service here is a TLS server on
// this machine that gunzips each upload and counts the events in it.
bool showEventLog() {
  step("event logs: logged to files, flushed, decoded by the collection service");
  auto server = startTrustedTLSServer();
  if (!server) return false;
  auto decoded = std::make_shared<std::atomic<int>>(0);
  auto uploads = std::make_shared<std::atomic<int>>(0);
  server->setHandler("/log", [decoded, uploads](const testing_support::HTTPRequestRecord& request) {
    auto body = QVTx_plw_dataByInflatingData(Bytes::fromString(request.body));
    auto log = body ? QVTx_LogRequest::parseFromData(*body, static_cast<Error*>(nullptr)) : nullptr;
    if (!log) return testing_support::HTTPResponseScript{.status = 400};
    for (std::uint64_t i = 0; i < QVTx_PBArrayCount(log->serializedLogEventsArray()); ++i) {
      // One element: the file's records, each a varint length and an event.
      const Bytes& records = static_cast<PBDataObject*>(log->serializedLogEventsArray()->objectAtIndex(i))->value();
      std::size_t position = 0;
      while (position < records.size()) {
        std::uint64_t length = 0;
        for (int shift = 0; position < records.size(); shift += 7) {
          std::uint8_t byte = records[position++];
          length |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
          if (!(byte & 0x80)) break;
        }
        if (QVTx_LogEvent::parseFromData(Bytes(records.data() + position, length), static_cast<Error*>(nullptr))) {
          decoded->fetch_add(1);
        }
        position += length;
      }
    }
    uploads->fetch_add(1);
    auto answer = QVTx_LogResponse::message();
    answer->setNextRequestWaitMillis(60000);
    return testing_support::HTTPResponseScript{.status = 200, .body = answer->data().toString()};
  });

  testing_support::ScopedTempDir directory;
  auto logger = QVTx_RZNTrellowLogger::initWithoutRegisteringObservers();
  logger->setLogDirectory(directory.file("RZNTrellowLogger"));
  logger->setServerURL(platform::URL::URLWithString(server->urlString("/log")));
  const char* accounts[] = {"", "user@example.com", "user@example.com"};
  for (int i = 0; i < 3; ++i) {
    auto event = QVTx_LogEvent::message();
    event->setTag("demo.event." + std::to_string(i));
    logger->logEvent(event, 17, std::string(accounts[i]));
  }
  std::printf("demo: 3 events logged (one anonymous, two of an account) below %s\n", logger->logDirectory().c_str());
  auto flushed = std::make_shared<std::atomic<bool>>(false);
  logger->flushWithCompletionHandler([flushed] { flushed->store(true); });
  const bool done = waitFor([&] { return flushed->load(); });
  platform::ServerTrust::removeAllSystemTrustedCertificates();
  if (!done) return failed("the flush did not finish in time");
  std::printf("demo: flushed; the collection service decoded %d events in %d uploads (one per context)\n",
              decoded->load(), uploads->load());
  return decoded->load() == 3 && uploads->load() == 2;
}

// ---- 9. User events ----

// The user-event logger's counters would live in the host's settings.
class DemoLoggerDefaults : public QVTLoggerDefaults {
 public:
  std::uint32_t nextLoggerSequenceID() override { return next_; }
  void setNextLoggerSequenceID(std::uint32_t next) override { next_ = next; }
  std::optional<std::string> recentServerEventID() override { return recent_; }
  void setRecentServerEventID(const std::optional<std::string>& recent) override { recent_ = recent; }

 private:
  std::atomic<std::uint32_t> next_{0};
  std::optional<std::string> recent_;
};

// The logger queues events and sends them all as one request (id 145) of a
// batch of the server connection. The Python map service decodes each batch
// with Debian's protocol-buffer library and logs what it read.
bool showUserEvents() {
  step("user events: logged, sent through the server connection, decoded by the Python map service");
  auto map = qvt_testing::PythonMapService::start();
  if (!map) return failed("the Python map service did not start");
  auto service = QVTx_PLWSessionFetcherService::service();
  service->setAllowLocalhostRequest(true);
  auto connection = QVTZOMAConnection::initWithServerURL(
      map->url(), QVTZOMAClientDescription::initWithLanguages({"en"}, 0, "demo"),
      QVTZOMAClientState::initWithDefaults(platform::UserDefaults::inMemoryUserDefaults()), service,
      QVTSystemClock::create());
  if (!connection) return failed("no server connection");
  auto logger = QVTUserEvent3Logger::initWithConnection(connection, QVTSystemClock::create(),
                                                        Ref<QVTLoggerDefaults>(new DemoLoggerDefaults));
  const std::string tap = logger->addUserInteraction(3, 17);
  const std::string checkpoint = logger->addAppEvent([] {
    auto event = QVTx_LOGVDWAppEvent::message();
    event->setAppCheckpoint(2);
    return event;
  }());
  std::printf("demo: 2 events logged, ids %s and %s; %d queued\n", tap.c_str(), checkpoint.c_str(),
              logger->queuedEventCount());
  auto outcome = std::make_shared<std::optional<std::optional<Error>>>();
  logger->sendPendingEventsWithCompletionHandler([outcome](std::optional<Error> error) { *outcome = error; });
  const bool sent = waitFor([&] { return outcome->has_value(); });
  waitFor([&] { return connection->waitOnCurrentStreamingConnectionsWithTimeout(0); });
  service->stopAllFetchers();
  if (!sent) return failed("the send did not finish in time");
  if (**outcome) return failed("the send failed: " + (**outcome)->description());
  // The user-event request is the entry of id 145 in the service's log.
  const std::vector<std::string> entries = map->decodedMessages(145);
  for (const std::string& entry : entries) {
    std::printf("demo: the map service decoded request 145 as %s\n", entry.c_str());
  }
  return entries.size() == 1 && logger->queuedEventCount() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The library's console lines go to stderr; the demo shows them in order
  // with its own lines.
  platform::setConsoleSink(
      [](std::string_view line) { std::printf("  console: %.*s\n", static_cast<int>(line.size()), line.data()); });
  // Settings live in memory only: the demo leaves no files behind.
  platform::UserDefaults::setStorageDirectory(std::nullopt, /*persistent=*/false);
  // The demo application lets the platform make plain "http" loads; the
  // fetcher still keeps them to this machine.
  platform::Dictionary security{{platform::kAllowsArbitraryLoadsKey, true}};
  platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfoDictionary(
      "/nonexistent/Demo.app", {{platform::kBundleIdentifierKey, "com.example.demo"},
                                {platform::kAppTransportSecurityKey, platform::Value(security)}}));
  // The server-connection step runs this program again as its second run.
  if (int code = demo::runServerConnectionSecondRunIfAsked(argc, argv); code >= 0) return code;

  bool ok = showDiagnostics() && showDeviceFacts();
  {
    auto server = startLoopbackServer();
    if (!server) {
      ok = failed("no loopback server");
    } else {
      std::printf("\ndemo: loopback server listening at %s\n", server->urlString().c_str());
      ok = ok && showFetch(*server) && showBatch(*server) && showMessage(*server) && showCodecs(*server);
    }
  }
  ok = ok && showObjectDataCache();
  ok = ok && showUpdateCheck();
  ok = ok && showEventLog();
  ok = ok && demo::showServerConnection(argv[0]);
  ok = ok && showUserEvents();
  ok = ok && demo::showClientParameters();
  ok = ok && demo::showServerResources();

  std::printf("\ndemo: %s\n", ok ? "every step worked" : "a step failed");
  platform::setConsoleSink(nullptr);
  return ok ? 0 : 1;
}
