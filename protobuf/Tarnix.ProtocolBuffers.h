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
// Every other field type (long double, characters, pointers, static arrays, other classes,
// vectors of bool, vectors of unpacked vectors) is rejected when the record type is
// registered. Scalars and strings are always written, zero and empty included; fields are
// written in declaration order.
//
// Decoding first resets the whole record to its value-initialized state (T{}), then calls
// the record's `void Initialize()` member when it has one, then reads fields until the input
// ends; strings and vectors keep their storage, so decoding into the same record again
// allocates nothing for them. Fields of unknown tags are skipped (one cut short at the very
// end of the input ends the record quietly). A known field is read with its own reader
// whatever wire type its key names. A repeated occurrence of a field replaces the earlier
// value, arrays included. A length-delimited value whose length does not fit in the bytes
// that remain fails with "Unexpected end of protocol buffer"; arrays grow with the elements
// actually read, never from a stated count. A record type that contains itself (through a
// vector) is rejected, so nesting is bounded by the type; decoding also stops at
// MaxNestingDepth nested records.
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
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "foundation/Tarnix.Collections.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"

namespace tx {

// The error class of this module.
class EtxSerializationError : public plat::Exception {
 public:
  using plat::Exception::Exception;
  const char* ClassName() const noexcept override { return "EtxSerializationError"; }
};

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

// A type that declares its field list with TX_PROTOBUF_RECORD.
template <class T>
concept TtxProtobufRecord = requires {
  T::TxSerializeFields();
  { T::TxRecordName() } -> std::convertible_to<const char*>;
};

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

class TtxProtocolBuffer {
 public:
  // Deepest nesting of records that Deserialize accepts.
  static constexpr std::int32_t MaxNestingDepth = 100;

  // Appends wire primitives to a growing byte buffer. The first 256 bytes live inside the
  // writer; beyond that it grows on the heap. Raises EArgumentOutOfRangeException
  // "Argument out of range" past 2 GiB. One thread at a time; not copyable.
  class TWriter {
   public:
    TWriter() noexcept : FBuffer(FInline), FCapacity(kInlineCapacity) {}
    TWriter(const TWriter&) = delete;
    TWriter& operator=(const TWriter&) = delete;

    std::int32_t Size() const noexcept { return FSize; }
    const std::uint8_t* Buffer() const noexcept { return FBuffer; }
    std::span<const std::uint8_t> Bytes() const noexcept { return {FBuffer, static_cast<size_t>(FSize)}; }
    void Clear() noexcept { FSize = 0; }
    // A copy of the bytes written so far.
    TBytes ToBytes() const { return TBytes(FBuffer, FBuffer + FSize); }

    void Append(std::uint8_t AByte) {
      if (FSize == FCapacity) [[unlikely]]
        Grow(1);
      FBuffer[FSize++] = AByte;
    }
    // Appends ASize bytes (nothing when ASize <= 0).
    void AppendBuffer(const void* ABuffer, std::int32_t ASize) {
      if (ASize <= 0) return;
      std::memcpy(Reserve(ASize), ABuffer, static_cast<size_t>(ASize));
      FSize += ASize;
    }
    void Append(std::span<const std::uint8_t> ABytes);

    // 1 to 5 bytes.
    void WriteVarUInt(std::uint32_t AValue) {
      if (AValue < 0x80 && FSize < FCapacity) [[likely]] {
        FBuffer[FSize++] = static_cast<std::uint8_t>(AValue);
        return;
      }
      FSize = static_cast<std::int32_t>(PutVarUInt(Reserve(5), AValue) - FBuffer);
    }
    void WriteVarInt(std::int32_t AValue);      // ZigZag, then WriteVarUInt
    void WriteVarUInt64(std::uint64_t AValue);  // 1 to 10 bytes
    void WriteVarInt64(std::int64_t AValue);    // ZigZag, then WriteVarUInt64

