// The reader base, the JSON scanner and the JSON reader, and the JSON entry points that
// read values and documents.
//
// The scanner cuts the text into tokens: the punctuation { } [ ] ( ) : , ; strings in
// double or single quotes; numbers (Int32, Int64, or Double, including -Infinity);
// unquoted words (keywords and names); and /regular expressions/options. The reader keeps
// at most one token pushed back and a stack of contexts (top level, document, array,
// JavaScript with scope), one entry per open container, capped at MaxDepth.
//
// Line and column of an error are computed from the text when the error is raised, so
// scanning keeps no line bookkeeping.
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <istream>
#include <limits>
#include <locale.h>
#include <sstream>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.Words.h"
#include "foundation/Tarnix.BinaryCoding.h"
#include "platform/Exceptions.h"

namespace tx {

using namespace bson_detail;

namespace {
constexpr const char* kModule = "Tarnix.Bson.IO";
}  // namespace

EtxJsonParserError::EtxJsonParserError(const std::string& AText, std::int32_t ALineNumber,
                                       std::int32_t AColumnNumber, std::int32_t APosition)
    : plat::Exception("(" + std::to_string(ALineNumber) + ":" + std::to_string(AColumnNumber) + ") " + AText),
      FLineNumber(ALineNumber),
      FColumnNumber(AColumnNumber),
      FPosition(APosition) {}

namespace bson_detail {

void AppendUtf8(std::string& AOut, std::uint32_t Cp) {
  if (Cp < 0x80) {
    AOut += static_cast<char>(Cp);
  } else if (Cp < 0x800) {
    const char B[2] = {static_cast<char>(0xC0 | (Cp >> 6)), static_cast<char>(0x80 | (Cp & 0x3F))};
    AOut.append(B, 2);
  } else if (Cp < 0x10000) {
    const char B[3] = {static_cast<char>(0xE0 | (Cp >> 12)), static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (Cp & 0x3F))};
    AOut.append(B, 3);
  } else {
    const char B[4] = {static_cast<char>(0xF0 | (Cp >> 18)), static_cast<char>(0x80 | ((Cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)), static_cast<char>(0x80 | (Cp & 0x3F))};
    AOut.append(B, 4);
  }
}

}  // namespace bson_detail

// --- TtxBsonBaseReader ---------------------------------------------------------------

void TtxBsonBaseReader::RaiseStateError() {
  throw plat::EInvalidOperation("Cannot read Bson/Json element in current state");
}

void TtxBsonBaseReader::RaiseInvalidData() {
  throw plat::EInvalidOperation("Bson/Json data is invalid");
}

TtxBsonType TtxBsonBaseReader::CurrentBsonType() {
  if (FState == TtxBsonReaderState::Initial || FState == TtxBsonReaderState::Type ||
      FState == TtxBsonReaderState::ScopeDocument)
    ReadBsonType();
  if (FState != TtxBsonReaderState::Value) RaiseStateError();
  return FCurrentBsonType;
}

void TtxBsonBaseReader::VerifyBsonType(TtxBsonType AExpected) {
  if (FState == TtxBsonReaderState::Initial || FState == TtxBsonReaderState::Type ||
      FState == TtxBsonReaderState::ScopeDocument)
    ReadBsonType();
  if (FState == TtxBsonReaderState::Name) SkipName();
  if (FState != TtxBsonReaderState::Value) RaiseStateError();
  if (FCurrentBsonType != AExpected) RaiseInvalidData();
}

std::string TtxBsonBaseReader::TakeName() {
  return ReadName();
}

std::string_view TtxBsonBaseReader::ReadStringView() {
  FStringViewStore = ReadString();
  return FStringViewStore;
}

TtxBsonDocument TtxBsonBaseReader::ReadDocument() {
  if (CurrentBsonType() != TtxBsonType::Document) RaiseInvalidData();
  ReadStartDocument();
  TtxBsonDocument Doc = TtxBsonDocument::Create();
  TValueDocument* D = Doc.Impl();
  while (ReadBsonType() != TtxBsonType::EndOfDocument) {
    std::string Name = TakeName();
    TtxBsonValue Value = ReadValue();
    D->Add(std::move(Name), std::move(Value));
  }
  ReadEndDocument();
  return Doc;
}

TtxBsonArray TtxBsonBaseReader::ReadArray() {
  if (CurrentBsonType() != TtxBsonType::Array) RaiseInvalidData();
  ReadStartArray();
  TtxBsonArray Arr = TtxBsonArray::Create();
  TValueArray* A = Arr.Impl();
  while (ReadBsonType() != TtxBsonType::EndOfDocument) A->Add(ReadValue());
  ReadEndArray();
  return Arr;
}

TtxBsonValue TtxBsonBaseReader::ReadValue() {
  switch (CurrentBsonType()) {
    case TtxBsonType::Double:
      return TtxBsonValue::Adopt(NewDouble(ReadDouble()));
    case TtxBsonType::String:
      return TtxBsonValue::Adopt(NewString(ReadStringView()));
    case TtxBsonType::Int32:
      return TtxBsonValue::Adopt(NewInt32(ReadInt32()));
    case TtxBsonType::Int64:
      return TtxBsonValue::Adopt(NewInt64(ReadInt64()));
    case TtxBsonType::Boolean:
      return TtxBsonValue(ReadBoolean());
    case TtxBsonType::DateTime:
      return TtxBsonValue::Adopt(NewDateTime(ReadDateTime()));
    case TtxBsonType::Timestamp:
      return TtxBsonTimestamp::Create(ReadTimestamp());
    case TtxBsonType::ObjectId:
      return TtxBsonValue::Adopt(NewObjectId(ReadObjectId()));
    case TtxBsonType::Null:
      ReadNull();
      return TtxBsonNull::Value();
    case TtxBsonType::Undefined:
      ReadUndefined();
      return TtxBsonUndefined::Value();
    case TtxBsonType::MaxKey:
      ReadMaxKey();
      return TtxBsonMaxKey::Value();
    case TtxBsonType::MinKey:
      ReadMinKey();
      return TtxBsonMinKey::Value();
    case TtxBsonType::Document:
      return ReadDocument();
    case TtxBsonType::Array:
      return ReadArray();
    case TtxBsonType::Binary:
      return ReadBinaryData();
    case TtxBsonType::RegularExpression:
      return ReadRegularExpression();
    case TtxBsonType::JavaScript:
      return TtxBsonJavaScript::Create(ReadJavaScript());
    case TtxBsonType::Symbol:
      return TtxBsonSymbolTable::Lookup(ReadSymbol());
    case TtxBsonType::JavaScriptWithScope: {
      std::string Code = ReadJavaScriptWithScope();
      TtxBsonDocument Scope = ReadDocument();
      return TtxBsonJavaScriptWithScope::Create(std::move(Code), std::move(Scope));
    }
    case TtxBsonType::EndOfDocument:
      return TtxBsonValue();
  }
  plat::AssertionFailed(kModule);
}

// --- Scanner -------------------------------------------------------------------------

namespace {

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

constexpr const char kEofLexeme[] = "<eof>";

constexpr size_t kPadding = 16;
constexpr std::uint64_t kBackslashes = kOnes * '\\';

// One token: its lexeme in the text, and its value. The string value of a String or
// UnquotedString token refers to the text when the lexeme has no escapes, and to the
// token's own buffer otherwise.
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

bool IsTerminator(unsigned char C) {
  return C <= 32 || C == ')' || C == ',' || C == ']' || C == '}';
}
bool IsDigit(unsigned char C) {
  return C >= '0' && C <= '9';
}
bool IsAsciiWordChar(unsigned char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || IsDigit(C) || C == '$' || C == '_';
}
// Characters beyond ASCII that may continue an unquoted word: everything but controls,
// spaces, Latin-1 punctuation and the general-punctuation block.
bool IsWordCodePoint(std::int32_t Cp) {
  if (Cp < 0xC0 || Cp == 0xD7 || Cp == 0xF7) return false;
  if (Cp >= 0x2000 && Cp <= 0x206F) return false;
  if (Cp >= 0x3000 && Cp <= 0x303F) return false;
  if (Cp >= 0xD800 && Cp <= 0xDFFF) return false;
  return Cp != 0xFEFF && Cp < 0xFFF0;
}

// Decimal text of a double that from_chars reports out of range: overflow gives the
// infinity of its sign, underflow zero, as the C library's conversion does.
double ParseOutOfRange(const char* AStart, const char* AEnd) {
  static locale_t CLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string Text(AStart, AEnd);
  return strtod_l(Text.c_str(), nullptr, CLocale);
}

// ISO 8601: yyyy-mm-dd, optionally followed by "T" (or a space) and hh:mm[:ss[.fff]], and
// an optional zone "Z", "+hh:mm", "+hhmm" or "+hh"; no zone means UTC. Answers
// milliseconds since the epoch.
bool ParseIso8601(std::string_view S, std::int64_t& AMs) {
  size_t I = 0;
  auto Digits = [&](int ACount, int& AValue) {
    if (I + static_cast<size_t>(ACount) > S.size()) return false;
    AValue = 0;
    for (int K = 0; K < ACount; ++K) {
      if (!IsDigit(static_cast<unsigned char>(S[I]))) return false;
      AValue = AValue * 10 + (S[I++] - '0');
    }
    return true;
  };
  auto Expect = [&](char C) {
    if (I < S.size() && S[I] == C) {
      ++I;
      return true;
    }
    return false;
  };
  int Y, Mo, D, H = 0, Mi = 0, Se = 0, Ms = 0;
  if (!Digits(4, Y) || !Expect('-') || !Digits(2, Mo) || !Expect('-') || !Digits(2, D)) return false;
  if (I < S.size() && (S[I] == 'T' || S[I] == 't' || S[I] == ' ')) {
    ++I;
    if (!Digits(2, H) || !Expect(':') || !Digits(2, Mi)) return false;
    if (Expect(':')) {
      if (!Digits(2, Se)) return false;
      if (Expect('.') || Expect(',')) {
        int Scale = 100, N = 0;
        while (I < S.size() && IsDigit(static_cast<unsigned char>(S[I]))) {
          Ms += (S[I++] - '0') * Scale;
          Scale /= 10;
          ++N;
        }
        if (N == 0) return false;
      }
    }
  }
  std::int64_t Offset = 0;
  if (I < S.size()) {
    if (S[I] == 'Z' || S[I] == 'z') {
      ++I;
    } else if (S[I] == '+' || S[I] == '-') {
      const int Sign = S[I++] == '-' ? -1 : 1;
      int OH, OM = 0;
      if (!Digits(2, OH)) return false;
      if (Expect(':')) {
        if (!Digits(2, OM)) return false;
      } else if (I < S.size()) {
        if (!Digits(2, OM)) return false;
      }
      if (OH > 23 || OM > 59) return false;
      Offset = Sign * (OH * 3600LL + OM * 60LL) * 1000;
    }
  }
  if (I != S.size()) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Mo < 1 || Mo > 12 || D < 1 || D > kDays[Mo - 1] || H > 23 || Mi > 59 || Se > 59) return false;
  const bool Leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (Mo == 2 && D == 29 && !Leap) return false;
  AMs = txDaysFromCivil(Y, Mo, D) * MSecsPerDay + ((H * 60LL + Mi) * 60 + Se) * 1000 + Ms - Offset;
  return true;
}

// "ddd mmm dd yyyy hh:nn:ss GMT+hhmm (zone)" of the current local time.
std::string JavaScriptDateText() {
  using namespace std::chrono;
  const std::int64_t Now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::int32_t Offset = txLocalOffsetSeconds(Now);
  const std::int64_t Local = Now + Offset * 1000LL;
  std::int64_t Days = Local / MSecsPerDay, Ms = Local % MSecsPerDay;
  if (Ms < 0) {
    Ms += MSecsPerDay;
    --Days;
  }
  int Y, M, D;
  txCivilFromDays(Days, Y, M, D);
  const auto& Fmt = txUSFormatSettings();
  const int Dow = static_cast<int>(((Days % 7) + 7 + 4) % 7);
  const time_t Seconds = static_cast<time_t>(Now / 1000);
  struct tm Tm {};
  localtime_r(&Seconds, &Tm);
  const int Abs = Offset < 0 ? -Offset : Offset;
  char Buf[128];
  std::snprintf(Buf, sizeof(Buf), "%s %s %02d %04d %02d:%02d:%02d GMT%c%02d%02d (%s)", Fmt.ShortDayNames[Dow],
                Fmt.ShortMonthNames[M - 1], D, Y, static_cast<int>(Ms / 3600000),
                static_cast<int>(Ms / 60000 % 60), static_cast<int>(Ms / 1000 % 60), Offset < 0 ? '-' : '+',
                Abs / 3600, Abs / 60 % 60, Tm.tm_zone ? Tm.tm_zone : "");
  return Buf;
}

// UTF-8 text of UTF-16 code units; unpaired surrogates keep their own 3-byte form.
std::string Utf16ToUtf8(const std::uint8_t* AData, size_t AUnits, bool ABigEndian) {
  std::string Out;
  Out.reserve(AUnits);
  auto Unit = [&](size_t I) -> std::uint32_t {
    const std::uint8_t* P = AData + 2 * I;
    return ABigEndian ? (P[0] << 8) | P[1] : P[0] | (P[1] << 8);
  };
  for (size_t I = 0; I < AUnits; ++I) {
    std::uint32_t U = Unit(I);
    if (U >= 0xD800 && U <= 0xDBFF && I + 1 < AUnits) {
      const std::uint32_t V = Unit(I + 1);
      if (V >= 0xDC00 && V <= 0xDFFF) {
        U = 0x10000 + ((U - 0xD800) << 10) + (V - 0xDC00);
        ++I;
      }
    }
    AppendUtf8(Out, U);
  }
  return Out;
}

// The text of a file or stream's bytes, honouring a byte-order mark.
std::string DecodeText(std::string&& ABytes) {
  const auto* B = reinterpret_cast<const std::uint8_t*>(ABytes.data());
  const size_t N = ABytes.size();
  if (N >= 3 && B[0] == 0xEF && B[1] == 0xBB && B[2] == 0xBF) return ABytes.substr(3);
  if (N >= 2 && B[0] == 0xFF && B[1] == 0xFE) return Utf16ToUtf8(B + 2, (N - 2) / 2, false);
  if (N >= 2 && B[0] == 0xFE && B[1] == 0xFF) return Utf16ToUtf8(B + 2, (N - 2) / 2, true);
  return std::move(ABytes);
}

std::string ReadAll(std::istream& AStream) {
  std::ostringstream Out;
  Out << AStream.rdbuf();
  return std::move(Out).str();
}

// The decoded current value.
struct TValueStore {
  std::string Text;      // owned text when the token's text was decoded
  std::string_view Str;  // strings, code, symbols, regular expressions
  std::int64_t Int = 0;  // Int32, Int64, date-time, timestamp
  double Dbl = 0;
  TtxObjectId Oid;
  TBytes Bytes;
  std::uint8_t Byte =
      0;  // boolean, binary sub-type, or 1 for a regular expression given as pattern and options
  std::string Options;  // of a regular expression given as pattern and options

