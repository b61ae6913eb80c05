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
// Log lines are published through tz::LogMessage.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "protocol/ZMQ.Shared.h"
#include "zmq/TidalZMQ.h"

namespace tz {

class TZMQProtocol;

// One thread of the engine's pool: receives application messages that the engine thread
// hands over on "inproc://workers" and runs the engine's dispatch step for each. An error
// escaping the dispatch ends the thread, and the engine puts a new one in its place; the
// new thread carries on with the old one's socket, so that no message already handed to
// the pool is lost.
class TZMQPollThread : public plat::TThread {
 public:
  // AAdoptedSocket: the connected socket of the thread this one replaces, or none (the
  // thread then makes and connects its own).
  TZMQPollThread(TZMQProtocol* AParent, TZContext* AContext, TZSocket AAdoptedSocket = {});
  // Stops the thread, then closes its socket through the pool's context.
  ~TZMQPollThread() override;

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  friend class TZMQProtocol;

  TZMQProtocol* const FParent;  // the engine that owns this thread
  TZSocket FSocket;             // PULL, used only by this thread while it runs
  TZContext* const FContext;    // the pool's context, owned by the engine
};

class TZMQProtocol : public plat::TThread {
 public:
  // Fixed intervals, in milliseconds.
  static constexpr int PollTimeout = 5;
  static constexpr int IdleSleep = 5;
  static constexpr int HeartbeatInterval = 2500;
  static constexpr int HeartbeatLiveness = 5000;
  static constexpr int ReconnectSleep = 500;
  static constexpr int WaitLimit = 5000;
  static constexpr int WaitStep = 5;
  // Messages received in one pass of the loop at most, when input keeps waiting; the pass
  // also ends its receiving once ReceiveBudget milliseconds have gone.
  static constexpr int DefaultReceiveBatch = 32;
  static constexpr int ReceiveBudget = 1;
  // While the socket takes no more, receiving pauses once this many messages wait to be
  // sent (the sockets' high-water mark).
  static constexpr std::size_t QueueLimit = 10000;

  static constexpr const char* PollThreadsEndpoint = "inproc://workers";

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
  // ABrokerPublicKey (40 characters of Z85) secures the connection with CurveZMQ. Waits as
  // Bind does. On the engine thread itself (a reconnection) nobody advances the state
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

  // Outcome of the last receive attempt: 0 none yet, 1 poll timed out, 2 input signalled
  // but no message received (also a failed integrity check), 3 poll failed, 5 malformed
  // message.
  std::int32_t LastError() const { return FLastError.load(std::memory_order_relaxed); }
  bool Heartbeats() const { return FHeartbeats.load(std::memory_order_relaxed); }
  void SetHeartbeats(bool AValue) { FHeartbeats.store(AValue, std::memory_order_relaxed); }
  TZMQState State() const { return FState.load(std::memory_order_acquire); }
  // The id the broker gave this party in its Ready answer.
  std::string SelfId() const;
  // The port the last successful bind took (0 for endpoints without one).
  std::int32_t BoundPort() const { return FBoundPort.load(std::memory_order_relaxed); }
  int PollThreadCount() const;
  // Messages queued and not yet sent.
  std::size_t QueuedCount() const;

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

 private:
  friend class TZMQPollThread;

  // Both forms of Send; any thread.
  void Enqueue(PZMessage& AMsg, PZFrame* ARoutingFrame);

  // The engine's steps, all on the engine thread.
  bool _Bind();
  bool _Connect();
  void _Disconnect();
  void _Reconnect();
  void _Send();
  // Receives one message, waiting (polling at most 5 ms) only when AFirst: 0 when one
  // came, else the code it stored in FLastError, or NothingWaiting when no message was
  // waiting after the first (which stores no code).
  static constexpr int NothingWaiting = -1;
  int _Recv(PZMessage& AMsg, bool AFirst);
  // Decodes one received message and dispatches it.
  void _Decode(PZMessage& AMsg);
  // The dispatch step; engine thread or a poll thread.
  void _DoRecv(TZMQCommand ACommand, PZMessage& AMsg);
  void ConnectedPass();
  void ServeDisconnectRequest();

  // CurveZMQ set-up of the bind and connect steps; the key pair comes from certificates.
  void _SetUpCurveServer();
  void _SetUpCurveClient();

  // Poll threads.
  void HandleException(TZMQPollThread* APollThread);
  void StopPollThreads();

  bool WaitForOutcome();
  static std::int64_t NowMs();

  std::atomic<TZMQState> FState{TZMQState::Idle};
  std::unique_ptr<TZContext> FContext;
  TZSocket FSocket;  // engine thread only

  mutable std::mutex FSettingsLock;  // guards FBrokerAddress, FBrokerPublicKey, FCurveZMQ, FSelfId
  std::string FBrokerAddress;
  std::string FBrokerPublicKey;
  bool FCurveZMQ = false;
  std::string FSelfId;
  std::atomic<TZSocketType> FSocketType{TZSocketType::Dealer};  // set by Bind/Connect, read by Send too

  std::atomic<bool> FHeartbeats;
  std::int64_t FLastHeartbeatSent = 0;  // engine thread only
  std::int64_t FLastHeartbeatRecv = 0;  // engine thread only
  bool FSendBlocked = false;            // the last send step left messages; engine thread only
  std::atomic<std::int32_t> FLastError{0};
  std::atomic<std::int32_t> FBoundPort{0};
  std::atomic<std::int32_t> FMessageId{0};
  std::atomic<int> FReceiveBatch{DefaultReceiveBatch};

  mutable std::mutex FMessageQueueLock;  // guards FMessageQueue
  std::deque<PZMessage> FMessageQueue;
  // Signalled when another thread queues into an empty queue, so that the engine's poll
  // ends at once instead of after up to 5 ms.
  class TWakeEvent {
   public:
    TWakeEvent();
    ~TWakeEvent();
    TWakeEvent(const TWakeEvent&) = delete;
    TWakeEvent& operator=(const TWakeEvent&) = delete;
    int Fd() const { return FFd; }
    void Signal() noexcept;
    void Clear() noexcept;

   private:
    int FFd;  // an eventfd, owned
  };
  TWakeEvent FWake;

  const bool FExpectReplyRoutingFrames;
  const bool FUseThreadPool;

  // Disconnect requests handed to the engine thread.
  std::mutex FDisconnectLock;  // guards FDisconnectRequests and FDisconnectsServed
  std::condition_variable FDisconnectServed;
  std::atomic<bool> FDisconnectPending{false};  // a request waits; read by the engine thread every pass
  std::uint64_t FDisconnectRequests = 0;
  std::uint64_t FDisconnectsServed = 0;

  // The poll-thread pool.
  std::unique_ptr<TZContext> FPollThreadsContext;
  TZSocket FPollThreadsSocket;          // PUSH, bound to PollThreadsEndpoint; engine thread only
  mutable std::mutex FPollThreadsLock;  // guards FPollThreads, FRetiredPollThreads, FPollThreadsStopping
  std::vector<std::unique_ptr<TZMQPollThread>> FPollThreads;
  std::vector<std::unique_ptr<TZMQPollThread>> FRetiredPollThreads;  // replaced, ending
  bool FPollThreadsStopping = false;
  bool FStarted = false;
};

}  // namespace tz
