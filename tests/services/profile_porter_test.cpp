// Profile export files on real configuration stores in temp folders: selection,
// connections, copies and overwrites, password protection (checked against
// python3-cryptography both ways), damaged and foreign files.
#include "services/profile_porter.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "models/datetime.h"
#include "python_runner.h"
#include "temp_dir.h"
#include "credentials/credential_store.h"
#include "credentials/fernet.h"
#include "utils/errors.h"

extern char** environ;

namespace tw {
namespace {

namespace fs = std::filesystem;

// Builds a profile with an absolute local source under /home/me and one absolute target under
// /backup, both named after the profile, so it passes the import's path check and refers to no
// connection.
SyncProfile profile(std::string name) {
    SyncProfile p;
    p.name = std::move(name);
    p.source.path = "/home/me/" + p.name;
    SyncEndpoint target;
    target.path = "/backup/" + p.name;
    p.targets.push_back(target);
    return p;
}

// Ties the endpoint to a connection only through its id; the export collects connections by these
// ids from the source and every target.
SyncEndpoint ssh_endpoint(const SSHConnection& connection, std::string path) {
    SyncEndpoint e;
    e.type = EndpointType::SSH;
    e.path = std::move(path);
    e.connection_id = connection.id;
    return e;
}

// The host name follows the name, so "server" gives "server.example.net"; a non-empty password is
// kept only in its CredentialStore-encrypted form, and an empty one leaves the password unset.
SSHConnection connection(std::string name, std::string_view password = "") {
    SSHConnection c;
    c.name = name;
    c.hostname = name + ".example.net";
    c.username = "me";
    c.auth_method = AuthMethod::PASSWORD;
    if (!password.empty()) {
        c.password = CredentialStore::encrypt(password);
    }
    return c;
}

// Names in list order, so assertions pin the order in which records were saved or exported.
std::vector<std::string> names(const std::vector<SyncProfile>& profiles) {
    std::vector<std::string> out;
    for (const SyncProfile& p : profiles) {
        out.push_back(p.name);
    }
    return out;
}

// Top-level keys in the order the object holds them; ordered_json keeps insertion order, so this
// checks the field order of a written file.
std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) {
        out.push_back(key);
    }
    return out;
}

// One installation: a store in its own folder and a porter on it.
class ProfilePorterTest : public ::testing::Test {
protected:
    // Every file a case writes lies beside data/ in the temp folder, which the count of folder
    // entries after a failed export relies on.
    std::string path(std::string_view name) const { return tmp_ / name; }

    // The saved configuration files, to prove that a refused import wrote nothing.
    std::string saved_files() const {
        std::string out;
        for (const char* name : {"profiles.json", "ssh_connections.json", "settings.json"}) {
            const fs::path file = fs::path(store_.data_dir()) / name;
            out += std::string(name) + "=" + (fs::exists(file) ? test::read_text(file) : "<none>") + "\n";
        }
        return out;
    }

    void set_language(std::string_view language) {
        // Changes only the language key and saves the whole settings object back; the porter's
        // messages follow this setting, as the Korean and English refusals below show.
        ordered_json settings = store_.load_settings();
        settings["language"] = language;
        store_.save_settings(settings);
    }

    // Declared first, so the folder exists before the store is built in its data/ subfolder, and
    // it outlives both members below.
    test::TempDir tmp_;
    ConfigStore store_{tmp_ / "data"};
    // Built after store_, the store it reads and writes.
    ProfilePorter porter_{store_};
};

// ---- Export ----------------------------------------------------------------

