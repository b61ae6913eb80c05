// The PostgreSQL back end, through libpq. Values travel in binary form both ways, so
// nothing is escaped or formatted and doubles keep every bit.
//
// Text search: a GIN index on the tsvector of the text in the `simple` configuration (no
// stemming, no stop words), taken after every ASCII character that is not a letter or a
// digit is turned into a space. The parser of the `simple` configuration would otherwise
// keep "a.b@c.com", "x.cpp" or "/var/log" as one token, where SQLite's tokenizer sees
// separate words; splitting the same way first makes a search find the same records on
// both. A tsvector has a size limit, so only the first 100,000 characters are indexed.
#include <array>
#include <bit>
#include <deque>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Tarnix.Endian.h"
#include "store/internal/Tidal.Store.Backends.h"
#include "store/internal/Tidal.Store.LibPq.h"

namespace tstore::store_detail {

namespace {

// The indexed form of the text; the queries repeat it exactly so that the index serves.
#define TIDAL_PG_SEARCH_VECTOR                                                                              \
  "to_tsvector('simple', regexp_replace(left(message_text, 100000), '[^0-9A-Za-z\\u0080-\\U0010FFFF]+', ' " \
  "', 'g'))"

// The schema: what both back ends declare (SchemaSql), in PostgreSQL's types, then the
// index of the words.
constexpr TSqlTypeNames kTypeNames = {
    "bigserial PRIMARY KEY",  // Key
    "bigint",                 // Int64
    "integer",                // Int32
    "double precision",       // Double
    "text",                   // Text
    "bytea",                  // Blob
};
constexpr const char* kTextIndexSql =
    "CREATE INDEX log_records_words ON log_records USING gin (" TIDAL_PG_SEARCH_VECTOR ");\n";

// An arbitrary key of the advisory lock that lets one store at a time create the schema.
constexpr long long kSchemaLockKey = 0x7469'6461'6c00'0001;

// Type OIDs of the parameters (pg_type.h).
constexpr Oid kInt8 = 20, kInt4 = 23, kText = 25, kBytea = 17, kFloat8 = 701;

// The parameter type of a value of AType.
constexpr Oid TypeOid(TSqlType AType) {
  switch (AType) {
    case TSqlType::Key:
    case TSqlType::Int64:
      return kInt8;
    case TSqlType::Int32:
      return kInt4;
    case TSqlType::Double:
      return kFloat8;
    case TSqlType::Text:
      return kText;
    case TSqlType::Blob:
      return kBytea;
  }
  return 0;
}

// The parameter types of the insert, in its order.
constexpr std::array<Oid, kInsertColumnCount> kInsertTypes = [] {
  std::array<Oid, kInsertColumnCount> Types{};
  for (std::size_t I = 0; I < kInsertColumnCount; ++I) Types[I] = TypeOid(kColumns[I + 1].Type);
  return Types;
}();

struct TFinishConn {
  void operator()(PGconn* AConn) const { LibPq().PQfinish(AConn); }
};
struct TClearResult {
  void operator()(PGresult* AResult) const { LibPq().PQclear(AResult); }
};
using PConn = std::unique_ptr<PGconn, TFinishConn>;
using PResult = std::unique_ptr<PGresult, TClearResult>;

std::string SqlPlaceholder(int AN) {
  return std::string("$").append(std::to_string(AN));
}

// Parameters in binary form: the values and the storage they point into (the binder of
// BindRecord). Texts and blobs are not copied: they must outlive the statement's run.
class TParams {
 public:
  void Int64(std::int64_t AValue) { Number(std::bit_cast<std::uint64_t>(AValue), kInt8); }
  void Int32(std::int32_t AValue) { Number(std::bit_cast<std::uint32_t>(AValue), kInt4); }
  void Double(double AValue) { Number(std::bit_cast<std::uint64_t>(AValue), kFloat8); }
  void Text(const std::string& AText) { Add(AText.data(), AText.size(), kText); }
  void Blob(const tx::TBytes& ABytes) {
    Add(ABytes.empty() ? "" : reinterpret_cast<const char*>(ABytes.data()), ABytes.size(), kBytea);
  }
  void Null(TSqlType AType) { Add(nullptr, 0, TypeOid(AType)); }

  // Forgets the values, keeping the storage for the next ones.
  void Clear() {
    FNumbers.clear();
    FValues.clear();
    FLengths.clear();
    FFormats.clear();
    FTypes.clear();
  }

  int Count() const { return static_cast<int>(FValues.size()); }
  const Oid* Types() const { return FTypes.data(); }
  const char* const* Values() const { return FValues.data(); }
  const int* Lengths() const { return FLengths.data(); }
  const int* Formats() const { return FFormats.data(); }

