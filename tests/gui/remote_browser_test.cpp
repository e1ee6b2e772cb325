// The remote folder picker against real servers on 127.0.0.1: an OpenSSH
// sshd (host-key trust, listing, new folders, choosing) and pyftpdlib over
// explicit TLS.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "eventually.h"
#include "ftp_test_server.h"
#include "gui/dialogs/remote_browser_dialog.h"
#include "gui/i18n/language.h"
#include "gui/models/remote_folder_model.h"
#include "platform/platform.h"
#include "sshd_harness.h"
#include "temp_dir.h"
#include "transport/ssh/ssh_session.h"

namespace tw::gui {
namespace {

namespace fs = std::filesystem;
using State = RemoteBrowserDialog::State;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so
// `host_stored` reads false before any known-hosts file exists.
std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What `ssh-keygen -lf` prints as the key's fingerprint.
std::string openssh_fingerprint(const fs::path& public_key) {
    // `ssh-keygen -lf` prints the key size first and the fingerprint second, so the second
    // whitespace-separated field is taken. A non-zero exit is only recorded (EXPECT), and whatever
    // was parsed is still returned.
    std::string out;
    EXPECT_EQ(test::run_program({"ssh-keygen", "-lf", public_key.string()}, &out), 0);
    std::istringstream fields(out);
    std::string bits, fingerprint;
    fields >> bits >> fingerprint;
    return fingerprint;
}

// Looks a widget up by object name. EXPECT is used because ASSERT cannot be used in a function
// that returns a value; the failure message carries the missing name.
template <typename T>
T* child(QWidget* parent, const char* name) {
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Names in row order, so equality checks in the tests also check the model's ordering (folders
// before files).
std::vector<QString> names(const RemoteFolderModel& model) {
    std::vector<QString> out;
    for (int row = 0; row < model.rowCount(); ++row) {
        out.push_back(model.data(model.index(row), RemoteFolderModel::NameRole).toString());
    }
    return out;
}

// READY and FAILED both end a listing. This returns false only when `eventually` gives up; callers
// then check which of the two states was reached.
bool settled(const RemoteBrowserDialog& d) {
    return test::eventually([&] { return d.state() == State::READY || d.state() == State::FAILED; });
}

// Records the questions and answers them with `answer`.
struct RecordingPrompter {
    // Read at the moment of each question, so changing it between connections changes later
    // answers.
    bool answer = true;
    std::vector<HostKeyQuestion> asked;
    HostKeyPrompter prompter() {
        // Captures `this`, so the recorder must outlive any dialog holding the returned prompter.
        return [this](QWidget*, const HostKeyQuestion& q) {
            asked.push_back(q);
            return answer;
        };
    }
};

// One sshd serves the whole suite. `SetUp` removes that port's stored host key, so each test
// starts with an unknown host even though earlier tests may have accepted it.
class RemoteBrowserSsh : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test::SshServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override { test::forget_known_host(server_->port()); }

    static fs::path known_hosts() { return fs::path(known_hosts_path()); }
    // Looks for the `[host]:port` form that non-default ports take in OpenSSH known_hosts lines.
    // The trailing space keeps port 22 from matching a stored 2222.
    static bool host_stored() {
        return slurp(known_hosts()).find("[127.0.0.1]:" + std::to_string(server_->port()) + " ") != std::string::npos;
    }
    // The fingerprint of the server's own ed25519 host key, read from the harness's folder, to
    // compare with what the dialog shows.
    static std::string server_fingerprint() {
        return openssh_fingerprint(server_->dir() / "ssh_host_ed25519_key.pub");
    }

    // Static so that one server lives from `SetUpTestSuite` to `TearDownTestSuite`.
    static std::unique_ptr<test::SshServer> server_;
};
std::unique_ptr<test::SshServer> RemoteBrowserSsh::server_;

TEST_F(RemoteBrowserSsh, ListsEntersGoesUpMakesAFolderAndChooses) {
    test::TempDir tree;
    fs::create_directories(tree.path() / "b");
    fs::create_directories(tree.path() / "A" / "inner");
    test::write_text(tree.path() / "z.txt", "z");
    test::write_text(tree.path() / "a.txt", "a");
    const QString root = QString::fromStdString(tree.str());

    RecordingPrompter prompter;
    auto d = RemoteBrowserDialog::for_ssh(nullptr, server_->connection(), root, prompter.prompter());
    // Warning mode reports model inconsistencies through every reset made while listing, without
    // aborting the test.
    QAbstractItemModelTester tester(d->model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    d->show();
    ASSERT_TRUE(settled(*d));
    ASSERT_EQ(d->state(), State::READY) << d->message().toStdString();
    EXPECT_EQ(d->current_path(), root);
    // Folders come first, then files, so "A" and "b" precede both text files.
    EXPECT_EQ(names(*d->model()), (std::vector<QString>{"A", "b", "a.txt", "z.txt"}));
    EXPECT_EQ(d->model()->folder_count(), 2);

    // Enter on a folder goes into it and leaves the dialog open.
    auto* list = child<QListView>(d.get(), "browserList");
    // Row 0 is folder "A".
    list->setCurrentIndex(d->model()->index(0));
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(settled(*d));
    EXPECT_TRUE(d->isVisible());
    // The child path is the parent joined with "/".
    EXPECT_EQ(d->current_path(), root + "/A");
    EXPECT_EQ(names(*d->model()), std::vector<QString>{"inner"});
    EXPECT_EQ(child<QLabel>(d.get(), "browserPath")->text(), root + "/A");

    QTest::mouseClick(child<QPushButton>(d.get(), "browserParent"), Qt::LeftButton);
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->current_path(), root);

    // Names the server must never see; nothing is made for any of them.
    QTest::mouseClick(child<QPushButton>(d.get(), "browserNewFolder"), Qt::LeftButton);
    auto* name = child<QLineEdit>(d.get(), "browserFolderName");
    auto* message = child<QLabel>(d.get(), "browserFolderMessage");
    // Empty, blank, containing a separator, "..", containing "..", and containing a backslash.
    // Each must show a message and keep the dialog open.
    for (const char* bad : {"", "   ", "x/y", "..", "a..b", "back\\slash"}) {
        name->setText(QString::fromUtf8(bad));
        QTest::keyClick(name, Qt::Key_Return);
        EXPECT_FALSE(message->text().isEmpty()) << bad;
        EXPECT_TRUE(d->isVisible()) << bad;
    }
    // Still only b, A, a.txt and z.txt, so no rejected name reached the disk.
    EXPECT_EQ(std::distance(fs::directory_iterator(tree.path()), fs::directory_iterator()), 4);

    // Enter in the name field makes the folder; it does not choose.
    name->setText("made here");
    QTest::keyClick(name, Qt::Key_Return);
    // The folder appears on disk first. The model shows it only after the relisting that follows,
    // so the two waits are separate.
    ASSERT_TRUE(test::eventually([&] { return fs::is_directory(tree.path() / "made here"); }));
    ASSERT_TRUE(test::eventually([&] { return d->model()->folder_row("made here") >= 0; }));
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(d->selected_path().has_value());
    // The new folder becomes the list's current row.
    EXPECT_EQ(list->currentIndex().row(), d->model()->folder_row("made here"));

    // Making it again fails and says so.
    QTest::mouseClick(child<QPushButton>(d.get(), "browserNewFolder"), Qt::LeftButton);
    name->setText("made here");
    QTest::mouseClick(child<QPushButton>(d.get(), "browserCreate"), Qt::LeftButton);
    // Matches the Korean failure wording, so this step depends on the dialog's texts being Korean
    // here.
    ASSERT_TRUE(test::eventually([&] { return message->text().contains(QStringLiteral("실패")); }))
        << message->text().toStdString();

    // The current folder is the root again after going up, so choosing selects the root.
    QTest::mouseClick(child<QPushButton>(d.get(), "browserChoose"), Qt::LeftButton);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    ASSERT_TRUE(d->selected_path().has_value());
    EXPECT_EQ(*d->selected_path(), root);
    // Only the first connection asked. Once accepted, the key is stored and the later listings,
    // entering and making of folders ask nothing.
    EXPECT_EQ(prompter.asked.size(), 1u);
}

TEST_F(RemoteBrowserSsh, ANewHostKeyIsStoredOnlyWhenAccepted) {
    const std::string fingerprint = server_fingerprint();
    // Confirms the fingerprint parse before it is compared with the questions.
    ASSERT_TRUE(fingerprint.starts_with("SHA256:"));

    RecordingPrompter refuse;
    refuse.answer = false;
    {
        auto d = RemoteBrowserDialog::for_ssh(nullptr, server_->connection(), "/", refuse.prompter());
        ASSERT_TRUE(settled(*d));
        EXPECT_EQ(d->state(), State::FAILED);
        EXPECT_FALSE(d->connected());
        EXPECT_EQ(d->model()->rowCount(), 0);
        // The choose button stays disabled while there is no listing.
        EXPECT_FALSE(child<QPushButton>(d.get(), "browserChoose")->isEnabled());
        // Choosing is impossible without a listing, even by Enter.
        d->accept();
        EXPECT_FALSE(d->selected_path().has_value());
    }
    ASSERT_EQ(refuse.asked.size(), 1u);
    EXPECT_EQ(refuse.asked[0].fingerprint.toStdString(), fingerprint);
    EXPECT_EQ(refuse.asked[0].key_type, QStringLiteral("ssh-ed25519"));
    // The host is given in known_hosts form, with brackets and the port.
    EXPECT_EQ(refuse.asked[0].host.toStdString(), "[127.0.0.1]:" + std::to_string(server_->port()));
    EXPECT_FALSE(host_stored());

    // Trying again asks again; accepted, the key is stored and listed.
    {
        // The prompter still refuses, so this dialog asks a second time and fails.
        auto d = RemoteBrowserDialog::for_ssh(nullptr, server_->connection(), "/", refuse.prompter());
        ASSERT_TRUE(settled(*d));
        ASSERT_EQ(d->state(), State::FAILED);
        // Flipped before Refresh, so the reconnect that Refresh starts gets a yes on the third
        // question.
        refuse.answer = true;
        QTest::mouseClick(child<QPushButton>(d.get(), "browserRefresh"), Qt::LeftButton);
        ASSERT_TRUE(test::eventually([&] { return d->state() == State::READY; })) << d->message().toStdString();
        EXPECT_GT(d->model()->rowCount(), 0);
    }
    // Three questions: the first dialog, the second dialog's first connection, and its Refresh.
    EXPECT_EQ(refuse.asked.size(), 3u);
    EXPECT_NE(slurp(known_hosts()).find(server_->known_hosts_line()), std::string::npos);

    RecordingPrompter again;
    // A fresh recorder proves that the stored key now satisfies the connection without any
    // question.
    auto d = RemoteBrowserDialog::for_ssh(nullptr, server_->connection(), "/", again.prompter());
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->state(), State::READY);
    EXPECT_TRUE(again.asked.empty());
}

// The window's own question: the fingerprint is in the box, and Enter (the
// default answer) trusts nothing.
TEST_F(RemoteBrowserSsh, TheHostKeyQuestionDefaultsToNo) {
    QString asked;
    // The built-in question is modal and blocks the dialog's connection code, so a 10 ms timer
    // polls the top-level widgets to find and answer it.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box != nullptr && box->objectName() == QStringLiteral("hostKeyQuestion") && box->isVisible()) {
                asked = box->text();
                // Return triggers the box's default button. The test passes only if that default
                // refuses the key.
                QTest::keyClick(box, Qt::Key_Return);
                answer.stop();
            }
        }
    });
    // Started before the dialog is made, so the timer is already running when the question opens.
    answer.start(10);
    // No prompter is passed, so the dialog falls back to its own `hostKeyQuestion` box.
    auto d = RemoteBrowserDialog::for_ssh(nullptr, server_->connection(), "/");
    d->show();
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->state(), State::FAILED);
    EXPECT_NE(asked.toStdString().find(server_fingerprint()), std::string::npos) << asked.toStdString();
    EXPECT_FALSE(host_stored());
}

