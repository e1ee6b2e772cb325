// The job wizard in the real window over a fresh data folder: a profile made
// with the keyboard alone reads back field by field from profiles.json and
// its run copies the tree without what the exclusions leave out; a wrong
// field keeps Next on its step and says why, with nothing saved; the sync
// page without profiles and the first start lead into the wizard; an SSH
// target's folder is picked by browsing the test sshd from the target step.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTest>
#include <gtest/gtest.h>

#include "data/config_store.h"
#include "eventually.h"
#include "gui/desktop_app.h"
#include "gui/dialogs/wizard/job_wizard_dialog.h"
#include "gui/dialogs/wizard/target_step.h"
#include "gui/forms/endpoint_form.h"
#include "gui/i18n/language.h"
#include "gui/main_window.h"
#include "gui/pages/profiles_page.h"
#include "gui/pages/sync_page.h"
#include "remote_pick.h"
#include "row_layout.h"
#include "scoped_env.h"
#include "sshd_harness.h"
#include "services/app.h"
#include "temp_dir.h"
#include "utils/event_bus.h"
#include "utils/i18n.h"
#include "quiet_app.h"

namespace tw::gui {
namespace {

namespace fs = std::filesystem;
using wizard::JobWizardDialog;

// Converts through QString::fromStdString, which reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

// A window over its own data folder, in Korean, with no profile stored and a
// source tree holding files the recommended exclusions leave out.
class WizardTest : public ::testing::Test {
protected:
    // Resets the event bus so nothing from an earlier test still listens. The source tree mixes
    // files a run must copy (top.txt, a/b/deep.txt, keep.bak) with ones the exclusions drop
    // (scratch.tmp, node_modules, .hidden). target_ is only a path and is not created here.
    void SetUp() override {
        EventBus::reset();
        switch_language("ko");
        source_ = dir_.path() / "src";
        fs::create_directories(source_ / "a" / "b");
        fs::create_directories(source_ / "node_modules" / "pkg");
        test::write_text(source_ / "top.txt", "top");
        test::write_text(source_ / "a" / "b" / "deep.txt", "deep");
        test::write_text(source_ / "scratch.tmp", "tmp");
        test::write_text(source_ / "keep.bak", "bak");
        test::write_text(source_ / "node_modules" / "pkg" / "index.js", "js");
        test::write_text(source_ / ".hidden", "hidden");
        target_ = dir_.path() / "backup";
    }
    // The shell and window are built over the App, so they are freed first; the App is shut down
    // before it is destroyed.
    void TearDown() override {
        shell_.reset();
        window_.reset();
        if (app_) {
            app_->shutdown();
            app_.reset();
        }
        EventBus::reset();
    }

    // Creates the App lazily with quiet options; the first call fixes it for the rest of the test.
    App& app() {
        if (!app_) {
            app_ = std::make_unique<App>(test::quiet_app_options());
        }
        return *app_;
    }
    // Each call builds a new MainWindow, replacing any earlier one, and waits until it is exposed
    // so focus and key clicks reach it.
    MainWindow& window() {
        window_ = std::make_unique<MainWindow>(app());
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        return *window_;
    }
    // Needs window_ to exist already; the dynamic_cast yields null if the page is not a
    // ProfilesPage.
    ProfilesPage* profiles_page() const {
        return dynamic_cast<ProfilesPage*>(window_->page(QStringLiteral("profiles")));
    }
    JobWizardDialog* open_wizard() {
        window();
        JobWizardDialog* wizard = profiles_page()->open_wizard();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(wizard));
        return wizard;
    }
    // Parses profiles.json straight from the data folder, so the tests check the field names as
    // written on disk, not as the store reads them back.
    ordered_json profiles_file() {
        return ordered_json::parse(test::read_text(fs::path(app().config_store().data_dir()) / "profiles.json"));
    }
    std::size_t stored_count() { return app().config_store().load_profiles().size(); }

