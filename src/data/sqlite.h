#pragma once

// A thin RAII layer over the SQLite C API for the stores that share
// tarnwick.db: a connection, a prepared statement with bound parameters and a
// transaction guard. Values only ever reach SQL through bound parameters.
//
// Every failure throws IoError carrying SQLite's own message ("database is
// locked", "UNIQUE constraint failed: ..."), so the retry rules can match it.
// Objects of these classes are not thread-safe; each call site opens its own
// connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json_io.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tw::sqlite {

// tarnwick.db in the per-user data folder, creating that folder when it is
// missing (throws the OS error when it cannot).
std::string default_database_path();

class Statement;

class Connection {
public:
    // Opens (creating when missing) the database at `path` and applies the
    // store settings: write-ahead log, a 5000 ms busy timeout so that writers
    // wait for each other instead of failing, synchronous NORMAL. A failure
    // to apply a setting is ignored; a failure to open throws.
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs SQL text that takes no parameters (schema, pragmas, BEGIN...).
    void exec(const char* sql);
    Statement prepare(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const noexcept;

    sqlite3* handle() const noexcept { return db_; }
    // Throws IoError with the connection's current error message.
    [[noreturn]] void fail() const;

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement. Parameters are numbered from 1 as in SQL ("?").
class Statement {
public:
    Statement(Connection& connection, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Text is bound byte for byte: any bytes, UTF-8 or not, read back equal.
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::nullopt_t);
    Statement& bind(int index, const std::optional<std::string>& value);

    // Binds the arguments to parameters 1, 2, 3...
    template <typename... Args>
    Statement& bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Advances; true when a row is available, false when done. The extended
    // result code of a failure is kept in last_error_code().
    bool step();
    // Steps to the end, ignoring any rows, and resets for the next run.
    void run();
    // Makes the statement ready to run again; bindings are kept until rebound.
    // A failed step() resets by itself.
    void reset() noexcept;

    int column_count() const noexcept;
    bool column_is_null(int column) const noexcept;
    std::int64_t column_int64(int column) const noexcept;
    double column_double(int column) const noexcept;
    std::string column_text(int column) const;
    // The same bytes without a copy; valid until the next step or reset.
    std::string_view column_view(int column) const noexcept;
    // The current row as {column name: value}: NULL → null, INTEGER →
    // integer, REAL → double, TEXT and BLOB → string (bytes as stored).
    ordered_json row_json() const;

    int last_error_code() const noexcept { return last_error_; }

private:
    Connection* connection_;
    sqlite3_stmt* stmt_ = nullptr;
    int last_error_ = 0;
};

// True when `code` (an extended result code) is a PRIMARY KEY conflict.
bool is_primary_key_conflict(int code) noexcept;

// A transaction rolled back unless commit() ran. Writers take the write lock
// up front (BEGIN IMMEDIATE): a transaction that reads first and upgrades later
// can fail at once with "database is locked" in WAL mode when another writer
// committed meanwhile, whatever the busy timeout.
class Transaction {
public:
    enum class Mode { Read, Write };
    Transaction(Connection& connection, Mode mode);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    Connection& connection_;
    bool open_ = false;
};

}  // namespace tw::sqlite
