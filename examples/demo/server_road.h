#pragma once

// The demo's server-connection step: the SDK's start-up order against the
// Python map service, then a second process over the same state directory.

namespace demo {

// Starts the map service, walks the start-up order and the first batch, then
// runs this program again (`self`) as the second run. True when every step
// worked.
bool showServerConnection(const char* self);

// When `argv` asks for the second run, runs it and answers the exit code;
// otherwise answers -1.
int runServerConnectionSecondRunIfAsked(int argc, char** argv);

}  // namespace demo
