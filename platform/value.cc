/*
 * Implements reading, lookup, printing and comparison for the variant type. Each operation
 * switches on the kind of the stored alternative; the number readers convert among bool, integer
 * and double, and equality is built on those same readers. Printing and comparison recurse through
 * arrays and dictionaries and hand over to the object's own methods for wrapped objects.
 */
#include "platform/value.h"

#include <cmath>
#include <cstdio>

namespace platform {

Value::Value(Ref<Object> o) {
  // A null reference leaves v_ in its null state, so no Object value is built around a null
  // pointer; description() and operator== dereference the object without testing it.
  if (o) v_ = std::move(o);
}

std::optional<bool> Value::boolValue() const {
  // type() is the variant's index cast to the enum, so the enum and the variant's alternatives
  // must keep the same order, or std::get here would throw.
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_);
    case Type::Integer: return std::get<std::int64_t>(v_) != 0;
    // NaN differs from 0 and so reads as true, although integerValue() gives 0 for it.
    case Type::Double: return std::get<double>(v_) != 0;
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> Value::integerValue() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer: return std::get<std::int64_t>(v_);
    case Type::Double: {
      double d = std::get<double>(v_);
      // NaN and out-of-range doubles are handled before the cast, which would be undefined for
      // them. The bounds are 2^63 and -2^63; INT64_MAX itself has no exact double, hence >=. What
      // remains is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
      if (std::isnan(d)) return 0;
      if (d >= 9.2233720368547758e18) return INT64_MAX;
      if (d <= -9.2233720368547758e18) return INT64_MIN;
      return static_cast<std::int64_t>(d);
    }
    default: return std::nullopt;
  }
}

std::optional<double> Value::doubleValue() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
    // Integers beyond 2^53 in magnitude may be rounded here.
    case Type::Integer: return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::Double: return std::get<double>(v_);
    default: return std::nullopt;
  }
}

Ref<Object> Value::object() const {
  const Ref<Object>* o = std::get_if<Ref<Object>>(&v_);
  return o ? *o : nullptr;
}

const Value& Value::operator[](const std::string& key) const {
  // One shared null serves every failed lookup, so the returned reference stays valid and lookups
  // can be chained: v["a"]["b"] is null when "a" is missing. A reference to a found entry lives
  // only as long as that entry.
  static const Value kNull;
  const Dictionary* d = dictionary();
  if (!d) return kNull;
  auto it = d->find(key);
  return it == d->end() ? kNull : it->second;
}

static std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped; line breaks and other control characters pass
    // through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Value::description() const {
  switch (type()) {
    case Type::Null: return "<null>";
    case Type::Bool: return std::get<bool>(v_) ? "YES" : "NO";
    case Type::Integer: return std::to_string(std::get<std::int64_t>(v_));
    case Type::Double: {
      char buf[40];
      // Seventeen significant digits are enough to tell any two finite doubles apart, at the price
      // of output such as 0.10000000000000001 for 0.1.
      std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(v_));
      return buf;
    }
    case Type::String: return quoted(std::get<std::string>(v_));
    case Type::Data: return std::get<Bytes>(v_).description();
    case Type::Date: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "@%.3f", std::get<Date>(v_).secondsSince1970);
      return buf;
    }
    case Type::Array: {
      std::string out = "(";
      bool first = true;
      for (const Value& v : std::get<Array>(v_)) {
        out += first ? "" : ", ";
        out += v.description();
        first = false;
      }
      return out + ")";
    }
    case Type::Dictionary: {
      std::string out = "{";
      bool first = true;
      // The map iterates in key order, so the text does not depend on the order of insertion.
      for (const auto& [k, v] : std::get<Dictionary>(v_)) {
        out += first ? "" : "; ";
        out += quoted(k) + " = " + v.description();
        first = false;
      }
      return out + "}";
    }
    case Type::Object: return std::get<Ref<Object>>(v_)->description();
  }
  return {};
}

bool operator==(const Value& a, const Value& b) {
  // Numbers compare by value across kinds, as the platform's numbers do.
  if (a.isNumber() && b.isNumber()) {
    // One double is enough to compare both sides as doubles, so 2 equals 2.0, while NaN does not
    // equal itself. The optionals can be dereferenced because isNumber() admits just the kinds
    // these readers convert.
    if (a.type() == Value::Type::Double || b.type() == Value::Type::Double) return *a.doubleValue() == *b.doubleValue();
    return *a.integerValue() == *b.integerValue();
  }
  if (a.type() != b.type()) return false;
  if (a.type() == Value::Type::Object) {
    Ref<Object> x = a.object(), y = b.object();
    // Identity is tried first; after that the left object's isEqual decides.
    return x.get() == y.get() || x->isEqual(y.get());
  }
  // Containers compare their elements through this same operator, so an array holding 1 equals an
  // array holding 1.0.
  return a.v_ == b.v_;
}

}  // namespace platform