TEST_F(RemoteBrowserSsh, AChangedHostKeyIsRefusedShowingBothFingerprints) {
    test::TempDir keys;
    const fs::path other = keys.path() / "other";
    // `-N ""` gives the key no passphrase and `-q` silences the tool. The result is a second
    // ed25519 key that differs from the server's.
    ASSERT_EQ(test::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other.string()}), 0);
    std::istringstream pub(slurp(other.string() + ".pub"));
    std::string type, blob;
    // A .pub line starts with the key type and the base64 key, the two fields a known_hosts entry
    // needs.
    pub >> type >> blob;
    fs::create_directories(platform::app_data_dir());
    std::ofstream(known_hosts(), std::ios::app)
        << "[127.0.0.1]:" << server_->port() << " " << type << " " << blob << "\n";
    // Snapshot to prove later that a refused changed key leaves the file exactly as it was.
    const std::string before = slurp(known_hosts());

    RecordingPrompter prompter;
    auto d = RemoteBrowserDialog::for_ssh(nullptr, server_->connection(), "/", prompter.prompter());
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->state(), State::FAILED);
    EXPECT_FALSE(d->connected());
    // A mismatch with a stored key is refused outright; the user is never asked.
    EXPECT_TRUE(prompter.asked.empty());
    const std::string shown = d->message().toStdString();
    EXPECT_NE(shown.find(openssh_fingerprint(other.string() + ".pub")), std::string::npos) << shown;
    EXPECT_NE(shown.find(server_fingerprint()), std::string::npos) << shown;
    EXPECT_EQ(slurp(known_hosts()), before);
}

