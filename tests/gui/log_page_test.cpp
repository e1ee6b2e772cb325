#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include "eventually.h"
#include "gui/i18n/language.h"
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

QString catalogue(std::string_view lang, std::string_view key) {
    for (const i18n::Entry& e : i18n::builtin_table(lang)) {
        if (e.key == key) {
            return QString::fromUtf8(e.text.data(), static_cast<qsizetype>(e.text.size()));
        }
    }
    return QString();
}

QString q(const std::string& s) { return QString::fromStdString(s); }

struct RunSpec {
    std::string name;
    std::string status = "success";
    std::int64_t copied = 0;
    std::int64_t errors = 0;
    std::int64_t bytes = 0;
};

// The page over a fresh container, in Korean and the dark theme, shown on
// its own. The data folder is shared by every test of the process, so the
// history starts emptied.
class LogPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        EventBus::reset();
        switch_language("ko");
        Theme::instance().set_mode(Mode::Dark);
        AppOptions options;
        options.install_crash_handler = false;
        app_ = std::make_unique<App>(options);
        for (const auto& run : app_->exec_history().get_executions(std::nullopt, 1'000'000)) {
            app_->exec_history().delete_execution(run["execution_id"].get<std::string>());
        }
        page_ = std::make_unique<LogPage>(nullptr, *app_);
        page_->resize(900, 1400);
        page_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
    }
    void TearDown() override {
        page_.reset();
        app_->shutdown();
        app_.reset();
        switch_language("ko");
        EventBus::reset();
    }

    template <typename T>
    T* find(const char* name) const {
        return page_->findChild<T*>(QString::fromLatin1(name));
    }
    QString value(const char* name) const { return find<QLabel>(name)->text(); }

    std::string record(const RunSpec& run) {
        ExecutionHistory& history = app_->exec_history();
        const std::string id = history.start_execution("id-" + run.name, run.name);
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

    QList<QFrame*> rows() const { return page_->findChildren<QFrame*>(QStringLiteral("logRunRow")); }
    std::vector<std::string> row_ids() const {
        std::vector<std::string> ids;
        for (QFrame* row : rows()) {
            ids.push_back(row->property("executionId").toString().toStdString());
        }
        return ids;
    }
    QFrame* row_of(const std::string& id) const {
        for (QFrame* row : rows()) {
            if (row->property("executionId").toString() == q(id)) {
                return row;
            }
        }
        return nullptr;
    }

    // Logs through the components' facade and waits for the logger's writer
    // to put the line into the ring the page reads.
    void log_line(spdlog::level::level_enum level, const std::string& message) {
        log::get("test.log_page")->log(level, message);
        ASSERT_TRUE(test::eventually([&] {
            for (const LogEntry& e : app_->sync_logger().get_entries(std::nullopt, 100000)) {
                if (e.message == message) {
                    return true;
                }
            }
            return false;
        })) << message;
    }
    QStringList lines() const {
        return find<QPlainTextEdit>("logText")->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    bool shows(const std::string& message) const {
        const QStringList all = lines();
        return std::any_of(all.begin(), all.end(), [&](const QString& l) { return l.endsWith(q(message)); });
    }
    void search(const QString& needle, bool enter) {
        auto* box = find<QLineEdit>("logSearch");
        box->clear();
        QTest::keyClicks(box, needle);
        if (enter) {
            QTest::keyClick(box, Qt::Key_Return);
        }
    }

    std::unique_ptr<App> app_;
    std::unique_ptr<LogPage> page_;
};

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
    page_->refresh();

    EXPECT_EQ(value("logStatTotal"), QStringLiteral("25"));
    EXPECT_EQ(value("logStatCopied"), QString::number(copied));
    EXPECT_EQ(value("logStatBytes"), q(format_size(bytes)));
    EXPECT_EQ(value("logStatErrors"), QString::number(errors));

    const std::vector<std::string> newest(ids.rbegin(), ids.rbegin() + 20);
    EXPECT_EQ(row_ids(), newest);
    EXPECT_FALSE(find<EmptyState>("logHistoryEmpty")->isVisible());

    // run-24: 24 files, 24000 bytes, no error; run-23: 2 errors.
    QFrame* clean = row_of(ids[24]);
    ASSERT_NE(clean, nullptr);
    EXPECT_EQ(clean->findChild<QLabel*>(QStringLiteral("logRunSummary"))->text(),
              QStringLiteral("24개 복사 (%1)").arg(q(format_size(24000))));
    EXPECT_EQ(clean->findChild<QLabel*>(QStringLiteral("logRunName"))->text(), QStringLiteral("run-24"));
    const auto started = app_->exec_history().get_executions(std::nullopt, 1)[0]["started_at"].get<std::string>();
    QString start_text = q(started).left(16);
    start_text[10] = QLatin1Char(' ');
    // The label takes its width when the layout runs.
    auto* time = clean->findChild<QLabel*>(QStringLiteral("logRunTime"));
    EXPECT_TRUE(test::eventually([&] { return time->text().trimmed() == start_text; })) << time->text().toStdString();
    EXPECT_EQ(row_of(ids[23])->findChild<QLabel*>(QStringLiteral("logRunSummary"))->text(),
              QStringLiteral("23개 복사 (%1)  |  오류 2").arg(q(format_size(23000))));
}

