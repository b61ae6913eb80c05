// Internal to the protobuf library. The descriptions of record and array types that drive the
// serializer, the writer and reader procedures of the field table, and the registry that owns
// the descriptions. Callers reach these names through TtxProtocolBuffer
// (protobuf/Tarnix.ProtocolBuffers.h): TtxProtocolBuffer::TRecordTypeInfo,
// TtxProtocolBuffer::SerializeInt8 and so on.
//
// Descriptions are built once per type, checked, and never changed or freed afterwards, so
// any thread may read them without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "protobuf/Tarnix.ProtocolBuffers.Fwd.h"

namespace tx {

template <class TInt>
struct TtxFixedInt;

namespace protobuf_detail {

class TWriter;
class TReader;
class TBaseTypeInfo;

// The module named by assertion failures.
inline constexpr const char* kModule = "Tarnix.ProtocolBuffers";

// The shape of every field writer: the value lives at ARecord + AOffset; ATag 0 writes the
// value without a key (elements of packed arrays). AParam is the nested record's or the
// array's description, or null.
using TSerializeProc = void (*)(TWriter& AWriter, const void* ARecord, std::int32_t ATag,
                                std::int32_t AOffset, const TBaseTypeInfo* AParam);
using TDeserializeProc = void (*)(TReader& AReader, void* ARecord, std::int32_t ATag, std::int32_t AOffset,
                                  const TBaseTypeInfo* AParam);
using TInitializeProc = void (*)(void* ARecord);
using TResetProc = void (*)(void* ARecord);
using TRecordWriteProc = void (*)(TWriter& AWriter, const void* ARecord);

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
  // inlined one after the other (Tarnix.ProtocolBuffers.RecordWriter.h).
  TRecordWriteProc FWriteProc = nullptr;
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

// The writers and readers of the field table, one pair per kind of field. TtxProtocolBuffer
// derives from this, so callers name them TtxProtocolBuffer::SerializeInt8 and so on.
struct TFieldProcs {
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
};

// --- Registry ----------------------------------------------------------------------------

using TBuildProc = std::unique_ptr<TBaseTypeInfo> (*)();

// Looks AType up in the registry; builds and adds it with ABuild when absent. The whole
// build runs under the registry's lock, so two threads end with one description; a type
// met again while its own build is running (a record that contains itself) raises
// EtxSerializationError.
const TBaseTypeInfo& RegisterTypeInfo(std::type_index AType, TBuildProc ABuild);

// RegisterRecordTypeInfo<T> is declared in Tarnix.ProtocolBuffers.Fwd.h; both are defined
// in Tarnix.ProtocolBuffers.Registration.h.
template <class TArray>
const TArrayTypeInfo& RegisterArrayTypeInfo();

// The writer, reader and parameter for a field of type F; false (and nulls) when F is not
// supported. Registers the nested record or array type on the way, which may raise.
template <class F>
bool GetSerializationProcs(TSerializeProc& ASerialize, TDeserializeProc& ADeserialize,
                           const TBaseTypeInfo*& AParam);

// Raises EtxSerializationError with AMessage.
[[noreturn]] void RaiseError(std::string AMessage);

// The checked int32 form of a byte count; raises EArgumentOutOfRangeException past 2 GiB.
std::int32_t CheckedSize(std::size_t ASize);

// --- Kinds of field types ----------------------------------------------------------------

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
struct TIsOptional : std::false_type {};
template <class V>
struct TIsOptional<std::optional<V>> : std::true_type {
  using Value = V;
};
template <class T>
struct TIsStdArray : std::false_type {};
template <class E, std::size_t N>
struct TIsStdArray<std::array<E, N>> : std::true_type {};

template <class T>
inline constexpr bool IsCharacter =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

// Elements that a vector carries packed: numbers and enumerations (bytes are a field kind
// of their own; a vector of bool has no addressable elements).
template <class E>
inline constexpr bool IsPackable = (std::is_arithmetic_v<E> && !std::is_same_v<E, bool> && !IsCharacter<E>) ||
                                   std::is_enum_v<E> || TIsFixed<E>::value;

// Class types taken for records: those with a field list, and plain aggregates (which
// then fail registration for lack of one).
template <class F>
inline constexpr bool IsRecordCandidate = TtxProtobufRecord<F> ||
                                          (std::is_class_v<F> && std::is_aggregate_v<F> &&
                                           !TIsStdArray<F>::value && !TIsFixed<F>::value);

}  // namespace protobuf_detail

}  // namespace tx
