/*
 * Asks the bulk-delete question in a warning message box whose default button is No. When the
 * prompter has an App and a subject profile id, the box gets one more button that opens that
 * profile's preview, filtered to deletions, without answering the question. The profiles are read
 * again through the App's config store each time the question is asked. If they cannot be read, a
 * warning is logged and the box simply has no list button, so the question is still asked.
 */
#include "gui/bridge/prompter.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <QMessageBox>
#include <QPushButton>

#include "gui/dialogs/preview_dialog.h"
#include "gui/i18n/language.h"
#include "services/app.h"
#include "utils/log.h"

namespace tw::gui {

namespace {

// Loads the whole profile list and returns a copy of the first profile whose id matches. Returns
// nullopt when no profile matches or when loading throws.
std::optional<SyncProfile> find_profile(App& app, const std::string& id) {
    try {
        const std::vector<SyncProfile> profiles = app.config_store().load_profiles();
        const auto it = std::find_if(profiles.begin(), profiles.end(), [&](const SyncProfile& p) { return p.id == id; });
        if (it != profiles.end()) {
            return *it;
        }
    } catch (const std::exception& e) {
        tw::log::get("gui")->warn("프로필을 읽지 못해 목록 보기를 뺍니다: {}", e.what());
    }
    return std::nullopt;
}

}  // namespace

bool Prompter::allow_bulk_delete(QWidget* parent, const QString& profile_name, int count, const QString& detail) {
    QMessageBox box(QMessageBox::Warning, text("sync.bulk_delete.title"),
                    text("sync.bulk_delete.question", {{"profile", profile_name.toStdString()},
                                                       {"count", std::to_string(count)},
                                                       {"detail", detail.toStdString()}}),
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(QStringLiteral("bulkDeleteQuestion"));
    box.setDefaultButton(QMessageBox::No);
    // A default-constructed prompter, or one whose subject was never set, shows only Yes and No.
    if (app_ != nullptr && !subject_.empty()) {
        if (const std::optional<SyncProfile> profile = find_profile(*app_, subject_)) {
            QPushButton* list = box.addButton(text("preview.show_list"), QMessageBox::ActionRole);
            list->setObjectName(QStringLiteral("bulkDeleteShowList"));
            list->setAccessibleName(text("preview.show_list"));
            // Any button of a message box answers it; this one only shows
            // the list, over the question, which waits for yes or no.
            QObject::disconnect(list, &QAbstractButton::clicked, nullptr, nullptr);
            App* app = app_;
            // The profile is copied into the lambda because `profile` goes out of scope at the end
            // of this if-block, before exec() runs. The box is captured by reference; it outlives
            // every click because exec() blocks until the box closes.
            QObject::connect(list, &QAbstractButton::clicked, &box, [&box, app, p = *profile] {
                PreviewDialog::open_for(&box, p, *app)->show_filter(PlanModel::Filter::DELETE);
            });
        }
    }
    // Only Yes answers true; No, or any other way of closing the box, reads as false.
    return box.exec() == QMessageBox::Yes;
}

}  // namespace tw::gui
