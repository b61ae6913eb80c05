// The JSON scanner (internal/Tarnix.Bson.IO.JsonScanner.h) and the parse error it raises.
#include "bson/internal/Tarnix.Bson.IO.JsonScanner.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <clocale>
#include <cstring>
#include <limits>
#include <locale.h>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/internal/Tarnix.Bson.LetterDigitTable.h"
#include "bson/internal/Tarnix.Bson.Words.h"

namespace tx {

namespace {

// "(line:column) text".
std::string ParserErrorMessage(const std::string& AText, std::int32_t ALineNumber,
                               std::int32_t AColumnNumber) {
  std::string Message = "(";
  Message += std::to_string(ALineNumber);
  Message += ':';
  Message += std::to_string(AColumnNumber);
  Message += ") ";
  Message += AText;
  return Message;
}

}  // namespace

EtxJsonParserError::EtxJsonParserError(const std::string& AText, std::int32_t ALineNumber,
                                       std::int32_t AColumnNumber, std::int32_t APosition)
    : plat::Exception(ParserErrorMessage(AText, ALineNumber, AColumnNumber)),
      FLineNumber(ALineNumber),
      FColumnNumber(AColumnNumber),
      FPosition(APosition) {}

namespace bson_detail {

namespace {

constexpr std::uint64_t kBackslashes = kOnes * '\\';

bool IsTerminator(unsigned char C) {
  return C <= 32 || C == ')' || C == ',' || C == ']' || C == '}';
}
bool IsDigit(unsigned char C) {
  return C >= '0' && C <= '9';
}
bool IsAsciiWordChar(unsigned char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || IsDigit(C) || C == '$' || C == '_';
}
// Characters beyond ASCII that may continue an unquoted word: Unicode letters and
// decimal digits, from the committed table (the same on every machine, whatever the
// locale or C library).
bool IsWordCodePoint(std::int32_t Cp) {
  const auto* It = std::upper_bound(std::begin(kLetterDigitRanges), std::end(kLetterDigitRanges), Cp,
                                    [](std::int32_t A, const TCodePointRange& R) { return A < R.First; });
  return It != std::begin(kLetterDigitRanges) && Cp <= std::prev(It)->Last;
}

// The UTF-8 character at P, which the padding after the text keeps readable for 4 bytes.
std::int32_t DecodeUtf8At(const char* P, size_t& ALength) {
  const auto* U = reinterpret_cast<const unsigned char*>(P);
  return txDecodeUtf8Char(U, U + 4, ALength);
}

// Skips units 1..32; runs of spaces (indentation) 8 at a time.
const char* SkipWhitespace(const char* P) {
  while (static_cast<unsigned char>(*P) - 1u < 32u) {
    ++P;
    while (Load8(P) == 0x2020202020202020ull) P += 8;
  }
  return P;
}

// The end of the run from P of string text that stands for itself: ASCII but the quote,
// backslash and NUL, and valid UTF-8 characters.
const char* SkipPlainText(const char* P, char AQuote) {
  const std::uint64_t QuoteMask = kOnes * static_cast<unsigned char>(AQuote);
  for (;;) {
    // 8 bytes at a time while they hold no quote, backslash, NUL or non-ASCII byte.
    for (;;) {
      const std::uint64_t W = Load8(P);
      if ((W & kHigh) != 0 || HasZeroByte(W) || HasZeroByte(W ^ QuoteMask) || HasZeroByte(W ^ kBackslashes))
        break;
      P += 8;
    }
    const auto C = static_cast<unsigned char>(*P);
    if (C == static_cast<unsigned char>(AQuote) || C == '\\' || C == 0) return P;
    if (C >= 0x80) {
      size_t Length;
      if (DecodeUtf8At(P, Length) < 0) return P;
      P += Length;
      continue;
    }
    ++P;
  }
}

// Decimal text of a double that from_chars reports out of range: overflow gives the
// infinity of its sign, underflow zero, as the C library's conversion does.
double ParseOutOfRange(const char* AStart, const char* AEnd) {
  static locale_t CLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string Text(AStart, AEnd);
  return strtod_l(Text.c_str(), nullptr, CLocale);
}

}  // namespace

// --- TBuffer -------------------------------------------------------------------------

TBuffer::TBuffer(std::string&& AJson) : FJson(std::move(AJson)) {
  FJson.append(kPadding, '\0');
  FStart = FJson.c_str();
  FCurrent = FStart;
}

void TBuffer::ParseError(const std::string& AText) {
  const char* Pos = FErrorPos ? FErrorPos : FCurrent;
  FErrorPos = nullptr;
  // Both count characters: Position from the start of the text, Column from the start
  // of the error's line (so on the first line they are equal).
  std::int32_t Line = 1, Column = 0, Position = 0;
  for (const char* P = FStart; P < Pos; ++P) {
    const auto C = static_cast<unsigned char>(*P);
    if ((C & 0xC0) == 0x80) continue;  // a UTF-8 continuation byte
    ++Position;
    ++Column;
    if (C == '\n') {
      ++Line;
      Column = 0;
    }
  }
  throw EtxJsonParserError(AText, Line, Column, Position);
}

// --- Scanning, one function per kind of token -------------------------------------

namespace {

void OneChar(TBuffer& B, TToken& T, TTokenType AType) {
  T.Type = AType;
  T.LexemeLength = 1;
  B.FCurrent = T.LexemeStart + 1;
  B.FErrorPos = B.FCurrent;
}

// --- Strings ---

// The four hexadecimal digits at P of a \u escape.
std::int32_t ReadHexUnit(TBuffer& B, const char* P) {
  const std::int32_t Unit = Hex4(P);
  if (Unit >= 0) [[likely]]
    return Unit;
  size_t K = 0;
  while (txHexDigitValue(P[K]) >= 0) ++K;
  B.ParseErrorAt(P + K, P[K] == 0 ? "Invalid character string" : "Invalid Unicode codepoint");
}

// Appends what the escape at P (a backslash) stands for; answers the position after it.
const char* AppendEscape(TBuffer& B, std::string& AOut, const char* P) {
  const char E = P[1];
  P += 2;
  if (E == 'u') {
    const std::int32_t Unit = ReadHexUnit(B, P);
    P += 4;
    // The padding after the text leaves 6 characters readable here.
    size_t Used;
    txAppendUtf8(AOut, static_cast<std::uint32_t>(JoinSurrogates(Unit, P, P + 6, Used)));
    return P + Used;
  }
  const char Char = UnescapedChar(E);
  if (Char == 0) B.ParseErrorAt(P - 1, "Invalid character string");
  AOut += Char;
  return P;
}

// The rest of a string from P, its first escape or byte that is not valid UTF-8 (each
// such byte becomes U+FFFD); AStart is where its text began.
void ScanEscapedString(TBuffer& B, TToken& T, char AQuote, const char* AStart, const char* P) {
  std::string& Out = T.Buf;
  Out.assign(AStart, static_cast<size_t>(P - AStart));
  for (;;) {
    const auto C = static_cast<unsigned char>(*P);
    if (C == static_cast<unsigned char>(AQuote)) break;
    if (C == 0) B.ParseErrorAt(P, "Invalid character string");
    if (C == '\\') {
      P = AppendEscape(B, Out, P);
    } else if (C >= 0x80) {
      size_t Length;
      if (DecodeUtf8At(P, Length) < 0)
        Out += "\xEF\xBF\xBD";
      else
        Out.append(P, Length);
      P += Length;
    } else {
      const char* Run = P + 1;
      while (*Run != AQuote && *Run != '\\' && *Run != 0 && static_cast<unsigned char>(*Run) < 0x80) ++Run;
      Out.append(P, static_cast<size_t>(Run - P));
      P = Run;
    }
  }
  T.Type = TTokenType::String;
  T.Decoded = true;
  T.Str = Out;
  T.LexemeLength = static_cast<size_t>(P + 1 - T.LexemeStart);
  B.FCurrent = P + 1;
}

// Text without escapes and with valid UTF-8 is the value as it stands.
void ScanString(TBuffer& B, TToken& T, char AQuote) {
  const char* Start = B.FCurrent + 1;
  const char* P = SkipPlainText(Start, AQuote);
  if (*P != AQuote) return ScanEscapedString(B, T, AQuote, Start, P);
  T.Type = TTokenType::String;
  T.Str = std::string_view(Start, static_cast<size_t>(P - Start));
  T.LexemeLength = static_cast<size_t>(P + 1 - T.LexemeStart);
  B.FCurrent = P + 1;
}

// --- Numbers ---

void SetDouble(TBuffer& B, TToken& T, const char* AStart, const char* AEnd) {
  T.Type = TTokenType::Double;
  auto R = std::from_chars(AStart, AEnd, T.Dbl);
  if (R.ec == std::errc::result_out_of_range) {
    T.Dbl = ParseOutOfRange(AStart, AEnd);
  } else if (R.ec != std::errc() || R.ptr != AEnd) {
    B.ParseError("Invalid number");  // a sign without digits, such as "-e5"
  }
}

// An optional "." with digits and an optional exponent with digits, then a terminator.
const char* SkipFractionAndExponent(TBuffer& B, const char* P) {
  if (*P == '.') {
    ++P;
    if (!IsDigit(static_cast<unsigned char>(*P))) B.ParseErrorAt(P, "Invalid number");
    while (IsDigit(static_cast<unsigned char>(*P))) ++P;
  }
  if (*P == 'e' || *P == 'E') {
    ++P;
    if (*P == '+' || *P == '-') ++P;
    if (!IsDigit(static_cast<unsigned char>(*P))) B.ParseErrorAt(P, "Invalid number");
    while (IsDigit(static_cast<unsigned char>(*P))) ++P;
  }
  if (!IsTerminator(static_cast<unsigned char>(*P))) B.ParseErrorAt(P, "Invalid number");
  return P;
}

// An Int32 or Int64 token of the magnitude AAcc; false when it does not fit in 64 bits.
bool SetInteger(TToken& T, std::uint64_t AAcc, bool ANegative) {
  const std::uint64_t Int32Limit = ANegative ? 0x80000000u : 0x7FFFFFFFu;
  const std::uint64_t Int64Limit = ANegative ? 0x8000000000000000u : 0x7FFFFFFFFFFFFFFFu;
  if (AAcc > Int64Limit) return false;
  T.Type = AAcc <= Int32Limit ? TTokenType::Int32 : TTokenType::Int64;
  T.Int = ANegative ? static_cast<std::int64_t>(0 - AAcc) : static_cast<std::int64_t>(AAcc);
  return true;
}

// "-Infinity", P after the "-".
void ScanMinusInfinity(TBuffer& B, TToken& T, const char* P) {
  if (std::strncmp(P, "Infinity", 8) != 0 || !IsTerminator(static_cast<unsigned char>(P[8])))
    B.ParseErrorAt(P, "Invalid number");
  T.Type = TTokenType::Double;
  T.Dbl = -std::numeric_limits<double>::infinity();
  T.LexemeLength = 9;
  B.FCurrent = P + 8;
}

// Digits alone make an integer (a lone "-" is 0); one that does not fit in 64 bits is a
// Double, not a wrapped integer.
void ScanNumber(TBuffer& B, TToken& T) {
  const char* Start = B.FCurrent;
  const char* P = Start;
  const bool Negative = *P == '-';
  if (Negative) {
    ++P;
    if (*P == 'I') return ScanMinusInfinity(B, T, P);
  }
  const char* Digits = P;
  std::uint64_t Acc = 0;
  bool Overflow = false;
  for (; IsDigit(static_cast<unsigned char>(*P)); ++P) {
    const unsigned D = static_cast<unsigned char>(*P) - '0';
    if (Acc > (std::numeric_limits<std::uint64_t>::max() - D) / 10)
      Overflow = true;
    else
      Acc = Acc * 10 + D;
  }
  if (IsTerminator(static_cast<unsigned char>(*P))) {
    if (P - Digits > 1 && *Digits == '0') B.ParseErrorAt(Digits + 1, "Invalid number");
    T.LexemeLength = static_cast<size_t>(P - Start);
    B.FCurrent = P;
    if (!Overflow && SetInteger(T, Acc, Negative)) return;
  } else {
    P = SkipFractionAndExponent(B, P);
    T.LexemeLength = static_cast<size_t>(P - Start);
    B.FCurrent = P;
  }
  SetDouble(B, T, Start, P);
}

// --- Words and regular expressions ---

void ScanUnquoted(TBuffer& B, TToken& T) {
  const char* Start = B.FCurrent;
  const char* P = Start + 1;
  for (;;) {
    const auto C = static_cast<unsigned char>(*P);
    if (IsAsciiWordChar(C)) {
      ++P;
    } else if (C >= 0x80) {
      size_t Length;
      const std::int32_t Cp = DecodeUtf8At(P, Length);
      if (Cp < 0 || !IsWordCodePoint(Cp)) break;
      P += Length;
    } else {
      break;
    }
  }
  T.Type = TTokenType::UnquotedString;
  T.LexemeLength = static_cast<size_t>(P - Start);
  T.Str = std::string_view(Start, T.LexemeLength);
  B.FCurrent = P;
}

// The lexeme of a regular expression from AStart to AEnd with every byte that is not
// valid UTF-8 replaced by U+FFFD, as in strings, into the token's own buffer.
void SetRepairedLexeme(TToken& T, const char* AStart, const char* AEnd) {
  std::string& Out = T.Buf;
  Out.clear();
  for (const char* P = AStart; P < AEnd;) {
    size_t Length = 1;
    if (static_cast<unsigned char>(*P) >= 0x80 && DecodeUtf8At(P, Length) < 0)
      Out += "\xEF\xBF\xBD";
    else
      Out.append(P, Length);
    P += Length;
  }
  T.Decoded = true;
  T.Str = Out;
}

// "/pattern/options": in the pattern a backslash escapes the next character and "/"
// starts the options, which are any of i, m, s, x up to a terminator.
void ScanRegularExpression(TBuffer& B, TToken& T) {
  const char* Start = B.FCurrent;
  const char* P = Start + 1;
  bool Invalid = false;  // a byte that is not valid UTF-8
  for (;;) {
    const char C = *P;
    if (C == 0) B.ParseErrorAt(P, "Invalid regular expression");
    if (static_cast<unsigned char>(C) >= 0x80) {
      size_t Length;
      Invalid |= DecodeUtf8At(P, Length) < 0;
      P += Length;  // an escaped character is a whole one, too
      continue;
    }
    ++P;
    if (C == '/') break;
    if (C == '\\') {
      if (*P == 0) B.ParseErrorAt(P, "Invalid regular expression");
      if (static_cast<unsigned char>(*P) < 0x80) ++P;
    }
  }
  for (;;) {
    const auto C = static_cast<unsigned char>(*P);
    if (C == 'i' || C == 'm' || C == 's' || C == 'x') {
      ++P;
      continue;
    }
    if (C <= 32 || C == ')' || C == ',' || C == ']' || C == '}') break;
    B.ParseErrorAt(P + 1, "Invalid regular expression");
  }
  T.Type = TTokenType::RegularExpression;
  T.LexemeLength = static_cast<size_t>(P - Start);
  if (Invalid)
    SetRepairedLexeme(T, Start, P);
  else
    T.Str = std::string_view(Start, T.LexemeLength);
  B.FCurrent = P;
}

}  // namespace

// --- TScanner ------------------------------------------------------------------------

void TScanner::GetNextToken(TToken& T) {
  TBuffer& B = FBuffer;
  B.FErrorPos = nullptr;
  const char* P = SkipWhitespace(B.FCurrent);
  B.FCurrent = P;
  T.LexemeStart = P;
  T.Decoded = false;
  const auto C = static_cast<unsigned char>(*P);
  switch (C) {
    case 0:
      T.Type = TTokenType::EndOfFile;
      T.LexemeStart = kEofLexeme;
      T.LexemeLength = 5;
      return;
    case '{':
      return OneChar(B, T, TTokenType::BeginObject);
    case '}':
      return OneChar(B, T, TTokenType::EndObject);
    case '[':
      return OneChar(B, T, TTokenType::BeginArray);
    case ']':
      return OneChar(B, T, TTokenType::EndArray);
    case '(':
      return OneChar(B, T, TTokenType::LeftParen);
    case ')':
      return OneChar(B, T, TTokenType::RightParen);
    case ':':
      return OneChar(B, T, TTokenType::Colon);
    case ',':
      return OneChar(B, T, TTokenType::Comma);
    case '"':
    case '\'':
      return ScanString(B, T, static_cast<char>(C));
    case '/':
      return ScanRegularExpression(B, T);
    default:
      if (C == '-' || IsDigit(C)) return ScanNumber(B, T);
      if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '$' || C == '_') return ScanUnquoted(B, T);
      B.ParseErrorAt(P + 1, "Unexpected token");
  }
}

bool TScanner::AtEndOfText() {
  FBuffer.FCurrent = SkipWhitespace(FBuffer.FCurrent);
  return *FBuffer.FCurrent == 0;
}

}  // namespace bson_detail

}  // namespace tx
