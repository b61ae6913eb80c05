// The fast path of the JSON entry points: plain JSON read straight into value objects,
// or (for txJsonToBson) straight into BSON bytes. One parser does both; what it makes of
// the text is up to its builder.
//
// It takes the common case only: objects with double-quoted names, arrays with commas
// between items, double-quoted strings (escapes included), numbers, true, false and null,
// separated by spaces, tabs and line breaks. Whatever else it meets (comments,
// single quotes, unquoted names, missing or trailing commas, constructors, NaN and
// Infinity, an extended-JSON object, leading zeros, a number out of range, text that is
// not valid UTF-8, a repeated name, nesting deeper than the reader allows, the end of
// the text inside a value, any error) makes it give up, and the caller reads the same
// text with the full reader from the start: so errors, their positions and every
// extension behave exactly as the full reader's. What it accepts, it reads to the same
// value as the full reader: the same kinds, the same shared instances, the same text.
//
// Open containers are kept on explicit stacks, so nesting costs no native stack.
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bson/internal/Tarnix.Bson.IO.JsonFastPath.h"
#include "bson/internal/Tarnix.Bson.IO.JsonToBson.h"
#include "bson/internal/Tarnix.Bson.Utf8.h"

#include "bson/Tarnix.Bson.IO.h"
#include "bson/internal/Tarnix.Bson.IO.JsonDouble.h"
#include "bson/internal/Tarnix.Bson.IO.JsonScanner.h"
#include "bson/internal/Tarnix.Bson.Words.h"
#include "foundation/Tarnix.SysUtils.h"

namespace tx::bson_detail {

namespace {

bool IsDigit(char C) {
  return static_cast<unsigned>(static_cast<unsigned char>(C)) - 0x30u < 10u;
}
bool IsSpace(char C) {
  return C == ' ' || C == '\n' || C == '\r' || C == '\t';
}
// Bytes that continue an unquoted word for the full reader.
bool IsWordByte(char C) {
  const auto U = static_cast<unsigned char>(C);
  return (U >= 'a' && U <= 'z') || (U >= 'A' && U <= 'Z') || IsDigit(C) || U == '$' || U == '_' || U >= 0x80;
}

#if defined(__SSE2__)
// Sixteen bytes at a time where the processor has SSE2 (every x86-64 does); the word
// tricks of Tarnix.Bson.Words.h do the rest, and everything on other processors.
inline __m128i Load16(const char* P) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
}
// The number of bytes at P, of 16, before the first quote, backslash, NUL or byte beyond
// ASCII.
inline int PlainTextBytes16(const char* P) {
  const __m128i W = Load16(P);
  const __m128i Stops = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(W, _mm_set1_epi8('"')), _mm_cmpeq_epi8(W, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(W, _mm_setzero_si128()));
  const auto Mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(Stops, W)));  // W: the top bits
  return Mask != 0 ? std::countr_zero(Mask) : 16;
}
#endif

// Builds values: the value builder of ParsePlainJson, told in text order what the parser
// meets (the parser's builder interface, Tarnix.Bson.IO.JsonFastPath.h). Each value is held
// until the parser places it: the parser knows from its own stack whether it belongs to a
// document or an array, which spares the builder a second stack of container kinds.
class TValueBuilder {
 public:
  void StartDocument() { FBases.push_back(FElements.size()); }
  void StartArray() { FBases.push_back(FItems.size()); }
  void EmptyDocument() { FValue = TtxBsonValue::Adopt(new TValueDocument(false)); }
  void EmptyArray() { FValue = TtxBsonValue::Adopt(new TValueArray(0)); }
  bool Name(std::string_view AName) {
    FElements.emplace_back().Name.assign(AName.data(), AName.size());
    return true;
  }
  [[gnu::always_inline]] void String(std::string_view AText) {
    FValue = TtxBsonValue::Adopt(NewString(AText));
  }
  [[gnu::always_inline]] void Int32(std::int32_t AValue) { FValue = TtxBsonValue::Adopt(NewInt32(AValue)); }
  [[gnu::always_inline]] void Int64(std::int64_t AValue) { FValue = TtxBsonValue::Adopt(NewInt64(AValue)); }
  [[gnu::always_inline]] void Double(double AValue) { FValue = TtxBsonValue::Adopt(NewDouble(AValue)); }
  [[gnu::always_inline]] void Boolean(bool AValue) {
    FValue = TtxBsonValue::Adopt(AValue ? SharedTrue() : SharedFalse());
  }
  [[gnu::always_inline]] void Null() { FValue = TtxBsonValue::Adopt(SharedNull()); }
  bool EndDocument();
  void EndArray();
  // The value just completed goes to the innermost open container: the last element's
  // value when that is a document, a new item when it is an array.
  [[gnu::always_inline]] void Place(bool ADocument) {
    if (ADocument)
      FElements.back().Value = std::move(FValue);
    else
      FItems.push_back(std::move(FValue));
  }

