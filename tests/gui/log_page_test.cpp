/*
 * Tests the log page: run totals and the list of newest runs, the detail of one run, the profile
 * filter, the system log box with its level and search filters, export, clear, deleting a run
 * after a question, relabelling on a language switch, tab order and the layout of a long name.
 * Every test goes through the fixture. SetUp empties the shared history and profile list, builds
 * an App and a LogPage, hangs a fatal QAbstractItemModelTester on both table models and shows the
 * page. Helpers then write runs straight into ExecutionHistory, and tests call refresh() and read
 * widgets by object name. Log lines go through the logging facade and are awaited in the logger's
 * ring. Dialogs are replaced through the page's ask_yes_no and choose_export_path hooks, so
 * nothing modal blocks a test.
 */
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

#include "data/config_store.h"
#include "eventually.h"
#include "gui/i18n/language.h"
#include "gui/models/history_model.h"
#include "gui/models/run_detail_model.h"
#include "gui/pages/log_page.h"
#include "gui/theme/theme.h"
#include "gui/widgets/empty_state.h"
#include "services/app.h"
#include "temp_dir.h"
#include "utils/event_bus.h"
#include "utils/i18n.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw::gui {
namespace {

namespace fs = std::filesystem;

// Looks the key up in the built-in table of the given language, not the current one, so
// expectations hold whichever language is set; the first matching entry wins and an unknown key
// gives an empty QString.
QString catalogue(std::string_view lang, std::string_view key) {
    for (const i18n::Entry& e : i18n::builtin_table(lang)) {
        if (e.key == key) {
            // The entry's text is read as pointer plus size, so the conversion does not depend on
            // a terminating zero.
            return QString::fromUtf8(e.text.data(), static_cast<qsizetype>(e.text.size()));
        }
    }
    return QString();
}

// Short form for the many std::string to QString conversions in the expectations below.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Builds one row as ExecutionHistory::log_actions takes it; with no reason the error_message stays
// empty, which the detail test reads back as an empty reason cell through value_or("").
ActionRow action(std::string path, std::string kind, std::string status, int target, std::int64_t size,
                 std::optional<std::string> reason = std::nullopt) {
    ActionRow row;
    row.relative_path = std::move(path);
    row.action_type = std::move(kind);
    row.status = std::move(status);
    row.target_index = target;
    row.file_size = size;
    row.error_message = std::move(reason);
    return row;
}

// Initialised positionally in the tests, so the member order is part of the contract: {"x",
// "success", 4, 1, 100} means 4 files copied, 1 error and 100 bytes.
struct RunSpec {
    std::string name;
    std::string status = "success";
    std::int64_t copied = 0;
    std::int64_t errors = 0;
    std::int64_t bytes = 0;
    // "id-" + name when empty.
    std::string profile_id;
};

// The page over a fresh container, in Korean and the dark theme, shown on
// its own, with both of its models checked on every change. The data folder
// is shared by every test of the process, so the history and the profiles
// start emptied.
class LogPageTest : public ::testing::Test {
protected:
    // The bus is reset and the language and theme set before the page exists, so the page is built
    // in Korean and dark colours from its first paint.
    void SetUp() override {
        EventBus::reset();
        switch_language("ko");
        Theme::instance().set_mode(Mode::Dark);
        AppOptions options;
        options.install_crash_handler = false;
        app_ = std::make_unique<App>(options);
        // Every run of every profile, up to a limit far above what any test writes, is deleted:
        // the data folder outlives each test, so leftover runs would change totals and row orders.
        for (const auto& run : app_->exec_history().get_executions(std::nullopt, 1'000'000)) {
            app_->exec_history().delete_execution(run["execution_id"].get<std::string>());
        }
        // An empty profile list leaves the profile filter with only its "all profiles" item.
        app_->config_store().save_profiles({});
        page_ = std::make_unique<LogPage>(nullptr, *app_);
        // Each tester is parented to the model it checks, so it goes with that model; in Fatal
        // mode any later insert, reset or data change that breaks the model contract aborts the
        // test run.
        for (QTableView* view : {runs_view(), detail_view()}) {
            new QAbstractItemModelTester(view->model(), QAbstractItemModelTester::FailureReportingMode::Fatal,
                                         view->model());
        }
        // The width of 900 is also the bound the layout test checks the page's minimum width hint
        // against.
        page_->resize(900, 1400);
        page_->show();
        // Visibility and geometry checks in the tests only mean something once the window is
        // really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
    }
    // The page holds a reference to the App, so it is destroyed before the App shuts down; Korean
    // is restored because several tests switch to English.
    void TearDown() override {
        page_.reset();
        app_->shutdown();
        app_.reset();
        switch_language("ko");
        EventBus::reset();
    }

    // Searches every descendant of the page by object name and type; the result is null when none
    // matches.
    template <typename T>
    T* find(const char* name) const {
        return page_->findChild<T*>(QString::fromLatin1(name));
    }
    // The text of a label, used for the statistics and detail labels.
    QString value(const char* name) const { return find<QLabel>(name)->text(); }

    // Starts a run and, unless the status is "running", finishes it with the given tally; a
    // running run is left open. The profile id defaults from the name, so {"docs"} belongs to
    // profile "id-docs". Returns the execution id.
    std::string record(const RunSpec& run) {
        ExecutionHistory& history = app_->exec_history();
        const std::string id =
            history.start_execution(run.profile_id.empty() ? "id-" + run.name : run.profile_id, run.name);
        if (run.status != "running") {
            ExecutionTotals totals;
            totals.status = run.status;
            totals.files_copied = run.copied;
            totals.error_count = run.errors;
            totals.bytes_transferred = run.bytes;
            history.finish_execution(id, totals);
        }
        return id;
    }

    // Returns the last profile loaded back rather than the local copy, so the caller holds the id
    // the store keeps for it.
    SyncProfile save_profile(const std::string& name) {
        SyncProfile profile;
        profile.name = name;
        profile.source.path = (dir_.path() / "src").string();
        SyncEndpoint target;
        target.path = (dir_.path() / "dst").string();
        profile.targets.push_back(target);
        app_->config_store().save_profile(profile);
        return app_->config_store().load_profiles().back();
    }

    // The views are looked up on each call by their object names.
    QTableView* runs_view() const { return find<QTableView>("logRunList"); }
    QTableView* detail_view() const { return find<QTableView>("logRunDetail"); }
    QAbstractItemModel* runs() const { return runs_view()->model(); }
    QAbstractItemModel* detail() const { return detail_view()->model(); }

