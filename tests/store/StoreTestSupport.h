// Databases for the store's tests: a fresh SQLite file, or a fresh database on the
// PostgreSQL server that ctest starts as a fixture (tests/store/postgres-server.sh), and
// raw SQL on either for what the store itself does not offer.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "store/Tidal.Store.Database.h"

namespace stest {

enum class TBackend { Sqlite, Postgres };

inline std::string BackendName(const ::testing::TestParamInfo<TBackend>& AInfo) {
  return AInfo.param == TBackend::Sqlite ? "Sqlite" : "Postgres";
}

inline std::string ReadLine(const std::string& APath) {
  std::ifstream In(APath);
  std::string Line;
  std::getline(In, Line);
  return Line;
}

// Runs ASql on ATarget outside the store; answers the first column of the first row (or
// empty). Fails the test on an error.
inline std::string RawSql(const std::string& ATarget, const std::string& ASql) {
  std::string Result;
  if (tstore::IsPostgresTarget(ATarget)) {
    PGconn* C = PQconnectdb(ATarget.c_str());
    PGresult* R = PQexec(C, ASql.c_str());
    const ExecStatusType S = PQresultStatus(R);
    EXPECT_TRUE(S == PGRES_COMMAND_OK || S == PGRES_TUPLES_OK) << ASql << ": " << PQerrorMessage(C);
    if (S == PGRES_TUPLES_OK && PQntuples(R) > 0) Result = PQgetvalue(R, 0, 0);
    PQclear(R);
    PQfinish(C);
    return Result;
  }
  sqlite3* Db = nullptr;
  sqlite3_open(ATarget.c_str(), &Db);
  sqlite3_busy_timeout(Db, 10000);
  char* Error = nullptr;
  auto First = [](void* AOut, int AColumns, char** AValues, char**) {
    auto* Out = static_cast<std::optional<std::string>*>(AOut);
    if (!*Out && AColumns > 0) *Out = AValues[0] ? AValues[0] : "";
    return 0;
  };
  std::optional<std::string> Out;
  EXPECT_EQ(sqlite3_exec(Db, ASql.c_str(), First, &Out, &Error), SQLITE_OK)
      << ASql << ": " << (Error ? Error : "");
  sqlite3_free(Error);
  sqlite3_close(Db);
  return Out.value_or("");
}

// Drops the unique index of numbered records and stores a second copy of the record
// ASequence of ASender: the duplicate that only a database changed outside the store can hold.
inline void AddDuplicateBehindTheStore(const std::string& ATarget, const std::string& ASender,
                                       int ASequence) {
  RawSql(ATarget, "DROP INDEX log_records_sender");
  RawSql(ATarget,
         "INSERT INTO log_records (received_ms, routing_id, message_text, level, process_id, thread_id, "
         "app_name, "
         "data_format, data, log_class, message_data, sender_id, sequence) SELECT received_ms, routing_id, "
         "message_text, level, process_id, thread_id, app_name, data_format, data, log_class, message_data, "
         "sender_id, sequence FROM log_records WHERE sender_id = '" +
             ASender + "' AND sequence = " + std::to_string(ASequence));
}

// A fresh, empty database of one back end for one test, removed at the end. For
// PostgreSQL, Skipped() holds the reason when no server is available.
class TTestDatabase {
 public:
  explicit TTestDatabase(TBackend ABackend) {
    static std::atomic<int> Counter{0};
    const std::string Unique = std::to_string(::getpid()) + "_" + std::to_string(++Counter);
    if (ABackend == TBackend::Sqlite) {
      FTarget = ::testing::TempDir() + "store_test_" + Unique + ".db";
      RemoveFiles();
      return;
    }
    const std::string Dir = TIDAL_TEST_PG_DIR;
    const std::string Server = ReadLine(Dir + "/connection");
    if (Server.empty()) {
      FSkipped = ReadLine(Dir + "/skip");
      if (FSkipped.empty())
        FSkipped = "no PostgreSQL test server: run the test through ctest, which starts one (" + Dir + ")";
      return;
    }
    FServer = Server;
    FName = "tidal_test_" + Unique;
    RawSql(FServer, "CREATE DATABASE " + FName);
    FTarget = FServer.substr(0, FServer.rfind('/') + 1) + FName;
  }
  ~TTestDatabase() {
    if (!FName.empty())
      RawSql(FServer, "DROP DATABASE IF EXISTS " + FName + " WITH (FORCE)");
    else if (!FTarget.empty())
      RemoveFiles();
  }
  TTestDatabase(const TTestDatabase&) = delete;
  TTestDatabase& operator=(const TTestDatabase&) = delete;

  const std::string& Target() const { return FTarget; }
  const std::string& Skipped() const { return FSkipped; }

 private:
  void RemoveFiles() {
    for (const char* Suffix : {"", "-wal", "-shm", "-journal"}) std::remove((FTarget + Suffix).c_str());
  }

  std::string FTarget, FServer, FName, FSkipped;
};

}  // namespace stest
