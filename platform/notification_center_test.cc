/*
 * Exercises matching, the ways a registration ends, delivery on a queue and removal during a
 * running callback, and then the application's life cycle and background tasks. Most tests create
 * a private centre, so their posts reach only their own observers; the life-cycle test listens on
 * the default centre. The threaded steps use semaphores and an atomic flag to hold a callback or a
 * queue at a known point, so the outcomes do not depend on timing.
 */
#include "platform/notification_center.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/run_loop.h"

namespace platform {
namespace {

// Adds nothing to Object; the tests use it both as a sender and as an observer.
class Sender : public Object {};

TEST(NotificationCenterTest, MatchesByNameAndSender) {
  auto center = NotificationCenter::create();
  auto a = make<Sender>();
  auto b = make<Sender>();
  std::vector<std::string> heard;
  auto anyName = center->addObserver("", nullptr, nullptr, [&](const Notification& n) { heard.push_back("any:" + n.name); });
  auto fromA = center->addObserver("ping", a.get(), nullptr, [&](const Notification& n) {
    heard.push_back("a:" + *n.userInfo.at("k").string());
  });
  auto anySender = center->addObserver("ping", nullptr, nullptr, [&](const Notification&) { heard.push_back("ping"); });

  // The first post matches all three in order of registration, the second misses the one tied to
  // a, and the third reaches only the empty name.
  center->post("ping", a.get(), Dictionary{{"k", Value("v")}});
  center->post("ping", b.get());
  center->post("pong");
  EXPECT_EQ(heard, (std::vector<std::string>{"any:ping", "a:v", "ping", "any:ping", "ping", "any:pong"}));

  // A sender that is gone matches nothing, even a new object at its address.
  heard.clear();
  // Drops the last reference. The registration for a stays on the list but must not widen to other
  // senders.
  a = nullptr;
  center->post("ping", b.get());
  EXPECT_EQ(heard, (std::vector<std::string>{"any:ping", "ping"}));
}

TEST(NotificationCenterTest, TokensAndObserversEndRegistrations) {
  auto center = NotificationCenter::create();
  int byToken = 0, dropped = 0, byObject = 0, selfRemoving = 0, later = 0;
  auto token = center->addObserver("n", nullptr, nullptr, [&](const Notification&) { ++byToken; });
  auto droppedToken = center->addObserver("n", nullptr, nullptr, [&](const Notification&) { ++dropped; });
  auto observer = make<Sender>();
  center->addObserver(observer.get(), "n", nullptr, [&](const Notification&) { ++byObject; });
  // Declared ahead of the callback, which captures both by reference; self holds its token by the
  // time of the first post.
  Ref<ObserverToken> self, added;
  self = center->addObserver("n", nullptr, nullptr, [&](const Notification&) {
    ++selfRemoving;
    center->removeObserver(self);  // from inside its own callback
    // Registered during a post: not part of that post's snapshot.
    added = center->addObserver("n", nullptr, nullptr, [&](const Notification&) { ++later; });
  });

  center->post("n");
  EXPECT_EQ(std::vector<int>({byToken, dropped, byObject, selfRemoving, later}), std::vector<int>({1, 1, 1, 1, 0}));
  // Ends three registrations in three ways: releasing the token, passing it to removeObserver, and
  // releasing the observer object. With the self-removing one gone too, the next post reaches only
  // the observer added during the first.
  droppedToken = nullptr;
  center->removeObserver(token);
  observer = nullptr;
  center->post("n");
  EXPECT_EQ(std::vector<int>({byToken, dropped, byObject, selfRemoving, later}), std::vector<int>({1, 1, 1, 1, 1}));

  auto another = make<Sender>();
  int removedByObject = 0;
  center->addObserver(another.get(), "n", nullptr, [&](const Notification&) { ++removedByObject; });
  center->addObserver(another.get(), "m", nullptr, [&](const Notification&) { ++removedByObject; });
  // Only the "n" registration ends, so of the two posts that follow just "m" counts, giving 1.
  center->removeObserver(another.get(), "n");
  center->post("n");
  center->post("m");
  EXPECT_EQ(removedByObject, 1);
  center->removeObserver(another.get());
  center->post("m");
  EXPECT_EQ(removedByObject, 1);
}

TEST(NotificationCenterTest, QueueDeliveryAndNoCallbackAfterRemoval) {
  auto center = NotificationCenter::create();
  auto queue = DispatchQueue::serial("test.notifications");
  std::atomic<int> onQueue{0};
  auto token = center->addObserver("n", nullptr, queue, [&](const Notification&) {
    // Counts only on the right queue, so a callback run on the poster's thread would leave the
    // count at 0.
    if (queue->isCurrent()) ++onQueue;
  });
  center->post("n");
  // An empty block on a serial queue returns after everything queued before it, so the delivery
  // has finished.
  queue->sync([] {});
  EXPECT_EQ(onQueue, 1);

  // Posted while the queue is busy, removed before the block runs: not heard.
  auto gate = DispatchSemaphore::create(0);
  // Blocks the serial queue so that the delivery stays waiting behind this block. The removal must
  // come before the signal, and it returns at once because the callback has not started.
  queue->async([&] { gate->wait(); });
  center->post("n");
  center->removeObserver(token);
  gate->signal();
  queue->sync([] {});
  EXPECT_EQ(onQueue, 1);

  // Removal on one thread waits for a callback running on another.
  std::atomic<bool> inCallback{false}, callbackDone{false};
  auto release = DispatchSemaphore::create(0);
  auto slow = center->addObserver("slow", nullptr, nullptr, [&](const Notification&) {
    inCallback = true;
    release->wait();
    callbackDone = true;
  });
  std::thread poster([&] { center->post("slow"); });
  while (!inCallback) std::this_thread::yield();
  // Started once the callback is known to be running, so there is a run to wait for. The callback
  // sets callbackDone last, so seeing it true here shows that removal waited.
  std::thread remover([&] {
    center->removeObserver(slow);
    EXPECT_TRUE(callbackDone);
  });
  // Gives the remover time to reach its wait. The test also passes if it gets there late, since
  // the callback has then already finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  release->signal();
  // Both threads use this function's locals by reference, so they must end before it returns.
  poster.join();
  remover.join();
}

TEST(ApplicationTest, LifeCycleNotificationsAndBackgroundTasks) {
  auto app = Application::shared();
  auto center = NotificationCenter::defaultCenter();
  std::vector<std::string> heard;
  // An empty name with app as the sender hears everything the application posts and nothing from
  // other senders.
  auto token = center->addObserver("", app, nullptr, [&](const Notification& n) { heard.push_back(n.name); });
  EXPECT_EQ(app->applicationState(), ApplicationState::Active);
  struct Step {
    void (Application::*change)();
    ApplicationState state;
    const char* notification;
  };
  // The order matters, as each step starts from the state the one before left: the memory and time
  // steps expect Background to persist. The last step returns the shared application to Active, as
  // the test found it.
  for (Step s : {Step{&Application::resignActive, ApplicationState::Inactive, kApplicationWillResignActiveNotification},
                 Step{&Application::enterBackground, ApplicationState::Background, kApplicationDidEnterBackgroundNotification},
                 Step{&Application::receiveMemoryWarning, ApplicationState::Background,
                      kApplicationDidReceiveMemoryWarningNotification},
                 Step{&Application::significantTimeChange, ApplicationState::Background,
                      kApplicationSignificantTimeChangeNotification},
                 Step{&Application::timeZoneChange, ApplicationState::Background, kSystemTimeZoneDidChangeNotification},
                 Step{&Application::becomeActive, ApplicationState::Active, kApplicationDidBecomeActiveNotification}}) {
    heard.clear();
    (app->*s.change)();
    EXPECT_EQ(app->applicationState(), s.state);
    // Cleared before each change, so a second or stray notification fails the comparison.
    EXPECT_EQ(heard, std::vector<std::string>{s.notification});
  }

  auto tasks = Application::create();
  int expiredA = 0;
  // Declared before the handler, which captures it by reference and reads the identifier only when
  // the task expires.
  BackgroundTaskIdentifier a = 0;
  a = tasks->beginBackgroundTask("A", [&] {
    ++expiredA;
    tasks->endBackgroundTask(a);  // the usual handler: end the task itself
  });
  BackgroundTaskIdentifier b = tasks->beginBackgroundTask("B", nullptr);
  EXPECT_NE(a, kInvalidBackgroundTask);
  EXPECT_NE(a, b);
  EXPECT_EQ(tasks->openBackgroundTaskNames(), (std::vector<std::string>{"A", "B"}));
  tasks->endBackgroundTask(kInvalidBackgroundTask);
  // Neither an invalid nor an unknown identifier may disturb the two open tasks.
  tasks->endBackgroundTask(12345);
  // Only A counts: B has no handler and stays open until it is ended below.
  EXPECT_EQ(tasks->expireBackgroundTasks(), 1u);
  EXPECT_EQ(expiredA, 1);
  EXPECT_EQ(tasks->openBackgroundTaskNames(), (std::vector<std::string>{"B"}));
  EXPECT_EQ(tasks->expireBackgroundTasks(), 0u);  // each expires once
  tasks->endBackgroundTask(b);
  // Ending a task a second time must have no effect.
  tasks->endBackgroundTask(b);
  EXPECT_TRUE(tasks->openBackgroundTaskNames().empty());
}

}  // namespace
}  // namespace platform
