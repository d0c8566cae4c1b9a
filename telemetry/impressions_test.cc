/*
 * Checks what an impression set accepts, counts, posts and logs, and when two impressions are
 * equal. makeSet gives a set on a fake clock, CountWatcher tallies the notifications of one set,
 * and logged reduces the built event to sorted strings, so that a test can compare the whole
 * content at once. Element, ClientOnly and Container play the kinds of object that add tells
 * apart. A watcher sees only changes made after it was created, so where it is declared decides
 * what a test counts.
 */
#include "telemetry/impressions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/notification_center.h"
#include "protobuf/schemas/logvdwuserevent3.pb.h"
#include "protobuf/schemas/logvisualelementlite.pb.h"
#include "telemetry/host_protocols.h"
#include "testing/console_capture.h"
#include "testing/fake_timing_clock.h"

namespace {

using platform::Ref;
using testing_support::FakeTimingClock;

// Counts the count notifications a set posts.
class CountWatcher {
 public:
  // Passing the set as the object limits the watcher to that set's posts. The callback keeps this,
  // so a watcher must not be copied or moved while it observes.
  explicit CountWatcher(QVTUserEvent3ImpressionSet* set)
      : token_(platform::NotificationCenter::defaultCenter()->addObserver(
            kQVTImpressionCountChangedNotification, set, nullptr, [this](const platform::Notification&) { ++posts; })) {}
  // Declared before token_, so it is initialised before the callback that increments it is
  // registered.
  int posts = 0;

