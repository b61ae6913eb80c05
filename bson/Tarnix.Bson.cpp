// Value objects of the document model: the scalar kinds, the shared instances, object
// ids, the symbol table and the writer settings. Documents and arrays are in
// Tarnix.Bson.Containers.cpp.
#include "bson/Tarnix.Bson.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <unordered_map>

#include "bson/internal/Tarnix.Bson.Guid.h"
#include "foundation/Tarnix.DateUtils.h"
#include "foundation/Tarnix.Endian.h"
#include "platform/Exceptions.h"

namespace tx {

namespace bson_detail {

namespace {
constexpr const char* kModule = "Tarnix.Bson";
}  // namespace

// Declared noreturn, so callers put no code after it; plat::AssertionFailed must therefore never
// come back, or the behaviour is undefined.
[[noreturn]] void RaiseNilHandle() {
  plat::AssertionFailed(kModule);
}
// AWhere names the failing conversion and ends up in parentheses: "AsGuid" gives "Invalid cast
// (AsGuid)".
[[noreturn]] void RaiseInvalidCast(const char* AWhere) {
  throw plat::EIntfCastError(std::string("Invalid cast (") + AWhere + ")");
}
// The form without a place, shared by the strict getters of the base object.
[[noreturn]] static void RaiseInvalidCast() {
  throw plat::EIntfCastError("Invalid cast");
}
[[noreturn]] void RaiseOutOfRange() {
  throw plat::EArgumentOutOfRangeException("Argument out of range");
}

// --- Number and date texts -----------------------------------------------------------

std::string FormatDoubleGeneral(double AValue) {
  // NaN and the infinities are settled first because to_chars would spell them in lower case, and
  // the exponent code below expects digits.
  if (std::isnan(AValue)) return "NAN";
  if (std::isinf(AValue)) return AValue > 0 ? "INF" : "-INF";
  // Catches -0.0 as well, which compares equal to 0; to_chars would write it as "-0".
  if (AValue == 0) return "0";
  char Buf[64];
  // At most 15 significant digits, trailing zeros dropped: 0.1 + 0.2 comes out as "0.3". The text
  // is thus not sure to read back as the identical double. The result code is not looked at
  // because 15 digits, a sign, leading zeros and an exponent fit easily into 64 characters.
  auto R = std::to_chars(Buf, Buf + sizeof(Buf), AValue, std::chars_format::general, 15);
  std::string Text(Buf, R.ptr);
  // "1e+20" -> "1E20", "1.5e-07" -> "1.5E-7".
  const size_t E = Text.find('e');
  // No exponent means plain notation, which needs no rewriting.
  if (E == std::string::npos) return Text;
  std::string Mantissa = Text.substr(0, E);
  // to_chars puts a sign after the "e" in every case, so the digits start two characters after it.
  const char Sign = Text[E + 1];
  // Leading zeros of the exponent are skipped, but the last digit is kept whatever it is. For
  // "1.5e-07", E is 3 and D moves from 5 to 6, leaving "7".
  size_t D = E + 2;
  while (D + 1 < Text.size() && Text[D] == '0') ++D;
  std::string Result = Mantissa + "E";
  // A plus sign is dropped, a minus sign is kept.
  if (Sign == '-') Result += '-';
  Result.append(Text, D, std::string::npos);
  return Result;
}

namespace {

// The 16 bytes of a GUID in text order: the first three fields most significant byte
// first.
std::array<std::uint8_t, 16> GuidToBytes(const TGUID& G) {
  // D1 = 0x00112233 becomes the bytes 00 11 22 33 on any machine. D4 is already a byte sequence
  // and is copied unchanged.
  std::array<std::uint8_t, 16> B;
  txStoreBigEndian32(B.data(), G.D1);
  txStoreBigEndian16(B.data() + 4, G.D2);
  txStoreBigEndian16(B.data() + 6, G.D3);
  std::memcpy(B.data() + 8, G.D4, 8);
  return B;
}

// The GUID of 16 bytes of binary data; ALegacy: they are in sub-type UuidLegacy's order.
TGUID GuidFromBytes(const TBytes& ABytes, bool ALegacy) {
  // Only the pointer is passed on, without a length, so the caller must have checked that ABytes
  // holds 16 bytes; AsGuid and ToGuid both do.
  const std::array<std::uint8_t, 16> B = GuidBytesInTextOrder(ABytes.data(), ALegacy);
  TGUID G;
  // From here on the exact reverse of GuidToBytes, so a GUID stored in text order comes back
  // unchanged.
  G.D1 = txLoadBigEndian32(B.data());
  G.D2 = txLoadBigEndian16(B.data() + 4);
  G.D3 = txLoadBigEndian16(B.data() + 6);
  std::memcpy(G.D4, B.data() + 8, 8);
  return G;
}

}  // namespace

// --- The base object -----------------------------------------------------------------

bool TValue::AsBoolean() const {
  // The strict getters, from here to AsObjectId, raise in the base class. A kind overrides just
  // the getter of its own type, so a mismatch ends in an exception rather than a conversion.
  RaiseInvalidCast();
}
std::int32_t TValue::AsInteger() const {
  RaiseInvalidCast();
}
std::int64_t TValue::AsInt64() const {
  RaiseInvalidCast();
}
double TValue::AsDouble() const {
  RaiseInvalidCast();
}
std::string TValue::AsString() const {
  RaiseInvalidCast();
}
std::vector<TtxBsonValue> TValue::AsArray() const {
  RaiseInvalidCast();
}
TBytes TValue::AsByteArray() const {
  RaiseInvalidCast();
}
TGUID TValue::AsGuid() const {
  RaiseInvalidCast();
}
TtxObjectId TValue::AsObjectId() const {
  RaiseInvalidCast();
}
// The lenient conversions hand back the caller's default unless a kind overrides them; they do not
// raise here.
bool TValue::ToBoolean(bool ADefault) const {
  return ADefault;
}
double TValue::ToDouble(double ADefault) const {
  return ADefault;
}
std::int32_t TValue::ToInteger(std::int32_t ADefault) const {
  return ADefault;
}
std::int64_t TValue::ToInt64(std::int64_t ADefault) const {
  return ADefault;
}
std::string TValue::ToString(const std::string& ADefault) const {
  return ADefault;
}
// The conversions from here to ToObjectId take no default, so a kind that cannot convert yields
// zero or an empty value, which the caller cannot tell from a real one.
TDateTime TValue::ToLocalTime() const {
  return 0;
}
TDateTime TValue::ToUniversalTime() const {
  return 0;
}
TBytes TValue::ToByteArray() const {
  return {};
}
TGUID TValue::ToGuid() const {
  return {};
}
TtxObjectId TValue::ToObjectId() const {
  return {};
}
// Comparing the type alone is enough for kinds with a single possible value, such as null or the
// max key. A kind that carries content must override this, or all its values would count as equal.
bool TValue::Equals(const TValue& AOther) const {
  return GetBsonType() == AOther.GetBsonType();
}
// Returns the same object with one more reference, which the caller owns. This suits values that
// do not change after creation; a kind that can be modified in place has to override it, as the
// binary data does.
TValue* TValue::Clone() {
  AddRef();
  return this;
}

// --- Scalar kinds --------------------------------------------------------------------

namespace {

bool IsNumeric(TtxBsonType T) {
  return T == TtxBsonType::Int32 || T == TtxBsonType::Int64 || T == TtxBsonType::Double;
}

// Numeric equality across Int32, Int64 and Double.
bool NumbersEqual(const TValue& A, const TValue& B) {
  // A must be numeric: only B's type is tested, and an A that is neither Double nor Int32 is read
  // as Int64 without a check. The callers are the Equals methods of the three numeric kinds.
  const TtxBsonType TA = A.GetBsonType(), TB = B.GetBsonType();
  if (!IsNumeric(TB)) return false;
  if (TA == TtxBsonType::Double || TB == TtxBsonType::Double) {
    // A double equals an integer only when it is that integer exactly.
    const TValue& D = TA == TtxBsonType::Double ? A : B;
    const TValue& O = TA == TtxBsonType::Double ? B : A;
    const double DV = DoubleOf(&D);
    // Ordinary floating-point comparison, so NaN differs even from itself and -0.0 equals 0.0.
    if (O.GetBsonType() == TtxBsonType::Double) return DV == DoubleOf(&O);
    const std::int64_t I = O.GetBsonType() == TtxBsonType::Int32 ? Int32Of(&O) : Int64Of(&O);
    // Casting a double outside the 64-bit range is undefined, so the range is tested first. The
    // upper bound is exclusive because 2^63 itself does not fit. The condition is written as a
    // negation so that NaN, which fails both comparisons, is rejected too.
    if (!(DV >= -9223372036854775808.0 && DV < 9223372036854775808.0)) return false;
    // Both directions are needed. For DV = 1.5 and I = 1 the cast back gives 1, and only the first
    // test fails. For I = 9007199254740993 (2^53 + 1) the conversion to double rounds to
    // 9007199254740992, so against that double only the second test fails.
    return static_cast<double>(I) == DV && static_cast<std::int64_t>(DV) == I;
  }
  // Widening both sides to 64 bits lets an Int32 5 equal an Int64 5.
  const std::int64_t IA = TA == TtxBsonType::Int32 ? Int32Of(&A) : Int64Of(&A);
  const std::int64_t IB = TB == TtxBsonType::Int32 ? Int32Of(&B) : Int64Of(&B);
  return IA == IB;
}

// Constructed as shared without exception; the two instances come from SharedTrue and SharedFalse.
class TValueBoolean final : public TValue {
 public:
  explicit TValueBoolean(bool AValue) : TValue(TtxBsonType::Boolean, true), FValue(AValue) {}
  const bool FValue;
  bool AsBoolean() const override { return FValue; }
  bool ToBoolean(bool) const override { return FValue; }
  double ToDouble(double) const override { return FValue ? 1 : 0; }
  std::int32_t ToInteger(std::int32_t) const override { return FValue ? 1 : 0; }
  std::int64_t ToInt64(std::int64_t) const override { return FValue ? 1 : 0; }
  std::string ToString(const std::string&) const override { return FValue ? "true" : "false"; }
  // The type test must come first: the static_cast is unchecked and only valid for an object of
  // this class.
  bool Equals(const TValue& O) const override {
    return O.GetBsonType() == TtxBsonType::Boolean && static_cast<const TValueBoolean&>(O).FValue == FValue;
  }
};

// Only AsInteger is strict here; AsInt64 and AsDouble still raise on this kind, while the To
// conversions widen the value freely.
class TValueInteger final : public TValue {
 public:
  TValueInteger(std::int32_t AValue, bool AShared) : TValue(TtxBsonType::Int32, AShared), FValue(AValue) {}
  const std::int32_t FValue;
  std::int32_t AsInteger() const override { return FValue; }
  bool ToBoolean(bool) const override { return FValue != 0; }
  double ToDouble(double) const override { return FValue; }
  std::int32_t ToInteger(std::int32_t) const override { return FValue; }
  std::int64_t ToInt64(std::int64_t) const override { return FValue; }
  std::string ToString(const std::string&) const override { return std::to_string(FValue); }
  bool Equals(const TValue& O) const override { return NumbersEqual(*this, O); }
};

class TValueInt64 final : public TValue {
 public:
  TValueInt64(std::int64_t AValue, bool AShared) : TValue(TtxBsonType::Int64, AShared), FValue(AValue) {}
  const std::int64_t FValue;
  std::int64_t AsInt64() const override { return FValue; }
  bool ToBoolean(bool) const override { return FValue != 0; }
  // Beyond 2^53 the nearest double is returned, so low digits can be lost.
  double ToDouble(double) const override { return static_cast<double>(FValue); }
  // Keeps the low 32 bits instead of clamping or using the default: 4294967297 (2^32 + 1) gives 1.
  std::int32_t ToInteger(std::int32_t) const override { return static_cast<std::int32_t>(FValue); }
  std::int64_t ToInt64(std::int64_t) const override { return FValue; }
  std::string ToString(const std::string&) const override { return std::to_string(FValue); }
  bool Equals(const TValue& O) const override { return NumbersEqual(*this, O); }
};

// Truncation toward zero; NaN and values beyond 64 bits give 0 and the 64-bit limits
// instead of undefined behaviour.
std::int64_t TruncToInt64(double AValue) {
  // NaN has to be handled before the limits, because it fails both comparisons and would reach the
  // cast.
  if (std::isnan(AValue)) return 0;
  // The literal rounds to 2^63 as a double, the first value that no longer fits. The largest
  // double below it is 2^63 - 1024, which the cast can represent.
  if (AValue >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (AValue <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(AValue);
}

class TValueDouble final : public TValue {
 public:
  TValueDouble(double AValue, bool AShared) : TValue(TtxBsonType::Double, AShared), FValue(AValue) {}
  double FValue;  // changed only by AssignDouble, while nobody else holds the value
  double AsDouble() const override { return FValue; }
  // NaN compares unequal to 0, so without the second test it would count as true.
  bool ToBoolean(bool) const override { return FValue != 0 && !std::isnan(FValue); }
  double ToDouble(double) const override { return FValue; }
  std::int32_t ToInteger(std::int32_t) const override {
    // Clamps to 64 bits first and then keeps the low 32 bits: 4294967297.5 gives 1, and 1e300
    // becomes the 64-bit maximum, whose low half is -1. NaN gives 0.
    return static_cast<std::int32_t>(static_cast<std::uint64_t>(TruncToInt64(FValue)));
  }
  std::int64_t ToInt64(std::int64_t) const override { return TruncToInt64(FValue); }
  std::string ToString(const std::string&) const override { return FormatDoubleGeneral(FValue); }
  bool Equals(const TValue& O) const override { return NumbersEqual(*this, O); }
};

}  // namespace

// The plain numbers are most of a large tree: freed without a virtual call.
void TValue::Destroy(TValue* AValue) noexcept {
  // The casts below are unchecked, so each of these three type tags must belong to exactly the
  // class named in its case.
  switch (AValue->FType) {
    case TtxBsonType::Double:
      static_cast<TValueDouble*>(AValue)->TValueDouble::~TValueDouble();  // qualified: no virtual call
      // Since no virtual destructor supplies the size on this path, the size of the concrete class
      // is given by hand; it must match the class constructed.
      TValueDouble::operator delete(AValue, sizeof(TValueDouble));
      return;
    case TtxBsonType::Int32:
      static_cast<TValueInteger*>(AValue)->TValueInteger::~TValueInteger();  // qualified: no virtual call
      TValueInteger::operator delete(AValue, sizeof(TValueInteger));
      return;
    case TtxBsonType::Int64:
      static_cast<TValueInt64*>(AValue)->TValueInt64::~TValueInt64();  // qualified: no virtual call
      TValueInt64::operator delete(AValue, sizeof(TValueInt64));
      return;
    default:
      // All other kinds take the ordinary delete. Strings need it, as their block size is only
      // known to their own operator delete.
      delete AValue;
  }
}

// A string: the characters follow the object in the same allocation, or (for a literal
// of the program) the object refers to them.
class TValueString final : public TValue {
 public:
  // Copies the text, so the caller's buffer may go away afterwards. A text of 5 characters takes
  // sizeof(TValueString) + 6 bytes, the last one for the terminator.
  static TValueString* Create(std::string_view AText) {
    void* Mem = txPoolAllocate(sizeof(TValueString) + AText.size() + 1);
    char* Chars = static_cast<char*>(Mem) + sizeof(TValueString);
    // The characters are written before the object is constructed; they lie behind it, so the
    // constructor does not touch them. Zero bytes within the text survive, because the length is
    // kept in FText.
    std::memcpy(Chars, AText.data(), AText.size());
    Chars[AText.size()] = '\0';
    return ::new (Mem) TValueString(std::string_view(Chars, AText.size()), false, true);
  }
  // Copies nothing: the characters must outlive every reference to the object.
  static TValueString* CreateLiteral(std::string_view AText, bool AShared) {
    return ::new (txPoolAllocate(sizeof(TValueString))) TValueString(AText, AShared, false);
  }
  // The block's size depends on the text, so the object is destroyed here, where it is
  // still known.
  static void operator delete(TValueString* AValue, std::destroying_delete_t) noexcept {
    // Read before the destructor runs, as FInline and FText must not be used after it. The sum has
    // to repeat the one in Create, and a literal counts only the object itself.
    const std::size_t Size = sizeof(TValueString) + (AValue->FInline ? AValue->FText.size() + 1 : 0);
    AValue->~TValueString();
    txPoolFree(AValue, Size);
  }

  const bool FInline;  // the characters follow the object
  // Refers either to the characters behind this object or to a literal elsewhere, so a view of it
  // is no owner of the text.
  const std::string_view FText;

  std::string AsString() const override { return std::string(FText); }
  // Tests for emptiness only: the texts "false" and "0" are both true.
  bool ToBoolean(bool) const override { return !FText.empty(); }
  double ToDouble(double ADefault) const override {
    double V;
    // V has no initial value and is read only after a successful parse.
    return txTryParseNumber(FText, V) ? V : ADefault;
  }
  std::int32_t ToInteger(std::int32_t ADefault) const override {
    std::int32_t V;
    return txTryParseNumber(FText, V) ? V : ADefault;
  }
  std::int64_t ToInt64(std::int64_t ADefault) const override {
    std::int64_t V;
    return txTryParseNumber(FText, V) ? V : ADefault;
  }
  std::string ToString(const std::string&) const override { return std::string(FText); }
  bool Equals(const TValue& O) const override {
    return O.GetBsonType() == TtxBsonType::String && static_cast<const TValueString&>(O).FText == FText;
  }

 private:
  // Private, so that every string passes through Create or CreateLiteral and FInline matches how
  // its block was allocated.
  TValueString(std::string_view AText, bool AShared, bool AInline)
      : TValue(TtxBsonType::String, AShared), FInline(AInline), FText(AText) {}
};

namespace {

class TValueObjectId final : public TValue {
 public:
  explicit TValueObjectId(const TtxObjectId& AValue) : TValue(TtxBsonType::ObjectId, false), FValue(AValue) {}
  const TtxObjectId FValue;
  TtxObjectId AsObjectId() const override { return FValue; }
  TtxObjectId ToObjectId() const override { return FValue; }
  std::string ToString(const std::string&) const override { return FValue.ToString(); }
  bool Equals(const TValue& O) const override {
    return O.GetBsonType() == TtxBsonType::ObjectId && static_cast<const TValueObjectId&>(O).FValue == FValue;
  }
};

// Null, undefined, max key and min key: one shared object each.
class TValueMarker final : public TValue {
 public:
  TValueMarker(TtxBsonType AType, const char* AText, bool AFalsy)
      : TValue(AType, true), FText(AText), FFalsy(AFalsy) {}
  // The pointer is kept, not the text, so it must refer to a string that lasts for the whole run,
  // such as a literal.
  const char* const FText;
  const bool FFalsy;
  // Null and undefined are false whatever the default; the max and min keys have no truth value
  // and return the default.
  bool ToBoolean(bool ADefault) const override { return FFalsy ? false : ADefault; }
  std::string ToString(const std::string&) const override { return FText; }
};

}  // namespace

std::string TValueSymbol::ToString(const std::string&) const {
  return FName;
}
bool TValueSymbol::Equals(const TValue& O) const {
  return O.GetBsonType() == TtxBsonType::Symbol && static_cast<const TValueSymbol&>(O).FName == FName;
}

// A date outside the supported range cannot be given as a date text and yields the default. The
// two conversions below pass the milliseconds on without this test.
std::string TValueDateTime::ToString(const std::string& ADefault) const {
  if (FMilliseconds < MIN_MILLISECONDS_SINCE_EPOCH || FMilliseconds > MAX_MILLISECONDS_SINCE_EPOCH)
    return ADefault;
  return txFormatIsoLocal(FMilliseconds);
}
TDateTime TValueDateTime::ToLocalTime() const {
  return txToDateTimeFromMillisecondsSinceEpoch(FMilliseconds, false);
}
TDateTime TValueDateTime::ToUniversalTime() const {
  return txToDateTimeFromMillisecondsSinceEpoch(FMilliseconds, true);
}
bool TValueDateTime::Equals(const TValue& O) const {
  return O.GetBsonType() == TtxBsonType::DateTime &&
         static_cast<const TValueDateTime&>(O).FMilliseconds == FMilliseconds;
}

bool TValueTimestamp::Equals(const TValue& O) const {
  return O.GetBsonType() == TtxBsonType::Timestamp && static_cast<const TValueTimestamp&>(O).FValue == FValue;
}

bool TValueRegularExpression::Equals(const TValue& O) const {
  if (O.GetBsonType() != TtxBsonType::RegularExpression) return false;
  const auto& R = static_cast<const TValueRegularExpression&>(O);
  return R.FPattern == FPattern && R.FOptions == FOptions;
}

bool TValueJavaScript::Equals(const TValue& O) const {
  return O.GetBsonType() == TtxBsonType::JavaScript && static_cast<const TValueJavaScript&>(O).FCode == FCode;
}

// The strict form of ToGuid: both apply the same test of sub-type and length, but this one raises
// where ToGuid returns an empty GUID. Change the two together.
TGUID TValueBinaryData::AsGuid() const {
  if ((FSubType != TtxBsonBinarySubType::UuidLegacy && FSubType != TtxBsonBinarySubType::UuidStandard) ||
      FBytes.size() != 16)
    RaiseInvalidCast("AsGuid");
  // The sub-type tells the byte order, so equal bytes under the two UUID sub-types can mean
  // different GUIDs.
  return GuidFromBytes(FBytes, FSubType == TtxBsonBinarySubType::UuidLegacy);
}
TGUID TValueBinaryData::ToGuid() const {
  if ((FSubType != TtxBsonBinarySubType::UuidLegacy && FSubType != TtxBsonBinarySubType::UuidStandard) ||
      FBytes.size() != 16)
    return {};
  return GuidFromBytes(FBytes, FSubType == TtxBsonBinarySubType::UuidLegacy);
}
// The sub-type counts as well: equal bytes stored once as UuidLegacy and once as UuidStandard are
// unequal.
bool TValueBinaryData::Equals(const TValue& O) const {
  if (O.GetBsonType() != TtxBsonType::Binary) return false;
  const auto& B = static_cast<const TValueBinaryData&>(O);
  return B.FSubType == FSubType && B.FBytes == FBytes;
}
// A real copy, unlike the base version, because SetBytes changes the bytes in place and would
// otherwise change the clone too.
TValue* TValueBinaryData::Clone() {
  return new TValueBinaryData(FBytes, FSubType);
}

// --- Shared instances and constructors -------------------------------------------------

namespace {

// The shared objects live for the whole run and are never destroyed, so handles held
// by static objects stay valid during shut-down.
// The shared instances of -100 to 100 of the integer kind TObj, from index 0.
template <class TObj>
TValue** SmallIntegers() {
  // Each TObj has its own table, built on first use; the initialisation of a local static runs
  // once even when threads race for it.
  static TValue** Table = [] {
    auto** T = new TValue*[201];
    // Index 0 holds -100, index 100 holds 0 and index 200 holds 100.
    for (int I = 0; I < 201; ++I) T[I] = new TObj(I - 100, true);
    return T;
  }();
  return Table;
}

}  // namespace

// AValue must lie in -100..100: the index is not checked here, NewInt32 does that. The value 7 is
// found at index 107. The first call allocates, and as the function is noexcept, running out of
// memory there ends the program.
TValue* SharedInt32(std::int32_t AValue) noexcept {
  return SmallIntegers<TValueInteger>()[AValue + 100];
}
TValue* SharedInt64(std::int64_t AValue) noexcept {
  return SmallIntegers<TValueInt64>()[AValue + 100];
}
TValue* SharedTrue() noexcept {
  static TValue* V = new TValueBoolean(true);
  return V;
}
TValue* SharedFalse() noexcept {
  static TValue* V = new TValueBoolean(false);
  return V;
}
TValue* SharedNull() noexcept {
  static TValue* V = new TValueMarker(TtxBsonType::Null, "null", true);
  return V;
}
TValue* SharedUndefined() noexcept {
  static TValue* V = new TValueMarker(TtxBsonType::Undefined, "undefined", true);
  return V;
}
TValue* SharedMaxKey() noexcept {
  static TValue* V = new TValueMarker(TtxBsonType::MaxKey, "MaxKey", false);
  return V;
}
TValue* SharedMinKey() noexcept {
  static TValue* V = new TValueMarker(TtxBsonType::MinKey, "MinKey", false);
  return V;
}
// The only shared double; NewDouble returns it for each zero.
TValue* SharedDoubleZero() noexcept {
  static TValue* V = new TValueDouble(0.0, true);
  return V;
}
TValue* SharedEmptyString() noexcept {
  static TValue* V = TValueString::CreateLiteral({}, true);
  return V;
}

// Small values come from the table without an allocation, so two handles to 5 refer to the same
// object while two handles to 500 do not.
TValue* NewInt32(std::int32_t AValue) {
  if (AValue >= -100 && AValue <= 100) return SharedInt32(AValue);
  return new TValueInteger(AValue, false);
}
TValue* NewInt64(std::int64_t AValue) {
  if (AValue >= -100 && AValue <= 100) return SharedInt64(AValue);
  return new TValueInt64(AValue, false);
}
// -0.0 passes this test too and loses its sign. NaN fails it and gets an object of its own.
TValue* NewDouble(double AValue) {
  if (AValue == 0) return SharedDoubleZero();
  return new TValueDouble(AValue, false);
}
// Replaces the held number, reusing the object where possible so that repeated updates need no
// allocation.
void AssignDouble(TtxBsonValue& AHeld, double AValue) {
  TValue* V = AHeld.Impl();
  // Writing in place is allowed only if no other handle can see the object. The shared zero must
  // fail the IsOnlyReference test, or the write would change zero for the whole program. A new
  // value of 0 goes the long way to reach that shared instance.
  if (AValue != 0 && V && V->GetBsonType() == TtxBsonType::Double && V->IsOnlyReference()) {
    static_cast<TValueDouble*>(V)->FValue = AValue;
    return;
  }
  AHeld = TtxBsonValue::Adopt(NewDouble(AValue));
}
// Copies the text, except that an empty one gives the shared instance.
TValue* NewString(std::string_view AValue) {
  if (AValue.empty()) return SharedEmptyString();
  return TValueString::Create(AValue);
}
TValue* NewDateTime(std::int64_t AMillisecondsSinceEpoch) {
  return new TValueDateTime(AMillisecondsSinceEpoch);
}
TValue* NewObjectId(const TtxObjectId& AValue) {
  return new TValueObjectId(AValue);
}

// This and the accessors below cast without a check, so the caller must have compared the type
// first. The view stays valid only as long as the value lives.
std::string_view StringText(const TValue* AValue) noexcept {
  return static_cast<const TValueString*>(AValue)->FText;
}
std::int32_t Int32Of(const TValue* AValue) noexcept {
  return static_cast<const TValueInteger*>(AValue)->FValue;
}
std::int64_t Int64Of(const TValue* AValue) noexcept {
  return static_cast<const TValueInt64*>(AValue)->FValue;
}
double DoubleOf(const TValue* AValue) noexcept {
  return static_cast<const TValueDouble*>(AValue)->FValue;
}
bool BooleanOf(const TValue* AValue) noexcept {
  return static_cast<const TValueBoolean*>(AValue)->FValue;
}
// Returns a reference into the object, which must not outlive the value.
const TtxObjectId& ObjectIdOf(const TValue* AValue) noexcept {
  return static_cast<const TValueObjectId*>(AValue)->FValue;
}

}  // namespace bson_detail

using namespace bson_detail;

// --- TGUID ---------------------------------------------------------------------------

bool TGUID::IsEmpty() const noexcept {
  return *this == TGUID{};
}

bool operator==(const TGUID& A, const TGUID& B) noexcept {
  return A.D1 == B.D1 && A.D2 == B.D2 && A.D3 == B.D3 && std::memcmp(A.D4, B.D4, 8) == 0;
}

std::string TGUID::ToString() const {
  return txToGuidString(GuidToBytes(*this));
}

// --- TtxBsonValue --------------------------------------------------------------------

void TtxBsonValue::NilHandle() {
  RaiseNilHandle();
}

// Copies the bytes; the overload below takes over the caller's buffer instead.
TtxBsonValue::TtxBsonValue(const TBytes& AValue)
    : TRef(new TValueBinaryData(AValue, TtxBsonBinarySubType::Binary)) {}
TtxBsonValue::TtxBsonValue(TBytes&& AValue)
    : TRef(new TValueBinaryData(std::move(AValue), TtxBsonBinarySubType::Binary)) {}

// Stored in text order under UuidStandard, the combination that AsGuid reads back without
// reordering.
TtxBsonValue::TtxBsonValue(const TGUID& AValue) {
  const std::array<std::uint8_t, 16> B = GuidToBytes(AValue);
  FImpl = new TValueBinaryData(TBytes(B.begin(), B.end()), TtxBsonBinarySubType::UuidStandard);
}

TtxBsonValue::TtxBsonValue(const TtxObjectId& AValue) : TRef(NewObjectId(AValue)) {}

// The date is taken as UTC; for local times use TtxBsonDateTime::Create with its flag.
TtxBsonValue TtxBsonValue::FromDateTime(TDateTime AValue) {
  return Adopt(NewDateTime(txDateTimeToMillisecondsSinceEpoch(AValue, true)));
}

// Only the characters stay outside: the object itself is an ordinary unshared one. AText must
// remain valid as long as any value refers to it.
TtxBsonValue TtxBsonValue::FromLiteral(std::string_view AText) {
  if (AText.empty()) return Adopt(SharedEmptyString());
  return Adopt(TValueString::CreateLiteral(AText, false));
}

TtxBsonDocument TtxBsonValue::AsBsonDocument() const {
  // The typed view comes out nil when the value is not a document, and that is turned into an
  // exception here. AsBsonArray works the same way.
  TtxBsonDocument D(*this);
  if (D.IsNil()) {
    Get();
    RaiseInvalidCast("TtxBsonValue.AsBsonDocument");
  }
  return D;
}

TtxBsonArray TtxBsonValue::AsBsonArray() const {
  TtxBsonArray A(*this);
  if (A.IsNil()) {
    Get();
    RaiseInvalidCast("TtxBsonValue.AsBsonArray");
  }
  return A;
}

// Many kinds return themselves with one more reference, so the result may be the very same object.
TtxBsonValue TtxBsonValue::Clone() const {
  return Adopt(Get()->Clone());
}
TtxBsonValue TtxBsonValue::DeepClone() const {
  return Adopt(DeepCloneValue(Get()));
}

// --- Object ids ----------------------------------------------------------------------

namespace {

std::int32_t TimestampOf(TDateTime ADateTime, bool AIsUTC) {
  const std::int64_t Ms = txDateTimeToMillisecondsSinceEpoch(ADateTime, AIsUTC);
  std::int64_t Seconds = Ms / 1000;
  // Division truncates toward zero, but seconds must round down for dates before 1970: -1500 ms
  // gives -1 with remainder -500, corrected to -2. At -2000 ms the remainder is 0 and -2 stands.
  if (Ms % 1000 < 0) --Seconds;
  // The id has 32 bits for the seconds, so a date beyond them is refused instead of wrapping
  // round.
  if (Seconds < std::numeric_limits<std::int32_t>::min() ||
      Seconds > std::numeric_limits<std::int32_t>::max())
    RaiseOutOfRange();
  return static_cast<std::int32_t>(Seconds);
}

// The generator's process-wide state, initialised on first use.
struct TObjectIdGenerator {
  // Atomic, so that threads generating ids at the same time draw different numbers without a lock.
  std::atomic<std::uint32_t> FIncrement;
  std::int32_t FMachine;
  std::int16_t FPid;

