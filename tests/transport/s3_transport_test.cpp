// S3 transport against s3rver behind the signature-checking proxy, with
// rclone's s3 backend (and curl) as clients that are not ours.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/safe_transfer.h"
#include "log_capture.h"
#include "s3_server.h"
#include "temp_dir.h"
#include "transport/local.h"
#include "transport/remote_tree.h"
#include "transport/s3.h"
#include "transport/s3_parse.h"
#include "utils/digest.h"
#include "utils/errors.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// Builds `size` bytes that depend only on `seed`, so a test can rebuild the same content later and
// compare digests. Each byte is the top 8 bits of a 32-bit state that takes one linear
// congruential step per byte. A size of 0 gives an empty string.
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned state = seed * 2654435761u + 7;
    for (char& c : out) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

// Collects the path of every file that `walk_info` reports at or below `base`. Directory entries
// are not read, so only files appear. The callback returns true for each step so the walk never
// stops early.
std::set<std::string> walked_paths(BaseTransport& t, const std::string& base) {
    std::set<std::string> out;
    t.walk_info(base, [&](WalkStep& step) {
        for (const FileInfo& f : step.files) {
            out.emplace(f.path());
        }
        return true;
    });
    return out;
}

// Fixture for tests against the shared server: each test gets its own fresh bucket. The proxy's
// request and failure lists keep growing across tests, so `SetUp` records their lengths and later
// checks look only at what this test added.
class S3Test : public ::testing::Test {
protected:
    void SetUp() override {
        bucket_ = s3_server().new_bucket();
        const auto record = s3_server().signature_record();
        requests_before_ = record.requests.size();
        failures_before_ = record.failures.size();
    }
    // Any request S3 would have refused fails the test, unless the test
    // provoked it on purpose.
    void TearDown() override {
        const auto failures = s3_server().signature_record().failures;
        // Failures before `failures_before_ + expected_failures_` are skipped. A test that
        // provokes N refusals on purpose sets `expected_failures_` to N, and only the refusals
        // after those fail the test.
        for (std::size_t i = failures_before_ + expected_failures_; i < failures.size(); ++i) {
            ADD_FAILURE() << "signature check: " << failures[i];
        }
    }

    // Builds a transport for this test's bucket with an empty label, the given prefix and tuning,
    // and calls `connect` before handing it back.
    std::unique_ptr<S3Transport> transport(const std::string& prefix = "", S3Tuning tuning = {}) const {
        auto t = std::make_unique<S3Transport>(s3_server().settings(bucket_, prefix), "", tuning);
        t->connect();
        return t;
    }
    // The requests the proxy saw since the test (or the last call) began.
    std::vector<S3Server::SignatureRecord::Request> new_requests() {
        auto all = s3_server().signature_record().requests;
        // The slice starts at the mark left by `SetUp` or by the previous call. Tests call
        // `new_requests()` and discard the result to start counting just before the step under
        // test.
        std::vector<S3Server::SignatureRecord::Request> out(all.begin() + static_cast<long>(requests_before_), all.end());
        // Moving the mark makes consecutive calls return disjoint slices.
        requests_before_ = all.size();
        return out;
    }
    // Runs the independent client (rclone) through the server helper. `input` is passed along as
    // the client's input, which `rcat` stores as the object's body.
    CommandResult peer(std::vector<std::string> args, std::string_view input = {}) const {
        return s3_server().rclone(std::move(args), input);
    }
    // Reads a key relative to the bucket, so the caller must include any prefix. A non-zero exit
    // is only an `EXPECT` failure; the test continues with whatever output came back.
    std::string peer_cat(const std::string& key) const {
        const CommandResult r = peer({"cat", "peer:" + bucket_ + "/" + key});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    // Every object in the bucket, as the independent client lists it.
    std::set<std::string> bucket_keys() const {
        // Lists recursively, files only, one key per line relative to the bucket. Each line
        // becomes one set element, so the result can be compared with an exact expected set of
        // keys.
        const CommandResult r = peer({"lsf", "-R", "--fast-list", "--files-only", "peer:" + bucket_});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::set<std::string> keys;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            keys.insert(line);
        }
        return keys;
    }

    // Name of the fresh bucket made in `SetUp`; every `transport()` and `peer()` call in the test
    // uses it.
    std::string bucket_;
    // Advanced by each `new_requests()` call; `failures_before_` stays at its `SetUp` value for
    // `TearDown`.
    std::size_t requests_before_ = 0;
    std::size_t failures_before_ = 0;
    std::size_t expected_failures_ = 0;
};

// `key_of` joins the prefix and the path with single slashes, drops leading and trailing
// separators, and turns backslashes into slashes. For example, `"/backup/"` with `"docs\\a.txt"`
// becomes `"backup/docs/a.txt"`. An empty path gives the prefix with a trailing slash, and `"/"`
// with no prefix gives an empty key.
TEST(S3KeyMapping, PrefixAndSeparators) {
    struct Case {
        std::string prefix;
        std::string path;
        std::string key;
    };
    const Case cases[] = {
        {"backup/", "/docs/a.txt", "backup/docs/a.txt"},
        {"", "/docs/a.txt", "docs/a.txt"},
        {"/backup/", "docs\\a.txt", "backup/docs/a.txt"},
        {"", "\\x\\y\\", "x/y"},
        {"a/b", "", "a/b/"},  // the transport's top, as a prefix
        {"", "/", ""},
    };
    for (const Case& c : cases) {
        S3Settings s;
        s.bucket = "b";
        s.prefix = c.prefix;
        EXPECT_EQ(S3Transport(s).key_of(c.path), c.key) << c.prefix << " + " << c.path;
    }
}

