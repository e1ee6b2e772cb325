// The journal of folders a run writes temporaries into, and the start-up
// sweep that reads it, on real folders: what it removes, what it leaves.
#include "core/inflight_journal.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::write_text;

std::set<std::string> names_below(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!fs::is_directory(entry.symlink_status())) {
            names.insert(entry.path().lexically_relative(root).generic_string());
        }
    }
    return names;
}

class InflightJournalTest : public ::testing::Test {
protected:
    // A journal as a killed run of `profile` leaves it: `folders` noted, never finished.
    void killed_run(const std::string& profile, const std::vector<fs::path>& folders) {
        InflightJournal journal(data_.str(), profile);
        for (const fs::path& folder : folders) {
            journal.note_folder(folder.string());
            journal.note_folder(folder.string());  // noted once
        }
    }

    test::TempDir data_;
    test::TempDir target_;
};

TEST_F(InflightJournalTest, TheSweepRemovesOnlyTransferTemporariesDirectlyInTheListedFolders) {
    const fs::path root = target_.path();
    // A folder name holding a line break stays one entry.
    const fs::path odd = root / "line\nbreak";
    for (const char* name : {"a.bin.tarnwick.tmp", "b.bin.tarnwick.delta.tmp", "a.bin", "notes.tmp", "x.tarnwick"}) {
        write_text(root / name, "x");
    }
    write_text(odd / "c.tarnwick.tmp", "x");
    write_text(root / "deeper" / "d.tarnwick.tmp", "x");  // below a listed folder: not listed itself
    fs::create_symlink(root / "a.bin", root / "link.tarnwick.tmp");
    killed_run("p1", {root, odd});
    const std::string journal = InflightJournal::path_for(data_.str(), "p1");
    ASSERT_TRUE(fs::exists(journal));

    EXPECT_EQ(sweep_inflight(data_.str(), [](const std::string&) { return false; }), 3);
    EXPECT_EQ(names_below(root), (std::set<std::string>{"a.bin", "notes.tmp", "x.tarnwick", "deeper/d.tarnwick.tmp",
                                                        "link.tarnwick.tmp"}));
    EXPECT_FALSE(fs::exists(journal));
    // Nothing left to do the next time.
    EXPECT_EQ(sweep_inflight(data_.str(), [](const std::string&) { return false; }), 0);
}

TEST_F(InflightJournalTest, FoldersOfARunGoingOnNowAreLeftAloneWhoeverListsThem) {
    const fs::path shared = target_.path() / "shared";
    const fs::path own = target_.path() / "own";
    write_text(shared / "live.tarnwick.tmp", "x");
    write_text(own / "dead.tarnwick.tmp", "x");
    killed_run("live/one", {shared});
    killed_run("dead", {own, shared});

    std::set<std::string> asked;
    const int removed = sweep_inflight(data_.str(), [&](const std::string& id) {
        asked.insert(id);
        return id == "live/one";
    });
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(asked, (std::set<std::string>{"live/one", "dead"}));
    EXPECT_TRUE(fs::exists(shared / "live.tarnwick.tmp"));
    EXPECT_FALSE(fs::exists(own / "dead.tarnwick.tmp"));
    // Both journals stay: the live run's own, and the dead one for the folder
    // it could not clear yet.
    EXPECT_TRUE(fs::exists(InflightJournal::path_for(data_.str(), "live/one")));
    EXPECT_TRUE(fs::exists(InflightJournal::path_for(data_.str(), "dead")));

    // Once the run has ended, the next start clears the rest.
    EXPECT_EQ(sweep_inflight(data_.str(), [](const std::string&) { return false; }), 1);
    EXPECT_FALSE(fs::exists(shared / "live.tarnwick.tmp"));
}

TEST_F(InflightJournalTest, ARunThatEndsByItselfRemovesItsJournalAndOneNeverNotedWritesNone) {
    {
        InflightJournal idle(data_.str(), "idle");
        idle.finish();
    }
    EXPECT_FALSE(fs::exists(InflightJournal::path_for(data_.str(), "idle")));

    InflightJournal run(data_.str(), "run");
    run.note_folder(target_.str());
    ASSERT_TRUE(fs::exists(run.file()));
    run.finish();
    EXPECT_FALSE(fs::exists(run.file()));
}

}  // namespace
}  // namespace tw
