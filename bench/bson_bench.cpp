// Document model and JSON benchmarks, each side by side with RapidJSON and nlohmann::json
// doing the same work on their own trees (and, for parsing, simdjson's DOM).
//
//   build/bench/bench_bson --benchmark_filter=Write      # compact JSON of a ~1 MB document
//   build/bench/bench_bson --benchmark_filter=Enumerate  # range-for over that document's tree
//   build/bench/bench_bson --benchmark_filter=Int32      # 1 million small values
//   build/bench/bench_bson --benchmark_filter=Parse      # the json-bench files (needs ../shared/testdata),
//                                                        # also against simdjson
//   build/bench/bench_bson --benchmark_filter=TextToDouble  # the numbers of canada.json alone
//   build/bench/bench_bson --benchmark_filter=DoubleText # double to text: ours against the libraries
#include <benchmark/benchmark.h>

// fmt inline, as the JSON writer uses it (with the full table of powers of ten).
#define FMT_HEADER_ONLY
#define FMT_USE_FULL_CACHE_DRAGONBOX 1
#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <double-conversion/double-to-string.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <string>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "bson/internal/Tarnix.Bson.IO.JsonDouble.h"
#include "bench/BenchSupport.h"

namespace {

using namespace tx;

// The mixed content of the write benchmark, generated once.
struct TRecord {
  std::int32_t Id;
  std::string Name;
  double Price;
  std::int64_t Big;
  bool Flag;
  std::vector<std::string> Tags;
};

const std::vector<TRecord>& Records() {
  static const std::vector<TRecord> Result = [] {
    std::mt19937 Rng(7);
    std::vector<TRecord> R;
    for (int I = 0; I < 5000; ++I) {
      TRecord Rec;
      Rec.Id = static_cast<std::int32_t>(Rng() % 1000000);
      Rec.Name = "item " + std::to_string(I) + " \"quoted\" C:\\path\\to\tfile\n and some plain text";
      Rec.Price = static_cast<double>(Rng() % 100000) / 100.0;
      Rec.Big = static_cast<std::int64_t>(Rng()) * 1000003;
      Rec.Flag = Rng() % 2 == 0;
      for (int T = 0; T < 3; ++T) Rec.Tags.push_back("tag" + std::to_string(Rng() % 100));
      R.push_back(std::move(Rec));
    }
    return R;
  }();
  return Result;
}

TtxBsonDocument BuildOurs() {
  auto Items = TtxBsonArray::Create();
  for (const auto& R : Records()) {
    auto Tags = TtxBsonArray::Create();
    for (const auto& T : R.Tags) Tags.Add(T);
    Items.Add(TtxBsonDocument::Create()
                  .Add("id", R.Id)
                  .Add("name", R.Name)
                  .Add("price", R.Price)
                  .Add("tags", Tags)
                  .Add("nested", TtxBsonDocument::Create()
                                     .Add("big", R.Big)
                                     .Add("ratio", R.Price / 7)
                                     .Add("flag", R.Flag)
                                     .Add("note", TtxBsonNull::Value())));
  }
  return TtxBsonDocument::Create().Add("title", "benchmark").Add("items", Items);
}

void BuildRapid(rapidjson::Document& ADoc) {
  auto& A = ADoc.GetAllocator();
  ADoc.SetObject();
  rapidjson::Value Items(rapidjson::kArrayType);
  for (const auto& R : Records()) {
    rapidjson::Value Tags(rapidjson::kArrayType);
    for (const auto& T : R.Tags) Tags.PushBack(rapidjson::Value(T.c_str(), A), A);
    rapidjson::Value Nested(rapidjson::kObjectType);
    Nested.AddMember("big", static_cast<int64_t>(R.Big), A);
    Nested.AddMember("ratio", R.Price / 7, A);
    Nested.AddMember("flag", R.Flag, A);
    Nested.AddMember("note", rapidjson::Value(), A);
    rapidjson::Value Item(rapidjson::kObjectType);
    Item.AddMember("id", R.Id, A);
    Item.AddMember("name", rapidjson::Value(R.Name.c_str(), A), A);
    Item.AddMember("price", R.Price, A);
    Item.AddMember("tags", Tags, A);
    Item.AddMember("nested", Nested, A);
    Items.PushBack(Item, A);
  }
  ADoc.AddMember("title", "benchmark", A);
  ADoc.AddMember("items", Items, A);
}

nlohmann::json BuildNlohmann() {
  nlohmann::json Items = nlohmann::json::array();
  for (const auto& R : Records()) {
    nlohmann::json Item;
    Item["id"] = R.Id;
    Item["name"] = R.Name;
    Item["price"] = R.Price;
    Item["tags"] = R.Tags;
    Item["nested"]["big"] = R.Big;
    Item["nested"]["ratio"] = R.Price / 7;
    Item["nested"]["flag"] = R.Flag;
    Item["nested"]["note"] = nullptr;
    Items.push_back(std::move(Item));
  }
  nlohmann::json Doc;
  Doc["title"] = "benchmark";
  Doc["items"] = std::move(Items);
  return Doc;
}

// Throughput in bytes of the compact JSON text, and its size as a counter.
void ReportJson(benchmark::State& AState, size_t ABytes) {
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * ABytes));
  AState.counters["json_bytes"] = static_cast<double>(ABytes);
}

