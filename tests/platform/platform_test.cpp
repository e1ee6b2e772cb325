/*
 * Tests for the platform layer: Windows long-path conversion, choosing the data folder from the
 * environment, trash, owner-only permissions, file replacement, full writes and the
 * single-instance lock. Each test makes its own temporary folder and inputs, calls the platform
 * function and checks the result against what is on disk, the returned errno-style code or the
 * lock state. The data-folder test sets APPDATA, XDG_DATA_HOME and HOME through ScopedEnv inside
 * each loop pass, so every case starts from its own environment.
 */
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scoped_env.h"
#include "temp_dir.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

TEST(Platform, WindowsLongPathForm) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // Relative and rooted inputs resolve against this folder: "rel\\file.txt" becomes
    // D:\work\dir\rel\file.txt, while "\\rooted" keeps only the drive and gives D:\rooted.
    const char* cwd = "D:\\work\\dir";
    const Case cases[] = {
        {"C:\\a\\..\\b", "\\\\?\\C:\\b"},
        {"C:/a/./b//c", "\\\\?\\C:\\a\\b\\c"},
        {"\\\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\x"},
        {"\\\\srv\\share\\x\\..\\..\\y", "\\\\?\\UNC\\srv\\share\\y"},  // never above the share
        {"\\\\?\\C:\\already\\..\\long", "\\\\?\\C:\\already\\..\\long"},
        {"rel\\file.txt", "\\\\?\\D:\\work\\dir\\rel\\file.txt"},
        {"..\\up.txt", "\\\\?\\D:\\work\\up.txt"},
        {"\\rooted", "\\\\?\\D:\\rooted"},
        {"C:\\", "\\\\?\\C:\\"},
        {"C:\\..\\..", "\\\\?\\C:\\"},
        {"C:\\한글\\폴더", "\\\\?\\C:\\한글\\폴더"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows_long_path(c.path, cwd), c.expected) << c.path;
    }
    // Off Windows, paths pass unchanged.
    EXPECT_EQ(long_path("/tmp/x/../y"), "/tmp/x/../y");
}

// Each case sets APPDATA, XDG_DATA_HOME and HOME (a temp folder) afresh and
// may leave files in ~/Tarnwick first, as an earlier build would have.
TEST(Platform, DataFolderByEnvironmentAndAnEarlierHomeFolder) {
    using Origin = DataFolder::Origin;
    test::TempDir dir;
    const std::string home = (dir.path() / "home").string();
    const std::string xdg = (dir.path() / "xdg").string();
    struct Case {
        const char* what;
        std::optional<std::string> appdata;
        std::optional<std::string> xdg_data_home;
        const char* in_old_folder;  // a file left in ~/Tarnwick, or nullptr
        std::string expected;
        Origin origin;
    };
    const Case cases[] = {
        {"APPDATA set", "/some/where", xdg, nullptr, "/some/where/Tarnwick", Origin::APPDATA},
        {"APPDATA beats an earlier folder", "/some/where", xdg, "profiles.json", "/some/where/Tarnwick",
         Origin::APPDATA},
        {"empty APPDATA counts as unset", "", xdg, nullptr, xdg + "/tarnwick", Origin::XDG},
        {"XDG_DATA_HOME set", std::nullopt, xdg, nullptr, xdg + "/tarnwick", Origin::XDG},
        {"neither", std::nullopt, std::nullopt, nullptr, home + "/.local/share/tarnwick", Origin::XDG},
        {"relative XDG_DATA_HOME is ignored", std::nullopt, "rel/data", nullptr, home + "/.local/share/tarnwick",
         Origin::XDG},
        {"earlier folder with profiles", std::nullopt, xdg, "profiles.json", home + "/Tarnwick",
         Origin::HOME_LEGACY},
        {"earlier folder with only the history", std::nullopt, std::nullopt, "tarnwick.db", home + "/Tarnwick",
         Origin::HOME_LEGACY},
        {"a ~/Tarnwick of the user's own", std::nullopt, xdg, "notes.txt", xdg + "/tarnwick", Origin::XDG},
    };
    // HOME is emptied at the start of each pass, so a file an earlier case left in ~/Tarnwick
    // cannot make this case look like an earlier build's folder.
    for (const Case& c : cases) {
        fs::remove_all(home);
        fs::create_directories(home);
        if (c.in_old_folder != nullptr) {
            // Only profiles.json or tarnwick.db make ~/Tarnwick count as an earlier build's
            // folder; the notes.txt case expects the XDG folder instead.
            test::write_text(fs::path(home) / "Tarnwick" / c.in_old_folder, "x");
        }
        test::ScopedEnv appdata("APPDATA", c.appdata);
        test::ScopedEnv xdg_home("XDG_DATA_HOME", c.xdg_data_home);
        test::ScopedEnv home_env("HOME", home);
        const DataFolder found = locate_data_folder();
        EXPECT_EQ(found.path, c.expected) << c.what;
        EXPECT_EQ(found.origin, c.origin) << c.what;
        // app_data_dir must name the same folder that locate_data_folder found.
        EXPECT_EQ(app_data_dir(), c.expected) << c.what;
    }
}