    // Keys go where the wizard's keyboard focus is.
    static QWidget* focused(JobWizardDialog* wizard) {
        // A missing focus fails the test but falls back to the wizard, so the key helpers never
        // dereference null.
        QWidget* w = wizard->focusWidget();
        EXPECT_NE(w, nullptr);
        return w != nullptr ? w : wizard;
    }
    static void type(JobWizardDialog* wizard, const QString& text) { QTest::keyClicks(focused(wizard), text); }
    static void key(JobWizardDialog* wizard, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(focused(wizard), k, mods);
    }
    static QString error_text(JobWizardDialog* wizard) {
        auto* label = wizard->findChild<QLabel*>(QStringLiteral("wizardError"));
        // Empty while the label is hidden, so text left over from an earlier error is not
        // reported.
        return label->isVisible() ? label->text() : QString();
    }
    static QString review(JobWizardDialog* wizard, const char* name) {
        auto* label = wizard->findChild<QLabel*>(QString::fromLatin1(name));
        return label != nullptr ? label->text() : QStringLiteral("<none>");
    }

    test::TempDir dir_;
    // Points APPDATA into the temp folder for the test's lifetime; it is declared after dir_
    // because members initialise in declaration order and it reads dir_.path().
    test::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
    fs::path source_;
    fs::path target_;
    std::unique_ptr<App> app_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<DesktopShell> shell_;
};

TEST_F(WizardTest, AProfileMadeWithKeysAloneIsSavedFieldByFieldAndItsRunCopiesTheTree) {
    JobWizardDialog* wizard = open_wizard();
    // QPointer turns null once the wizard is deleted, which is how the test sees the dialog close
    // after saving.
    QPointer<JobWizardDialog> alive(wizard);

    // 1 name: typed with spaces around it, Enter goes on.
    EXPECT_EQ(focused(wizard)->objectName(), QStringLiteral("wizardName"));
    // The spaces are trimmed: review and file both show "Photos".
    type(wizard, QStringLiteral("  Photos  "));
    key(wizard, Qt::Key_Return);
    // On failure, the wizard's visible error is appended to explain why the step did not advance.
    ASSERT_EQ(wizard->current_step(), 1) << error_text(wizard).toStdString();
    // 2 source
    EXPECT_EQ(focused(wizard)->objectName(), QStringLiteral("wizardSource"));
    type(wizard, q(source_.string()));
    key(wizard, Qt::Key_Return);
    ASSERT_EQ(wizard->current_step(), 2) << error_text(wizard).toStdString();
    // 3 targets: the empty local row is there, its path field has the focus.
    EXPECT_EQ(focused(wizard)->objectName(), QStringLiteral("localPath"));
    type(wizard, q(target_.string()));
    key(wizard, Qt::Key_Return);
    ASSERT_EQ(wizard->current_step(), 3) << error_text(wizard).toStdString();
    // 4 mode: one down from one-way is mirror.
    key(wizard, Qt::Key_Down);
    key(wizard, Qt::Key_Return);
    ASSERT_EQ(wizard->current_step(), 4);
    // 5 policies: one down is "never delete"; Tab reaches the conflict
    // choices, two down from "newer" is "target".
    key(wizard, Qt::Key_Down);
    key(wizard, Qt::Key_Tab);
    EXPECT_EQ(focused(wizard)->objectName(), QStringLiteral("wizardConflictNewer"));
    key(wizard, Qt::Key_Down);
    key(wizard, Qt::Key_Down);
    key(wizard, Qt::Key_Return);
    ASSERT_EQ(wizard->current_step(), 5);
    // 6 filters: the recommended lists are filled in; the extensions are
    // replaced, the folders kept.
    EXPECT_EQ(focused(wizard)->objectName(), QStringLiteral("wizardExcludeExt"));
    EXPECT_TRUE(qobject_cast<QLineEdit*>(focused(wizard))->text().startsWith(QStringLiteral(".pyc, .pyo, .o")));
    // Ctrl+A selects the prefilled list so the typed text replaces it.
    key(wizard, Qt::Key_A, Qt::ControlModifier);
    // The blank entry and the spaces are dropped and case is kept, giving [".tmp", ".LOG"] in the
    // file.
    type(wizard, QStringLiteral(".tmp , , .LOG"));
    key(wizard, Qt::Key_Return);
    ASSERT_EQ(wizard->current_step(), 6) << error_text(wizard).toStdString();
    // 7 schedule: one down is the periodic run.
    key(wizard, Qt::Key_Down);
    key(wizard, Qt::Key_Return);
    ASSERT_EQ(wizard->current_step(), 7);

    // 8 review, then Enter saves.
    EXPECT_EQ(review(wizard, "wizardReview_profile_name"), QStringLiteral("Photos"));
    EXPECT_EQ(review(wizard, "wizardReview_profile_source"), q(source_.string()));
    // The Korean count label for a single target, since SetUp switched the language.
    EXPECT_EQ(review(wizard, "wizardReview_profile_targets_short"), QStringLiteral("1개"));
    EXPECT_EQ(review(wizard, "wizardReview_profile_mode"), text("mode.mirror"));
    EXPECT_EQ(review(wizard, "wizardReview_wizard_delete_heading"), text("wizard.delete_never"));
    EXPECT_EQ(review(wizard, "wizardReview_profile_conflict"), text("conflict.target"));
    EXPECT_TRUE(review(wizard, "wizardReviewTarget0").contains(q(target_.string())));
    // Nothing is stored until the final Enter on the review step.
    EXPECT_EQ(stored_count(), 0U);
    key(wizard, Qt::Key_Return);
    // The wizard deletes itself after saving, so the wait ends when the pointer goes null.
    ASSERT_TRUE(test::eventually([&] { return alive.isNull(); })) << error_text(wizard).toStdString();

    const ordered_json file = profiles_file();
    ASSERT_EQ(file["profiles"].size(), 1U);
    const ordered_json& p = file["profiles"][0];
    EXPECT_EQ(p["name"], "Photos");
    EXPECT_EQ(p["source"]["type"], "local");
    EXPECT_EQ(p["source"]["path"], source_.string());
    ASSERT_EQ(p["targets"].size(), 1U);
    EXPECT_EQ(p["targets"][0]["type"], "local");
    EXPECT_EQ(p["targets"][0]["path"], target_.string());
    EXPECT_EQ(p["targets"][0]["enabled"], true);
    EXPECT_EQ(p["sync_mode"], "mirror");
    EXPECT_EQ(p["delete_policy"], "never_delete");
    EXPECT_EQ(p["conflict_policy"], "target");
    EXPECT_EQ(p["allow_bulk_delete"], false);
    EXPECT_EQ(p["filter_rules"]["exclude_extensions"], ordered_json::array({".tmp", ".LOG"}));
    // The recommended folder list stays as filled in, with node_modules first, which is why the
    // run below leaves that folder out.
    EXPECT_EQ(p["filter_rules"]["exclude_folders"].size(), 25U);
    EXPECT_EQ(p["filter_rules"]["exclude_folders"][0], "node_modules");
    EXPECT_EQ(p["filter_rules"]["exclude_hidden"], true);
    EXPECT_EQ(p["schedule"]["type"], "interval");
    // Only the periodic type was chosen, so 30 is the interval the wizard uses by default.
    EXPECT_EQ(p["schedule"]["interval_minutes"], 30);

    // The window shows it on the profiles page, in the editor.
    EXPECT_EQ(window_->current_page(), QStringLiteral("profiles"));
    // After saving, the profiles page holds the new profile in its editor.
    EXPECT_EQ(profiles_page()->editing_id().toStdString(), p["id"].get<std::string>());

    const auto saved = app().config_store().get_profile(p["id"].get<std::string>());
    ASSERT_TRUE(saved.has_value());
    // The run's result must be present before the target tree is read.
    ASSERT_TRUE(app().run_sync_for_profile(*saved).has_value());
    EXPECT_EQ(test::read_text(target_ / "top.txt"), "top");
    EXPECT_EQ(test::read_text(target_ / "a" / "b" / "deep.txt"), "deep");
    EXPECT_EQ(test::read_text(target_ / "keep.bak"), "bak");  // .bak was taken off the list
    // Excluded by the .tmp entry typed on the filter step.
    EXPECT_FALSE(fs::exists(target_ / "scratch.tmp"));
    EXPECT_FALSE(fs::exists(target_ / "node_modules"));
    // Dropped by exclude_hidden, which the wizard set to true.
    EXPECT_FALSE(fs::exists(target_ / ".hidden"));
}

// The SSH row's folder button browses the test sshd (its new host key
// accepted when asked); the folder chosen there is what the wizard saves,
// with the connection, and a run of the profile copies the tree into it.
TEST_F(WizardTest, AnSshFolderPickedInTheBrowserIsSavedAndItsRunCopiesTheTree) {
    test::SshServer server;
    // Forgets the server's host key so the browser meets it as new and asks exactly once.
    test::forget_known_host(server.port());
    const SSHConnection connection = server.connection();
    // Stored before the wizard opens so the SSH row can refer to it by id.
    app().config_store().save_ssh_connection(connection);
    test::TempDir remote;
    // The folder must exist beforehand: the browser picks an existing folder.
    fs::create_directories(remote.path() / "backup");
    const QString folder = q((remote.path() / "backup").string());

    JobWizardDialog* wizard = open_wizard();
    QPointer<JobWizardDialog> alive(wizard);
    type(wizard, QStringLiteral("Remote"));
    key(wizard, Qt::Key_Return);
    type(wizard, q(source_.string()));
    key(wizard, Qt::Key_Return);
    ASSERT_EQ(wizard->current_step(), 2) << error_text(wizard).toStdString();

    wizard::TargetStep* targets = wizard->target_step();
    int asked = 0;
    // Replaces the host-key prompt with one that counts calls and always accepts.
    targets->targets()->ask_host_key = [&](QWidget*, const HostKeyQuestion&) {
        ++asked;
        return true;
    };
    // Adds an SSH row beside the empty local row the step starts with.
    TargetRow* row = targets->add_target(EndpointType::SSH);
    ASSERT_NE(row, nullptr) << error_text(wizard).toStdString();
    auto* browse = row->form()->findChild<QPushButton*>(QStringLiteral("remoteBrowse"));
    ASSERT_NE(browse, nullptr);
    QTest::mouseClick(browse, Qt::LeftButton);
    // Drives the remote browser that TargetStep opened; the lambda fetches it again at each poll.
    ASSERT_TRUE(test::choose_remote_folder([targets] { return targets->browser(); }, folder))
        << error_text(wizard).toStdString();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(qobject_cast<QLineEdit*>(row->form()->field(QStringLiteral("sshPath")))->text(), folder);
    // Closing the browser left the wizard itself open.
    EXPECT_TRUE(alive && alive->isVisible());

    // The empty local row is left out; the rest of the steps as they come.
    auto* next = wizard->findChild<QPushButton*>(QStringLiteral("wizardNext"));
    // Clicks Next at most STEP_COUNT times, stopping as soon as the wizard has closed after
    // saving.
    for (int i = 0; i < JobWizardDialog::STEP_COUNT && alive && alive->isVisible(); ++i) {
        QTest::mouseClick(next, Qt::LeftButton);
    }
    ASSERT_TRUE(test::eventually([&] { return alive.isNull(); })) << error_text(wizard).toStdString();

    const ordered_json file = profiles_file();
    ASSERT_EQ(file["profiles"].size(), 1U);
    const ordered_json& p = file["profiles"][0];
    EXPECT_EQ(p["name"], "Remote");
    EXPECT_EQ(p["source"]["type"], "local");
    EXPECT_EQ(p["source"]["path"], source_.string());
    ASSERT_EQ(p["targets"].size(), 1U);
    EXPECT_EQ(p["targets"][0]["type"], "ssh");
    EXPECT_EQ(p["targets"][0]["path"], folder.toStdString());
    EXPECT_EQ(p["targets"][0]["connection_id"], connection.id);
    EXPECT_EQ(p["targets"][0]["enabled"], true);
    // The mode step was passed over untouched, so the default one-way mode is saved.
    EXPECT_EQ(p["sync_mode"], "one_way");
    EXPECT_EQ(p["filter_rules"]["exclude_hidden"], true);
    EXPECT_EQ(profiles_page()->editing_id().toStdString(), p["id"].get<std::string>());

    const auto saved = app().config_store().get_profile(p["id"].get<std::string>());
    ASSERT_TRUE(saved.has_value());
    ASSERT_TRUE(app().run_sync_for_profile(*saved).has_value());
    const fs::path copied = remote.path() / "backup";
    EXPECT_EQ(test::read_text(copied / "top.txt"), "top");
    EXPECT_EQ(test::read_text(copied / "a" / "b" / "deep.txt"), "deep");
    EXPECT_FALSE(fs::exists(copied / "node_modules"));
    EXPECT_FALSE(fs::exists(copied / ".hidden"));
}

// A target row reads as caption and field side by side, and a long path
// typed into it leaves the folder button where the user sees it.
TEST_F(WizardTest, TargetRowKeepsItsCaptionBesideTheFieldAndFitsTheStep) {
    JobWizardDialog* wizard = open_wizard();
    type(wizard, QStringLiteral("Photos"));
    key(wizard, Qt::Key_Return);
    type(wizard, q(source_.string()));
    key(wizard, Qt::Key_Return);
    ASSERT_EQ(wizard->current_step(), 2) << error_text(wizard).toStdString();
    // One path component of 150 characters makes the text far wider than the field.
    type(wizard, q((dir_.path() / std::string(150, 'x') / "backup").string()));
    auto* scroll = wizard->findChild<QScrollArea*>(QStringLiteral("targetScroll"));
    // The shared layout check gets the first row, the scroll area and the object names of the
    // field and its browse button.
    EXPECT_TRUE(test::target_row_reads_well(wizard->target_step()->rows().front(), scroll, "localPath", "targetBrowse"));
}

// Each wrong field keeps the wizard on its step with the field's message in
// the step, and nothing reaches profiles.json.
TEST_F(WizardTest, NextRefusesAStepWithAWrongFieldAndSaysWhy) {
    struct Case {
        const char* what;
        // Zero-based step index: 0 name, 1 source, 2 targets, 5 filters.
        int step;                                          // where the wrong field is
        std::function<void(JobWizardDialog*)> fill;        // types into that step
        std::function<std::string()> message;              // what the step says
    };
    // 100 KB of one character, pasted in one go to test the length limit.
    const std::string long_name(100 * 1024, 'x');
    const std::vector<Case> cases = {
        {"blank name", 0, [](auto* w) { type(w, QStringLiteral("   ")); }, [] { return i18n::t("error.no_name"); }},
        {"100 KB pasted", 0, [&](auto* w) { focused(w)->setProperty("text", q(long_name)); },
         [&] {
             // What a line edit holds at most of the paste.
             const int kept = std::min<int>(static_cast<int>(long_name.size()), QLineEdit().maxLength());
             // With Qt's default maxLength of 32767, kept is min(102400, 32767) = 32767, so the
             // message reports 32767 characters against a maximum of 4096.
             return i18n::t("profile.err_too_long", {{"n", std::to_string(kept)}, {"max", "4096"}});
         }},
        {"relative source", 1, [](auto* w) { type(w, QStringLiteral("docs/photos")); },
         [] { return i18n::t("profile.err_relative", {{"path", "docs/photos"}}); }},
        {"missing source", 1, [this](auto* w) { type(w, q((dir_.path() / "nope").string())); },
         [this] { return i18n::t("profile.err_source_missing", {{"path", (dir_.path() / "nope").string()}}); }},
        {"no target", 2, [](auto*) {}, [] { return i18n::t("error.no_target"); }},
        {"target is the source", 2, [this](auto* w) { type(w, q(source_.string())); },
         [this] {
             // The target row is index 0 and names the same folder as the source.
             return i18n::t("profile.err_overlap_same",
                            {{"i", "0"}, {"source", source_.string()}, {"target", source_.string()}});
         }},
        {"FTP port with letters", 2,
         [](auto* w) {
             // Adds an FTP row and fills its fields directly; a port of "2a" must be refused by
             // its text.
             TargetRow* row = w->target_step()->add_target(EndpointType::FTP);
             qobject_cast<QLineEdit*>(row->form()->field(QStringLiteral("ftpHost")))->setText(QStringLiteral("h"));
             qobject_cast<QLineEdit*>(row->form()->field(QStringLiteral("ftpPort")))->setText(QStringLiteral("2a"));
         },
         [] { return i18n::t("profile.err_port", {{"value", "2a"}}); }},
        {"extension without its point", 5,
         [](auto* w) {
             // On the filter step the field is prefilled, so Ctrl+A makes "log" replace it.
             key(w, Qt::Key_A, Qt::ControlModifier);
             type(w, QStringLiteral(".tmp, log"));
         },
         [] { return i18n::t("wizard.err_extension", {{"ext", "log"}}); }},
    };
    JobWizardDialog* wizard = open_wizard();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh wizard. The first pass closes the wizard from open_wizard;
        // later passes close the one left on its wrong step.
        wizard->reject();
        wizard = profiles_page()->open_wizard();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
        // The steps before are filled right.
        const std::vector<QString> good{QStringLiteral("Photos"), q(source_.string()), q(target_.string())};
        // For step 5 this types name, source and target, then passes mode and policies with Enter
        // alone, accepting their defaults.
        for (int i = 0; i < c.step; ++i) {
            if (i < static_cast<int>(good.size())) {
                type(wizard, good[static_cast<std::size_t>(i)]);
            }
            key(wizard, Qt::Key_Return);
            ASSERT_EQ(wizard->current_step(), i + 1) << error_text(wizard).toStdString();
        }
        c.fill(wizard);
        key(wizard, Qt::Key_Return);
        // The wrong field keeps the wizard on its step.
        EXPECT_EQ(wizard->current_step(), c.step);
        EXPECT_EQ(error_text(wizard).toStdString(), c.message());
        // The wizard's own error list is filled as well as the label.
        ASSERT_FALSE(wizard->errors().empty());
        // The wrong field is marked and has the focus.
        EXPECT_TRUE(focused(wizard)->property("invalid").toBool()) << focused(wizard)->objectName().toStdString();
    }
    // No case reached profiles.json.
    EXPECT_EQ(stored_count(), 0U);
}

