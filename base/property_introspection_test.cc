/*
 * Exercises the property helpers on small registered classes: reading attribute text, visiting
 * declarations, installing accessors at run time, and archiving an object by its declared
 * properties. The main fixture declares one property for each case the helpers treat differently
 * and calls them from its own coding methods, so archiving it runs the encoder and unarchiving it
 * runs the decoder. A probe class records which keys reached the archive, something a round trip
 * alone cannot show. Accessors added to the synthesis fixture stay in its class registration, so
 * the order of steps in that test matters.
 */
#include "base/property_introspection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/archiver.h"
#include "platform/exception.h"
#include "testing/console_capture.h"
#include "testing/fresh_process.h"

// The fixture classes live outside the anonymous namespace: the registry
// names them.

class QVTPropertyFixtureSecure : public platform::Object, public platform::Coding {
  // Differs from QVTPropertyFixturePlain in the flag given to PLATFORM_DEFINE_CODING, true here
  // and false there. The two are otherwise built alike, so a difference in how the decoder handles
  // them comes from that flag.
  PLATFORM_OBJECT(QVTPropertyFixtureSecure, platform::Object)

 public:
  explicit QVTPropertyFixtureSecure(std::string label) : label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override { coder.encodeString(label_, "label"); }
  // A record without a label still gives an object, with an empty label, so the tests compare the
  // label as well as checking that an object came back.
  static platform::Ref<QVTPropertyFixtureSecure> initWithCoder(platform::KeyedUnarchiver& coder) {
    return platform::Ref<QVTPropertyFixtureSecure>(new QVTPropertyFixtureSecure(coder.decodeStringForKey("label").value_or("")));
  }

 private:
  std::string label_;
};
PLATFORM_DEFINE_CLASS(QVTPropertyFixtureSecure, platform::Object)
PLATFORM_DEFINE_CODING(QVTPropertyFixtureSecure, true)

class QVTPropertyFixturePlain : public platform::Object, public platform::Coding {
  // The counterpart registered with false. The decoder reads such a class with the unchecked
  // decodeObjectForKey and compares the class afterwards.
  PLATFORM_OBJECT(QVTPropertyFixturePlain, platform::Object)

 public:
  explicit QVTPropertyFixturePlain(std::string label) : label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override { coder.encodeString(label_, "label"); }
  static platform::Ref<QVTPropertyFixturePlain> initWithCoder(platform::KeyedUnarchiver& coder) {
    return platform::Ref<QVTPropertyFixturePlain>(new QVTPropertyFixturePlain(coder.decodeStringForKey("label").value_or("")));
  }

 private:
  std::string label_;
};
PLATFORM_DEFINE_CLASS(QVTPropertyFixturePlain, platform::Object)
PLATFORM_DEFINE_CODING(QVTPropertyFixturePlain, false)

// One class with a property of each kind the helpers treat differently; it
// archives itself through the helpers.
class QVTPropertyFixture : public platform::Object, public platform::Coding {
  // The property names declared below are the archive keys, and the accessors are found through
  // the registered method names, not through these C++ names. A new property needs its declaration
  // and its methods registered, or the archiving helpers pass over it.
  PLATFORM_OBJECT(QVTPropertyFixture, platform::Object)

 public:
  // One set for encoding, decoding and the key probe, so all of them leave out the same names.
  static inline const QVTPropertySkipSet kSkip{"skipped"};

