// BSON benchmarks, each side by side with libbson (Debian libbson-dev) doing the same work:
//
//   Load      BSON bytes to the document model   / libbson walking every element (bson_iter,
//                                                  recursing, reading each value)
//   Write     the document model to BSON bytes   / libbson building the same document with
//                                                  bson_append_*
//   FromJson  JSON text to BSON bytes            / bson_new_from_json
//   ToJson    BSON bytes to JSON text            / bson_as_relaxed_extended_json
//
// on the json-bench files (../shared/testdata/json-bench) converted to BSON and on a log
// record's document (argument 3):
//
//   build/bench/bench_bson_binary --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"

namespace {

using namespace tx;

// A log record as the broker's clients send them, as a document.
constexpr const char* kLogRecord =
    "{\"MessageText\":\"User 'alice' logged in from 10.1.2.3 after 2 failed attempts\",\"Level\":2,"
    "\"ProcessId\":4242,\"ThreadId\":17,\"AppName\":\"auth-service\",\"TimeStamp\":45123.51234,"
    "\"DataFormat\":1,\"LogClass\":\"Security\",\"ClientID\":\"c-0042\",\"Host\":\"web-03\","
    "\"Tags\":[\"auth\",\"login\"],\"Context\":{\"user\":\"alice\",\"ip\":\"10.1.2.3\",\"attempts\":3,\"ok\":"
    "true}}";

// Indexes 0 to 2 name the json-bench files and 3 is the log record, the same numbering that Text
// and Bytes use for the benchmark argument.
const char* Label(std::int64_t AIndex) {
  return AIndex < 3 ? bench::kJsonBenchFiles[AIndex] : "log record";
}

// The JSON text of the argument's input; empty, with the run skipped, without the data.
const std::string& Text(benchmark::State& AState) {
  // Static because the function returns a reference, which has to outlive the call.
  static const std::string Log = kLogRecord;
  const std::string& T =
      AState.range(0) < 3 ? bench::JsonBenchText(static_cast<size_t>(AState.range(0))) : Log;
  // SkipWithError only marks the run and does not leave the function, so every caller tests for
  // empty input and returns before its timed loop.
  if (T.empty()) AState.SkipWithError("json-bench data not found");
  AState.SetLabel(Label(AState.range(0)));
  return T;
}

// The BSON bytes of the same input, as we write them (both libraries read these).
const TBytes& Bytes(benchmark::State& AState) {
  // One slot for each argument 0 to 3, filled on first use and kept for the whole process. Load,
  // Write and ToJson therefore read identical bytes, and the conversion stays outside their timed
  // loops.
  static TBytes Converted[4];
  TBytes& B = Converted[AState.range(0)];
  // An empty slot means not converted yet or no data. With the data absent it stays empty, so each
  // later benchmark goes through Text again and is marked as skipped too.
  if (B.empty()) {
    const std::string& T = Text(AState);
    if (!T.empty()) B = TtxBsonDocument::Parse(T).ToBson();
  }
  // Text has already set the label on the first call, but a cached slot bypasses Text, so it is
  // set here as well.
  AState.SetLabel(Label(AState.range(0)));
  return B;
}

// --- Load: BSON to values --------------------------------------------------------------

void BM_Load_Tidal(benchmark::State& AState) {
  const TBytes& B = Bytes(AState);
  if (B.empty()) return;
  for (auto _ : AState) {
    // Declared inside the loop, so destroying the document is timed together with loading it.
    TtxBsonDocument D = TtxBsonDocument::Load(B);
    benchmark::DoNotOptimize(D.Impl());
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * B.size()));
}

// Every element: its key and its value, documents and arrays recursed into.
void Walk(bson_iter_t* AIter, std::uint64_t& ASink) {
  // A new iterator stands before the first element, so next has to come before any read. It
  // returns false at the end of the document and also on a malformed element.
  while (bson_iter_next(AIter)) {
    // One byte is enough to make the key count in the result; an empty key adds its terminating
    // zero.
    ASink += static_cast<unsigned char>(bson_iter_key(AIter)[0]);
    switch (bson_iter_type(AIter)) {
      case BSON_TYPE_DOUBLE:
        ASink += static_cast<std::uint64_t>(bson_iter_double(AIter));
        break;
      case BSON_TYPE_UTF8: {
        std::uint32_t Length;
        // Adds the first byte and the length without scanning the text: "alice" adds 97 + 5 = 102.
        ASink += static_cast<unsigned char>(bson_iter_utf8(AIter, &Length)[0]) + Length;
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t Child;
        // The child iterator reads the same buffer, so nothing is copied. Array items carry the
        // keys "0", "1" and so on, and go through the same loop: ["auth","login"] adds 48 + 97 + 4
        // for the first item and 49 + 108 + 5 for the second, 311 in all.
        if (bson_iter_recurse(AIter, &Child)) Walk(&Child, ASink);
        break;
      }
      case BSON_TYPE_INT32:
        // A negative number wraps modulo 2^64, which does no harm because the sum is only there to
        // be consumed.
        ASink += static_cast<std::uint64_t>(bson_iter_int32(AIter));
        break;
      case BSON_TYPE_INT64:
        ASink += static_cast<std::uint64_t>(bson_iter_int64(AIter));
        break;
      case BSON_TYPE_BOOL:
        ASink += bson_iter_bool(AIter);
        break;
      default:
        // Null and the types without a case have no value read; they add 1 so that the element
        // still counts.
        ASink += 1;
    }
  }
}

