// The profiles page over a real container and data folder: each form gives
// back what it was given, every bad entry is refused naming its field with
// nothing written, a saved profile reads back field by field from
// profiles.json and runs, secrets reach the file only encrypted, and a
// delete asks first and takes the profile's system timer with it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <gtest/gtest.h>

#include "credentials/credential_store.h"
#include "data/config_store.h"
#include "eventually.h"
#include "ftp_test_server.h"
#include "remote_pick.h"
#include "row_layout.h"
#include "sshd_harness.h"
#include "gui/dialogs/remote_browser_dialog.h"
#include "gui/forms/endpoint_form.h"
#include "gui/forms/profile_form.h"
#include "gui/i18n/language.h"
#include "gui/models/profile_list_model.h"
#include "gui/pages/profiles_page.h"
#include "gui/widgets/elided_label.h"
#include "services/app.h"
#include "services/systemd_timers.h"
#include "temp_dir.h"
#include "utils/event_bus.h"
#include "utils/i18n.h"
#include "quiet_app.h"

namespace tw::gui {
namespace {

namespace fs = std::filesystem;

// Qt's fromStdString reads the bytes as UTF-8, so the Korean names and paths built here reach the
// widgets with their characters intact.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Sets only type, path and cloud_config and leaves every other SyncEndpoint field at its default,
// so whole-endpoint comparisons below rely on those defaults being the same on both sides.
SyncEndpoint endpoint(EndpointType type, std::string path, ordered_json config = ordered_json::object()) {
    SyncEndpoint e;
    e.type = type;
    e.path = std::move(path);
    e.cloud_config = std::move(config);
    return e;
}

// The page over a fresh container in Korean, with no profile and no SSH
// connection stored, a source tree and an empty folder for targets.
class ProfilesPageTest : public ::testing::Test {
public:
    // The order matters: the bus is cleared and the language set before the App is built; the
    // store is emptied before the page exists, so the page's list starts with no rows; the source
    // tree has files at two depths, so a run that does not recurse fails the copy checks; and
    // "targets" is created empty, so tests can prove a save made no folder.
    void SetUp() override {
        EventBus::reset();
        switch_language("ko");
        app_ = std::make_unique<App>(test::quiet_app_options());
        app_->config_store().save_profiles({});
        app_->config_store().save_ssh_connections({});
        source_ = dir_.path() / "src";
        fs::create_directories(source_ / "a" / "b");
        test::write_text(source_ / "top.txt", "top");
        test::write_text(source_ / "a" / "b" / "deep.txt", "deep");
        fs::create_directories(dir_.path() / "targets");
        // The page keeps a reference to *app_, which is why TearDown destroys the page before it
        // shuts the App down.
        page_ = std::make_unique<ProfilesPage>(nullptr, *app_);
        // 900 wide is the width the layout test checks the page still has after a long path is
        // typed in.
        page_->resize(900, 1400);
        page_->show();
        // Mouse clicks in the tests only land once the window is exposed; a failed ASSERT here
        // ends SetUp and the test does not run.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
    }
    // Reverse of SetUp: the page first, because it refers to the App, then the App, then the bus,
    // so nothing from this test stays subscribed into the next.
    void TearDown() override {
        page_.reset();
        app_->shutdown();
        app_.reset();
        EventBus::reset();
    }

    ConfigStore& store() { return app_->config_store(); }
    // Parses the file on disk rather than going through load_profiles, so tests see exactly what
    // was written, including secrets as stored tokens.
    ordered_json profiles_file() {
        return ordered_json::parse(test::read_text(fs::path(store().data_dir()) / "profiles.json"));
    }
    // Searches the whole page by object name and gives null when nothing matches; callers
    // dereference the result straight away.
    QLineEdit* edit(const char* name) const { return page_->findChild<QLineEdit*>(QString::fromLatin1(name)); }
    // Target fields live inside each row's form, so they are reached through form()->field;
    // qobject_cast gives null for a field that is not a line edit, such as the ftpTls checkbox,
    // which the tests cast to QCheckBox instead.
    QLineEdit* row_edit(TargetRow* row, const char* name) const {
        return qobject_cast<QLineEdit*>(row->form()->field(QString::fromLatin1(name)));
    }
    // The in-form message label, not the header label the export and import test reads.
    QString feedback() const { return page_->findChild<QLabel*>(QStringLiteral("profileFeedback"))->text(); }

    // Name, source and the one local target row a new profile starts with.
    TargetRow* fill_valid(const std::string& name = "백업") {
        // new_item leaves exactly one local target row, which fill_valid takes as rows().front();
        // its path under "targets" does not exist yet, so a valid save must accept a folder still
        // to be made.
        page_->new_item();
        edit("profileName")->setText(q(name));
        edit("profileSource")->setText(q(source_.string()));
        TargetRow* row = page_->rows().front();
        row_edit(row, "localPath")->setText(q((dir_.path() / "targets" / "one").string()));
        return row;
    }

