// The protocol engine every party sits on: a thread that owns one ZeroMQ socket, binds it
// (the broker's role, a ROUTER socket) or connects it to a broker (clients and workers, a
// DEALER socket, with heartbeats and automatic reconnection), decodes each incoming
// message into a protocol command for overridable hooks and sends what other threads
// have queued. Optionally, application messages of the connecting role are handled on a
// pool of poll threads.
//
// Frames on the wire (the integrity frame the socket layer adds is left out):
//   to the broker     [routing frame added by its ROUTER] empty, [command], frames...
//   from the broker   empty, [command], frames...
// A command frame is exactly one byte holding a TZMQCommand.
//
// Life cycle. Construct, then call Start() once the most derived constructor has run (or
// use Create<T>(...), which does both). A subclass whose hooks run on the engine's threads
// calls Stop() at the top of its own destructor, so that no hook runs while its members
// go. Then Bind() or Connect() from any thread.
//
// Threads. Hooks run on the engine thread, except DoRecv for application messages when
// the poll-thread pool is on: then it runs on the poll threads, several at once. Send,
// GetNextMessageId, Bind, Connect, Disconnect and the properties may be called from any
// thread.
//
// Log lines are published through tz::LogMessage. The poll-thread pool is
// TZMQPollThreadPool (protocol/ZMQ.Protocol.PollThreads.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "protocol/ZMQ.Authenticator.h"
#include "protocol/ZMQ.Protocol.PollThreads.h"
#include "protocol/ZMQ.Shared.h"
#include "zmq/TidalZMQ.h"

namespace tz {

namespace protocol_detail {
class TSendQueue;
class TDisconnectRequests;
}  // namespace protocol_detail

// Outcome of the engine's last receive attempt; LastError() answers the number.
enum class TZMQRecvError : std::int32_t {
  None = 0,        // nothing received yet
  Timeout = 1,     // the poll timed out
  NoMessage = 2,   // input was signalled but no message came (also a failed integrity check)
  PollFailed = 3,  // the poll call failed
  Malformed = 5,   // too few frames for the socket type, or neither a ROUTER nor a DEALER
};

class TZMQProtocol : public plat::TThread {
 public:
  // Fixed intervals of the protocol, in milliseconds.
  static constexpr int kPollTimeout = 5;
  static constexpr int kIdleSleep = 5;
  static constexpr int kHeartbeatInterval = 2500;
  static constexpr int kHeartbeatLiveness = 5000;
  static constexpr int kReconnectSleep = 500;
  static constexpr int kWaitLimit = 5000;
  static constexpr int kWaitStep = 5;
  // Tuning of this engine: Default... can be changed per engine, Max... bound the work.
  // Messages received in one pass at most, when input keeps waiting (SetReceiveBatch).
  static constexpr int kDefaultReceiveBatch = 32;
  // Milliseconds one pass spends receiving at most, once it has a message.
  static constexpr int kMaxReceiveTime = 1;
  // While the socket takes no more, receiving pauses once this many messages wait to be
  // sent (the sockets' high-water mark).
  static constexpr std::size_t kMaxSendBacklog = TZContext::kHighWaterMark;

  // AHeartbeats: keep heartbeat and liveness time with the broker (connecting role).
  // AExpectReplyRoutingFrames: application messages start with a routing frame that the
  // dispatch step unwraps and hands to DoRecv as ASentFrom. AUseThreadPool: handle
  // application messages of the connecting role on APollThreads poll threads (0: one per
  // processor; at least 2). Raises EZMQError when the pool's socket cannot be made.
  TZMQProtocol(bool AHeartbeats, bool AExpectReplyRoutingFrames, bool AUseThreadPool, int APollThreads);
  // Stops every thread, closes the sockets and frees the messages still queued.
  ~TZMQProtocol() override;

  // Constructs a T with AArgs and starts it.
  template <class T, class... TArgs>
  static std::unique_ptr<T> Create(TArgs&&... AArgs) {
    auto Engine = std::make_unique<T>(std::forward<TArgs>(AArgs)...);
    Engine->Start();
    return Engine;
  }

  // Starts the poll threads, then the engine thread. Once only.
  void Start();
  // Stops the engine thread and then the poll threads, and waits for them. Safe to call
  // several times; the engine cannot be started again.
  void Stop();

