// The JSON writer, and the JSON entry points of values.
//
// Text of each kind (strict / shell):
//   Int64       5 / NumberLong(5), NumberLong("5000000000") beyond 32 bits
//   DateTime    { "$date" : ms } / ISODate("1970-01-01T00:00:00.001Z"), new Date(ms) outside years 1..9999
//   Timestamp   { "$timestamp" : { "t" : t, "i" : i } } / Timestamp(t, i)
//   ObjectId    { "$oid" : "hex" } / ObjectId("hex")
//   Binary      { "$binary" : "base64", "$type" : "xx" } /
//               CSUUID("..."), UUID("..."), new BinData(t, "base64")
//   Regex       { "$regex" : "p", "$options" : "o" } / /p/o, or RegExp("p", "o") when the
//               slash form would not read back as the same pattern and options
//   Undefined, MaxKey, MinKey
//               { "$undefined" : true }, { "$maxKey" : 1 }, { "$minKey" : 1 } / bare words
//   JavaScript, Symbol
//               { "$code" : "..." }, { "$symbol" : "..." } in both modes
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <ostream>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/internal/Tarnix.Bson.Guid.h"
#include "bson/internal/Tarnix.Bson.IO.JsonDouble.h"
#include "bson/internal/Tarnix.Bson.IO.JsonPlainParser.h"
#include "bson/internal/Tarnix.Bson.IO.JsonToBson.h"
#include "bson/internal/Tarnix.Bson.IO.WriterBuffer.h"
#include "bson/internal/Tarnix.Bson.Words.h"
#include "foundation/Tarnix.BinaryCoding.h"
#include "foundation/Tarnix.TextDecoding.h"
#include "platform/Exceptions.h"
#include "bson/internal/Tarnix.Bson.IO.WriterWalk.h"

namespace tx {

using namespace bson_detail;

namespace {

constexpr const char* kModule = "Tarnix.Bson.IO";

// The room made for a double's text (txFormatJsonDouble writes at most 32 bytes).
constexpr size_t kDoubleRoom = 40;
static_assert(kDoubleRoom >= kDecimalRoom);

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
  if (ABytes.size() != 16) bson_detail::RaiseOutOfRange();
  return txToGuidString(bson_detail::GuidBytesInTextOrder(ABytes.data(), ALegacy));
}

// Whether the slash form "/pattern/options" (each "/" of the pattern written "\\/", the
// empty pattern "(?:)") reads back as this pattern and these options. It does not when
// the reader would end the pattern early or late, which an odd run of backslashes before
// a "/" or at the end of the pattern makes it do, when the text would end at a NUL, when
// the pattern is "(?:)" itself (read back as the empty pattern), or when an option is not
// one of i, m, s, x (the only ones the reader takes after the closing "/").
bool SlashFormReadsBack(std::string_view APattern, std::string_view AOptions) {
  if (APattern == "(?:)") return false;
  for (char C : AOptions)
    if (C != 'i' && C != 'm' && C != 's' && C != 'x') return false;
  size_t Backslashes = 0;  // the run just before the current character
  for (char C : APattern) {
    if (C == 0 || (C == '/' && Backslashes % 2 == 1)) return false;
    Backslashes = C == '\\' ? Backslashes + 1 : 0;
  }
  return Backslashes % 2 == 0;
}

}  // namespace

size_t txFormatJsonDouble(double AValue, char* ABuffer) noexcept {
  return LayOutDouble(AValue, DecimalOf(AValue), ABuffer);
}

// --- TtxJsonWriter -------------------------------------------------------------------

TtxJsonWriter::TtxJsonWriter(const TtxJsonWriterSettings& ASettings) : FSettings(ASettings) {
  FBuffer = static_cast<char*>(std::malloc(512));
  if (!FBuffer) throw std::bad_alloc();
  FCapacity = 512;
  FContextStack.reserve(8);
  FContextStack.push_back({TtxBsonContextType::TopLevel, false, 0});
}

namespace {
// The size of the pieces a writer with an output stream passes on: large enough that the
// stream's own cost per call does not show, small enough to stay in the cache.
constexpr size_t kOutputPiece = 64 * 1024;
}  // namespace

TtxJsonWriter::TtxJsonWriter(const TtxJsonWriterSettings& ASettings, std::ostream& AOutput)
    : TtxJsonWriter(ASettings) {
  FOutput = &AOutput;
  Grow(kOutputPiece);
}

TtxJsonWriter::~TtxJsonWriter() {
  FreeWriterBuffer(FBuffer, FCapacity, FPages);
}

void TtxJsonWriter::Flush() {
  if (!FOutput || FSize == 0) return;
  FOutput->write(FBuffer, static_cast<std::streamsize>(FSize));
  FSize = 0;
}

void TtxJsonWriter::Grow(size_t ANeeded) {
  // No caller keeps a pointer into the buffer across a Reserve, so the text may leave,
  // unless it is held.
  if (!FHold) Flush();
  if (FCapacity - FSize >= ANeeded) return;
  size_t NewCapacity = FCapacity;
  while (NewCapacity - FSize < ANeeded) NewCapacity *= 2;
  Resize(NewCapacity, FHold);
}

void TtxJsonWriter::ReserveText(size_t ABytes) {
  if (FCapacity - FSize < ABytes) Resize(FSize + ABytes, true);
}

// Held or reserved text is the whole of a large value, written once into memory that a
// fresh process has never touched: whole pages cost far fewer faults than a growing heap
// block. Other writers keep the heap, whose blocks a warm process gets back without faults.
void TtxJsonWriter::Resize(size_t ACapacity, bool APages) {
  FBuffer = static_cast<char*>(ResizeWriterBuffer(FBuffer, FSize, ACapacity, FCapacity, FPages, APages));
}

