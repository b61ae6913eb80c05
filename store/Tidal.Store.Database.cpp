/*
 * Chooses the back end for a target and holds the logic that both back ends inherit: opening the
 * schema and storing numbered records once. OpenSchema settles the version and the database id
 * that later calls rely on, so it has to run first. Append inserts without looking first and lets
 * the unique index tell whether a number is taken; only then is the stored hash read to tell a
 * duplicate from a conflict.
 */
#include "store/Tidal.Store.Database.h"

#include <random>

#include "foundation/Tarnix.SysUtils.h"
#include "store/internal/Tidal.Store.Backends.h"

namespace tstore {

bool IsPostgresTarget(const std::string& ATarget) {
  return ATarget.starts_with("postgresql://") || ATarget.starts_with("postgres://");
}

namespace store_detail {

namespace {

// 128 random bits as 32 lowercase hex digits.
std::string NewDatabaseId() {
  std::random_device Random;
  tx::TBytes Bytes(16);
  for (std::uint8_t& B : Bytes) B = static_cast<std::uint8_t>(Random());
  return tx::txToHexString(Bytes);
}

// Reads both optionals unchecked, so ARecord must have a sender and a number.
std::string ConflictReason(const TStoredRecord& ARecord) {
  return "Conflict: sequence number " + std::to_string(*ARecord.Record.Sequence) + " of sender \"" +
         *ARecord.Record.SenderId + "\" is stored already with another payload";
}

}  // namespace

// --- Opening and migrating ------------------------------------------------------------------

void TBackend::OpenSchema(TOpenMode AMode, const std::string& ANoRecords) {
  // The version is read inside the transaction: on PostgreSQL, ReadVersion takes a lock that lasts
  // until the transaction ends, so two stores cannot both find the schema missing and create it.
  TTransaction Transaction(*this);
  int Version = ReadVersion();
  if (Version == 0 && AMode == TOpenMode::Read) throw EStoreError(ANoRecords);
  if (Version > kSchemaVersion)
    throw EStoreError("The database has schema version " + std::to_string(Version) +
                      ", newer than this program's " + std::to_string(kSchemaVersion));
  if (Version == 0) {
    CreateSchema();
    Version = kSchemaVersion;
  } else if (Version < kSchemaVersion && AMode == TOpenMode::Write) {
    Migrate(Version);
    Version = kSchemaVersion;
  }
  // Version 1 has no database_id column, so the query would fail there. After a migration Version
  // is already 2 and the new id is read back.
  std::string Id = Version >= 2 ? ReadDatabaseId() : std::string();
  Transaction.Commit();
  // Set only after the commit, so that they never describe a schema that was not kept.
  FVersion = Version;
  FDatabaseId = std::move(Id);
}

void TBackend::CreateSchema() {
  RunScript(SchemaSql(TypeNames()) + TextIndexSql());
  const TSqlValue Values[] = {std::int64_t{kSchemaVersion}, NewDatabaseId()};
  Run("INSERT INTO tidal_schema (version, database_id) VALUES (" + Placeholder(1) + ", " + Placeholder(2) +
          ")",
      Values);
}

void TBackend::Migrate(int AFrom) {
  RunScript(MigrationSql(TypeNames(), AFrom));
  const TSqlValue Values[] = {std::int64_t{kSchemaVersion}, NewDatabaseId()};
  // coalesce keeps an id the database already has; coming from version 1 the column is new and
  // null, so the fresh id is taken.
  Run("UPDATE tidal_schema SET version = " + Placeholder(1) + ", database_id = coalesce(database_id, " +
          Placeholder(2) + ")",
      Values);
}

std::string TBackend::ReadDatabaseId() {
  std::string Id;
  Run("SELECT database_id FROM tidal_schema", {}, [&](const TRowView& ARow) {
    if (!ARow.IsNull(0)) Id = ARow.Text(0);
  });
  return Id;
}

// --- Storing numbered records once ------------------------------------------------------------

TAppendCounts TBackend::Append(std::span<TStoredRecord> ARecords) {
  TAppendCounts Counts;
  try {
    TTransaction Transaction(*this);
    for (TStoredRecord& R : ARecords) AppendOne(R, Counts);
    Transaction.Commit();
  } catch (...) {
    // Some records may already carry ids of rows that this transaction will not keep, so all are
    // reset before the error goes on.
    for (TStoredRecord& R : ARecords) R.Id = 0;
    throw;
  }
  return Counts;
}

std::int64_t TBackend::InsertUnnumbered(const TStoredRecord& ARecord) {
  const std::optional<std::int64_t> Id = Insert(ARecord);
  // Insert answers nothing when a number is taken, which cannot apply to a record without one.
  if (!Id) throw EStoreError("The database took a record without a sequence number for a stored one");
  return *Id;
}

void TBackend::AppendOne(TStoredRecord& ARecord, TAppendCounts& ACounts) {
  if (!ARecord.Numbered()) {
    ARecord.Id = InsertUnnumbered(ARecord);
    return;
  }
  if (const std::optional<std::int64_t> Id = Insert(ARecord)) {
    ARecord.Id = *Id;
    return;
  }
  const auto [StoredId, StoredHash] = StoredNumber(ARecord);
  if (StoredHash == ARecord.PayloadHash) {
    ARecord.Id = StoredId;
    ++ACounts.Duplicates;
    return;
  }
  // Kept without its number, which the stored record holds; the sender's id stays, for check.
  TStoredRecord Conflict = KeptRaw(ARecord, ConflictReason(ARecord));
  // With the number still set, the second insert would meet the same index entry and be turned
  // away again. ConflictReason has read it from ARecord by now.
  Conflict.Record.Sequence.reset();
  ARecord.Id = InsertUnnumbered(Conflict);
  ++ACounts.Conflicts;
}

std::pair<std::int64_t, std::optional<std::uint64_t>> TBackend::StoredNumber(const TStoredRecord& ARecord) {
  const TSqlValue Values[] = {*ARecord.Record.SenderId, static_cast<std::int64_t>(*ARecord.Record.Sequence)};
  // Stays at id 0 without a hash if no row matches. The hash is stored as a signed 64-bit integer
  // and cast back, which keeps its bits.
  std::pair<std::int64_t, std::optional<std::uint64_t>> Stored{0, std::nullopt};
  Run("SELECT id, payload_hash FROM log_records WHERE sender_id = " + Placeholder(1) +
          " AND sequence = " + Placeholder(2),
      Values, [&](const TRowView& ARow) {
        Stored.first = ARow.Int64(0);
        if (!ARow.IsNull(1)) Stored.second = static_cast<std::uint64_t>(ARow.Int64(1));
      });
  return Stored;
}

}  // namespace store_detail

std::unique_ptr<TLogDatabase> OpenLogDatabase(const std::string& ATarget, TOpenMode AMode) {
  // Without this check an empty target would go to SQLite as a file path.
  if (ATarget.empty()) throw EStoreError("No database given");
  return IsPostgresTarget(ATarget) ? store_detail::OpenPostgresDatabase(ATarget, AMode)
                                   : store_detail::OpenSqliteDatabase(ATarget, AMode);
}

}  // namespace tstore
