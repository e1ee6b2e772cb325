// What re-runs cost in the stored agreed state: rows are written only where
// they change, counted by triggers on the real database behind the store's
// back.
#include <fmt/format.h>

#include "data/sqlite.h"
#include "engine_fixture.h"

namespace tw {
namespace {

using namespace tw::test;

constexpr double T0 = 1700000000.0;
constexpr double T1 = T0 + 100.0;

class AgreedWritesTest : public EngineTest {
protected:
    // Every insert, replace and delete on the agreed rows from now on.
    void count_row_writes() {
        sqlite::Connection db(db_path());
        db.exec(R"sql(
            CREATE TABLE IF NOT EXISTS row_writes (kind TEXT);
            CREATE TRIGGER IF NOT EXISTS count_inserts AFTER INSERT ON file_snapshots
                BEGIN INSERT INTO row_writes VALUES ('write'); END;
            CREATE TRIGGER IF NOT EXISTS count_updates AFTER UPDATE ON file_snapshots
                BEGIN INSERT INTO row_writes VALUES ('write'); END;
            CREATE TRIGGER IF NOT EXISTS count_deletes AFTER DELETE ON file_snapshots
                BEGIN INSERT INTO row_writes VALUES ('delete'); END;
            DELETE FROM row_writes;
        )sql");
    }
    // "writes deletes" since the last count_row_writes().
    std::string row_writes() {
        sqlite::Connection db(db_path());
        auto query = db.prepare(
            "SELECT (SELECT count(*) FROM row_writes WHERE kind = 'write'), "
            "(SELECT count(*) FROM row_writes WHERE kind = 'delete')");
        EXPECT_TRUE(query.step());
        return fmt::format("{} {}", query.column_int64(0), query.column_int64(1));
    }
    std::string db_path() { return (dir.path() / "tarnwick.db").string(); }

    void make_files(int n) {
        for (int i = 0; i < n; ++i) {
            const fs::path file = src / fmt::format("d{}/f{}.txt", i % 3, i);
            fs::create_directories(file.parent_path());
            write_text(file, std::string(static_cast<std::size_t>(i + 1), 'x'));
            set_mtime(file, T0 + i);
        }
    }
};

TEST_F(AgreedWritesTest, AnEmptiedTargetFilledAgainWritesNoRowsAndChurnWritesOnlyItsOwn) {
    make_files(30);
    SyncProfile p = profile(SyncMode::MIRROR);
    ASSERT_EQ(SyncEngine(p, nullptr, options()).run().target_results.at(0).files_copied, 30);

    // A new disk at the old path: every file is copied again, and each ends
    // as its rows already say.
    fs::remove_all(dst);
    fs::create_directories(dst);
    count_row_writes();
    ASSERT_EQ(SyncEngine(p, nullptr, options()).run().target_results.at(0).files_copied, 30);
    EXPECT_EQ(tree(dst), tree(src));
    EXPECT_EQ(row_writes(), "0 0");

    // One file changed, one deleted, one added: two rows each.
    write_text(src / "d0/f0.txt", "changed");
    set_mtime(src / "d0/f0.txt", T1);
    fs::remove(src / "d1/f1.txt");
    write_text(src / "d2/new.txt", "new");
    count_row_writes();
    const SyncResult churn = SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(churn.target_results.at(0).files_copied, 2);
    EXPECT_EQ(churn.target_results.at(0).files_deleted, 1);
    EXPECT_EQ(tree(dst), tree(src));
    EXPECT_EQ(row_writes(), "4 2");

    // What was written is what the next run reads: nothing left to do.
    EXPECT_TRUE(SyncEngine(p, nullptr, options()).preview().at(0).empty());
}

TEST_F(AgreedWritesTest, TwoWayReRunsWriteOnlyWhatMoved) {
    make_files(30);
    SyncProfile p = profile(SyncMode::TWO_WAY);
    write_text(dst / "only-on-target.txt", "t");
    ASSERT_EQ(SyncEngine(p, nullptr, options()).run().target_results.at(0).files_copied, 31);

    count_row_writes();
    EXPECT_EQ(SyncEngine(p, nullptr, options()).run().target_results.at(0).files_copied, 0);
    EXPECT_EQ(row_writes(), "0 0");

    // An edit on the target flows back; a deletion on the source is carried
    // over. Two rows for the edit, two removals for the deletion.
    write_text(dst / "d2/f2.txt", "edited on the target");
    set_mtime(dst / "d2/f2.txt", T1);
    fs::remove(src / "d0/f3.txt");
    count_row_writes();
    const SyncResult moved = SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(moved.target_results.at(0).files_copied, 1);
    EXPECT_EQ(moved.target_results.at(0).files_deleted, 1);
    EXPECT_EQ(read_text(src / "d2/f2.txt"), "edited on the target");
    EXPECT_FALSE(fs::exists(dst / "d0/f3.txt"));
    EXPECT_EQ(row_writes(), "2 2");
    EXPECT_TRUE(SyncEngine(p, nullptr, options()).preview().at(0).empty());
}

}  // namespace
}  // namespace tw
