/*
 * Gtest fixture tests drive the main window over a real App with Qt's test helpers. They cover
 * page switching from the sidebar and from keyboard shortcuts, relabelling after a language
 * switch, recolouring after a theme switch, and status-bar and badge updates from run events
 * published on the event bus. SetUp gives each test a cleared bus, the Korean catalogue and a
 * shown, exposed window. TearDown destroys the window before shutting the App down, then restores
 * Korean and the dark theme, so each test starts from the same state. Expected texts are read
 * straight from the built-in tables, so they never depend on the current language.
 */
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "eventually.h"
#include "gui/i18n/language.h"
#include "gui/main_window.h"

#include "core/progress_events.h"
#include "gui/pages/page.h"
#include "gui/theme/theme.h"
#include "gui/widgets/empty_state.h"
#include "gui/widgets/sidebar.h"
#include "services/app.h"
#include "utils/event_bus.h"
#include "utils/i18n.h"

namespace tw::gui {
namespace {

// The catalogue's text of a key in one language, read from the built-in
// table itself rather than through the current language.
QString catalogue(std::string_view lang, std::string_view key) {
    // A linear scan of that language's table; the first entry with a matching key wins.
    for (const i18n::Entry& e : i18n::builtin_table(lang)) {
        if (e.key == key) {
            // The entry's text is a sized view, so its length is passed rather than relying on a
            // terminator.
            return QString::fromUtf8(e.text.data(), static_cast<qsizetype>(e.text.size()));
        }
    }
    // An absent key yields a null QString; the language test asserts non-empty, so a missing key
    // fails there instead of matching silently.
    return QString();
}

// True when any UTF-16 unit lies in the precomposed Hangul syllable block U+AC00 to U+D7A3. It
// serves as a quick test for whether a text is Korean.
bool has_hangul(const QString& s) {
    for (QChar c : s) {
        if (c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3) {
            return true;
        }
    }
    return false;
}

// A window over a fresh container, in Korean and the dark theme, with a bus
// that nobody else has used.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before the App and window are built, so this test's subscribers are the only
        // ones on the bus.
        EventBus::reset();
        // Set before the window is built so its first texts are Korean, which the first test's
        // title check expects.
        i18n::set_language("ko");
        AppOptions options;
        options.install_crash_handler = false;
        app_ = std::make_unique<App>(options);
        // The window keeps a reference to the App. The empty second field leaves the donation
        // entry hidden, as the first test checks.
        window_ = std::make_unique<MainWindow>(*app_, MainWindowOptions{QStringLiteral("https://example.org"), {}});
        window_->show();
        // Clicks, grabs and isVisible only mean something once the window is exposed; a failed
        // ASSERT here skips the test body.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    void TearDown() override {
        // The window goes first because it was built over the App, which must still exist while
        // the window is torn down.
        window_.reset();
        app_->shutdown();
        app_.reset();
        switch_language("ko");
        Theme::instance().set_mode(Mode::Dark);
        // Cleared again so state left by this test's publishes cannot reach the next test.
        EventBus::reset();
    }

    template <typename T>
    T* find(const char* name) const {
        // Searches every descendant by object name; yields null when the name is absent or the
        // widget is not a T.
        return window_->findChild<T*>(QString::fromLatin1(name));
    }
    // Dereferences without a check, so the window must have a label named statusText.
    QString status_text() const { return find<QLabel>("statusText")->text(); }

    // Publishes like a worker thread and waits for the window's own poll.
    void publish(EventType type, EventData data) {
        // The emit only queues the event; the window sees it when its own poll drains the queue,
        // and pending() reaching zero shows that happened.
        EventBus::instance()->emit(type, std::move(data));
        // An ASSERT in a void helper returns only from the helper, so the calling test carries on
        // after a failure here.
        ASSERT_TRUE(test::eventually([] { return EventBus::instance()->pending() == 0; }));
        // The run controller redraws once after the drain.
        QCoreApplication::processEvents();
    }

