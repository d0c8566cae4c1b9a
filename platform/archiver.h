#pragma once

// Keyed archives: objects written as named fields and read back by class.
//
// A class that can be archived implements platform::Coding (encodeWithCoder)
// and a static factory `initWithCoder(KeyedUnarchiver&)` that answers the
// object or nullptr, and registers both in its .cc file:
//
//   class Record : public platform::Object, public platform::Coding {
//     PLATFORM_OBJECT(Record, platform::Object)
//    public:
//     void encodeWithCoder(platform::KeyedArchiver& coder) const override {
//       coder.encodeString(url_, "kStringURL");
//       coder.encodeInt32(type_, "kTypeKey");
//     }
//     static platform::Ref<Record> initWithCoder(platform::KeyedUnarchiver& coder);
//   };
//   PLATFORM_DEFINE_CLASS(Record, platform::Object)
//   PLATFORM_DEFINE_CODING(Record, /*secure=*/true)
//
//   auto data = platform::KeyedArchiver::archivedDataWithRootObject(record, true, &error);
//   auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<Record>(*data, &error);
//
// The archive is the library's binary value form (platform/property_list.h,
// magic "QVTA"): each object a record of its class name and fields. It is
// self-describing and versioned; data that is damaged, foreign, of a newer
// version, or that names a class other than the one asked for is refused
// with an error (kCoderReadCorruptError), never with a crash.
//
// Secure decoding (the only kind unarchivedObjectOfClass does) reads an
// object only when the caller names the class it expects and the stored
// class is that class or a subclass registered as secure; a registration
// covers exactly its own class, not its subclasses. Reading a field as the
// wrong kind (a string where a number was stored, an integer that does not
// fit in 32 bits) fails the whole archive. Missing fields read as zero,
// false or nothing, as on the platform.
//
// Objects are written as a tree: an object reachable twice is written twice
// and read back as two equal objects; a cycle is refused when archiving.
//
// Threading: an archiver or unarchiver belongs to the call that made it;
// registration may happen from any thread (it normally happens during
// static initialisation).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/error.h"
#include "platform/object.h"
#include "platform/property_list.h"
#include "platform/ref.h"
#include "platform/value.h"

namespace platform {

inline constexpr std::int64_t kCoderReadCorruptError = 4864;
inline constexpr std::int64_t kCoderValueNotFoundError = 4865;
inline constexpr std::int64_t kCoderInvalidValueError = 4866;

class KeyedArchiver;
class KeyedUnarchiver;

// Implemented by objects that can be archived.
class Coding {
 public:
  virtual ~Coding() = default;
  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};

enum class CodingSupport { None, Plain, Secure };

using CodingDecoder = std::function<Ref<Object>(KeyedUnarchiver& coder)>;
// Writes an object of the registered class (never another) into the coder.
using CodingEncoder = void (*)(const Object& object, KeyedArchiver& coder);
// Registers the decoder of exactly `cls`; answers true (for static
// registration). Objects of the class are written through their Coding
// interface, or through `encoder` when one is given: numerous small objects
// (protocol-buffer messages) use that to carry no interface pointer of
// their own.
bool registerCodingClass(const ClassInfo* cls, bool supportsSecureCoding, CodingDecoder decoder,
                         CodingEncoder encoder = nullptr);
// How `cls` itself (not a superclass) is registered.
CodingSupport codingSupportOfClass(const ClassInfo* cls);

class KeyedArchiver {
 public:
  // The archive of `root`, nullopt with an error when an object on the way
  // cannot be archived (it is not Coding, it is not registered as secure
  // while `requiringSecureCoding`, or it is part of a cycle).
  static std::optional<Bytes> archivedDataWithRootObject(const Object* root, bool requiringSecureCoding,
                                                         Error* error = nullptr);

  bool requiresSecureCoding() const { return secure_; }

  // A null object stores the field as nil.
  void encodeObject(const Object* object, const std::string& key);
  void encodeString(const std::optional<std::string>& value, const std::string& key);
  void encodeData(const std::optional<Bytes>& value, const std::string& key);
  void encodeBool(bool value, const std::string& key);
  void encodeInt32(std::int32_t value, const std::string& key);
  void encodeInt64(std::int64_t value, const std::string& key);
  void encodeDouble(double value, const std::string& key);
  void encodeFloat(float value, const std::string& key) { encodeDouble(value, key); }
  // A property-list value; objects inside arrays and dictionaries are
  // archived as objects.
  void encodeValue(const Value& value, const std::string& key);

