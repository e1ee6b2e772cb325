/*
 * Exercises ConfigStore, which keeps settings, sync profiles and SSH connections as JSON files in
 * one data folder, through its load, save, upsert, delete and damage-report calls. Each test gets
 * a fresh temporary folder and a store built on its not-yet-existing "data" subfolder, so the
 * store itself must create it. Writes go through a ".tmp" file, the previous content is kept as
 * ".bak", and a failed write leaves the previous file intact. Damaged files read as empty and are
 * copied once to a ".json.damaged-" name. Missing ids are written back on load, local paths are
 * expanded, cloud secrets are encrypted, and bad records raise one-line ConfigFileError messages.
 * Several tests run separate stores on one folder from threads to check that concurrent loads and
 * saves agree.
 */
#include "data/config_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "utils/errors.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// A store on a fresh folder that does not exist yet.
class ConfigStoreTest : public ::testing::Test {
protected:
    // The subfolder does not exist until store_ is constructed, which is what the fixture relies
    // on to test folder creation.
    fs::path dir() const { return tmp_.path() / "data"; }
    fs::path file(std::string_view name) const { return dir() / name; }
    // read and write take bare names such as "profiles.json" and resolve them inside the data
    // folder.
    std::string read(std::string_view name) const { return test::read_text(file(name)); }
    void write(std::string_view name, std::string_view content) const { test::write_text(file(name), content); }

    // The source path is derived from the name, e.g. "a" gives "/src/a", so each profile has a
    // distinct absolute local path that passes the load-time path check.
    static SyncProfile profile(std::string name) {
        SyncProfile p;
        p.name = std::move(name);
        p.source.path = "/src/" + p.name;
        return p;
    }

    // The kept copies of damaged "{stem}.json" files, by name.
    std::vector<std::string> damaged_copies(std::string_view stem) const {
        // Only names starting with "{stem}.json.damaged-" count, so ".bak", ".tmp" and the live
        // file are never included.
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(std::string(stem) + ".json.damaged-")) {
                out.push_back(name);
            }
        }
        // directory_iterator order is unspecified, so sorting makes results from two calls
        // comparable with ==.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Keeps the stored order, which several tests check after upserts and deletes.
    static std::vector<std::string> names(const std::vector<SyncProfile>& profiles) {
        std::vector<std::string> out;
        for (const SyncProfile& p : profiles) {
            out.push_back(p.name);
        }
        return out;
    }

    // tmp_ must be declared before store_, because store_'s initializer calls dir(), which reads
    // tmp_, and members are constructed in declaration order.
    test::TempDir tmp_;
    ConfigStore store_{dir().string()};
};

TEST_F(ConfigStoreTest, FreshFolderIsCreatedAndReadsAsEmptyWithDefaultSettings) {
    // Three missing levels check that the constructor creates intermediate folders too.
    const ConfigStore nested((tmp_.path() / "a" / "b" / "c").string());
    EXPECT_TRUE(fs::is_directory(nested.data_dir()));
    EXPECT_TRUE(nested.load_profiles().empty());
    EXPECT_TRUE(nested.load_ssh_connections().empty());
    EXPECT_FALSE(nested.get_profile("anything").has_value());
    // Runs after every load call above, so it proves that reads never write defaults or empty
    // files to disk.
    EXPECT_TRUE(fs::is_empty(nested.data_dir())) << "reading must not create files";

    // Every key with its default, in this order, nothing else.
    const ordered_json expected = ordered_json::parse(R"({
        "theme": "dark", "language": "ko", "minimize_to_tray": true, "start_minimized": false,
        "log_level": "INFO", "log_max_days": 30, "log_keep_days": 90,
        "default_concurrent_transfers": 4, "default_bandwidth_limit": 0,
        "default_delete_policy": "move_to_trash", "default_compare_mode": "quick",
        "use_checksum": false, "preserve_timestamps": true, "versioning_enabled": true,
        "version_max_days": 90, "version_max_mb": 1024, "max_delete_ratio": 0.3,
        "auto_update_check": true, "auto_update_install": false, "start_with_windows": false,
        "notifications": {
            "enabled": false, "on_success": false, "on_warning": true, "on_failure": true,
            "email": {"enabled": false, "smtp_host": "", "smtp_port": 587, "use_tls": true, "username": "",
                      "password": "", "from_addr": "", "to_addrs": []},
            "webhook": {"enabled": false, "url": "", "type": "slack"}
        }
    })");
    // Comparing the dumped text checks key order as well as values.
    EXPECT_EQ(dump_json(nested.load_settings()), dump_json(expected));
    EXPECT_EQ(dump_json(ConfigStore::default_settings()), dump_json(expected));
}