// Without an endpoint, the bucket name goes into the host unless it contains dots. A dotted bucket
// falls back to path style. An empty region uses the global host. A given endpoint is always path
// style, and its trailing slash is not doubled. In every case the key is percent-encoded: a space
// becomes `%20` and a plus becomes `%2B`.
TEST(S3Addresses, VirtualHostedOnAmazonPathStyleElsewhere) {
    struct Case {
        std::string bucket;
        std::string region;
        std::optional<std::string> endpoint;
        std::string url;
    };
    const Case cases[] = {
        {"my-bucket", "ap-northeast-2", std::nullopt, "https://my-bucket.s3.ap-northeast-2.amazonaws.com/a%20b/c%2B.txt"},
        {"my.dotted.bucket", "eu-west-1", std::nullopt, "https://s3.eu-west-1.amazonaws.com/my.dotted.bucket/a%20b/c%2B.txt"},
        {"b", "", std::nullopt, "https://s3.amazonaws.com/b/a%20b/c%2B.txt"},
        {"my-bucket", "us-east-1", "http://127.0.0.1:9000/", "http://127.0.0.1:9000/my-bucket/a%20b/c%2B.txt"},
    };
    for (const Case& c : cases) {
        S3Settings s;
        s.bucket = c.bucket;
        s.region = c.region;
        s.endpoint_url = c.endpoint;
        EXPECT_EQ(S3Transport(s).url_of("/a b/c+.txt"), c.url);
    }
}

TEST(S3Labels, GivenOrBucketAndPrefix) {
    S3Settings s;
    s.bucket = "photos";
    s.prefix = "2024/";
    // The default label is `"S3:"` followed by bucket, slash and prefix; a label passed to the
    // constructor replaces it.
    EXPECT_EQ(S3Transport(s).label(), "S3:photos/2024/");
    EXPECT_EQ(S3Transport(s, "Target-1").label(), "Target-1");
}

TEST_F(S3Test, ListingsReportPathsBelowThePrefixAndWorkBothWaysWithTheIndependentClient) {
    // One object is written under the transport's prefix and one outside it. The listings that
    // follow must show the first, without the prefix, and never the second.
    ASSERT_EQ(peer({"rcat", "peer:" + bucket_ + "/backup/docs/a.txt"}, "from rclone").exit_code, 0);
    ASSERT_EQ(peer({"rcat", "peer:" + bucket_ + "/elsewhere/b.txt"}, "outside the prefix").exit_code, 0);
    auto t = transport("backup/");

    EXPECT_EQ(walked_paths(*t, ""), std::set<std::string>{"docs/a.txt"});
    EXPECT_EQ(t->read_file("docs/a.txt"), "from rclone");
    const auto top = t->list_dir("");
    ASSERT_EQ(top.size(), 1u);
    // A common prefix is listed as a directory whose `path` keeps the trailing slash and whose
    // `relative_path` drops it.
    EXPECT_EQ(top[0].path(), "docs/");
    EXPECT_EQ(top[0].relative_path(), "docs");
    EXPECT_TRUE(top[0].is_directory);
    const auto docs = t->list_dir("/docs");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].path(), "/docs/a.txt");
    // 11 is the length of `"from rclone"`.
    EXPECT_EQ(docs[0].size, 11);

    // Names that URL encoding can get wrong, written by us and read by the
    // peer, and the other way round.
    const std::vector<std::string> names = {"space name.txt", "it's \"q\".txt", "한글 이름.txt",
                                            "a+b.txt",        "100%.txt",      "what?#&=;.txt"};
    // Each name makes a round trip both ways. Our write is read by the peer, and the peer's write
    // is read, stat-ed and listed by us, so any encoding mismatch shows up as a missing or
    // differently named object.
    for (const std::string& name : names) {
        t->write_file("/ours/" + name, "ours:" + name);
        EXPECT_EQ(peer_cat("backup/ours/" + name), "ours:" + name) << name;
        ASSERT_EQ(peer({"rcat", "peer:" + bucket_ + "/backup/theirs/" + name}, "theirs:" + name).exit_code, 0);
        EXPECT_EQ(t->read_file("theirs/" + name), "theirs:" + name) << name;
        // The body is `"theirs:"` (7 bytes) plus the name; for `"a+b.txt"` that is 7 + 7 = 14.
        EXPECT_EQ(t->stat("theirs/" + name).size, static_cast<std::int64_t>(7 + name.size()));
    }
    std::set<std::string> theirs;
    for (const FileInfo& f : t->list_dir("theirs")) {
        theirs.emplace(f.relative_path());
    }
    EXPECT_EQ(theirs, std::set<std::string>(names.begin(), names.end()));
}

