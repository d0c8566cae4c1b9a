#pragma once

// The demo's server-resources step: network, memory, disk after a restart,
// and one layered icon, through the server connection on loopback.

namespace demo {

// True when every part of the step worked.
bool showServerResources();

}  // namespace demo
