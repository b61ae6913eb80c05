#include "store/Tidal.Store.Database.h"

#include "store/internal/Tidal.Store.Backends.h"

namespace tstore {

bool IsPostgresTarget(const std::string& ATarget) {
  return ATarget.starts_with("postgresql://") || ATarget.starts_with("postgres://");
}

namespace store_detail {

void TBackend::OpenSchema(TOpenMode AMode, const std::string& ANoRecords) {
  TTransaction Transaction(*this);
  int Version = ReadVersion();
  if (Version == 0 && AMode == TOpenMode::Read) throw EStoreError(ANoRecords);
  if (Version == 0) {
    CreateSchema();
    Version = kSchemaVersion;
  }
  if (Version > kSchemaVersion)
    throw EStoreError("The database has schema version " + std::to_string(Version) +
                      ", newer than this program's " + std::to_string(kSchemaVersion));
  Transaction.Commit();
  FVersion = Version;
}

}  // namespace store_detail

std::unique_ptr<TLogDatabase> OpenLogDatabase(const std::string& ATarget, TOpenMode AMode) {
  if (ATarget.empty()) throw EStoreError("No database given");
  return IsPostgresTarget(ATarget) ? store_detail::OpenPostgresDatabase(ATarget, AMode)
                                   : store_detail::OpenSqliteDatabase(ATarget, AMode);
}

}  // namespace tstore
