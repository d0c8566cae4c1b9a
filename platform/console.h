#pragma once

// The process console: where every diagnostic of the library goes.
//
// One call writes one line to stderr (the newline is added). Tests replace the
// sink to assert exact lines; the replacement is guarded, so a sink may be
// swapped while other threads write.

#include <functional>
#include <string>
#include <string_view>

namespace platform {

using ConsoleSink = std::function<void(std::string_view line)>;

void consoleWriteLine(std::string_view line);

// Installs `sink` (nullptr restores stderr) and answers the previous one.
ConsoleSink setConsoleSink(ConsoleSink sink);

}  // namespace platform
