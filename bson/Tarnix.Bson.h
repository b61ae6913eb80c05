// The document model: typed values of the binary-document type set, arrays, and
// documents (ordered lists of named values), with conversions, equality, copies and the
// JSON and BSON entry points.
//
// Handles. TtxBsonValue and the typed handles (TtxBsonDocument, TtxBsonArray,
// TtxBsonBinaryData, ...) each hold one counted reference to a value object, or nothing
// ("nil"). Copying a handle shares the object; documents, arrays and binary data are
// mutable, so a change made through one handle is seen through every handle that holds
// the same object. Reference counts are atomic: handles to one object may be copied and
// released on several threads. The contents of a document, array or binary value are not
// synchronised: one thread at a time may change a container, and nobody may read it
// meanwhile.
//
// Small values cost no allocation: booleans, null, undefined, min and max keys, the
// double zero, the empty string and the integers -100..100 (one table per width) are
// shared process-wide instances whose counts never change. Value objects and the element
// storage of documents and arrays come from the block pool (foundation/Tarnix.BlockPool.h) that keeps freed
// memory for later values instead of giving it back to the system; a document holds its
// first two elements and an array its first two items inside its own object, and an array
// of doubles read from JSON holds the numbers themselves (TValueArray below).
//
// Text is UTF-8 in std::string throughout.
//
// Errors: plat::EIntfCastError "Invalid cast" from a strict accessor on another kind;
// plat::EArgumentNilException "Argument must not be nil"; plat::EArgumentOutOfRangeException
// "Argument out of range"; plat::EInvalidOperation "Duplicates not allowed". Every
// operation but construction, IsNil, SetNil and equality needs a non-nil handle and
// raises plat::EAssertionFailed "Assertion failure (Tarnix.Bson)" on a nil one.
//
// Depth: destroying, writing, comparing and deep-copying values do not recurse on the
// native stack, so trees of any depth built through this interface are safe to use.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Tarnix.BlockPool.h"
#include "foundation/Tarnix.DateUtils.h"
#include "foundation/Tarnix.SmallVector.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"

namespace tx {

// Kinds of value with their binary type codes. No kind has code 12.
enum class TtxBsonType : std::uint8_t {
  EndOfDocument = 0,  // a marker used by readers, never a value
  Double = 1,
  String = 2,
  Document = 3,
  Array = 4,
  Binary = 5,
  Undefined = 6,
  ObjectId = 7,
  Boolean = 8,
  DateTime = 9,
  Null = 10,
  RegularExpression = 11,
  JavaScript = 13,
  Symbol = 14,
  JavaScriptWithScope = 15,
  Int32 = 16,
  Timestamp = 17,
  Int64 = 18,
  MaxKey = 127,
  MinKey = 255,
};

enum class TtxBsonBinarySubType : std::uint8_t {
  Binary = 0,
  Function = 1,
  OldBinary = 2,
  UuidLegacy = 3,
  UuidStandard = 4,
  MD5 = 5,
  UserDefined = 128,
};

// A GUID in its native field layout.
struct TGUID {
  std::uint32_t D1 = 0;
  std::uint16_t D2 = 0;
  std::uint16_t D3 = 0;
  std::uint8_t D4[8] = {};

  bool IsEmpty() const noexcept;
  friend bool operator==(const TGUID& A, const TGUID& B) noexcept;
  // 8-4-4-4-12 lowercase hexadecimal digits, without braces.
  std::string ToString() const;
};

// --- Object ids ----------------------------------------------------------------------

// A 12-byte object id: a 32-bit timestamp (seconds since 1970 UTC, signed), a 24-bit
// machine id, a 16-bit process id and a 24-bit increment, stored as three words.
class TtxObjectId {
 public:
  // The empty id (all zero).
  constexpr TtxObjectId() noexcept = default;
  // Exactly 12 bytes, each word most significant byte first; otherwise
  // EArgumentException "Invalid argument".
  explicit TtxObjectId(std::span<const std::uint8_t> ABytes);
  // Machine and increment above 0xFFFFFF raise EArgumentOutOfRangeException.
  TtxObjectId(std::int32_t ATimestamp, std::int32_t AMachine, std::int16_t APid, std::int32_t AIncrement);
  TtxObjectId(TDateTime ADateTime, bool AIsUTC, std::int32_t AMachine, std::int16_t APid,
              std::int32_t AIncrement);
  // 24 hexadecimal digits; another length raises EArgumentOutOfRangeException
  // "Argument out of range", a non-hex digit EArgumentException "Invalid argument".
  TtxObjectId(std::string_view AText);  // NOLINT: implicit, like the string conversion it stands for
  TtxObjectId(const char* AText) : TtxObjectId(std::string_view(AText)) {}
  TtxObjectId(const std::string& AText) : TtxObjectId(std::string_view(AText)) {}  // NOLINT

  static TtxObjectId Empty() noexcept { return {}; }
  // A fresh id from the process-wide generator (thread-safe).
  static TtxObjectId GenerateNewId();
  static TtxObjectId GenerateNewId(TDateTime ADateTime, bool AIsUTC);
  static TtxObjectId GenerateNewId(std::int32_t ATimestamp);
  static TtxObjectId Parse(std::string_view AText) { return TtxObjectId(AText); }
  // False with the empty id instead of raising.
  static bool TryParse(std::string_view AText, TtxObjectId& AObjectId) noexcept;

  std::int32_t Timestamp() const noexcept { return static_cast<std::int32_t>(FA); }
  std::int32_t Machine() const noexcept { return static_cast<std::int32_t>(FB >> 8); }
  std::int16_t Pid() const noexcept { return static_cast<std::int16_t>(((FB & 0xFF) << 8) | (FC >> 24)); }
  std::int32_t Increment() const noexcept { return static_cast<std::int32_t>(FC & 0xFFFFFF); }
  bool IsEmpty() const noexcept { return FA == 0 && FB == 0 && FC == 0; }

  TBytes ToByteArray() const;
  // Raises EArgumentException "Not enough room in ADestination" when fewer than 12 bytes
  // remain at AIndex.
  void ToByteArray(TBytes& ADestination, std::int32_t AIndex) const;
  void ToByteArray(std::uint8_t* ADestination) const noexcept;
  // 24 lowercase hexadecimal digits.
  std::string ToString() const;
  operator std::string() const { return ToString(); }  // NOLINT

  // Orders by the three words as unsigned numbers.
  int CompareTo(const TtxObjectId& AOther) const noexcept;
  friend bool operator==(const TtxObjectId& A, const TtxObjectId& B) noexcept = default;
  friend auto operator<=>(const TtxObjectId& A, const TtxObjectId& B) noexcept {
    return A.CompareTo(B) <=> 0;
  }