void BM_WriteCompact_Tidal(benchmark::State& AState) {
  const TtxBsonDocument Doc = BuildOurs();
  size_t Bytes = 0;
  for (auto _ : AState) {
    TtxJsonWriter Writer;
    Writer.WriteValue(Doc);
    Bytes = Writer.Text().size();
    benchmark::DoNotOptimize(Writer.Text().data());
  }
  ReportJson(AState, Bytes);
}
BENCHMARK(BM_WriteCompact_Tidal)->Unit(benchmark::kMillisecond);

void BM_WriteCompact_RapidJSON(benchmark::State& AState) {
  rapidjson::Document Doc;
  BuildRapid(Doc);
  size_t Bytes = 0;
  for (auto _ : AState) {
    rapidjson::StringBuffer Buffer;
    rapidjson::Writer<rapidjson::StringBuffer> Writer(Buffer);
    Doc.Accept(Writer);
    Bytes = Buffer.GetSize();
    benchmark::DoNotOptimize(Buffer.GetString());
  }
  ReportJson(AState, Bytes);
}
BENCHMARK(BM_WriteCompact_RapidJSON)->Unit(benchmark::kMillisecond);

void BM_WriteCompact_Nlohmann(benchmark::State& AState) {
  const auto Doc = BuildNlohmann();
  size_t Bytes = 0;
  for (auto _ : AState) {
    const std::string Text = Doc.dump();
    Bytes = Text.size();
    benchmark::DoNotOptimize(Text.data());
  }
  ReportJson(AState, Bytes);
}
BENCHMARK(BM_WriteCompact_Nlohmann)->Unit(benchmark::kMillisecond);

// Enumerating the same tree with range-for: every element of every document and every
// item of every array, counting them and adding up the names' lengths.
struct TWalkTotals {
  std::size_t Items = 0;
  std::size_t NameBytes = 0;
};

void WalkOurs(const TtxBsonValue& AValue, TWalkTotals& ATotals) {
  if (AValue.BsonType() == TtxBsonType::Document) {
    for (const TtxBsonElement& E : TtxBsonDocument(AValue)) {
      ++ATotals.Items;
      ATotals.NameBytes += E.Name.size();
      WalkOurs(E.Value, ATotals);
    }
  } else if (AValue.BsonType() == TtxBsonType::Array) {
    for (const TtxBsonValue& V : TtxBsonArray(AValue)) {
      ++ATotals.Items;
      WalkOurs(V, ATotals);
    }
  }
}

void WalkRapid(const rapidjson::Value& AValue, TWalkTotals& ATotals) {
  if (AValue.IsObject()) {
    for (const auto& M : AValue.GetObject()) {
      ++ATotals.Items;
      ATotals.NameBytes += M.name.GetStringLength();
      WalkRapid(M.value, ATotals);
    }
  } else if (AValue.IsArray()) {
    for (const auto& V : AValue.GetArray()) {
      ++ATotals.Items;
      WalkRapid(V, ATotals);
    }
  }
}

void ReportWalk(benchmark::State& AState, const TWalkTotals& ATotals) {
  AState.SetItemsProcessed(static_cast<std::int64_t>(AState.iterations() * ATotals.Items));
  AState.counters["name_bytes"] = static_cast<double>(ATotals.NameBytes);
}

void BM_Enumerate_Tidal(benchmark::State& AState) {
  const TtxBsonValue Doc = BuildOurs();
  TWalkTotals Totals;
  for (auto _ : AState) {
    Totals = {};
    WalkOurs(Doc, Totals);
    benchmark::DoNotOptimize(Totals);
  }
  ReportWalk(AState, Totals);
}
BENCHMARK(BM_Enumerate_Tidal)->Unit(benchmark::kMicrosecond);