TEST_F(LogPageTest, EmptyHistoryShowsTheEmptyStateWithZeroTotals) {
    page_->refresh();
    auto* empty = find<EmptyState>("logHistoryEmpty");
    EXPECT_TRUE(empty->isVisible());
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(empty->icon_label()->text(), QStringLiteral("📋"));
    EXPECT_EQ(empty->title_label()->text(), QStringLiteral("실행 이력이 없습니다."));
    EXPECT_EQ(empty->description_label()->text(), QStringLiteral("동기화를 실행하면 결과가 여기에 기록됩니다."));
    EXPECT_FALSE(empty->button()->isVisible());
    EXPECT_EQ(value("logStatTotal"), QStringLiteral("0"));
    EXPECT_EQ(value("logStatBytes"), q(format_size(0)));

    record({"first"});
    page_->refresh();
    EXPECT_FALSE(empty->isVisible());
    EXPECT_EQ(rows().size(), 1);
}

TEST_F(LogPageTest, StatusDotTakesTheColourOfTheRunsOutcome) {
    struct Case {
        std::string status;
        QString level;
        std::string_view colour;
    };
    const std::vector<Case> cases{
        {"success", QStringLiteral("success"), "SUCCESS"}, {"partial", QStringLiteral("warning"), "WARNING"},
        {"running", QStringLiteral("warning"), "WARNING"}, {"failed", QStringLiteral("error"), "ERROR"},
        {"interrupted", QString(), "TEXT_MUTED"},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        ids.push_back(record({"p-" + c.status, c.status}));
    }
    page_->refresh();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].status);
        QFrame* row = row_of(ids[i]);
        ASSERT_NE(row, nullptr);
        auto* dot = row->findChild<QLabel*>(QStringLiteral("logRunDot"));
        dot->ensurePolished();
        EXPECT_EQ(dot->property("level").toString(), cases[i].level);
        EXPECT_EQ(dot->palette().color(QPalette::WindowText), Theme::instance().color(cases[i].colour));
        EXPECT_FALSE(dot->accessibleName().isEmpty());
    }
}

TEST_F(LogPageTest, DeletingARunAsksFirstAndOnlyYesRemovesIt) {
    const std::string keep_a = record({"a"});
    const std::string target = record({"b"});
    const std::string keep_c = record({"c"});
    page_->refresh();

    bool answer = false;
    QStringList asked;
    page_->ask_yes_no = [&](QWidget*, const QString& title, const QString& text) {
        asked << title << text;
        return answer;
    };
    QTest::mouseClick(row_of(target)->findChild<QPushButton*>(QStringLiteral("logRunDelete")), Qt::LeftButton);
    EXPECT_EQ(asked, QStringList({QStringLiteral("확인"), catalogue("ko", "log.confirm_delete_history")}));
    EXPECT_EQ(app_->exec_history().get_executions().size(), 3U);
    EXPECT_EQ(rows().size(), 3);

    answer = true;
    QTest::mouseClick(row_of(target)->findChild<QPushButton*>(QStringLiteral("logRunDelete")), Qt::LeftButton);
    std::vector<std::string> left;
    for (const auto& run : app_->exec_history().get_executions()) {
        left.push_back(run["execution_id"].get<std::string>());
    }
    EXPECT_EQ(left, (std::vector<std::string>{keep_c, keep_a}));
    EXPECT_EQ(row_ids(), left);
    EXPECT_EQ(value("logStatTotal"), QStringLiteral("2"));
}

