// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis
// understands, and the annotations that say which mutex guards what.
//
// libstdc++'s std::mutex carries no annotations, so clang cannot check code that uses it.
// These thin wrappers can: a member declared `GUARDED_BY(FLock)` may be read or written
// only while FLock is held, a function declared `REQUIRES(FLock)` only called with it held,
// and `clang++ -Wthread-safety` reports every place that breaks the rule (.ci/run compiles
// the annotated libraries so, with -Werror). Under g++ the annotations are empty and the
// wrappers cost nothing over the standard classes.
//
// Waiting: a predicate lambda that reads guarded members is opaque to the analysis, so
// write the loop out: `while (!Ready) FWake.Wait(FLock);`.
//
// Threads: as std::mutex and std::condition_variable. Nothing here raises except where
// the standard classes do (std::system_error).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__clang__)
#define PLAT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLAT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PLAT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PLAT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PLAT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PLAT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) PLAT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PLAT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REQUIRES(...) PLAT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PLAT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PLAT_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS PLAT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace plat {

class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void Lock() ACQUIRE() { FMutex.lock(); }
  void Unlock() RELEASE() { FMutex.unlock(); }
  // Tells the analysis that the caller holds the mutex (it checks nothing at run time).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class TCondVar;
  std::mutex FMutex;
};

// Holds AMutex from construction to destruction; Unlock() and Lock() let go of it and take
// it again in between (the destructor releases it only when held).
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& AMutex) ACQUIRE(AMutex) : FMutex(AMutex) { FMutex.Lock(); }
  ~TMutexLock() RELEASE() {
    if (FHeld) FMutex.Unlock();
  }
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

  void Unlock() RELEASE() {
    FMutex.Unlock();
    FHeld = false;
  }
  void Lock() ACQUIRE() {
    FMutex.Lock();
    FHeld = true;
  }

 private:
  TMutex& FMutex;
  bool FHeld = true;
};

// A condition variable over a TMutex that the caller holds; it is released while waiting
// and held again on return. Spurious wake-ups happen: wait in a loop over the condition.
class TCondVar {
 public:
  TCondVar() = default;
  TCondVar(const TCondVar&) = delete;
  TCondVar& operator=(const TCondVar&) = delete;

  void Wait(TMutex& AMutex) REQUIRES(AMutex) {
    std::unique_lock<std::mutex> Lock(AMutex.FMutex, std::adopt_lock);
    FCondition.wait(Lock);
    Lock.release();
  }
  // False when the time ran out.
  template <class TClock, class TDuration>
  bool WaitUntil(TMutex& AMutex, const std::chrono::time_point<TClock, TDuration>& ATime) REQUIRES(AMutex) {
    std::unique_lock<std::mutex> Lock(AMutex.FMutex, std::adopt_lock);
    const bool InTime = FCondition.wait_until(Lock, ATime) == std::cv_status::no_timeout;
    Lock.release();
    return InTime;
  }
  // False when AMilliseconds passed.
  bool WaitFor(TMutex& AMutex, std::int64_t AMilliseconds) REQUIRES(AMutex) {
    return WaitUntil(AMutex, std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds));
  }

  void NotifyOne() noexcept { FCondition.notify_one(); }
  void NotifyAll() noexcept { FCondition.notify_all(); }

 private:
  std::condition_variable FCondition;
};

}  // namespace plat
