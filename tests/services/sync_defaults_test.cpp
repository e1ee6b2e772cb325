#include "services/sync_defaults.h"

#include <gtest/gtest.h>

#include "data/config_store.h"
#include "temp_dir.h"

namespace tw {
namespace {

using test::TempDir;
using test::write_text;

// The engine reads no settings: the saved default limit reaches a run only
// through the options its caller builds here.
TEST(SyncDefaults, TheSavedDefaultBandwidthLimitGoesIntoTheEngineOptions) {
    struct Case {
        const char* settings_file;  // nullptr: none
        int expected;
    };
    const Case cases[] = {
        {R"({"default_bandwidth_limit": 7})", 7},
        {nullptr, 0},
        {R"({"default_bandwidth_limit": "fast"})", 0},
        {"{ not json", 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.settings_file != nullptr) {
            write_text(dir.path() / "settings.json", c.settings_file);
        }
        const ConfigStore store(dir.str());
        const SyncEngineOptions options = sync_engine_options(store);
        ASSERT_TRUE(options.default_bandwidth_limit.has_value()) << (c.settings_file ? c.settings_file : "none");
        EXPECT_EQ(*options.default_bandwidth_limit, c.expected) << (c.settings_file ? c.settings_file : "none");
    }
}

}  // namespace
}  // namespace tw
