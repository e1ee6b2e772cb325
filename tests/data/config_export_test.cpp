// The configuration export and import on real stores in temp folders.
#include "data/config_export.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "models/datetime.h"
#include "temp_dir.h"
#include "credentials/credential_store.h"
#include "utils/errors.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Each profile gets an absolute source path; with a relative local path the store refuses the
// profile, as AProfileTheStoreWouldRefuseIsSkipped shows.
SyncProfile profile(std::string name) {
    SyncProfile p;
    p.name = std::move(name);
    p.source.path = "/home/me/" + p.name;
    return p;
}

// Fills the fields so the import tests can check one by one which were carried over and which fell
// back to defaults; both secrets are stored encrypted, as a saved record holds them.
SSHConnection connection(std::string name) {
    SSHConnection c;
    c.name = name;
    c.hostname = name + ".example.net";
    c.port = 2222;
    c.username = "me";
    c.auth_method = AuthMethod::KEY;
    c.private_key_path = "/home/me/.ssh/id_" + name;
    c.key_passphrase = CredentialStore::encrypt("passphrase of " + name);
    c.password = CredentialStore::encrypt("password of " + name);
    c.keepalive_interval = 15;
    c.auto_reconnect = false;
    c.verify_host_key = false;
    c.connection_timeout = 5;
    c.max_sftp_channels = 8;
    c.bandwidth_limit = 3;
    c.last_connected = now();
    return c;
}

// Keys in insertion order, which ordered_json keeps, so the tests compare the order of fields as
// well as their names.
std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) {
        out.push_back(key);
    }
    return out;
}

// Names in record order, used to compare what a store holds after an import.
template <typename Record>
std::vector<std::string> names(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const Record& r : records) {
        out.push_back(r.name);
    }
    return out;
}

// Builds a file in the layout import accepts: a _meta object naming the app, then settings,
// profiles and connections.
ordered_json config_file(ordered_json settings, ordered_json profiles, ordered_json connections) {
    return ordered_json{{"_meta", {{"app", "Tarnwick"}, {"version", "1.0.0"}}},
                        {"settings", std::move(settings)},
                        {"profiles", std::move(profiles)},
                        {"ssh_connections", std::move(connections)}};
}

// Two installations: `store_` exports, `other_` imports.
class ConfigExportTest : public ::testing::Test {
protected:
    // Path of a file inside this test's temporary folder.
    std::string path(std::string_view name) const { return tmp_ / name; }

    std::string saved_files(const ConfigStore& store) const {
        std::string out;
        for (const char* name : {"profiles.json", "ssh_connections.json", "settings.json"}) {
            const fs::path file = fs::path(store.data_dir()) / name;
            out += std::string(name) + "=" + (fs::exists(file) ? test::read_text(file) : "<none>") + "\n";
        }
        return out;
    }

    // The remote profile refers to the server connection by id, and the settings carry an
    // encrypted SMTP password nested two objects deep.
    void fill_source() {
        server_ = connection("server");
        spare_ = connection("spare");
        store_.save_ssh_connections({server_, spare_});
        local_ = profile("로컬");
        remote_ = profile("remote");
        remote_.source.type = EndpointType::SSH;
        remote_.source.connection_id = server_.id;
        store_.save_profiles({local_, remote_});
        ordered_json settings = store_.load_settings();
        settings["theme"] = "light";
        settings["notifications"]["email"]["password"] = CredentialStore::encrypt("smtp secret");
        store_.save_settings(settings);
    }

    test::TempDir tmp_;
    // Separate data folders, so the exporting store and the importing store never share files.
    ConfigStore store_{tmp_ / "source"};
    ConfigStore other_{tmp_ / "other"};
    SSHConnection server_, spare_;
    SyncProfile local_, remote_;
};

