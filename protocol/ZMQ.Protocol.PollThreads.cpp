#include "protocol/ZMQ.Protocol.PollThreads.h"

#include <algorithm>
#include <utility>

#include "platform/Exceptions.h"

namespace tz {

// --- TZMQPollThread ------------------------------------------------------------------

TZMQPollThread::TZMQPollThread(TZMQPollThreadPool& APool, TZContext* AContext, TZSocket AAdoptedSocket)
    : FPool(APool), FSocket(AAdoptedSocket), FContext(AContext) {}

TZMQPollThread::~TZMQPollThread() {
  Stop();
  FSocket.Free(FContext);
}

TZSocket TZMQPollThread::ReleaseSocket() noexcept {
  return std::exchange(FSocket, TZSocket());
}

void TZMQPollThread::Execute() {
  NameCurrentThread("TZMQPollThread");
  if (!FSocket.IsOpen()) {
    FSocket.Create(FContext, TZSocketType::Pull);
    FSocket.Connect(TZMQPollThreadPool::Endpoint);
  }
  while (!Terminated()) {
    switch (FSocket.Poll(TZSocketPoll::Input, TZMQPollThreadPool::kPollTimeout)) {
      case TZSocketPollResult::Timeout:
        break;
      case TZSocketPollResult::Interrupted:
        LogMessage("Error! Poll interrupted, shutting down");
        Terminate();
        break;
      case TZSocketPollResult::Available: {
        PZMessage Msg = FSocket.Receive();
        if (!Msg) {
          LogMessage("Error! Recv error");
          break;
        }
        const TZMQCommand Command = Msg->PopEnum<TZMQCommand>();
        FPool.Dispatch(Command, Msg);
        break;
      }
    }
  }
}

void TZMQPollThread::DoTerminate() {
  const std::exception_ptr Error = FatalException();
  if (!Error) return;
  // The replacement takes over this thread's socket, still connected: detaching it would
  // drop the messages already on their way to it. A thread whose socket never came up is
  // not replaced: its replacement would fail the same way, over and over.
  if (FSocket.IsOpen()) FPool.HandleException(this);
  LogMessage("Error! Exception [" + plat::DescribeError(Error).Message + "]");
}

// --- TZMQPollThreadPool --------------------------------------------------------------

TZMQPollThreadPool::TZMQPollThreadPool(int APollThreads, TDispatch ADispatch)
    : FDispatch(std::move(ADispatch)) {
  FSocket.Create(&FContext, TZSocketType::Push);
  FSocket.Bind(Endpoint);  // before any poll thread connects
  const int Count = std::max(2, APollThreads == 0 ? plat::TThread::ProcessorCount() : APollThreads);
  for (int I = 0; I < Count; ++I) FThreads.push_back(std::make_unique<TZMQPollThread>(*this, &FContext));
}

TZMQPollThreadPool::~TZMQPollThreadPool() {
  Stop();
  FSocket.Free(&FContext);
}

void TZMQPollThreadPool::Start() {
  plat::TMutexLock Guard(FLock);
  for (auto& Thread : FThreads) Thread->Start();
}

void TZMQPollThreadPool::Stop() {
  std::vector<std::unique_ptr<TZMQPollThread>> Threads, Retired;
  {
    plat::TMutexLock Guard(FLock);
    FStopping = true;
    Threads.swap(FThreads);
    Retired.swap(FRetired);
  }
  // Outside the lock: a failing thread may be waiting for it in HandleException.
  for (auto& Thread : Threads) Thread.reset();  // in creation order; each is joined
  Retired.clear();
}

void TZMQPollThreadPool::Hand(TZMQCommand ACommand, PZMessage& AMsg) {
  AMsg->PushEnum(ACommand);
  FSocket.Send(AMsg);
}

int TZMQPollThreadPool::Count() const {
  plat::TMutexLock Guard(FLock);
  return static_cast<int>(FThreads.size());
}

void TZMQPollThreadPool::HandleException(TZMQPollThread* APollThread) {
  plat::TMutexLock Guard(FLock);
  if (FStopping) return;
  // Threads replaced earlier that have ended by now can go (joining them is immediate).
  std::erase_if(FRetired, [](const auto& AThread) { return AThread->Finished(); });
  for (auto& Slot : FThreads) {
    if (Slot.get() != APollThread) continue;
    auto Replacement = std::make_unique<TZMQPollThread>(*this, &FContext, APollThread->ReleaseSocket());
    Replacement->Start();
    FRetired.push_back(std::move(Slot));  // still running its end hook
    Slot = std::move(Replacement);
    return;
  }
}

}  // namespace tz