    std::unique_ptr<App> app_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, SidebarEntriesSwitchPagesAndHelpLeavesThePageOnScreen) {
    auto* stack = find<QStackedWidget>("pageStack");
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(window_->current_page(), QStringLiteral("sync"));
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("Tarnwick — 동기화 실행"));

    // For each key, the click must make that page current and visible in the stack, set the title,
    // and mark exactly that entry active.
    for (const QString& key : MainWindow::page_keys()) {
        QPushButton* entry = window_->sidebar()->entry(key);
        ASSERT_NE(entry, nullptr) << key.toStdString();
        QTest::mouseClick(entry, Qt::LeftButton);
        EXPECT_EQ(window_->current_page(), key);
        EXPECT_EQ(stack->currentWidget(), window_->page(key)) << key.toStdString();
        EXPECT_TRUE(window_->page(key)->isVisible());
        EXPECT_EQ(window_->windowTitle(), QStringLiteral("Tarnwick — ") + MainWindow::page_title(key));
        for (const QString& other : MainWindow::page_keys()) {
            EXPECT_EQ(window_->sidebar()->entry(other)->property("active").toBool(), other == key);
        }
    }

    // The spy is attached before the click so an immediate emission is still counted.
    QSignalSpy help(window_.get(), &MainWindow::help_requested);
    QTest::mouseClick(window_->sidebar()->entry(QStringLiteral("help")), Qt::LeftButton);
    ASSERT_TRUE(test::eventually([&help] { return help.count() == 1; }));
    // Help is not a page of its own: the stack stays on settings while the sidebar marks help
    // active.
    EXPECT_EQ(window_->current_page(), QStringLiteral("settings"));
    EXPECT_EQ(stack->currentWidget(), window_->page(QStringLiteral("settings")));
    EXPECT_EQ(window_->sidebar()->active(), QStringLiteral("help"));

    // Help opens a box that says where the data is.
    ASSERT_TRUE(test::eventually([this] { return window_->findChild<QMessageBox*>(QStringLiteral("helpDialog")); }));
    auto* help_box = window_->findChild<QMessageBox*>(QStringLiteral("helpDialog"));
    // The data directory is a std::string, converted as UTF-8 to search the dialog text.
    EXPECT_TRUE(help_box->text().contains(QString::fromStdString(app_->config_store().data_dir())));
    help_box->close();
    // With no payment details to show, the donation entry is not offered.
    EXPECT_FALSE(find<QPushButton>("sidebarDonate")->isVisible());

    // An unknown key shows no page at all.
    window_->show_page(QStringLiteral("nowhere"));
    // After an unknown key, every page must be hidden, not just the previous one.
    for (const QString& key : MainWindow::page_keys()) {
        EXPECT_FALSE(window_->page(key)->isVisible()) << key.toStdString();
    }
}

TEST_F(MainWindowTest, ShortcutsShowTheirPagesAndUnboundOnesDoNothing) {
    // Shortcuts fire only in the active window, so key clicks are sent after activation succeeds.
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    // Ctrl+7 follows Ctrl+2 and Ctrl+8 follows Ctrl+6. Since 7 and 8 are unbound, the expected
    // page is the one already shown: profiles, then log.
    const std::vector<std::pair<Qt::Key, const char*>> cases{
        {Qt::Key_2, "profiles"}, {Qt::Key_7, "profiles"}, {Qt::Key_6, "log"},
        {Qt::Key_8, "log"},      {Qt::Key_9, "settings"}, {Qt::Key_1, "sync"},
    };
    for (const auto& [key, expected] : cases) {
        QTest::keyClick(window_.get(), key, Qt::ControlModifier);
        // Qt::Key_0 to Key_9 are consecutive codes, so the difference is the digit itself, e.g.
        // Key_6 minus Key_0 gives 6.
        EXPECT_EQ(window_->current_page(), QString::fromLatin1(expected)) << "Ctrl+" << (key - Qt::Key_0);
    }
}

// Every text the window shows outside the pages, with its key in the
// catalogue (the title is composed: "Tarnwick — " and the page's title).
struct Labelled {
    // Names the row in failure messages.
    std::string what;
    // Reads the text live when called, so after a switch it returns what is on screen then.
    std::function<QString()> shown;
    std::string key;
    // Prepended to both catalogue texts before comparing, for composed texts such as the title.
    QString prefix = {};
};