  // Binds the engine's socket to ABrokerAddress (an endpoint ending in ":*" takes the
  // first free port from 49152). Waits at most 5000 ms, looking every 5 ms, and answers
  // true when the engine then is Connected.
  bool Bind(const std::string& ABrokerAddress, TZSocketType ASocketType = TZSocketType::Router,
            bool ACurveZMQ = false);
  // Connects the engine's socket to the broker at ABrokerAddress; a non-empty
  // ABrokerPublicKey (40 characters of Z85) secures the connection with CurveZMQ: the
  // connection then uses this engine's certificate (SetCertificate) or a fresh key pair
  // made for it, and a key that is not 40 characters of Z85 fails the step with an error
  // line. Waits as Bind does. On the engine thread itself (a reconnection) nobody advances the state
  // while it waits, so it answers false after the wait and the next pass connects.
  virtual bool Connect(const std::string& ABrokerAddress, const std::string& ABrokerPublicKey = {},
                       TZSocketType ASocketType = TZSocketType::Dealer);
  // Disconnects and closes the socket; the engine then stays Idle until the next Bind or
  // Connect. The engine thread performs it (the caller waits), so it never races the
  // engine's use of the socket.
  void Disconnect();

  // Queues AMsg for sending and leaves AMsg empty; a message of no frames is not taken.
  // On a DEALER or ROUTER socket an empty delimiter frame is pushed in front.
  void Send(PZMessage& AMsg);
  // As Send(AMsg), with ARoutingFrame pushed in front of the delimiter (ARoutingFrame is
  // left empty too). Neither is taken when AMsg has no frames.
  void Send(PZMessage& AMsg, PZFrame& ARoutingFrame);

  // 1, 2, 3, ...: never the same value twice, from any number of threads.
  std::int32_t GetNextMessageId();
  std::int32_t NextMessageId() { return GetNextMessageId(); }

  // Outcome of the last receive attempt, as the number of its TZMQRecvError.
  std::int32_t LastError() const {
    return static_cast<std::int32_t>(FLastError.load(std::memory_order_relaxed));
  }
  bool Heartbeats() const { return FHeartbeats.load(std::memory_order_relaxed); }
  void SetHeartbeats(bool AValue) { FHeartbeats.store(AValue, std::memory_order_relaxed); }
  TZMQState State() const { return FState.load(std::memory_order_acquire); }
  // The id the broker gave this party in its Ready answer.
  std::string SelfId() const;
  // The port the last successful bind took (0 for endpoints without one); for a TCP port
  // 0, the port the system chose.
  std::int32_t BoundPort() const { return FBoundPort.load(std::memory_order_relaxed); }

  // What the engine's socket takes and queues: the bytes of a received message in all (a
  // peer that sends a single longer frame is disconnected by the library; a longer message
  // of several frames is drained and dropped, as is one of more than
  // TZMessageLimits::kDefaultMaxFrames frames) and the messages queued for each peer: from
  // it (HighWaterMark) and to it (SendHighWaterMark); a mark of 0 sets no limit. A member
  // left out keeps its default, so a party that must not lose what the broker forwards
  // while it is busy sets only a deeper receive mark: SetSocketLimits({.HighWaterMark = N}).
  // Applied when the next bind or connect makes the socket; any thread.
  struct TSocketLimits {
    std::int64_t MaxMessageSize = TZMessageLimits{}.MaxSize;
    std::int32_t HighWaterMark = TZContext::kHighWaterMark;
    std::int32_t SendHighWaterMark = TZContext::kHighWaterMark;
  };
  void SetSocketLimits(const TSocketLimits& ALimits);
  TSocketLimits SocketLimits() const;
  int PollThreadCount() const { return FPollThreads ? FPollThreads->Count() : 0; }
  // Messages queued and not yet sent.
  std::size_t QueuedCount() const;

  // CurveZMQ. All of these may be called from any thread and take effect at the next bind
  // or connect step, except SetAllowList, which a running server applies at once.
  //
  // Bound role (Bind with ACurveZMQ): the server's long-lived certificate is the pair of
  // files APath and APath + "_secret" (TZCertificate), loaded when either exists and
  // otherwise made and saved, with the log line "Certificate created". Empty (the default):
  // "cert" in the folder of the program file. A certificate without a usable key pair, or
  // one that cannot be read or saved, fails the bind with an error line. The bind step
  // logs "Broker public key: <40 Z85 characters>" before "Broker is active at ...".
  void SetCertificatePath(std::string APath);
  // Bound role: only peers whose public key is in AAllowList are admitted (the library's
  // authentication handler, TZMQAuthenticator, run by this engine). Null (the default):
  // every peer that knows the server's public key is admitted.
  void SetAllowList(std::shared_ptr<const TZMQAllowList> AAllowList);
  // Connecting role: the key pair of every connection is a copy of ACertificate instead of
  // a fresh one, so that a server's allow list can name this party. ACertificate must
  // hold a usable pair (TZCertificate::Problem() empty), or the connect step fails with an
  // error line. Null (the default): a fresh key pair for every connection.
  void SetCertificate(std::shared_ptr<const TZCertificate> ACertificate);
  // The public key (Z85) of the certificate the socket uses; empty without CurveZMQ.
  std::string CurvePublicKey() const;
  // Peers the authentication handler has refused since the last bind.
  std::uint64_t RefusedPeers() const;