// Back keeps what was typed, and a list the user emptied stays empty rather
// than coming back as the recommended one; Cancel saves nothing.
TEST_F(WizardTest, GoingBackKeepsWhatWasTypedAndCancelSavesNothing) {
    JobWizardDialog* wizard = open_wizard();
    type(wizard, QStringLiteral("Docs"));
    key(wizard, Qt::Key_Return);
    type(wizard, q(source_.string()));
    key(wizard, Qt::Key_Return);
    type(wizard, q(target_.string()));
    // Three Enters: targets, mode and policies, arriving at the filter step (5).
    for (int i = 0; i < 3; ++i) {
        key(wizard, Qt::Key_Return);
    }
    ASSERT_EQ(wizard->current_step(), 5) << error_text(wizard).toStdString();
    auto* extensions = wizard->findChild<QLineEdit*>(QStringLiteral("wizardExcludeExt"));
    // Cleared rather than edited, to check that an emptied list is not refilled.
    extensions->clear();
    wizard->back();
    wizard->back();
    wizard->back();
    ASSERT_EQ(wizard->current_step(), 2);
    // Going back did not add a second row or lose the typed path.
    EXPECT_EQ(wizard->target_step()->rows().size(), 1U);
    EXPECT_EQ(qobject_cast<QLineEdit*>(wizard->target_step()->rows().front()->form()->field(QStringLiteral("localPath")))
                  ->text(),
              q(target_.string()));
    wizard->back();
    wizard->back();
    EXPECT_EQ(wizard->findChild<QLineEdit*>(QStringLiteral("wizardName"))->text(), QStringLiteral("Docs"));
    // Back is disabled on the first step.
    EXPECT_FALSE(wizard->findChild<QPushButton*>(QStringLiteral("wizardBack"))->isEnabled());
    for (int i = 0; i < 5; ++i) {
        key(wizard, Qt::Key_Return);
    }
    ASSERT_EQ(wizard->current_step(), 5);
    // The list the user emptied comes back empty, not as the recommended one.
    EXPECT_EQ(extensions->text(), QString());

    QPointer<JobWizardDialog> alive(wizard);
    // Escape cancels; the dialog closes and deletes itself without saving.
    key(wizard, Qt::Key_Escape);
    ASSERT_TRUE(test::eventually([&] { return alive.isNull(); }));
    EXPECT_EQ(stored_count(), 0U);
}

