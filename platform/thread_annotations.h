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
// build. The standard library's locks carry no annotations, so a guarded
// member needs the annotated ones below: each is the std type it wraps, with
// nothing added but the attributes (no run-time cost).
//
//   Mutex / MutexLock                    std::mutex / std::lock_guard
//   UniqueMutexLock                      std::unique_lock (a lock given up
//                                        and taken again inside its scope)
//   RecursiveMutex / RecursiveMutexLock  std::recursive_mutex / lock_guard
//   CondVar                              std::condition_variable, waited on
//                                        with the Mutex held
//
// The analysis does not model re-entry: taking a RecursiveMutex twice in one
// function is reported, but a function that takes it may call another that
// takes it again (neither says PLATFORM_EXCLUDES for a recursive lock).
// Functions that expect the lock held say PLATFORM_REQUIRES(mutex_); the
// compiler then checks what a name like "...Locked" only promised. A predicate that reads guarded
// members is a lambda that says so: [&]() PLATFORM_REQUIRES(mutex_) {...}.
//
// Threading: any thread may take these locks.

#include <chrono>
#include <condition_variable>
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

class CondVar;

// One pause of a spin-wait: lets the other hyperthread run and eases the
// exit from the loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// std::mutex, annotated as a lock.
class PLATFORM_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Tries for a moment before it sleeps: the library's locks are held for a
  // few instructions, and a holder on another processor is soon done, while
  // sleeping on the lock costs both sides a system call and the sleeper a
  // wake-up.
  void lock() PLATFORM_ACQUIRE() {
    for (int i = 0; i < 64; ++i) {
      if (mutex_.try_lock()) return;
      cpuRelax();
    }
    mutex_.lock();
  }
  void unlock() PLATFORM_RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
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

// Holds a Mutex for its scope like std::unique_lock: unlock() and lock()
// give it up and take it again inside the scope, and the destructor lets go
// only when it is held.
class PLATFORM_SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) PLATFORM_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~UniqueMutexLock() PLATFORM_RELEASE() {
    if (held_) mutex_.unlock();
  }
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void unlock() PLATFORM_RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() PLATFORM_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// std::recursive_mutex, annotated as a lock.
class PLATFORM_CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() PLATFORM_ACQUIRE() { mutex_.lock(); }
  void unlock() PLATFORM_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a RecursiveMutex for its scope, like std::lock_guard.
class PLATFORM_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) PLATFORM_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~RecursiveMutexLock() PLATFORM_RELEASE() { mutex_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
};

// std::condition_variable over a Mutex the caller holds (through a
// MutexLock or otherwise). Each wait lets go of the Mutex while it sleeps
// and holds it again when it returns, as the std waits do; the Mutex's own
// std::mutex is handed to the std wait, so nothing is added to it.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

  void wait(Mutex& mutex) PLATFORM_REQUIRES(mutex) {
    Adopted held(mutex);
    cv_.wait(held.lock);
  }
  template <class Predicate>
  void wait(Mutex& mutex, Predicate done) PLATFORM_REQUIRES(mutex) {
    Adopted held(mutex);
    cv_.wait(held.lock, std::move(done));
  }
  // False when the time ran out with the predicate still false.
  template <class Rep, class Period, class Predicate>
  bool waitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& time, Predicate done) PLATFORM_REQUIRES(mutex) {
    Adopted held(mutex);
    return cv_.wait_for(held.lock, time, std::move(done));
  }
  template <class Rep, class Period>
  std::cv_status waitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& time) PLATFORM_REQUIRES(mutex) {
    Adopted held(mutex);
    return cv_.wait_for(held.lock, time);
  }
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline, Predicate done)
      PLATFORM_REQUIRES(mutex) {
    Adopted held(mutex);
    return cv_.wait_until(held.lock, deadline, std::move(done));
  }

 private:
  // The caller's hold on the mutex, lent to the std wait and given back on
  // every way out (a predicate may throw), so the caller's lock stays the
  // one that lets go.
  struct Adopted {
    explicit Adopted(Mutex& mutex) : lock(mutex.mutex_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

}  // namespace platform