  // Connecting role: queue messages to the broker only once the connection is complete
  // (libzmq's immediate mode). While no broker is there, queued messages then stay in
  // the engine's queue (QueuedCount) instead of moving into the library's buffer, so a
  // party that must know its messages left can tell. Takes effect at the next Connect.
  void SetImmediate(bool AValue) { FImmediate.store(AValue, std::memory_order_relaxed); }

  // Stops the engine as Stop() does, then closes its socket giving the library up to
  // ALinger milliseconds (> 0) to deliver what it still holds, and waits for that. True
  // when the library delivered everything in time; false when the linger ran out first
  // (what was left is dropped). Messages still in the engine's own queue are not sent:
  // wait for QueuedCount() to reach 0 first. Call once, from a thread other than the
  // engine's, when no other thread uses the engine; the engine cannot connect again.
  bool StopAndFlush(std::int32_t ALinger);

  // Bounds how many messages one pass receives when input keeps waiting (at least 1).
  void SetReceiveBatch(int AValue) {
    FReceiveBatch.store(AValue < 1 ? 1 : AValue, std::memory_order_relaxed);
  }

 protected:
  // Engine thread, right after a successful connect.
  virtual void DoConnected() {}
  // Engine thread, when a heartbeat is due (connecting role, every 2500 ms).
  virtual void DoHeartbeat() {}
  // Engine thread, at the end of every pass of the connected loop (at least every few
  // milliseconds).
  virtual void DoIdle() {}
  // One received protocol message: ACommand, the frames after the command frame in AMsg,
  // and the sender's routing frame (ROUTER role), the unwrapped routing frame
  // (AExpectReplyRoutingFrames) or null in ASentFrom. Whatever AMsg and ASentFrom still
  // hold when the hook returns is freed; move out what you keep. EZMQError raised here is
  // logged and the loop goes on; any other error ends the engine thread (or replaces the
  // poll thread).
  virtual void DoRecv(TZMQCommand ACommand, PZMessage& AMsg, PZFrame& ASentFrom);

  void Execute() override;
  void DoTerminate() override;

  // Takes every queued message out of the queue, oldest first, instead of sending it: for
  // an engine that runs without its thread and socket (a test, or a fuzzer, driving its
  // hooks itself). Any thread.
  std::deque<PZMessage> TakeQueued();

 private:
  // What Bind and Connect last set, as the engine's steps read it: one copy, taken under
  // FSettingsLock by Settings().
  struct TSettings {
    std::string BrokerAddress;
    std::string BrokerPublicKey;  // empty: connect without CurveZMQ
    bool CurveZMQ;                // bind as a CurveZMQ server
    TZSocketType SocketType;
    std::string CertificatePath;                          // bound role; empty: next to the program
    std::shared_ptr<const TZMQAllowList> AllowList;       // bound role; null: no handler
    std::shared_ptr<const TZCertificate> OwnCertificate;  // connecting role; null: fresh pairs
    TSocketLimits Limits;
  };
  TSettings Settings() const EXCLUDES(FSettingsLock);

  // Both forms of Send; any thread.
  void Enqueue(PZMessage& AMsg, PZFrame* ARoutingFrame);
  // Bind and Connect once their settings are stored: hands AStep to the engine thread and
  // waits for its outcome.
  bool RequestStep(TZMQState AStep, TZSocketType ASocketType);
  bool WaitForOutcome();

