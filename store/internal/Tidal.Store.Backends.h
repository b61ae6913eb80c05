// The two back ends of TLogDatabase and what they share: the policy of opening and
// migrating the schema, of storing numbered records once, the walk of `txtool check`, the
// SQL that is the same for both, and the query of a filter. Only the store's own sources
// include this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "store/Tidal.Store.Database.h"
#include "store/internal/Tidal.Store.Columns.h"
#include "store/internal/Tidal.Store.Transaction.h"

namespace tstore::store_detail {

// Opens (and for writing creates) the SQLite database file APath.
std::unique_ptr<TLogDatabase> OpenSqliteDatabase(const std::string& APath, TOpenMode AMode);
// Connects to the PostgreSQL database AConnection (a libpq connection string).
std::unique_ptr<TLogDatabase> OpenPostgresDatabase(const std::string& AConnection, TOpenMode AMode);

// A value for a placeholder of TBackend::Run.
using TSqlValue = std::variant<std::int64_t, std::string>;

// Binds AValues in order to ABinder (as BindRecord's).
template <class TBinder>
void BindValues(std::span<const TSqlValue> AValues, TBinder& ABinder) {
  for (const TSqlValue& V : AValues) {
    if (const std::int64_t* N = std::get_if<std::int64_t>(&V))
      ABinder.Int64(*N);
    else
      ABinder.Text(std::get<std::string>(V));
  }
}

// A row of TBackend::Run's result; columns by index, the first 0.
class TRowView {
 public:
  virtual bool IsNull(int AColumn) const = 0;
  virtual std::int64_t Int64(int AColumn) const = 0;
  virtual std::string Text(int AColumn) const = 0;

 protected:
  ~TRowView() = default;
};

// TRowView over a back end's row reader (the shape ReadRecord takes).
template <class TRow>
class TRowOf final : public TRowView {
 public:
  explicit TRowOf(const TRow& ARow) : FRow(ARow) {}
  bool IsNull(int AColumn) const override { return FRow.IsNull(AColumn); }
  std::int64_t Int64(int AColumn) const override { return FRow.Int64(AColumn); }
  std::string Text(int AColumn) const override { return FRow.Text(AColumn); }

 private:
  const TRow& FRow;
};

using TRowVisit = std::function<void(const TRowView&)>;

// A back end: the record database, and the steps that the policies above take, which the
// shared code puts in order the same way for both.
class TBackend : public TLogDatabase, public TTransactional {
 public:
  // In one transaction: each record inserted; a numbered one whose number is taken, compared
  // with the stored one by payload hash, and counted as a duplicate or kept raw as a
  // conflict. Resets every Id to 0 when it raises.
  TAppendCounts Append(std::span<TStoredRecord> ARecords) final;
  void CheckSenders(const TCheckFilter& AFilter,
                    const std::function<void(const TSenderCheck&)>& AVisit) final;
  int SchemaVersion() final { return FVersion; }
  std::string DatabaseId() final { return FDatabaseId; }

 protected:
  // In one transaction: reads the schema version; on a database without a schema, raises
  // ANoRecords in Read mode and creates the schema in Write mode; migrates an older schema
  // in Write mode; refuses a version newer than kSchemaVersion; reads the database id.
  // Raises EStoreError; the transaction is then rolled back.
  void OpenSchema(TOpenMode AMode, const std::string& ANoRecords);

  // The schema version the database holds, 0 when it holds no schema. Runs inside
  // OpenSchema's transaction.
  virtual int ReadVersion() = 0;
  // The back end's SQL types, and the statements of its text index.
  virtual const TSqlTypeNames& TypeNames() const = 0;
  virtual std::string TextIndexSql() const = 0;
  // The text of the Nth placeholder (1-based).
  virtual std::string Placeholder(int AN) const = 0;
  // Runs the statements of ASql, without values or results.
  virtual void RunScript(const std::string& ASql) = 0;
  // Runs the one statement ASql with AValues for its placeholders, in order, and calls
  // AVisit (when given) for each row of its result, one at a time.
  virtual void Run(const std::string& ASql, std::span<const TSqlValue> AValues,
                   const TRowVisit& AVisit = {}) = 0;
  // Inserts ARecord (InsertSql); the id of its row, or nothing when its sender and number
  // are stored already.
  virtual std::optional<std::int64_t> Insert(const TStoredRecord& ARecord) = 0;

