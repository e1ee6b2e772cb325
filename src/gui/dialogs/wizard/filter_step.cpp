/*
 * Edits the profile's exclusions: two comma-separated fields for extensions and folder names, and
 * a box for hidden entries. load() joins each list with ", " and store() splits it back through
 * split_list, so a round trip trims spacing and drops empty entries. The recommended lists are
 * function-local statics built on first use; the dialog copies them into a new draft. Validation
 * checks each field's length and then requires every extension to begin with a point.
 */
#include "gui/dialogs/wizard/filter_step.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <QVBoxLayout>

#include "gui/i18n/language.h"
#include "gui/theme/theme.h"

namespace tw::gui::wizard {

namespace {

// An empty vector gives an empty string, so the field falls back to its placeholder.
QString join(const std::vector<std::string>& items) {
    QStringList list;
    for (const std::string& item : items) {
        list << QString::fromStdString(item);
    }
    return list.join(QStringLiteral(", "));
}

}  // namespace

const std::vector<std::string>& FilterStep::recommended_extensions() {
    // Built once on first call and returned by reference; assigning it to a draft copies the
    // vector.
    static const std::vector<std::string> list{".pyc", ".pyo", ".o",   ".obj",   ".class", ".exe",
                                               ".dll", ".tmp", ".log", ".cache", ".bak"};
    return list;
}

const std::vector<std::string>& FilterStep::recommended_folders() {
    static const std::vector<std::string> list{
        "node_modules", ".git",     "__pycache__", ".venv",        "venv",          ".idea",       ".vs",
        "bin",          "obj",      "dist",        "build",        "out",           "publish",     "target",
        "packages",     "TestResults", ".gradle",  ".next",        ".nuxt",         "coverage",    ".pytest_cache",
        ".mypy_cache",  "logs",     "tmp",         "temp"};
    return list;
}

std::vector<std::string> FilterStep::split_list(const QString& list) {
    std::vector<std::string> items;
    // Example: " .tmp, ,.log ," gives {".tmp", ".log"}; spaces inside an entry stay, because only
    // the ends are trimmed.
    for (const QString& part : list.split(QLatin1Char(','))) {
        const QString item = part.trimmed();
        if (!item.isEmpty()) {
            items.push_back(item.toStdString());
        }
    }
    return items;
}

FilterStep::FilterStep(QWidget* parent) : WizardStep(parent, "wizardFilterStep", "wizard.step6", nullptr) {
    tip_ = new QLabel(this);
    tip_->setObjectName(QStringLiteral("wizardFilterTip"));
    tip_->setWordWrap(true);
    tip_->setFont(ui_font(11));
    // The tip takes the theme's ACCENT colour as it is when the step is built.
    tip_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::instance().hex("ACCENT")));
    column()->addWidget(tip_);
    ext_caption_ = add_caption(this, column(), "wizardExcludeExtCaption");
    extensions_ = new QLineEdit(this);
    extensions_->setObjectName(QStringLiteral("wizardExcludeExt"));
    extensions_->setMinimumHeight(32);
    // A fixed sample that is only visible while the field is empty; it is never stored.
    extensions_->setPlaceholderText(QStringLiteral(".tmp, .log, .cache, .bak, .pyc"));
    ext_caption_->setBuddy(extensions_);
    column()->addWidget(extensions_);
    dirs_caption_ = add_caption(this, column(), "wizardExcludeDirsCaption");
    folders_ = new QLineEdit(this);
    folders_->setObjectName(QStringLiteral("wizardExcludeDirs"));
    folders_->setMinimumHeight(32);
    folders_->setPlaceholderText(QStringLiteral("node_modules, .git, bin, obj, ..."));
    dirs_caption_->setBuddy(folders_);
    column()->addWidget(folders_);
    hidden_ = new QCheckBox(this);
    hidden_->setObjectName(QStringLiteral("wizardExcludeHidden"));
    column()->addWidget(hidden_);
    retranslate();
}

void FilterStep::load(const SyncProfile& draft) {
    extensions_->setText(join(draft.filter_rules.exclude_extensions));
    folders_->setText(join(draft.filter_rules.exclude_folders));
    hidden_->setChecked(draft.filter_rules.exclude_hidden);
}

void FilterStep::store(SyncProfile& draft) const {
    draft.filter_rules.exclude_extensions = split_list(extensions_->text());
    draft.filter_rules.exclude_folders = split_list(folders_->text());
    draft.filter_rules.exclude_hidden = hidden_->isChecked();
}

FormErrors FilterStep::validate() const {
    FormErrors errors;
    // Length is checked on the raw text, each error tagged with the field's object name so the
    // dialog can mark it.
    check_length(extensions_->text(), extensions_->objectName(), errors);
    check_length(folders_->text(), folders_->objectName(), errors);
    // split_list never yields an empty entry, so front() always has a character. Example: ".tmp,
    // log" reports "log" as the ext argument.
    for (const std::string& ext : split_list(extensions_->text())) {
        // An extension without its point never matches: better said now
        // than found out after a run copied what it should have left out.
        if (ext.front() != '.') {
            errors.push_back({extensions_->objectName(), "wizard.err_extension", {{"ext", ext}}});
            // Only the first bad extension is reported; the user fixes it and the next one shows
            // on the following try.
            break;
        }
    }
    return errors;
}

void FilterStep::retranslate() {
    WizardStep::retranslate();
    tip_->setText(text("wizard.filter_tip"));
    ext_caption_->setText(text("filter.exclude_ext"));
    extensions_->setAccessibleName(ext_caption_->text());
    dirs_caption_->setText(text("filter.exclude_dirs"));
    folders_->setAccessibleName(dirs_caption_->text());
    hidden_->setText(text("filter.hidden"));
    hidden_->setAccessibleName(hidden_->text());
}

// The dialog focuses the extensions field when this step opens.
QWidget* FilterStep::first_input() const { return extensions_; }

}  // namespace tw::gui::wizard