  int count() const { return count_; }
  void setCount(int v) { count_ = v; }
  bool isOn() const { return on_; }
  void setOn(bool v) { on_ = v; }
  std::int64_t identifier() const { return identifier_; }
  void setIdentifier(std::int64_t v) { identifier_ = v; }
  std::uint64_t big() const { return big_; }
  void setBig(std::uint64_t v) { big_ = v; }
  double ratio() const { return ratio_; }
  // Registered as "assignRatio:", the name the property's S entry gives, so the setter has to be
  // found through the attributes and not by building "setRatio:".
  void setRatio(double v) { ratio_ = v; }
  // A dictionary in place of a structure, declared with the type "{CGPoint=dd}". The encoder does
  // not look at types and writes it; the decoder finds neither a scalar letter nor a quoted class
  // name at the start of the type and passes over it.
  platform::Dictionary origin() const { return origin_; }
  void setOrigin(platform::Dictionary v) { origin_ = std::move(v); }
  platform::Ref<QVTPropertyFixtureSecure> secure() const { return secure_; }
  void setSecure(platform::Ref<QVTPropertyFixtureSecure> v) { secure_ = std::move(v); }
  // Takes any object, so only the decoder's own class check keeps a wrong
  // one out.
  platform::Ref<platform::Object> plain() const { return plain_; }
  void setPlain(platform::Ref<platform::Object> v) { plain_ = std::move(v); }
  int skipped() const { return skipped_; }
  void setSkipped(int v) { skipped_ = v; }
  // Registered as the getter of "description". It returns a value, so the property's absence from
  // the archive must come from the encoder's list of reserved names and not from a missing getter
  // or a nil.
  std::string descriptionText() const { return "fixture"; }

  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    // The helper takes a mutable object because it reads through key-value coding, while this
    // method is const. Encoding calls the registered getters, which are const members here, so the
    // fixture is not changed.
    QVTx_WBLQEncodeProperties(const_cast<QVTPropertyFixture&>(*this), staticClassInfo(), coder, kSkip);
  }
  // Starts from the member defaults, and the decoder leaves a property alone when it sets nothing.
  // A default found after a round trip therefore means the property was not read back.
  static platform::Ref<QVTPropertyFixture> initWithCoder(platform::KeyedUnarchiver& coder) {
    platform::Ref<QVTPropertyFixture> object(new QVTPropertyFixture());
    QVTx_WBLQDecodeProperties(*object, staticClassInfo(), coder, kSkip);
    return object;
  }

 private:
  // These defaults differ from what filledFixture() stores, which is what lets the tests tell a
  // decoded value from an untouched one.
  int count_ = 0;
  bool on_ = false;
  std::int64_t identifier_ = 0;
  std::uint64_t big_ = 0;
  double ratio_ = 0;
  platform::Dictionary origin_;
  platform::Ref<QVTPropertyFixtureSecure> secure_;
  platform::Ref<platform::Object> plain_;
  int skipped_ = 0;
};
// The declarations below are in the order the probe reports them, so moving one changes an
// expected list. The property with the empty name and "notImplemented" have no method on purpose:
// the encoder must pass over both because instances do not respond to their getters. Entries such
// as V and & have no field in the attribute record and are ignored when it is filled.
PLATFORM_DEFINE_CLASS(QVTPropertyFixture, platform::Object)
PLATFORM_DEFINE_CODING(QVTPropertyFixture, true)
PLATFORM_DEFINE_PROPERTY(QVTPropertyFixture, "count", "Ti,N,V_count")
PLATFORM_DEFINE_PROPERTY(QVTPropertyFixture, "on", "TB,N,GisOn,V_on")
PLATFORM_DEFINE_PROPERTY(QVTPropertyFixture, "identifier", "Tq,R,N,V_identifier")
PLATFORM_DEFINE_PROPERTY(QVTPropertyFixture, "big", "TQ,N,V_big")
PLATFORM_DEFINE_PROPERTY(QVTPropertyFixture, "ratio", "Td,N,SassignRatio:,V_ratio")
PLATFORM_DEFINE_PROPERTY(QVTPropertyFixture, "", "Ti,N")
PLATFORM_DEFINE_PROPERTY(QVTPropertyFixture, "origin", "T{CGPoint=dd},N,V_origin")
PLATFORM_DEFINE_PROPERTY(QVTPropertyFixture, "secure", "T@\"QVTPropertyFixtureSecure\",&,N,V_secure")
PLATFORM_DEFINE_PROPERTY(QVTPropertyFixture, "plain", "T@\"QVTPropertyFixturePlain\",C,D,W")
PLATFORM_DEFINE_PROPERTY(QVTPropertyFixture, "notImplemented", "Ti,N")
PLATFORM_DEFINE_PROPERTY(QVTPropertyFixture, "skipped", "Ti,N,V_skipped")
PLATFORM_DEFINE_PROPERTY(QVTPropertyFixture, "description", "T@\"NSString\",R,C")
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "count", "i@:", platform::getterMethod(&QVTPropertyFixture::count))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "setCount:", "v@:i", platform::setterMethod(&QVTPropertyFixture::setCount))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "isOn", "B@:", platform::getterMethod(&QVTPropertyFixture::isOn))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "setOn:", "v@:B", platform::setterMethod(&QVTPropertyFixture::setOn))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "identifier", "q@:", platform::getterMethod(&QVTPropertyFixture::identifier))
// Read-only to callers; key-value coding still finds the class's own writer.
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "setIdentifier:", "v@:q", platform::setterMethod(&QVTPropertyFixture::setIdentifier))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "big", "Q@:", platform::getterMethod(&QVTPropertyFixture::big))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "setBig:", "v@:Q", platform::setterMethod(&QVTPropertyFixture::setBig))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "ratio", "d@:", platform::getterMethod(&QVTPropertyFixture::ratio))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "assignRatio:", "v@:d", platform::setterMethod(&QVTPropertyFixture::setRatio))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "origin", "{CGPoint=dd}@:", platform::getterMethod(&QVTPropertyFixture::origin))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "setOrigin:", "v@:{CGPoint=dd}", platform::setterMethod(&QVTPropertyFixture::setOrigin))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "secure", "@@:", platform::getterMethod(&QVTPropertyFixture::secure))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "setSecure:", "v@:@", platform::setterMethod(&QVTPropertyFixture::setSecure))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "plain", "@@:", platform::getterMethod(&QVTPropertyFixture::plain))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "setPlain:", "v@:@", platform::setterMethod(&QVTPropertyFixture::setPlain))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "skipped", "i@:", platform::getterMethod(&QVTPropertyFixture::skipped))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "setSkipped:", "v@:i", platform::setterMethod(&QVTPropertyFixture::setSkipped))
PLATFORM_DEFINE_INSTANCE_METHOD(QVTPropertyFixture, "description", "@@:", platform::getterMethod(&QVTPropertyFixture::descriptionText))