 private:
  std::uint32_t FA = 0, FB = 0, FC = 0;
};

// --- Writer settings -----------------------------------------------------------------

enum class TtxJsonOutputMode : std::uint8_t { Strict = 0, Shell = 1 };

// How the JSON writer lays out its text. Plain value; the three shared instances are
// built on first use and never change.
class TtxJsonWriterSettings {
 public:
  // Compact, indent "  ", line break "\r\n", strict.
  TtxJsonWriterSettings() = default;
  explicit TtxJsonWriterSettings(TtxJsonOutputMode AOutputMode) : FOutputMode(AOutputMode) {}
  TtxJsonWriterSettings(bool APrettyPrint, TtxJsonOutputMode AOutputMode)
      : FPrettyPrint(APrettyPrint), FOutputMode(AOutputMode) {}
  // Pretty printing with the given texts.
  TtxJsonWriterSettings(std::string AIndent, std::string ALineBreak, TtxJsonOutputMode AOutputMode)
      : FPrettyPrint(true),
        FIndent(std::move(AIndent)),
        FLineBreak(std::move(ALineBreak)),
        FOutputMode(AOutputMode) {}

  bool PrettyPrint() const noexcept { return FPrettyPrint; }
  const std::string& Indent() const noexcept { return FIndent; }
  const std::string& LineBreak() const noexcept { return FLineBreak; }
  TtxJsonOutputMode OutputMode() const noexcept { return FOutputMode; }

  static const TtxJsonWriterSettings& Default();  // compact, strict
  static const TtxJsonWriterSettings& Shell();    // compact, shell
  static const TtxJsonWriterSettings& Pretty();   // "  ", "\r\n", strict

 private:
  bool FPrettyPrint = false;
  std::string FIndent = "  ";
  std::string FLineBreak = "\r\n";
  TtxJsonOutputMode FOutputMode = TtxJsonOutputMode::Strict;
};

// A file that cannot be opened, read or written.
using EInOutError = plat::EInOutError;

class TtxBsonValue;
class TtxBsonDocument;
class TtxBsonArray;

namespace bson_detail {

// The base of every value object: its kind, an atomic count, and the operations every
// kind answers. Shared instances have no count: AddRef and Release do nothing and
// report -1. Only handles call AddRef and Release.
class TValue {
 public:
  TValue(const TValue&) = delete;
  TValue& operator=(const TValue&) = delete;
  virtual ~TValue() = default;

  // Value objects live in the pool of the document model.
  static void* operator new(std::size_t ASize) { return txPoolAllocate(ASize); }
  static void operator delete(void* ABlock, std::size_t ASize) noexcept { txPoolFree(ABlock, ASize); }

  std::int32_t AddRef() noexcept {
    if (FShared) return -1;
    return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  std::int32_t Release() noexcept {
    if (FShared) return -1;
    if (IsLastReference()) {
      Destroy(this);
      return 0;
    }
    const std::int32_t Count = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (Count == 0) Destroy(this);
    return Count;
  }
  // Drops one reference without freeing: true when it was the last one and the caller
  // must now delete the object.
  bool ReleaseLast() noexcept {
    return !FShared && (IsLastReference() || FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1);
  }
  bool IsShared() const noexcept { return FShared; }
  // Whether the caller's reference is the only one to an object of its own (not shared).
  bool IsOnlyReference() const noexcept { return !FShared && IsLastReference(); }
  TtxBsonType GetBsonType() const noexcept { return FType; }
  bool IsContainer() const noexcept {
    return FType == TtxBsonType::Document || FType == TtxBsonType::Array ||
           FType == TtxBsonType::JavaScriptWithScope;
  }

  virtual bool AsBoolean() const;
  virtual std::int32_t AsInteger() const;
  virtual std::int64_t AsInt64() const;
  virtual double AsDouble() const;
  virtual std::string AsString() const;
  virtual std::vector<TtxBsonValue> AsArray() const;
  virtual TBytes AsByteArray() const;
  virtual TGUID AsGuid() const;
  virtual TtxObjectId AsObjectId() const;
  virtual bool ToBoolean(bool ADefault) const;
  virtual double ToDouble(double ADefault) const;
  virtual std::int32_t ToInteger(std::int32_t ADefault) const;
  virtual std::int64_t ToInt64(std::int64_t ADefault) const;
  virtual std::string ToString(const std::string& ADefault) const;
  virtual TDateTime ToLocalTime() const;
  virtual TDateTime ToUniversalTime() const;
  virtual TBytes ToByteArray() const;
  virtual TGUID ToGuid() const;
  virtual TtxObjectId ToObjectId() const;
  // Equality of payloads; AOther is never null. Containers compare their items with
  // the iterative routine ValuesEqual.
  virtual bool Equals(const TValue& AOther) const;
  // A one-level copy (containers) or this object itself (scalars), with its reference.
  virtual TValue* Clone();

 protected:
  constexpr TValue(TtxBsonType AType, bool AShared) noexcept
      : FRefCount(AShared ? -1 : 1), FType(AType), FShared(AShared) {}

 private:
  // A count of 1 seen by the holder of a reference is the holder's own: nobody else can
  // add one, so the object can go without the atomic decrement. The acquire load orders
  // the release after every other thread's last use.
  bool IsLastReference() const noexcept { return FRefCount.load(std::memory_order_acquire) == 1; }

  // Frees an object whose count reached 0. Containers release their items through a
  // per-thread work list instead of recursing, so arbitrarily deep trees free safely.
  static void Destroy(TValue* AValue) noexcept;

  std::atomic<std::int32_t> FRefCount;
  const TtxBsonType FType;
  const bool FShared;
};

class TValueDocument;
class TValueArray;
class TValueBinaryData;
class TValueRegularExpression;
class TValueJavaScript;
class TValueJavaScriptWithScope;
class TValueSymbol;
class TValueDateTime;
class TValueTimestamp;
class TValueString;

// The process-wide shared instances (never freed).
TValue* SharedInt32(std::int32_t AValue) noexcept;  // -100..100
TValue* SharedInt64(std::int64_t AValue) noexcept;  // -100..100
TValue* SharedTrue() noexcept;
TValue* SharedFalse() noexcept;
TValue* SharedNull() noexcept;
TValue* SharedUndefined() noexcept;
TValue* SharedMaxKey() noexcept;
TValue* SharedMinKey() noexcept;
TValue* SharedDoubleZero() noexcept;
TValue* SharedEmptyString() noexcept;

// Value constructors of the readers: fresh objects (count 1) or shared instances.
TValue* NewInt32(std::int32_t AValue);
TValue* NewInt64(std::int64_t AValue);
TValue* NewDouble(double AValue);
// Makes AHeld a handle to a double of AValue, NewDouble's, or the object AHeld holds
// changed in place where AHeld's is the only reference to a double object.
void AssignDouble(TtxBsonValue& AHeld, double AValue);
TValue* NewString(std::string_view AValue);
TValue* NewDateTime(std::int64_t AMillisecondsSinceEpoch);
TValue* NewObjectId(const TtxObjectId& AValue);

// Equality of two non-null objects, across numeric kinds, walking containers without
// native recursion.
bool ValuesEqual(const TValue* A, const TValue* B);
// A deep copy (new reference), walking containers without native recursion.
TValue* DeepCloneValue(TValue* AValue);

// The text of a string value, without copying (the value must be a String).
std::string_view StringText(const TValue* AValue) noexcept;

}  // namespace bson_detail

// --- Handles -------------------------------------------------------------------------

namespace bson_detail {

// What every handle is: nil or one counted reference to a value object of class TObj.
// A copy adds a reference; destruction, and assignment over it, release the one held.
template <class TObj>
class TCountedRef {
 public:
  TCountedRef() noexcept = default;
  TCountedRef(const TCountedRef& A) noexcept : FImpl(A.FImpl) {
    if (FImpl) FImpl->AddRef();
  }
  TCountedRef(TCountedRef&& A) noexcept : FImpl(A.FImpl) { A.FImpl = nullptr; }
  TCountedRef& operator=(const TCountedRef& A) noexcept {
    TCountedRef Copy(A);
    std::swap(FImpl, Copy.FImpl);
    return *this;
  }
  TCountedRef& operator=(TCountedRef&& A) noexcept {
    TCountedRef Moved(std::move(A));
    std::swap(FImpl, Moved.FImpl);
    return *this;
  }
  ~TCountedRef() {
    if (FImpl) FImpl->Release();
  }

