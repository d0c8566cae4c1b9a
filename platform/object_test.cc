/*
 * Checks strong and weak reference counting and the class registry against a small two-level class
 * tree. The object tests share one destructor counter, so the ones that read it set it to zero
 * first and compare it only once the strong references are gone. The registry tests look classes
 * up by registered name, then define probe classes in the process-wide registry and exercise class
 * methods and factories through them.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/class_info.h"
#include "platform/object.h"
#include "platform/ref.h"

namespace {

std::atomic<int> gDestroyed{0};

class Animal : public platform::Object {
  PLATFORM_OBJECT(Animal, platform::Object)
 public:
  ~Animal() override { ++gDestroyed; }
};
class Dog : public Animal {
  PLATFORM_OBJECT(Dog, Animal)
};

}  // namespace

// Dog gets a registered name unlike its C++ name, so the lookup test can show that only the
// registered one is found.
PLATFORM_DEFINE_CLASS(Animal, platform::Object)
PLATFORM_DEFINE_CLASS_NAMED(Dog, Animal, "QVTx_Dog")

namespace {

TEST(ObjectTest, RefCountsAndDestroysOnce) {
  gDestroyed = 0;
  {
    platform::Ref<Animal> a(new Dog);
    EXPECT_EQ(a->retainCount(), 1);
    platform::Ref<platform::Object> b = a;
    EXPECT_EQ(a->retainCount(), 2);
    platform::Ref<Dog> d = platform::dynamicCast<Dog>(b);
    ASSERT_TRUE(d);
    EXPECT_EQ(a->retainCount(), 3);
  }
  EXPECT_EQ(gDestroyed, 1);
}

TEST(ObjectTest, WeakRefZeroesWhenLastStrongGoes) {
  platform::Ref<Animal> a(new Animal);
  platform::WeakRef<Animal> w(a);
  EXPECT_EQ(w.lock().get(), a.get());
  // The reference made by lock() above died with its statement, so this drops the last strong one.
  a = nullptr;
  EXPECT_FALSE(w.lock());
  EXPECT_TRUE(w.expired());
  platform::WeakRef<Animal> never;
  EXPECT_FALSE(never.lock());
}

TEST(ObjectTest, WeakLockRacingTheLastReleaseNeverResurrects) {
  for (int round = 0; round < 200; ++round) {
    gDestroyed = 0;
    platform::Ref<Animal> a(new Animal);
    platform::WeakRef<Animal> w(a);
    std::atomic<bool> go{false};
    std::thread locker([&] {
      // Spinning holds the thread at the loop's edge until just before the release, so the two
      // overlap more often.
      while (!go) {
      }
      for (int i = 0; i < 100; ++i) {
        if (platform::Ref<Animal> strong = w.lock()) {
          EXPECT_GT(strong->retainCount(), 0);
        }
      }
    });
    go = true;
    a = nullptr;
    // The locker may hold the last strong reference and run the destructor itself, so the count is
    // settled only after the join.
    locker.join();
    EXPECT_EQ(gDestroyed, 1);
    EXPECT_FALSE(w.lock());
  }
}

TEST(ClassRegistryTest, FindsClassesByRegisteredNameAndTestsKinds) {
  auto& registry = platform::ClassRegistry::shared();
  const platform::ClassInfo* dog = registry.lookUpClass("QVTx_Dog");
  ASSERT_NE(dog, nullptr);
  EXPECT_EQ(dog, Dog::staticClassInfo());
  EXPECT_EQ(dog->superclass(), Animal::staticClassInfo());
  EXPECT_EQ(registry.lookUpClass("Dog"), nullptr);
  EXPECT_EQ(registry.lookUpClass("NSObject"), platform::Object::staticClassInfo());

  platform::Ref<Animal> d(new Dog);
  EXPECT_EQ(d->className(), "QVTx_Dog");
  EXPECT_TRUE(d->isKindOfClass(Animal::staticClassInfo()));
  EXPECT_TRUE(d->isKindOfClass(platform::Object::staticClassInfo()));
  EXPECT_FALSE(d->isMemberOfClass(Animal::staticClassInfo()));
  EXPECT_FALSE(platform::Ref<Animal>(new Animal)->isKindOfClass(dog));
}

TEST(ClassRegistryTest, ClassMethodsAreInheritedAndFactoriesMakeInstances) {
  auto& registry = platform::ClassRegistry::shared();
  const platform::ClassInfo* probe = registry.defineClass("ProbeForRegistryTest", platform::Object::staticClassInfo());
  const platform::ClassInfo* sub = registry.defineClass("ProbeForRegistryTestSub", probe);
  EXPECT_EQ(registry.defineClass("ProbeForRegistryTest", platform::Object::staticClassInfo()), probe);
  EXPECT_FALSE(sub->respondsToClassMethod("isTesting"));
  // Added after sub was defined and still found through it, so inherited class methods are not a
  // copy taken at definition.
  const_cast<platform::ClassInfo*>(probe)->addClassMethod("isTesting", [](const auto&) { return platform::Value(true); });
  EXPECT_TRUE(sub->respondsToClassMethod("isTesting"));
  EXPECT_EQ(sub->callClassMethod("isTesting"), platform::Value(true));
  EXPECT_TRUE(sub->callClassMethod("missing").isNull());

  EXPECT_FALSE(probe->createInstance());
  // The factory's object need not be of the class itself: an Animal serves for the probe.
  const_cast<platform::ClassInfo*>(probe)->setInstanceFactory([] { return platform::Ref<platform::Object>(new Animal); });
  EXPECT_TRUE(probe->createInstance());

  EXPECT_EQ(registry.getProtocol("NoSuchProtocolForTest"), nullptr);
  const platform::ProtocolInfo* p = registry.defineProtocol("SomeProtocolForTest");
  EXPECT_EQ(registry.getProtocol("SomeProtocolForTest"), p);
}

}  // namespace