TEST_F(ConfigStoreTest, DefaultFolderAndUncreatableFolder) {
    // A default-constructed store uses the platform's application data folder.
    EXPECT_EQ(ConfigStore().data_dir(), platform::app_data_dir());
    test::write_text(tmp_.path() / "plain-file", "x");
    // An existing regular file cannot become the data folder, and neither can any path beneath one
    // (next line); both fail in the constructor.
    EXPECT_THROW(ConfigStore((tmp_.path() / "plain-file").string()), Error);
    EXPECT_THROW(ConfigStore((tmp_.path() / "plain-file" / "sub").string()), Error);
}

TEST_F(ConfigStoreTest, SavedSettingsOverlayTheDefaultsAtTopLevelOnly) {
    struct Case {
        const char* name;
        const char* file;
        // Each override replaces the whole top-level value, so a partial "notifications" object
        // does not pick up the default sub-keys.
        const char* overrides;  // top-level keys expected to differ from the defaults
    };
    const Case cases[] = {
        {"nested object replaces the default whole", R"({"notifications": {"enabled": true}})",
         R"({"notifications": {"enabled": true}})"},
        {"scalar keys and an unknown key", R"({"theme": "light", "extra": [1]})",
         R"({"theme": "light", "extra": [1]})"},
        {"damaged file", R"({"theme": "light",)", "{}"},
        {"not an object", "[1, 2]", "{}"},
        {"empty file", "", "{}"},
    };
    // The same store and file are reused, so each case must give its result regardless of what the
    // previous case wrote or left behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("settings.json", c.file);
        // Expected value is the defaults with each override key assigned. For example, the "extra"
        // key is unknown, so it is appended after the defaults and kept. Damaged, non-object and
        // empty files add nothing and give the plain defaults.
        ordered_json expected = ConfigStore::default_settings();
        const ordered_json overrides = ordered_json::parse(c.overrides);
        for (const auto& [key, value] : overrides.items()) {
            expected[key] = value;
        }
        EXPECT_EQ(store_.load_settings(), expected);
    }
}

TEST_F(ConfigStoreTest, SaveSettingsWritesExactlyTheObjectGiven) {
    ordered_json settings = store_.load_settings();
    // Erasing a key shows that save does not merge with the defaults: the file holds exactly this
    // object, and the defaults return only on load.
    settings.erase("minimize_to_tray");
    settings["theme"] = "light";
    store_.save_settings(settings);

    EXPECT_EQ(parse_json(read("settings.json")), settings);
    const ordered_json loaded = store_.load_settings();
    EXPECT_EQ(loaded["theme"], "light");
    EXPECT_EQ(loaded["minimize_to_tray"], true) << "a key missing from the file reads back as its default";
    // Anything but an object is refused before writing.
    EXPECT_THROW(store_.save_settings(ordered_json::array()), InvalidArgumentError);
}

TEST_F(ConfigStoreTest, SaveProfileReplacesByIdAndMovesItToTheEnd) {
    SyncProfile a = profile("a");
    const SyncProfile b = profile("b");
    const SyncProfile c = profile("c");
    store_.save_profiles({a, b, c});
    EXPECT_EQ(names(store_.load_profiles()), (std::vector<std::string>{"a", "b", "c"}));

    a.name = "a2";
    // Saving a profile whose id is already stored drops the old entry and appends the new one.
    // That is why "a2" ends up last rather than first.
    store_.save_profile(a);
    const auto loaded = store_.load_profiles();
    EXPECT_EQ(names(loaded), (std::vector<std::string>{"b", "c", "a2"}));
    EXPECT_EQ(loaded.back(), a);
    EXPECT_EQ(store_.get_profile(a.id), a);

    // Deletion is by id and keeps the order of the remaining profiles.
    store_.delete_profile(b.id);
    EXPECT_EQ(names(store_.load_profiles()), (std::vector<std::string>{"c", "a2"}));
    EXPECT_FALSE(store_.get_profile(b.id).has_value());
}

TEST_F(ConfigStoreTest, SshConnectionsUpsertAndDeleteTheSameWay) {
    SSHConnection x;
    x.name = "x";
    // The loaded record equals x, so the store writes and reads this password string unchanged.
    x.password = "gAAAAAalready-encrypted-by-the-editor";
    SSHConnection y;
    y.name = "y";
    store_.save_ssh_connections({x, y});

    x.port = 2222;
    // The upsert rule matches profiles: the changed x moves after y.
    store_.save_ssh_connection(x);
    const auto loaded = store_.load_ssh_connections();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0], y);
    EXPECT_EQ(loaded[1], x);
    EXPECT_EQ(store_.get_ssh_connection(x.id), x);
    // Connections are stored under a top-level "connections" key.
    EXPECT_NE(read("ssh_connections.json").find("\"connections\""), std::string::npos);

    store_.delete_ssh_connection(x.id);
    EXPECT_EQ(store_.load_ssh_connections(), std::vector<SSHConnection>{y});
}