  bool IsNil() const noexcept { return FImpl == nullptr; }
  // The object behind the handle (nullptr when nil); the handle keeps its reference.
  TObj* Impl() const noexcept { return FImpl; }
  // Hands the reference to the caller and leaves the handle nil.
  TObj* Detach() noexcept {
    TObj* V = FImpl;
    FImpl = nullptr;
    return V;
  }

 protected:
  // Takes over a reference the caller owns.
  explicit TCountedRef(TObj* AObj) noexcept : FImpl(AObj) {}

  TObj* FImpl = nullptr;
};

}  // namespace bson_detail

// The generic handle: nil or one counted reference to a value object of any kind.
class TtxBsonValue : public bson_detail::TCountedRef<bson_detail::TValue> {
  using TRef = bson_detail::TCountedRef<bson_detail::TValue>;

 public:
  TtxBsonValue() noexcept = default;

  // Implicit construction from native values (sharing rules in the file comment).
  TtxBsonValue(bool AValue) noexcept  // NOLINT
      : TRef(AValue ? bson_detail::SharedTrue() : bson_detail::SharedFalse()) {}
  TtxBsonValue(std::int32_t AValue) : TRef(bson_detail::NewInt32(AValue)) {}  // NOLINT
  // The same 32 bits as an Int32; converting back to unsigned restores the number.
  TtxBsonValue(std::uint32_t AValue)
      : TRef(bson_detail::NewInt32(static_cast<std::int32_t>(AValue))) {}              // NOLINT
  TtxBsonValue(std::int64_t AValue) : TRef(bson_detail::NewInt64(AValue)) {}           // NOLINT
  TtxBsonValue(long long AValue) : TtxBsonValue(static_cast<std::int64_t>(AValue)) {}  // NOLINT
  TtxBsonValue(std::uint64_t AValue)
      : TRef(bson_detail::NewInt64(static_cast<std::int64_t>(AValue))) {}                          // NOLINT
  TtxBsonValue(double AValue) : TRef(bson_detail::NewDouble(AValue)) {}                            // NOLINT
  TtxBsonValue(float AValue) : TRef(bson_detail::NewDouble(AValue)) {}                             // NOLINT
  TtxBsonValue(long double AValue) : TRef(bson_detail::NewDouble(static_cast<double>(AValue))) {}  // NOLINT
  TtxBsonValue(std::string_view AValue) : TRef(bson_detail::NewString(AValue)) {}                  // NOLINT
  TtxBsonValue(const std::string& AValue) : TRef(bson_detail::NewString(AValue)) {}                // NOLINT
  TtxBsonValue(const char* AValue) : TRef(bson_detail::NewString(AValue)) {}                       // NOLINT
  // Binary data of sub-type Binary holding the bytes.
  TtxBsonValue(const TBytes& AValue);  // NOLINT
  TtxBsonValue(TBytes&& AValue);       // NOLINT
  // Binary data of sub-type UuidStandard: the 16 bytes, first three fields most
  // significant byte first.
  TtxBsonValue(const TGUID& AValue);        // NOLINT
  TtxBsonValue(const TtxObjectId& AValue);  // NOLINT

  // A date-time value (TDateTime is a double, so this cannot be an implicit
  // conversion): the date-time is taken as UTC.
  static TtxBsonValue FromDateTime(TDateTime AValue);
  // A string value that refers to AText instead of copying it; AText must outlive every
  // handle to the value (a literal of the program).
  static TtxBsonValue FromLiteral(std::string_view AText);

  // Native values through the lenient operations with a zero default. These are explicit
  // on purpose, although the model treats them as implicit: in C++ a handle that
  // converted silently to every number type, bool and the rest would make overloads
  // ambiguous and let a value slip into an `if`, an arithmetic expression or a narrowing
  // call unnoticed. Write `static_cast<std::int32_t>(V)` (or call ToInteger(0) and the
  // like); the string form below, which is unambiguous, stays implicit.
  explicit operator std::int32_t() const { return ToInteger(0); }
  explicit operator std::uint32_t() const { return static_cast<std::uint32_t>(ToInteger(0)); }
  explicit operator std::int16_t() const { return static_cast<std::int16_t>(ToInteger(0)); }
  explicit operator std::uint16_t() const { return static_cast<std::uint16_t>(ToInteger(0)); }
  explicit operator std::int8_t() const { return static_cast<std::int8_t>(ToInteger(0)); }
  explicit operator std::uint8_t() const { return static_cast<std::uint8_t>(ToInteger(0)); }
  explicit operator std::int64_t() const { return ToInt64(0); }
  explicit operator std::uint64_t() const { return static_cast<std::uint64_t>(ToInt64(0)); }
  explicit operator double() const { return ToDouble(0); }
  explicit operator float() const { return static_cast<float>(ToDouble(0)); }
  explicit operator bool() const { return ToBoolean(false); }
  explicit operator TBytes() const { return ToByteArray(); }
  explicit operator TGUID() const { return ToGuid(); }
  explicit operator TtxObjectId() const { return ToObjectId(); }
  // The string form, with the empty string as default: the one implicit conversion.
  operator std::string() const { return ToString(); }  // NOLINT

  void SetNil() noexcept { TtxBsonValue().Swap(*this); }
  TtxBsonType BsonType() const { return Get()->GetBsonType(); }

  // Strict accessors: EIntfCastError "Invalid cast" on another kind (no widening).
  bool AsBoolean() const { return Get()->AsBoolean(); }
  std::int32_t AsInteger() const { return Get()->AsInteger(); }
  std::int64_t AsInt64() const { return Get()->AsInt64(); }
  double AsDouble() const { return Get()->AsDouble(); }
  std::string AsString() const { return Get()->AsString(); }
  std::vector<TtxBsonValue> AsArray() const { return Get()->AsArray(); }
  TBytes AsByteArray() const { return Get()->AsByteArray(); }
  // Binary of sub-type 3 or 4; else EIntfCastError "Invalid cast (AsGuid)".
  TGUID AsGuid() const { return Get()->AsGuid(); }
  TtxObjectId AsObjectId() const { return Get()->AsObjectId(); }
  // Typed views: EIntfCastError "Invalid cast (TtxBsonValue.AsBsonDocument)" and the like.
  TtxBsonDocument AsBsonDocument() const;
  TtxBsonArray AsBsonArray() const;

