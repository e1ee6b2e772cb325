// Writes the program's icon into an icon theme folder for the desktop entry:
//
//     tarnwick-icon ~/.local/share/icons
//
// gives hicolor/{64x64,128x128,256x256}/apps/tarnwick.png below it. The
// picture is the one the window and the tray show, drawn by the same code.
#include <cstdio>

#include <QDir>
#include <QImage>
#include <QString>

#include "gui/tray_service.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarnwick-icon ICONS_DIR\n");
        return 2;
    }
    // Shapes on an image need neither a screen nor an application object.
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (int size : {64, 128, 256}) {
        const QString dir = QStringLiteral("%1/hicolor/%2x%2/apps").arg(root).arg(size);
        const QString file = dir + QStringLiteral("/tarnwick.png");
        if (!QDir().mkpath(dir) || !tw::gui::draw_tarnwick_icon(size).save(file, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", file.toLocal8Bit().constData());
            return 1;
        }
        std::printf("%s\n", file.toLocal8Bit().constData());
    }
    return 0;
}