void BM_Enumerate_RapidJSON(benchmark::State& AState) {
  rapidjson::Document Doc;
  BuildRapid(Doc);
  TWalkTotals Totals;
  for (auto _ : AState) {
    Totals = {};
    WalkRapid(Doc, Totals);
    benchmark::DoNotOptimize(Totals);
  }
  ReportWalk(AState, Totals);
}
BENCHMARK(BM_Enumerate_RapidJSON)->Unit(benchmark::kMicrosecond);

// One million Int32 values created and released: -100..100 come from the shared table.
void BM_Int32Create1M(benchmark::State& AState) {
  const std::int32_t Base = static_cast<std::int32_t>(AState.range(0));
  for (auto _ : AState) {
    for (std::int32_t I = 0; I < 1000000; ++I) {
      TtxBsonValue V(Base + I % 100);
      benchmark::DoNotOptimize(V.Impl());
    }
  }
  AState.SetLabel(Base == 0 ? "shared range 0..99" : "allocated 1000..1099");
}
BENCHMARK(BM_Int32Create1M)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// --- Parsing and writing the json-bench files ----------------------------------------

using bench::kJsonBenchFiles;

// The text of the file the benchmark's argument names; empty, with the run marked as
// skipped, when the data is not there.
const std::string& BenchFile(benchmark::State& AState) {
  const std::string& Text = bench::JsonBenchText(static_cast<size_t>(AState.range(0)));
  if (Text.empty()) AState.SkipWithError("json-bench data not found");
  return Text;
}

// Throughput in bytes of the file's text, and the file's name as the label.
void ReportFile(benchmark::State& AState, const std::string& AText) {
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * AText.size()));
  AState.SetLabel(kJsonBenchFiles[AState.range(0)]);
}

void BM_Parse_Tidal(benchmark::State& AState) {
  const std::string& Text = BenchFile(AState);
  if (Text.empty()) return;
  for (auto _ : AState) {
    TtxBsonValue V = TtxBsonValue::Parse(Text);
    benchmark::DoNotOptimize(V.Impl());
  }
  ReportFile(AState, Text);
}

// AFlags kParseFullPrecisionFlag: RapidJSON's default number parsing is fast but not
// correctly rounded; this flag makes it round every double correctly, as ours does.
template <unsigned AFlags>
void BM_Parse_RapidJSON(benchmark::State& AState) {
  const std::string& Text = BenchFile(AState);
  if (Text.empty()) return;
  for (auto _ : AState) {
    rapidjson::Document Doc;
    Doc.Parse<AFlags>(Text.c_str(), Text.size());
    if (Doc.HasParseError()) return AState.SkipWithError("RapidJSON parse error");
    benchmark::DoNotOptimize(&Doc);
  }
  ReportFile(AState, Text);
}

void BM_Parse_Nlohmann(benchmark::State& AState) {
  const std::string& Text = BenchFile(AState);
  if (Text.empty()) return;
  for (auto _ : AState) {
    nlohmann::json Doc = nlohmann::json::parse(Text);
    benchmark::DoNotOptimize(&Doc);
  }
  ReportFile(AState, Text);
}

// simdjson's DOM (its tape, then the element at its root) with a fresh parser per document,
// as the others get a fresh tree: the parser's buffers are part of the work. The text is
// padded as simdjson needs once, outside the loop, since the others read it as it is.
void BM_Parse_Simdjson(benchmark::State& AState) {
  const std::string& Text = BenchFile(AState);
  if (Text.empty()) return;
  const simdjson::padded_string Padded(Text);
  for (auto _ : AState) {
    simdjson::dom::parser Parser;
    simdjson::dom::element Root;
    if (Parser.parse(Padded).get(Root) != simdjson::SUCCESS)
      return AState.SkipWithError("simdjson parse error");
    benchmark::DoNotOptimize(Root.type());
  }
  ReportFile(AState, Text);
}

// The full reader alone, without the fast path that the entry points try first: the
// scanner and reader that every text with an extension goes through.
void BM_ParseFullReader_Tidal(benchmark::State& AState) {
  const std::string& Text = BenchFile(AState);
  if (Text.empty()) return;
  for (auto _ : AState) {
    TtxJsonReader Reader(Text);
    TtxBsonValue V = Reader.ReadValue();
    benchmark::DoNotOptimize(V.Impl());
  }
  ReportFile(AState, Text);
}

BENCHMARK(BM_Parse_Tidal)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFullReader_Tidal)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJSON<rapidjson::kParseDefaultFlags>)
    ->Name("BM_Parse_RapidJSON")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJSON<rapidjson::kParseFullPrecisionFlag>)
    ->Name("BM_Parse_RapidJSONFullPrecision")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Simdjson)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Text to double alone, over the 111,080 numbers with a fraction of canada.json: the