  // The value read (the last one completed, never placed), handed to the caller.
  TValue* Result() noexcept { return FValue.Detach(); }

 private:
  // Scratch storage from the block pool, like the values.
  TPoolVector<size_t> FBases;        // where each open container's elements or items start
  TPoolVector<TtxBsonValue> FItems;  // the items read so far of the open arrays
  TElementVector FElements;          // the elements read so far of the open documents
  TtxBsonValue FValue;               // the value completed last, not yet placed
};

template <class TBuilder>
class TPlainParser {
 public:
  TPlainParser(const char* AText, const char* AEnd, TBuilder& ABuilder)
      : FP(AText), FEnd(AEnd), FOut(ABuilder) {}

  // Reads one value (ADocumentOnly: a document) into the builder and answers where the
  // text after it starts, or nullptr to give up.
  const char* Parse(bool ADocumentOnly);

 private:
  void SkipSpace() {
    while (FP < FEnd && IsSpace(*FP)) {
      ++FP;
      // Runs of spaces (indentation) 8 at a time, up to the first other byte. (16 at a
      // time with SSE2 made citm_catalog.json's short runs slower.)
      while (FEnd - FP >= 8) {
        const std::uint64_t Others = Load8(FP) ^ (kOnes * ' ');
        if (Others != 0) {
          FP += std::countr_zero(Others) / 8;
          break;
        }
        FP += 8;
      }
    }
  }
  // Steps over the opening bracket at FP and the space after it. False (give up) when the
  // container would nest too deep or the text ends there; AEmpty when its closing bracket
  // AClose follows at once, which is then stepped over too.
  [[gnu::always_inline]] bool EnterContainer(char AClose, bool& AEmpty) {
    if (FDocuments.size() >= static_cast<size_t>(TtxJsonReader::kMaxDepth)) return false;
    ++FP;
    SkipSpace();
    if (FP == FEnd) return false;
    AEmpty = *FP == AClose;
    if (AEmpty) ++FP;
    return true;
  }
  bool ScanString(std::string_view& AText);
  bool ScanEscaped(const char* AStart, std::string_view& AText);
  bool ReadName(bool AFirst);
  [[gnu::always_inline]] void ReadDigits(std::uint64_t& AAcc);
  // Inline in the value loop: numbers are most of a large document.
  [[gnu::always_inline]] bool ReadNumber();
  bool ReadDouble(const char* AStart, const char* AEnd);
  bool ReadWord(const char* AWord, size_t ALength);

  const char* FP;
  const char* const FEnd;
  TBuilder& FOut;
  std::string FBuf;                      // the decoded text of the last string with escapes
  std::vector<std::uint8_t> FDocuments;  // for each open container, 1 for a document
};

// FP is at the opening quote. On success FP is past the closing quote and AText holds
// the decoded text (in the input or in FBuf).
template <class TBuilder>
bool TPlainParser<TBuilder>::ScanString(std::string_view& AText) {
  const char* const Start = ++FP;
  for (;;) {
    // 16 or 8 bytes at a time while they hold no quote, backslash, NUL or non-ASCII byte.
#if defined(__SSE2__)
    while (FEnd - FP >= 16) {
      const int N = PlainTextBytes16(FP);
      FP += N;
      if (N < 16) break;
    }
#endif
    while (FEnd - FP >= 8) {
      const std::uint64_t W = Load8(FP);
      if ((W & kHigh) != 0 || HasZeroByte(W) || HasZeroByte(W ^ (kOnes * '"')) ||
          HasZeroByte(W ^ (kOnes * '\\')))
        break;
      FP += 8;
    }
    if (FP == FEnd) return false;
    const char C = *FP;
    if (C == '"') {
      AText = std::string_view(Start, static_cast<size_t>(FP - Start));
      ++FP;
      return true;
    }
    if (C == '\\') return ScanEscaped(Start, AText);
    if (C == 0) return false;
    if (static_cast<unsigned char>(C) >= 0x80) {
      // A run of characters beyond ASCII.
      do {
        const size_t Length = Utf8Length(FP, FEnd);
        if (Length == 0) return false;
        FP += Length;
      } while (FP < FEnd && static_cast<unsigned char>(*FP) >= 0x80);
    } else {
      ++FP;
    }
  }
}