  void SetText(const TToken& AToken) {
    if (AToken.Decoded) {
      Text.assign(AToken.Str.data(), AToken.Str.size());
      Str = Text;
    } else {
      Str = AToken.Str;
    }
  }
  void SetText(std::string&& AText) {
    Text = std::move(AText);
    Str = Text;
  }
  void Assign(const TValueStore& A) {
    const bool Owned = A.Str.data() == A.Text.data() && !A.Text.empty();
    Text = A.Text;
    Str = Owned ? std::string_view(Text) : A.Str;
    Int = A.Int;
    Dbl = A.Dbl;
    Oid = A.Oid;
    Bytes = A.Bytes;
    Byte = A.Byte;
    Options = A.Options;
  }
};

// Names of the extended-JSON objects.
enum class TExtended {
  None,
  Binary,
  Code,
  Date,
  MaxKey,
  MinKey,
  NumberLong,
  Oid,
  Regex,
  Symbol,
  Timestamp,
  Undefined
};

TExtended ExtendedKind(std::string_view AName) {
  static const std::pair<std::string_view, TExtended> kNames[] = {
      {"$binary", TExtended::Binary},
      {"$code", TExtended::Code},
      {"$date", TExtended::Date},
      {"$maxKey", TExtended::MaxKey},
      {"$maxkey", TExtended::MaxKey},
      {"$minKey", TExtended::MinKey},
      {"$minkey", TExtended::MinKey},
      {"$numberLong", TExtended::NumberLong},
      {"$oid", TExtended::Oid},
      {"$regex", TExtended::Regex},
      {"$symbol", TExtended::Symbol},
      {"$timestamp", TExtended::Timestamp},
      {"$undefined", TExtended::Undefined},
  };
  for (const auto& [Name, Kind] : kNames)
    if (Name == AName) return Kind;
  return TExtended::None;
}

}  // namespace