TEST_F(ProfilePorterTest, ExportWritesTheChosenProfilesAndTheConnectionsTheyUse) {
    const SSHConnection unused = connection("unused");
    const SSHConnection for_source = connection("for-source");
    const SSHConnection for_target = connection("for-target");
    // Saved as unused, for-target, for-source; the export lists the connections it needs in this
    // stored order, so for-target comes before for-source even though the source refers to
    // for-source.
    store_.save_ssh_connections({unused, for_target, for_source});

    SyncProfile local = profile("로컬 백업");
    SyncProfile remote = profile("remote");
    remote.source = ssh_endpoint(for_source, "/srv/a");
    remote.targets.push_back(ssh_endpoint(for_target, "/srv/b"));
    remote.targets.back().enabled = false;  // a disabled target still needs its connection
    SyncProfile other = profile("other");
    // Stored order local, remote, other, which the export keeps whatever order the ids are given
    // in.
    store_.save_profiles({local, remote, other});

    // An empty ids list stands for every profile; profiles and connections are the names expected
    // in the file, in file order.
    struct Case {
        const char* label;
        std::vector<std::string> ids;
        bool include_ssh;
        std::vector<std::string> profiles;
        std::vector<std::string> connections;
    };
    const Case cases[] = {
        {"all, no connections", {}, false, {"로컬 백업", "remote", "other"}, {}},
        {"all, with connections", {}, true, {"로컬 백업", "remote", "other"}, {"for-target", "for-source"}},
        {"chosen ids keep stored order", {other.id, remote.id}, true, {"remote", "other"}, {"for-target", "for-source"}},
        {"local profile asks for connections", {local.id}, true, {"로컬 백업"}, {}},
        {"remote profile without connections", {remote.id}, false, {"remote"}, {}},
        {"unknown id", {"no-such-id"}, true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case writes the same path, so each checks a file that replaced the previous one.
        const std::string out = path("exports/nested/profiles.json");  // folders created on demand
        // A fresh capture per case, so the info log holds exactly this export's completion line.
        test::LogCapture logs("services.profile_porter");
        // The count returned is the number of profiles written: 0 for the unknown id, which still
        // produces a file.
        EXPECT_EQ(porter_.export_profiles(c.ids, out, c.include_ssh), static_cast<int>(c.profiles.size()));
        EXPECT_EQ(logs.at(spdlog::level::info),
                  std::vector<std::string>{fmt::format("프로필 {}개 내보내기 완료: {}", c.profiles.size(), out)});

        const std::string text = test::read_text(out);
        const ordered_json file = parse_json(text);
        EXPECT_EQ(text, dump_json(file)) << "two-space indentation, non-ASCII as itself";
        // Always these four keys in this order, with ssh_connections present even when connections
        // were not asked for.
        EXPECT_EQ(keys(file), (std::vector<std::string>{"tarnwick_export", "exported_at", "profiles", "ssh_connections"}));
        EXPECT_EQ(file["tarnwick_export"], "1.0.9");
        // exported_at is a local time without a zone and must lie within the last hour.
        EXPECT_LT(now() - parse_local_iso(file["exported_at"].get<std::string>()), std::chrono::hours(1));
        std::vector<std::string> profile_names, connection_names;
        for (const auto& p : file["profiles"]) {
            profile_names.push_back(p["name"]);
            // Looked up by the exported id, so the export keeps ids and writes each record exactly
            // as to_dict gives it.
            EXPECT_EQ(p, store_.get_profile(p["id"].get<std::string>())->to_dict()) << "the dictionary form";
        }
        for (const auto& s : file["ssh_connections"]) {
            connection_names.push_back(s["name"]);
            EXPECT_EQ(s, store_.get_ssh_connection(s["id"].get<std::string>())->to_dict());
        }
        // An empty array, not null, when no connection is written.
        EXPECT_TRUE(file["ssh_connections"].is_array());
        EXPECT_EQ(profile_names, c.profiles);
        EXPECT_EQ(connection_names, c.connections);
    }
}

TEST_F(ProfilePorterTest, AFailedExportLeavesTheEarlierFileAndNoTemporary) {
    // One profile, so the retry below returns 1.
    store_.save_profiles({profile("a")});
    const std::string out = path("out.json");
    test::write_text(out, "earlier export");
    // A directory with the temporary's name makes the write fail after the
    // destination was chosen.
    fs::create_directories(out + ".tarnwick.tmp");
    // The failure comes from the temporary, and the earlier content of out must survive it.
    EXPECT_THROW(porter_.export_profiles({}, out), Error);
    EXPECT_EQ(test::read_text(out), "earlier export");

    fs::remove(out + ".tarnwick.tmp");
    // With the blocker gone the same call succeeds and replaces the earlier text with an export.
    EXPECT_EQ(porter_.export_profiles({}, out), 1);
    EXPECT_TRUE(parse_json(test::read_text(out)).contains("tarnwick_export"));
    // Exactly two entries: no temporary is left behind after a successful export.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 2)
        << "only data/ and out.json";

    // A destination below a plain file cannot be created: the OS error, unchanged.
    try {
        // out is now a regular file, so no folder can be made below it.
        porter_.export_profiles({}, out + "/below-a-file.json");
        ADD_FAILURE() << "export below a file succeeded";
    } catch (const Error& e) {
        // The message carries the system's text for ENOTDIR.
        EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
    }
}

// ---- Import ----------------------------------------------------------------

TEST_F(ProfilePorterTest, ImportIntoTheSameInstallationCopiesOrOverwrites) {
    SyncProfile first = profile("첫째");
    SyncProfile second = profile("second");
    store_.save_profiles({first, second});
    const std::string out = path("p.json");
    // Both profiles with their ids, taken before the saved copy changes.
    porter_.export_profiles({}, out);

    // The saved copy drifts from the exported one.
    first.sync_mode = SyncMode::MIRROR;
    store_.save_profile(first);  // now [second, first]

    // Without overwrite: every profile doubles under a new id, originals untouched.
    test::LogCapture logs("services.profile_porter");
    // No password and no overwrite: each exported id already exists here, so each record is added
    // as a copy.
    ImportResult r = porter_.import_profiles(out);
    EXPECT_EQ(r.imported, 2);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(logs.at(spdlog::level::info), std::vector<std::string>{"프로필 가져오기 완료: 2개 성공, 0개 실패"});
    std::vector<SyncProfile> saved = store_.load_profiles();
    // Copies follow in file order with " (가져옴)" appended; 첫째 was exported first, so its copy
    // precedes that of second.
    ASSERT_EQ(names(saved), (std::vector<std::string>{"second", "첫째", "첫째 (가져옴)", "second (가져옴)"}));
    // The drifted original stays as saved, MIRROR mode included.
    EXPECT_EQ(saved[1], first);
    std::set<std::string> ids;
    for (const SyncProfile& p : saved) {
        ids.insert(p.id);
    }
    EXPECT_EQ(ids.size(), 4u) << "copies get fresh ids";
    EXPECT_EQ(saved[2].sync_mode, SyncMode::ONE_WAY) << "the copy holds the exported content";
    EXPECT_EQ(saved[2].source, first.source);

    // With overwrite: the exported content replaces the saved records, which
    // move to the end; the copies made above are other profiles and stay.
    r = porter_.import_profiles(out, std::nullopt, true);
    EXPECT_EQ(r.imported, 2);
    saved = store_.load_profiles();
    // The two replaced records come last, in file order, behind the copies.
    ASSERT_EQ(names(saved), (std::vector<std::string>{"첫째 (가져옴)", "second (가져옴)", "첫째", "second"}));
    EXPECT_EQ(saved[2].id, first.id);
    // The drift is gone: the exported ONE_WAY is back under the same id.
    EXPECT_EQ(saved[2].sync_mode, SyncMode::ONE_WAY);
    EXPECT_EQ(saved[3], second);
}

TEST_F(ProfilePorterTest, ImportElsewhereKeepsRecordsAndAddsConnectionsOnce) {
    const SSHConnection server = connection("server", "비밀-pw");
    store_.save_ssh_connections({server});
    SyncProfile remote = profile("remote");
    remote.source = ssh_endpoint(server, "/srv");
    store_.save_profiles({remote});
    const std::string out = path("p.json");
    // Exports remote together with server, whose password is the encrypted form from connection().
    porter_.export_profiles({}, out, true);

    test::TempDir other_dir;
    ConfigStore other(other_dir / "data");
    // A connection the other installation already has under the same id is its
    // own: the import must not replace it, even when asked to overwrite.
    SSHConnection local_view = server;
    local_view.hostname = "10.0.0.7";
    local_view.password.reset();
    const SSHConnection unrelated = connection("unrelated");
    // The other installation starts with one unrelated connection and no profiles.
    other.save_ssh_connections({unrelated});

    ProfilePorter porter(other);
    // remote's id is unknown here, so the record goes in unchanged with its id, and server is
    // appended after unrelated.
    ImportResult r = porter.import_profiles(out);
    EXPECT_EQ(r.imported, 1);
    EXPECT_EQ(other.load_profiles(), std::vector<SyncProfile>{remote}) << "unchanged, same id";
    EXPECT_EQ(other.load_ssh_connections(), (std::vector<SSHConnection>{unrelated, server}));

    // Now the profile id exists, so a copy is made; server's id exists too, so it is not added a
    // second time.
    r = porter.import_profiles(out);
    EXPECT_EQ(r.imported, 1);
    EXPECT_EQ(names(other.load_profiles()), (std::vector<std::string>{"remote", "remote (가져옴)"}));
    EXPECT_EQ(other.load_ssh_connections(), (std::vector<SSHConnection>{unrelated, server})) << "added once";

    // The other installation's own view of server replaces all its connections.
    other.save_ssh_connections({local_view});
    r = porter.import_profiles(out, std::nullopt, true);
    EXPECT_EQ(r.imported, 1);
    // Even with overwrite, a connection whose id is known stays as this installation has it.
    EXPECT_EQ(other.load_ssh_connections(), std::vector<SSHConnection>{local_view});
}

TEST_F(ProfilePorterTest, BrokenRecordsAreReportedWhileTheGoodOnesImport) {
    const SyncProfile good_a = profile("good-a");
    const SyncProfile good_b = profile("good-b");
    ordered_json file = ordered_json::object();
    file["tarnwick_export"] = "1.0.9";
    // Five records: two good, one with an unknown sync mode, one whose targets is not a list, one
    // that is not an object.
    file["profiles"] = ordered_json::array({
        good_a.to_dict(),
        ordered_json{{"name", "나쁜 모드"}, {"sync_mode", "sideways"}},
        ordered_json{{"targets", 5}},
        "not an object",
        good_b.to_dict(),
    });
    // One connection that cannot be read spoils the connection step only.
    file["ssh_connections"] = ordered_json::array({connection("fine").to_dict(), ordered_json{{"port", "22"}}});
    const std::string in = path("broken.json");
    test::write_text(in, dump_json(file));

    test::LogCapture logs("services.profile_porter");
    // No password, no overwrite; the store starts empty, so the good records keep their ids.
    const ImportResult r = porter_.import_profiles(in);
    EXPECT_EQ(r.imported, 2);
    // skipped counts profiles only; the connection failure appears in problems but not here.
    EXPECT_EQ(r.skipped, 3);
    EXPECT_EQ(store_.load_profiles(), (std::vector<SyncProfile>{good_a, good_b}));
    // One bad connection stops the whole connection step, so "fine" is not saved either.
    EXPECT_TRUE(store_.load_ssh_connections().empty());
    ASSERT_EQ(r.problems.size(), 4u);
    // Connection problems come first although connections follow profiles in the file; the message
    // names the array index and the field.
    EXPECT_EQ(r.problems[0], "SSH 연결 가져오기 오류: ssh_connections[1].port: expected integer, got string");
    // rfind from position 0 returns 0 only when the message starts with the prefix; a record with
    // a readable name is reported by it.
    EXPECT_EQ(r.problems[1].rfind("프로필 오류: 나쁜 모드 — ", 0), 0u) << r.problems[1];
    EXPECT_NE(r.problems[1].find("sideways"), std::string::npos) << r.problems[1];
    // A record without a readable name, here one with no name and one that is not an object, is
    // reported as "?".
    EXPECT_EQ(r.problems[2].rfind("프로필 오류: ? — ", 0), 0u) << r.problems[2];
    EXPECT_NE(r.problems[2].find("targets"), std::string::npos) << r.problems[2];
    EXPECT_EQ(r.problems[3].rfind("프로필 오류: ? — ", 0), 0u) << r.problems[3];
    EXPECT_EQ(logs.at(spdlog::level::info), std::vector<std::string>{"프로필 가져오기 완료: 2개 성공, 3개 실패"});
}

// A relative local path saved would make every profile fail to load; such a
// record is a problem of its own, and the others stay loadable.
TEST_F(ProfilePorterTest, ARelativeLocalPathIsSkippedAndTheSavedProfilesStillLoad) {
    store_.save_profile(profile("saved"));
    SyncProfile relative_source = profile("relative-source");
    relative_source.source.path = "relative/dir";
    SyncProfile relative_target = profile("relative-target");
    relative_target.targets.front().path = "backup";
    SyncProfile home = profile("home");
    // A path starting with ~ is accepted; only relative/dir and backup are refused.
    home.source.path = "~/docs";
    ordered_json file = ordered_json::object();
    file["tarnwick_export"] = "1.0.9";
    file["profiles"] = ordered_json::array({relative_source.to_dict(), home.to_dict(), relative_target.to_dict()});
    const std::string in = path("relative.json");
    test::write_text(in, dump_json(file));

    // The refused records write nothing, so the saved file still loads.
    const ImportResult r = porter_.import_profiles(in);
    EXPECT_EQ(r.imported, 1);
    EXPECT_EQ(r.skipped, 2);
    ASSERT_EQ(r.problems.size(), 2u);
    EXPECT_EQ(r.problems[0].rfind("프로필 오류: relative-source — ", 0), 0u) << r.problems[0];
    // The message names the field and quotes the offending path.
    EXPECT_NE(r.problems[0].find("source.path: 로컬 경로는 절대 경로여야 합니다: \"relative/dir\""), std::string::npos)
        << r.problems[0];
    EXPECT_NE(r.problems[1].find("targets[0].path"), std::string::npos) << r.problems[1];
    // Imported records come after those already saved.
    EXPECT_EQ(names(store_.load_profiles()), (std::vector<std::string>{"saved", "home"}));
}

TEST_F(ProfilePorterTest, UnusableFilesAreRefusedBeforeAnythingIsSaved) {
    store_.save_profiles({profile("kept")});
    store_.save_ssh_connections({connection("kept")});
    // A valid encrypted export for "right": the four-byte TENC marker, then a Fernet token under
    // the key derived from that password.
    const std::string good_token = "TENC" + fernet::encrypt(ProfilePorter::key_for_password("right"),
                                                            R"({"tarnwick_export": "1.0.9", "profiles": []})");
    // Well-formed data that lacks the tarnwick_export marker.
    const std::string marker_free = dump_json(ordered_json{{"profiles", ordered_json::array({profile("x").to_dict()})},
                                                           {"ssh_connections", ordered_json::array()}});

    struct Case {
        const char* label;
        std::string content;
        std::optional<std::string> password;
        std::string ko;  // expected message, or its beginning when it ends in ": "
        std::string en;
    };
    // The altered token changes one character past the marker, to B if it was A and to A
    // otherwise, so it always differs; the token then fails authentication and reads as a wrong
    // password, as does the marker followed by garbage; an empty password counts as none.
    const Case cases[] = {
        {"encrypted, no password", good_token, std::nullopt, "암호화된 파일입니다. 비밀번호를 입력하세요.",
         "Encrypted file. Please enter a password."},
        {"encrypted, empty password", good_token, "", "암호화된 파일입니다. 비밀번호를 입력하세요.",
         "Encrypted file. Please enter a password."},
        {"wrong password", good_token, "wrong", "비밀번호가 올바르지 않습니다.", "Incorrect password."},
        {"altered token", good_token.substr(0, 40) + (good_token[40] == 'A' ? 'B' : 'A') + good_token.substr(41),
         "right",
         "비밀번호가 올바르지 않습니다.", "Incorrect password."},
        {"magic and garbage", "TENC not a token at all", "right", "비밀번호가 올바르지 않습니다.",
         "Incorrect password."},
        {"cut-off JSON", R"({"tarnwick_export": "1.0.9", "profiles": [{"name": )", std::nullopt,
         "올바르지 않은 파일 형식: ", "Invalid file format: "},
        {"invalid UTF-8", "{\"tarnwick_export\": \"1.0.9\", \"x\": \"\xff\"}", std::nullopt,
         "올바르지 않은 파일 형식: ", "Invalid file format: "},
        {"empty file", "", std::nullopt, "올바르지 않은 파일 형식: ", "Invalid file format: "},
        {"profiles not a list", R"({"tarnwick_export": "1.0.9", "profiles": {"name": "x"}})", std::nullopt,
         "올바르지 않은 파일 형식: profiles: expected array, got object",
         "Invalid file format: profiles: expected array, got object"},
        {"no marker", marker_free, std::nullopt, "Tarnwick 내보내기 파일이 아닙니다.",
         "Not a valid Tarnwick export file."},
        {"a list", "[]", std::nullopt, "Tarnwick 내보내기 파일이 아닙니다.", "Not a valid Tarnwick export file."},
    };
    const std::string in = path("in.json");
    // Every case runs in both languages against the same stored data.
    for (const char* language : {"ko", "en"}) {
        set_language(language);
        // Taken after set_language, which itself writes settings.json, so only the import could
        // change the snapshot.
        const std::string before = saved_files();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(language) + ": " + c.label);
            test::write_text(in, c.content);
            const std::string& expected = std::string(language) == "ko" ? c.ko : c.en;
            try {
                // Overwrite is asked for, yet every case must throw before anything is saved.
                porter_.import_profiles(in, c.password, true);
                ADD_FAILURE() << "import succeeded";
            } catch (const InvalidArgumentError& e) {
                if (expected.ends_with(": ")) {
                    EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
                    // The prefix must be followed by the parser's own text.
                    EXPECT_GT(std::strlen(e.what()), expected.size()) << "the parser's own message follows";
                } else {
                    EXPECT_EQ(e.what(), expected);
                }
            }
            // Compared after every case, so even a half-read file saves nothing.
            EXPECT_EQ(saved_files(), before);
        }
    }
    // Read errors are the system's own.
    EXPECT_THROW(porter_.import_profiles(path("missing.json")), NotFoundError);
}