void TtxJsonWriter::SetNextState() noexcept {
  const TtxBsonContextType T = FContextStack.back().FContextType;
  FState = (T == TtxBsonContextType::Document || T == TtxBsonContextType::ScopeDocument)
               ? TtxBsonWriterState::Name
               : TtxBsonWriterState::Value;
}

[[gnu::always_inline]] inline void TtxJsonWriter::PushContext(TtxBsonContextType AType) {
  FContextStack.push_back({AType, false, FContextStack.back().FDepth + 1});
}

[[gnu::always_inline]] inline void TtxJsonWriter::OpenContainer(char ABracket, TtxBsonContextType AType) {
  Append(ABracket);
  PushContext(AType);
}

[[gnu::always_inline]] inline void TtxJsonWriter::EndArray() {
  Append(']');
  FContextStack.pop_back();
}

void TtxJsonWriter::WriteIndentation(std::int32_t ADepth) {
  const std::string& Indent = FSettings.Indent();
  for (std::int32_t I = 0; I < ADepth; ++I) Append(Indent.data(), Indent.size());
}

// --- Text of each kind ---------------------------------------------------------------
//
// The pieces that run once for every value of a walk are inlined into it
// (gnu::always_inline), so that a value costs no call beyond the text it needs.

template <size_t N>
[[gnu::always_inline]] inline void TtxJsonWriter::WriteQuotedAt(char* AOut, std::string_view AText,
                                                                const char (&ASuffix)[N]) {
  *AOut++ = '"';
  const size_t Plain = CopyPlain(AOut, AText);
  if (Plain == AText.size()) {
    std::memcpy(AOut + Plain, ASuffix, N - 1);
    FSize = static_cast<size_t>(AOut + Plain + (N - 1) - FBuffer);
    return;
  }
  FSize = static_cast<size_t>(AOut + Plain - FBuffer);
  WriteEscaped(AText.substr(Plain));
  AppendLiteral(ASuffix);
}

[[gnu::always_inline]] inline void TtxJsonWriter::WriteQuoted(std::string_view AText) {
  WriteQuotedAt(Reserve(AText.size() + 2), AText, "\"");
}

[[gnu::always_inline]] inline void TtxJsonWriter::AppendBoolean(bool AValue) {
  if (AValue)
    AppendLiteral("true");
  else
    AppendLiteral("false");
}

template <class TInt>
[[gnu::always_inline]] inline void TtxJsonWriter::AppendDecimal(TInt AValue) {
  char* P = Reserve(24);
  FSize += static_cast<size_t>(std::to_chars(P, P + 24, AValue).ptr - P);
}

// The shell's NumberLong(5), NumberLong("5000000000") beyond 32 bits.
void TtxJsonWriter::AppendNumberLong(std::int64_t AValue) {
  char Digits[24];
  const std::string_view Text(Digits,
                              static_cast<size_t>(std::to_chars(Digits, Digits + 24, AValue).ptr - Digits));
  if (AValue >= INT32_MIN && AValue <= INT32_MAX)
    AppendAll("NumberLong(", Text, ")");
  else
    AppendAll("NumberLong(\"", Text, "\")");
}

[[gnu::always_inline]] inline void TtxJsonWriter::AppendInt64(std::int64_t AValue) {
  if (FSettings.OutputMode() == TtxJsonOutputMode::Strict)
    AppendDecimal(AValue);
  else
    AppendNumberLong(AValue);
}

// The room is made by a call of its own, off the common path: a call between the value's
// arrival and its formatting would move the value out of its floating-point register and
// back, on the way from the tree to the text.
[[gnu::always_inline]] inline void TtxJsonWriter::AppendDouble(double AValue) {
  if (FCapacity - FSize < kDoubleRoom) [[unlikely]]
    return AppendDoubleAfterGrow(AValue);
  FSize += txFormatJsonDouble(AValue, FBuffer + FSize);
}

void TtxJsonWriter::AppendDoubleAfterGrow(double AValue) {
  Grow(kDoubleRoom);
  AppendDouble(AValue);
}

