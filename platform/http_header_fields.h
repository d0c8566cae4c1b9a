#pragma once

// platform::HTTPHeaderFields: an ordered list of HTTP header fields whose
// names compare ignoring case, as requests and responses keep them.
//
// A name keeps the spelling it was first set with; setting a field again
// replaces its value in place, adding appends ", " and the new value (the
// platform's folding of repeated fields). Names or values holding CR or LF
// are refused (the call does nothing and answers false), so a caller's text
// can never start a header line of its own on the wire.
//
// Threading: a plain value.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

bool equalsIgnoringCase(std::string_view a, std::string_view b);
std::string lowercased(std::string_view text);
// Without leading and trailing spaces, tabs, CR and LF.
std::string trimmedWhitespace(std::string_view text);

class HTTPHeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  HTTPHeaderFields() = default;

  // False (and nothing stored) for a name or value that holds CR, LF or NUL,
  // or a name that is empty or holds ":".
  bool setValue(std::string_view name, std::optional<std::string_view> value);
  bool addValue(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  std::optional<std::string> value(std::string_view name) const;
  bool contains(std::string_view name) const { return value(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

  static bool isAcceptableName(std::string_view name);
  static bool isAcceptableValue(std::string_view value);

  friend bool operator==(const HTTPHeaderFields& a, const HTTPHeaderFields& b);

 private:
  std::vector<Field> fields_;
};

}  // namespace platform
