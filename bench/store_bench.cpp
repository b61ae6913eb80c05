// The record store's references, for bench/store_pipeline.sh:
//
//   bench_store plain --db FILE --records N --batch B
//       the reference of ingest: a plain loop that inserts N records, as `txtool log`
//       sends them, with one prepared statement in transactions of B, into a database with
//       the store's schema (its indexes and its full-text index). Prints records/s.
//   bench_store writer --db FILE --records N --batch B --batch-ms T [--senders S]
//       the store's own writer without the broker: N records through TBatchWriter; with
//       S senders, numbered as S senders number them, in turn, so that the database keeps
//       them unique.
//   bench_store generate --db FILE --records N
//       the query benchmark's data: N records in one SQL transaction (a recursive common
//       table expression, so the rows never leave SQLite), 100 records a second over 50
//       applications. Prints how long it took and the query range to use.
//
// Databases are created with the store's own schema (OpenLogDatabase), so every
// reference pays for the same indexes.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Tarnix.DateUtils.h"
#include "store/Tidal.Store.Database.h"
#include "store/Tidal.Store.Writer.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"

namespace {

using TClock = std::chrono::steady_clock;

// CPU seconds of this process so far, every thread, user and system.
double CpuSeconds() {
  rusage U{};
  ::getrusage(RUSAGE_SELF, &U);
  return U.ru_utime.tv_sec + U.ru_stime.tv_sec + (U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

double SecondsSince(TClock::time_point AStart) {
  return std::chrono::duration<double>(TClock::now() - AStart).count();
}

// The Ith record as `txtool log` sends a line of bench/store_pipeline.sh's input.
tstore::TStoredRecord Record(long AIndex) {
  tstore::TStoredRecord R;
  R.ReceivedMs = tx::txNowMillisecondsSinceEpoch();
  R.RoutingId = {0, 0x6b, 0x8b, 0x45, 0x67};
  R.Record.MessageText = "log line number " + std::to_string(AIndex + 1);
  R.Record.ProcessId = static_cast<std::uint32_t>(::getpid());
  R.Record.ThreadId = static_cast<std::uint32_t>(::getpid());
  R.Record.TimeStamp = tx::txNow();
  return R;
}

// Record(AIndex) numbered by sender AIndex mod ASenders, with the payload hash the store
// gives it on receipt.
tstore::TStoredRecord NumberedRecord(long AIndex, long ASenders) {
  tstore::TStoredRecord R = Record(AIndex);
  R.Record.SenderId = "bench-sender-" + std::to_string(AIndex % ASenders);
  R.Record.Sequence = static_cast<std::uint64_t>(AIndex / ASenders + 1);
  R.Record.HostName = "bench-host";
  R.PayloadHash = tstore::PayloadHash(tx::TtxProtocolBuffer::Serialize(R.Record));
  return R;
}

void Check(sqlite3* ADb, int ARc) {
  if (ARc != SQLITE_OK && ARc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(ADb));
    std::exit(1);
  }
}

void CreateSchema(const std::string& ADb) {
  std::remove(ADb.c_str());
  std::remove((ADb + "-wal").c_str());
  std::remove((ADb + "-shm").c_str());
  tstore::OpenLogDatabase(ADb, tstore::TOpenMode::Write);
}

int Plain(const std::string& ADb, long ARecords, long ABatch) {
  CreateSchema(ADb);
  sqlite3* Db = nullptr;
  Check(Db, sqlite3_open(ADb.c_str(), &Db));
  Check(Db,
        sqlite3_exec(Db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL", nullptr, nullptr, nullptr));
  sqlite3_stmt* S = nullptr;
  Check(Db,
        sqlite3_prepare_v2(
            Db,
            "INSERT INTO log_records (received_ms, routing_id, message_text, level, process_id, thread_id, "
            "app_name, time_stamp, data_format, data, log_class, client_id, message_data, raw_payload, "
            "decode_error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, NULL, NULL)",
            -1, &S, nullptr));
  const TClock::time_point Start = TClock::now();
  const double Cpu = CpuSeconds();
  for (long I = 0; I < ARecords; I += ABatch) {
    Check(Db, sqlite3_exec(Db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    for (long J = I; J < std::min(ARecords, I + ABatch); ++J) {
      // Built per record, as the store decodes each one.
      const tstore::TStoredRecord R = Record(J);
      const tx::TtxLogMessageProtocol& M = R.Record;
      sqlite3_bind_int64(S, 1, R.ReceivedMs);
      sqlite3_bind_blob(S, 2, R.RoutingId.data(), static_cast<int>(R.RoutingId.size()), SQLITE_STATIC);
      sqlite3_bind_text(S, 3, M.MessageText.data(), static_cast<int>(M.MessageText.size()), SQLITE_STATIC);
      sqlite3_bind_int(S, 4, M.Level);
      sqlite3_bind_int64(S, 5, static_cast<std::uint32_t>(M.ProcessId));
      sqlite3_bind_int64(S, 6, static_cast<std::uint32_t>(M.ThreadId));
      sqlite3_bind_text(S, 7, M.AppName.data(), static_cast<int>(M.AppName.size()), SQLITE_STATIC);
      sqlite3_bind_double(S, 8, M.TimeStamp);
      sqlite3_bind_int(S, 9, M.DataFormat);
      sqlite3_bind_blob(S, 10, "", 0, SQLITE_STATIC);
      sqlite3_bind_text(S, 11, M.LogClass.data(), static_cast<int>(M.LogClass.size()), SQLITE_STATIC);
      sqlite3_bind_double(S, 12, M.ClientID);
      sqlite3_bind_blob(S, 13, "", 0, SQLITE_STATIC);
      Check(Db, sqlite3_step(S));
      sqlite3_reset(S);
    }
    Check(Db, sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr));
  }
  const double Seconds = SecondsSince(Start), CpuUs = (CpuSeconds() - Cpu) * 1e6 / ARecords;
  sqlite3_finalize(S);
  sqlite3_close(Db);
  std::printf(
      "plain insert loop: %ld records in batches of %ld: %.2f s, %.0f records/s, %.1f us CPU/record\n",
      ARecords, ABatch, Seconds, ARecords / Seconds, CpuUs);
  return 0;
}

int Writer(const std::string& ADb, long ARecords, long ABatch, int ABatchMs, long ASenders) {
  CreateSchema(ADb);
  tstore::TWriterSettings Settings;
  Settings.BatchRecords = static_cast<std::size_t>(ABatch);
  Settings.BatchMilliseconds = ABatchMs;
  const TClock::time_point Start = TClock::now();
  const double Cpu = CpuSeconds();
  {
    tstore::TBatchWriter W([&] { return tstore::OpenLogDatabase(ADb, tstore::TOpenMode::Write); }, Settings,
                           [](const std::string& ALine) { std::fprintf(stderr, "%s\n", ALine.c_str()); });
    for (long I = 0; I < ARecords; ++I) W.Add(ASenders > 0 ? NumberedRecord(I, ASenders) : Record(I));
    W.Stop();
  }
  const double Seconds = SecondsSince(Start), CpuUs = (CpuSeconds() - Cpu) * 1e6 / ARecords;
  std::printf(
      "batch writer: %ld records of %ld senders in batches of %ld / %d ms: %.2f s, %.0f records/s, %.1f us "
      "CPU/record\n",
      ARecords, ASenders, ABatch, ABatchMs, Seconds, ARecords / Seconds, CpuUs);
  return 0;
}

// 100 records a second from 2027-01-15T00:00:00Z, application "app<i mod 50>", class
// "class<i mod 7>", level i mod 4, a text of three words.
constexpr std::int64_t kGenerateStartMs = 1'799'971'200'000;

int Generate(const std::string& ADb, long ARecords) {
  CreateSchema(ADb);
  sqlite3* Db = nullptr;
  Check(Db, sqlite3_open(ADb.c_str(), &Db));
  // A data build, not a store: no journal and no waiting for the disk, a cache that holds
  // the indexes being built. The database goes back to WAL mode afterwards, as the store
  // keeps it.
  Check(Db, sqlite3_exec(Db,
                         "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -2000000; "
                         "PRAGMA temp_store = MEMORY",
                         nullptr, nullptr, nullptr));
  const std::string Sql =
      "BEGIN; "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      std::to_string(ARecords) +
      ") "
      "INSERT INTO log_records (received_ms, routing_id, message_text, level, process_id, thread_id, "
      "app_name, "
      "time_stamp, data_format, data, log_class, client_id, message_data) "
      "SELECT " +
      std::to_string(kGenerateStartMs) +
      " + i * 10, x'006b8b4567', 'request ' || i || ' served in ' || (i % 997) || ' ms', i % 4, 1000 + i % "
      "13, "
      "2000 + i % 17, 'app' || (i % 50), 46402.0 + i / 8640000.0, 0, x'', 'class' || (i % 7), 0, x'' FROM n; "
      "COMMIT;";
  const TClock::time_point Start = TClock::now();
  Check(Db, sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, nullptr));
  const double Seconds = SecondsSince(Start);
  Check(Db, sqlite3_exec(Db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr));
  sqlite3_close(Db);
  std::printf("generated %ld records in one transaction: %.1f s\n", ARecords, Seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string Mode = argc > 1 ? argv[1] : "", DbPath;
  long Records = 100000, Batch = static_cast<long>(tstore::kDefaultBatchRecords);
  int BatchMs = tstore::kDefaultBatchMilliseconds;
  long Senders = 0;
  for (int I = 2; I + 1 < argc; I += 2) {
    const std::string A = argv[I];
    if (A == "--db")
      DbPath = argv[I + 1];
    else if (A == "--records")
      Records = std::stol(argv[I + 1]);
    else if (A == "--batch")
      Batch = std::stol(argv[I + 1]);
    else if (A == "--batch-ms")
      BatchMs = std::stoi(argv[I + 1]);
    else if (A == "--senders")
      Senders = std::stol(argv[I + 1]);
    else
      Mode.clear();
  }
  if (DbPath.empty() || Records <= 0 || Batch <= 0 || Senders < 0) Mode.clear();
  if (Mode == "plain") return Plain(DbPath, Records, Batch);
  if (Mode == "writer") return Writer(DbPath, Records, Batch, BatchMs, Senders);
  if (Mode == "generate") return Generate(DbPath, Records);
  std::fprintf(
      stderr,
      "usage: %s plain|writer|generate --db FILE [--records N] [--batch B] [--batch-ms T] [--senders S]\n",
      argv[0]);
  return 2;
}
