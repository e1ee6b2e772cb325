/*
 * Exercises the credential store, which encrypts secrets with a master key that it creates on
 * first use in the data folder named by APPDATA and then caches until reset. The fixture points
 * APPDATA at a fresh temporary folder and clears the cached key before and after each test. It
 * also attaches a ring-buffer log sink so tests can compare the store's exact log lines. restart()
 * clears both the cached key and the captured lines, standing in for a new process that must load
 * the key from disk.
 */
#include "credentials/credential_store.h"

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "platform/platform.h"
#include "temp_dir.h"
#include "credentials/fernet.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

// Logger name of the credential store; lines() keeps only messages from this logger.
constexpr const char* COMPONENT = "transport.ssh.credential_store";
// Start of the error line logged when a token is refused; the tests expect the fault name, such as
// InvalidToken or InvalidSignature, right after it.
constexpr const char* DECRYPT_FAILED = "자격증명 복호화 실패 (키 불일치 또는 변조 가능성): ";
// Info line logged each time a new master key is written.
constexpr const char* KEY_CREATED = "마스터 암호화 키 생성 완료";
// Warning logged when an existing key file cannot be used; the tests expect it right before the
// key-created line.
constexpr const char* KEY_LOAD_FAILED = "마스터 키 로드 실패, 새 키 생성";

using LogLine = std::pair<level_enum, std::string>;

// Each test gets its own data folder (APPDATA) and a fresh key cache, and sees
// the credential store's log lines.
class CredentialStoreTest : public ::testing::Test {
protected:
    // Saves the caller's APPDATA for TearDown, then resets so no key cached by an earlier test is
    // used against this test's empty folder.
    void SetUp() override {
        if (const char* old = std::getenv("APPDATA")) {
            saved_appdata_ = old;
        }
        ::setenv("APPDATA", appdata_.str().c_str(), 1);
        CredentialStore::reset();
        log::add_sink(sink_);
    }

    void TearDown() override {
        log::remove_sink(sink_);
        ::setenv("APPDATA", saved_appdata_.c_str(), 1);
        // Resetting after restoring APPDATA keeps the next test from starting with the key cached
        // from this test's temporary folder.
        CredentialStore::reset();
    }

    // The store keeps its key at APPDATA/Tarnwick/master.key; the tests read, write and delete
    // that file directly.
    fs::path data_dir() const { return appdata_.path() / "Tarnwick"; }
    fs::path key_path() const { return data_dir() / "master.key"; }

    // Level and text of each buffered message from the store's logger, in logging order; the ring
    // buffer keeps the last 200.
    std::vector<LogLine> lines() const {
        std::vector<LogLine> out;
        for (const auto& msg : sink_->last_raw()) {
            if (msg.logger_name == COMPONENT) {
                out.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
            }
        }
        return out;
    }

    std::vector<std::string> lines_at(level_enum level) const {
        std::vector<std::string> out;
        for (const auto& [lvl, text] : lines()) {
            if (lvl == level) {
                out.push_back(text);
            }
        }
        return out;
    }

    // Forget both the cached key and the lines logged so far.
    void restart() {
        CredentialStore::reset();
        log::remove_sink(sink_);
        // A new sink rather than the old one, so lines() afterwards sees only what the reloaded
        // store logs.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
        log::add_sink(sink_);
    }

    test::TempDir appdata_;
    std::string saved_appdata_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
};

TEST_F(CredentialStoreTest, MarkerTest) {
    // The marker check is a case-sensitive prefix test on exactly "gAAAAA": five letters fall
    // short, a capital G or a leading space fails, and the six letters alone already count.
    const std::pair<const char*, bool> cases[] = {
        {"", false},        {"gAAAA", false},        {"GAAAAAxyz", false},      {"hunter2", false},
        {" gAAAAAx", false}, {"gAAAAA", true},        {"gAAAAAAdwJ6w", true},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(CredentialStore::is_encrypted(text), expected) << text;
    }
}

// Empty text maps to empty both ways, and text without the marker passes through decrypt
// unchanged, so no key file is created and nothing is logged.
TEST_F(CredentialStoreTest, EmptyAndPlainValuesNeedNoKey) {
    EXPECT_EQ(CredentialStore::encrypt(""), "");
    EXPECT_EQ(CredentialStore::decrypt(""), "");
    EXPECT_EQ(CredentialStore::decrypt("hunter2"), "hunter2");
    EXPECT_EQ(CredentialStore::decrypt("비밀번호"), "비밀번호");
    EXPECT_FALSE(fs::exists(key_path())) << "a key was created without any value to encrypt";
    EXPECT_TRUE(lines().empty());
}