// readers' conversion of a mantissa and exponent they have already read (fast_float's
// Eisel-Lemire step), and the conversion of the whole number text by fast_float and by
// std::from_chars, which the readers use for the rare numbers the first one leaves.
struct TDecimal {
  std::uint64_t Mantissa;
  std::int64_t Exp10;
  bool Negative;
  std::string_view Text;
};
const std::vector<TDecimal>& CanadaDecimals() {
  static const std::vector<TDecimal> Result = [] {
    std::vector<TDecimal> R;
    const std::string& T = bench::JsonBenchText(0);
    for (size_t I = 0; I < T.size();) {
      if (T[I] != '-' && (T[I] < '0' || T[I] > '9')) {
        ++I;
        continue;
      }
      TDecimal D{0, 0, T[I] == '-', {}};
      size_t J = I + (D.Negative ? 1 : 0);
      int Digits = 0;
      bool Fraction = false;
      for (; J < T.size() && (T[J] == '.' || (T[J] >= '0' && T[J] <= '9')); ++J) {
        if (T[J] == '.') {
          Fraction = true;
          continue;
        }
        D.Mantissa = D.Mantissa * 10 + static_cast<unsigned>(T[J] - '0');
        D.Exp10 -= Fraction ? 1 : 0;
        ++Digits;
      }
      D.Text = std::string_view(T).substr(I, J - I);
      if (Fraction && Digits <= 19) R.push_back(D);
      I = J;
    }
    return R;
  }();
  return Result;
}

void BM_TextToDouble(benchmark::State& AState) {
  const auto& Numbers = CanadaDecimals();
  if (Numbers.empty()) return AState.SkipWithError("json-bench data not found");
  const auto Kind = AState.range(0);
  for (auto _ : AState) {
    double Sum = 0;
    for (const TDecimal& N : Numbers) {
      double D = 0;
      if (Kind == 0)
        bson_detail::DecimalToDouble(N.Mantissa, N.Exp10, N.Negative, D);
      else if (Kind == 1)
        fast_float::from_chars(N.Text.data(), N.Text.data() + N.Text.size(), D);
      else
        std::from_chars(N.Text.data(), N.Text.data() + N.Text.size(), D);
      Sum += D;
    }
    benchmark::DoNotOptimize(Sum);
  }
  AState.SetItemsProcessed(static_cast<std::int64_t>(AState.iterations() * Numbers.size()));
  AState.SetLabel(Kind == 0   ? "mantissa and exponent, fast_float"
                  : Kind == 1 ? "text, fast_float"
                              : "text, std::from_chars");
}
BENCHMARK(BM_TextToDouble)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_WriteFile_Tidal(benchmark::State& AState) {
  const std::string& Text = BenchFile(AState);
  if (Text.empty()) return;
  const TtxBsonValue V = TtxBsonValue::Parse(Text);
  for (auto _ : AState) {
    TtxJsonWriter Writer;
    Writer.WriteValue(V);
    benchmark::DoNotOptimize(Writer.Text().data());
  }
  ReportFile(AState, Text);
}

void BM_WriteFile_RapidJSON(benchmark::State& AState) {
  const std::string& Text = BenchFile(AState);
  if (Text.empty()) return;
  rapidjson::Document Doc;
  Doc.Parse(Text.c_str(), Text.size());
  for (auto _ : AState) {
    rapidjson::StringBuffer Buffer;
    rapidjson::Writer<rapidjson::StringBuffer> Writer(Buffer);
    Doc.Accept(Writer);
    benchmark::DoNotOptimize(Buffer.GetString());
  }
  ReportFile(AState, Text);
}

void BM_WriteFile_Nlohmann(benchmark::State& AState) {
  const std::string& Text = BenchFile(AState);
  if (Text.empty()) return;
  const nlohmann::json Doc = nlohmann::json::parse(Text);
  for (auto _ : AState) {
    const std::string Out = Doc.dump();
    benchmark::DoNotOptimize(Out.data());
  }
  ReportFile(AState, Text);
}

