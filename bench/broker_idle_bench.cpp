// The broker's idle pass with 1,000 registered workers: DoIdle, which runs at the end of
// every pass of the engine loop (every 5 ms when nothing arrives), against a walk over
// all workers comparing heartbeat times, the way a registry without a heartbeat order
// would find the workers due.
//
//   build/bench/bench_broker_idle --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "broker/ZMQ.BrokerProtocol.h"
#include "platform/Clock.h"

namespace {

using namespace tz;

constexpr int WorkerCount = 1000;

// A broker whose engine never runs; the benchmark thread plays the engine thread.
class TIdleBroker : public TZMQBrokerProtocol {
 public:
  TIdleBroker() {
    // The registration lines would flood the benchmark's output.
    SetLineSink([](std::string_view) {});
    for (int I = 0; I < WorkerCount; ++I) {
      const std::string Id = "worker-" + std::to_string(I);
      PZMessage Msg = TZMessage::Create();
      Msg->PushString("service-" + std::to_string(I % 10));
      PZFrame From = TZFrame::Create(Id.data(), static_cast<std::int32_t>(Id.size()));
      DoRecv(TZMQCommand::Ready, Msg, From);
    }
  }
  ~TIdleBroker() override { Stop(); }
  using TZMQBrokerProtocol::DoIdle;
};

void BM_DoIdle(benchmark::State& AState) {
  LoadZeroMQ();
  const std::size_t HeapBefore = mallinfo2().uordblks;
  TIdleBroker Broker;
  // The registries' heap per worker (the queued Ready answers included, as on a running
  // broker before its first send).
  const double PerWorker = static_cast<double>(mallinfo2().uordblks - HeapBefore) / WorkerCount;
  for (auto _ : AState) Broker.DoIdle();
  AState.counters["workers"] = Broker.Workers().Count();
  AState.counters["heap_bytes_per_worker"] = PerWorker;
}
BENCHMARK(BM_DoIdle);

void BM_WalkAllWorkers(benchmark::State& AState) {
  LoadZeroMQ();
  TIdleBroker Broker;
  for (auto _ : AState) {
    const std::int64_t Now = plat::MonotonicMs();
    int Due = 0;
    Broker.Workers().ForEach([&](const TWorker& W) {
      if (Now - W.LastHeartbeatSent() > TZMQProtocol::kHeartbeatInterval) ++Due;
    });
    benchmark::DoNotOptimize(Due);
  }
}
BENCHMARK(BM_WalkAllWorkers);

}  // namespace