    // Execution ids in display order, read from column 0 through the model's id role.
    std::vector<std::string> row_ids() const {
        std::vector<std::string> ids;
        for (int row = 0; row < runs()->rowCount(); ++row) {
            ids.push_back(runs()->index(row, 0).data(HistoryModel::ExecutionIdRole).toString().toStdString());
        }
        return ids;
    }
    // -1 when the run is not listed, either filtered out or older than the list; run_cell on such
    // a run reads an invalid index and gives an empty string.
    int row_of(const std::string& id) const {
        const std::vector<std::string> ids = row_ids();
        const auto it = std::find(ids.begin(), ids.end(), id);
        return it == ids.end() ? -1 : static_cast<int>(it - ids.begin());
    }
    // One cell of the run's row as a string, in the display role unless another role is given.
    QString run_cell(const std::string& id, int column, int role = Qt::DisplayRole) const {
        return runs()->index(row_of(id), column).data(role).toString();
    }
    // A failed ASSERT here returns only from this helper; the calling test goes on.
    void select(const std::string& id) {
        const int row = row_of(id);
        ASSERT_GE(row, 0) << id;
        runs_view()->setCurrentIndex(runs()->index(row, 0));
    }
    // One detail cell's display text.
    QString detail_cell(int row, int column) const { return detail()->index(row, column).data().toString(); }
    // Waits for the open run's actions to be read.
    bool detail_shows(int rows) const {
        // The card is shown with a "loading" state while the actions are read, so checks right
        // after opening a run would see stale rows; this waits until loading is over and the row
        // count matches.
        return test::eventually([&] {
            auto* card = find<QFrame>("logDetailCard");
            return card->isVisible() && card->property("state").toString() != QStringLiteral("loading") &&
                   detail()->rowCount() == rows;
        });
    }

    // Logs through the components' facade and waits for the logger's writer
    // to put the line into the ring the page reads.
    void log_line(spdlog::level::level_enum level, const std::string& message) {
        // Logged under its own logger name, so these lines reach the ring the page shows.
        log::get("test.log_page")->log(level, message);
        // The ring is searched for the exact message, up to 100000 entries back, until the writer
        // has put it there.
        ASSERT_TRUE(test::eventually([&] {
            for (const LogEntry& e : app_->sync_logger().get_entries(std::nullopt, 100000)) {
                if (e.message == message) {
                    return true;
                }
            }
            return false;
        })) << message;
    }
    // Lines of the log box, empty ones dropped.
    QStringList lines() const {
        return find<QPlainTextEdit>("logText")->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Matched by suffix because each shown line carries a prefix before the message, such as its
    // level in brackets.
    bool shows(const std::string& message) const {
        const QStringList all = lines();
        return std::any_of(all.begin(), all.end(), [&](const QString& l) { return l.endsWith(q(message)); });
    }
    // The box is cleared first so a previous needle does not remain; with enter false only the
    // text is typed, which by itself does not apply the search.
    void search(const QString& needle, bool enter) {
        auto* box = find<QLineEdit>("logSearch");
        box->clear();
        QTest::keyClicks(box, needle);
        if (enter) {
            QTest::keyClick(box, Qt::Key_Return);
        }
    }

    test::TempDir dir_;
    std::unique_ptr<App> app_;
    std::unique_ptr<LogPage> page_;
};

// Run i copies i files with i % 3 errors and 1000·i bytes: totals 300 copied, 24 errors and 300000
// bytes over all 25 runs, though the list holds only 20.
TEST_F(LogPageTest, TotalsCountEveryRunAndTheListShowsTheTwentyNewest) {
    std::vector<std::string> ids;
    std::int64_t copied = 0;
    std::int64_t errors = 0;
    std::int64_t bytes = 0;
    for (int i = 0; i < 25; ++i) {
        const RunSpec run{"run-" + std::to_string(i), "success", i, i % 3, 1000L * i};
        copied += run.copied;
        errors += run.errors;
        bytes += run.bytes;
        ids.push_back(record(run));
    }
    // The page shows nothing of the runs written straight into the history until it is refreshed.
    page_->refresh();

    EXPECT_EQ(value("logStatTotal"), QStringLiteral("25"));
    EXPECT_EQ(value("logStatCopied"), QString::number(copied));
    EXPECT_EQ(value("logStatBytes"), q(format_size(bytes)));
    EXPECT_EQ(value("logStatErrors"), QString::number(errors));

    // Newest first: ids[24] down to ids[5]; the five oldest runs count in the totals but are not
    // listed.
    const std::vector<std::string> newest(ids.rbegin(), ids.rbegin() + 20);
    EXPECT_EQ(row_ids(), newest);
    // With rows to show, the empty state is hidden and the list visible in its place.
    EXPECT_FALSE(find<EmptyState>("logHistoryEmpty")->isVisible());
    EXPECT_TRUE(runs_view()->isVisible());

    // run-24: 24 files, 24000 bytes, no error; run-23: 2 errors.
    EXPECT_EQ(run_cell(ids[24], HistoryModel::RESULT), QStringLiteral("24개 복사 (%1)").arg(q(format_size(24000))));
    // The profile cell shows the profile name the run was started with.
    EXPECT_EQ(run_cell(ids[24], HistoryModel::PROFILE), QStringLiteral("run-24"));
    // The newest run is run-24; its cell shows the first 16 characters of the stored start with
    // the character at index 10 turned into a space.
    const auto started = app_->exec_history().get_executions(std::nullopt, 1)[0]["started_at"].get<std::string>();
    QString start_text = q(started).left(16);
    start_text[10] = QLatin1Char(' ');
    EXPECT_EQ(run_cell(ids[24], HistoryModel::STARTED), start_text);
    // 23 % 3 = 2, so run-23's summary adds the error count after the separator.
    EXPECT_EQ(run_cell(ids[23], HistoryModel::RESULT),
              QStringLiteral("23개 복사 (%1)  |  오류 2").arg(q(format_size(23000))));
    // Every row fits in the list: none hides behind a scroll bar of its own.
    EXPECT_TRUE(test::eventually(
        [&] { return runs_view()->viewport()->height() >= runs_view()->verticalHeader()->length(); }));
}

// With no run at all the empty state replaces the list and every total reads zero.
TEST_F(LogPageTest, EmptyHistoryShowsTheEmptyStateWithZeroTotals) {
    page_->refresh();
    auto* empty = find<EmptyState>("logHistoryEmpty");
    EXPECT_TRUE(empty->isVisible());
    EXPECT_FALSE(runs_view()->isVisible());
    EXPECT_EQ(runs()->rowCount(), 0);
    EXPECT_EQ(empty->icon_label()->text(), QStringLiteral("📋"));
    EXPECT_EQ(empty->title_label()->text(), QStringLiteral("실행 이력이 없습니다."));
    EXPECT_EQ(empty->description_label()->text(), QStringLiteral("동기화를 실행하면 결과가 여기에 기록됩니다."));
    // The empty state's button is hidden here.
    EXPECT_FALSE(empty->button()->isVisible());
    EXPECT_EQ(value("logStatTotal"), QStringLiteral("0"));
    EXPECT_EQ(value("logStatBytes"), q(format_size(0)));
    // No run is selected, so neither action button can be used.
    EXPECT_FALSE(find<QPushButton>("logRunOpen")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("logRunDelete")->isEnabled());

    // One successful run under profile "id-first" is enough for the list to come back.
    record({"first"});
    page_->refresh();
    EXPECT_FALSE(empty->isVisible());
    EXPECT_TRUE(runs_view()->isVisible());
    EXPECT_EQ(runs()->rowCount(), 1);
}

// Every stored status, known or not, shows as words in the row's status
// cell in both languages, with the colour of its news.
TEST_F(LogPageTest, EveryRunShowsItsOutcomeInWordsAndColourInBothLanguages) {
    // For each stored status: the level role value, the theme colour key and the display text in
    // each language.
    struct Case {
        std::string status;
        QString level;
        std::string_view colour;
        QString korean;
        QString english;
    };
    // "archived" stands for a status the page does not know: it shows as unknown with the raw
    // status in parentheses, while an empty status shows as plain unknown; neither carries a level
    // and both use the muted colour.
    const std::vector<Case> cases{
        {"success", QStringLiteral("success"), "SUCCESS", QStringLiteral("성공"), QStringLiteral("Success")},
        {"partial", QStringLiteral("warning"), "WARNING", QStringLiteral("일부 실패"), QStringLiteral("Partly failed")},
        {"running", QStringLiteral("warning"), "WARNING", QStringLiteral("진행 중"), QStringLiteral("Running")},
        {"failed", QStringLiteral("error"), "ERROR", QStringLiteral("실패"), QStringLiteral("Failed")},
        {"cancelled", QString(), "TEXT_MUTED", QStringLiteral("취소됨"), QStringLiteral("Cancelled")},
        {"interrupted", QString(), "TEXT_MUTED", QStringLiteral("중단됨"), QStringLiteral("Interrupted")},
        {"archived", QString(), "TEXT_MUTED", QStringLiteral("알 수 없음 (archived)"),
         QStringLiteral("Unknown (archived)")},
        {"", QString(), "TEXT_MUTED", QStringLiteral("알 수 없음"), QStringLiteral("Unknown")},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        // Each run gets its own profile name, "p-" plus the status, and keeps that status.
        ids.push_back(record({"p-" + c.status, c.status}));
    }
    page_->refresh();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Every failure inside the loop names the status being checked.
        SCOPED_TRACE("status '" + cases[i].status + "'");
        const QModelIndex cell = runs()->index(row_of(ids[i]), HistoryModel::STATUS);
        EXPECT_EQ(cell.data().toString(), cases[i].korean);
        // A screen reader hears the same words the cell shows.
        EXPECT_EQ(cell.data(Qt::AccessibleTextRole).toString(), cases[i].korean);
        EXPECT_EQ(cell.data(HistoryModel::LevelRole).toString(), cases[i].level);
        // The colour is compared with the theme's own value, not a fixed colour.
        EXPECT_EQ(cell.data(Qt::ForegroundRole).value<QColor>(), Theme::instance().color(cases[i].colour));
    }

