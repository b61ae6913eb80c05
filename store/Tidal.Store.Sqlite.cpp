// The SQLite back end: one file in WAL mode (readers never block the writer), synchronous
// FULL (a committed batch survives a crash of the process and of the machine), an FTS5
// index on the text kept by triggers.
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "store/internal/Tidal.Store.Backends.h"

namespace tstore::store_detail {

namespace {

// Schema version 1. The FTS5 table indexes the text with the default tokenizer
// (unicode61: case-insensitive, no stemming); the triggers keep it in step with the table.
constexpr const char* kSchemaSql = R"sql(
CREATE TABLE tidal_schema (version INTEGER NOT NULL);
CREATE TABLE log_records (
  id INTEGER PRIMARY KEY,
  received_ms INTEGER NOT NULL,
  routing_id BLOB NOT NULL,
  message_text TEXT NOT NULL,
  level INTEGER NOT NULL,
  process_id INTEGER NOT NULL,
  thread_id INTEGER NOT NULL,
  app_name TEXT NOT NULL,
  time_stamp REAL,
  data_format INTEGER NOT NULL,
  data BLOB NOT NULL,
  log_class TEXT NOT NULL,
  client_id REAL,
  message_data BLOB NOT NULL,
  raw_payload BLOB,
  decode_error TEXT
);
CREATE INDEX log_records_received ON log_records (received_ms);
CREATE INDEX log_records_app ON log_records (app_name, received_ms);
CREATE INDEX log_records_class ON log_records (log_class, received_ms);
CREATE INDEX log_records_level ON log_records (level, received_ms);
CREATE VIRTUAL TABLE log_records_fts USING fts5 (message_text, content = 'log_records', content_rowid = 'id');
CREATE TRIGGER log_records_fts_insert AFTER INSERT ON log_records BEGIN
  INSERT INTO log_records_fts (rowid, message_text) VALUES (new.id, new.message_text);
END;
CREATE TRIGGER log_records_fts_delete AFTER DELETE ON log_records BEGIN
  INSERT INTO log_records_fts (log_records_fts, rowid, message_text) VALUES ('delete', old.id, old.message_text);
END;
)sql";

constexpr const char* kInsertSql =
    "INSERT INTO log_records (received_ms, routing_id, message_text, level, process_id, thread_id, app_name, "
    "time_stamp, data_format, data, log_class, client_id, message_data, raw_payload, decode_error) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

// Milliseconds a statement waits for another connection's lock before it fails.
constexpr int kBusyTimeoutMs = 10000;

struct TCloseDb {
  void operator()(sqlite3* ADb) const { sqlite3_close_v2(ADb); }
};
struct TFinalize {
  void operator()(sqlite3_stmt* AStmt) const { sqlite3_finalize(AStmt); }
};
using PDb = std::unique_ptr<sqlite3, TCloseDb>;
using PStmt = std::unique_ptr<sqlite3_stmt, TFinalize>;

// The FTS5 query of a list of words: each one a quoted string, all required. Words hold
// no quote (SearchWords splits there); doubling keeps the form safe all the same.
std::string FtsQuery(const std::vector<std::string>& AWords) {
  std::string Query;
  for (const std::string& W : AWords) {
    if (!Query.empty()) Query += " AND ";
    Query += '"';
    for (char C : W) Query += C == '"' ? std::string("\"\"") : std::string(1, C);
    Query += '"';
  }
  return Query;
}

class TSqliteDatabase final : public TBackend {
 public:
  TSqliteDatabase(const std::string& APath, TOpenMode AMode) {
    sqlite3* Db = nullptr;
    const int Flags =
        AMode == TOpenMode::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE;
    const int Rc = sqlite3_open_v2(APath.c_str(), &Db, Flags | SQLITE_OPEN_NOMUTEX, nullptr);
    FDb.reset(Db);
    if (Rc != SQLITE_OK) Fail("Cannot open the database \"" + APath + "\"");
    sqlite3_extended_result_codes(Db, 1);
    sqlite3_busy_timeout(Db, kBusyTimeoutMs);
    if (AMode == TOpenMode::Write) {
      Exec("PRAGMA journal_mode = WAL");
      Exec("PRAGMA synchronous = FULL");
    }
    OpenSchema(AMode, "\"" + APath + "\" holds no log records");
  }

