// The two back ends of TLogDatabase and what they share: the policy of opening the schema,
// the SQL that is the same for both, and the query of a filter. Only the store's own
// sources include this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/Tidal.Store.Database.h"
#include "store/internal/Tidal.Store.Columns.h"
#include "store/internal/Tidal.Store.Transaction.h"

namespace tstore::store_detail {

// Opens (and for writing creates) the SQLite database file APath.
std::unique_ptr<TLogDatabase> OpenSqliteDatabase(const std::string& APath, TOpenMode AMode);
// Connects to the PostgreSQL database AConnection (a libpq connection string).
std::unique_ptr<TLogDatabase> OpenPostgresDatabase(const std::string& AConnection, TOpenMode AMode);

// A back end: the record database, and the steps that opening its schema takes, which
// OpenSchema puts in order the same way for both.
class TBackend : public TLogDatabase, public TTransactional {
 public:
  int SchemaVersion() override { return FVersion; }

 protected:
  // In one transaction: reads the schema version; on a database without a schema, raises
  // ANoRecords in Read mode and creates the schema in Write mode; refuses a version newer
  // than kSchemaVersion. Raises EStoreError; the transaction is then rolled back.
  void OpenSchema(TOpenMode AMode, const std::string& ANoRecords);

  // The schema version the database holds, 0 when it holds no schema. Runs inside
  // OpenSchema's transaction.
  virtual int ReadVersion() = 0;
  // Creates the schema and records kSchemaVersion as its version, inside the transaction.
  virtual void CreateSchema() = 0;

 private:
  int FVersion = 0;
};

// Builds the query of a filter: fixed SQL fragments with one placeholder per value, in
// the order BindFilter binds them (since, until, excluded levels, application, class,
// words, limit). APlaceholder gives the text of the Nth placeholder (1-based); AWordMatch
// the condition that the text holds every word, given the placeholder of the words.
template <class TPlaceholder, class TWordMatch>
std::string BuildFindSql(const TRecordFilter& AFilter, TPlaceholder APlaceholder, TWordMatch AWordMatch) {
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
  const std::string Select = "SELECT " + ColumnNames(true) + " FROM log_records" + Where;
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
