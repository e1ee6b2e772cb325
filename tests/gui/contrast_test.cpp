// Text colours against what they are drawn on, by the WCAG 2 contrast ratio:
// at least 4.5:1 for normal-size text, in the light and the dark theme.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include "gui/main_window.h"
#include "gui/pages/page.h"
#include "gui/theme/theme.h"
#include "scoped_env.h"
#include "services/app.h"
#include "temp_dir.h"
#include "utils/event_bus.h"
#include "utils/i18n.h"

namespace tw::gui {
namespace {

// The palette-table test and the tests on drawn widgets all compare against this one threshold.
// The route test's failure message spells out 4.5:1 as text, so a change here belongs there too.
constexpr double MIN_TEXT_CONTRAST = 4.5;

// Turns one sRGB component in 0..1 into linear light: the straight segment c / 12.92 at or below
// 0.04045, the 2.4 power curve above it. For example, 0.5 becomes (0.555 / 1.055)^2.4, about
// 0.214.
double channel(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Relative luminance is the weighted sum of the three linear components. The weights add up to 1,
// so white gives 1 and black gives 0.
double luminance(const QColor& c) {
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Puts the lighter luminance over the darker, each plus 0.05. The order of the arguments does not
// matter, and the result lies between 1 and 21; black on white gives 1.05 / 0.05 = 21.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Finds a tone by name in the theme's palette table and parses its light or dark string. An
// unknown name yields a default-constructed QColor, which is invalid, so the caller's isValid
// assertion reports a misspelt name.
QColor named(std::string_view name, bool dark) {
    for (const PaletteColor& c : palette_colors()) {
        if (c.name == name) {
            const std::string_view v = dark ? c.dark : c.light;
            return QColor(QString::fromLatin1(v.data(), static_cast<qsizetype>(v.size())));
        }
    }
    return QColor();
}

// #777777 on white sits just below the threshold and #767676 just above it, so these two fix which
// side of 4.5 the formula puts the boundary. The last line checks that swapping the colours gives
// the same ratio.
TEST(ContrastTest, RatioMatchesTheWcagReferenceValues) {
    EXPECT_NEAR(contrast(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(contrast(QColor("#777777"), Qt::white), 4.48, 0.01);
    EXPECT_NEAR(contrast(QColor("#767676"), Qt::white), 4.54, 0.01);
    EXPECT_DOUBLE_EQ(contrast(QColor("#3498DB"), QColor("#333842")), contrast(QColor("#333842"), QColor("#3498DB")));
}

// The text tones against every background they are written on: the status
// line, and the cards and route blocks of the pages (target headings in the
// colour of their kind of endpoint).
TEST(ContrastTest, TextTonesOfBothThemesReadOnTheirBackgrounds) {
    // Every text tone in a pair is measured against every background of that pair, not matched by
    // position.
    struct Pair {
        std::vector<const char*> texts;
        std::vector<const char*> backgrounds;
    };
    const std::vector<Pair> pairs{
        {{"TEXT_PRIMARY", "TEXT_SECONDARY", "SUCCESS", "WARNING", "ERROR", "INFO"}, {"BG_STATUS"}},
        {{"TEXT_PRIMARY", "TEXT_SECONDARY", "SUCCESS", "WARNING", "ERROR", "INFO"}, {"BG_CARD", "BG_CARD_INNER"}},
        {{"ENDPOINT_LOCAL", "ENDPOINT_SSH", "ENDPOINT_FTP", "ENDPOINT_S3", "ENDPOINT_RCLONE", "ENDPOINT_WEBDAV"},
         {"BG_CARD", "BG_CARD_INNER"}},
    };
    // The three pairs give 6 + 12 + 12 = 30 measurements per theme, 60 in all.
    for (bool dark : {false, true}) {
        for (const Pair& pair : pairs) {
            for (const char* text : pair.texts) {
                for (const char* background : pair.backgrounds) {
                    const QColor fg = named(text, dark);
                    const QColor bg = named(background, dark);
                    ASSERT_TRUE(fg.isValid() && bg.isValid()) << text << " on " << background;
                    EXPECT_GE(contrast(fg, bg), MIN_TEXT_CONTRAST)
                        << text << " " << fg.name().toStdString() << " on " << background << " "
                        << bg.name().toStdString() << (dark ? " (dark)" : " (light)");
                }
            }
        }
    }
}

// What the status line really shows, as the style sheet colours it, in each
// level and each theme.
class StatusLineContrastTest : public ::testing::Test {
protected:
    // The bus is reset before the App is built, so no subscriber left by an earlier test hears
    // this one. The window is shown and waited on until exposed, so the grabs below render it laid
    // out and styled.
    void SetUp() override {
        EventBus::reset();
        i18n::set_language("ko");
        AppOptions options;
        options.install_crash_handler = false;
        app_ = std::make_unique<App>(options);
        window_ = std::make_unique<MainWindow>(*app_);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    // The window is built on the App and is destroyed first. The theme is a single shared
    // instance, so it is put back to dark mode for whichever test runs next.
    void TearDown() override {
        window_.reset();
        app_->shutdown();
        app_.reset();
        Theme::instance().set_mode(Mode::Dark);
        EventBus::reset();
    }

    // Declared before appdata_, so the folder exists when the variable is set. Members are
    // destroyed in reverse order, so APPDATA is restored before the folder is removed.
    test::TempDir dir_;
    test::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
    std::unique_ptr<App> app_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(StatusLineContrastTest, EveryLevelReadsOnTheStatusBarInBothThemes) {
    auto* bar = window_->findChild<QWidget*>(QStringLiteral("statusBar"));
    ASSERT_NE(bar, nullptr);
    for (Mode mode : {Mode::Light, Mode::Dark}) {
        Theme::instance().set_mode(mode);
        // The background is read from the drawn pixels and must equal BG_STATUS. A style sheet
        // that paints something else fails here instead of passing on the table's value.
        const QColor background = bar->grab().toImage().pixelColor(2, 2);
        ASSERT_EQ(background, Theme::instance().color("BG_STATUS")) << to_string(mode);
        // The empty level is the status line with no level set.
        for (const char* level : {"", "info", "success", "warning", "error"}) {
            window_->set_status(QStringLiteral("상태 문구"), QString::fromLatin1(level));
            for (const char* name : {"statusText", "statusDot", "statusVersion"}) {
                auto* label = window_->findChild<QLabel*>(QString::fromLatin1(name));
                ASSERT_NE(label, nullptr) << name;
                // The text colour comes from the label's palette rather than from pixels, since
                // anti-aliased glyph edges blend with the background.
                const QColor fg = label->palette().color(label->foregroundRole());
                EXPECT_GE(contrast(fg, background), MIN_TEXT_CONTRAST)
                    << name << " at level '" << level << "' " << fg.name().toStdString() << " on "
                    << background.name().toStdString() << " in " << to_string(mode);
            }
        }
    }
}

// The route card's headings on their blocks, with one target of every kind,
// as drawn after a live switch of the theme. The card belongs to the sync
// page: what fails there is listed and the test skipped, while anything
// failing in the theme fails the test above.
TEST_F(StatusLineContrastTest, RouteHeadingsReadOnTheirBlocksInBothThemes) {
    // One target of each of the six endpoint kinds, so the page draws the blocks routeTarget0 to
    // routeTarget5.
    SyncProfile p;
    p.name = "kinds";
    p.source.path = (dir_.path() / "src").string();
    for (EndpointType type : {EndpointType::LOCAL, EndpointType::SSH, EndpointType::FTP, EndpointType::S3,
                              EndpointType::RCLONE, EndpointType::WEBDAV}) {
        SyncEndpoint t;
        t.type = type;
        t.path = "/data";
        p.targets.push_back(t);
    }
    app_->config_store().save_profile(p);
    window_->show_page(QStringLiteral("sync"));
    QWidget* page = window_->page(QStringLiteral("sync"));
    auto* box = page->findChild<QComboBox*>(QStringLiteral("profileBox"));
    ASSERT_NE(box, nullptr);
    const int index = box->findText(QStringLiteral("kinds"));
    ASSERT_GE(index, 0);
    box->setCurrentIndex(index);
    // setCurrentIndex alone does not emit activated, which Qt sends only for a user's choice. The
    // signal is emitted by hand so the page loads the profile as a click would.
    Q_EMIT box->activated(index);

    std::string failures;
    int checked = 0;
    for (Mode mode : {Mode::Light, Mode::Dark}) {
        Theme::instance().set_mode(mode);
        // Runs pending events so the theme switch has reached the widgets before any block is
        // grabbed.
        QCoreApplication::processEvents();
        for (std::size_t i = 0; i < p.targets.size(); ++i) {
            const QString name = QStringLiteral("routeTarget%1").arg(i);
            auto* block = page->findChild<QFrame*>(name);
            auto* heading = page->findChild<QLabel*>(name + QStringLiteral("Heading"));
            ASSERT_TRUE(block != nullptr && heading != nullptr) << name.toStdString();
            // Sampled at row 1, mid-width, so the pixel is the block's fill rather than part of
            // the heading's glyphs.
            const QColor background = block->grab().toImage().pixelColor(block->width() / 2, 1);
            const QColor fg = heading->palette().color(heading->foregroundRole());
            ++checked;
            if (contrast(fg, background) < MIN_TEXT_CONTRAST) {
                failures += "  " + name.toStdString() + " \"" + heading->text().toStdString() + "\" " +
                            fg.name().toStdString() + " on " + background.name().toStdString() + " in " +
                            std::string(to_string(mode)) + "\n";
            }
        }
    }
    // Six targets in two themes make 12 measurements. This shows the loop found every block before
    // an empty failure list counts for anything.
    EXPECT_EQ(checked, 12);
    EXPECT_TRUE(failures.empty()) << "route headings below 4.5:1:\n" << failures;
}

}  // namespace
}  // namespace tw::gui
