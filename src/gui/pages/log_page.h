#pragma once

// The log page: totals over every recorded run, the newest runs with a
// per-run delete, and the program's recent log lines with a level filter, a
// search, export and clear. Interface thread only.

#include "gui/pages/page.h"

namespace tw {
class App;
}

namespace tw::gui {

class LogPage : public Page {
    Q_OBJECT
public:
    LogPage(QWidget* parent, App& app);

private:
    App& app_;
};

}  // namespace tw::gui