TEST_F(ConfigExportTest, ExportHoldsMetaSettingsProfilesAndReducedConnections) {
    fill_source();
    const std::vector<std::string> reduced = {"id",       "name",        "hostname",          "port",
                                              "username", "auth_method", "keepalive_interval", "auto_reconnect",
                                              "verify_host_key"};
    // Both modes run; the secrets run writes into folders that do not exist yet, so export must
    // create them.
    for (const bool secrets : {false, true}) {
        SCOPED_TRACE(secrets ? "with secrets" : "without secrets");
        const std::string out = path(secrets ? "new/folder/secrets.json" : "plain.json");
        test::LogCapture logs("data.config_export");
        const ConfigExportCounts counts = export_config(store_, out, secrets);
        EXPECT_EQ(counts.profiles, 2);
        EXPECT_EQ(counts.ssh, 2);
        // The count in the logged line is the two profiles plus the two connections.
        EXPECT_EQ(logs.at(spdlog::level::info), std::vector<std::string>{"설정 내보내기: " + out + " (4개 항목)"});

        const std::string text = test::read_text(out);
        const ordered_json file = parse_json(text);
        // The text is exactly dump_json of its parsed content, so the export is written in that
        // format.
        EXPECT_EQ(text, dump_json(file));
        EXPECT_EQ(keys(file), (std::vector<std::string>{"_meta", "settings", "profiles", "ssh_connections"}));
        EXPECT_EQ(keys(file["_meta"]), (std::vector<std::string>{"app", "version", "exported_at", "includes_secrets"}));
        EXPECT_EQ(file["_meta"]["app"], "Tarnwick");
        EXPECT_EQ(file["_meta"]["version"], "1.0.0");
        EXPECT_EQ(file["_meta"]["includes_secrets"], secrets);
        // exported_at is local ISO time; being within an hour of now shows it is the time of
        // export.
        EXPECT_LT(now() - parse_local_iso(file["_meta"]["exported_at"].get<std::string>()), std::chrono::hours(1));
        EXPECT_EQ(file["settings"], store_.load_settings());
        EXPECT_EQ(file["profiles"], ordered_json::array({local_.to_dict(), remote_.to_dict()}));

        // With secrets, password and private_key_path follow the reduced fields in that order;
        // key_passphrase and the remaining fields appear in neither mode.
        std::vector<std::string> expected_keys = reduced;
        if (secrets) {
            expected_keys.insert(expected_keys.end(), {"password", "private_key_path"});
        }
        ASSERT_EQ(file["ssh_connections"].size(), 2u);
        const ordered_json& first = file["ssh_connections"][0];
        EXPECT_EQ(keys(first), expected_keys);
        const ordered_json full = server_.to_dict();
        // Each exported field keeps the value the full record has, so encrypted values are copied
        // unchanged.
        for (const std::string& key : expected_keys) {
            EXPECT_EQ(first[key], full[key]) << key;
        }
        // Secrets only ever in their encrypted form.
        for (const char* secret : {"password of", "passphrase of", "smtp secret"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
    }
}

TEST_F(ConfigExportTest, ImportWithoutMergeReplacesSettingsAndKeepsIdsAndReducedFields) {
    fill_source();
    const std::string out = path("config.json");
    export_config(store_, out, true);

    // Records of the same name but another id are other records: kept.
    const SyncProfile namesake = profile("로컬");
    other_.save_profiles({namesake});
    other_.save_settings(ordered_json{{"log_level", "DEBUG"}});

    test::LogCapture logs("data.config_export");
    // Without merge, records are matched by id: the namesake with another id stays, and the
    // imported ones follow it.
    const ConfigImportCounts counts = import_config(other_, out, false);
    EXPECT_EQ(counts.profiles, 2);
    EXPECT_EQ(counts.ssh, 2);
    EXPECT_EQ(counts.skipped, 0);
    EXPECT_EQ(logs.at(spdlog::level::info),
              std::vector<std::string>{"설정 가져오기: " + out + " (프로필 2, SSH 2, 건너뜀 0)"});

    // The imported settings replace the whole object, so the earlier log_level of DEBUG is gone.
    EXPECT_EQ(other_.load_settings(), store_.load_settings()) << "the whole object replaced";
    EXPECT_EQ(other_.load_profiles(), (std::vector<SyncProfile>{namesake, local_, remote_}));
    const std::vector<SSHConnection> connections = other_.load_ssh_connections();
    ASSERT_EQ(connections.size(), 2u);
    const SSHConnection& c = connections[0];
    // The exported id is kept, so the imported remote profile still points at its connection.
    EXPECT_EQ(c.id, *remote_.source.connection_id) << "imported profiles keep finding their connection";
    // Carried over...
    EXPECT_EQ(c.name, server_.name);
    EXPECT_EQ(c.hostname, server_.hostname);
    EXPECT_EQ(c.port, 2222);
    EXPECT_EQ(c.username, "me");
    EXPECT_EQ(c.auth_method, AuthMethod::KEY);
    EXPECT_EQ(c.password, server_.password);
    EXPECT_EQ(c.private_key_path, server_.private_key_path);
    EXPECT_EQ(c.keepalive_interval, 15);
    EXPECT_FALSE(c.auto_reconnect);
    EXPECT_FALSE(c.verify_host_key);
    // ...the rest takes the record's defaults.
    const SSHConnection defaults;
    EXPECT_EQ(c.key_passphrase, defaults.key_passphrase);
    EXPECT_EQ(c.connection_timeout, defaults.connection_timeout);
    EXPECT_EQ(c.max_sftp_channels, defaults.max_sftp_channels);
    EXPECT_EQ(c.bandwidth_limit, defaults.bandwidth_limit);
    EXPECT_EQ(c.last_connected, defaults.last_connected);

    // Again: upsert by id, nothing doubles.
    EXPECT_EQ(import_config(other_, out, false).profiles, 2);
    EXPECT_EQ(names(other_.load_profiles()), (std::vector<std::string>{"로컬", "로컬", "remote"}));
    EXPECT_EQ(other_.load_ssh_connections().size(), 2u);

    // Without secrets in the file the imported connections have none.
    export_config(store_, out, false);
    import_config(other_, out, false);
    EXPECT_FALSE(other_.load_ssh_connections()[0].password.has_value());
    EXPECT_FALSE(other_.load_ssh_connections()[0].private_key_path.has_value());
}

TEST_F(ConfigExportTest, MergeSkipsSavedNamesAndOverlaysSettings) {
    // The target already holds a profile and a connection whose names the file reuses under other
    // ids.
    other_.save_profiles({profile("공통")});
    other_.save_ssh_connections({connection("shared")});
    other_.save_settings(ordered_json{{"log_level", "DEBUG"}, {"theme", "dark"}});

    // The file's profiles are a namesake, a new one and one with an invalid sync_mode; its
    // connections are a namesake without an id and a new one with a fixed id.
    const ordered_json file = config_file(
        {{"theme", "light"}},
        ordered_json::array({profile("공통").to_dict(), profile("new").to_dict(),
                             ordered_json{{"name", "나쁜"}, {"sync_mode", "sideways"}}}),
        ordered_json::array({{{"name", "shared"}, {"hostname", "elsewhere"}},
                             {{"id", "c-new"}, {"name", "fresh"}, {"hostname", "h"}}}));
    test::write_text(path("merge.json"), dump_json(file));

    struct Case {
        bool merge;
        ConfigImportCounts counts;
        std::vector<std::string> profiles;
        std::vector<std::string> connections;
        const char* log_level;  // DEBUG survives only a merge
    };
    // Counts read as profiles, connections, skipped. A merge skips both namesakes and the invalid
    // profile, three in all. Without merge the namesakes are imported beside the saved records and
    // only the invalid profile is skipped. A merge overlays the file's settings, so DEBUG
    // survives; replacing drops it and log_level then loads as INFO.
    const Case cases[] = {
        {true, {1, 1, 3}, {"공통", "new"}, {"shared", "fresh"}, "DEBUG"},
        {false, {2, 2, 1}, {"공통", "공통", "new"}, {"shared", "shared", "fresh"}, "INFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.merge ? "merge" : "no merge");
        // A fresh store per case, seeded with the same records and settings, so both cases start
        // from the same state.
        ConfigStore store((tmp_ / (c.merge ? "merge" : "replace")));
        store.save_profiles(other_.load_profiles());
        store.save_ssh_connections(other_.load_ssh_connections());
        store.save_settings(ordered_json{{"log_level", "DEBUG"}, {"theme", "dark"}});

        test::LogCapture logs("data.config_export");
        const ConfigImportCounts counts = import_config(store, path("merge.json"), c.merge);
        EXPECT_EQ(counts.profiles, c.counts.profiles);
        EXPECT_EQ(counts.ssh, c.counts.ssh);
        EXPECT_EQ(counts.skipped, c.counts.skipped);
        EXPECT_EQ(names(store.load_profiles()), c.profiles);
        EXPECT_EQ(names(store.load_ssh_connections()), c.connections);
        const ordered_json settings = store.load_settings();
        EXPECT_EQ(settings["theme"], "light");
        EXPECT_EQ(settings["log_level"], c.log_level);
        // In both modes the invalid profile gives exactly one warning, which begins with the
        // failure prefix and the profile's name.
        ASSERT_EQ(logs.at(spdlog::level::warn).size(), 1u);
        EXPECT_EQ(logs.at(spdlog::level::warn)[0].rfind("프로필 가져오기 실패: 나쁜 — ", 0), 0u)
            << logs.at(spdlog::level::warn)[0];

        // Defaults for what a hand-written connection leaves out.
        const SSHConnection fresh = store.get_ssh_connection("c-new").value();
        EXPECT_EQ(fresh.port, 22);
        EXPECT_EQ(fresh.auth_method, AuthMethod::PASSWORD);
        EXPECT_EQ(fresh.keepalive_interval, 60);
        EXPECT_TRUE(fresh.auto_reconnect);
        EXPECT_TRUE(fresh.verify_host_key);
        EXPECT_FALSE(fresh.password.has_value());
    }
    // The skipped connection's hostname must not reach the merge store's file, so the saved
    // "shared" record stays as it was.
    EXPECT_EQ(test::read_text(tmp_ / "merge/ssh_connections.json").find("elsewhere"), std::string::npos)
        << "a skipped connection is not touched";
}

// A record the store would refuse to load, saved, would make every profile
// fail to load: that profile is skipped, the others are imported and load.
TEST_F(ConfigExportTest, AProfileTheStoreWouldRefuseIsSkipped) {
    struct Case {
        const char* key;
        ordered_json value;
        const char* logged;
    };
    // A relative local source path, an unknown delete_policy and a max_delete_ratio outside 0 to 1
    // each make the store refuse the profile; the warning must contain the store's own validation
    // message.
    const Case cases[] = {
        {"source", {{"type", "local"}, {"path", "backup"}}, "source.path: 로컬 경로는 절대 경로여야 합니다"},
        {"delete_policy", "never-delete", "delete_policy: unknown value \"never-delete\""},
        {"max_delete_ratio", 30, "max_delete_ratio: 30 out of range (valid: 0 to 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // A separate store per case, so only that case's import is counted.
        ConfigStore store(tmp_ / c.key);
        ordered_json refused = profile("refused").to_dict();
        refused[c.key] = c.value;
        const ordered_json file = config_file(ordered_json::object(),
                                              ordered_json::array({refused, profile("absolute").to_dict()}),
                                              ordered_json::array());
        test::write_text(path("refused.json"), dump_json(file));

        test::LogCapture logs("data.config_export");
        // The refused profile counts as skipped and only the valid one is saved, so load_profiles
        // still succeeds afterwards.
        const ConfigImportCounts counts = import_config(store, path("refused.json"), true);
        EXPECT_EQ(counts.profiles, 1);
        EXPECT_EQ(counts.skipped, 1);
        EXPECT_EQ(names(store.load_profiles()), std::vector<std::string>{"absolute"});
        ASSERT_EQ(logs.at(spdlog::level::warn).size(), 1u);
        EXPECT_NE(logs.at(spdlog::level::warn)[0].find(c.logged), std::string::npos)
            << logs.at(spdlog::level::warn)[0];
    }
}

TEST_F(ConfigExportTest, ForeignAndDamagedFilesAreRefusedBeforeAnythingIsSaved) {
    other_.save_profiles({profile("kept")});
    other_.save_settings(ordered_json{{"theme", "light"}});
    // Taken before any case; every refused import must leave the three files exactly like this.
    const std::string before = saved_files(other_);
    const ordered_json good = config_file({{"theme", "dark"}}, ordered_json::array({profile("p").to_dict()}),
                                          ordered_json::array());

    // Each variant breaks one part of an otherwise valid file: the app name, or the type of the
    // profiles, settings or connections.
    ordered_json other_app = good;
    other_app["_meta"]["app"] = "Other";
    ordered_json profiles_object = good;
    profiles_object["profiles"] = ordered_json::object();
    ordered_json settings_list = good;
    settings_list["settings"] = ordered_json::array();
    ordered_json connections_text = good;
    connections_text["ssh_connections"] = "none";

    struct Case {
        const char* label;
        std::string content;
        std::string message;  // exact, or the beginning when it ends in a space
    };
    // Files without a _meta object naming the app, including a bare list and the other export
    // format, all get the same message. Cut-off JSON reports the parser's error, and a section of
    // the wrong type names the section and both types.
    const Case cases[] = {
        {"another app", dump_json(other_app), "Tarnwick 설정 파일이 아닙니다."},
        {"profile export", R"({"tarnwick_export": "1.0.9", "profiles": []})", "Tarnwick 설정 파일이 아닙니다."},
        {"meta not an object", R"({"_meta": "Tarnwick"})", "Tarnwick 설정 파일이 아닙니다."},
        {"a list", "[1, 2]", "Tarnwick 설정 파일이 아닙니다."},
        {"cut off", dump_json(good).substr(0, 60), "[json.exception.parse_error.101] parse error at "},
        {"profiles not a list", dump_json(profiles_object), "profiles: expected array, got object"},
        {"settings not an object", dump_json(settings_list), "settings: expected object, got array"},
        {"connections not a list", dump_json(connections_text), "ssh_connections: expected array, got string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::write_text(path("in.json"), c.content);
        try {
            // The two-argument call uses the default merge setting; any refusal must be an
            // InvalidArgumentError.
            import_config(other_, path("in.json"));
            ADD_FAILURE() << "import succeeded";
        } catch (const InvalidArgumentError& e) {
            if (c.message.ends_with(' ')) {
                EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            } else {
                EXPECT_EQ(e.what(), c.message);
            }
        }
        EXPECT_EQ(saved_files(other_), before);
    }
    // A file that does not exist raises NotFoundError instead.
    EXPECT_THROW(import_config(other_, path("missing.json")), NotFoundError);
}

TEST_F(ConfigExportTest, AFailedWriteKeepsTheEarlierFileAndLeavesNoTemporary) {
    const std::string out = path("config.json");
    test::write_text(out, "earlier");
    // Export writes to the destination name plus .tarnwick.tmp before moving it into place, so a
    // folder at that path makes the write fail.
    fs::create_directories(out + ".tarnwick.tmp");  // makes the temporary unwritable
    EXPECT_THROW(export_config(store_, out), Error);
    // The failed export leaves the earlier file as it was.
    EXPECT_EQ(test::read_text(out), "earlier");
    fs::remove(out + ".tarnwick.tmp");

    // A destination that is a folder: written beside it, the rename fails,
    // and the temporary goes away.
    fs::create_directories(path("a-folder"));
    EXPECT_THROW(write_export_file(path("a-folder"), "x"), Error);
    // The folder must survive, and the temporary written beside it must be gone.
    EXPECT_TRUE(fs::is_directory(path("a-folder")));
    EXPECT_FALSE(fs::exists(path("a-folder.tarnwick.tmp")));

    // With nothing in the way, writing and then reading give back exactly the text given.
    write_export_file(out, "new");
    EXPECT_EQ(test::read_text(out), "new");
    EXPECT_EQ(read_export_file(out), "new");
}

}  // namespace
}  // namespace tw