 private:
  explicit KeyedArchiver(bool secure) : secure_(secure) {}
  std::optional<Value> recordFor(const Object* object);
  std::optional<Value> convert(const Value& value);
  void fail(std::string reason);

  bool secure_;
  Dictionary* fields_ = nullptr;
  std::vector<const Object*> path_;  // objects being encoded, to refuse cycles
  std::optional<Error> error_;
};

class KeyedUnarchiver {
 public:
  // Secure decoding of a root object of class `cls` (or a subclass).
  static Ref<Object> unarchivedObjectOfClass(const ClassInfo* cls, const Bytes& data, Error* error = nullptr);
  template <class T>
  static Ref<T> unarchivedObjectOfClass(const Bytes& data, Error* error = nullptr) {
    return dynamicCast<T>(unarchivedObjectOfClass(T::staticClassInfo(), data, error));
  }
  // Decoding without the class check (any registered class), for callers
  // that read archives of classes they cannot name.
  static Ref<Object> unarchiveTopLevelObjectWithData(const Bytes& data, Error* error = nullptr);

  bool requiresSecureCoding() const { return secure_; }
  bool containsValueForKey(const std::string& key) const;

  // Objects: nullptr when the field is missing or nil; otherwise the stored
  // class must be `cls` or a subclass and (when secure) registered secure.
  Ref<Object> decodeObjectOfClass(const ClassInfo* cls, const std::string& key);
  Ref<Object> decodeObjectOfClasses(const std::vector<const ClassInfo*>& classes, const std::string& key);
  template <class T>
  Ref<T> decodeObjectOfClass(const std::string& key) {
    return dynamicCast<T>(decodeObjectOfClass(T::staticClassInfo(), key));
  }
  // Any registered class; refused (the archive fails) when secure.
  Ref<Object> decodeObjectForKey(const std::string& key);

  std::optional<std::string> decodeStringForKey(const std::string& key);
  std::optional<Bytes> decodeDataForKey(const std::string& key);
  bool decodeBoolForKey(const std::string& key);
  std::int32_t decodeInt32ForKey(const std::string& key);
  std::int64_t decodeInt64ForKey(const std::string& key);
  double decodeDoubleForKey(const std::string& key);
  float decodeFloatForKey(const std::string& key) { return static_cast<float>(decodeDoubleForKey(key)); }
  // A property-list value; objects inside it must be of `allowed` classes.
  Value decodeValueForKey(const std::string& key, const std::vector<const ClassInfo*>& allowed = {});

  // Fails the whole archive (the first failure is the one reported).
  void failWithError(Error error);
  const std::optional<Error>& error() const { return *error_; }

 private:
  KeyedUnarchiver(const Dictionary& fields, bool secure, std::optional<Error>* error, int depth)
      : fields_(fields), secure_(secure), error_(error), depth_(depth) {}
  static Ref<Object> decodeRoot(const std::vector<const ClassInfo*>& classes, const Bytes& data, bool secure,
                                Error* error);
  const Value* field(const std::string& key) const;
  Ref<Object> decodeRecord(const Value& value, const std::vector<const ClassInfo*>& classes, bool checkClasses);
  std::optional<Value> convert(const Value& value, const std::vector<const ClassInfo*>& allowed);
  std::optional<double> number(const std::string& key, const char* kind);
  void fail(const std::string& reason);

  const Dictionary& fields_;
  bool secure_;
  std::optional<Error>* error_;  // shared by every level of one archive
  int depth_;
};

}  // namespace platform

// In the .cc file of a class with `static Ref<Type> initWithCoder(KeyedUnarchiver&)`.
#define PLATFORM_DEFINE_CODING(Type, Secure)                                                     \
  [[maybe_unused]] static const bool PLATFORM_DETAIL_CONCAT(kPlatformRegisteredCoding_, __LINE__) = \
      ::platform::registerCodingClass(Type::staticClassInfo(), Secure,                          \
                                      [](::platform::KeyedUnarchiver& coder) -> ::platform::Ref<::platform::Object> { \
                                        return Type::initWithCoder(coder);                      \
                                      });