// Declares properties but implements nothing, for synthesis.
class QVTSynthesisFixture : public platform::Object {
  PLATFORM_OBJECT(QVTSynthesisFixture, platform::Object)
 public:
  // One slot behind all the accessors the synthesis test installs, so a value set through "level"
  // is also what a getter installed for another property would return.
  platform::Value store;
};
// "level" has no methods until the test adds them, "total" is read-only, and "kept" already has a
// getter that returns 7, which an added one must not replace.
PLATFORM_DEFINE_CLASS(QVTSynthesisFixture, platform::Object)
PLATFORM_DEFINE_PROPERTY(QVTSynthesisFixture, "level", "Ti,N")
PLATFORM_DEFINE_PROPERTY(QVTSynthesisFixture, "total", "Tq,R,N")
PLATFORM_DEFINE_PROPERTY(QVTSynthesisFixture, "kept", "Ti,N")
PLATFORM_DEFINE_INSTANCE_METHOD(QVTSynthesisFixture, "kept", "i@:",
                                [](platform::Object&, const std::vector<platform::Value>&) { return platform::Value(7); })

// Archives the fixture's properties in its own record and lists, when read,
// which of the fixture's names were stored.
class QVTPropertyKeyProbe : public platform::Object, public platform::Coding {
  PLATFORM_OBJECT(QVTPropertyKeyProbe, platform::Object)

