/*
 * Runs one parameterized GoogleTest suite that every transport must pass against a real tree.
 * SetUp builds a target from the case's factory, connects a transport and takes a fresh empty base
 * folder, and TearDown disconnects and releases them in reverse order. Tests name every path
 * through at(), which turns a "/"-written relative path into a native one under base_. They read
 * results back through walk_files(), whose keys are "/"-separated, so comparisons never depend on
 * the separator. Behaviour that trees may differ in is gated on traits(), either skipping a test
 * or choosing between two expected outcomes.
 */
#include "conformance.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tcp_proxy.h"
#include "temp_dir.h"
#include "utils/digest.h"
#include "utils/errors.h"

namespace tw::test {

namespace {

// Deterministic bytes that use every byte value, so text-mode or encoding
// mistakes in a transport show up as content differences.
std::string pattern(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    // Each step is a linear congruential update, and only the top 8 bits of the state become the
    // output byte. The same (size, seed) therefore gives the same bytes on every run, and
    // different seeds start from different states.
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : out) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

// Turns native separators back into '/' so listing keys compare the same on every transport; it
// changes nothing when the separator already is '/'.
std::string to_slashes(std::string text, char separator) {
    std::replace(text.begin(), text.end(), separator, '/');
    return text;
}

// A read that returns 0 is taken as end of stream. The piece size only bounds each read, so a
// stream that returns fewer bytes than asked is still drained whole.
std::string read_all(Stream& stream, std::size_t piece) {
    std::string out;
    std::vector<char> buffer(piece);
    while (const std::size_t n = stream.read(buffer)) {
        out.append(buffer.data(), n);
    }
    return out;
}

// Counts the bytes given to consume without throttling anything. The total is atomic, so reading
// it after the copy is race-free even if consume ran on another thread.
class CountingLimiter : public RateLimiter {
public:
    void consume(std::int64_t bytes) override { total += bytes; }
    std::atomic<std::int64_t> total{0};
};

// fn() captures this, so the log must outlive every call of the returned callback; each test keeps
// it on the stack around the copy that uses it. Calls are appended without a lock.
struct ProgressLog {
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    ProgressFn fn() {
        return [this](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };
    }
};

}  // namespace

// Passed to INSTANTIATE_TEST_SUITE_P as the name generator, so each instantiation's test names end
// in the case name.
std::string conformance_case_name(const ::testing::TestParamInfo<ConformanceCase>& info) {
    return info.param.name;
}

// The target comes first because both the transport and the base folder come from it.
void TransportConformance::SetUp() {
    target_ = GetParam().make_target();
    transport_ = target_->connect();
    base_ = target_->fresh_base();
}

void TransportConformance::TearDown() {
    // Disconnects only if connect produced a transport. The transport is released before the
    // target, whose destructor releases the tree and server sessions the transport may still be
    // using.
    if (transport_) {
        transport_->disconnect();
    }
    transport_.reset();
    target_.reset();
}

std::string TransportConformance::at(std::string_view relative) const {
    // With separator '\\', "a/b.txt" becomes "a\\b.txt" before it is joined to base_.
    std::string native(relative);
    std::replace(native.begin(), native.end(), '/', transport_->separator());
    return transport_->join_path(base_, native);
}

std::map<std::string, FileInfo> TransportConformance::walk_files() {
    std::map<std::string, FileInfo> files;
    // The visitor returns true so the walk continues through every folder. FileInfo is moved out
    // because the step is not used again. If two listed paths map to one key, emplace keeps the
    // first.
    transport_->walk_info(base_, [&](WalkStep& step) {
        for (FileInfo& info : step.files) {
            std::string key = to_slashes(transport_->relative_path(info.path(), base_), transport_->separator());
            files.emplace(std::move(key), std::move(info));
        }
        return true;
    });
    return files;
}

// The engine's path model: written at join_path(P, r), listed by walk_info(P)
// under a path that relative_path maps back to r, and that listed path works
// in every other operation.
TEST_P(TransportConformance, WrittenFilesAreFoundAgainThroughTheirListedPaths) {
    // The names cover an empty file, a 70000-byte file two folders deep, non-ASCII folder and file
    // names, spaces, a single quote, '&', parentheses and a leading dash.
    std::map<std::string, std::string> written = {
        {"top.txt", "top level"},
        {"empty.dat", ""},
        {"nested/deeper/leaf.bin", pattern(70000, 1)},
        {"한글 폴더/문서 파일.txt", "한국어 내용"},
        {"space dir/it's here & (there).txt", "spaces and quotes"},
        {"-leading dash", "dash"},
    };
    // Added only where the tree accepts '"' in names.
    if (traits().double_quotes_in_names) {
        written.emplace("quotes/say \"hi\".txt", "double quotes");
    }
    for (const auto& [relative, content] : written) {
        transport().write_file(at(relative), content);
    }

    // Name sets are compared first, so one EXPECT_EQ reports every missing or extra file; the loop
    // below then checks each file by itself.
    const std::map<std::string, FileInfo> listed = walk_files();
    std::set<std::string> listed_names;
    for (const auto& entry : listed) {
        listed_names.insert(entry.first);
    }
    std::set<std::string> written_names;
    for (const auto& entry : written) {
        written_names.insert(entry.first);
    }
    EXPECT_EQ(listed_names, written_names);

    for (const auto& [relative, content] : written) {
        SCOPED_TRACE(relative);
        const auto found = listed.find(relative);
        // ASSERT returns from the whole test, because the lines below would dereference end().
        ASSERT_NE(found, listed.end());
        const FileInfo& info = found->second;
        // The path the listing reported is used, not at(relative), so these checks prove that
        // listed paths work in every other operation.
        const std::string path(info.path());
        EXPECT_EQ(info.size, static_cast<std::int64_t>(content.size()));
        EXPECT_FALSE(info.is_directory);
        EXPECT_TRUE(transport().exists(path));
        EXPECT_EQ(transport().stat(path).size, static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(transport().read_file(path), content);
        // The one-argument checksum is compared with a local SHA-256, so the transport's default
        // algorithm must be sha256.
        EXPECT_EQ(transport().checksum(path), digest_hex("sha256", content));
    }
}

TEST_P(TransportConformance, StatDescribesFilesAndFolders) {
    transport().write_file(at("dir/file.txt"), "12345");
    const FileInfo file = transport().stat(at("dir/file.txt"));
    EXPECT_EQ(file.size, 5);
    EXPECT_FALSE(file.is_directory);
    // Only trees with real folders can stat one; elsewhere "dir" need not exist as an entry.
    if (traits().has_directories) {
        EXPECT_TRUE(transport().stat(at("dir")).is_directory);
    }
}

// The engine turns a source that vanished into a skip by recognising the
// not-found kind, so every way of reaching a missing file must raise it.
TEST_P(TransportConformance, MissingPathsAreNotFound) {
    transport().write_file(at("present.txt"), "x");
    // The cases are a missing file in an existing folder and a file under folders that do not
    // exist at all.
    for (const std::string& missing : {at("absent.txt"), at("no/such/dir/file.txt")}) {
        SCOPED_TRACE(missing);
        EXPECT_FALSE(transport().exists(missing));
        EXPECT_THROW(transport().stat(missing), NotFoundError);
        EXPECT_THROW(transport().read_file(missing), NotFoundError);
        // A transport may raise not-found when opening or only on the first read. The block covers
        // both, and either one must throw NotFoundError.
        EXPECT_THROW(
            {
                auto stream = transport().open_binary(missing, OpenMode::Read);
                char byte[1];
                stream->read(byte);
            },
            NotFoundError);
        // checksum is only required to throw some Error, not NotFoundError in particular.
        EXPECT_THROW(transport().checksum(missing), Error);
    }
}

// A scan of a folder that is not there must fail rather than report an empty
// tree, which a mirror would carry out as "delete everything".
TEST_P(TransportConformance, ListingsOfAMissingFolderAreNotFound) {
    if (!traits().has_directories) {
        GTEST_SKIP() << "a prefix with nothing below it is an empty folder, not a missing one";
    }
    transport().write_file(at("file.txt"), "x");
    for (const std::string& missing : {at("absent"), at("absent/deeper")}) {
        SCOPED_TRACE(missing);
        // list_dir must throw for the missing folder itself and for a path below it.
        EXPECT_THROW(transport().list_dir(missing), NotFoundError);
        int visits = 0;
        const WalkVisitor count = [&](WalkStep&) {
            ++visits;
            return true;
        };
        EXPECT_THROW(transport().walk(missing, count), NotFoundError);
        EXPECT_THROW(transport().walk_info(missing, count), NotFoundError);
        // The count must stay 0: the error has to come before the visitor sees any step, never
        // after an empty top folder has been reported.
        EXPECT_EQ(visits, 0);
    }
    // Removing what is not there is no error, on every transport alike.
    transport().remove(at("absent.txt"));
    EXPECT_EQ(transport().read_file(at("file.txt")), "x");
}

// A visitor that removes a name from `subdirs` keeps both walks out of it.
TEST_P(TransportConformance, WalksStayOutOfPrunedFolders) {
    // There are two folders named "skip" so the test can show that pruning removes one entry, not
    // every folder with that name: keep/skip/d.txt must still be reached.
    for (const char* rel : {"top.txt", "keep/a.txt", "skip/b.txt", "skip/inner/c.txt", "keep/skip/d.txt"}) {
        transport().write_file(at(rel), "x");
    }
    for (const bool with_info : {false, true}) {
        SCOPED_TRACE(with_info ? "walk_info" : "walk");
        std::set<std::string> dirs;
        std::set<std::string> files;
        const WalkVisitor visit = [&](WalkStep& step) {
            // Each step's folder becomes a "/"-terminated relative prefix, with the base itself as
            // the empty string; for example, the step for base/keep/skip gives "keep/skip/".
            const std::string dir = step.dir == base_ ? std::string()
                                                      : to_slashes(transport().relative_path(step.dir, base_),
                                                                   transport().separator()) +
                                                            "/";
            dirs.insert(dir);
            for (const FileInfo& f : step.files) {
                files.insert(dir + std::string(f.filename()));
            }
            // Files are taken from both files and file_names, so the same visitor works whichever
            // of the two the walk fills.
            for (const std::string& name : step.file_names) {
                files.insert(dir + name);
            }
            // Only the top-level "skip": "keep/skip" is walked.
            if (dir.empty()) {
                // Erasing from the vector the walk passed in is what prunes, so the walk must read
                // subdirs only after the visitor returns.
                std::erase(step.subdirs, "skip");
            }
            return true;
        };
        with_info ? transport().walk_info(base_, visit) : transport().walk(base_, visit);
        // "skip/" and "skip/inner/" must be missing from the folders visited, not only their files
        // from the file set.
        EXPECT_EQ(dirs, (std::set<std::string>{"", "keep/", "keep/skip/"}));
        EXPECT_EQ(files, (std::set<std::string>{"top.txt", "keep/a.txt", "keep/skip/d.txt"}));
    }
}

TEST_P(TransportConformance, StreamsRoundTripBinaryContentInAnyPieceSize) {
    // At 300001 bytes the size is not a multiple of any write or read piece size, so each loop
    // ends on a partial piece.
    const std::string content = pattern(300001, 2);
    {
        // Its folders do not exist yet, so opening for write must create the parent folders.
        auto out = transport().open_binary(at("new/folder/stream.bin"), OpenMode::Write);
        for (std::size_t pos = 0; pos < content.size(); pos += 65536) {
            // substr clamps the last piece to the 37857 bytes left after four full 65536-byte
            // pieces.
            out->write(std::string_view(content).substr(pos, 65536));
        }
        // Closed explicitly inside its own scope, so the content is complete before any reader
        // opens the file.
        out->close();
    }
    // The read pieces are smaller than a write piece, twice one, and larger than the whole file,
    // so the last case may return everything in one read.
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{131072}, std::size_t{1} << 20}) {
        auto in = transport().open_binary(at("new/folder/stream.bin"), OpenMode::Read);
        EXPECT_EQ(read_all(*in, piece), content) << "read in pieces of " << piece;
        in->close();
    }
    EXPECT_EQ(transport().read_file(at("new/folder/stream.bin")), content);
}

