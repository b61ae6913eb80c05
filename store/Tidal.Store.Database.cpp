#include "store/Tidal.Store.Database.h"

#include "store/internal/Tidal.Store.Backends.h"

namespace tstore {

bool IsPostgresTarget(const std::string& ATarget) {
  return ATarget.starts_with("postgresql://") || ATarget.starts_with("postgres://");
}

std::unique_ptr<TLogDatabase> OpenLogDatabase(const std::string& ATarget, TOpenMode AMode) {
  if (ATarget.empty()) throw EStoreError("No database given");
  return IsPostgresTarget(ATarget) ? store_detail::OpenPostgresDatabase(ATarget, AMode)
                                   : store_detail::OpenSqliteDatabase(ATarget, AMode);
}

}  // namespace tstore
