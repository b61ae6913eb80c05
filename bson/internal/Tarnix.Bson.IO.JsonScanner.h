// The JSON scanner: the text buffer with the positions of errors, the token, and the
// scanner that cuts the text into tokens. Internal to bson/: the JSON reader owns one
// scanner and asks it for one token at a time.
//
// Tokens: the punctuation { } [ ] ( ) : , ; strings in double or single quotes; numbers
// (Int32, Int64, or Double, including -Infinity); unquoted words (keywords and names);
// and /regular expressions/options. Every code unit from 1 to 32 is white space.
//
// Line and column of an error are computed from the text when the error is raised, so
// scanning keeps no line bookkeeping. Errors raise EtxJsonParserError "(line:column)
// text". A scanner and its tokens belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Tarnix.SysUtils.h"

namespace tx::bson_detail {

enum class TTokenType : std::uint8_t {
  Invalid = 0,
  BeginArray = 1,
  BeginObject = 2,
  EndArray = 3,
  LeftParen = 4,
  RightParen = 5,
  EndObject = 6,
  Colon = 7,
  Comma = 8,
  DateTime = 9,
  Double = 10,
  Int32 = 11,
  Int64 = 12,
  ObjectId = 13,
  RegularExpression = 14,
  String = 15,
  UnquotedString = 16,
  EndOfFile = 17,
};

inline constexpr char kEofLexeme[] = "<eof>";

// One token: its lexeme in the text, and its value. The string value of a String or
// UnquotedString token refers to the text when the lexeme has no escapes, and to the
// token's own buffer otherwise; either way it is valid until the token is filled again.
struct TToken {
  TTokenType Type = TTokenType::Invalid;
  const char* LexemeStart = kEofLexeme;
  size_t LexemeLength = 0;
  std::string_view Str;
  std::string Buf;
  bool Decoded = false;
  std::int64_t Int = 0;  // Int32 and Int64 values
  double Dbl = 0;

  void Assign(const TToken& A) {
    Type = A.Type;
    LexemeStart = A.LexemeStart;
    LexemeLength = A.LexemeLength;
    Int = A.Int;
    Dbl = A.Dbl;
    Decoded = A.Decoded;
    if (Decoded) {
      Buf = A.Buf;
      Str = Buf;
    } else {
      Str = A.Str;
    }
  }
  std::string_view Lexeme() const { return std::string_view(LexemeStart, LexemeLength); }
  bool IsLexeme(char AChar) const { return LexemeLength == 1 && *LexemeStart == AChar; }
  bool IsText() const { return Type == TTokenType::String || Type == TTokenType::UnquotedString; }
};

// The text being scanned and the reading position. The text ends at its end or at its
// first NUL; NUL bytes after it let the scanner read 8 bytes at a time, and a few bytes
// past any position up to the end, without a bounds check.
struct TBuffer {
  static constexpr size_t kPadding = 16;

  explicit TBuffer(std::string&& AJson);
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // Raises EtxJsonParserError with the line, column and position of FErrorPos when it is
  // set (one-character tokens set it after their character), else of FCurrent; clears
  // FErrorPos.
  [[noreturn]] void ParseError(const std::string& AText);
  // ParseError at APosition.
  [[noreturn]] void ParseErrorAt(const char* APosition, const std::string& AText) {
    FCurrent = APosition;
    ParseError(AText);
  }

  std::string FJson;  // the text, then kPadding NUL bytes
  const char* FStart;
  const char* FCurrent;  // the next character to scan
  const char* FErrorPos = nullptr;
};

// Cuts the text into tokens.
class TScanner {
 public:
  // A scanner over AJson, moved in.
  explicit TScanner(std::string&& AJson) : FBuffer(std::move(AJson)) {}

  // Fills AToken with the next token, skipping white space before it; at the end of the
  // text an EndOfFile token with the lexeme "<eof>". Raises EtxJsonParserError for text
  // that starts no token or a malformed one.
  void GetNextToken(TToken& AToken);
  // Skips white space; true when the text ends there.
  bool AtEndOfText();
  // The reading position, for bookmarks.
  const char* Position() const noexcept { return FBuffer.FCurrent; }
  void SetPosition(const char* APosition) noexcept { FBuffer.FCurrent = APosition; }

  // Raises EtxJsonParserError at the scanner's error position (TBuffer::ParseError).
  [[noreturn]] void ParseError(const std::string& AText) { FBuffer.ParseError(AText); }

 private:
  TBuffer FBuffer;
};

// --- Escapes, shared with the fast path of the entry points ---------------------------

// The character a one-letter escape (\" \' \/ \\ \b \f \n \r \t) stands for, or 0.
inline char UnescapedChar(char AEscape) noexcept {
  switch (AEscape) {
    case '"':
    case '\'':
    case '/':
    case '\\':
      return AEscape;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// The code unit that the four hexadecimal digits at AText (of a \u escape) stand for, or
// -1 when one of them is not a hex digit. Reads no further than the first such one.
inline std::int32_t Hex4(const char* AText) noexcept {
  std::int32_t Unit = 0;
  for (int K = 0; K < 4; ++K) {
    const int V = txHexDigitValue(AText[K]);
    if (V < 0) return -1;
    Unit = Unit * 16 + V;
  }
  return Unit;
}

// The character that AUnit, the code unit of a \u escape, stands for: joined with the low
// surrogate that an escape at AText stands for when AUnit is a high surrogate (a surrogate
// pair of escapes is one character; AUsed is then 6, the characters of that escape, else
// 0). A surrogate without its other half is U+FFFD: text holds valid UTF-8 only. AText has
// at least 6 readable characters before AEnd or the text ends there.
inline std::int32_t JoinSurrogates(std::int32_t AUnit, const char* AText, const char* AEnd,
                                   size_t& AUsed) noexcept {
  constexpr std::int32_t kReplacement = 0xFFFD;
  AUsed = 0;
  if (AUnit < 0xD800 || AUnit > 0xDFFF) return AUnit;
  if (AUnit > 0xDBFF || AEnd - AText < 6 || AText[0] != '\\' || AText[1] != 'u') return kReplacement;
  const std::int32_t Low = Hex4(AText + 2);
  if (Low < 0xDC00 || Low > 0xDFFF) return kReplacement;
  AUsed = 6;
  return static_cast<std::int32_t>(
      txJoinSurrogates(static_cast<std::uint32_t>(AUnit), static_cast<std::uint32_t>(Low)));
}

}  // namespace tx::bson_detail
