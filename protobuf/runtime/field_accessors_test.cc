/*
 * Checks that typed accessors and their by-name counterparts reach the same fields and raise the
 * same errors. Tests typically set a value by one route and read it back by the other, so a fault
 * in either shows up as a mismatch. Refused calls are followed by reads that prove the message did
 * not change. The table is also examined directly, including a small hand-made descriptor whose
 * field names collide.
 */
#include "protobuf/runtime/field_accessors.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/exception.h"
#include "protobuf/runtime/test_schemas/message_test.pb.h"

namespace {

using platform::Value;

// Fails when nothing is raised, and compares the whole reason text, so rewording a message breaks
// these tests. An exception of another type is not caught here and fails the test by itself.
void expectInvalidArgument(const std::function<void()>& call, const std::string& reason) {
  try {
    call();
    ADD_FAILURE() << "expected an exception with " << reason;
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    EXPECT_EQ(e.reason(), reason);
  }
}

TEST(FieldAccessorsTest, SetHasAcceptsOnlyNoAndLeavesTheFieldAlone) {
  auto m = QVTx_TestAllTypes::message();
  m->setOptInt32(3);
  m->setOptString("s");
  // Adding through the getter's array is enough to make a repeated field count as set; no setter
  // is called.
  m->repInt32Array()->addInt32(1);
  const std::string reason = "has fields can only be set to NO";
  expectInvalidArgument([&] { m->setHasOptInt32(true); }, reason);
  expectInvalidArgument([&] { m->setHasOptString(true); }, reason);
  expectInvalidArgument([&] { m->setHasRepInt32Array(true); }, reason);
  // optBool was not set before, so the refusal depends on the argument alone and not on the state
  // of the field.
  expectInvalidArgument([&] { m->setHasOptBool(true); }, reason);
  expectInvalidArgument([&] { QVTx_PBSetValueForSelector(m.get(), "setHasOptInt32:", Value(true)); }, reason);
  expectInvalidArgument([&] { QVTx_PBSetValueForSelector(m.get(), "setHasRepInt32Array:", Value(true)); }, reason);
  // The values set at the start must survive the six refused calls, which shows that the check
  // runs before anything is cleared.
  EXPECT_EQ(m->optInt32(), 3);
  EXPECT_EQ(m->optString(), "s");
  EXPECT_TRUE(m->hasRepInt32Array());
  EXPECT_EQ(m->repInt32Array()->count(), 1u);

  m->setHasOptString(false);
  QVTx_PBSetValueForSelector(m.get(), "setHasOptInt32:", Value(false));
  QVTx_PBSetValueForSelector(m.get(), "setHasRepInt32Array:", Value(false));
  EXPECT_FALSE(m->hasOptString());
  EXPECT_FALSE(m->hasOptInt32());
  EXPECT_FALSE(m->hasRepInt32Array());
  // After clearing, the getter gives an empty array instead of null, so callers can add to it
  // straight away.
  EXPECT_EQ(m->repInt32Array()->count(), 0u);
}

TEST(FieldAccessorsTest, ArraySettersAcceptOnlyMutableArrays) {
  auto m = QVTx_TestAllTypes::message();
  // The base class factory gives an immutable array. The typed setter, the by-name setter and a
  // value that is no array at all must end in the same text, and the check after them shows that
  // nothing was stored.
  auto immutable = QVTx_PBArray::arrayWithInt32(7);
  expectInvalidArgument([&] { m->setRepInt32Array(immutable.get()); },
                        "Trying to set array setRepInt32Array: to non mutable array");
  expectInvalidArgument([&] { QVTx_PBSetValueForSelector(m.get(), "setRepInt32Array:", Value(immutable)); },
                        "Trying to set array setRepInt32Array: to non mutable array");
  expectInvalidArgument([&] { QVTx_PBSetValueForSelector(m.get(), "setRepInt32Array:", Value(3)); },
                        "Trying to set array setRepInt32Array: to non mutable array");
  EXPECT_FALSE(m->hasRepInt32Array());

  auto values = QVTx_PBMutableArray::arrayWithInt32(7);
  QVTx_PBSetValueForSelector(m.get(), "setRepInt32Array:", Value(values));
  EXPECT_TRUE(m->hasRepInt32Array());
  // Compares addresses: the message holds the caller's own array, not a copy with equal contents.
  EXPECT_EQ(m->repInt32Array(), values.get());
  QVTx_PBSetValueForSelector(m.get(), "setRepInt32Array:", Value());
  EXPECT_FALSE(m->hasRepInt32Array());
  // The field was just cleared by null, yet reading it gives a usable array and not null.
  EXPECT_NE(m->repInt32Array(), nullptr);
}

TEST(FieldAccessorsTest, ByNameAccessorsReachTheSameFields) {
  auto m = QVTx_TestAllTypes::message();
  struct Case {
    const char* getter;
    const char* setter;
    Value value;
  };
  // The numbers sit where a wrong width or sign would show. 4000000000 is above the int32 maximum
  // of 2147483647, -1 stands for the largest uint64 by its bit pattern, and -1 shifted left by 40
  // needs more than 32 bits. The fractions 0.5 and 2.5 are exact in binary, so they come back
  // equal even through a float.
  const Case cases[] = {
      {"optBool", "setOptBool:", Value(true)},
      {"optFixed32", "setOptFixed32:", Value(4000000000LL)},
      {"optSint32", "setOptSint32:", Value(-9)},
      {"optFloat", "setOptFloat:", Value(0.5)},
      {"optUint64", "setOptUint64:", Value(std::int64_t(-1))},
      {"optSfixed64", "setOptSfixed64:", Value(std::int64_t(-1) << 40)},
      {"optDouble", "setOptDouble:", Value(2.5)},
      {"optEnum", "setOptEnum:", Value(3)},
      {"optString", "setOptString:", Value("text")},
      {"optBytes", "setOptBytes:", Value(platform::Bytes::fromString("raw"))},
      {"hash_p", "setHash_p:", Value(77)},
      {"id_p", "setId_p:", Value("identifier")},
  };
  for (const Case& c : cases) {
    QVTx_PBSetValueForSelector(m.get(), c.setter, c.value);
    EXPECT_EQ(QVTx_PBValueForSelector(m.get(), c.getter), c.value) << c.getter;
    // Builds the has name by raising the first letter: "optBool" becomes "hasOptBool" and "hash_p"
    // becomes "hasHash_p".
    std::string has = std::string("has") + char(std::toupper(c.getter[0])) + (c.getter + 1);
    EXPECT_EQ(QVTx_PBValueForSelector(m.get(), has), Value(true)) << has;
  }
  // The typed getters confirm that the values were stored in the field's own type, which the
  // by-name round trip alone cannot show: -1 reads as UINT64_MAX here.
  EXPECT_EQ(m->optFixed32(), 4000000000u);
  EXPECT_EQ(m->optUint64(), UINT64_MAX);
  EXPECT_EQ(m->hash_p(), 77);
  EXPECT_EQ(m->id_p(), "identifier");
  EXPECT_TRUE(m->hasHash_p());
  m->setHasHash_p(false);
  EXPECT_FALSE(m->hasHash_p());

  // Messages and arrays cross as objects; the getter creates on demand.
  Value child = QVTx_PBValueForSelector(m.get(), "optMessage");
  // The by-name read came first and created the message, so the typed getter must return that
  // object and not a second one.
  EXPECT_EQ(child.object().get(), m->optMessage());
  EXPECT_EQ(QVTx_PBValueForSelector(m.get(), "repStringArray").object().get(), m->repStringArray());
  auto fresh = QVTx_TestChild::message();
  QVTx_PBSetValueForSelector(m.get(), "setOptMessage:", Value(fresh));
  EXPECT_EQ(m->optMessage(), fresh.get());
  // QVTx_TestRequired is a generated message too, so it gets past the cast and is refused by the
  // class check alone.
  expectInvalidArgument([&] { QVTx_PBSetValueForSelector(m.get(), "setOptMessage:", Value(QVTx_TestRequired::message())); },
                        "message of class QVTx_TestChild expected");
  QVTx_PBSetValueForSelector(m.get(), "setOptMessage:", Value());
  EXPECT_FALSE(m->hasOptMessage());

  expectInvalidArgument([&] { QVTx_PBValueForSelector(m.get(), "noSuchField"); },
                        "-[QVTx_TestAllTypes noSuchField]: unrecognized selector sent to instance");
}

TEST(FieldAccessorsTest, TableResolvesEachSelectorToTheFirstOwningField) {
  QVTx_PBDescriptor* d = QVTx_TestAllTypes::descriptor();
  // Equal addresses show that the table is kept between calls and not rebuilt, which the pointers
  // returned by find() rely on.
  EXPECT_EQ(&d->accessorTable(), &d->accessorTable());
  struct Case {
    const char* selector;
    const char* field;
    PBAccessorKind kind;
    PBAccessorValueKind valueKind;
  };
  // Has and setHas give Bool whatever the field's type, and a repeated float gives Object where
  // the singular one gives Float. An enum travels as Int32.
  const Case cases[] = {
      {"optInt32", "optInt32", PBAccessorKind::Getter, PBAccessorValueKind::Int32},
      {"setOptFixed64:", "optFixed64", PBAccessorKind::Setter, PBAccessorValueKind::UInt64},
      {"hasRepBoolArray", "repBoolArray", PBAccessorKind::Has, PBAccessorValueKind::Bool},
      {"setHasOptGroup:", "optGroup", PBAccessorKind::SetHas, PBAccessorValueKind::Bool},
      {"repFloatArray", "repFloatArray", PBAccessorKind::Getter, PBAccessorValueKind::Object},
      {"optFloat", "optFloat", PBAccessorKind::Getter, PBAccessorValueKind::Float},
      {"optEnum", "optEnum", PBAccessorKind::Getter, PBAccessorValueKind::Int32},
  };
  for (const Case& c : cases) {
    const PBAccessor* a = d->accessorTable().find(c.selector);
    ASSERT_NE(a, nullptr) << c.selector;
    EXPECT_EQ(a->field, d->fieldWithName(c.field)) << c.selector;
    EXPECT_EQ(a->kind, c.kind) << c.selector;
    EXPECT_EQ(a->valueKind, c.valueKind) << c.selector;
    EXPECT_TRUE(QVTx_PBResolveInstanceMethod(d, c.selector));
  }
  EXPECT_FALSE(QVTx_PBResolveInstanceMethod(d, "setOptInt32"));  // no colon: not a setter
  EXPECT_FALSE(QVTx_PBResolveInstanceMethod(nullptr, "optInt32"));

  // Two fields whose selectors coincide: the first in the descriptor decides.
  static const PBMessageFieldDescription clash[] = {
      {"foo", 1, 0, PBFieldFlagOptional, PBFieldTypeInt32, 4, nullptr, {.bits = 0}, {.name = nullptr}},
      {"Foo", 2, 1, PBFieldFlagOptional, PBFieldTypeInt64, 8, nullptr, {.bits = 0}, {.name = nullptr}},
  };
  auto clashing = QVTx_PBDescriptor::allocDescriptorForClass(nullptr, nullptr, clash, 2, nullptr, 0, nullptr, 0, 16,
                                                             false);
  // "foo" and "Foo" both lead to "setFoo:", so the setter goes to field 1. Their getters differ in
  // case, so field 2 can still be read by name.
  EXPECT_EQ(clashing->accessorTable().find("setFoo:")->field->number(), 1u);
  EXPECT_EQ(clashing->accessorTable().find("Foo")->field->number(), 2u);
}

TEST(FieldAccessorsTest, SignatureMethodsGiveTheirValueKinds) {
  struct Case {
    const char* selector;
    bool instance;
    std::optional<PBAccessorValueKind> kind;
  };
  // The two "getClassValue" rows differ just in the instance flag, and so do the two for
  // "getBool". "setBool" lacks the colon that a setter's selector needs.
  const Case cases[] = {
      {"getBool", true, PBAccessorValueKind::Bool},        {"setFixed32:", true, PBAccessorValueKind::UInt32},
      {"getSFixed64", true, PBAccessorValueKind::Int64},   {"setEnum:", true, PBAccessorValueKind::Int32},
      {"getFloatAtIndex:", true, PBAccessorValueKind::Float}, {"getString", true, PBAccessorValueKind::Object},
      {"setArray:", true, PBAccessorValueKind::Object},    {"getClassValue", false, PBAccessorValueKind::Object},
      {"getClassValue", true, std::nullopt},               {"getBool", false, std::nullopt},
      {"setBool", true, std::nullopt},                     {"getWhatever", true, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(QVTx_PBMessageEncodingForSelector(c.selector, c.instance), c.kind) << c.selector;
}

// Each value is written in one spelling and read in the other, in both directions, which shows
// that the two share one stored field. Clearing through the upper-case form must empty that field
// as well, and the forwarding setHas still refuses true.
TEST(FieldAccessorsTest, UpperCaseUrlFormsForwardToTheStoredNames) {
  auto m = QVTx_TestAllTypes::message();
  m->setURL("https://example.invalid/a");
  EXPECT_EQ(m->url(), "https://example.invalid/a");
  EXPECT_TRUE(m->hasURL());
  m->setIconUrl("icon");
  EXPECT_EQ(m->iconURL(), "icon");
  m->setIconURLPrefixIndex(4);
  EXPECT_EQ(m->iconUrlPrefixIndex(), 4);
  EXPECT_TRUE(m->hasIconURLPrefixIndex());
  m->setHasURL(false);
  EXPECT_FALSE(m->hasUrl());
  EXPECT_THROW(m->setHasIconURL(true), platform::Exception);
}

}  // namespace