TEST(Platform, TrashTakesTheFileAndNeverDeletesOnFailure) {
    test::TempDir dir;
    const fs::path file = dir.path() / "doomed file.txt";
    test::write_text(file, "keep me recoverable");
    std::string error;
    ASSERT_TRUE(move_to_trash(file.string(), error)) << error;
    EXPECT_FALSE(fs::exists(file));
    // The file is expected under $XDG_DATA_HOME/Trash/files with its name unchanged, spaces
    // included.
    const fs::path trashed = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash" / "files" / "doomed file.txt";
    ASSERT_TRUE(fs::exists(trashed));
    EXPECT_EQ(test::read_text(trashed), "keep me recoverable");

    error.clear();
    // A missing file must give false and a non-empty error rather than succeed quietly.
    EXPECT_FALSE(move_to_trash((dir.path() / "missing").string(), error));
    EXPECT_FALSE(error.empty());
}

TEST(Platform, RestrictToOwnerAndNoDpapiHere) {
    test::TempDir dir;
    const fs::path file = dir.path() / "secret";
    test::write_text(file, "x");
    ::chmod(file.c_str(), 0644);
    // The file was set to 0644 just before, so a pass shows that the group and other bits were
    // cleared, not that the file already had 0600.
    restrict_to_owner(file.string());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    restrict_to_owner((dir.path() / "missing").string());  // best effort: no throw

    // Off Windows, DPAPI is reported as unavailable and both calls throw std::runtime_error
    // instead of returning data.
    EXPECT_FALSE(dpapi_available());
    EXPECT_THROW((void)dpapi_protect("k"), std::runtime_error);
    EXPECT_THROW((void)dpapi_unprotect("k"), std::runtime_error);
}

}  // namespace
}  // namespace tw::platform

namespace tw::platform {
namespace {

TEST(Platform, ReplaceFileSwapsContentInOneStep) {
    test::TempDir dir;
    const fs::path old_file = dir.path() / "report.pdf";
    const fs::path new_file = dir.path() / "report.pdf.tarnwick.tmp";
    test::write_text(old_file, "old");
    test::write_text(new_file, "new");
    // replace_file returns 0 or an errno value; a missing source gives ENOENT, and the check that
    // follows shows the target kept its content.
    EXPECT_EQ(replace_file(new_file.string(), old_file.string()), 0);
    EXPECT_EQ(test::read_text(old_file), "new");
    EXPECT_FALSE(fs::exists(new_file));
    EXPECT_EQ(replace_file((dir.path() / "missing").string(), old_file.string()), ENOENT);
    EXPECT_EQ(test::read_text(old_file), "new");
}

// More than a pipe holds at once, so the writes come back short and the
// reader has to drain them while the writer goes on.
TEST(Platform, WriteAllDeliversEveryByteOrTheFailure) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // 3 MiB + 17 bytes, more than a pipe holds; each byte is i*131 % 251 (for i = 2 that is 262 %
    // 251 = 11), so a lost, repeated or reordered chunk changes the bytes received.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 131 % 251);
    }
    std::string received;
    // The reader drains the pipe at the same time; without it write_all would block for good once
    // the pipe is full.
    std::thread reader([&] {
        char buffer[8192];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    EXPECT_EQ(write_all(fds[1], data), 0);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";

    EXPECT_EQ(write_all(-1, "x"), EBADF);
    // Every write to /dev/full fails with ENOSPC, so write_all must hand that code back.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(write_all(full, "x"), ENOSPC);
    // Empty data must give 0, even on a descriptor where every write fails.
    EXPECT_EQ(write_all(full, ""), 0);
    ::close(full);
}

TEST(Platform, InstanceLockHoldTakesGivesBackAndReportsFailure) {
    test::TempDir dir;
    const std::string file = (dir.path() / "locks" / "a.lock").string();
    {
        // Two holds with the same name and file stand for two program instances.
        InstanceLockHold first("Local\\TwTest_A", file);
        InstanceLockHold second("Local\\TwTest_A", file);
        EXPECT_EQ(first.try_acquire().state, InstanceLock::State::Acquired);
        EXPECT_TRUE(first.held());
        // Asking again keeps the one token.
        EXPECT_EQ(first.try_acquire().state, InstanceLock::State::Acquired);
        EXPECT_EQ(second.try_acquire().state, InstanceLock::State::HeldElsewhere);
        EXPECT_FALSE(second.held());
        first.release();
        EXPECT_FALSE(first.held());
        EXPECT_EQ(second.try_acquire().state, InstanceLock::State::Acquired);
        // Once second holds the token, first cannot take it back.
        EXPECT_EQ(first.try_acquire().state, InstanceLock::State::HeldElsewhere);
    }
    // Both ended: the token went with them.
    InstanceLockHold after("Local\\TwTest_A", file);
    EXPECT_EQ(after.try_acquire().state, InstanceLock::State::Acquired);

    // A lock file whose folder would have to be made below a plain file.
    test::write_text(dir.path() / "plain", "x");
    // The lock file's folder would have to be created below a plain file, so try_acquire must
    // report Failed with a message.
    InstanceLockHold broken("Local\\TwTest_B", (dir.path() / "plain" / "b.lock").string());
    const InstanceLock failed = broken.try_acquire();
    EXPECT_EQ(failed.state, InstanceLock::State::Failed);
    EXPECT_FALSE(failed.error.empty());
    EXPECT_FALSE(broken.held());
}

}  // namespace
}  // namespace tw::platform
