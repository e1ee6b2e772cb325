// The preview dialog over a real container and real folders: what a run
// would do, counted and listed by kind, before anything moves; and the plan
// model under it, at the size of a large tree.
#include "gui/dialogs/preview_dialog.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "eventually.h"
#include "gui/bridge/prompter.h"
#include "gui/i18n/language.h"
#include "gui/main_window.h"
#include "gui/models/plan_model.h"
#include "gui/pages/sync_page.h"
#include "scoped_env.h"
#include "services/app.h"
#include "temp_dir.h"
#include "utils/event_bus.h"
#include "utils/i18n.h"
#include "utils/path_utils.h"
#include "quiet_app.h"

namespace tw::gui {
namespace {

namespace fs = std::filesystem;
using Filter = PlanModel::Filter;

QString tr_key(std::string_view key) { return QString::fromStdString(i18n::t(key)); }

void set_mtime(const fs::path& p, int seconds_later) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds_later));
}

// The top-level widget of type T named `name`, or null.
template <typename T>
T* top_level(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* t = qobject_cast<T*>(w); t && t->objectName() == name && t->isVisible()) {
            return t;
        }
    }
    return nullptr;
}

// A server on 127.0.0.1 that accepts connections and never says a word,
// until it hangs up on all of them.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "no listening socket";
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { hang_up(); }
    int port() const { return port_; }
    // Accepts what is waiting; the number of connections held.
    std::size_t accept_waiting() {
        for (int c; fd_ >= 0 && (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            held_.push_back(c);
        }
        return held_.size();
    }
    // Closes every connection and stops listening: new ones are refused.
    void hang_up() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        for (int c : held_) {
            ::close(c);
        }
        held_.clear();
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> held_;
};

class PreviewDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        EventBus::reset();
        i18n::set_language("ko");
        app_ = std::make_unique<App>(test::quiet_app_options());
    }
    void TearDown() override {
        window_.reset();
        // Workers of closed dialogs finish before the container goes.
        PreviewDialog::worker_pool().waitForDone();
        QCoreApplication::processEvents();
        app_->shutdown();
        app_.reset();
        switch_language("ko");
        EventBus::reset();
    }

    // A two-way profile over two folders that agreed once, then drifted:
    // one new file and one changed on the source (100 and 250 bytes), one
    // deleted from the source, and one changed on both sides.
    SyncProfile drifted_tree() {
        const fs::path src = dir_.path() / "src";
        const fs::path dst = dir_.path() / "dst";
        fs::create_directories(src);
        for (const char* name : {"same.txt", "changed.txt", "gone.txt", "both.txt"}) {
            test::write_text(src / name, "first");
        }
        SyncProfile p;
        p.name = "drift";
        p.sync_mode = SyncMode::TWO_WAY;
        p.source.path = src.string();
        SyncEndpoint target;
        target.path = dst.string();
        p.targets.push_back(target);
        app_->config_store().save_profile(p);
        const auto first = app_->run_sync_for_profile(p, true);
        EXPECT_TRUE(first && first->overall_status() == "success");

        test::write_text(src / "new.txt", std::string(100, 'n'));
        test::write_text(src / "changed.txt", std::string(250, 'c'));
        set_mtime(src / "changed.txt", 10);
        fs::remove(src / "gone.txt");
        test::write_text(src / "both.txt", "source side");
        set_mtime(src / "both.txt", 10);
        test::write_text(dst / "both.txt", "target side, longer");
        set_mtime(dst / "both.txt", 20);
        return p;
    }

    std::unique_ptr<App> app_;
    std::unique_ptr<MainWindow> window_;
    test::TempDir dir_;
    test::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
};

