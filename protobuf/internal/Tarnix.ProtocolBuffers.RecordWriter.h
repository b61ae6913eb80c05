// Internal to the protobuf library. The compiled writer of a record type: the field writers
// of the table for each field of the type's list, inlined one after the other into one
// function per record type. It writes the same bytes as the field-by-field writers of the
// type's description (TRecordTypeInfo::SerializeFields), faster.
//
// Included by protobuf/Tarnix.ProtocolBuffers.h after the declarations it relies on, because
// its templates are instantiated in the caller's translation unit for each record type; not
// for inclusion on its own.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "protobuf/internal/Tarnix.ProtocolBuffers.TypeInfo.h"
#include "protobuf/internal/Tarnix.ProtocolBuffers.WireCoding.h"
#include "protobuf/internal/Tarnix.ProtocolBuffers.Writer.h"

namespace tx::protobuf_detail {

// Field types written without a description of their own: scalars, strings, byte arrays,
// and optional scalars and strings (written only when they hold a value).
template <class M>
inline constexpr bool IsPlainFlatMember = TIsFixed<M>::value || std::is_arithmetic_v<M> || std::is_enum_v<M> ||
                                          std::is_same_v<M, std::string> || std::is_same_v<M, TBytes>;
template <class M>
struct TIsFlatMember : std::bool_constant<IsPlainFlatMember<M>> {};
template <class V>
struct TIsFlatMember<std::optional<V>> : std::bool_constant<IsPlainFlatMember<V> && !std::is_same_v<V, TBytes>> {};
template <class M>
inline constexpr bool IsFlatMember = TIsFlatMember<M>::value;
template <class TFields>
struct TAllFlat : std::false_type {};
template <class... R, class... M>
struct TAllFlat<std::tuple<SerializeAttribute<R, M>...>> : std::bool_constant<(IsFlatMember<M> && ...)> {};

// The most bytes PutMember writes for the value, key included.
template <class M>
std::size_t MaxMemberSize(const M& AValue) {
  if constexpr (TIsOptional<M>::value)
    return AValue ? MaxMemberSize(*AValue) : 0;
  else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, TBytes>)
    return 10 + AValue.size();
  else if constexpr (std::is_floating_point_v<M> || TIsFixed<M>::value)
    return 5 + sizeof(M);
  else if constexpr (sizeof(M) <= 4)
    return 10;
  else
    return 15;
}

// Writes a flat field, key and value, at ADest with room for MaxMemberSize bytes; answers
// the end.
template <class M>
std::uint8_t* PutMember(std::uint8_t* ADest, std::int32_t ATag, const M& AValue) {
  if constexpr (TIsOptional<M>::value) {
    return AValue ? PutMember(ADest, ATag, *AValue) : ADest;
  } else if constexpr (TIsFixed<M>::value || std::is_same_v<M, float> || std::is_same_v<M, double>) {
    if constexpr (sizeof(M) == 4)
      return PutFixed32(PutVarUInt(ADest, MakeKey(ATag, kWire32)), std::bit_cast<std::uint32_t>(AValue));
    else
      return PutFixed64(PutVarUInt(ADest, MakeKey(ATag, kWire64)), std::bit_cast<std::uint64_t>(AValue));
  } else if constexpr (std::is_same_v<M, bool> || std::is_enum_v<M> ||
                       (std::is_integral_v<M> && std::is_unsigned_v<M> && sizeof(M) <= 4)) {
    std::uint32_t Value;
    if constexpr (std::is_same_v<M, bool>)
      Value = AValue ? 1 : 0;
    else if constexpr (std::is_enum_v<M>)
      Value = static_cast<std::make_unsigned_t<std::underlying_type_t<M>>>(AValue);
    else
      Value = AValue;
    return PutVarUInt(PutVarUInt(ADest, MakeKey(ATag, kWireVarint)), Value);
  } else if constexpr (std::is_integral_v<M> && sizeof(M) <= 4) {
    return PutVarUInt(PutVarUInt(ADest, MakeKey(ATag, kWireVarint)), ZigZag32(AValue));
  } else if constexpr (std::is_integral_v<M>) {
    const std::uint64_t Value = std::is_signed_v<M> ? ZigZag64(static_cast<std::int64_t>(AValue))
                                                    : static_cast<std::uint64_t>(AValue);
    return PutVarUInt64(PutVarUInt(ADest, MakeKey(ATag, kWireVarint)), Value);
  } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, TBytes>) {
    // Empty byte arrays are left out; empty strings are written.
    if (std::is_same_v<M, TBytes> && AValue.empty()) return ADest;
    ADest = PutVarUInt(ADest, MakeKey(ATag, kWireLengthDelimited));
    ADest = PutVarUInt(ADest, static_cast<std::uint32_t>(AValue.size()));
    if (!AValue.empty()) std::memcpy(ADest, AValue.data(), AValue.size());
    return ADest + AValue.size();
  } else {
    return ADest;  // registration rejects every other flat type
  }
}

// Writes one field of any supported type.
template <class M>
void WriteMember(TWriter& AWriter, std::int32_t ATag, const M& AValue) {
  if constexpr (IsFlatMember<M>) {
    AWriter.Commit(PutMember(AWriter.Reserve(CheckedSize(MaxMemberSize(AValue))), ATag, AValue));
  } else if constexpr (TIsVector<M>::value) {
    const TArrayTypeInfo& Info = RegisterArrayTypeInfo<M>();
    if (Info.FPacked)
      TFieldProcs::SerializeDynArrayPacked(AWriter, &AValue, ATag, 0, &Info);
    else
      TFieldProcs::SerializeDynArrayUnpacked(AWriter, &AValue, ATag, 0, &Info);
  } else if constexpr (TtxProtobufRecord<M>) {
    TFieldProcs::SerializeRecord(AWriter, &AValue, ATag, 0, &RegisterRecordTypeInfo<M>());
  }
  // Nothing else gets here: registration rejects every other field type.
}

// The compiled writer of record type T (its TRecordTypeInfo::FWriteProc). A record of
// scalars, strings and byte arrays only is written after a single capacity check.
template <class T>
void WriteRecord(TWriter& AWriter, const void* ARecord) {
  const T& Record = *static_cast<const T*>(ARecord);
  if constexpr (TAllFlat<decltype(T::TxSerializeFields())>::value) {
    std::size_t Bound = 0;
    std::apply(
        [&](const auto&... AField) -> void { ((Bound += MaxMemberSize(Record.*(AField.FMember))), ...); },
        T::TxSerializeFields());
    // Growing to the bound could allocate more than the record needs: past the room there
    // is, write field by field.
    if (Bound <= static_cast<std::size_t>(AWriter.Room())) {
      std::uint8_t* Dest = AWriter.End();
      std::apply(
          [&](const auto&... AField) -> void {
            ((Dest = PutMember(Dest, AField.FTag, Record.*(AField.FMember))), ...);
          },
          T::TxSerializeFields());
      AWriter.Commit(Dest);
      return;
    }
  }
  std::apply(
      [&](const auto&... AField) -> void {
        (WriteMember(AWriter, AField.FTag, Record.*(AField.FMember)), ...);
      },
      T::TxSerializeFields());
}

}  // namespace tx::protobuf_detail
