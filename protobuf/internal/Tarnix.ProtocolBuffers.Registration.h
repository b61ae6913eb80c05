// Internal to the protobuf library. Building, checking and registering the description of a
// record or array type from its field list, on first use of the type; choosing each field's
// writer and reader from the field table.
//
// Included by protobuf/Tarnix.ProtocolBuffers.h after the declarations it relies on, because
// its templates are instantiated in the caller's translation unit for each record type; not
// for inclusion on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "foundation/Tarnix.Collections.h"
#include "platform/Exceptions.h"
#include "protobuf/internal/Tarnix.ProtocolBuffers.RecordReset.h"
#include "protobuf/internal/Tarnix.ProtocolBuffers.RecordWriter.h"
#include "protobuf/internal/Tarnix.ProtocolBuffers.TypeInfo.h"

namespace tx::protobuf_detail {

template <class T>
std::string RecordName() {
  if constexpr (TtxProtobufRecord<T>)
    return T::TxRecordName();
  else
    return txTypeName(typeid(T));
}

template <class T, class TField>
void AddField(TRecordTypeInfo& AInfo, TtxSet<std::int32_t>& ATags, std::vector<TFieldLayout>& ALayout,
              const T& AProbe, const TField& AField) {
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
std::unique_ptr<TBaseTypeInfo> BuildRecordTypeInfo() {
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
    // Resetting field by field in place is enough only when no member is left out of the
    // list: the aggregate's member count and its layout must both say so.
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
std::unique_ptr<TBaseTypeInfo> BuildArrayTypeInfo() {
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

// The description of type T, of kind AKind: looked up in a cache of its own after the first
// use, built with ABuild and registered on that first use.
template <class TInfo, TTypeKind AKind, class T>
const TInfo& RegisteredTypeInfo(TBuildProc ABuild) {
  static std::atomic<const TInfo*> Cached{nullptr};
  if (const TInfo* Info = Cached.load(std::memory_order_acquire)) [[likely]]
    return *Info;
  const TBaseTypeInfo& Info = RegisterTypeInfo(typeid(T), ABuild);
  plat::Assert(Info.FKind == AKind, kModule);
  const auto* Result = static_cast<const TInfo*>(&Info);
  Cached.store(Result, std::memory_order_release);
  return *Result;
}

template <class T>
const TRecordTypeInfo& RegisterRecordTypeInfo() {
  return RegisteredTypeInfo<TRecordTypeInfo, TTypeKind::Record, T>(&BuildRecordTypeInfo<T>);
}

template <class TArray>
const TArrayTypeInfo& RegisterArrayTypeInfo() {
  return RegisteredTypeInfo<TArrayTypeInfo, TTypeKind::Array, TArray>(&BuildArrayTypeInfo<TArray>);
}

// The field procedures of std::optional<V> for a scalar or string V: the value is written
// only when there is one, and read with V's own reader into a value of its own.
template <class V>
struct TOptionalProcs {
  static void Serialize(TWriter& AWriter, const void* ARecord, std::int32_t ATag, std::int32_t AOffset,
                        const TBaseTypeInfo*) {
    const auto& Value = *reinterpret_cast<const std::optional<V>*>(static_cast<const char*>(ARecord) + AOffset);
    if (Value) WriteMember(AWriter, ATag, *Value);
  }
  static void Deserialize(TReader& AReader, void* ARecord, std::int32_t ATag, std::int32_t AOffset,
                          const TBaseTypeInfo*) {
    auto& Value = *reinterpret_cast<std::optional<V>*>(static_cast<char*>(ARecord) + AOffset);
    TSerializeProc Writer;
    TDeserializeProc Reader;
    const TBaseTypeInfo* Param;
    GetSerializationProcs<V>(Writer, Reader, Param);
    Reader(AReader, &Value.emplace(), ATag, 0, Param);
  }
};

template <class F>
bool GetSerializationProcs(TSerializeProc& ASerialize, TDeserializeProc& ADeserialize,
                           const TBaseTypeInfo*& AParam) {
  using P = TFieldProcs;
  ASerialize = nullptr;
  ADeserialize = nullptr;
  AParam = nullptr;
  auto Set = [&](TSerializeProc AWriter, TDeserializeProc AReader) {
    ASerialize = AWriter;
    ADeserialize = AReader;
  };
  if constexpr (TIsFixed<F>::value) {
    if constexpr (sizeof(F) == 4)
      Set(&P::SerializeFixed32, &P::DeserializeFixed32);
    else
      Set(&P::SerializeFixed64, &P::DeserializeFixed64);
  } else if constexpr (std::is_same_v<F, bool>) {
    Set(&P::SerializeUInt8, &P::DeserializeBoolean);
  } else if constexpr (IsCharacter<F>) {
    // characters are not supported
  } else if constexpr (std::is_integral_v<F>) {
    if constexpr (std::is_signed_v<F>) {
      if constexpr (sizeof(F) == 1) Set(&P::SerializeInt8, &P::DeserializeInt8);
      if constexpr (sizeof(F) == 2) Set(&P::SerializeInt16, &P::DeserializeInt16);
      if constexpr (sizeof(F) == 4) Set(&P::SerializeInt32, &P::DeserializeInt32);
      if constexpr (sizeof(F) == 8) Set(&P::SerializeInt64, &P::DeserializeInt64);
    } else {
      if constexpr (sizeof(F) == 1) Set(&P::SerializeUInt8, &P::DeserializeUInt8);
      if constexpr (sizeof(F) == 2) Set(&P::SerializeUInt16, &P::DeserializeUInt16);
      if constexpr (sizeof(F) == 4) Set(&P::SerializeUInt32, &P::DeserializeUInt32);
      if constexpr (sizeof(F) == 8) Set(&P::SerializeUInt64, &P::DeserializeUInt64);
    }
  } else if constexpr (std::is_enum_v<F>) {
    // An enumeration with signed storage has no encoding here.
    plat::Assert(std::is_unsigned_v<std::underlying_type_t<F>>, kModule);
    if constexpr (sizeof(F) == 1) Set(&P::SerializeUInt8, &P::DeserializeUInt8);
    if constexpr (sizeof(F) == 2) Set(&P::SerializeUInt16, &P::DeserializeUInt16);
    if constexpr (sizeof(F) == 4) Set(&P::SerializeUInt32, &P::DeserializeUInt32);
  } else if constexpr (std::is_same_v<F, float>) {
    Set(&P::SerializeFixed32, &P::DeserializeFixed32);
  } else if constexpr (std::is_same_v<F, double>) {
    Set(&P::SerializeFixed64, &P::DeserializeFixed64);
  } else if constexpr (std::is_same_v<F, std::string>) {
    Set(&P::SerializeUString, &P::DeserializeUString);
  } else if constexpr (TIsVector<F>::value) {
    using E = typename TIsVector<F>::Element;
    AParam = &RegisterArrayTypeInfo<F>();
    if constexpr (std::is_same_v<E, std::uint8_t>)
      Set(&P::SerializeBytes, &P::DeserializeBytes);
    else if constexpr (IsPackable<E>)
      Set(&P::SerializeDynArrayPacked, &P::DeserializeDynArrayPacked);
    else
      Set(&P::SerializeDynArrayUnpacked, &P::DeserializeDynArrayUnpacked);
  } else if constexpr (TIsOptional<F>::value) {
    if constexpr (IsFlatMember<F>)
      Set(&TOptionalProcs<typename TIsOptional<F>::Value>::Serialize,
          &TOptionalProcs<typename TIsOptional<F>::Value>::Deserialize);
  } else if constexpr (IsRecordCandidate<F>) {
    AParam = &RegisterRecordTypeInfo<F>();
    Set(&P::SerializeRecord, &P::DeserializeRecord);
  }
  if (ASerialize == nullptr || ADeserialize == nullptr) {
    ASerialize = nullptr;
    ADeserialize = nullptr;
    AParam = nullptr;
    return false;
  }
  return true;
}

}  // namespace tx::protobuf_detail