    test::TempDir dir_;
    fs::path source_;
    std::unique_ptr<App> app_;
    std::unique_ptr<ProfilesPage> page_;
};

TEST_F(ProfilesPageTest, EachFormGivesBackWhatItLoadedAndWritesOnlyItsOwnFields) {
    SSHConnection conn;
    conn.name = "nas";
    conn.hostname = "10.0.0.5";
    // One endpoint per type; the FTP password has leading, trailing and inner spaces, so the round
    // trip also shows the form keeps a secret untrimmed, and the port is given as a string, the
    // form it is stored in.
    const std::vector<SyncEndpoint> endpoints{
        endpoint(EndpointType::LOCAL, "/mnt/backup/photos"),
        [&] {
            auto e = endpoint(EndpointType::SSH, "/srv/backup");
            e.connection_id = conn.id;
            return e;
        }(),
        endpoint(EndpointType::FTP, "/data",
                 {{"host", "ftp.example.com"}, {"port", "2121"}, {"username", "me"}, {"password", " p w "},
                  {"tls", true}}),
        endpoint(EndpointType::S3, "",
                 {{"bucket", "my-bucket"}, {"prefix", "backup/x"}, {"region", "eu-west-1"},
                  {"endpoint_url", "https://s3.example.com"}, {"access_key", "AKIAEXAMPLE"}, {"secret_key", "s3cr3t"}}),
        endpoint(EndpointType::RCLONE, "backup/docs", {{"remote", "gdrive"}, {"rclone_exe", "/usr/bin/rclone"}}),
        endpoint(EndpointType::WEBDAV, "",
                 {{"url", "https://dav.example.com/files"}, {"username", "u"}, {"password", "dav-pw"}}),
    };
    // Each endpoint gets a fresh form of its own type; the single connection is passed so the SSH
    // form can show and give back conn.id.
    for (const SyncEndpoint& in : endpoints) {
        SCOPED_TRACE(std::string(to_string(in.type)));
        EndpointForm form(nullptr, in.type, {conn});
        form.load(in);
        SyncEndpoint out;
        form.store(out);
        // On failure the stored endpoint is dumped as JSON, which shows which key differs.
        EXPECT_EQ(out, in) << out.to_dict().dump();

        // A key no form shows and the enabled flag survive a store.
        SyncEndpoint kept = in;
        // No form has a "passive" field, so keeping it after store proves store writes its keys
        // into the existing cloud_config instead of replacing the whole object.
        kept.cloud_config["passive"] = false;
        kept.enabled = false;
        form.store(kept);
        EXPECT_EQ(kept.cloud_config["passive"], false);
        EXPECT_FALSE(kept.enabled);
    }

    SyncProfile in;
    in.name = "사진";
    in.source.path = "/home/me/photos";
    in.sync_mode = SyncMode::MIRROR;
    in.conflict_policy = ConflictPolicy::KEEP_BOTH;
    in.allow_bulk_delete = true;
    ProfileForm form(nullptr);
    form.load(in);
    // out starts as a copy of in with every field the form shows set to something else, and
    // targets set to a value in does not have; after store, each shown field must match in and
    // targets must still be "/untouched", which the profile form does not own.
    SyncProfile out = in;
    out.name.clear();
    out.source.path.clear();
    out.sync_mode = SyncMode::ONE_WAY;
    out.conflict_policy = ConflictPolicy::NEWER;
    out.allow_bulk_delete = false;
    out.targets = {endpoint(EndpointType::LOCAL, "/untouched")};
    form.store(out);
    SyncProfile expected = in;
    expected.targets = out.targets;
    EXPECT_EQ(out, expected);
}

// Each bad entry stops the save with a message in the form naming the field,
// marks that field, and leaves profiles.json without the profile.
TEST_F(ProfilesPageTest, BadEntriesAreRefusedNamingTheirFieldAndNothingIsSaved) {
    // A plain file, so a target at plain.txt/sub can never be created and the writability check
    // has to fail.
    const fs::path a_file = dir_.path() / "plain.txt";
    test::write_text(a_file, "x");
    const fs::path link = dir_.path() / "link-to-src";
    // A link pointing at the source, so the overlap check has to resolve links and not just
    // compare path text.
    fs::create_directory_symlink(source_, link);
    using Setup = std::function<void(ProfilesPageTest&, TargetRow*)>;
    // set writes a top-level page field by name, except localPath, which exists only inside the
    // row fill_valid returned.
    auto set = [](const char* name, QString value) -> Setup {
        return [name, value](ProfilesPageTest& t, TargetRow* row) {
            QLineEdit* e = t.edit(name);
            if (std::string_view(name) == "localPath") {
                e = t.row_edit(row, name);
            }
            e->setText(value);
        };
    };
    // Adds a row of the kind and fills it as given (field, value).
    auto add = [](EndpointType kind, std::vector<std::pair<const char*, QString>> values) -> Setup {
        // The new row becomes index 1, after fill_valid's local row, which is why these cases
        // expect row 1; a failed ASSERT_NE returns only from this lambda, and the case then saves
        // and reports its missing error.
        return [kind, values](ProfilesPageTest& t, TargetRow*) {
            TargetRow* row = t.page_->add_target(kind);
            ASSERT_NE(row, nullptr);
            for (const auto& [name, value] : values) {
                t.row_edit(row, name)->setText(value);
            }
        };
    };
    // 100 * 1024 = 102400 characters, far past any field's limit; the name case uses insert after
    // clear.
    const QString big(100 * 1024, QLatin1Char('x'));
    // field is the object name the first error must name, key its text key, and row the target row
    // index, or -1 for a page-level field.
    struct Case {
        const char* what;
        Setup setup;
        const char* field;
        const char* key;
        int row;
    };
    // "no target at all" clears the only row, which the save drops as empty, so the error lands on
    // the add-target button because there is no row left to mark.
    const std::vector<Case> cases{
        {"empty name", set("profileName", QString()), "profileName", "error.no_name", -1},
        {"blank name", set("profileName", QStringLiteral("  \t ")), "profileName", "error.no_name", -1},
        {"100 KB pasted into the name",
         [big](ProfilesPageTest& t, TargetRow*) {
             t.edit("profileName")->clear();
             t.edit("profileName")->insert(big);
         },
         "profileName", "profile.err_too_long", -1},
        {"relative source", set("profileSource", QStringLiteral("docs/src")), "profileSource", "profile.err_relative", -1},
        {"missing source", set("profileSource", q((dir_.path() / "nope").string())), "profileSource",
         "profile.err_source_missing", -1},
        {"empty source", set("profileSource", QString()), "profileSource", "error.no_source", -1},
        {"target that cannot be written", set("localPath", q((a_file / "sub").string())), "localPath",
         "profile.err_unwritable", 0},
        {"relative target", set("localPath", QStringLiteral("backup")), "localPath", "profile.err_relative", 0},
        {"target is the source", set("localPath", q(source_.string())), "localPath", "profile.err_overlap_same", 0},
        {"target is a link to the source", set("localPath", q(link.string())), "localPath",
         "profile.err_overlap_same", 0},
        {"target inside the source", set("localPath", q((source_ / "a" / "out").string())), "localPath",
         "profile.err_overlap_target_inside", 0},
        {"target holds the source", set("localPath", q(dir_.path().string())), "localPath",
         "profile.err_overlap_source_inside", 0},
        {"no target at all", set("localPath", QString()), "profileAddTarget", "error.no_target", -1},
        {"port zero", add(EndpointType::FTP, {{"ftpHost", "127.0.0.1"}, {"ftpPort", "0"}}), "ftpPort",
         "profile.err_port", 1},
        {"port too high", add(EndpointType::FTP, {{"ftpHost", "127.0.0.1"}, {"ftpPort", "65536"}}), "ftpPort",
         "profile.err_port", 1},
        {"port with letters", add(EndpointType::FTP, {{"ftpHost", "127.0.0.1"}, {"ftpPort", "21a"}}), "ftpPort",
         "profile.err_port", 1},
        {"FTP row without host", add(EndpointType::FTP, {{"ftpUser", "me"}}), "ftpHost", "profile.err_required", 1},
        {"FTP password without user", add(EndpointType::FTP, {{"ftpHost", "h"}, {"ftpPassword", "pw"}}), "ftpUser",
         "profile.err_half_filled", 1},
        {"FTP folder climbing out", add(EndpointType::FTP, {{"ftpHost", "h"}, {"ftpPath", "/a/../etc"}}), "ftpPath",
         "profile.err_remote_path", 1},
        {"bucket with capitals", add(EndpointType::S3, {{"s3Bucket", "My_Bucket"}}), "s3Bucket", "profile.err_bucket",
         1},
        {"bucket too short", add(EndpointType::S3, {{"s3Bucket", "ab"}}), "s3Bucket", "profile.err_bucket", 1},
        {"bucket as an address", add(EndpointType::S3, {{"s3Bucket", "192.168.1.10"}}), "s3Bucket",
         "profile.err_bucket", 1},
        {"S3 row without bucket", add(EndpointType::S3, {}), "s3Bucket", "profile.err_required", 1},
        {"access key without secret", add(EndpointType::S3, {{"s3Bucket", "ok-bucket"}, {"s3AccessKey", "AKIA"}}),
         "s3SecretKey", "profile.err_half_filled", 1},
        {"remote name with a slash", add(EndpointType::RCLONE, {{"rcloneRemote", "g/drive"}}), "rcloneRemote",
         "profile.err_remote_name", 1},
        {"remote name with dots", add(EndpointType::RCLONE, {{"rcloneRemote", ".."}}), "rcloneRemote",
         "profile.err_remote_name", 1},
        {"rclone program that does not exist",
         add(EndpointType::RCLONE, {{"rcloneRemote", "gdrive"}, {"rcloneExe", q((dir_.path() / "no-rclone").string())}}),
         "rcloneExe", "profile.err_file_missing", 1},
        {"WebDAV address without scheme", add(EndpointType::WEBDAV, {{"webdavUrl", "dav.example.com"}}), "webdavUrl",
         "profile.err_url", 1},
        {"100 KB pasted into a host", add(EndpointType::FTP, {{"ftpHost", big}}), "ftpHost", "profile.err_too_long", 1},
    };
    // Each case starts from an empty store and a fresh form from fill_valid, so the only wrong
    // entry is the one the case sets.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store().save_profiles({});
        TargetRow* row = fill_valid();
        c.setup(*this, row);
        EXPECT_FALSE(page_->save());
        const FormErrors& errors = page_->last_errors();
        // Without this guard errors.front() below would read from an empty list.
        if (errors.empty()) {
            ADD_FAILURE() << "no error";
            continue;
        }
        EXPECT_EQ(errors.front().field.toStdString(), c.field);
        EXPECT_EQ(errors.front().key, c.key);
        EXPECT_EQ(errors.front().row, c.row);
        EXPECT_EQ(feedback(), errors.front().message());
        // If no text were found for the key, the message would show the key itself; this check
        // catches that.
        EXPECT_NE(feedback().toStdString(), errors.front().key) << "the key has no text";
        // Row errors are looked up in that row's form, because target field names are not unique
        // across rows; page errors are found by name on the page.
        QWidget* marked = c.row >= 0 ? page_->rows()[static_cast<std::size_t>(c.row)]->form()->field(errors.front().field)
                                     : page_->findChild<QWidget*>(errors.front().field);
        // A field counts as marked when the dynamic property "invalid" is true on that widget.
        EXPECT_TRUE(marked != nullptr && marked->property("invalid").toBool());
        EXPECT_TRUE(store().load_profiles().empty());
        // A refused save must not leave the page editing a profile that was never stored.
        EXPECT_TRUE(page_->editing_id().isEmpty());
    }
    // The same form, put right, saves: the cases failed for their own entry.
    fill_valid();
    EXPECT_TRUE(page_->save()) << feedback().toStdString();
    EXPECT_TRUE(page_->last_errors().empty());
}

TEST_F(ProfilesPageTest, AddingSshWithoutAnyConnectionSaysSoAndAddsNoRow) {
    // SetUp stored no SSH connection, so the SSH target has nothing to point at.
    page_->new_item();
    EXPECT_EQ(page_->add_target(EndpointType::SSH), nullptr);
    // Still the single row new_item made; a refused add leaves no row behind.
    EXPECT_EQ(page_->rows().size(), 1U);
    EXPECT_EQ(feedback(), text("error.no_ssh"));
}

TEST_F(ProfilesPageTest, SavedLocalProfileReadsBackFieldByFieldAndItsRunCopiesTheTree) {
    TargetRow* first = fill_valid("사진 백업");
    // Same path fill_valid put in the first row.
    const fs::path target = dir_.path() / "targets" / "one";  // does not exist yet
    TargetRow* second = page_->add_target(EndpointType::LOCAL);
    row_edit(second, "localPath")->setText(q((dir_.path() / "targets" / "off").string()));
    second->enabled_box()->setChecked(false);
    // This third row stays blank, which is why the file below holds two targets, not three.
    page_->add_target(EndpointType::LOCAL);  // left empty: dropped
    auto* mode = page_->findChild<QComboBox*>(QStringLiteral("profileMode"));
    // The combos hold the enum values as item data, so the entry is found by value and not by its
    // Korean caption.
    mode->setCurrentIndex(mode->findData(static_cast<int>(SyncMode::MIRROR)));
    auto* conflict = page_->findChild<QComboBox*>(QStringLiteral("profileConflict"));
    conflict->setCurrentIndex(conflict->findData(static_cast<int>(ConflictPolicy::SOURCE)));
    page_->findChild<QCheckBox*>(QStringLiteral("profileBulkDelete"))->setChecked(true);
    // Adding rows must not reorder them: the first target in the file must be the one fill_valid
    // filled.
    ASSERT_EQ(first, page_->rows().front());

    ASSERT_TRUE(page_->save()) << feedback().toStdString();
    EXPECT_EQ(feedback(), text("profile.saved", {{"name", "사진 백업"}}));

    const ordered_json file = profiles_file();
    ASSERT_EQ(file["profiles"].size(), 1U);
    const ordered_json& p = file["profiles"][0];
    // The id is made on save and the page then edits that profile, so both must agree.
    EXPECT_EQ(p["id"], page_->editing_id().toStdString());
    EXPECT_EQ(p["name"], "사진 백업");
    EXPECT_EQ(p["source"]["type"], "local");
    EXPECT_EQ(p["source"]["path"], source_.string());
    ASSERT_EQ(p["targets"].size(), 2U);
    EXPECT_EQ(p["targets"][0]["type"], "local");
    EXPECT_EQ(p["targets"][0]["path"], target.string());
    EXPECT_EQ(p["targets"][0]["enabled"], true);
    EXPECT_EQ(p["targets"][1]["path"], (dir_.path() / "targets" / "off").string());
    EXPECT_EQ(p["targets"][1]["enabled"], false);
    EXPECT_EQ(p["sync_mode"], "mirror");
    EXPECT_EQ(p["conflict_policy"], "source");
    EXPECT_EQ(p["allow_bulk_delete"], true);
    // The test write left nothing behind, and made no folder.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "targets"));
    // The page now edits the saved profile and lists it.
    EXPECT_TRUE(page_->findChild<QPushButton*>(QStringLiteral("profileDelete"))->isVisible());
    auto* list = page_->findChild<QListView*>(QStringLiteral("profileList"));
    ASSERT_EQ(list->model()->rowCount(), 1);
    // The list's current row follows the profile that was just saved.
    EXPECT_EQ(list->currentIndex().data(ProfileListModel::IdRole).toString(), page_->editing_id());

    const auto saved = store().get_profile(page_->editing_id().toStdString());
    ASSERT_TRUE(saved.has_value());
    // Run from the stored profile, not from the form, so the copy depends only on what the save
    // wrote.
    const auto result = app_->run_sync_for_profile(*saved);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(test::read_text(target / "top.txt"), "top");
    EXPECT_EQ(test::read_text(target / "a" / "b" / "deep.txt"), "deep");
    // The disabled target is skipped by the run, so its folder is never created.
    EXPECT_FALSE(fs::exists(dir_.path() / "targets" / "off"));
}

// Saving an edited profile changes what the editor shows and keeps what
// other pages and runs changed in the store meanwhile.
TEST_F(ProfilesPageTest, SavingAnEditKeepsFieldsTheEditorDoesNotShow) {
    SyncProfile stored;
    stored.name = "문서";
    stored.source.path = source_.string();
    // passive is a key no form shows, and the filter rules are a field the profile editor does not
    // show; both must outlive the save.
    stored.targets = {endpoint(EndpointType::FTP, "/docs", {{"host", "h"}, {"port", "21"}, {"passive", false}})};
    stored.filter_rules.exclude_folders = {"cache"};
    store().save_profile(stored);
    ASSERT_TRUE(page_->load_profile(stored.id));
    EXPECT_EQ(row_edit(page_->rows().front(), "ftpPath")->text(), QStringLiteral("/docs"));

    SyncProfile elsewhere = *store().get_profile(stored.id);  // the schedule page saves meanwhile
    elsewhere.schedule.type = ScheduleType::INTERVAL;
    elsewhere.schedule.interval_minutes = 15;
    store().save_profile(elsewhere);

    edit("profileName")->setText(QStringLiteral("문서 2"));
    ASSERT_TRUE(page_->save()) << feedback().toStdString();
    const auto after = store().load_profiles();
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0].id, stored.id);
    EXPECT_EQ(after[0].name, "문서 2");
    EXPECT_EQ(after[0].schedule.interval_minutes, 15);
    EXPECT_EQ(after[0].filter_rules.exclude_folders, std::vector<std::string>{"cache"});
    ASSERT_EQ(after[0].targets.size(), 1U);
    EXPECT_EQ(after[0].targets[0].path, "/docs");
    EXPECT_EQ(after[0].targets[0].cloud_config["passive"], false);
}

