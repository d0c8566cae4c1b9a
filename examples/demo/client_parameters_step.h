#pragma once

// The demo's client-parameters step: a fresh start against the Python map
// service, then a second start over the saved file, which sends nothing.

namespace demo {

// True when every part of the step worked.
bool showClientParameters();

}  // namespace demo