 private:
  void CreateSchema();
  void Migrate(int AFrom);
  std::string ReadDatabaseId();
  void AppendOne(TStoredRecord& ARecord, TAppendCounts& ACounts);
  // Insert of a record that never conflicts; raises when the database says it did.
  std::int64_t InsertUnnumbered(const TStoredRecord& ARecord);
  // The id and payload hash of the stored record of ARecord's sender and number.
  std::pair<std::int64_t, std::optional<std::uint64_t>> StoredNumber(const TStoredRecord& ARecord);
  // The next sender id after AAfter (the first one without), or nothing.
  std::optional<std::string> NextSender(const std::optional<std::string>& AAfter);
  TSenderCheck CheckSender(const std::string& ASender, const TCheckFilter& AFilter);

  int FVersion = 0;
  std::string FDatabaseId;
};

// Builds the query of a filter: fixed SQL fragments with one placeholder per value, in
// the order BindFilter binds them (since, until, excluded levels, application, class,
// words, limit), over a database of schema version AVersion. APlaceholder gives the text of
// the Nth placeholder (1-based); AWordMatch the condition that the text holds every word,
// given the placeholder of the words.
template <class TPlaceholder, class TWordMatch>
std::string BuildFindSql(const TRecordFilter& AFilter, int AVersion, TPlaceholder APlaceholder,
                         TWordMatch AWordMatch) {
  int N = 0;
  std::string Where = " WHERE TRUE";
  if (AFilter.SinceMs) Where += " AND received_ms >= " + APlaceholder(++N);
  if (AFilter.UntilMs) Where += " AND received_ms < " + APlaceholder(++N);
  if (!AFilter.ExcludedLevels.empty()) {
    Where += " AND level NOT IN (";
    for (std::size_t I = 0; I < AFilter.ExcludedLevels.size(); ++I)
      Where += (I ? ", " : "") + APlaceholder(++N);
    Where += ")";
  }
  if (AFilter.AppName) Where += " AND app_name = " + APlaceholder(++N);
  if (AFilter.LogClass) Where += " AND log_class = " + APlaceholder(++N);
  if (!AFilter.Words.empty()) Where += " AND " + AWordMatch(APlaceholder(++N));
  const std::string Select = "SELECT " + ColumnNames(true, AVersion) + " FROM log_records" + Where;
  if (AFilter.Limit <= 0) return Select + " ORDER BY received_ms, id";
  return "SELECT * FROM (" + Select + " ORDER BY received_ms DESC, id DESC LIMIT " + APlaceholder(++N) +
         ") AS newest ORDER BY received_ms, id";
}

// Binds the values of AFilter's query (BuildFindSql) in its order to ABinder (as
// BindRecord's). AWords: the filter's words in the form the back end's word match takes.
template <class TBinder>
void BindFilter(const TRecordFilter& AFilter, const std::string& AWords, TBinder& ABinder) {
  if (AFilter.SinceMs) ABinder.Int64(*AFilter.SinceMs);
  if (AFilter.UntilMs) ABinder.Int64(*AFilter.UntilMs);
  for (std::int32_t L : AFilter.ExcludedLevels) ABinder.Int32(L);
  if (AFilter.AppName) ABinder.Text(*AFilter.AppName);
  if (AFilter.LogClass) ABinder.Text(*AFilter.LogClass);
  if (!AFilter.Words.empty()) ABinder.Text(AWords);
  if (AFilter.Limit > 0) ABinder.Int64(AFilter.Limit);
}

}  // namespace tstore::store_detail
