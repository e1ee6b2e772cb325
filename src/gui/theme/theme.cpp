/*
 * Holds the named light and dark colours, the fonts and the application-wide appearance of the
 * interface. set_mode() first records the desktop's own palette, then decides whether the dark
 * colours are in force, installs the Fusion style, the preferred font, a QPalette and finally the
 * style sheet. color(), hex() and style_sheet() all look names up in the one palette table and
 * pick the light or dark value from dark_, so they only agree with the screen after set_mode() has
 * updated that flag. Helpers here cache their first answer for the life of the process.
 */
#include "gui/theme/theme.h"

#include <algorithm>
#include <array>
#include <optional>

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>
#include <QStyleHints>
#include <QWidget>

namespace tw::gui {

namespace {

// The declared size must equal the number of entries below; lookups scan the whole array, so each
// name should appear once or the first match wins.
constexpr std::array<PaletteColor, 37> kPalette{{
    {"BG_WINDOW", "#faf9f7", "#1e2128"},
    {"BG_CONTENT", "#ffffff", "#22262e"},
    {"BG_SIDEBAR", "#eeecea", "#1a1d23"},
    {"BG_CARD", "#f2f0ec", "#2a2e38"},
    {"BG_CARD_INNER", "#e8e5e0", "#333842"},
    {"BG_STATUS", "#e8e5e0", "#14161b"},
    {"SIDEBAR_HOVER", "#dedad4", "#262a33"},
    {"SIDEBAR_ACTIVE_BG", "#d4d0c9", "#2e3340"},
    {"SIDEBAR_ACTIVE_TEXT", "#1c1917", "#f0f2f5"},
    {"SIDEBAR_TEXT", "#6b6560", "#9ca3af"},
    {"SIDEBAR_TITLE", "#1c1917", "#f0f2f5"},
    {"SIDEBAR_VERSION", "#a8a39c", "#555b65"},
    {"SIDEBAR_DIVIDER", "#d8d4ce", "#2a2e38"},
    {"SIDEBAR_DONATE", "#c44f7a", "#ED93B1"},
    {"TEXT_PRIMARY", "#1c1917", "#f0f2f5"},
    {"TEXT_SECONDARY", "#6b6560", "#9ca3af"},
    {"TEXT_MUTED", "#a8a39c", "#5f6672"},
    {"ACCENT", "#0f7a5a", "#1D9E75"},
    {"ACCENT_HOVER", "#0a6449", "#178A65"},
    // Text tones: at least 4.5:1 on the status bar, the cards and the blocks
    // inside them, in both modes.
    {"SUCCESS", "#0e7355", "#22b888"},
    {"ERROR", "#b83729", "#ef8479"},
    {"WARNING", "#955508", "#F39C12"},
    {"INFO", "#1a5f9a", "#57aae1"},
    // Behind white text (the delete button), where the lighter dark-mode
    // error tone would not read.
    {"DANGER", "#c0392b", "#E74C3C"},
    {"BORDER", "#d8d4ce", "#333842"},
    {"BORDER_LIGHT", "#e4e0da", "#2a2e38"},
    {"SUCCESS_BG", "#e6f4ee", "#1a3d2e"},
    // Not named in the palette tables of other toolkits, but needed by a
    // Qt palette: text fields and the tooltip block.
    {"BG_INPUT", "#ffffff", "#1a1d23"},
    {"TOOLTIP_BG", "#333333", "#cccccc"},
    {"TOOLTIP_TEXT", "#e6e6e6", "#262626"},
    {"SELECTION_TEXT", "#ffffff", "#ffffff"},
    // Headings of a target by its kind of endpoint, on the cards: one hue per
    // kind, darker on light cards and lighter on dark ones, as no single
    // colour reads 4.5:1 on both.
    {"ENDPOINT_LOCAL", "#246998", "#62aada"},
    {"ENDPOINT_SSH", "#a94625", "#e08e72"},
    {"ENDPOINT_FTP", "#8e44ad", "#c192d4"},
    {"ENDPOINT_S3", "#98530c", "#ed8a25"},
    {"ENDPOINT_RCLONE", "#1d6a7a", "#4fb8cc"},
    {"ENDPOINT_WEBDAV", "#0f725f", "#19b898"},
}};

// Converts by pointer and length, so a string_view that is not null-terminated is read correctly.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The desktop's own palette, as it was before ours replaced it: on Qt
// versions without a colour-scheme hint it is the only sign of what the
// desktop asks for.
const QPalette& platform_palette() {
    // Captured on the first call only; set_mode() calls this before installing our palette, so the
    // copy is the desktop's and not ours.
    static const QPalette palette = QGuiApplication::palette();
    return palette;
}

// Looked up once per process; fonts installed later are not seen.
QString preferred_family() {
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        // The first installed candidate in this order wins.
        for (const char* candidate : {"Noto Sans CJK KR", "Noto Sans KR", "Malgun Gothic", "NanumGothic"}) {
            if (families.contains(QString::fromLatin1(candidate))) {
                return QString::fromLatin1(candidate);
            }
        }
        // Empty means none is installed; callers then keep the application font's family.
        return QString();
    }();
    return family;
}

}  // namespace

