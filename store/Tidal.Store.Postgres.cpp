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

constexpr const char* kSchemaSql = R"sql(
CREATE TABLE tidal_schema (version integer NOT NULL);
CREATE TABLE log_records (
  id bigserial PRIMARY KEY,
  received_ms bigint NOT NULL,
  routing_id bytea NOT NULL,
  message_text text NOT NULL,
  level integer NOT NULL,
  process_id bigint NOT NULL,
  thread_id bigint NOT NULL,
  app_name text NOT NULL,
  time_stamp double precision,
  data_format integer NOT NULL,
  data bytea NOT NULL,
  log_class text NOT NULL,
  client_id double precision,
  message_data bytea NOT NULL,
  raw_payload bytea,
  decode_error text
);
CREATE INDEX log_records_received ON log_records (received_ms);
CREATE INDEX log_records_app ON log_records (app_name, received_ms);
CREATE INDEX log_records_class ON log_records (log_class, received_ms);
CREATE INDEX log_records_level ON log_records (level, received_ms);
CREATE INDEX log_records_words ON log_records USING gin ()sql" TIDAL_PG_SEARCH_VECTOR R"sql();
)sql";

constexpr const char* kInsertSql =
    "INSERT INTO log_records (received_ms, routing_id, message_text, level, process_id, thread_id, app_name, "
    "time_stamp, data_format, data, log_class, client_id, message_data, raw_payload, decode_error) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) RETURNING id";
constexpr int kInsertParams = 15;

// An arbitrary key of the advisory lock that lets one store at a time create the schema.
constexpr long long kSchemaLockKey = 0x7469'6461'6c00'0001;

// Type OIDs of the parameters (pg_type.h).
constexpr Oid kInt8 = 20, kInt4 = 23, kText = 25, kBytea = 17, kFloat8 = 701;

struct TFinishConn {
  void operator()(PGconn* AConn) const { LibPq().PQfinish(AConn); }
};
struct TClearResult {
  void operator()(PGresult* AResult) const { LibPq().PQclear(AResult); }
};
using PConn = std::unique_ptr<PGconn, TFinishConn>;
using PResult = std::unique_ptr<PGresult, TClearResult>;

// Parameters in binary form: the values and the storage they point into.
class TParams {
 public:
  void Int8(std::int64_t AValue) { Number(std::bit_cast<std::uint64_t>(AValue), kInt8); }
  void Int4(std::int32_t AValue) { Number(std::bit_cast<std::uint32_t>(AValue), kInt4); }
  void Float8(double AValue) { Number(std::bit_cast<std::uint64_t>(AValue), kFloat8); }
  void Text(const std::string& AText) { Add(AText.data(), AText.size(), kText); }
  void Bytes(const tx::TBytes& ABytes) {
    Add(ABytes.empty() ? "" : reinterpret_cast<const char*>(ABytes.data()), ABytes.size(), kBytea);
  }
  void Null(Oid AType) { Add(nullptr, 0, AType); }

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

class TPostgresDatabase final : public TBackend {
 public:
  TPostgresDatabase(const std::string& AConnection, TOpenMode AMode) {
    FConn.reset(LibPq().PQconnectdb(AConnection.c_str()));
    if (!FConn) throw EStoreError("PostgreSQL: out of memory");
    if (LibPq().PQstatus(FConn.get()) != CONNECTION_OK) Fail("Cannot connect to PostgreSQL");
    Exec("SET client_min_messages = warning");
    OpenSchema(AMode, "The database holds no log records");
  }

  void Append(std::span<TStoredRecord> ARecords) override {
    if (!FPrepared) {
      TParams Types;
      RecordParams(TStoredRecord{}, Types);
      Check(PResult(LibPq().PQprepare(FConn.get(), "tidal_insert", kInsertSql, kInsertParams, Types.Types())),
            PGRES_COMMAND_OK);
      FPrepared = true;
    }
    TTransaction Transaction(*this);
    try {
      for (TStoredRecord& R : ARecords) {
        TParams P;
        RecordParams(R, P);
        PResult Result(LibPq().PQexecPrepared(FConn.get(), "tidal_insert", P.Count(), P.Values(), P.Lengths(),
                                              P.Formats(), 1));
        Check(Result, PGRES_TUPLES_OK);
        R.Id = Int8At(Result.get(), 0, 0);
      }
      Transaction.Commit();
    } catch (...) {
      for (TStoredRecord& R : ARecords) R.Id = 0;
      throw;
    }
  }