TEST_F(WizardTest, TheSyncPageWithoutProfilesOffersTheWizardAndShowsTheProfileMadeThere) {
    MainWindow& w = window();
    auto* sync = dynamic_cast<SyncPage*>(w.page(QStringLiteral("sync")));
    auto* button = sync->findChild<QPushButton*>(QStringLiteral("newProfileButton"));
    ASSERT_NE(button, nullptr);
    // The button may appear only after the page has loaded, hence the wait.
    EXPECT_TRUE(test::eventually([&] { return button->isVisible(); }));
    EXPECT_EQ(button->text(), text("wizard.new_profile"));
    button->setFocus();
    // Space on the focused button activates it, as a keyboard user would.
    QTest::keyClick(button, Qt::Key_Space);
    JobWizardDialog* wizard = profiles_page()->job_wizard();
    ASSERT_NE(wizard, nullptr);
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_EQ(wizard->current_step(), 0);

    type(wizard, QStringLiteral("Docs"));
    key(wizard, Qt::Key_Return);
    type(wizard, q(source_.string()));
    key(wizard, Qt::Key_Return);
    type(wizard, q(target_.string()));
    QPointer<JobWizardDialog> alive(wizard);
    // Six Enters go from the target step through the review and save; the loop stops early once
    // the wizard is gone.
    for (int i = 0; i < 6 && alive; ++i) {
        key(wizard, Qt::Key_Return);
    }
    ASSERT_TRUE(test::eventually([&] { return alive.isNull(); }));
    // Back on the sync page the new profile is chosen and the button gone.
    w.show_page(QStringLiteral("sync"));
    ASSERT_TRUE(sync->current_profile().has_value());
    EXPECT_EQ(sync->current_profile()->name, "Docs");
    // The button is removed from the page, not merely hidden.
    EXPECT_EQ(sync->findChild<QPushButton*>(QStringLiteral("newProfileButton")), nullptr);
}

