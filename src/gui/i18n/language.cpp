/*
 * Connects the built-in catalogue to Qt. switch_language sets the catalogue's language, swaps Qt's
 * own translation table, and installs the catalogue translator again so that Qt announces a
 * language change. text and ko_en turn catalogue keys or fixed text pairs into QStrings for
 * widgets.
 */
#include "gui/i18n/language.h"

#include <memory>

#include <QCoreApplication>
#include <QLibraryInfo>

namespace tw::gui {

QString CatalogueTranslator::translate(const char*, const char*, const char*, int) const { return QString(); }

namespace {

// Owned here for the life of the process; installed on the application.
struct Installed {
    std::unique_ptr<CatalogueTranslator> catalogue;
    std::unique_ptr<QTranslator> qt_texts;
};

Installed& installed() {
    // A function-local static, built on first use and kept until the process exits, so the
    // translators handed to Qt stay alive while they are installed.
    static Installed state;
    return state;
}

}  // namespace

void switch_language(std::string_view lang) {
    i18n::set_language(lang);
    Installed& state = installed();
    // The previous Qt table is always taken out first; for "en" none replaces it, so Qt's standard
    // buttons fall back to their English source texts.
    if (state.qt_texts) {
        QCoreApplication::removeTranslator(state.qt_texts.get());
        state.qt_texts.reset();
    }
    if (lang != "en") {
        auto qt_texts = std::make_unique<QTranslator>();
        // Any language without a table shows Korean, so Qt's texts follow.
        if (qt_texts->load(QStringLiteral("qtbase_ko"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(qt_texts.get());
            state.qt_texts = std::move(qt_texts);
        }
    }
    // The same catalogue object is removed and installed again even when the language did not
    // change, because installing it is what makes Qt deliver LanguageChange.
    if (state.catalogue) {
        QCoreApplication::removeTranslator(state.catalogue.get());
    } else {
        state.catalogue = std::make_unique<CatalogueTranslator>();
    }
    QCoreApplication::installTranslator(state.catalogue.get());
}

QString text(std::string_view key) { return QString::fromStdString(i18n::t(key)); }

QString text(std::string_view key, std::initializer_list<i18n::Arg> args) {
    return QString::fromStdString(i18n::t(key, args));
}

QString ko_en(const char* korean, const char* english) {
    return QString::fromUtf8(i18n::get_language() == "en" ? english : korean);
}

}  // namespace tw::gui
