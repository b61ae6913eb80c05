// The log record through our serializer and through Google's generated code for the same
// .proto, side by side: a typical entry (60-character text, 12-character application name,
// 16-character class, 32 bytes of data).
//
//   build/bench/bench_protobuf --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Serialize*: a new byte array per call (ours: TBytes, Google's: std::string).
// SerializeReused*: into a buffer kept across calls.
// Deserialize*: into a record kept across calls; DeserializeFresh*: into a new record per call.
// The "allocs" counter is the number of heap allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "protobuf/Tarnix.ProtocolBuffers.h"
#include "protobuf/x.Vesper.Protocol.h"
#include "tests/protobuf/InteropSupport.h"
#include "x_vesper_protocol.pb.h"

// Every heap allocation of the process is counted, so each benchmark reports its
// allocations per call ("allocs").
namespace {
std::atomic<std::int64_t> GAllocations{0};
}  // namespace

void* operator new(std::size_t ASize) {
  GAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* P = std::malloc(ASize == 0 ? 1 : ASize)) return P;
  throw std::bad_alloc();
}
void operator delete(void* APointer) noexcept {
  std::free(APointer);
}
void operator delete(void* APointer, std::size_t) noexcept {
  std::free(APointer);
}

namespace {

using tx::TtxLogMessageProtocol;

// Runs ABody once per iteration and reports the allocations per iteration.
template <class F>
void Measure(benchmark::State& AState, F&& ABody) {
  const std::int64_t Before = GAllocations.load();
  for (auto _ : AState) ABody();
  AState.counters["allocs"] = benchmark::Counter(static_cast<double>(GAllocations.load() - Before),
                                                 benchmark::Counter::kAvgIterations);
}
using PB = tx::TtxProtocolBuffer;

TtxLogMessageProtocol TypicalEntry() {
  TtxLogMessageProtocol M;
  M.MessageText = "Order 4711 committed to the ledger after 3 attempts, 12.5 ms";  // 60 characters
  M.Level = tx::txLogLevelValue(tx::TtxLogLevel::Warning);
  M.ProcessId = 23817;
  M.ThreadId = 23829;
  M.AppName = "OrderService";      // 12
  M.TimeStamp = 46005.4873112847;  // a date-time in 2025
  M.DataFormat = tx::LOG_FORMAT_MEMORY;
  for (int I = 0; I < 32; ++I) M.Data.push_back(static_cast<std::uint8_t>(I * 7));
  M.LogClass = "Orders.Ledger.Db";  // 16
  M.ClientID = 1234567.0;
  return M;
}

tidal::interop::LogMessage TypicalGoogleEntry() {
  return pbtest::ToGoogle(TypicalEntry());
}

void Serialize_Ours(benchmark::State& AState) {
  const TtxLogMessageProtocol M = TypicalEntry();
  Measure(AState, [&] {
    tx::TBytes Bytes = PB::Serialize(M);
    benchmark::DoNotOptimize(Bytes.data());
  });
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * PB::Serialize(M).size()));
}

void Serialize_Google(benchmark::State& AState) {
  const tidal::interop::LogMessage G = TypicalGoogleEntry();
  Measure(AState, [&] {
    std::string Bytes = G.SerializeAsString();
    benchmark::DoNotOptimize(Bytes.data());
  });
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * G.ByteSizeLong()));
}

void SerializeReused_Ours(benchmark::State& AState) {
  const TtxLogMessageProtocol M = TypicalEntry();
  const PB::TRecordTypeInfo& Info = PB::RegisterRecordTypeInfo<TtxLogMessageProtocol>();
  PB::TWriter Writer;
  Measure(AState, [&] {
    Writer.Clear();
    PB::Serialize(Info, &M, Writer);
    benchmark::DoNotOptimize(Writer.Buffer());
  });
}

void SerializeReused_Google(benchmark::State& AState) {
  const tidal::interop::LogMessage G = TypicalGoogleEntry();
  std::string Buffer(256, '\0');
  Measure(AState, [&] {
    const int Size = static_cast<int>(G.ByteSizeLong());
    G.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(Buffer.data()));
    benchmark::DoNotOptimize(Buffer.data());
    benchmark::DoNotOptimize(Size);
  });
}

void Deserialize_Ours(benchmark::State& AState) {
  const tx::TBytes Bytes = PB::Serialize(TypicalEntry());
  TtxLogMessageProtocol M;
  Measure(AState, [&] {
    PB::Deserialize(M, Bytes);
    benchmark::DoNotOptimize(M.MessageText.data());
  });
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * Bytes.size()));
}

void Deserialize_Google(benchmark::State& AState) {
  const std::string Bytes = TypicalGoogleEntry().SerializeAsString();
  tidal::interop::LogMessage G;
  Measure(AState, [&] {
    if (!G.ParseFromArray(Bytes.data(), static_cast<int>(Bytes.size()))) std::abort();
    benchmark::DoNotOptimize(G.messagetext().data());
  });
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * Bytes.size()));
}

void DeserializeFresh_Ours(benchmark::State& AState) {
  const tx::TBytes Bytes = PB::Serialize(TypicalEntry());
  Measure(AState, [&] {
    TtxLogMessageProtocol M;
    PB::Deserialize(M, Bytes);
    benchmark::DoNotOptimize(M.MessageText.data());
  });
}

void DeserializeFresh_Google(benchmark::State& AState) {
  const std::string Bytes = TypicalGoogleEntry().SerializeAsString();
  Measure(AState, [&] {
    tidal::interop::LogMessage G;
    if (!G.ParseFromArray(Bytes.data(), static_cast<int>(Bytes.size()))) std::abort();
    benchmark::DoNotOptimize(G.messagetext().data());
  });
}

BENCHMARK(Serialize_Ours);
BENCHMARK(Serialize_Google);
BENCHMARK(SerializeReused_Ours);
BENCHMARK(SerializeReused_Google);
BENCHMARK(Deserialize_Ours);
BENCHMARK(Deserialize_Google);
BENCHMARK(DeserializeFresh_Ours);
BENCHMARK(DeserializeFresh_Google);

}  // namespace