BENCHMARK(BM_WriteFile_Tidal)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Text to text without the tree (TtxJsonWriter::WriteJson, what `txtool json` does): to be
// read beside parse + write above. Each writer takes its text's room afresh, in whole
// pages, as a command does once.
void BM_RewriteFile_Tidal(benchmark::State& AState) {
  const std::string& Text = BenchFile(AState);
  if (Text.empty()) return;
  for (auto _ : AState) {
    TtxJsonWriter Writer;
    if (!Writer.WriteJson(Text)) return AState.SkipWithError("no value");
    benchmark::DoNotOptimize(Writer.Text().data());
  }
  ReportFile(AState, Text);
}
BENCHMARK(BM_RewriteFile_Tidal)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFile_RapidJSON)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFile_Nlohmann)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// --- Doubles to text -----------------------------------------------------------------

// The doubles of a set: 0 canada.json's (coordinates of 15 to 17 digits), 1 the write
// benchmark's prices (two decimals), 2 its ratios (17 digits), 3 any finite bit pattern.
const std::vector<double>& DoubleSet(size_t ASet) {
  static const std::vector<double> Sets[4] = {
      [] {
        std::vector<double> R;
        const std::string& Text = bench::JsonBenchText(0);
        const char* P = Text.data();
        const char* const End = P + Text.size();
        while (P < End) {
          double D;
          const auto [Next, Error] = (*P == '-' || (*P >= '0' && *P <= '9'))
                                         ? std::from_chars(P, End, D)
                                         : std::from_chars_result{P, std::errc::invalid_argument};
          if (Error == std::errc()) R.push_back(D);
          P = Error == std::errc() ? Next : P + 1;
        }
        return R;
      }(),
      [] {
        std::vector<double> R;
        for (const auto& Rec : Records()) R.push_back(Rec.Price);
        return R;
      }(),
      [] {
        std::vector<double> R;
        for (const auto& Rec : Records()) R.push_back(Rec.Price / 7);
        return R;
      }(),
      [] {
        std::vector<double> R;
        std::mt19937_64 Rng(7);
        while (R.size() < 100000)
          if (const double D = std::bit_cast<double>(Rng()); std::isfinite(D)) R.push_back(D);
        return R;
      }()};
  return Sets[ASet];
}

constexpr const char* kDoubleSetNames[] = {"canada.json", "prices", "ratios", "any bits"};

// Runs AConvert over the set the argument names; items per second are doubles.
template <class TConvert>
void RunDoubles(benchmark::State& AState, TConvert AConvert) {
  const std::vector<double>& Values = DoubleSet(static_cast<size_t>(AState.range(0)));
  if (Values.empty()) return AState.SkipWithError("json-bench data not found");
  char Buffer[64];
  for (auto _ : AState)
    for (double V : Values) {
      benchmark::DoNotOptimize(AConvert(V, Buffer));
      benchmark::ClobberMemory();
    }
  AState.SetItemsProcessed(static_cast<std::int64_t>(AState.iterations() * Values.size()));
  AState.SetLabel(kDoubleSetNames[AState.range(0)]);
}

// The writer's whole text of a double: shortest digits and its layout.
void BM_DoubleText_Tidal(benchmark::State& AState) {
  RunDoubles(AState, [](double V, char* B) { return txFormatJsonDouble(V, B); });
}

// The libraries' shortest digits alone, without our layout.
void BM_DoubleText_ToCharsShortest(benchmark::State& AState) {
  RunDoubles(AState, [](double V, char* B) {
    return std::to_chars(B, B + 64, V, std::chars_format::scientific).ptr;
  });
}

void BM_DoubleText_DragonboxDigits(benchmark::State& AState) {
  RunDoubles(AState, [](double V, char*) { return fmt::detail::dragonbox::to_decimal(V).significand; });
}

void BM_DoubleText_DoubleConversionShortest(benchmark::State& AState) {
  RunDoubles(AState, [](double V, char* B) {
    bool Sign;
    int Length, Point;
    double_conversion::DoubleToStringConverter::DoubleToAscii(
        V, double_conversion::DoubleToStringConverter::SHORTEST, 0, B, 64, &Sign, &Length, &Point);
    return Length + Point;
  });
}

// fmt's public call: shortest digits in fmt's own layout.
void BM_DoubleText_FmtFormat(benchmark::State& AState) {
  RunDoubles(AState, [](double V, char* B) { return fmt::format_to(B, "{}", V); });
}

BENCHMARK(BM_DoubleText_Tidal)->DenseRange(0, 3);
BENCHMARK(BM_DoubleText_ToCharsShortest)->DenseRange(0, 3);
BENCHMARK(BM_DoubleText_DragonboxDigits)->DenseRange(0, 3);
BENCHMARK(BM_DoubleText_DoubleConversionShortest)->DenseRange(0, 3);
BENCHMARK(BM_DoubleText_FmtFormat)->DenseRange(0, 3);

}  // namespace