TEST_F(S3Test, ListingsFollowContinuationTokensAcrossSmallPages) {
    S3Tuning tuning;
    // Two keys per page forces several list requests for even a handful of objects.
    tuning.list_page_size = 2;
    auto t = transport("paged", tuning);
    std::set<std::string> expected;
    for (int i = 0; i < 7; ++i) {
        // Even `i` (0, 2, 4, 6) go under `even/`, and odd `i` (1, 3, 5) go two levels deep.
        // Together with 5 flat files that makes 4 + 3 + 5 = 12 objects.
        const std::string path = (i % 2 == 0 ? "even/" : "odd/deeper/") + std::to_string(i) + ".txt";
        t->write_file(path, std::to_string(i));
        expected.insert(path);
    }
    for (int i = 0; i < 5; ++i) {
        t->write_file("flat/" + std::to_string(i), "x");
    }
    new_requests();

    EXPECT_EQ(walked_paths(*t, "even").size(), 4u);
    EXPECT_EQ(t->list_dir("flat").size(), 5u);
    std::set<std::string> all = walked_paths(*t, "");
    for (const std::string& path : expected) {
        EXPECT_EQ(all.count(path), 1u) << path;
    }
    EXPECT_EQ(all.size(), 12u);

    // At two keys a page, 4 keys take 2 pages (1 continuation), 5 keys take 3 (2), and 12 keys
    // take 6 (5). That sums to 8 continued requests at least; `list_dir` may add more for the
    // common prefixes.
    int continued = 0;
    for (const auto& r : new_requests()) {
        continued += r.target.find("continuation-token=") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(continued, 1 + 2 + 5);  // even: 4 keys, flat: 5 keys, all: 12 keys, two a page
}

TEST_F(S3Test, CopiesWithinABucketStayOnTheServer) {
    // 1 MiB (`1 << 20` bytes), so a copy that streamed through the client would show as a GET of
    // that object.
    const std::string content = pattern(1 << 20, 1);
    auto source = transport("from");
    auto target = transport("to");
    source->write_file("big.bin", content);
    new_requests();

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    // Both transports point at the same bucket under different prefixes, so the copy can be done
    // by the service itself. Progress is then reported once, at completion, as the full size over
    // the full size.
    source->copy_file("big.bin", "copied/big.bin", *target,
                      [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
    const auto requests = new_requests();
    EXPECT_EQ(peer_cat("to/copied/big.bin"), content);
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1 << 20, 1 << 20}}));
    int copies = 0;
    for (const auto& r : requests) {
        EXPECT_NE(r.method, "GET") << "data went through us: " << r.target;
        // The copy-source header names bucket and source key from the root, and the request target
        // is the destination key. Exactly one such request is expected.
        if (!r.copy_source.empty()) {
            ++copies;
            EXPECT_EQ(r.copy_source, "/" + bucket_ + "/from/big.bin");
            EXPECT_EQ(r.target, "/" + bucket_ + "/to/copied/big.bin");
        }
    }
    EXPECT_EQ(copies, 1);

    // Another bucket: streamed through this machine instead.
    const std::string other_bucket = s3_server().new_bucket();
    // A transport on another bucket: the same `copy_file` call has to read and re-upload the data.
    // Only the resulting content is checked here.
    S3Transport other(s3_server().settings(other_bucket));
    other.connect();
    source->copy_file("big.bin", "streamed.bin", other);
    EXPECT_EQ(other.read_file("streamed.bin"), content);
}

TEST_F(S3Test, RenameReplacesAndAMissingSourceDeletesNothing) {
    auto t = transport();
    t->write_file("new.tmp", "new");
    t->write_file("file.txt", "old");
    // Renaming onto an existing key replaces its content and removes the source key.
    t->rename("new.tmp", "file.txt");
    EXPECT_EQ(peer_cat("file.txt"), "new");
    EXPECT_FALSE(t->exists("new.tmp"));

    // A missing source raises `NotFoundError` before anything happens to the target, which keeps
    // its content.
    EXPECT_THROW(t->rename("missing.tmp", "file.txt"), NotFoundError);
    EXPECT_EQ(peer_cat("file.txt"), "new");
    t->remove("never-there.txt");  // deleting what is not there succeeds
}

// The stat that follows an upload or a rename is answered from the write's
// own answer; it must say what the service itself says.
TEST_F(S3Test, StatRightAfterOurWritesAgreesWithTheService) {
    auto t = transport();
    // A second transport that made none of the writes, so its `stat` must come from the service.
    auto independent = transport();
    t->write_file("a.tmp", "twelve bytes");
    t->rename("a.tmp", "a.txt");
    const FileInfo ours = t->stat("a.txt");
    const FileInfo theirs = independent->stat("a.txt");
    // `"twelve bytes"` is 12 bytes long; the two modification times may differ by up to one
    // second.
    EXPECT_EQ(ours.size, 12);
    EXPECT_EQ(theirs.size, 12);
    EXPECT_NEAR(ours.modified_time, theirs.modified_time, 1.0);
    EXPECT_FALSE(t->exists("a.tmp"));

    // Overwriting with 5 bytes checks that the answer kept from the earlier write does not outlive
    // a newer write.
    t->write_file("a.txt", "short");
    EXPECT_EQ(t->stat("a.txt").size, 5);
    t->remove("a.txt");
    EXPECT_FALSE(t->exists("a.txt"));
}