  // Lenient accessors: ADefault (or an empty result) where the kind has no such form.
  bool ToBoolean(bool ADefault = false) const { return Get()->ToBoolean(ADefault); }
  std::int32_t ToInteger(std::int32_t ADefault = 0) const { return Get()->ToInteger(ADefault); }
  std::int64_t ToInt64(std::int64_t ADefault = 0) const { return Get()->ToInt64(ADefault); }
  double ToDouble(double ADefault = 0) const { return Get()->ToDouble(ADefault); }
  std::string ToString(const std::string& ADefault = std::string()) const {
    return Get()->ToString(ADefault);
  }
  TDateTime ToLocalTime() const { return Get()->ToLocalTime(); }
  TDateTime ToUniversalTime() const { return Get()->ToUniversalTime(); }
  TBytes ToByteArray() const { return Get()->ToByteArray(); }
  TGUID ToGuid() const { return Get()->ToGuid(); }
  TtxObjectId ToObjectId() const { return Get()->ToObjectId(); }

  // Containers copied one level / at every level; scalars are the same object.
  TtxBsonValue Clone() const;
  TtxBsonValue DeepClone() const;

  // Two nil handles are equal; Int32, Int64 and Double compare by numeric value.
  friend bool operator==(const TtxBsonValue& A, const TtxBsonValue& B) {
    if (A.FImpl == B.FImpl) return true;
    if (!A.FImpl || !B.FImpl) return false;
    return bson_detail::ValuesEqual(A.FImpl, B.FImpl);
  }

  // JSON text (TtxJsonWriterSettings::Default when no settings are given).
  std::string ToJson() const;
  std::string ToJson(const TtxJsonWriterSettings& ASettings) const;
  // The JSON text as UTF-8 without a byte-order mark; the file is created or truncated.
  // Raises EInOutError when the file cannot be written.
  void SaveToJsonFile(const std::string& AFileName) const;
  void SaveToJsonFile(const std::string& AFileName, const TtxJsonWriterSettings& ASettings) const;
  void SaveToJsonStream(std::ostream& AStream) const;
  void SaveToJsonStream(std::ostream& AStream, const TtxJsonWriterSettings& ASettings) const;

  // Reading JSON: one value of any kind. Parse raises EtxJsonParserError (syntax, with
  // line and column) and the errors of the value model; TryParse never raises and gives
  // false with a nil value. Files and streams are UTF-8 unless they start with a UTF-8,
  // UTF-16 LE or UTF-16 BE byte-order mark.
  static TtxBsonValue Parse(std::string_view AJson);
  static bool TryParse(std::string_view AJson, TtxBsonValue& AValue) noexcept;
  static TtxBsonValue LoadFromJsonFile(const std::string& AFileName);
  static TtxBsonValue LoadFromJsonStream(std::istream& AStream);

  // Binary documents (BSON, TtxBsonWriter): a document, or an array as the document of its
  // indexes. A scalar raises EInvalidOperation "Cannot write Bson/Json element in current
  // state", a name holding a zero character EArgumentException. The files are created or
  // truncated; EInOutError when one cannot be written.
  TBytes ToBson() const;
  void SaveToBsonFile(const std::string& AFileName) const;
  void SaveToBsonStream(std::ostream& AStream) const;
  // Reading BSON: the first document of the bytes, as a value (bytes after it are not
  // read). Load raises the errors of TtxBsonReader; TryLoad never raises and gives false
  // with a nil value.
  static TtxBsonValue Load(std::span<const std::uint8_t> ABson);
  static bool TryLoad(std::span<const std::uint8_t> ABson, TtxBsonValue& AValue) noexcept;
  static TtxBsonValue LoadFromBsonFile(const std::string& AFileName);
  static TtxBsonValue LoadFromBsonStream(std::istream& AStream);

  void Swap(TtxBsonValue& A) noexcept { std::swap(FImpl, A.FImpl); }

  // Takes over a reference the caller owns.
  static TtxBsonValue Adopt(bson_detail::TValue* AValue) noexcept {
    TtxBsonValue R;
    R.FImpl = AValue;
    return R;
  }
  // Adds a reference of its own.
  static TtxBsonValue Share(bson_detail::TValue* AValue) noexcept {
    if (AValue) AValue->AddRef();
    return Adopt(AValue);
  }

 private:
  bson_detail::TValue* Get() const {
    if (!FImpl) [[unlikely]]
      NilHandle();
    return FImpl;
  }
  [[noreturn]] static void NilHandle();
};

namespace bson_detail {

[[noreturn]] void RaiseNilHandle();
[[noreturn]] void RaiseInvalidCast(const char* AWhere);
// EArgumentOutOfRangeException "Argument out of range".
[[noreturn]] void RaiseOutOfRange();
// The index check of the containers and binary data: AIndex must lie in 0..ACount-1.
inline void CheckIndex(std::int32_t AIndex, std::int32_t ACount) {
  if (AIndex < 0 || AIndex >= ACount) [[unlikely]]
    RaiseOutOfRange();
}

// The shared machinery of the typed handles: THandle is the handle class, TObj the
// value object class and Kind its kind.
template <class THandle, class TObj, TtxBsonType... Kinds>
class TTypedHandle : public TCountedRef<TObj> {
  using TCountedRef<TObj>::FImpl;

 public:
  TTypedHandle() noexcept = default;

  // The view of a generic value: nil when the value is nil or of another kind.
  explicit TTypedHandle(const TtxBsonValue& AValue) noexcept {
    TValue* V = AValue.Impl();
    if (V && ((V->GetBsonType() == Kinds) || ...)) {
      V->AddRef();
      FImpl = static_cast<TObj*>(V);
    }
  }

  void SetNil() noexcept { TTypedHandle().Swap(*this); }
  operator TtxBsonValue() const noexcept { return TtxBsonValue::Share(FImpl); }  // NOLINT
  TtxBsonValue AsValue() const noexcept { return TtxBsonValue::Share(FImpl); }

  // The clone, viewed through this handle type.
  THandle Clone() const { return Requery(AsValue().Clone(), "Clone"); }
  THandle DeepClone() const { return Requery(AsValue().DeepClone(), "DeepClone"); }

  std::string ToJson() const { return AsValue().ToJson(); }
  std::string ToJson(const TtxJsonWriterSettings& ASettings) const { return AsValue().ToJson(ASettings); }
  // The BSON forms of TtxBsonValue (documents and arrays; a scalar view raises).
  TBytes ToBson() const { return AsValue().ToBson(); }
  void SaveToBsonFile(const std::string& AFileName) const { AsValue().SaveToBsonFile(AFileName); }
  void SaveToBsonStream(std::ostream& AStream) const { AsValue().SaveToBsonStream(AStream); }

  friend bool operator==(const THandle& A, const THandle& B) { return A.AsValue() == B.AsValue(); }

  void Swap(TTypedHandle& A) noexcept { std::swap(FImpl, A.FImpl); }
  // Takes over a reference.
  static THandle Adopt(TObj* AObj) noexcept {
    THandle H;
    H.FImpl = AObj;
    return H;
  }

 protected:
  TObj* Obj() const {
    if (!FImpl) [[unlikely]]
      RaiseNilHandle();
    return FImpl;
  }

