// Protocol Buffers encoding of plain records, driven by a description of each record type
// instead of generated code.
//
// A record type lists its serializable fields once, in declaration order, each with its tag:
//
//   struct TPoint {
//     std::int32_t X = 0;
//     std::string Label;
//     std::vector<double> Samples;
//     TX_PROTOBUF_RECORD(TPoint, TX_SERIALIZE(1, X), TX_SERIALIZE(2, Label), TX_SERIALIZE(3, Samples));
//   };
//
//   tx::TBytes Bytes = tx::TtxProtocolBuffer::Serialize(Point);
//   tx::TtxProtocolBuffer::Deserialize(Point, Bytes.data(), Bytes.size());
//
// Field types and how they travel (wire type in brackets):
//   FixedInt32, FixedUInt32, float          4 bytes little-endian [5]
//   FixedInt64, FixedUInt64, double         8 bytes little-endian [1] (TDateTime is a double)
//   int8/16/32_t                            ZigZag varint of the 32-bit value [0]
//   uint8/16/32_t, bool, enumerations       varint [0]; an enumeration needs an unsigned underlying
//                                           type of 1, 2 or 4 bytes (enum class E : std::uint8_t)
//   int64_t / uint64_t                      ZigZag varint / varint, 64-bit [0]
//   std::string (UTF-8)                     length-delimited bytes [2]
//   a record type with its own field list   length-delimited encoding of the record [2]
//   std::vector<std::uint8_t>               length-delimited bytes, left out when empty [2]
//   std::vector of numbers or enumerations  packed: one length-delimited block [2], left out when empty
//   std::vector of strings, records, byte   unpacked: one keyed value per element
//     arrays or vectors of numbers
//   std::optional of a scalar or a string   as its value, left out when it holds none (a field
//                                           a later version of a record adds, which records
//                                           without it must not change for)
// Every other field type (long double, characters, pointers, static arrays, other classes,
// vectors of bool, vectors of unpacked vectors) is rejected when the record type is
// registered. Scalars and strings are always written, zero and empty included; fields are
// written in declaration order.
//
// Decoding first resets the record: every listed field becomes zero (numbers 0, false,
// strings and vectors empty, optionals empty, a nested record reset the same way), whatever default member
// initializer it has, and every member outside the field list takes the value T{} gives it.
// Then it calls the record's `void Initialize()` member when it has one (the place for
// defaults other than zero), then reads fields until the input ends. Strings and vectors
// keep their storage, so decoding into the same record again allocates nothing for them. Fields of unknown
// tags are skipped (one cut short at the very end of the input ends the record quietly). A known field is
// read with its own reader whatever wire type its key names. A repeated occurrence of a field replaces the
// earlier value, arrays included. A length-delimited value whose length does not fit in the bytes that remain
// fails with "Unexpected end of protocol buffer"; arrays grow with the elements actually read, never from a
// stated count. A record type that contains itself (through a vector) is rejected, so nesting is bounded by
// the type; decoding also stops at kMaxNestingDepth nested records.
//
// Errors: EtxSerializationError with an English message ("Unexpected end of protocol
// buffer", "Unsupported wire type in protocol buffer", the registration messages);
// malformed input that breaks an internal invariant (a 32-bit varint longer than 5 bytes, a
// packed array that ends inside an element) raises plat::EAssertionFailed
// "Assertion failure (Tarnix.ProtocolBuffers)". Nothing aborts; after a failed decode the
// record holds a partly decoded value.
//
// Threads: Serialize and Deserialize may run on several threads at once. The registry of
// record descriptions is built on first use of each type under its lock and is read-only
// afterwards; descriptions live until the process ends.
//
// Layout: this header is the interface. The serializer's internals live in
// protobuf/internal/ (namespace tx::protobuf_detail): the wire coding, the writer and reader,
// the type descriptions with the field table, the compiled record writer, the record reset and
// the registration. The ones that Serialize<T>, Deserialize<T> and RegisterRecordTypeInfo<T>
// instantiate in the caller's translation unit for each record type are included at the end of
// this header; use them only through the names below. A header that only passes record types
// along (the frame layer) includes protobuf/Tarnix.ProtocolBuffers.Fwd.h instead.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <typeinfo>

#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"
#include "protobuf/Tarnix.ProtocolBuffers.Fwd.h"
#include "protobuf/internal/Tarnix.ProtocolBuffers.TypeInfo.h"

