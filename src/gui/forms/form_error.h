#pragma once

// What a form's validate() reports: the objectName of the field at fault, the
// catalogue key of the message and its arguments, so that the message can be
// read again in the language in force after a switch. Interface thread only.

#include <string>
#include <vector>

#include <QString>

#include "utils/i18n.h"

namespace tw::gui {

struct FormError {
    QString field;    // objectName of the widget at fault
    std::string key;  // catalogue key of the message
    i18n::Args args{};
    int row = -1;  // the target row, for errors of a target; -1 for the profile itself

    QString message() const { return QString::fromStdString(i18n::t(key, args)); }
};

using FormErrors = std::vector<FormError>;

// Longest text any field takes. A field that holds more (a paste gone wrong)
// is refused rather than cut silently.
inline constexpr qsizetype MAX_FIELD_LENGTH = 4096;

// The too-long error for `field` when `value` passes MAX_FIELD_LENGTH.
inline bool check_length(const QString& value, const QString& field, FormErrors& errors) {
    if (value.size() <= MAX_FIELD_LENGTH) {
        return true;
    }
    errors.push_back({field,
                      "profile.err_too_long",
                      {{"n", std::to_string(value.size())}, {"max", std::to_string(MAX_FIELD_LENGTH)}}});
    return false;
}

}  // namespace tw::gui
