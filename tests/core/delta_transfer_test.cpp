// Block-level delta between real files: what comes from the source, what the
// patched file holds, and what happens when a side changes or cannot be read.
#include "core/delta_transfer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "faulty_transport.h"
#include "temp_dir.h"
#include "transport/local.h"
#include "utils/errors.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// All block arithmetic in these tests uses the default block size of the code under test.
constexpr std::size_t BLOCK = DEFAULT_BLOCK_SIZE;

// The same size and seed always give the same bytes, so two calls can make identical files, or
// rebuild content to compare with.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) {
        c = static_cast<char>(rng() & 0xFF);
    }
    return out;
}

TEST(DeltaTransfer, ThresholdIsStrictlyAboveFiveMiB) {
    // 5242880 is exactly 5 MiB, which still uses a whole copy. One more byte switches to delta.
    EXPECT_FALSE(should_use_delta(5242880));
    EXPECT_TRUE(should_use_delta(5242881));
    EXPECT_FALSE(should_use_delta(0));
}

// expected_taken is the number of bytes the patch reads from the source when the delta applies.
// applies is whether the digest pass finds a changed_ratio below 0.7.
struct DeltaCase {
    const char* name;
    std::function<std::string(const std::string& old)> make_source;
    std::size_t old_size;
    bool applies;  // ratio below 0.7
    std::int64_t expected_taken;
};

class DeltaCaseTest : public ::testing::TestWithParam<DeltaCase> {};