TEST_F(ConfigStoreTest, DeletingAnAbsentIdRewritesAndKeepsABackupWithItsTimes) {
    store_.save_profiles({profile("only")});
    const std::string before = read("profiles.json");
    // The file is back-dated by two days so that a rewrite shows up as a changed modification time
    // even though the bytes are identical.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(file("profiles.json"), old_time);

    // The id is absent, yet the file is still rewritten through the normal save path.
    store_.delete_profile("no-such-id");

    EXPECT_EQ(read("profiles.json"), before);
    EXPECT_NE(fs::last_write_time(file("profiles.json")), old_time) << "the file must have been rewritten";
    EXPECT_EQ(read("profiles.bak"), before);
    // The backup keeps the previous file's modification time as well as its bytes.
    EXPECT_EQ(fs::last_write_time(file("profiles.bak")), old_time);
    // The temporary file must not outlive a successful save.
    EXPECT_FALSE(fs::exists(file("profiles.tmp")));
}

TEST_F(ConfigStoreTest, DamagedProfilesReadAsEmptyAndSurviveAsBackup) {
    store_.save_profiles({profile("one"), profile("two")});
    const std::string valid = read("profiles.json");
    const std::string damaged[] = {
        valid.substr(0, valid.size() / 2),  // cut off mid-write
        R"({"profiles": [}])",
        "",
        std::string("\x00\xff\xfe garbage", 11),
        R"({"profiles": null})",
        R"({"other": []})",
    };
    for (const std::string& content : damaged) {
        SCOPED_TRACE(content);
        write("profiles.json", content);
        // Every variant reads as empty without throwing, including the sound but record-less ones
        // such as a null list or a missing key.
        EXPECT_TRUE(store_.load_profiles().empty());

        const SyncProfile fresh = profile("fresh");
        store_.save_profile(fresh);
        // The save that follows rotates the damaged bytes into ".bak" exactly as they were.
        EXPECT_EQ(read("profiles.bak"), content);
        EXPECT_EQ(store_.load_profiles(), std::vector<SyncProfile>{fresh});
    }
}

TEST_F(ConfigStoreTest, DamagedFileIsKeptOnceUnderANameNoSaveOverwrites) {
    store_.save_profiles({profile("one"), profile("two")});
    std::string damaged = read("profiles.json");
    // rfind(']') finds the end of the profiles array, and the rfind('}') before it finds the last
    // record's closing brace. A comma inserted after that brace leaves "},]", a trailing comma.
    const auto last_brace = damaged.rfind('}', damaged.rfind(']'));
    damaged.insert(last_brace + 1, ",");  // the classic hand-editing slip: a trailing comma
    write("profiles.json", damaged);

    const test::LogCapture logs("data.config_store");
    // Three loads of the same damaged content must still produce one kept copy and one warning, as
    // checked below.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(store_.load_profiles().empty());
    }
    const auto damage = store_.profiles_damage();
    ASSERT_TRUE(damage.has_value());
    EXPECT_EQ(damage->file, file("profiles.json").string());
    const std::vector<std::string> copies = damaged_copies("profiles");
    ASSERT_EQ(copies.size(), 1u) << "one copy per distinct damaged content";
    // The copy is named "profiles.json.damaged-" followed by eight digits, a dash and six digits,
    // with no further suffix for the first copy.
    EXPECT_TRUE(std::regex_match(copies[0], std::regex(R"(profiles\.json\.damaged-\d{8}-\d{6})"))) << copies[0];
    EXPECT_EQ(damage->preserved_as, file(copies[0]).string());
    EXPECT_EQ(read(copies[0]), damaged);
    // The warning text is fixed and embeds the file, the parser's line and column, its message,
    // and the copy's path.
    const std::vector<std::string> expected_log = {fmt::format(
        "설정 파일이 손상되었습니다: {} ({}행 {}열: {}). 손상된 파일을 {}에 보관했습니다", damage->file,
        damage->line, damage->column, damage->message, damage->preserved_as)};
    EXPECT_EQ(logs.at(spdlog::level::warn), expected_log);

    // Any number of later saves: .bak moves on, the kept copy stays.
    for (int i = 0; i < 3; ++i) {
        store_.save_profile(profile("fresh" + std::to_string(i)));
    }
    // Once a save replaces the damaged file, no damage is reported.
    EXPECT_FALSE(store_.profiles_damage().has_value());
    EXPECT_EQ(damaged_copies("profiles"), copies);
    EXPECT_EQ(read(copies[0]), damaged);
    EXPECT_NE(read("profiles.bak"), damaged);

    // A save that replaces a damaged file nobody has read keeps it too, and a
    // second damaged content made within the same second gets its own name.
    write("profiles.json", "{\"profiles\": [");
    store_.save_profiles({profile("blind")});
    const std::vector<std::string> after = damaged_copies("profiles");
    ASSERT_EQ(after.size(), 2u);
    // Takes whichever name is not the first copy, without assuming how the second name is made
    // distinct.
    const std::string second = after[0] == copies[0] ? after[1] : after[0];
    EXPECT_EQ(read(second), "{\"profiles\": [");
    EXPECT_EQ(read(copies[0]), damaged);
    // The second distinct damaged content adds exactly one more warning.
    EXPECT_EQ(logs.at(spdlog::level::warn).size(), 2u);
}