  TObjectIdGenerator() {
    std::random_device Rd;
    // A random start makes it unlikely that processes with equal machine and process parts produce
    // the same sequence.
    FIncrement.store(Rd() & 0xFFFFFF);
    const std::string Name = txGetMachineName();
    // The name's UTF-16 code units as bytes (ASCII names: each byte followed by a zero).
    std::vector<std::uint8_t> Units;
    for (unsigned char C : Name) {
      Units.push_back(C);
      Units.push_back(0);
    }
    // Cut to 24 bits because the constructor of the id refuses a machine number with anything in
    // its top byte.
    FMachine = txMurmurHash2(Units.data(), static_cast<std::int32_t>(Units.size())) & 0xFFFFFF;
    // Only the low 16 bits fit: process 70000 is recorded as 4464.
    FPid = static_cast<std::int16_t>(txGetCurrentProcessId());
  }

  static TObjectIdGenerator& Get() {
    static TObjectIdGenerator G;
    return G;
  }
  // fetch_add returns the old value, hence the + 1. The mask makes the number wrap from 0xFFFFFF
  // to 0; the 32-bit counter's own overflow falls on such a wrap too, so the sequence has no jump.
  // Numbers repeat after 16777216 ids.
  std::int32_t NextIncrement() { return static_cast<std::int32_t>((FIncrement.fetch_add(1) + 1) & 0xFFFFFF); }
};

}  // namespace

// Reads the layout that ToByteArray writes; any length other than 12 raises.
TtxObjectId::TtxObjectId(std::span<const std::uint8_t> ABytes) {
  if (ABytes.size() != 12) throw plat::EArgumentException("Invalid argument");
  FA = txLoadBigEndian32(ABytes.data());
  FB = txLoadBigEndian32(ABytes.data() + 4);
  FC = txLoadBigEndian32(ABytes.data() + 8);
}

TtxObjectId::TtxObjectId(std::int32_t ATimestamp, std::int32_t AMachine, std::int16_t APid,
                         std::int32_t AIncrement) {
  // A negative number has bits in its top byte and is refused as well. Without this test the
  // machine would lose its top byte in the shift, and the increment would run into the process
  // bits.
  if ((AMachine & 0xFF000000) != 0 || (AIncrement & 0xFF000000) != 0) RaiseOutOfRange();
  // Going through the unsigned type prevents sign extension: -1 must become 0xFFFF, not a value
  // with all upper bits set.
  const auto Pid = static_cast<std::uint16_t>(APid);
  FA = static_cast<std::uint32_t>(ATimestamp);
  // The process number is split over two words. Machine 0x123456, process 0x789A and increment 1
  // give FB = 0x12345678 and FC = 0x9A000001.
  FB = (static_cast<std::uint32_t>(AMachine) << 8) | (Pid >> 8);
  FC = (static_cast<std::uint32_t>(Pid & 0xFF) << 24) | static_cast<std::uint32_t>(AIncrement);
}

TtxObjectId::TtxObjectId(TDateTime ADateTime, bool AIsUTC, std::int32_t AMachine, std::int16_t APid,
                         std::int32_t AIncrement)
    : TtxObjectId(TimestampOf(ADateTime, AIsUTC), AMachine, APid, AIncrement) {}

// Expects exactly 24 characters, two hex digits for each of the 12 bytes.
TtxObjectId::TtxObjectId(std::string_view AText) {
  if (AText.size() != 24) RaiseOutOfRange();
  const TBytes Bytes = txParseHexString(AText);
  *this = TtxObjectId(std::span<const std::uint8_t>(Bytes));
}

TtxObjectId TtxObjectId::GenerateNewId(std::int32_t ATimestamp) {
  auto& G = TObjectIdGenerator::Get();
  return TtxObjectId(ATimestamp, G.FMachine, G.FPid, G.NextIncrement());
}

TtxObjectId TtxObjectId::GenerateNewId(TDateTime ADateTime, bool AIsUTC) {
  return GenerateNewId(TimestampOf(ADateTime, AIsUTC));
}

TtxObjectId TtxObjectId::GenerateNewId() {
  return GenerateNewId(static_cast<std::int32_t>(std::time(nullptr)));
}

// Catches everything, which is what lets it be noexcept. On failure AObjectId is reset to the
// default id, so its earlier value is lost.
bool TtxObjectId::TryParse(std::string_view AText, TtxObjectId& AObjectId) noexcept {
  try {
    AObjectId = TtxObjectId(AText);
    return true;
  } catch (...) {
    AObjectId = TtxObjectId();
    return false;
  }
}

// ADestination must have room for 12 bytes, which is not checked here. Big-endian order puts the
// timestamp first, so the hex text starts with it.
void TtxObjectId::ToByteArray(std::uint8_t* ADestination) const noexcept {
  txStoreBigEndian32(ADestination, FA);
  txStoreBigEndian32(ADestination + 4, FB);
  txStoreBigEndian32(ADestination + 8, FC);
}

TBytes TtxObjectId::ToByteArray() const {
  TBytes B(12);
  ToByteArray(B.data());
  return B;
}

void TtxObjectId::ToByteArray(TBytes& ADestination, std::int32_t AIndex) const {
  // The size is converted to a signed 64-bit number so that the subtraction may go negative. With
  // 20 bytes the last valid index is 8, since 20 - 8 = 12.
  if (AIndex < 0 || static_cast<std::int64_t>(ADestination.size()) - AIndex < 12)
    throw plat::EArgumentException("Not enough room in ADestination");
  ToByteArray(ADestination.data() + AIndex);
}

std::string TtxObjectId::ToString() const {
  std::uint8_t B[12];
  ToByteArray(B);
  return txToHexString(B);
}

// The words are compared from the most significant down. FA holds the timestamp, so ids with
// non-negative timestamps sort by time first, then by machine, process and increment.
int TtxObjectId::CompareTo(const TtxObjectId& AOther) const noexcept {
  if (FA != AOther.FA) return FA < AOther.FA ? -1 : 1;
  if (FB != AOther.FB) return FB < AOther.FB ? -1 : 1;
  if (FC != AOther.FC) return FC < AOther.FC ? -1 : 1;
  return 0;
}

// --- Writer settings -----------------------------------------------------------------

const TtxJsonWriterSettings& TtxJsonWriterSettings::Default() {
  // Created on first use and never deleted, so the returned reference stays valid even during
  // shut-down. The same holds for Shell and Pretty.
  static const TtxJsonWriterSettings* S = new TtxJsonWriterSettings();
  return *S;
}
const TtxJsonWriterSettings& TtxJsonWriterSettings::Shell() {
  static const TtxJsonWriterSettings* S = new TtxJsonWriterSettings(TtxJsonOutputMode::Shell);
  return *S;
}
const TtxJsonWriterSettings& TtxJsonWriterSettings::Pretty() {
  static const TtxJsonWriterSettings* S = new TtxJsonWriterSettings("  ", "\r\n", TtxJsonOutputMode::Strict);
  return *S;
}

// --- Typed views ---------------------------------------------------------------------

TtxBsonBinaryData TtxBsonBinaryData::Create(TBytes ABytes, TtxBsonBinarySubType ASubType) {
  return Adopt(new TValueBinaryData(std::move(ABytes), ASubType));
}
TtxBsonBinarySubType TtxBsonBinaryData::SubType() const {
  return Obj()->FSubType;
}
std::int32_t TtxBsonBinaryData::Count() const {
  return static_cast<std::int32_t>(Obj()->FBytes.size());
}
std::uint8_t TtxBsonBinaryData::Bytes(std::int32_t AIndex) const {
  CheckIndex(AIndex, Count());
  return Obj()->FBytes[static_cast<size_t>(AIndex)];
}
// Changes the object in place, so every handle that refers to it sees the new byte; take a Clone
// first to keep them apart.
void TtxBsonBinaryData::SetBytes(std::int32_t AIndex, std::uint8_t AValue) {
  CheckIndex(AIndex, Count());
  Obj()->FBytes[static_cast<size_t>(AIndex)] = AValue;
}
// No copy: later SetBytes calls show through the reference, which must not outlive the value.
const TBytes& TtxBsonBinaryData::AsBytes() const {
  return Obj()->FBytes;
}

TtxBsonRegularExpression TtxBsonRegularExpression::Create(std::string_view AText) {
  // Text without a leading slash is taken whole as the pattern, with no options and no unescaping.
  if (AText.empty() || AText.front() != '/') return Create(std::string(AText), std::string());
  // The last slash separates pattern from options, so slashes inside the pattern do no harm:
  // "/a/b/i" gives the pattern "a/b" and the options "i".
  const size_t Last = AText.rfind('/');
  std::string_view Pattern = Last == 0 ? std::string_view() : AText.substr(1, Last - 1);
  std::string Options(Last == 0 ? std::string_view() : AText.substr(Last + 1));
  // The leading slash is the only one: "/abc" is read as the pattern "abc" without options.
  if (Last == 0) Pattern = AText.substr(1);
  std::string P;
  // JavaScript writes an empty regular expression as /(?:)/, because // would start a comment;
  // here it becomes the empty pattern again.
  if (Pattern != "(?:)") {
    P.reserve(Pattern.size());
    for (size_t I = 0; I < Pattern.size(); ++I) {
      // Only an escaped slash is undone: "a\/b" becomes "a/b", while "\d" keeps its backslash. The
      // bounds test lets a backslash at the very end stand for itself.
      if (Pattern[I] == '\\' && I + 1 < Pattern.size() && Pattern[I + 1] == '/') {
        P += '/';
        ++I;
      } else {
        P += Pattern[I];
      }
    }
  }
  return Create(std::move(P), std::move(Options));
}
// Takes both parts as they are; the parsing overload above ends here with its slashes already
// undone.
TtxBsonRegularExpression TtxBsonRegularExpression::Create(std::string APattern, std::string AOptions) {
  return Adopt(new TValueRegularExpression(std::move(APattern), std::move(AOptions)));
}
const std::string& TtxBsonRegularExpression::Pattern() const {
  return Obj()->FPattern;
}
const std::string& TtxBsonRegularExpression::Options() const {
  return Obj()->FOptions;
}

TtxBsonJavaScript TtxBsonJavaScript::Create(std::string ACode) {
  return Adopt(new TValueJavaScript(std::move(ACode)));
}
const std::string& TtxBsonJavaScript::Code() const {
  return Obj()->FCode;
}

TtxBsonJavaScriptWithScope TtxBsonJavaScriptWithScope::Create(std::string ACode, TtxBsonDocument AScope) {
  // Checked before the object is built, so Scope never returns a nil document that came in through
  // here.
  if (AScope.IsNil()) throw plat::EArgumentNilException("Argument must not be nil");
  return Adopt(new TValueJavaScriptWithScope(std::move(ACode), std::move(AScope)));
}
const std::string& TtxBsonJavaScriptWithScope::Code() const {
  return Obj()->FCode;
}
const TtxBsonDocument& TtxBsonJavaScriptWithScope::Scope() const {
  return Obj()->FScope;
}

const std::string& TtxBsonSymbol::Name() const {
  return Obj()->FName;
}

TtxBsonSymbol TtxBsonSymbolTable::Lookup(std::string_view AName) {
  // Guards Table. Symbols stay in the table (one reference each) for the whole run.
  static std::mutex* Lock = new std::mutex;
  static auto* Table = new std::unordered_map<std::string, TValueSymbol*>;
  // Held across search, insertion and AddRef, so two threads asking for the same new name cannot
  // create two symbols for it.
  std::lock_guard<std::mutex> Guard(*Lock);
  auto It = Table->find(std::string(AName));
  if (It == Table->end()) It = Table->emplace(std::string(AName), new TValueSymbol(std::string(AName))).first;
  // The new reference belongs to the returned handle, as Adopt takes over a reference without
  // adding one. Without this line, releasing the handle would use up the table's own reference and
  // leave a dangling pointer there.
  It->second->AddRef();
  return TtxBsonSymbol::Adopt(It->second);
}

TtxBsonDateTime TtxBsonDateTime::Create(TDateTime ADateTime, bool AIsUTC) {
  return Adopt(new TValueDateTime(txDateTimeToMillisecondsSinceEpoch(ADateTime, AIsUTC)));
}
// Any number is accepted; one outside the supported range shows up only later, when ToString
// returns its default.
TtxBsonDateTime TtxBsonDateTime::Create(std::int64_t AMillisecondsSinceEpoch) {
  return Adopt(new TValueDateTime(AMillisecondsSinceEpoch));
}
std::int64_t TtxBsonDateTime::MillisecondsSinceEpoch() const {
  return Obj()->FMilliseconds;
}
TDateTime TtxBsonDateTime::ToLocalTime() const {
  return Obj()->ToLocalTime();
}
TDateTime TtxBsonDateTime::ToUniversalTime() const {
  return Obj()->ToUniversalTime();
}

TtxBsonTimestamp TtxBsonTimestamp::Create(std::int64_t AValue) {
  return Adopt(new TValueTimestamp(AValue));
}
TtxBsonTimestamp TtxBsonTimestamp::Create(std::int32_t ATimestamp, std::int32_t AIncrement) {
  // The timestamp fills the upper half and the increment the lower: (1, 2) gives 4294967298. Both
  // pass through the unsigned 32-bit type, since a sign-extended increment of -1 would overwrite
  // the upper half with ones.
  const std::uint64_t V = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(ATimestamp)) << 32) |
                          static_cast<std::uint32_t>(AIncrement);
  // The cast to 64 bits also selects the overload that takes the packed value.
  return Create(static_cast<std::int64_t>(V));
}
std::int64_t TtxBsonTimestamp::Value() const {
  return Obj()->FValue;
}

}  // namespace tx