 public:
  // Static because the archiver calls encodeWithCoder with nothing but the coder. It is
  // dereferenced there, so it must be set before a probe is archived.
  static inline platform::Ref<QVTPropertyFixture> source;
  static inline std::vector<std::string> storedKeys;
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    // Passes the fixture's class, not the probe's, so the fixture's values land in the probe's own
    // record under the fixture's property names, where initWithCoder can ask for them.
    QVTx_WBLQEncodeProperties(*source, QVTPropertyFixture::staticClassInfo(), coder, QVTPropertyFixture::kSkip);
  }
  static platform::Ref<QVTPropertyKeyProbe> initWithCoder(platform::KeyedUnarchiver& coder) {
    // The list is static too, so the keys of an earlier decode have to go first.
    storedKeys.clear();
    qvtbase::IterateClassPropertiesWithBlock(QVTPropertyFixture::staticClassInfo(), [&](const platform::PropertyInfo& p) {
      if (coder.containsValueForKey(p.name())) storedKeys.push_back(p.name());
    });
    return platform::Ref<QVTPropertyKeyProbe>(new QVTPropertyKeyProbe());
  }
};
PLATFORM_DEFINE_CLASS(QVTPropertyKeyProbe, platform::Object)
PLATFORM_DEFINE_CODING(QVTPropertyKeyProbe, true)

class QVTSynthesisFixtureChild : public QVTSynthesisFixture {
  // Adds no properties or methods, so what its instances respond to at first is inherited.
  PLATFORM_OBJECT(QVTSynthesisFixtureChild, QVTSynthesisFixture)
};
PLATFORM_DEFINE_CLASS(QVTSynthesisFixtureChild, QVTSynthesisFixture)

class QVTBareProperty : public platform::Object {
  PLATFORM_OBJECT(QVTBareProperty, platform::Object)
};
// The property below exists but has empty attribute text, which gives an empty attribute list.
// That reaches the reporting branch of QVTAttributesForObjcProperty with a real property rather
// than a null one.
PLATFORM_DEFINE_CLASS(QVTBareProperty, platform::Object)
PLATFORM_DEFINE_PROPERTY(QVTBareProperty, "bare", "")