    // Low-level writing for field writers.
    // Writes AValue's varint at ADest, which has room for 5 bytes; answers the end.
    static std::uint8_t* PutVarUInt(std::uint8_t* ADest, std::uint32_t AValue) {
      while (AValue >= 0x80) {
        *ADest++ = static_cast<std::uint8_t>(AValue | 0x80);
        AValue >>= 7;
      }
      *ADest++ = static_cast<std::uint8_t>(AValue);
      return ADest;
    }
    static std::uint8_t* PutVarUInt64(std::uint8_t* ADest, std::uint64_t AValue) {
      while (AValue >= 0x80) {
        *ADest++ = static_cast<std::uint8_t>(AValue | 0x80);
        AValue >>= 7;
      }
      *ADest++ = static_cast<std::uint8_t>(AValue);
      return ADest;
    }
    // One field with a single capacity check: its key (when ATag > 0), then what APut
    // writes, at most AMaxValueSize bytes; APut answers where its bytes end.
    template <class TPut>
    void PutField(std::int32_t ATag, std::uint32_t AWireType, std::int32_t AMaxValueSize, TPut&& APut) {
      std::uint8_t* Dest = Reserve(5 + AMaxValueSize);
      if (ATag > 0) Dest = PutVarUInt(Dest, (static_cast<std::uint32_t>(ATag) << 3) | AWireType);
      FSize = static_cast<std::int32_t>(APut(Dest) - FBuffer);
    }

   private:
    friend class TtxProtocolBuffer;
    static constexpr std::int32_t kInlineCapacity = 256;

    // Room for ACount more bytes; answers where they go.
    std::uint8_t* Reserve(std::int32_t ACount) {
      if (FCapacity - FSize < ACount) [[unlikely]]
        Grow(ACount);
      return FBuffer + FSize;
    }
    void Grow(std::int32_t AExtra);
    // A length-delimited block: BeginBlock leaves room for a one-byte length and answers
    // where the content starts; EndBlock writes the length, moving the content when the
    // length needs more than one byte.
    std::int32_t BeginBlock() {
      Append(0);
      return FSize;
    }
    void EndBlock(std::int32_t AStart);

    std::uint8_t* FBuffer;
    std::int32_t FSize = 0;
    std::int32_t FCapacity;
    std::unique_ptr<std::uint8_t[]> FHeap;
    std::uint8_t FInline[kInlineCapacity];
  };

  // A bounds-checked cursor over bytes that someone else owns; the bytes must outlive the
  // reader. Reads past the end raise EtxSerializationError "Unexpected end of protocol
  // buffer" and leave the position where the failed read stopped.
  class TReader {
   public:
    TReader(const void* ABuffer, std::int32_t ASize) noexcept
        : FBuffer(static_cast<const std::uint8_t*>(ABuffer)), FSize(ASize < 0 ? 0 : ASize) {}

    bool HasData() const noexcept { return FIndex < FSize; }
    std::int32_t Index() const noexcept { return FIndex; }
    std::int32_t Size() const noexcept { return FSize; }
    std::int32_t Remaining() const noexcept { return FSize - FIndex; }
    // Records entered so far (0 at the top level).
    std::int32_t Depth() const noexcept { return FDepth; }

    std::uint8_t ReadByte();
    // Copies ACount bytes (nothing when ACount <= 0).
    void ReadBytes(void* ADest, std::int32_t ACount);
    // A fifth byte with bit 7 set (a varint longer than 5 bytes) raises EAssertionFailed;
    // bits of the fifth byte above bit 31 are dropped.
    std::uint32_t ReadVarUInt() {
      if (FIndex < FSize) [[likely]] {
        const std::uint32_t Byte = FBuffer[FIndex];
        if (Byte < 0x80) {
          ++FIndex;
          return Byte;
        }
      }
      return ReadVarUIntSlow();
    }
    std::int32_t ReadVarInt();
    // At most 10 bytes; the tenth always ends the varint and gives bit 63 only.
    std::uint64_t ReadVarUInt64();
    std::int64_t ReadVarInt64();
    // The next varint's value and, in ASize, its length; the position does not move.
    std::uint32_t PeekVarUInt(std::int32_t& ASize);
    // Advances by ACount; a count past the end leaves the reader at its end.
    void Skip(std::uint32_t ACount) noexcept {
      FIndex = ACount > static_cast<std::uint32_t>(FSize - FIndex)
                   ? FSize
                   : FIndex + static_cast<std::int32_t>(ACount);
    }

   private:
    friend class TtxProtocolBuffer;
    std::uint32_t ReadVarUIntSlow();
    std::uint32_t ReadVarUIntNearEnd();

    const std::uint8_t* FBuffer;
    std::int32_t FSize;
    std::int32_t FIndex = 0;
    std::int32_t FDepth = 0;
  };

  class TBaseTypeInfo;
  class TRecordTypeInfo;
  class TArrayTypeInfo;

  // The shape of every field writer: the value lives at ARecord + AOffset; ATag 0 writes the
  // value without a key (elements of packed arrays). AParam is the nested record's or the
  // array's description, or null.
  using TSerializeProc = void (*)(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                  std::int32_t AOffset, const TBaseTypeInfo* AParam);
  using TDeserializeProc = void (*)(TReader& AReader, void* ARecord, std::int32_t ATag, std::int32_t AOffset,
                                    const TBaseTypeInfo* AParam);
  using TInitializeProc = void (*)(void* ARecord);
  using TResetProc = void (*)(void* ARecord);

