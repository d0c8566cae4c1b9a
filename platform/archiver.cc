/*
 * Turns a tree of objects into one sealed byte container and back, guided by a process-wide
 * registry that maps a class to its decoder, optional encoder and secure flag. Writing runs
 * through recordFor, which opens a fresh field dictionary and lets the class's own code fill it;
 * nested objects come back into recordFor. Reading mirrors this: decodeRoot opens the container,
 * and decodeRecord hands each record's fields to the registered decoder through a child
 * unarchiver. Both directions keep the first error and let class code run on, so the entry points
 * decide between a result and a failure. A class must be registered before either direction meets
 * it.
 */
#include "platform/archiver.h"

#include <cmath>
#include <map>

#include "platform/check.h"
#include "platform/exception.h"
#include "platform/thread_annotations.h"

namespace platform {

namespace {

constexpr const char* kArchiveMagic = "QVTA";

struct Registration {
  bool secure = false;
  CodingDecoder decoder;
  CodingEncoder encoder = nullptr;
};

struct CodingRegistry {
  platform::Mutex mutex;
  std::map<const ClassInfo*, Registration> classes PLATFORM_GUARDED_BY(mutex);
};

// The registry is built on first call and never deleted, so static initialisers in other source
// files may register in whatever order they run.
CodingRegistry& codingRegistry() {
  static CodingRegistry* r = new CodingRegistry;  // used during static initialisation and exit
  return *r;
}

// Answers a copy, so the lock is released before the caller runs an encoder or decoder. Those come
// back here for nested objects and would otherwise take the mutex again while it is held. The
// lookup is by exact class pointer, so a superclass's entry is not found for its subclass.
std::optional<Registration> registrationOf(const ClassInfo* cls) {
  CodingRegistry& r = codingRegistry();
  platform::MutexLock lock(r.mutex);
  auto it = r.classes.find(cls);
  if (it == r.classes.end()) return std::nullopt;
  return it->second;
}

// Any code other than kCoderReadCorruptError gets the writing text, so a further reading code
// would need its own case here.
Error coderError(std::int64_t code, const std::string& reason) {
  const char* description = code == kCoderReadCorruptError
                                ? "The data couldn't be read because it isn't in the correct format."
                                : "The data couldn't be written because it isn't in the correct format.";
  return Error(kCocoaErrorDomain, code, {{kLocalizedDescriptionKey, description}, {kLocalizedFailureReasonKey, reason}});
}

// An empty list matches nothing; callers that want no restriction have to skip this test.
bool kindOfAny(const ClassInfo* cls, const std::vector<const ClassInfo*>& classes) {
  for (const ClassInfo* c : classes) {
    if (cls->isSubclassOf(c)) return true;
  }
  return false;
}

// The value with every object in it replaced by what `onObject` answers
// (nullopt stops the walk).
template <class F>
std::optional<Value> mapObjects(const Value& value, F&& onObject) {
  // Arrays and dictionaries are rebuilt with their order and keys kept, and other values are
  // copied. An object is not walked into: whatever `onObject` answers takes its place. A nullopt
  // from any depth drops the partly built containers on the way out.
  switch (value.type()) {
    case Value::Type::Object: return onObject(value);
    case Value::Type::Array: {
      Array out;
      for (const Value& v : *value.array()) {
        auto c = mapObjects(v, onObject);
        if (!c) return std::nullopt;
        out.push_back(std::move(*c));
      }
      return Value(std::move(out));
    }
    case Value::Type::Dictionary: {
      Dictionary out;
      for (const auto& [k, v] : *value.dictionary()) {
        auto c = mapObjects(v, onObject);
        if (!c) return std::nullopt;
        out.emplace(k, std::move(*c));
      }
      return Value(std::move(out));
    }
    default: return value;
  }
}

}  // namespace

bool registerCodingClass(const ClassInfo* cls, bool supportsSecureCoding, CodingDecoder decoder,
                         CodingEncoder encoder) {
  PLATFORM_CHECK(cls != nullptr && decoder);
  CodingRegistry& r = codingRegistry();
  platform::MutexLock lock(r.mutex);
  // Registering a class again replaces its earlier entry.
  r.classes[cls] = Registration{supportsSecureCoding, std::move(decoder), encoder};
  return true;
}

CodingSupport codingSupportOfClass(const ClassInfo* cls) {
  auto registration = registrationOf(cls);
  if (!registration) return CodingSupport::None;
  return registration->secure ? CodingSupport::Secure : CodingSupport::Plain;
}

// ---------------------------------------------------------------------------
// Archiving

std::optional<Bytes> KeyedArchiver::archivedDataWithRootObject(const Object* root, bool requiringSecureCoding,
                                                                Error* error) {
  // recordFor would turn a null root into a nil value, which decodeRoot refuses, so it is stopped
  // here.
  if (!root) {
    setError(error, coderError(kCoderInvalidValueError, "There is no root object to archive."));
    return std::nullopt;
  }
  KeyedArchiver archiver(requiringSecureCoding);
  std::optional<Value> record;
  try {
    record = archiver.recordFor(root);
  } catch (const std::exception& e) {
    // A throw skips the steps in recordFor that restore fields_ and path_, so this archiver must
    // not encode again. It is local, and only its error_ is read from here on.
    archiver.fail(std::string("Archiving raised: ") + e.what());
  }
  // This test must come before `*record`: recordFor answers nullopt exactly when error_ is set,
  // and a throw leaves the record empty too.
  if (archiver.error_) {
    setError(error, *archiver.error_);
    return std::nullopt;
  }
  return detail::encodeContainer(kArchiveMagic, *record, true, error);
}

void KeyedArchiver::fail(std::string reason) {
  if (!error_) error_ = coderError(kCoderInvalidValueError, std::move(reason));
}

std::optional<Value> KeyedArchiver::recordFor(const Object* object) {
  if (!object) return Value();
  if (error_) return std::nullopt;
  // path_ holds just the objects still being written, not all those seen so far. For A holding B
  // holding A, it is {A, B} when A turns up again, and the walk stops. Two siblings sharing one
  // object pass, because the first visit has been popped by then.
  for (const Object* open : path_) {
    if (open == object) {
      fail("An object of class " + object->className() + " contains itself.");
      return std::nullopt;
    }
  }
  std::optional<Registration> registration = registrationOf(object->classInfo());
  // A registered encoder takes precedence, and the cast to Coding is tried only without one. A
  // null `coding` matters only in that case.
  const Coding* coding = registration && !registration->encoder ? dynamic_cast<const Coding*>(object) : nullptr;
  if (!registration || (!registration->encoder && !coding)) {
    fail("Objects of class " + object->className() + " cannot be archived.");
    return std::nullopt;
  }
  if (secure_ && !registration->secure) {
    fail("Class " + object->className() + " does not support secure coding.");
    return std::nullopt;
  }
  Dictionary fields;
  // The encode methods write wherever fields_ points, so the parent's dictionary is saved and put
  // back afterwards. When a record encodes a child between two of its own fields, the later field
  // then lands in the parent again.
  Dictionary* outer = fields_;
  fields_ = &fields;
  path_.push_back(object);
  if (registration->encoder) registration->encoder(*object, *this);
  else coding->encodeWithCoder(*this);
  path_.pop_back();
  fields_ = outer;
  // Class code gets no sign of a failed nested encode, so its half-filled fields are dropped here.
  if (error_) return std::nullopt;
  return Value(make<detail::ArchivedRecord>(object->className(), std::move(fields)));
}

std::optional<Value> KeyedArchiver::convert(const Value& value) {
  return mapObjects(value, [this](const Value& v) { return recordFor(v.object().get()); });
}

void KeyedArchiver::encodeObject(const Object* object, const std::string& key) {
  // fields_ is set only while recordFor runs an object's encoding, so an encode call at another
  // time trips this check.
  PLATFORM_CHECK(fields_ != nullptr);
  // recordFor has restored fields_ by the time the key is stored. On failure the key is left out,
  // which does no harm since error_ discards the whole archive.
  if (auto record = recordFor(object)) (*fields_)[key] = std::move(*record);
}

void KeyedArchiver::encodeString(const std::optional<std::string>& value, const std::string& key) {
  PLATFORM_CHECK(fields_ != nullptr);
  (*fields_)[key] = value ? Value(*value) : Value();
}

void KeyedArchiver::encodeData(const std::optional<Bytes>& value, const std::string& key) {
  PLATFORM_CHECK(fields_ != nullptr);
  (*fields_)[key] = value ? Value(*value) : Value();
}

void KeyedArchiver::encodeBool(bool value, const std::string& key) {
  PLATFORM_CHECK(fields_ != nullptr);
  (*fields_)[key] = Value(value);
}

void KeyedArchiver::encodeInt32(std::int32_t value, const std::string& key) {
  PLATFORM_CHECK(fields_ != nullptr);
  (*fields_)[key] = Value(value);
}

void KeyedArchiver::encodeInt64(std::int64_t value, const std::string& key) {
  PLATFORM_CHECK(fields_ != nullptr);
  (*fields_)[key] = Value(value);
}

void KeyedArchiver::encodeDouble(double value, const std::string& key) {
  PLATFORM_CHECK(fields_ != nullptr);
  (*fields_)[key] = Value(value);
}

void KeyedArchiver::encodeValue(const Value& value, const std::string& key) {
  PLATFORM_CHECK(fields_ != nullptr);
  if (auto converted = convert(value)) (*fields_)[key] = std::move(*converted);
}

// ---------------------------------------------------------------------------
// Unarchiving

Ref<Object> KeyedUnarchiver::unarchivedObjectOfClass(const ClassInfo* cls, const Bytes& data, Error* error) {
  PLATFORM_CHECK(cls != nullptr);
  return decodeRoot({cls}, data, true, error);
}

Ref<Object> KeyedUnarchiver::unarchiveTopLevelObjectWithData(const Bytes& data, Error* error) {
  // With `secure` false the class list is not consulted, so it can be empty.
  return decodeRoot({}, data, false, error);
}

Ref<Object> KeyedUnarchiver::decodeRoot(const std::vector<const ClassInfo*>& classes, const Bytes& data, bool secure,
                                        Error* error) {
  std::optional<Value> root = detail::decodeContainer(kArchiveMagic, data, true, kCoderReadCorruptError, error);
  if (!root) return nullptr;
  // fields_ is a reference and needs a dictionary to bind to; the top level decodes the root
  // directly and reads no field.
  static const Dictionary kNoFields;
  // Every child unarchiver points at this one slot, so a failure deep in the tree arrives here
  // even if the decoders above it ignore it.
  std::optional<Error> failure;
  KeyedUnarchiver top(kNoFields, secure, &failure, 0);
  Ref<Object> object;
  try {
    object = top.decodeRecord(*root, classes, secure);
  } catch (const std::exception& e) {
    top.fail(std::string("Decoding raised: ") + e.what());
  }
  // A null root, or a root decoder that answers nullptr, becomes an error. For a nested object, a
  // decoder's nullptr without an error simply reads as no object.
  if (!failure && !object) top.fail("The archive holds no object.");
  if (failure) {
    setError(error, *failure);
    return nullptr;
  }
  return object;
}

void KeyedUnarchiver::failWithError(Error error) {
  if (!*error_) *error_ = std::move(error);
}

void KeyedUnarchiver::fail(const std::string& reason) { failWithError(coderError(kCoderReadCorruptError, reason)); }

// Treats a stored nil like a missing key, which is what gives the decode methods their defaults.
// The pointer leads into fields_ and is good only as long as that dictionary.
const Value* KeyedUnarchiver::field(const std::string& key) const {
  auto it = fields_.find(key);
  if (it == fields_.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

// Unlike field(), this answers true for a key stored as nil.
bool KeyedUnarchiver::containsValueForKey(const std::string& key) const { return fields_.count(key) != 0; }

Ref<Object> KeyedUnarchiver::decodeRecord(const Value& value, const std::vector<const ClassInfo*>& classes,
                                          bool checkClasses) {
  // After a failure no further decoder is started, though the ones already running continue with
  // defaults.
  if (*error_ || value.isNull()) return nullptr;
  auto record = value.objectAs<detail::ArchivedRecord>();
  if (!record) {
    fail("A field read as an object holds a value.");
    return nullptr;
  }
  const std::string& name = record->archivedClassName();
  const ClassInfo* cls = ClassRegistry::shared().lookUpClass(name);
  if (!cls) {
    fail("The archive names the unknown class " + name + ".");
    return nullptr;
  }
  // Tested before the decoder runs, so code of a class the caller did not name is not started.
  if (checkClasses && !kindOfAny(cls, classes)) {
    fail("The archive holds an object of class " + name + ", which was not allowed.");
    return nullptr;
  }
  std::optional<Registration> registration = registrationOf(cls);
  if (!registration) {
    fail("Objects of class " + name + " cannot be decoded.");
    return nullptr;
  }
  if (secure_ && !registration->secure) {
    fail("Class " + name + " does not support secure coding.");
    return nullptr;
  }
  // The child refers to the fields inside `record`, which stays alive for the decoder call; a
  // decoder must not keep the coder beyond it.
  KeyedUnarchiver child(record->fields(), secure_, error_, depth_ + 1);
  Ref<Object> object = registration->decoder(child);
  // The decoder may well have answered an object built from defaults after a failed field; it is
  // dropped.
  if (*error_) return nullptr;
  // The earlier test covered the class named in the data; this one covers the object the decoder
  // really made.
  if (object && checkClasses && !kindOfAny(object->classInfo(), classes)) {
    fail("The decoder of " + name + " answered an object of class " + object->className() + ".");
    return nullptr;
  }
  return object;
}

Ref<Object> KeyedUnarchiver::decodeObjectOfClass(const ClassInfo* cls, const std::string& key) {
  return decodeObjectOfClasses({cls}, key);
}

Ref<Object> KeyedUnarchiver::decodeObjectOfClasses(const std::vector<const ClassInfo*>& classes,
                                                   const std::string& key) {
  const Value* value = field(key);
  return value ? decodeRecord(*value, classes, true) : nullptr;
}

Ref<Object> KeyedUnarchiver::decodeObjectForKey(const std::string& key) {
  // Fails even when the key is absent, because the field is not looked up first.
  if (secure_) {
    fail("The field " + key + " was read without naming its class while secure coding is required.");
    return nullptr;
  }
  const Value* value = field(key);
  return value ? decodeRecord(*value, {}, false) : nullptr;
}

std::optional<std::string> KeyedUnarchiver::decodeStringForKey(const std::string& key) {
  const Value* value = field(key);
  if (!value) return std::nullopt;
  if (const std::string* s = value->string()) return *s;
  fail("The field " + key + " is not a string.");
  return std::nullopt;
}

std::optional<Bytes> KeyedUnarchiver::decodeDataForKey(const std::string& key) {
  const Value* value = field(key);
  if (!value) return std::nullopt;
  if (const Bytes* b = value->data()) return *b;
  fail("The field " + key + " is not data.");
  return std::nullopt;
}

// Missing gives 0.0 and a wrong kind gives nullopt; decodeDoubleForKey answers 0 for both, and
// only the recorded error tells them apart.
std::optional<double> KeyedUnarchiver::number(const std::string& key, const char* kind) {
  const Value* value = field(key);
  if (!value) return 0.0;
  if (value->isNumber()) return value->doubleValue();
  fail("The field " + key + " is not " + kind + ".");
  return std::nullopt;
}

bool KeyedUnarchiver::decodeBoolForKey(const std::string& key) {
  const Value* value = field(key);
  if (!value) return false;
  // A stored double is refused even if boolValue has an answer for it.
  if (auto b = value->boolValue(); b && value->type() != Value::Type::Double) return *b;
  fail("The field " + key + " is not a boolean.");
  return false;
}

std::int64_t KeyedUnarchiver::decodeInt64ForKey(const std::string& key) {
  const Value* value = field(key);
  if (!value) return 0;
  if (value->type() == Value::Type::Integer || value->type() == Value::Type::Bool) return *value->integerValue();
  if (value->type() == Value::Type::Double) {
    double d = *value->doubleValue();
    // The upper bound is exclusive because 2^63 is a double but exceeds the largest int64, and
    // casting it would be undefined. NaN fails the first comparison and infinities fail the
    // bounds. So 3.0 reads as 3, while 1.5 fails.
    if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  fail("The field " + key + " is not a 64-bit integer.");
  return 0;
}

std::int32_t KeyedUnarchiver::decodeInt32ForKey(const std::string& key) {
  std::int64_t v = decodeInt64ForKey(key);
  // A failed 64-bit read gives 0, which passes this test and leaves the first error in place. A
  // stored 2^40 reads well as 64 bits and fails here.
  if (v < INT32_MIN || v > INT32_MAX) {
    fail("The field " + key + " does not fit in 32 bits.");
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

double KeyedUnarchiver::decodeDoubleForKey(const std::string& key) { return number(key, "a number").value_or(0); }

std::optional<Value> KeyedUnarchiver::convert(const Value& value, const std::vector<const ClassInfo*>& allowed) {
  return mapObjects(value, [&](const Value& v) -> std::optional<Value> {
    // An empty list means no objects at all when secure, but any registered class otherwise, which
    // is why the class check below depends on it.
    if (secure_ && allowed.empty()) {
      fail("The archive holds an object where only values were allowed.");
      return std::nullopt;
    }
    Ref<Object> object = decodeRecord(v, allowed, !allowed.empty());
    // Looks at the error and not at `object`, since a decoder may answer nullptr without failing.
    if (*error_) return std::nullopt;
    return Value(object);
  });
}

Value KeyedUnarchiver::decodeValueForKey(const std::string& key, const std::vector<const ClassInfo*>& allowed) {
  const Value* value = field(key);
  if (!value) return Value();
  return convert(*value, allowed).value_or(Value());
}

}  // namespace platform