    // The cells read English right after the switch, with no refresh and no wait.
    switch_language("en");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("status '" + cases[i].status + "'");
        EXPECT_EQ(run_cell(ids[i], HistoryModel::STATUS), cases[i].english);
    }
    // The colours follow the theme.
    Theme::instance().set_mode(Mode::Light);
    EXPECT_EQ(runs()->index(row_of(ids[0]), HistoryModel::STATUS).data(Qt::ForegroundRole).value<QColor>(),
              Theme::instance().color("SUCCESS"));
}

// A run opens into the files it touched: what was done and how it ended,
// the path, the target, the size and, where something went wrong, why.
TEST_F(LogPageTest, RunDetailListsEveryActionWithItsOutcomeAndReason) {
    // A run with an action of its own: its file must never show up in the detail of the run below.
    ExecutionHistory& history = app_->exec_history();
    const std::string other = record({"other"});
    history.log_actions(other, {action("not/this/run.txt", "copy", "done", 0, 5)});
    // The run's tally counts what no file action records (an error before
    // any file was touched): the detail shows the run's own numbers.
    const std::string id = history.start_execution("id-docs", "docs");
    // The totals differ from the actions on purpose: two failed actions against an error count of
    // 3, so the counts label must take its numbers from the totals.
    ExecutionTotals totals;
    totals.status = "partial";
    totals.files_copied = 2;
    totals.files_deleted = 1;
    totals.conflict_count = 1;
    totals.error_count = 3;
    history.finish_execution(id, totals);

    struct Case {
        ActionRow row;
        QString korean;
        QString english;
        QString size;
        QString target;
    };
    // Target indices are zero-based and shown one-based; failed or skipped rows with size 0 show
    // no size, while a failed row with size 10 still shows its size.
    const std::vector<Case> cases{
        {action("new/a.txt", "copy", "done", 0, 100), QStringLiteral("복사 · 완료"), QStringLiteral("Copy · done"),
         q(format_size(100)), QStringLiteral("대상 1")},
        {action("b.txt", "update", "done", 1, 200), QStringLiteral("갱신 · 완료"), QStringLiteral("Update · done"),
         q(format_size(200)), QStringLiteral("대상 2")},
        {action("old.txt", "delete", "done", 0, 50), QStringLiteral("삭제 · 완료"), QStringLiteral("Delete · done"),
         q(format_size(50)), QStringLiteral("대상 1")},
        {action("both.txt", "conflict", "done", 0, 70), QStringLiteral("충돌 · 완료"), QStringLiteral("Conflict · done"),
         q(format_size(70)), QStringLiteral("대상 1")},
        {action("locked.bin", "copy", "failed", 0, 0, "[Errno 13] Permission denied: 'locked.bin'"),
         QStringLiteral("복사 · 실패"), QStringLiteral("Copy · failed"), QString(), QStringLiteral("대상 1")},
        {action("busy.txt", "delete", "failed", 1, 10, "[Errno 16] Device or resource busy"),
         QStringLiteral("삭제 · 실패"), QStringLiteral("Delete · failed"), q(format_size(10)), QStringLiteral("대상 2")},
        {action("link", "copy", "skipped", 0, 0, "link points outside the tree"), QStringLiteral("복사 · 건너뜀"),
         QStringLiteral("Copy · skipped"), QString(), QStringLiteral("대상 1")},
        // Written by a newer version: shown as stored.
        {action("x.zip", "archive", "queued", 0, 0), QStringLiteral("archive · queued"), QStringLiteral("archive · queued"),
         QString(), QStringLiteral("대상 1")},
    };
    // The rows are logged in case order; the checks below expect detail row i to be case i.
    std::vector<ActionRow> rows;
    for (const Case& c : cases) {
        rows.push_back(c.row);
    }
    history.log_actions(id, rows);
    page_->refresh();

    // The ways into a run's detail.
    const std::vector<std::pair<const char*, std::function<void()>>> openers{
        {"double-click",
         [&] {
             // The click lands where the row is drawn, once the list has its size.
             ASSERT_TRUE(test::eventually([&] {
                 // The row must be laid out inside the visible viewport before its rectangle can
                 // be clicked.
                 return runs_view()->viewport()->height() >= runs_view()->verticalHeader()->length();
             }));
             // The profile cell of the run's row, whose centre receives the clicks.
             const QRect cell = runs_view()->visualRect(runs()->index(row_of(id), HistoryModel::PROFILE));
             // QTest sends the double-click event alone; a real double click
             // presses first.
             QTest::mouseClick(runs_view()->viewport(), Qt::LeftButton, {}, cell.center());
             // The double click follows the press above, as a real double click would.
             QTest::mouseDClick(runs_view()->viewport(), Qt::LeftButton, {}, cell.center());
         }},
        {"Enter",
         [&] {
             // The Enter key acts on the current row, so the row is selected and the list focused
             // first.
             select(id);
             runs_view()->setFocus();
             QTest::keyClick(runs_view(), Qt::Key_Return);
         }},
        {"details button",
         [&] {
             // The details button opens the selected run.
             select(id);
             QTest::mouseClick(find<QPushButton>("logRunOpen"), Qt::LeftButton);
         }},
        {"show_run", [&] { EXPECT_TRUE(page_->show_run(q(id))); }},
    };
    // Whatever opened the run last is closed first, so each opener must both open the card and
    // select the run's row.
    for (const auto& [how, open] : openers) {
        SCOPED_TRACE(how);
        // On the first pass no run is open yet; the close click then leaves the card hidden.
        QTest::mouseClick(find<QPushButton>("logDetailClose"), Qt::LeftButton);
        ASSERT_FALSE(find<QFrame>("logDetailCard")->isVisible());
        ASSERT_TRUE(page_->open_run_id().isEmpty());
        runs_view()->clearSelection();
        open();
        // Waits until all 8 actions are shown.
        ASSERT_TRUE(detail_shows(static_cast<int>(cases.size())));
        EXPECT_EQ(page_->open_run_id(), q(id));
        // Opening from outside the list, as show_run does, also moves the current row to the run.
        EXPECT_EQ(runs_view()->currentIndex().row(), row_of(id));
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int row = static_cast<int>(i);
        SCOPED_TRACE(c.row.relative_path);
        EXPECT_EQ(detail_cell(row, RunDetailModel::ACTION), c.korean);
        EXPECT_EQ(detail_cell(row, RunDetailModel::PATH), q(c.row.relative_path));
        EXPECT_EQ(detail_cell(row, RunDetailModel::TARGET), c.target);
        EXPECT_EQ(detail_cell(row, RunDetailModel::SIZE), c.size);
        EXPECT_EQ(detail_cell(row, RunDetailModel::REASON), q(c.row.error_message.value_or("")));
        // The error colour is checked only for failed rows; the others may have any colour.
        const QVariant colour = detail()->index(row, RunDetailModel::PATH).data(Qt::ForegroundRole);
        if (c.row.status == "failed") {
            EXPECT_EQ(colour.value<QColor>(), Theme::instance().color("ERROR"));
        }
    }
    // Copied 2, deleted 1, conflicts 1 and failed 3 come from the run's totals, not from counting
    // its eight actions.
    EXPECT_EQ(value("logDetailCounts"), QStringLiteral("복사 2 · 삭제 1 · 충돌 1 · 실패 3"));
    EXPECT_TRUE(value("logDetailRun").contains(QStringLiteral("docs")));
    EXPECT_TRUE(value("logDetailRun").contains(QStringLiteral("일부 실패")));
    // The note is for runs with no actions to list, and this run has some.
    EXPECT_FALSE(find<QLabel>("logDetailNote")->isVisible());

    // The action column is read again at once after the switch; the counts label below is waited
    // for instead.
    switch_language("en");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].row.relative_path);
        EXPECT_EQ(detail_cell(static_cast<int>(i), RunDetailModel::ACTION), cases[i].english);
    }
    // The reason column header follows the language too.
    EXPECT_EQ(detail()->headerData(RunDetailModel::REASON, Qt::Horizontal).toString(),
              catalogue("en", "log.detail_col.reason"));
    // The counts label is relabelled after the switch, so it is polled rather than read at once.
    EXPECT_TRUE(test::eventually(
        [&] { return value("logDetailCounts") == QStringLiteral("Copied 2 · Deleted 1 · Conflicts 1 · Failed 3"); }))
        << value("logDetailCounts").toStdString();
    EXPECT_TRUE(value("logDetailRun").contains(QStringLiteral("Partly failed")));
}