 private:
  template <class T>
  void Number(T AValue, Oid AType) {
    std::array<std::uint8_t, 8>& Slot = FNumbers.emplace_back();  // a deque keeps earlier slots in place
    if constexpr (sizeof(T) == 8)
      tx::txStoreBigEndian64(Slot.data(), AValue);
    else
      tx::txStoreBigEndian32(Slot.data(), AValue);
    Add(reinterpret_cast<const char*>(Slot.data()), sizeof(T), AType);
  }
  void Add(const char* AData, std::size_t ASize, Oid AType) {
    FValues.push_back(AData ? (ASize ? AData : "") : nullptr);
    FLengths.push_back(static_cast<int>(ASize));
    FFormats.push_back(1);
    FTypes.push_back(AType);
  }

  std::deque<std::array<std::uint8_t, 8>> FNumbers;
  std::vector<const char*> FValues;
  std::vector<int> FLengths, FFormats;
  std::vector<Oid> FTypes;
};

// Row 0 of a single-row result, values in binary form (the row reader of ReadRecord).
class TPostgresRow {
 public:
  explicit TPostgresRow(const PGresult* AResult) : FResult(AResult) {}

  std::int64_t Int64(int ACol) const { return static_cast<std::int64_t>(tx::txLoadBigEndian64(At(ACol))); }
  std::int32_t Int32(int ACol) const { return static_cast<std::int32_t>(tx::txLoadBigEndian32(At(ACol))); }
  double Double(int ACol) const {
    if (IsNull(ACol)) return std::numeric_limits<double>::quiet_NaN();
    return std::bit_cast<double>(tx::txLoadBigEndian64(At(ACol)));
  }
  std::string Text(int ACol) const {
    return std::string(LibPq().PQgetvalue(FResult, 0, ACol), static_cast<std::size_t>(Length(ACol)));
  }
  tx::TBytes Blob(int ACol) const {
    const std::uint8_t* P = At(ACol);
    return tx::TBytes(P, P + Length(ACol));
  }
  bool IsNull(int ACol) const { return LibPq().PQgetisnull(FResult, 0, ACol); }

 private:
  const std::uint8_t* At(int ACol) const {
    return reinterpret_cast<const std::uint8_t*>(LibPq().PQgetvalue(FResult, 0, ACol));
  }
  int Length(int ACol) const { return LibPq().PQgetlength(FResult, 0, ACol); }

  const PGresult* FResult;
};

class TPostgresDatabase final : public TBackend {
 public:
  TPostgresDatabase(const std::string& AConnection, TOpenMode AMode) {
    FConn.reset(LibPq().PQconnectdb(AConnection.c_str()));
    if (!FConn) throw EStoreError("PostgreSQL: out of memory");
    if (LibPq().PQstatus(FConn.get()) != CONNECTION_OK) Fail("Cannot connect to PostgreSQL");
    Exec("SET client_min_messages = warning");
    OpenSchema(AMode, "The database holds no log records");
  }

  void Find(const TRecordFilter& AFilter, const std::function<void(const TStoredRecord&)>& AVisit) override {
    const std::string Sql =
        BuildFindSql(AFilter, SchemaVersion(), SqlPlaceholder, [](const std::string& AWords) {
          return std::string(TIDAL_PG_SEARCH_VECTOR) + " @@ plainto_tsquery('simple', " + AWords + ")";
        });
    std::string Words;
    for (const std::string& W : AFilter.Words) Words += (Words.empty() ? "" : " ") + W;
    TParams P;
    BindFilter(AFilter, Words, P);
    Stream(Sql, P, [&](const PGresult* ARow) { AVisit(ReadRecord(TPostgresRow(ARow))); });
  }

  std::int64_t DeleteOlderThan(std::int64_t AReceivedBeforeMs, int AMaxRows) override {
    TParams P;
    P.Int64(AReceivedBeforeMs);
    P.Int32(AMaxRows);
    PResult Result = Exec(
        "DELETE FROM log_records WHERE id IN (SELECT id FROM log_records WHERE received_ms < $1 "
        "ORDER BY received_ms LIMIT $2)",
        P, PGRES_COMMAND_OK);
    return std::stoll(LibPq().PQcmdTuples(Result.get()));
  }

  void Begin() override { Exec("BEGIN"); }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() override { LibPq().PQclear(LibPq().PQexec(FConn.get(), "ROLLBACK")); }

 protected:
  // Takes the lock of schema creation first: a store that opens while another creates
  // the schema waits for it and then finds the schema there.
  int ReadVersion() override {
    TParams Key;
    Key.Int64(kSchemaLockKey);
    Exec("SELECT pg_advisory_xact_lock($1)", Key);
    PResult Exists(LibPq().PQexecParams(FConn.get(), "SELECT to_regclass('tidal_schema') IS NOT NULL", 0,
                                        nullptr, nullptr, nullptr, nullptr, 0));
    Check(Exists, PGRES_TUPLES_OK);
    if (std::strcmp(LibPq().PQgetvalue(Exists.get(), 0, 0), "t") != 0) return 0;
    PResult V(LibPq().PQexecParams(FConn.get(), "SELECT coalesce(max(version), 0) FROM tidal_schema", 0,
                                   nullptr, nullptr, nullptr, nullptr, 1));
    Check(V, PGRES_TUPLES_OK);
    return TPostgresRow(V.get()).Int32(0);
  }

