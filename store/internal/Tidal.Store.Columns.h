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

#include "store/Tidal.Store.Database.h"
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
  SenderId,
  Sequence,
  HostName,
  PayloadHash,
};

struct TColumn {
  std::string_view Name;
  TSqlType Type;
  TField Field;
  bool NotNull;  // declared NOT NULL (the key is by its type)
  int Since;     // the schema version that added it; a migration adds the later ones
};

// The columns in the order the table declares them and both back ends select them.
// ProcessId and ThreadId are unsigned 32-bit values: they need the 64-bit type. Raw and
// DecodeError are set for undecodable records only, and NULL for the others. The columns of
// optional values are NULL where the value is absent; the payload hash, a 64-bit unsigned
// value, is kept with the same bits as a signed one.
inline constexpr TColumn kColumns[] = {
    {"id", TSqlType::Key, TField::Id, false, 1},
    {"received_ms", TSqlType::Int64, TField::ReceivedMs, true, 1},
    {"routing_id", TSqlType::Blob, TField::RoutingId, true, 1},
    {"message_text", TSqlType::Text, TField::MessageText, true, 1},
    {"level", TSqlType::Int32, TField::Level, true, 1},
    {"process_id", TSqlType::Int64, TField::ProcessId, true, 1},
    {"thread_id", TSqlType::Int64, TField::ThreadId, true, 1},
    {"app_name", TSqlType::Text, TField::AppName, true, 1},
    {"time_stamp", TSqlType::Double, TField::TimeStamp, false, 1},
    {"data_format", TSqlType::Int32, TField::DataFormat, true, 1},
    {"data", TSqlType::Blob, TField::Data, true, 1},
    {"log_class", TSqlType::Text, TField::LogClass, true, 1},
    {"client_id", TSqlType::Double, TField::ClientID, false, 1},
    {"message_data", TSqlType::Blob, TField::MessageData, true, 1},
    {"raw_payload", TSqlType::Blob, TField::Raw, false, 1},
    {"decode_error", TSqlType::Text, TField::DecodeError, false, 1},
    {"sender_id", TSqlType::Text, TField::SenderId, false, 2},
    {"sequence", TSqlType::Int64, TField::Sequence, false, 2},
    {"host_name", TSqlType::Text, TField::HostName, false, 2},
    {"payload_hash", TSqlType::Int64, TField::PayloadHash, false, 2},
};
inline constexpr std::size_t kColumnCount = std::size(kColumns);
// The key leads, so that the Nth inserted column (every one but the key) is parameter N.
inline constexpr std::size_t kInsertColumnCount = kColumnCount - 1;
static_assert(kColumns[0].Type == TSqlType::Key);
// A migration adds columns to tables that hold rows: they must take NULL.
static_assert([] {
  for (const TColumn& C : kColumns)
    if (C.Since > 1 && C.NotNull) return false;
  return true;
}());

// An index of the record table: the version that added it and its statement.
struct TIndex {
  int Since;
  std::string_view Sql;
};

// Every index of the record table both back ends have (each also has its text index).
// Numbered records are unique by sender and number; records without a number hold NULL
// there, which both databases never count as equal. Records without a sender id are left
// out of the index, so that they cost nothing in it; the index serves `txtool check`, whose
// queries all name a sender (which implies the index's condition).
inline constexpr std::string_view kNumberedIndexCondition = "sender_id IS NOT NULL";
inline constexpr TIndex kIndexes[] = {
    {1, "CREATE INDEX log_records_received ON log_records (received_ms)"},
    {1, "CREATE INDEX log_records_app ON log_records (app_name, received_ms)"},
    {1, "CREATE INDEX log_records_class ON log_records (log_class, received_ms)"},
    {1, "CREATE INDEX log_records_level ON log_records (level, received_ms)"},
    {2,
     "CREATE UNIQUE INDEX log_records_sender ON log_records (sender_id, sequence) WHERE sender_id IS NOT "
     "NULL"},
};
static_assert(std::string_view(std::end(kIndexes)[-1].Sql).ends_with(kNumberedIndexCondition));

// --- SQL ------------------------------------------------------------------------------