// --- TtxJsonReader -------------------------------------------------------------------

struct TtxJsonReader::TImpl {
  std::string FJson;  // the text; std::string keeps a NUL after it
  const char* FStart = nullptr;
  const char* FCurrent = nullptr;
  const char* FErrorPos = nullptr;  // where one-character tokens put their errors
  TToken FTokenBase;                // the token the scanner fills
  TToken FTokenToPush;              // the pushed-back token's storage
  TToken* FPushedToken = nullptr;
  std::vector<TtxBsonContextType> FContexts;

  TValueStore FValue;  // the decoded current value

  explicit TImpl(std::string&& AJson) : FJson(std::move(AJson)) {
    // NUL bytes after the text let the scanner look at 8 bytes at a time without ever
    // reading outside the buffer; the text still ends at its first NUL.
    FJson.append(kPadding, '\0');
    FStart = FJson.c_str();
    FCurrent = FStart;
    FContexts.reserve(8);
    FContexts.push_back(TtxBsonContextType::TopLevel);
  }

  // --- Errors ---

  [[noreturn]] void ParseError(const std::string& AText) {
    const char* Pos = FErrorPos ? FErrorPos : FCurrent;
    FErrorPos = nullptr;
    std::int32_t Line = 1, Column = 1, Position = 0;
    for (const char* P = FStart; P < Pos; ++P) {
      const auto C = static_cast<unsigned char>(*P);
      if ((C & 0xC0) == 0x80) continue;  // a UTF-8 continuation byte
      ++Position;
      ++Column;
      if (C == '\n') {
        ++Line;
        Column = 1;
      }
    }
    throw EtxJsonParserError(AText, Line, Column, Position);
  }

  // --- Scanner ---

