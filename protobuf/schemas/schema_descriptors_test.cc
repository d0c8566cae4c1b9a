// Every generated descriptor of the product schemas against what protoc reads
// from the .proto sources (schema_descriptors_test.py writes that down), so a
// transcription or generator slip shows up as a named field, not as bytes
// that some peer later misreads.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/class_info.h"
#include "protobuf/runtime/descriptor.h"
#include "protobuf/runtime/pb_objects.h"
#include "testing/temp_dir.h"

namespace {

// Empty parts between separators are kept, but a separator at the very end adds no part and empty
// text gives none: "a\t\tb" splits into three parts, "a\t" into one. A row whose last column is
// empty therefore comes back one column short.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// The loop variable is unsigned char so that a byte of 0x80 or more indexes the digit table with 8
// to 15 and not with a negative number; 0xaf gives 10 and 15, hence "af".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string hexNumber(std::uint64_t n) {
  std::ostringstream out;
  out << std::hex << n;
  return out.str();
}

// The table is indexed by the field-type number, so its order must follow the PBFieldType
// constants up to PBFieldTypeEnum. A number outside that range gives "?".
const char* typeName(std::int32_t type) {
  static const char* const names[] = {"Bool",   "Fixed32", "SFixed32", "Float",  "Fixed64", "SFixed64",
                                      "Double", "Int32",   "Int64",    "SInt32", "SInt64",  "UInt32",
                                      "UInt64", "Data",    "String",   "Message", "Group",  "Enum"};
  return type >= 0 && type <= PBFieldTypeEnum ? names[type] : "?";
}

// Strings and data are written as the hex of their bytes, a Bool as 1 or 0, and the other kinds as
// the raw bits of the default in hex, so floats are compared exactly. "(null)" marks a field that
// claims a default but has no object for it, which an empty default, written as "", must not be
// confused with.
std::string defaultOf(const QVTx_PBFieldDescriptor* f) {
  if (!f->hasDefaultValue()) return "0";
  switch (f->type()) {
    case PBFieldTypeString:
      return f->defaultString() ? hex(f->defaultString()->value()) : "(null)";
    case PBFieldTypeData:
      return f->defaultData() ? hex(f->defaultData()->value().view()) : "(null)";
    case PBFieldTypeBool:
      return f->defaultValue().valueBool ? "1" : "0";
    default:
      return hexNumber(f->defaultValue().bits);
  }
}

// Counting the three predicates catches a field that answers to none or to several of them: one
// both required and optional yields "(2 labels)", which matches none of the plain labels.
std::string labelOf(const QVTx_PBFieldDescriptor* f) {
  const int labels = (f->isRequired() ? 1 : 0) + (f->isOptional() ? 1 : 0) + (f->isRepeated() ? 1 : 0);
  if (labels != 1) return "(" + std::to_string(labels) + " labels)";
  return f->isRequired() ? "required" : f->isOptional() ? "optional" : "repeated";
}

// Rows keep the record letter in column 0. A message row goes on with class, root class, extension
// ranges and enumerations; an enum row with name and numbers; a field row with class, number,
// type, label, packed, enum by name, has default, default, text-format name and the message or
// enum class.
struct Expectations {
  std::vector<std::vector<std::string>> messages, enums;
  std::map<std::string, std::vector<std::vector<std::string>>> fields;  // by class
};

Expectations loadExpectations() {
  testing_support::ScopedTempDir dir;
  int status = 0;
  testing_support::runCommand(std::string("'") + QVT_SYSTEM_PYTHON + "' '" + QVT_SOURCE_DIR +
                                  "/protobuf/schemas/schema_descriptors_test.py' '" + dir.file("expected") + "'",
                              &status);
  // An ASSERT cannot be used in a function that returns a value. After a failure here the rows may
  // be missing, and the tests stop at their own check for an empty list.
  EXPECT_EQ(status, 0) << "the expectation script failed";
  Expectations e;
  std::ifstream in(dir.file("expected"));
  std::string line;
  while (std::getline(in, line)) {
    auto cols = split(line, '\t');
    if (cols.empty()) continue;
    if (cols[0] == "M") e.messages.push_back(cols);
    if (cols[0] == "E") e.enums.push_back(cols);
    if (cols[0] == "F") e.fields[cols[1]].push_back(cols);
  }
  return e;
}

// The function-local static runs the script once per process, on first use, and both tests share
// the result.
const Expectations& expectations() {
  static const Expectations e = loadExpectations();
  return e;
}

