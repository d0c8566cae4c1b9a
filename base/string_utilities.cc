#include "base/string_utilities.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace qvtcore::utils::qvtutils {

std::string QVTx_StringPrintf(const char* format, ...) {
  if (format == nullptr) {
    return {};
  }
  va_list args;
  va_start(args, format);
  char* buffer = nullptr;
  const int length = vasprintf(&buffer, format, args);
  va_end(args);
  if (length < 0 || buffer == nullptr) {
    return {};
  }
  std::string text(buffer, static_cast<std::size_t>(length));
  std::free(buffer);
  return text;
}

}  // namespace qvtcore::utils::qvtutils
