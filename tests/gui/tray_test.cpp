// The tray on its own: its picture and tooltip per state, and a quick-sync
// submenu read from the saved profiles (profiles.json in a temporary data
// folder) each time the menu opens.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/config_store.h"
#include "eventually.h"
#include "gui/i18n/language.h"
#include "gui/tray_service.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "utils/i18n.h"

namespace tw::gui {
namespace {

namespace fs = std::filesystem;

QImage picture(const QIcon& icon) {
    return icon.pixmap(32).toImage().convertToFormat(QImage::Format_ARGB32);
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_language("ko"); }
    void TearDown() override {
        tray_.reset();
        switch_language("ko");
    }

    SyncProfile save_profile(const std::string& name, bool active = true) {
        SyncProfile p;
        p.name = name;
        p.is_active = active;
        p.source.path = (dir_.path() / "src").string();
        SyncEndpoint target;
        target.path = (dir_.path() / "dst").string();
        p.targets.push_back(target);
        ConfigStore().save_profile(p);
        return p;
    }

    TrayService& start() {
        tray_ = std::make_unique<TrayService>([this] { ++shown_; }, [] {},
                                              [] { return ConfigStore().load_profiles(); },
                                              [this](const std::string& id) { synced_.push_back(id); });
        tray_->start();
        return *tray_;
    }

    // The menu as a user is about to see it.
    QMenu* open_menu() {
        QMenu* menu = tray_->menu();
        EXPECT_TRUE(QMetaObject::invokeMethod(menu, "aboutToShow"));
        return menu;
    }

    // The quick-sync entries: the profile names, "-" for a separator, the
    // object name of any other entry; a "(off)" suffix on a disabled one.
    std::vector<std::string> quick_sync_shape() const {
        std::vector<std::string> shape;
        const QAction* sub = tray_->menu()->findChild<QAction*>(QStringLiteral("trayQuickSync"));
        if (!sub || !tray_->menu()->actions().contains(sub)) {
            return shape;
        }
        for (const QAction* a : sub->menu()->actions()) {
            std::string item = a->isSeparator()                                ? "-"
                               : a->objectName() == QLatin1String("trayProfile") ? a->text().toStdString()
                                                                                 : a->objectName().toStdString();
            shape.push_back(a->isEnabled() ? item : item + " (off)");
        }
        return shape;
    }

    QAction* quick_sync_entry(const QString& object_name, int index = 0) const {
        QList<QAction*> found;
        for (QAction* a : tray_->menu()->findChild<QAction*>(QStringLiteral("trayQuickSync"))->menu()->actions()) {
            if (a->objectName() == object_name) {
                found.push_back(a);
            }
        }
        return found.value(index);
    }

    test::TempDir dir_;
    test::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
    std::unique_ptr<TrayService> tray_;
    int shown_ = 0;
    std::vector<std::string> synced_;
};

// The share of the picture's pixels that are exactly `colour`, fully opaque.
double share_of(const QImage& picture, QColor colour) {
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    const QRgb want = colour.rgba();
    long count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += image.pixel(x, y) == want ? 1 : 0;
        }
    }
    return static_cast<double>(count) / (image.width() * image.height());
}

// What every picture must keep however it is drawn: square at each size a
// tray may ask for, nothing painted into the corners (the disc is round), and
// the state told by its own colour over a good part of it, never by another
// state's. Idle is the green disc with its white arc; a run adds a blue
// badge, an error a red one.
TEST(TrayPicture, EveryStateAtEverySizeIsASquareWithClearCornersInItsOwnColour) {
    const QColor green(29, 158, 117), blue(30, 120, 230), red(214, 48, 49), white(Qt::white);
    struct Case {
        TrayState state;
        const char* what;
        QColor accent;
        double min_accent;  // share of the picture
        std::vector<QColor> absent;
    };
    const std::vector<Case> cases = {
        {TrayState::IDLE, "idle", green, 0.30, {blue, red}},
        {TrayState::RUNNING, "running", blue, 0.04, {red}},
        {TrayState::ERROR, "error", red, 0.03, {blue}},
    };
    for (const Case& c : cases) {
        for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            SCOPED_TRACE(fmt::format("{} at {} px", c.what, size));
            const QImage image = draw_tray_icon(c.state, size).convertToFormat(QImage::Format_ARGB32);
            ASSERT_EQ(image.size(), QSize(size, size));
            const int last = size - 1;
            for (const QPoint corner : {QPoint(0, 0), QPoint(last, 0), QPoint(0, last), QPoint(last, last)}) {
                EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << corner.x() << "," << corner.y();
            }
            EXPECT_GE(share_of(image, c.accent), c.min_accent);
            // The disc stays in view under a badge, and so does its white
            // arc where it is drawn wider than a pixel.
            EXPECT_GE(share_of(image, green), 0.15);
            if (size >= 48) {
                EXPECT_GT(share_of(image, white), 0.0);
            }
            for (const QColor& other : c.absent) {
                EXPECT_EQ(share_of(image, other), 0.0) << other.name().toStdString();
            }
        }
    }
    // The program's own picture is the idle one.
    EXPECT_EQ(draw_tarnwick_icon(48), draw_tray_icon(TrayState::IDLE, 48));
}

