#include "protocol/ZMQ.Protocol.h"

#include <algorithm>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/Clock.h"
#include "platform/Exceptions.h"

namespace tz {

namespace {

std::string ErrorText(const std::exception_ptr& AError) {
  return plat::DescribeError(AError).Message;
}

// The engine thread of each engine, so that Connect and Disconnect know when they run on it.
thread_local const TZMQProtocol* GEngineOfThisThread = nullptr;

}  // namespace

// --- TZMQProtocol::TWakeEvent --------------------------------------------------------

TZMQProtocol::TWakeEvent::TWakeEvent() : FFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (FFd < 0) throw plat::Exception("Unable to create the engine's wake-up event");
}

TZMQProtocol::TWakeEvent::~TWakeEvent() {
  ::close(FFd);
}

void TZMQProtocol::TWakeEvent::Signal() noexcept {
  const std::uint64_t One = 1;
  // A full counter (never reached) or an interrupted write only loses a wake-up: the
  // engine then sends at the end of its 5 ms poll as it would without one.
  [[maybe_unused]] const ssize_t Written = ::write(FFd, &One, sizeof(One));
}

void TZMQProtocol::TWakeEvent::Clear() noexcept {
  std::uint64_t Count;
  [[maybe_unused]] const ssize_t Read = ::read(FFd, &Count, sizeof(Count));
}

// --- TZMQPollThread ------------------------------------------------------------------

TZMQPollThread::TZMQPollThread(TZMQProtocol* AParent, TZContext* AContext, TZSocket AAdoptedSocket)
    : FParent(AParent), FSocket(AAdoptedSocket), FContext(AContext) {}

TZMQPollThread::~TZMQPollThread() {
  Stop();
  FSocket.Free(FContext);
}

