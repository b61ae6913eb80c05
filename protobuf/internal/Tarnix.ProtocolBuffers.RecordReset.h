// Internal to the protobuf library. The reset that starts every decode: every listed field
// becomes zero (numbers 0, false, strings and vectors empty, nested records reset the same
// way), whatever default member initializer it has, and every member outside the field list
// takes the value T{} gives it. Top-level strings and vectors keep their storage, so decoding
// into the same record again allocates nothing for them. A record type whose field list
// covers every member (member counting and a layout check decide) is reset field by field in
// place; any other is rebuilt from T{}. Both give the same listed fields.
//
// Included by protobuf/Tarnix.ProtocolBuffers.h after the declarations it relies on, because
// its templates are instantiated in the caller's translation unit for each record type; not
// for inclusion on its own.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "protobuf/internal/Tarnix.ProtocolBuffers.TypeInfo.h"

namespace tx::protobuf_detail {

template <class M>
void KeepStorage(M& AFresh, M& AOld) {
  if constexpr (std::is_same_v<M, std::string> || TIsVector<M>::value) AFresh = std::move(AOld);
}

// The zero of one listed field. A nested record gets the reset of its own type, so that
// it ends the same whether or not it was present in the input.
template <class M>
void ResetField(M& AField) {
  if constexpr (std::is_same_v<M, std::string> || TIsVector<M>::value)
    AField.clear();
  else if constexpr (TtxProtobufRecord<M>)
    RegisterRecordTypeInfo<M>().FResetProc(&AField);
  else
    AField = M{};
}

// For record types with members outside the field list: rebuilds the record from T{},
// keeping the storage of the listed strings and vectors, and zeroes the listed fields.
template <class T>
void ResetRecord(void* ARecord) {
  T& Record = *static_cast<T*>(ARecord);
  T Fresh{};
  std::apply(
      [&](const auto&... AField) -> void {
        ((KeepStorage(Fresh.*(AField.FMember), Record.*(AField.FMember)),
          ResetField(Fresh.*(AField.FMember))),
         ...);
      },
      T::TxSerializeFields());
  Record = std::move(Fresh);
}

// For record types whose field list covers every member (see CoversWholeRecord): the same
// result, field by field in place.
template <class T>
void ResetListedFields(void* ARecord) {
  T& Record = *static_cast<T*>(ARecord);
  std::apply([&](const auto&... AField) -> void { (ResetField(Record.*(AField.FMember)), ...); },
             T::TxSerializeFields());
}

// --- Member counting ---------------------------------------------------------------------

// Converts to any member type, to count the members of an aggregate.
struct TAnyMember {
  template <class U>
  operator U() const noexcept;  // NOLINT: implicit by design; never called
};
template <class T, std::size_t... I>
constexpr bool InitializableFrom(std::index_sequence<I...>) {
  return requires {
    T{(static_cast<void>(I), TAnyMember{})...};
  };
}
// True when T is an aggregate of exactly AFieldCount members (bases counted as members).
template <class T, std::size_t AFieldCount>
constexpr bool HasMemberCount() {
  if constexpr (!std::is_aggregate_v<T>)
    return false;
  else
    return InitializableFrom<T>(std::make_index_sequence<AFieldCount>()) &&
           !InitializableFrom<T>(std::make_index_sequence<AFieldCount + 1>());
}

struct TFieldLayout {
  std::size_t FOffset, FSize, FAlign;
};
// True when a struct of just the listed fields, in list order, has T's layout: then no
// member outside the list takes space of its own.
bool CoversWholeRecord(const std::vector<TFieldLayout>& AFields, std::size_t ASize, std::size_t AAlign);

}  // namespace tx::protobuf_detail