  void GetNextToken(TToken& T) {
    FErrorPos = nullptr;
    const char* P = SkipWhitespace(FCurrent);
    FCurrent = P;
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
        return OneChar(T, TTokenType::BeginObject);
      case '}':
        return OneChar(T, TTokenType::EndObject);
      case '[':
        return OneChar(T, TTokenType::BeginArray);
      case ']':
        return OneChar(T, TTokenType::EndArray);
      case '(':
        return OneChar(T, TTokenType::LeftParen);
      case ')':
        return OneChar(T, TTokenType::RightParen);
      case ':':
        return OneChar(T, TTokenType::Colon);
      case ',':
        return OneChar(T, TTokenType::Comma);
      case '"':
      case '\'':
        return ScanString(T, static_cast<char>(C));
      case '/':
        return ScanRegularExpression(T);
      default:
        if (C == '-' || IsDigit(C)) return ScanNumber(T);
        if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '$' || C == '_') return ScanUnquoted(T);
        FCurrent = P + 1;
        ParseError("Unexpected token");
    }
  }

  // Skips units 1..32; runs of spaces (indentation) 8 at a time.
  static const char* SkipWhitespace(const char* P) {
    while (static_cast<unsigned char>(*P) - 1u < 32u) {
      ++P;
      while (Load8(P) == 0x2020202020202020ull) P += 8;
    }
    return P;
  }

  void OneChar(TToken& T, TTokenType AType) {
    T.Type = AType;
    T.LexemeLength = 1;
    FCurrent = T.LexemeStart + 1;
    FErrorPos = FCurrent;
  }

  void ScanString(TToken& T, char AQuote) {
    const char* Start = FCurrent + 1;
    const char* P = Start;
    // Text without escapes and with valid UTF-8 is the value as it stands.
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
      if (C == static_cast<unsigned char>(AQuote)) {
        T.Type = TTokenType::String;
        T.Str = std::string_view(Start, static_cast<size_t>(P - Start));
        T.LexemeLength = static_cast<size_t>(P + 1 - T.LexemeStart);
        FCurrent = P + 1;
        return;
      }
      if (C == '\\' || C == 0) break;
      if (C >= 0x80) {
        size_t Length;
        if (txDecodeUtf8Char(reinterpret_cast<const unsigned char*>(P),
                             reinterpret_cast<const unsigned char*>(P) + 4, Length) < 0)
          break;
        P += Length;
        continue;
      }
      ++P;
    }
    std::string& Out = T.Buf;
    Out.assign(Start, static_cast<size_t>(P - Start));
    for (;;) {
      const auto C = static_cast<unsigned char>(*P);
      if (C == static_cast<unsigned char>(AQuote)) break;
      if (C == 0) {
        FCurrent = P;
        ParseError("Invalid character string");
      }
      if (C == '\\') {
        const auto E = static_cast<unsigned char>(P[1]);
        P += 2;
        if (E == 'u') {
          const std::int32_t Unit = ReadHexUnit(P);
          P += 4;
          // The padding after the text leaves 6 characters readable here.
          size_t Used;
          AppendUtf8(Out, static_cast<std::uint32_t>(JoinSurrogates(Unit, P, P + 6, Used)));
          P += Used;
          continue;
        }
        const char Char = UnescapedChar(static_cast<char>(E));
        if (Char == 0) {
          FCurrent = P - 1;
          ParseError("Invalid character string");
        }
        Out += Char;
        continue;
      }
      if (C >= 0x80) {
        size_t Length;
        if (txDecodeUtf8Char(reinterpret_cast<const unsigned char*>(P),
                             reinterpret_cast<const unsigned char*>(P) + 4, Length) < 0) {
          Out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not valid UTF-8
          ++P;
        } else {
          Out.append(P, Length);
          P += Length;
        }
        continue;
      }
      const char* Run = P + 1;
      while (*Run != AQuote && *Run != '\\' && *Run != 0 && static_cast<unsigned char>(*Run) < 0x80) ++Run;
      Out.append(P, static_cast<size_t>(Run - P));
      P = Run;
    }
    T.Type = TTokenType::String;
    T.Decoded = true;
    T.Str = Out;
    T.LexemeLength = static_cast<size_t>(P + 1 - T.LexemeStart);
    FCurrent = P + 1;
  }

  // The four hexadecimal digits at P of a \u escape.
  std::int32_t ReadHexUnit(const char* P) {
    std::int32_t Unit = 0;
    for (int K = 0; K < 4; ++K) {
      const auto D = static_cast<unsigned char>(P[K]);
      if (D == 0) {
        FCurrent = P + K;
        ParseError("Invalid character string");
      }
      const int V = HexValue(D);
      if (V < 0) {
        FCurrent = P + K;
        ParseError("Invalid Unicode codepoint");
      }
      Unit = Unit * 16 + V;
    }
    return Unit;
  }

  void ScanNumber(TToken& T) {
    const char* Start = FCurrent;
    const char* P = Start;
    bool Negative = false;
    if (*P == '-') {
      Negative = true;
      ++P;
      if (*P == 'I') {
        if (std::strncmp(P, "Infinity", 8) == 0 && IsTerminator(static_cast<unsigned char>(P[8]))) {
          T.Type = TTokenType::Double;
          T.Dbl = -std::numeric_limits<double>::infinity();
          T.LexemeLength = 9;
          FCurrent = P + 8;
          return;
        }
        FCurrent = P;
        ParseError("Invalid number");
      }
    }
    const char* DigitsStart = P;
    std::uint64_t Acc = 0;
    bool Overflow = false;
    while (IsDigit(static_cast<unsigned char>(*P))) {
      const unsigned D = static_cast<unsigned char>(*P) - '0';
      if (Acc > (std::numeric_limits<std::uint64_t>::max() - D) / 10)
        Overflow = true;
      else
        Acc = Acc * 10 + D;
      ++P;
    }
    const size_t NDigits = static_cast<size_t>(P - DigitsStart);
    T.LexemeLength = static_cast<size_t>(P - Start);
    if (IsTerminator(static_cast<unsigned char>(*P))) {
      if (NDigits > 1 && *DigitsStart == '0') {
        FCurrent = DigitsStart + 1;
        ParseError("Invalid number");
      }
      FCurrent = P;
      // An integer that does not fit in 64 bits is a Double, not a wrapped integer.
      if (!Overflow) {
        if (!Negative) {
          if (Acc <= 0x7FFFFFFF) return SetInteger(T, TTokenType::Int32, static_cast<std::int64_t>(Acc));
          if (Acc <= 0x7FFFFFFFFFFFFFFF)
            return SetInteger(T, TTokenType::Int64, static_cast<std::int64_t>(Acc));
        } else {
          if (Acc <= 0x80000000) return SetInteger(T, TTokenType::Int32, -static_cast<std::int64_t>(Acc));
          if (Acc <= 0x8000000000000000)
            return SetInteger(T, TTokenType::Int64, static_cast<std::int64_t>(0 - Acc));
        }
      }
      return SetDouble(T, Start, P);
    }
    if (*P == '.') {
      ++P;
      if (!IsDigit(static_cast<unsigned char>(*P))) {
        FCurrent = P;
        ParseError("Invalid number");
      }
      while (IsDigit(static_cast<unsigned char>(*P))) ++P;
    }
    if (*P == 'e' || *P == 'E') {
      ++P;
      if (*P == '+' || *P == '-') ++P;
      if (!IsDigit(static_cast<unsigned char>(*P))) {
        FCurrent = P;
        ParseError("Invalid number");
      }
      while (IsDigit(static_cast<unsigned char>(*P))) ++P;
    }
    if (!IsTerminator(static_cast<unsigned char>(*P))) {
      FCurrent = P;
      ParseError("Invalid number");
    }
    T.LexemeLength = static_cast<size_t>(P - Start);
    FCurrent = P;
    SetDouble(T, Start, P);
  }

  void SetInteger(TToken& T, TTokenType AType, std::int64_t AValue) {
    T.Type = AType;
    T.Int = AValue;
  }

  void SetDouble(TToken& T, const char* AStart, const char* AEnd) {
    T.Type = TTokenType::Double;
    auto R = std::from_chars(AStart, AEnd, T.Dbl);
    if (R.ec == std::errc::result_out_of_range) {
      T.Dbl = ParseOutOfRange(AStart, AEnd);
    } else if (R.ec != std::errc() || R.ptr != AEnd) {
      ParseError("Invalid number");  // a sign without digits, such as "-e5"
    }
  }

  void ScanUnquoted(TToken& T) {
    const char* P = FCurrent + 1;
    for (;;) {
      const auto C = static_cast<unsigned char>(*P);
      if (IsAsciiWordChar(C)) {
        ++P;
      } else if (C >= 0x80) {
        size_t Length;
        const std::int32_t Cp = txDecodeUtf8Char(reinterpret_cast<const unsigned char*>(P),
                                                 reinterpret_cast<const unsigned char*>(P) + 4, Length);
        if (Cp < 0 || !IsWordCodePoint(Cp)) break;
        P += Length;
      } else {
        break;
      }
    }
    T.Type = TTokenType::UnquotedString;
    T.LexemeLength = static_cast<size_t>(P - FCurrent);
    T.Str = std::string_view(FCurrent, T.LexemeLength);
    FCurrent = P;
  }

  void ScanRegularExpression(TToken& T) {
    const char* P = FCurrent + 1;
    // In the pattern: a backslash escapes the next character; "/" starts the options.
    for (;;) {
      const char C = *P;
      if (C == 0) {
        FCurrent = P;
        ParseError("Invalid regular expression");
      }
      ++P;
      if (C == '/') break;
      if (C == '\\') {
        if (*P == 0) {
          FCurrent = P;
          ParseError("Invalid regular expression");
        }
        ++P;
      }
    }
    for (;;) {
      const auto C = static_cast<unsigned char>(*P);
      if (C == 'i' || C == 'm' || C == 's' || C == 'x') {
        ++P;
        continue;
      }
      if (C <= 32 || C == ')' || C == ',' || C == ']' || C == '}') break;
      FCurrent = P + 1;
      ParseError("Invalid regular expression");
    }
    T.Type = TTokenType::RegularExpression;
    T.LexemeLength = static_cast<size_t>(P - FCurrent);
    T.Str = std::string_view(FCurrent, T.LexemeLength);
    FCurrent = P;
  }

  // --- Tokens for the reader ---

  TToken& PopToken() {
    if (FPushedToken) {
      TToken* T = FPushedToken;
      FPushedToken = nullptr;
      return *T;
    }
    GetNextToken(FTokenBase);
    return FTokenBase;
  }

  void PushToken(const TToken& AToken) {
    if (FPushedToken) throw plat::EInvalidOperation("Cannot read Bson/Json element in current state");
    if (&AToken != &FTokenToPush) FTokenToPush.Assign(AToken);
    FPushedToken = &FTokenToPush;
  }

  void VerifyToken(char AChar) {
    const TToken& T = PopToken();
    if (!T.IsLexeme(AChar))
      ParseError("Expected token with value \"" + std::string(1, AChar) + "\" but got \"" +
                 std::string(T.Lexeme()) + "\"");
  }

  void VerifyString(std::string_view AText) {
    const TToken& T = PopToken();
    if (!T.IsText() || T.Str != AText)
      ParseError("Expected string with value \"" + std::string(AText) + "\" but got \"" +
                 std::string(T.Lexeme()) + "\"");
  }

  std::int32_t PopInt32() {
    const TToken& T = PopToken();
    if (T.Type != TTokenType::Int32) ParseError("Integer value expected");
    return static_cast<std::int32_t>(T.Int);
  }

  std::string PopString() {
    const TToken& T = PopToken();
    if (T.Type != TTokenType::String) ParseError("String value expected");
    return std::string(T.Str);
  }

  // An Int32 or Int64 token, or a String holding a decimal 64-bit integer.
  std::int64_t PopInt64OrString(bool AInt32Only) {
    const TToken& T = PopToken();
    if (T.Type == TTokenType::Int32 || (!AInt32Only && T.Type == TTokenType::Int64)) return T.Int;
    if (T.Type != TTokenType::String) ParseError("Integer or string value expected");
    std::int64_t V;
    if (!txTryParseNumber(T.Str, V) || (AInt32Only && (V < std::numeric_limits<std::int32_t>::min() ||
                                                 V > std::numeric_limits<std::int32_t>::max())))
      throw plat::EConvertError("'" + std::string(T.Str) + "' is not a valid integer value");
    return V;
  }

  void PushContext(TtxBsonContextType AType) {
    if (FContexts.size() > static_cast<size_t>(MaxDepth)) ParseError("Nesting deeper than 1000 levels");
    FContexts.push_back(AType);
  }
  TtxBsonContextType Context() const { return FContexts.back(); }
};

