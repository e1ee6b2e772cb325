// Every test process runs with its data folder and its desktop trash in a
// temporary folder, so no test ever touches the user's real files.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "temp_dir.h"
#include "utils/log.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const fs::path appdata = tw::test::test_appdata();
    ::setenv("APPDATA", appdata.c_str(), 1);
    // The freedesktop trash lives under XDG_DATA_HOME; keep it beside the tests'
    // temp folders (same file system, so trashing works by rename).
    const fs::path xdg = appdata.parent_path() / "xdg-data";
    fs::create_directories(xdg);
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);

    // TW_TEST_TRACE=1 shows every component's trace lines (an FTP session's
    // replies, say) on the error output when a failure needs them.
    if (const char* trace = std::getenv("TW_TEST_TRACE"); trace != nullptr && *trace != '\0') {
        tw::log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        tw::log::set_level(spdlog::level::trace);
    }

    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(appdata.parent_path(), ec);
    return rc;
}