// Opened from the sync page's preview button: the counts of every kind, the
// tabs that filter one list, the bytes a run would move, and a conflict's
// choice kept on the previewed action.
TEST_F(PreviewDialogTest, CountsAndListsEveryKindOfARealTree) {
    const SyncProfile profile = drifted_tree();
    window_ = std::make_unique<MainWindow>(*app_);
    window_->show();
    auto* page = static_cast<SyncPage*>(window_->page(QStringLiteral("sync")));
    auto* button = page->findChild<QPushButton*>(QStringLiteral("previewButton"));
    ASSERT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);

    QPointer<PreviewDialog> dialog;
    ASSERT_TRUE(test::eventually([&] { return (dialog = top_level<PreviewDialog>(QStringLiteral("previewDialog"))); }));
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->windowTitle(), tr_key("preview.title").replace(QStringLiteral("{profile}"), QStringLiteral("drift")));
    ASSERT_TRUE(test::eventually([&] { return !dialog->is_analysing(); }));
    ASSERT_FALSE(dialog->has_failed()) << dialog->findChild<QLabel*>(QStringLiteral("previewDetail"))->toolTip().toStdString();

    auto label = [&](const char* name) { return dialog->findChild<QLabel*>(QLatin1String(name))->text(); };
    EXPECT_EQ(label("previewSummary"), QStringLiteral("변경사항 4개 감지"));
    EXPECT_EQ(label("previewDetail"), QStringLiteral("신규 1 | 수정 1 | 삭제 1 | 충돌 1"));
    EXPECT_EQ(label("previewExpected"), QStringLiteral("예상 전송량: ") + QString::fromStdString(format_size(350)));

    struct Tab {
        const char* name;
        QString caption;
        QStringList paths;
    };
    const Tab tabs[] = {
        {"all", QStringLiteral("전체 (4)"), {"both.txt", "changed.txt", "gone.txt", "new.txt"}},
        {"copy", QStringLiteral("신규 (1)"), {"new.txt"}},
        {"update", QStringLiteral("수정 (1)"), {"changed.txt"}},
        {"delete", QStringLiteral("삭제 (1)"), {"gone.txt"}},
        {"conflict", QStringLiteral("충돌 (1)"), {"both.txt"}},
    };
    auto* view = dialog->findChild<QTableView*>(QStringLiteral("previewList"));
    for (const Tab& tab : tabs) {
        SCOPED_TRACE(tab.name);
        auto* tab_button = dialog->findChild<QPushButton*>(QStringLiteral("previewTab_") + QLatin1String(tab.name));
        ASSERT_NE(tab_button, nullptr);
        EXPECT_EQ(tab_button->text(), tab.caption);
        EXPECT_EQ(tab_button->accessibleName(), tab.caption);
        QTest::mouseClick(tab_button, Qt::LeftButton);
        EXPECT_TRUE(tab_button->isChecked());
        QStringList shown;
        for (int row = 0; row < view->model()->rowCount(); ++row) {
            shown << view->model()->index(row, PlanModel::PATH).data().toString();
        }
        shown.sort();
        EXPECT_EQ(shown, tab.paths);
    }

    // The conflict tab is showing: its one row takes a choice.
    QAbstractItemModel* model = view->model();
    const QModelIndex choice = model->index(0, PlanModel::RESOLUTION);
    EXPECT_TRUE(model->flags(choice) & Qt::ItemIsEditable);
    EXPECT_EQ(choice.data().toString(), tr_key("preview.resolution.policy"));
    EXPECT_FALSE(model->setData(choice, QStringLiteral("whoever")));
    EXPECT_TRUE(model->setData(choice, QStringLiteral("target_wins")));
    EXPECT_EQ(choice.data().toString(), tr_key("preview.resolution.target_wins"));
    // In the list: the choice's box, answered with the keyboard.
    view->setCurrentIndex(choice);
    view->setFocus();
    QTest::keyClick(view, Qt::Key_F2);
    auto* box = view->findChild<QComboBox*>(QStringLiteral("resolutionBox"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->currentData().toString(), QStringLiteral("target_wins"));
    box->setCurrentIndex(box->findData(QStringLiteral("skip")));
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(test::eventually([&] { return choice.data().toString() == tr_key("preview.resolution.skip"); }));

    // Every widget is named for tests and for a screen reader.
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        EXPECT_FALSE(b->objectName().isEmpty());
        EXPECT_EQ(b->accessibleName(), b->text()) << b->objectName().toStdString();
    }

    // In English, live, with the counts kept.
    switch_language("en");
    EXPECT_TRUE(test::eventually([&] { return label("previewSummary") == QStringLiteral("4 changes found"); }));
    EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("previewTab_delete"))->text(), QStringLiteral("Deleted (1)"));

    // Nothing moved.
    EXPECT_FALSE(fs::exists(dir_.path() / "dst" / "new.txt"));
    EXPECT_TRUE(fs::exists(dir_.path() / "dst" / "gone.txt"));
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(test::eventually([&] { return dialog.isNull(); }));
}