TtxJsonReader::TtxJsonReader(std::string_view AJson) : TtxJsonReader(std::string(AJson)) {}
TtxJsonReader::TtxJsonReader(std::string&& AJson) : FImpl(std::make_unique<TImpl>(std::move(AJson))) {}
TtxJsonReader::~TtxJsonReader() = default;

namespace {

// The text of a whole file, decoded as Load describes.
std::string ReadTextFile(const std::string& AFileName) {
  std::ifstream File(AFileName, std::ios::binary);
  if (!File) throw EInOutError("Cannot open file \"" + AFileName + "\"");
  std::string Bytes = ReadAll(File);
  if (File.bad()) throw EInOutError("Cannot read file \"" + AFileName + "\"");
  return DecodeText(std::move(Bytes));
}

}  // namespace

std::unique_ptr<TtxJsonReader> TtxJsonReader::Load(const std::string& AFileName) {
  return std::make_unique<TtxJsonReader>(ReadTextFile(AFileName));
}

std::unique_ptr<TtxJsonReader> TtxJsonReader::Load(std::istream& AStream) {
  return std::make_unique<TtxJsonReader>(DecodeText(ReadAll(AStream)));
}

namespace {

struct TJsonBookmark final : TtxBsonBaseReader::TBookmark {
  std::vector<TtxBsonContextType> FContexts;
  TToken FPushed;
  bool FHasPushed = false;
  TValueStore FValue;
  const char* FPosition = nullptr;
};

}  // namespace

std::unique_ptr<TtxBsonBaseReader::TBookmark> TtxJsonReader::GetBookmark() {
  auto B = std::make_unique<TJsonBookmark>();
  B->FState = FState;
  B->FCurrentBsonType = FCurrentBsonType;
  B->FCurrentName = FCurrentName;
  B->FContexts = FImpl->FContexts;
  B->FHasPushed = FImpl->FPushedToken != nullptr;
  if (B->FHasPushed) B->FPushed.Assign(*FImpl->FPushedToken);
  B->FValue.Assign(FImpl->FValue);
  B->FPosition = FImpl->FCurrent;
  return B;
}

void TtxJsonReader::ReturnToBookmark(const TBookmark& ABookmark) {
  const auto* B = dynamic_cast<const TJsonBookmark*>(&ABookmark);
  plat::Assert(B != nullptr, kModule);
  FState = B->FState;
  FCurrentBsonType = B->FCurrentBsonType;
  FCurrentName = B->FCurrentName;
  FImpl->FContexts = B->FContexts;
  FImpl->FPushedToken = nullptr;
  if (B->FHasPushed) {
    FImpl->FTokenToPush.Assign(B->FPushed);
    FImpl->FPushedToken = &FImpl->FTokenToPush;
  }
  FImpl->FValue.Assign(B->FValue);
  FImpl->FCurrent = B->FPosition;
}

bool TtxJsonReader::EndOfStream() {
  if (FImpl->FPushedToken) return FImpl->FPushedToken->Type == TTokenType::EndOfFile;
  const char* P = TImpl::SkipWhitespace(FImpl->FCurrent);
  FImpl->FCurrent = P;
  return *P == 0;
}

TtxBsonType TtxJsonReader::ReadBsonType() {
  TImpl& I = *FImpl;
  if (FState == TtxBsonReaderState::Initial || FState == TtxBsonReaderState::ScopeDocument)
    FState = TtxBsonReaderState::Type;
  if (FState != TtxBsonReaderState::Type) RaiseStateError();
  const TtxBsonContextType Ctx = I.Context();
  if (Ctx == TtxBsonContextType::Document) {
    const TToken& NameToken = I.PopToken();
    if (NameToken.Type == TTokenType::EndObject) {
      FState = TtxBsonReaderState::EndOfDocument;
      FCurrentBsonType = TtxBsonType::EndOfDocument;
      return FCurrentBsonType;
    }
    if (!NameToken.IsText()) I.ParseError("String or curly close brace (\"}\") expected");
    FCurrentName.assign(NameToken.Str.data(), NameToken.Str.size());
    if (I.PopToken().Type != TTokenType::Colon) I.ParseError("Colon (\":\") expected");
  }
  const TToken& T = I.PopToken();
  if (Ctx == TtxBsonContextType::Array && T.Type == TTokenType::EndArray) {
    FState = TtxBsonReaderState::EndOfArray;
    FCurrentBsonType = TtxBsonType::EndOfDocument;
    return FCurrentBsonType;
  }
  bool Container = false;
  switch (T.Type) {
    case TTokenType::BeginArray:
      FCurrentBsonType = TtxBsonType::Array;
      Container = true;
      break;
    case TTokenType::BeginObject:
      FCurrentBsonType = ParseExtendedJson();
      Container =
          FCurrentBsonType == TtxBsonType::Document || FCurrentBsonType == TtxBsonType::JavaScriptWithScope;
      break;
    case TTokenType::Double:
      FCurrentBsonType = TtxBsonType::Double;
      I.FValue.Dbl = T.Dbl;
      break;
    case TTokenType::Int32:
      FCurrentBsonType = TtxBsonType::Int32;
      I.FValue.Int = T.Int;
      break;
    case TTokenType::Int64:
      FCurrentBsonType = TtxBsonType::Int64;
      I.FValue.Int = T.Int;
      break;
    case TTokenType::RegularExpression:
      FCurrentBsonType = TtxBsonType::RegularExpression;
      I.FValue.SetText(T);
      I.FValue.Byte = 0;  // the slash-delimited text form
      break;
    case TTokenType::String:
      FCurrentBsonType = TtxBsonType::String;
      I.FValue.SetText(T);
      break;
    case TTokenType::EndOfFile:
      FCurrentBsonType = TtxBsonType::EndOfDocument;
      Container = true;  // nothing follows
      break;
    case TTokenType::UnquotedString:
      FCurrentBsonType = ParseKeyword(T.Str);
      break;
    default:
      I.ParseError("Invalid extended JSON");
  }
  // Commas between values are optional, and one may trail the last value. After a
  // container the end operations consume the comma.
  if (!Container && (Ctx == TtxBsonContextType::Document || Ctx == TtxBsonContextType::Array)) {
    const TToken& Next = I.PopToken();
    if (Next.Type != TTokenType::Comma) I.PushToken(Next);
  }
  FState = (Ctx == TtxBsonContextType::Document || Ctx == TtxBsonContextType::ScopeDocument)
               ? TtxBsonReaderState::Name
               : TtxBsonReaderState::Value;
  return FCurrentBsonType;
}