  const TSqlTypeNames& TypeNames() const override { return kTypeNames; }
  std::string TextIndexSql() const override { return kTextIndexSql; }
  std::string Placeholder(int AN) const override { return SqlPlaceholder(AN); }
  void RunScript(const std::string& ASql) override { Exec(ASql.c_str()); }

  void Run(const std::string& ASql, std::span<const TSqlValue> AValues, const TRowVisit& AVisit) override {
    TParams P;
    BindValues(AValues, P);
    Stream(ASql, P, [&](const PGresult* ARow) {
      if (AVisit) AVisit(TRowOf<TPostgresRow>(TPostgresRow(ARow)));
    });
  }

  std::optional<std::int64_t> Insert(const TStoredRecord& ARecord) override {
    if (!FPrepared) {
      Check(PResult(LibPq().PQprepare(FConn.get(), "tidal_insert",
                                      (InsertSql(SqlPlaceholder) + " RETURNING id").c_str(),
                                      static_cast<int>(kInsertColumnCount), kInsertTypes.data())),
            PGRES_COMMAND_OK);
      FPrepared = true;
    }
    FInsertParams.Clear();
    BindRecord(ARecord, FInsertParams);
    const TParams& P = FInsertParams;
    PResult Result(LibPq().PQexecPrepared(FConn.get(), "tidal_insert", P.Count(), P.Values(), P.Lengths(),
                                          P.Formats(), 1));
    Check(Result, PGRES_TUPLES_OK);
    if (LibPq().PQntuples(Result.get()) == 0) return std::nullopt;  // the number was taken
    return TPostgresRow(Result.get()).Int64(0);
  }

 private:
  static std::string Trimmed(std::string AText) {
    while (!AText.empty() && (AText.back() == '\n' || AText.back() == ' ')) AText.pop_back();
    return AText;
  }
  [[noreturn]] void Fail(const std::string& AWhat) {
    throw EStoreError(AWhat + ": " + Trimmed(LibPq().PQerrorMessage(FConn.get())));
  }
  void Check(const PResult& AResult, ExecStatusType AExpected) {
    if (!AResult) Fail("PostgreSQL");
    if (LibPq().PQresultStatus(AResult.get()) != AExpected)
      throw EStoreError("PostgreSQL: " + Trimmed(LibPq().PQresultErrorMessage(AResult.get())) + " (" +
                        LibPq().PQresStatus(LibPq().PQresultStatus(AResult.get())) + ")");
  }
  void Exec(const char* ASql) { Check(PResult(LibPq().PQexec(FConn.get(), ASql)), PGRES_COMMAND_OK); }
  PResult Exec(const char* ASql, const TParams& AParams, ExecStatusType AExpected = PGRES_TUPLES_OK) {
    PResult Result(LibPq().PQexecParams(FConn.get(), ASql, AParams.Count(), AParams.Types(), AParams.Values(),
                                        AParams.Lengths(), AParams.Formats(), 1));
    Check(Result, AExpected);
    return Result;
  }

  // Sends ASql with AParams and calls AVisit with each row of the result (a result of its
  // own, row 0), one at a time: a large result is never held whole. Raises the first error
  // once the results are read.
  void Stream(const std::string& ASql, const TParams& AParams,
              const std::function<void(const PGresult*)>& AVisit) {
    if (!LibPq().PQsendQueryParams(FConn.get(), ASql.c_str(), AParams.Count(), AParams.Types(),
                                   AParams.Values(), AParams.Lengths(), AParams.Formats(), 1))
      Fail("PostgreSQL");
    LibPq().PQsetSingleRowMode(FConn.get());
    std::string Error;
    while (PGresult* Raw = LibPq().PQgetResult(FConn.get())) {
      PResult Result(Raw);
      const ExecStatusType Status = LibPq().PQresultStatus(Raw);
      if (Status == PGRES_SINGLE_TUPLE) {
        if (Error.empty()) AVisit(Raw);
      } else if (Status != PGRES_TUPLES_OK && Status != PGRES_COMMAND_OK && Error.empty()) {
        Error = LibPq().PQresultErrorMessage(Raw);
      }
    }
    if (!Error.empty()) throw EStoreError("PostgreSQL: " + Trimmed(Error));
  }

  PConn FConn;
  bool FPrepared = false;
  TParams FInsertParams;  // the insert's values, storage kept from one record to the next
};

}  // namespace

std::unique_ptr<TLogDatabase> OpenPostgresDatabase(const std::string& AConnection, TOpenMode AMode) {
  return std::make_unique<TPostgresDatabase>(AConnection, AMode);
}

}  // namespace tstore::store_detail
