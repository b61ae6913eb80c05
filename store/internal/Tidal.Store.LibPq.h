// PostgreSQL's client library, loaded at run time the first time a PostgreSQL target is
// opened, so that txtool (and every SQLite user of the store) does not load libpq and the
// dozen libraries it pulls in (TLS, Kerberos, LDAP) at each start.
//
// Threads: LibPq() may be called from any thread; the first call loads the library.
#pragma once

#include <libpq-fe.h>

namespace tstore::store_detail {

// The file loaded: the soname of Debian's libpq5.
inline constexpr const char* kLibPqFileName = "libpq.so.5";

// The entry points the PostgreSQL back end uses, named as the library names them.
struct TLibPq {
  decltype(&::PQconnectdb) PQconnectdb;
  decltype(&::PQstatus) PQstatus;
  decltype(&::PQerrorMessage) PQerrorMessage;
  decltype(&::PQfinish) PQfinish;
  decltype(&::PQexec) PQexec;
  decltype(&::PQexecParams) PQexecParams;
  decltype(&::PQprepare) PQprepare;
  decltype(&::PQexecPrepared) PQexecPrepared;
  decltype(&::PQsendQueryParams) PQsendQueryParams;
  decltype(&::PQsetSingleRowMode) PQsetSingleRowMode;
  decltype(&::PQgetResult) PQgetResult;
  decltype(&::PQresultStatus) PQresultStatus;
  decltype(&::PQresStatus) PQresStatus;
  decltype(&::PQresultErrorMessage) PQresultErrorMessage;
  decltype(&::PQclear) PQclear;
  decltype(&::PQntuples) PQntuples;
  decltype(&::PQgetvalue) PQgetvalue;
  decltype(&::PQgetlength) PQgetlength;
  decltype(&::PQgetisnull) PQgetisnull;
  decltype(&::PQcmdTuples) PQcmdTuples;
};

// The bound library. Raises EStoreError, naming the file and the Debian package, when it
// cannot be loaded or lacks an entry point (then again on every call).
const TLibPq& LibPq();

}  // namespace tstore::store_detail