// After "{": an extended-JSON object when its first name is one of the "$" forms,
// otherwise an ordinary document whose first token is pushed back.
TtxBsonType TtxJsonReader::ParseExtendedJson() {
  TImpl& I = *FImpl;
  const TToken& First = I.PopToken();
  const TExtended Kind = (First.IsText() && First.Str.size() > 1 && First.Str[0] == '$')
                             ? ExtendedKind(First.Str)
                             : TExtended::None;
  if (Kind == TExtended::None) {
    I.PushToken(First);
    return TtxBsonType::Document;
  }
  auto& V = I.FValue;
  I.VerifyToken(':');
  switch (Kind) {
    case TExtended::Binary: {
      V.Bytes = txBase64Decode(I.PopString());
      I.VerifyToken(',');
      I.VerifyString("$type");
      I.VerifyToken(':');
      const TToken& T = I.PopToken();
      if (T.Type == TTokenType::String) {
        const TBytes Type = txParseHexString(T.Str);
        V.Byte = Type.empty() ? 0 : Type.back();
      } else if (T.Type == TTokenType::Int32 || T.Type == TTokenType::Int64) {
        V.Byte = static_cast<std::uint8_t>(T.Int);
      } else {
        I.ParseError("Integer or string value expected");
      }
      I.VerifyToken('}');
      return TtxBsonType::Binary;
    }
    case TExtended::Code: {
      V.SetText(I.PopString());
      const TToken& T = I.PopToken();
      if (T.Type == TTokenType::EndObject) return TtxBsonType::JavaScript;
      if (T.Type != TTokenType::Comma) I.ParseError("Comma (\",\") or curly close brace (\"}\") expected");
      I.VerifyString("$scope");
      I.VerifyToken(':');
      return TtxBsonType::JavaScriptWithScope;
    }
    case TExtended::Date: {
      const TToken& T = I.PopToken();
      if (T.Type == TTokenType::Int32 || T.Type == TTokenType::Int64) {
        V.Int = T.Int;
      } else if (T.Type == TTokenType::String) {
        if (!ParseIso8601(T.Str, V.Int)) I.ParseError("Invalid date value");
      } else if (T.Type == TTokenType::BeginObject) {
        I.VerifyString("$numberLong");
        I.VerifyToken(':');
        const TToken& N = I.PopToken();
        if (N.Type == TTokenType::Int32 || N.Type == TTokenType::Int64) {
          V.Int = N.Int;
        } else if (N.Type != TTokenType::String || !txTryParseNumber(N.Str, V.Int)) {
          I.ParseError("Integer value expected");
        }
        I.VerifyToken('}');
      } else {
        I.ParseError("Invalid date value");
      }
      I.VerifyToken('}');
      return TtxBsonType::DateTime;
    }
    case TExtended::MaxKey:
    case TExtended::MinKey:
      I.VerifyToken('1');
      I.VerifyToken('}');
      return Kind == TExtended::MaxKey ? TtxBsonType::MaxKey : TtxBsonType::MinKey;
    case TExtended::NumberLong:
      V.Int = I.PopInt64OrString(false);
      I.VerifyToken('}');
      return TtxBsonType::Int64;
    case TExtended::Oid:
      V.Oid = TtxObjectId(I.PopString());
      I.VerifyToken('}');
      return TtxBsonType::ObjectId;
    case TExtended::Regex: {
      std::string Pattern = I.PopString();
      V.Options.clear();
      const TToken& T = I.PopToken();
      if (T.Type == TTokenType::Comma) {
        I.VerifyString("$options");
        I.VerifyToken(':');
        V.Options = I.PopString();
        I.VerifyToken('}');
      } else if (T.Type != TTokenType::EndObject) {
        I.ParseError("Expected token with value \"}\" but got \"" + std::string(T.Lexeme()) + "\"");
      }
      V.SetText(std::move(Pattern));
      V.Byte = 1;
      return TtxBsonType::RegularExpression;
    }
    case TExtended::Symbol:
      V.SetText(I.PopString());
      I.VerifyToken('}');
      return TtxBsonType::Symbol;
    case TExtended::Timestamp: {
      const TToken& T = I.PopToken();
      if (T.Type == TTokenType::BeginObject) {
        I.VerifyString("t");
        I.VerifyToken(':');
        const std::int32_t Seconds = I.PopInt32();
        I.VerifyToken(',');
        I.VerifyString("i");
        I.VerifyToken(':');
        const std::int32_t Increment = I.PopInt32();
        I.VerifyToken('}');
        V.Int = TimestampValue(Seconds, Increment);
      } else if (T.Type == TTokenType::Int32 || T.Type == TTokenType::Int64) {
        V.Int = T.Int;
      } else if (T.Type == TTokenType::UnquotedString && T.Str == "NumberLong") {
        V.Int = ParseNumberLong();
      } else {
        I.ParseError("Integer value expected");
      }
      I.VerifyToken('}');
      return TtxBsonType::Timestamp;
    }
    case TExtended::Undefined:
      I.VerifyString("true");
      I.VerifyToken('}');
      return TtxBsonType::Undefined;
    case TExtended::None:
      break;
  }
  plat::AssertionFailed(kModule);
}

std::int64_t TtxJsonReader::TimestampValue(std::int32_t ASeconds, std::int32_t AIncrement) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(ASeconds)) << 32) |
                                   static_cast<std::uint32_t>(AIncrement));
}

std::int64_t TtxJsonReader::ParseNumberLong() {
  TImpl& I = *FImpl;
  I.VerifyToken('(');
  const std::int64_t V = I.PopInt64OrString(false);
  I.VerifyToken(')');
  return V;
}

// The GUID text of UUID(...) and its kin as 16 bytes, in the byte order of the keyword.
TBytes TtxJsonReader::ParseGuid(std::string_view AKeyword) {
  TImpl& I = *FImpl;
  I.VerifyToken('(');
  std::string Text = I.PopString();
  I.VerifyToken(')');
  std::string Hex;
  for (char C : Text)
    if (C != '{' && C != '}' && C != '-') Hex += C;
  TBytes B = txParseHexString(Hex);
  if (B.size() != 16) I.ParseError("Invalid GUID value");
  if (AKeyword == "CSUUID" || AKeyword == "CSGUID") {
    txReverseBytes(B, 0, 4);
    txReverseBytes(B, 4, 2);
    txReverseBytes(B, 6, 2);
  } else if (AKeyword == "JUUID" || AKeyword == "JGUID") {
    txReverseBytes(B, 0, 8);
    txReverseBytes(B, 8, 8);
  }
  return B;
}

// The arguments of new Date(...): none (now), milliseconds, or 3 to 7 calendar fields.
std::int64_t TtxJsonReader::ParseNewDate() {
  TImpl& I = *FImpl;
  I.VerifyToken('(');
  const TToken& First = I.PopToken();
  if (First.Type == TTokenType::RightParen) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  if (First.Type == TTokenType::String) I.ParseError("JavaScript date/time strings are not supported");
  if (First.Type != TTokenType::Int32 && First.Type != TTokenType::Int64) I.ParseError("Invalid date value");
  std::int64_t Args[7] = {First.Int};
  int Count = 1;
  for (;;) {
    const TToken& T = I.PopToken();
    if (T.Type == TTokenType::RightParen) break;
    if (T.Type != TTokenType::Comma) I.ParseError("Comma (\",\") expected");
    const TToken& A = I.PopToken();
    if (A.Type != TTokenType::Int32 && A.Type != TTokenType::Int64) I.ParseError("Integer value expected");
    if (Count == 7) I.ParseError("Invalid date value");
    Args[Count++] = A.Int;
  }
  if (Count == 1) return Args[0];
  if (Count == 2) I.ParseError("Invalid date value");
  auto Field = [&](int AIndex, std::int64_t AAdd) {
    const std::int64_t V = Args[AIndex] + AAdd;
    if (V < std::numeric_limits<int>::min() || V > std::numeric_limits<int>::max())
      throw plat::EArgumentOutOfRangeException("Argument out of range");
    return static_cast<int>(V);
  };
  const TDateTime D = txEncodeDateTime(Field(0, 0), Field(1, 1), Field(2, 0), Field(3, 0), Field(4, 0),
                                       Field(5, 0), Field(6, 0));
  return txDateTimeToMillisecondsSinceEpoch(D, true);
}

