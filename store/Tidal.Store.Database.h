// The record database behind `txtool store`, `txtool query` and `txtool check`: one
// interface, two back ends. A target that starts with "postgresql://" or "postgres://" is
// a PostgreSQL connection string (libpq); anything else is the path of an SQLite file.
//
// Schema. One table of records (every field of the log record, the time received, the
// client's routing id, the hash of a numbered record's payload, and for undecodable
// payloads the raw bytes and the reason), indexes for the time, application, class and
// level searches, a unique index on (sender id, sequence number), a full-text index on the
// text, and a row with the schema's version and the database's id. Opening for writing
// creates the schema on first use and migrates an older one, in one transaction that keeps
// every row; opening for reading takes an older schema as it is (the columns it lacks read
// as absent). A database of a newer schema version is refused.
//
// Numbered records (with a sender id and a sequence number) are kept once: a record whose
// sender and number are stored already is a duplicate when its payload hash is the same,
// and is then not stored again; with another payload it is a conflict, kept as raw bytes
// with a reason that names the sender and the number (and the sender's id, but no number,
// so that the stored record keeps its number). Records without both are never compared.
//
// Every statement is parameterised: no value of a record or a filter is ever part of an
// SQL text.
//
// Threads: one object is used by one thread at a time. Every failure raises EStoreError
// with the database's own message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"
#include "store/Tidal.Store.Filter.h"
#include "store/Tidal.Store.Record.h"

namespace tstore {

// A database that cannot be opened, read or written; the message is the database's own.
PLAT_DECLARE_EXCEPTION(EStoreError, plat::Exception);

// The version of the schema this program writes: 2 added the sender's columns, the payload
// hash, the unique index of numbered records and the database id.
inline constexpr int kSchemaVersion = 2;

enum class TOpenMode {
  Write,  // creates the database (SQLite) and the schema when missing, migrates an older one
  Read,   // the database and its schema must exist; an older schema is read as it is
};

// What Append did besides storing records.
struct TAppendCounts {
  std::size_t Duplicates = 0;  // numbered records stored before with the same payload: not written
  std::size_t Conflicts = 0;   // numbered records whose number holds another payload: kept raw
};

// What `txtool check` looks at: records received in a time range (as TRecordFilter's), of
// one sender or of all.
struct TCheckFilter {
  std::optional<std::int64_t> SinceMs;
  std::optional<std::int64_t> UntilMs;
  std::optional<std::string> SenderId;
};

// The numbered records of one sender, as CheckSenders finds them.
struct TSenderCheck {
  // Missing ranges listed at the most; the rest are only counted.
  static constexpr std::size_t kListedRanges = 1000;

  std::string SenderId;
  std::uint64_t Records = 0;  // numbered records, duplicates included
  std::uint64_t Lowest = 0;   // the lowest and highest sequence numbers; 0 without records
  std::uint64_t Highest = 0;
  std::uint64_t Missing = 0;        // numbers between Lowest and Highest that no record holds
  std::uint64_t MissingRanges = 0;  // the runs of them
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Listed;  // the first runs, first and last, ascending
  std::uint64_t Duplicates = 0;                                 // records beyond the first of the same number
  std::uint64_t Conflicts = 0;  // records kept raw because their number held another payload

  bool operator==(const TSenderCheck&) const = default;
};

class TLogDatabase {
 public:
  virtual ~TLogDatabase() = default;

  // Stores ARecords in one transaction: all of them or, raising, none. Gives each the Id of
  // the row that holds it: its own, the one stored before (a duplicate), or the raw row (a
  // conflict).
  virtual TAppendCounts Append(std::span<TStoredRecord> ARecords) = 0;
  // Calls AVisit for each record that AFilter selects, oldest first (by time received,
  // then by Id). With a Limit, the newest Limit of them, still oldest first.
  virtual void Find(const TRecordFilter& AFilter,
                    const std::function<void(const TStoredRecord&)>& AVisit) = 0;
  // Deletes at most AMaxRows of the oldest records received before AReceivedBeforeMs, in
  // one transaction; answers how many it deleted.
  virtual std::int64_t DeleteOlderThan(std::int64_t AReceivedBeforeMs, int AMaxRows) = 0;
  // Calls AVisit for each sender that AFilter selects and that has records in its range,
  // ordered by sender id. Walks each sender's part of the unique index once; holds one
  // sender's findings at a time. A database of schema version 1 has no senders.
  virtual void CheckSenders(const TCheckFilter& AFilter,
                            const std::function<void(const TSenderCheck&)>& AVisit) = 0;
  // The schema version the database holds.
  virtual int SchemaVersion() = 0;
  // The database's own id (32 hex digits), made with the schema or by its migration; empty
  // for a database of version 1 opened for reading.
  virtual std::string DatabaseId() = 0;
};

// Whether ATarget names a PostgreSQL database rather than an SQLite file.
bool IsPostgresTarget(const std::string& ATarget);

// Opens the database ATarget names. Raises EStoreError when it cannot be opened, is not a
// record database (Read), or holds a newer schema.
std::unique_ptr<TLogDatabase> OpenLogDatabase(const std::string& ATarget, TOpenMode AMode);

}  // namespace tstore
