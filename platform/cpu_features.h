#pragma once

// What the processor offers beyond the instruction set the build assumes,
// asked once per process. Code that uses more keeps a path without it.

namespace platform {

// Whether 256-bit integer vector instructions can run here (the processor
// has them and the system saves their registers). Always false off x86-64.
inline bool hasAvx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace platform
