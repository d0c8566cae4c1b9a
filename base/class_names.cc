/*
 * Cuts a class name out of signature text by position: the last "(" ends the function's path, the
 * last space before it starts the path, and the last "::" splits off the function name.
 * ShortClassName then drops the namespaces from that result.
 */
#include "base/class_names.h"

#include <string_view>

namespace qvtcore::base::detail {

std::string FullClassName(const char* signature) {
  if (!signature) return kUnknownClassMemberFormat;
  std::string_view text(signature);
  const std::size_t paren = text.rfind('(');
  if (paren == std::string_view::npos) return kUnknownClassMemberFormat;
  text = text.substr(0, paren);
  const std::size_t blank = text.rfind(' ');
  // For "void Tile::Draw(int)" the path starts at 5 and the separator is at 9, which leaves
  // "Tile".
  const std::size_t start = blank == std::string_view::npos ? 0 : blank + 1;
  const std::size_t separator = text.rfind(kNamespaceSeperator);
  if (separator == std::string_view::npos) return {};
  // A qualified return type before an unqualified function name.
  if (separator < start) return std::string(text.substr(start));
  return std::string(text.substr(start, separator - start));
}

std::string ShortClassName(const char* signature) {
  const std::string full = FullClassName(signature);
  const std::size_t separator = full.rfind(kNamespaceSeperator);
  if (separator == std::string::npos) return full;
  return full.substr(separator + std::string_view(kNamespaceSeperator).size());
}

}  // namespace qvtcore::base::detail