// A keyword: a literal or a shell constructor with its arguments.
TtxBsonType TtxJsonReader::ParseKeyword(std::string_view AWord) {
  TImpl& I = *FImpl;
  auto& V = I.FValue;
  if (AWord == "true" || AWord == "false") {
    V.Byte = AWord == "true";
    return TtxBsonType::Boolean;
  }
  if (AWord == "null") return TtxBsonType::Null;
  if (AWord == "undefined") return TtxBsonType::Undefined;
  if (AWord == "MaxKey") return TtxBsonType::MaxKey;
  if (AWord == "MinKey") return TtxBsonType::MinKey;
  if (AWord == "NaN" || AWord == "Infinity") {
    V.Dbl =
        AWord == "NaN" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    return TtxBsonType::Double;
  }
  if (AWord == "new") {
    const TToken& T = I.PopToken();
    if (T.Type != TTokenType::UnquotedString) I.ParseError("String value expected");
    const std::string_view Word = T.Str;  // refers to the text itself
    if (Word == "Date") {
      V.Int = ParseNewDate();
      return TtxBsonType::DateTime;
    }
    static constexpr std::string_view kNewForms[] = {
        "BinData", "HexData", "CSUUID",  "CSGUID",    "GUID",       "JUUID",    "JGUID",    "PYUUID",
        "PYGUID",  "UUID",    "ISODate", "NumberInt", "NumberLong", "ObjectId", "Timestamp"};
    for (std::string_view Form : kNewForms)
      if (Word == Form) return ParseKeyword(Word);
    I.ParseError("Invalid \"new\" statement");
  }
  if (AWord == "BinData" || AWord == "HexData") {
    I.VerifyToken('(');
    V.Byte = static_cast<std::uint8_t>(I.PopInt32());
    I.VerifyToken(',');
    const std::string Text = I.PopString();
    I.VerifyToken(')');
    V.Bytes = AWord == "BinData" ? txBase64Decode(Text) : txParseHexString(Text);
    return TtxBsonType::Binary;
  }
  if (AWord == "UUID" || AWord == "GUID") {
    V.Bytes = ParseGuid(AWord);
    V.Byte = static_cast<std::uint8_t>(TtxBsonBinarySubType::UuidStandard);
    return TtxBsonType::Binary;
  }
  if (AWord == "CSUUID" || AWord == "CSGUID" || AWord == "JUUID" || AWord == "JGUID" || AWord == "PYUUID" ||
      AWord == "PYGUID") {
    V.Bytes = ParseGuid(AWord);
    V.Byte = static_cast<std::uint8_t>(TtxBsonBinarySubType::UuidLegacy);
    return TtxBsonType::Binary;
  }
  if (AWord == "ISODate") {
    I.VerifyToken('(');
    const std::string Text = I.PopString();
    I.VerifyToken(')');
    if (!ParseIso8601(Text, V.Int)) I.ParseError("Invalid date value");
    return TtxBsonType::DateTime;
  }
  if (AWord == "Date") {
    I.VerifyToken('(');
    I.VerifyToken(')');
    V.SetText(JavaScriptDateText());
    return TtxBsonType::String;
  }
  if (AWord == "Number" || AWord == "NumberInt") {
    I.VerifyToken('(');
    V.Int = I.PopInt64OrString(true);
    I.VerifyToken(')');
    return TtxBsonType::Int32;
  }
  if (AWord == "NumberLong") {
    V.Int = ParseNumberLong();
    return TtxBsonType::Int64;
  }
  if (AWord == "ObjectId") {
    I.VerifyToken('(');
    V.Oid = TtxObjectId(I.PopString());
    I.VerifyToken(')');
    return TtxBsonType::ObjectId;
  }
  if (AWord == "RegExp") {
    I.VerifyToken('(');
    std::string Pattern = I.PopString();
    V.Options.clear();
    const TToken& T = I.PopToken();
    if (T.Type == TTokenType::Comma) {
      V.Options = I.PopString();
      I.VerifyToken(')');
    } else if (T.Type != TTokenType::RightParen) {
      I.ParseError("Expected token with value \")\" but got \"" + std::string(T.Lexeme()) + "\"");
    }
    V.SetText(std::move(Pattern));
    V.Byte = 1;
    return TtxBsonType::RegularExpression;
  }
  if (AWord == "Timestamp") {
    I.VerifyToken('(');
    const std::int32_t Seconds = I.PopInt32();
    I.VerifyToken(',');
    const std::int32_t Increment = I.PopInt32();
    I.VerifyToken(')');
    V.Int = TimestampValue(Seconds, Increment);
    return TtxBsonType::Timestamp;
  }
  I.ParseError("Invalid extended JSON");
}

std::string TtxJsonReader::ReadName() {
  if (FState == TtxBsonReaderState::Type) ReadBsonType();
  if (FState != TtxBsonReaderState::Name) FImpl->ParseError("Double quotes (\") expected");
  FState = TtxBsonReaderState::Value;
  return FCurrentName;
}

std::string TtxJsonReader::TakeName() {
  if (FState == TtxBsonReaderState::Type) ReadBsonType();
  if (FState != TtxBsonReaderState::Name) FImpl->ParseError("Double quotes (\") expected");
  FState = TtxBsonReaderState::Value;
  return std::move(FCurrentName);
}

void TtxJsonReader::SkipName() {
  if (FState != TtxBsonReaderState::Name) FImpl->ParseError("Double quotes (\") expected");
  FState = TtxBsonReaderState::Value;
}

void TtxJsonReader::FinishValue() {
  switch (FImpl->Context()) {
    case TtxBsonContextType::TopLevel:
      FState = TtxBsonReaderState::Initial;
      break;
    case TtxBsonContextType::Document:
    case TtxBsonContextType::Array:
      FState = TtxBsonReaderState::Type;
      break;
    default:
      RaiseStateError();
  }
}

void TtxJsonReader::SkipValue() {
  if (FState != TtxBsonReaderState::Value)
    FImpl->ParseError("Cannot read Bson/Json element in current state");
  switch (FCurrentBsonType) {
    case TtxBsonType::Document:
      ReadStartDocument();
      while (ReadBsonType() != TtxBsonType::EndOfDocument) {
        SkipName();
        SkipValue();
      }
      ReadEndDocument();
      break;
    case TtxBsonType::Array:
      ReadStartArray();
      while (ReadBsonType() != TtxBsonType::EndOfDocument) SkipValue();
      ReadEndArray();
      break;
    case TtxBsonType::JavaScriptWithScope:
      ReadJavaScriptWithScope();
      ReadBsonType();
      SkipValue();
      break;
    case TtxBsonType::EndOfDocument:
      break;
    default:
      FinishValue();
      break;
  }
}

bool TtxJsonReader::ReadBoolean() {
  VerifyBsonType(TtxBsonType::Boolean);
  FinishValue();
  return FImpl->FValue.Byte != 0;
}

std::int32_t TtxJsonReader::ReadInt32() {
  VerifyBsonType(TtxBsonType::Int32);
  FinishValue();
  return static_cast<std::int32_t>(FImpl->FValue.Int);
}

std::int64_t TtxJsonReader::ReadInt64() {
  VerifyBsonType(TtxBsonType::Int64);
  FinishValue();
  return FImpl->FValue.Int;
}

double TtxJsonReader::ReadDouble() {
  VerifyBsonType(TtxBsonType::Double);
  FinishValue();
  return FImpl->FValue.Dbl;
}

std::string TtxJsonReader::ReadString() {
  return std::string(ReadStringView());
}

