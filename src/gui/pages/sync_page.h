#pragma once

#include "gui/pages/page.h"

namespace tw {
class App;
}

namespace tw::gui {

class SyncPage : public Page {
    Q_OBJECT
public:
    SyncPage(QWidget* parent, App& app);

private:
    App& app_;
};

}  // namespace tw::gui
