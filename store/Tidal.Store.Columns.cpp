#include "store/internal/Tidal.Store.Columns.h"

namespace tstore::store_detail {

std::string ColumnNames(bool AWithKey) {
  std::string Names;
  for (const TColumn& C : kColumns) {
    if (C.Type == TSqlType::Key && !AWithKey) continue;
    if (!Names.empty()) Names += ", ";
    Names += C.Name;
  }
  return Names;
}

std::string SchemaSql(const TSqlTypeNames& ATypes) {
  const auto TypeOf = [&](TSqlType AType) { return std::string(ATypes[static_cast<std::size_t>(AType)]); };
  std::string Sql = "\nCREATE TABLE tidal_schema (version " + TypeOf(TSqlType::Int32) + " NOT NULL);\n";
  Sql += "CREATE TABLE log_records (\n";
  for (std::size_t I = 0; I < kColumnCount; ++I) {
    const TColumn& C = kColumns[I];
    Sql += "  " + std::string(C.Name) + " " + TypeOf(C.Type) + (C.NotNull ? " NOT NULL" : "");
    Sql += I + 1 < kColumnCount ? ",\n" : "\n";
  }
  return Sql +
         ");\n"
         "CREATE INDEX log_records_received ON log_records (received_ms);\n"
         "CREATE INDEX log_records_app ON log_records (app_name, received_ms);\n"
         "CREATE INDEX log_records_class ON log_records (log_class, received_ms);\n"
         "CREATE INDEX log_records_level ON log_records (level, received_ms);\n";
}

}  // namespace tstore::store_detail