// ---- Password protection ----------------------------------------------------

TEST_F(ProfilePorterTest, PasswordProtectedRoundTrip) {
    const SyncProfile p = profile("암호 프로필");
    store_.save_profiles({p});

    struct Case {
        const char* chosen;
        const char* written;
    };
    // With a password, a name ending exactly in ".twick" stays and any other gets ".enc" appended:
    // ".TWICK" does not match, and ".enc" gets a second one; without a password the chosen name
    // stays.
    const Case cases[] = {
        {"plain.json", "plain.json.enc"},
        {"native.twick", "native.twick"},
        {"native.TWICK", "native.TWICK.enc"},
        {"already.enc", "already.enc.enc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        EXPECT_EQ(ProfilePorter::export_path(path(c.chosen), "pw"), path(c.written));
        EXPECT_EQ(ProfilePorter::export_path(path(c.chosen), std::nullopt), path(c.chosen));
        // The export goes to the adjusted name; false leaves connections out.
        EXPECT_EQ(porter_.export_profiles({}, path(c.chosen), false, "pw"), 1);
        const std::string bytes = test::read_text(path(c.written));
        EXPECT_EQ(bytes.substr(0, 4), "TENC");
        // The profile's name is absent from the bytes, so the content is not stored in the clear.
        EXPECT_EQ(bytes.find("암호 프로필"), std::string::npos);
        if (std::string(c.chosen) != c.written) {
            // Nothing is written at the chosen name when it was adjusted.
            EXPECT_FALSE(fs::exists(path(c.chosen)));
        }
    }
    // An empty password means none: a plain file at the chosen path.
    porter_.export_profiles({}, path("empty-pw.json"), false, "");
    EXPECT_TRUE(parse_json(test::read_text(path("empty-pw.json"))).contains("tarnwick_export"));

    // The store already holds p under the same id; with overwrite it is replaced, not copied, so p
    // stays alone.
    const ImportResult r = porter_.import_profiles(path("plain.json.enc"), "pw", true);
    EXPECT_EQ(r.imported, 1);
    EXPECT_EQ(store_.load_profiles(), std::vector<SyncProfile>{p});
}

TEST_F(ProfilePorterTest, SecretsNeverAppearInTheClear) {
    constexpr std::string_view ssh_secret = "ssh-secret-비밀";
    constexpr std::string_view cloud_secret = "cloud-secret-key";
    // The stored password is the CredentialStore form of ssh_secret.
    const SSHConnection server = connection("server", ssh_secret);
    store_.save_ssh_connections({server});
    SyncProfile p = profile("cloud");
    p.source = ssh_endpoint(server, "/srv");
    p.targets[0].type = EndpointType::S3;
    // The cloud secret sits as plain text in the profile's cloud_config.
    p.targets[0].cloud_config = {{"bucket", "b"}, {"access_key", "AK"}, {"secret_key", std::string(cloud_secret)}};
    store_.save_profiles({p});

    porter_.export_profiles({}, path("plain.json"), true);
    // The same data, once plain and once password-protected; the .twick name is kept.
    porter_.export_profiles({}, path("locked.twick"), true, "pw");
    for (const char* file : {"plain.json", "locked.twick"}) {
        const std::string bytes = test::read_text(path(file));
        EXPECT_EQ(bytes.find(ssh_secret), std::string::npos) << file;
        EXPECT_EQ(bytes.find(cloud_secret), std::string::npos) << file;
    }
    // ...yet this installation reads them back.
    test::TempDir other_dir;
    ConfigStore other(other_dir / "data");
    // An empty store, so no overwrite is needed; "pw" unlocks the file.
    ProfilePorter(other).import_profiles(path("locked.twick"), "pw");
    // The imported password decrypts with CredentialStore to the original, and the cloud
    // secret_key comes back in full.
    EXPECT_EQ(CredentialStore::decrypt(other.load_ssh_connections().at(0).password.value()), ssh_secret);
    EXPECT_EQ(other.load_profiles().at(0).targets[0].cloud_config["secret_key"], std::string(cloud_secret));
}

// ---- Interoperability with python3-cryptography ----------------------------

using Outcome = test::PythonOutcome;
using test::run_python;

// argv: mode ("open" or "seal"), password, file [, plain JSON file for "seal"].
// The key is derived here independently: base64url(SHA-256(UTF-8 password)).
constexpr const char* PY_PORTER = R"(
import base64, hashlib, sys
from cryptography.fernet import Fernet
mode, password, path = sys.argv[1], sys.argv[2], sys.argv[3]
f = Fernet(base64.urlsafe_b64encode(hashlib.sha256(password.encode("utf-8")).digest()))
if mode == "open":
    data = open(path, "rb").read()
    assert data[:4] == b"TENC", data[:4]
    sys.stdout.buffer.write(f.decrypt(data[4:]))
else:
    open(path, "wb").write(b"TENC" + f.encrypt(open(sys.argv[4], "rb").read()))
)";

