// The demo's server-resources step: a PNG from the network through the
// server connection (request 39, answered here by an in-process loopback
// handler), the same URL from memory, from disk by a second manager over the
// same store (the app's next run), and one icon composed of two layers.

#include "examples/demo/server_resources_step.h"

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/cache_storage.h"
#include "base/clock.h"
#include "platform/bundle.h"
#include "platform/bytes.h"
#include "platform/dispatch.h"
#include "platform/image.h"
#include "platform/run_loop.h"
#include "platform/url.h"
#include "platform/user_defaults.h"
#include "protobuf/schemas/vdwresourcerequest.pb.h"
#include "server/client_state.h"
#include "server/connection.h"
#include "server/data_stream.h"
#include "server/server_resource_manager.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"
#include "transport/fetcher_service.h"

namespace demo {
namespace {

using platform::Bytes;
using platform::Error;
using platform::Ref;

// Seconds allowed for each wait separately, so a run with several slow steps can take a multiple
// of this.
constexpr double kWaitSeconds = 10.0;

// Returns false as well as printing, so a caller can report and leave in one statement: return
// failed("...").
bool failed(const std::string& what) {
  std::printf("demo: FAILED: %s\n", what.c_str());
  return false;
}

// Runs the main run loop while it waits rather than blocking the thread. The look-ups below
// deliver their results on the main queue, so a plain sleep here would keep those handlers from
// running.
bool waitFor(const std::function<bool()>& done) { return platform::RunLoop::main()->runUntil(done, kWaitSeconds); }

// A solid-colour 2 x 2 RGBA PNG, written here with zlib so the demo needs no
// image files.
Bytes solidPNG(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  // Appends one PNG chunk: length, kind, data, checksum. The length counts the data alone, while
  // the CRC covers the four kind letters and the data, which is why body joins the two.
  auto chunk = [](std::string& out, const char* kind, const std::string& data) {
    std::string body = std::string(kind, 4) + data;
    // PNG integers are big-endian. The shift goes 24, 16, 8, 0, so a 13-byte IHDR length comes out
    // as 00 00 00 0D.
    auto be32 = [&out](std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    out += body;
    be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  // Width 2, height 2, 8 bits per channel, colour type 6 (RGBA), then the default compression,
  // filter and interlace methods. The brace list keeps the zero bytes, which a C string literal
  // would cut short.
  const std::string header{0, 0, 0, 2, 0, 0, 0, 2, 8, 6, 0, 0, 0};
  // Each row is one filter byte plus two pixels of four bytes, so the two rows make 18 bytes.
  std::string rows;
  for (int y = 0; y < 2; ++y) {
    rows.push_back(0);  // no filter
    for (int x = 0; x < 2; ++x) rows += std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(a)};
  }
  // compressBound gives the worst-case size. compress then stores the real size in packedSize and
  // the string is trimmed to it; otherwise the padding would be counted in the IDAT length and
  // checksum.
  std::string packed(compressBound(static_cast<uLong>(rows.size())), '\0');
  uLongf packedSize = static_cast<uLongf>(packed.size());
  compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(rows.data()),
           static_cast<uLong>(rows.size()));
  packed.resize(packedSize);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return Bytes::fromString(png);
}

}  // namespace

// The map service here answers every request 39 (a resource by URL) with a
// PNG: red for "pin.png", a half-transparent blue for anything else. The
// manager keeps what it gets in memory and in a disk store; a second manager
// over the same store stands for the app's next run.
bool showServerResources() {
  std::printf("\ndemo: == %s ==\n", "server resources: from the network, from memory, from disk after a restart; a layered icon");
  auto server = testing_support::LoopbackHTTPServer::start();
  if (!server) return failed("no loopback server");
  // Shared ownership lets the handler keep its own hold on the counter, and the atomic allows it
  // to count on a different thread from the one that reads it.
  auto fetched = std::make_shared<std::atomic<int>>(0);
  // Reads a batch: a header starting with the short 24, then sections up to the end of the body.
  // The reads must follow the wire order exactly, because each one starts where the last stopped.
  server->setHandler("/batch", [fetched](const testing_support::HTTPRequestRecord& request) {
    qvtcore::utils::PtrDataInputProvider provider(request.body.data(), request.body.size());
    qvtcore::utils::JavaDataInput input(&provider);
    qvtcore::utils::JavaDataOutput reply;
    try {
      if (input.ReadUnsignedShort() != 24) return testing_support::HTTPResponseScript{.status = 400};
      input.ReadLong();  // the user cookie
      for (int i = 0; i < 4; ++i) input.ReadUTF8();  // language, platform, software, channel
      reply.WriteShort(24);
      while (!provider.IsAtEnd()) {
        const std::uint16_t id = input.ReadUnsignedShort();
        reply.WriteShort(static_cast<short>(id));
        // This section has no length field in either direction: the id is followed directly by the
        // reply's long. It has to be handled before the length is read below.
        if (id == 15) {  // the user cookie
          reply.WriteLong(4242);
          continue;
        }
        // The other sections carry a length and a payload. The payload is consumed even when the
        // id is not 39, so the next id is read from the right place; such a section is answered
        // with its id and length 0.
        const std::int32_t length = input.ReadInt();
        const Bytes bytes = input.ReadDataOfLength(static_cast<std::size_t>(length));
        Bytes answer;
        if (id == 39) {
          auto asked = QVTx_VDWResourceRequestProto::parseFromData(bytes, static_cast<Error*>(nullptr));
          auto response = QVTx_VDWResourceResponseProto::message();
          auto entry = QVTx_VDWResourceResponseProto_Response::message();
          const std::string url = asked ? asked->url() : "";
          entry->setUrl(url);
          entry->setResponseCode(200);
          entry->setHash_p(0x5eed);
          entry->setContentType("image/png");
          // PNG stores colour without alpha applied, so blue 128 at alpha 128 amounts to 64 once
          // premultiplied (128 * 128 / 255).
          entry->setBody(url.ends_with("pin.png") ? solidPNG(255, 0, 0, 255) : solidPNG(0, 0, 128, 128));
          response->responseArray()->addObject(entry.get());
          answer = response->data();
          ++*fetched;
        }
        reply.WriteInt(static_cast<std::int32_t>(answer.size()));
        reply.WriteData(answer);
      }
    } catch (const std::exception&) {
      // A read that throws part-way refuses the whole batch; the sections already written to reply
      // are dropped.
      return testing_support::HTTPResponseScript{.status = 400};
    }
    return testing_support::HTTPResponseScript{
        .status = 200, .headers = {{"Content-Type", "application/binary"}}, .body = reply.data().toString()};
  });

  // Declared ahead of the connection and the managers, so the directory outlives these local
  // references to them.
  testing_support::ScopedTempDir dir;
  std::filesystem::create_directories(dir.file("Model.bundle"));
  std::ofstream(dir.file("Model.bundle/QVTCacheStorage.momd")) << "model";
  auto service = QVTx_PLWSessionFetcherService::service();
  service->setAllowLocalhostRequest(true);
  auto connection = QVTZOMAConnection::initWithServerURL(
      platform::URL::URLWithString(server->urlString("/batch")),
      QVTZOMAClientDescription::initWithLanguages({"en"}, 0, "demo"),
      QVTZOMAClientState::initWithDefaults(platform::UserDefaults::inMemoryUserDefaults()), service,
      QVTSystemClock::create());
  if (!connection) return failed("no server connection");
  // Each call makes a new manager over the same connection and directory, so what two managers
  // have in common is the store on disk, not their memory. The start is waited for before the
  // manager is handed out.
  auto newManager = [&] {
    auto descriptor = QVTCacheStorageDescriptor::descriptorWithName(
        "ResourceDiskCache", platform::Bundle::bundleWithPath(dir.file("Model.bundle")), std::nullopt,
        platform::URL::fileURLWithPath(dir.path()));
    auto manager = QVTServerResourceManager::initWithConnection(connection, nullptr, descriptor,
                                                                QVTSystemClock::create(), 100, 1000);
    auto started = std::make_shared<std::atomic<bool>>(false);
    manager->startWithCompletionHandler([started](auto) { *started = true; });
    waitFor([&] { return started->load(); });
    return manager;
  };
  // Turns the asynchronous request into a plain call. The record is shared with the handler, so a
  // result arriving after the wait has ended still has a valid place to go; the caller then gets
  // null.
  auto lookUp = [&](QVTServerResourceManager* manager, const std::string& url) {
    auto record = std::make_shared<Ref<QVTServerResource>>();
    manager->requestResourceWithURLString(url, platform::DispatchQueue::main(),
                                          [record](Ref<QVTServerResource> r) { *record = std::move(r); });
    waitFor([&] { return *record != nullptr; });
    return *record;
  };
  // Prints one line and returns whether the record exists, is valid and has an image. A null
  // record is printed as zeros.
  auto describe = [&](const char* where, const Ref<QVTServerResource>& record) {
    auto image = record ? record->image() : nullptr;
    std::printf("demo: %-32s type %d, %zu bytes, image %ux%u, requests 39 so far: %d\n", where,
                record ? record->type() : 0, record && record->data() ? record->data()->size() : 0,
                image ? image->width() : 0, image ? image->height() : 0, fetched->load());
    return record && record->isValid() && image;
  };

  const std::string pin = "https://maps.test/icons/pin.png";
  bool ok = true;
  {
    auto manager = newManager();
    // The count is what tells the sources apart: it must reach 1 here and stay at 1 for the memory
    // and disk look-ups. In the later checks ok comes last, so their lines are printed even after
    // a failure.
    ok = describe("pin.png from the network:", lookUp(manager.get(), pin)) && fetched->load() == 1;
    ok = describe("pin.png again, from memory:", lookUp(manager.get(), pin)) && fetched->load() == 1 && ok;
    // The next manager reads what this one stored, so its outstanding work is waited for before
    // the scope lets go of it.
    manager->waitForCompletionWithTimeout(kWaitSeconds);
  }
  auto manager = newManager();
  ok = describe("next run, pin.png from disk:", lookUp(manager.get(), pin)) && fetched->load() == 1 && ok;

  // Two layers, the second drawn over the first (premultiplied source-over).
  const std::string shade = "https://maps.test/icons/shade.png";
  auto icon = std::make_shared<Ref<QVTServerResource>>();
  manager->requestLayeredResourceWithKey(
      "icon:pin+shade", {pin, shade},
      [pin, shade](const std::map<std::string, Ref<platform::Image>>& layers) -> Ref<platform::Image> {
        // Layers are found by URL, so this code, not the map's order, decides which is on top.
        // Both must have the same dimensions, as top is indexed by bottom's size.
        const auto& bottom = layers.at(pin)->pixels();
        const auto& top = layers.at(shade)->pixels();
        std::vector<std::uint8_t> out(bottom.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
          // i - i % 4 + 3 is the alpha byte of the pixel holding byte i: for i = 5 it is 7. Over
          // opaque red with top alpha 128, red becomes 0 + 255 * 127 / 255 = 127 and alpha 128 +
          // 127 = 255. Premultiplied colour never exceeds its alpha, so the sum fits a byte.
          out[i] = static_cast<std::uint8_t>(top[i] + bottom[i] * (255 - top[i - i % 4 + 3]) / 255);
        }
        return platform::Image::imageWithPixels(layers.at(pin)->width(), layers.at(pin)->height(), 1.0,
                                                std::move(out));
      },
      platform::DispatchQueue::main(), [icon](Ref<QVTServerResource> r) { *icon = std::move(r); });
  waitFor([&] { return *icon != nullptr; });
  // shade.png was not asked for before, so the printed count can pass 1 here; only the record and
  // its image affect ok.
  ok = describe("layered icon (pin + shade):", *icon) && ok;
  if (*icon && (*icon)->image()) {
    auto p = (*icon)->image()->pixelAt(0, 0);
    std::printf("demo: its pixel (0,0) is RGBA %d %d %d %d (red under half-transparent blue)\n", p[0], p[1], p[2],
                p[3]);
  }
  // Shut down from the top: the manager's work first, then the connection's streams, and the
  // fetchers beneath them last. The streams are polled with a zero timeout so that the run loop
  // keeps turning between checks.
  manager->waitForCompletionWithTimeout(kWaitSeconds);
  waitFor([&] { return connection->waitOnCurrentStreamingConnectionsWithTimeout(0); });
  service->stopAllFetchers();
  return ok;
}

}  // namespace demo
