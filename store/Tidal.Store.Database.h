// The record database behind `txtool store` and `txtool query`: one interface, two back
// ends. A target that starts with "postgresql://" or "postgres://" is a PostgreSQL
// connection string (libpq); anything else is the path of an SQLite file.
//
// Schema. One table of records (every field of the log record, the time received, the
// client's routing id, and for undecodable payloads the raw bytes and the reason),
// indexes for the time, application, class and level searches, a full-text index on the
// text, and a version row so that later versions can migrate it. Opening for writing
// creates the schema on first use; a database of a newer schema version is refused.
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
#include <span>
#include <string>

#include "platform/Exceptions.h"
#include "store/Tidal.Store.Filter.h"
#include "store/Tidal.Store.Record.h"

namespace tstore {

// A database that cannot be opened, read or written; the message is the database's own.
PLAT_DECLARE_EXCEPTION(EStoreError, plat::Exception);

// The version of the schema this program writes.
inline constexpr int kSchemaVersion = 1;

enum class TOpenMode {
  Write,  // creates the database (SQLite) and the schema when missing
  Read,   // the database and its schema must exist
};

class TLogDatabase {
 public:
  virtual ~TLogDatabase() = default;

  // Stores ARecords in one transaction: all of them or, raising, none. Gives each its Id.
  virtual void Append(std::span<TStoredRecord> ARecords) = 0;
  // Calls AVisit for each record that AFilter selects, oldest first (by time received,
  // then by Id). With a Limit, the newest Limit of them, still oldest first.
  virtual void Find(const TRecordFilter& AFilter,
                    const std::function<void(const TStoredRecord&)>& AVisit) = 0;
  // Deletes at most AMaxRows of the oldest records received before AReceivedBeforeMs, in
  // one transaction; answers how many it deleted.
  virtual std::int64_t DeleteOlderThan(std::int64_t AReceivedBeforeMs, int AMaxRows) = 0;
  // The schema version the database holds.
  virtual int SchemaVersion() = 0;
};

// Whether ATarget names a PostgreSQL database rather than an SQLite file.
bool IsPostgresTarget(const std::string& ATarget);

// Opens the database ATarget names. Raises EStoreError when it cannot be opened, is not a
// record database (Read), or holds a newer schema.
std::unique_ptr<TLogDatabase> OpenLogDatabase(const std::string& ATarget, TOpenMode AMode);

}  // namespace tstore