 private:
  static THandle Requery(const TtxBsonValue& AClone, const char* AOperation);
};

}  // namespace bson_detail

// One named value of a document. The value is never nil.
struct TtxBsonElement {
  std::string Name;
  TtxBsonValue Value;

  TtxBsonElement() = default;
  // A nil value raises EArgumentNilException "Argument must not be nil".
  TtxBsonElement(std::string AName, TtxBsonValue AValue);
  static TtxBsonElement Create(std::string AName, TtxBsonValue AValue) {
    return TtxBsonElement(std::move(AName), std::move(AValue));
  }
};

// An ordered list of named values. By default a name may occur once; with
// AllowDuplicateNames it may repeat and name lookups find its first occurrence. Names are
// found by a linear scan up to 11 elements and through a hash index from 12 on, which the
// first lookup makes (so a document that is only walked or written never pays for one).
class TtxBsonDocument
    : public bson_detail::TTypedHandle<TtxBsonDocument, bson_detail::TValueDocument, TtxBsonType::Document> {
  using Base = bson_detail::TTypedHandle<TtxBsonDocument, bson_detail::TValueDocument, TtxBsonType::Document>;

 public:
  using Base::Base;
  TtxBsonDocument() noexcept = default;
  static constexpr const char* TypeName() noexcept { return "TtxBsonDocument"; }

  static TtxBsonDocument Create(bool AAllowDuplicateNames = false);
  static TtxBsonDocument Create(const TtxBsonElement& AElement);
  static TtxBsonDocument Create(std::string AName, TtxBsonValue AValue);

  std::int32_t Count() const;
  bool AllowDuplicateNames() const;
  void SetAllowDuplicateNames(bool AValue);
  // Index outside 0..Count-1: EArgumentOutOfRangeException "Argument out of range".
  const TtxBsonElement& Elements(std::int32_t AIndex) const;
  TtxBsonValue Values(std::int32_t AIndex) const;
  void SetValues(std::int32_t AIndex, TtxBsonValue AValue);
  // The value of the first element with that name, or the shared Null value.
  TtxBsonValue ValuesByName(std::string_view AName) const;
  TtxBsonValue operator[](std::string_view AName) const { return ValuesByName(AName); }
  // Replaces the value of the name's first occurrence or adds the name.
  void SetValuesByName(std::string_view AName, TtxBsonValue AValue);

  // Adds at the end and answers the document (so calls chain). An existing name in a
  // document without AllowDuplicateNames raises EInvalidOperation "Duplicates not allowed".
  TtxBsonDocument& Add(std::string AName, TtxBsonValue AValue);
  TtxBsonDocument& Add(const TtxBsonElement& AElement) { return Add(AElement.Name, AElement.Value); }
  TtxBsonValue Get(std::string_view AName, const TtxBsonValue& ADefault) const;
  std::int32_t IndexOfName(std::string_view AName) const;
  bool Contains(std::string_view AName) const { return IndexOfName(AName) >= 0; }
  // Whether an element's value equals AValue; a nil AValue is not contained (false).
  bool ContainsValue(const TtxBsonValue& AValue) const;
  bool TryGetElement(std::string_view AName, TtxBsonElement& AElement) const;
  bool TryGetValue(std::string_view AName, TtxBsonValue& AValue) const;
  // Every occurrence when duplicates are allowed, else the first.
  void Remove(std::string_view AName);
  void Delete(std::int32_t AIndex);
  void Clear();
  // Writes each element of AOther whose name is absent, or every one when AOverwrite.
  TtxBsonDocument& Merge(const TtxBsonDocument& AOther, bool AOverwrite);
  std::vector<TtxBsonElement> ToArray() const;

  // Range-for over the elements in order. The enumeration holds its own reference to the
  // document, fixes the last index when it starts and reads each element through
  // Elements(Index), so the loop body may change the document as it likes: elements added
  // meanwhile are not visited, and once the document has fewer elements than the fixed last
  // index needs, the next step raises EArgumentOutOfRangeException "Argument out of range".
  // The element in hand is the accessor's reference, valid until the document changes; a
  // body that changes the document and then still needs the element takes a copy
  // (`for (TtxBsonElement E : Doc)`).
  class TEnumerator {
   public:
    using value_type = TtxBsonElement;
    using difference_type = std::ptrdiff_t;
    TEnumerator() = default;
    const TtxBsonElement& operator*() const;
    TEnumerator& operator++() {
      ++FIndex;
      return *this;
    }
    void operator++(int) { ++FIndex; }
    bool operator==(std::default_sentinel_t) const { return FIndex > FLast; }

   private:
    friend class TtxBsonDocument;
    TEnumerator(TtxBsonDocument ADocument, std::int32_t ALast);
    bson_detail::TCountedRef<bson_detail::TValueDocument> FDocument;
    std::int32_t FIndex = 0;
    std::int32_t FLast = -1;
  };
  TEnumerator begin() const;
  std::default_sentinel_t end() const noexcept { return {}; }

  // JSON text in and out. Parse reads one document: another top-level kind raises
  // plat::EInvalidOperation "Bson/Json data is invalid"; TryParse gives false and nil.
  static TtxBsonDocument Parse(std::string_view AJson);
  static bool TryParse(std::string_view AJson, TtxBsonDocument& ADocument) noexcept;
  static TtxBsonDocument LoadFromJsonFile(const std::string& AFileName);
  static TtxBsonDocument LoadFromJsonStream(std::istream& AStream);
  void SaveToJsonFile(const std::string& AFileName) const { AsValue().SaveToJsonFile(AFileName); }
  void SaveToJsonFile(const std::string& AFileName, const TtxJsonWriterSettings& ASettings) const {
    AsValue().SaveToJsonFile(AFileName, ASettings);
  }
  void SaveToJsonStream(std::ostream& AStream) const { AsValue().SaveToJsonStream(AStream); }
  void SaveToJsonStream(std::ostream& AStream, const TtxJsonWriterSettings& ASettings) const {
    AsValue().SaveToJsonStream(AStream, ASettings);
  }

  // The first document of BSON bytes, as TtxBsonValue::Load reads it.
  static TtxBsonDocument Load(std::span<const std::uint8_t> ABson);
  static bool TryLoad(std::span<const std::uint8_t> ABson, TtxBsonDocument& ADocument) noexcept;
  static TtxBsonDocument LoadFromBsonFile(const std::string& AFileName);
  static TtxBsonDocument LoadFromBsonStream(std::istream& AStream);
};

// An ordered list of values (never nil).
class TtxBsonArray
    : public bson_detail::TTypedHandle<TtxBsonArray, bson_detail::TValueArray, TtxBsonType::Array> {
  using Base = bson_detail::TTypedHandle<TtxBsonArray, bson_detail::TValueArray, TtxBsonType::Array>;

 public:
  using Base::Base;
  TtxBsonArray() noexcept = default;
  static constexpr const char* TypeName() noexcept { return "TtxBsonArray"; }

  static TtxBsonArray Create(std::int32_t ACapacity = 0);

  std::int32_t Count() const;
  TtxBsonValue Items(std::int32_t AIndex) const;
  TtxBsonValue operator[](std::int32_t AIndex) const { return Items(AIndex); }
  void SetItems(std::int32_t AIndex, TtxBsonValue AValue);
  TtxBsonArray& Add(TtxBsonValue AValue);
  TtxBsonArray& AddRange(std::initializer_list<TtxBsonValue> AValues);
  TtxBsonArray& AddRange(const std::vector<TtxBsonValue>& AValues);
  TtxBsonArray& AddRange(const TtxBsonArray& AValues);
  void Delete(std::int32_t AIndex);
  // Deletes the first equal item; true when there was one.
  bool Remove(const TtxBsonValue& AValue);
  void Clear();
  bool Contains(const TtxBsonValue& AValue) const { return IndexOf(AValue) >= 0; }
  std::int32_t IndexOf(const TtxBsonValue& AValue) const;
  std::vector<TtxBsonValue> ToArray() const;

  // Range-for over the items in order, with the same contract as a document's: its own
  // reference to the array, the last index fixed at the start, each item read with the
  // index check of Items(Index) ("Argument out of range" once the array has become too
  // short), the item in hand valid until the array changes (for an array that holds its
  // doubles as numbers, until the next step: the handle is the enumeration's own).
  class TEnumerator {
   public:
    using value_type = TtxBsonValue;
    using difference_type = std::ptrdiff_t;
    TEnumerator() = default;
    const TtxBsonValue& operator*() const;
    TEnumerator& operator++() {
      ++FIndex;
      return *this;
    }
    void operator++(int) { ++FIndex; }
    bool operator==(std::default_sentinel_t) const { return FIndex > FLast; }

   private:
    friend class TtxBsonArray;
    TEnumerator(TtxBsonArray AArray, std::int32_t ALast);
    bson_detail::TCountedRef<bson_detail::TValueArray> FArray;
    std::int32_t FIndex = 0;
    std::int32_t FLast = -1;
    mutable TtxBsonValue FNumber;  // the item in hand of an array that holds numbers
  };
  TEnumerator begin() const;
  std::default_sentinel_t end() const noexcept { return {}; }

  // The first document of BSON bytes read as an array: its values in order, whatever their
  // names (ToBson writes an array with its indexes as names). Errors as TtxBsonValue::Load.
  static TtxBsonArray Load(std::span<const std::uint8_t> ABson);
  static bool TryLoad(std::span<const std::uint8_t> ABson, TtxBsonArray& AArray) noexcept;
  static TtxBsonArray LoadFromBsonFile(const std::string& AFileName);
  static TtxBsonArray LoadFromBsonStream(std::istream& AStream);
};

class TtxBsonBinaryData : public bson_detail::TTypedHandle<TtxBsonBinaryData, bson_detail::TValueBinaryData,
                                                           TtxBsonType::Binary> {
  using Base =
      bson_detail::TTypedHandle<TtxBsonBinaryData, bson_detail::TValueBinaryData, TtxBsonType::Binary>;

 public:
  using Base::Base;
  TtxBsonBinaryData() noexcept = default;
  static constexpr const char* TypeName() noexcept { return "TtxBsonBinaryData"; }
  static TtxBsonBinaryData Create(TBytes ABytes = {},
                                  TtxBsonBinarySubType ASubType = TtxBsonBinarySubType::Binary);

  TtxBsonBinarySubType SubType() const;
  std::int32_t Count() const;
  // Index outside 0..Count-1: EArgumentOutOfRangeException "Argument out of range".
  std::uint8_t Bytes(std::int32_t AIndex) const;
  void SetBytes(std::int32_t AIndex, std::uint8_t AValue);
  const TBytes& AsBytes() const;
};

class TtxBsonRegularExpression
    : public bson_detail::TTypedHandle<TtxBsonRegularExpression, bson_detail::TValueRegularExpression,
                                       TtxBsonType::RegularExpression> {
  using Base = bson_detail::TTypedHandle<TtxBsonRegularExpression, bson_detail::TValueRegularExpression,
                                         TtxBsonType::RegularExpression>;

 public:
  using Base::Base;
  TtxBsonRegularExpression() noexcept = default;
  static constexpr const char* TypeName() noexcept { return "TtxBsonRegularExpression"; }
  // The text form: "/pattern/options" (a backslash-slash pair in the pattern stands for
  // "/", "(?:)" for the empty pattern), or a text without a leading "/" as the pattern.
  static TtxBsonRegularExpression Create(std::string_view AText);
  static TtxBsonRegularExpression Create(std::string APattern, std::string AOptions);
  // Implicit from text, read as Create(Text) reads it.
  TtxBsonRegularExpression(std::string_view AText) : TtxBsonRegularExpression(Create(AText)) {}  // NOLINT
  TtxBsonRegularExpression(const std::string& AText)                                             // NOLINT
      : TtxBsonRegularExpression(Create(std::string_view(AText))) {}
  TtxBsonRegularExpression(const char* AText)  // NOLINT
      : TtxBsonRegularExpression(Create(std::string_view(AText))) {}

  const std::string& Pattern() const;
  const std::string& Options() const;
};

class TtxBsonJavaScript
    : public bson_detail::TTypedHandle<TtxBsonJavaScript, bson_detail::TValueJavaScript,
                                       TtxBsonType::JavaScript, TtxBsonType::JavaScriptWithScope> {
  using Base = bson_detail::TTypedHandle<TtxBsonJavaScript, bson_detail::TValueJavaScript,
                                         TtxBsonType::JavaScript, TtxBsonType::JavaScriptWithScope>;

 public:
  using Base::Base;
  TtxBsonJavaScript() noexcept = default;
  static constexpr const char* TypeName() noexcept { return "TtxBsonJavaScript"; }
  static TtxBsonJavaScript Create(std::string ACode);
  const std::string& Code() const;
};

class TtxBsonJavaScriptWithScope
    : public bson_detail::TTypedHandle<TtxBsonJavaScriptWithScope, bson_detail::TValueJavaScriptWithScope,
                                       TtxBsonType::JavaScriptWithScope> {
  using Base = bson_detail::TTypedHandle<TtxBsonJavaScriptWithScope, bson_detail::TValueJavaScriptWithScope,
                                         TtxBsonType::JavaScriptWithScope>;

 public:
  using Base::Base;
  TtxBsonJavaScriptWithScope() noexcept = default;
  static constexpr const char* TypeName() noexcept { return "TtxBsonJavaScriptWithScope"; }
  // A nil scope raises EArgumentNilException "Argument must not be nil".
  static TtxBsonJavaScriptWithScope Create(std::string ACode, TtxBsonDocument AScope);
  const std::string& Code() const;
  const TtxBsonDocument& Scope() const;
};

class TtxBsonSymbol
    : public bson_detail::TTypedHandle<TtxBsonSymbol, bson_detail::TValueSymbol, TtxBsonType::Symbol> {
  using Base = bson_detail::TTypedHandle<TtxBsonSymbol, bson_detail::TValueSymbol, TtxBsonType::Symbol>;

 public:
  using Base::Base;
  TtxBsonSymbol() noexcept = default;
  static constexpr const char* TypeName() noexcept { return "TtxBsonSymbol"; }
  const std::string& Name() const;

 private:
  friend class TtxBsonSymbolTable;
};

// The process-wide table of symbols: one object per distinct name. Thread-safe.
class TtxBsonSymbolTable {
 public:
  static TtxBsonSymbol Lookup(std::string_view AName);
};

class TtxBsonDateTime
    : public bson_detail::TTypedHandle<TtxBsonDateTime, bson_detail::TValueDateTime, TtxBsonType::DateTime> {
  using Base = bson_detail::TTypedHandle<TtxBsonDateTime, bson_detail::TValueDateTime, TtxBsonType::DateTime>;

 public:
  using Base::Base;
  TtxBsonDateTime() noexcept = default;
  static constexpr const char* TypeName() noexcept { return "TtxBsonDateTime"; }
  // Outside the years 1..9999: EArgumentOutOfRangeException.
  static TtxBsonDateTime Create(TDateTime ADateTime, bool AIsUTC);
  static TtxBsonDateTime Create(std::int64_t AMillisecondsSinceEpoch);
  std::int64_t MillisecondsSinceEpoch() const;
  TDateTime ToLocalTime() const;
  TDateTime ToUniversalTime() const;
};

class TtxBsonTimestamp : public bson_detail::TTypedHandle<TtxBsonTimestamp, bson_detail::TValueTimestamp,
                                                          TtxBsonType::Timestamp> {
  using Base =
      bson_detail::TTypedHandle<TtxBsonTimestamp, bson_detail::TValueTimestamp, TtxBsonType::Timestamp>;

 public:
  using Base::Base;
  TtxBsonTimestamp() noexcept = default;
  static constexpr const char* TypeName() noexcept { return "TtxBsonTimestamp"; }
  static TtxBsonTimestamp Create(std::int64_t AValue);
  // ATimestamp in the high 32 bits, AIncrement (as unsigned) in the low 32 bits.
  static TtxBsonTimestamp Create(std::int32_t ATimestamp, std::int32_t AIncrement);
  std::int64_t Value() const;
  std::int32_t Timestamp() const {
    return static_cast<std::int32_t>(static_cast<std::uint64_t>(Value()) >> 32);
  }
  std::int32_t Increment() const { return static_cast<std::int32_t>(static_cast<std::uint64_t>(Value())); }
};

// The four kinds without payload, each one shared instance.
struct TtxBsonNull {
  static TtxBsonValue Value() noexcept { return TtxBsonValue::Adopt(bson_detail::SharedNull()); }
};
struct TtxBsonUndefined {
  static TtxBsonValue Value() noexcept { return TtxBsonValue::Adopt(bson_detail::SharedUndefined()); }
};
struct TtxBsonMaxKey {
  static TtxBsonValue Value() noexcept { return TtxBsonValue::Adopt(bson_detail::SharedMaxKey()); }
};
struct TtxBsonMinKey {
  static TtxBsonValue Value() noexcept { return TtxBsonValue::Adopt(bson_detail::SharedMinKey()); }
};

// --- Value objects -------------------------------------------------------------------
// The container and binary objects, used by the readers and writers of Tarnix.Bson.IO.

namespace bson_detail {

class TIndexMap;

// A vector whose storage comes from the pool, like the values: for the readers' scratch
// (a block of 1 KiB or more from malloc would make it gather up its small free chunks, the
// names', on every document).
template <class T>
using TPoolVector = std::vector<T, TtxPoolAllocator<T>>;
// The readers' scratch of elements.
using TElementVector = TPoolVector<TtxBsonElement>;
// The elements of a document, the first two inside its object: most small documents have
// two (the pairs of a name and a value that lists of records are made of).
using TDocumentElements = TtxSmallVector<TtxBsonElement, 2>;
// The elements of a document as the name index and the readers' checks see them.
using TElements = std::span<const TtxBsonElement>;
// Two items inside the array object: pairs are the most common small arrays.
using TItemVector = TtxSmallVector<TtxBsonValue, 2>;
// The items of an array that holds its doubles as numbers, with the same inline room.
using TNumberVector = TtxSmallVector<double, 2>;

class TValueDocument final : public TValue {
 public:
  explicit TValueDocument(bool AAllowDuplicateNames);
  ~TValueDocument() override;