// The rest of a string from its first backslash at FP; AStart is where its text began.
template <class TBuilder>
bool TPlainParser<TBuilder>::ScanEscaped(const char* AStart, std::string_view& AText) {
  std::string& Out = FBuf;
  Out.assign(AStart, static_cast<size_t>(FP - AStart));
  for (;;) {
    if (FP == FEnd) return false;
    const char C = *FP;
    if (C == '"') {
      ++FP;
      AText = Out;
      return true;
    }
    if (C == '\\') {
      if (FEnd - FP < 2) return false;
      const char E = FP[1];
      FP += 2;
      if (E == 'u') {
        if (FEnd - FP < 4) return false;
        const std::int32_t Unit = Hex4(FP);
        if (Unit < 0) return false;
        FP += 4;
        size_t Used;
        txAppendUtf8(Out, static_cast<std::uint32_t>(JoinSurrogates(Unit, FP, FEnd, Used)));
        FP += Used;
        continue;
      }
      const char Char = UnescapedChar(E);
      if (Char == 0) return false;
      Out += Char;
      continue;
    }
    if (C == 0) return false;
    if (static_cast<unsigned char>(C) >= 0x80) {
      const size_t Length = Utf8Length(FP, FEnd);
      if (Length == 0) return false;
      Out.append(FP, Length);
      FP += Length;
      continue;
    }
    const char* Run = FP + 1;
    while (Run < FEnd && *Run != '"' && *Run != '\\' && *Run != 0 && static_cast<unsigned char>(*Run) < 0x80)
      ++Run;
    Out.append(FP, static_cast<size_t>(Run - FP));
    FP = Run;
  }
}

// A name and its colon, FP at the opening quote; leaves FP at the value. The first name
// of an object may make it an extended-JSON value: those are left to the full reader.
template <class TBuilder>
bool TPlainParser<TBuilder>::ReadName(bool AFirst) {
  std::string_view Name;
  if (!ScanString(Name)) return false;
  if (AFirst && !Name.empty() && Name.front() == '$') return false;
  SkipSpace();
  if (FP == FEnd || *FP != ':') return false;
  ++FP;
  SkipSpace();
  return FOut.Name(Name);
}