TEST_F(TrayTest, StateShowsInThePictureAndTheTooltipInEitherLanguage) {
    const QString detail = QStringLiteral("문서 백업 42% · 남은 시간 1m 3s");
    struct Case {
        TrayState state;
        QString detail;
        std::string ko, en;
    };
    const std::vector<Case> cases = {
        {TrayState::RUNNING, detail, "Tarnwick — 동기화 중: " + detail.toStdString(),
         "Tarnwick — Syncing: " + detail.toStdString()},
        {TrayState::ERROR, "연결 거부됨", "Tarnwick — 오류: 연결 거부됨", "Tarnwick — Error: 연결 거부됨"},
        {TrayState::IDLE, "", "Tarnwick", "Tarnwick"},
    };

    TrayService& tray = start();
    const auto tooltip = [&] { return tray.icon()->toolTip().toStdString(); };
    EXPECT_EQ(tooltip(), "Tarnwick");
    std::vector<QImage> pictures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ko);
        tray.set_state(c.state, c.detail);
        EXPECT_TRUE(tray.state() == c.state);
        EXPECT_EQ(tooltip(), c.ko);
        EXPECT_EQ(picture(tray.icon()->icon()), picture(tray_icon(c.state)));
        pictures.push_back(picture(tray.icon()->icon()));

        // A language change keeps the state and says it in the new language.
        switch_language("en");
        EXPECT_TRUE(test::eventually([&] { return tooltip() == c.en; })) << tooltip();
        switch_language("ko");
        EXPECT_TRUE(test::eventually([&] { return tooltip() == c.ko; })) << tooltip();
        EXPECT_TRUE(tray.state() == c.state);
    }
    EXPECT_NE(pictures[0], pictures[1]);
    EXPECT_NE(pictures[0], pictures[2]);
    EXPECT_NE(pictures[1], pictures[2]);
    // Idle is the program's own picture.
    EXPECT_EQ(pictures[2], picture(tarnwick_icon()));

    // A state set before the icon exists is the one it starts with; a fixed
    // tooltip lasts until the next state.
    tray.stop();
    tray.set_state(TrayState::ERROR, "디스크 가득 참");
    tray.start();
    EXPECT_EQ(tooltip(), "Tarnwick — 오류: 디스크 가득 참");
    EXPECT_EQ(picture(tray.icon()->icon()), pictures[1]);
    tray.set_tooltip("고정");
    switch_language("en");
    ASSERT_TRUE(test::eventually(
        [&] { return tray.menu()->findChild<QAction*>(QStringLiteral("trayQuit"))->text() == "Quit"; }));
    EXPECT_EQ(tooltip(), "고정");
    tray.set_state(TrayState::IDLE);
    EXPECT_EQ(tooltip(), "Tarnwick");
}

