// Random documents for the binary format's round-trip and interoperability tests: every
// kind the model has, names in and beyond ASCII, short and long strings, arrays past 1,000
// items and deep nesting. Deterministic for a given generator state.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "bson/Tarnix.Bson.h"

namespace bsontest {

class TRandomDocuments {
 public:
  struct TOptions {
    int MaxDepth = 6;                // levels of random nesting below the top
    bool UndefinedAndSymbol = true;  // kinds that not every peer can write
  };

  TRandomDocuments(std::uint32_t ASeed, TOptions AOptions) : FRng(ASeed), FOptions(AOptions) {}

  tx::TtxBsonDocument Document() { return Document(0); }

  // A chain of ADepth documents, each the only element of the one before it, around a
  // random document.
  tx::TtxBsonDocument Deep(int ADepth) {
    tx::TtxBsonDocument Inner = Document(FOptions.MaxDepth);
    for (int I = 0; I < ADepth - 1; ++I) Inner = tx::TtxBsonDocument::Create(Name(I), Inner);
    return Inner;
  }

 private:
  int Below(int AN) { return static_cast<int>(FRng() % static_cast<std::uint32_t>(AN)); }

  // Names: ASCII words, accented Latin, Cyrillic, CJK and a character beyond the basic plane,
  // made unique within their document by the element's position.
  std::string Name(int AIndex) {
    static const char* const kStems[] = {"a",
                                         "name",
                                         "na\xC3\xAFve",
                                         "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87",
                                         "\xE5\x90\x8D\xE5\x89\x8D",
                                         "\xF0\x9F\x98\x80",
                                         "_id",
                                         "x y"};
    return std::string(kStems[Below(8)]) + std::to_string(AIndex);
  }

  std::string Text() {
    static const char* const kPieces[] = {
        "plain", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "\t\n", "\"quoted\"", "\\"};
    const int Pieces = Below(10) == 0 ? 5000 : Below(6);  // now and then a long one
    std::string S;
    for (int I = 0; I < Pieces; ++I) {
      const int P = Below(9);
      if (P == 8)
        S += '\0';  // length-prefixed texts may hold zero characters
      else
        S += kPieces[P];
    }
    return S;
  }

  tx::TtxBsonValue Scalar() {
    using namespace tx;
    switch (Below(FOptions.UndefinedAndSymbol ? 20 : 18)) {
      case 0:
        return std::ldexp(static_cast<double>(FRng()), Below(200) - 100) * (Below(2) ? 1 : -1);
      case 1:
        return Text();
      case 2: {
        static const TtxBsonBinarySubType kSubTypes[] = {
            TtxBsonBinarySubType::Binary,     TtxBsonBinarySubType::Function,
            TtxBsonBinarySubType::UuidLegacy, TtxBsonBinarySubType::UuidStandard,
            TtxBsonBinarySubType::MD5,        TtxBsonBinarySubType::UserDefined};
        TBytes Bytes(static_cast<size_t>(Below(3) == 0 ? 16 : Below(40)));
        for (auto& B : Bytes) B = static_cast<std::uint8_t>(FRng());
        return TtxBsonBinaryData::Create(std::move(Bytes), kSubTypes[Below(6)]);
      }
      case 3:
        return TtxObjectId(static_cast<std::int32_t>(FRng()), Below(0xFFFFFF),
                           static_cast<std::int16_t>(FRng()), Below(0xFFFFFF));
      case 4:
        return Below(2) == 0;
      case 5: {
        // Years 1 to 9999: the range of the peers' date types.
        constexpr std::int64_t kFirst = -62135596800000, kLast = 253402300799999;
        return TtxBsonDateTime::Create(kFirst +
                                       static_cast<std::int64_t>(FRng() * std::uint64_t{FRng()} %
                                                                 static_cast<std::uint64_t>(kLast - kFirst)));
      }
      case 6:
        return TtxBsonNull::Value();
      case 7: {
        // Options as the format's peers keep them: sorted, known letters.
        static const char* const kOptions[] = {"", "i", "im", "imsx", "lsu", "ilmsux"};
        return TtxBsonRegularExpression::Create("^a.*" + std::to_string(FRng()) + "[\xC3\xA9]$",
                                                kOptions[Below(6)]);
      }
      case 8:
        return TtxBsonJavaScript::Create("function() { return " + std::to_string(FRng()) + "; }");
      case 9:
        return TtxBsonJavaScriptWithScope::Create(
            "x + " + std::to_string(Below(100)),
            TtxBsonDocument::Create("x", static_cast<std::int32_t>(FRng())));
      case 10:
      case 11:
        return static_cast<std::int32_t>(FRng());
      case 12:
        return TtxBsonTimestamp::Create(static_cast<std::int32_t>(FRng()), static_cast<std::int32_t>(FRng()));
      case 13:
      case 14:
        return static_cast<std::int64_t>((std::uint64_t{FRng()} << 32) | FRng());
      case 15:
        return TtxBsonMaxKey::Value();
      case 16:
        return TtxBsonMinKey::Value();
      case 17:
        return static_cast<std::int64_t>(Below(1000));
      case 18:
        return TtxBsonUndefined::Value();
      default:
        return TtxBsonSymbolTable::Lookup("sym" + std::to_string(Below(50)));
    }
  }

  tx::TtxBsonArray Array(int ADepth) {
    tx::TtxBsonArray A = tx::TtxBsonArray::Create();
    if (Below(8) == 0) {
      const int N = 1001 + Below(500);  // index names past 1000
      for (int I = 0; I < N; ++I) A.Add(Below(3) == 0 ? Scalar() : tx::TtxBsonValue(I));
      return A;
    }
    const int N = Below(6);
    for (int I = 0; I < N; ++I) A.Add(Value(ADepth + 1));
    return A;
  }

  tx::TtxBsonValue Value(int ADepth) {
    if (ADepth < FOptions.MaxDepth) {
      const int K = Below(8);
      if (K == 0) return Document(ADepth + 1);
      if (K == 1) return Array(ADepth + 1);
    }
    return Scalar();
  }

  tx::TtxBsonDocument Document(int ADepth) {
    tx::TtxBsonDocument D = tx::TtxBsonDocument::Create();
    const int N = Below(ADepth == 0 ? 20 : 8);
    for (int I = 0; I < N; ++I) D.Add(Name(I), Value(ADepth));
    return D;
  }

  std::mt19937 FRng;
  TOptions FOptions;
};

}  // namespace bsontest
