#pragma once

// Questions the program asks the user while work goes on. The window asks
// them with message boxes; tests give the controller a prompter of their own
// that answers at once. Interface thread only.

#include <string>

#include <QString>

class QWidget;

namespace tw {
class App;
}

namespace tw::gui {

class Prompter {
public:
    Prompter() = default;
    // With the container, the bulk-delete question can list what the run
    // of its profile would delete before the user answers.
    explicit Prompter(App* app) : app_(app) {}
    virtual ~Prompter() = default;

    // The profile (its id) the next bulk-delete question is about.
    void set_subject(std::string profile_id) { subject_ = std::move(profile_id); }

    // Whether the deletions a run is about to make beyond the safety limits
    // may go ahead; no holds them back and the run goes on. `detail` is the
    // engine's own statement of the limit that was crossed. When the
    // subject's profile is known, a button opens its preview over the
    // question, which stays open until answered.
    virtual bool allow_bulk_delete(QWidget* parent, const QString& profile_name, int count, const QString& detail);

protected:
    App* app_ = nullptr;
    std::string subject_;
};

}  // namespace tw::gui
