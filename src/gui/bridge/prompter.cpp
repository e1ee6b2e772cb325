#include "gui/bridge/prompter.h"

#include <QMessageBox>

#include "gui/i18n/language.h"

namespace tw::gui {

bool Prompter::allow_bulk_delete(QWidget* parent, const QString& profile_name, int count, const QString& detail) {
    QMessageBox box(QMessageBox::Warning, text("sync.bulk_delete.title"),
                    text("sync.bulk_delete.question", {{"profile", profile_name.toStdString()},
                                                       {"count", std::to_string(count)},
                                                       {"detail", detail.toStdString()}}),
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(QStringLiteral("bulkDeleteQuestion"));
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace tw::gui