  std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FElements.size()); }
  const TtxBsonElement& Element(std::int32_t AIndex) const noexcept {
    return FElements[static_cast<size_t>(AIndex)];
  }
  std::int32_t IndexOfName(std::string_view AName) const;
  // Adds one element; EInvalidOperation "Duplicates not allowed" for a repeated name.
  void Add(std::string&& AName, TtxBsonValue&& AValue);
  // Moves the elements in order into this empty document and indexes them: false when a
  // name repeats (the document is then left holding them, not fit for use).
  bool AdoptElements(TtxBsonElement* AFirst, TtxBsonElement* ALast);
  void SetValueByName(std::string_view AName, TtxBsonValue AValue);
  void Delete(std::int32_t AIndex);
  void Clear() noexcept;

  bool FAllowDuplicateNames;
  TDocumentElements FElements;  // insertion order; capacity grows in fixed steps

  bool Equals(const TValue& AOther) const override;
  TValue* Clone() override;

 private:
  void Grow();
  // The name index (more than 11 elements only), made here on the first lookup.
  const TIndexMap& Index() const;
  // Drops the name index after a change that moves or removes names; the next lookup by
  // name makes it anew.
  void DropIndex() noexcept;

  // The name index of a document of more than 11 elements: made by the first lookup by name
  // rather than when the document is read, since many documents are only walked or written;
  // kept up to date by changes after that; null until then, and after DropIndex. Readers on
  // several threads may race to make it: one map wins, the others are freed.
  mutable std::atomic<TIndexMap*> FIndices{nullptr};
};

// An array holds its items as handles, or, when the JSON reader made it of doubles only,
// as the numbers themselves: no value object per item, none to visit when the tree goes
// (lists of coordinates are most of some documents). A number's handle is made when it is
// asked for, a fresh one each time (doubles cannot change, so nobody can tell); the
// first change of the array turns its numbers into handles for good.
class TValueArray final : public TValue {
 public:
  explicit TValueArray(std::int32_t ACapacity = 0) : TValue(TtxBsonType::Array, false) {
    new (&FItems) TItemVector();
    if (ACapacity > 0) FItems.reserve(static_cast<size_t>(ACapacity));
  }
  // An array of the numbers [AFirst, ALast); a zero among them must be +0.0, as NewDouble
  // makes every zero. Inline: the reader makes one for each list of coordinates.
  TValueArray(const double* AFirst, const double* ALast) : TValue(TtxBsonType::Array, false) {
    new (&FNumbers) TNumberVector();
    FHoldsNumbers = true;
    FNumbers.reserve(static_cast<size_t>(ALast - AFirst));
    for (const double* P = AFirst; P != ALast; ++P) FNumbers.emplace_back(*P);
  }
  ~TValueArray() override;
  std::int32_t Count() const noexcept {
    return static_cast<std::int32_t>(FHoldsNumbers ? FNumbers.size() : FItems.size());
  }
  void Add(TtxBsonValue&& AValue);
  void Clear();

