#pragma once

// Lock contracts the compiler checks: which lock guards a member, which locks
// a function needs or must not hold. Clang's -Wthread-safety checks them (CI
// builds an annotated layer so, with -Werror); for other compilers the
// macros are empty.
//
//   class Table {
//    public:
//     void add(std::string name) PLATFORM_EXCLUDES(mutex_) {
//       platform::MutexLock lock(mutex_);
//       names_.push_back(std::move(name));
//     }
//    private:
//     platform::Mutex mutex_;
//     std::vector<std::string> names_ PLATFORM_GUARDED_BY(mutex_);
//   };
//
// Reading names_ without holding mutex_ is then a compile error in that
// build. std::mutex carries no annotations, so a guarded member needs a
// platform::Mutex (the same lock, annotated) and a platform::MutexLock.
//
// Threading: Mutex is std::mutex (not recursive; any thread may lock it).

#include <mutex>

#if defined(__clang__)
#define PLATFORM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLATFORM_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define PLATFORM_CAPABILITY(name) PLATFORM_THREAD_ANNOTATION(capability(name))
// On a class: its objects hold a lock from construction to destruction.
#define PLATFORM_SCOPED_CAPABILITY PLATFORM_THREAD_ANNOTATION(scoped_lockable)
// On a member: read or written only with the lock held.
#define PLATFORM_GUARDED_BY(lock) PLATFORM_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer member: what it points to is read or written only with the lock held.
#define PLATFORM_PT_GUARDED_BY(lock) PLATFORM_THREAD_ANNOTATION(pt_guarded_by(lock))
// On a function: callers hold the lock(s).
#define PLATFORM_REQUIRES(...) PLATFORM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: callers do not hold the lock(s); it takes them itself.
#define PLATFORM_EXCLUDES(...) PLATFORM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes the lock(s) and returns holding them.
#define PLATFORM_ACQUIRE(...) PLATFORM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it lets go of the lock(s) the caller held.
#define PLATFORM_RELEASE(...) PLATFORM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it answers a reference to the lock named.
#define PLATFORM_RETURN_CAPABILITY(lock) PLATFORM_THREAD_ANNOTATION(lock_returned(lock))
// On a function the analysis cannot follow; say why beside it.
#define PLATFORM_NO_THREAD_SAFETY_ANALYSIS PLATFORM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// std::mutex, annotated as a lock.
class PLATFORM_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() PLATFORM_ACQUIRE() { mutex_.lock(); }
  void unlock() PLATFORM_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, like std::lock_guard.
class PLATFORM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) PLATFORM_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() PLATFORM_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace platform
