// The poll-thread pool of a connecting engine: application messages that the engine
// thread hands over travel on an in-process pipeline to whichever poll thread is free,
// and that thread calls the pool's one dispatch callback (the engine's dispatch step)
// with the message's command and frames.
//
// Ownership. The pool owns its ZeroMQ context (the in-process endpoint needs both ends in
// one context), the sending socket and its threads. A poll thread that an error ends is
// replaced by a new one in the same slot, which carries on with the old thread's socket so
// that no message already on its way to it is lost; a thread whose poll fails stops for
// good.
//
// Threads. Construct, Start and Stop from the owner's thread; Hand from one thread at a
// time (the engine thread), only between Start and Stop. The dispatch callback runs on the
// poll threads, several at once, and may raise: the error ends that thread, which is
// replaced, and is published as "Error! Exception [...]".
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "protocol/ZMQ.Shared.h"
#include "zmq/TidalZMQ.h"

namespace tz {

class TZMQPollThreadPool;

// One thread of a pool: receives the messages handed to the pool and dispatches each.
class TZMQPollThread : public plat::TThread {
 public:
  // AAdoptedSocket: the connected socket of the thread this one replaces, or none (the
  // thread then makes and connects its own, on itself, in AContext).
  TZMQPollThread(TZMQPollThreadPool& APool, TZContext* AContext, TZSocket AAdoptedSocket = {});
  // Stops the thread, then closes its socket through the pool's context.
  ~TZMQPollThread() override;

  // Hands this thread's socket, still connected, to the thread that replaces it; the pool
  // calls it on this thread, from its end hook.
  TZSocket ReleaseSocket() noexcept;

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  TZMQPollThreadPool& FPool;  // owns this thread
  TZSocket FSocket;           // PULL, used only by this thread while it runs
  TZContext* const FContext;  // the pool's context
};

class TZMQPollThreadPool {
 public:
  // Called on a poll thread for each message handed over: its command and the frames after
  // it. Whatever AMsg still holds afterwards is freed.
  using TDispatch = std::function<void(TZMQCommand ACommand, PZMessage& AMsg)>;

  static constexpr const char* Endpoint = "inproc://workers";
  // How long one poll of a poll thread waits for a message, in milliseconds.
  static constexpr int kPollTimeout = 5;

  // Makes the context and binds the sending socket (raises EZMQError when it cannot be
  // made), then creates APollThreads threads, not yet running (0: one per processor; at
  // least 2).
  TZMQPollThreadPool(int APollThreads, TDispatch ADispatch);
  // Stops the threads, then closes the sending socket and frees the context.
  ~TZMQPollThreadPool();
  TZMQPollThreadPool(const TZMQPollThreadPool&) = delete;
  TZMQPollThreadPool& operator=(const TZMQPollThreadPool&) = delete;

  // Starts every thread. Once only.
  void Start();
  // Stops and joins every thread, in creation order; none is replaced from then on. Safe
  // to call several times.
  void Stop();

  // Sends AMsg with ACommand pushed back in front to the next free thread; consumes AMsg.
  void Hand(TZMQCommand ACommand, PZMessage& AMsg);

  int Count() const;

 private:
  friend class TZMQPollThread;

  // Called on APollThread, which an error has ended: puts a new thread in its slot.
  // Nothing happens when no slot holds it or the pool is stopping.
  void HandleException(TZMQPollThread* APollThread);
  void Dispatch(TZMQCommand ACommand, PZMessage& AMsg) const { FDispatch(ACommand, AMsg); }

  const TDispatch FDispatch;
  TZContext FContext;          // outlives every socket below
  TZSocket FSocket;            // PUSH, bound to Endpoint; used by Hand only
  mutable plat::TMutex FLock;  // guards FThreads, FRetired, FStopping
  std::vector<std::unique_ptr<TZMQPollThread>> FThreads GUARDED_BY(FLock);
  std::vector<std::unique_ptr<TZMQPollThread>> FRetired GUARDED_BY(FLock);  // replaced, ending
  bool FStopping GUARDED_BY(FLock) = false;
};

}  // namespace tz
