#include "screenshots.h"

#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QPixmap>
#include <QTest>

#include "gui/i18n/language.h"
#include "gui/main_window.h"
#include "gui/theme/theme.h"
#include "gui/widgets/sidebar.h"
#include "services/app.h"

namespace tw::test {

int write_screenshots(const std::string& dir) {
    std::filesystem::create_directories(dir);
    AppOptions options;
    options.install_crash_handler = false;
    App app(options);
    gui::MainWindow window(app, {QStringLiteral("https://example.org"), {}});
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);

    struct Shot {
        const char* lang;
        gui::Mode mode;
        const char* file;
    };
    int rc = 0;
    for (const Shot& shot : {Shot{"ko", gui::Mode::Light, "main-ko-light.png"},
                             Shot{"ko", gui::Mode::Dark, "main-ko-dark.png"},
                             Shot{"en", gui::Mode::Light, "main-en-light.png"},
                             Shot{"en", gui::Mode::Dark, "main-en-dark.png"}}) {
        gui::switch_language(shot.lang);
        gui::Theme::instance().set_mode(shot.mode);
        window.sidebar()->show_badge(QStringLiteral("sync"), 150);
        window.set_status(shot.mode == gui::Mode::Dark ? QStringLiteral("완료(경고): 문서 — 12개 복사, 150개 오류")
                                                       : QStringLiteral("완료: 문서 — 12개 복사"),
                          shot.mode == gui::Mode::Dark ? QStringLiteral("warning") : QStringLiteral("success"));
        QTest::qWait(100);
        const QString path = QString::fromStdString(dir) + QLatin1Char('/') + QLatin1String(shot.file);
        if (!window.grab().save(path)) {
            std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
            rc = 1;
        } else {
            std::printf("%s\n", path.toLocal8Bit().constData());
        }
    }
    window.cleanup_events();
    app.shutdown();
    return rc;
}

}  // namespace tw::test