// No changes, and a source that is not there: an empty list that says so,
// and a failure that reads as one.
TEST_F(PreviewDialogTest, NothingToDoAndFailureReadAsSuch) {
    SyncProfile p;
    p.name = "quiet";
    p.source.path = (dir_.path() / "quiet").string();
    fs::create_directories(p.source.path);
    SyncEndpoint target;
    target.path = (dir_.path() / "quiet-copy").string();
    p.targets.push_back(target);

    PreviewDialog quiet(nullptr, p, *app_);
    ASSERT_TRUE(test::eventually([&] { return !quiet.is_analysing(); }));
    EXPECT_FALSE(quiet.has_failed());
    EXPECT_EQ(quiet.findChild<QLabel*>(QStringLiteral("previewSummary"))->text(), QStringLiteral("변경사항 0개 감지"));
    EXPECT_EQ(quiet.findChild<QPushButton*>(QStringLiteral("previewTab_all"))->text(), QStringLiteral("전체 (0)"));
    EXPECT_FALSE(quiet.findChild<QLabel*>(QStringLiteral("previewEmpty"))->isHidden());
    EXPECT_TRUE(quiet.findChild<QTableView*>(QStringLiteral("previewList"))->isHidden());

    p.source.path = (dir_.path() / "nowhere").string();
    PreviewDialog missing(nullptr, p, *app_);
    ASSERT_TRUE(test::eventually([&] { return !missing.is_analysing(); }));
    EXPECT_TRUE(missing.has_failed());
    EXPECT_EQ(missing.findChild<QLabel*>(QStringLiteral("previewSummary"))->text(), tr_key("preview.failed"));
    const QString detail = missing.findChild<QLabel*>(QStringLiteral("previewDetail"))->text();
    EXPECT_TRUE(detail.startsWith(QStringLiteral("소스 경로에 접근할 수 없습니다"))) << detail.toStdString();
    EXPECT_LE(detail.size(), 60);
    // A failure shows no count: the tabs keep their plain labels.
    EXPECT_EQ(missing.findChild<QPushButton*>(QStringLiteral("previewTab_delete"))->text(), QStringLiteral("삭제"));
    EXPECT_TRUE(missing.findChild<QLabel*>(QStringLiteral("previewExpected"))->text().isEmpty());
}

// A target server that accepts and then says nothing holds the analysis
// until the test lets it go. A dialog closed meanwhile drops the result
// that comes later; one left open shows it.
TEST_F(PreviewDialogTest, ClosingDuringTheAnalysisDropsTheResult) {
    SilentServer silent;
    SyncProfile p;
    p.name = "slow";
    p.source.path = (dir_.path() / "slow").string();
    fs::create_directories(p.source.path);
    test::write_text(fs::path(p.source.path) / "a.txt", "a");
    SyncEndpoint target;
    target.type = EndpointType::FTP;
    target.path = "/";
    target.cloud_config = {{"host", "127.0.0.1"}, {"port", silent.port()}, {"username", "u"}, {"password", "p"}};
    p.targets.push_back(target);

    auto* closed = PreviewDialog::open_for(nullptr, p, *app_);
    QPointer<PreviewDialog> closed_guard(closed);
    auto* kept = new PreviewDialog(nullptr, p, *app_);
    int closed_results = 0;
    QObject::connect(closed, &PreviewDialog::analysis_done, [&] { ++closed_results; });
    ASSERT_TRUE(test::eventually([&] { return silent.accept_waiting() >= 2; }));
    EXPECT_TRUE(closed->is_analysing());
    EXPECT_EQ(closed->findChild<QLabel*>(QStringLiteral("previewSummary"))->text(), tr_key("preview.analyzing"));
    closed->close();
    ASSERT_TRUE(test::eventually([&] { return closed_guard.isNull(); }));

    // Now the server hangs up on both: each analysis fails.
    silent.hang_up();
    ASSERT_TRUE(test::eventually([&] { return !kept->is_analysing(); }));
    EXPECT_TRUE(kept->has_failed());
    EXPECT_EQ(kept->findChild<QLabel*>(QStringLiteral("previewSummary"))->text(), tr_key("preview.failed"));
    PreviewDialog::worker_pool().waitForDone();
    QCoreApplication::processEvents();
    // The window answered at once while both analyses were held: the
    // closed dialog went before its result came, and nothing of it is left.
    EXPECT_EQ(closed_results, 0);
    EXPECT_EQ(top_level<PreviewDialog>(QStringLiteral("previewDialog")), nullptr);
    delete kept;
}