TEST_F(S3Test, FolderMarkersAreNeverFiles) {
    auto t = transport("top");
    // `mkdir` creates the nested folder; afterwards both it and its top ancestor must exist, and
    // the folder must stat as a directory.
    t->mkdir("made/by/mkdir");
    EXPECT_TRUE(t->exists("made/by/mkdir"));
    EXPECT_TRUE(t->stat("made/by/mkdir").is_directory);
    EXPECT_TRUE(t->exists("made"));
    // A marker made by another client, beside a real file.
    const CommandResult marker = run_command(
        {"curl", "-sS", "-f", "-X", "PUT", "--data-binary", "", "--aws-sigv4", "aws:amz:us-east-1:s3", "-u",
         std::string(S3Server::KEY) + ":" + S3Server::KEY, "-H",
         "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         s3_server().direct_endpoint() + "/" + bucket_ + "/top/external/"});
    ASSERT_EQ(marker.exit_code, 0) << marker.err;
    t->write_file("external/real.txt", "real");

    // The marker must not show up as a file in the walk, in the folder's own listing, or as a file
    // entry at the top.
    EXPECT_EQ(walked_paths(*t, ""), std::set<std::string>{"external/real.txt"});
    for (const FileInfo& f : t->list_dir("external")) {
        EXPECT_EQ(f.relative_path(), "real.txt");
    }
    for (const FileInfo& f : t->list_dir("")) {
        EXPECT_TRUE(f.is_directory) << f.path();
    }
}

// The listing of `hostile` is expected to hold, besides `ok.txt`, keys with a `..` segment, an
// empty segment and a `.` segment. Each is dropped from both walk and `list_dir`, with one warning
// that ends with the full key.
TEST_F(S3Test, KeysThatWouldLeaveTheListedFolderAreSkippedWithAWarning) {
    auto t = transport();
    t->write_file("hostile/ok.txt", "fine");
    LogCapture logs("transport.cloud");
    EXPECT_EQ(walked_paths(*t, "hostile"), std::set<std::string>{"hostile/ok.txt"});
    std::vector<std::string> listed;
    for (const FileInfo& f : t->list_dir("hostile")) {
        listed.emplace_back(f.relative_path());
    }
    EXPECT_EQ(listed, std::vector<std::string>{"ok.txt"});
    const auto warnings = logs.at(spdlog::level::warn);
    for (const char* key : {"hostile/../escape.txt", "hostile/a//b.txt", "hostile/./dot.txt"}) {
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), std::string("안전하지 않은 원격 이름 건너뜀: ") + key),
                  warnings.end())
            << key;
    }
}

// A service that answers with keys outside the prefix asked for (one that
// ignores the prefix, or a hostile one) has them skipped with the same
// warning, in folder listings and in walks alike.
TEST(S3Listing, KeysAndPrefixesOutsideTheListedPrefixAreSkipped) {
    detail::S3ListPage page;
    page.prefixes = {"a/", "docs/sub/"};
    // A page built by hand with two common prefixes and four objects. Of these, only `docs/sub/`
    // and `docs/ok.txt` lie under `docs/`. `ab` and `doc` differ from the prefix only in their
    // last characters, and `doc` is a shorter string than the prefix itself.
    page.objects = {{"ab", 1, 0.0}, {"docs/ok.txt", 2, 0.0}, {"doc", 3, 0.0}, {"other/x/", 0, 0.0}};
    LogCapture logs("transport.cloud");

    std::vector<FileInfo> listed;
    // Prefixes are turned into entries before objects, so `sub` comes first. Each name is the key
    // with `docs/` cut off and any trailing slash removed.
    detail::s3_dir_entries(page, "docs/", "docs", listed);
    std::vector<std::string> names;
    for (const FileInfo& f : listed) {
        names.emplace_back(f.relative_path());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "ok.txt"}));

    RemoteTree tree;
    // The same page fed into a tree; a recursive walk from `docs` must yield only the one object
    // inside it.
    detail::s3_tree_entries(page, "docs/", tree);
    std::set<std::string> walked;
    tree.walk("docs", true, [&](WalkStep& step) {
        for (const FileInfo& f : step.files) {
            walked.emplace(f.path());
        }
        return true;
    });
    EXPECT_EQ(walked, std::set<std::string>{"docs/ok.txt"});

    const auto warnings = logs.at(spdlog::level::warn);
    // Each skipped prefix or key is logged by its raw name, both in the folder listing and when
    // the tree is built.
    for (const char* name : {"a/", "ab", "doc", "other/x/"}) {
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), std::string("안전하지 않은 원격 이름 건너뜀: ") + name),
                  warnings.end())
            << name;
    }
}

class S3MultipartTest : public S3Test {
protected:
    // 5 MiB (`5 << 20` = 5242880 bytes) for both the multipart threshold and the part size, so
    // content a little over 10 MiB already needs three parts. `parallel` sets how many parts may
    // be in flight at once.
    static S3Tuning small_parts(int parallel) {
        S3Tuning tuning;
        tuning.multipart_threshold = 5 << 20;
        tuning.part_size = 5 << 20;
        tuning.parallel_parts = parallel;
        return tuning;
    }
    // Scratch directory that holds the local source files read by the uploads.
    TempDir dir_;
};