namespace {
// The most doubles of an array written after one check of the room: the room for a run
// stays small however long the array.
constexpr size_t kDoublesPerReserve = 64;
constexpr size_t kDoubleItemRoom = kDoubleRoom + 2;  // ", " and the double

// The kinds of items an array of numbers written in one piece may hold.
enum class TNumberKinds {
  Doubles,
  // Doubles and Int32s, whose text is the same in every output mode: whole numbers among
  // coordinates that are otherwise doubles.
  DoublesAndInt32s,
};

// Whether every item of AArray is of AKinds.
template <TNumberKinds AKinds>
bool AllOfKinds(const TValueArray& AArray) noexcept {
  if (AArray.HoldsNumbers()) return true;
  return std::all_of(AArray.Items().begin(), AArray.Items().end(), [](const TtxBsonValue& AItem) {
    const TtxBsonType Type = AItem.Impl()->GetBsonType();
    return Type == TtxBsonType::Double ||
           (AKinds == TNumberKinds::DoublesAndInt32s && Type == TtxBsonType::Int32);
  });
}

// An item as the layout below takes it: a value object, or a number as it is.
inline const TValue* LaidOutItem(const TtxBsonValue& AItem) noexcept {
  return AItem.Impl();
}
inline double LaidOutItem(double AItem) noexcept {
  return AItem;
}

// ", " before every item but the first, then the double AValue with its digits ADecimal.
[[gnu::always_inline]] inline char* LayOutDoubleItem(char* AOut, bool AFirst, double AValue,
                                                     TDecimal ADecimal) noexcept {
  AOut[0] = ',';
  AOut[1] = ' ';
  AOut += AFirst ? 0 : 2;
  return AOut + LayOutDouble(AValue, ADecimal, AOut);
}

// LayOutDoubleItem for an item of any kind: nullptr, having written nothing beyond AOut's
// room, when it is not of AKinds.
template <TNumberKinds AKinds>
[[gnu::noinline]] char* LayOutNumberItem(char* AOut, bool AFirst, const TValue* AValue) noexcept {
  const TtxBsonType Type = AValue->GetBsonType();
  if (Type == TtxBsonType::Double) {
    const double V = DoubleOf(AValue);
    return LayOutDoubleItem(AOut, AFirst, V, DecimalOf(V));
  }
  if (AKinds != TNumberKinds::DoublesAndInt32s || Type != TtxBsonType::Int32) return nullptr;
  AOut[0] = ',';
  AOut[1] = ' ';
  AOut += AFirst ? 0 : 2;
  return std::to_chars(AOut, AOut + kDoubleRoom, Int32Of(AValue)).ptr;
}

// The same for a number as it is.
template <TNumberKinds>
[[gnu::always_inline]] inline char* LayOutNumberItem(char* AOut, bool AFirst, double AValue) noexcept {
  return LayOutDoubleItem(AOut, AFirst, AValue, DecimalOf(AValue));
}

// Two doubles, the first preceded by ", " unless AFirst: LayOutDoubleItem for each, the
// digits of both found before either is laid out, so that the long chains of dependent
// steps, one in each, run side by side.
[[gnu::always_inline]] inline char* LayOutTwoDoubles(char* AOut, bool AFirst, double A, double B) noexcept {
  const TDecimal DA = DecimalOf(A);
  const TDecimal DB = DecimalOf(B);
  AOut = LayOutDoubleItem(AOut, AFirst, A, DA);
  return LayOutDoubleItem(AOut, false, B, DB);
}

// LayOutTwoDoubles for two items of any kind: nullptr when one is not of AKinds.
template <TNumberKinds AKinds>
[[gnu::always_inline]] inline char* LayOutTwoItems(char* AOut, bool AFirst, const TValue* AOne,
                                                   const TValue* AOther) noexcept {
  // Both kinds in one test: bitwise, so that no branch comes between them.
  if (static_cast<int>(AOne->GetBsonType() != TtxBsonType::Double) |
      static_cast<int>(AOther->GetBsonType() != TtxBsonType::Double)) [[unlikely]] {
    if (!(AOut = LayOutNumberItem<AKinds>(AOut, AFirst, AOne))) return nullptr;
    return LayOutNumberItem<AKinds>(AOut, false, AOther);
  }
  return LayOutTwoDoubles(AOut, AFirst, DoubleOf(AOne), DoubleOf(AOther));
}
template <TNumberKinds>
[[gnu::always_inline]] inline char* LayOutTwoItems(char* AOut, bool AFirst, double AOne,
                                                   double AOther) noexcept {
  return LayOutTwoDoubles(AOut, AFirst, AOne, AOther);
}

// ", " first when ASeparator, then '[', the items of AItems separated by ", ", ']' from
// AOut on; answers the end, or nullptr as soon as an item is not of AKinds. The kinds are
// checked on the way, in the one pass over the items: a pass of its own before would
// bring every item from memory twice when the array is larger than the cache.
//
// AMakeRoom(P, N) makes room for N bytes from P on and answers where P is now (the text
// may move). It is called once per run of kDoublesPerReserve items, so that a long array
// needs no check per item and a short one one check in all. Pairs (of coordinates) take
// a way of their own, without the steps of the runs.
template <TNumberKinds AKinds, class TItems, class TMakeRoom>
[[gnu::always_inline]] inline char* LayOutItems(char* AOut, bool ASeparator, const TItems& AItems,
                                                const TMakeRoom& AMakeRoom) {
  const size_t Count = AItems.size();
  char* P = AMakeRoom(AOut, 4 + kDoubleItemRoom * std::min(Count, kDoublesPerReserve));
  P[0] = ',';
  P[1] = ' ';
  P += ASeparator ? 2 : 0;
  *P++ = '[';
  if (Count == 2) {
    if (!(P = LayOutTwoItems<AKinds>(P, true, LaidOutItem(AItems[0]), LaidOutItem(AItems[1]))))
      return nullptr;
    *P++ = ']';
    return P;
  }
  size_t I = 0;
  while (I < Count) {
    if (I != 0) P = AMakeRoom(P, 1 + kDoubleItemRoom * std::min(Count - I, kDoublesPerReserve));
    const size_t RunEnd = std::min(Count, I + kDoublesPerReserve);
    for (; I + 2 <= RunEnd; I += 2)
      if (!(P = LayOutTwoItems<AKinds>(P, I == 0, LaidOutItem(AItems[I]), LaidOutItem(AItems[I + 1]))))
        return nullptr;
    if (I < RunEnd) {
      if (!(P = LayOutNumberItem<AKinds>(P, I == 0, LaidOutItem(AItems[I])))) return nullptr;
      ++I;
    }
  }
  *P++ = ']';
  return P;
}

// LayOutItems for the items of AArray, handles or numbers.
template <TNumberKinds AKinds, class TMakeRoom>
[[gnu::always_inline]] inline char* LayOutNumberArray(char* AOut, bool ASeparator, const TValueArray& AArray,
                                                      const TMakeRoom& AMakeRoom) {
  if (AArray.HoldsNumbers()) return LayOutItems<AKinds>(AOut, ASeparator, AArray.Numbers(), AMakeRoom);
  return LayOutItems<AKinds>(AOut, ASeparator, AArray.Items(), AMakeRoom);
}
}  // namespace