// A history that cannot be read or written: a folder where the database file
// was.
TEST_F(LogPageTest, HistoryFailuresKeepTotalsShowTheEmptyStateAndLogAFailedDelete) {
    const std::string id = record({"x", "success", 4, 1, 100});
    record({"y", "success", 3, 0, 50});
    page_->refresh();
    ASSERT_EQ(value("logStatTotal"), QStringLiteral("2"));
    ASSERT_EQ(rows().size(), 2);

    const fs::path db = app_->exec_history().db_path();
    const fs::path moved = db.string() + ".away";
    fs::rename(db, moved);
    fs::create_directory(db);

    page_->ask_yes_no = [](QWidget*, const QString&, const QString&) { return true; };
    QTest::mouseClick(row_of(id)->findChild<QPushButton*>(QStringLiteral("logRunDelete")), Qt::LeftButton);
    EXPECT_EQ(rows().size(), 2);
    EXPECT_TRUE(test::eventually([&] {
        for (const LogEntry& e : app_->sync_logger().get_entries("ERROR", 100)) {
            if (e.message.rfind("이력 삭제 실패: ", 0) == 0) {
                return true;
            }
        }
        return false;
    }));

    page_->refresh();
    EXPECT_EQ(value("logStatTotal"), QStringLiteral("2"));
    EXPECT_EQ(value("logStatCopied"), QStringLiteral("7"));
    EXPECT_EQ(value("logStatErrors"), QStringLiteral("1"));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(find<EmptyState>("logHistoryEmpty")->isVisible());

    fs::remove(db);
    fs::rename(moved, db);
    EXPECT_EQ(app_->exec_history().get_executions().size(), 2U);
}

TEST_F(LogPageTest, LevelAndSearchFilterTheLogLines) {
    const std::vector<std::pair<spdlog::level::level_enum, std::string>> logged{
        {spdlog::level::err, "ssh connect refused"}, {spdlog::level::err, "SSH handshake failed"},
        {spdlog::level::err, "key rejected by Ssh agent"}, {spdlog::level::err, "disk full"},
        {spdlog::level::warn, "ssh slow to answer"},      {spdlog::level::info, "ssh session opened"},
    };
    for (const auto& [level, message] : logged) {
        log_line(level, message);
    }
    page_->refresh();
    for (const auto& [level, message] : logged) {
        EXPECT_TRUE(shows(message)) << message;
    }

    struct Case {
        QString level;
        QString needle;
        std::set<std::string> shown;
    };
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
        search(c.needle, true);
        find<QComboBox>("logLevel")->setCurrentText(c.level);
        for (const auto& [level, message] : logged) {
            EXPECT_EQ(shows(message), c.shown.count(message) == 1) << message;
        }
        if (c.level != QStringLiteral("ALL")) {
            for (const QString& line : lines()) {
                EXPECT_TRUE(line.contains(QStringLiteral("[") + c.level + QStringLiteral("]"))) << line.toStdString();
            }
        }
    }
}

TEST_F(LogPageTest, SearchAppliesOnlyWhenEnterIsPressed) {
    log_line(spdlog::level::info, "alpha line");
    log_line(spdlog::level::info, "beta line");
    page_->refresh();

    search(QStringLiteral("beta"), false);
    EXPECT_TRUE(shows("alpha line"));
    EXPECT_TRUE(shows("beta line"));

    QTest::keyClick(find<QLineEdit>("logSearch"), Qt::Key_Enter);
    EXPECT_FALSE(shows("alpha line"));
    EXPECT_TRUE(shows("beta line"));
}

// The search looks among the 500 newest entries of the level, not for the
// 500 newest matches.
TEST_F(LogPageTest, SearchLooksOnlyAmongTheNewestFiveHundredAndTheBoxEndsAtTheLastLine) {
    log_line(spdlog::level::err, "ssh oldest error");
    for (int i = 0; i < LogPage::LOG_LIMIT; ++i) {
        log::get("test.log_page")->error("filler {}", i);
    }
    log_line(spdlog::level::info, "after the fillers");
    ASSERT_TRUE(test::eventually([&] {
        const auto errors = app_->sync_logger().get_entries("ERROR", 1);
        return !errors.empty() && errors.back().message == "filler 499";
    }));

    find<QComboBox>("logLevel")->setCurrentText(QStringLiteral("ERROR"));
    EXPECT_EQ(lines().size(), LogPage::LOG_LIMIT);
    EXPECT_FALSE(shows("ssh oldest error"));
    EXPECT_TRUE(lines().back().endsWith(QStringLiteral("filler 499")));
    QScrollBar* bar = find<QPlainTextEdit>("logText")->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    search(QStringLiteral("ssh"), true);
    EXPECT_TRUE(lines().isEmpty());
}