TEST_F(MainWindowTest, LanguageSwitchRelabelsEveryVisibleText) {
    std::vector<Labelled> table;
    // One row per sidebar menu entry, paired with that entry's label key.
    for (const Sidebar::MenuEntry& e : Sidebar::menu_entries()) {
        QPushButton* b = window_->sidebar()->entry(QString::fromUtf8(e.key.data(), e.key.size()));
        table.push_back({"sidebar " + std::string(e.key), [b] { return b->text(); }, std::string(e.label_key)});
    }
    auto* donate = find<QPushButton>("sidebarDonate");
    auto* website = find<QPushButton>("sidebarWebsite");
    ASSERT_NE(website, nullptr);
    table.push_back({"donate", [donate] { return donate->text(); }, "menu.donate"});
    table.push_back({"website", [website] { return website->text(); }, "menu.website"});
    table.push_back({"status bar", [this] { return status_text(); }, "app.ready"});
    // The sync page is current throughout, so the title row expects the prefix plus nav.sync.
    table.push_back({"window title", [this] { return window_->windowTitle(); }, "nav.sync",
                     QStringLiteral("Tarnwick — ")});
    auto* notice = window_->page(QStringLiteral("filter"))->findChild<EmptyState*>(QStringLiteral("pendingNotice"));
    ASSERT_NE(notice, nullptr);
    // The pending notice on the filter page takes its title from nav.filter.
    table.push_back({"pending page title", [notice] { return notice->title_label()->text(); }, "nav.filter"});
    // The built pages, by the object names of their texts.
    const std::vector<std::tuple<const char*, const char*, const char*>> page_texts{
        {"sync", "pageTitle", "sync.title"},          {"sync", "startButton", "sync.start"},
        {"sync", "previewButton", "sync.preview"},    {"sync", "currentFile", "sync.waiting"},
        {"sync", "tileCaption_scanned", "stats.files"}, {"sync", "tileCaption_errors", "stats.errors"},
        {"sync", "routeGuidance", "sync.no_profile"}, {"sync", "lastResultEmpty", "log.no_history"},
        {"log", "pageTitle", "log.title"},            {"log", "logRecentHeading", "log.recent"},
        {"log", "logSystemHeading", "log.system"},    {"log", "logExport", "log.export"},
        {"log", "logClear", "log.clear"},             {"log", "logStatCopiedCaption", "stats.copied"},
    };
    // Each named widget must exist before any switch, or the test stops here.
    for (const auto& [page_key, name, key] : page_texts) {
        QWidget* page = window_->page(QString::fromLatin1(page_key));
        auto* widget = page->findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(widget, nullptr) << name;
        table.push_back({std::string(page_key) + " " + name,
                         [widget, page, name = QString::fromLatin1(name)] {
                             // Rebuilt parts of a page are looked up again.
                             QWidget* now = page->findChild<QWidget*>(name);
                             // When the fresh lookup finds nothing, the widget captured at the
                             // start is read instead.
                             QWidget* w = now ? now : widget;
                             if (auto* l = qobject_cast<QLabel*>(w)) {
                                 return l->text();
                             }
                             // Anything that is not a label is read as a button.
                             return qobject_cast<QPushButton*>(w)->text();
                         },
                         key});
    }
    auto* profile_box = window_->page(QStringLiteral("sync"))->findChild<QComboBox*>(QStringLiteral("profileBox"));
    // With no profiles, the box's current text is the placeholder from common.no_profiles.
    table.push_back({"sync profile box", [profile_box] { return profile_box->currentText(); }, "common.no_profiles"});

    // Matches lowercase words joined by at least one dot, such as "sync.start" or
    // "log.no_history", which is what an untranslated key would look like on screen.
    const QRegularExpression raw_key(QStringLiteral("^[a-z_]+(\\.[a-z_]+)+$"));
    // Each row must match the text in lang, differ from the text in other, show no raw key, and
    // contain Hangul exactly when lang is Korean.
    const auto check = [&](std::string_view lang, std::string_view other) {
        for (const Labelled& row : table) {
            const QString shown = row.shown();
            const QString expected = row.prefix + catalogue(lang, row.key);
            const QString old = row.prefix + catalogue(other, row.key);
            // Inside the lambda an ASSERT returns from the whole check, so an empty catalogue text
            // skips every remaining row.
            ASSERT_FALSE(catalogue(lang, row.key).isEmpty()) << row.key;
            EXPECT_EQ(shown, expected) << row.what << " in " << lang;
            // This also requires each key's Korean and English texts to differ.
            EXPECT_NE(shown, old) << row.what << " still in " << other;
            EXPECT_FALSE(raw_key.match(shown).hasMatch()) << row.what << " shows a raw key";
            // Only "en" and "ko" are ever passed, so the else branch means Korean.
            if (lang == "en") {
                EXPECT_FALSE(has_hangul(shown)) << row.what << ": " << shown.toStdString();
            } else {
                EXPECT_TRUE(has_hangul(shown)) << row.what << ": " << shown.toStdString();
            }
        }
        // The pending pages' notice follows too, and grows to show every
        // line of the new text.
        QLabel* description = notice->description_label();
        EXPECT_EQ(has_hangul(description->text()), lang == "ko");
        EXPECT_TRUE(test::eventually([description] {
            // heightForWidth gives the height the wrapped text needs at the label's current width.
            // A label at least that tall shows every line.
            return description->height() >= description->heightForWidth(description->width());
        })) << "description clipped in " << lang;
    };
    // A baseline before any switch, with other set to English.
    check("ko", "en");

    // A question left open across the switch: Qt's own button texts follow.
    QMessageBox question(QMessageBox::Question, QStringLiteral("?"), QStringLiteral("?"),
                         QMessageBox::Yes | QMessageBox::Cancel, window_.get());
    // show() rather than exec(), so the dialog stays open without blocking the test.
    question.show();
    QAbstractButton* cancel = question.button(QMessageBox::Cancel);
    // The '&' mnemonic marker is stripped before comparing. The row is added after the first
    // check, so it is checked only after a switch.
    table.push_back({"open dialog's cancel button", [cancel] { return cancel->text().remove(QLatin1Char('&')); },
                     "common.cancel"});

    // As the settings page does it: the catalogue first, then the event.
    i18n::set_language("en");
    EventBus::instance()->emit(EventType::LANGUAGE_CHANGED, {{"language", "en"}});
    // The title changing shows the window has handled the event before any row is read.
    ASSERT_TRUE(test::eventually([this] { return window_->windowTitle() == QStringLiteral("Tarnwick — Sync"); }));
    check("en", "ko");

    // Back to Korean, to show the relabelling works in both directions, including the dialog's
    // button.
    i18n::set_language("ko");
    EventBus::instance()->emit(EventType::LANGUAGE_CHANGED, {{"language", "ko"}});
    ASSERT_TRUE(test::eventually([this] { return window_->windowTitle() == QStringLiteral("Tarnwick — 동기화 실행"); }));
    check("ko", "en");
}