// Korean text, quotes, a $(true) and a semicolon: it must reach the script as given, and its UTF-8
// bytes must yield the same key on both sides.
const std::string PASSWORD = "비밀번호 with \"quotes\" $(true) ;";

TEST_F(ProfilePorterTest, PythonCryptographyOpensOurEncryptedExport) {
    store_.save_profiles({profile("한글 이름"), profile("second")});
    // Encrypted export without connections.
    porter_.export_profiles({}, path("out.twick"), false, PASSWORD);

    // The script checks the marker and writes the decrypted bytes to its output.
    const Outcome result = run_python(PY_PORTER, {"open", PASSWORD, path("out.twick")});
    ASSERT_EQ(result.exit_code, 0) << "/usr/bin/python3 with python3-cryptography is required: " << result.out;
    const ordered_json file = parse_json(result.out);
    // The decrypted content is byte for byte what a plain export writes.
    EXPECT_EQ(result.out, dump_json(file));
    EXPECT_EQ(file["tarnwick_export"], "1.0.9");
    EXPECT_EQ(file["profiles"][0], store_.load_profiles()[0].to_dict());
    EXPECT_EQ(file["profiles"][1]["name"], "second");

    // The wrong password is refused there too.
    const Outcome wrong = run_python(PY_PORTER, {"open", "wrong", path("out.twick")});
    EXPECT_NE(wrong.exit_code, 0);
    // Fernet raises InvalidToken for a token made under another key, and its name shows in the
    // captured output.
    EXPECT_NE(wrong.out.find("InvalidToken"), std::string::npos) << wrong.out;
}