TEST_F(LogPageTest, ExportWritesTheLinesAndClearEmptiesTheBox) {
    log_line(spdlog::level::warn, "exported warning");
    page_->refresh();
    ASSERT_TRUE(shows("exported warning"));

    test::TempDir dir;
    QString chosen = q(dir / "log.txt");
    page_->choose_export_path = [&chosen](QWidget*) { return chosen; };
    QTest::mouseClick(find<QPushButton>("logExport"), Qt::LeftButton);
    const std::string written = test::read_text(dir / "log.txt");
    const QStringList shown = lines();
    const QString line = *std::find_if(shown.begin(), shown.end(),
                                       [](const QString& l) { return l.endsWith(QStringLiteral("exported warning")); });
    EXPECT_NE(written.find(line.toStdString()), std::string::npos) << written;

    // Neither a cancelled dialog nor an unwritable place shows anything.
    chosen.clear();
    QTest::mouseClick(find<QPushButton>("logExport"), Qt::LeftButton);
    chosen = q(dir / "missing/folder/log.txt");
    QTest::mouseClick(find<QPushButton>("logExport"), Qt::LeftButton);
    EXPECT_FALSE(fs::exists(dir / "missing/folder/log.txt"));

    QTest::mouseClick(find<QPushButton>("logClear"), Qt::LeftButton);
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_TRUE(app_->sync_logger().get_entries().empty());
}

TEST_F(LogPageTest, LanguageSwitchRelabelsThePage) {
    record({"r", "success", 2, 1, 10});
    page_->refresh();
    auto* remove = rows().front()->findChild<QPushButton*>(QStringLiteral("logRunDelete"));
    const QString korean_remove = remove->accessibleName();
    EXPECT_FALSE(korean_remove.isEmpty());
    EXPECT_EQ(remove->toolTip(), korean_remove);

    switch_language("en");
    ASSERT_TRUE(test::eventually([&] { return find<QLabel>("pageTitle")->text() == catalogue("en", "log.title"); }));
    EXPECT_EQ(find<QLabel>("logStatCopiedCaption")->text(), catalogue("en", "stats.copied"));
    // Only Korean in the catalogue: it stays Korean.
    EXPECT_EQ(find<QLabel>("logStatTotalCaption")->text(), catalogue("ko", "log.stat_total"));
    EXPECT_EQ(find<QLabel>("logRecentHeading")->text(), catalogue("en", "log.recent"));
    EXPECT_EQ(find<QLabel>("logSystemHeading")->text(), catalogue("en", "log.system"));
    EXPECT_EQ(find<QPushButton>("logClear")->text(), catalogue("en", "log.clear"));
    EXPECT_EQ(find<QPushButton>("logExport")->text(), catalogue("en", "log.export"));
    EXPECT_EQ(find<EmptyState>("logHistoryEmpty")->title_label()->text(), catalogue("en", "log.no_history"));
    EXPECT_FALSE(remove->accessibleName().isEmpty());
    EXPECT_NE(remove->accessibleName(), korean_remove);
    const QString summary = rows().front()->findChild<QLabel*>(QStringLiteral("logRunSummary"))->text();
    EXPECT_FALSE(summary.contains(QStringLiteral("복사"))) << summary.toStdString();
}

TEST_F(LogPageTest, TabGoesFromTheSearchThroughTheControlsToTheRunList) {
    record({"n"});
    record({"m"});
    page_->refresh();
    page_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(page_.get()));

    find<QLineEdit>("logSearch")->setFocus();
    ASSERT_TRUE(test::eventually([&] { return QApplication::focusWidget() == find<QLineEdit>("logSearch"); }));
    const std::vector<QWidget*> expected{
        find<QComboBox>("logLevel"),
        find<QPushButton>("logExport"),
        find<QPushButton>("logClear"),
        rows()[0]->findChild<QPushButton*>(QStringLiteral("logRunDelete")),
        rows()[1]->findChild<QPushButton*>(QStringLiteral("logRunDelete")),
        find<QPlainTextEdit>("logText"),
    };
    for (QWidget* next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next)
            << next->objectName().toStdString() << " got " << QApplication::focusWidget()->metaObject()->className()
            << " " << QApplication::focusWidget()->objectName().toStdString();
    }
}

TEST_F(LogPageTest, LongProfileNameIsElidedWithoutWideningThePageNorHidingTheStartTime) {
    const std::string name(400, 'n');
    record({name});
    page_->refresh();
    auto* label = rows().front()->findChild<QLabel*>(QStringLiteral("logRunName"));
    ASSERT_TRUE(test::eventually([&] { return label->text().endsWith(QStringLiteral("…")); }));
    EXPECT_EQ(label->toolTip(), q(name));
    // The start time beside it gives way to nothing: it is short and fixed.
    auto* time = rows().front()->findChild<QLabel*>(QStringLiteral("logRunTime"));
    EXPECT_FALSE(time->text().contains(QStringLiteral("…"))) << time->text().toStdString();
    EXPECT_LT(page_->minimumSizeHint().width(), 900);
    EXPECT_LE(find<QWidget>("logContent")->width(), page_->width());
}

}  // namespace
}  // namespace tw::gui