// The bulk-delete question lists what would be deleted, over the question,
// which keeps waiting for its own answer.
TEST_F(PreviewDialogTest, TheBulkDeleteQuestionShowsTheListAndStillAsks) {
    const SyncProfile profile = drifted_tree();
    Prompter prompter(app_.get());
    prompter.set_subject(profile.id);

    for (const bool answer : {false, true}) {
        SCOPED_TRACE(answer);
        QStringList listed;
        bool box_stayed = false;
        QTimer driver;
        driver.setInterval(10);
        int step = 0;
        QPointer<PreviewDialog> preview;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            auto* box = top_level<QMessageBox>(QStringLiteral("bulkDeleteQuestion"));
            if (box == nullptr) {
                return;
            }
            if (step == 0) {
                auto* list = box->findChild<QPushButton*>(QStringLiteral("bulkDeleteShowList"));
                ASSERT_NE(list, nullptr);
                EXPECT_EQ(list->text(), QStringLiteral("목록 보기"));
                list->click();
                step = 1;
            } else if (step == 1) {
                preview = box->findChild<PreviewDialog*>(QStringLiteral("previewDialog"));
                if (preview && !preview->is_analysing()) {
                    for (int row = 0; row < preview->model().rowCount(); ++row) {
                        listed << preview->model().index(row, PlanModel::PATH).data().toString();
                    }
                    preview->close();
                    step = 2;
                }
            } else if (step == 2 && preview.isNull()) {
                box_stayed = box->isVisible();
                box->button(answer ? QMessageBox::Yes : QMessageBox::No)->click();
                step = 3;
            }
        });
        driver.start();
        const bool yes = prompter.allow_bulk_delete(nullptr, QStringLiteral("drift"), 1, QStringLiteral("limit"));
        driver.stop();
        EXPECT_EQ(step, 3);
        EXPECT_TRUE(box_stayed);
        // The list opens on what would be deleted.
        EXPECT_EQ(listed, QStringList{QStringLiteral("gone.txt")});
        EXPECT_EQ(yes, answer);
    }
}

// From a run started in the window: the question the run asks about its
// deletions lists that profile's deletions, and a no still holds them back.
TEST_F(PreviewDialogTest, ARunsBulkDeleteQuestionListsItsOwnDeletions) {
    SyncProfile p;
    p.name = "mirror";
    p.sync_mode = SyncMode::MIRROR;
    p.source.path = (dir_.path() / "m-src").string();
    SyncEndpoint target;
    target.path = (dir_.path() / "m-dst").string();
    p.targets.push_back(target);
    test::write_text(fs::path(p.source.path) / "keep.txt", "k");
    // More than ten files in all, or the share of deletions is not judged.
    for (int i = 0; i < 12; ++i) {
        test::write_text(fs::path(target.path) / fmt::format("old{:02}.txt", i), "old");
    }
    app_->config_store().save_profile(p);
    window_ = std::make_unique<MainWindow>(*app_);
    window_->show();
    auto* page = static_cast<SyncPage*>(window_->page(QStringLiteral("sync")));

    QStringList listed;
    int step = 0;
    QPointer<PreviewDialog> preview;
    QTimer driver;
    driver.setInterval(10);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* box = top_level<QMessageBox>(QStringLiteral("bulkDeleteQuestion"));
        if (box == nullptr) {
            return;
        }
        auto* list = box->findChild<QPushButton*>(QStringLiteral("bulkDeleteShowList"));
        if (step == 0 && list == nullptr) {
            box->button(QMessageBox::No)->click();  // no list offered: fail below, don't hang
            step = -1;
        } else if (step == 0) {
            list->click();
            step = 1;
        } else if (step == 1 && (preview = box->findChild<PreviewDialog*>(QStringLiteral("previewDialog"))) &&
                   !preview->is_analysing()) {
            for (int row = 0; row < preview->model().rowCount(); ++row) {
                listed << preview->model().index(row, PlanModel::PATH).data().toString();
            }
            preview->close();
            box->button(QMessageBox::No)->click();
            step = 2;
        }
    });
    driver.start();
    QSignalSpy finished(page, &SyncPage::run_finished);
    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("startButton")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 30000));
    driver.stop();
    EXPECT_EQ(step, 2);
    EXPECT_EQ(listed.size(), 12);
    EXPECT_TRUE(listed.contains(QStringLiteral("old00.txt")));
    // The answer was no: every old file is still there.
    EXPECT_TRUE(fs::exists(fs::path(target.path) / "old11.txt"));
    EXPECT_TRUE(fs::exists(fs::path(target.path) / "keep.txt"));
}

