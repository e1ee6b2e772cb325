/*
 * Keeps, in the SQLite tables file_snapshots and snapshot_pairs, the last known size, mtime,
 * checksum and directory flag of every path on the source and target side of each profile's
 * target, plus an identity string per target. Each public method opens its own Connection and,
 * except pair_identity and count_rows, works inside one Transaction that it commits before
 * returning. Whole-side saves go through save_rows, which merges the sorted input against the
 * stored rows and writes only the differences. Partial saves go through update_rows, which applies
 * upserts and removals in key order. Reads return a map, a compact SnapshotIndex, callbacks in key
 * order, a merged walk of both sides, or point lookups.
 */
#include "data/snapshot_store.h"

#include <algorithm>
#include <chrono>
#include <tuple>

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

// Which target a stored pair belongs to (its kind and location): a target
// moved to another path or server must not inherit the old one's rows. A
// table of its own, so the frozen one above keeps opening as it is.
constexpr const char* PAIR_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS snapshot_pairs (
    profile_id TEXT NOT NULL,
    target_index INTEGER NOT NULL,
    identity TEXT NOT NULL,
    PRIMARY KEY (profile_id, target_index)
);
)sql";

// Created on the first call only, as a function-local static, and shared by every later call.
std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("data.snapshot_store");
    return instance;
}

// Exact, case-sensitive match: "Source" or "" throws InvalidArgumentError before any connection is
// opened.
void check_side(std::string_view side) {
    if (side != "source" && side != "target") {
        throw InvalidArgumentError(fmt::format("snapshot side must be 'source' or 'target': '{}'", side));
    }
}

// Writes rows of one side (replacing rows of the same path) and deletes the
// given paths, inside the caller's transaction. One statement for every row,
// keys bound once: a tree of several hundred thousand files is saved in well
// under a second this way. `fields(item)` gives (path, size, mtime, checksum,
// is_directory) of each upsert.
template <typename Upserts, typename Fields, typename Removals>
void write_rows(Connection& db, const std::string& profile_id, int target_index, std::string_view side,
                const Upserts& upserts, Fields fields, const Removals& removals) {
    // Prepared once per call; only parameters 4 to 8 change per row, while the key prefix bound
    // below is reused for every run.
    Statement insert = db.prepare(
        "INSERT OR REPLACE INTO file_snapshots (profile_id, target_index, side, relative_path, size, mtime, "
        "checksum, is_directory) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind_all(profile_id, target_index, side);
    for (const auto& item : upserts) {
        // The tuple's fields become parameters 4 to 8; the directory flag is stored as 0 or 1.
        const auto [path, size, mtime, checksum, is_directory] = fields(item);
        insert.bind(4, path).bind(5, size).bind(6, mtime).bind(7, checksum).bind(8, is_directory ? 1 : 0).run();
    }
    // Deletions run after the upserts, so a path that is in both lists ends up absent.
    Statement remove = db.prepare(
        "DELETE FROM file_snapshots WHERE profile_id = ? AND target_index = ? AND side = ? AND relative_path = ?");
    remove.bind_all(profile_id, target_index, side);
    for (const auto& path : removals) {
        remove.bind(4, std::string_view(path)).run();
    }
}

}  // namespace

// Both schemas use IF NOT EXISTS, so opening an existing database leaves its tables and rows as
// they are.
SnapshotStore::SnapshotStore(std::optional<std::string> db_path)
    : db_path_(db_path ? std::move(*db_path) : sqlite::default_database_path()) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);
    db.exec(SCHEMA);
    db.exec(PAIR_SCHEMA);
    tx.commit();
}

// Returns nullopt when start_pair was never called for this profile and target, or when
// delete_snapshot has removed the pair.
std::optional<std::string> SnapshotStore::pair_identity(const std::string& profile_id, int target_index) {
    Connection db(db_path_);
    Statement query = db.prepare("SELECT identity FROM snapshot_pairs WHERE profile_id = ? AND target_index = ?");
    query.bind_all(profile_id, target_index);
    std::optional<std::string> identity;
    if (query.step()) {
        identity = query.column_text(0);
    }
    query.reset();
    return identity;
}

// With drop_rows, both sides' rows of this target are deleted in the same transaction that writes
// the new identity, so no reader sees the new identity next to the old rows.
void SnapshotStore::start_pair(const std::string& profile_id, int target_index, const std::string& identity,
                               bool drop_rows) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);
    if (drop_rows) {
        db.prepare("DELETE FROM file_snapshots WHERE profile_id = ? AND target_index = ?")
            .bind_all(profile_id, target_index)
            .run();
    }
    db.prepare("INSERT OR REPLACE INTO snapshot_pairs (profile_id, target_index, identity) VALUES (?, ?, ?)")
        .bind_all(profile_id, target_index, identity)
        .run();
    tx.commit();
}