TEST_F(ProfilesPageTest, RemoteTargetsAreSavedWithSecretsEncryptedAndShownAgainAfterReload) {
    // The local row from fill_valid is index 0, so the FTP, S3 and WebDAV rows become 1, 2 and 3,
    // the indexes used for the secrets below.
    fill_valid("원격");
    TargetRow* ftp = page_->add_target(EndpointType::FTP);
    row_edit(ftp, "ftpHost")->setText(QStringLiteral("127.0.0.1"));
    row_edit(ftp, "ftpPort")->setText(QStringLiteral("2121"));
    row_edit(ftp, "ftpUser")->setText(QStringLiteral("tester"));
    row_edit(ftp, "ftpPassword")->setText(QStringLiteral("ftp-plain-secret"));
    row_edit(ftp, "ftpPath")->setText(QStringLiteral("/data"));
    qobject_cast<QCheckBox*>(ftp->form()->field(QStringLiteral("ftpTls")))->setChecked(true);
    TargetRow* s3 = page_->add_target(EndpointType::S3);
    row_edit(s3, "s3Bucket")->setText(QStringLiteral("tw-test"));
    row_edit(s3, "s3Prefix")->setText(QStringLiteral("backup/"));
    row_edit(s3, "s3Endpoint")->setText(QStringLiteral("http://127.0.0.1:9000"));
    row_edit(s3, "s3AccessKey")->setText(QStringLiteral("AKIATEST"));
    row_edit(s3, "s3SecretKey")->setText(QStringLiteral("s3-plain-secret"));
    TargetRow* dav = page_->add_target(EndpointType::WEBDAV);
    row_edit(dav, "webdavUrl")->setText(QStringLiteral("https://127.0.0.1:8443/dav"));
    row_edit(dav, "webdavUser")->setText(QStringLiteral("u"));
    row_edit(dav, "webdavPassword")->setText(QStringLiteral("dav-plain-secret"));
    ASSERT_TRUE(page_->save()) << feedback().toStdString();
    const std::string id = page_->editing_id().toStdString();

    // Raw text search, so a secret kept in the clear anywhere in the file fails, whatever key it
    // sits under.
    const std::string raw = test::read_text(fs::path(store().data_dir()) / "profiles.json");
    for (const char* secret : {"ftp-plain-secret", "s3-plain-secret", "dav-plain-secret"}) {
        EXPECT_EQ(raw.find(secret), std::string::npos) << secret << " is in the file in the clear";
    }
    const ordered_json file = profiles_file();
    const ordered_json& targets = file["profiles"][0]["targets"];
    // Row index and key of each secret, matched by position with the plaintexts in the next array.
    const std::pair<int, const char*> secrets[] = {{1, "password"}, {2, "secret_key"}, {3, "password"}};
    const char* plain[] = {"ftp-plain-secret", "s3-plain-secret", "dav-plain-secret"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string token = targets[secrets[i].first]["cloud_config"][secrets[i].second].get<std::string>();
        // Each token must be recognised as encrypted and decrypt to exactly what was typed.
        EXPECT_TRUE(CredentialStore::is_encrypted(token));
        EXPECT_EQ(CredentialStore::decrypt(token), plain[i]);
    }
    EXPECT_EQ(targets[1]["path"], "/data");
    // The port is saved as the string typed, and tls as a JSON boolean.
    EXPECT_EQ(targets[1]["cloud_config"]["port"], "2121");
    EXPECT_EQ(targets[1]["cloud_config"]["tls"], true);
    // The S3 prefix typed above is not put into the target's path.
    EXPECT_EQ(targets[2]["path"], "");

    // A new page, as after a restart, shows every field as saved.
    page_ = std::make_unique<ProfilesPage>(nullptr, *app_);
    ASSERT_TRUE(page_->load_profile(id));
    // One local row and the three service rows, in saved order.
    ASSERT_EQ(page_->rows().size(), 4U);
    TargetRow* ftp2 = page_->rows()[1];
    EXPECT_EQ(ftp2->form()->kind(), EndpointType::FTP);
    // A stored service row starts closed, its summary saying where it points.
    auto* toggle = ftp2->findChild<QPushButton*>(QStringLiteral("targetToggle"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(ftp2->is_open());
    EXPECT_EQ(toggle->text(), text("cloud.expand"));
    // The summary is host plus folder, with " [TLS]" because the box was ticked.
    EXPECT_EQ(ftp2->findChild<ElidedLabel*>(QStringLiteral("targetSummary"))->full_text(), QStringLiteral("127.0.0.1/data [TLS]"));
    // Clicking the toggle opens the row and flips its caption to the collapse text.
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(ftp2->is_open());
    EXPECT_EQ(toggle->text(), text("cloud.collapse"));
    EXPECT_EQ(row_edit(ftp2, "ftpPath")->text(), QStringLiteral("/data"));
    // The decrypted password is back in the field but hidden by Password echo mode.
    EXPECT_EQ(row_edit(ftp2, "ftpPassword")->text(), QStringLiteral("ftp-plain-secret"));
    EXPECT_EQ(row_edit(ftp2, "ftpPassword")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(qobject_cast<QCheckBox*>(ftp2->form()->field(QStringLiteral("ftpTls")))->isChecked());
    EXPECT_EQ(row_edit(page_->rows()[2], "s3SecretKey")->text(), QStringLiteral("s3-plain-secret"));
    EXPECT_EQ(row_edit(page_->rows()[3], "webdavPassword")->text(), QStringLiteral("dav-plain-secret"));
    // Saved again untouched, the profile stays as it was.
    const SyncProfile before = *store().get_profile(id);
    ASSERT_TRUE(page_->save());
    EXPECT_EQ(*store().get_profile(id), before);
}

TEST_F(ProfilesPageTest, DeleteAsksFirstAndOnYesTakesTheProfileAndItsTimer) {
    // The "no" pass runs first, so the "yes" pass sets the same state up again from scratch.
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "yes" : "no");
        SyncProfile profile;
        profile.name = "지울 것";
        profile.source.path = source_.string();
        profile.targets = {endpoint(EndpointType::LOCAL, (dir_.path() / "targets" / "x").string())};
        profile.schedule.type = ScheduleType::INTERVAL;
        // save_profiles replaces the whole list, so each pass starts with this one profile alone.
        store().save_profiles({profile});
        // The timer files stay even where no user systemd answers.
        SystemdTimers(systemd_user_unit_dir(), "/usr/bin/true").create_or_update(profile);
        ASSERT_TRUE(SystemdTimers().exists(profile.id));
        // The page is refreshed so it lists the profile saved after it was built.
        page_->refresh();
        ASSERT_TRUE(page_->load_profile(profile.id));

        QStringList asked;
        // Stands in for the dialog: records every question asked and answers with this pass's
        // choice.
        page_->ask_yes_no = [&](QWidget*, const QString&, const QString& question) {
            asked << question;
            return yes;
        };
        QTest::mouseClick(page_->findChild<QPushButton*>(QStringLiteral("profileDelete")), Qt::LeftButton);
        // Exactly one question per click, in both passes.
        ASSERT_EQ(asked.size(), 1);
        EXPECT_TRUE(asked.front().contains(QStringLiteral("지울 것")));
        // Answering no keeps the profile, its timer and the editor as they were; yes removes all
        // three.
        EXPECT_EQ(store().get_profile(profile.id).has_value(), !yes);
        EXPECT_EQ(SystemdTimers().exists(profile.id), !yes);
        EXPECT_EQ(page_->editing_id().isEmpty(), yes);
        if (yes) {
            EXPECT_EQ(feedback(), text("profile.deleted", {{"name", "지울 것"}}));
        }
        // Removes the timer the "no" pass kept before the next pass creates it again, so no unit
        // outlives the test.
        SystemdTimers().delete_units(profile.id);
    }
}

TEST_F(ProfilesPageTest, TwoProfilesOfOneNameAreToldApartAndEachOpensItself) {
    std::vector<SyncProfile> profiles(2);
    for (std::size_t i = 0; i < 2; ++i) {
        profiles[i].name = "같은 이름";
        // Same name but sources ending in 0 and 1, so only the path can set the rows apart.
        profiles[i].source.path = (dir_.path() / ("src" + std::to_string(i))).string();
        profiles[i].targets = {endpoint(EndpointType::LOCAL, (dir_.path() / ("dst" + std::to_string(i))).string())};
    }
    // Only the second profile has a last sync time, so the two rows must also end differently.
    profiles[1].last_sync_time = parse_local_iso("2026-03-04T05:06:00");
    store().save_profiles(profiles);
    page_->refresh();
    auto* list = page_->findChild<QListView*>(QStringLiteral("profileList"));
    // Fatal mode stops the test at the first model inconsistency, for as long as the tester lives.
    QAbstractItemModelTester tester(list->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_EQ(list->model()->rowCount(), 2);
    const QString first = list->model()->index(0, 0).data().toString();
    const QString second = list->model()->index(1, 0).data().toString();
    EXPECT_NE(first, second);
    // The rows show at least the last 20 characters of each source path, which contain the
    // differing digit.
    EXPECT_TRUE(first.contains(q(profiles[0].source.path).right(20)));
    EXPECT_TRUE(second.contains(q(profiles[1].source.path).right(20)));
    EXPECT_TRUE(first.endsWith(text("profile.no_sync_yet")));
    // The time is shown to the minute, with a space where the ISO text had the T.
    EXPECT_TRUE(second.endsWith(text("run.last_sync", {{"when", "2026-03-04 05:06"}}))) << second.toStdString();
    for (int row = 0; row < 2; ++row) {
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        // A real click at the row's centre, so selection in the view, not a direct call, opens the
        // profile.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        EXPECT_EQ(page_->editing_id().toStdString(), profiles[static_cast<std::size_t>(row)].id);
        EXPECT_EQ(edit("profileSource")->text(), q(profiles[static_cast<std::size_t>(row)].source.path));
    }
}

// Each row says when its profile last ran and how that ended, as the run
// history recorded it: a good run, a run that could not write its target,
// and a profile that never ran.
TEST_F(ProfilesPageTest, TheListTellsEachProfilesLastRunFromTheHistory) {
    // A file where a folder would go, so blocker/sub cannot be created and the second run fails.
    const fs::path blocker = dir_.path() / "blocker";
    test::write_text(blocker, "a file where a folder should be");
    const std::vector<std::pair<std::string, fs::path>> made{
        {"잘 됨", dir_.path() / "targets" / "ok"},
        {"막힘", blocker / "sub"},
        {"안 돌림", dir_.path() / "targets" / "never"},
    };
    std::vector<SyncProfile> profiles;
    for (const auto& [name, target] : made) {
        SyncProfile p;
        p.name = name;
        p.source.path = source_.string();
        p.targets = {endpoint(EndpointType::LOCAL, target.string())};
        profiles.push_back(p);
    }
    store().save_profiles(profiles);
    // Both runs are written into the run history; the third profile never runs.
    app_->run_sync_for_profile(profiles[0]);
    app_->run_sync_for_profile(profiles[1]);
    // Shows the first run really succeeded before its row is checked.
    ASSERT_EQ(test::read_text(dir_.path() / "targets" / "ok" / "top.txt"), "top");

    page_->refresh();
    auto* list = page_->findChild<QListView*>(QStringLiteral("profileList"));
    QAbstractItemModelTester tester(list->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_EQ(list->model()->rowCount(), 3);
    // Row index with the outcome word each row must end with, one for the good run and one for the
    // failed one.
    const std::pair<std::size_t, QString> ran[] = {{0, QStringLiteral("성공")}, {1, QStringLiteral("실패")}};
    for (const auto& [row, outcome] : ran) {
        SCOPED_TRACE(profiles[row].name);
        const auto last = app_->exec_history().get_last_execution(profiles[row].id);
        ASSERT_TRUE(last.has_value());
        // started_at is ISO text; its first 16 characters keep the date, hours and minutes, and
        // the T becomes a space, the form the row shows.
        QString when = q((*last)["started_at"].get<std::string>()).left(16);
        when.replace(QLatin1Char('T'), QLatin1Char(' '));
        const QString shown = list->model()->index(static_cast<int>(row), 0).data().toString();
        // Expected ending: the Korean last-run caption, the time, a middle dot, then the outcome.
        EXPECT_TRUE(shown.endsWith(QStringLiteral("마지막 실행: ") + when + QStringLiteral(" · ") + outcome))
            << shown.toStdString();
    }
    // The profile that never ran shows the no-sync text instead.
    EXPECT_TRUE(list->model()->index(2, 0).data().toString().endsWith(text("profile.no_sync_yet")));

    // In English too, without a reload.
    switch_language("en");
    EXPECT_TRUE(list->model()->index(1, 0).data().toString().contains(QStringLiteral("Last run: ")));
    EXPECT_TRUE(list->model()->index(1, 0).data().toString().endsWith(QStringLiteral(" · Failed")));
    // Switches back to the language SetUp chose.
    switch_language("ko");
}

TEST_F(ProfilesPageTest, ExportAndImportGoThroughThePorterAndSayWhatHappened) {
    // The header label, which is separate from the form's feedback label.
    auto header = [this] { return page_->findChild<QLabel*>(QStringLiteral("profileHeaderFeedback"))->text(); };
    int asked = 0;
    const fs::path file = dir_.path() / "out" / "profiles.json";
    // Stands in for the file dialog and counts how often it is asked.
    page_->choose_export_path = [&](QWidget*) {
        ++asked;
        return q(file.string());
    };
    // With no profiles the export stops before asking for a path, so the counter stays at 0.
    EXPECT_FALSE(page_->export_profiles());
    EXPECT_EQ(header(), text("profile.export_empty"));
    EXPECT_EQ(asked, 0);

    for (const char* name : {"하나", "둘"}) {
        // Each fill_valid starts a new profile, so two distinct profiles are saved.
        fill_valid(name);
        ASSERT_TRUE(page_->save()) << feedback().toStdString();
    }
    ASSERT_TRUE(page_->export_profiles());
    EXPECT_EQ(header(), text("profile.export_ok", {{"n", 2}}));
    // The "out" folder did not exist before, so the export made it, and the file holds both
    // profiles.
    EXPECT_EQ(ordered_json::parse(test::read_text(file))["profiles"].size(), 2U);

    // The store is emptied and the page refreshed, so the import has to bring both profiles back.
    store().save_profiles({});
    page_->refresh();
    page_->choose_import_path = [&](QWidget*) { return q(file.string()); };
    ASSERT_TRUE(page_->import_profiles());
    // Both are counted as imported and none as skipped, since the store was empty.
    EXPECT_EQ(header(), text("profile.import_ok", {{"imported", 2}, {"skipped", 0}}));
    EXPECT_EQ(page_->findChild<QListView*>(QStringLiteral("profileList"))->model()->rowCount(), 2);
    EXPECT_EQ(store().load_profiles().size(), 2U);

    test::write_text(file, "not an export");
    // A file that is not an export fails, the header starts with the error prefix, and the store
    // still holds its two profiles.
    EXPECT_FALSE(page_->import_profiles());
    EXPECT_TRUE(header().startsWith(text("common.error_prefix") + QStringLiteral(": "))) << header().toStdString();
    EXPECT_EQ(store().load_profiles().size(), 2U);
}

// The FTP row's folder button browses the test server; the folder chosen
// there becomes the row's path and is what the save stores.
TEST_F(ProfilesPageTest, FtpFolderPickedInTheBrowserIsTheSavedPath) {
    fill_valid("FTP");
    TargetRow* row = page_->add_target(EndpointType::FTP);
    auto* browse = row->form()->findChild<QPushButton*>(QStringLiteral("remoteBrowse"));
    ASSERT_NE(browse, nullptr);
    // With no host set, clicking browse opens no browser and the page says a host is missing.
    QTest::mouseClick(browse, Qt::LeftButton);  // no host yet
    EXPECT_EQ(page_->browser(), nullptr);
    EXPECT_EQ(feedback(), text("error.no_host"));

    test::FtpTestServer server;
    fs::create_directories(server.root() / "incoming");
    row_edit(row, "ftpHost")->setText(QStringLiteral("127.0.0.1"));
    // The test server's own port, user and password, so the browser can log in.
    row_edit(row, "ftpPort")->setText(QString::number(server.port()));
    row_edit(row, "ftpUser")->setText(q(server.user()));
    row_edit(row, "ftpPassword")->setText(q(server.password()));
    QTest::mouseClick(browse, Qt::LeftButton);
    // The browser only exists after the click, so the helper is given a getter instead of a
    // pointer.
    ASSERT_TRUE(test::choose_remote_folder([this] { return page_->browser(); }, QStringLiteral("/incoming")));
    EXPECT_EQ(row_edit(row, "ftpPath")->text(), QStringLiteral("/incoming"));
    EXPECT_EQ(feedback(), text("profile.remote_selected", {{"path", "/incoming"}}));

    ASSERT_TRUE(page_->save()) << feedback().toStdString();
    const auto saved = store().get_profile(page_->editing_id().toStdString());
    ASSERT_TRUE(saved.has_value());
    // The local row from fill_valid plus the FTP row, in that order.
    ASSERT_EQ(saved->targets.size(), 2U);
    EXPECT_EQ(saved->targets[1].path, "/incoming");
    // The port is saved as the string the field held.
    EXPECT_EQ(saved->targets[1].cloud_config["port"], std::to_string(server.port()));
}

// A target row reads as caption and field side by side, and a long path in
// it leaves the folder button on the page and the page at its width.
TEST_F(ProfilesPageTest, TargetRowKeepsItsCaptionBesideTheFieldAndFitsThePage) {
    TargetRow* row = fill_valid();
    // 150 characters in one path part, long enough that the row cannot fit it at full width.
    row_edit(row, "localPath")->setText(q((dir_.path() / std::string(150, 'x') / "backup").string()));
    auto* scroll = page_->findChild<QScrollArea*>(QStringLiteral("profilesScroll"));
    EXPECT_TRUE(test::target_row_reads_well(row, scroll, "localPath", "targetBrowse"));
    // Nor does the path widen the page beyond the size it was given.
    EXPECT_EQ(page_->width(), 900);
}

// An SSH row browses the test sshd (its new host key accepted when asked);
// the folder chosen there is saved with the connection, and a run of the
// profile copies the tree into it.
TEST_F(ProfilesPageTest, SshFolderPickedInTheBrowserIsSavedAndTheRunCopiesThere) {
    test::SshServer server;
    // Forgetting any stored key for this port makes the host key new, so the browser has to ask
    // about it.
    test::forget_known_host(server.port());
    const SSHConnection connection = server.connection();
    // Stored before the row is added, so add_target can give an SSH row, unlike the test with no
    // connection.
    store().save_ssh_connection(connection);
    test::TempDir remote;
    fs::create_directories(remote.path() / "backup");

    fill_valid("SSH");
    // The cleared local row is dropped on save, leaving the SSH target as the only one.
    row_edit(page_->rows().front(), "localPath")->clear();  // only the SSH target
    TargetRow* row = page_->add_target(EndpointType::SSH);
    ASSERT_NE(row, nullptr);
    int asked = 0;
    // Accepts every host key question and counts them; the browse below must ask exactly once.
    page_->targets()->ask_host_key = [&](QWidget*, const HostKeyQuestion&) {
        ++asked;
        return true;
    };
    QTest::mouseClick(row->form()->findChild<QPushButton*>(QStringLiteral("remoteBrowse")), Qt::LeftButton);
    const QString folder = q((remote.path() / "backup").string());
    ASSERT_TRUE(test::choose_remote_folder([this] { return page_->browser(); }, folder));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(row_edit(row, "sshPath")->text(), folder);

    ASSERT_TRUE(page_->save()) << feedback().toStdString();
    const ordered_json file = profiles_file();
    const ordered_json& targets = file["profiles"][0]["targets"];
    ASSERT_EQ(targets.size(), 1U);
    EXPECT_EQ(targets[0]["type"], "ssh");
    EXPECT_EQ(targets[0]["path"], folder.toStdString());
    // The target keeps the connection's id, so the run can find the host again.
    EXPECT_EQ(targets[0]["connection_id"], connection.id);

    // The run reads the profile from the store, so the copy uses the saved path and connection.
    const auto result = app_->run_sync_for_profile(*store().get_profile(page_->editing_id().toStdString()));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(test::read_text(remote.path() / "backup" / "top.txt"), "top");
    EXPECT_EQ(test::read_text(remote.path() / "backup" / "a" / "b" / "deep.txt"), "deep");
}

}  // namespace
}  // namespace tw::gui