// When there is no list of actions to show, the detail says why instead of
// showing an empty table as if that were the whole story.
TEST_F(LogPageTest, DetailSaysWhenARunHasNoActionsIsUnknownOrCannotBeRead) {
    // One run without actions and one with a single action.
    const std::string quiet = record({"quiet"});
    const std::string busy = record({"busy", "success", 1});
    app_->exec_history().log_actions(busy, {action("a.txt", "copy", "done", 0, 1)});
    page_->refresh();

    // A known run with no actions: the card opens with the empty note and no table at all.
    EXPECT_TRUE(page_->show_run(q(quiet)));
    ASSERT_TRUE(detail_shows(0));
    EXPECT_EQ(value("logDetailNote"), catalogue("ko", "log.detail.empty"));
    EXPECT_FALSE(detail_view()->isVisible());

    // An unknown id returns false; the card still opens, says the run is missing and leaves no run
    // open.
    EXPECT_FALSE(page_->show_run(QStringLiteral("no-such-run")));
    ASSERT_TRUE(detail_shows(0));
    EXPECT_EQ(value("logDetailNote"), catalogue("ko", "log.detail.missing"));
    EXPECT_TRUE(page_->open_run_id().isEmpty());

    // A history that cannot be read (a folder where the database was): the
    // open run's detail says so on the next refresh.
    EXPECT_TRUE(page_->show_run(q(busy)));
    ASSERT_TRUE(detail_shows(1));
    const fs::path db = app_->exec_history().db_path();
    const fs::path moved = db.string() + ".away";
    // A directory put where the database file was makes the next read fail.
    fs::rename(db, moved);
    fs::create_directory(db);
    page_->refresh();
    // The part of the catalogue text before its first placeholder brace; the rest carries the
    // error and varies.
    const QString prefix = catalogue("ko", "log.detail.failed").section(QStringLiteral("{"), 0, 0);
    EXPECT_TRUE(test::eventually([&] {
        return find<QLabel>("logDetailNote")->isVisible() && value("logDetailNote").startsWith(prefix);
    })) << value("logDetailNote").toStdString();
    // Something follows the prefix: the text that was filled into its placeholder.
    EXPECT_GT(value("logDetailNote").size(), prefix.size());
    EXPECT_EQ(detail()->rowCount(), 0);
    // The database is put back, since the data folder is shared with the tests that follow.
    fs::remove(db);
    fs::rename(moved, db);
}

