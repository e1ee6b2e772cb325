// Every page of the real window, after one real run, walked widget by widget
// in English and then in Korean: a person who chose English reads no Korean
// but their own names and paths, Korean leaves no text empty that English
// fills, and every input and icon-only button has a name a screen reader can
// announce.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "eventually.h"
#include "gui/i18n/language.h"
#include "gui/main_window.h"
#include "gui/pages/sync_page.h"
#include "gui/widgets/empty_state.h"
#include "gui/widgets/sidebar.h"
#include "scoped_env.h"
#include "services/app.h"
#include "temp_dir.h"
#include "utils/event_bus.h"
#include "utils/i18n.h"
#include "quiet_app.h"

namespace tw::gui {
namespace {

namespace fs = std::filesystem;

bool has_hangul(const QString& s) {
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if ((u >= 0xAC00 && u <= 0xD7A3) || (u >= 0x1100 && u <= 0x11FF) || (u >= 0x3130 && u <= 0x318F)) {
            return true;
        }
    }
    return false;
}

// Where a widget sits under the window, by object names; a widget without
// one is named by its class and its place among same-class siblings.
QString path_of(const QWidget* w, const QWidget* root) {
    QStringList parts;
    for (const QObject* o = w; o != nullptr && o != root; o = o->parent()) {
        QString part = o->objectName();
        if (part.isEmpty()) {
            int index = 0;
            if (const QObject* parent = o->parent()) {
                for (const QObject* sibling : parent->children()) {
                    if (sibling == o) {
                        break;
                    }
                    if (sibling->metaObject() == o->metaObject()) {
                        ++index;
                    }
                }
            }
            part = QStringLiteral("%1[%2]").arg(QString::fromLatin1(o->metaObject()->className())).arg(index);
        }
        parts.prepend(part);
    }
    return parts.join(QLatin1Char('/'));
}

// One visible text of one widget: what it is ("text", "tooltip", ...) and
// the text itself.
struct Shown {
    QString what;
    QString text;
};

// Every text a person sees or hears from `w` itself (not its children).
std::vector<Shown> texts_of(QWidget* w) {
    std::vector<Shown> out;
    auto add = [&out](const char* what, const QString& text) {
        if (!text.isEmpty()) {
            out.push_back({QString::fromLatin1(what), text});
        }
    };
    if (auto* label = qobject_cast<QLabel*>(w)) {
        add("text", label->text());
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        add("text", button->text());
    }
    if (auto* box = qobject_cast<QComboBox*>(w)) {
        for (int i = 0; i < box->count(); ++i) {
            add("item", box->itemText(i));
        }
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        add("placeholder", edit->placeholderText());
    }
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) {
        add("placeholder", edit->placeholderText());
    }
    if (auto* group = qobject_cast<QGroupBox*>(w)) {
        add("title", group->title());
    }
    if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
        for (int i = 0; i < tabs->count(); ++i) {
            add("tab", tabs->tabText(i));
            add("tab tooltip", tabs->tabToolTip(i));
        }
    }
    if (auto* view = qobject_cast<QAbstractItemView*>(w); view != nullptr && view->model() != nullptr) {
        const QAbstractItemModel* model = view->model();
        for (int c = 0; c < model->columnCount(); ++c) {
            add("header", model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
            add("header tooltip", model->headerData(c, Qt::Horizontal, Qt::ToolTipRole).toString());
        }
    }
    add("tooltip", w->toolTip());
    add("accessible name", w->accessibleName());
    add("accessible description", w->accessibleDescription());
    if (w->isWindow()) {
        add("window title", w->windowTitle());
    }
    return out;
}

// The text a label or button shows, empty for any other widget.
QString face_text(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w)) {
        return label->text();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        return button->text();
    }
    return QString();
}

// A widget a person types into, picks from or ticks: it needs a name of its
// own for a screen reader. Editors inside a spin or combo box are named by
// their box; header views by their columns.
bool is_input(QWidget* w) {
    if (qobject_cast<QHeaderView*>(w) != nullptr) {
        return false;
    }
    if (qobject_cast<QLineEdit*>(w) != nullptr) {
        QWidget* parent = w->parentWidget();
        return qobject_cast<QAbstractSpinBox*>(parent) == nullptr && qobject_cast<QComboBox*>(parent) == nullptr;
    }
    return qobject_cast<QComboBox*>(w) != nullptr || qobject_cast<QAbstractSpinBox*>(w) != nullptr ||
           qobject_cast<QCheckBox*>(w) != nullptr || qobject_cast<QPlainTextEdit*>(w) != nullptr ||
           qobject_cast<QAbstractItemView*>(w) != nullptr;
}