TEST_F(RemoteBrowserSsh, ClosingWhileAListingHangsDropsItAndClosesTheConnection) {
    test::TempDir tree;
    fs::create_directories(tree.path() / "slow");
    RecordingPrompter prompter;
    auto d = RemoteBrowserDialog::for_ssh(nullptr, server_->connection(), QString::fromStdString(tree.str()),
                                          prompter.prompter());
    d->show();
    ASSERT_TRUE(settled(*d));
    ASSERT_EQ(d->state(), State::READY);

    // A server that stops answering: the next listing waits on it.
    const std::vector<pid_t> sessions = test::descendants_of(server_->pid());
    ASSERT_FALSE(sessions.empty());
    for (const pid_t pid : sessions) {
        ::kill(pid, SIGSTOP);
    }
    // `browse` only starts the listing, so the state is LISTING immediately even though no answer
    // can come.
    d->browse(QString::fromStdString(tree / "slow"));
    EXPECT_EQ(d->state(), State::LISTING);
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_FALSE(d->selected_path().has_value());
    // The dialog is destroyed while the server is still frozen. Only then are the processes
    // resumed, so they can see the connection closed by the client and exit.
    d.reset();
    for (const pid_t pid : sessions) {
        ::kill(pid, SIGCONT);
    }
    // The count reaching zero shows the client side closed its connection rather than leaving it
    // open.
    EXPECT_TRUE(QTest::qWaitFor([] { return server_->open_connections() == 0; }, 15000))
        << server_->open_connections() << " connection(s) left open";
}