TEST_F(ConfigStoreTest, DamageTellsWhereTheParserStopped) {
    struct Case {
        const char* content;
        std::size_t line;
        std::size_t column;
        const char* message;
    };
    const Case cases[] = {
        {"{\n  \"profiles\": [\n    {\"name\": \"a\"},\n  ]\n}", 4, 3,
         "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
        {"{\"profiles\":\n", 2, 1, "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"", 1, 1, "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"\n  [1, 2]", 2, 3, "expected object, got array"},
        // A number beyond a double's range is damage like any other.
        {"{\"profiles\": 1e400}", 1, 14, "number overflow parsing '1e400'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        write("profiles.json", c.content);
        // Damage is reported straight from the file, with no preceding load.
        const auto damage = store_.profiles_damage();
        ASSERT_TRUE(damage.has_value());
        EXPECT_EQ(damage->file, file("profiles.json").string());
        EXPECT_EQ(damage->line, c.line);
        EXPECT_EQ(damage->column, c.column);
        EXPECT_EQ(damage->message, c.message);
    }
    // Nothing to keep of an empty file.
    write("profiles.json", "");
    // An empty file counts as damage but leaves preserved_as empty, because no copy is made of it.
    EXPECT_EQ(store_.profiles_damage()->preserved_as, "");

    // Sound files, with or without records, and a missing file are not damaged.
    for (const char* sound : {R"({"profiles": null})", R"({"other": []})", "{}"}) {
        write("profiles.json", sound);
        EXPECT_FALSE(store_.profiles_damage().has_value()) << sound;
    }
    fs::remove(file("profiles.json"));
    EXPECT_FALSE(store_.profiles_damage().has_value());

    // The other two files the same way.
    for (const char* stem : {"ssh_connections", "settings"}) {
        SCOPED_TRACE(stem);
        const std::string name = std::string(stem) + ".json";
        // damage_of takes the bare stem and reports nothing while the file is missing.
        EXPECT_FALSE(store_.damage_of(stem).has_value());
        // The trailing comma makes the parser stop at the '}', which is column 19.
        write(name, "{\"theme\": \"light\",}");
        // A damaged settings file falls back to the full defaults, and a damaged connections file
        // reads as empty.
        if (std::string_view(stem) == "settings") {
            EXPECT_EQ(store_.load_settings(), ConfigStore::default_settings());
        } else {
            EXPECT_TRUE(store_.load_ssh_connections().empty());
        }
        const auto damage = store_.damage_of(stem);
        ASSERT_TRUE(damage.has_value());
        EXPECT_EQ(damage->file, file(name).string());
        EXPECT_EQ(damage->column, 19u);
        EXPECT_EQ(damaged_copies(stem).size(), 1u);
        // preserved_as is a full path, so only its file name is passed to read, which joins it
        // with the data folder again.
        EXPECT_EQ(read(fs::path(damage->preserved_as).filename().string()), "{\"theme\": \"light\",}");
    }
}

TEST_F(ConfigStoreTest, RecordsWithoutIdGetOneWrittenBackOnce) {
    // The records cover a missing id, a given id, an empty id and a null id. The last three need
    // one, and the nested "comment" value and the top-level "extra" must survive the write-back.
    const std::string original = R"({"profiles": [
        {"name": "no id", "comment": {"kept": [1, 2.5, "as is"]}, "sync_mode": "two_way"},
        {"id": "given", "name": "has id"},
        {"name": "empty id", "id": ""},
        {"id": null, "name": "null id"}
    ], "extra": true})";
    write("profiles.json", original);

    const auto first = store_.load_profiles();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[1].id, "given");
    // The id write-back goes through the normal save path, so the original text ends up in ".bak".
    EXPECT_EQ(read("profiles.bak"), original);
    const auto ids = [](const std::vector<SyncProfile>& profiles) {
        std::vector<std::string> out;
        for (const SyncProfile& p : profiles) {
            out.push_back(p.id);
        }
        return out;
    };
    // The second load reads the ids now stored in the file, so they match the first load's.
    EXPECT_EQ(ids(store_.load_profiles()), ids(first)) << "the same ids at every load";
    ASSERT_TRUE(store_.get_profile(first[0].id).has_value());
    EXPECT_EQ(store_.get_profile(first[0].id)->sync_mode, SyncMode::TWO_WAY);

    // Only the id keys were added; everything else is as the user wrote it.
    const ordered_json before = parse_json(original);
    const ordered_json after = parse_json(read("profiles.json"));
    ASSERT_EQ(after["profiles"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ordered_json expected = before["profiles"][i];
        // A record with no id key gets "id" as its first key, followed by the user's keys in their
        // order. For the others, assigning to an existing key in an ordered_json keeps its place,
        // so an empty or null id is filled where it stood.
        if (i == 0) {
            expected = ordered_json::object();
            expected["id"] = first[0].id;
            for (const auto& [key, value] : before["profiles"][0].items()) {
                expected[key] = value;
            }
        } else {
            expected["id"] = first[i].id;
        }
        EXPECT_EQ(dump_json(after["profiles"][i]), dump_json(expected));
    }
    EXPECT_EQ(after["extra"], true);

    // No second write once every record has an id.
    const auto written = fs::last_write_time(file("profiles.json"));
    // The file is back-dated by an hour and loaded again. An unchanged time afterwards shows that
    // a load with all ids present does not write.
    fs::last_write_time(file("profiles.json"), written - std::chrono::hours(1));
    store_.load_profiles();
    EXPECT_EQ(fs::last_write_time(file("profiles.json")), written - std::chrono::hours(1));
}

