// Starting at log-in: the XDG autostart entry on a temporary config folder,
// checked by the desktop-file validator.
#include "scoped_env.h"
#include "services/startup_entry.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::ScopedEnv;

// XDG_CONFIG_HOME points into the temporary folder, so the entry is written under
// tmp/config/autostart. ScopedEnv restores the old value afterwards. tmp is declared first because
// config's initializer reads its path.
struct StartupEntryFixture : ::testing::Test {
    test::TempDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp / "config"};
    test::LogCapture logs{"services.startup"};
    fs::path entry() const { return tmp.path() / "config/autostart/tarnwick.desktop"; }
};

// Needs desktop-file-validate installed; started is false without it. The empty-output check
// rejects warnings as well as errors.
void expect_valid_desktop_file(const fs::path& path) {
    const platform::ProcessResult r = platform::run_process({"desktop-file-validate", path.string()}, 60000);
    ASSERT_TRUE(r.started) << r.error << " (package desktop-file-utils)";
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
}

TEST_F(StartupEntryFixture, TurningOnWritesAValidEntryAndOffRemovesIt) {
    ASSERT_TRUE(set_startup_entry(true, "/opt/Tarnwick/tarnwick"));
    ASSERT_EQ(autostart_entry_path(), entry().string());
    const std::string text = test::read_text(entry());
    EXPECT_THAT(text, StartsWith("[Desktop Entry]\n"));
    EXPECT_THAT(text, HasSubstr("\nExec=\"/opt/Tarnwick/tarnwick\" --minimized\n"));
    expect_valid_desktop_file(entry());
    // No .tmp file may be left beside the entry after it is written.
    EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));

    ASSERT_TRUE(set_startup_entry(false, "/opt/Tarnwick/tarnwick"));
    EXPECT_FALSE(fs::exists(entry()));
    // Already gone: still no error.
    ASSERT_TRUE(set_startup_entry(false, "/opt/Tarnwick/tarnwick"));
    EXPECT_THAT(logs.at(spdlog::level::info),
                ElementsAre("시작프로그램 등록 완료", "시작프로그램 해제 완료", "시작프로그램 해제 완료"));
    EXPECT_TRUE(logs.at(spdlog::level::warn).empty());
}

TEST_F(StartupEntryFixture, ProgramPathsWithReservedCharactersStayOneArgument) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/tarnwick", "\"/usr/bin/tarnwick\""},
        {"/home/u/My Apps/tarnwick", "\"/home/u/My Apps/tarnwick\""},
        {"/x/a\"b", "\"/x/a\\\\\"b\""},
        {"/x/$HOME/`id`", "\"/x/\\\\$HOME/\\\\`id\\\\`\""},
        {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
        {"/x/100%f", "\"/x/100%%f\""},
        {"/x/tab\there", "\"/x/tab\\there\""},
    };
    for (const auto& [path, stored] : cases) {
        EXPECT_EQ(desktop_exec_argument(path), stored) << path;
        ASSERT_TRUE(set_startup_entry(true, path));
        EXPECT_THAT(test::read_text(entry()), HasSubstr("\nExec=" + stored + " --minimized\n"));
        expect_valid_desktop_file(entry());
    }
}

TEST_F(StartupEntryFixture, AFolderThatCannotBeCreatedIsAWarning) {
    // A regular file in place of the autostart folder makes writing the entry fail.
    test::write_text(tmp.path() / "config/autostart", "a file where the folder should be");
    EXPECT_FALSE(set_startup_entry(true, "/usr/bin/tarnwick"));
    EXPECT_THAT(logs.at(spdlog::level::warn), ElementsAre(StartsWith("시작프로그램 설정 실패: ")));
    EXPECT_TRUE(logs.at(spdlog::level::info).empty());
}

TEST(StartupEntryPath, DefaultsToTheHomeConfigFolder) {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/u");
    // Without XDG_CONFIG_HOME, the entry goes under HOME/.config.
    EXPECT_EQ(autostart_entry_path(), "/home/u/.config/autostart/tarnwick.desktop");
}

}  // namespace
}  // namespace tw