// The column names, comma-separated: every column for a select, all but the key for an
// insert. In a select from a database of schema version AVersion, a column it does not have
// yet is NULL.
std::string ColumnNames(bool AWithKey, int AVersion = kSchemaVersion);

// The schema of this version up to each back end's text index: the version table, the
// record table and the indexes both have, in ATypes' words.
std::string SchemaSql(const TSqlTypeNames& ATypes);

// The statements that take the schema both back ends share from version AFrom to this
// version: the columns and indexes added since, and the database id's column. The caller
// records the new version.
std::string MigrationSql(const TSqlTypeNames& ATypes, int AFrom);

// The insert of one record. APlaceholder gives the text of the Nth placeholder (1-based). A
// numbered record whose sender and number are stored already inserts nothing.
template <class TPlaceholder>
std::string InsertSql(TPlaceholder APlaceholder) {
  std::string Values;
  for (std::size_t N = 1; N <= kInsertColumnCount; ++N)
    Values += (N > 1 ? ", " : "") + APlaceholder(static_cast<int>(N));
  return "INSERT INTO log_records (" + ColumnNames(false) + ") VALUES (" + Values +
         ") ON CONFLICT (sender_id, sequence) WHERE " + std::string(kNumberedIndexCondition) + " DO NOTHING";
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
  else if constexpr (F == TField::SenderId)
    return M.SenderId;
  else if constexpr (F == TField::Sequence)
    return M.Sequence;
  else if constexpr (F == TField::HostName)
    return M.HostName;
  else if constexpr (F == TField::PayloadHash)
    return ARecord.PayloadHash;
  else if constexpr (F == TField::Raw)
    return ARecord.Raw;
  else
    return ARecord.DecodeError;
}

namespace columns_detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <TSqlType Type, class TValue, class TBinder>
void BindValue(const TValue& AValue, TBinder& ABinder) {
  if constexpr (kIsOptional<TValue>) {
    if (!AValue) return ABinder.Null(Type);
    BindValue<Type>(*AValue, ABinder);
  } else if constexpr (Type == TSqlType::Int64) {
    ABinder.Int64(static_cast<std::int64_t>(AValue));  // an unsigned 32-bit value stays positive
  } else if constexpr (Type == TSqlType::Int32) {
    ABinder.Int32(AValue);
  } else if constexpr (Type == TSqlType::Double) {
    ABinder.Double(AValue);
  } else if constexpr (Type == TSqlType::Text) {
    ABinder.Text(AValue);
  } else {
    ABinder.Blob(AValue);
  }
}

template <std::size_t I, class TBinder>
void BindColumn(const TStoredRecord& ARecord, TBinder& ABinder) {
  constexpr TColumn C = kColumns[I];
  if constexpr (C.Type != TSqlType::Key) {
    if (OnlyWhenUndecodable(C.Field) && !ARecord.Undecodable()) return ABinder.Null(C.Type);
    BindValue<C.Type>(FieldOf<C.Field>(ARecord), ABinder);
  }
}

template <TSqlType Type, class TValue, class TRow>
void ReadValue(const TRow& ARow, int N, TValue& AValue) {
  if constexpr (kIsOptional<TValue>) {
    if (ARow.IsNull(N)) {
      AValue.reset();
      return;
    }
    ReadValue<Type>(ARow, N, AValue.emplace());
  } else if constexpr (Type == TSqlType::Key || Type == TSqlType::Int64) {
    AValue = static_cast<TValue>(ARow.Int64(N));  // back to the unsigned value it was
  } else if constexpr (Type == TSqlType::Int32) {
    AValue = ARow.Int32(N);
  } else if constexpr (Type == TSqlType::Double) {
    AValue = ARow.Double(N);
  } else if constexpr (Type == TSqlType::Text) {
    AValue = ARow.Text(N);
  } else {
    AValue = ARow.Blob(N);
  }
}

template <std::size_t I, class TRow>
void ReadColumn(const TRow& ARow, bool AUndecodable, TStoredRecord& ARecord) {
  constexpr TColumn C = kColumns[I];
  if (OnlyWhenUndecodable(C.Field) && !AUndecodable) return;
  ReadValue<C.Type>(ARow, static_cast<int>(I), FieldOf<C.Field>(ARecord));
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