TEST_F(ProfilePorterTest, WeImportAnExportEncryptedByPythonCryptography) {
    const SyncProfile p = profile("파이썬에서 온 프로필");
    const SSHConnection server = connection("server");
    ordered_json file = ordered_json::object();
    file["tarnwick_export"] = "1.0.9";
    // A fixed past time, which the import accepts.
    file["exported_at"] = "2024-05-01T12:00:00";
    file["profiles"] = ordered_json::array({p.to_dict()});
    file["ssh_connections"] = ordered_json::array({server.to_dict()});
    test::write_text(path("plain.json"), dump_json(file));

    // The script writes TENC plus a Fernet token under the key it derives from PASSWORD.
    const Outcome result = run_python(PY_PORTER, {"seal", PASSWORD, path("sealed.enc"), path("plain.json")});
    ASSERT_EQ(result.exit_code, 0) << "/usr/bin/python3 with python3-cryptography is required: " << result.out;

    const std::string before = saved_files();
    // "비밀번호" is only the start of PASSWORD, so the key differs; the file is refused and nothing is
    // saved.
    EXPECT_THROW(porter_.import_profiles(path("sealed.enc"), "비밀번호"), InvalidArgumentError);
    EXPECT_EQ(saved_files(), before);

    // The store is empty, so the records keep their ids, and the connection in the file is
    // imported too.
    const ImportResult r = porter_.import_profiles(path("sealed.enc"), PASSWORD);
    EXPECT_EQ(r.imported, 1);
    EXPECT_EQ(store_.load_profiles(), std::vector<SyncProfile>{p});
    EXPECT_EQ(store_.load_ssh_connections(), std::vector<SSHConnection>{server});
}

}  // namespace
}  // namespace tw