// Converts the entries to Row and delegates to save_rows, so the side's stored rows end up equal
// to `entries`.
void SnapshotStore::save_snapshot(const std::string& profile_id, int target_index, std::string_view side,
                                  const std::vector<SnapshotEntry>& entries) {
    std::vector<Row> rows;
    rows.reserve(entries.size());
    for (const SnapshotEntry& e : entries) {
        rows.push_back(Row{e.relative_path, e.size, e.mtime, e.checksum, e.is_directory});
    }
    save_rows(profile_id, target_index, side, rows);
}

// Scan records carry no checksum, so every saved row gets an empty one; keys come from the scan's
// own keying.
void SnapshotStore::save_scan(const std::string& profile_id, int target_index, std::string_view side,
                              const FileScan& scan) {
    std::vector<Row> rows;
    rows.reserve(scan.size());
    scan.for_each_keyed([&](std::string_view key, const FileInfo& file) {
        rows.push_back(Row{key, file.size, file.modified_time, {}, file.is_directory});
    });
    save_rows(profile_id, target_index, side, rows);
}

// Sorts `rows` in place, so the caller's vector comes back reordered. For input a(size 1), b,
// a(size 2), the stable sort gives a1, a2, b; the loop then overwrites a1 with a2, leaving a(size
// 2) and b.
void SnapshotStore::save_rows(const std::string& profile_id, int target_index, std::string_view side,
                              std::vector<Row>& rows) {
    check_side(side);
    // A path given twice keeps its last entry, as it would in a map.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.relative_path < b.relative_path; });
    std::vector<Row> unique;
    unique.reserve(rows.size());
    for (const Row& row : rows) {
        if (!unique.empty() && unique.back().relative_path == row.relative_path) {
            unique.back() = row;
        } else {
            unique.push_back(row);
        }
    }

    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);

    // Most saves differ from the stored snapshot in a few rows only (a run
    // touches a small part of a large tree), and rewriting every row costs far
    // more than reading them. So the stored rows, read in key order, are merged
    // with the sorted new ones and only the differences are written: the table
    // ends up exactly as a delete-all-then-insert would leave it.
    std::vector<std::string> stale;
    // Points into `unique`, which no longer changes size from here on, so the pointers stay valid
    // until write_rows has used them.
    std::vector<const Row*> changed;
    {
        Statement query = db.prepare(
            "SELECT relative_path, size, mtime, checksum, is_directory FROM file_snapshots "
            "WHERE profile_id = ? AND target_index = ? AND side = ? ORDER BY relative_path");
        query.bind_all(profile_id, target_index, side);
        auto next = unique.begin();
        // Merge trace: stored {a, c, d}, new {b, c with another size, e}. Row a: b is not below a
        // and is not a, so a is stale. Row c: b is pushed as changed, then c differs and is
        // pushed. Row d: e is not d, so d is stale. Finally e is pushed. Writes b, c, e; deletes
        // a, d.
        while (query.step()) {
            const std::string_view path = query.column_view(0);
            // std::string ordering compares bytes like memcmp, which matches SQLite's default
            // BINARY collation on the TEXT column; the merge depends on both sides using the same
            // order.
            while (next != unique.end() && next->relative_path < path) {
                changed.push_back(&*next++);
            }
            // The stored path is not in the new set, or every new path has already been passed.
            if (next == unique.end() || next->relative_path != path) {
                stale.emplace_back(path);
                continue;
            }
            // mtime is compared as an exact double, so even the smallest difference rewrites the
            // row.
            const bool same = query.column_int64(1) == next->size && query.column_double(2) == next->mtime &&
                              query.column_view(3) == next->checksum &&
                              (query.column_int64(4) != 0) == next->is_directory;
            if (!same) {
                changed.push_back(&*next);
            }
            ++next;
        }
        // New paths sorting after the last stored path have no stored row, so every one of them is
        // inserted.
        for (; next != unique.end(); ++next) {
            changed.push_back(&*next);
        }
    }

    // `changed` is already in key order, so the upserts walk the key's index pages in order.
    write_rows(
        db, profile_id, target_index, side, changed,
        [](const Row* row) {
            return std::tuple{row->relative_path, row->size, row->mtime, row->checksum, row->is_directory};
        },
        stale);
    tx.commit();
    // Reports the size of the deduplicated set, not the number of rows actually written.
    logger()->debug("스냅샷 저장: {}/{} ({}개)", profile_id, side, unique.size());
}

// No ORDER BY: the map is filled in whatever order SQLite returns; the primary key already makes
// each path unique per side.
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