// The filter lists profiles in save order, each item carrying the profile id as its data, and
// shows the chosen profile's runs newest first.
TEST_F(LogPageTest, ProfileFilterListsEveryProfileByNameAndShowsOnlyItsRuns) {
    // Two profiles may share a name: the filter tells them apart by id.
    const SyncProfile first = save_profile("같은 이름");
    const SyncProfile second = save_profile("같은 이름");
    const SyncProfile beta = save_profile("Beta");
    const std::string first_a = record({"같은 이름", "success", 0, 0, 0, first.id});
    const std::string beta_a = record({"Beta", "success", 0, 0, 0, beta.id});
    const std::string first_b = record({"같은 이름", "failed", 0, 0, 0, first.id});
    const std::string second_a = record({"같은 이름", "success", 0, 0, 0, second.id});
    // A run of a profile deleted since: listed among all runs only.
    const std::string gone = record({"gone"});
    page_->refresh();

    auto* filter = find<QComboBox>("logProfileFilter");
    // The "all profiles" item plus the three saved profiles; the "gone" run has no saved profile
    // and so no item.
    ASSERT_EQ(filter->count(), 4);
    EXPECT_EQ(filter->itemText(0), catalogue("ko", "log.all_profiles"));
    EXPECT_EQ(filter->accessibleName(), catalogue("ko", "log.profile_filter"));

    struct Case {
        int item;
        QString name;
        std::string profile_id;
        std::vector<std::string> shown;
    };
    // Items 1 and 2 carry the same name and differ only by id; item 0's data is empty and lists
    // every run, the orphan included.
    const std::vector<Case> cases{
        {1, QStringLiteral("같은 이름"), first.id, {first_b, first_a}},
        {2, QStringLiteral("같은 이름"), second.id, {second_a}},
        {3, QStringLiteral("Beta"), beta.id, {beta_a}},
        {0, catalogue("ko", "log.all_profiles"), "", {gone, second_a, first_b, beta_a, first_a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(filter->itemText(c.item), c.name);
        EXPECT_EQ(filter->itemData(c.item).toString(), q(c.profile_id));
        filter->setCurrentIndex(c.item);
        EXPECT_EQ(row_ids(), c.shown);
    }

    // The chosen profile survives a refresh; once deleted, all runs show.
    filter->setCurrentIndex(2);
    page_->refresh();
    EXPECT_EQ(filter->currentData().toString(), q(second.id));
    EXPECT_EQ(row_ids(), std::vector<std::string>{second_a});
    // Once the chosen profile is deleted, the next refresh drops its item and falls back to all
    // runs.
    app_->config_store().delete_profile(second.id);
    page_->refresh();
    EXPECT_EQ(filter->count(), 3);
    EXPECT_EQ(filter->currentIndex(), 0);
    EXPECT_EQ(row_ids().size(), 5U);

    // Asked to show a run the filter hides, the page lifts the filter.
    filter->setCurrentIndex(2);
    ASSERT_EQ(row_ids(), std::vector<std::string>{beta_a});
    // first_a belongs to another profile, so opening it switches the filter to all runs and
    // selects its row.
    EXPECT_TRUE(page_->show_run(q(first_a)));
    EXPECT_EQ(filter->currentIndex(), 0);
    EXPECT_EQ(runs_view()->currentIndex().row(), row_of(first_a));
    // first_a has no actions, so the detail opens with zero rows.
    EXPECT_TRUE(detail_shows(0));
}

// The sync page links to the run it just made, which may be older than the
// list by the time the user follows the link.
TEST_F(LogPageTest, ShowRunOpensARunOlderThanTheList) {
    // The oldest run has one failed action, so its detail has something to show.
    const std::string oldest = record({"old", "failed"});
    app_->exec_history().log_actions(oldest, {action("f.txt", "copy", "failed", 0, 3, "disk full")});
    // HISTORY_LIMIT newer runs push the oldest one out of the list.
    for (int i = 0; i < LogPage::HISTORY_LIMIT; ++i) {
        record({"newer-" + std::to_string(i)});
    }
    page_->refresh();
    ASSERT_EQ(row_of(oldest), -1);

    // show_run still opens a run the list does not hold.
    EXPECT_TRUE(page_->show_run(q(oldest)));
    ASSERT_TRUE(detail_shows(1));
    EXPECT_EQ(page_->open_run_id(), q(oldest));
    EXPECT_EQ(detail_cell(0, RunDetailModel::REASON), QStringLiteral("disk full"));
    EXPECT_TRUE(value("logDetailRun").contains(QStringLiteral("old")));
    // There is no row to select, so the list keeps no selection.
    EXPECT_FALSE(runs_view()->selectionModel()->hasSelection());
}

// Three runs; the middle one is opened and then deleted.
TEST_F(LogPageTest, DeletingARunAsksFirstAndOnlyYesRemovesIt) {
    const std::string keep_a = record({"a"});
    const std::string target = record({"b"});
    const std::string keep_c = record({"c"});
    page_->refresh();
    ASSERT_TRUE(page_->show_run(q(target)));

    bool answer = false;
    QStringList asked;
    // The question is answered by the test: the title and text asked are recorded, and the answer
    // is read each time it is called.
    page_->ask_yes_no = [&](QWidget*, const QString& title, const QString& text) {
        asked << title << text;
        return answer;
    };
    // The delete button acts on the selected run; with the answer "no" nothing changes and the
    // detail stays open.
    select(target);
    QTest::mouseClick(find<QPushButton>("logRunDelete"), Qt::LeftButton);
    EXPECT_EQ(asked, QStringList({QStringLiteral("확인"), catalogue("ko", "log.confirm_delete_history")}));
    EXPECT_EQ(app_->exec_history().get_executions().size(), 3U);
    EXPECT_EQ(runs()->rowCount(), 3);
    EXPECT_EQ(page_->open_run_id(), q(target));

    // The Delete key asks the same.
    answer = true;
    runs_view()->setFocus();
    QTest::keyClick(runs_view(), Qt::Key_Delete);
    std::vector<std::string> left;
    // The history itself, newest first, must hold only c and a, and the list must match it.
    for (const auto& run : app_->exec_history().get_executions()) {
        left.push_back(run["execution_id"].get<std::string>());
    }
    EXPECT_EQ(left, (std::vector<std::string>{keep_c, keep_a}));
    EXPECT_EQ(row_ids(), left);
    // The totals follow the deletion.
    EXPECT_EQ(value("logStatTotal"), QStringLiteral("2"));
    // The deleted run's detail goes with it.
    EXPECT_TRUE(page_->open_run_id().isEmpty());
    EXPECT_FALSE(find<QFrame>("logDetailCard")->isVisible());
}

// A history that cannot be read or written: a folder where the database file
// was.
TEST_F(LogPageTest, HistoryFailuresKeepTotalsShowTheEmptyStateAndLogAFailedDelete) {
    // Totals across both runs: 7 copied and 1 error.
    const std::string id = record({"x", "success", 4, 1, 100});
    record({"y", "success", 3, 0, 50});
    page_->refresh();
    ASSERT_EQ(value("logStatTotal"), QStringLiteral("2"));
    ASSERT_EQ(runs()->rowCount(), 2);

    // From here the history can be neither read nor written.
    const fs::path db = app_->exec_history().db_path();
    const fs::path moved = db.string() + ".away";
    fs::rename(db, moved);
    fs::create_directory(db);

    // Every question is answered yes.
    page_->ask_yes_no = [](QWidget*, const QString&, const QString&) { return true; };
    select(id);
    QTest::mouseClick(find<QPushButton>("logRunDelete"), Qt::LeftButton);
    // The deletion fails: the list stays as it was, and the failure is written to the log at ERROR
    // level.
    EXPECT_EQ(runs()->rowCount(), 2);
    EXPECT_TRUE(test::eventually([&] {
        for (const LogEntry& e : app_->sync_logger().get_entries("ERROR", 100)) {
            // rfind at position 0 tests whether the message starts with the Korean failure prefix.
            if (e.message.rfind("이력 삭제 실패: ", 0) == 0) {
                return true;
            }
        }
        return false;
    }));

    // After a failed read the totals keep their last values while the list empties and the empty
    // state shows.
    page_->refresh();
    EXPECT_EQ(value("logStatTotal"), QStringLiteral("2"));
    EXPECT_EQ(value("logStatCopied"), QStringLiteral("7"));
    EXPECT_EQ(value("logStatErrors"), QStringLiteral("1"));
    EXPECT_EQ(runs()->rowCount(), 0);
    EXPECT_TRUE(find<EmptyState>("logHistoryEmpty")->isVisible());

    // With the database back, both runs are still there: the failed delete removed nothing.
    fs::remove(db);
    fs::rename(moved, db);
    EXPECT_EQ(app_->exec_history().get_executions().size(), 2U);
}

TEST_F(LogPageTest, LevelAndSearchFilterTheLogLines) {
    // Four errors, one warning and one info line; five of them mention ssh in different capitals.
    const std::vector<std::pair<spdlog::level::level_enum, std::string>> logged{
        {spdlog::level::err, "ssh connect refused"}, {spdlog::level::err, "SSH handshake failed"},
        {spdlog::level::err, "key rejected by Ssh agent"}, {spdlog::level::err, "disk full"},
        {spdlog::level::warn, "ssh slow to answer"},      {spdlog::level::info, "ssh session opened"},
    };
    // Each line is awaited in the ring before the next is logged.
    for (const auto& [level, message] : logged) {
        log_line(level, message);
    }
    page_->refresh();
    // With the level at ALL and no search, every line shows.
    for (const auto& [level, message] : logged) {
        EXPECT_TRUE(shows(message)) << message;
    }

    struct Case {
        QString level;
        QString needle;
        std::set<std::string> shown;
    };
    // The search ignores case and matches a needle of several words as one piece of text; the
    // level keeps only lines of that exact level.
    const std::vector<Case> cases{
        {QStringLiteral("ERROR"), QStringLiteral("ssh"),
         {"ssh connect refused", "SSH handshake failed", "key rejected by Ssh agent"}},
        {QStringLiteral("ERROR"), QString(), {"ssh connect refused", "SSH handshake failed",
                                              "key rejected by Ssh agent", "disk full"}},
        {QStringLiteral("WARNING"), QStringLiteral("SSH"), {"ssh slow to answer"}},
        {QStringLiteral("INFO"), QStringLiteral("sSh sEssion"), {"ssh session opened"}},
        {QStringLiteral("ALL"), QStringLiteral("disk"), {"disk full"}},
        {QStringLiteral("ALL"), QStringLiteral("no such text"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level.toStdString() + " / " + c.needle.toStdString());
        // The search is applied with Enter before the level is chosen, so the level change filters
        // with that needle in place.
        search(c.needle, true);
        find<QComboBox>("logLevel")->setCurrentText(c.level);
        for (const auto& [level, message] : logged) {
            EXPECT_EQ(shows(message), c.shown.count(message) == 1) << message;
        }
        // Apart from ALL, every shown line carries its level in brackets.
        if (c.level != QStringLiteral("ALL")) {
            for (const QString& line : lines()) {
                EXPECT_TRUE(line.contains(QStringLiteral("[") + c.level + QStringLiteral("]"))) << line.toStdString();
            }
        }
    }
}

// Typing alone leaves every line shown; only a key press applies the search.
TEST_F(LogPageTest, SearchAppliesOnlyWhenEnterIsPressed) {
    log_line(spdlog::level::info, "alpha line");
    log_line(spdlog::level::info, "beta line");
    page_->refresh();

    search(QStringLiteral("beta"), false);
    EXPECT_TRUE(shows("alpha line"));
    EXPECT_TRUE(shows("beta line"));

    // The keypad Enter applies the search as Return does in the search helper.
    QTest::keyClick(find<QLineEdit>("logSearch"), Qt::Key_Enter);
    EXPECT_FALSE(shows("alpha line"));
    EXPECT_TRUE(shows("beta line"));
}

// The search looks among the 500 newest entries of the level, not for the
// 500 newest matches.
TEST_F(LogPageTest, SearchLooksOnlyAmongTheNewestFiveHundredAndTheBoxEndsAtTheLastLine) {
    // One matching error older than LOG_LIMIT errors that come after it.
    log_line(spdlog::level::err, "ssh oldest error");
    for (int i = 0; i < LogPage::LOG_LIMIT; ++i) {
        // The fillers are not awaited one by one; the wait below looks for the newest of them.
        log::get("test.log_page")->error("filler {}", i);
    }
    // A line of another level, newer than every error, which the ERROR filter must leave out.
    log_line(spdlog::level::info, "after the fillers");
    // Once the newest ERROR entry is the last filler, every filler has reached the ring.
    ASSERT_TRUE(test::eventually([&] {
        const auto errors = app_->sync_logger().get_entries("ERROR", 1);
        return !errors.empty() && errors.back().message == "filler 499";
    }));

    // The ERROR filter shows exactly LOG_LIMIT lines; the oldest error is pushed out by the
    // fillers.
    find<QComboBox>("logLevel")->setCurrentText(QStringLiteral("ERROR"));
    EXPECT_EQ(lines().size(), LogPage::LOG_LIMIT);
    EXPECT_FALSE(shows("ssh oldest error"));
    EXPECT_TRUE(lines().back().endsWith(QStringLiteral("filler 499")));
    // The box is scrolled to its last line, with a non-zero range to scroll.
    QScrollBar* bar = find<QPlainTextEdit>("logText")->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    // The ssh error is outside the newest LOG_LIMIT errors, so searching for it finds nothing.
    search(QStringLiteral("ssh"), true);
    EXPECT_TRUE(lines().isEmpty());
}

// After an export the page says where the file went, or why there is none.
TEST_F(LogPageTest, ExportSaysWhereItSavedOrWhyItFailed) {
    log_line(spdlog::level::warn, "exported warning");
    page_->refresh();
    ASSERT_TRUE(shows("exported warning"));
    const QStringList shown = lines();
    // The line exactly as shown, which a text export must contain.
    const QString line = *std::find_if(shown.begin(), shown.end(),
                                       [](const QString& l) { return l.endsWith(QStringLiteral("exported warning")); });
    auto* status = find<QLabel>("logExportStatus");
    // The status label stays hidden until an export is tried.
    EXPECT_FALSE(status->isVisible());

    test::TempDir dir;
    struct Case {
        const char* what;
        fs::path path;
        bool saved;
    };
    // Two exports that save and two that fail: a folder path that does not exist, and the export
    // folder itself.
    const std::vector<Case> cases{
        {"text file", dir.path() / "log.txt", true},
        {"csv file", dir.path() / "log.csv", true},
        {"missing folder", dir.path() / "missing/folder/log.txt", false},
        {"a folder in the way", dir.path(), false},
    };
    QString chosen;
    // The hook stands in for the file dialog; an empty path means it was cancelled.
    page_->choose_export_path = [&chosen](QWidget*) { return chosen; };
    const QString failed_prefix = catalogue("ko", "log.export_failed").section(QStringLiteral("{"), 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chosen = q(c.path.string());
        QTest::mouseClick(find<QPushButton>("logExport"), Qt::LeftButton);
        // The status shows the absolute path with the platform's separators.
        const QString full = QDir::toNativeSeparators(QFileInfo(chosen).absoluteFilePath());
        EXPECT_TRUE(status->isVisible());
        EXPECT_TRUE(status->text().contains(full)) << status->text().toStdString();
        // A saved export gets the saved text with its path placeholder filled, and the success
        // level for styling.
        if (c.saved) {
            EXPECT_EQ(status->text(), catalogue("ko", "log.export_saved").replace(QStringLiteral("{path}"), full));
            EXPECT_EQ(status->property("level").toString(), QStringLiteral("success"));
            // A text file holds the lines as shown; a CSV file their parts in columns.
            const std::string wanted = c.path.extension() == ".txt" ? line.toStdString() : "exported warning";
            EXPECT_NE(test::read_text(c.path).find(wanted), std::string::npos);
        } else {
            EXPECT_TRUE(status->text().startsWith(failed_prefix)) << status->text().toStdString();
            // The system's own words follow the path.
            EXPECT_GT(status->text().size(), failed_prefix.size() + full.size() + 3);
            EXPECT_EQ(status->property("level").toString(), QStringLiteral("error"));
            // No file is left behind: the path is either the folder itself or does not exist.
            EXPECT_TRUE(fs::is_directory(c.path) || !fs::exists(c.path));
        }
    }

    // A cancelled dialog exports nothing and leaves the last word as it was.
    const QString last = status->text();
    // An empty path, as from a cancelled dialog.
    chosen.clear();
    QTest::mouseClick(find<QPushButton>("logExport"), Qt::LeftButton);
    EXPECT_EQ(status->text(), last);

    // The last status is an error, and it is relabelled into English after the switch.
    switch_language("en");
    const QString english = catalogue("en", "log.export_failed").section(QStringLiteral("{"), 0, 0);
    EXPECT_TRUE(test::eventually([&] { return status->text().startsWith(english); })) << status->text().toStdString();
}

// Clearing empties the logger's ring as well, not just the box.
TEST_F(LogPageTest, ClearEmptiesTheBoxAndTheRing) {
    log_line(spdlog::level::warn, "cleared warning");
    page_->refresh();
    ASSERT_TRUE(shows("cleared warning"));
    QTest::mouseClick(find<QPushButton>("logClear"), Qt::LeftButton);
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_TRUE(app_->sync_logger().get_entries().empty());
}

// The run is selected so the delete button is enabled while its labels are compared.
TEST_F(LogPageTest, LanguageSwitchRelabelsThePage) {
    const std::string id = record({"r", "success", 2, 1, 10});
    page_->refresh();
    select(id);
    auto* remove = find<QPushButton>("logRunDelete");
    const QString korean_remove = remove->accessibleName();
    // The delete button's accessible name matches its visible text.
    EXPECT_EQ(korean_remove, remove->text());
    EXPECT_FALSE(korean_remove.isEmpty());

    switch_language("en");
    // Waiting for the title lets the whole page finish relabelling before the other labels are
    // read.
    ASSERT_TRUE(test::eventually([&] { return find<QLabel>("pageTitle")->text() == catalogue("en", "log.title"); }));
    EXPECT_EQ(find<QLabel>("logStatCopiedCaption")->text(), catalogue("en", "stats.copied"));
    EXPECT_EQ(find<QLabel>("logStatTotalCaption")->text(), catalogue("en", "log.stat_total"));
    EXPECT_EQ(find<QLabel>("logRecentHeading")->text(), catalogue("en", "log.recent"));
    EXPECT_EQ(find<QLabel>("logSystemHeading")->text(), catalogue("en", "log.system"));
    EXPECT_EQ(find<QPushButton>("logClear")->text(), catalogue("en", "log.clear"));
    EXPECT_EQ(find<QPushButton>("logExport")->text(), catalogue("en", "log.export"));
    EXPECT_EQ(find<EmptyState>("logHistoryEmpty")->title_label()->text(), catalogue("en", "log.no_history"));
    EXPECT_EQ(find<QComboBox>("logProfileFilter")->itemText(0), catalogue("en", "log.all_profiles"));
    EXPECT_EQ(runs()->headerData(HistoryModel::STARTED, Qt::Horizontal).toString(), catalogue("en", "log.col.started"));
    // Every button says in words what it does, and a screen reader hears the same.
    for (const char* name : {"logRunOpen", "logRunDelete", "logDetailClose", "logClear", "logExport"}) {
        SCOPED_TRACE(name);
        auto* button = find<QPushButton>(name);
        EXPECT_FALSE(button->text().isEmpty());
        EXPECT_EQ(button->accessibleName(), button->text());
    }
    // The accessible name followed the language, not just the visible text.
    EXPECT_NE(remove->accessibleName(), korean_remove);
    // The run's summary is rebuilt in English, with the size formatted as before.
    const QString summary = run_cell(id, HistoryModel::RESULT);
    EXPECT_FALSE(summary.contains(QStringLiteral("복사"))) << summary.toStdString();
    EXPECT_EQ(summary, QStringLiteral("2 copied (%1)  |  1 errors").arg(q(format_size(10))));
}

// Two runs, so the list has a current row and the buttons beside it are enabled.
TEST_F(LogPageTest, TabGoesFromTheSearchThroughTheControlsToTheRunList) {
    record({"n"});
    record({"m"});
    page_->refresh();
    // The list gets a current row before focus moves.
    runs_view()->setCurrentIndex(runs()->index(0, 0));
    // Keyboard focus moves only within an active window.
    page_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(page_.get()));

    // The walk starts from the search box once it really has focus.
    find<QLineEdit>("logSearch")->setFocus();
    ASSERT_TRUE(test::eventually([&] { return QApplication::focusWidget() == find<QLineEdit>("logSearch"); }));
    // The order Tab must follow from the search box.
    const std::vector<QWidget*> expected{
        find<QComboBox>("logLevel"),         find<QPushButton>("logExport"),  find<QPushButton>("logClear"),
        find<QComboBox>("logProfileFilter"), runs_view(),                     find<QPushButton>("logRunOpen"),
        find<QPushButton>("logRunDelete"),   find<QPlainTextEdit>("logText"),
    };
    // Each Tab goes to whichever widget has focus now, so a wrong stop shows up at once.
    for (QWidget* next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next)
            << next->objectName().toStdString() << " got " << QApplication::focusWidget()->metaObject()->className()
            << " " << QApplication::focusWidget()->objectName().toStdString();
    }
}

TEST_F(LogPageTest, LongProfileNameIsElidedWithoutWideningThePageNorHidingTheStartTime) {
    // A profile name of 400 characters, far wider than the page.
    const std::string name(400, 'n');
    const std::string id = record({name});
    page_->refresh();
    // The tooltip keeps the whole name.
    EXPECT_EQ(run_cell(id, HistoryModel::PROFILE, Qt::ToolTipRole), q(name));
    const QFontMetrics metrics(runs_view()->font());
    // Column widths are read only after the list has a size.
    ASSERT_TRUE(test::eventually([&] { return runs_view()->viewport()->width() > 0; }));
    // The name gives way; the start time beside it shows whole.
    EXPECT_LT(runs_view()->columnWidth(HistoryModel::PROFILE), metrics.horizontalAdvance(q(name)));
    EXPECT_GE(runs_view()->columnWidth(HistoryModel::STARTED),
              metrics.horizontalAdvance(run_cell(id, HistoryModel::STARTED)));
    // All columns together fit the viewport, so the list needs no horizontal scroll.
    int columns = 0;
    for (int c = 0; c < HistoryModel::COLUMN_COUNT; ++c) {
        columns += runs_view()->columnWidth(c);
    }
    EXPECT_LE(columns, runs_view()->viewport()->width());
    // The page can still shrink below the 900 it was given, and its content is no wider than the
    // page.
    EXPECT_LT(page_->minimumSizeHint().width(), 900);
    EXPECT_LE(find<QWidget>("logContent")->width(), page_->width());
}

}  // namespace
}  // namespace tw::gui
