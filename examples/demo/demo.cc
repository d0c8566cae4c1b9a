// The library's main road, as a new user first meets it. Each step prints
// what it did.

#include <cstdio>

#include "platform/class_info.h"
#include "platform/object.h"

int main() {
  const platform::ClassInfo* root = platform::ClassRegistry::shared().lookUpClass("NSObject");
  std::printf("demo: class registry answers %s\n", root ? root->name().c_str() : "(none)");
  return 0;
}
