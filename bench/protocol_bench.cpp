// Engine benchmarks over tcp loopback: a connecting engine queues messages (a command
// frame and 100 bytes in 4 frames) to a bound engine that echoes each back; throughput
// for batches of 1000 and the round trip of one message, side by side with the same
// exchange done directly on the socket layer (a DEALER and an echoing ROUTER thread).
// The engine runs with one message received per pass and with its default batch. Besides
// the wall time, each reports the CPU time of the whole process per message.
//
//   build/bench/bench_protocol --benchmark_min_time=0.1 --benchmark_repetitions=20
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "protocol/ZMQ.Protocol.h"

namespace {

using namespace tz;

constexpr int FrameCount = 4;
constexpr int FrameSize = 25;

PZMessage MakeMessage() {
  static const std::string Payload(FrameCount * FrameSize, 'p');
  PZMessage Msg = TZMessage::Create();
  for (int F = FrameCount - 1; F >= 0; --F) Msg->PushMemory(Payload.data() + F * FrameSize, FrameSize);
  Msg->PushEnum(TZMQCommand::ClientMessage);
  return Msg;
}

class TEchoBroker : public TZMQProtocol {
 public:
  TEchoBroker() : TZMQProtocol(false, false, false, 0) {}
  ~TEchoBroker() override { Stop(); }

 protected:
  void DoRecv(TZMQCommand ACommand, PZMessage& AMsg, PZFrame& ASentFrom) override {
    AMsg->PushEnum(ACommand);
    Send(AMsg, ASentFrom);
  }
};

class TCountingClient : public TZMQProtocol {
 public:
  TCountingClient() : TZMQProtocol(false, false, false, 0) {}
  ~TCountingClient() override { Stop(); }

  void WaitFor(long ACount) {
    std::unique_lock<std::mutex> Lock(FLock);
    FTarget = ACount;
    FArrived.wait(Lock, [&] { return FCount >= ACount; });
    FCount -= ACount;
    FTarget = 0;
  }

 protected:
  void DoRecv(TZMQCommand, PZMessage&, PZFrame&) override {
    std::lock_guard<std::mutex> Guard(FLock);
    if (++FCount == FTarget) FArrived.notify_one();  // wake the waiter once, not per message
  }

 private:
  std::mutex FLock;  // guards FCount and FTarget
  std::condition_variable FArrived;
  long FCount = 0;
  long FTarget = 0;
};

struct TEngines {
  std::unique_ptr<TEchoBroker> Broker;
  std::unique_ptr<TCountingClient> Client;

  explicit TEngines(int ABatch) {
    LoadZeroMQ();
    Broker = TZMQProtocol::Create<TEchoBroker>();
    Client = TZMQProtocol::Create<TCountingClient>();
    Broker->SetReceiveBatch(ABatch);
    Client->SetReceiveBatch(ABatch);
    if (!Broker->Bind("tcp://127.0.0.1:*")) std::abort();
    if (!Client->Connect("tcp://127.0.0.1:" + std::to_string(Broker->BoundPort()))) std::abort();
    RoundTrips(1);  // the connection is up
  }

  void RoundTrips(int ACount) {
    for (int I = 0; I < ACount; ++I) {
      PZMessage Msg = MakeMessage();
      Client->Send(Msg);
    }
    Client->WaitFor(ACount);
  }
};

// The socket layer alone: a DEALER in the benchmark thread, a ROUTER echoing on its own.
struct TSockets {
  TZContext Context;
  TZSocket Router, Dealer;
  std::thread Echo;
  std::atomic<bool> Stopping{false};

  TSockets() {
    LoadZeroMQ();
    Router.Create(&Context, TZSocketType::Router);
    Dealer.Create(&Context, TZSocketType::Dealer);
    const std::int32_t Port = Router.Bind("tcp://127.0.0.1:*");
    Dealer.Connect("tcp://127.0.0.1:" + std::to_string(Port));
    // Takes what is waiting without a poll, and polls only when nothing is.
    Echo = std::thread([this] {
      while (!Stopping) {
        PZMessage Msg;
        if (Router.TryReceive(Msg) == TZTransferResult::Done)
          Router.Send(Msg);
        else
          Router.Poll(TZSocketPoll::Input, 5);
      }
    });
    RoundTrips(1);
  }
  ~TSockets() {
    Stopping = true;
    Echo.join();
  }

  void RoundTrips(int ACount) {
    for (int I = 0; I < ACount; ++I) {
      PZMessage Msg = MakeMessage();
      Msg->PushEmptyFrame();
      if (!Dealer.Send(Msg)) std::abort();
    }
    for (int I = 0; I < ACount; ++I) {
      PZMessage Msg = Dealer.Receive();
      if (!Msg) std::abort();
    }
  }
};

// process_cpu_us: CPU time of every thread of the process (both ends, the library's I/O
// threads included) per message, a figure that the machine's load hardly moves.
template <class T, class... TArgs>
void Run(benchmark::State& AState, int ACount, TArgs... AArgs) {
  T Pair(AArgs...);
  const double Started = bench::ProcessCpuSeconds();
  for (auto _ : AState) Pair.RoundTrips(ACount);
  const double Cpu = bench::ProcessCpuSeconds() - Started;
  AState.SetItemsProcessed(AState.iterations() * ACount);
  AState.counters["process_cpu_us"] = Cpu * 1e6 / static_cast<double>(AState.iterations() * ACount);
}

void BM_SocketsThroughput(benchmark::State& S) {
  Run<TSockets>(S, 1000);
}
void BM_EngineThroughput(benchmark::State& S) {
  Run<TEngines>(S, 1000, static_cast<int>(S.range(0)));
}
void BM_SocketsRoundTrip(benchmark::State& S) {
  Run<TSockets>(S, 1);
}
void BM_EngineRoundTrip(benchmark::State& S) {
  Run<TEngines>(S, 1, static_cast<int>(S.range(0)));
}

BENCHMARK(BM_SocketsThroughput)
    ->Name("Echo1000/Sockets")
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench::RealTimeBestOf);
BENCHMARK(BM_EngineThroughput)
    ->Name("Echo1000/Engine/batch")
    ->Arg(1)
    ->Arg(TZMQProtocol::kDefaultReceiveBatch)
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench::RealTimeBestOf);
BENCHMARK(BM_SocketsRoundTrip)
    ->Name("RoundTrip/Sockets")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench::RealTimeBestOf);
BENCHMARK(BM_EngineRoundTrip)
    ->Name("RoundTrip/Engine/batch")
    ->Arg(1)
    ->Arg(TZMQProtocol::kDefaultReceiveBatch)
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench::RealTimeBestOf);

}  // namespace
