#include "gui/pages/sync_page.h"

#include "services/app.h"

namespace tw::gui {

SyncPage::SyncPage(QWidget* parent, App& app) : Page(parent, QStringLiteral("sync")), app_(app) {}

}  // namespace tw::gui