  enum class TTypeKind : std::uint8_t { Record, Array };

  class TBaseTypeInfo {
   public:
    TBaseTypeInfo(TTypeKind AKind, std::type_index ATypeInfo, std::int32_t ASize, std::string AName)
        : FKind(AKind), FTypeInfo(ATypeInfo), FSize(ASize), FName(std::move(AName)) {}
    virtual ~TBaseTypeInfo() = default;
    TBaseTypeInfo(const TBaseTypeInfo&) = delete;
    TBaseTypeInfo& operator=(const TBaseTypeInfo&) = delete;

    TTypeKind FKind;
    std::type_index FTypeInfo;  // the type's identity, the registry key
    std::int32_t FSize;         // bytes of one value of the type
    std::string FName;          // for messages
  };

  struct TFieldTypeInfo {
    std::int32_t FTag;
    std::int32_t FOffset;  // byte offset of the field in the record
    TSerializeProc FSerializeProc;
    TDeserializeProc FDeserializeProc;
    const TBaseTypeInfo* FParam;  // not owned: the registry owns every description
  };

  class TRecordTypeInfo : public TBaseTypeInfo {
   public:
    using TBaseTypeInfo::TBaseTypeInfo;

    // Writes every field in declaration order: through FWriteProc when the record type has
    // one, else through SerializeFields.
    void Serialize(TWriter& AWriter, const void* ARecord) const {
      if (FWriteProc != nullptr)
        FWriteProc(AWriter, ARecord);
      else
        SerializeFields(AWriter, ARecord);
    }
    // The same bytes, field by field through the writers of FFields.
    void SerializeFields(TWriter& AWriter, const void* ARecord) const;
    // Resets the record, calls Initialize when there is one, then reads fields until the
    // reader has no more data.
    void Deserialize(TReader& AReader, void* ARecord) const;

    std::vector<TFieldTypeInfo> FFields;  // in declaration order
    TInitializeProc FInitProc = nullptr;
    TResetProc FResetProc = nullptr;
    // The whole record's writer, compiled from the type's field list: the writers of FFields
    // inlined one after the other.
    void (*FWriteProc)(TWriter& AWriter, const void* ARecord) = nullptr;
  };

  // A std::vector type. The F*Array procedures are that vector's own operations.
  class TArrayTypeInfo : public TBaseTypeInfo {
   public:
    using TBaseTypeInfo::TBaseTypeInfo;

    std::type_index FElementType = typeid(void);
    std::int32_t FElementSize = 0;
    const TRecordTypeInfo* FElementInfo = nullptr;  // when the elements are records
    TSerializeProc FElementSerializeProc = nullptr;
    TDeserializeProc FElementDeserializeProc = nullptr;
    const TBaseTypeInfo* FElementParam = nullptr;
    // The whole array travels as one length-delimited value (packed numbers, or bytes), so it
    // can be an element of an unpacked array.
    bool FPacked = false;

    std::size_t (*FArrayLength)(const void* AArray) = nullptr;
    const void* (*FArrayElements)(const void* AArray) = nullptr;  // the first element
    void (*FArrayClear)(void* AArray) = nullptr;
    void* (*FArrayAppend)(void* AArray) = nullptr;  // a value-initialized element at the end
  };

  // --- Wire helpers --------------------------------------------------------------------