TEST(RemoteBrowserFtp, ListsEntersAndChoosesOverTls) {
    // Makes the test CA trusted for this test, so the TLS certificate checks out.
    test::TrustTestCa trust;
    test::FtpTestServer server({.tls = true});
    server.make_dir("docs/2024");
    server.make_dir("Archive");
    test::write_text(server.root() / "readme.txt", "hi");

    // The spaces around the host must be trimmed; the title check below relies on that.
    const FtpBrowseConfig config{.host = " 127.0.0.1 ",
                                 .port = QString::number(server.port()),
                                 .username = QString::fromStdString(server.user()),
                                 .password = QString::fromStdString(server.password()),
                                 .tls = true};
    // An empty start path begins at "/".
    auto d = RemoteBrowserDialog::for_ftp(nullptr, config, QString());
    d->show();
    ASSERT_TRUE(settled(*d));
    ASSERT_EQ(d->state(), State::READY) << d->message().toStdString();
    EXPECT_EQ(d->current_path(), QStringLiteral("/"));
    EXPECT_EQ(names(*d->model()), (std::vector<QString>{"Archive", "docs", "readme.txt"}));
    EXPECT_TRUE(d->windowTitle().endsWith(QStringLiteral("127.0.0.1")));

    auto* list = child<QListView>(d.get(), "browserList");
    list->setCurrentIndex(d->model()->index(d->model()->folder_row("docs")));
    // Keypad Enter enters a folder just like Return does.
    QTest::keyClick(list, Qt::Key_Enter);
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->current_path(), QStringLiteral("/docs"));
    EXPECT_EQ(names(*d->model()), std::vector<QString>{"2024"});

    QTest::mouseClick(child<QPushButton>(d.get(), "browserChoose"), Qt::LeftButton);
    ASSERT_TRUE(d->selected_path().has_value());
    EXPECT_EQ(*d->selected_path(), QStringLiteral("/docs"));
}