// The high bit of each byte of AWord that is not a decimal digit. Exact up to the first
// such byte (no borrow or carry reaches it from the digits before it).
std::uint64_t NonDigitBytes(std::uint64_t AWord) {
  return ((AWord + 0x4646464646464646ull) | (AWord - 0x3030303030303030ull)) & kHigh;
}
// The value of 8 decimal digits, the first in the lowest byte.
std::uint64_t EightDigits(std::uint64_t AWord) {
  AWord -= 0x3030303030303030ull;
  AWord = AWord * 10 + (AWord >> 8);
  return (((AWord & 0x000000FF000000FFull) * 0x000F424000000064ull) +
          (((AWord >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
         32;
}
constexpr std::uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// Reads the run of digits at FP into AAcc (modulo 2^64), up to 8 at a time.
template <class TBuilder>
inline void TPlainParser<TBuilder>::ReadDigits(std::uint64_t& AAcc) {
  while (FEnd - FP >= 8) {
    const std::uint64_t W = Load8(FP);
    const std::uint64_t NonDigits = NonDigitBytes(W);
    if (NonDigits == 0) {
      AAcc = AAcc * 100000000 + EightDigits(W);
      FP += 8;
      continue;
    }
    // N < 8 digits: moved to the top of the word, with '0' digits in front of them.
    const int N = std::countr_zero(NonDigits) / 8;
    if (N > 0) {
      AAcc = AAcc * kPowersOfTen[N] + EightDigits((W << (64 - 8 * N)) | (0x3030303030303030ull >> (8 * N)));
      FP += N;
    }
    return;
  }
  while (FP < FEnd && IsDigit(*FP)) AAcc = AAcc * 10 + static_cast<unsigned>(*FP++ - '0');
}

// The same number, kind and value as the full reader's scanner, or false.
template <class TBuilder>
inline bool TPlainParser<TBuilder>::ReadNumber() {
  const char* const Start = FP;
  const bool Negative = *FP == '-';
  if (Negative) ++FP;
  const char* const Digits = FP;
  if (FP == FEnd || !IsDigit(*FP)) return false;
  if (*FP == '0' && FEnd - FP > 1 && IsDigit(FP[1])) return false;
  std::uint64_t Acc = 0;
  ReadDigits(Acc);
  const auto IsTerminator = [this] {
    if (FP == FEnd) return true;
    const auto C = static_cast<unsigned char>(*FP);
    return C <= 32 || C == ')' || C == ',' || C == ']' || C == '}';
  };
  if (IsTerminator()) {
    bool Fits = FP - Digits <= 19;
    if (!Fits) {
      // Twenty digits or more: the value may not fit in 64 bits.
      Fits = true;
      Acc = 0;
      for (const char* D = Digits; D < FP; ++D) {
        const unsigned V = static_cast<unsigned>(*D - '0');
        if (Acc > (UINT64_MAX - V) / 10) {
          Fits = false;
          break;
        }
        Acc = Acc * 10 + V;
      }
    }
    if (Fits) {
      if (!Negative) {
        if (Acc <= 0x7FFFFFFF) {
          FOut.Int32(static_cast<std::int32_t>(Acc));
          return true;
        }
        if (Acc <= 0x7FFFFFFFFFFFFFFF) {
          FOut.Int64(static_cast<std::int64_t>(Acc));
          return true;
        }
      } else {
        if (Acc <= 0x80000000) {
          FOut.Int32(static_cast<std::int32_t>(-static_cast<std::int64_t>(Acc)));
          return true;
        }
        if (Acc <= 0x8000000000000000) {
          FOut.Int64(static_cast<std::int64_t>(0 - Acc));
          return true;
        }
      }
    }
    return ReadDouble(Start, FP);
  }
  // A fraction or an exponent: the digits of both parts make the decimal mantissa, exact
  // when it has at most 19 significant digits. The count comes from the text, not from the
  // accumulator, which wraps on long mantissas (10^73 is 0 modulo 2^64).
  std::int64_t Significant = *Digits == '0' ? 0 : FP - Digits;
  std::int64_t Exp10 = 0;
  if (*FP == '.') {
    const char* const Fraction = ++FP;
    if (FP == FEnd || !IsDigit(*FP)) return false;
    ReadDigits(Acc);
    Exp10 = Fraction - FP;
    const char* First = Fraction;
    if (Significant == 0)
      while (First < FP && *First == '0') ++First;  // leading zeros
    Significant += FP - First;
  }
  if (FP < FEnd && (*FP == 'e' || *FP == 'E')) {
    ++FP;
    const bool NegativeExponent = FP < FEnd && *FP == '-';
    if (FP < FEnd && (*FP == '+' || *FP == '-')) ++FP;
    if (FP == FEnd || !IsDigit(*FP)) return false;
    std::int64_t Exponent = 0;
    for (; FP < FEnd && IsDigit(*FP); ++FP)
      if (Exponent < 100000) Exponent = Exponent * 10 + (*FP - '0');
    Exp10 += NegativeExponent ? -Exponent : Exponent;
  }
  if (!IsTerminator()) return false;
  double D;
  if (Significant > 19 || Exp10 < -100000 || Exp10 > 100000 || !DecimalToDouble(Acc, Exp10, Negative, D))
    return ReadDouble(Start, FP);
  FOut.Double(D);
  return true;
}

// The full conversion of the number text [AStart, AEnd).
template <class TBuilder>
bool TPlainParser<TBuilder>::ReadDouble(const char* AStart, const char* AEnd) {
  double D;
  const auto R = std::from_chars(AStart, AEnd, D);
  if (R.ec != std::errc() || R.ptr != AEnd) return false;  // out of range: the full reader's rule
  FOut.Double(D);
  return true;
}

// A keyword that the full reader reads as one word.
template <class TBuilder>
bool TPlainParser<TBuilder>::ReadWord(const char* AWord, size_t ALength) {
  if (static_cast<size_t>(FEnd - FP) < ALength || std::memcmp(FP, AWord, ALength) != 0) return false;
  FP += ALength;
  return FP == FEnd || !IsWordByte(*FP);
}

bool TValueBuilder::EndDocument() {
  const size_t Base = FBases.back();
  FBases.pop_back();
  auto* D = new TValueDocument(false);
  FValue = TtxBsonValue::Adopt(D);
  const bool Unique = D->AdoptElements(FElements.data() + Base, FElements.data() + FElements.size());
  FElements.resize(Base);
  return Unique;
}

void TValueBuilder::EndArray() {
  const size_t Base = FBases.back();
  FBases.pop_back();
  auto* A = new TValueArray(static_cast<std::int32_t>(FItems.size() - Base));
  FValue = TtxBsonValue::Adopt(A);
  A->FItems.append_moved(FItems.begin() + static_cast<std::ptrdiff_t>(Base), FItems.end());
  FItems.resize(Base);
}

template <class TBuilder>
const char* TPlainParser<TBuilder>::Parse(bool ADocumentOnly) {
  SkipSpace();
  if (FP == FEnd || (ADocumentOnly && *FP != '{')) return nullptr;
  for (;;) {
    // A value starts at FP.
    if (FP == FEnd) return nullptr;
    switch (*FP) {
      case '{': {
        bool Empty;
        if (!EnterContainer('}', Empty)) return nullptr;
        if (Empty) {
          FOut.EmptyDocument();
          break;
        }
        if (*FP != '"') return nullptr;
        FDocuments.push_back(1);
        FOut.StartDocument();
        if (!ReadName(true)) return nullptr;
        continue;
      }
      case '[': {
        bool Empty;
        if (!EnterContainer(']', Empty)) return nullptr;
        if (Empty) {
          FOut.EmptyArray();
          break;
        }
        FDocuments.push_back(0);
        FOut.StartArray();
        continue;
      }
      case '"': {
        std::string_view Text;
        if (!ScanString(Text)) return nullptr;
        FOut.String(Text);
        break;
      }
      case 't':
        if (!ReadWord("true", 4)) return nullptr;
        FOut.Boolean(true);
        break;
      case 'f':
        if (!ReadWord("false", 5)) return nullptr;
        FOut.Boolean(false);
        break;
      case 'n':
        if (!ReadWord("null", 4)) return nullptr;
        FOut.Null();
        break;
      default:
        if (*FP != '-' && !IsDigit(*FP)) return nullptr;
        if (!ReadNumber()) return nullptr;
        break;
    }
    // A value is complete: close every container that ends here.
    for (;;) {
      if (FDocuments.empty()) return FP;  // text after the value is not read
      const bool Document = FDocuments.back() != 0;
      FOut.Place(Document);
      SkipSpace();
      if (FP == FEnd) return nullptr;
      const char C = *FP++;
      if (C == ',') {
        SkipSpace();
        if (Document && (FP == FEnd || *FP != '"' || !ReadName(false))) return nullptr;
        break;
      }
      if (Document) {
        if (C != '}' || !FOut.EndDocument()) return nullptr;
      } else {
        if (C != ']') return nullptr;
        FOut.EndArray();
      }
      FDocuments.pop_back();
    }
  }
}

}  // namespace

TValue* ParsePlainJson(std::string_view AJson, bool ADocumentOnly) {
  TValueBuilder Builder;
  TPlainParser<TValueBuilder> Parser(AJson.data(), AJson.data() + AJson.size(), Builder);
  return Parser.Parse(ADocumentOnly) ? Builder.Result() : nullptr;
}

const char* ParsePlainJsonDocument(std::string_view AJson, TJsonToBsonEmitter& AEmitter) {
  TPlainParser<TJsonToBsonEmitter> Parser(AJson.data(), AJson.data() + AJson.size(), AEmitter);
  return Parser.Parse(true);
}

}  // namespace tx::bson_detail