// A button whose face says nothing in words: empty, or symbols only ("✕").
bool is_icon_only(QWidget* w) {
    auto* button = qobject_cast<QAbstractButton*>(w);
    if (button == nullptr || qobject_cast<QCheckBox*>(w) != nullptr) {
        return false;
    }
    for (QChar c : button->text()) {
        if (c.isLetter()) {
            return false;
        }
    }
    return true;
}

struct Offender {
    QString page;
    QString path;
    QString what;
    QString text;
};

std::string list(const std::vector<Offender>& offenders) {
    std::string out;
    for (const Offender& o : offenders) {
        out += "  [" + o.page.toStdString() + "] " + o.path.toStdString() + " " + o.what.toStdString() + ": \"" +
               o.text.toStdString() + "\"\n";
    }
    return out;
}

class LanguageWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        EventBus::reset();
        i18n::set_language("ko");
        app_ = std::make_unique<App>(test::quiet_app_options());

        // A Korean name and a Korean folder: the person's own data, which no
        // language switch translates.
        profile_.name = "한글 문서 백업";
        const fs::path source = dir_.path() / "원본 폴더";
        fs::create_directories(source);
        test::write_text(source / "a.txt", "alpha");
        test::write_text(source / "b.txt", "beta");
        profile_.source.path = source.string();
        SyncEndpoint target;
        target.path = (dir_.path() / "dst").string();
        profile_.targets.push_back(target);
        app_->config_store().save_profile(profile_);
        user_data_ = {QString::fromStdString(profile_.name), QString::fromStdString(profile_.source.path),
                      QString::fromStdString(profile_.source.display_name()), QStringLiteral("원본 폴더")};

        window_ = std::make_unique<MainWindow>(*app_);
        window_->resize(1008, 700);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    // One finished run of the profile, started as a person would.
    void run_once() {
        auto* sync = static_cast<SyncPage*>(window_->page(QStringLiteral("sync")));
        auto* box = sync->findChild<QComboBox*>(QStringLiteral("profileBox"));
        const int index = box->findText(QString::fromStdString(profile_.name));
        ASSERT_GE(index, 0);
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
        QSignalSpy finished(sync, &SyncPage::run_finished);
        QTest::mouseClick(sync->findChild<QPushButton*>(QStringLiteral("startButton")), Qt::LeftButton);
        ASSERT_TRUE(test::eventually([&] { return finished.count() == 1; }));
        ASSERT_TRUE(test::eventually([this] {
            return !app_->exec_history().get_executions(profile_.id, 1).empty() && !app_->is_running(profile_.id);
        }));
        ASSERT_TRUE(fs::exists(fs::path(profile_.targets[0].path) / "b.txt"));
    }
    void TearDown() override {
        window_.reset();
        if (app_) {
            app_->shutdown();
        }
        app_.reset();
        switch_language("ko");
        EventBus::reset();
    }

    // As the settings page switches: the catalogue first, then the event the
    // window answers by relabelling itself.
    void switch_to(const char* lang) {
        i18n::set_language(lang);
        const QString title = QString::fromStdString(
            i18n::t("app.window_title", {{"page", MainWindow::page_title(window_->current_page()).toStdString()}}));
        EventBus::instance()->emit(EventType::LANGUAGE_CHANGED, {{"language", lang}});
        ASSERT_TRUE(test::eventually([this, title] { return window_->windowTitle() == title; }))
            << window_->windowTitle().toStdString();
    }

    // Shows every page in turn and calls `visit` for each widget a person
    // can see on it (the window around the page included), with the page key.
    void walk(const std::function<void(const QString&, QWidget*)>& visit) {
        for (const QString& key : MainWindow::page_keys()) {
            window_->show_page(key);
            QCoreApplication::processEvents();
            visit(key, window_.get());
            for (QWidget* w : window_->findChildren<QWidget*>()) {
                if (w->isVisibleTo(window_.get())) {
                    visit(key, w);
                }
            }
        }
    }

    // The text with every piece of the person's own data taken out.
    QString without_user_data(QString text) const {
        for (const QString& own : user_data_) {
            text.remove(own);
        }
        return text;
    }

    test::TempDir dir_;
    test::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
    std::unique_ptr<App> app_;
    std::unique_ptr<MainWindow> window_;
    SyncProfile profile_;
    QStringList user_data_;
};

