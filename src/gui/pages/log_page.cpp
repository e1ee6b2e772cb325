#include "gui/pages/log_page.h"

#include "services/app.h"

namespace tw::gui {

LogPage::LogPage(QWidget* parent, App& app) : Page(parent, QStringLiteral("log")), app_(app) {}

}  // namespace tw::gui
