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

// The schema: what both back ends declare (SchemaSql), in SQLite's types, then the text
// index. The FTS5 table indexes the text with the default tokenizer (unicode61:
// case-insensitive, no stemming); the triggers keep it in step with the table.
constexpr TSqlTypeNames kTypeNames = {
    "INTEGER PRIMARY KEY",  // Key
    "INTEGER",              // Int64
    "INTEGER",              // Int32
    "REAL",                 // Double
    "TEXT",                 // Text
    "BLOB",                 // Blob
};
constexpr const char* kTextIndexSql =
    R"sql(CREATE VIRTUAL TABLE log_records_fts USING fts5 (message_text, content = 'log_records', content_rowid = 'id');
CREATE TRIGGER log_records_fts_insert AFTER INSERT ON log_records BEGIN
  INSERT INTO log_records_fts (rowid, message_text) VALUES (new.id, new.message_text);
END;
CREATE TRIGGER log_records_fts_delete AFTER DELETE ON log_records BEGIN
  INSERT INTO log_records_fts (log_records_fts, rowid, message_text) VALUES ('delete', old.id, old.message_text);
END;
)sql";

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

std::string SqlPlaceholder(int AN) {
  return std::string("?").append(std::to_string(AN));
}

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

// Binds a statement's parameters in order from the first (the binder of BindRecord).
// Texts and blobs are bound without a copy: they must outlive the statement's run.
class TSqliteBinder {
 public:
  explicit TSqliteBinder(sqlite3_stmt* AStmt) : FStmt(AStmt) {}

  void Int64(std::int64_t AValue) { sqlite3_bind_int64(FStmt, ++FNext, AValue); }
  void Int32(std::int32_t AValue) { sqlite3_bind_int(FStmt, ++FNext, AValue); }
  // SQLite keeps no NaN: it is stored as NULL and read back as NaN.
  void Double(double AValue) {
    if (std::isnan(AValue))
      sqlite3_bind_null(FStmt, ++FNext);
    else
      sqlite3_bind_double(FStmt, ++FNext, AValue);
  }
  void Text(const std::string& AText) {
    sqlite3_bind_text64(FStmt, ++FNext, AText.data(), AText.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  void Blob(const tx::TBytes& ABytes) {
    // A zero-length blob, not NULL, for an empty one.
    sqlite3_bind_blob64(FStmt, ++FNext, ABytes.empty() ? "" : static_cast<const void*>(ABytes.data()),
                        ABytes.size(), SQLITE_STATIC);
  }
  void Null(TSqlType) { sqlite3_bind_null(FStmt, ++FNext); }

 private:
  sqlite3_stmt* FStmt;
  int FNext = 0;
};

// The current row of a statement (the row reader of ReadRecord).
class TSqliteRow {
 public:
  explicit TSqliteRow(sqlite3_stmt* AStmt) : FStmt(AStmt) {}

  std::int64_t Int64(int I) const { return sqlite3_column_int64(FStmt, I); }
  std::int32_t Int32(int I) const { return sqlite3_column_int(FStmt, I); }
  double Double(int I) const {
    return IsNull(I) ? std::numeric_limits<double>::quiet_NaN() : sqlite3_column_double(FStmt, I);
  }
  std::string Text(int I) const {
    const auto* P = reinterpret_cast<const char*>(sqlite3_column_text(FStmt, I));
    return P ? std::string(P, static_cast<std::size_t>(sqlite3_column_bytes(FStmt, I))) : std::string();
  }
  tx::TBytes Blob(int I) const {
    const auto* P = static_cast<const std::uint8_t*>(sqlite3_column_blob(FStmt, I));
    return P ? tx::TBytes(P, P + sqlite3_column_bytes(FStmt, I)) : tx::TBytes();
  }
  bool IsNull(int I) const { return sqlite3_column_type(FStmt, I) == SQLITE_NULL; }

 private:
  sqlite3_stmt* FStmt;
};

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

  void Find(const TRecordFilter& AFilter, const std::function<void(const TStoredRecord&)>& AVisit) override {
    const std::string Sql =
        BuildFindSql(AFilter, SchemaVersion(), SqlPlaceholder, [](const std::string& AWords) {
          return "id IN (SELECT rowid FROM log_records_fts WHERE log_records_fts MATCH " + AWords + ")";
        });
    PStmt S = Prepare(Sql.c_str());
    const std::string Match = FtsQuery(AFilter.Words);  // bound without a copy: lives as long as S
    TSqliteBinder Params(S.get());
    BindFilter(AFilter, Match, Params);
    for (;;) {
      const int Rc = sqlite3_step(S.get());
      if (Rc == SQLITE_DONE) break;
      if (Rc != SQLITE_ROW) Fail("Query failed");
      AVisit(ReadRecord(TSqliteRow(S.get())));
    }
  }

  std::int64_t DeleteOlderThan(std::int64_t AReceivedBeforeMs, int AMaxRows) override {
    PStmt S = Prepare(
        "DELETE FROM log_records WHERE id IN (SELECT id FROM log_records WHERE received_ms < ?1 "
        "ORDER BY received_ms LIMIT ?2)");
    TSqliteBinder Params(S.get());
    Params.Int64(AReceivedBeforeMs);
    Params.Int32(AMaxRows);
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

  const TSqlTypeNames& TypeNames() const override { return kTypeNames; }
  std::string TextIndexSql() const override { return kTextIndexSql; }
  std::string Placeholder(int AN) const override { return SqlPlaceholder(AN); }
  void RunScript(const std::string& ASql) override { Exec(ASql.c_str()); }

  void Run(const std::string& ASql, std::span<const TSqlValue> AValues, const TRowVisit& AVisit) override {
    PStmt S = Prepare(ASql.c_str());
    TSqliteBinder Params(S.get());
    BindValues(AValues, Params);
    for (int Rc; (Rc = sqlite3_step(S.get())) != SQLITE_DONE;) {
      if (Rc != SQLITE_ROW) Fail("SQLite");
      if (AVisit) AVisit(TRowOf<TSqliteRow>(TSqliteRow(S.get())));
    }
  }

  std::optional<std::int64_t> Insert(const TStoredRecord& ARecord) override {
    if (!FInsert) FInsert = Prepare(InsertSql(SqlPlaceholder).c_str());
    TSqliteBinder Params(FInsert.get());
    BindRecord(ARecord, Params);
    Step(FInsert.get());
    if (sqlite3_changes64(FDb.get()) == 0) return std::nullopt;  // the number was taken
    return sqlite3_last_insert_rowid(FDb.get());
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

  PDb FDb;
  PStmt FInsert;
};

}  // namespace

std::unique_ptr<TLogDatabase> OpenSqliteDatabase(const std::string& APath, TOpenMode AMode) {
  return std::make_unique<TSqliteDatabase>(APath, AMode);
}

}  // namespace tstore::store_detail
