#pragma once

// platform::Value: the property-list style variant of the library.
//
// One of null, bool, integer (signed 64-bit), double, string (UTF-8), data
// (Bytes), date, array, dictionary (string keys, ordered) or object (a
// Ref<Object>). It carries user info of errors, user-defaults entries and
// archived values. Numbers follow the platform's number rules when read: an
// integer read as a double converts, a bool reads as 0 or 1, and so on; the
// typed readers answer std::nullopt for values of another kind.
//
// Threading: a Value is a plain value; share it like any std container.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/bytes.h"
#include "platform/ref.h"

namespace platform {

// A point in time as seconds since 1970-01-01 00:00:00 UTC.
struct Date {
  double secondsSince1970 = 0;
  friend bool operator==(const Date& a, const Date& b) { return a.secondsSince1970 == b.secondsSince1970; }
  friend bool operator<(const Date& a, const Date& b) { return a.secondsSince1970 < b.secondsSince1970; }
};

class Value {
 public:
  enum class Type { Null, Bool, Integer, Double, String, Data, Date, Array, Dictionary, Object };
  using Array = std::vector<Value>;
  using Dictionary = std::map<std::string, Value>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}  // NOLINT
  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}  // NOLINT
  Value(Date d) : v_(d) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}  // NOLINT
  Value(Dictionary d) : v_(std::move(d)) {}  // NOLINT
  Value(Ref<Object> o);  // NOLINT; a null object is the null value
  template <class T, std::enable_if_t<std::is_base_of_v<Object, T> && !std::is_same_v<T, Object>, int> = 0>
  Value(Ref<T> o) : Value(Ref<Object>(std::move(o))) {}  // NOLINT

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isNumber() const { return type() == Type::Bool || type() == Type::Integer || type() == Type::Double; }

  // Number readers convert between the number kinds; other kinds give nullopt.
  std::optional<bool> boolValue() const;
  std::optional<std::int64_t> integerValue() const;
  std::optional<double> doubleValue() const;

  // Exact-kind readers: nullptr when the value holds another kind.
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Bytes* data() const { return std::get_if<Bytes>(&v_); }
  const Date* date() const { return std::get_if<Date>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v_); }
  Array* mutableArray() { return std::get_if<Array>(&v_); }
  Dictionary* mutableDictionary() { return std::get_if<Dictionary>(&v_); }
  Ref<Object> object() const;
  template <class T>
  Ref<T> objectAs() const {
    return dynamicCast<T>(object());
  }

  // Dictionary member or null value when absent or not a dictionary.
  const Value& operator[](const std::string& key) const;

  // Readable text, for diagnostics and tests; not a storage format.
  std::string description() const;

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Date, Array, Dictionary, Ref<Object>> v_;
};

using Dictionary = Value::Dictionary;
using Array = Value::Array;

}  // namespace platform