void BM_Load_LibbsonWalk(benchmark::State& AState) {
  const TBytes& B = Bytes(AState);
  if (B.empty()) return;
  bson_t Doc;
  // Doc only borrows the bytes, which live on in the static cache of Bytes, so no bson_destroy
  // follows.
  bson_init_static(&Doc, B.data(), B.size());
  for (auto _ : AState) {
    bson_iter_t Iter;
    std::uint64_t Sink = 0;
    // The walk uses the iterator up, so each pass needs a new one.
    if (!bson_iter_init(&Iter, &Doc)) return AState.SkipWithError("libbson refused the document");
    Walk(&Iter, Sink);
    benchmark::DoNotOptimize(Sink);
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * B.size()));
}

// --- Write: values to BSON -------------------------------------------------------------

void BM_Write_Tidal(benchmark::State& AState) {
  const TBytes& B = Bytes(AState);
  if (B.empty()) return;
  // Loaded once before the loop, so that only writing is timed.
  const TtxBsonDocument D = TtxBsonDocument::Load(B);
  for (auto _ : AState) {
    // A new writer per pass, matching the libbson side, which also initialises and destroys its
    // document in each pass.
    TtxBsonWriter Writer;
    Writer.WriteValue(D);
    benchmark::DoNotOptimize(Writer.Bytes().data());
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * B.size()));
}

// The same document for libbson: the appends it takes, made from the tree beforehand, so
// that its time is its own (the keys of array items are made beforehand too).
struct TAppend {
  // Each kind stands for one libbson append call in the replay loop of BM_Write_LibbsonAppend.
  enum TKind : std::uint8_t {
    BeginDocument,
    BeginArray,
    EndDocument,
    EndArray,
    Double,
    String,
    Int32,
    Int64,
    Bool,
    Null
  };
  TKind Kind;
  // Left empty for the two End kinds, which need no key.
  std::string Key;
  std::string Text = {};
  double Dbl = 0;
  // Shared by Int32, Int64 and Bool; the replay converts it back to the type that Kind names.
  std::int64_t Int = 0;
};

// Walks the tree depth first and brackets each container with a Begin and an End record. For
// {"a":[1,true]} with 1 held as Int32 the list is BeginDocument "", BeginArray "a", Int32 "0",
// Bool "1", EndArray, EndDocument.
void Flatten(const TtxBsonValue& AValue, const std::string& AKey, std::vector<TAppend>& AOut) {
  switch (AValue.BsonType()) {
    case TtxBsonType::Document: {
      AOut.push_back({TAppend::BeginDocument, AKey});
      for (const TtxBsonElement& E : AValue.AsBsonDocument()) Flatten(E.Value, E.Name, AOut);
      AOut.push_back({TAppend::EndDocument, {}});
      break;
    }
    case TtxBsonType::Array: {
      AOut.push_back({TAppend::BeginArray, AKey});
      std::int32_t I = 0;
      // BSON stores an array as a document whose keys are the decimal positions, so the counter
      // becomes the key.
      for (const TtxBsonValue& V : AValue.AsBsonArray()) Flatten(V, std::to_string(I++), AOut);
      AOut.push_back({TAppend::EndArray, {}});
      break;
    }
    case TtxBsonType::Double:
      AOut.push_back({TAppend::Double, AKey, {}, AValue.AsDouble()});
      break;
    case TtxBsonType::String:
      AOut.push_back({TAppend::String, AKey, AValue.AsString()});
      break;
    case TtxBsonType::Int32:
      // The {} and 0 fill Text and Dbl, so that the value lands in Int; the order follows the
      // fields of TAppend.
      AOut.push_back({TAppend::Int32, AKey, {}, 0, AValue.AsInteger()});
      break;
    case TtxBsonType::Int64:
      AOut.push_back({TAppend::Int64, AKey, {}, 0, AValue.AsInt64()});
      break;
    case TtxBsonType::Boolean:
      AOut.push_back({TAppend::Bool, AKey, {}, 0, AValue.AsBoolean()});
      break;
    default:
      // Every type without a case above is recorded as null, so an input with further types needs
      // its own cases here and in the replay for both sides to write the same document.
      AOut.push_back({TAppend::Null, AKey});
  }
}

