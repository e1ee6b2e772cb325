// Transfers through a temporary file (replacement, size check, clean-up of
// failures and leftovers) and the after-the-fact verification.
#include "core/safe_transfer.h"


#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/checksum_utils.h"
#include "faulty_transport.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "transport/local.h"
#include "utils/digest.h"
#include "utils/errors.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;
using test::FaultyTransport;
using test::read_text;
using test::TempDir;
using test::write_text;

// Distinct bytes at every offset, so a copy that drops or repeats a chunk
// cannot pass for the original.
std::string pattern(std::size_t size) {
    // Letter for offset i is (i*7 + i/251) % 26. For example, i=0 gives 'a', i=1 gives 'h', and
    // i=251 gives (1757+1) % 26 = 16, which is 'q'. The slow i/251 term shifts the 26-byte cycle
    // every 251 bytes.
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return out;
}

// Returns the what() text of any std::exception that fn throws, or a fixed marker when fn
// completes. Exceptions not derived from std::exception pass through.
std::string message_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

class SafeCopyTest : public ::testing::Test {
protected:
    // Holds only while path plus TEMP_SUFFIX fits the name limit; longer names get a shortened
    // temporary name (see TempPathTest).
    std::string tmp_of(const std::string& path) const { return path + std::string(TEMP_SUFFIX); }

    TempDir dir_;
    LocalTransport local_;
    // Collects lines from the safe-transfer logger by level, for the exact comparisons below.
    test::LogCapture logs_{"core.safe_transfer"};
    // Declared after dir_, so it is initialised from the temporary directory that already exists.
    const std::string src_ = dir_ / "src/report.pdf";
    const std::string dst_ = dir_ / "dst/report.pdf";
};

TEST_F(SafeCopyTest, ReplacesExistingFileThroughTempWhileOldStaysReadable) {
    // With 1 MiB chunks the copy reads 1048576, 1048576 and then 1000 bytes, hence three progress
    // calls at 422.
    const std::string content = pattern(2 * 1048576 + 1000);  // three chunks of the local copy
    write_text(src_, content);
    write_text(dst_, "old report");

    int calls = 0;
    // Runs after every chunk and checks that the data goes to the temporary file while the old
    // destination still reads unchanged.
    const auto progress = [&](std::int64_t done, std::int64_t total) {
        ++calls;
        EXPECT_EQ(total, static_cast<std::int64_t>(content.size()));
        EXPECT_TRUE(fs::exists(tmp_of(dst_))) << "not written through the temporary file at " << done;
        EXPECT_EQ(read_text(dst_), "old report") << "destination changed during the copy at " << done;
    };
    EXPECT_TRUE(safe_copy(local_, src_, local_, dst_, static_cast<std::int64_t>(content.size()), progress));

    EXPECT_EQ(calls, 3);
    EXPECT_EQ(read_text(dst_), content);
    EXPECT_FALSE(fs::exists(tmp_of(dst_)));
    // Exactly one debug line, the completion notice, and no clean-up line.
    EXPECT_EQ(logs_.at(level_enum::debug), std::vector<std::string>{"안전 전송 완료: " + dst_});
}

