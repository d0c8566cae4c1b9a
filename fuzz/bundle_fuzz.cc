// libFuzzer target: bundle string tables and Info files. The input is read
// as a strings table and as JSON. A table that parses writes back (in the
// table's own quoting) to text that parses to the same table; JSON that
// parses gives property-list values, which write as a property list.

#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/bundle.h"
#include "platform/property_list.h"

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto table = platform::detail::parseStringsTable(text)) {
    std::string written;
    for (const auto& [key, value] : *table) written += quoted(key) + " = " + quoted(value) + ";\n";
    auto back = platform::detail::parseStringsTable(written);
    QVT_FUZZ_CHECK(back && *back == *table);
  }
  if (auto value = platform::detail::parseJSON(text)) {
    QVT_FUZZ_CHECK(platform::isPropertyList(*value));
    // Strings from JSON are UTF-8, so every value writes.
    QVT_FUZZ_CHECK(platform::dataWithPropertyList(*value).has_value());
  }
  return 0;
}