TEST_F(TrayTest, QuickSyncListsFifteenProfilesActiveFirstAndOpensTheWindowForTheRest) {
    struct Case {
        const char* what;
        int count;
        std::vector<int> inactive;
        std::vector<std::string> shape;
    };
    std::vector<std::string> twenty;  // 13 active in saved order, then the first two inactive ones
    for (int i = 0; i < 20; ++i) {
        if (i % 3 != 0) {
            twenty.push_back(fmt::format("p{:02}", i));
        }
    }
    twenty.push_back("p00 (off)");
    twenty.push_back("p03 (off)");
    twenty.push_back("-");
    twenty.push_back("trayMore");
    std::vector<std::string> fifteen;
    for (int i = 1; i < 15; ++i) {
        fifteen.push_back(fmt::format("p{:02}", i));
    }
    fifteen.push_back("p00 (off)");
    const std::vector<Case> cases = {
        {"twenty, seven inactive", 20, {0, 3, 6, 9, 12, 15, 18}, twenty},
        {"exactly fifteen: every one listed", 15, {0}, fifteen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigStore().save_profiles({});
        for (int i = 0; i < c.count; ++i) {
            save_profile(fmt::format("p{:02}", i),
                         std::find(c.inactive.begin(), c.inactive.end(), i) == c.inactive.end());
        }
        start();
        EXPECT_EQ(quick_sync_shape(), c.shape);

        // A disabled entry runs nothing.
        quick_sync_entry("trayProfile", 14)->trigger();
        EXPECT_TRUE(synced_.empty());
        if (QAction* more = quick_sync_entry("trayMore")) {
            more->trigger();
            EXPECT_EQ(shown_, 1);
            switch_language("en");
            EXPECT_TRUE(test::eventually([&] { return more->text() == "More…"; }));
            EXPECT_EQ(tray_->menu()->findChild<QAction*>(QStringLiteral("trayQuickSync"))->text().toStdString(), "Quick Sync");
            switch_language("ko");
            EXPECT_TRUE(test::eventually([&] { return more->text() == "더 보기…"; }));
        }
        shown_ = 0;
    }
}

TEST_F(TrayTest, QuickSyncFollowsProfilesAddedAndRemovedWhileRunning) {
    // The menu's items by object name, "-" for a separator.
    const auto top_shape = [this] {
        std::vector<std::string> shape;
        for (const QAction* a : tray_->menu()->actions()) {
            shape.push_back(a->isSeparator() ? "-" : a->objectName().toStdString());
        }
        return shape;
    };
    const std::vector<std::string> bare = {"trayOpen", "-", "trayQuit"};
    const std::vector<std::string> with_quick_sync = {"trayOpen", "-", "trayQuickSync", "-", "trayQuit"};

    start();
    EXPECT_EQ(top_shape(), bare);

    // Added after the start, as another window or an edit of profiles.json
    // would: there at the next opening of the menu.
    const SyncProfile first = save_profile("문서");
    const SyncProfile second = save_profile("사진", false);
    const SyncProfile twin = save_profile("문서");
    open_menu();
    EXPECT_EQ(top_shape(), with_quick_sync);
    EXPECT_EQ(quick_sync_shape(), (std::vector<std::string>{"문서", "문서", "사진 (off)"}));
    EXPECT_EQ(tray_->menu()->findChild<QAction*>(QStringLiteral("trayQuickSync"))->text().toStdString(), "빠른 동기화");

    // Same name, different profiles: each entry runs its own.
    EXPECT_EQ(quick_sync_entry("trayProfile", 1)->data().toString().toStdString(), twin.id);
    quick_sync_entry("trayProfile", 1)->trigger();
    quick_sync_entry("trayProfile", 0)->trigger();
    EXPECT_EQ(synced_, (std::vector<std::string>{twin.id, first.id}));

    // Removed: gone after reload_profiles, as after any opening.
    ConfigStore().delete_profile(first.id);
    tray_->reload_profiles();
    EXPECT_EQ(quick_sync_shape(), (std::vector<std::string>{"문서", "사진 (off)"}));
    EXPECT_EQ(quick_sync_entry("trayProfile", 0)->data().toString().toStdString(), twin.id);

    ConfigStore().delete_profile(twin.id);
    ConfigStore().delete_profile(second.id);
    open_menu();
    EXPECT_EQ(top_shape(), bare);
    // And back when a profile comes again.
    save_profile("새 프로필");
    open_menu();
    EXPECT_EQ(top_shape(), with_quick_sync);
    EXPECT_EQ(quick_sync_shape(), (std::vector<std::string>{"새 프로필"}));
}

}  // namespace
}  // namespace tw::gui
