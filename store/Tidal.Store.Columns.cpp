/*
 * Builds the SQL that both back ends share from one table of columns and one of indexes. Each
 * entry carries the schema version that added it, and comparing that with a given version decides
 * what is written. A back end supplies only its type names, which are looked up by TSqlType.
 */
#include "store/internal/Tidal.Store.Columns.h"

namespace tstore::store_detail {

namespace {

std::string TypeOf(const TSqlTypeNames& ATypes, TSqlType AType) {
  return std::string(ATypes[static_cast<std::size_t>(AType)]);
}

// The indexes of the record table added after version AAfter, a statement a line.
std::string IndexSql(int AAfter) {
  std::string Sql;
  for (const TIndex& I : kIndexes)
    if (I.Since > AAfter) Sql.append(I.Sql).append(";\n");
  return Sql;
}

}  // namespace

std::string ColumnNames(bool AWithKey, int AVersion) {
  std::string Names;
  for (const TColumn& C : kColumns) {
    if (C.Type == TSqlType::Key && !AWithKey) continue;
    if (!Names.empty()) Names += ", ";
    // A column the database lacks still takes its place as NULL, so that column positions are the
    // same for every version.
    Names += C.Since > AVersion ? "NULL" : C.Name;
  }
  return Names;
}

std::string SchemaSql(const TSqlTypeNames& ATypes) {
  std::string Sql = "\nCREATE TABLE tidal_schema (version " + TypeOf(ATypes, TSqlType::Int32) +
                    " NOT NULL, database_id " + TypeOf(ATypes, TSqlType::Text) + ");\n";
  Sql += "CREATE TABLE log_records (\n";
  for (std::size_t I = 0; I < kColumnCount; ++I) {
    const TColumn& C = kColumns[I];
    Sql += "  " + std::string(C.Name) + " " + TypeOf(ATypes, C.Type) + (C.NotNull ? " NOT NULL" : "");
    Sql += I + 1 < kColumnCount ? ",\n" : "\n";
  }
  return Sql + ");\n" + IndexSql(0);
}

std::string MigrationSql(const TSqlTypeNames& ATypes, int AFrom) {
  std::string Sql;
  // Added without NOT NULL, since the rows already there hold no value for a new column. The
  // indexes follow last because they may name these columns.
  for (const TColumn& C : kColumns)
    if (C.Since > AFrom)
      Sql +=
          "ALTER TABLE log_records ADD COLUMN " + std::string(C.Name) + " " + TypeOf(ATypes, C.Type) + ";\n";
  if (AFrom < 2)
    Sql += "ALTER TABLE tidal_schema ADD COLUMN database_id " + TypeOf(ATypes, TSqlType::Text) + ";\n";
  return Sql + IndexSql(AFrom);
}

}  // namespace tstore::store_detail