TEST_F(WizardTest, TheFirstStartWithoutProfilesOpensTheWizardButNotWhenMinimisedOrWithAProfile) {
    struct Case {
        const char* what;
        bool minimized;
        bool profile_stored;
        bool wizard;
    };
    const std::vector<Case> cases = {
        {"first start", false, false, true},
        {"--minimized", true, false, false},
        {"a profile stored", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from an empty profile list, undoing the previous case's profile.
        app().config_store().save_profiles({});
        if (c.profile_stored) {
            // A profile with only a name and source path, enough for the store to hold one.
            SyncProfile p;
            p.name = "Docs";
            p.source.path = source_.string();
            app().config_store().save_profile(p);
        }
        DesktopOptions o;
        o.start_minimized = c.minimized;
        // Reports a tray so a minimised start has somewhere to go.
        o.tray_available = [] { return true; };
        // Stubs exit and notices so the shell neither ends the test process nor shows messages.
        o.exit = [](int) {};
        o.notice = [](const std::string&, const std::string&) {};
        shell_ = std::make_unique<DesktopShell>(app(), std::move(o));
        shell_->start();
        auto* profiles = dynamic_cast<ProfilesPage*>(shell_->window()->page(QStringLiteral("profiles")));
        JobWizardDialog* wizard = profiles->job_wizard();
        // The wizard opens only on a plain first start with nothing stored.
        EXPECT_EQ(wizard != nullptr && wizard->isVisible(), c.wizard);
        if (wizard != nullptr) {
            // The wizard belongs to the shell's window, not to a stray top-level.
            EXPECT_EQ(wizard->parentWidget(), shell_->window());
        }
        // Freed before the next case builds its own shell over the same App.
        shell_.reset();
    }
}

// Checks UTF-16 units against the Unicode Hangul Syllables, Hangul Jamo and Hangul Compatibility
// Jamo blocks.
bool has_hangul(const QString& s) {
    for (QChar ch : s) {
        const char16_t u = ch.unicode();
        if ((u >= 0xAC00 && u <= 0xD7A3) || (u >= 0x1100 && u <= 0x11FF) || (u >= 0x3130 && u <= 0x318F)) {
            return true;
        }
    }
    return false;
}

// Each step in English: no Korean anywhere but in what the user typed, every
// input announced by a name; a switch back to Korean while the wizard is
// open relabels it where it stands.
TEST_F(WizardTest, EveryStepReadsInEnglishNamesEveryInputAndFollowsALanguageSwitch) {
    // Building the window applies the stored language, Korean; English is set after it so the
    // wizard opens in English.
    window();  // reads the stored language, Korean
    switch_language("en");
    JobWizardDialog* wizard = profiles_page()->open_wizard();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
    const std::vector<QString> inputs{QStringLiteral("Docs"), q(source_.string()), q(target_.string())};
    for (int step = 0; step < JobWizardDialog::STEP_COUNT; ++step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(wizard->current_step(), step) << error_text(wizard).toStdString();
        // Every visible child of the current step is checked, whatever its type.
        for (QWidget* w : wizard->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(wizard)) {
                continue;
            }
            const std::string where = w->objectName().toStdString() + " (" + w->metaObject()->className() + ")";
            QStringList texts{w->accessibleName(), w->toolTip()};
            if (auto* label = qobject_cast<QLabel*>(w)) {
                // The review repeats the user's own name and paths.
                if (!label->objectName().startsWith(QStringLiteral("wizardReview"))) {
                    texts << label->text();
                }
            }
            if (auto* button = qobject_cast<QAbstractButton*>(w)) {
                texts << button->text();
                // A button needs either an accessible name or visible text.
                EXPECT_FALSE(button->accessibleName().isEmpty() && button->text().isEmpty()) << where;
            }
            if (auto* edit = qobject_cast<QLineEdit*>(w)) {
                texts << edit->placeholderText();
                // Line edits and combo boxes need an accessible name, since a placeholder alone
                // does not name them.
                EXPECT_FALSE(edit->accessibleName().isEmpty()) << where;
            }
            if (auto* box = qobject_cast<QComboBox*>(w)) {
                EXPECT_FALSE(box->accessibleName().isEmpty()) << where;
                for (int i = 0; i < box->count(); ++i) {
                    texts << box->itemText(i);
                }
            }
            for (const QString& t : texts) {
                EXPECT_FALSE(has_hangul(t)) << where << ": " << t.toStdString();
            }
        }
        // Stops on the review step so the profile is not saved.
        if (step == JobWizardDialog::STEP_COUNT - 1) {
            break;
        }
        // Only the first three steps need typed input; later steps accept their defaults with
        // Enter.
        if (step < static_cast<int>(inputs.size())) {
            type(wizard, inputs[static_cast<std::size_t>(step)]);
        }
        key(wizard, Qt::Key_Return);
    }
    EXPECT_EQ(wizard->windowTitle(), q(i18n::t("wizard.title")));
    // On the last step the Next button reads as Save.
    EXPECT_EQ(wizard->findChild<QPushButton*>(QStringLiteral("wizardNext"))->text(), q(i18n::t("wizard.save")));

    switch_language("ko");
    // The change reaches open windows through the event loop.
    EXPECT_TRUE(test::eventually([&] { return wizard->windowTitle() == QStringLiteral("새 동기화 작업 만들기"); }));
    // The step title follows the switch too, not only the window title.
    EXPECT_EQ(wizard->findChild<QLabel*>(QStringLiteral("wizardStepTitle"))->text(), QStringLiteral("확인 및 저장"));
    EXPECT_EQ(wizard->findChild<QPushButton*>(QStringLiteral("wizardNext"))->text(), QStringLiteral("💾 저장"));
    // Review rows built from data are relabelled in place as well.
    EXPECT_EQ(review(wizard, "wizardReview_profile_targets_short"), QStringLiteral("1개"));
}

}  // namespace
}  // namespace tw::gui
