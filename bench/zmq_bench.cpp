// Socket-layer benchmarks: 100-byte messages of 4 frames, DEALER to ROUTER, over inproc
// and over tcp loopback, sent and received through TZSocket::Send/Receive, side by side
// with raw libzmq calls that move the same frames and compute and check the same
// integrity hash by hand. Also counts heap allocations per message on each path.
//
//   build/bench/bench_zmq --benchmark_min_time=0.1 --benchmark_repetitions=30
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//   build/bench/bench_zmq --benchmark_filter=Allocations
//   build/bench/bench_zmq --benchmark_filter=ManyFrames --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "foundation/Tarnix.Hash.h"
#include "zmq/TidalZMQ.h"
#include "zmq/ZMQ.API.h"

// --- Counting every heap allocation of the process (operator new lands here too) -----

namespace {
std::atomic<bool> GCounting{false};
std::atomic<std::int64_t> GAllocations{0};
inline void Count() {
  if (GCounting.load(std::memory_order_relaxed)) GAllocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// Not in sanitizer builds, whose runtime owns the allocator.
#if !defined(__SANITIZE_ADDRESS__)
#define TX_COUNT_ALLOCATIONS 1

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

extern "C" {
void* malloc(std::size_t ASize) {
  Count();
  return __libc_malloc(ASize);
}
void* calloc(std::size_t ACount, std::size_t ASize) {
  Count();
  return __libc_calloc(ACount, ASize);
}
void* realloc(void* APtr, std::size_t ASize) {
  Count();
  return __libc_realloc(APtr, ASize);
}
void free(void* APtr) {
  __libc_free(APtr);
}
}
#endif

namespace {

constexpr int FrameCount = 4;
constexpr int FrameSize = 25;  // 4 x 25 = 100 bytes of payload per message
constexpr int Batch = 1000;    // messages sent, then received, per iteration

const std::uint8_t* Payload() {
  static std::uint8_t Bytes[FrameCount * FrameSize];
  static bool Filled = [] {
    for (int I = 0; I < FrameCount * FrameSize; ++I) Bytes[I] = static_cast<std::uint8_t>(I * 31 + 7);
    return true;
  }();
  (void)Filled;
  return Bytes;
}

// A ROUTER bound and a DEALER connected to it, made by the object layer so that both
// paths run on sockets with the same options.
struct TPair {
  tz::TZContext Context;
  tz::TZSocket Router, Dealer;

  explicit TPair(bool ATcp) {
    tz::LoadZeroMQ();
    Router.Create(&Context, tz::TZSocketType::Router);
    Dealer.Create(&Context, tz::TZSocketType::Dealer);
    std::string Endpoint;
    if (ATcp) {
      Endpoint = "tcp://127.0.0.1:" + std::to_string(Router.Bind("tcp://127.0.0.1:*"));
    } else {
      static int N = 0;
      Endpoint = "inproc://bench-" + std::to_string(N++);
      Router.Bind(Endpoint);
    }
    Dealer.Connect(Endpoint);
    // Wait for the connection before measuring.
    SendTZ();
    ReceiveTZ();
  }

  void SendTZ() {
    tz::PZMessage Msg = tz::TZMessage::Create();
    for (int F = FrameCount - 1; F >= 0; --F) Msg->PushMemory(Payload() + F * FrameSize, FrameSize);
    if (!Dealer.Send(Msg)) std::abort();
  }

  void ReceiveTZ() {
    tz::PZMessage Msg = Router.Receive();
    if (!Msg || Msg->FrameCount() != FrameCount + 1) std::abort();
    benchmark::DoNotOptimize(Msg->Peek());
  }

  void SendRaw() {
    void* S = Dealer.Handle();
    tx::TtxHashMurmur2 Hash = tx::TtxHashMurmur2::Create(0);
    for (int F = 0; F < FrameCount; ++F) {
      tz::zmq_msg_t Part;
      tz::zmq_msg_init_size(&Part, FrameSize);
      std::memcpy(tz::zmq_msg_data(&Part), Payload() + F * FrameSize, FrameSize);
      Hash.Update(tz::zmq_msg_data(&Part), FrameSize);
      if (tz::zmq_sendmsg(S, &Part, tz::ZMQ_SNDMORE) < 0) std::abort();
    }
    const std::uint32_t H = Hash.Finish();
    tz::zmq_msg_t Integrity;
    tz::zmq_msg_init_size(&Integrity, 4);
    std::memcpy(tz::zmq_msg_data(&Integrity), &H, 4);
    if (tz::zmq_sendmsg(S, &Integrity, 0) < 0) std::abort();
  }

  // AMsgMore: asks each part whether more follow (zmq_msg_more) instead of reading the
  // socket option ZMQ_RCVMORE; the cheaper of libzmq's two ways.
  void ReceiveRaw(bool AMsgMore) {
    void* S = Router.Handle();
    constexpr int MaxParts = 16;
    tz::zmq_msg_t Parts[MaxParts];
    int N = 0;
    for (bool More = true; More;) {
      if (N == MaxParts) std::abort();
      tz::zmq_msg_init(&Parts[N]);
      if (tz::zmq_recvmsg(S, &Parts[N], 0) < 0) std::abort();
      ++N;
      if (AMsgMore) {
        More = tz::zmq_msg_more(&Parts[N - 1]) != 0;
      } else {
        int Flag = 0;
        std::size_t Size = sizeof(Flag);
        tz::zmq_getsockopt(S, tz::ZMQ_RCVMORE, &Flag, &Size);
        More = Flag != 0;
      }
    }
    // Frame 0 is the routing identity, left out of the hash on a ROUTER.
    tx::TtxHashMurmur2 Hash = tx::TtxHashMurmur2::Create(0);
    for (int I = 1; I < N - 1; ++I)
      Hash.Update(tz::zmq_msg_data(&Parts[I]), static_cast<std::int32_t>(tz::zmq_msg_size(&Parts[I])));
    std::uint32_t Got = 0;
    if (tz::zmq_msg_size(&Parts[N - 1]) != 4) std::abort();
    std::memcpy(&Got, tz::zmq_msg_data(&Parts[N - 1]), 4);
    if (Got != Hash.Finish() || N != FrameCount + 2) std::abort();
    for (int I = 0; I < N; ++I) tz::zmq_msg_close(&Parts[I]);
  }
};

// One message of AState.range(0) empty frames and its integrity frame, sent by a raw DEALER
// and taken off a ROUTER of the object layer (TZSocket::Receive, which drains and drops a
// message of more frames than it takes; with Stored, the limit is lifted so that every frame
// is stored and the integrity checked) or by raw libzmq calls that only count the frames.
// The time is what one such message costs the receiving thread.
template <bool Raw, bool Stored = false>
void BM_ManyFrames(benchmark::State& AState) {
  TPair Pair(false);
  if (Stored) Pair.Router.SetMaxFrames(std::numeric_limits<std::int32_t>::max());
  const auto Frames = static_cast<int>(AState.range(0));
  void* Sender = Pair.Dealer.Handle();
  for (auto _ : AState) {
    AState.PauseTiming();
    for (int F = 0; F < Frames; ++F) {
      tz::zmq_msg_t Part;
      tz::zmq_msg_init(&Part);
      if (tz::zmq_sendmsg(Sender, &Part, tz::ZMQ_SNDMORE) < 0) std::abort();
    }
    const std::uint32_t Zero = 0;  // the hash of nothing
    tz::zmq_msg_t Integrity;
    tz::zmq_msg_init_size(&Integrity, 4);
    std::memcpy(tz::zmq_msg_data(&Integrity), &Zero, 4);
    if (tz::zmq_sendmsg(Sender, &Integrity, 0) < 0) std::abort();
    if (Pair.Router.Poll(tz::TZSocketPoll::Input, 10000) != tz::TZSocketPollResult::Available) std::abort();
    AState.ResumeTiming();
    if (Raw) {
      int Count = 0;
      tz::zmq_msg_t Part;
      tz::zmq_msg_init(&Part);
      for (int More = 1; More;) {
        if (tz::zmq_recvmsg(Pair.Router.Handle(), &Part, 0) < 0) std::abort();
        ++Count;
        std::size_t Size = sizeof(More);
        tz::zmq_getsockopt(Pair.Router.Handle(), tz::ZMQ_RCVMORE, &More, &Size);
      }
      tz::zmq_msg_close(&Part);
      benchmark::DoNotOptimize(Count);
    } else {
      tz::PZMessage Msg = Pair.Router.Receive();
      if (Stored && (!Msg || Msg->FrameCount() != Frames + 1)) std::abort();
      benchmark::DoNotOptimize(Msg);
    }
  }
  AState.SetItemsProcessed(AState.iterations() * Frames);
}

// Raw: 0 the object layer, 1 raw calls reading ZMQ_RCVMORE, 2 raw calls with zmq_msg_more.
template <bool Tcp, int Raw>
void BM_Throughput(benchmark::State& AState) {
  TPair Pair(Tcp);
  if (Raw == 2 && !tz::zmq_msg_more) {
    AState.SkipWithError("zmq_msg_more is not in this library");
    return;
  }
  const double Started = bench::ProcessCpuSeconds();
  for (auto _ : AState) {
    for (int I = 0; I < Batch; ++I) Raw ? Pair.SendRaw() : Pair.SendTZ();
    for (int I = 0; I < Batch; ++I) Raw ? Pair.ReceiveRaw(Raw == 2) : Pair.ReceiveTZ();
  }
  // The CPU time of every thread (over tcp the library's I/O thread works too), per 1000.
  AState.counters["process_cpu_us"] =
      (bench::ProcessCpuSeconds() - Started) * 1e6 / static_cast<double>(AState.iterations());
  AState.SetItemsProcessed(AState.iterations() * Batch);
  AState.SetBytesProcessed(AState.iterations() * Batch * FrameCount * FrameSize);
}

// Heap allocations per message (every thread of the process, the library's included),
// on the send path (building the message and sending it) and on the receive path
// (receiving it and freeing it), over inproc.
template <bool Raw>
void BM_Allocations(benchmark::State& AState) {
  TPair Pair(false);
  std::int64_t SendAllocs = 0, ReceiveAllocs = 0, Messages = 0;
  for (auto _ : AState) {
    GAllocations = 0;
    GCounting = true;
    for (int I = 0; I < Batch; ++I) Raw ? Pair.SendRaw() : Pair.SendTZ();
    GCounting = false;
    SendAllocs += GAllocations.exchange(0);
    GCounting = true;
    for (int I = 0; I < Batch; ++I) Raw ? Pair.ReceiveRaw(false) : Pair.ReceiveTZ();
    GCounting = false;
    ReceiveAllocs += GAllocations.exchange(0);
    Messages += Batch;
  }
  AState.counters["send_allocs_per_msg"] = static_cast<double>(SendAllocs) / static_cast<double>(Messages);
  AState.counters["recv_allocs_per_msg"] = static_cast<double>(ReceiveAllocs) / static_cast<double>(Messages);
}

BENCHMARK(BM_Throughput<false, 1>)
    ->Name("Inproc/Raw")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench::RealTimeBestOf);
BENCHMARK(BM_Throughput<false, 2>)
    ->Name("Inproc/RawMsgMore")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench::RealTimeBestOf);
BENCHMARK(BM_Throughput<false, 0>)
    ->Name("Inproc/TZSocket")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench::RealTimeBestOf);
BENCHMARK(BM_Throughput<true, 1>)
    ->Name("Tcp/Raw")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench::RealTimeBestOf);
BENCHMARK(BM_Throughput<true, 2>)
    ->Name("Tcp/RawMsgMore")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench::RealTimeBestOf);
BENCHMARK(BM_Throughput<true, 0>)
    ->Name("Tcp/TZSocket")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench::RealTimeBestOf);
BENCHMARK(BM_ManyFrames<true>)
    ->Name("ManyFrames/Raw")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyFrames<false>)
    ->Name("ManyFrames/TZSocket")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyFrames<false, true>)
    ->Name("ManyFrames/TZSocketStored")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
#if TX_COUNT_ALLOCATIONS
BENCHMARK(BM_Allocations<true>)->Name("Allocations/Raw")->Iterations(20);
BENCHMARK(BM_Allocations<false>)->Name("Allocations/TZSocket")->Iterations(20);
#endif

}  // namespace
