#pragma once

// One step of the job wizard. Each step shows part of the profile being made:
// load() draws it from the draft, store() writes the step's own fields back,
// validate() reports what would stop the wizard from going on. The draft is
// the one state the wizard keeps, so going back and forth never loses what
// was typed. Interface thread only.

#include <QWidget>

#include "gui/forms/form_error.h"
#include "models/sync_profile.h"

class QLabel;
class QVBoxLayout;

namespace tw::gui::wizard {

class WizardStep : public QWidget {
    Q_OBJECT
public:
    WizardStep(QWidget* parent, const char* object_name, const char* title_key, const char* hint_key);

    virtual void load(const SyncProfile& draft) = 0;
    virtual void store(SyncProfile& draft) const = 0;
    virtual FormErrors validate() const { return {}; }
    // Texts again in the current language; steps add their own after this.
    virtual void retranslate();
    // Where the keyboard starts on this step.
    virtual QWidget* first_input() const { return nullptr; }

    QString title() const;

protected:
    // The step's column, under its hint line.
    QVBoxLayout* column() const { return column_; }

private:
    const char* title_key_;
    const char* hint_key_;
    QLabel* hint_ = nullptr;
    QVBoxLayout* column_;
};

// A caption over an input; the input is announced by the caption's words.
QLabel* add_caption(QWidget* parent, QVBoxLayout* column, const char* object_name);

}  // namespace tw::gui::wizard