  void Append(std::span<TStoredRecord> ARecords) override {
    if (!FInsert) FInsert = Prepare(kInsertSql);
    TTransaction Transaction(*this);
    try {
      for (TStoredRecord& R : ARecords) {
        Insert(R);
        R.Id = sqlite3_last_insert_rowid(FDb.get());
      }
      Transaction.Commit();
    } catch (...) {
      sqlite3_reset(FInsert.get());
      for (TStoredRecord& R : ARecords) R.Id = 0;
      throw;
    }
  }

  void Find(const TRecordFilter& AFilter, const std::function<void(const TStoredRecord&)>& AVisit) override {
    const std::string Sql = BuildFindSql(
        AFilter, [](int N) { return std::string("?").append(std::to_string(N)); },
        [](const std::string& AWords) {
          return "id IN (SELECT rowid FROM log_records_fts WHERE log_records_fts MATCH " + AWords + ")";
        });
    PStmt S = Prepare(Sql.c_str());
    const std::string Match = FtsQuery(AFilter.Words);  // bound without a copy: lives as long as S
    int N = 0;
    if (AFilter.SinceMs) sqlite3_bind_int64(S.get(), ++N, *AFilter.SinceMs);
    if (AFilter.UntilMs) sqlite3_bind_int64(S.get(), ++N, *AFilter.UntilMs);
    for (std::int32_t L : AFilter.ExcludedLevels) sqlite3_bind_int(S.get(), ++N, L);
    if (AFilter.AppName) BindText(S.get(), ++N, *AFilter.AppName);
    if (AFilter.LogClass) BindText(S.get(), ++N, *AFilter.LogClass);
    if (!AFilter.Words.empty()) BindText(S.get(), ++N, Match);
    if (AFilter.Limit > 0) sqlite3_bind_int64(S.get(), ++N, AFilter.Limit);
    for (;;) {
      const int Rc = sqlite3_step(S.get());
      if (Rc == SQLITE_DONE) break;
      if (Rc != SQLITE_ROW) Fail("Query failed");
      AVisit(ReadRow(S.get()));
    }
  }

  std::int64_t DeleteOlderThan(std::int64_t AReceivedBeforeMs, int AMaxRows) override {
    PStmt S = Prepare(
        "DELETE FROM log_records WHERE id IN (SELECT id FROM log_records WHERE received_ms < ?1 "
        "ORDER BY received_ms LIMIT ?2)");
    sqlite3_bind_int64(S.get(), 1, AReceivedBeforeMs);
    sqlite3_bind_int(S.get(), 2, AMaxRows);
    TTransaction Transaction(*this);
    Step(S.get());
    const std::int64_t Deleted = sqlite3_changes64(FDb.get());
    Transaction.Commit();
    return Deleted;
  }

  void Begin() override { Exec("BEGIN IMMEDIATE"); }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() override { sqlite3_exec(FDb.get(), "ROLLBACK", nullptr, nullptr, nullptr); }

 protected:
  // 0 when the database has no schema yet.
  int ReadVersion() override {
    PStmt Exists =
        Prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'tidal_schema'");
    if (sqlite3_step(Exists.get()) != SQLITE_ROW) Fail("SQLite");
    if (sqlite3_column_int(Exists.get(), 0) == 0) return 0;
    PStmt S = Prepare("SELECT max(version) FROM tidal_schema");
    if (sqlite3_step(S.get()) != SQLITE_ROW) Fail("SQLite");
    return sqlite3_column_int(S.get(), 0);
  }

  void CreateSchema() override {
    Exec(kSchemaSql);
    PStmt S = Prepare("INSERT INTO tidal_schema (version) VALUES (?1)");
    sqlite3_bind_int(S.get(), 1, kSchemaVersion);
    Step(S.get());
  }

 private:
  [[noreturn]] void Fail(const std::string& AWhat) {
    throw EStoreError(AWhat + ": " + (FDb ? sqlite3_errmsg(FDb.get()) : "out of memory"));
  }