TEST_F(ConfigStoreTest, ConcurrentLoadsAgreeOnTheIdsTheyWriteBack) {
    constexpr int READERS = 4;
    for (int round = 0; round < 5; ++round) {
        // Each round starts from an id-less file, so every round makes the readers race to write
        // ids back.
        write("profiles.json", R"({"profiles": [{"name": "a"}, {"name": "b"}]})");
        std::latch start(READERS);
        std::vector<std::vector<std::string>> seen(READERS);
        {
            std::vector<std::jthread> threads;
            for (int r = 0; r < READERS; ++r) {
                threads.emplace_back([&, r] {
                    // Each thread has its own store, so agreement must come from the file itself
                    // rather than from state shared in one object.
                    ConfigStore store(dir().string());
                    start.arrive_and_wait();
                    for (const SyncProfile& p : store.load_profiles()) {
                        seen[r].push_back(p.id);
                    }
                });
            }
        }
        const auto on_disk = parse_json(read("profiles.json"))["profiles"];
        const std::vector<std::string> ids = {on_disk[0]["id"], on_disk[1]["id"]};
        for (int r = 0; r < READERS; ++r) {
            // Every reader must return the ids that finally stayed on disk, not ids of its own
            // that were later overwritten.
            EXPECT_EQ(seen[r], ids) << "round " << round << ", reader " << r;
        }
    }
}

TEST_F(ConfigStoreTest, IdWriteBackThatFailsIsLoggedAndTheProfilesStillLoad) {
    const std::string original = R"({"profiles": [{"name": "a"}]})";
    write("profiles.json", original);
    // A folder at the temporary file's name makes the id write-back fail with "Is a directory".
    test::write_text(file("profiles.tmp") / "inside", "x");  // the write path is blocked

    const test::LogCapture logs("data.config_store");
    // The failure does not stop the load, and the file keeps its original bytes.
    const auto loaded = store_.load_profiles();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].name, "a");
    EXPECT_EQ(read("profiles.json"), original);
    const auto warnings = logs.at(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // The warning has a fixed prefix, then the file path, " — " and the operating system's reason.
    EXPECT_TRUE(warnings[0].starts_with("ID가 없는 항목에 새 ID를 기록하지 못했습니다: " +
                                        file("profiles.json").string() + " — "))
        << warnings[0];
    EXPECT_NE(warnings[0].find("Is a directory"), std::string::npos) << warnings[0];
}