TEST_F(SafeCopyTest, ReplacesByRenameAloneOnlyWhereRenameReplacesAtomically) {
    struct Case {
        const char* name;
        // Leaving it unset defers to the local transport, whose rename replaces atomically.
        std::optional<bool> rename_replaces;  // unset: the local transport's own answer
        bool destination_exists;
        int removes;
    };
    // When rename is not atomic and a destination exists, the old file is removed first (one
    // remove). When nothing exists yet there is nothing to remove. Every case renames exactly
    // once.
    const Case cases[] = {
        {"atomic rename (local)", std::nullopt, true, 0},
        {"non-atomic, existing destination", false, true, 1},
        {"non-atomic, new destination", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string src = dir / "a.txt";
        const std::string dst = dir / "out/a.txt";
        write_text(src, "new content");
        if (c.destination_exists) {
            write_text(dst, "old");
        }
        // The wrapper forwards to local_ and counts calls by operation name, which the remove and
        // rename checks use.
        FaultyTransport target(local_);
        target.rename_replaces = c.rename_replaces;

        EXPECT_TRUE(safe_copy(local_, src, target, dst));

        EXPECT_EQ(read_text(dst), "new content");
        EXPECT_FALSE(fs::exists(tmp_of(dst)));
        EXPECT_EQ(target.calls("remove"), c.removes);
        EXPECT_EQ(target.calls("rename"), 1);
    }
}

// A rename that fails must never cost both versions: either the old file is
// still in place (and the temporary file goes), or the old file was already
// deleted and the temporary file, the only copy of the new content, stays.
TEST_F(SafeCopyTest, FailedRenameLosesNeitherVersion) {
    struct Case {
        const char* name;
        std::optional<bool> rename_replaces;
        bool destination_exists;
        std::optional<std::string> destination_after;  // unset: gone
        bool temp_kept;
    };
    const Case cases[] = {
        {"atomic: old file untouched", std::nullopt, true, "old", false},
        {"non-atomic: new content kept in the temporary file", false, true, std::nullopt, true},
        {"non-atomic, nothing to replace: ordinary clean-up", false, false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string src = dir / "a.txt";
        const std::string dst = dir / "out/a.txt";
        write_text(src, "new content");
        if (c.destination_exists) {
            write_text(dst, "old");
        }
        FaultyTransport target(local_);
        target.rename_replaces = c.rename_replaces;
        target.fail_rename = true;
        // The text the test expects from the wrapper's failing rename; it names the temporary
        // path, not the destination.
        const std::string rename_error = "[Errno 5] Input/output error: '" + tmp_of(dst) + "'";

        try {
            safe_copy(local_, src, target, dst);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            // The error kind stays Io in every case. Only when the temporary file holds the sole
            // copy is the message prefixed with a notice naming it, so the new content can be
            // found; otherwise the rename error passes through unchanged.
            if (c.temp_kept) {
                EXPECT_EQ(std::string(e.what()),
                          "임시파일로 교체 실패 — 새 내용은 " + tmp_of(dst) + "에 보존됨: " + rename_error);
            } else {
                EXPECT_EQ(std::string(e.what()), rename_error);
            }
        }

        // After the failure, the atomic case keeps "old". The non-atomic case has already removed
        // it, and the new-destination case never had one.
        if (c.destination_after) {
            EXPECT_EQ(read_text(dst), *c.destination_after);
        } else {
            EXPECT_FALSE(fs::exists(dst));
        }
        if (c.temp_kept) {
            ASSERT_TRUE(fs::exists(tmp_of(dst)));
            EXPECT_EQ(read_text(tmp_of(dst)), "new content");
        } else {
            EXPECT_FALSE(fs::exists(tmp_of(dst)));
        }
    }
}

// The size check catches a source that lost bytes while it was read; without
// an expected size there is nothing to compare and the shorter file goes in.
TEST_F(SafeCopyTest, SizeCheckCatchesShrunkSourceOnlyWhenSizeIsGiven) {
    const std::string content = pattern(300000);
    struct Case {
        const char* name;
        std::int64_t expected;
        bool fails;
    };
    const Case cases[] = {
        {"expected size given", 300000, true},
        {"expected size 0 skips the check", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string src = dir / "big.bin";
        const std::string dst = dir / "out/big.bin";
        write_text(src, content);
        write_text(dst, "old");
        FaultyTransport source(local_);
        // A remote source takes the streamed copy. The wrapper makes the 300000-byte file arrive
        // 1000 bytes short, 299000 in all, which the messages below quote.
        source.remote = true;
        source.shrink_source_by = 1000;

        if (c.fails) {
            EXPECT_EQ(message_of([&] { safe_copy(source, src, local_, dst, c.expected); }),
                      "크기 불일치: 예상 300000, 실제 299000");
            // A size mismatch leaves the destination with its old content, and the temporary file
            // is removed in both cases (550).
            EXPECT_EQ(read_text(dst), "old");
        } else {
            EXPECT_TRUE(safe_copy(source, src, local_, dst, c.expected));
            // With an expected size of 0 the short copy is accepted and replaces the destination.
            EXPECT_EQ(read_text(dst), content.substr(0, 299000));
        }
        EXPECT_FALSE(fs::exists(tmp_of(dst)));
    }
}

TEST_F(SafeCopyTest, LocalSourceTruncatedDuringCopyLeavesDestinationAlone) {
    const std::string content = pattern(3 * 1048576);
    write_text(src_, content);
    write_text(dst_, "old report");
    // After the first 1 MiB chunk the source is cut to 1.5 MiB, as a writer
    // elsewhere might do; the local copy reads on to the new end.
    const auto truncate_source = [&](std::int64_t done, std::int64_t) {
        // done reaches 1048576 only after the first chunk, so the file is cut once. The copy then
        // reads to the new 1572864-byte end and reports that against the 3145728 expected.
        if (done == 1048576) {
            fs::resize_file(src_, 1572864);
        }
    };

    EXPECT_EQ(message_of([&] {
                  safe_copy(local_, src_, local_, dst_, static_cast<std::int64_t>(content.size()), truncate_source);
              }),
              "크기 불일치: 예상 3145728, 실제 1572864");
    EXPECT_EQ(read_text(dst_), "old report");
    EXPECT_FALSE(fs::exists(tmp_of(dst_)));
    // The failure logs only the clean-up of the temporary file, with no completion line.
    EXPECT_EQ(logs_.at(level_enum::debug), std::vector<std::string>{"임시파일 정리: " + tmp_of(dst_)});
}

// Whatever lies at the temporary name (a link left there, or planted) is
// replaced, never written through: the file it points to keeps its content.
TEST_F(SafeCopyTest, LinkAtTheTemporaryNameIsNeverWrittenThrough) {
    write_text(src_, "new content");
    write_text(dir_ / "bystander.txt", "keep me");
    // The destination folder must exist before a link can be placed at the temporary name inside
    // it.
    fs::create_directories(fs::path(dst_).parent_path());
    fs::create_symlink(dir_ / "bystander.txt", tmp_of(dst_));

    // 11 is the length of "new content", so the size check passes.
    EXPECT_TRUE(safe_copy(local_, src_, local_, dst_, 11));

    EXPECT_EQ(read_text(dir_ / "bystander.txt"), "keep me");
    EXPECT_EQ(read_text(dst_), "new content");
    EXPECT_FALSE(fs::is_symlink(dst_));
    // symlink_status catches a link at the temporary name even if it dangles; exists alone would
    // follow it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_of(dst_))));
}

// Only the streamed copy asks the destination for the size it wrote.
TEST_F(SafeCopyTest, UnreadableTempSizeSkipsTheCheck) {
    // 12 bytes, the expected size passed below.
    write_text(src_, "twelve bytes");
    FaultyTransport target(local_);
    target.remote = true;
    // The target is remote and cannot report the size of the temporary file. The check is skipped
    // with a warning, and the copy still succeeds.
    target.fail_stat = true;

    EXPECT_TRUE(safe_copy(local_, src_, target, dst_, 12));

    EXPECT_EQ(read_text(dst_), "twelve bytes");
    EXPECT_EQ(logs_.at(level_enum::warn),
              std::vector<std::string>{"전송 후 크기 검증 건너뜀: [Errno 5] Input/output error: '" + tmp_of(dst_) +
                                       "'"});
}

TEST_F(SafeCopyTest, InterruptedCopyRemovesPartialTempAndRethrows) {
    write_text(src_, pattern(400000));  // several chunks of the streaming copy
    write_text(dst_, "old report");
    FaultyTransport source(local_);
    source.remote = true;
    int reads = 0;
    // The hook throws on the second stream read only, mid-stream, with data still unread.
    source.before = [&](std::string_view op, const std::string&) {
        if (op == "stream.read" && ++reads == 2) {
            throw TimeoutError("timed out");
        }
    };

    // The TimeoutError keeps its own type through safe_copy after the partial temporary file is
    // removed.
    EXPECT_THROW(safe_copy(source, src_, local_, dst_), TimeoutError);
    EXPECT_EQ(read_text(dst_), "old report");
    EXPECT_FALSE(fs::exists(tmp_of(dst_)));
    EXPECT_EQ(logs_.at(level_enum::debug), std::vector<std::string>{"임시파일 정리: " + tmp_of(dst_)});
}

// A wrapper around the local file system keeps the copy on descriptors that
// real local runs take, and its faults still strike inside it: whatever step
// fails, the destination keeps its old content and no temporary file stays.
TEST_F(SafeCopyTest, FastLocalCopyRunsThroughAWrapperAndItsFaults) {
    struct Case {
        const char* name;
        std::function<void(FaultyTransport& source, FaultyTransport& target)> fault;
        bool fails;
    };
    // Each fault hits a different step: reading the source, creating the temporary file, writing
    // to it and renaming it into place.
    const Case cases[] = {
        {"no fault", [](FaultyTransport&, FaultyTransport&) {}, false},
        {"source unreadable", [](FaultyTransport& s, FaultyTransport&) { s.fail_read = true; }, true},
        {"temporary file refused", [](FaultyTransport&, FaultyTransport& t) { t.fail_write = true; }, true},
        {"write cut off",
         [](FaultyTransport&, FaultyTransport& t) {
             t.before = [](std::string_view op, const std::string&) {
                 if (op == "stream.write") {
                     throw TimeoutError("timed out");
                 }
             };
         },
         true},
        {"rename refused", [](FaultyTransport&, FaultyTransport& t) { t.fail_rename = true; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string src = dir / "in/a.txt";
        const std::string dst = dir / "out/a.txt";
        write_text(src, "new content");
        write_text(dst, "old");
        FaultyTransport source(local_);
        FaultyTransport target(local_);
        // Applies this case's fault to one of the two wrappers before the copy starts.
        c.fault(source, target);
        std::unique_ptr<CopyCache> cache;

        std::optional<WrittenFile> written;
        // written is set only when safe_copy_local returns normally; otherwise message_of keeps
        // the error text.
        const std::string error = message_of([&] { written = safe_copy_local(source, src, target, dst, 11, {}, cache); });

        EXPECT_FALSE(fs::exists(tmp_of(dst)));
        // Every case, including the failing ones, reaches the source wrapper's copy_file exactly
        // once.
        EXPECT_EQ(source.calls("copy_file"), 1);
        if (c.fails) {
            EXPECT_NE(error, "(nothing thrown)");
            EXPECT_EQ(read_text(dst), "old");
            // A failed copy has no result to check, so the remaining assertions apply only to the
            // success case.
            continue;
        }
        ASSERT_TRUE(written) << "the wrapper sent the copy elsewhere";
        EXPECT_EQ(written->size, 11);
        EXPECT_EQ(read_text(dst), "new content");
        EXPECT_EQ(target.calls("rename"), 1);
        // One close of the written stream and at least one read show the bytes went through the
        // wrappers' streams.
        EXPECT_EQ(target.calls("stream.close"), 1);
        EXPECT_GE(source.calls("stream.read"), 1);
    }

    // A wrapper that plays a remote store keeps to the streamed copy.
    write_text(src_, "x");
    FaultyTransport remote(local_);
    remote.remote = true;
    std::unique_ptr<CopyCache> cache;
    // With a remote-acting target, safe_copy_local returns no WrittenFile. dst_ was never written
    // in this test, so its absence shows nothing was copied.
    EXPECT_FALSE(safe_copy_local(local_, src_, remote, dst_, 1, {}, cache));
    EXPECT_FALSE(fs::exists(dst_));
}

TEST_F(SafeCopyTest, TempThatCannotBeRemovedIsReported) {
    write_text(src_, "new content");
    FaultyTransport target(local_);
    target.fail_rename = true;
    target.fail_remove = true;

    // Rename and remove both fail, so the IoError still propagates, the temporary file stays, and
    // only a warning records the failed clean-up.
    EXPECT_THROW(safe_copy(local_, src_, target, dst_), IoError);
    EXPECT_TRUE(fs::exists(tmp_of(dst_)));
    EXPECT_EQ(logs_.at(level_enum::warn), std::vector<std::string>{"임시파일 정리 실패: " + tmp_of(dst_)});
}

// A file name may be as long as the file system allows; its temporary name
// must still fit, differ from a long sibling's and end in TEMP_SUFFIX.
TEST(TempPathTest, LongestNamesGetAShortenedTemporaryNameThatStillWorks) {
    TempDir dir;
    LocalTransport local;
    std::string korean;  // 85 three-byte characters: 255 bytes
    for (int i = 0; i < 85; ++i) {
        korean += "가";
    }
    // The lengths sit at and just under the 255-byte limit. The 254-a name ending in 'b' shares a
    // 254-byte prefix with the 255-a name, so cutting alone would make their temporary names
    // collide.
    const std::vector<std::string> names = {std::string(242, 'a'), std::string(243, 'a'), std::string(254, 'a') + "b",
                                            std::string(255, 'a'), korean};
    std::vector<std::string> temps;
    for (const std::string& name : names) {
        const std::string dst = dir / ("dst/" + name);
        const std::string tmp = temp_path_for(dst);
        const std::string tmp_name = fs::path(tmp).filename().string();
        EXPECT_LE(tmp_name.size(), 255u) << name.size();
        EXPECT_TRUE(tmp_name.ends_with(TEMP_SUFFIX));
        // The temporary file sits in the destination's own folder, so the rename into place stays
        // within one folder.
        EXPECT_EQ(fs::path(tmp).parent_path(), fs::path(dst).parent_path());
        // Only names that still fit with the suffix must get the plain path + TEMP_SUFFIX; the
        // others need only meet the length, suffix and folder checks.
        if (name.size() + TEMP_SUFFIX.size() <= 255) {
            EXPECT_EQ(tmp, dst + std::string(TEMP_SUFFIX));
        }
        temps.push_back(tmp_name);

        write_text(dir / ("src/" + name), "content of " + name);
        ASSERT_TRUE(safe_copy(local, dir / ("src/" + name), local, dst)) << name.size();
        EXPECT_EQ(read_text(dst), "content of " + name);
        EXPECT_FALSE(fs::exists(tmp));
    }
    // Long names sharing a prefix keep distinct temporary names.
    std::sort(temps.begin(), temps.end());
    // After sorting, any duplicate would sit next to another, so adjacent_find finding none proves
    // every temporary name is distinct.
    EXPECT_EQ(std::adjacent_find(temps.begin(), temps.end()), temps.end());
    // A shortened Korean name is cut between characters, not inside one.
    const std::string korean_tmp = fs::path(temp_path_for(korean)).filename().string();
    // The kept part is taken as everything before '~'. A length that is a multiple of 3 and a
    // match with the start of the name show the cut fell between the three-byte characters.
    const std::string kept = korean_tmp.substr(0, korean_tmp.find('~'));
    EXPECT_EQ(kept.size() % 3, 0u);
    EXPECT_EQ(korean.compare(0, kept.size(), kept), 0);
}

TEST(CleanupTempFilesTest, RemovesOnlyLeftoverTempFilesAndCountsThem) {
    TempDir dir;
    const std::string base = dir / "tree";
    // Three names count as leftovers: the two temp-suffixed files and the delta file. "b.tmp" and
    // "keep.txt" must be left alone, and the locked file refuses removal.
    for (const char* name : {"a.txt.tarnwick.tmp", "b.tmp", "keep.txt", "sub/deeper/c.bin.tarnwick.tmp",
                             "sub/d.tarnwick.delta.tmp", "sub/locked.tarnwick.tmp"}) {
        write_text(dir.path() / "tree" / name, "x");
    }
    LocalTransport local;
    FaultyTransport transport(local);
    // Only removing the locked file fails, with PermissionDenied. The walk continues, the file
    // stays and it is not counted.
    transport.before = [](std::string_view op, const std::string& path) {
        if (op == "remove" && path.ends_with("locked.tarnwick.tmp")) {
            throw PermissionDeniedError("[Errno 13] Permission denied: '" + path + "'");
        }
    };
    test::LogCapture logs("core.safe_transfer");

    // The walk reaches "sub/deeper", and the result counts only the files actually removed.
    EXPECT_EQ(cleanup_temp_files(transport, base), 3) << "a patch cut short is a leftover too";

    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        if (entry.is_regular_file()) {
            left.push_back(fs::relative(entry.path(), base).string());
        }
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"b.tmp", "keep.txt", "sub/locked.tarnwick.tmp"}));
    EXPECT_EQ(logs.at(level_enum::info), std::vector<std::string>{"임시파일 3개 정리 완료: " + base});

    // A missing base yields 0 rather than an error, and so does a listing failure (767).
    EXPECT_EQ(cleanup_temp_files(local, dir / "missing"), 0);
    transport.fail_list = true;
    EXPECT_EQ(cleanup_temp_files(transport, base), 0);
}

TEST(VerifyTransferTest, ComparesSizesThenDigests) {
    struct Case {
        const char* name;
        std::string source;
        std::optional<std::string> target;  // unset: missing
        bool target_cannot_hash;
        bool valid;
        bool size_match;
        std::optional<bool> checksum_match;
        std::int64_t dst_size;
        std::optional<std::string> error;  // "{dst}" stands for the target path
    };
    // Sizes are compared first. A size mismatch leaves checksum_match unset, and an equal size
    // with different bytes sets it false. A target that cannot hash is valid on sizes alone, and a
    // missing target reports its not-found text with dst_size 0.
    const Case cases[] = {
        {"identical", "abcde", "abcde", false, true, true, true, 5, std::nullopt},
        {"size differs", "abcde", "abc", false, false, false, std::nullopt, 3, "크기 불일치: 소스 5 vs 타겟 3"},
        {"same size, other bytes", "abcde", "abcdX", false, false, true, false, 5, "체크섬 불일치"},
        {"target cannot hash: sizes decide", "abcde", "abcdX", true, true, true, std::nullopt, 5, std::nullopt},
        {"target missing", "abcde", std::nullopt, false, false, false, std::nullopt, 0,
         "[Errno 2] No such file or directory: '{dst}'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string src = dir / "src.bin";
        const std::string dst = dir / "dst.bin";
        write_text(src, c.source);
        if (c.target) {
            write_text(dst, *c.target);
        }
        LocalTransport local;
        FaultyTransport target(local);
        target.fail_checksum = c.target_cannot_hash;
        test::LogCapture logs("core.checksum_utils");

        const VerifyResult r = verify_transfer(local, src, target, dst);

        EXPECT_EQ(r.valid, c.valid);
        EXPECT_EQ(r.size_match, c.size_match);
        EXPECT_EQ(r.checksum_match, c.checksum_match);
        EXPECT_EQ(r.src_size, 5);
        EXPECT_EQ(r.dst_size, c.dst_size);
        std::optional<std::string> error = c.error;
        if (error && error->find("{dst}") != std::string::npos) {
            // 5 is the length of "{dst}"; the case's placeholder becomes the real target path
            // before the comparison.
            error->replace(error->find("{dst}"), 5, dst);
        }
        EXPECT_EQ(r.error, error);
        if (c.target_cannot_hash) {
            EXPECT_EQ(logs.at(level_enum::debug),
                      std::vector<std::string>{"체크섬 검증 건너뜀: [Errno 5] Input/output error: '" + dst + "'"});
        }
    }
}

TEST(FileChecksumTest, DigestsLocalFilesAcrossChunks) {
    TempDir dir;
    // Two full chunks plus 17 bytes, so the final read is a partial chunk.
    const std::string content = pattern(2 * CHUNK_SIZE + 17);
    const std::string path = dir / "data.bin";
    write_text(path, content);

    for (const char* algorithm : {"sha256", "md5", "sha1"}) {
        EXPECT_EQ(file_checksum(path, algorithm), digest_hex(algorithm, content)) << algorithm;
    }
    // Called without an algorithm, the result must equal the sha256 digest of the content.
    EXPECT_EQ(file_checksum(path), digest_hex("sha256", content));
    write_text(dir / "empty", "");
    EXPECT_EQ(file_checksum(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // An unknown algorithm name raises InvalidArgumentError, and a missing file raises
    // NotFoundError.
    EXPECT_THROW(file_checksum(path, "no-such-digest"), InvalidArgumentError);
    EXPECT_THROW(file_checksum(dir / "missing.bin"), NotFoundError);
}

}  // namespace
}  // namespace tw