// Every path of the side goes into one contiguous text_ buffer; rows_ records each path's offset
// and length with its entry, and index_ maps a view of each path to its row number.
SnapshotIndex SnapshotStore::load_index(const std::string& profile_id, int target_index, std::string_view side) {
    check_side(side);
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Read);
    Statement query = db.prepare(
        "SELECT relative_path, size, mtime, is_directory FROM file_snapshots "
        "WHERE profile_id = ? AND target_index = ? AND side = ? ORDER BY relative_path");
    query.bind_all(profile_id, target_index, side);
    SnapshotIndex index;
    while (query.step()) {
        const std::string_view path = query.column_view(0);
        // The offset is text_'s size before this path is appended, so the row's path occupies
        // [offset, offset + length).
        index.rows_.push_back(SnapshotIndex::Row{
            index.text_.size(), path.size(),
            SnapshotIndex::Entry{query.column_int64(1), query.column_double(2), query.column_int64(3) != 0}});
        index.text_.insert(index.text_.end(), path.begin(), path.end());
    }
    tx.commit();
    // The views are taken only now that the text block no longer grows.
    index.index_.reserve(index.rows_.size());
    for (std::uint32_t i = 0; i < index.rows_.size(); ++i) {
        const SnapshotIndex::Row& row = index.rows_[i];
        index.index_.emplace(std::string_view(index.text_.data() + row.offset, row.length), i);
    }
    return index;
}

namespace {

// Column layout shared with entry_at: 0 path, 1 size, 2 mtime, 3 directory flag.
constexpr const char* SIDE_IN_ORDER =
    "SELECT relative_path, size, mtime, is_directory FROM file_snapshots "
    "WHERE profile_id = ? AND target_index = ? AND side = ? ORDER BY relative_path";

// Reads columns 1 to 3 only, so it fits any query with this layout, including the lookup in
// find_rows.
SnapshotIndex::Entry entry_at(const Statement& query) {
    return SnapshotIndex::Entry{query.column_int64(1), query.column_double(2), query.column_int64(3) != 0};
}

}  // namespace

// Streams one side in key order without collecting it; the path is read from the current result
// row, so fn should copy it if it needs it after returning.
void SnapshotStore::for_each_row(const std::string& profile_id, int target_index, std::string_view side,
                                 const std::function<void(std::string_view, const SnapshotIndex::Entry&)>& fn) const {
    check_side(side);
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Read);
    Statement query = db.prepare(SIDE_IN_ORDER);
    query.bind_all(profile_id, target_index, side);
    while (query.step()) {
        fn(query.column_view(0), entry_at(query));
    }
    tx.commit();
}

void SnapshotStore::for_each_pair_row(
    const std::string& profile_id, int target_index,
    const std::function<void(std::string_view, const SnapshotIndex::Entry*, const SnapshotIndex::Entry*)>& fn)
    const {
    // Two ordered cursors on one snapshot of the database, merged: ordering
    // both sides in one query would make SQLite sort them in a temporary
    // tree as large as the pair.
    Connection db(db_path_);
    // One read transaction for both statements, so the two cursors see the same state of the
    // database.
    Transaction tx(db, Transaction::Mode::Read);
    Statement source = db.prepare(SIDE_IN_ORDER);
    source.bind_all(profile_id, target_index, "source");
    Statement target = db.prepare(SIDE_IN_ORDER);
    target.bind_all(profile_id, target_index, "target");
    bool has_source = source.step();
    bool has_target = target.step();
    while (has_source || has_target) {
        const std::string_view s = has_source ? source.column_view(0) : std::string_view();
        const std::string_view t = has_target ? target.column_view(0) : std::string_view();
        // Negative when only source rows are left, positive when only target rows are left,
        // otherwise a byte-wise comparison. Example: source {a, c}, target {b, c} gives fn(a, src,
        // null), then fn(b, null, tgt), then fn(c, src, tgt).
        const int order = !has_target ? -1 : !has_source ? 1 : s.compare(t);
        if (order < 0) {
            const SnapshotIndex::Entry entry = entry_at(source);
            fn(s, &entry, nullptr);
            has_source = source.step();
        } else if (order > 0) {
            const SnapshotIndex::Entry entry = entry_at(target);
            fn(t, nullptr, &entry);
            has_target = target.step();
        } else {
            const SnapshotIndex::Entry source_entry = entry_at(source);
            const SnapshotIndex::Entry target_entry = entry_at(target);
            fn(s, &source_entry, &target_entry);
            has_source = source.step();
            has_target = target.step();
        }
    }
    tx.commit();
}

