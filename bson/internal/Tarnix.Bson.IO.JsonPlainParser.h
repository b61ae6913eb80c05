// The parser of plain JSON behind the fast paths (Tarnix.Bson.IO.JsonFastPath.cpp) and
// JSON rewritten without a document model (TtxJsonWriter::WriteJson): one parser, and what
// it makes of the text is up to its builder. Internal to bson/.
//
// It takes the common case only: objects with double-quoted names, arrays with commas
// between items, double-quoted strings (escapes included), numbers, true, false and null,
// separated by spaces, tabs and line breaks. Whatever else it meets (comments,
// single quotes, unquoted names, missing or trailing commas, constructors, NaN and
// Infinity, an extended-JSON object, leading zeros, a number out of range, text that is
// not valid UTF-8, nesting deeper than the reader allows, the end of the text inside a
// value, any error) makes it give up, and its caller reads the same text with the full
// reader from the start: so errors, their positions and every extension behave exactly
// as the full reader's. What it accepts, it tells its builder as the full reader would
// read it: the same kinds, the same numbers, the same text.
//
// A builder is told, in text order:
//   StartDocument(), EmptyDocument(), Name(Text) -> bool, EndDocument() -> bool,
//   StartArray(), EmptyArray(), EndArray(),
//   String(Text), Int32(V), Int64(V), Double(V), Boolean(V), Null();
//   Place(ADocument) once a value inside a container is complete (ADocument: the container
//   is a document, else an array), before the next name, value or end;
// a builder answering false makes the parser give up (a repeated name, for one).
//
// Open containers are kept on explicit stacks, so nesting costs no native stack. One
// parser reads one text on one thread; it raises nothing but what its builder raises.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bson/Tarnix.Bson.IO.h"
#include "bson/internal/Tarnix.Bson.IO.JsonDouble.h"
#include "bson/internal/Tarnix.Bson.IO.JsonScanner.h"
#include "bson/internal/Tarnix.Bson.Utf8.h"
#include "bson/internal/Tarnix.Bson.Words.h"
#include "foundation/Tarnix.SysUtils.h"

// The parser and its helpers have a namespace of their own: the writers' number code has
// helpers of the same names.
namespace tx::bson_detail::plain_json {

inline bool IsDigit(char C) {
  return static_cast<unsigned>(static_cast<unsigned char>(C)) - 0x30u < 10u;
}
inline bool IsSpace(char C) {
  return C == ' ' || C == '\n' || C == '\r' || C == '\t';
}
// Bytes that continue an unquoted word for the full reader.
inline bool IsWordByte(char C) {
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

// The high bit of each byte of AWord that is not a decimal digit. Exact up to the first
// such byte (no borrow or carry reaches it from the digits before it).
inline std::uint64_t NonDigitBytes(std::uint64_t AWord) {
  return ((AWord + 0x4646464646464646ull) | (AWord - 0x3030303030303030ull)) & kHigh;
}
// The value of 8 decimal digits, the first in the lowest byte.
inline std::uint64_t EightDigits(std::uint64_t AWord) {
  AWord -= 0x3030303030303030ull;
  AWord = AWord * 10 + (AWord >> 8);
  return (((AWord & 0x000000FF000000FFull) * 0x000F424000000064ull) +
          (((AWord >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
         32;
}
inline constexpr std::uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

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
  // Steps over plain text, 16 or 8 bytes at a time: to the first quote, backslash, NUL or
  // byte beyond ASCII, or to a byte at most 7 before one or before the end.
  [[gnu::always_inline]] void SkipPlainText() {
#if defined(__SSE2__)
    while (FEnd - FP >= 16) {
      const int N = PlainTextBytes16(FP);
      FP += N;
      if (N < 16) return;  // at the byte that stopped it
    }
#endif
    while (FEnd - FP >= 8) {
      const std::uint64_t W = Load8(FP);
      if ((W & kHigh) != 0 || HasZeroByte(W) || HasZeroByte(W ^ (kOnes * '"')) ||
          HasZeroByte(W ^ (kOnes * '\\')))
        return;
      FP += 8;
    }
  }
  // FP is at the opening quote. On success FP is past the closing quote and AText holds
  // the decoded text (in the input or in FBuf). Inline for the common string, plain text
  // up to its quote; the rest is read out of line.
  [[gnu::always_inline]] bool ScanString(std::string_view& AText) {
    const char* const Start = ++FP;
    SkipPlainText();
    if (FP != FEnd && *FP == '"') [[likely]] {
      AText = std::string_view(Start, static_cast<size_t>(FP - Start));
      ++FP;
      return true;
    }
    return ScanStringRest(Start, AText);
  }
  bool ScanStringRest(const char* AStart, std::string_view& AText);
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

// The rest of a string from FP, where its plain text stopped; AStart is where its text
// began.
template <class TBuilder>
bool TPlainParser<TBuilder>::ScanStringRest(const char* AStart, std::string_view& AText) {
  for (;;) {
    if (FP == FEnd) return false;
    const char C = *FP;
    if (C == '"') {
      AText = std::string_view(AStart, static_cast<size_t>(FP - AStart));
      ++FP;
      return true;
    }
    if (C == '\\') return ScanEscaped(AStart, AText);
    if (C == 0) return false;
    if (static_cast<unsigned char>(C) >= 0x80) {
      // A run of characters beyond ASCII.
      do {
        const size_t Length = txUtf8CharLength(FP, FEnd);
        if (Length == 0) return false;
        FP += Length;
      } while (FP < FEnd && static_cast<unsigned char>(*FP) >= 0x80);
    } else {
      ++FP;
    }
    SkipPlainText();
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
      const size_t Length = txUtf8CharLength(FP, FEnd);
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

}  // namespace tx::bson_detail::plain_json

namespace tx::bson_detail {
using plain_json::TPlainParser;
}  // namespace tx::bson_detail