// Each case twice: with a remote side (blocks compared by digest, patched
// only when few changed) and with both files here (compared byte for byte
// while patching, always patched: it writes the file once either way).
TEST_P(DeltaCaseTest, PatchedFileEqualsTheSourceAndTakesOnlyChangedBlocks) {
    for (const bool remote : {true, false}) {
        SCOPED_TRACE(remote ? "digests" : "compared while patching");
        TempDir dir;
        LocalTransport local;
        test::FaultyTransport far(local);
        far.remote = true;
        // The remote wrapper makes compute_delta digest both sides. The plain local transport
        // makes it defer the comparison to apply_delta.
        BaseTransport& destination = remote ? static_cast<BaseTransport&>(far) : local;
        const std::string old = random_bytes(GetParam().old_size, 1);
        const std::string source = GetParam().make_source(old);
        write_text(dir.path() / "src.bin", source);
        write_text(dir.path() / "dst.bin", old);
        const std::string src_path = (dir.path() / "src.bin").string();
        const std::string dst_path = (dir.path() / "dst.bin").string();

        const Delta delta = compute_delta(local, src_path, destination, dst_path);
        EXPECT_EQ(delta.compare_while_patching, !remote);
        if (!remote) {
            // Only blocks past the old end are known to be new without reading.
            const auto blocks = [](std::size_t n) { return static_cast<std::int64_t>((n + BLOCK - 1) / BLOCK); };
            // Clamped at zero, because a source that shrank has no blocks past the old end.
            EXPECT_EQ(delta.new_blocks, std::max<std::int64_t>(0, blocks(source.size()) - blocks(old.size())));
        }
        if (remote) {
            EXPECT_EQ(delta.changed_ratio < 0.7, GetParam().applies) << delta.changed_ratio;
            // A delta that does not apply is not patched in the digest case, so the rest of the
            // checks do not run.
            if (!GetParam().applies) {
                continue;
            }
        }
        std::int64_t reported = 0;
        const std::int64_t taken = apply_delta(local, src_path, destination, dst_path, delta,
                                               [&](std::int64_t done, std::int64_t) { reported = done; });
        // Only the local case reaches this with applies false. Its byte-for-byte comparison then
        // finds no reusable block and takes the whole source.
        const std::int64_t expected =
            GetParam().applies ? GetParam().expected_taken : static_cast<std::int64_t>(source.size());
        EXPECT_EQ(taken, expected);
        // With digests, progress counts the bytes taken from the source. When comparing while
        // patching, it counts every source byte read.
        EXPECT_EQ(reported, remote ? taken : static_cast<std::int64_t>(source.size()));
        EXPECT_EQ(read_text(dir.path() / "dst.bin"), source) << "byte for byte";
        // The patch is written to this temporary name beside the destination, which must be gone
        // afterwards.
        EXPECT_FALSE(fs::exists(dir.path() / "dst.bin.tarnwick.delta.tmp"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaCaseTest,
    ::testing::Values(
        DeltaCase{"one_byte_in_third_block",
                  [](const std::string& old) {
                      std::string s = old;
                      // One flipped byte in the third block changes exactly one block, so BLOCK
                      // bytes are taken.
                      s[2 * BLOCK + 17] = static_cast<char>(s[2 * BLOCK + 17] ^ 0x5A);
                      return s;
                  },
                  10 << 20, true, static_cast<std::int64_t>(BLOCK)},
        DeltaCase{"grew_at_the_end",
                  [](const std::string& old) { return old + random_bytes(BLOCK + 100, 2); },
                  // The old last block held 100 bytes; filled up now it differs
                  // and comes from the source, and so do the 200 bytes after it.
                  (6 << 20) + 100, true, static_cast<std::int64_t>(BLOCK + 200)},
        DeltaCase{"shrank", [](const std::string& old) { return old.substr(0, old.size() - 3 * BLOCK - 5); },
                  6 << 20, true, static_cast<std::int64_t>(BLOCK - 5)},
        DeltaCase{"identical", [](const std::string& old) { return old; }, 6 << 20, true, 0},
        DeltaCase{"byte_inserted_at_start", [](const std::string& old) { return "!" + old; }, 6 << 20, false, 0}),
    [](const auto& c) { return std::string(c.param.name); });

// The patched file's temporary name fits beside a file whose own name is as
// long as a name can be.
TEST(DeltaTransfer, FileWithTheLongestNameIsPatched) {
    TempDir dir;
    LocalTransport local;
    const std::string old = random_bytes(3 * BLOCK, 4);
    std::string source = old;
    source[BLOCK + 1] ^= 1;
    const std::string src_path = (dir.path() / "src.bin").string();
    // A 255-byte name cannot take the temporary suffix as it is, so patching must still find a
    // temporary name that fits.
    const std::string dst_path = (dir.path() / std::string(255, 'd')).string();
    write_text(src_path, source);
    write_text(dst_path, old);
    const Delta delta = compute_delta(local, src_path, local, dst_path);
    apply_delta(local, src_path, local, dst_path, delta);
    EXPECT_EQ(read_text(dst_path), source);
    // Only the source and the patched file remain, so no temporary file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
}

TEST(DeltaTransfer, UnreadableDestinationMeansEveryBlockIsNew) {
    TempDir dir;
    LocalTransport local;
    test::FaultyTransport destination(local);
    destination.fail_read = true;
    write_text(dir.path() / "src.bin", random_bytes(6 << 20, 3));
    // Both files hold the same bytes, yet a destination that cannot be read makes every block
    // count as changed, instead of raising an error.
    write_text(dir.path() / "dst.bin", random_bytes(6 << 20, 3));
    const Delta delta =
        compute_delta(local, (dir.path() / "src.bin").string(), destination, (dir.path() / "dst.bin").string());
    EXPECT_EQ(delta.changed_ratio, 1.0);
}

TEST(DeltaTransfer, UnreadableSourceGivesNoDelta) {
    TempDir dir;
    LocalTransport local;
    test::FaultyTransport source(local);
    source.before = [](std::string_view op, const std::string&) {
        // Every read from the source stream fails, with the same error text an I/O failure gives.
        if (op == "stream.read") throw IoError("[Errno 5] Input/output error");
    };
    write_text(dir.path() / "src.bin", random_bytes(1 << 20, 4));
    write_text(dir.path() / "dst.bin", random_bytes(1 << 20, 4));
    const std::string src_path = (dir.path() / "src.bin").string();
    const std::string dst_path = (dir.path() / "dst.bin").string();
    // Digested for a side elsewhere: the digest pass fails.
    test::FaultyTransport far(local);
    far.remote = true;
    // Digesting reads the source, so the failure surfaces in compute_delta.
    EXPECT_THROW((void)compute_delta(source, src_path, far, dst_path), IoError);
    // Both here: nothing is read ahead, and the patch fails before it replaces anything.
    const Delta delta = compute_delta(source, src_path, local, dst_path);
    ASSERT_TRUE(delta.compare_while_patching);
    EXPECT_THROW((void)apply_delta(source, src_path, local, dst_path, delta), IoError);
    // The same seed rebuilds the original content, which shows the destination was not replaced.
    EXPECT_EQ(read_text(dir.path() / "dst.bin"), random_bytes(1 << 20, 4));
    EXPECT_FALSE(fs::exists(dir.path() / "dst.bin.tarnwick.delta.tmp"));
}

TEST(DeltaTransfer, DestinationChangedAfterDigestingIsNeverPatchedIntoACorruptFile) {
    TempDir dir;
    LocalTransport here;
    test::FaultyTransport local(here);
    local.remote = true;  // digests, as for a target elsewhere
    const std::string old = random_bytes(6 << 20, 5);
    std::string source = old;
    // Flipping the first byte of block 10 makes that block the only changed one.
    source[BLOCK * 10] = static_cast<char>(source[BLOCK * 10] ^ 1);
    write_text(dir.path() / "src.bin", source);
    write_text(dir.path() / "dst.bin", old);
    const std::string src_path = (dir.path() / "src.bin").string();
    const std::string dst_path = (dir.path() / "dst.bin").string();
    const Delta delta = compute_delta(local, src_path, local, dst_path);
    ASSERT_EQ(delta.changed_blocks, std::vector<std::int64_t>{10});

    // Someone edits a block the delta means to reuse.
    std::string edited = old;
    edited[BLOCK * 3] = static_cast<char>(edited[BLOCK * 3] ^ 1);
    write_text(dir.path() / "dst.bin", edited);
    // The patch copies unchanged blocks from the destination. A reused block that no longer
    // matches its digest must raise IoError, not be spliced into the result.
    EXPECT_THROW((void)apply_delta(local, src_path, local, dst_path, delta), IoError);
    EXPECT_EQ(read_text(dir.path() / "dst.bin"), edited) << "the destination is left as it was";
    EXPECT_FALSE(fs::exists(dir.path() / "dst.bin.tarnwick.delta.tmp"));

    // So is a source that grew since.
    write_text(dir.path() / "dst.bin", old);
    // The delta is applied as computed, although the source has since grown by four bytes.
    write_text(dir.path() / "src.bin", source + "tail");
    EXPECT_THROW((void)apply_delta(local, src_path, local, dst_path, delta), IoError);
    EXPECT_EQ(read_text(dir.path() / "dst.bin"), old);
}

TEST(DeltaTransfer, ASourceThatShrankOrGrewSinceIsNeverPatchedIn) {
    for (const bool remote : {true, false}) {
        SCOPED_TRACE(remote ? "digests" : "compared while patching");
        TempDir dir;
        LocalTransport local;
        test::FaultyTransport far(local);
        far.remote = true;
        BaseTransport& destination = remote ? static_cast<BaseTransport&>(far) : local;
        const std::string old = random_bytes(6 << 20, 7);
        std::string source = old;
        source[BLOCK * 5] = static_cast<char>(source[BLOCK * 5] ^ 1);
        write_text(dir.path() / "src.bin", source);
        write_text(dir.path() / "dst.bin", old);
        const std::string src_path = (dir.path() / "src.bin").string();
        const std::string dst_path = (dir.path() / "dst.bin").string();
        const Delta delta = compute_delta(local, src_path, destination, dst_path);

        // A source ten bytes shorter and one four bytes longer both differ in size from the one
        // the delta was computed on.
        for (const std::string& changed : {source.substr(0, source.size() - 10), source + "tail"}) {
            write_text(dir.path() / "src.bin", changed);
            EXPECT_THROW((void)apply_delta(local, src_path, destination, dst_path, delta), IoError);
            EXPECT_EQ(read_text(dir.path() / "dst.bin"), old) << "the destination is left as it was";
            EXPECT_FALSE(fs::exists(dir.path() / "dst.bin.tarnwick.delta.tmp"));
        }
    }
}

TEST(DeltaTransfer, KilledWhilePatchingLeavesTheOldDestination) {
    TempDir dir;
    const std::string old = random_bytes(8 << 20, 6);
    std::string source = old;
    // Twenty blocks, four blocks apart, are changed, so the patch does many writes.
    for (std::size_t block = 0; block < 20; ++block) {
        source[block * 4 * BLOCK] = static_cast<char>(source[block * 4 * BLOCK] ^ 1);
    }
    write_text(dir.path() / "src.bin", source);
    write_text(dir.path() / "dst.bin", old);
    const std::string src_path = (dir.path() / "src.bin").string();
    const std::string dst_path = (dir.path() / "dst.bin").string();
    const fs::path tmp = dir.path() / "dst.bin.tarnwick.delta.tmp";

    // A forked child runs the patch, so the parent can kill it with SIGKILL partway, with no
    // cleanup at all.
    const pid_t child = ::fork();
    if (child == 0) {
        LocalTransport local;
        test::FaultyTransport slow(local);
        slow.before = [](std::string_view op, const std::string&) {
            // Each stream write waits 20 ms, keeping the patch running long enough to be caught
            // midway.
            if (op == "stream.write") std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        try {
            const Delta delta = compute_delta(local, src_path, slow, dst_path);
            apply_delta(local, src_path, slow, dst_path, delta);
        } catch (...) {
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // A non-empty temporary file means the patch has begun writing but has not yet replaced the
    // destination.
    while (!(fs::exists(tmp) && fs::file_size(tmp) > 0)) {
        int status = 0;
        // The child is polled without blocking. If it already exited, the kill below would test
        // nothing.
        ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child finished before it could be killed";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // After a kill mid-patch the destination still holds the old content, because only the
    // temporary file was being written.
    EXPECT_EQ(read_text(dir.path() / "dst.bin"), old);
}

}  // namespace
}  // namespace tw
