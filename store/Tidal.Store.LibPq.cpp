/*
 * Loads the PostgreSQL client library at run time and hands out its functions as a table of
 * pointers, so that the program needs the library only when a PostgreSQL target is used. Load
 * opens it and binds each entry point by name; LibPq keeps the outcome and raises it as an error
 * if anything was missing.
 */
#include "store/internal/Tidal.Store.LibPq.h"

#include <memory>
#include <string>

#include "platform/DynamicLibrary.h"
#include "store/Tidal.Store.Database.h"

namespace tstore::store_detail {

namespace {

struct TLoaded {
  // Kept beside the pointers because they are valid only while the library stays loaded.
  plat::TDynamicLibrary Library;
  TLibPq Api{};
  std::string Error;  // why it could not be loaded; empty when it was
};

template <class T>
bool Bind(const plat::TDynamicLibrary& ALibrary, const char* AName, T& AEntry, std::string& AError) {
  AEntry = reinterpret_cast<T>(ALibrary.Symbol(AName));
  // Only the first missing entry point is reported; binding goes on after it.
  if (!AEntry && AError.empty()) AError = std::string("no entry point ") + AName + " in " + kLibPqFileName;
  return AEntry != nullptr;
}

TLoaded Load() {
  TLoaded L;
  L.Library = plat::TDynamicLibrary::Load(kLibPqFileName);
  if (!L.Library.Loaded()) {
    L.Error = plat::TDynamicLibrary::LastError();
    return L;
  }
#define TIDAL_BIND(Name) Bind(L.Library, #Name, L.Api.Name, L.Error)
  TIDAL_BIND(PQconnectdb), TIDAL_BIND(PQstatus), TIDAL_BIND(PQerrorMessage), TIDAL_BIND(PQfinish),
      TIDAL_BIND(PQexec), TIDAL_BIND(PQexecParams), TIDAL_BIND(PQprepare), TIDAL_BIND(PQexecPrepared),
      TIDAL_BIND(PQsendQueryParams), TIDAL_BIND(PQsetSingleRowMode), TIDAL_BIND(PQgetResult),
      TIDAL_BIND(PQresultStatus), TIDAL_BIND(PQresStatus), TIDAL_BIND(PQresultErrorMessage),
      TIDAL_BIND(PQclear), TIDAL_BIND(PQntuples), TIDAL_BIND(PQgetvalue), TIDAL_BIND(PQgetlength),
      TIDAL_BIND(PQgetisnull), TIDAL_BIND(PQcmdTuples);
#undef TIDAL_BIND
  return L;
}

}  // namespace

const TLibPq& LibPq() {
  // Loaded once, on the first call, even with several threads. A failure is kept too, so later
  // calls raise the same error without trying again.
  static const TLoaded Loaded = Load();
  if (!Loaded.Error.empty())
    throw EStoreError("PostgreSQL targets need the client library " + std::string(kLibPqFileName) +
                      " (Debian package libpq5): " + Loaded.Error);
  return Loaded.Api;
}

}  // namespace tstore::store_detail