TEST_F(ConfigStoreTest, LocalPathsAreExpandedOrRefusedWhenRead) {
    const std::string home = platform::home_dir();
    ASSERT_TRUE(fs::path(home).is_absolute()) << home;
    const auto local = [](const char* path) { return ordered_json{{"type", "local"}, {"path", path}}; };
    const auto remote = [](const char* type, const char* path) { return ordered_json{{"type", type}, {"path", path}}; };

    struct Accepted {
        ordered_json endpoint;
        std::string path;
    };
    // "~" and "~/..." expand against the home folder, absolute paths and the empty path pass
    // unchanged, and an endpoint without "type" is treated as local. Remote paths are kept
    // verbatim, even with a leading tilde.
    const Accepted accepted[] = {
        {local("~"), home},
        {local("~/docs/x"), (fs::path(home) / "docs/x").string()},
        {local("/abs/dir"), "/abs/dir"},
        {local(""), ""},
        {ordered_json{{"path", "~/no-type"}}, (fs::path(home) / "no-type").string()},
        {remote("ssh", "relative/on/server"), "relative/on/server"},
        {remote("ssh", "~/on/server"), "~/on/server"},
        {remote("ftp", "x"), "x"},
    };
    for (const Accepted& c : accepted) {
        SCOPED_TRACE(c.endpoint.dump());
        ordered_json document = {{"profiles", ordered_json::array()}};
        // The endpoint is used both as the source and as the second target, so both positions are
        // checked.
        document["profiles"].push_back({{"id", "p"}, {"source", c.endpoint}, {"targets", {local("/t"), c.endpoint}}});
        write("profiles.json", dump_json(document));
        const auto profiles = store_.load_profiles();
        ASSERT_EQ(profiles.size(), 1u);
        EXPECT_EQ(profiles[0].source.path, c.path);
        EXPECT_EQ(profiles[0].targets.at(1).path, c.path);
    }

    struct Refused {
        const char* source;
        const char* target;
        const char* field;
        const char* value;
    };
    // A relative path, a "./" path and a tilde followed by a user name are refused. A valid first
    // profile puts the bad one at index 1, which shows that the field path counts array positions.
    const Refused refused[] = {
        {"docs", "/t", "profiles[1].source.path", "docs"},
        {"/s", "./backup", "profiles[1].targets[1].path", "./backup"},
        {"/s", "~bob/x", "profiles[1].targets[1].path", "~bob/x"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.field);
        ordered_json document = {{"profiles", ordered_json::array()}};
        document["profiles"].push_back({{"id", "fine"}, {"source", local("/ok")}});
        document["profiles"].push_back(
            {{"id", "p"}, {"source", local(c.source)}, {"targets", {local("/t"), local(c.target)}}});
        write("profiles.json", dump_json(document));
        try {
            store_.load_profiles();
            ADD_FAILURE() << "no error";
        } catch (const ConfigFileError& e) {
            // The whole load fails with a fixed message naming the file, the field path and the
            // offending value.
            EXPECT_EQ(std::string(e.what()), fmt::format("{}: {}: 로컬 경로는 절대 경로여야 합니다: \"{}\"",
                                                         file("profiles.json").string(), c.field, c.value));
        }
    }
}

TEST_F(ConfigStoreTest, FileFormatIsIndentedUtf8WithKoreanUnescaped) {
    store_.save_profiles({profile("문서 백업")});
    const std::string text = read("profiles.json");
    // Two-space indentation, with "id" as the first key of each profile.
    EXPECT_TRUE(text.starts_with("{\n  \"profiles\": [\n    {\n      \"id\": ")) << text;
    EXPECT_NE(text.find("\"name\": \"문서 백업\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\\u"), std::string::npos) << text;
}

TEST_F(ConfigStoreTest, AwkwardBytesRoundTripExactly) {
    SyncProfile p = profile("x");
    // The name mixes quotes, a newline, a tab and a trailing backslash, all of which need escaping
    // in JSON.
    p.name = "-rf \"quoted\"\nsecond line\t\\";
    p.source.path = "/tmp/caf\xe9";  // Latin-1 file name: not valid UTF-8
    SyncEndpoint target;
    // Eleven bytes: "/mnt/" (5), two high bytes (2), "/" (1) and a three-byte sequence (3); the
    // length keeps them all.
    target.path = std::string("/mnt/\xff\xfe/\xed\xa0\x80", 11);  // includes an encoded surrogate
    p.targets.push_back(target);
    SSHConnection c;
    c.private_key_path = "/home/u/.ssh/cl\xe9";
    store_.save_profiles({p});
    store_.save_ssh_connections({c});

    const auto profiles = store_.load_profiles();
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].name, p.name);
    EXPECT_EQ(profiles[0].source.path, p.source.path);
    EXPECT_EQ(profiles[0].targets.at(0).path, target.path);
    // Full equality checks that no other field changed on the way through the file.
    EXPECT_EQ(profiles[0], p);
    EXPECT_EQ(store_.load_ssh_connections(), std::vector<SSHConnection>{c});
}

