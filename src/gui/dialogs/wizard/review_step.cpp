#include "gui/dialogs/wizard/review_step.h"

#include <exception>

#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "data/config_store.h"
#include "gui/dialogs/wizard/choice_steps.h"
#include "gui/forms/endpoint_form.h"
#include "gui/forms/profile_form.h"
#include "gui/i18n/language.h"
#include "gui/theme/theme.h"
#include "services/app.h"

namespace tw::gui::wizard {

namespace {

const char* schedule_key(ScheduleType type) {
    switch (type) {
    case ScheduleType::INTERVAL: return "wizard.schedule_interval";
    case ScheduleType::REALTIME: return "schedule.realtime";
    default: return "schedule.manual";
    }
}

void clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        // At once: the lines are plain labels, and the new ones take their names.
        delete item->widget();
        if (QLayout* inner = item->layout()) {
            clear(inner);
        }
        delete item;
    }
}

}  // namespace

ReviewStep::ReviewStep(QWidget* parent, App& app)
    : WizardStep(parent, "wizardReviewStep", "wizard.step8", "wizard.step8_hint"), app_(app) {
    body_ = new QWidget(this);
    body_->setObjectName(QStringLiteral("wizardReview"));
    auto* layout = new QVBoxLayout(body_);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(4);
    column()->addWidget(body_);
    retranslate();
}

void ReviewStep::load(const SyncProfile& draft) {
    shown_ = draft;
    draw();
}

void ReviewStep::retranslate() {
    WizardStep::retranslate();
    draw();
}

void ReviewStep::draw() {
    auto* layout = static_cast<QVBoxLayout*>(body_->layout());
    clear(layout);
    const SyncProfile& p = shown_;
    const auto or_unknown = [](const std::string& s) {
        return s.empty() ? QStringLiteral("?") : QString::fromStdString(s);
    };
    const std::pair<const char*, QString> lines[] = {
        {"profile.name", or_unknown(p.name)},
        {"profile.source", or_unknown(p.source.path)},
        {"profile.targets_short", text("wizard.target_count", {{"n", std::to_string(p.targets.size())}})},
        {"profile.mode", text(mode_key(p.sync_mode))},
        {"wizard.delete_heading", text(delete_policy_key(p.delete_policy))},
        {"profile.conflict", text([&] {
             switch (p.conflict_policy) {
             case ConflictPolicy::SOURCE: return "conflict.source";
             case ConflictPolicy::TARGET: return "conflict.target";
             case ConflictPolicy::KEEP_BOTH: return "conflict.both";
             case ConflictPolicy::ASK: return "conflict.ask";
             default: return "conflict.newer";
             }
         }())},
        {"schedule.title_short", text(schedule_key(p.schedule.type))},
    };
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    int row = 0;
    for (const auto& [key, value] : lines) {
        auto* label = new QLabel(text(key) + QLatin1Char(':'), body_);
        label->setFont(ui_font(12));
        label->setProperty("tone", QStringLiteral("secondary"));
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* shown = new QLabel(value, body_);
        shown->setObjectName(QStringLiteral("wizardReview_") + QString::fromLatin1(key).replace(QLatin1Char('.'), QLatin1Char('_')));
        shown->setTextFormat(Qt::PlainText);
        shown->setFont(ui_font(13, true));
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setBuddy(shown);
        grid->addWidget(label, row, 0);
        grid->addWidget(shown, row, 1);
        ++row;
    }
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);

    std::vector<SSHConnection> connections;
    try {
        connections = app_.config_store().load_ssh_connections();
    } catch (const std::exception&) {
    }
    for (std::size_t i = 0; i < p.targets.size(); ++i) {
        const SyncEndpoint& t = p.targets[i];
        QString where = EndpointForm::kind_tag(t.type);
        bool unresolved = false;
        if (t.type == EndpointType::SSH) {
            const SSHConnection* found = nullptr;
            for (const SSHConnection& c : connections) {
                if (t.connection_id && c.id == *t.connection_id) {
                    found = &c;
                }
            }
            unresolved = found == nullptr;
            where += QStringLiteral(" · ") +
                     (found ? QString::fromStdString(found->name.empty() ? found->hostname : found->name)
                            : text("wizard.no_connection"));
        } else if (t.type != EndpointType::LOCAL) {
            const auto host = t.cloud_config.find("host");
            if (host != t.cloud_config.end() && host->is_string()) {
                where += QStringLiteral(" · ") + QString::fromStdString(host->get<std::string>());
            }
        }
        auto* line = new QLabel(QStringLiteral("    → [") + where + QStringLiteral("] ") +
                                    QString::fromStdString(t.display_name()),
                                body_);
        line->setObjectName(QStringLiteral("wizardReviewTarget%1").arg(i));
        line->setTextFormat(Qt::PlainText);
        line->setFont(ui_font(11));
        line->setWordWrap(true);
        if (unresolved) {
            line->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::instance().hex("ERROR")));
        } else {
            line->setProperty("tone", QStringLiteral("secondary"));
        }
        layout->addWidget(line);
    }
}

}  // namespace tw::gui::wizard