void TZMQPollThread::Execute() {
  NameCurrentThread("TZMQPollThread");
  if (!FSocket.IsOpen()) {
    FSocket.Create(FContext, TZSocketType::Pull);
    FSocket.Connect(TZMQProtocol::PollThreadsEndpoint);
  }
  while (!Terminated()) {
    switch (FSocket.Poll(TZSocketPoll::Input, TZMQProtocol::PollTimeout)) {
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
        FParent->_DoRecv(Command, Msg);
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
  if (FSocket.IsOpen()) FParent->HandleException(this);
  LogMessage("Error! Exception [" + ErrorText(Error) + "]");
}

// --- TZMQProtocol: life cycle --------------------------------------------------------

TZMQProtocol::TZMQProtocol(bool AHeartbeats, bool AExpectReplyRoutingFrames, bool AUseThreadPool,
                           int APollThreads)
    : FContext(std::make_unique<TZContext>()),
      FHeartbeats(AHeartbeats),
      FExpectReplyRoutingFrames(AExpectReplyRoutingFrames),
      FUseThreadPool(AUseThreadPool) {
  if (!FUseThreadPool) return;
  FPollThreadsContext = std::make_unique<TZContext>();
  FPollThreadsSocket.Create(FPollThreadsContext.get(), TZSocketType::Push);
  FPollThreadsSocket.Bind(PollThreadsEndpoint);
  int Count = APollThreads == 0 ? ProcessorCount() : APollThreads;
  if (Count < 2) Count = 2;
  for (int I = 0; I < Count; ++I)
    FPollThreads.push_back(std::make_unique<TZMQPollThread>(this, FPollThreadsContext.get()));
}

TZMQProtocol::~TZMQProtocol() {
  Stop();  // the engine thread, then the poll threads
  if (FPollThreadsContext) {
    FPollThreadsSocket.Free(FPollThreadsContext.get());
    FPollThreadsContext.reset();
  }
  FContext.reset();  // closes the engine's socket
  std::lock_guard<std::mutex> Guard(FMessageQueueLock);
  FMessageQueue.clear();  // messages queued after the last send step
}

void TZMQProtocol::Start() {
  {
    std::lock_guard<std::mutex> Guard(FPollThreadsLock);
    if (FStarted) throw plat::EInvalidOperation("Thread already started");
    FStarted = true;
    for (auto& Thread : FPollThreads) Thread->Start();
  }
  plat::TThread::Start();
}

void TZMQProtocol::Stop() {
  plat::TThread::Stop();
  StopPollThreads();
}

void TZMQProtocol::StopPollThreads() {
  std::vector<std::unique_ptr<TZMQPollThread>> Threads, Retired;
  {
    std::lock_guard<std::mutex> Guard(FPollThreadsLock);
    FPollThreadsStopping = true;
    Threads.swap(FPollThreads);
    Retired.swap(FRetiredPollThreads);
  }
  // Outside the lock: a failing thread may be waiting for it in HandleException.
  for (auto& Thread : Threads) Thread.reset();  // in creation order; each is joined
  Retired.clear();
}

void TZMQProtocol::HandleException(TZMQPollThread* APollThread) {
  std::lock_guard<std::mutex> Guard(FPollThreadsLock);
  if (FPollThreadsStopping) return;
  // Threads replaced earlier that have ended by now can go (joining them is immediate).
  std::erase_if(FRetiredPollThreads, [](const auto& AThread) { return AThread->Finished(); });
  for (auto& Slot : FPollThreads) {
    if (Slot.get() != APollThread) continue;
    // Called on the failing thread, which hands its socket on before the new thread starts.
    auto Replacement =
        std::make_unique<TZMQPollThread>(this, FPollThreadsContext.get(), APollThread->FSocket);
    APollThread->FSocket = TZSocket();
    Replacement->Start();
    FRetiredPollThreads.push_back(std::move(Slot));  // still running its end hook
    Slot = std::move(Replacement);
    return;
  }
}

int TZMQProtocol::PollThreadCount() const {
  std::lock_guard<std::mutex> Guard(FPollThreadsLock);
  return static_cast<int>(FPollThreads.size());
}

// --- TZMQProtocol: requests from other threads ---------------------------------------

std::int64_t TZMQProtocol::NowMs() { return plat::MonotonicMs(); }

bool TZMQProtocol::WaitForOutcome() {
  const std::int64_t Start = NowMs();
  const bool OnEngineThread = GEngineOfThisThread == this;
  for (;;) {
    const TZMQState State = FState.load(std::memory_order_acquire);
    if (State == TZMQState::Idle || State == TZMQState::Connected) return State == TZMQState::Connected;
    if (NowMs() - Start > WaitLimit) return false;
    // The engine thread waiting on itself only ends the wait early when it is stopping.
    if (OnEngineThread && Terminated()) return false;
    Sleep(WaitStep);
  }
}

bool TZMQProtocol::Bind(const std::string& ABrokerAddress, TZSocketType ASocketType, bool ACurveZMQ) {
  {
    std::lock_guard<std::mutex> Guard(FSettingsLock);
    FBrokerAddress = ABrokerAddress;
    FCurveZMQ = ACurveZMQ;
  }
  FSocketType.store(ASocketType, std::memory_order_relaxed);
  FState.store(TZMQState::Bind, std::memory_order_release);
  return WaitForOutcome();
}

bool TZMQProtocol::Connect(const std::string& ABrokerAddress, const std::string& ABrokerPublicKey,
                           TZSocketType ASocketType) {
  {
    std::lock_guard<std::mutex> Guard(FSettingsLock);
    FBrokerAddress = ABrokerAddress;
    FBrokerPublicKey = ABrokerPublicKey;
  }
  FSocketType.store(ASocketType, std::memory_order_relaxed);
  FState.store(TZMQState::Connect, std::memory_order_release);
  return WaitForOutcome();
}

void TZMQProtocol::Disconnect() {
  bool EngineRunning;
  {
    std::lock_guard<std::mutex> Guard(FPollThreadsLock);
    EngineRunning = FStarted && !Finished();
  }
  if (GEngineOfThisThread == this || !EngineRunning) {
    _Disconnect();
    FState.store(TZMQState::Idle, std::memory_order_release);
    return;
  }
  std::unique_lock<std::mutex> Lock(FDisconnectLock);
  const std::uint64_t Ticket = ++FDisconnectRequests;
  FDisconnectPending.store(true, std::memory_order_release);
  while (FDisconnectsServed < Ticket) {
    FDisconnectServed.wait_for(Lock, std::chrono::milliseconds(WaitStep));
    if (FDisconnectsServed < Ticket && Finished()) {
      // The engine thread has ended meanwhile: nobody else uses the socket now.
      _Disconnect();
      FState.store(TZMQState::Idle, std::memory_order_release);
      FDisconnectsServed = FDisconnectRequests;
    }
  }
}

void TZMQProtocol::ServeDisconnectRequest() {
  if (!FDisconnectPending.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> Guard(FDisconnectLock);
  FDisconnectPending.store(false, std::memory_order_relaxed);
  if (FDisconnectsServed == FDisconnectRequests) return;
  _Disconnect();
  FState.store(TZMQState::Idle, std::memory_order_release);
  FDisconnectsServed = FDisconnectRequests;
  FDisconnectServed.notify_all();
}

void TZMQProtocol::Send(PZMessage& AMsg) {
  Enqueue(AMsg, nullptr);
}

void TZMQProtocol::Send(PZMessage& AMsg, PZFrame& ARoutingFrame) {
  plat::Assert(ARoutingFrame != nullptr, "ZMQ.Protocol");
  Enqueue(AMsg, &ARoutingFrame);
}

void TZMQProtocol::Enqueue(PZMessage& AMsg, PZFrame* ARoutingFrame) {
  if (!AMsg || AMsg->FrameCount() == 0) return;
  const TZSocketType Type = FSocketType.load(std::memory_order_relaxed);
  if (Type == TZSocketType::Dealer || Type == TZSocketType::Router) AMsg->PushEmptyFrame();
  if (ARoutingFrame) AMsg->Push(*ARoutingFrame);
  std::lock_guard<std::mutex> Guard(FMessageQueueLock);
  const bool WasEmpty = FMessageQueue.empty();
  FMessageQueue.push_back(std::move(AMsg));
  // The engine thread queues from its own hooks and sends in the same pass.
  if (WasEmpty && GEngineOfThisThread != this) FWake.Signal();
}

std::size_t TZMQProtocol::QueuedCount() const {
  std::lock_guard<std::mutex> Guard(FMessageQueueLock);
  return FMessageQueue.size();
}

std::int32_t TZMQProtocol::GetNextMessageId() {
  return FMessageId.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string TZMQProtocol::SelfId() const {
  std::lock_guard<std::mutex> Guard(FSettingsLock);
  return FSelfId;
}

void TZMQProtocol::DoRecv(TZMQCommand, PZMessage&, PZFrame&) {}

// --- TZMQProtocol: the engine thread -------------------------------------------------

void TZMQProtocol::Execute() {
  GEngineOfThisThread = this;
  NameCurrentThread("TZMQProtocol");
  while (!Terminated()) {
    ServeDisconnectRequest();
    TZMQState State = FState.load(std::memory_order_acquire);
    // A step's outcome only replaces the state it started from: a Bind or Connect that
    // another thread asked for meanwhile stands.
    auto Advance = [&](TZMQState ATo) {
      FState.compare_exchange_strong(State, ATo, std::memory_order_acq_rel);
    };
    switch (State) {
      case TZMQState::Idle:
        Sleep(IdleSleep);
        break;
      case TZMQState::Bind:
        Advance(_Bind() ? TZMQState::Connected : TZMQState::Idle);
        break;
      case TZMQState::Connect:
        if (_Connect()) {
          DoConnected();
          Advance(TZMQState::Connected);
        } else {
          Advance(TZMQState::Idle);
        }
        break;
      case TZMQState::Connected:
        ConnectedPass();
        break;
      case TZMQState::Disconnect:
        _Disconnect();
        Advance(TZMQState::Disconnected);
        break;
      case TZMQState::Disconnected:
        Sleep(ReconnectSleep);
        _Reconnect();
        break;
      case TZMQState::Shutdown:
        Sleep(IdleSleep);
        break;
    }
  }
  FState.store(TZMQState::Shutdown, std::memory_order_release);
}

void TZMQProtocol::DoTerminate() {
  if (const std::exception_ptr Error = FatalException())
    LogMessage("Error! Exception [" + ErrorText(Error) + "]");
}

void TZMQProtocol::ConnectedPass() {
  // Receive: one message, and more while input keeps waiting, within a small budget so
  // that queued messages go out and DoIdle runs every few milliseconds. While the peer
  // takes nothing more and a socket's worth of messages waits, receiving pauses (as a
  // blocked send would make it), so that a peer that sends without reading cannot make
  // the queue of replies grow without bound; the pass waits for room instead.
  const bool Backlogged = FSendBlocked && QueuedCount() >= QueueLimit;
  if (Backlogged) FSocket.Poll(TZSocketPoll::Output, PollTimeout);
  const int Batch = Backlogged ? 0 : FReceiveBatch.load(std::memory_order_relaxed);
  const std::int64_t Started = NowMs();
  for (int I = 0; I < Batch; ++I) {
    bool Received = false;
    try {
      PZMessage Msg;
      const int Outcome = _Recv(Msg, I == 0);
      Received = Outcome == 0;
      if (Received) {
        _Decode(Msg);
      } else {
        switch (Outcome) {
          case 2:
            LogMessage("Error! Recv error");
            break;
          case 3:
            LogMessage("Error! Poll interrupted, shutting down");
            Terminate();
            break;
          default:
            break;
        }
      }
    } catch (const EZMQError& E) {
      LogMessage("Error! Recv exception [" + E.Message() + "]");
    }
    if (!Received || Terminated() || FState.load(std::memory_order_acquire) != TZMQState::Connected ||
        NowMs() - Started > ReceiveBudget)
      break;
  }

  _Send();

  if (Heartbeats()) {
    if (NowMs() - FLastHeartbeatSent > HeartbeatInterval) {
      DoHeartbeat();
      FLastHeartbeatSent = NowMs();
    }
    if (NowMs() - FLastHeartbeatRecv > HeartbeatLiveness) {
      LogMessage("Error! Disconnected from broker - retrying");
      Sleep(ReconnectSleep);
      _Reconnect();
    }
  }

  DoIdle();
}

int TZMQProtocol::_Recv(PZMessage& AMsg, bool AFirst) {
  // Input that is already waiting is taken at once, without the cost of a poll.
  switch (FSocket.TryReceive(AMsg)) {
    case TZTransferResult::Done:
      return 0;
    case TZTransferResult::Rejected:
      FLastError.store(2, std::memory_order_relaxed);
      return 2;
    case TZTransferResult::NotReady:
    case TZTransferResult::Failed:  // the poll below tells what is wrong
      break;
  }
  // Only a pass's first look counts as a receive attempt; finding no more input after a
  // message leaves the outcome of that message.
  if (!AFirst) return NothingWaiting;
  int Outcome = 0;
  bool Woken = false;
  const TZSocketPollResult Polled = FSocket.Poll(TZSocketPoll::Input, PollTimeout, FWake.Fd(), Woken);
  if (Woken) FWake.Clear();  // messages were queued: the send step follows
  switch (Polled) {
    case TZSocketPollResult::Timeout:
      Outcome = 1;
      break;
    case TZSocketPollResult::Interrupted:
      Outcome = 3;
      break;
    case TZSocketPollResult::Available:
      AMsg = FSocket.Receive();
      if (AMsg) return 0;
      Outcome = 2;
      break;
  }
  FLastError.store(Outcome, std::memory_order_relaxed);
  return Outcome;
}

void TZMQProtocol::_Decode(PZMessage& AMsg) {
  switch (FSocketType.load(std::memory_order_relaxed)) {
    case TZSocketType::Router:
      if (AMsg->FrameCount() >= 3) {
        PZFrame SentFrom = AMsg->Pop();
        AMsg->Pop();  // the delimiter, whatever it holds
        const TZMQCommand Command = AMsg->PopEnum<TZMQCommand>();
        DoRecv(Command, AMsg, SentFrom);
        return;
      }
      break;
    case TZSocketType::Dealer:
      if (AMsg->FrameCount() >= 2) {
        AMsg->Pop();  // the delimiter
        const TZMQCommand Command = AMsg->PopEnum<TZMQCommand>();
        switch (Command) {
          case TZMQCommand::Ready: {
            std::string Id = AMsg->PopString();
            std::lock_guard<std::mutex> Guard(FSettingsLock);
            FSelfId = std::move(Id);
            break;
          }
          case TZMQCommand::Heartbeat:
            FLastHeartbeatRecv = NowMs();
            break;
          case TZMQCommand::Disconnect:
            FState.store(TZMQState::Disconnect, std::memory_order_release);
            break;
          default:
            if (FUseThreadPool) {
              AMsg->PushEnum(Command);
              FPollThreadsSocket.Send(AMsg);
            } else {
              _DoRecv(Command, AMsg);
            }
            break;
        }
        return;
      }
      break;
    default:
      break;
  }
  FLastError.store(5, std::memory_order_relaxed);
}

void TZMQProtocol::_DoRecv(TZMQCommand ACommand, PZMessage& AMsg) {
  PZFrame SentFrom;
  if (FExpectReplyRoutingFrames) {
    if (!AMsg || AMsg->FrameCount() < 2) return;
    SentFrom = AMsg->Unwrap();
  }
  DoRecv(ACommand, AMsg, SentFrom);
}

void TZMQProtocol::_Send() {
  std::lock_guard<std::mutex> Guard(FMessageQueueLock);
  // When the peer takes no more, the rest waits in the queue for a later pass instead of
  // blocking the loop, so that it keeps receiving, keeping heartbeat time and stopping
  // when asked. (A ROUTER never waits: it drops what a peer cannot take.)
  FSendBlocked = false;
  while (!FMessageQueue.empty()) {
    // Sent or dropped, the message is consumed; only NotReady leaves it queued.
    if (FSocket.TrySend(FMessageQueue.front()) == TZTransferResult::NotReady) {
      FSendBlocked = true;
      break;
    }
    FMessageQueue.pop_front();
  }
}

bool TZMQProtocol::_Bind() {
  std::string Address;
  bool CurveZMQ;
  {
    std::lock_guard<std::mutex> Guard(FSettingsLock);
    Address = FBrokerAddress;
    CurveZMQ = FCurveZMQ;
  }
  _Disconnect();  // a socket of an earlier bind or connect
  FSocket.Create(FContext.get(), FSocketType.load(std::memory_order_relaxed));
  if (CurveZMQ) _SetUpCurveServer();
  const std::int32_t Port = FSocket.Bind(Address);
  if (Port == -1) {
    LogMessage("Error! Unable to start broker at " + Address);
    return false;
  }
  FBoundPort.store(Port, std::memory_order_relaxed);
  LogMessage("Broker is active at " + Address);
  return true;
}

bool TZMQProtocol::_Connect() {
  std::string Address, PublicKey;
  {
    std::lock_guard<std::mutex> Guard(FSettingsLock);
    Address = FBrokerAddress;
    PublicKey = FBrokerPublicKey;
  }
  _Disconnect();
  FSocket.Create(FContext.get(), FSocketType.load(std::memory_order_relaxed));
  FSocket.SetLinger(0);
  if (!PublicKey.empty()) _SetUpCurveClient();
  LogMessage("Connecting to broker at " + Address);
  const bool Connected = FSocket.Connect(Address);
  LogMessage(Connected ? "Connected to broker at " + Address
                       : "Error! Unable to connect to broker at " + Address);
  if (Heartbeats()) FLastHeartbeatSent = FLastHeartbeatRecv = NowMs();
  return Connected;
}

void TZMQProtocol::_Disconnect() {
  std::string Address;
  {
    std::lock_guard<std::mutex> Guard(FSettingsLock);
    Address = FBrokerAddress;
  }
  FSocket.Disconnect(Address);
  FSocket.Free(FContext.get());
  // The connection's CurveZMQ key pair goes with it (certificates).
}

void TZMQProtocol::_Reconnect() {
  std::string Address, PublicKey;
  {
    std::lock_guard<std::mutex> Guard(FSettingsLock);
    Address = FBrokerAddress;
    PublicKey = FBrokerPublicKey;
  }
  Connect(Address, PublicKey, FSocketType.load(std::memory_order_relaxed));
}

// The CurveZMQ steps need the certificates (a long-lived key pair kept next to the
// program for the bound side, a fresh one per connection for the connecting side). Until
// they are part of the build, asking for CurveZMQ fails the step instead of silently
// running without encryption.
void TZMQProtocol::_SetUpCurveServer() {
  throw plat::EInvalidOperation("CurveZMQ set-up needs certificates, which this build lacks");
}

void TZMQProtocol::_SetUpCurveClient() {
  throw plat::EInvalidOperation("CurveZMQ set-up needs certificates, which this build lacks");
}

}  // namespace tz