// The result is parallel to `paths`: one element per input, nullopt where no row exists; a path
// given twice is looked up twice.
std::vector<std::optional<SnapshotIndex::Entry>> SnapshotStore::find_rows(
    const std::string& profile_id, int target_index, std::string_view side,
    const std::vector<std::string_view>& paths) const {
    check_side(side);
    std::vector<std::optional<SnapshotIndex::Entry>> found;
    found.reserve(paths.size());
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Read);
    Statement query = db.prepare(
        "SELECT relative_path, size, mtime, is_directory FROM file_snapshots "
        "WHERE profile_id = ? AND target_index = ? AND side = ? AND relative_path = ?");
    query.bind_all(profile_id, target_index, side);
    for (const std::string_view path : paths) {
        query.bind(4, path);
        found.push_back(query.step() ? std::optional(entry_at(query)) : std::nullopt);
        // The reset lets the statement run again with the next path while keeping the three key
        // bindings.
        query.reset();
    }
    tx.commit();
    return found;
}

// Runs without a transaction; count(*) always yields one row, so the 0 fallback is reached only if
// no row is returned at all.
std::int64_t SnapshotStore::count_rows(const std::string& profile_id, int target_index, std::string_view side) const {
    check_side(side);
    Connection db(db_path_);
    Statement query =
        db.prepare("SELECT count(*) FROM file_snapshots WHERE profile_id = ? AND target_index = ? AND side = ?");
    query.bind_all(profile_id, target_index, side);
    const std::int64_t count = query.step() ? query.column_int64(0) : 0;
    query.reset();
    return count;
}

namespace {

// check_side runs before the empty check, so a bad side throws even when there is nothing to
// write.
template <typename Row, typename Fields>
void update_rows(const std::string& db_path, const std::string& profile_id, int target_index, std::string_view side,
                 const std::vector<Row>& upserts, Fields fields, const std::vector<std::string>& removals) {
    check_side(side);
    if (upserts.empty() && removals.empty()) {
        return;
    }
    // In key order, each page of the key's index is written once; in scan
    // order a large tree's rows land all over it, and once the page cache is
    // full the same pages go to the log again and again.
    const auto started = std::chrono::steady_clock::now();
    std::vector<const Row*> in_order;
    in_order.reserve(upserts.size());
    for (const Row& row : upserts) {
        in_order.push_back(&row);
    }
    // The sort key is the tuple's first field, the path, so the rows are written in primary-key
    // order.
    std::sort(in_order.begin(), in_order.end(), [&fields](const Row* a, const Row* b) {
        return std::get<0>(fields(*a)) < std::get<0>(fields(*b));
    });
    Connection db(db_path);
    Transaction tx(db, Transaction::Mode::Write);
    write_rows(
        db, profile_id, target_index, side, in_order, [&fields](const Row* row) { return fields(*row); }, removals);
    tx.commit();
    // The elapsed time covers the sort as well as the write; the counts are the input sizes,
    // duplicates included.
    logger()->debug("스냅샷 갱신: {}/{} (기록 {}개, 삭제 {}개, {} ms)", profile_id, side, upserts.size(),
                    removals.size(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                        .count());
}

}  // namespace

// Stores each entry's checksum and directory flag as given.
void SnapshotStore::update_snapshot(const std::string& profile_id, int target_index, std::string_view side,
                                    const std::vector<SnapshotEntry>& upserts,
                                    const std::vector<std::string>& removals) {
    update_rows(
        db_path_, profile_id, target_index, side, upserts,
        [](const SnapshotEntry& e) {
            return std::tuple{std::string_view(e.relative_path), e.size, e.mtime, std::string_view(e.checksum),
                              e.is_directory};
        },
        removals);
}

// SnapshotRow supplies only path, size and mtime: every upserted row is stored with an empty
// checksum and directory flag 0, replacing any earlier values.
void SnapshotStore::update_snapshot(const std::string& profile_id, int target_index, std::string_view side,
                                    const std::vector<SnapshotRow>& upserts,
                                    const std::vector<std::string>& removals) {
    update_rows(
        db_path_, profile_id, target_index, side, upserts,
        [](const SnapshotRow& r) { return std::tuple{r.relative_path, r.size, r.mtime, std::string_view(), false}; },
        removals);
}

// True when either side holds at least one row for the target; snapshot_pairs is not consulted.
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

// Removes the rows and pair identities of every target of the profile in one transaction.
void SnapshotStore::delete_snapshot(const std::string& profile_id) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);
    db.prepare("DELETE FROM file_snapshots WHERE profile_id = ?").bind_all(profile_id).run();
    db.prepare("DELETE FROM snapshot_pairs WHERE profile_id = ?").bind_all(profile_id).run();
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
