/*
 * Keeps header fields in a list and finds them by scanning it with a comparison that ignores case.
 * Both ways of storing a field check name and value before touching the list, and both change a
 * matching field where it stands, so a name occurs at most once and the order of first insertion
 * is kept.
 */
#include "platform/http_header_fields.h"

#include <algorithm>
#include <cctype>

namespace platform {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, hence the casts to unsigned
           // char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmedWhitespace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // `b` and `e` close in from both ends; for text that is all white space they meet, giving an
  // empty string.
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool HTTPHeaderFields::isAcceptableValue(std::string_view value) {
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool HTTPHeaderFields::isAcceptableName(std::string_view name) {
  // A space is refused as well, anywhere in the name.
  return !name.empty() && isAcceptableValue(name) && name.find(':') == std::string_view::npos &&
         name.find(' ') == std::string_view::npos;
}

bool HTTPHeaderFields::setValue(std::string_view name, std::optional<std::string_view> value) {
  // No value means removal, which answers true even when the field is absent or the name is
  // unacceptable.
  if (!value) {
    remove(name);
    return true;
  }
  if (!isAcceptableName(name) || !isAcceptableValue(*value)) return false;
  for (auto& field : fields_) {
    if (equalsIgnoringCase(field.first, name)) {
      field.second = std::string(*value);
      return true;
    }
  }
  fields_.emplace_back(std::string(name), std::string(*value));
  return true;
}

bool HTTPHeaderFields::addValue(std::string_view name, std::string_view value) {
  if (!isAcceptableName(name) || !isAcceptableValue(value)) return false;
  for (auto& field : fields_) {
    if (equalsIgnoringCase(field.first, name)) {
      // Adding "b" to a field that holds "a" gives "a, b".
      field.second += ", ";
      field.second += value;
      return true;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
  return true;
}

void HTTPHeaderFields::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return equalsIgnoringCase(f.first, name); }),
                fields_.end());
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equalsIgnoringCase(field.first, name)) return field.second;
  }
  return std::nullopt;
}

// Order matters: the same fields in another order are unequal. Names ignore case, values do not.
bool operator==(const HTTPHeaderFields& a, const HTTPHeaderFields& b) {
  if (a.fields_.size() != b.fields_.size()) return false;
  for (std::size_t i = 0; i < a.fields_.size(); ++i) {
    if (!equalsIgnoringCase(a.fields_[i].first, b.fields_[i].first) || a.fields_[i].second != b.fields_[i].second) {
      return false;
    }
  }
  return true;
}

}  // namespace platform
