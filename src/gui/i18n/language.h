#pragma once

// Bridges the built-in text catalogue into Qt. Switching the language installs
// the bridge again, which makes Qt send a LanguageChange event to every open
// widget; each widget then sets its texts anew in its retranslate(). Qt's own
// translation of its standard buttons ("취소") is installed beside it.
// Interface thread only.

#include <initializer_list>
#include <string_view>

#include <QString>
#include <QTranslator>

#include "utils/i18n.h"

namespace tw::gui {

// Answers no Qt text itself: an empty answer lets Qt's own translators (and
// the source text) through. Not empty, so that installing it announces a
// language change.
class CatalogueTranslator : public QTranslator {
    Q_OBJECT
public:
    using QTranslator::QTranslator;
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source_text, const char* disambiguation = nullptr,
                      int n = -1) const override;
};

// Makes `lang` the language of the catalogue and of Qt's standard texts, and
// sends LanguageChange to every open widget (also when `lang` is current).
void switch_language(std::string_view lang);

// The catalogue's text for `key` in the current language, as a QString.
QString text(std::string_view key);
QString text(std::string_view key, std::initializer_list<i18n::Arg> args);

// Picks the Korean or English text by the current language (Korean for any
// language other than English), for the few texts the catalogue does not hold.
QString ko_en(const char* korean, const char* english);

}  // namespace tw::gui