// 100,000 planned actions: a model a view can show at once, whose filters
// are row numbers over the one plan.
TEST(PreviewPlanModel, AHundredThousandActionsPassTheModelTester) {
    constexpr int N = 100'000;
    std::vector<SyncAction> actions(N);
    const ActionType kinds[] = {ActionType::COPY, ActionType::UPDATE, ActionType::DELETE, ActionType::CONFLICT,
                                ActionType::MKDIR};
    for (int i = 0; i < N; ++i) {
        SyncAction& a = actions[static_cast<std::size_t>(i)];
        a.action_type = kinds[i % 5];
        const std::string rel = fmt::format("d{}/f{}.bin", i / 100, i);
        FileInfo f("/src/" + rel, rel, i);
        if (a.action_type == ActionType::DELETE) {
            a.target_file = f;
        } else {
            a.source_file = f;
        }
    }
    PlanModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.set_actions(std::move(actions));
    EXPECT_EQ(model.rowCount(), N);
    for (Filter f : {Filter::COPY, Filter::UPDATE, Filter::DELETE, Filter::CONFLICT}) {
        EXPECT_EQ(model.count(f), N / 5);
    }
    EXPECT_EQ(model.count(Filter::ALL), N);  // new folders included

    // Copies and updates move their source bytes: i % 5 == 0 or 1.
    std::int64_t bytes = 0;
    for (int i = 0; i < N; ++i) {
        bytes += i % 5 <= 1 ? i : 0;
    }
    EXPECT_EQ(model.expected_bytes(), bytes);

    model.set_filter(Filter::DELETE);
    ASSERT_EQ(model.rowCount(), N / 5);
    EXPECT_EQ(model.index(0, PlanModel::PATH).data().toString(), QStringLiteral("d0/f2.bin"));
    EXPECT_EQ(model.index(N / 5 - 1, PlanModel::PATH).data().toString(), QStringLiteral("d999/f99997.bin"));
    EXPECT_EQ(model.index(1, PlanModel::KIND).data().toString(), QStringLiteral("✕ 삭제"));
    EXPECT_EQ(model.index(1, PlanModel::PATH).data(PlanModel::PlanIndexRole).toInt(), 7);
    EXPECT_FALSE(model.flags(model.index(1, PlanModel::RESOLUTION)) & Qt::ItemIsEditable);
    EXPECT_FALSE(model.setData(model.index(1, PlanModel::RESOLUTION), QStringLiteral("skip")));

    // A choice made under one filter is the plan's, seen under another.
    model.set_filter(Filter::CONFLICT);
    ASSERT_TRUE(model.setData(model.index(2, PlanModel::RESOLUTION), QStringLiteral("skip")));
    model.set_filter(Filter::ALL);
    const QModelIndex same = model.index(13, PlanModel::RESOLUTION);
    EXPECT_EQ(same.data(Qt::EditRole).toString(), QStringLiteral("skip"));
    EXPECT_EQ(model.index(14, PlanModel::KIND).data().toString().left(1), QStringLiteral("?"));

    // A view over all of it scrolls to the end without measuring each row.
    QTableView view;
    view.setModel(&model);
    view.resize(700, 400);
    view.show();
    view.scrollToBottom();
    EXPECT_EQ(view.rowAt(view.viewport()->height() - 1) >= N - 30, true);
}

}  // namespace
}  // namespace tw::gui
