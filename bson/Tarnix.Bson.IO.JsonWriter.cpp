// The writer base and the JSON writer, and the JSON entry points of values.
//
// Text of each kind (strict / shell):
//   Int64       5 / NumberLong(5), NumberLong("5000000000") beyond 32 bits
//   DateTime    { "$date" : ms } / ISODate("1970-01-01T00:00:00.001Z"), new Date(ms) outside years 1..9999
//   Timestamp   { "$timestamp" : { "t" : t, "i" : i } } / Timestamp(t, i)
//   ObjectId    { "$oid" : "hex" } / ObjectId("hex")
//   Binary      { "$binary" : "base64", "$type" : "xx" } / CSUUID("..."), UUID("..."), new BinData(t,
//   "base64") Regex       { "$regex" : "p", "$options" : "o" } / /p/o Undefined, MaxKey, MinKey   {
//   "$undefined" : true }, { "$maxKey" : 1 }, { "$minKey" : 1 } / bare words JavaScript, Symbol          {
//   "$code" : "..." }, { "$symbol" : "..." } in both modes
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>
#include <ostream>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/internal/Tarnix.Bson.Words.h"
#include "foundation/Tarnix.BinaryCoding.h"
#include "platform/Exceptions.h"

namespace tx {

using namespace bson_detail;

namespace {

constexpr const char* kModule = "Tarnix.Bson.IO";

// 0: written as it is; 1: a short escape or \u00XX; 2: the first byte of a non-ASCII
// character.
constexpr auto kEscapeClass = [] {
  std::array<std::uint8_t, 256> T{};
  for (int C = 0; C < 32; ++C) T[C] = 1;
  T['"'] = 1;
  T['\\'] = 1;
  for (int C = 128; C < 256; ++C) T[C] = 2;
  return T;
}();

// The text of a byte within a string: itself, or a two-character escape; Length 0 for
// a control character without one (\u00XX) or a byte beyond ASCII.
struct TByteText {
  char Text[2];
  std::uint8_t Length;
};
constexpr auto kByteText = [] {
  std::array<TByteText, 256> T{};
  for (int C = 32; C < 128; ++C) T[C] = {{static_cast<char>(C), 0}, 1};
  const auto Escape = [&T](char AChar, char ALetter) {
    T[static_cast<unsigned char>(AChar)] = {{'\\', ALetter}, 2};
  };
  Escape('"', '"');
  Escape('\\', '\\');
  Escape('\b', 'b');
  Escape('\t', 't');
  Escape('\n', 'n');
  Escape('\f', 'f');
  Escape('\r', 'r');
  return T;
}();

// Whether one of the 8 bytes at AText needs an escape: a control character, a quote, a
// backslash or a byte above 127.
bool NeedsEscape8(const unsigned char* AText) {
  using bson_detail::kHigh, bson_detail::kOnes, bson_detail::HasZeroByte;
  const std::uint64_t W = bson_detail::Load8(AText);
  return ((W | (W - kOnes * 0x20)) & kHigh) != 0 || HasZeroByte(W ^ (kOnes * '"')) ||
         HasZeroByte(W ^ (kOnes * '\\'));
}

// Copies to AOut the longest start of AText that needs no escape (text as it usually
// is: all of it) while scanning it; answers its length.
size_t CopyPlain(char* AOut, std::string_view AText) {
  const size_t N = AText.size();
  const auto* S = reinterpret_cast<const unsigned char*>(AText.data());
  size_t I = 0;
  while (N - I >= 8 && !NeedsEscape8(S + I)) {
    std::memcpy(AOut + I, S + I, 8);
    I += 8;
  }
  while (I < N && kEscapeClass[S[I]] == 0) {
    AOut[I] = static_cast<char>(S[I]);
    ++I;
  }
  return I;
}

}  // namespace

namespace {

void UnitEscape(char* AOut, std::uint32_t AUnit) {
  AOut[0] = '\\';
  AOut[1] = 'u';
  AOut[2] = HEX_CHARS[(AUnit >> 12) & 15];
  AOut[3] = HEX_CHARS[(AUnit >> 8) & 15];
  AOut[4] = HEX_CHARS[(AUnit >> 4) & 15];
  AOut[5] = HEX_CHARS[AUnit & 15];
}

// The GUID text of 16 bytes: sub-type 3 reads the first three fields least significant
// byte first, sub-type 4 most significant first.
std::string GuidText(const TBytes& ABytes, bool ALegacy) {
  if (ABytes.size() != 16) throw plat::EArgumentOutOfRangeException("Argument out of range");
  std::array<std::uint8_t, 16> B;
  std::copy(ABytes.begin(), ABytes.end(), B.begin());
  if (ALegacy) {
    std::swap(B[0], B[3]);
    std::swap(B[1], B[2]);
    std::swap(B[4], B[5]);
    std::swap(B[6], B[7]);
  }
  return txToGuidString(B);
}

}  // namespace

namespace {

constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Doubles with few significant digits (prices, coordinates, 0.1): the shortest digits
// found with exact double arithmetic, without the general shortest-digits algorithm.
//
// At k decimals the candidate is c = round(|v| * 10^k); it stands for |v| when c / 10^k,
// an exact quotient correctly rounded, gives |v| back. While |v| * 10^k stays below 2^44,
// the numbers that read back to |v| lie within 2^-8 of |v| * 10^k, so at most one
// candidate per k qualifies, it is the nearest one, and one that qualifies at k does at
// every larger k: the smallest such k gives the shortest digits, the very digits of the
// general algorithm. Answers 0 when the value is not such a double or its text would
// take an exponent; else the length written.
size_t FormatShortDouble(double AValue, char* ABuffer) noexcept {
  constexpr double kLimit = 0x1p44;
  const double A = std::fabs(AValue);
  if (!(A >= 1e-5 && A < kLimit)) return 0;
  // The most decimals that keep the product below the limit. The binary exponent gives
  // floor(log10(A)) or one less, so Top starts at most one too high.
  const int Exp2 = static_cast<int>(std::bit_cast<std::uint64_t>(A) >> 52) - 1023;
  int Top = 13 - ((Exp2 * 1233) >> 12);
  if (Top > 22) Top = 22;
  while (Top >= 0 && A * kExactPowersOfTen[Top] >= kLimit) --Top;
  if (Top < 0) return 0;
  const auto Candidate = [A](int AK, double& AC) {
    const double P = A * kExactPowersOfTen[AK];
    AC = (P + 0x1p52) - 0x1p52;  // P rounded to an integer, exact below 2^51
    // Within 1.5 units in the last place of P of an integer, or no candidate at all.
    return std::fabs(P - AC) <= P * 0x1p-50 && AC / kExactPowersOfTen[AK] == A;
  };
  // Whole numbers first; then the most decimals tell in one try whether any will do
  // (doubles of 16 or 17 digits, the common case of computed values, stop there), and the
  // fewest that will do come next.
  double C;
  int K = 0;
  if (!Candidate(0, C)) {
    if (Top == 0 || !Candidate(Top, C)) return 0;
    K = 1;
    while (!Candidate(K, C)) ++K;
  }
  char Digits[24];
  const auto N = static_cast<int>(
      std::to_chars(Digits, Digits + sizeof(Digits), static_cast<std::uint64_t>(C)).ptr - Digits);
  const int Exp = N - 1 - K;  // the decimal exponent of the leading digit
  if (Exp < -5) return 0;
  char* Out = ABuffer;
  if (AValue < 0) *Out++ = '-';
  if (K == 0) {
    std::memcpy(Out, Digits, static_cast<size_t>(N));
    Out += N;
    *Out++ = '.';
    *Out++ = '0';
  } else if (Exp >= 0) {
    std::memcpy(Out, Digits, static_cast<size_t>(Exp + 1));
    Out += Exp + 1;
    *Out++ = '.';
    std::memcpy(Out, Digits + Exp + 1, static_cast<size_t>(K));
    Out += K;
  } else {
    *Out++ = '0';
    *Out++ = '.';
    for (int I = -1; I > Exp; --I) *Out++ = '0';
    std::memcpy(Out, Digits, static_cast<size_t>(N));
    Out += N;
  }
  return static_cast<size_t>(Out - ABuffer);
}

}  // namespace

size_t txFormatJsonDouble(double AValue, char* ABuffer) noexcept {
  if (std::isnan(AValue)) {
    std::memcpy(ABuffer, "NaN", 3);
    return 3;
  }
  if (std::isinf(AValue)) {
    if (AValue > 0) {
      std::memcpy(ABuffer, "Infinity", 8);
      return 8;
    }
    std::memcpy(ABuffer, "-Infinity", 9);
    return 9;
  }
  if (const size_t N = FormatShortDouble(AValue, ABuffer)) return N;
  // The shortest round-trip digits ("d.ddde-XX"), then laid out like the general format,
  // in slices rather than a character at a time.
  char Sci[40];
  const char* const SciEnd = std::to_chars(Sci, Sci + sizeof(Sci), AValue, std::chars_format::scientific).ptr;
  const char* P = Sci;
  char* Out = ABuffer;
  if (*P == '-') *Out++ = *P++;
  const char Lead = *P;
  // The exponent has two or three digits and a sign.
  const char* const E = SciEnd[-4] == 'e' ? SciEnd - 4 : SciEnd - 5;
  // The digits after the leading one ("ddd" of "d.ddd"), maybe none.
  const char* const Rest = E - P > 1 ? P + 2 : E;
  const int NRest = static_cast<int>(E - Rest);
  int Exp = 0;
  for (const char* X = E + 2; X < SciEnd; ++X) Exp = Exp * 10 + (*X - '0');
  if (E[1] == '-') Exp = -Exp;
  if (Exp >= -5 && Exp < 15) {
    if (Exp < 0) {
      std::memcpy(Out, "0.00000", static_cast<size_t>(1 - Exp));  // "0." and -Exp-1 zeros
      Out += 1 - Exp;
      *Out++ = Lead;
      std::memcpy(Out, Rest, static_cast<size_t>(NRest));
      Out += NRest;
    } else {
      *Out++ = Lead;
      if (NRest > Exp) {
        std::memcpy(Out, Rest, static_cast<size_t>(Exp));
        Out += Exp;
        *Out++ = '.';
        std::memcpy(Out, Rest + Exp, static_cast<size_t>(NRest - Exp));
        Out += NRest - Exp;
      } else {
        std::memcpy(Out, Rest, static_cast<size_t>(NRest));
        Out += NRest;
        std::memset(Out, '0', static_cast<size_t>(Exp - NRest));
        Out += Exp - NRest;
        *Out++ = '.';
        *Out++ = '0';
      }
    }
  } else {
    *Out++ = Lead;
    if (NRest > 0) {
      *Out++ = '.';
      std::memcpy(Out, Rest, static_cast<size_t>(NRest));
      Out += NRest;
    }
    *Out++ = 'E';
    Out = std::to_chars(Out, Out + 8, Exp).ptr;
  }
  return static_cast<size_t>(Out - ABuffer);
}

// --- TtxBsonBaseWriter ---------------------------------------------------------------

void TtxBsonBaseWriter::RaiseStateError() {
  throw plat::EInvalidOperation("Cannot write Bson/Json element in current state");
}

void TtxBsonBaseWriter::WriteName(std::string_view AName) {
  if (FState != TtxBsonWriterState::Name) RaiseStateError();
  FNameStore.assign(AName.data(), AName.size());
  FName = FNameStore;
  FState = TtxBsonWriterState::Value;
}

void TtxBsonBaseWriter::WriteNameView(std::string_view AName) {
  if (FState != TtxBsonWriterState::Name) RaiseStateError();
  FName = AName;
  FState = TtxBsonWriterState::Value;
}

void TtxBsonBaseWriter::WriteBytes(const TBytes& ABytes) {
  WriteBinaryData(TtxBsonBinaryData::Create(ABytes, TtxBsonBinarySubType::Binary));
}

void TtxBsonBaseWriter::WriteValue(const TtxBsonValue& AValue) {
  if (AValue.IsNil()) throw plat::EArgumentNilException("Argument must not be nil");
  DoWriteValue(AValue.Impl());
}

void TtxBsonBaseWriter::DoWriteValue(const TValue* AValue) {
  Walk(*this, AValue);
}

// Depth-first, with the open containers on a stack of its own.
template <class TWriter>
void TtxBsonBaseWriter::Walk(TWriter& W, const TValue* AValue) {
  // Open containers with the position of their next child.
  struct TFrame {
    const TValue* Container;
    std::int32_t Index;
  };
  std::vector<TFrame> Stack;
  const TValue* V = AValue;
  for (;;) {
    switch (V->GetBsonType()) {
      case TtxBsonType::Double:
        W.WriteDouble(DoubleOf(V));
        break;
      case TtxBsonType::String:
        W.WriteString(StringText(V));
        break;
      case TtxBsonType::Boolean:
        W.WriteBoolean(BooleanOf(V));
        break;
      case TtxBsonType::Int32:
        W.WriteInt32(Int32Of(V));
        break;
      case TtxBsonType::Int64:
        W.WriteInt64(Int64Of(V));
        break;
      case TtxBsonType::ObjectId:
        W.WriteObjectId(ObjectIdOf(V));
        break;
      case TtxBsonType::Null:
        W.WriteNull();
        break;
      case TtxBsonType::Undefined:
        W.WriteUndefined();
        break;
      case TtxBsonType::MaxKey:
        W.WriteMaxKey();
        break;
      case TtxBsonType::MinKey:
        W.WriteMinKey();
        break;
      case TtxBsonType::DateTime:
        W.WriteDateTime(static_cast<const TValueDateTime*>(V)->FMilliseconds);
        break;
      case TtxBsonType::Timestamp:
        W.WriteTimestamp(static_cast<const TValueTimestamp*>(V)->FValue);
        break;
      case TtxBsonType::Symbol:
        W.WriteSymbol(static_cast<const TValueSymbol*>(V)->FName);
        break;
      case TtxBsonType::JavaScript:
        W.WriteJavaScript(static_cast<const TValueJavaScript*>(V)->FCode);
        break;
      case TtxBsonType::Binary:
        W.WriteBinaryData(TtxBsonBinaryData(TtxBsonValue::Share(const_cast<TValue*>(V))));
        break;
      case TtxBsonType::RegularExpression:
        W.WriteRegularExpression(TtxBsonRegularExpression(TtxBsonValue::Share(const_cast<TValue*>(V))));
        break;
      case TtxBsonType::Document:
        W.WriteStartDocument();
        Stack.push_back({V, 0});
        break;
      case TtxBsonType::Array:
        W.WriteStartArray();
        Stack.push_back({V, 0});
        break;
      case TtxBsonType::JavaScriptWithScope: {
        const auto* J = static_cast<const TValueJavaScriptWithScope*>(V);
        W.WriteJavaScriptWithScope(J->FCode);
        // The scope's end closes the whole value.
        W.WriteStartDocument();
        Stack.push_back({J->FScope.Impl(), 0});
        break;
      }
      default:
        plat::AssertionFailed(kModule);
    }
    // The next value to write, closing finished containers on the way.
    for (;;) {
      if (Stack.empty()) return;
      TFrame& F = Stack.back();
      if (F.Container->GetBsonType() == TtxBsonType::Document) {
        const auto* D = static_cast<const TValueDocument*>(F.Container);
        if (F.Index < D->Count()) {
          const TtxBsonElement& E = D->Element(F.Index++);
          W.WriteNameView(E.Name);  // the element outlives the write of its value
          V = E.Value.Impl();
          break;
        }
        Stack.pop_back();
        W.WriteEndDocument();
      } else {
        const auto* A = static_cast<const TValueArray*>(F.Container);
        if (F.Index < A->Count()) {
          V = A->FItems[static_cast<size_t>(F.Index++)].Impl();
          break;
        }
        Stack.pop_back();
        W.WriteEndArray();
      }
    }
  }
}

void TtxBsonBaseWriter::WriteBinaryData(std::string_view AName, const TtxBsonBinaryData& AValue) {
  WriteName(AName);
  WriteBinaryData(AValue);
}
void TtxBsonBaseWriter::WriteRegularExpression(std::string_view AName,
                                               const TtxBsonRegularExpression& AValue) {
  WriteName(AName);
  WriteRegularExpression(AValue);
}
void TtxBsonBaseWriter::WriteBoolean(std::string_view AName, bool AValue) {
  WriteName(AName);
  WriteBoolean(AValue);
}
void TtxBsonBaseWriter::WriteInt32(std::string_view AName, std::int32_t AValue) {
  WriteName(AName);
  WriteInt32(AValue);
}
void TtxBsonBaseWriter::WriteInt64(std::string_view AName, std::int64_t AValue) {
  WriteName(AName);
  WriteInt64(AValue);
}
void TtxBsonBaseWriter::WriteDouble(std::string_view AName, double AValue) {
  WriteName(AName);
  WriteDouble(AValue);
}
void TtxBsonBaseWriter::WriteString(std::string_view AName, std::string_view AValue) {
  WriteName(AName);
  WriteString(AValue);
}
void TtxBsonBaseWriter::WriteDateTime(std::string_view AName, std::int64_t AMillisecondsSinceEpoch) {
  WriteName(AName);
  WriteDateTime(AMillisecondsSinceEpoch);
}
void TtxBsonBaseWriter::WriteBytes(std::string_view AName, const TBytes& ABytes) {
  WriteName(AName);
  WriteBytes(ABytes);
}
void TtxBsonBaseWriter::WriteTimestamp(std::string_view AName, std::int64_t AValue) {
  WriteName(AName);
  WriteTimestamp(AValue);
}
void TtxBsonBaseWriter::WriteObjectId(std::string_view AName, const TtxObjectId& AValue) {
  WriteName(AName);
  WriteObjectId(AValue);
}
void TtxBsonBaseWriter::WriteJavaScript(std::string_view AName, std::string_view ACode) {
  WriteName(AName);
  WriteJavaScript(ACode);
}
void TtxBsonBaseWriter::WriteJavaScriptWithScope(std::string_view AName, std::string_view ACode) {
  WriteName(AName);
  WriteJavaScriptWithScope(ACode);
}
void TtxBsonBaseWriter::WriteNull(std::string_view AName) {
  WriteName(AName);
  WriteNull();
}
void TtxBsonBaseWriter::WriteUndefined(std::string_view AName) {
  WriteName(AName);
  WriteUndefined();
}
void TtxBsonBaseWriter::WriteMaxKey(std::string_view AName) {
  WriteName(AName);
  WriteMaxKey();
}
void TtxBsonBaseWriter::WriteMinKey(std::string_view AName) {
  WriteName(AName);
  WriteMinKey();
}
void TtxBsonBaseWriter::WriteSymbol(std::string_view AName, std::string_view AValue) {
  WriteName(AName);
  WriteSymbol(AValue);
}
void TtxBsonBaseWriter::WriteStartArray(std::string_view AName) {
  WriteName(AName);
  WriteStartArray();
}
void TtxBsonBaseWriter::WriteStartDocument(std::string_view AName) {
  WriteName(AName);
  WriteStartDocument();
}

// --- TtxJsonWriter -------------------------------------------------------------------

void TtxJsonWriter::DoWriteValue(const TValue* AValue) {
  const TtxBsonType Type = AValue->GetBsonType();
  if (FSettings.PrettyPrint() || (Type != TtxBsonType::Document && Type != TtxBsonType::Array))
    return Walk(*this, AValue);
  WriteCompactTree(AValue);
}

// The walk of Walk in compact text with the separators and the common kinds written in
// line. The writer's contexts and state change as the operations would change them, and
// the other kinds go through their operations, so the text is the same to the byte.
void TtxJsonWriter::WriteCompactTree(const TValue* AContainer) {
  struct TFrame {
    const TValue* Container;
    std::int32_t Index;
  };
  std::vector<TFrame> Stack;
  // The container itself goes through the operations, for their state checks.
  if (AContainer->GetBsonType() == TtxBsonType::Document)
    WriteStartDocument();
  else
    WriteStartArray();
  Stack.push_back({AContainer, 0});
  const bool Shell = FSettings.OutputMode() == TtxJsonOutputMode::Shell;
  while (!Stack.empty()) {
    TFrame& F = Stack.back();
    TContext& C = FContextStack.back();
    const TValue* V;
    std::string_view Name;
    const bool InDocument = F.Container->GetBsonType() == TtxBsonType::Document;
    if (InDocument) {
      const auto* D = static_cast<const TValueDocument*>(F.Container);
      if (F.Index == D->Count()) {
        Stack.pop_back();
        if (C.FContextType == TtxBsonContextType::ScopeDocument) {
          FState = TtxBsonWriterState::Name;
          WriteEndDocument();
        } else {
          AppendLiteral(" }");
          FContextStack.pop_back();
        }
        continue;
      }
      const TtxBsonElement& E = D->Element(F.Index++);
      Name = E.Name;
      V = E.Value.Impl();
    } else {
      const auto* A = static_cast<const TValueArray*>(F.Container);
      if (F.Index == A->Count()) {
        Stack.pop_back();
        Append(']');
        FContextStack.pop_back();
        continue;
      }
      V = A->FItems[static_cast<size_t>(F.Index++)].Impl();
    }
    const TtxBsonType Type = V->GetBsonType();
    const bool InLine = Type == TtxBsonType::Double || Type == TtxBsonType::String ||
                        Type == TtxBsonType::Int32 || Type == TtxBsonType::Boolean ||
                        Type == TtxBsonType::Null || Type == TtxBsonType::Document ||
                        Type == TtxBsonType::Array || (Type == TtxBsonType::Int64 && !Shell);
    if (!InLine) {
      // Through the operation, which writes its own separator.
      FState = TtxBsonWriterState::Value;
      FName = Name;
      switch (Type) {
        case TtxBsonType::Int64:
          WriteInt64(Int64Of(V));
          break;
        case TtxBsonType::ObjectId:
          WriteObjectId(ObjectIdOf(V));
          break;
        case TtxBsonType::Undefined:
          WriteUndefined();
          break;
        case TtxBsonType::MaxKey:
          WriteMaxKey();
          break;
        case TtxBsonType::MinKey:
          WriteMinKey();
          break;
        case TtxBsonType::DateTime:
          WriteDateTime(static_cast<const TValueDateTime*>(V)->FMilliseconds);
          break;
        case TtxBsonType::Timestamp:
          WriteTimestamp(static_cast<const TValueTimestamp*>(V)->FValue);
          break;
        case TtxBsonType::Symbol:
          WriteSymbol(static_cast<const TValueSymbol*>(V)->FName);
          break;
        case TtxBsonType::JavaScript:
          WriteJavaScript(static_cast<const TValueJavaScript*>(V)->FCode);
          break;
        case TtxBsonType::Binary:
          WriteBinaryData(TtxBsonBinaryData(TtxBsonValue::Share(const_cast<TValue*>(V))));
          break;
        case TtxBsonType::RegularExpression:
          WriteRegularExpression(TtxBsonRegularExpression(TtxBsonValue::Share(const_cast<TValue*>(V))));
          break;
        case TtxBsonType::JavaScriptWithScope: {
          const auto* J = static_cast<const TValueJavaScriptWithScope*>(V);
          WriteJavaScriptWithScope(J->FCode);
          WriteStartDocument();  // the scope, whose end closes the whole value
          Stack.push_back({J->FScope.Impl(), 0});
          break;
        }
        default:
          plat::AssertionFailed(kModule);
      }
      continue;
    }
    // The separator, as WriteSeparator writes it in compact text.
    if (InDocument) {
      // ', "name" : ' with room for all of it at once.
      char* P = Reserve(Name.size() + 7);
      if (C.FHasElements) *P++ = ',';
      P[0] = ' ';
      P[1] = '"';
      P += 2;
      const size_t Plain = CopyPlain(P, Name);
      if (Plain == Name.size()) {
        std::memcpy(P + Plain, "\" : ", 4);
        FSize = static_cast<size_t>(P + Plain + 4 - FBuffer);
      } else {
        FSize = static_cast<size_t>(P + Plain - FBuffer);
        WriteEscaped(Name.substr(Plain));
        AppendLiteral("\" : ");
      }
    } else if (C.FHasElements) {
      AppendLiteral(", ");
    }
    C.FHasElements = true;
    switch (Type) {
      case TtxBsonType::Double: {
        char* P = Reserve(40);
        FSize += txFormatJsonDouble(DoubleOf(V), P);
        break;
      }
      case TtxBsonType::String:
        WriteQuoted(StringText(V));
        break;
      case TtxBsonType::Int32: {
        char* P = Reserve(12);
        FSize += static_cast<size_t>(std::to_chars(P, P + 12, Int32Of(V)).ptr - P);
        break;
      }
      case TtxBsonType::Int64: {
        char* P = Reserve(24);
        FSize += static_cast<size_t>(std::to_chars(P, P + 24, Int64Of(V)).ptr - P);
        break;
      }
      case TtxBsonType::Boolean:
        if (BooleanOf(V))
          AppendLiteral("true");
        else
          AppendLiteral("false");
        break;
      case TtxBsonType::Null:
        AppendLiteral("null");
        break;
      case TtxBsonType::Document:
        Append('{');
        PushContext(TtxBsonContextType::Document);
        Stack.push_back({V, 0});
        break;
      default:  // Array
        Append('[');
        PushContext(TtxBsonContextType::Array);
        Stack.push_back({V, 0});
        break;
    }
  }
  SetNextState();
}

TtxJsonWriter::TtxJsonWriter(const TtxJsonWriterSettings& ASettings) : FSettings(ASettings) {
  FBuffer = static_cast<char*>(std::malloc(512));
  if (!FBuffer) throw std::bad_alloc();
  FCapacity = 512;
  FContextStack.reserve(8);
  FContextStack.push_back({TtxBsonContextType::TopLevel, false, 0});
}

TtxJsonWriter::~TtxJsonWriter() {
  std::free(FBuffer);
}

void TtxJsonWriter::Grow(size_t ANeeded) {
  size_t NewCapacity = FCapacity;
  while (NewCapacity - FSize < ANeeded) NewCapacity *= 2;
  char* P = static_cast<char*>(std::realloc(FBuffer, NewCapacity));
  if (!P) throw std::bad_alloc();
  FBuffer = P;
  FCapacity = NewCapacity;
}

void TtxJsonWriter::SetNextState() noexcept {
  const TtxBsonContextType T = FContextStack.back().FContextType;
  FState = (T == TtxBsonContextType::Document || T == TtxBsonContextType::ScopeDocument)
               ? TtxBsonWriterState::Name
               : TtxBsonWriterState::Value;
}

void TtxJsonWriter::PushContext(TtxBsonContextType AType) {
  FContextStack.push_back({AType, false, FContextStack.back().FDepth + 1});
}

void TtxJsonWriter::WriteIndentation(std::int32_t ADepth) {
  const std::string& Indent = FSettings.Indent();
  for (std::int32_t I = 0; I < ADepth; ++I) Append(Indent.data(), Indent.size());
}

void TtxJsonWriter::WriteSeparator() {
  TContext& C = FContextStack.back();
  switch (C.FContextType) {
    case TtxBsonContextType::TopLevel:
      break;
    case TtxBsonContextType::Array:
      if (C.FHasElements) AppendLiteral(", ");
      break;
    case TtxBsonContextType::Document:
    case TtxBsonContextType::ScopeDocument:
      if (C.FHasElements) Append(',');
      if (FSettings.PrettyPrint()) {
        Append(FSettings.LineBreak().data(), FSettings.LineBreak().size());
        WriteIndentation(C.FDepth);
      } else {
        Append(' ');
      }
      WriteQuoted(FName);
      AppendLiteral(" : ");
      break;
    default:
      plat::AssertionFailed(kModule);
  }
  C.FHasElements = true;
}

void TtxJsonWriter::WriteQuoted(std::string_view AText) {
  const size_t N = AText.size();
  char* Out = Reserve(N + 2) + 1;
  Out[-1] = '"';
  const size_t Plain = CopyPlain(Out, AText);
  if (Plain == N) {
    Out[N] = '"';
    FSize += N + 2;
    return;
  }
  FSize += Plain + 1;
  WriteEscaped(AText.substr(Plain));
  Append('"');
}

void TtxJsonWriter::WriteEscaped(std::string_view AText) {
  // A byte of input takes at most 6 bytes of output (a control character or a byte that
  // is not UTF-8 as \uXXXX; a 4-byte character as two of them): each slice of the text
  // gets its room at once and is written without further checks.
  constexpr size_t kSlice = 4096;
  const auto* P = reinterpret_cast<const unsigned char*>(AText.data());
  const auto* const End = P + AText.size();
  while (P < End) {
    // A character that is cut by the end of the slice is still read whole.
    const auto* const SliceEnd = End - P > static_cast<std::ptrdiff_t>(kSlice) ? P + kSlice : End;
    char* const Start = Reserve(static_cast<size_t>(SliceEnd - P) * 6 + 12);
    char* Out = Start;
    while (P < SliceEnd) {
      while (SliceEnd - P >= 8 && !NeedsEscape8(P)) {
        std::memcpy(Out, P, 8);
        Out += 8;
        P += 8;
      }
      // Byte by byte, plain bytes and two-character escapes alike without a branch on
      // which they are: text with many escapes goes as fast as plain text.
      while (P < SliceEnd) {
        const TByteText& T = kByteText[*P];
        if (T.Length == 0) break;
        std::memcpy(Out, T.Text, 2);
        Out += T.Length;
        ++P;
      }
      if (P == SliceEnd) break;
      const unsigned char C = *P;
      if (C < 0x80) {
        ++P;
        UnitEscape(Out, C);
        Out += 6;
        continue;
      }
      size_t Length;
      std::int32_t Cp = txDecodeUtf8Char(P, End, Length);
      P += Length;
      if (Cp < 0) Cp = 0xFFFD;
      if (Cp >= 0x10000) {
        Cp -= 0x10000;
        UnitEscape(Out, 0xD800 + (static_cast<std::uint32_t>(Cp) >> 10));
        UnitEscape(Out + 6, 0xDC00 + (static_cast<std::uint32_t>(Cp) & 0x3FF));
        Out += 12;
      } else {
        UnitEscape(Out, static_cast<std::uint32_t>(Cp));
        Out += 6;
      }
    }
    FSize += static_cast<size_t>(Out - Start);
  }
}

void TtxJsonWriter::WriteBoolean(bool AValue) {
  CheckScalarState();
  WriteSeparator();
  if (AValue)
    AppendLiteral("true");
  else
    AppendLiteral("false");
  SetNextState();
}

void TtxJsonWriter::WriteInt32(std::int32_t AValue) {
  CheckScalarState();
  WriteSeparator();
  char* P = Reserve(12);
  FSize += static_cast<size_t>(std::to_chars(P, P + 12, AValue).ptr - P);
  SetNextState();
}

void TtxJsonWriter::WriteInt64(std::int64_t AValue) {
  CheckScalarState();
  WriteSeparator();
  if (FSettings.OutputMode() == TtxJsonOutputMode::Strict) {
    char* P = Reserve(24);
    FSize += static_cast<size_t>(std::to_chars(P, P + 24, AValue).ptr - P);
    SetNextState();
    return;
  }
  char Digits[24];
  const size_t N = static_cast<size_t>(std::to_chars(Digits, Digits + sizeof(Digits), AValue).ptr - Digits);
  if (AValue >= INT32_MIN && AValue <= INT32_MAX) {
    AppendLiteral("NumberLong(");
    Append(Digits, N);
    Append(')');
  } else {
    AppendLiteral("NumberLong(\"");
    Append(Digits, N);
    AppendLiteral("\")");
  }
  SetNextState();
}

void TtxJsonWriter::WriteDouble(double AValue) {
  CheckScalarState();
  WriteSeparator();
  char* P = Reserve(40);
  FSize += txFormatJsonDouble(AValue, P);
  SetNextState();
}

void TtxJsonWriter::WriteString(std::string_view AValue) {
  CheckScalarState();
  WriteSeparator();
  WriteQuoted(AValue);
  SetNextState();
}

void TtxJsonWriter::WriteDateTime(std::int64_t AMs) {
  CheckScalarState();
  WriteSeparator();
  char Digits[24];
  const size_t N = static_cast<size_t>(std::to_chars(Digits, Digits + sizeof(Digits), AMs).ptr - Digits);
  if (FSettings.OutputMode() == TtxJsonOutputMode::Shell) {
    if (AMs < MIN_MILLISECONDS_SINCE_EPOCH || AMs > MAX_MILLISECONDS_SINCE_EPOCH) {
      AppendLiteral("new Date(");
      Append(Digits, N);
      Append(')');
    } else {
      AppendLiteral("ISODate(\"");
      const std::string Iso = txFormatIsoUtc(AMs);
      Append(Iso.data(), Iso.size());
      AppendLiteral("\")");
    }
  } else {
    AppendLiteral("{ \"$date\" : ");
    Append(Digits, N);
    AppendLiteral(" }");
  }
  SetNextState();
}

void TtxJsonWriter::WriteTimestamp(std::int64_t AValue) {
  CheckScalarState();
  WriteSeparator();
  const auto T = static_cast<std::int32_t>(static_cast<std::uint64_t>(AValue) >> 32);
  const auto I = static_cast<std::int32_t>(static_cast<std::uint64_t>(AValue));
  const std::string TT = std::to_string(T), IT = std::to_string(I);
  if (FSettings.OutputMode() == TtxJsonOutputMode::Shell) {
    AppendLiteral("Timestamp(");
    Append(TT.data(), TT.size());
    AppendLiteral(", ");
    Append(IT.data(), IT.size());
    Append(')');
  } else {
    AppendLiteral("{ \"$timestamp\" : { \"t\" : ");
    Append(TT.data(), TT.size());
    AppendLiteral(", \"i\" : ");
    Append(IT.data(), IT.size());
    AppendLiteral(" } }");
  }
  SetNextState();
}

void TtxJsonWriter::WriteObjectId(const TtxObjectId& AValue) {
  CheckScalarState();
  WriteSeparator();
  const std::string Hex = AValue.ToString();
  if (FSettings.OutputMode() == TtxJsonOutputMode::Shell) {
    AppendLiteral("ObjectId(\"");
    Append(Hex.data(), Hex.size());
    AppendLiteral("\")");
  } else {
    AppendLiteral("{ \"$oid\" : \"");
    Append(Hex.data(), Hex.size());
    AppendLiteral("\" }");
  }
  SetNextState();
}

void TtxJsonWriter::WriteJavaScript(std::string_view ACode) {
  CheckScalarState();
  WriteSeparator();
  AppendLiteral("{ \"$code\" : ");
  WriteQuoted(ACode);
  AppendLiteral(" }");
  SetNextState();
}

void TtxJsonWriter::WriteJavaScriptWithScope(std::string_view ACode) {
  CheckScalarState();
  WriteStartDocument();
  WriteString("$code", ACode);
  WriteName("$scope");
  FState = TtxBsonWriterState::ScopeDocument;
}

void TtxJsonWriter::WriteNull() {
  CheckScalarState();
  WriteSeparator();
  AppendLiteral("null");
  SetNextState();
}

void TtxJsonWriter::WriteUndefined() {
  CheckScalarState();
  WriteSeparator();
  if (FSettings.OutputMode() == TtxJsonOutputMode::Shell)
    AppendLiteral("undefined");
  else
    AppendLiteral("{ \"$undefined\" : true }");
  SetNextState();
}

void TtxJsonWriter::WriteMaxKey() {
  CheckScalarState();
  WriteSeparator();
  if (FSettings.OutputMode() == TtxJsonOutputMode::Shell)
    AppendLiteral("MaxKey");
  else
    AppendLiteral("{ \"$maxKey\" : 1 }");
  SetNextState();
}

void TtxJsonWriter::WriteMinKey() {
  CheckScalarState();
  WriteSeparator();
  if (FSettings.OutputMode() == TtxJsonOutputMode::Shell)
    AppendLiteral("MinKey");
  else
    AppendLiteral("{ \"$minKey\" : 1 }");
  SetNextState();
}

void TtxJsonWriter::WriteSymbol(std::string_view AName) {
  CheckScalarState();
  WriteSeparator();
  AppendLiteral("{ \"$symbol\" : ");
  WriteQuoted(AName);
  AppendLiteral(" }");
  SetNextState();
}

void TtxJsonWriter::WriteStartArray() {
  CheckScalarState();
  WriteSeparator();
  Append('[');
  PushContext(TtxBsonContextType::Array);
  FState = TtxBsonWriterState::Value;
}

void TtxJsonWriter::WriteEndArray() {
  if (FState != TtxBsonWriterState::Value || FContextStack.back().FContextType != TtxBsonContextType::Array)
    RaiseStateError();
  Append(']');
  FContextStack.pop_back();
  SetNextState();
}

void TtxJsonWriter::WriteStartDocument() {
  const TtxBsonWriterState S = FState;
  if (S != TtxBsonWriterState::Initial && S != TtxBsonWriterState::Value &&
      S != TtxBsonWriterState::ScopeDocument)
    RaiseStateError();
  if (S != TtxBsonWriterState::Initial) WriteSeparator();
  Append('{');
  PushContext(S == TtxBsonWriterState::ScopeDocument ? TtxBsonContextType::ScopeDocument
                                                     : TtxBsonContextType::Document);
  FState = TtxBsonWriterState::Name;
}

void TtxJsonWriter::EndDocument() {
  const TContext C = FContextStack.back();
  if (FSettings.PrettyPrint() && C.FHasElements) {
    Append(FSettings.LineBreak().data(), FSettings.LineBreak().size());
    WriteIndentation(C.FDepth - 1);
    Append('}');
  } else {
    AppendLiteral(" }");
  }
  FContextStack.pop_back();
  // The end of a scope closes the JavaScript-with-scope wrapper as well.
  if (C.FContextType == TtxBsonContextType::ScopeDocument) EndDocument();
}

void TtxJsonWriter::WriteEndDocument() {
  if (FState != TtxBsonWriterState::Name) RaiseStateError();
  EndDocument();
  SetNextState();
}

void TtxJsonWriter::WriteBinaryData(const TtxBsonBinaryData& AValue) {
  CheckScalarState();
  const TtxBsonBinarySubType SubType = AValue.SubType();
  const TBytes& Bytes = AValue.AsBytes();
  if (FSettings.OutputMode() == TtxJsonOutputMode::Shell) {
    if (SubType == TtxBsonBinarySubType::UuidLegacy || SubType == TtxBsonBinarySubType::UuidStandard) {
      const std::string Guid = GuidText(Bytes, SubType == TtxBsonBinarySubType::UuidLegacy);
      WriteSeparator();
      if (SubType == TtxBsonBinarySubType::UuidLegacy)
        AppendLiteral("CSUUID(\"");
      else
        AppendLiteral("UUID(\"");
      Append(Guid.data(), Guid.size());
      AppendLiteral("\")");
    } else {
      WriteSeparator();
      const std::string Type = std::to_string(static_cast<int>(SubType));
      const std::string B64 = txBase64EncodeToString(Bytes);
      AppendLiteral("new BinData(");
      Append(Type.data(), Type.size());
      AppendLiteral(", \"");
      Append(B64.data(), B64.size());
      AppendLiteral("\")");
    }
  } else {
    WriteSeparator();
    const std::string B64 = txBase64EncodeToString(Bytes);
    const std::uint8_t T = static_cast<std::uint8_t>(SubType);
    const char Hex[2] = {HEX_CHARS[T >> 4], HEX_CHARS[T & 15]};
    AppendLiteral("{ \"$binary\" : \"");
    Append(B64.data(), B64.size());
    AppendLiteral("\", \"$type\" : \"");
    Append(Hex, 2);
    AppendLiteral("\" }");
  }
  SetNextState();
}

void TtxJsonWriter::WriteRegularExpression(const TtxBsonRegularExpression& AValue) {
  CheckScalarState();
  WriteSeparator();
  if (FSettings.OutputMode() == TtxJsonOutputMode::Shell) {
    Append('/');
    const std::string& Pattern = AValue.Pattern();
    if (Pattern.empty()) {
      AppendLiteral("(?:)");
    } else {
      for (char C : Pattern) {
        if (C == '/')
          AppendLiteral("\\/");
        else
          Append(C);
      }
    }
    Append('/');
    Append(AValue.Options().data(), AValue.Options().size());
  } else {
    AppendLiteral("{ \"$regex\" : ");
    WriteQuoted(AValue.Pattern());
    AppendLiteral(", \"$options\" : ");
    WriteQuoted(AValue.Options());
    AppendLiteral(" }");
  }
  SetNextState();
}

// --- Entry points --------------------------------------------------------------------

std::string TtxBsonValue::ToJson() const {
  return ToJson(TtxJsonWriterSettings::Default());
}

std::string TtxBsonValue::ToJson(const TtxJsonWriterSettings& ASettings) const {
  Get();
  TtxJsonWriter Writer(ASettings);
  Writer.WriteValue(*this);
  return Writer.ToJson();
}

void TtxBsonValue::SaveToJsonFile(const std::string& AFileName) const {
  SaveToJsonFile(AFileName, TtxJsonWriterSettings::Default());
}

void TtxBsonValue::SaveToJsonFile(const std::string& AFileName,
                                  const TtxJsonWriterSettings& ASettings) const {
  Get();
  TtxJsonWriter Writer(ASettings);
  Writer.WriteValue(*this);
  std::ofstream File(AFileName, std::ios::binary | std::ios::trunc);
  if (!File) throw EInOutError("Cannot create file \"" + AFileName + "\"");
  const std::string_view Text = Writer.Text();
  File.write(Text.data(), static_cast<std::streamsize>(Text.size()));
  File.close();
  if (!File) throw EInOutError("Cannot write file \"" + AFileName + "\"");
}

void TtxBsonValue::SaveToJsonStream(std::ostream& AStream) const {
  SaveToJsonStream(AStream, TtxJsonWriterSettings::Default());
}

void TtxBsonValue::SaveToJsonStream(std::ostream& AStream, const TtxJsonWriterSettings& ASettings) const {
  Get();
  TtxJsonWriter Writer(ASettings);
  Writer.WriteValue(*this);
  const std::string_view Text = Writer.Text();
  AStream.write(Text.data(), static_cast<std::streamsize>(Text.size()));
}

}  // namespace tx