  void Find(const TRecordFilter& AFilter, const std::function<void(const TStoredRecord&)>& AVisit) override {
    const std::string Sql = BuildFindSql(
        AFilter, [](int N) { return std::string("$").append(std::to_string(N)); },
        [](const std::string& AWords) {
          return std::string(TIDAL_PG_SEARCH_VECTOR) + " @@ plainto_tsquery('simple', " + AWords + ")";
        });
    TParams P;
    if (AFilter.SinceMs) P.Int8(*AFilter.SinceMs);
    if (AFilter.UntilMs) P.Int8(*AFilter.UntilMs);
    for (std::int32_t L : AFilter.ExcludedLevels) P.Int4(L);
    if (AFilter.AppName) P.Text(*AFilter.AppName);
    if (AFilter.LogClass) P.Text(*AFilter.LogClass);
    std::string Words;
    for (const std::string& W : AFilter.Words) Words += (Words.empty() ? "" : " ") + W;
    if (!AFilter.Words.empty()) P.Text(Words);
    if (AFilter.Limit > 0) P.Int8(AFilter.Limit);
    if (!LibPq().PQsendQueryParams(FConn.get(), Sql.c_str(), P.Count(), P.Types(), P.Values(), P.Lengths(),
                                   P.Formats(), 1))
      Fail("PostgreSQL");
    LibPq().PQsetSingleRowMode(FConn.get());  // rows one at a time: a large result is never held whole
    std::string Error;
    while (PGresult* Raw = LibPq().PQgetResult(FConn.get())) {
      PResult Result(Raw);
      const ExecStatusType Status = LibPq().PQresultStatus(Raw);
      if (Status == PGRES_SINGLE_TUPLE) {
        if (Error.empty()) AVisit(ReadRow(Raw));
      } else if (Status != PGRES_TUPLES_OK && Error.empty()) {
        Error = LibPq().PQresultErrorMessage(Raw);
      }
    }
    if (!Error.empty()) throw EStoreError("PostgreSQL: " + Trimmed(Error));
  }