TEST(SchemaDescriptors, MessagesMatchTheirSchemaSources) {
  const auto& e = expectations();
  ASSERT_FALSE(e.messages.empty());
  for (const auto& m : e.messages) {
    const std::string& cls = m[1];
    SCOPED_TRACE(cls);
    const QVTx_PBMessageClass* messageClass = QVTx_PBMessageClass::forName(cls);
    ASSERT_NE(messageClass, nullptr) << "no generated class";
    EXPECT_NE(platform::ClassRegistry::shared().getClass(m[2]), nullptr) << "no root class " << m[2];
    QVTx_PBDescriptor* d = messageClass->descriptor();
    ASSERT_NE(d, nullptr);
    // Asking twice must give the same object, since descriptors are compared by pointer.
    EXPECT_EQ(d, messageClass->descriptor()) << "a second descriptor";
    EXPECT_EQ(d->name(), cls);
    EXPECT_FALSE(d->isWireFormat());

    std::string ranges;
    for (const auto& r : d->extensionRanges())
      ranges += (ranges.empty() ? "" : ";") + std::to_string(r->start()) + "-" + std::to_string(r->end());
    // Ranges are joined as "start-end" with semicolons, for instance "100-200;300-400", and "-"
    // stands for none.
    EXPECT_EQ(ranges.empty() ? "-" : ranges, m[3]) << "extension ranges";
    std::string enums;
    for (const auto& en : d->enums()) enums += (enums.empty() ? "" : ";") + en->name();
    EXPECT_EQ(enums.empty() ? "-" : enums, m[4]) << "enumerations of the message";

    auto it = e.fields.find(cls);
    // A message without fields has no field rows and so no map entry, which counts as zero.
    const std::size_t expectedCount = it == e.fields.end() ? 0 : it->second.size();
    // This has to stop the test on a mismatch, because the loop below uses one index for both
    // lists.
    ASSERT_EQ(d->fields().size(), expectedCount) << "field count";
    std::set<std::uint32_t> hasBits;
    for (std::size_t i = 0; i < expectedCount; ++i) {
      const auto& x = it->second[i];
      const QVTx_PBFieldDescriptor* f = d->fields()[i].get();
      SCOPED_TRACE("field " + x[2] + " (" + f->name() + ")");
      EXPECT_EQ(std::to_string(f->number()), x[2]) << "records in field-number order";
      EXPECT_STREQ(typeName(f->type()), x[3].c_str());
      EXPECT_EQ(labelOf(f), x[4]);
      EXPECT_EQ(f->isPackable() ? "1" : "0", x[5]) << "packed";
      EXPECT_EQ((f->flags() & PBFieldFlagEnumByName) ? "1" : "0", x[6]) << "enum by name";
      EXPECT_EQ(f->hasDefaultValue() ? "1" : "0", x[7]) << "has default";
      EXPECT_EQ(defaultOf(f), x[8]) << "default";
      EXPECT_EQ(f->textFormatName().value_or("(none)"), x[9]) << "text-format name";
      if (f->isMessage()) {
        ASSERT_NE(f->msgClass(), nullptr) << "unresolved class " << x[10];
        EXPECT_EQ(f->msgClass()->name(), x[10]);
      } else if (f->type() == PBFieldTypeEnum) {
        ASSERT_NE(f->enumDescriptor(), nullptr) << "unresolved enumeration " << x[10];
        EXPECT_EQ(f->enumDescriptor()->name(), x[10]);
      }
      // insert reports false when an earlier field already took the index; two fields with the
      // same one would overwrite each other's presence.
      EXPECT_TRUE(hasBits.insert(f->hasIndex()).second) << "has-bit shared";
    }
  }
}

TEST(SchemaDescriptors, EnumerationsAndVerifiersMatchTheListedNumbers) {
  const auto& e = expectations();
  ASSERT_FALSE(e.enums.empty());
  for (const auto& x : e.enums) {
    SCOPED_TRACE(x[1]);
    QVTx_PBEnumDescriptor* d = QVTx_PBEnumDescriptor::descriptorForName(x[1].c_str());
    ASSERT_NE(d, nullptr) << "no enum descriptor class";
    EXPECT_EQ(d, QVTx_PBEnumDescriptor::descriptorForName(x[1].c_str()));
    EXPECT_EQ(d->name(), x[1]);
    std::set<std::int32_t> listed;
    std::string numbers;
    // The set sorts the numbers for the verifier loop and drops repeats, while the value table is
    // compared as text below, so its order and any repeated number still count.
    for (const std::string& n : split(x[2], ',')) listed.insert(std::stoi(n));
    for (const auto& v : d->values()) {
      numbers += (numbers.empty() ? "" : ",") + std::to_string(v->number());
      EXPECT_FALSE(v->name().has_value()) << "value names are not kept";
    }
    EXPECT_EQ(numbers, x[2]) << "value table";
    ASSERT_NE(d->enumVerifier(), nullptr);
    // Every listed number, every gap between them and a margin on both sides.
    for (std::int32_t n = *listed.begin() - 3; n <= *listed.rbegin() + 3; ++n)
      EXPECT_EQ(d->enumVerifier()(n), listed.count(n) == 1) << n;
  }
}

}  // namespace
