#pragma once

// Questions the program asks the user while work goes on. The window asks
// them with message boxes; tests give the controller a prompter of their own
// that answers at once. Interface thread only.

#include <QString>

class QWidget;

namespace tw::gui {

class Prompter {
public:
    virtual ~Prompter() = default;
    // Whether the deletions a run is about to make beyond the safety limits
    // may go ahead; no holds them back and the run goes on. `detail` is the
    // engine's own statement of the limit that was crossed.
    virtual bool allow_bulk_delete(QWidget* parent, const QString& profile_name, int count, const QString& detail);
};

}  // namespace tw::gui