TEST(RemoteBrowserFtp, AnUntrustedCertificateIsAFailureNotAListing) {
    // No `TrustTestCa` here, so the certificate does not verify and the connection must end
    // FAILED.
    test::FtpTestServer server({.tls = true, .untrusted_certificate = true});
    const FtpBrowseConfig config{.host = "127.0.0.1",
                                 .port = QString::number(server.port()),
                                 .username = QString::fromStdString(server.user()),
                                 .password = QString::fromStdString(server.password()),
                                 .tls = true};
    auto d = RemoteBrowserDialog::for_ftp(nullptr, config, "/");
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->state(), State::FAILED);
    EXPECT_FALSE(d->connected());
    EXPECT_FALSE(child<QPushButton>(d.get(), "browserChoose")->isEnabled());
    // The status line marks a failure with "✕".
    EXPECT_TRUE(child<QLabel>(d.get(), "browserStatus")->text().contains(QStringLiteral("✕")));
}

// Every control has a name for tests and one a screen reader announces
// (its caption where it shows one), in either language, switched live.
TEST(RemoteBrowserTexts, EveryControlIsNamedAndFollowsTheLanguage) {
    // Plain FTP, so no CA setup is needed just to reach READY.
    test::FtpTestServer server;
    const FtpBrowseConfig config{.host = "127.0.0.1",
                                 .port = QString::number(server.port()),
                                 .username = QString::fromStdString(server.user()),
                                 .password = QString::fromStdString(server.password()),
                                 .tls = false};
    auto d = RemoteBrowserDialog::for_ftp(nullptr, config, "/");
    d->show();
    ASSERT_TRUE(settled(*d));
    for (const char* lang : {"en", "ko"}) {
        switch_language(lang);
        SCOPED_TRACE(lang);
        // The language change reaches open widgets as posted events.
        auto* choose = child<QPushButton>(d.get(), "browserChoose");
        ASSERT_TRUE(test::eventually(
            [&] { return choose->text() == QStringLiteral("✓ ") + text("common.select_this_folder"); }));
        // The title uses the SSH browser text even for FTP.
        EXPECT_TRUE(d->windowTitle().startsWith(text("ssh.remote_browser")));
        EXPECT_EQ(child<QPushButton>(d.get(), "browserChoose")->text(),
                  QStringLiteral("✓ ") + text("common.select_this_folder"));
        EXPECT_EQ(child<QPushButton>(d.get(), "browserParent")->text(), text("ssh.parent"));
        // The status line was written in the other language when it connected.
        EXPECT_EQ(child<QLabel>(d.get(), "browserStatus")->text(), text("ssh.connected"));
        for (QWidget* w : d->findChildren<QWidget*>()) {
            // Only these three kinds count as controls; labels and containers are skipped.
            const bool control = qobject_cast<QPushButton*>(w) != nullptr || qobject_cast<QLineEdit*>(w) != nullptr ||
                                 qobject_cast<QListView*>(w) != nullptr;
            if (!control) {
                continue;
            }
            EXPECT_FALSE(w->objectName().isEmpty()) << w->metaObject()->className();
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
            auto* button = qobject_cast<QPushButton*>(w);
            // Single-character buttons show a glyph, not a caption, so their accessible name only
            // has to be non-empty.
            if (button != nullptr && button->text().size() > 1) {
                EXPECT_EQ(button->accessibleName(), button->text()) << w->objectName().toStdString();
            }
        }
    }
}

}  // namespace
}  // namespace tw::gui