void TtxJsonWriter::AppendDateTime(std::int64_t AMs) {
  char Digits[24];
  const std::string_view Text(Digits,
                              static_cast<size_t>(std::to_chars(Digits, Digits + 24, AMs).ptr - Digits));
  if (FSettings.OutputMode() == TtxJsonOutputMode::Strict)
    AppendAll("{ \"$date\" : ", Text, " }");
  else if (AMs < MIN_MILLISECONDS_SINCE_EPOCH || AMs > MAX_MILLISECONDS_SINCE_EPOCH)
    AppendAll("new Date(", Text, ")");
  else
    AppendAll("ISODate(\"", txFormatIsoUtc(AMs), "\")");
}

void TtxJsonWriter::AppendTimestamp(std::int64_t AValue) {
  const auto T = static_cast<std::int32_t>(static_cast<std::uint64_t>(AValue) >> 32);
  const auto I = static_cast<std::int32_t>(static_cast<std::uint64_t>(AValue));
  const std::string TT = std::to_string(T), IT = std::to_string(I);
  if (FSettings.OutputMode() == TtxJsonOutputMode::Shell)
    AppendAll("Timestamp(", TT, ", ", IT, ")");
  else
    AppendAll("{ \"$timestamp\" : { \"t\" : ", TT, ", \"i\" : ", IT, " } }");
}

void TtxJsonWriter::AppendObjectId(const TtxObjectId& AValue) {
  const std::string Hex = AValue.ToString();
  if (FSettings.OutputMode() == TtxJsonOutputMode::Shell)
    AppendAll("ObjectId(\"", Hex, "\")");
  else
    AppendAll("{ \"$oid\" : \"", Hex, "\" }");
}

template <size_t NShell, size_t NStrict>
void TtxJsonWriter::AppendKeyword(const char (&AShell)[NShell], const char (&AStrict)[NStrict]) {
  if (FSettings.OutputMode() == TtxJsonOutputMode::Shell)
    AppendLiteral(AShell);
  else
    AppendLiteral(AStrict);
}

template <size_t N>
void TtxJsonWriter::AppendTagged(const char (&APrefix)[N], std::string_view AText) {
  AppendLiteral(APrefix);
  WriteQuoted(AText);
  AppendLiteral(" }");
}

void TtxJsonWriter::CheckBinaryText(const TValueBinaryData& AValue) const {
  const TtxBsonBinarySubType SubType = AValue.FSubType;
  if (FSettings.OutputMode() == TtxJsonOutputMode::Shell &&
      (SubType == TtxBsonBinarySubType::UuidLegacy || SubType == TtxBsonBinarySubType::UuidStandard))
    (void)GuidText(AValue.FBytes, SubType == TtxBsonBinarySubType::UuidLegacy);
}

void TtxJsonWriter::AppendBinaryData(const TtxBsonBinaryData& AValue) {
  const TtxBsonBinarySubType SubType = AValue.SubType();
  const TBytes& Bytes = AValue.AsBytes();
  if (FSettings.OutputMode() == TtxJsonOutputMode::Strict) {
    const std::uint8_t T = static_cast<std::uint8_t>(SubType);
    const char Hex[2] = {HEX_CHARS[T >> 4], HEX_CHARS[T & 15]};
    AppendAll("{ \"$binary\" : \"", txBase64EncodeToString(Bytes), "\", \"$type\" : \"",
              std::string_view(Hex, 2), "\" }");
  } else if (SubType == TtxBsonBinarySubType::UuidLegacy) {
    AppendAll("CSUUID(\"", GuidText(Bytes, true), "\")");
  } else if (SubType == TtxBsonBinarySubType::UuidStandard) {
    AppendAll("UUID(\"", GuidText(Bytes, false), "\")");
  } else {
    AppendAll("new BinData(", std::to_string(static_cast<int>(SubType)), ", \"",
              txBase64EncodeToString(Bytes), "\")");
  }
}

