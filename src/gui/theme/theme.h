#pragma once

// Colours, fonts and the style sheet of the desktop interface. Every colour
// has a light and a dark value and is referred to by name; the style sheet is
// built from the palette, so switching the mode at run time restyles every
// open widget without rebuilding it.
//
// Not thread-safe: the interface thread only.

#include <span>
#include <string>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

namespace tw::gui {

struct PaletteColor {
    std::string_view name;
    std::string_view light;
    std::string_view dark;
};

// Every named colour, in no particular order.
std::span<const PaletteColor> palette_colors();

// Colours used the same way whatever the mode.
namespace fixed {
inline constexpr std::string_view DANGER_HOVER = "#A93226";
inline constexpr std::string_view BROWSE = "#2980B9";
inline constexpr std::string_view BROWSE_HOVER = "#2471A3";
inline constexpr std::string_view SELECTED = "#1D9E75";
inline constexpr std::string_view BADGE = "#E74C3C";
}  // namespace fixed

// Point sizes of the type scale.
namespace type {
inline constexpr int PAGE_TITLE = 16;   // bold
inline constexpr int HEADING = 14;      // bold; cards and dialogs
inline constexpr int BODY = 13;         // body text and buttons
inline constexpr int CAPTION = 12;      // field captions
inline constexpr int SMALL = 11;        // small captions, list texts
inline constexpr int FINE = 10;         // fine print
inline constexpr int MONO_LOG = 11;     // log boxes, permission columns
inline constexpr int MONO_PATH = 12;    // remote and local paths
inline constexpr std::string_view MONO_FAMILY = "Consolas";
}  // namespace type

enum class Mode { Light, Dark, System };

// "dark", "light" or "system"; anything else reads as dark (the default).
Mode mode_from_string(std::string_view text);
std::string_view to_string(Mode mode);

// The font of the interface at `points`, in a family that has Hangul when
// one is installed.
QFont ui_font(int points, bool bold = false);
QFont mono_font(int points);

// The process-wide appearance. Set the mode once a QApplication exists.
class Theme {
public:
    static Theme& instance();

    // Applies the mode to the application: the Fusion style, a QPalette and
    // the style sheet built from the named colours. Every open widget is
    // restyled; widgets that paint their own colours get a PaletteChange.
    void set_mode(Mode mode);
    Mode mode() const { return mode_; }
    // Whether the colours in force are the dark ones (for `system`, what the
    // desktop asks for).
    bool is_dark() const;

    // The named colour in the mode in force; an unknown name gives an
    // invalid colour.
    QColor color(std::string_view name) const;
    // The same as "#rrggbb", for style sheets.
    QString hex(std::string_view name) const;

    // The application-wide style sheet for the mode in force.
    QString style_sheet() const;

private:
    Theme() = default;
    bool system_prefers_dark() const;

    Mode mode_ = Mode::Dark;
    bool dark_ = true;
};

}  // namespace tw::gui