void BM_Write_LibbsonAppend(benchmark::State& AState) {
  const TBytes& B = Bytes(AState);
  if (B.empty()) return;
  std::vector<TAppend> Appends;
  Flatten(TtxBsonValue(TtxBsonDocument::Load(B)), "", Appends);
  // Slot 0 is the top-level document and slot Top the innermost open container.
  static bson_t Stack[TtxJsonReader::kMaxDepth + 2];  // the open documents and arrays
  for (auto _ : AState) {
    size_t Top = 0;
    bson_init(&Stack[0]);
    for (size_t I = 1; I + 1 < Appends.size(); ++I) {  // the top-level document's own begin and end aside
      const TAppend& A = Appends[I];
      // Taken before the switch moves Top, so a Begin case still appends to the enclosing
      // container.
      bson_t* Parent = &Stack[Top];
      const int KeyLength = static_cast<int>(A.Key.size());
      switch (A.Kind) {
        case TAppend::BeginDocument:
          // The child writes into its parent's buffer, so the parent must not be appended to until
          // the matching end call.
          bson_append_document_begin(Parent, A.Key.data(), KeyLength, &Stack[++Top]);
          break;
        case TAppend::BeginArray:
          bson_append_array_begin(Parent, A.Key.data(), KeyLength, &Stack[++Top]);
          break;
        case TAppend::EndDocument:
          // Popping first makes Stack[Top] the parent and Stack[Top + 1] the finished child, the
          // pair that the end call takes.
          --Top;
          bson_append_document_end(&Stack[Top], &Stack[Top + 1]);
          break;
        case TAppend::EndArray:
          --Top;
          bson_append_array_end(&Stack[Top], &Stack[Top + 1]);
          break;
        case TAppend::Double:
          bson_append_double(Parent, A.Key.data(), KeyLength, A.Dbl);
          break;
        case TAppend::String:
          bson_append_utf8(Parent, A.Key.data(), KeyLength, A.Text.data(), static_cast<int>(A.Text.size()));
          break;
        case TAppend::Int32:
          // Loses nothing, since Int was filled from an Int32 value.
          bson_append_int32(Parent, A.Key.data(), KeyLength, static_cast<std::int32_t>(A.Int));
          break;
        case TAppend::Int64:
          bson_append_int64(Parent, A.Key.data(), KeyLength, A.Int);
          break;
        case TAppend::Bool:
          bson_append_bool(Parent, A.Key.data(), KeyLength, A.Int != 0);
          break;
        case TAppend::Null:
          bson_append_null(Parent, A.Key.data(), KeyLength);
          break;
      }
    }
    benchmark::DoNotOptimize(bson_get_data(&Stack[0]));
    // Releases the buffer the document may have grown on the heap. Children share it, so only slot
    // 0 is destroyed.
    bson_destroy(&Stack[0]);
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * B.size()));
}

// --- FromJson: JSON text to BSON -------------------------------------------------------

void BM_FromJson_Tidal(benchmark::State& AState) {
  const std::string& T = Text(AState);
  if (T.empty()) return;
  for (auto _ : AState) {
    TBytes B = txJsonToBson(T);
    benchmark::DoNotOptimize(B.data());
  }
  // Counts the JSON text read, not the BSON produced, so both FromJson benchmarks are rated on the
  // same figure.
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * T.size()));
}

void BM_FromJson_Libbson(benchmark::State& AState) {
  const std::string& T = Text(AState);
  if (T.empty()) return;
  for (auto _ : AState) {
    bson_error_t Error;
    bson_t* B = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(T.data()),
                                   static_cast<ssize_t>(T.size()), &Error);
    // Null means the text was refused, with the reason in Error. The loop has to be left after
    // SkipWithError.
    if (!B) return AState.SkipWithError(Error.message);
    benchmark::DoNotOptimize(bson_get_data(B));
    // bson_new_from_json hands over a new document, which the caller must destroy.
    bson_destroy(B);
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * T.size()));
}

// --- ToJson: BSON to JSON text ---------------------------------------------------------

void BM_ToJson_Tidal(benchmark::State& AState) {
  const TBytes& B = Bytes(AState);
  if (B.empty()) return;
  for (auto _ : AState) {
    // Loading is part of the timed work, because the task starts from BSON bytes; libbson reads
    // the same bytes in place.
    std::string J = TtxBsonDocument::Load(B).ToJson();
    benchmark::DoNotOptimize(J.data());
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * B.size()));
}

void BM_ToJson_Libbson(benchmark::State& AState) {
  const TBytes& B = Bytes(AState);
  if (B.empty()) return;
  bson_t Doc;
  bson_init_static(&Doc, B.data(), B.size());
  for (auto _ : AState) {
    size_t Length;
    char* J = bson_as_relaxed_extended_json(&Doc, &Length);
    if (!J) return AState.SkipWithError("libbson could not write the document");
    benchmark::DoNotOptimize(J);
    // The string was allocated by libbson and has to go back through bson_free.
    bson_free(J);
  }
  // Rated on the BSON bytes read, so the length of the text each side produces does not affect the
  // comparison.
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * B.size()));
}

// The range is inclusive: 0, 1, 2 and 3. Another input needs a larger range here, another slot in
// Converted and a change to the index tests in Text and Label.
BENCHMARK(BM_Load_Tidal)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Load_LibbsonWalk)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write_Tidal)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write_LibbsonAppend)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromJson_Tidal)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromJson_Libbson)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToJson_Tidal)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToJson_Libbson)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