namespace tx {

// The error class of this module.
PLAT_DECLARE_EXCEPTION(EtxSerializationError, plat::Exception);

// An integer that travels as a fixed-width little-endian value instead of a varint. Each
// alias is a type of its own, convertible to and from its integer.
template <class TInt>
struct TtxFixedInt {
  TInt Value{};
  constexpr TtxFixedInt() noexcept = default;
  constexpr TtxFixedInt(TInt AValue) noexcept : Value(AValue) {}  // NOLINT: implicit by design
  constexpr operator TInt() const noexcept { return Value; }      // NOLINT: implicit by design
};
using FixedInt32 = TtxFixedInt<std::int32_t>;
using FixedUInt32 = TtxFixedInt<std::uint32_t>;
using FixedInt64 = TtxFixedInt<std::int64_t>;
using FixedUInt64 = TtxFixedInt<std::uint64_t>;

// A field tag: 1 to 536870911 (0x1FFFFFFF).
using TtxSerializationTag = std::int32_t;

// One entry of a record's field list: the tag, the field's name (for messages) and the member.
template <class TRecord, class TMember>
struct SerializeAttribute {
  TtxSerializationTag FTag;
  const char* FName;
  TMember TRecord::*FMember;
};

template <class TRecord, class TMember>
constexpr SerializeAttribute<TRecord, TMember> txSerializeField(TtxSerializationTag ATag, const char* AName,
                                                                TMember TRecord::*AMember) noexcept {
  return {ATag, AName, AMember};
}

// Inside a record type: TX_PROTOBUF_RECORD(TypeName, TX_SERIALIZE(tag, Member), ...), the
// fields in declaration order. TX_PROTOBUF_RECORD(TypeName) alone declares a record type with
// no serializable field, which registration rejects.
#define TX_SERIALIZE(ATag, AMember) ::tx::txSerializeField((ATag), #AMember, &TxSelf::AMember)
#define TX_PROTOBUF_RECORD(AType, ...)                   \
  static constexpr const char* TxRecordName() noexcept { \
    return #AType;                                       \
  }                                                      \
  static constexpr auto TxSerializeFields() noexcept {   \
    using TxSelf [[maybe_unused]] = AType;               \
    return std::make_tuple(__VA_ARGS__);                 \
  }

// A record's `void Initialize()` instance member function, called after the reset that
// starts every decode. Any other member named Initialize is ignored.
template <class T>
concept TtxHasInitialize = requires(T& ARecord) {
  { ARecord.Initialize() } -> std::same_as<void>;
}
&&!requires {
  T::Initialize();
};

// The readable (demangled) name of a type, for messages.
std::string txTypeName(const std::type_info& AType);

// The serializer. The writers and readers of the field table (SerializeInt8 ...
// DeserializeDynArrayUnpacked) are inherited class members.
class TtxProtocolBuffer : public protobuf_detail::TFieldProcs {
 public:
  // Deepest nesting of records that Deserialize accepts.
  static constexpr std::int32_t kMaxNestingDepth = 100;

  // Appends wire primitives to a growing byte buffer (protobuf/internal/...Writer.h).
  using TWriter = protobuf_detail::TWriter;
  // A bounds-checked cursor over bytes that someone else owns (protobuf/internal/...Reader.h).
  using TReader = protobuf_detail::TReader;

  // Descriptions of record and array types, and the shapes of the field writers and readers
  // (protobuf/internal/...TypeInfo.h). The registry owns every description.
  using TBaseTypeInfo = protobuf_detail::TBaseTypeInfo;
  using TRecordTypeInfo = protobuf_detail::TRecordTypeInfo;
  using TArrayTypeInfo = protobuf_detail::TArrayTypeInfo;
  using TFieldTypeInfo = protobuf_detail::TFieldTypeInfo;
  using TTypeKind = protobuf_detail::TTypeKind;
  using TSerializeProc = protobuf_detail::TSerializeProc;
  using TDeserializeProc = protobuf_detail::TDeserializeProc;
  using TInitializeProc = protobuf_detail::TInitializeProc;
  using TResetProc = protobuf_detail::TResetProc;

  // --- Encoding and decoding -----------------------------------------------------------

  // The record's encoding. Raises the registration errors of its type.
  template <class T>
  static TBytes Serialize(const T& ARecord) {
    return Serialize(RegisterRecordTypeInfo<T>(), &ARecord);
  }
  // The encoding of the record at ARecord, which must be of the described type.
  static TBytes Serialize(const TRecordTypeInfo& ARecordType, const void* ARecord);
  // Appends the encoding of the record at ARecord to AWriter.
  static void Serialize(const TRecordTypeInfo& ARecordType, const void* ARecord, TWriter& AWriter) {
    ARecordType.Serialize(AWriter, ARecord);
  }

  // Overwrites ARecord with the decoded bytes. A size above 2^31 - 1 raises
  // EArgumentOutOfRangeException "Argument out of range".
  template <class T>
  static void Deserialize(T& ARecord, const void* AData, std::size_t ASize) {
    Deserialize(RegisterRecordTypeInfo<T>(), &ARecord, AData, ASize);
  }
  template <class T>
  static void Deserialize(T& ARecord, std::span<const std::uint8_t> ABytes) {
    Deserialize(RegisterRecordTypeInfo<T>(), &ARecord, ABytes.data(), ABytes.size());
  }
  static void Deserialize(const TRecordTypeInfo& ARecordType, void* ARecord, const void* AData,
                          std::size_t ASize);

  // --- Registry ------------------------------------------------------------------------

  // T's description, built, checked and registered on first use. Raises
  // EtxSerializationError with the registration message when T cannot be serialized; a
  // failed registration adds nothing (nested types registered on the way stay) and the next
  // use tries again.
  template <class T>
  static const TRecordTypeInfo& RegisterRecordTypeInfo() {
    return protobuf_detail::RegisterRecordTypeInfo<T>();
  }
  // The description of a std::vector type, likewise.
  template <class TArray>
  static const TArrayTypeInfo& RegisterArrayTypeInfo() {
    return protobuf_detail::RegisterArrayTypeInfo<TArray>();
  }
  // The writer, reader and parameter for a field of type F; false (and nulls) when F is not
  // supported. Registers the nested record or array type on the way, which may raise.
  template <class F>
  static bool GetSerializationProcs(TSerializeProc& ASerialize, TDeserializeProc& ADeserialize,
                                    const TBaseTypeInfo*& AParam) {
    return protobuf_detail::GetSerializationProcs<F>(ASerialize, ADeserialize, AParam);
  }
};

}  // namespace tx

// What the templates above instantiate for each record type, and the writer and reader
// classes in full. Internal: see "Layout" at the top.
#include "protobuf/internal/Tarnix.ProtocolBuffers.Reader.h"
#include "protobuf/internal/Tarnix.ProtocolBuffers.Registration.h"
#include "protobuf/internal/Tarnix.ProtocolBuffers.Writer.h"