TEST_F(MainWindowTest, AStatusOtherThanReadyKeepsItsTextAcrossALanguageSwitch) {
    window_->set_status(QStringLiteral("완료: 문서 — 3개 복사"), QStringLiteral("success"));
    switch_language("en");
    // The title is awaited so the status is read only after the switch has been handled.
    ASSERT_TRUE(test::eventually([this] { return window_->windowTitle() == QStringLiteral("Tarnwick — Sync"); }));
    // Only the ready text is retranslated; a status set explicitly is kept word for word.
    EXPECT_EQ(status_text(), QStringLiteral("완료: 문서 — 3개 복사"));
}

TEST_F(MainWindowTest, ThemeSwitchRecolorsTheOpenWindow) {
    auto* content = find<QWidget>("contentArea");
    auto* sidebar = find<QWidget>("sidebar");
    auto* status = find<QWidget>("statusBar");
    // Reads from a fresh grab, three pixels in from the top and right edges, so it sees what is
    // painted now.
    auto pixel = [](QWidget* w) { return QColor(w->grab().toImage().pixel(w->width() - 3, 3)); };
    // The offscreen platform's own palette is a light one, so "system"
    // (read from that palette on Qt versions without a colour-scheme hint)
    // comes out light.
    for (Mode mode : {Mode::Light, Mode::Dark, Mode::System, Mode::Dark}) {
        Theme::instance().set_mode(mode);
        // Only Dark counts as dark here; System is expected to come out light.
        const bool dark = mode == Mode::Dark;
        EXPECT_EQ(Theme::instance().is_dark(), dark) << to_string(mode);
        // Looks up the named colour and picks its dark or light text; an unknown name gives an
        // invalid QColor, which fails the comparison.
        auto value = [dark](std::string_view name) {
            for (const PaletteColor& c : palette_colors()) {
                if (c.name == name) {
                    return QColor(QString::fromLatin1(dark ? c.dark.data() : c.light.data(),
                                                      static_cast<qsizetype>(dark ? c.dark.size() : c.light.size())));
                }
            }
            return QColor();
        };
        // The palette is compared as a QColor; the pixels are compared by #rrggbb name, which
        // ignores alpha.
        EXPECT_EQ(window_->palette().color(QPalette::Window), value("BG_WINDOW")) << to_string(mode);
        EXPECT_EQ(pixel(content).name(), value("BG_CONTENT").name()) << to_string(mode);
        EXPECT_EQ(pixel(sidebar).name(), value("BG_SIDEBAR").name()) << to_string(mode);
        EXPECT_EQ(pixel(status).name(), value("BG_STATUS").name()) << to_string(mode);
    }
    // The same widgets, restyled rather than rebuilt.
    EXPECT_EQ(find<QWidget>("contentArea"), content);
}