  // Whether the items are numbers (Numbers) or handles (Items).
  bool HoldsNumbers() const noexcept { return FHoldsNumbers; }
  const TNumberVector& Numbers() const noexcept { return FNumbers; }  // HoldsNumbers only
  const TItemVector& Items() const noexcept { return FItems; }        // !HoldsNumbers only
  // The items as handles, to be changed: numbers become handles first.
  TItemVector& MutableItems() { return FHoldsNumbers ? NumbersToItems() : FItems; }
  // The item at AIndex (in range) as a handle: the array's own, or a number's fresh one.
  TtxBsonValue ItemAt(size_t AIndex) const;

  std::vector<TtxBsonValue> AsArray() const override;
  bool Equals(const TValue& AOther) const override;
  TValue* Clone() override;

 private:
  TItemVector& NumbersToItems();
  // Drops the numbers and holds no handle yet (the array holds numbers).
  void HoldHandles() noexcept;

  bool FHoldsNumbers = false;
  union {
    TItemVector FItems;  // never nil; capacity grows in fixed steps
    TNumberVector FNumbers;
  };
};

class TValueBinaryData final : public TValue {
 public:
  TValueBinaryData(TBytes ABytes, TtxBsonBinarySubType ASubType)
      : TValue(TtxBsonType::Binary, false), FSubType(ASubType), FBytes(std::move(ABytes)) {}
  TtxBsonBinarySubType FSubType;
  TBytes FBytes;