TEST_P(TransportConformance, WriteFileReplacesTheWholeContent) {
    transport().write_file(at("a/b/c.txt"), "a much longer first content");
    // The second content is shorter, so any bytes left over from the first would show in both the
    // content check and the size check.
    transport().write_file(at("a/b/c.txt"), "short");
    EXPECT_EQ(transport().read_file(at("a/b/c.txt")), "short");
    EXPECT_EQ(transport().stat(at("a/b/c.txt")).size, 5);
}

// Safe transfer renames a finished temporary file over the destination.
TEST_P(TransportConformance, RenameOntoAnExistingFile) {
    // The temporary file is written first and the destination second; rename_replaces then decides
    // which of the two outcomes is required.
    transport().write_file(at("file.txt.tarnwick.tmp"), "new content");
    transport().write_file(at("file.txt"), "old content");
    if (traits().rename_replaces) {
        transport().rename(at("file.txt.tarnwick.tmp"), at("file.txt"));
        EXPECT_EQ(transport().read_file(at("file.txt")), "new content");
        EXPECT_FALSE(transport().exists(at("file.txt.tarnwick.tmp")));
    } else {
        // Where rename cannot replace, it must throw and leave both files exactly as written.
        EXPECT_THROW(transport().rename(at("file.txt.tarnwick.tmp"), at("file.txt")), Error);
        EXPECT_EQ(transport().read_file(at("file.txt")), "old content");
        EXPECT_EQ(transport().read_file(at("file.txt.tarnwick.tmp")), "new content");
    }
}