void TtxJsonWriter::AppendRegularExpression(const TtxBsonRegularExpression& AValue) {
  if (FSettings.OutputMode() == TtxJsonOutputMode::Strict) {
    AppendLiteral("{ \"$regex\" : ");
    WriteQuoted(AValue.Pattern());
    AppendLiteral(", \"$options\" : ");
    WriteQuoted(AValue.Options());
    AppendLiteral(" }");
    return;
  }
  const std::string& Pattern = AValue.Pattern();
  if (!SlashFormReadsBack(Pattern, AValue.Options())) {
    AppendLiteral("RegExp(");
    WriteQuoted(Pattern);
    AppendLiteral(", ");
    WriteQuoted(AValue.Options());
    Append(')');
    return;
  }
  Append('/');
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

// --- Operations without state checks, in compact and pretty layout -------------------

// What is the same in both layouts, without state checks: the text of each kind (the
// writer's Append...), the brackets of arrays and the opening brace of documents. It
// changes the writer's buffer and contexts, never its state.
class TtxJsonWriter::TText {
 public:
  explicit TText(TtxJsonWriter& AWriter) noexcept : W(AWriter) {}

  void WriteBoolean(bool AValue) { W.AppendBoolean(AValue); }
  void WriteInt32(std::int32_t AValue) { W.AppendDecimal(AValue); }
  void WriteInt64(std::int64_t AValue) { W.AppendInt64(AValue); }
  void WriteDouble(double AValue) { W.AppendDouble(AValue); }
  void WriteString(std::string_view AValue) { W.WriteQuoted(AValue); }
  void WriteDateTime(std::int64_t AMs) { W.AppendDateTime(AMs); }
  void WriteTimestamp(std::int64_t AValue) { W.AppendTimestamp(AValue); }
  void WriteObjectId(const TtxObjectId& AValue) { W.AppendObjectId(AValue); }
  void WriteJavaScript(std::string_view ACode) { W.AppendTagged("{ \"$code\" : ", ACode); }
  void WriteSymbol(std::string_view AName) { W.AppendTagged("{ \"$symbol\" : ", AName); }
  void WriteNull() { W.AppendLiteral("null"); }
  void WriteUndefined() { W.AppendKeyword("undefined", "{ \"$undefined\" : true }"); }
  void WriteMaxKey() { W.AppendKeyword("MaxKey", "{ \"$maxKey\" : 1 }"); }
  void WriteMinKey() { W.AppendKeyword("MinKey", "{ \"$minKey\" : 1 }"); }
  void WriteBinaryData(const TtxBsonBinaryData& AValue) { W.AppendBinaryData(AValue); }
  void WriteRegularExpression(const TtxBsonRegularExpression& AValue) { W.AppendRegularExpression(AValue); }
  void WriteStartArray() { W.OpenContainer('[', TtxBsonContextType::Array); }
  void WriteEndArray() { W.EndArray(); }
  void WriteStartDocument() { W.OpenContainer('{', TtxBsonContextType::Document); }

  // '[', the numbers of AArray separated by ", ", ']' when every item of AArray is of
  // AKinds; answers false, the text unchanged, when one is not.
  template <TNumberKinds AKinds>
  bool WriteNumberArray(const TValueArray* AArray) {
    return WriteWhole(
        [AArray](char* AOut, const auto& AMakeRoom) {
          return LayOutNumberArray<AKinds>(AOut, false, *AArray, AMakeRoom);
        },
        [AArray] { return AllOfKinds<AKinds>(*AArray); });
  }

  // The array AArray in one piece when it is an array of doubles (AppendDoubleArray) or
  // an array of arrays of numbers (WriteArrayOfNumberArrays); answers false, the text
  // unchanged, when it is neither. Called from the walk once per array that starts with
  // a double or an array, and kept out of it, so that the walk keeps its registers.
  [[gnu::noinline]] bool WriteNumberArrays(const TValueArray* AArray) {
    return AArray->HoldsNumbers() || AArray->Items()[0].Impl()->GetBsonType() == TtxBsonType::Double
               ? W.AppendDoubleArray(AArray)
               : WriteArrayOfNumberArrays(AArray);
  }

  // '[', the arrays of AArray laid out as WriteNumberArray does, separated by ", ", ']'
  // when every item of AArray is an array of doubles and Int32s only (or empty); answers
  // false, the text unchanged, when one is not. Rings of coordinates are such arrays of
  // pairs: each pair costs no step of the walk and no call.
  bool WriteArrayOfNumberArrays(const TValueArray* AArray) {
    constexpr auto kKinds = TNumberKinds::DoublesAndInt32s;
    const auto& Items = AArray->Items();
    return WriteWhole(
        [&Items](char* AOut, const auto& AMakeRoom) -> char* {
          char* P = AMakeRoom(AOut, 1);
          *P++ = '[';
          for (size_t I = 0; I < Items.size(); ++I) {
            const TValue* Item = Items[I].Impl();
            if (Item->GetBsonType() != TtxBsonType::Array) return nullptr;
            P = LayOutNumberArray<kKinds>(P, I != 0, *static_cast<const TValueArray*>(Item), AMakeRoom);
            if (!P) return nullptr;
          }
          P = AMakeRoom(P, 1);
          *P++ = ']';
          return P;
        },
        [&Items] {
          return std::all_of(Items.begin(), Items.end(), [](const TtxBsonValue& AItem) {
            return AItem.Impl()->GetBsonType() == TtxBsonType::Array &&
                   AllOfKinds<kKinds>(*static_cast<const TValueArray*>(AItem.Impl()));
          });
        });
  }

  // Text that is written only whole: ALayOut(P, MakeRoom) lays it out after the text so
  // far, making room with MakeRoom(P, N) (room for N bytes from P on; answers where P is
  // now), and answers its end, or nullptr when the value turns out not to be one it can
  // lay out (answered false, the text unchanged).
  //
  // In memory the text is laid out at once, pending until it is whole: the one pass over
  // the value finds out whether it can be. Text passed on to an output stream while it is
  // made must be sure to be whole from the start: AIsWhole() checks the value before.
  template <class TLayOut, class TIsWhole>
  bool WriteWhole(const TLayOut& ALayOut, const TIsWhole& AIsWhole) {
    if (W.FOutput) {
      if (!AIsWhole()) return false;
      const auto MakeRoom = [&W = W](char* AAt, size_t ACount) {
        W.FSize = static_cast<size_t>(AAt - W.FBuffer);
        return W.Reserve(ACount);
      };
      W.FSize = static_cast<size_t>(ALayOut(W.FBuffer + W.FSize, MakeRoom) - W.FBuffer);
      return true;
    }
    const auto MakeRoom = [this](char* AAt, size_t ACount) {
      if (static_cast<size_t>(W.FBuffer + W.FCapacity - AAt) < ACount) [[unlikely]]
        return RoomAfterPending(AAt, ACount);
      return AAt;
    };
    char* End = ALayOut(W.FBuffer + W.FSize, MakeRoom);
    if (!End) return false;
    W.FSize = static_cast<size_t>(End - W.FBuffer);
    return true;
  }

  // Room for ACount bytes after AAt, the end of pending text that starts at the end of the
  // text so far, in a writer without an output stream (where growing keeps all the
  // buffer holds); answers where AAt is now.
  [[gnu::noinline]] char* RoomAfterPending(char* AAt, size_t ACount) {
    const auto Pending = static_cast<size_t>(AAt - (W.FBuffer + W.FSize));
    W.Reserve(Pending + ACount);
    return W.FBuffer + W.FSize + Pending;
  }

  // A value's text must be sure to be made before its separator is written, so that a
  // value that fails leaves nothing behind.
  void CheckValue(const TValue* AValue) const {
    if (AValue->GetBsonType() == TtxBsonType::Binary) [[unlikely]]
      W.CheckBinaryText(*static_cast<const TValueBinaryData*>(AValue));
  }

 protected:
  TtxJsonWriter& W;
};

// One pass over the items, with no context pushed and no dispatch per item: lists of
// coordinates are arrays of doubles, many of them pairs.
bool TtxJsonWriter::AppendDoubleArray(const TValueArray* AArray) {
  return TText(*this).WriteNumberArray<TNumberKinds::Doubles>(AArray);
}

// The separators and the closing of documents in one layout, compact or pretty, with the
// rest of the operations (TText): the sink of the walk, which writes each value's
// separator with the value's position, where the kind of context is known.
template <bool APretty>
class TtxJsonWriter::TLayout : public TText {
 public:
  explicit TLayout(TtxJsonWriter& AWriter) noexcept : TText(AWriter) {}

  // The walk's sink (TtxBsonBaseWriter::Walk).
  void BeginElement(std::string_view AName, const TValue* AValue) {
    CheckValue(AValue);
    ElementSeparator(AName);
  }
  void BeginItem(const TValue* AValue) {
    CheckValue(AValue);
    ItemSeparator();
  }
  // The same for text read as it is written (TPlainText): plain JSON needs no check.
  void BeginElement(std::string_view AName) { ElementSeparator(AName); }
  void BeginItem() { ItemSeparator(); }
  void WriteEndDocument();
  // Arrays of doubles, and arrays of them, in one piece (WriteNumberArrays). Arrays that
  // start with an item of another kind (and empty ones) go item by item without a call.
  bool WriteDoubleArray(const TValueArray* AArray) {
    if (AArray->Count() == 0) return false;
    if (AArray->HoldsNumbers()) return TText(W).WriteNumberArrays(AArray);
    const TtxBsonType First = AArray->Items()[0].Impl()->GetBsonType();
    // On a text of its own, so that the walk's copy of this sink stays in registers.
    return (First == TtxBsonType::Double || First == TtxBsonType::Array) &&
           TText(W).WriteNumberArrays(AArray);
  }
  // On a layout of its own, so that the walk's copy of this sink stays in registers even
  // where the steps of this rare value are not inlined.
  void StartJavaScriptWithScope(std::string_view ACode) {
    TLayout Scope(W);
    Scope.OpenJavaScriptWithScope(ACode);
    Scope.ElementSeparator("$scope");
    W.OpenContainer('{', TtxBsonContextType::ScopeDocument);
  }

  // The wrapper document of a JavaScript-with-scope value and its code, after the
  // separator.
  void OpenJavaScriptWithScope(std::string_view ACode) {
    W.OpenContainer('{', TtxBsonContextType::Document);
    ElementSeparator("$code");
    W.WriteQuoted(ACode);
  }

  // The separator before a value in the context on top (named FName in a document).
  void Separator();

 private:
  void ElementSeparator(std::string_view AName);
  void ItemSeparator();
};

template <bool APretty>
void TtxJsonWriter::TLayout<APretty>::Separator() {
  switch (W.FContextStack.back().FContextType) {
    case TtxBsonContextType::TopLevel:
      break;
    case TtxBsonContextType::Array:
      ItemSeparator();
      break;
    case TtxBsonContextType::Document:
    case TtxBsonContextType::ScopeDocument:
      ElementSeparator(W.FName);
      break;
    default:
      plat::AssertionFailed(kModule);
  }
}

// ", " before every item but the first.
template <bool APretty>
[[gnu::always_inline]] inline void TtxJsonWriter::TLayout<APretty>::ItemSeparator() {
  TContext& C = W.FContextStack.back();
  if (C.FHasElements) W.AppendLiteral(", ");
  C.FHasElements = true;
}

// ', "name" : ', the comma after the first element; pretty text has a line break and the
// indentation instead of the space.
template <bool APretty>
[[gnu::always_inline]] inline void TtxJsonWriter::TLayout<APretty>::ElementSeparator(std::string_view AName) {
  TContext& C = W.FContextStack.back();
  char* P;
  if constexpr (APretty) {
    if (C.FHasElements) W.Append(',');
    W.Append(W.FSettings.LineBreak());
    W.WriteIndentation(C.FDepth);
    P = W.Reserve(AName.size() + 5);
  } else {
    P = W.Reserve(AName.size() + 7);  // room for all of it when the name needs no escape
    if (C.FHasElements) *P++ = ',';
    *P++ = ' ';
  }
  C.FHasElements = true;
  W.WriteQuotedAt(P, AName, "\" : ");
}

// " }"; pretty text puts the brace of a document with elements on a line of its own, at
// the indentation of the document's parent. Inlined into the walk, as the separators; the
// fields of the context are read one by one, where a copy of the whole would read back the
// flag that the last separator has just stored.
template <bool APretty>
[[gnu::always_inline]] inline void TtxJsonWriter::TLayout<APretty>::WriteEndDocument() {
  bool Scope;
  do {
    const TContext& C = W.FContextStack.back();
    if (APretty && C.FHasElements) {
      W.Append(W.FSettings.LineBreak());
      W.WriteIndentation(C.FDepth - 1);
      W.Append('}');
    } else {
      W.AppendLiteral(" }");
    }
    // The end of a scope closes the JavaScript-with-scope wrapper as well.
    Scope = C.FContextType == TtxBsonContextType::ScopeDocument;
    W.FContextStack.pop_back();
  } while (Scope);
}

template <class TWrite>
void TtxJsonWriter::InLayout(const TWrite& AWrite) {
  if (FSettings.PrettyPrint()) {
    TLayout<true> Layout(*this);
    AWrite(Layout);
  } else {
    TLayout<false> Layout(*this);
    AWrite(Layout);
  }
}

void TtxJsonWriter::WriteSeparator() {
  InLayout([](auto& L) { L.Separator(); });
}

// A value's operation: the state check, the separator, AWrite(TText&), the next state.
template <class TWrite>
void TtxJsonWriter::WriteChecked(const TWrite& AWrite) {
  CheckScalarState();
  WriteSeparator();
  TText Text(*this);
  AWrite(Text);
  SetNextState();
}

// A whole value: the state check of its operation, then the walk in the layout of the
// settings, with no further checks (a walk makes only valid calls), then the next state.
void TtxJsonWriter::DoWriteValue(const TValue* AValue) {
  // A scope opened by hand (WriteJavaScriptWithScope) takes a document through the checked
  // operations, which open and close it as that scope.
  if (FState == TtxBsonWriterState::ScopeDocument) return TtxBsonBaseWriter::DoWriteValue(AValue);
  CheckScalarState();
  InLayout([this, AValue](auto& L) {
    L.CheckValue(AValue);
    L.Separator();
    FState = TtxBsonWriterState::Value;  // as the checked operations would keep it until the end
    Walk(L, AValue);
  });
  SetNextState();
}

// --- Operations ----------------------------------------------------------------------

void TtxJsonWriter::WriteBoolean(bool AValue) {
  WriteChecked([AValue](TText& T) { T.WriteBoolean(AValue); });
}
void TtxJsonWriter::WriteInt32(std::int32_t AValue) {
  WriteChecked([AValue](TText& T) { T.WriteInt32(AValue); });
}
void TtxJsonWriter::WriteInt64(std::int64_t AValue) {
  WriteChecked([AValue](TText& T) { T.WriteInt64(AValue); });
}
void TtxJsonWriter::WriteDouble(double AValue) {
  WriteChecked([AValue](TText& T) { T.WriteDouble(AValue); });
}
void TtxJsonWriter::WriteString(std::string_view AValue) {
  WriteChecked([AValue](TText& T) { T.WriteString(AValue); });
}
void TtxJsonWriter::WriteDateTime(std::int64_t AMs) {
  WriteChecked([AMs](TText& T) { T.WriteDateTime(AMs); });
}
void TtxJsonWriter::WriteTimestamp(std::int64_t AValue) {
  WriteChecked([AValue](TText& T) { T.WriteTimestamp(AValue); });
}
void TtxJsonWriter::WriteObjectId(const TtxObjectId& AValue) {
  WriteChecked([&AValue](TText& T) { T.WriteObjectId(AValue); });
}
void TtxJsonWriter::WriteJavaScript(std::string_view ACode) {
  WriteChecked([ACode](TText& T) { T.WriteJavaScript(ACode); });
}
void TtxJsonWriter::WriteSymbol(std::string_view AName) {
  WriteChecked([AName](TText& T) { T.WriteSymbol(AName); });
}
void TtxJsonWriter::WriteNull() {
  WriteChecked([](TText& T) { T.WriteNull(); });
}
void TtxJsonWriter::WriteUndefined() {
  WriteChecked([](TText& T) { T.WriteUndefined(); });
}
void TtxJsonWriter::WriteMaxKey() {
  WriteChecked([](TText& T) { T.WriteMaxKey(); });
}
void TtxJsonWriter::WriteMinKey() {
  WriteChecked([](TText& T) { T.WriteMinKey(); });
}
void TtxJsonWriter::WriteRegularExpression(const TtxBsonRegularExpression& AValue) {
  WriteChecked([&AValue](TText& T) { T.WriteRegularExpression(AValue); });
}
// The next state is Value: the new array is on top.
void TtxJsonWriter::WriteStartArray() {
  WriteChecked([](TText& T) { T.WriteStartArray(); });
}

// WriteChecked with the check of the value between the state check and the separator.
void TtxJsonWriter::WriteBinaryData(const TtxBsonBinaryData& AValue) {
  CheckScalarState();
  TText Text(*this);
  Text.CheckValue(AValue.Impl());
  WriteSeparator();
  Text.WriteBinaryData(AValue);
  SetNextState();
}

void TtxJsonWriter::WriteEndArray() {
  if (FState != TtxBsonWriterState::Value || FContextStack.back().FContextType != TtxBsonContextType::Array)
    RaiseStateError();
  EndArray();
  SetNextState();
}

void TtxJsonWriter::WriteStartDocument() {
  const TtxBsonWriterState S = FState;
  if (S != TtxBsonWriterState::Initial && S != TtxBsonWriterState::Value &&
      S != TtxBsonWriterState::ScopeDocument)
    RaiseStateError();
  WriteSeparator();
  // After WriteJavaScriptWithScope the document is the scope, whose end closes the wrapper.
  OpenContainer('{', S == TtxBsonWriterState::ScopeDocument ? TtxBsonContextType::ScopeDocument
                                                            : TtxBsonContextType::Document);
  FState = TtxBsonWriterState::Name;
}

void TtxJsonWriter::WriteEndDocument() {
  if (FState != TtxBsonWriterState::Name) RaiseStateError();
  InLayout([](auto& L) { L.WriteEndDocument(); });
  SetNextState();
}

// The scope follows as a document (WriteStartDocument ... WriteEndDocument).
void TtxJsonWriter::WriteJavaScriptWithScope(std::string_view ACode) {
  CheckScalarState();
  InLayout([ACode](auto& L) {
    L.Separator();
    L.OpenJavaScriptWithScope(ACode);
  });
  FName = "$scope";
  FState = TtxBsonWriterState::ScopeDocument;
}

// --- Plain JSON rewritten --------------------------------------------------------------

// Writes each value as the plain parser reads it, with the layout's operations in the
// order the walk would call them for the value the parser would build: the same text. The
// separator of the value as a whole is written before the parse; those of the items of
// the arrays it opens, here. A repeated name gives up, as the document model refuses it.
template <bool APretty>
class TtxJsonWriter::TPlainText {
 public:
  TPlainText(TtxJsonWriter& AWriter, TNameSet& ANames) noexcept
      : L(AWriter), W(AWriter), FNames(ANames), FBase(AWriter.FContextStack.size()) {}

  void StartDocument() {
    BeginItem();
    L.WriteStartDocument();
    FNames.Push();
  }
  void EmptyDocument() {
    BeginItem();
    L.WriteStartDocument();
    L.WriteEndDocument();
  }
  bool Name(std::string_view AName) {
    if (!FNames.Add(AName)) return false;
    L.BeginElement(AName);
    return true;
  }
  bool EndDocument() {
    L.WriteEndDocument();
    FNames.Pop();
    return true;
  }
  void StartArray() {
    BeginItem();
    L.WriteStartArray();
  }
  void EmptyArray() {
    BeginItem();
    L.WriteStartArray();
    L.WriteEndArray();
  }
  void EndArray() { L.WriteEndArray(); }
  void String(std::string_view AText) {
    BeginItem();
    L.WriteString(AText);
  }
  void Int32(std::int32_t AValue) {
    BeginItem();
    L.WriteInt32(AValue);
  }
  void Int64(std::int64_t AValue) {
    BeginItem();
    L.WriteInt64(AValue);
  }
  // -0.0 as 0.0, as the document model keeps it.
  void Double(double AValue) {
    BeginItem();
    L.WriteDouble(AValue == 0 ? 0.0 : AValue);
  }
  void Boolean(bool AValue) {
    BeginItem();
    L.WriteBoolean(AValue);
  }
  void Null() {
    BeginItem();
    L.WriteNull();
  }
  void Place(bool) noexcept {}

 private:
  // The separator of an item of an array that this text opened.
  void BeginItem() {
    if (W.FContextStack.size() > FBase && W.FContextStack.back().FContextType == TtxBsonContextType::Array)
      L.BeginItem();
  }

  TLayout<APretty> L;
  TtxJsonWriter& W;
  TNameSet& FNames;
  const size_t FBase;  // the writer's open contexts before the text
};

bool TtxJsonWriter::WriteJson(std::string_view AJson) {
  // The direct path only where the value may stand: elsewhere the full path raises the
  // state error, after the errors of the text, as it always has.
  if ((FState == TtxBsonWriterState::Initial || FState == TtxBsonWriterState::Value) && WritePlainJson(AJson))
    return true;
  TtxJsonReader Reader(AJson);
  const TtxBsonValue Value = Reader.ReadValue();
  if (Value.IsNil()) return false;
  WriteValue(Value);
  return true;
}

bool TtxJsonWriter::WritePlainJson(std::string_view AJson) {
  // What giving up (or an exception) must put back: the text, the open contexts and the
  // flag that the separator sets.
  const size_t Size = FSize, Depth = FContextStack.size();
  const bool HadElements = FContextStack.back().FHasElements;
  const TtxBsonWriterState State = FState;
  const bool Held = FHold;
  const auto Restore = [&] {
    FSize = Size;
    FContextStack.resize(Depth);
    FContextStack.back().FHasElements = HadElements;
    FState = State;
    FHold = Held;
  };
  FHold = true;
  bool Done = false;
  try {
    // Room for text as long as the input (compact text of plain JSON is about as long) at
    // once, rather than in doublings.
    ReserveText(AJson.size());
    TNameSet Names;
    InLayout([&](auto& ALayout) {
      ALayout.Separator();
      FState = TtxBsonWriterState::Value;
      TPlainText<std::is_same_v<decltype(ALayout), TLayout<true>&>> Text(*this, Names);
      TPlainParser Parser(AJson.data(), AJson.data() + AJson.size(), Text);
      Done = Parser.Parse(false) != nullptr;
    });
  } catch (...) {
    Restore();
    throw;
  }
  if (!Done) {
    Restore();
    return false;
  }
  FHold = Held;
  SetNextState();
  return true;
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
  txWriteFile(AFileName, [&](std::ostream& AFile) { SaveToJsonStream(AFile, ASettings); });
}

void TtxBsonValue::SaveToJsonStream(std::ostream& AStream) const {
  SaveToJsonStream(AStream, TtxJsonWriterSettings::Default());
}

void TtxBsonValue::SaveToJsonStream(std::ostream& AStream, const TtxJsonWriterSettings& ASettings) const {
  Get();
  TtxJsonWriter Writer(ASettings, AStream);
  Writer.WriteValue(*this);
  Writer.Flush();
}

}  // namespace tx