TEST_F(ConfigStoreTest, RecordsThatCannotBeConvertedFailTheWholeLoad) {
    struct Case {
        const char* file;
        const char* content;
        std::vector<std::string> in_message;
    };
    // Each case carries fragments that the message must contain: the file, the field path with
    // indexes, the bad value, and for enums and ranges the accepted values.
    const Case cases[] = {
        {"profiles.json", R"({"profiles": [{"name": "ok"}, {"name": "bad", "sync_mode": "sideways"}]})",
         {"profiles.json", "profiles[1].sync_mode", "sideways"}},
        {"profiles.json", R"({"profiles": [{"targets": [{"type": "gopher"}]}]})",
         {"profiles[0].targets[0].type", "gopher"}},
        {"profiles.json", R"({"profiles": [{"name": 5}]})", {"profiles[0].name", "expected string, got number"}},
        {"profiles.json", R"({"profiles": [{"name": "x", "delete_policy": "never-delete"}]})",
         {"profiles[0].delete_policy", "\"never-delete\"", "(valid: never_delete, move_to_trash, hard_delete)"}},
        {"profiles.json", R"({"profiles": [{"name": "x", "max_delete_ratio": 30}]})",
         {"profiles[0].max_delete_ratio", "30", "(valid: 0 to 1)"}},
        {"profiles.json", R"({"profiles": {"name": "not a list"}})", {"profiles", "expected array, got object"}},
        {"ssh_connections.json", R"({"connections": [{"auth_method": "telepathy"}]})",
         {"ssh_connections.json", "connections[0].auth_method", "telepathy"}},
        {"ssh_connections.json", R"({"connections": [{"port": "22x"}]})",
         {"connections[0].port", "expected integer, got string"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // Both files are removed so that each case sees only its own file.
        fs::remove(file("profiles.json"));
        fs::remove(file("ssh_connections.json"));
        write(c.file, c.content);
        try {
            if (std::string_view(c.file) == "profiles.json") {
                store_.load_profiles();
            } else {
                store_.load_ssh_connections();
            }
            ADD_FAILURE() << "no error";
        } catch (const ConfigFileError& e) {
            EXPECT_EQ(e.file(), file(c.file).string());
            EXPECT_TRUE(std::string(e.what()).starts_with(file(c.file).string() + ": ")) << e.what();
            // The message must fit on one line, so the command line can print it as is.
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line: " << e.what();
            for (const std::string& part : c.in_message) {
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
            }
        }
    }
    // The whole message, as the command line shows it.
    write("profiles.json", R"({"profiles": [{"name": "a", "sync_mode": "mirrorr"}]})");
    try {
        store_.load_profiles();
        ADD_FAILURE() << "no error";
    } catch (const ConfigFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  file("profiles.json").string() +
                      R"(: profiles[0].sync_mode: unknown value "mirrorr" (valid: one_way, two_way, mirror, update, backup))");
    }
    // An upsert on top of such a file fails too, without touching it.
    write("profiles.json", cases[0].content);
    EXPECT_THROW(store_.save_profile(profile("new")), ConfigFileError);
    EXPECT_EQ(read("profiles.json"), cases[0].content);
}

TEST_F(ConfigStoreTest, CloudSecretsAreEncryptedOnDiskAndPlainInMemory) {
    SyncProfile p = profile("cloud");
    SyncEndpoint s3;
    s3.type = EndpointType::S3;
    // access_key is stored in plain text, while secret_key here and password on the WebDAV
    // endpoint are encrypted on disk.
    s3.cloud_config = {{"bucket", "b"}, {"access_key", "AKIA-visible"}, {"secret_key", "s3-secret-value"}};
    SyncEndpoint dav;
    dav.type = EndpointType::WEBDAV;
    dav.cloud_config = {{"url", "https://dav"}, {"password", "dav-password-value"}};
    p.targets = {s3, dav};
    store_.save_profile(p);

    const std::string text = read("profiles.json");
    EXPECT_EQ(text.find("s3-secret-value"), std::string::npos);
    EXPECT_EQ(text.find("dav-password-value"), std::string::npos);
    EXPECT_NE(text.find("AKIA-visible"), std::string::npos);
    const ordered_json on_disk = parse_json(text);
    EXPECT_TRUE(on_disk["profiles"][0]["targets"][0]["cloud_config"]["secret_key"].get<std::string>().starts_with(
        "gAAAAA"));
    // Loading decrypts, so the stored profile equals the in-memory one with plain secrets.
    EXPECT_EQ(store_.load_profiles(), std::vector<SyncProfile>{p});

    // A plain value from an older file is read as it is and encrypted at the next save.
    ordered_json older = on_disk;
    // A plain value where an encrypted one is expected is taken as is rather than being refused.
    older["profiles"][0]["targets"][1]["cloud_config"]["password"] = "old-plain-password";
    write("profiles.json", dump_json(older));
    const auto loaded = store_.load_profiles();
    EXPECT_EQ(loaded.at(0).targets.at(1).cloud_config.at("password"), "old-plain-password");
    store_.save_profiles(loaded);
    // Re-saving the loaded profiles encrypts the plain value, and it still reads back as the same
    // plain text.
    EXPECT_EQ(read("profiles.json").find("old-plain-password"), std::string::npos);
    EXPECT_EQ(store_.load_profiles().at(0).targets.at(1).cloud_config.at("password"), "old-plain-password");
}

// Ways a write can fail even for root; each must leave the previous file as
// it was and report the operating system's reason.
TEST_F(ConfigStoreTest, FailedWriteKeepsThePreviousFileAndSaysWhy) {
    // Each case breaks the write path, expects an Error naming "profiles.tmp" and the OS reason,
    // checks the previous file, then repairs the fault and reloads.
    struct Case {
        const char* name;
        std::function<void()> break_it;
        std::function<void()> repair;
        const char* reason;
        fs::path intact;  // where the previous profiles.json must be found afterwards
    };
    const fs::path moved = tmp_.path() / "moved";
    const Case cases[] = {
        {".tmp occupied by a folder",
         [&] { test::write_text(file("profiles.tmp") / "inside", "x"); },
         [&] { fs::remove_all(file("profiles.tmp")); }, "Is a directory", file("profiles.json")},
        {"disk full",
         [&] { fs::create_symlink("/dev/full", file("profiles.tmp")); },
         [] {}, "No space left on device", file("profiles.json")},
        {"data folder replaced by a file",
         [&] {
             // The data folder is moved aside and a file put in its place, so the store's path now
             // names a file. The old profiles.json survives under the moved folder.
             fs::rename(dir(), moved);
             test::write_text(dir(), "not a folder");
         },
         [&] {
             fs::remove(dir());
             fs::rename(moved, dir());
         },
         "Not a directory", moved / "profiles.json"},
    };
    store_.save_profiles({profile("before")});
    const std::string before = read("profiles.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.break_it();
        try {
            store_.save_profiles({profile("after")});
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("profiles.tmp"), std::string::npos) << e.what();
        }
        EXPECT_EQ(test::read_text(c.intact), before);
        c.repair();
        // symlink_status checks the link itself, so a leftover /dev/full link would still be seen.
        // Repair does nothing in that case, so the store must have removed the link itself.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file("profiles.tmp")))) << "temporary file left behind";
        // After repair the store works again and still holds the profile saved before the
        // failures.
        EXPECT_EQ(names(store_.load_profiles()), std::vector<std::string>{"before"});
    }
}

