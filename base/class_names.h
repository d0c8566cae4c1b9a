#pragma once

// Class names taken from a compiler's function signature text, for log lines
// that name the class they come from:
//
//   qvtcore::base::detail::ShortClassName(__PRETTY_FUNCTION__)  // "Reader" inside Reader::Read
//
// The full name keeps the namespaces ("qvtcore::zoma::Reader"). A signature
// without an argument list gives "<UnknownClassMemberFormat>"; a free
// function gives the empty text.
//
// Threading: pure functions.

#include <string>

namespace qvtcore::base {

inline constexpr const char* kNamespaceSeperator = "::";
inline constexpr const char* kUnknownClassMemberFormat = "<UnknownClassMemberFormat>";

namespace detail {

std::string FullClassName(const char* signature);
// The full name after its last "::", or all of it when it has none.
std::string ShortClassName(const char* signature);

}  // namespace detail
}  // namespace qvtcore::base