TEST_P(TransportConformance, RenameMovesAFileIntoAnotherFolder) {
    transport().write_file(at("from/one.txt"), "moving");
    // The destination folder is made beforehand, so the test does not require rename to create
    // parent folders.
    transport().mkdir(at("to"));
    transport().rename(at("from/one.txt"), at("to/two.txt"));
    EXPECT_FALSE(transport().exists(at("from/one.txt")));
    EXPECT_EQ(transport().read_file(at("to/two.txt")), "moving");
}

TEST_P(TransportConformance, RemoveTakesFilesAndEmptyFolders) {
    transport().write_file(at("full/keep.txt"), "keep");
    transport().write_file(at("gone.txt"), "gone");
    transport().remove(at("gone.txt"));
    EXPECT_FALSE(transport().exists(at("gone.txt")));
    // The removal must show in listings too, not only in exists.
    EXPECT_EQ(walk_files().count("gone.txt"), 0u);

    if (traits().has_directories) {
        transport().mkdir(at("empty"));
        transport().remove(at("empty"));
        EXPECT_FALSE(transport().exists(at("empty")));

        // A non-empty folder must be refused rather than removed with its contents, and the file
        // inside must survive.
        EXPECT_THROW(transport().remove(at("full")), Error);
        EXPECT_EQ(transport().read_file(at("full/keep.txt")), "keep");
    }
}