TEST_F(ConfigStoreTest, ConcurrentWritersFromSeveralStoresNeverMixFiles) {
    // Four stores write 25 times each. The 20,000-byte padding makes the files large enough that
    // overlapping writes would be likely to mix content.
    constexpr int WRITERS = 4;
    constexpr int ROUNDS = 25;
    std::latch start(WRITERS);
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < WRITERS; ++w) {
            threads.emplace_back([&, w] {
                ConfigStore store(dir().string());
                start.arrive_and_wait();
                for (int r = 0; r < ROUNDS; ++r) {
                    try {
                        // The padding letter is derived from the writer, e.g. writer 2 gives 'c',
                        // so a whole file can be traced to a single writer.
                        store.save_settings({{"writer", w}, {"round", r}, {"padding", std::string(20000, 'a' + w)}});
                    } catch (...) {
                        ++failures;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures, 0);
    const ordered_json last = parse_json(read("settings.json"));
    ASSERT_TRUE(last.contains("writer"));
    // The final file must be one writer's complete object, whose padding letter matches its
    // "writer" value.
    EXPECT_EQ(last["padding"], std::string(20000, static_cast<char>('a' + last["writer"].get<int>())));
    // No temporary file may be left by any writer.
    EXPECT_FALSE(fs::exists(file("settings.tmp")));
}

}  // namespace
}  // namespace tw