  static constexpr std::uint32_t ZigZag32(std::int32_t AValue) noexcept {
    return (static_cast<std::uint32_t>(AValue) << 1) ^ static_cast<std::uint32_t>(AValue >> 31);
  }
  static constexpr std::uint64_t ZigZag64(std::int64_t AValue) noexcept {
    return (static_cast<std::uint64_t>(AValue) << 1) ^ static_cast<std::uint64_t>(AValue >> 63);
  }
  // Fixed-width values travel least significant byte first whatever the host's order.
  template <class V>
  static void StoreLittleEndian(std::uint8_t* ADest, V AValue) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(ADest, &AValue, sizeof(V));
    } else {
      for (size_t I = 0; I < sizeof(V); ++I) ADest[I] = static_cast<std::uint8_t>(AValue >> (8 * I));
    }
  }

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
    static std::atomic<const TRecordTypeInfo*> Cached{nullptr};
    if (const TRecordTypeInfo* Info = Cached.load(std::memory_order_acquire)) [[likely]]
      return *Info;
    const TBaseTypeInfo& Info = RegisterTypeInfo(typeid(T), &BuildRecordTypeInfo<T>);
    plat::Assert(Info.FKind == TTypeKind::Record, "Tarnix.ProtocolBuffers");
    const auto* Record = static_cast<const TRecordTypeInfo*>(&Info);
    Cached.store(Record, std::memory_order_release);
    return *Record;
  }

  // The description of a std::vector type, likewise.
  template <class TArray>
  static const TArrayTypeInfo& RegisterArrayTypeInfo() {
    static std::atomic<const TArrayTypeInfo*> Cached{nullptr};
    if (const TArrayTypeInfo* Info = Cached.load(std::memory_order_acquire)) [[likely]]
      return *Info;
    const TBaseTypeInfo& Info = RegisterTypeInfo(typeid(TArray), &BuildArrayTypeInfo<TArray>);
    plat::Assert(Info.FKind == TTypeKind::Array, "Tarnix.ProtocolBuffers");
    const auto* Array = static_cast<const TArrayTypeInfo*>(&Info);
    Cached.store(Array, std::memory_order_release);
    return *Array;
  }

  // The writer, reader and parameter for a field of type F; false (and nulls) when F is not
  // supported. Registers the nested record or array type on the way, which may raise.
  template <class F>
  static bool GetSerializationProcs(TSerializeProc& ASerialize, TDeserializeProc& ADeserialize,
                                    const TBaseTypeInfo*& AParam);

  // --- Field writers and readers -------------------------------------------------------

  static void SerializeInt8(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeUInt8(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeInt16(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeUInt16(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeInt32(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeUInt32(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeInt64(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeUInt64(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeFixed32(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeFixed64(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeUString(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeBytes(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeRecord(TWriter&, const void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void SerializeDynArrayPacked(TWriter&, const void*, std::int32_t, std::int32_t,
                                      const TBaseTypeInfo*);
  static void SerializeDynArrayUnpacked(TWriter&, const void*, std::int32_t, std::int32_t,
                                        const TBaseTypeInfo*);

  static void DeserializeInt8(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeUInt8(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeBoolean(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeInt16(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeUInt16(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeInt32(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeUInt32(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeInt64(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeUInt64(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeFixed32(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeFixed64(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeUString(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeBytes(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeRecord(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeDynArrayPacked(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);
  static void DeserializeDynArrayUnpacked(TReader&, void*, std::int32_t, std::int32_t, const TBaseTypeInfo*);

 private:
  using TBuildProc = std::unique_ptr<TBaseTypeInfo> (*)();

  // Looks AType up in the registry; builds and adds it with ABuild when absent. The whole
  // build runs under the registry's lock, so two threads end with one description; a type
  // met again while its own build is running (a record that contains itself) raises
  // EtxSerializationError.
  static const TBaseTypeInfo& RegisterTypeInfo(std::type_index AType, TBuildProc ABuild);

  [[noreturn]] static void RaiseError(std::string AMessage);

  template <class T>
  struct TIsVector : std::false_type {};
  template <class E, class A>
  struct TIsVector<std::vector<E, A>> : std::true_type {
    using Element = E;
  };
  template <class T>
  struct TIsFixed : std::false_type {};
  template <class I>
  struct TIsFixed<TtxFixedInt<I>> : std::true_type {};
  template <class T>
  struct TIsStdArray : std::false_type {};
  template <class E, std::size_t N>
  struct TIsStdArray<std::array<E, N>> : std::true_type {};

  template <class T>
  static constexpr bool IsCharacter =
      std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
      std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

  // Elements that a vector carries packed: numbers and enumerations (bytes are a field kind
  // of their own; a vector of bool has no addressable elements).
  template <class E>
  static constexpr bool IsPackable = (std::is_arithmetic_v<E> && !std::is_same_v<E, bool> &&
                                      !IsCharacter<E>) ||
                                     std::is_enum_v<E> || TIsFixed<E>::value;

  // Class types taken for records: those with a field list, and plain aggregates (which
  // then fail registration for lack of one).
  template <class F>
  static constexpr bool IsRecordCandidate = TtxProtobufRecord<F> ||
                                            (std::is_class_v<F> && std::is_aggregate_v<F> &&
                                             !TIsStdArray<F>::value && !TIsFixed<F>::value);

  template <class T>
  static std::string RecordName() {
    if constexpr (TtxProtobufRecord<T>)
      return T::TxRecordName();
    else
      return txTypeName(typeid(T));
  }

  // Resets the record to T{}, keeping the storage of its top-level strings and vectors so
  // that decoding into the same record again does not allocate.
  template <class T>
  static void ResetRecord(void* ARecord) {
    T& Record = *static_cast<T*>(ARecord);
    T Fresh{};
    std::apply(
        [&](const auto&... AField) -> void {
          (KeepStorage(Fresh.*(AField.FMember), Record.*(AField.FMember)), ...);
        },
        T::TxSerializeFields());
    Record = std::move(Fresh);
  }
  template <class M>
  static void KeepStorage(M& AFresh, M& AOld) {
    if constexpr (std::is_same_v<M, std::string> || TIsVector<M>::value) {
      AFresh = std::move(AOld);
      AFresh.clear();
    }
  }

  // The same reset, field by field, for record types whose field list covers every member
  // (see CoversWholeRecord): strings and vectors are emptied in place.
  template <class T>
  static void ResetListedFields(void* ARecord) {
    T& Record = *static_cast<T*>(ARecord);
    std::apply([&](const auto&... AField) -> void { (ResetField(Record.*(AField.FMember)), ...); },
               T::TxSerializeFields());
  }
  template <class M>
  static void ResetField(M& AField) {
    if constexpr (std::is_same_v<M, std::string> || TIsVector<M>::value)
      AField.clear();
    else if constexpr (requires { AField = M{}; })
      AField = M{};
  }

  // Converts to any member type, to count the members of an aggregate.
  struct TAnyMember {
    template <class U>
    operator U() const noexcept;  // NOLINT: implicit by design; never called
  };
  template <class T, std::size_t... I>
  static constexpr bool InitializableFrom(std::index_sequence<I...>) {
    return requires {
      T{(static_cast<void>(I), TAnyMember{})...};
    };
  }
  // True when T is an aggregate of exactly AFieldCount members (bases counted as members).
  template <class T, std::size_t AFieldCount>
  static constexpr bool HasMemberCount() {
    if constexpr (!std::is_aggregate_v<T>)
      return false;
    else
      return InitializableFrom<T>(std::make_index_sequence<AFieldCount>()) &&
             !InitializableFrom<T>(std::make_index_sequence<AFieldCount + 1>());
  }

  // The compiled writer of a record type: each field's writer of the table, inlined. A record
  // of scalars, strings and byte arrays only is written after a single capacity check.
  template <class T>
  static void WriteRecord(TWriter& AWriter, const void* ARecord) {
    const T& Record = *static_cast<const T*>(ARecord);
    if constexpr (TAllFlat<decltype(T::TxSerializeFields())>::value) {
      std::size_t Bound = 0;
      std::apply(
          [&](const auto&... AField) -> void { ((Bound += MaxMemberSize(Record.*(AField.FMember))), ...); },
          T::TxSerializeFields());
      // Growing to the bound could allocate more than the record needs: past the room there
      // is, write field by field.
      if (Bound <= static_cast<std::size_t>(AWriter.FCapacity - AWriter.FSize)) {
        std::uint8_t* Dest = AWriter.FBuffer + AWriter.FSize;
        std::apply(
            [&](const auto&... AField) -> void {
              ((Dest = PutMember(Dest, AField.FTag, Record.*(AField.FMember))), ...);
            },
            T::TxSerializeFields());
        AWriter.FSize = static_cast<std::int32_t>(Dest - AWriter.FBuffer);
        return;
      }
    }
    std::apply(
        [&](const auto&... AField) -> void {
          (WriteMember(AWriter, AField.FTag, Record.*(AField.FMember)), ...);
        },
        T::TxSerializeFields());
  }

  // Field types written without a description of their own: scalars, strings, byte arrays.
  template <class M>
  static constexpr bool IsFlatMember = TIsFixed<M>::value || std::is_arithmetic_v<M> || std::is_enum_v<M> ||
                                       std::is_same_v<M, std::string> || std::is_same_v<M, TBytes>;
  template <class TFields>
  struct TAllFlat : std::false_type {};
  template <class... R, class... M>
  struct TAllFlat<std::tuple<SerializeAttribute<R, M>...>> : std::bool_constant<(IsFlatMember<M> && ...)> {};

  // The most bytes PutMember writes for the value, key included.
  template <class M>
  static std::size_t MaxMemberSize(const M& AValue) {
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, TBytes>)
      return 10 + AValue.size();
    else if constexpr (std::is_floating_point_v<M> || TIsFixed<M>::value)
      return 5 + sizeof(M);
    else if constexpr (sizeof(M) <= 4)
      return 10;
    else
      return 15;
  }
  // The checked int32 form of a byte count; raises EArgumentOutOfRangeException past 2 GiB.
  static std::int32_t CheckedSize(std::size_t ASize);

  // Writes a flat field, key and value, at ADest with room for MaxMemberSize bytes; answers
  // the end.
  template <class M>
  static std::uint8_t* PutMember(std::uint8_t* ADest, std::int32_t ATag, const M& AValue) {
    constexpr std::uint32_t Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5;
    const auto Key = [ATag](std::uint32_t AWireType) {
      return (static_cast<std::uint32_t>(ATag) << 3) | AWireType;
    };
    if constexpr (TIsFixed<M>::value || std::is_same_v<M, float> || std::is_same_v<M, double>) {
      using TBits = std::conditional_t<sizeof(M) == 4, std::uint32_t, std::uint64_t>;
      ADest = TWriter::PutVarUInt(ADest, Key(sizeof(M) == 4 ? Fixed32 : Fixed64));
      StoreLittleEndian(ADest, std::bit_cast<TBits>(AValue));
      return ADest + sizeof(M);
    } else if constexpr (std::is_same_v<M, bool> || std::is_enum_v<M> ||
                         (std::is_integral_v<M> && std::is_unsigned_v<M> && sizeof(M) <= 4)) {
      std::uint32_t Value;
      if constexpr (std::is_same_v<M, bool>)
        Value = AValue ? 1 : 0;
      else if constexpr (std::is_enum_v<M>)
        Value = static_cast<std::make_unsigned_t<std::underlying_type_t<M>>>(AValue);
      else
        Value = AValue;
      return TWriter::PutVarUInt(TWriter::PutVarUInt(ADest, Key(Varint)), Value);
    } else if constexpr (std::is_integral_v<M> && sizeof(M) <= 4) {
      return TWriter::PutVarUInt(TWriter::PutVarUInt(ADest, Key(Varint)), ZigZag32(AValue));
    } else if constexpr (std::is_integral_v<M>) {
      const std::uint64_t Value = std::is_signed_v<M> ? ZigZag64(static_cast<std::int64_t>(AValue))
                                                      : static_cast<std::uint64_t>(AValue);
      return TWriter::PutVarUInt64(TWriter::PutVarUInt(ADest, Key(Varint)), Value);
    } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, TBytes>) {
      // Empty byte arrays are left out; empty strings are written.
      if (std::is_same_v<M, TBytes> && AValue.empty()) return ADest;
      ADest = TWriter::PutVarUInt(ADest, Key(LengthDelimited));
      ADest = TWriter::PutVarUInt(ADest, static_cast<std::uint32_t>(AValue.size()));
      if (!AValue.empty()) std::memcpy(ADest, AValue.data(), AValue.size());
      return ADest + AValue.size();
    } else {
      return ADest;  // registration rejects every other flat type
    }
  }

  template <class M>
  static void WriteMember(TWriter& AWriter, std::int32_t ATag, const M& AValue) {
    if constexpr (IsFlatMember<M>) {
      std::uint8_t* Dest = AWriter.Reserve(CheckedSize(MaxMemberSize(AValue)));
      AWriter.FSize = static_cast<std::int32_t>(PutMember(Dest, ATag, AValue) - AWriter.FBuffer);
    } else if constexpr (TIsVector<M>::value) {
      const TArrayTypeInfo& Info = RegisterArrayTypeInfo<M>();
      if (Info.FPacked)
        SerializeDynArrayPacked(AWriter, &AValue, ATag, 0, &Info);
      else
        SerializeDynArrayUnpacked(AWriter, &AValue, ATag, 0, &Info);
    } else if constexpr (TtxProtobufRecord<M>) {
      SerializeRecord(AWriter, &AValue, ATag, 0, &RegisterRecordTypeInfo<M>());
    }
    // Nothing else gets here: registration rejects every other field type.
  }
  static void WriteLengthDelimited(TWriter& AWriter, std::int32_t ATag, const void* AData, std::size_t ASize);

  struct TFieldLayout {
    std::size_t FOffset, FSize, FAlign;
  };
  // True when a struct of just the listed fields, in list order, has T's layout: then no
  // member outside the list takes space of its own.
  static bool CoversWholeRecord(const std::vector<TFieldLayout>& AFields, std::size_t ASize,
                                std::size_t AAlign);

  template <class T, class TField>
  static void AddField(TRecordTypeInfo& AInfo, TtxSet<std::int32_t>& ATags,
                       std::vector<TFieldLayout>& ALayout, const T& AProbe, const TField& AField);

  template <class T>
  static std::unique_ptr<TBaseTypeInfo> BuildRecordTypeInfo();
  template <class TArray>
  static std::unique_ptr<TBaseTypeInfo> BuildArrayTypeInfo();
};

// --- Template definitions ----------------------------------------------------------------

template <class T, class TField>
void TtxProtocolBuffer::AddField(TRecordTypeInfo& AInfo, TtxSet<std::int32_t>& ATags,
                                 std::vector<TFieldLayout>& ALayout, const T& AProbe, const TField& AField) {
  using M = std::remove_cvref_t<decltype(AProbe.*(AField.FMember))>;
  const std::int32_t Tag = AField.FTag;
  if (Tag == 0 || static_cast<std::uint32_t>(Tag) >= 0x20000000u)
    RaiseError("Invalid serialization tag value for " + AInfo.FName + "." + AField.FName);
  TSerializeProc Serialize = nullptr;
  TDeserializeProc Deserialize = nullptr;
  const TBaseTypeInfo* Param = nullptr;
  if (!GetSerializationProcs<M>(Serialize, Deserialize, Param))
    RaiseError("Unsupported data type \"" + txTypeName(typeid(M)) + "\" for " + AInfo.FName + "." +
               AField.FName);
  if (!ATags.AddOrSet(Tag))
    RaiseError("Duplicate tag " + std::to_string(Tag) + " for " + AInfo.FName + "." + AField.FName);
  const auto Offset =
      reinterpret_cast<const char*>(&(AProbe.*(AField.FMember))) - reinterpret_cast<const char*>(&AProbe);
  AInfo.FFields.push_back({Tag, static_cast<std::int32_t>(Offset), Serialize, Deserialize, Param});
  ALayout.push_back({static_cast<std::size_t>(Offset), sizeof(M), alignof(M)});
}

template <class T>
std::unique_ptr<TtxProtocolBuffer::TBaseTypeInfo> TtxProtocolBuffer::BuildRecordTypeInfo() {
  if constexpr (!TtxProtobufRecord<T>) {
    RaiseError("Unable to get data type for type " + txTypeName(typeid(T)));
  } else {
    static_assert(std::is_default_constructible_v<T> && std::is_move_assignable_v<T>,
                  "a record type must be default-constructible and move-assignable");
    auto Info = std::make_unique<TRecordTypeInfo>(TTypeKind::Record, std::type_index(typeid(T)),
                                                  static_cast<std::int32_t>(sizeof(T)), RecordName<T>());
    if constexpr (TtxHasInitialize<T>)
      Info->FInitProc = [](void* ARecord) { static_cast<T*>(ARecord)->Initialize(); };
    TtxSet<std::int32_t> Tags;
    std::vector<TFieldLayout> Layout;
    const T Probe{};
    std::apply([&](const auto&... AField) -> void { (AddField(*Info, Tags, Layout, Probe, AField), ...); },
               T::TxSerializeFields());
    // Resetting field by field is T{} only when no member is left out of the list: the
    // aggregate's member count and its layout must both say so.
    constexpr std::size_t FieldCount = std::tuple_size_v<decltype(T::TxSerializeFields())>;
    Info->FWriteProc = &WriteRecord<T>;
    if (HasMemberCount<T, FieldCount>() && CoversWholeRecord(Layout, sizeof(T), alignof(T)))
      Info->FResetProc = &ResetListedFields<T>;
    else
      Info->FResetProc = &ResetRecord<T>;
    if (Info->FFields.empty())
      RaiseError("Unable register record type " + Info->FName +
                 ". It does not contain any [Serialize] fields");
    Info->FFields.shrink_to_fit();
    return Info;
  }
}

template <class TArray>
std::unique_ptr<TtxProtocolBuffer::TBaseTypeInfo> TtxProtocolBuffer::BuildArrayTypeInfo() {
  using E = typename TIsVector<TArray>::Element;
  const std::string Name = txTypeName(typeid(TArray));
  if constexpr (std::is_same_v<E, bool>) {
    RaiseError("Cannot get type information for array type " + Name);
  } else {
    auto Info = std::make_unique<TArrayTypeInfo>(TTypeKind::Array, std::type_index(typeid(TArray)),
                                                 static_cast<std::int32_t>(sizeof(TArray)), Name);
    Info->FElementType = typeid(E);
    Info->FElementSize = static_cast<std::int32_t>(sizeof(E));
    if constexpr (TtxProtobufRecord<E>) Info->FElementInfo = &RegisterRecordTypeInfo<E>();
    // An element that is itself an unpacked array would spread its values over keys of the
    // outer field and come back as one merged element.
    bool Supported = GetSerializationProcs<E>(Info->FElementSerializeProc, Info->FElementDeserializeProc,
                                              Info->FElementParam);
    if constexpr (TIsVector<E>::value)
      Supported = Supported && static_cast<const TArrayTypeInfo*>(Info->FElementParam)->FPacked;
    if (!Supported) RaiseError("Unsupported element type for array type " + Name);
    Info->FPacked = IsPackable<E>;
    Info->FArrayLength = [](const void* AArray) { return static_cast<const TArray*>(AArray)->size(); };
    Info->FArrayElements = [](const void* AArray) -> const void* {
      return static_cast<const TArray*>(AArray)->data();
    };
    Info->FArrayClear = [](void* AArray) { static_cast<TArray*>(AArray)->clear(); };
    Info->FArrayAppend = [](void* AArray) -> void* { return &static_cast<TArray*>(AArray)->emplace_back(); };
    return Info;
  }
}

template <class F>
bool TtxProtocolBuffer::GetSerializationProcs(TSerializeProc& ASerialize, TDeserializeProc& ADeserialize,
                                              const TBaseTypeInfo*& AParam) {
  ASerialize = nullptr;
  ADeserialize = nullptr;
  AParam = nullptr;
  auto Set = [&](TSerializeProc AWriter, TDeserializeProc AReader) {
    ASerialize = AWriter;
    ADeserialize = AReader;
  };
  if constexpr (TIsFixed<F>::value) {
    if constexpr (sizeof(F) == 4)
      Set(&SerializeFixed32, &DeserializeFixed32);
    else
      Set(&SerializeFixed64, &DeserializeFixed64);
  } else if constexpr (std::is_same_v<F, bool>) {
    Set(&SerializeUInt8, &DeserializeBoolean);
  } else if constexpr (IsCharacter<F>) {
    // characters are not supported
  } else if constexpr (std::is_integral_v<F>) {
    if constexpr (std::is_signed_v<F>) {
      if constexpr (sizeof(F) == 1) Set(&SerializeInt8, &DeserializeInt8);
      if constexpr (sizeof(F) == 2) Set(&SerializeInt16, &DeserializeInt16);
      if constexpr (sizeof(F) == 4) Set(&SerializeInt32, &DeserializeInt32);
      if constexpr (sizeof(F) == 8) Set(&SerializeInt64, &DeserializeInt64);
    } else {
      if constexpr (sizeof(F) == 1) Set(&SerializeUInt8, &DeserializeUInt8);
      if constexpr (sizeof(F) == 2) Set(&SerializeUInt16, &DeserializeUInt16);
      if constexpr (sizeof(F) == 4) Set(&SerializeUInt32, &DeserializeUInt32);
      if constexpr (sizeof(F) == 8) Set(&SerializeUInt64, &DeserializeUInt64);
    }
  } else if constexpr (std::is_enum_v<F>) {
    // An enumeration with signed storage has no encoding here.
    plat::Assert(std::is_unsigned_v<std::underlying_type_t<F>>, "Tarnix.ProtocolBuffers");
    if constexpr (sizeof(F) == 1) Set(&SerializeUInt8, &DeserializeUInt8);
    if constexpr (sizeof(F) == 2) Set(&SerializeUInt16, &DeserializeUInt16);
    if constexpr (sizeof(F) == 4) Set(&SerializeUInt32, &DeserializeUInt32);
  } else if constexpr (std::is_same_v<F, float>) {
    Set(&SerializeFixed32, &DeserializeFixed32);
  } else if constexpr (std::is_same_v<F, double>) {
    Set(&SerializeFixed64, &DeserializeFixed64);
  } else if constexpr (std::is_same_v<F, std::string>) {
    Set(&SerializeUString, &DeserializeUString);
  } else if constexpr (TIsVector<F>::value) {
    using E = typename TIsVector<F>::Element;
    AParam = &RegisterArrayTypeInfo<F>();
    if constexpr (std::is_same_v<E, std::uint8_t>)
      Set(&SerializeBytes, &DeserializeBytes);
    else if constexpr (IsPackable<E>)
      Set(&SerializeDynArrayPacked, &DeserializeDynArrayPacked);
    else
      Set(&SerializeDynArrayUnpacked, &DeserializeDynArrayUnpacked);
  } else if constexpr (IsRecordCandidate<F>) {
    AParam = &RegisterRecordTypeInfo<F>();
    Set(&SerializeRecord, &DeserializeRecord);
  }
  if (ASerialize == nullptr || ADeserialize == nullptr) {
    ASerialize = nullptr;
    ADeserialize = nullptr;
    AParam = nullptr;
    return false;
  }
  return true;
}

}  // namespace tx
