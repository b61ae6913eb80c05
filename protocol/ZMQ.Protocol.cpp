#include "protocol/ZMQ.Protocol.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/Clock.h"
#include "platform/Exceptions.h"
#include "protocol/internal/ZMQ.Protocol.DisconnectRequests.h"
#include "protocol/internal/ZMQ.Protocol.SendQueue.h"

namespace tz {

static_assert(TZMQProtocol::kMaxSendBacklog == protocol_detail::TSendQueue::kMaxBacklog);

namespace {

// The engine thread of each engine, so that Connect, Disconnect and Send know when they
// run on it.
thread_local const TZMQProtocol* GEngineOfThisThread = nullptr;

// The certificate a bound CurveZMQ engine keeps when none is named: "cert" in the folder
// of the program file.
std::string DefaultCertificatePath() {
  std::error_code Error;
  const std::filesystem::path Program = std::filesystem::read_symlink("/proc/self/exe", Error);
  if (Error) return "cert";  // no such notion here: the working folder
  return (Program.parent_path() / "cert").string();
}

bool CertificateFilesExist(const std::string& APath) {
  std::error_code Ignored;
  return std::filesystem::exists(APath, Ignored) ||
         std::filesystem::exists(APath + std::string(TZCertificate::kSecretSuffix), Ignored);
}

// AAddress as the operator needs to see it once bound: a TCP port 0 (the system's choice)
// becomes the port the system chose, APort.
std::string BoundAddress(const std::string& AAddress, std::int32_t APort) {
  const std::size_t Colon = AAddress.rfind(':');
  if (APort <= 0 || !AAddress.starts_with("tcp://") || Colon == std::string::npos ||
      Colon + 1 == AAddress.size() || AAddress.find_first_not_of('0', Colon + 1) != std::string::npos)
    return AAddress;
  return AAddress.substr(0, Colon + 1) + std::to_string(APort);
}

}  // namespace

// --- Life cycle ----------------------------------------------------------------------

TZMQProtocol::TZMQProtocol(bool AHeartbeats, bool AExpectReplyRoutingFrames, bool AUseThreadPool,
                           int APollThreads)
    : FContext(std::make_unique<TZContext>()),
      FHeartbeats(AHeartbeats),
      FMessageQueue(std::make_unique<protocol_detail::TSendQueue>()),
      FExpectReplyRoutingFrames(AExpectReplyRoutingFrames),
      FUseThreadPool(AUseThreadPool),
      FDisconnectRequests(std::make_unique<protocol_detail::TDisconnectRequests>()) {
  if (FUseThreadPool)
    FPollThreads = std::make_unique<TZMQPollThreadPool>(
        APollThreads, [this](TZMQCommand ACommand, PZMessage& AMsg) { _DoRecv(ACommand, AMsg); });
}

TZMQProtocol::~TZMQProtocol() {
  Stop();                  // the engine thread, then the poll threads
  FPollThreads.reset();    // their socket and context
  FAuthenticator.reset();  // its socket lives in FContext
  FContext.reset();        // closes the engine's socket
  FMessageQueue->Clear();  // messages queued after the last send step
}

void TZMQProtocol::Start() {
  if (FStarted.exchange(true)) throw plat::EInvalidOperation("Thread already started");
  if (FPollThreads) FPollThreads->Start();
  plat::TThread::Start();
}

void TZMQProtocol::Stop() {
  plat::TThread::Stop();
  if (FPollThreads) FPollThreads->Stop();
}

bool TZMQProtocol::StopAndFlush(std::int32_t ALinger) {
  plat::Assert(ALinger > 0 && GEngineOfThisThread != this, "ZMQ.Protocol");
  Stop();
  // The engine thread is gone: its socket is ours. Closed without disconnecting first,
  // which would drop the connection's buffer at once; the context's termination then
  // waits until the library has delivered it or the linger has run out.
  const std::int64_t Started = plat::MonotonicMs();
  FSocket.Free(FContext.get(), ALinger);
  FPollThreads.reset();
  FContext.reset();
  return plat::MonotonicMs() - Started < ALinger;
}

// --- Requests from other threads -----------------------------------------------------

TZMQProtocol::TSettings TZMQProtocol::Settings() const {
  plat::TMutexLock Guard(FSettingsLock);
  return {FBrokerAddress,   FBrokerPublicKey, FCurveZMQ,       FSocketType.load(std::memory_order_relaxed),
          FCertificatePath, FAllowList,       FOwnCertificate, FLimits};
}

void TZMQProtocol::SetCertificatePath(std::string APath) {
  plat::TMutexLock Guard(FSettingsLock);
  FCertificatePath = std::move(APath);
}

void TZMQProtocol::SetAllowList(std::shared_ptr<const TZMQAllowList> AAllowList) {
  plat::TMutexLock Guard(FSettingsLock);
  FAllowList = AAllowList;
  // A running handler judges the next peers by the new list; without one (a server bound
  // without a list) the list takes effect at the next bind.
  if (FAuthenticator && AAllowList) FAuthenticator->SetAllowList(*AAllowList);
}

void TZMQProtocol::SetCertificate(std::shared_ptr<const TZCertificate> ACertificate) {
  plat::TMutexLock Guard(FSettingsLock);
  FOwnCertificate = std::move(ACertificate);
}

std::string TZMQProtocol::CurvePublicKey() const {
  plat::TMutexLock Guard(FSettingsLock);
  return FCurvePublicKey;
}

std::uint64_t TZMQProtocol::RefusedPeers() const {
  plat::TMutexLock Guard(FSettingsLock);
  return FAuthenticator ? FAuthenticator->Refused() : 0;
}

void TZMQProtocol::SetSocketLimits(const TSocketLimits& ALimits) {
  plat::TMutexLock Guard(FSettingsLock);
  FLimits = ALimits;
}

TZMQProtocol::TSocketLimits TZMQProtocol::SocketLimits() const {
  plat::TMutexLock Guard(FSettingsLock);
  return FLimits;
}

bool TZMQProtocol::Bind(const std::string& ABrokerAddress, TZSocketType ASocketType, bool ACurveZMQ) {
  {
    plat::TMutexLock Guard(FSettingsLock);
    FBrokerAddress = ABrokerAddress;
    FCurveZMQ = ACurveZMQ;
  }
  return RequestStep(TZMQState::Bind, ASocketType);
}

bool TZMQProtocol::Connect(const std::string& ABrokerAddress, const std::string& ABrokerPublicKey,
                           TZSocketType ASocketType) {
  {
    plat::TMutexLock Guard(FSettingsLock);
    FBrokerAddress = ABrokerAddress;
    FBrokerPublicKey = ABrokerPublicKey;
  }
  return RequestStep(TZMQState::Connect, ASocketType);
}

bool TZMQProtocol::RequestStep(TZMQState AStep, TZSocketType ASocketType) {
  FSocketType.store(ASocketType, std::memory_order_relaxed);
  // The state hands the settings over: the engine thread reads them once it sees it.
  FState.store(AStep, std::memory_order_release);
  return WaitForOutcome();
}

bool TZMQProtocol::WaitForOutcome() {
  const std::int64_t Start = plat::MonotonicMs();
  const bool OnEngineThread = GEngineOfThisThread == this;
  for (;;) {
    const TZMQState State = FState.load(std::memory_order_acquire);
    if (State == TZMQState::Idle || State == TZMQState::Connected) return State == TZMQState::Connected;
    if (plat::MonotonicMs() - Start > kWaitLimit) return false;
    // The engine thread waiting on itself only ends the wait early when it is stopping.
    if (OnEngineThread && Terminated()) return false;
    Sleep(kWaitStep);
  }
}

void TZMQProtocol::Disconnect() {
  const bool EngineRunning = FStarted.load(std::memory_order_acquire) && !Finished();
  if (GEngineOfThisThread == this || !EngineRunning) {
    DisconnectToIdle();
    return;
  }
  FDisconnectRequests->RequestAndWait([this] { DisconnectToIdle(); }, [this] { return Finished(); },
                                      kWaitStep);
}

void TZMQProtocol::DisconnectToIdle() {
  _Disconnect();
  FState.store(TZMQState::Idle, std::memory_order_release);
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
  FMessageQueue->Push(AMsg, [this] { return GEngineOfThisThread != this; });
}

std::int32_t TZMQProtocol::GetNextMessageId() {
  return FMessageId.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::size_t TZMQProtocol::QueuedCount() const {
  return FMessageQueue->Count();
}

std::deque<PZMessage> TZMQProtocol::TakeQueued() {
  return FMessageQueue->Take();
}

std::string TZMQProtocol::SelfId() const {
  plat::TMutexLock Guard(FSettingsLock);
  return FSelfId;
}

void TZMQProtocol::DoRecv(TZMQCommand, PZMessage&, PZFrame&) {}

// --- The engine thread ---------------------------------------------------------------

void TZMQProtocol::Execute() {
  GEngineOfThisThread = this;
  NameCurrentThread("TZMQProtocol");
  while (!Terminated()) {
    if (FDisconnectRequests->Pending()) FDisconnectRequests->Serve([this] { DisconnectToIdle(); });
    RunPass(FState.load(std::memory_order_acquire));
  }
  FState.store(TZMQState::Shutdown, std::memory_order_release);
}

void TZMQProtocol::RunPass(TZMQState AState) {
  // A step's outcome only replaces the state it started from: a Bind or Connect that
  // another thread asked for meanwhile stands.
  auto Advance = [&](TZMQState ATo) {
    FState.compare_exchange_strong(AState, ATo, std::memory_order_acq_rel);
  };
  switch (AState) {
    case TZMQState::Idle:
    case TZMQState::Shutdown:
      Sleep(kIdleSleep);
      break;
    case TZMQState::Bind:
      Advance(_Bind() ? TZMQState::Connected : TZMQState::Idle);
      break;
    case TZMQState::Connect:
      if (!_Connect()) {
        Advance(TZMQState::Idle);
        break;
      }
      DoConnected();
      Advance(TZMQState::Connected);
      break;
    case TZMQState::Connected:
      ConnectedPass();
      break;
    case TZMQState::Disconnect:
      _Disconnect();
      Advance(TZMQState::Disconnected);
      break;
    case TZMQState::Disconnected:
      Sleep(kReconnectSleep);
      _Reconnect();
      break;
  }
}

void TZMQProtocol::DoTerminate() {
  if (const std::exception_ptr Error = FatalException())
    LogMessage("Error! Exception [" + plat::DescribeError(Error).Message + "]");
}

void TZMQProtocol::ConnectedPass() {
  // While the peer takes nothing more and a socket's worth of messages waits, receiving
  // pauses (as a blocked send would make it), so that a peer that sends without reading
  // cannot make the queue of replies grow without bound; the pass waits for room instead.
  if (FMessageQueue->Saturated())
    FSocket.Poll(TZSocketPoll::Output, kPollTimeout);
  else
    ReceiveBatch();
  _Send();
  if (Heartbeats()) KeepHeartbeatTime();
  DoIdle();
}

void TZMQProtocol::ReceiveBatch() {
  // One message, and more while input keeps waiting, within a small budget so that queued
  // messages go out and DoIdle runs every few milliseconds.
  const int Batch = FReceiveBatch.load(std::memory_order_relaxed);
  const std::int64_t Started = plat::MonotonicMs();
  for (int I = 0; I < Batch; ++I) {
    bool Received = false;
    try {
      PZMessage Msg;
      const TZMQRecvError Outcome = _Recv(Msg, I == 0);
      Received = Msg != nullptr;
      if (Received)
        _Decode(Msg);
      else
        ReportRecvError(Outcome);
    } catch (const EZMQError& E) {
      LogMessage("Error! Recv exception [" + E.Message() + "]");
    }
    if (!Received || Terminated() || FState.load(std::memory_order_acquire) != TZMQState::Connected ||
        plat::MonotonicMs() - Started > kMaxReceiveTime)
      break;
  }
}

void TZMQProtocol::ReportRecvError(TZMQRecvError AError) {
  switch (AError) {
    case TZMQRecvError::NoMessage:
      LogMessage("Error! Recv error");
      break;
    case TZMQRecvError::PollFailed:
      LogMessage("Error! Poll interrupted, shutting down");
      Terminate();
      break;
    case TZMQRecvError::None:
    case TZMQRecvError::Timeout:
    case TZMQRecvError::Malformed:
      break;
  }
}

void TZMQProtocol::KeepHeartbeatTime() {
  if (plat::MonotonicMs() - FLastHeartbeatSent > kHeartbeatInterval) {
    DoHeartbeat();
    FLastHeartbeatSent = plat::MonotonicMs();
  }
  if (plat::MonotonicMs() - FLastHeartbeatRecv > kHeartbeatLiveness) {
    LogMessage("Error! Disconnected from broker - retrying");
    Sleep(kReconnectSleep);
    _Reconnect();
  }
}

TZMQRecvError TZMQProtocol::_Recv(PZMessage& AMsg, bool AFirst) {
  // A receive that finds nothing is not free: the library then looks for commands of its
  // own, a system call or two. When the last look found nothing, the pass goes straight
  // to the poll, which takes input that has come meanwhile without waiting.
  if (AFirst && FInputDrained) return PollFirst(AMsg);
  // Input that is already waiting is taken at once, without the cost of a poll.
  switch (const TZTransferResult Result = FSocket.TryReceive(AMsg)) {
    case TZTransferResult::Done:
      return TZMQRecvError::None;
    case TZTransferResult::Rejected:
    case TZTransferResult::Oversized:
      return Unreceived(Result);
    case TZTransferResult::NotReady:
    case TZTransferResult::Failed:  // the poll below tells what is wrong
      break;
  }
  // Only a pass's first look counts as a receive attempt; finding no more input after a
  // message leaves the outcome of that message.
  if (!AFirst) {
    FInputDrained = true;
    return TZMQRecvError::None;
  }
  return PollFirst(AMsg);
}

TZMQRecvError TZMQProtocol::PollFirst(PZMessage& AMsg) {
  const TZMQRecvError Outcome = PollAndReceive(AMsg);
  FInputDrained = Outcome == TZMQRecvError::Timeout;
  if (!AMsg) FLastError.store(Outcome, std::memory_order_relaxed);
  return Outcome;
}

TZMQRecvError TZMQProtocol::PollAndReceive(PZMessage& AMsg) {
  bool Woken = false;
  const TZSocketPollResult Polled =
      FSocket.Poll(TZSocketPoll::Input, kPollTimeout, FMessageQueue->WakeFd(), Woken);
  if (Woken) FMessageQueue->ClearWake();  // messages were queued: the send step follows
  switch (Polled) {
    case TZSocketPollResult::Timeout:
      return TZMQRecvError::Timeout;
    case TZSocketPollResult::Interrupted:
      return TZMQRecvError::PollFailed;
    case TZSocketPollResult::Available:
      break;
  }
  switch (const TZTransferResult Result = FSocket.TryReceive(AMsg)) {
    case TZTransferResult::Done:
      return TZMQRecvError::None;
    case TZTransferResult::NotReady:  // signalled, yet gone: as if the poll had timed out
      return TZMQRecvError::Timeout;
    default:
      return Unreceived(Result);
  }
}

TZMQRecvError TZMQProtocol::Unreceived(TZTransferResult AResult) {
  // A message beyond the limits costs one line of its own, so that the operator learns
  // why it vanished; then it counts as any message that could not be received.
  if (AResult == TZTransferResult::Oversized) {
    const TZMessageLimits& Limits = FSocket.Limits();
    LogMessage("Error! Oversized message dropped (at most " + std::to_string(Limits.MaxFrames) +
               " frames and " + std::to_string(Limits.MaxSize) + " bytes)");
  }
  FLastError.store(TZMQRecvError::NoMessage, std::memory_order_relaxed);
  return AResult == TZTransferResult::Oversized ? TZMQRecvError::None : TZMQRecvError::NoMessage;
}

void TZMQProtocol::_Decode(PZMessage& AMsg) {
  const TZSocketType Type = FSocketType.load(std::memory_order_relaxed);
  if (Type == TZSocketType::Router && AMsg->FrameCount() >= 3) {
    PZFrame SentFrom = AMsg->Pop();
    AMsg->Pop();  // the delimiter, whatever it holds
    const TZMQCommand Command = AMsg->PopEnum<TZMQCommand>();
    DoRecv(Command, AMsg, SentFrom);
    return;
  }
  if (Type != TZSocketType::Dealer || AMsg->FrameCount() < 2) {
    FLastError.store(TZMQRecvError::Malformed, std::memory_order_relaxed);
    return;
  }
  // From the broker: whatever it sends shows it is alive. A party working through a
  // backlog of requests meets the broker's heartbeats only behind them; counting those
  // alone would take a busy broker for a dead one, and the reconnection would drop the
  // whole backlog.
  FLastHeartbeatRecv = plat::MonotonicMs();
  // The connection's own commands stay here.
  AMsg->Pop();  // the delimiter
  const TZMQCommand Command = AMsg->PopEnum<TZMQCommand>();
  switch (Command) {
    case TZMQCommand::Ready: {
      std::string Id = AMsg->PopString();
      plat::TMutexLock Guard(FSettingsLock);
      FSelfId = std::move(Id);
      break;
    }
    case TZMQCommand::Heartbeat:
      break;  // liveness is refreshed above
    case TZMQCommand::Disconnect:
      FState.store(TZMQState::Disconnect, std::memory_order_release);
      break;
    default:
      if (FUseThreadPool)
        FPollThreads->Hand(Command, AMsg);
      else
        _DoRecv(Command, AMsg);
      break;
  }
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
  // When the peer takes no more, the rest waits in the queue for a later pass instead of
  // blocking the loop, so that it keeps receiving, keeping heartbeat time and stopping
  // when asked.
  FMessageQueue->Drain(FSocket);
}

// --- Bind, connect and disconnect steps ----------------------------------------------

void TZMQProtocol::CreateSocket(const TSettings& ASettings) {
  FSocket.Create(FContext.get(), ASettings.SocketType);
  FSocket.SetMaxMessageSize(ASettings.Limits.MaxMessageSize);
  FSocket.SetHighWaterMarks(ASettings.Limits.SendHighWaterMark, ASettings.Limits.HighWaterMark);
}

bool TZMQProtocol::_Bind() {
  const TSettings Now = Settings();
  _Disconnect();  // a socket of an earlier bind or connect
  CreateSocket(Now);
  if (Now.CurveZMQ && !_SetUpCurveServer(Now)) {
    LogMessage("Error! Unable to start broker at " + Now.BrokerAddress);
    _Disconnect();
    return false;
  }
  const std::int32_t Port = FSocket.Bind(Now.BrokerAddress);
  if (Port == -1) {
    LogMessage("Error! Unable to start broker at " + Now.BrokerAddress);
    return false;
  }
  FBoundPort.store(Port, std::memory_order_relaxed);
  LogMessage("Broker is active at " + BoundAddress(Now.BrokerAddress, Port));
  return true;
}

bool TZMQProtocol::_Connect() {
  const TSettings Now = Settings();
  _Disconnect();
  CreateSocket(Now);
  FSocket.SetLinger(0);
  if (FImmediate.load(std::memory_order_relaxed)) FSocket.SetImmediate(true);
  if (!Now.BrokerPublicKey.empty() && !_SetUpCurveClient(Now)) {
    LogMessage("Error! Unable to connect to broker at " + Now.BrokerAddress);
    _Disconnect();
    return false;
  }
  LogMessage("Connecting to broker at " + Now.BrokerAddress);
  const bool Connected = FSocket.Connect(Now.BrokerAddress);
  LogMessage(Connected ? "Connected to broker at " + Now.BrokerAddress
                       : "Error! Unable to connect to broker at " + Now.BrokerAddress);
  if (Heartbeats()) FLastHeartbeatSent = FLastHeartbeatRecv = plat::MonotonicMs();
  return Connected;
}

void TZMQProtocol::_Disconnect() {
  FSocket.Disconnect(Settings().BrokerAddress);
  FSocket.Free(FContext.get());
  // The connection's key pair and the server's handler go with the socket.
  SetSocketCertificate(nullptr);
  std::unique_ptr<TZMQAuthenticator> Authenticator;
  {
    plat::TMutexLock Guard(FSettingsLock);
    Authenticator = std::move(FAuthenticator);
  }
}

void TZMQProtocol::_Reconnect() {
  const TSettings Now = Settings();
  Connect(Now.BrokerAddress, Now.BrokerPublicKey, Now.SocketType);
}

// --- CurveZMQ set-up -------------------------------------------------------------------

void TZMQProtocol::SetSocketCertificate(std::unique_ptr<TZCertificate> ACertificate) {
  FCertificate = std::move(ACertificate);
  plat::TMutexLock Guard(FSettingsLock);
  FCurvePublicKey = FCertificate ? FCertificate->PublicTxt() : std::string();
}

std::unique_ptr<TZCertificate> TZMQProtocol::ServerCertificate(const std::string& APath) {
  // Either file counts: a crash between the two writes of a save leaves the secret one.
  if (CertificateFilesExist(APath)) return std::make_unique<TZCertificate>(APath);
  auto Certificate = std::make_unique<TZCertificate>();
  // A pair the library could not make is never saved as the server's key.
  if (!Certificate->Problem().empty()) return Certificate;
  Certificate->Save(APath);
  LogMessage("Certificate created");
  return Certificate;
}

bool TZMQProtocol::_SetUpCurveServer(const TSettings& ANow) {
  const std::string Path = ANow.CertificatePath.empty() ? DefaultCertificatePath() : ANow.CertificatePath;
  std::unique_ptr<TZCertificate> Certificate;
  try {
    Certificate = ServerCertificate(Path);
  } catch (const std::exception& E) {
    LogMessage(std::string("Error! ") + E.what());
    return false;
  }
  if (const std::string Problem = Certificate->Problem(); !Problem.empty()) {
    LogMessage("Error! CurveZMQ certificate " + Path + " cannot be used: " + Problem);
    return false;
  }
  if (ANow.AllowList) {
    // The handler must answer before the first peer completes its handshake.
    try {
      auto Authenticator = std::make_unique<TZMQAuthenticator>(*FContext, *ANow.AllowList);
      Authenticator->Start();
      plat::TMutexLock Guard(FSettingsLock);
      FAuthenticator = std::move(Authenticator);
    } catch (const EZMQError& E) {
      LogMessage(std::string("Error! ") + E.what());
      return false;
    }
  }
  Certificate->Apply(FSocket);
  FSocket.SetIsCurveServer(true);
  LogMessage("Broker public key: " + Certificate->PublicTxt());
  SetSocketCertificate(std::move(Certificate));
  return true;
}

bool TZMQProtocol::_SetUpCurveClient(const TSettings& ANow) {
  TZCurveKey ServerKey{};
  if (!TZCertificate::DecodeKey(ANow.BrokerPublicKey, ServerKey)) {
    LogMessage("Error! The broker's public key is not 40 characters of Z85");
    return false;
  }
  auto Certificate = ANow.OwnCertificate ? std::make_unique<TZCertificate>(*ANow.OwnCertificate)
                                         : std::make_unique<TZCertificate>();
  if (const std::string Problem = Certificate->Problem(); !Problem.empty()) {
    LogMessage("Error! CurveZMQ certificate cannot be used: " + Problem);
    return false;
  }
  Certificate->Apply(FSocket);
  FSocket.SetCurveServerKey(ANow.BrokerPublicKey);
  SetSocketCertificate(std::move(Certificate));
  return true;
}

}  // namespace tz