  std::int64_t DeleteOlderThan(std::int64_t AReceivedBeforeMs, int AMaxRows) override {
    TParams P;
    P.Int8(AReceivedBeforeMs);
    P.Int4(AMaxRows);
    PResult Result =
        Run("DELETE FROM log_records WHERE id IN (SELECT id FROM log_records WHERE received_ms < $1 "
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
    Key.Int8(kSchemaLockKey);
    Run("SELECT pg_advisory_xact_lock($1)", Key);
    PResult Exists(LibPq().PQexecParams(FConn.get(), "SELECT to_regclass('tidal_schema') IS NOT NULL", 0,
                                        nullptr, nullptr, nullptr, nullptr, 0));
    Check(Exists, PGRES_TUPLES_OK);
    if (std::strcmp(LibPq().PQgetvalue(Exists.get(), 0, 0), "t") != 0) return 0;
    PResult V(LibPq().PQexecParams(FConn.get(), "SELECT coalesce(max(version), 0) FROM tidal_schema", 0,
                                   nullptr, nullptr, nullptr, nullptr, 1));
    Check(V, PGRES_TUPLES_OK);
    return static_cast<int>(
        tx::txLoadBigEndian32(reinterpret_cast<const std::uint8_t*>(LibPq().PQgetvalue(V.get(), 0, 0))));
  }

  void CreateSchema() override {
    Exec(kSchemaSql);
    TParams V;
    V.Int4(kSchemaVersion);
    Run("INSERT INTO tidal_schema (version) VALUES ($1)", V, PGRES_COMMAND_OK);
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
  PResult Run(const char* ASql, const TParams& AParams, ExecStatusType AExpected = PGRES_TUPLES_OK) {
    PResult Result(LibPq().PQexecParams(FConn.get(), ASql, AParams.Count(), AParams.Types(), AParams.Values(),
                                        AParams.Lengths(), AParams.Formats(), 1));
    Check(Result, AExpected);
    return Result;
  }

  static void RecordParams(const TStoredRecord& R, TParams& P) {
    const tx::TtxLogMessageProtocol& M = R.Record;
    P.Int8(R.ReceivedMs);
    P.Bytes(R.RoutingId);
    P.Text(M.MessageText);
    P.Int4(M.Level);
    P.Int8(static_cast<std::uint32_t>(M.ProcessId));
    P.Int8(static_cast<std::uint32_t>(M.ThreadId));
    P.Text(M.AppName);
    P.Float8(M.TimeStamp);
    P.Int4(M.DataFormat);
    P.Bytes(M.Data);
    P.Text(M.LogClass);
    P.Float8(M.ClientID);
    P.Bytes(M.MessageData);
    if (R.DecodeError) {
      P.Bytes(R.Raw);
      P.Text(*R.DecodeError);
    } else {
      P.Null(kBytea);
      P.Null(kText);
    }
  }

  static const std::uint8_t* At(const PGresult* AResult, int ARow, int ACol) {
    return reinterpret_cast<const std::uint8_t*>(LibPq().PQgetvalue(AResult, ARow, ACol));
  }
  static std::int64_t Int8At(const PGresult* A, int ARow, int ACol) {
    return static_cast<std::int64_t>(tx::txLoadBigEndian64(At(A, ARow, ACol)));
  }
  static std::int32_t Int4At(const PGresult* A, int ACol) {
    return static_cast<std::int32_t>(tx::txLoadBigEndian32(At(A, 0, ACol)));
  }
  static double Float8At(const PGresult* A, int ACol) {
    if (LibPq().PQgetisnull(A, 0, ACol)) return std::numeric_limits<double>::quiet_NaN();
    return std::bit_cast<double>(tx::txLoadBigEndian64(At(A, 0, ACol)));
  }
  static std::string TextAt(const PGresult* A, int ACol) {
    return std::string(LibPq().PQgetvalue(A, 0, ACol),
                       static_cast<std::size_t>(LibPq().PQgetlength(A, 0, ACol)));
  }
  static tx::TBytes BytesAt(const PGresult* A, int ACol) {
    const std::uint8_t* P = At(A, 0, ACol);
    return tx::TBytes(P, P + LibPq().PQgetlength(A, 0, ACol));
  }

  // One row of a single-row result, in kSelectColumns order.
  static TStoredRecord ReadRow(const PGresult* A) {
    TStoredRecord R;
    tx::TtxLogMessageProtocol& M = R.Record;
    R.Id = Int8At(A, 0, 0);
    R.ReceivedMs = Int8At(A, 0, 1);
    R.RoutingId = BytesAt(A, 2);
    M.MessageText = TextAt(A, 3);
    M.Level = Int4At(A, 4);
    M.ProcessId = static_cast<std::uint32_t>(Int8At(A, 0, 5));
    M.ThreadId = static_cast<std::uint32_t>(Int8At(A, 0, 6));
    M.AppName = TextAt(A, 7);
    M.TimeStamp = Float8At(A, 8);
    M.DataFormat = Int4At(A, 9);
    M.Data = BytesAt(A, 10);
    M.LogClass = TextAt(A, 11);
    M.ClientID = Float8At(A, 12);
    M.MessageData = BytesAt(A, 13);
    if (!LibPq().PQgetisnull(A, 0, 15)) {
      R.Raw = BytesAt(A, 14);
      R.DecodeError = TextAt(A, 15);
    }
    return R;
  }

  PConn FConn;
  bool FPrepared = false;
};

}  // namespace

std::unique_ptr<TLogDatabase> OpenPostgresDatabase(const std::string& AConnection, TOpenMode AMode) {
  return std::make_unique<TPostgresDatabase>(AConnection, AMode);
}

}  // namespace tstore::store_detail
