// The record table's columns, in one table that both back ends take everything from: the
// CREATE TABLE lines, the insert, the select list, and how each value is bound from and
// read into a TStoredRecord. A back end supplies the names of its SQL types, a binder and a
// row reader (shapes below); the templates here walk the table at compile time, so a
// record costs no call per column beyond the database library's own.
//
// Only the store's own sources include this. Pure functions; any thread. The SQL builders
// raise nothing but std::bad_alloc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "store/Tidal.Store.Record.h"

namespace tstore::store_detail {

// How a column is declared, bound and read.
enum class TSqlType : std::uint8_t {
  Key,  // the row's id: given by the database, never inserted
  Int64,
  Int32,
  Double,  // both back ends read NULL as NaN; SQLite, which keeps no NaN, binds NaN as NULL
  Text,
  Blob,
};
inline constexpr std::size_t kSqlTypeCount = 6;

// A back end's declaration of each TSqlType in CREATE TABLE, by its value.
using TSqlTypeNames = std::array<std::string_view, kSqlTypeCount>;

// The member of TStoredRecord a column holds.
enum class TField : std::uint8_t {
  Id,
  ReceivedMs,
  RoutingId,
  MessageText,
  Level,
  ProcessId,
  ThreadId,
  AppName,
  TimeStamp,
  DataFormat,
  Data,
  LogClass,
  ClientID,
  MessageData,
  Raw,
  DecodeError,
};

struct TColumn {
  std::string_view Name;
  TSqlType Type;
  TField Field;
  bool NotNull;  // declared NOT NULL (the key is by its type)
};

// The columns in the order the table declares them and both back ends select them.
// ProcessId and ThreadId are unsigned 32-bit values: they need the 64-bit type. Raw and
// DecodeError are set for undecodable records only, and NULL for the others.
inline constexpr TColumn kColumns[] = {
    {"id", TSqlType::Key, TField::Id, false},
    {"received_ms", TSqlType::Int64, TField::ReceivedMs, true},
    {"routing_id", TSqlType::Blob, TField::RoutingId, true},
    {"message_text", TSqlType::Text, TField::MessageText, true},
    {"level", TSqlType::Int32, TField::Level, true},
    {"process_id", TSqlType::Int64, TField::ProcessId, true},
    {"thread_id", TSqlType::Int64, TField::ThreadId, true},
    {"app_name", TSqlType::Text, TField::AppName, true},
    {"time_stamp", TSqlType::Double, TField::TimeStamp, false},
    {"data_format", TSqlType::Int32, TField::DataFormat, true},
    {"data", TSqlType::Blob, TField::Data, true},
    {"log_class", TSqlType::Text, TField::LogClass, true},
    {"client_id", TSqlType::Double, TField::ClientID, false},
    {"message_data", TSqlType::Blob, TField::MessageData, true},
    {"raw_payload", TSqlType::Blob, TField::Raw, false},
    {"decode_error", TSqlType::Text, TField::DecodeError, false},
};
inline constexpr std::size_t kColumnCount = std::size(kColumns);
// The key leads, so that the Nth inserted column (every one but the key) is parameter N.
inline constexpr std::size_t kInsertColumnCount = kColumnCount - 1;
static_assert(kColumns[0].Type == TSqlType::Key);

// --- SQL ------------------------------------------------------------------------------

// The column names, comma-separated: every column for a select, all but the key for an
// insert.
std::string ColumnNames(bool AWithKey);

// The schema up to each back end's text index: the version table, the record table and the
// indexes both have, in ATypes' words.
std::string SchemaSql(const TSqlTypeNames& ATypes);

// The insert of one record. APlaceholder gives the text of the Nth placeholder (1-based).
template <class TPlaceholder>
std::string InsertSql(TPlaceholder APlaceholder) {
  std::string Values;
  for (std::size_t N = 1; N <= kInsertColumnCount; ++N)
    Values += (N > 1 ? ", " : "") + APlaceholder(static_cast<int>(N));
  return "INSERT INTO log_records (" + ColumnNames(false) + ") VALUES (" + Values + ")";
}

// --- Values ---------------------------------------------------------------------------

// ABinder (a back end's parameters, bound in order from the first):
//   Int64(std::int64_t), Int32(std::int32_t), Double(double), Text(const std::string&),
//   Blob(const tx::TBytes&), Null(TSqlType).
// Texts and blobs may be bound by reference: they must outlive the statement's run.
//
// ARow (a back end's current result row; columns by index, the first 0):
//   Int64(int), Int32(int), Double(int), Text(int), Blob(int), IsNull(int).

// Whether a column of AField holds a value for undecodable records only.
constexpr bool OnlyWhenUndecodable(TField AField) {
  return AField == TField::Raw || AField == TField::DecodeError;
}

// The member of ARecord (const or not) that a column of F holds.
template <TField F, class TRecord>
constexpr auto& FieldOf(TRecord& ARecord) {
  auto& M = ARecord.Record;
  if constexpr (F == TField::Id)
    return ARecord.Id;
  else if constexpr (F == TField::ReceivedMs)
    return ARecord.ReceivedMs;
  else if constexpr (F == TField::RoutingId)
    return ARecord.RoutingId;
  else if constexpr (F == TField::MessageText)
    return M.MessageText;
  else if constexpr (F == TField::Level)
    return M.Level;
  else if constexpr (F == TField::ProcessId)
    return M.ProcessId;
  else if constexpr (F == TField::ThreadId)
    return M.ThreadId;
  else if constexpr (F == TField::AppName)
    return M.AppName;
  else if constexpr (F == TField::TimeStamp)
    return M.TimeStamp;
  else if constexpr (F == TField::DataFormat)
    return M.DataFormat;
  else if constexpr (F == TField::Data)
    return M.Data;
  else if constexpr (F == TField::LogClass)
    return M.LogClass;
  else if constexpr (F == TField::ClientID)
    return M.ClientID;
  else if constexpr (F == TField::MessageData)
    return M.MessageData;
  else if constexpr (F == TField::Raw)
    return ARecord.Raw;
  else
    return ARecord.DecodeError;
}

namespace columns_detail {

inline const std::string& TextOf(const std::string& AText) {
  return AText;
}
inline const std::string& TextOf(const std::optional<std::string>& AText) {
  return *AText;
}

template <std::size_t I, class TBinder>
void BindColumn(const TStoredRecord& ARecord, TBinder& ABinder) {
  constexpr TColumn C = kColumns[I];
  if constexpr (C.Type != TSqlType::Key) {
    if (OnlyWhenUndecodable(C.Field) && !ARecord.Undecodable()) return ABinder.Null(C.Type);
    const auto& Value = FieldOf<C.Field>(ARecord);
    if constexpr (C.Type == TSqlType::Int64)
      ABinder.Int64(static_cast<std::int64_t>(Value));  // an unsigned 32-bit value stays positive
    else if constexpr (C.Type == TSqlType::Int32)
      ABinder.Int32(Value);
    else if constexpr (C.Type == TSqlType::Double)
      ABinder.Double(Value);
    else if constexpr (C.Type == TSqlType::Text)
      ABinder.Text(TextOf(Value));
    else
      ABinder.Blob(Value);
  }
}

template <std::size_t I, class TRow>
void ReadColumn(const TRow& ARow, bool AUndecodable, TStoredRecord& ARecord) {
  constexpr TColumn C = kColumns[I];
  if (OnlyWhenUndecodable(C.Field) && !AUndecodable) return;
  auto& Value = FieldOf<C.Field>(ARecord);
  using TValue = std::remove_reference_t<decltype(Value)>;
  constexpr int N = static_cast<int>(I);
  if constexpr (C.Type == TSqlType::Key || C.Type == TSqlType::Int64)
    Value = static_cast<TValue>(ARow.Int64(N));  // back to the unsigned 32-bit value it was
  else if constexpr (C.Type == TSqlType::Int32)
    Value = ARow.Int32(N);
  else if constexpr (C.Type == TSqlType::Double)
    Value = ARow.Double(N);
  else if constexpr (C.Type == TSqlType::Text)
    Value = ARow.Text(N);
  else
    Value = ARow.Blob(N);
}

constexpr int ColumnOf(TField AField) {
  for (std::size_t I = 0; I < kColumnCount; ++I)
    if (kColumns[I].Field == AField) return static_cast<int>(I);
  return -1;
}

}  // namespace columns_detail

// Binds ARecord's values to the insert's parameters, in order.
template <class TBinder>
void BindRecord(const TStoredRecord& ARecord, TBinder& ABinder) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (columns_detail::BindColumn<I>(ARecord, ABinder), ...);
  }
  (std::make_index_sequence<kColumnCount>());
}

// The record in ARow, a row of ColumnNames(true) in that order. A record is undecodable
// when its decode_error is not NULL; only then are its raw bytes read.
template <class TRow>
TStoredRecord ReadRecord(const TRow& ARow) {
  constexpr int kDecodeErrorColumn = columns_detail::ColumnOf(TField::DecodeError);
  static_assert(kDecodeErrorColumn >= 0);
  const bool Undecodable = !ARow.IsNull(kDecodeErrorColumn);
  TStoredRecord Record;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (columns_detail::ReadColumn<I>(ARow, Undecodable, Record), ...);
  }
  (std::make_index_sequence<kColumnCount>());
  return Record;
}

}  // namespace tstore::store_detail