std::span<const PaletteColor> palette_colors() { return kPalette; }

// Matches exactly and case-sensitively: "Light" or an empty string gives Dark.
Mode mode_from_string(std::string_view text) {
    if (text == "light") {
        return Mode::Light;
    }
    if (text == "system") {
        return Mode::System;
    }
    return Mode::Dark;
}

// An enum value outside the three cases also reaches the final return and reads as "dark",
// matching mode_from_string's default.
std::string_view to_string(Mode mode) {
    switch (mode) {
        case Mode::Light:
            return "light";
        case Mode::System:
            return "system";
        case Mode::Dark:
            break;
    }
    return "dark";
}

// Starts from the application font, so it carries whatever set_mode() installed, then overrides
// family, size and weight.
QFont ui_font(int points, bool bold) {
    QFont font = QApplication::font();
    if (const QString family = preferred_family(); !family.isEmpty()) {
        font.setFamily(family);
    }
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

QFont mono_font(int points) {
    // The Monospace hint lets Qt pick another fixed-width family when the named one is missing.
    QFont font(qs(type::MONO_FAMILY));
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(points);
    return font;
}

// Built on first use and shared by every caller; its state is only mode_ and dark_.
Theme& Theme::instance() {
    static Theme theme;
    return theme;
}

bool Theme::system_prefers_dark() const {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    // Qt 6.5 and later can report the scheme directly; Unknown falls through to the palette test
    // below.
    const Qt::ColorScheme scheme = QGuiApplication::styleHints()->colorScheme();
    if (scheme != Qt::ColorScheme::Unknown) {
        return scheme == Qt::ColorScheme::Dark;
    }
#endif
    // Light text on the window means a dark desktop.
    const QPalette& p = platform_palette();
    // Compares lightness only: for example text at lightness 230 on a window at 40 counts as dark,
    // and equal values count as light.
    return p.color(QPalette::WindowText).lightness() > p.color(QPalette::Window).lightness();
}

bool Theme::is_dark() const { return dark_; }

// An unknown name gives an empty string from hex(), which QColor reads as an invalid colour.
QColor Theme::color(std::string_view name) const { return QColor(hex(name)); }

// A linear scan over the table; the value depends on dark_ at the time of the call, not on mode_.
QString Theme::hex(std::string_view name) const {
    for (const PaletteColor& c : kPalette) {
        if (c.name == name) {
            return qs(dark_ ? c.dark : c.light);
        }
    }
    return QString();
}

// The order matters: dark_ must be set before any color() call below, and the style sheet last so
// it is built from the new value.
void Theme::set_mode(Mode mode) {
    (void)platform_palette();  // taken before ours replaces it
    mode_ = mode;
    // For System the desktop is asked once, now; a later desktop change is not followed until
    // set_mode() runs again.
    dark_ = mode == Mode::Dark || (mode == Mode::System && system_prefers_dark());

    // If the style cannot be created, the current style stays.
    if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion")); fusion != nullptr) {
        QApplication::setStyle(fusion);
    }
    // Only the family and size change; the weight and other attributes of the current application
    // font are kept.
    if (const QString family = preferred_family(); !family.isEmpty()) {
        QFont font = QApplication::font();
        font.setFamily(family);
        font.setPointSize(type::BODY);
        QApplication::setFont(font);
    }

    // A fresh palette, so roles not set below keep Qt's defaults rather than the previous mode's
    // values.
    QPalette p;
    const QColor window = color("BG_WINDOW");
    const QColor text = color("TEXT_PRIMARY");
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, color("BG_INPUT"));
    p.setColor(QPalette::AlternateBase, color("BG_CARD"));
    p.setColor(QPalette::Text, text);
    // Buttons share the card tone with AlternateBase, so plain buttons sit on cards without a
    // contrasting block.
    p.setColor(QPalette::Button, color("BG_CARD"));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::PlaceholderText, color("TEXT_MUTED"));
    p.setColor(QPalette::ToolTipBase, color("TOOLTIP_BG"));
    p.setColor(QPalette::ToolTipText, color("TOOLTIP_TEXT"));
    p.setColor(QPalette::Highlight, color("ACCENT"));
    p.setColor(QPalette::HighlightedText, color("SELECTION_TEXT"));
    p.setColor(QPalette::Link, color("INFO"));
    p.setColor(QPalette::Mid, color("BORDER"));
    // Only the Disabled group gets the muted tone; Active and Inactive keep the primary text
    // colour.
    p.setColor(QPalette::Disabled, QPalette::Text, color("TEXT_MUTED"));
    p.setColor(QPalette::Disabled, QPalette::WindowText, color("TEXT_MUTED"));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, color("TEXT_MUTED"));
    QApplication::setPalette(p);
    // A new sheet re-polishes every widget of the application.
    qApp->setStyleSheet(style_sheet());
}