TEST_F(MainWindowTest, RunEventsSetStatusAndBadges) {
    QLabel* sync_badge = window_->sidebar()->badge(QStringLiteral("sync"));
    QLabel* log_badge = window_->sidebar()->badge(QStringLiteral("log"));
    // No run has ended yet, so the sync badge starts hidden.
    EXPECT_FALSE(sync_badge->isVisible());

    // Events as an engine's run publishes them: started, then ended.
    auto run = [&](progress::RunEnded ended) {
        ended.profile_id = "p1";
        ended.profile_name = "문서";
        publish(EventType::SYNC_STARTED, progress::RunStarted{"p1", "문서", 1}.to_data());
        EXPECT_EQ(status_text(), QStringLiteral("동기화 중: 문서 — ") + text("sync.starting"));
        publish(EventType::SYNC_COMPLETED, ended.to_data());
    };
    progress::RunEnded warning;
    warning.status = "partial";
    warning.copied = 7;
    warning.errors = 150;
    run(warning);
    // The partial run reports its 7 copies and 150 errors at the warning level.
    EXPECT_EQ(status_text(), QStringLiteral("문서: ⚠ 완료(경고) — 7개 복사, 오류 150건"));
    EXPECT_EQ(find<QLabel>("statusText")->property("level").toString(), QStringLiteral("warning"));
    EXPECT_TRUE(sync_badge->isVisible());
    // 150 errors show as "99", so the badge is capped at two digits.
    EXPECT_EQ(sync_badge->text(), QStringLiteral("99"));
    EXPECT_TRUE(log_badge->isVisible());
    EXPECT_EQ(log_badge->text(), QStringLiteral("1"));

    QTest::mouseClick(window_->sidebar()->entry(QStringLiteral("log")), Qt::LeftButton);
    // Opening the log page clears only the log badge.
    EXPECT_FALSE(log_badge->isVisible());
    EXPECT_TRUE(sync_badge->isVisible());

    progress::RunEnded done;
    done.status = "success";
    done.copied = 2;
    run(done);
    EXPECT_EQ(status_text(), QStringLiteral("문서: ✓ 완료 — 2개"));
    // A successful run hides the sync badge.
    EXPECT_FALSE(sync_badge->isVisible());
    // A run's state follows the language.
    switch_language("en");
    // The status is rebuilt in English, while the profile name stays as published.
    ASSERT_TRUE(test::eventually([&] { return status_text() == QStringLiteral("문서: ✓ Done — 2 files"); }))
        << status_text().toStdString();
    switch_language("ko");
    ASSERT_TRUE(test::eventually([&] { return status_text() == QStringLiteral("문서: ✓ 완료 — 2개"); }));

    // A stop is never shown as done.
    progress::RunEnded stopped;
    stopped.status = "cancelled";
    stopped.copied = 169;
    stopped.files_done = 169;
    stopped.files_total = 300;
    run(stopped);
    // A cancelled run shows files_done/files_total, here 169/300, at the warning level instead of
    // as done.
    EXPECT_EQ(status_text(), QStringLiteral("문서: 취소됨 — 169/300"));
    EXPECT_EQ(find<QLabel>("statusText")->property("level").toString(), QStringLiteral("warning"));

    // A failure's reason is cut so that the bar keeps its 80 characters.
    progress::RunEnded failed;
    failed.status = "failed";
    // A 100-character reason is well over the bar's limit.
    failed.error = std::string(100, 'x');
    run(failed);
    EXPECT_TRUE(status_text().startsWith(QStringLiteral("문서: ✗ 실패 — xxx")));
    // The prefix plus the reason is cut to exactly 80 characters.
    EXPECT_EQ(status_text().size(), 80);
    EXPECT_EQ(find<QLabel>("statusText")->property("level").toString(), QStringLiteral("error"));
    EXPECT_EQ(sync_badge->text(), QStringLiteral("1"));
    EXPECT_EQ(log_badge->text(), QStringLiteral("1"));

    // A status set directly is cut to 80 characters too.
    window_->set_status(QString(100, QLatin1Char('y')), QStringLiteral("info"));
    EXPECT_EQ(status_text().size(), 80);
    // Info colours the dot only.
    EXPECT_EQ(find<QLabel>("statusDot")->property("level").toString(), QStringLiteral("info"));
    // An info status leaves the text label's level empty, so only the dot is coloured.
    EXPECT_TRUE(find<QLabel>("statusText")->property("level").toString().isEmpty());
}

}  // namespace
}  // namespace tw::gui