 private:
  Ref<platform::ObserverToken> token_;
};

// The default clock is created anew for each call, so sets made without one do not share a time.
Ref<QVTUserEvent3ImpressionSet> makeSet(Ref<FakeTimingClock> clock = FakeTimingClock::create(1000),
                                        bool post = true) {
  auto set = QVTUserEvent3ImpressionSet::initWithTimingClock(clock);
  set->setShouldPostImpressionCountChangedNotification(post);
  return set;
}

TEST(ImpressionSetTest, AddsAreKeptOncePerEventIdAndCounted) {
  // accepted is what addEi returns, not whether the count grew: in the first case below both adds
  // return true and the count stays 1.
  struct Add {
    std::optional<std::string> ei, ved;
    std::int32_t type;
    bool visible;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Add> adds;
    std::uint64_t count;
    int posts;
  };
  // Count and posts agree in every case because a new impression posts once, while a repeat or a
  // refused add posts nothing. The refused ones lack both a non-empty ved and a valid type; either
  // alone is enough, as the last two cases show.
  const std::vector<Case> cases = {
      {"same twice under one ei", {{"a", "v", 5, true, true}, {"a", "v", 5, true, true}}, 1, 1},
      {"same under another ei", {{"a", "v", 5, true, true}, {"b", "v", 5, true, true}}, 2, 2},
      {"other visible flag", {{"a", "v", 5, true, true}, {"a", "v", 5, false, true}}, 2, 2},
      {"no ei and empty ei differ", {{std::nullopt, "v", 5, true, true}, {"", "v", 5, true, true}}, 2, 2},
      {"no ved and empty ved are different impressions",
       {{"a", std::nullopt, 5, true, true}, {"a", "", 5, true, true}}, 2, 2},
      {"other type", {{"a", "v", 5, true, true}, {"a", "v", 6, true, true}}, 2, 2},
      {"empty ved, type 0", {{"a", "", 0, true, false}}, 0, 0},
      {"empty ved, type -1", {{"a", "", -1, true, false}}, 0, 0},
      {"no ved, type 0", {{std::nullopt, std::nullopt, 0, true, false}}, 0, 0},
      {"empty ved, type 7", {{"a", "", 7, true, true}}, 1, 1},
      {"a ved without a type", {{"a", "v", -1, false, true}}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = makeSet();
    CountWatcher watcher(set.get());
    for (const Add& add : c.adds) EXPECT_EQ(set->addEi(add.ei, add.ved, add.type, add.visible), add.accepted);
    EXPECT_EQ(set->count(), c.count);
    EXPECT_EQ(watcher.posts, c.posts);
  }
}

// The steps cover adding, transferring and removing. With the switch on they would post five
// times: one for each add, one from either set for the transfer, one for the removal.
TEST(ImpressionSetTest, NothingIsPostedWhileTheSwitchIsOff) {
  auto set = makeSet(FakeTimingClock::create(), /*post=*/false);
  auto other = makeSet(FakeTimingClock::create(), /*post=*/false);
  CountWatcher watcher(set.get()), otherWatcher(other.get());
  set->addVeType(5);
  other->addVeType(6);
  other->transferAllObjectsToSet(set.get());
  set->removeAllObjects();
  EXPECT_EQ(watcher.posts + otherWatcher.posts, 0);
}

// Server and client element in one, so add(object) can take the type from one side and the ei and
// ved from the other.
class Element : public platform::Object, public QVTServerVisualElement, public WBLQClientVisualElement {
 public:
  Element(std::optional<std::string> ei, std::optional<std::string> ved, std::int32_t type)
      : ei_(std::move(ei)), ved_(std::move(ved)), type_(type) {}
  std::optional<std::string> ei() override { return ei_; }
  std::optional<std::string> ved() override { return ved_; }
  std::int32_t veType() override { return type_; }

 private:
  std::optional<std::string> ei_, ved_;
  std::int32_t type_;
};

// Has a type but neither ei nor ved, so it reaches the last branch of add.
class ClientOnly : public platform::Object, public WBLQClientVisualElement {
 public:
  std::int32_t veType() override { return 12; }
};

// A container that is also a client element: its own type must not be used.
class Container : public platform::Object, public QVTVisualElementContainer, public WBLQClientVisualElement {
 public:
  struct Item {
    std::optional<std::string> ei, ved;
    std::int32_t type;
  };
  explicit Container(std::vector<Item> items) : items_(std::move(items)) {}
  std::int32_t visualElementCount() override { return static_cast<std::int32_t>(items_.size()); }
  void getEi(std::optional<std::string>* ei, std::optional<std::string>* ved, std::int32_t* veType,
             std::int32_t index) override {
    // Once false it stays false, so a single call with leftover values from an earlier element is
    // enough to fail the test.
    presetsSeen = presetsSeen && !*ei && !*ved && *veType == QVTx_kWBLQTypeForLoggingNone;
    const Item& item = items_.at(static_cast<std::size_t>(index));
    if (item.ei) *ei = item.ei;
    if (item.ved) *ved = item.ved;
    if (item.type != QVTx_kWBLQTypeForLoggingNone) *veType = item.type;
  }
  std::int32_t veType() override { return 99; }
  bool presetsSeen = true;

 private:
  std::vector<Item> items_;
};

// The (ei, ved, type) of every impression the set would log.
std::vector<std::string> logged(const QVTUserEvent3ImpressionSet* set) {
  // One string per impression, as ei/ved/type with "-" for what is missing: "-/v3/4" has no ei,
  // ved v3 and type 4. An empty set has no event and gives an empty list.
  std::vector<std::string> out;
  Ref<QVTx_VDWUserEvent3> event = set->userEvent();
  if (!event) return out;
  for (platform::Object* o : event->loggedUe3()->impressions()->impressionArray()->objects()) {
    auto* impression = static_cast<QVTx_LOGVDWVisualElementImpressions_Impression*>(o);
    // An impression without a ved has an empty veArray, so the count is checked before index 0 is
    // read.
    std::string ved = impression->veArray()->count()
                          ? static_cast<QVTx_LOGVDWVisualElement*>(impression->veArray()->objectAtIndex(0))->serverVed()
                          : "-";
    out.push_back((impression->hasEi() ? impression->ei() : "-") + "/" + ved + "/" +
                  (impression->hasUiType() ? std::to_string(impression->uiType()) : "-"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ImpressionSetTest, ObjectsAddTheirElements) {
  {
    // The second element has neither a type nor a ved: refused, the others kept.
    Ref<Container> container(new Container({{"e1", std::nullopt, 3}, {"e2", std::nullopt, -1}, {std::nullopt, "v3", 4}}));
    auto set = makeSet();
    EXPECT_FALSE(set->add(container.get(), QVTx_kWBLQTypeForLoggingNone));
    EXPECT_TRUE(container->presetsSeen);
    EXPECT_EQ(logged(set.get()), (std::vector<std::string>{"-/v3/4", "e1/-/3"}));
    // add() of a container passes no type, whatever the container's own.
    auto again = makeSet();
    EXPECT_FALSE(again->add(container.get()));
    EXPECT_EQ(logged(again.get()), logged(set.get()));
    // A valid type given replaces the elements' types.
    auto typed = makeSet();
    // Type 8 makes even the "e2" element loggable, so nothing is refused and three strings come
    // out.
    EXPECT_TRUE(typed->add(container.get(), 8));
    EXPECT_EQ(logged(typed.get()), (std::vector<std::string>{"-/v3/8", "e1/-/8", "e2/-/8"}));
    Ref<Container> empty(new Container({}));
    // With no elements nothing can be refused, so the answer is true even for type -1.
    EXPECT_TRUE(makeSet()->add(empty.get(), -1));
  }
  auto set = makeSet();
  Ref<Element> element(new Element("e", "v", 7));
  EXPECT_TRUE(set->add(element.get()));         // its own type
  EXPECT_TRUE(set->add(element.get(), 9));      // the given one
  Ref<ClientOnly> client(new ClientOnly);
  EXPECT_TRUE(set->add(client.get()));
  Ref<platform::Object> plain(new platform::Object);
  // Neither an element nor a container, so only the type passed can make it loggable.
  EXPECT_FALSE(set->add(plain.get()));
  EXPECT_FALSE(set->add(plain.get(), 0));
  EXPECT_TRUE(set->add(plain.get(), 11));
  EXPECT_TRUE(set->addVeType(13));
  EXPECT_FALSE(set->addVeType(-1));
  EXPECT_EQ(logged(set.get()), (std::vector<std::string>{"-/-/11", "-/-/12", "-/-/13", "e/v/7", "e/v/9"}));
}

TEST(ImpressionSetTest, UserEventDescribesEachImpressionTwice) {
  auto clock = FakeTimingClock::create(1000);
  auto set = makeSet(clock);
  EXPECT_FALSE(set->userEvent());

  set->addEi(std::nullopt, "0EAU", -1, false);
  // Moved on so that a replaced timestamp would show up as 2000.
  clock->setCurrentTimeMillis(2000);
  set->addEi(std::nullopt, "0EAU", -1, false);  // equal: keeps the first timestamp
  Ref<QVTx_VDWUserEvent3> event = set->userEvent();
  ASSERT_TRUE(event);
  auto* impressions = event->loggedUe3()->impressions()->impressionArray();
  ASSERT_EQ(impressions->count(), 1u);
  ASSERT_EQ(event->visualElementArray()->count(), 1u);
  auto* impression = static_cast<QVTx_LOGVDWVisualElementImpressions_Impression*>(impressions->objectAtIndex(0));
  auto* element = static_cast<QVTx_LOGVisualElementLiteProto*>(event->visualElementArray()->objectAtIndex(0));
  EXPECT_FALSE(impression->hasEi());
  // Type -1 still gets in through its ved, but is not written to either message.
  EXPECT_FALSE(impression->hasUiType());
  EXPECT_EQ(impression->rawClientTimestampMs(), 1000);
  EXPECT_EQ(element->visible(), 2);
  EXPECT_FALSE(element->hasUiType());
  EXPECT_FALSE(element->dataElement()->reference()->hasEi());
  EXPECT_EQ(element->dataElement()->reference()->ved(), "0EAU");
  EXPECT_EQ(set->count(), 1u);  // building the event changes nothing

  // A visible impression under an ei, with a type: both sides carry all three.
  auto other = makeSet(clock);
  other->addEi("ei-1", "0EAU", 42, true);
  event = other->userEvent();
  // Assigning event released the earlier one here, so both raw pointers are taken again from the
  // new event.
  impression = static_cast<QVTx_LOGVDWVisualElementImpressions_Impression*>(
      event->loggedUe3()->impressions()->impressionArray()->objectAtIndex(0));
  element = static_cast<QVTx_LOGVisualElementLiteProto*>(event->visualElementArray()->objectAtIndex(0));
  EXPECT_EQ(impression->ei(), "ei-1");
  EXPECT_EQ(impression->uiType(), 42);
  EXPECT_EQ(static_cast<QVTx_LOGVDWVisualElement*>(impression->veArray()->objectAtIndex(0))->serverVed(), "0EAU");
  EXPECT_EQ(impression->rawClientTimestampMs(), 2000);
  EXPECT_FALSE(element->hasVisible());
  EXPECT_EQ(element->uiType(), 42);
  EXPECT_EQ(element->dataElement()->reference()->ei(), "ei-1");
  EXPECT_EQ(element->dataElement()->reference()->ved(), "0EAU");

  // Many impressions: the two lists stay index for index.
  for (int i = 0; i < 20; ++i) other->addEi(i % 3 ? std::optional<std::string>("k" + std::to_string(i % 3)) : std::nullopt,
                                         "v" + std::to_string(i), 100 + i, i % 2);
  // The loop added 20: 7 without an ei, 7 under "k1" and 6 under "k2". With the earlier "ei-1" one
  // that makes 21. They are listed by id, not by time of adding, so type 42, added first, stands
  // at index 7.
  event = other->userEvent();
  ASSERT_EQ(event->loggedUe3()->impressions()->impressionArray()->count(), 21u);
  for (std::uint64_t i = 0; i < 21; ++i) {
    impression = static_cast<QVTx_LOGVDWVisualElementImpressions_Impression*>(
        event->loggedUe3()->impressions()->impressionArray()->objectAtIndex(i));
    element = static_cast<QVTx_LOGVisualElementLiteProto*>(event->visualElementArray()->objectAtIndex(i));
    // The 21 types all differ, so equal types mean that both lists hold the same impression at
    // this index.
    EXPECT_EQ(impression->uiType(), element->uiType());
    EXPECT_EQ(impression->hasEi(), element->dataElement()->reference()->hasEi());
  }
}

TEST(ImpressionSetTest, TransferMovesEverythingOnce) {
  auto source = makeSet(), target = makeSet();
  target->addEi("a", "v", 5, true);
  source->addEi("a", "v", 5, true);   // equal to the target's: stays once
  source->addEi("a", "w", 5, true);   // joins the target's "a"
  source->addEi(std::nullopt, "x", 5, true);  // a key the target lacks
  source->addEi("b", "y", 6, false);
  // Created after the adds above, so they count the transfer alone.
  CountWatcher sourceWatcher(source.get()), targetWatcher(target.get());
  source->transferAllObjectsToSet(target.get());
  // 1 held before, plus "w" under "a", plus the whole buckets of the missing id and of "b": 4.
  EXPECT_EQ(target->count(), 4u);
  EXPECT_EQ(targetWatcher.posts, 1);
  EXPECT_EQ(source->count(), 0u);
  EXPECT_EQ(sourceWatcher.posts, 1);
  EXPECT_FALSE(source->userEvent());
  EXPECT_EQ(logged(target.get()), (std::vector<std::string>{"-/x/5", "a/v/5", "a/w/5", "b/y/6"}));

  // Moving only what the target holds already changes its count not at all.
  auto duplicate = makeSet();
  duplicate->addEi("a", "v", 5, true);
  duplicate->transferAllObjectsToSet(target.get());
  EXPECT_EQ(target->count(), 4u);
  EXPECT_EQ(targetWatcher.posts, 1);

  // Onto itself: nothing is lost.
  target->transferAllObjectsToSet(target.get());
  EXPECT_EQ(target->count(), 4u);
  EXPECT_EQ(logged(target.get()).size(), 4u);

  // Starts capturing just before the null transfer, so the list below holds that one report alone.
  testing_support::ConsoleCapture console;
  target->transferAllObjectsToSet(nullptr);
  EXPECT_EQ(target->count(), 4u);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"((null)) was false: "}));
}

TEST(ImpressionTest, EqualityIgnoresTheTimestamp) {
  auto a = QVTImpression::initWithVeType(5, "v", 1, true);
  EXPECT_TRUE(a->isEqual(QVTImpression::initWithVeType(5, "v", 2, true).get()));
  // Equal impressions must hash alike, or the set could miss the one it holds and keep a repeat.
  EXPECT_EQ(a->hash(), QVTImpression::initWithVeType(5, "v", 2, true)->hash());
  EXPECT_FALSE(a->isEqual(QVTImpression::initWithVeType(5, "v", 1, false).get()));
  EXPECT_FALSE(a->isEqual(QVTImpression::initWithVeType(5, std::nullopt, 1, true).get()));
  EXPECT_FALSE(a->isEqual(QVTImpression::initWithVeType(6, "v", 1, true).get()));
  EXPECT_TRUE(QVTImpression::initWithVeType(5, std::nullopt, 1, true)
                  ->isEqual(QVTImpression::initWithVeType(5, std::nullopt, 9, true).get()));
  // A missing ved adds 0 to the hash, which leaves exact values to check: 36 * 31 = 1116 when
  // visible, 34 * 29 = 986 when hidden.
  EXPECT_EQ(QVTImpression::initWithVeType(5, std::nullopt, 1, true)->hash(), (5u + 31u) * 31u);
  EXPECT_EQ(QVTImpression::initWithVeType(5, std::nullopt, 1, false)->hash(), (5u + 29u) * 29u);
}

}  // namespace