TEST_F(CredentialStoreTest, FirstEncryptCreatesPrivateKeyAndRoundTrips) {
    const std::string plain = "비밀번호 p@ss";
    const std::string token = CredentialStore::encrypt(plain);
    EXPECT_TRUE(CredentialStore::is_encrypted(token));
    EXPECT_EQ(token.find("p@ss"), std::string::npos);
    EXPECT_EQ(CredentialStore::decrypt(token), plain);
    // A value that already carries the marker is returned unchanged, so saving a record twice
    // never adds a second layer.
    EXPECT_EQ(CredentialStore::encrypt(token), token) << "encrypting twice must be harmless";

    // The folder was created, and the key file holds the plain layout, private.
    const std::string key = test::read_text(key_path());
    // The file holds the key as 44 base64url characters, which fernet::decrypt accepts directly as
    // a key.
    ASSERT_EQ(key.size(), 44u);
    EXPECT_EQ(fernet::decrypt(key, token), plain);
    // Only the owner may read and write; every group and other bit must be clear.
    EXPECT_EQ(fs::status(key_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(lines(), (std::vector<LogLine>{{spdlog::level::info, KEY_CREATED}}));

    // A later process loads the same key from the file.
    restart();
    // After restart the key must come from the file; the file stays byte for byte unchanged, and
    // exactly the one info line below is logged.
    EXPECT_EQ(CredentialStore::decrypt(token), plain);
    EXPECT_EQ(test::read_text(key_path()), key);
    EXPECT_EQ(lines(), (std::vector<LogLine>{
                           {spdlog::level::info, "레거시 평문 마스터 키 감지 → DPAPI 보호로 마이그레이션"}}));
}

TEST_F(CredentialStoreTest, PlainTextThatLooksLikeATokenIsTreatedAsOne) {
    // A real password that starts with the marker is not encrypted, and decrypting it fails as an
    // invalid token: empty text and one error line.
    const std::string lookalike = "gAAAAA-my-real-password";
    EXPECT_EQ(CredentialStore::encrypt(lookalike), lookalike);
    EXPECT_EQ(CredentialStore::decrypt(lookalike), "");
    EXPECT_EQ(lines_at(spdlog::level::err), (std::vector<std::string>{std::string(DECRYPT_FAILED) + "InvalidToken"}));
}

TEST_F(CredentialStoreTest, ForeignOrAlteredTokenDecryptsToEmptyWithOneLineWithoutTheValue) {
    const std::string secret = "correct horse battery staple";
    const std::string foreign = fernet::encrypt(fernet::generate_key(), secret);
    std::string altered = CredentialStore::encrypt(secret);
    // Swapping one character between A and B always changes the token while keeping it base64url
    // text.
    altered[20] = altered[20] == 'A' ? 'B' : 'A';

    for (const auto& [token, kind] : {std::pair{foreign, "InvalidSignature"}, std::pair{altered, "InvalidSignature"}}) {
        restart();
        EXPECT_EQ(CredentialStore::decrypt(token), "");
        const auto errors = lines_at(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], std::string(DECRYPT_FAILED) + kind);
        // No logged line may contain the secret or a 20-character slice of the token.
        for (const auto& [level, text] : lines()) {
            EXPECT_EQ(text.find("horse"), std::string::npos) << text;
            EXPECT_EQ(text.find(token.substr(10, 20)), std::string::npos) << text;
        }
    }
}

TEST_F(CredentialStoreTest, DeletedKeyFileGivesNewKeyAndOldTokensDecryptToEmpty) {
    const std::string old_token = CredentialStore::encrypt("old secret");
    const std::string old_key = test::read_text(key_path());
    fs::remove(key_path());

    restart();
    const std::string new_token = CredentialStore::encrypt("new secret");
    EXPECT_NE(test::read_text(key_path()), old_key);
    EXPECT_EQ(CredentialStore::decrypt(new_token), "new secret");
    // A token made under the lost key fails against the new one and decrypts to empty rather than
    // throwing.
    EXPECT_EQ(CredentialStore::decrypt(old_token), "");
    EXPECT_EQ(lines_at(spdlog::level::info), (std::vector<std::string>{KEY_CREATED}));
}

// What a key file may hold when the program starts, and what it then does.
TEST_F(CredentialStoreTest, ExistingKeyFileIsUsedOrReplaced) {
    // Shared by both plain cases, so that after encrypt the token can be decrypted with it.
    const std::string kept_key = fernet::generate_key();
    struct Case {
        const char* name;
        std::string content;
        bool key_kept;
        std::vector<LogLine> expected;
    };
    // The protected-layout content is built with an explicit length of 16 so its embedded NUL is
    // kept.
    const std::vector<Case> cases = {
        {"plain key", kept_key, true,
         {{spdlog::level::info, "레거시 평문 마스터 키 감지 → DPAPI 보호로 마이그레이션"}}},
        {"plain key with a line end added by an editor", kept_key + "\n", true,
         {{spdlog::level::info, "레거시 평문 마스터 키 감지 → DPAPI 보호로 마이그레이션"}}},
        {"protected layout on a system without DPAPI", std::string("TWKDPAPI1\0\x01\x02" "blob", 16), false,
         {{spdlog::level::err, "DPAPI 보호 키이나 현재 환경에서 복호화 불가"},
          {spdlog::level::warn, KEY_LOAD_FAILED},
          {spdlog::level::info, KEY_CREATED}}},
        {"damaged", "not a key at all", false,
         {{spdlog::level::warn, KEY_LOAD_FAILED}, {spdlog::level::info, KEY_CREATED}}},
        {"empty", "", false, {{spdlog::level::warn, KEY_LOAD_FAILED}, {spdlog::level::info, KEY_CREATED}}},
    };
    // The cases assume the store cannot unprotect keys, so they are skipped where DPAPI exists.
    if (platform::dpapi_available()) {
        GTEST_SKIP() << "these cases describe a system without DPAPI";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(key_path(), c.content);
        // The file starts readable by group and others, so a replaced key proves that the store
        // sets owner-only permissions itself.
        fs::permissions(key_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
        restart();

        const std::string token = CredentialStore::encrypt("value");
        EXPECT_EQ(lines(), c.expected);
        const std::string on_disk = test::read_text(key_path());
        // A kept key leaves the file untouched, trailing newline included; a replaced one is a
        // fresh 44-character key.
        if (c.key_kept) {
            EXPECT_EQ(on_disk, c.content) << "a usable key file must not be rewritten";
            EXPECT_EQ(fernet::decrypt(kept_key, token), "value");
        } else {
            ASSERT_EQ(on_disk.size(), 44u);
            EXPECT_EQ(fernet::decrypt(on_disk, token), "value");
            EXPECT_EQ(fs::status(key_path()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
    }
}

TEST_F(CredentialStoreTest, RacingFirstCallersShareOneKey) {
    constexpr int THREADS = 8;
    std::vector<std::string> tokens(THREADS);
    // The latch releases all eight threads together, so their first calls race to create the key.
    std::latch start(THREADS);
    {
        // Each jthread joins when this block ends, so every token is written before it is read
        // below.
        std::vector<std::jthread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                tokens[static_cast<std::size_t>(i)] = CredentialStore::encrypt("secret " + std::to_string(i));
            });
        }
    }
    const std::string key = test::read_text(key_path());
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_EQ(fernet::decrypt(key, tokens[static_cast<std::size_t>(i)]), "secret " + std::to_string(i));
    }
    // One key-created line and one key file show that the racing callers did not each make a key.
    EXPECT_EQ(lines_at(spdlog::level::info), (std::vector<std::string>{KEY_CREATED}));
    for (const auto& entry : fs::directory_iterator(data_dir())) {
        EXPECT_EQ(entry.path().filename(), "master.key") << "temporary file left behind";
    }
}

TEST_F(CredentialStoreTest, UnusableDataFolderFailsEncryptButNeverDecrypt) {
    // A file where the data folder should be: creating the folder fails, for
    // root too.
    test::write_text(data_dir(), "not a folder");
    // The token comes from an unrelated key, so decrypt has a well-formed token to refuse.
    const std::string token = fernet::encrypt(fernet::generate_key(), "x");
    // Encrypt must create the folder for the key and throws when it cannot; decrypt instead
    // returns empty and logs one error line.
    EXPECT_THROW(CredentialStore::encrypt("secret"), Error);
    EXPECT_EQ(CredentialStore::decrypt(token), "");
    const auto errors = lines_at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(DECRYPT_FAILED)) << errors[0];
}

}  // namespace
}  // namespace tw
