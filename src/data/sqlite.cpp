#include "data/sqlite.h"

#include <filesystem>
#include <limits>
#include <utility>

#include <sqlite3.h>

#include "platform/platform.h"
#include "utils/errors.h"

namespace tw::sqlite {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

[[noreturn]] void throw_code(int code) {
    throw IoError(sqlite3_errstr(code));
}

}  // namespace

std::string default_database_path() {
    namespace fs = std::filesystem;
    const fs::path dir(platform::app_data_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        throw_errno(ec.value(), dir.string());
    }
    return (dir / "tarnwick.db").string();
}

// --- Connection ---

Connection::Connection(const std::string& path) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw IoError(message + ": '" + path + "'");
    }
    sqlite3_extended_result_codes(db_, 1);
    // The timeout first, so that switching the journal mode also waits for a
    // writer instead of failing. Another connection may be switching the same
    // file at this moment; the mode is stored in the file, so a failure here
    // only means someone else did it.
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // A snapshot of a large tree is read whole on every save; through a memory
    // map that is page-cache reads instead of one pread per 4 KiB page, and a
    // bigger page cache keeps the index pages a save rewrites. Not larger:
    // a save of a large tree fills whatever cache there is, and the pages
    // beyond it go to the write-ahead log as they would at commit.
    sqlite3_exec(db_, "PRAGMA mmap_size=268435456", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA cache_size=-4096", nullptr, nullptr, nullptr);
}

Connection::~Connection() {
    // Statements are RAII too and die before the connection in every scope,
    // so the plain close succeeds.
    sqlite3_close(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void Connection::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail();
    }
}

Statement Connection::prepare(std::string_view sql) {
    return Statement(*this, sql);
}

std::int64_t Connection::changes() const noexcept {
    return sqlite3_changes64(db_);
}

void Connection::fail() const {
    throw IoError(sqlite3_errmsg(db_));
}

// --- Statement ---

Statement::Statement(Connection& connection, std::string_view sql) : connection_(&connection) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw_code(SQLITE_TOOBIG);
    }
    if (sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_,
                           nullptr) != SQLITE_OK) {
        connection.fail();
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      last_error_(other.last_error_) {}

Statement& Statement::bind(int index, std::string_view value) {
    // sqlite3_bind_text64 stores the bytes as given; it never checks or
    // converts the encoding, so non-UTF-8 file names survive unchanged.
    // An empty view may have a null data pointer, which SQLite would store as
    // NULL, hence the "" for that case.
    const char* data = value.empty() ? "" : value.data();
    if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        connection_->fail();
    }
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
        connection_->fail();
    }
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) {
        connection_->fail();
    }
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
        connection_->fail();
    }
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind(index, std::nullopt);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    last_error_ = sqlite3_extended_errcode(connection_->handle());
    std::string message = sqlite3_errmsg(connection_->handle());
    sqlite3_reset(stmt_);
    throw IoError(message);
}

void Statement::run() {
    while (step()) {
    }
    sqlite3_reset(stmt_);
}

void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
}

int Statement::column_count() const noexcept {
    return sqlite3_column_count(stmt_);
}

bool Statement::column_is_null(int column) const noexcept {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const noexcept {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const noexcept {
    return sqlite3_column_double(stmt_, column);
}

std::string Statement::column_text(int column) const {
    // Text pointer first, then the byte count: that order keeps SQLite from
    // converting the value between the two calls.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
}

std::string_view Statement::column_view(int column) const noexcept {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(size));
}

ordered_json Statement::row_json() const {
    ordered_json row = ordered_json::object();
    const int count = column_count();
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_NULL:
                row[name] = nullptr;
                break;
            case SQLITE_INTEGER:
                row[name] = column_int64(i);
                break;
            case SQLITE_FLOAT:
                row[name] = column_double(i);
                break;
            default:
                row[name] = column_text(i);
                break;
        }
    }
    return row;
}

bool is_primary_key_conflict(int code) noexcept {
    return code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// --- Transaction ---

Transaction::Transaction(Connection& connection, Mode mode) : connection_(connection) {
    connection_.exec(mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN");
    open_ = true;
}

Transaction::~Transaction() {
    if (open_) {
        // Nothing to do about a failed rollback here: closing the connection
        // discards the transaction anyway.
        sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    connection_.exec("COMMIT");
    open_ = false;
}

}  // namespace tw::sqlite