std::string_view TtxJsonReader::ReadStringView() {
  VerifyBsonType(TtxBsonType::String);
  FinishValue();
  return FImpl->FValue.Str;
}

std::int64_t TtxJsonReader::ReadDateTime() {
  VerifyBsonType(TtxBsonType::DateTime);
  FinishValue();
  return FImpl->FValue.Int;
}

std::int64_t TtxJsonReader::ReadTimestamp() {
  VerifyBsonType(TtxBsonType::Timestamp);
  FinishValue();
  return FImpl->FValue.Int;
}

TtxObjectId TtxJsonReader::ReadObjectId() {
  VerifyBsonType(TtxBsonType::ObjectId);
  FinishValue();
  return FImpl->FValue.Oid;
}

TtxBsonBinaryData TtxJsonReader::ReadBinaryData() {
  VerifyBsonType(TtxBsonType::Binary);
  FinishValue();
  return TtxBsonBinaryData::Create(FImpl->FValue.Bytes,
                                   static_cast<TtxBsonBinarySubType>(FImpl->FValue.Byte));
}

TBytes TtxJsonReader::ReadBytes() {
  VerifyBsonType(TtxBsonType::Binary);
  const auto SubType = static_cast<TtxBsonBinarySubType>(FImpl->FValue.Byte);
  if (SubType != TtxBsonBinarySubType::Binary && SubType != TtxBsonBinarySubType::OldBinary)
    FImpl->ParseError("Invalid binary type");
  FinishValue();
  return FImpl->FValue.Bytes;
}

std::string TtxJsonReader::ReadJavaScript() {
  VerifyBsonType(TtxBsonType::JavaScript);
  FinishValue();
  return std::string(FImpl->FValue.Str);
}

std::string TtxJsonReader::ReadJavaScriptWithScope() {
  VerifyBsonType(TtxBsonType::JavaScriptWithScope);
  FImpl->PushContext(TtxBsonContextType::JavaScriptWithScope);
  FState = TtxBsonReaderState::ScopeDocument;
  return std::string(FImpl->FValue.Str);
}

void TtxJsonReader::ReadNull() {
  VerifyBsonType(TtxBsonType::Null);
  FinishValue();
}

void TtxJsonReader::ReadUndefined() {
  VerifyBsonType(TtxBsonType::Undefined);
  FinishValue();
}

void TtxJsonReader::ReadMaxKey() {
  VerifyBsonType(TtxBsonType::MaxKey);
  FinishValue();
}

void TtxJsonReader::ReadMinKey() {
  VerifyBsonType(TtxBsonType::MinKey);
  FinishValue();
}

std::string TtxJsonReader::ReadSymbol() {
  VerifyBsonType(TtxBsonType::Symbol);
  FinishValue();
  return std::string(FImpl->FValue.Str);
}

TtxBsonRegularExpression TtxJsonReader::ReadRegularExpression() {
  VerifyBsonType(TtxBsonType::RegularExpression);
  FinishValue();
  const auto& V = FImpl->FValue;
  if (V.Byte == 1) return TtxBsonRegularExpression::Create(std::string(V.Str), V.Options);
  return TtxBsonRegularExpression::Create(V.Str);
}

void TtxJsonReader::ReadStartArray() {
  VerifyBsonType(TtxBsonType::Array);
  FImpl->PushContext(TtxBsonContextType::Array);
  FState = TtxBsonReaderState::Type;
}

void TtxJsonReader::ReadStartDocument() {
  VerifyBsonType(TtxBsonType::Document);
  FImpl->PushContext(TtxBsonContextType::Document);
  FState = TtxBsonReaderState::Type;
}

// After a container's end: the state by the context now on top, and a comma after the
// container consumed.
void TtxJsonReader::AfterContainer() {
  TImpl& I = *FImpl;
  switch (I.Context()) {
    case TtxBsonContextType::TopLevel:
      FState = TtxBsonReaderState::Initial;
      break;
    case TtxBsonContextType::Document:
    case TtxBsonContextType::Array: {
      FState = TtxBsonReaderState::Type;
      const TToken& Next = I.PopToken();
      if (Next.Type != TTokenType::Comma) I.PushToken(Next);
      break;
    }
    default:
      RaiseStateError();
  }
}

void TtxJsonReader::ReadEndArray() {
  TImpl& I = *FImpl;
  if (I.Context() != TtxBsonContextType::Array) I.ParseError("Close bracket (\"]\") expected");
  if (FState == TtxBsonReaderState::Type) ReadBsonType();
  if (FState != TtxBsonReaderState::EndOfArray) I.ParseError("Close bracket (\"]\") expected");
  I.FContexts.pop_back();
  AfterContainer();
}

void TtxJsonReader::ReadEndDocument() {
  TImpl& I = *FImpl;
  if (I.Context() != TtxBsonContextType::Document && I.Context() != TtxBsonContextType::ScopeDocument)
    I.ParseError("Curly close brace (\"}\") expected");
  if (FState == TtxBsonReaderState::Type) ReadBsonType();
  if (FState != TtxBsonReaderState::EndOfDocument) I.ParseError("Curly close brace (\"}\") expected");
  I.FContexts.pop_back();
  if (I.Context() == TtxBsonContextType::JavaScriptWithScope) {
    I.FContexts.pop_back();
    I.VerifyToken('}');
  }
  AfterContainer();
}

// --- Entry points --------------------------------------------------------------------

TtxBsonValue TtxBsonValue::Parse(std::string_view AJson) {
  if (TValue* V = ParsePlainJson(AJson, false)) return Adopt(V);
  TtxJsonReader Reader(AJson);
  return Reader.ReadValue();
}

bool TtxBsonValue::TryParse(std::string_view AJson, TtxBsonValue& AValue) noexcept {
  try {
    AValue = Parse(AJson);
    return true;
  } catch (...) {
    AValue.SetNil();
    return false;
  }
}

TtxBsonValue TtxBsonValue::LoadFromJsonFile(const std::string& AFileName) {
  std::string Text = ReadTextFile(AFileName);
  if (TValue* V = ParsePlainJson(Text, false)) return Adopt(V);
  return TtxJsonReader(std::move(Text)).ReadValue();
}

TtxBsonValue TtxBsonValue::LoadFromJsonStream(std::istream& AStream) {
  std::string Text = DecodeText(ReadAll(AStream));
  if (TValue* V = ParsePlainJson(Text, false)) return Adopt(V);
  return TtxJsonReader(std::move(Text)).ReadValue();
}

TtxBsonDocument TtxBsonDocument::Parse(std::string_view AJson) {
  if (TValue* V = ParsePlainJson(AJson, true)) return Adopt(static_cast<TValueDocument*>(V));
  TtxJsonReader Reader(AJson);
  return Reader.ReadDocument();
}

bool TtxBsonDocument::TryParse(std::string_view AJson, TtxBsonDocument& ADocument) noexcept {
  try {
    ADocument = Parse(AJson);
    return true;
  } catch (...) {
    ADocument.SetNil();
    return false;
  }
}

TtxBsonDocument TtxBsonDocument::LoadFromJsonFile(const std::string& AFileName) {
  std::string Text = ReadTextFile(AFileName);
  if (TValue* V = ParsePlainJson(Text, true)) return Adopt(static_cast<TValueDocument*>(V));
  return TtxJsonReader(std::move(Text)).ReadDocument();
}

TtxBsonDocument TtxBsonDocument::LoadFromJsonStream(std::istream& AStream) {
  std::string Text = DecodeText(ReadAll(AStream));
  if (TValue* V = ParsePlainJson(Text, true)) return Adopt(static_cast<TValueDocument*>(V));
  return TtxJsonReader(std::move(Text)).ReadDocument();
}

}  // namespace tx