  TBytes AsByteArray() const override { return FBytes; }
  TGUID AsGuid() const override;
  TBytes ToByteArray() const override { return FBytes; }
  TGUID ToGuid() const override;
  bool Equals(const TValue& AOther) const override;
  TValue* Clone() override;
};

class TValueRegularExpression final : public TValue {
 public:
  TValueRegularExpression(std::string APattern, std::string AOptions)
      : TValue(TtxBsonType::RegularExpression, false),
        FPattern(std::move(APattern)),
        FOptions(std::move(AOptions)) {}
  std::string FPattern, FOptions;
  bool Equals(const TValue& AOther) const override;
};

class TValueJavaScript : public TValue {
 public:
  explicit TValueJavaScript(std::string ACode, TtxBsonType AType = TtxBsonType::JavaScript)
      : TValue(AType, false), FCode(std::move(ACode)) {}
  std::string FCode;
  bool Equals(const TValue& AOther) const override;
};

class TValueJavaScriptWithScope final : public TValueJavaScript {
 public:
  TValueJavaScriptWithScope(std::string ACode, TtxBsonDocument AScope)
      : TValueJavaScript(std::move(ACode), TtxBsonType::JavaScriptWithScope), FScope(std::move(AScope)) {}
  ~TValueJavaScriptWithScope() override;
  TtxBsonDocument FScope;  // never nil
  bool Equals(const TValue& AOther) const override;
  TValue* Clone() override;
};

class TValueSymbol final : public TValue {
 public:
  explicit TValueSymbol(std::string AName) : TValue(TtxBsonType::Symbol, false), FName(std::move(AName)) {}
  std::string FName;
  std::string ToString(const std::string& ADefault) const override;
  bool Equals(const TValue& AOther) const override;
};

class TValueDateTime final : public TValue {
 public:
  explicit TValueDateTime(std::int64_t AMilliseconds)
      : TValue(TtxBsonType::DateTime, false), FMilliseconds(AMilliseconds) {}
  std::int64_t FMilliseconds;
  std::string ToString(const std::string& ADefault) const override;
  TDateTime ToLocalTime() const override;
  TDateTime ToUniversalTime() const override;
  bool Equals(const TValue& AOther) const override;
};

class TValueTimestamp final : public TValue {
 public:
  explicit TValueTimestamp(std::int64_t AValue) : TValue(TtxBsonType::Timestamp, false), FValue(AValue) {}
  std::int64_t FValue;
  bool Equals(const TValue& AOther) const override;
};

// The general-format text of a double: up to 15 significant digits, "." as the decimal
// separator, "E" and the exponent where the magnitude needs it ("1E20", "1.5E-7").
std::string FormatDoubleGeneral(double AValue);

// Payload access for the writers, by kind (the value must be of that kind).
std::int32_t Int32Of(const TValue* AValue) noexcept;
std::int64_t Int64Of(const TValue* AValue) noexcept;
double DoubleOf(const TValue* AValue) noexcept;
bool BooleanOf(const TValue* AValue) noexcept;
const TtxObjectId& ObjectIdOf(const TValue* AValue) noexcept;

template <class THandle, class TObj, TtxBsonType... Kinds>
THandle TTypedHandle<THandle, TObj, Kinds...>::Requery(const TtxBsonValue& AClone, const char* AOperation) {
  THandle H(AClone);
  if (H.IsNil()) {
    std::string Where = THandle::TypeName();
    Where += '.';
    Where += AOperation;
    RaiseInvalidCast(Where.c_str());
  }
  return H;
}

}  // namespace bson_detail

namespace bson_detail {

// The element at AIndex of AStorage with the index check of the accessors. An
// enumeration's index only grows from 0, so comparing its byte offset with the size of the
// storage in bytes is the whole check (and needs no division by the element size).
template <class TVector>
const typename TVector::value_type& EnumeratedAt(const TVector& AStorage, std::int32_t AIndex) {
  const auto* First = AStorage.data();
  const auto Bytes = static_cast<size_t>(reinterpret_cast<const char*>(First + AStorage.size()) -
                                         reinterpret_cast<const char*>(First));
  if (static_cast<size_t>(AIndex) * sizeof(*First) >= Bytes) [[unlikely]]
    RaiseOutOfRange();
  return First[AIndex];
}

}  // namespace bson_detail

// The enumerators read through the checked accessors, inline for the plain loop.
inline TtxBsonDocument::TEnumerator::TEnumerator(TtxBsonDocument ADocument, std::int32_t ALast)
    : FDocument(std::move(ADocument)), FLast(ALast) {}
inline TtxBsonDocument::TEnumerator TtxBsonDocument::begin() const {
  return TEnumerator(*this, Obj()->Count() - 1);
}
inline TtxBsonArray::TEnumerator::TEnumerator(TtxBsonArray AArray, std::int32_t ALast)
    : FArray(std::move(AArray)), FLast(ALast) {}
inline TtxBsonArray::TEnumerator TtxBsonArray::begin() const {
  return TEnumerator(*this, Obj()->Count() - 1);
}
inline const TtxBsonElement& TtxBsonDocument::TEnumerator::operator*() const {
  return bson_detail::EnumeratedAt(FDocument.Impl()->FElements, FIndex);
}
inline const TtxBsonValue& TtxBsonArray::TEnumerator::operator*() const {
  const bson_detail::TValueArray* A = FArray.Impl();
  if (!A->HoldsNumbers()) [[likely]]
    return bson_detail::EnumeratedAt(A->Items(), FIndex);
  // The last step's handle is the enumeration's alone unless the caller took a copy: then
  // its object can take the next number.
  bson_detail::AssignDouble(FNumber, bson_detail::EnumeratedAt(A->Numbers(), FIndex));
  return FNumber;
}

}  // namespace tx