// The texts the window itself sets around the pages, each from its
// catalogue key, in both languages.
TEST_F(LanguageWalkTest, WindowTextsComeFromTheCatalogue) {
    window_->sidebar()->show_badge(QStringLiteral("log"), 3);
    QLabel* badge = window_->sidebar()->badge(QStringLiteral("log"));
    auto* dot = window_->findChild<QLabel*>(QStringLiteral("statusDot"));
    auto* notice = window_->page(QStringLiteral("filter"))->findChild<EmptyState*>(QStringLiteral("pendingNotice"));
    ASSERT_NE(dot, nullptr);
    ASSERT_NE(notice, nullptr);
    struct Row {
        const char* what;
        std::function<QString()> shown;
        std::function<std::string()> expected;
    };
    const std::vector<Row> rows{
        {"window title", [this] { return window_->windowTitle(); },
         [] { return i18n::t("app.window_title", {{"page", i18n::t("nav.sync")}}); }},
        {"status dot name", [dot] { return dot->accessibleName(); }, [] { return i18n::t("app.status_dot"); }},
        {"badge name", [badge] { return badge->accessibleName(); },
         [] { return i18n::t("nav.badge_errors", {{"n", 3}}); }},
        {"pending notice", [notice] { return notice->description_label()->text(); },
         [] { return i18n::t("page.pending"); }},
    };
    for (const char* lang : {"en", "ko"}) {
        ASSERT_NO_FATAL_FAILURE(switch_to(lang));
        for (const Row& row : rows) {
            const std::string expected = row.expected();
            EXPECT_EQ(row.shown().toStdString(), expected) << row.what << " in " << lang;
            EXPECT_EQ(has_hangul(QString::fromStdString(expected)), std::string_view(lang) == "ko") << row.what;
        }
    }
}

TEST_F(LanguageWalkTest, EveryPageReadsInEnglishAndKeepsItsTextsAndNamesInKorean) {
    ASSERT_NO_FATAL_FAILURE(run_once());
    std::vector<Offender> offenders;
    std::set<std::string> seen;
    auto offend = [&](const QString& page, QWidget* w, const QString& what, const QString& text) {
        const QString path = path_of(w, window_.get());
        if (seen.insert((page + path + what + text).toStdString()).second) {
            offenders.push_back({page, path, what, text});
        }
    };
    int inputs_seen = 0;
    auto check_names = [&](const QString& page, QWidget* w) {
        inputs_seen += is_input(w) ? 1 : 0;
        if ((is_input(w) || is_icon_only(w)) && w->accessibleName().trimmed().isEmpty()) {
            offend(page, w, QStringLiteral("no accessible name"), face_text(w));
        }
    };

    ASSERT_NO_FATAL_FAILURE(switch_to("en"));
    std::map<QString, QString> english_faces;  // page + path → text shown in English
    walk([&](const QString& page, QWidget* w) {
        for (const Shown& s : texts_of(w)) {
            if (has_hangul(without_user_data(s.text))) {
                offend(page, w, s.what, s.text);
            }
        }
        if (const QString face = face_text(w); !face.isEmpty()) {
            english_faces[page + QLatin1Char(' ') + path_of(w, window_.get())] = face;
        }
        check_names(page, w);
    });
    // The walk saw the run and the person's data: a walk over nothing would
    // pass every check.
    EXPECT_GT(english_faces.size(), 40U);
    EXPECT_GT(inputs_seen, 3);
    EXPECT_TRUE(std::any_of(english_faces.begin(), english_faces.end(), [this](const auto& entry) {
        return entry.second.contains(QString::fromStdString(profile_.name));
    }));

    ASSERT_NO_FATAL_FAILURE(switch_to("ko"));
    walk([&](const QString& page, QWidget* w) {
        const QString key = page + QLatin1Char(' ') + path_of(w, window_.get());
        if (auto it = english_faces.find(key); it != english_faces.end() && face_text(w).trimmed().isEmpty()) {
            offend(page, w, QStringLiteral("empty in Korean, in English"), it->second);
        }
        check_names(page, w);
    });

    EXPECT_TRUE(offenders.empty()) << offenders.size() << " offenders:\n" << list(offenders);
}

}  // namespace
}  // namespace tw::gui
