#include "data/snapshot_store.h"

#include <unordered_map>

#include <fmt/format.h>

#include "data/sqlite.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// Databases written by earlier versions of the program carry exactly these
// definitions; they must keep opening unchanged, so the text is frozen. The
// index repeats the key's prefix; it is kept because those databases have it.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS file_snapshots (
    profile_id TEXT NOT NULL,
    target_index INTEGER NOT NULL DEFAULT 0,
    side TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    size INTEGER DEFAULT 0,
    mtime REAL DEFAULT 0,
    checksum TEXT DEFAULT '',
    is_directory INTEGER DEFAULT 0,
    PRIMARY KEY (profile_id, target_index, side, relative_path)
);
CREATE INDEX IF NOT EXISTS idx_snap_profile ON file_snapshots(profile_id, target_index, side);
)sql";

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("data.snapshot_store");
    return instance;
}

void check_side(std::string_view side) {
    if (side != "source" && side != "target") {
        throw InvalidArgumentError(fmt::format("snapshot side must be 'source' or 'target': '{}'", side));
    }
}

}  // namespace

SnapshotStore::SnapshotStore(std::optional<std::string> db_path)
    : db_path_(db_path ? std::move(*db_path) : sqlite::default_database_path()) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);
    db.exec(SCHEMA);
    tx.commit();
}

void SnapshotStore::save_snapshot(const std::string& profile_id, int target_index, std::string_view side,
                                  const std::vector<SnapshotEntry>& entries) {
    check_side(side);
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);

    // Most saves differ from the stored snapshot in a few rows only (a run
    // touches a small part of a large tree), and rewriting every row costs far
    // more than reading them. So the stored rows are compared with the new
    // ones and only the differences are written: the table ends up exactly as
    // a delete-all-then-insert would leave it.
    struct Stored {
        std::int64_t size;
        double mtime;
        std::string checksum;
        bool is_directory;
        bool kept = false;
    };
    std::unordered_map<std::string, Stored> stored;
    {
        Statement query = db.prepare(
            "SELECT relative_path, size, mtime, checksum, is_directory FROM file_snapshots "
            "WHERE profile_id = ? AND target_index = ? AND side = ?");
        query.bind_all(profile_id, target_index, side);
        while (query.step()) {
            stored.insert_or_assign(query.column_text(0), Stored{query.column_int64(1), query.column_double(2),
                                                                 query.column_text(3), query.column_int64(4) != 0});
        }
    }

    // One statement for every row, keys bound once: a tree of several hundred
    // thousand files is saved in well under a second this way.
    Statement insert = db.prepare(
        "INSERT OR REPLACE INTO file_snapshots (profile_id, target_index, side, relative_path, size, mtime, "
        "checksum, is_directory) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind_all(profile_id, target_index, side);
    for (const SnapshotEntry& entry : entries) {
        if (auto it = stored.find(entry.relative_path); it != stored.end()) {
            Stored& old = it->second;
            const bool same = old.size == entry.size && old.mtime == entry.mtime && old.checksum == entry.checksum &&
                              old.is_directory == entry.is_directory;
            old.kept = true;
            if (same) {
                continue;
            }
        }
        insert.bind(4, entry.relative_path)
            .bind(5, entry.size)
            .bind(6, entry.mtime)
            .bind(7, entry.checksum)
            .bind(8, entry.is_directory ? 1 : 0)
            .run();
    }
    Statement remove = db.prepare(
        "DELETE FROM file_snapshots WHERE profile_id = ? AND target_index = ? AND side = ? AND relative_path = ?");
    remove.bind_all(profile_id, target_index, side);
    for (const auto& [path, old] : stored) {
        if (!old.kept) {
            remove.bind(4, path).run();
        }
    }
    tx.commit();
    logger()->debug("스냅샷 저장: {}/{} ({}개)", profile_id, side, entries.size());
}

Snapshot SnapshotStore::load_snapshot(const std::string& profile_id, int target_index, std::string_view side) {
    check_side(side);
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Read);
    Statement query = db.prepare(
        "SELECT relative_path, size, mtime, checksum, is_directory FROM file_snapshots "
        "WHERE profile_id = ? AND target_index = ? AND side = ?");
    query.bind_all(profile_id, target_index, side);
    Snapshot snapshot;
    while (query.step()) {
        SnapshotEntry entry{query.column_text(0), query.column_int64(1), query.column_double(2),
                            query.column_text(3), query.column_int64(4) != 0};
        std::string key = entry.relative_path;
        snapshot.insert_or_assign(std::move(key), std::move(entry));
    }
    tx.commit();
    return snapshot;
}

bool SnapshotStore::has_snapshot(const std::string& profile_id, int target_index) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Read);
    Statement query =
        db.prepare("SELECT 1 FROM file_snapshots WHERE profile_id = ? AND target_index = ? LIMIT 1");
    query.bind_all(profile_id, target_index);
    const bool found = query.step();
    query.reset();
    tx.commit();
    return found;
}

void SnapshotStore::delete_snapshot(const std::string& profile_id) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);
    db.prepare("DELETE FROM file_snapshots WHERE profile_id = ?").bind_all(profile_id).run();
    tx.commit();
}

std::vector<SnapshotEntry> SnapshotStore::files_to_snapshot(const FileScan& scan) {
    std::vector<SnapshotEntry> entries;
    entries.reserve(scan.size());
    for (const FileInfo& file : scan.files()) {
        std::string key = FileScan::key_of(file);
        // A file whose key came again later in the scan was replaced by that
        // one in the index; only the indexed record counts.
        if (scan.find(key) != &file) {
            continue;
        }
        entries.push_back({std::move(key), file.size, file.modified_time, "", file.is_directory});
    }
    return entries;
}

}  // namespace tw
