// Internal to the protobuf library. The reset that starts every decode: the record becomes
// T{} again while its top-level strings and vectors keep their storage, so decoding into the
// same record again allocates nothing for them. Which of the two resets a record type gets
// depends on whether its field list covers every member, which member counting and a layout
// check decide.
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
  if constexpr (std::is_same_v<M, std::string> || TIsVector<M>::value) {
    AFresh = std::move(AOld);
    AFresh.clear();
  }
}

// Resets the record to T{}, keeping the storage of the listed strings and vectors.
template <class T>
void ResetRecord(void* ARecord) {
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
void ResetField(M& AField) {
  if constexpr (std::is_same_v<M, std::string> || TIsVector<M>::value)
    AField.clear();
  else if constexpr (requires { AField = M{}; })
    AField = M{};
}

// The same reset, field by field, for record types whose field list covers every member
// (see CoversWholeRecord): strings and vectors are emptied in place.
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
