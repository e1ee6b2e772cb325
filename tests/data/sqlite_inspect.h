#pragma once

// Reading a store's database behind its back, for the history and snapshot
// tests: the schema as SQLite reports it, row counts, integrity.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "data/sqlite.h"

namespace tw::test {

// One row of PRAGMA table_info.
struct ColumnDef {
    std::string name;
    std::string type;
    bool not_null = false;
    std::optional<std::string> default_value;  // as SQL text: "0", "'manual'"
    int pk = 0;                                 // position in the primary key, 0 when not part of it
    bool operator==(const ColumnDef&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ColumnDef& c) {
    return out << c.name << ' ' << c.type << (c.not_null ? " NOT NULL" : "") << " DEFAULT "
               << c.default_value.value_or("<none>") << " pk=" << c.pk;
}

inline std::vector<ColumnDef> table_columns(const std::string& db_path, const std::string& table) {
    sqlite::Connection db(db_path);
    auto query = db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
    query.bind_all(table);
    std::vector<ColumnDef> columns;
    while (query.step()) {
        columns.push_back({query.column_text(0), query.column_text(1), query.column_int64(2) != 0,
                           query.column_is_null(3) ? std::nullopt : std::optional(query.column_text(3)),
                           static_cast<int>(query.column_int64(4))});
    }
    return columns;
}

// Columns of a named index, in key order.
inline std::vector<std::string> index_columns(const std::string& db_path, const std::string& index) {
    sqlite::Connection db(db_path);
    auto query = db.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    query.bind_all(index);
    std::vector<std::string> columns;
    while (query.step()) {
        columns.push_back(query.column_text(0));
    }
    return columns;
}

// Explicitly created indexes of a table (not the ones SQLite makes for keys).
inline std::vector<std::string> index_names(const std::string& db_path, const std::string& table) {
    sqlite::Connection db(db_path);
    auto query = db.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL ORDER BY name");
    query.bind_all(table);
    std::vector<std::string> names;
    while (query.step()) {
        names.push_back(query.column_text(0));
    }
    return names;
}

// The single integer a query returns, e.g. a COUNT(*).
template <typename... Args>
std::int64_t query_int(const std::string& db_path, const std::string& sql, const Args&... args) {
    sqlite::Connection db(db_path);
    auto query = db.prepare(sql);
    query.bind_all(args...);
    return query.step() ? query.column_int64(0) : -1;
}

inline std::string query_text(const std::string& db_path, const std::string& sql) {
    sqlite::Connection db(db_path);
    auto query = db.prepare(sql);
    std::string text;
    while (query.step()) {
        text += query.column_text(0) + "\n";
    }
    return text;
}

inline void exec_sql(const std::string& db_path, const char* sql) {
    sqlite::Connection db(db_path);
    db.exec(sql);
}

// Values that would break SQL built from text, and bytes that are not UTF-8.
inline std::vector<std::string> hostile_texts() {
    return {
        "it's \"quoted\"",
        "'; DROP TABLE executions; --",
        "x'); DELETE FROM file_snapshots; --",
        "한글/사진 폴더/문서.txt",
        std::string("bad\xff\xfe name\x80.bin"),
        "",
    };
}

}  // namespace tw::test