TEST_F(S3MultipartTest, LargeUploadsGoUpInPartsThatTheIndependentClientReadsBack) {
    // 12 MiB + 3 bytes: 5 MiB, 5 MiB and 2 MiB + 3, which is three parts.
    const std::string content = pattern((12 << 20) + 3, 2);
    write_text(dir_.path() / "large.bin", content);
    auto t = transport("mp", small_parts(2));
    new_requests();

    std::vector<std::int64_t> done;
    ASSERT_TRUE(t->receive_local_file(dir_ / "large.bin", "large.bin", [&](std::int64_t d, std::int64_t total) {
        EXPECT_EQ(total, static_cast<std::int64_t>(content.size()));
        done.push_back(d);
    }));
    ASSERT_FALSE(done.empty());
    // Progress may repeat values but never goes back, and it ends at the full size even with two
    // parts in flight.
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(done.back(), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(digest_hex("sha256", peer_cat("mp/large.bin")), digest_hex("sha256", content));

    int parts = 0;
    int starts = 0;
    int completes = 0;
    for (const auto& r : new_requests()) {
        // Create is the POST whose target ends in `?uploads=`, each part is a PUT carrying
        // `partNumber=`, and complete is the POST carrying `?uploadId=`.
        parts += r.method == "PUT" && r.target.find("partNumber=") != std::string::npos ? 1 : 0;
        starts += r.method == "POST" && r.target.ends_with("?uploads=") ? 1 : 0;
        completes += r.method == "POST" && r.target.find("?uploadId=") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(parts, 3);
    EXPECT_EQ(completes, 1);

    // The write stream and write_file take the same path for large content.
    auto out = t->open_binary("streamed.bin", OpenMode::Write);
    out->write(content);
    out->close();
    EXPECT_EQ(t->stat("streamed.bin").size, static_cast<std::int64_t>(content.size()));
}

// A source that shrinks during the upload (a file being rewritten while it is
// backed up) stops the upload after the first part: the upload is aborted,
// and no object appears under the key. s3rver answers the abort with 405; that
// is logged, and the error that stopped the upload is the one raised.
TEST_F(S3MultipartTest, AnUploadThatFailsHalfWayLeavesNoObjectAndReportsItsOwnError) {
    const fs::path file = dir_.path() / "shrinking.bin";
    // 15 MiB in 5 MiB parts, one at a time, so the file can be cut to 1 MiB while the first part
    // is in flight. The next part then finds the source too short.
    write_text(file, pattern(15 << 20, 3));
    auto t = transport("mp", small_parts(1));
    LogCapture logs("transport.cloud");

    bool truncated = false;
    try {
        t->receive_local_file(file, "shrinking.bin", [&](std::int64_t done, std::int64_t) {
            // Only the first callback with progress above zero truncates; `truncated` stops any
            // later callback from truncating again.
            if (!truncated && done > 0) {
                truncated = true;
                ASSERT_EQ(::truncate(file.c_str(), 1 << 20), 0);
            }
        });
        FAIL() << "the upload succeeded";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("upload source ended early"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(t->exists("shrinking.bin"));
    // The peer must list nothing at all: no object under the key and no other object in the
    // bucket.
    const CommandResult listed = peer({"lsf", "--fast-list", "-R", "peer:" + bucket_});
    EXPECT_EQ(listed.out, "");

    const auto warnings = logs.at(spdlog::level::warn);
    // Exactly one warning: the failed abort, naming the key with its prefix and the abort
    // operation, while the exception carries the upload's own error.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("멀티파트 업로드 중단 실패: mp/shrinking.bin"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("AbortMultipartUpload"), std::string::npos) << warnings[0];
}

// CopyObject stops at a size limit (5 GiB on S3; the proxy plays it at
// COPY_LIMIT): a source known to be larger is copied in parts at once, and
// one the service refuses as too large is copied in parts after the refusal.
TEST_F(S3MultipartTest, RenamesOfObjectsAboveTheCopyLimitGoInParts) {
    S3Tuning tuning = small_parts(2);
    // Copies at or above 5 MiB go in 5 MiB parts. The object is 12 MiB + 5, so a rename by the
    // transport that wrote it (and knows its size) gives 5 MiB, 5 MiB and 2 MiB + 5, which is
    // three part copies.
    tuning.copy_threshold = 5 << 20;
    tuning.copy_part_size = 5 << 20;
    auto t = transport("big", tuning);
    const std::string content = pattern((12 << 20) + 5, 5);
    t->write_file("known.tmp", content);
    new_requests();
    t->rename("known.tmp", "known.bin");
    int part_copies = 0;
    for (const auto& r : new_requests()) {
        // No request may be a download: every part must be copied on the service side.
        EXPECT_FALSE(r.copy_source.empty() && r.method == "GET") << r.target;
        part_copies += !r.copy_source.empty() && r.target.find("partNumber=") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(part_copies, 3);
    EXPECT_EQ(digest_hex("sha256", peer_cat("big/known.bin")), digest_hex("sha256", content));
    EXPECT_FALSE(t->exists("known.tmp"));

    // A transport that did not write the object learns its size from the refusal.
    S3Tuning defaults;
    // Default copy threshold, and a transport that never wrote the object, so its size is unknown
    // before the first copy attempt. Only the part size is lowered, so the parts stay small.
    defaults.copy_part_size = 5 << 20;
    auto other = transport("big", defaults);
    other->rename("known.bin", "again.bin");
    EXPECT_EQ(digest_hex("sha256", peer_cat("big/again.bin")), digest_hex("sha256", content));
    EXPECT_FALSE(other->exists("known.bin"));
}

// What a run's copy asked of the service, by kind.
struct WriteRequests {
    int puts = 0;            // PutObject and UploadPart
    int multipart_steps = 0; // CreateMultipartUpload and CompleteMultipartUpload
    int copies = 0;          // CopyObject and UploadPartCopy
    int deletes = 0;
    // Target of every request other than GET and HEAD, in the order sent, so each write can be
    // checked against the final key.
    std::vector<std::string> targets;
};

WriteRequests write_requests(const std::vector<S3Server::SignatureRecord::Request>& requests) {
    WriteRequests out;
    for (const auto& r : requests) {
        // The copy-source header is checked before the method, so UploadPartCopy (a PUT) counts as
        // a copy and not as a put. GET and HEAD fall through uncounted.
        if (!r.copy_source.empty()) {
            ++out.copies;
        } else if (r.method == "PUT") {
            ++out.puts;
        } else if (r.method == "POST") {
            ++out.multipart_steps;
        } else if (r.method == "DELETE") {
            ++out.deletes;
        }
        if (r.method != "GET" && r.method != "HEAD") {
            out.targets.push_back(r.target);
        }
    }
    return out;
}

// An S3 write shows the object whole or not at all, so a copy goes straight
// to the final key: no temporary object, no server-side copy, no delete, for
// a new object, a replaced one and one large enough to go up in parts; a
// copy within the bucket stays on the server, also as one request.
TEST_F(S3MultipartTest, SafeCopiesWriteTheFinalKeyDirectly) {
    auto t = transport("run", small_parts(2));
    LocalTransport local;
    // Only the S3 transport declares atomic writes; `safe_copy` is expected to write straight to
    // the final key only in that case.
    EXPECT_TRUE(t->capabilities().writes_are_atomic);
    EXPECT_FALSE(local.capabilities().writes_are_atomic);

    struct Case {
        std::string name;
        std::size_t size;
        int puts;
        int multipart_steps;
    };
    const Case cases[] = {
        {"new.bin", 40 << 10, 1, 0},
        {"new.bin", 3 << 10, 1, 0},  // replaces the object above
        {"large.bin", (11 << 20) + 1, 3, 2},
    };
    unsigned seed = 10;
    for (const Case& c : cases) {
        // Pre-increment gives seeds 11, 12 and 13, so the replacing case differs in content from
        // the first.
        const std::string content = pattern(c.size, ++seed);
        write_text(dir_.path() / "src.bin", content);
        new_requests();
        std::int64_t reported = 0;
        EXPECT_TRUE(safe_copy(local, (dir_.path() / "src.bin").string(), *t, "sub/" + c.name,
                              static_cast<std::int64_t>(c.size),
                              [&](std::int64_t done, std::int64_t) { reported = done; }));
        const WriteRequests seen = write_requests(new_requests());
        EXPECT_EQ(seen.puts, c.puts) << c.name;
        EXPECT_EQ(seen.multipart_steps, c.multipart_steps) << c.name;
        EXPECT_EQ(seen.copies, 0) << c.name;
        EXPECT_EQ(seen.deletes, 0) << c.name;
        for (const std::string& target : seen.targets) {
            // No target may carry the temporary suffix, and every target must be the final key,
            // part uploads included.
            EXPECT_EQ(target.find(TEMP_SUFFIX), std::string::npos) << target;
            EXPECT_NE(target.find("/run/sub/" + c.name), std::string::npos) << target;
        }
        EXPECT_EQ(reported, static_cast<std::int64_t>(c.size)) << c.name;
        EXPECT_EQ(digest_hex("sha256", peer_cat("run/sub/" + c.name)), digest_hex("sha256", content)) << c.name;
        EXPECT_EQ(t->stat("sub/" + c.name).size, static_cast<std::int64_t>(c.size)) << c.name;
    }

    // Within the same bucket `safe_copy` must be a single server-side copy with no put, delete or
    // multipart step.
    EXPECT_TRUE(safe_copy(*t, "sub/new.bin", *t, "versions/new.bin", 3 << 10));
    const WriteRequests copied = write_requests(new_requests());
    EXPECT_EQ(copied.copies, 1);
    EXPECT_EQ(copied.puts + copied.deletes + copied.multipart_steps, 0);
    EXPECT_EQ(peer_cat("run/versions/new.bin"), peer_cat("run/sub/new.bin"));

    // From another bucket (a transport of a kind that is no local file):
    // streamed through this machine, still one PUT of the final key.
    const std::string content = pattern(70 << 10, 30);
    S3Transport other(s3_server().settings(s3_server().new_bucket()));
    other.connect();
    other.write_file("elsewhere.bin", content);
    new_requests();
    EXPECT_TRUE(safe_copy(other, "elsewhere.bin", *t, "sub/from-other.bin", 70 << 10));
    int puts_here = 0;
    for (const auto& r : new_requests()) {
        // Only PUTs into this test's bucket are counted; reads of the other bucket go to a
        // different path.
        puts_here += r.method == "PUT" && r.target.starts_with("/" + bucket_ + "/") ? 1 : 0;
        EXPECT_EQ(r.target.find(TEMP_SUFFIX), std::string::npos) << r.target;
    }
    EXPECT_EQ(puts_here, 1);
    EXPECT_EQ(peer_cat("run/sub/from-other.bin"), content);
    // Exactly the four final keys remain, so no temporary object was left from any of the copies
    // above.
    EXPECT_EQ(bucket_keys(), (std::set<std::string>{"run/sub/from-other.bin", "run/sub/large.bin", "run/sub/new.bin",
                                                    "run/versions/new.bin"}));
}

// The size is checked before the object can appear: a source that is not the
// size the scan saw, or that shrinks while it goes up (in one PUT or in
// parts), fails with the size message and leaves the old object as it was.
TEST_F(S3MultipartTest, ASourceOfTheWrongSizeNeverReachesTheFinalKey) {
    // Single-part uploads up to 5 MiB and one part in flight above that, so a shrink between parts
    // is seen before a later part goes up.
    auto t = transport("run", small_parts(1));
    LocalTransport local;
    t->write_file("kept.bin", "old content");
    const fs::path file = dir_.path() / "src.bin";

    struct Case {
        const char* what;
        std::size_t size;
        std::int64_t expected;
        std::int64_t shrink_to;  // -1: the file stays as it is
        std::string message;
    };
    // First, the file already has 5000 bytes when 4000 are expected, with no truncation. Second, 4
    // MiB (below the 5 MiB threshold) goes up in one PUT and is cut to 1000 bytes. Third, 12 MiB
    // goes in parts and is cut to 6 MiB (6291456) after the first progress. Each message gives the
    // expected size, then the actual one.
    const Case cases[] = {
        {"grew since the scan", 5000, 4000, -1, "크기 불일치: 예상 4000, 실제 5000"},
        {"shrinks during a PUT", 4 << 20, 4 << 20, 1000, "크기 불일치: 예상 4194304, 실제 1000"},
        {"shrinks between parts", 12 << 20, 12 << 20, 6 << 20, "크기 불일치: 예상 12582912, 실제 6291456"},
    };
    unsigned seed = 40;
    for (const Case& c : cases) {
        write_text(file, pattern(c.size, ++seed));
        new_requests();
        bool truncated = false;
        try {
            safe_copy(local, file.string(), *t, "kept.bin", c.expected, [&](std::int64_t done, std::int64_t) {
                if (c.shrink_to >= 0 && !truncated && done > 0) {
                    truncated = true;
                    ASSERT_EQ(::truncate(file.c_str(), c.shrink_to), 0);
                }
            });
            ADD_FAILURE() << c.what << ": the copy succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
        // Checks that the truncation ran exactly in the cases that ask for it, so each case hits
        // the failure it names.
        EXPECT_EQ(truncated, c.shrink_to >= 0) << c.what;
        EXPECT_EQ(peer_cat("run/kept.bin"), "old content") << c.what;
        int completes = 0;
        // No complete request means no multipart upload reached the key; no copy-source header
        // means nothing was staged and copied over the key.
        for (const auto& r : new_requests()) {
            completes += r.method == "POST" && r.target.find("?uploadId=") != std::string::npos ? 1 : 0;
            EXPECT_TRUE(r.copy_source.empty()) << r.target;
        }
        EXPECT_EQ(completes, 0) << c.what;
    }
    // `kept.bin` is the only key left, so none of the failed attempts left an object behind.
    EXPECT_EQ(bucket_keys(), std::set<std::string>{"run/kept.bin"});
}

// s3rver takes any signature; the proxy recomputes each with botocore. Here
// every kind of request the transport makes goes through it.
TEST_F(S3Test, EveryKindOfRequestPassesTheIndependentSignatureCheck) {
    S3Tuning tuning;
    // One key a page forces continued listings, and the 6 MiB file below crosses the 5 MiB
    // threshold, so the multipart POSTs also pass through the check.
    tuning.list_page_size = 1;
    tuning.multipart_threshold = 5 << 20;
    tuning.part_size = 5 << 20;
    {
        ScopedEnv token("AWS_SESSION_TOKEN", "session token/with+odd=chars");
        ScopedEnv key("AWS_ACCESS_KEY_ID", S3Server::KEY);
        ScopedEnv secret("AWS_SECRET_ACCESS_KEY", S3Server::KEY);
        // The prefix contains a space, so it must be encoded and signed the same way in every
        // request.
        S3Settings settings = s3_server().settings(bucket_, "sig v4/");
        // With no keys in the settings, the credentials come from the environment variables set
        // for this block, including a session token with a space, a slash, a plus and an equals
        // sign.
        settings.access_key.reset();
        settings.secret_key.reset();
        S3Transport t(settings, "", tuning);
        ASSERT_TRUE(t.test_connection()->success);  // HeadBucket
        t.write_file("a b/1.txt", "one");             // PutObject
        t.write_file("a b/2+%.txt", pattern(6 << 20, 4));
        EXPECT_EQ(t.read_file("a b/1.txt"), "one");   // GetObject
        EXPECT_EQ(t.stat("a b/1.txt").size, 3);       // HeadObject
        t.rename("a b/1.txt", "c/1.txt");             // CopyObject, DeleteObject
        EXPECT_EQ(walked_paths(t, "").size(), 2u);     // ListObjectsV2, continued
        EXPECT_EQ(t.checksum("c/1.txt"), digest_hex("sha256", "one"));
    }
    std::set<std::string> methods;
    bool token_seen = false;
    for (const auto& r : new_requests()) {
        methods.insert(r.method);
        token_seen = token_seen || r.target.find("continuation-token=") != std::string::npos;
    }
    // Each HTTP method the transport uses appears: DELETE from the rename and POST from the
    // multipart upload.
    EXPECT_EQ(methods, (std::set<std::string>{"DELETE", "GET", "HEAD", "POST", "PUT"}));
    EXPECT_TRUE(token_seen);
    EXPECT_EQ(s3_server().signature_record().failures.size(), failures_before_);

    // The check bites: a wrong secret is refused as S3 would refuse it.
    S3Settings wrong = s3_server().settings(bucket_);
    wrong.secret_key = "not the secret";
    // A wrong secret: the proxy refuses the request, and the result's message carries the status
    // in parentheses.
    const auto result = S3Transport(wrong).test_connection();
    EXPECT_FALSE(result->success);
    EXPECT_NE(result->message.find("(403)"), std::string::npos) << result->message;
    // A refused key is an error, never an empty bucket.
    S3Transport refused(wrong);
    refused.connect();
    // Refused access must raise `PermissionDeniedError` rather than answer that the object does
    // not exist.
    EXPECT_THROW((void)refused.exists("anything.txt"), PermissionDeniedError);
    ASSERT_EQ(s3_server().signature_record().failures.size(), failures_before_ + 2);
    // Two refusals were provoked on purpose: `test_connection` and `exists`. `TearDown` skips
    // exactly these two.
    expected_failures_ = 2;
}

TEST_F(S3Test, MissingBucketsAndObjectsAreNotFound) {
    auto t = transport();
    EXPECT_THROW(t->read_file("absent.txt"), NotFoundError);
    try {
        t->read_file("absent.txt");
    } catch (const NotFoundError& e) {
        // The message keeps the service's error code, operation and text in this exact form.
        EXPECT_STREQ(e.what(),
                     "An error occurred (NoSuchKey) when calling the GetObject operation: "
                     "The specified key does not exist.");
    }
    try {
        // A read stream on a missing object fails when it is opened, not on its first read.
        auto in = t->open_binary("absent.txt", OpenMode::Read);
        FAIL() << "opened a missing object";
    } catch (const NotFoundError& e) {
        EXPECT_NE(std::string(e.what()).find("(NoSuchKey) when calling the GetObject operation"), std::string::npos)
            << e.what();
    }
    // A bucket the server does not have: `test_connection` reports a failure that names
    // HeadBucket, and a write raises `NotFoundError`.
    S3Transport missing(s3_server().settings("no-such-bucket"));
    const auto result = missing.test_connection();
    EXPECT_FALSE(result->success);
    EXPECT_NE(result->message.find("HeadBucket"), std::string::npos) << result->message;
    EXPECT_THROW(missing.write_file("x.txt", "x"), NotFoundError);
}

// Certificates are verified against the system's roots plus SSL_CERT_FILE.
TEST(S3Tls, AServiceCertificateIsTrustedOnlyThroughAnAddedRoot) {
    TestCertificates certificates;
    TempDir dir;
    // A server of its own, serving TLS with the test certificate on a port chosen at start.
    // `wait_for` returns the port captured from the log line.
    ServerProcess server({s3rver_program().string(), "-d", dir.str(), "-a", "127.0.0.1", "-p", "0",
                          "--no-vhost-buckets", "--configure-bucket", "tls-bucket", "--cert",
                          certificates.cert_file().string(), "--key", certificates.key_file().string()},
                         dir.path() / "s3rver.log", {"NODE_OPTIONS=--openssl-legacy-provider"});
    S3Settings s;
    s.bucket = "tls-bucket";
    s.region = "us-east-1";
    s.endpoint_url = "https://127.0.0.1:" + server.wait_for(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
    s.access_key = S3Server::KEY;
    s.secret_key = S3Server::KEY;
    {
        // With the test authority added through `SSL_CERT_FILE`, connecting, writing and reading
        // all succeed.
        ScopedEnv trust("SSL_CERT_FILE", certificates.ca_file().string());
        S3Transport t(s);
        const auto result = t.test_connection();
        EXPECT_TRUE(result->success) << result->message;
        t.write_file("over tls.txt", "secret");
        EXPECT_EQ(t.read_file("over tls.txt"), "secret");
    }
    // With the variable unset, only the system roots remain; the handshake fails, and the message
    // mentions the certificate.
    ScopedEnv system_only("SSL_CERT_FILE", std::nullopt);
    const auto refused = S3Transport(s).test_connection();
    EXPECT_FALSE(refused->success);
    EXPECT_NE(refused->message.find("certificate"), std::string::npos) << refused->message;
}

TEST(S3Credentials, EndpointKeysThenEnvironmentThenSharedFile) {
    TempDir dir;
    const fs::path file = dir.path() / "credentials";
    // Two profiles: `default`, and `work` with a session token. The spacing around the equals
    // signs differs between them, so both layouts must parse.
    write_text(file,
               "[default]\naws_access_key_id = DEFAULTKEY\naws_secret_access_key = defaultsecret\n\n"
               "[work]\naws_access_key_id=WORKKEY\naws_secret_access_key=worksecret\naws_session_token = tok\n");
    ScopedEnv shared("AWS_SHARED_CREDENTIALS_FILE", file.string());
    // Environment keys are cleared, so the shared file is the only source until the keys are set
    // again below.
    ScopedEnv no_key("AWS_ACCESS_KEY_ID", std::nullopt);
    ScopedEnv no_secret("AWS_SECRET_ACCESS_KEY", std::nullopt);
    ScopedEnv no_token("AWS_SESSION_TOKEN", std::nullopt);
    {
        ScopedEnv profile("AWS_PROFILE", std::nullopt);
        const auto c = s3_default_credentials();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->access_key, "DEFAULTKEY");
        EXPECT_EQ(c->secret_key, "defaultsecret");
    }
    {
        ScopedEnv profile("AWS_PROFILE", "work");
        const auto c = s3_default_credentials();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->access_key, "WORKKEY");
        EXPECT_EQ(c->session_token, "tok");
        ScopedEnv key("AWS_ACCESS_KEY_ID", "ENVKEY");
        ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "envsecret");
        // Environment keys win over the profile that `AWS_PROFILE` selects.
        EXPECT_EQ(s3_default_credentials()->access_key, "ENVKEY");  // the environment comes first
    }
    // A shared-file path that does not exist, with no environment keys, yields no credentials.
    ScopedEnv nothing("AWS_SHARED_CREDENTIALS_FILE", (dir.path() / "absent").string());
    EXPECT_FALSE(s3_default_credentials());
    S3Settings s;
    s.bucket = "b";
    S3Transport t(s);
    // Without keys in the settings and with none found elsewhere, `connect` raises
    // `PermissionDeniedError`.
    EXPECT_THROW(t.connect(), PermissionDeniedError);
    s.access_key = "GIVEN";
    s.secret_key = "given";
    S3Transport given(s);
    EXPECT_NO_THROW(given.connect());  // connect contacts nothing
}

}  // namespace
}  // namespace tw::test