namespace {

const platform::PropertyInfo* fixtureProperty(const std::string& name) {
  return QVTPropertyFixture::staticClassInfo()->propertyNamed(name);
}

// Takes each property's text through the parser and compares the whole record. For "on", the text
// "TB,N,GisOn,V_on" gives type "B", signatures "B@:" and "v@:B" and getter "isOn"; with no S entry
// the setter is built as "seton:" and its fourth character raised, giving "setOn:".
TEST(PropertyAttributes, ReadFromTheAttributeText) {
  struct Row {
    const char* name;
    const char* type;
    const char* getter;
    // nullopt where no setter name may be made: for the read-only "identifier", and for the empty
    // name, which has no letter to capitalize.
    std::optional<std::string> setter;
    bool readOnly, copy, nonatomic, dynamic, weak;
  };
  const Row rows[] = {
      {"count", "i", "count", "setCount:", false, false, true, false, false},
      // A custom getter does not name the setter: that comes from the property.
      {"on", "B", "isOn", "setOn:", false, false, true, false, false},
      {"identifier", "q", "identifier", std::nullopt, true, false, true, false, false},
      {"ratio", "d", "ratio", "assignRatio:", false, false, true, false, false},
      {"", "i", "", std::nullopt, false, false, true, false, false},
      {"origin", "{CGPoint=dd}", "origin", "setOrigin:", false, false, true, false, false},
      {"secure", "@\"QVTPropertyFixtureSecure\"", "secure", "setSecure:", false, false, true, false, false},
      {"plain", "@\"QVTPropertyFixturePlain\"", "plain", "setPlain:", false, true, false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const platform::PropertyInfo* property = fixtureProperty(row.name);
    ASSERT_NE(property, nullptr);
    QVTPropertyAttributes* a = QVTAttributesForObjcProperty(property);
    // The record's name is a pointer into the class registry, so the text is compared, not the
    // address.
    EXPECT_STREQ(a->name, row.name);
    EXPECT_EQ(a->type, std::string(row.type));
    EXPECT_EQ(a->getterTypes, std::string(row.type) + "@:");
    EXPECT_EQ(a->setterTypes, "v@:" + std::string(row.type));
    EXPECT_EQ(a->getter, row.getter);
    EXPECT_EQ(a->setter, row.setter);
    EXPECT_EQ(a->readOnly, row.readOnly);
    EXPECT_EQ(a->copy, row.copy);
    EXPECT_EQ(a->nonatomic, row.nonatomic);
    EXPECT_EQ(a->dynamic, row.dynamic);
    EXPECT_EQ(a->weak, row.weak);
    // The record is allocated for the caller, so each pass of the loop has to free its own.
    QVTFreeAttributesForObjcProperty(a);
  }
}

// The call ends the process, so it runs as a death test, which matches the pattern against the
// child's error output. The parentheses and the full stop are escaped because the pattern is a
// regular expression.
TEST(PropertyAttributesDeathTest, AMissingAttributeListIsReportedAndStops) {
  const platform::PropertyInfo* bare = QVTBareProperty::staticClassInfo()->propertyNamed("bare");
  ASSERT_NE(bare, nullptr);
  EXPECT_DEATH(QVTAttributesForObjcProperty(bare), "\\(attributes != NULL\\) was false: property named bare not found\\.");
}

// Three names in declaration order, then a block that throws at the first of them.
TEST(PropertyIteration, VisitsOnlyTheClassesOwnDeclarationsInOrder) {
  std::vector<std::string> names;
  qvtbase::IterateClassPropertiesWithBlock(QVTSynthesisFixture::staticClassInfo(),
                                           [&](const platform::PropertyInfo& p) { names.push_back(p.name()); });
  EXPECT_EQ(names, (std::vector<std::string>{"level", "total", "kept"}));

  // The list is the block's to leave by throwing.
  int calls = 0;
  EXPECT_THROW(qvtbase::IterateClassPropertiesWithBlock(QVTSynthesisFixture::staticClassInfo(),
                                                        [&](const platform::PropertyInfo&) {
                                                          ++calls;
                                                          throw std::runtime_error("stop");
                                                        }),
               std::runtime_error);
  // One call means that the exception left the loop at "level" and "total" was not visited.
  EXPECT_EQ(calls, 1);
}

// The steps build on each other: the added methods stay with the class, and the stored 12 is used
// again further down. Moving a step can change what a later one proves.
TEST(PropertySynthesis, InstallsAccessorsThatKeyValueCodingThenUses) {
  const platform::ClassInfo* cls = QVTSynthesisFixture::staticClassInfo();
  // Both lambdas cast `self` without a check, so they may be installed on QVTSynthesisFixture and
  // its subclasses but on no other class.
  auto getter = [](platform::Object& self, const std::vector<platform::Value>&) {
    return static_cast<QVTSynthesisFixture&>(self).store;
  };
  auto setter = [](platform::Object& self, const std::vector<platform::Value>& args) {
    static_cast<QVTSynthesisFixture&>(self).store = args.at(0);
    return platform::Value();
  };
  platform::Ref<QVTSynthesisFixture> object(new QVTSynthesisFixture());
  // Has to run before the synthesis below: "level" is declared but has no getter yet, so reading
  // it by key throws.
  EXPECT_THROW(platform::valueForKey(*object, "level"), platform::Exception);

  ASSERT_TRUE(QVTSynthesizeObjcProperty(cls, "level", getter, setter));
  // The signatures come from the type entry: "Ti" gives "i" + "@:" for the getter and "v@:" + "i"
  // for the setter.
  EXPECT_EQ(cls->instanceMethod("level")->types, "i@:");
  EXPECT_EQ(cls->instanceMethod("setLevel:")->types, "v@:i");
  platform::setValueForKey(*object, platform::Value(12), "level");
  EXPECT_EQ(platform::valueForKey(*object, "level"), platform::Value(12));

  // Read-only: the getter only.
  ASSERT_TRUE(QVTSynthesizeObjcProperty(cls, "total", getter, setter));
  EXPECT_TRUE(cls->instancesRespondToSelector("total"));
  // The call above was given a setter as well, but the R entry leaves the record without a setter
  // name, so it is dropped and the call still answers true.
  EXPECT_FALSE(cls->instancesRespondToSelector("setTotal:"));

  // A method the class has stays.
  ASSERT_TRUE(QVTSynthesizeObjcProperty(cls, "kept", getter, setter));
  // The store still holds 12 from the step above, so a replaced getter would answer 12; the 7
  // shows that the first method is still in place.
  EXPECT_EQ(platform::valueForKey(*object, "kept"), platform::Value(7));

  // A subclass inherits properties and methods, and may override a method
  // once.
  const platform::ClassInfo* child = QVTSynthesisFixtureChild::staticClassInfo();
  platform::Ref<QVTSynthesisFixtureChild> childObject(new QVTSynthesisFixtureChild());
  EXPECT_TRUE(child->instancesRespondToSelector("kept"));
  // Looking up a method follows the superclass, but the property list holds the class's own
  // declarations, so the same child responds to "kept" and lists nothing.
  EXPECT_TRUE(child->properties().empty());
  auto eight = [](platform::Object&, const std::vector<platform::Value>&) { return platform::Value(8); };
  EXPECT_TRUE(child->addMethod("kept", "i@:", eight));
  // The first call succeeds because the child had only inherited "kept"; now it has a method of
  // its own, and that one stays. The two reads below show 8 for the child and an unchanged 7 for
  // its parent.
  EXPECT_FALSE(child->addMethod("kept", "i@:", getter));
  EXPECT_EQ(platform::valueForKey(*childObject, "kept"), platform::Value(8));
  EXPECT_EQ(platform::valueForKey(*object, "kept"), platform::Value(7));

  // Not declared: reported, nothing added, the process goes on.
  testing_support::ConsoleCapture console;
  EXPECT_FALSE(QVTSynthesizeObjcProperty(cls, "absent", getter, setter));
  EXPECT_FALSE(cls->instancesRespondToSelector("absent"));
  // Exactly one line: the failure is reported once, and nothing else is printed during the call.
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_NE(console.lines()[0].find("property named absent not found."), std::string::npos);
}

TEST(PropertySynthesis, AnUndeclaredPropertyIsSilentUnderTest) {
  // Set before the fresh process runs and removed after it, so the setting does not carry over
  // into other tests of this process.
  setenv("WBLQ_IS_TEST_ENVIRONMENT", "YES", 1);
  // The pattern reads as the returned false followed by the number of captured lines. The result
  // is the same as without the variable; what differs is the report, which gives one line in the
  // test above and none here.
  QVT_EXPECT_IN_FRESH_PROCESS("^0 0$", {
    testing_support::ConsoleCapture console;
    auto none = [](platform::Object&, const std::vector<platform::Value>&) { return platform::Value(); };
    bool added = QVTSynthesizeObjcProperty(QVTSynthesisFixture::staticClassInfo(), "absent", none, none);
    std::fprintf(stderr, "%d %zu", added, console.lines().size());
  });
  unsetenv("WBLQ_IS_TEST_ENVIRONMENT");
}

// Values chosen to show a lossy path: a negative count, an identifier too large for 32 bits, the
// largest unsigned 64-bit number, which neither a signed integer nor a double can hold, and a
// ratio that is exact in binary. "plain" is left nil, so the encoder writes nothing for it unless
// a test sets it.
platform::Ref<QVTPropertyFixture> filledFixture() {
  platform::Ref<QVTPropertyFixture> object(new QVTPropertyFixture());
  object->setCount(-5);
  object->setOn(true);
  object->setIdentifier(1234567890123);
  object->setBig(18446744073709551615ull);
  object->setRatio(0.25);
  object->setOrigin({{"x", 1.0}, {"y", 2.0}});
  object->setSecure(platform::Ref<QVTPropertyFixtureSecure>(new QVTPropertyFixtureSecure("s")));
  object->setSkipped(9);
  return object;
}

// Encodes and decodes the fixture with secure coding asked for. The checks fall into two groups:
// values that must come back as stored, and members that must still have their defaults.
TEST(PropertyArchiving, SecureRoundTripSetsWhatItMayAndSkipsTheRest) {
  auto object = filledFixture();
  platform::Error error;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(object.get(), true, &error);
  ASSERT_TRUE(data) << error.description();
  auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<QVTPropertyFixture>(*data, &error);
  ASSERT_TRUE(back) << error.description();

  EXPECT_EQ(back->count(), -5);
  EXPECT_TRUE(back->isOn());
  EXPECT_EQ(back->big(), 18446744073709551615ull);
  EXPECT_EQ(back->ratio(), 0.25);
  ASSERT_TRUE(back->secure());
  EXPECT_EQ(back->secure()->label(), "s");
  // The R entry keeps synthesis from adding a setter, but the decoder does not look at it: it sets
  // the value by key, and the registered "setIdentifier:" takes it.
  EXPECT_EQ(back->identifier(), 1234567890123);
  // A structure and the skip set: written or not, neither is read back.
  EXPECT_TRUE(back->origin().empty());
  EXPECT_EQ(back->skipped(), 0);
  // Nil in the source, so nothing was stored under its key and the decoder left the member as it
  // was.
  EXPECT_FALSE(back->plain());
}

// Looks at the archive's keys and not at a decoded fixture, since the decoder would hide whether
// an absent value was never written or just not read.
TEST(PropertyArchiving, EncodingSkipsNamesSkipSetUnimplementedGettersAndNil) {
  QVTPropertyKeyProbe::source = filledFixture();
  platform::Error error;
  platform::Ref<QVTPropertyKeyProbe> probe(new QVTPropertyKeyProbe());
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(probe.get(), true, &error);
  ASSERT_TRUE(data) << error.description();
  // The decoded probe itself is not examined; decoding it is what fills storedKeys.
  ASSERT_TRUE(platform::KeyedUnarchiver::unarchivedObjectOfClass<QVTPropertyKeyProbe>(*data, &error));
  // Not: "" (no getter), notImplemented, skipped, description, plain (nil).
  EXPECT_EQ(QVTPropertyKeyProbe::storedKeys,
            (std::vector<std::string>{"count", "on", "identifier", "big", "ratio", "origin", "secure"}));
  // Lets go of the fixture, which the static reference would otherwise keep alive after the test.
  QVTPropertyKeyProbe::source = nullptr;
}

// First the accepted case, so that the nil expected at the end cannot come from "plain" never
// being decoded at all. Secure coding is off in both archives because the declared class is
// registered without it.
TEST(PropertyArchiving, ObjectsOfAnotherClassAreNotSet) {
  auto object = filledFixture();
  object->setPlain(platform::Ref<QVTPropertyFixturePlain>(new QVTPropertyFixturePlain("p")));
  platform::Error error;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(object.get(), false, &error);
  ASSERT_TRUE(data) << error.description();
  auto back = platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(*data, &error);
  auto fixture = platform::dynamicCast<QVTPropertyFixture>(back);
  ASSERT_TRUE(fixture) << error.description();
  auto plain = platform::dynamicCast<QVTPropertyFixturePlain>(fixture->plain());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->label(), "p");

  // An archive that holds a registered object of another class where the
  // plain-class property is stored.
  object->setPlain(platform::Ref<QVTPropertyFixtureSecure>(new QVTPropertyFixtureSecure("intruder")));
  data = platform::KeyedArchiver::archivedDataWithRootObject(object.get(), false, &error);
  ASSERT_TRUE(data) << error.description();
  // The stored object decodes as a QVTPropertyFixtureSecure, which is not a kind of the declared
  // QVTPropertyFixturePlain, so the decoder drops it. The fixture's own setter would have accepted
  // it.
  fixture = platform::dynamicCast<QVTPropertyFixture>(platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(*data, &error));
  ASSERT_TRUE(fixture) << error.description();
  EXPECT_FALSE(fixture->plain());
  // The mismatch costs that one property: the archive still opens and the other values are set.
  EXPECT_EQ(fixture->count(), -5);
}

}  // namespace
