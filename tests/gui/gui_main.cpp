// The interface tests need one QApplication for the whole process, created
// before any test and after the environment points every data folder at a
// temporary one. `--shots DIR` writes pictures of the window instead of
// running the tests (run it under xvfb-run to see what a desktop shows).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <QApplication>
#include <gtest/gtest.h>

#include "screenshots.h"
#include "temp_dir.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string shots_dir;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--shots") == 0) {
            shots_dir = argv[i + 1];
        }
    }

    const fs::path appdata = tw::test::test_appdata();
    const fs::path root = appdata.parent_path();
    ::setenv("APPDATA", appdata.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const fs::path dir = root / (std::string("xdg-") + name);
        fs::create_directories(dir);
        ::setenv(name, dir.c_str(), 1);
    }
    // Qt wants a private runtime folder; without one it warns on every start.
    const fs::path runtime = root / "xdg-runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    if (shots_dir.empty()) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    int rc = 0;
    {
        QApplication qt_app(argc, argv);
        if (!shots_dir.empty()) {
            rc = tw::test::write_screenshots(shots_dir);
        } else {
            ::testing::InitGoogleTest(&argc, argv);
            rc = RUN_ALL_TESTS();
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
}
