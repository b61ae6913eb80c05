// A thread object with an overridable run method, in the manner of the engine classes
// that derive from it.
//
// Life cycle: construct, then call Start() once the most derived constructor has run
// (a base class cannot start a thread that calls virtual hooks earlier). Execute() runs
// on the new thread; when it returns or raises, DoTerminate() runs on the same thread and
// the error that ended Execute() stays available through FatalException().
//
// Destruction: every class whose hooks run on the thread must call Stop() at the top of
// its own destructor, before its members go. ~TThread() stops the thread too, as a last
// resort for classes without hooks of their own.
#pragma once

#include <atomic>
#include <exception>
#include <thread>

#include "platform/Mutex.h"

namespace plat {

class TThread {
 public:
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  // Starts the thread. Raises EInvalidOperation when called twice.
  void Start();

  // Asks Execute() to finish: sets the flag it polls. Any thread.
  void Terminate() noexcept { FTerminated.store(true, std::memory_order_release); }
  bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }

  // Waits for the thread to end (nothing if it never started). Any thread but its own,
  // where it returns at once. Safe to call several times and from several threads.
  void WaitFor();

  // Terminate() and WaitFor().
  void Stop();

  // True once Execute() and DoTerminate() have both returned.
  bool Finished() const noexcept { return FFinished.load(std::memory_order_acquire); }

  // The error that ended Execute(), or null. Read it on the thread itself (in
  // DoTerminate) or after WaitFor().
  std::exception_ptr FatalException() const { return FFatalException; }

  static void Sleep(int AMilliseconds);
  static int ProcessorCount();
  // Names the calling thread for debuggers (the name is cut to 15 characters).
  static void NameCurrentThread(const char* AName);

 protected:
  TThread() = default;

  virtual void Execute() = 0;
  // Runs on the thread after Execute() has ended, normally or by an error.
  virtual void DoTerminate() {}

 private:
  void Run() noexcept;

  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::exception_ptr FFatalException;  // written on the thread before FFinished
  TMutex FJoinLock;                    // guards FThread's start and join
  std::thread FThread GUARDED_BY(FJoinLock);
};

}  // namespace plat