  // The engine's steps, all on the engine thread.
  void RunPass(TZMQState AState);
  bool _Bind();
  bool _Connect();
  void _Disconnect();
  void _Reconnect();
  // Creates FSocket for ASettings, with its limits.
  void CreateSocket(const TSettings& ASettings);
  void _Send();
  // The disconnect step, after which the engine stays Idle (Disconnect's request).
  void DisconnectToIdle();
  // One pass of the Connected state: receive, send, heartbeat time, DoIdle.
  void ConnectedPass();
  void ReceiveBatch();
  void ReportRecvError(TZMQRecvError AError);
  void KeepHeartbeatTime();
  // Receives one message into AMsg, waiting (polling at most kPollTimeout) only when
  // AFirst. Without a message, answers the code it stored in FLastError for the caller to
  // report, or None when there is nothing to report: no message was waiting after the
  // first (which stores no code), or an oversized one was dropped (reported here).
  TZMQRecvError _Recv(PZMessage& AMsg, bool AFirst);
  TZMQRecvError PollAndReceive(PZMessage& AMsg);
  // A pass's first look by a poll: PollAndReceive, storing its outcome as _Recv does.
  TZMQRecvError PollFirst(PZMessage& AMsg);
  // A receive that gave no message (Rejected, Oversized or Failed): stores its code and
  // answers what _Recv answers.
  TZMQRecvError Unreceived(TZTransferResult AResult);
  // Decodes one received message and dispatches it.
  void _Decode(PZMessage& AMsg);
  // The dispatch step; engine thread or a poll thread.
  void _DoRecv(TZMQCommand ACommand, PZMessage& AMsg);

  // CurveZMQ set-up of the bind and connect steps; false (after an error line) when the
  // socket must not be bound or connected.
  bool _SetUpCurveServer(const TSettings& ANow);
  bool _SetUpCurveClient(const TSettings& ANow);
  // The server's certificate at APath, loaded or made and saved; raises on file errors.
  std::unique_ptr<TZCertificate> ServerCertificate(const std::string& APath);
  // Takes ACertificate as the socket's, or frees the current one (null).
  void SetSocketCertificate(std::unique_ptr<TZCertificate> ACertificate) EXCLUDES(FSettingsLock);

  std::atomic<TZMQState> FState{TZMQState::Idle};
  std::unique_ptr<TZContext> FContext;
  TZSocket FSocket;  // engine thread only

  // guards FBrokerAddress, FBrokerPublicKey, FCurveZMQ, FLimits, FSelfId, the CurveZMQ
  // settings, FCurvePublicKey and FAuthenticator (the pointer; the handler has a lock of its own)
  mutable plat::TMutex FSettingsLock;
  std::string FBrokerAddress GUARDED_BY(FSettingsLock);
  std::string FBrokerPublicKey GUARDED_BY(FSettingsLock);
  bool FCurveZMQ GUARDED_BY(FSettingsLock) = false;
  TSocketLimits FLimits GUARDED_BY(FSettingsLock);
  std::string FSelfId GUARDED_BY(FSettingsLock);
  std::string FCertificatePath GUARDED_BY(FSettingsLock);
  std::shared_ptr<const TZMQAllowList> FAllowList GUARDED_BY(FSettingsLock);
  std::shared_ptr<const TZCertificate> FOwnCertificate GUARDED_BY(FSettingsLock);
  std::string FCurvePublicKey GUARDED_BY(FSettingsLock);

  std::unique_ptr<TZCertificate> FCertificate;  // engine thread only; freed with the socket
  // The running authentication handler of a bound CurveZMQ server with an allow list;
  // made and freed by the engine thread (under FSettingsLock), in FContext.
  std::unique_ptr<TZMQAuthenticator> FAuthenticator GUARDED_BY(FSettingsLock);
  // Set by Bind/Connect; read without the lock by Send and the receive decoding, for
  // every message.
  std::atomic<TZSocketType> FSocketType{TZSocketType::Dealer};

  std::atomic<bool> FHeartbeats;
  std::int64_t FLastHeartbeatSent = 0;  // engine thread only
  std::int64_t FLastHeartbeatRecv = 0;  // engine thread only
  // Engine thread only: the last receive attempt found no input (a look after a message,
  // or a poll that timed out), so the next pass polls first.
  bool FInputDrained = false;
  std::atomic<TZMQRecvError> FLastError{TZMQRecvError::None};
  std::atomic<std::int32_t> FBoundPort{0};
  std::atomic<std::int32_t> FMessageId{0};
  std::atomic<int> FReceiveBatch{kDefaultReceiveBatch};
  std::atomic<bool> FImmediate{false};

  // What any thread queued for the engine thread to send, and its wake-up.
  const std::unique_ptr<protocol_detail::TSendQueue> FMessageQueue;

  const bool FExpectReplyRoutingFrames;
  const bool FUseThreadPool;

  // Disconnect requests of other threads, served by the engine thread.
  const std::unique_ptr<protocol_detail::TDisconnectRequests> FDisconnectRequests;

  std::unique_ptr<TZMQPollThreadPool> FPollThreads;  // null unless AUseThreadPool
  std::atomic<bool> FStarted{false};
};

}  // namespace tz