TEST_P(TransportConformance, ChecksumMatchesIndependentDigests) {
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    transport().write_file(at("fox.txt"), fox);
    // Fixed hex strings are used instead of digest_hex, so a fault shared by the transport and the
    // local digest cannot hide. The one-argument call must give the same value as "sha256".
    EXPECT_EQ(transport().checksum(at("fox.txt")), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
    EXPECT_EQ(transport().checksum(at("fox.txt"), "sha256"),
              "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
    EXPECT_EQ(transport().checksum(at("fox.txt"), "md5"), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(transport().checksum(at("fox.txt"), "sha1"), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");

    transport().write_file(at("empty.txt"), "");
    // An empty file must produce a digest like any other file, not an error.
    EXPECT_EQ(transport().checksum(at("empty.txt")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Larger than one read chunk, with a ragged end.
    const std::string big = pattern((3u << 20) + 7, 3);
    // That is 3 MiB plus 7 bytes.
    transport().write_file(at("big.bin"), big);
    EXPECT_EQ(transport().checksum(at("big.bin"), "md5"), digest_hex("md5", big));

    // An algorithm name the transport does not know must throw.
    EXPECT_THROW(transport().checksum(at("fox.txt"), "no-such-hash"), Error);
}

TEST_P(TransportConformance, ModifiedTimeRoundTrips) {
    transport().write_file(at("dated.txt"), "x");
    // The fraction of .25 s means a tree with whole-second times needs a tolerance of at least
    // 0.25, which the traits' 1.0 covers.
    const double when = 1600000000.25;
    transport().set_modified_time(at("dated.txt"), when);
    // Even where times are ignored, the call above must not throw.
    if (!traits().keeps_mtime) {
        return;  // accepted and ignored: nothing more to see
    }
    // The time that was set must come back through get_modified_time, through stat and through a
    // listing.
    EXPECT_NEAR(transport().get_modified_time(at("dated.txt")), when, traits().mtime_tolerance);
    EXPECT_NEAR(transport().stat(at("dated.txt")).modified_time, when, traits().mtime_tolerance);
    const auto listed = walk_files();
    ASSERT_EQ(listed.count("dated.txt"), 1u);
    EXPECT_NEAR(listed.at("dated.txt").modified_time, when, traits().mtime_tolerance);
}

TEST_P(TransportConformance, MkdirCreatesEveryMissingLevel) {
    // With parents set, creating a folder that already exists must be a no-op, not an error.
    transport().mkdir(at("x/y/z"), true);
    transport().mkdir(at("x/y/z"), true);  // existing is fine with parents
    EXPECT_TRUE(transport().exists(at("x/y/z")));
    if (traits().has_directories) {
        EXPECT_TRUE(transport().stat(at("x/y/z")).is_directory);
        std::vector<std::string> seen;
        // Builds each subfolder's full relative path from its step. The expected vector is
        // ordered, so the walk must report parents before their children.
        transport().walk_info(base_, [&](WalkStep& step) {
            for (const std::string& name : step.subdirs) {
                seen.push_back(to_slashes(transport().relative_path(transport().join_path(step.dir, name), base_),
                                          transport().separator()));
            }
            return true;
        });
        EXPECT_EQ(seen, (std::vector<std::string>{"x", "x/y", "x/y/z"}));
    }
}

// The folders of a photo library's shape, given in no particular order, some
// already there (one holding a file that must stay), one whose parents are
// not listed; a second call over the same list changes nothing.
TEST_P(TransportConformance, MakeFoldersMakesEveryLevelAndKeepsWhatIsThere) {
    // The file under 2019/01 makes that folder exist before make_folders runs.
    transport().write_file(at("2019/01/kept.jpg"), "kept");
    const std::vector<std::string> wanted{"2019/02/03", "2019", "2020/01", "2019/01", "2020",
                                          "2019/02",    "2020/01/01", "2019/01/05", "2021/12/31/burst"};
    std::vector<std::string> paths;
    for (const std::string& relative : wanted) {
        paths.push_back(at(relative));
    }
    // The second call over the same list must succeed and change nothing.
    transport().make_folders(paths);
    transport().make_folders(paths);
    for (const std::string& relative : wanted) {
        EXPECT_TRUE(transport().exists(at(relative))) << relative;
        if (traits().has_directories) {
            EXPECT_TRUE(transport().stat(at(relative)).is_directory) << relative;
        }
    }
    EXPECT_EQ(transport().read_file(at("2019/01/kept.jpg")), "kept");
    if (traits().has_directories) {
        std::set<std::string> seen;
        transport().walk_info(base_, [&](WalkStep& step) {
            for (const std::string& name : step.subdirs) {
                seen.insert(to_slashes(transport().relative_path(transport().join_path(step.dir, name), base_),
                                       transport().separator()));
            }
            return true;
        });
        // The set includes 2021, 2021/12 and 2021/12/31, none of which wanted lists, so
        // make_folders must create missing parent folders.
        EXPECT_EQ(seen, (std::set<std::string>{"2019", "2019/01", "2019/01/05", "2019/02", "2019/02/03", "2020",
                                               "2020/01", "2020/01/01", "2021", "2021/12", "2021/12/31",
                                               "2021/12/31/burst"}));
    }
}

// A file where a folder must go fails the call with an error naming it, and
// leaves the file as it was; the other folders are made all the same.
TEST_P(TransportConformance, MakeFoldersNamesAFileInTheWayAndMakesTheRest) {
    if (!traits().has_directories) {
        GTEST_SKIP() << "a key and a prefix of the same name live side by side";
    }
    transport().write_file(at("album/cover"), "jpeg");
    try {
        // "album/cover/inner" cannot exist under a file. "album/songs" and "other" must still be
        // made, so the call may not stop at the first failure.
        transport().make_folders({at("album"), at("album/cover"), at("album/cover/inner"), at("album/songs"), at("other")});
        ADD_FAILURE() << "a file in the way went unreported";
    } catch (const Error& e) {
        // The message must contain the name of the file in the way.
        EXPECT_NE(std::string(e.what()).find("cover"), std::string::npos) << e.what();
    }
    EXPECT_EQ(transport().read_file(at("album/cover")), "jpeg");
    EXPECT_TRUE(transport().stat(at("album/songs")).is_directory);
    EXPECT_TRUE(transport().stat(at("other")).is_directory);
    EXPECT_FALSE(transport().exists(at("album/cover/inner")));
}

// A batch of local files: each put in place whole under its final name or
// failed alone, the others unharmed; a transport that offers no batch fails
// every file and writes nothing.
TEST_P(TransportConformance, PutLocalFilesPlacesEachFileOrFailsItAlone) {
    TempDir local;
    const std::string fresh = pattern(3000, 11);
    const std::string replacing = pattern(700, 12);
    write_text(local / "fresh.bin", fresh);
    write_text(local / "replacing.bin", replacing);
    // Twelve bytes on disk, while the batch below claims 99, so this put must fail and leave
    // kept.bin holding "kept".
    write_text(local / "wrong size.bin", "twelve bytes");
    transport().write_file(at("old.bin"), "old");
    transport().write_file(at("kept.bin"), "kept");

    struct Put {
        std::string local_name;
        std::string relative;  // on the tree
        std::int64_t expected_size;
        std::optional<std::string> content;  // what the tree holds afterwards; unset: nothing
        bool fails;
    };
    // The four cases are a new file whose folders do not exist yet, a file replacing an existing
    // one, a size mismatch, and a local file that does not exist.
    const std::vector<Put> puts{
        {"fresh.bin", "new/deeper/fresh.bin", static_cast<std::int64_t>(fresh.size()), fresh, false},
        {"replacing.bin", "old.bin", static_cast<std::int64_t>(replacing.size()), replacing, false},
        {"wrong size.bin", "kept.bin", 99, "kept", true},
        {"missing.bin", "never.bin", 0, std::nullopt, true},
    };
    std::vector<LocalPut> batch;
    for (const Put& put : puts) {
        const std::string dst = at(put.relative);
        // Each put goes through the temporary name dst + ".part", and that name must be gone after
        // a success.
        batch.push_back(LocalPut{local / put.local_name, dst, dst + ".part", put.expected_size});
    }

    const std::vector<PutOutcome> outcomes = transport().put_local_files(batch);
    ASSERT_EQ(outcomes.size(), puts.size());
    // A batch limit of 0 means the transport offers no batch upload; then every outcome must carry
    // an error.
    const bool offered = transport().local_put_batch_limit() > 0;
    for (std::size_t i = 0; i < puts.size(); ++i) {
        const Put& put = puts[i];
        SCOPED_TRACE(put.relative);
        if (!offered) {
            EXPECT_TRUE(outcomes[i].error.has_value());
            continue;
        }
        EXPECT_EQ(outcomes[i].error.has_value(), put.fails) << outcomes[i].error.value_or("");
        if (put.content) {
            EXPECT_EQ(transport().read_file(at(put.relative)), *put.content);
        } else {
            EXPECT_FALSE(transport().exists(at(put.relative)));
        }
        if (!put.fails) {
            const FileInfo placed = transport().stat(at(put.relative));
            // A success must report the same size and time that stat then shows for the placed
            // file.
            EXPECT_EQ(outcomes[i].size, placed.size);
            EXPECT_NEAR(outcomes[i].modified_time, placed.modified_time, traits().mtime_tolerance);
            if (traits().keeps_mtime) {
                struct stat original {};
                // POSIX stat of the local source. Its st_mtim seconds and nanoseconds are combined
                // into fractional seconds, and the placed file must carry that time.
                ASSERT_EQ(::stat((local / put.local_name).c_str(), &original), 0);
                const double mtime = static_cast<double>(original.st_mtim.tv_sec) +
                                     static_cast<double>(original.st_mtim.tv_nsec) / 1e9;
                EXPECT_NEAR(placed.modified_time, mtime, traits().mtime_tolerance);
            }
            EXPECT_FALSE(transport().exists(batch[i].tmp));
        }
    }
    if (!offered) {
        // Without batch support, nothing may be written: the new file must be absent and old.bin
        // unchanged.
        EXPECT_FALSE(transport().exists(at("new/deeper/fresh.bin")));
        EXPECT_EQ(transport().read_file(at("old.bin")), "old");
    }
}

TEST_P(TransportConformance, CopyIntoASecondInstanceReportsProgress) {
    // 1 MiB plus 3 bytes, so the copy spans more than one chunk and ends on a partial one.
    const std::string content = pattern((1u << 20) + 3, 4);
    transport().write_file(at("src/data.bin"), content);
    // A second, separate instance on the same tree, so the at() paths under base_ hold for it too.
    std::unique_ptr<BaseTransport> other = target().connect();

    ProgressLog progress;
    // dst/sub does not exist, so copy_file must create the folders on the destination instance.
    transport().copy_file(at("src/data.bin"), at("dst/sub/data.bin"), *other, progress.fn());
    EXPECT_EQ(other->read_file(at("dst/sub/data.bin")), content);
    ASSERT_FALSE(progress.calls.empty());
    // The last progress call must report every byte, and every call must give the full size as its
    // total.
    EXPECT_EQ(progress.calls.back().first, static_cast<std::int64_t>(content.size()));
    for (const auto& [done, total] : progress.calls) {
        EXPECT_EQ(total, static_cast<std::int64_t>(content.size()));
    }
    other->disconnect();
}

// The streaming copy every transport inherits, driven explicitly so that it is
// exercised even where the transport has a faster path for the pair.
TEST_P(TransportConformance, DefaultCopyStreamsChunksThroughLimiterAndProgress) {
    const std::string content = pattern(300000, 5);
    transport().write_file(at("default/src.bin"), content);
    auto limiter = std::make_shared<CountingLimiter>();
    transport().set_limiter(limiter);

    ProgressLog progress;
    // The qualified call bypasses any override and runs BaseTransport's streaming copy, here with
    // the same instance as source and destination.
    transport().BaseTransport::copy_file(at("default/src.bin"), at("default/out/dst.bin"), transport(),
                                         progress.fn());
    // The limiter is removed before the checks, so the read_file below does not add to its count.
    transport().set_limiter(nullptr);

    EXPECT_EQ(transport().read_file(at("default/out/dst.bin")), content);
    // Each copied byte must pass through the limiter exactly once.
    EXPECT_EQ(limiter->total.load(), static_cast<std::int64_t>(content.size()));
    ASSERT_FALSE(progress.calls.empty());
    std::int64_t previous = 0;
    for (const auto& [done, total] : progress.calls) {
        // Progress must rise on every call, by at most 131072 bytes each time, so 300000 bytes
        // need at least three calls.
        EXPECT_GT(done, previous);
        EXPECT_LE(done - previous, 131072);
        EXPECT_EQ(total, static_cast<std::int64_t>(content.size()));
        previous = done;
    }
    EXPECT_EQ(previous, static_cast<std::int64_t>(content.size()));
}

// An unreachable tree must never read as an empty one: the engine would take
// every file for new, or a missing folder for one to create.
TEST_P(TransportConformance, ExistsFailsWhenTheServerIsGone) {
    // nullopt means the tree has no server, as on the local file system.
    const std::optional<int> port = target().server_port();
    if (!port) {
        GTEST_SKIP() << "no server behind this tree";
    }
    // The transport connects to the proxy's port, so stopping the proxy cuts it off from a server
    // that is still running.
    TcpProxy proxy(*port, 0);
    std::unique_ptr<BaseTransport> through = target().connect_through(proxy.port());
    ASSERT_NE(through, nullptr);
    // This works before the stop, so a later failure can only come from the stop.
    EXPECT_FALSE(through->exists(at("absent.txt")));  // the server answers

    proxy.stop();
    // Neither a missing file nor the base folder may read as absent. exists must throw
    // ConnectionError, and any other Error kind is reported with its number.
    for (const std::string& path : {at("absent.txt"), base_}) {
        SCOPED_TRACE(path);
        try {
            (void)through->exists(path);
            ADD_FAILURE() << "no error from a stopped server";
        } catch (const ConnectionError&) {
        } catch (const Error& e) {
            ADD_FAILURE() << "kind " << static_cast<int>(e.kind()) << ": " << e.what();
        }
    }
    through->disconnect();
}

// Up to four transfer workers share one target transport.
TEST_P(TransportConformance, WorkersMayShareOneInstance) {
    // Four workers write five files each, all through one shared instance.
    constexpr int WORKERS = 4;
    constexpr int FILES = 5;
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < WORKERS; ++w) {
            // w is captured by value and everything else by reference. The jthreads join when the
            // enclosing block ends, before errors is read.
            workers.emplace_back([&, w] {
                try {
                    for (int f = 0; f < FILES; ++f) {
                        const std::string rel = "w" + std::to_string(w) + "/f" + std::to_string(f) + ".bin";
                        // Sizes 40000 to 40004 and seeds w*10+f differ for every file, so content
                        // mixed up between workers shows as a difference.
                        const std::string content = pattern(40000 + static_cast<std::size_t>(f), w * 10 + f);
                        transport().write_file(at(rel + ".tmp"), content);
                        // Write to a temporary name, then rename it into place, as a safe transfer
                        // does.
                        transport().rename(at(rel + ".tmp"), at(rel));
                        if (transport().checksum(at(rel)) != digest_hex("sha256", content) ||
                            transport().read_file(at(rel)) != content) {
                            throw std::runtime_error("content differs: " + rel);
                        }
                    }
                } catch (const std::exception& e) {
                    // Failures are collected under a mutex, and the checks run on the main thread
                    // after the join.
                    std::lock_guard lock(errors_mutex);
                    errors.emplace_back(e.what());
                }
            });
        }
    }
    // GoogleTest evaluates the streamed message only when the check fails, so front() is called
    // only when errors is not empty.
    EXPECT_TRUE(errors.empty()) << errors.front();
    // Exactly 20 files are expected, which also means no ".tmp" file may be left behind.
    EXPECT_EQ(walk_files().size(), static_cast<std::size_t>(WORKERS * FILES));
}

}  // namespace tw::test
