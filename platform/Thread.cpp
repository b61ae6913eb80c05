#include "platform/Thread.h"

#include <pthread.h>

#include <chrono>
#include <string>

#include "platform/Exceptions.h"

namespace plat {

TThread::~TThread() { Stop(); }

void TThread::Start() {
  TMutexLock Guard(FJoinLock);
  if (FThread.joinable() || Finished()) throw EInvalidOperation("Thread already started");
  FThread = std::thread(&TThread::Run, this);
}

void TThread::Run() noexcept {
  try {
    Execute();
  } catch (...) {
    FFatalException = std::current_exception();
  }
  try {
    DoTerminate();
  } catch (...) {
    // An end hook has nowhere to report to; the thread ends either way.
  }
  FFinished.store(true, std::memory_order_release);
}

void TThread::WaitFor() {
  TMutexLock Guard(FJoinLock);
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id()) {
    // Freeing a thread object from its own thread: nobody can join it, so let it end alone.
    FThread.detach();
    return;
  }
  FThread.join();
}

void TThread::Stop() {
  Terminate();
  WaitFor();
}

void TThread::Sleep(int AMilliseconds) {
  if (AMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

int TThread::ProcessorCount() {
  unsigned N = std::thread::hardware_concurrency();
  return N == 0 ? 1 : static_cast<int>(N);
}

void TThread::NameCurrentThread(const char* AName) {
  std::string Name(AName);
  if (Name.size() > 15) Name.resize(15);
  pthread_setname_np(pthread_self(), Name.c_str());
}

}  // namespace plat