  void Exec(const char* ASql) {
    if (sqlite3_exec(FDb.get(), ASql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("SQLite");
  }

  PStmt Prepare(const char* ASql) {
    sqlite3_stmt* S = nullptr;
    if (sqlite3_prepare_v3(FDb.get(), ASql, -1, SQLITE_PREPARE_PERSISTENT, &S, nullptr) != SQLITE_OK)
      Fail("SQLite");
    return PStmt(S);
  }

  void Step(sqlite3_stmt* AStmt) {
    const int Rc = sqlite3_step(AStmt);
    sqlite3_reset(AStmt);
    if (Rc != SQLITE_DONE && Rc != SQLITE_ROW) Fail("SQLite");
  }

  static void BindText(sqlite3_stmt* S, int N, const std::string& AText) {
    sqlite3_bind_text64(S, N, AText.data(), AText.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  static void BindBlob(sqlite3_stmt* S, int N, const tx::TBytes& ABytes) {
    // A zero-length blob, not NULL, for an empty one.
    sqlite3_bind_blob64(S, N, ABytes.empty() ? "" : static_cast<const void*>(ABytes.data()), ABytes.size(),
                        SQLITE_STATIC);
  }
  // SQLite keeps no NaN: it is stored as NULL and read back as NaN.
  static void BindDouble(sqlite3_stmt* S, int N, double AValue) {
    if (std::isnan(AValue))
      sqlite3_bind_null(S, N);
    else
      sqlite3_bind_double(S, N, AValue);
  }

  void Insert(const TStoredRecord& R) {
    sqlite3_stmt* S = FInsert.get();
    const tx::TtxLogMessageProtocol& M = R.Record;
    sqlite3_bind_int64(S, 1, R.ReceivedMs);
    BindBlob(S, 2, R.RoutingId);
    BindText(S, 3, M.MessageText);
    sqlite3_bind_int(S, 4, M.Level);
    sqlite3_bind_int64(S, 5, static_cast<std::uint32_t>(M.ProcessId));
    sqlite3_bind_int64(S, 6, static_cast<std::uint32_t>(M.ThreadId));
    BindText(S, 7, M.AppName);
    BindDouble(S, 8, M.TimeStamp);
    sqlite3_bind_int(S, 9, M.DataFormat);
    BindBlob(S, 10, M.Data);
    BindText(S, 11, M.LogClass);
    BindDouble(S, 12, M.ClientID);
    BindBlob(S, 13, M.MessageData);
    if (R.DecodeError) {
      BindBlob(S, 14, R.Raw);
      BindText(S, 15, *R.DecodeError);
    } else {
      sqlite3_bind_null(S, 14);
      sqlite3_bind_null(S, 15);
    }
    Step(S);
  }

  static std::string ColumnText(sqlite3_stmt* S, int I) {
    const auto* P = reinterpret_cast<const char*>(sqlite3_column_text(S, I));
    return P ? std::string(P, static_cast<std::size_t>(sqlite3_column_bytes(S, I))) : std::string();
  }
  static tx::TBytes ColumnBlob(sqlite3_stmt* S, int I) {
    const auto* P = static_cast<const std::uint8_t*>(sqlite3_column_blob(S, I));
    return P ? tx::TBytes(P, P + sqlite3_column_bytes(S, I)) : tx::TBytes();
  }
  static double ColumnDouble(sqlite3_stmt* S, int I) {
    return sqlite3_column_type(S, I) == SQLITE_NULL ? std::numeric_limits<double>::quiet_NaN()
                                                    : sqlite3_column_double(S, I);
  }

  static TStoredRecord ReadRow(sqlite3_stmt* S) {
    TStoredRecord R;
    tx::TtxLogMessageProtocol& M = R.Record;
    R.Id = sqlite3_column_int64(S, 0);
    R.ReceivedMs = sqlite3_column_int64(S, 1);
    R.RoutingId = ColumnBlob(S, 2);
    M.MessageText = ColumnText(S, 3);
    M.Level = sqlite3_column_int(S, 4);
    M.ProcessId = static_cast<std::uint32_t>(sqlite3_column_int64(S, 5));
    M.ThreadId = static_cast<std::uint32_t>(sqlite3_column_int64(S, 6));
    M.AppName = ColumnText(S, 7);
    M.TimeStamp = ColumnDouble(S, 8);
    M.DataFormat = sqlite3_column_int(S, 9);
    M.Data = ColumnBlob(S, 10);
    M.LogClass = ColumnText(S, 11);
    M.ClientID = ColumnDouble(S, 12);
    M.MessageData = ColumnBlob(S, 13);
    if (sqlite3_column_type(S, 15) != SQLITE_NULL) {
      R.Raw = ColumnBlob(S, 14);
      R.DecodeError = ColumnText(S, 15);
    }
    return R;
  }

  PDb FDb;
  PStmt FInsert;
};

}  // namespace

std::unique_ptr<TLogDatabase> OpenSqliteDatabase(const std::string& APath, TOpenMode AMode) {
  return std::make_unique<TSqliteDatabase>(APath, AMode);
}

}  // namespace tstore::store_detail