QString Theme::style_sheet() const {
    // Each @NAME is replaced below with the palette value for the mode in force; literal #hex
    // values written without @ stay the same in both modes.
    QString sheet = QStringLiteral(R"(
QMainWindow#mainWindow, QWidget#centralArea { background: @BG_WINDOW; }
QLabel { color: @TEXT_PRIMARY; }

QWidget#sidebar { background: @BG_SIDEBAR; border: none; }
QLabel#sidebarTitle { color: @SIDEBAR_TITLE; font-size: 17pt; font-weight: bold; }
QLabel#sidebarVersion { color: @SIDEBAR_VERSION; font-size: 10pt; }
QFrame#sidebarDivider, QFrame#sidebarBottomDivider { background: @SIDEBAR_DIVIDER; border: none; }
QPushButton[sidebarEntry="true"] {
    background: transparent; color: @SIDEBAR_TEXT; border: none; border-radius: 8px;
    text-align: left; padding-left: 12px; font-size: 13pt; font-weight: normal;
}
QPushButton[sidebarEntry="true"]:hover { background: @SIDEBAR_HOVER; }
QPushButton[sidebarEntry="true"][active="true"] {
    background: @SIDEBAR_ACTIVE_BG; color: @SIDEBAR_ACTIVE_TEXT; font-weight: bold;
}
QPushButton#sidebarDonate { color: @SIDEBAR_DONATE; font-size: 12pt; }
QPushButton#sidebarWebsite { color: @SIDEBAR_VERSION; font-size: 11pt; }
QLabel[badge="true"] {
    background: #E74C3C; color: white; border-radius: 8px; font-size: 9pt; font-weight: bold;
}

QFrame#contentDivider { background: @BORDER_LIGHT; border: none; }
QWidget#contentArea { background: @BG_CONTENT; }
QStackedWidget#pageStack { background: transparent; }

QWidget#statusBar { background: @BG_STATUS; }
QLabel#statusDot { font-size: 10pt; color: @TEXT_SECONDARY; }
QLabel#statusText { font-size: 11pt; color: @TEXT_SECONDARY; }
QLabel#statusVersion { font-size: 10pt; color: @TEXT_SECONDARY; }
QLabel#statusDot[level="info"] { color: @INFO; }
QLabel#statusDot[level="success"], QLabel#statusText[level="success"] { color: @SUCCESS; }
QLabel#statusDot[level="warning"], QLabel#statusText[level="warning"] { color: @WARNING; }
QLabel#statusDot[level="error"], QLabel#statusText[level="error"] { color: @ERROR; }

QWidget[emptyState="true"] { background: transparent; }
QLabel#emptyStateIcon { color: @TEXT_MUTED; font-size: 36pt; }
QLabel#emptyStateTitle { color: @TEXT_PRIMARY; font-size: 14pt; font-weight: bold; }
QLabel#emptyStateDescription { color: @TEXT_SECONDARY; font-size: 12pt; }
QPushButton#emptyStateButton {
    background: @ACCENT; color: white; border: none; border-radius: 6px; font-size: 12pt; font-weight: bold;
}
QPushButton#emptyStateButton:hover { background: @ACCENT_HOVER; }

QPushButton[kind="primary"] { background: @ACCENT; color: white; border: none; border-radius: 6px; padding: 6px 14px; }
QPushButton[kind="primary"]:hover { background: @ACCENT_HOVER; }
QPushButton[kind="danger"] { background: @DANGER; color: white; border: none; border-radius: 6px; padding: 6px 14px; }
QPushButton[kind="danger"]:hover { background: #A93226; }
QPushButton[kind="primary"]:focus, QPushButton[kind="danger"]:focus { border: 2px solid @TEXT_PRIMARY; padding: 4px 12px; }
QPushButton[kind="primary"]:disabled, QPushButton[kind="danger"]:disabled { background: @TEXT_SECONDARY; color: @BG_CONTENT; }
QPushButton[kind="outlined"] {
    background: transparent; color: @TEXT_PRIMARY; border: 1px solid @BORDER; border-radius: 6px; padding: 6px 14px;
}
QPushButton[kind="outlined"]:disabled { color: @TEXT_MUTED; }

QLabel#pageTitle { color: @TEXT_PRIMARY; font-size: 16pt; font-weight: bold; }
QFrame[card="true"] { background: @BG_CARD; border-radius: 10px; }

QFrame[inner="route"] { background: @BG_CARD_INNER; border-radius: 8px; }
QFrame[inner="row"] { background: @BG_CARD_INNER; border-radius: 6px; }
QLabel[tone="secondary"] { color: @TEXT_SECONDARY; }
QLabel[tone="muted"] { color: @TEXT_MUTED; }
QLabel[tone="success"] { color: @SUCCESS; }
QLabel[tone="warning"] { color: @WARNING; }
QLabel[tone="error"] { color: @ERROR; }
QLabel[tone="info"] { color: @INFO; }
QProgressBar[thin="true"] { background: @BG_CARD_INNER; border: none; border-radius: 3px; }
QProgressBar[thin="true"]::chunk { background: @ACCENT; border-radius: 3px; }
QProgressBar#byteBar::chunk { background: @INFO; }
QScrollArea#syncScroll, QWidget#syncColumn { background: transparent; border: none; }
QPlainTextEdit#syncLog {
    background: @BG_INPUT; color: @TEXT_PRIMARY; border: 1px solid @BORDER; border-radius: 6px;
}
QComboBox#profileBox { padding: 2px 8px; }

QLabel#tooltipText {
    background: @TOOLTIP_BG; color: @TOOLTIP_TEXT; border-radius: 6px; font-size: 11pt;
    padding: 6px 8px;
}
)");
    // Longest names first, so that no name is replaced inside a longer one.
    std::array<const PaletteColor*, kPalette.size()> order{};
    // Pointers into the table, so sorting reorders the pointers and leaves the palette's own order
    // as declared.
    for (std::size_t i = 0; i < kPalette.size(); ++i) {
        order[i] = &kPalette[i];
    }
    // Example: if BG_CARD were replaced first, "@BG_CARD_INNER" would become its hex followed by
    // "_INNER"; longest first replaces BG_CARD_INNER whole. Equal lengths need no order, as two
    // different names of one length cannot contain each other.
    std::sort(order.begin(), order.end(),
              [](const PaletteColor* a, const PaletteColor* b) { return a->name.size() > b->name.size(); });
    for (const PaletteColor* c : order) {
        // The '@' is part of the pattern, so a name appearing in a selector or object name without
        // it is left untouched.
        sheet.replace(QLatin1Char('@') + qs(c->name), qs(dark_ ? c->dark : c->light));
    }
    return sheet;
}

}  // namespace tw::gui
