/*
 * Drives layered icon requests and the collector through the base fixture's manager, with scripted
 * answers in place of a server. A test makes its request, takes the outgoing requests by URL,
 * answers them in a chosen order and waits for the record that reaches the callback. The
 * composition block counts its runs in a shared counter, which tells a composed icon from one
 * served out of memory. Tests move the clock by hand, so request times and expiry can be compared
 * exactly.
 */
#include "server/layered_icon_compositor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "server/server_resource_test_support.h"

namespace resource_test {
namespace {

const std::string kRed = "https://maps.test/layers/red.png";
const std::string kBlue = "https://maps.test/layers/blue.png";

Bytes readFile(const std::string& path) {
  // A file that cannot be opened gives empty bytes and no failure of its own; the status check in
  // the fixture reports a failed encoder run.
  std::ifstream in(path, std::ios::binary);
  return Bytes::fromString(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// Source-over of premultiplied pixels, later layers on top.
Ref<platform::Image> composeInOrder(const std::vector<Ref<platform::Image>>& layers) {
  // Expects at least one layer, and layers of the first one's size, since its pixel count bounds
  // the loops below.
  std::vector<std::uint8_t> out(layers[0]->pixels().size(), 0);
  for (const auto& layer : layers) {
    const auto& src = layer->pixels();
    for (std::size_t i = 0; i < out.size(); i += 4) {
      // Integer arithmetic that rounds down. For blue (0, 0, 128, 128) over red (255, 0, 0, 255)
      // inverse is 127, so red becomes 0 + 255 * 127 / 255 = 127 and alpha becomes 128 + 127 =
      // 255.
      const int inverse = 255 - src[i + 3];
      for (int c = 0; c < 4; ++c) out[i + c] = static_cast<std::uint8_t>(src[i + c] + out[i + c] * inverse / 255);
    }
  }
  return platform::Image::imageWithPixels(layers[0]->width(), layers[0]->height(), 1.0, std::move(out));
}

class LayeredIconTest : public ResourceManagerTest {
 protected:
  LayeredIconTest() {
    // The layers come from an encoder that shares nothing with ours.
    int status = -1;
    testing_support::runCommand(std::string(QVT_SYSTEM_PYTHON) + " '" + QVT_SOURCE_DIR + "/testing/png_layers.py' '" +
                                    dir_.file("red.png") + "' 2 2 255 0 0 255 '" + dir_.file("blue.png") +
                                    "' 2 2 0 0 255 128",
                                &status);
    // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does
    // not allow.
    EXPECT_EQ(status, 0);
    redPNG_ = readFile(dir_.file("red.png"));
    bluePNG_ = readFile(dir_.file("blue.png"));
  }

  QVTServerResourceManager::CompositeIconBlock block() {
    // The order is captured because the map is sorted by URL, which would put blue below red and
    // give another picture. The counter is captured by value as a shared pointer, so the block
    // does not depend on the fixture's lifetime.
    return [calls = calls_, order = std::vector<std::string>{kRed, kBlue}](
               const std::map<std::string, Ref<platform::Image>>& layers) -> Ref<platform::Image> {
      ++*calls;
      std::vector<Ref<platform::Image>> inOrder;
      for (const auto& url : order) {
        auto it = layers.find(url);
        if (it != layers.end()) inOrder.push_back(it->second);
      }
      // A layer under a URL other than these two makes the sizes differ and the icon fail, so a
      // wrong map shows up in the test.
      return inOrder.size() == layers.size() ? composeInOrder(inOrder) : nullptr;
    };
  }
  // The requests now sent, by URL.
  std::map<std::string, Ref<QVTZOMAProtobufferRequest>> requests(std::size_t n) {
    std::map<std::string, Ref<QVTZOMAProtobufferRequest>> byURL;
    for (std::size_t i = 0; i < n; ++i) {
      auto request = nextRequest();
      // Stops at the first request that does not come, and two requests for one URL share an
      // entry. The map is then smaller than n, which is why callers check its size before they use
      // it.
      if (!request) break;
      byURL[messageOf(request)->url()] = request;
    }
    return byURL;
  }

  Bytes redPNG_, bluePNG_;
  // Atomic because the block runs on the composition queue while the test reads the count on its
  // own thread.
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(LayeredIconTest, ComposesLayersIntoOneCachedImageRecord) {
  Answers answers;
  manager_->requestLayeredResourceWithKey("icon:pin", {kRed, kBlue}, block(), queue_, answers.callback());
  auto sent = requests(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(noFurtherRequest());

  // Blue is answered before the clock moves and red after it, so the expected time tells the
  // earliest layer from the last one to arrive.
  const std::int64_t blueTime = nowMillis();
  answer(sent[kBlue], Entry{200, "image/png", bluePNG_, 2});
  // The answer is handled asynchronously; moving the clock before it is stored could give blue the
  // later time.
  ASSERT_TRUE(waitInMemory(kBlue));
  time_.advance(5);
  answer(sent[kRed], Entry{200, "image/png", redPNG_, 1});
  ASSERT_TRUE(answers.waitFor(1));
  auto icon = answers.at(0);
  EXPECT_EQ(calls_->load(), 1);
  EXPECT_EQ(icon->type(), QVTServerResourceTypeImage);
  EXPECT_EQ(icon->URLString(), "icon:pin");
  EXPECT_EQ(icon->requestTime(), blueTime) << "the earliest layer's time";
  EXPECT_FALSE(icon->data());
  EXPECT_EQ(icon->serverHash(), 0);
  ASSERT_TRUE(icon->image());
  // Half-transparent blue over opaque red: 127 red left, 128 blue, opaque.
  EXPECT_EQ(icon->image()->pixelAt(1, 1), (std::array<std::uint8_t, 4>{127, 0, 128, 255}));

  // The layers were asked for as layers.
  for (const auto& call : loader_->calls()) EXPECT_TRUE(call.second) << call.first;

  // From memory the second time.
  Answers again;
  manager_->requestLayeredResourceWithKey("icon:pin", {kRed, kBlue}, block(), queue_, again.callback());
  ASSERT_TRUE(again.waitFor(1));
  // The same pointer, not just an equal record: the second request gets the stored icon, and the
  // block has not run again.
  EXPECT_EQ(again.at(0).get(), icon.get());
  EXPECT_TRUE(noFurtherRequest());
  EXPECT_EQ(calls_->load(), 1);
}

// One way for an icon to fail. Only the blue answer and the presence of a block vary; red is a
// good image in each case.
struct FailureCase {
  const char* name;
  Entry blue;
  bool withBlock;
};

TEST_F(LayeredIconTest, AFailedLayerFailsTheIconWithAnErrorThatExpires) {
  const FailureCase cases[] = {
      {"layer not found", {404, "image/png", std::nullopt, 0}, true},
      {"layer is data", {200, "application/binary", Bytes::fromString("x"), 0}, true},
      {"layer is no image", {200, "image/png", Bytes::fromString("not a png"), 0}, true},
      {"no composition block", {200, "image/png", Bytes(), 0}, false},
  };
  int n = 0;
  for (FailureCase c : cases) {
    // Without a block the blue layer must be a good image, so that the missing block is the one
    // cause of the failure.
    if (!c.withBlock) c.blue.body = bluePNG_;
    // Layers left from the case before would be served from memory, and the two requests expected
    // below would not come.
    manager_->clearMemCache();
    const std::string key = "icon:" + std::to_string(n++);
    Answers answers;
    manager_->requestLayeredResourceWithKey(key, {kRed, kBlue}, c.withBlock ? block() : nullptr, queue_,
                                            answers.callback());
    auto sent = requests(2);
    ASSERT_EQ(sent.size(), 2u) << c.name;
    const std::int64_t failedTime = nowMillis();
    answer(sent[kBlue], c.blue);
    ASSERT_TRUE(waitInMemory(kBlue));
    time_.advance(1);
    answer(sent[kRed], Entry{200, "image/png", redPNG_, 1});
    ASSERT_TRUE(waitInMemory(kRed)) << c.name;  // so that the next case fetches it anew
    ASSERT_TRUE(answers.waitFor(1)) << c.name;
    auto icon = answers.at(0);
    EXPECT_EQ(icon->type(), QVTServerResourceTypeError) << c.name;
    EXPECT_EQ(icon->URLString(), key) << c.name;
    // A failed layer gives the error its own time. With no block no layer has failed, and the
    // earliest layer time is used, which is again blue's because red is answered a second later.
    EXPECT_EQ(icon->requestTime(), failedTime) << c.name;
    EXPECT_EQ(calls_->load(), 0) << c.name;
  }

  // The error grows stale like any other: after five minutes the key is
  // composed again.
  time_.advance(301);
  manager_->clearMemCache();
  const std::string key = "icon:0";
  Answers first;
  manager_->requestLayeredResourceWithKey(key, {kRed, kBlue}, block(), queue_, first.callback());
  auto sent = requests(2);
  ASSERT_EQ(sent.size(), 2u);
  answer(sent[kBlue], Entry{404, std::nullopt, std::nullopt, 0});
  answer(sent[kRed], Entry{200, "image/png", redPNG_, 1});
  ASSERT_TRUE(first.waitFor(1));
  Answers fresh;
  manager_->requestLayeredResourceWithKey(key, {kRed, kBlue}, block(), queue_, fresh.callback());
  ASSERT_TRUE(fresh.waitFor(1));
  EXPECT_EQ(fresh.at(0).get(), first.at(0).get()) << "within five minutes, from memory";
  EXPECT_TRUE(noFurtherRequest());
  // One second past the five minutes makes both the icon's error and blue's 404 record stale,
  // while red stays usable. So one request goes out, not two.
  time_.advance(301);
  Answers later;
  manager_->requestLayeredResourceWithKey(key, {kRed, kBlue}, block(), queue_, later.callback());
  auto again = nextRequest();
  ASSERT_TRUE(again);
  EXPECT_EQ(messageOf(again)->url(), kBlue) << "the red layer is still fresh in memory";
  answer(again, Entry{200, "image/png", bluePNG_, 1});
  ASSERT_TRUE(later.waitFor(1));
  EXPECT_TRUE(later.at(0)->isValid());
  // The counter is still 1 after all the failed attempts: the block ran for the last, complete set
  // alone.
  EXPECT_EQ(calls_->load(), 1);
}

TEST_F(LayeredIconTest, EmptyAndRepeatedLayerLists) {
  Answers empty;
  manager_->requestLayeredResourceWithKey("icon:none", {}, block(), queue_, empty.callback());
  ASSERT_TRUE(empty.waitFor(1));
  EXPECT_EQ(empty.at(0)->type(), QVTServerResourceTypeError);
  // No layer can date this record, so it takes the current time; the comparison is exact because
  // the test has not moved its clock in between.
  EXPECT_EQ(empty.at(0)->requestTime(), nowMillis()) << "dated, so it expires";
  EXPECT_TRUE(noFurtherRequest());

  Answers repeated;
  // Three entries but two distinct URLs. A compositor that waited for three answers would never
  // deliver, and the wait below would fail.
  manager_->requestLayeredResourceWithKey("icon:twice", {kRed, kBlue, kRed}, block(), queue_, repeated.callback());
  auto sent = requests(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(noFurtherRequest()) << "one request per distinct layer";
  answer(sent[kRed], Entry{200, "image/png", redPNG_, 1});
  answer(sent[kBlue], Entry{200, "image/png", bluePNG_, 1});
  ASSERT_TRUE(repeated.waitFor(1));
  EXPECT_TRUE(repeated.at(0)->isValid());
}

TEST_F(LayeredIconTest, OfflineLayersComposeIntoAnIconThatNeverExpires) {
  // Images from the host's loader are used before any network access, so this icon is composed
  // without a request.
  loader_->setImage(kRed, platform::Image::imageWithData(redPNG_));
  loader_->setImage(kBlue, platform::Image::imageWithData(bluePNG_));
  Answers answers;
  manager_->requestLayeredResourceWithKey("icon:offline", {kRed, kBlue}, block(), queue_, answers.callback());
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_TRUE(noFurtherRequest());
  EXPECT_TRUE(answers.at(0)->isValid());
  // Both layers are undated, so the minimum is never set and the icon keeps -1, which the manager
  // does not count as stale even ten days later.
  EXPECT_EQ(answers.at(0)->requestTime(), -1);
  time_.advance(10 * 86'400);
  EXPECT_FALSE(manager_->isResourceStale(answers.at(0).get()));
}

TEST_F(LayeredIconTest, CollectorFetchesEachURLOnceAndHandsOverAll) {
  auto collector = QVTServerResourceCollector::initWithResourceManager(manager_);
  using Map = QVTServerResourceCollectorSession::ResourceMap;
  // Held by a shared pointer because std::function needs a callable that can be copied and a
  // promise can only be moved. A second call of the handler would make set_value throw.
  auto got = std::make_shared<std::promise<Map>>();
  auto future = got->get_future();
  collector->collectResourcesWithURLStrings({kRed, kRed, kBlue}, queue_, [got](Map all) { got->set_value(all); });
  auto sent = requests(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(noFurtherRequest());
  answer(sent[kRed], Entry{200, "image/png", redPNG_, 1});
  answer(sent[kBlue], Entry{404, std::nullopt, std::nullopt, 0});
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Map all = future.get();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all.at(kRed)->isValid());
  // The URL that failed is still in the map, as a record that is not valid, so a handler has to
  // check the entries it gets.
  EXPECT_FALSE(all.at(kBlue)->isValid());

  auto none = std::make_shared<std::promise<Map>>();
  auto noneFuture = none->get_future();
  collector->collectResourcesWithURLStrings({}, queue_, [none](Map all) { none->set_value(all); });
  // An empty list must still call the handler; the time limit turns a call that never comes into a
  // failure instead of a hang.
  ASSERT_EQ(noneFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(noneFuture.get().empty());
}

}  // namespace
}  // namespace resource_test
