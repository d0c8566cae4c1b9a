// Uses the installed library: a value from the base layer, and a message
// class that only registration by name at load time can make known (the
// consumer refers to no symbol of its library).
#include <cstdio>

#include "base/sdk_identity.h"
#include "base/version.h"
#include "platform/class_info.h"

int main() {
  auto version = QVTVersion::versionWithString(QVTCoreSDKVersion());
  const bool registered = platform::ClassRegistry::shared().lookUpClass("QVTx_VDWUserEvent3") != nullptr;
  std::printf("qvtcore %s, message classes %s\n", version->stringValue().c_str(),
              registered ? "registered" : "MISSING");
  return registered ? 0 : 1;
}
