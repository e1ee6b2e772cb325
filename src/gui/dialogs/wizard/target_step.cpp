#include "gui/dialogs/wizard/target_step.h"

#include <algorithm>
#include <exception>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/folder_overlap.h"
#include "data/config_store.h"
#include "gui/forms/endpoint_form.h"
#include "gui/i18n/language.h"
#include "gui/theme/theme.h"
#include "services/app.h"

namespace tw::gui::wizard {

namespace {

constexpr EndpointType kKinds[] = {EndpointType::LOCAL, EndpointType::SSH,    EndpointType::FTP,
                                   EndpointType::S3,    EndpointType::RCLONE, EndpointType::WEBDAV};

const char* add_key(EndpointType kind) {
    switch (kind) {
    case EndpointType::LOCAL: return "profile.add_local";
    case EndpointType::SSH: return "profile.add_ssh";
    case EndpointType::FTP: return "profile.add_ftp";
    case EndpointType::S3: return "profile.add_s3";
    case EndpointType::RCLONE: return "profile.add_rclone";
    case EndpointType::WEBDAV: return "profile.add_webdav";
    }
    return "profile.add_local";
}

QString config_text(const SyncEndpoint& endpoint, const char* key) {
    const auto it = endpoint.cloud_config.find(key);
    return it != endpoint.cloud_config.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                                : QString();
}

}  // namespace

TargetStepRow::TargetStepRow(QWidget* parent, const SyncEndpoint& endpoint, std::vector<SSHConnection> connections)
    : QFrame(parent), original_(endpoint) {
    setObjectName(QStringLiteral("wizardTargetRow"));
    setProperty("innerCard", true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 6, 10, 6);
    column->setSpacing(4);
    auto* head = new QHBoxLayout();
    tag_ = new QLabel(this);
    tag_->setObjectName(QStringLiteral("wizardTargetTag"));
    tag_->setFont(ui_font(11, true));
    head->addWidget(tag_, 1);
    remove_ = new QPushButton(QStringLiteral("✕"), this);
    remove_->setObjectName(QStringLiteral("wizardTargetRemove"));
    remove_->setFixedSize(28, 28);
    remove_->setFlat(true);
    remove_->setAutoDefault(false);
    form_ = new EndpointForm(this, endpoint.type, std::move(connections));
    form_->load(endpoint);
    column->addLayout(head);
    column->addWidget(form_);
    head->addWidget(remove_);
    // The remove button comes after the row's fields when tabbing.
    setTabOrder(form_, remove_);
    retranslate();
}

SyncEndpoint TargetStepRow::endpoint() const {
    SyncEndpoint endpoint = original_;
    form_->store(endpoint);
    endpoint.enabled = true;
    return endpoint;
}

void TargetStepRow::retranslate() {
    tag_->setText(QLatin1Char('[') + EndpointForm::kind_tag(form_->kind()) + QLatin1Char(']'));
    remove_->setAccessibleName(text("profile.remove_target"));
    remove_->setToolTip(remove_->accessibleName());
    form_->retranslate();
}

TargetStep::TargetStep(QWidget* parent, App& app)
    : WizardStep(parent, "wizardTargetStep", "wizard.step3", "wizard.target_hint"), app_(app) {
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("wizardTargetScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setMinimumHeight(230);
    rows_box_ = new QWidget(scroll_);
    rows_box_->setObjectName(QStringLiteral("wizardTargetRows"));
    rows_layout_ = new QVBoxLayout(rows_box_);
    rows_layout_->setContentsMargins(0, 0, 4, 0);
    rows_layout_->setSpacing(6);
    rows_layout_->addStretch(1);
    scroll_->setWidget(rows_box_);
    column()->addWidget(scroll_, 1);

    add_ = new QComboBox(this);
    add_->setObjectName(QStringLiteral("wizardAddTarget"));
    add_->setMinimumSize(220, 30);
    add_->addItem(QString(), -1);
    for (EndpointType kind : kKinds) {
        add_->addItem(QString(), static_cast<int>(kind));
    }
    connect(add_, &QComboBox::activated, this, [this](int index) {
        const int kind = add_->itemData(index).toInt();
        add_->setCurrentIndex(0);
        if (kind >= 0) {
            if (TargetStepRow* row = add_target(static_cast<EndpointType>(kind))) {
                row->form()->setFocus();
            }
        }
    });
    auto* add_row = new QHBoxLayout();
    add_row->addWidget(add_);
    add_row->addStretch(1);
    column()->addLayout(add_row);
    retranslate();
}

TargetStep::~TargetStep() = default;

std::vector<SSHConnection> TargetStep::connections() const {
    try {
        return app_.config_store().load_ssh_connections();
    } catch (const std::exception&) {
        return {};
    }
}

void TargetStep::load(const SyncProfile& draft) {
    source_ = draft.source.path;
    // Rows survive going back and forth as they are; a first visit starts
    // with one empty local row.
    if (rows_.empty()) {
        if (draft.targets.empty()) {
            append_row(SyncEndpoint{});
        }
        for (const SyncEndpoint& target : draft.targets) {
            append_row(target);
        }
    }
}

void TargetStep::store(SyncProfile& draft) const {
    draft.targets.clear();
    for (TargetStepRow* row : rows_) {
        if (!row->form()->is_empty()) {
            draft.targets.push_back(row->endpoint());
        }
    }
}

FormErrors TargetStep::validate() const {
    FormErrors errors;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        for (FormError e : rows_[i]->form()->validate()) {
            e.row = static_cast<int>(i);
            errors.push_back(std::move(e));
        }
    }
    if (!errors.empty()) {
        return errors;
    }
    int used = -1;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i]->form()->is_empty()) {
            continue;
        }
        ++used;
        const SyncEndpoint target = rows_[i]->endpoint();
        if (target.type != EndpointType::LOCAL) {
            continue;
        }
        // A target inside the source may be kept out by the filters of a
        // later step; the review checks that case once they are known.
        const FolderOverlap overlap = folder_overlap(source_, target.path);
        const char* key = overlap == FolderOverlap::SAME                   ? "profile.err_overlap_same"
                          : overlap == FolderOverlap::SOURCE_INSIDE_TARGET ? "profile.err_overlap_source_inside"
                                                                           : nullptr;
        if (key != nullptr) {
            errors.push_back({QStringLiteral("localPath"),
                              key,
                              {{"i", std::to_string(used)}, {"source", source_}, {"target", target.path}},
                              static_cast<int>(i)});
        }
    }
    if (used < 0) {
        errors.push_back({add_->objectName(), "error.no_target"});
    }
    return errors;
}

QWidget* TargetStep::field_of(const FormError& error) const {
    if (error.row >= 0 && static_cast<std::size_t>(error.row) < rows_.size()) {
        return rows_[static_cast<std::size_t>(error.row)]->form()->field(error.field);
    }
    return findChild<QWidget*>(error.field);
}

TargetStepRow* TargetStep::add_target(EndpointType kind) {
    if (kind == EndpointType::SSH && connections().empty()) {
        Q_EMIT refusal({add_->objectName(), "error.no_ssh"});
        return nullptr;
    }
    SyncEndpoint endpoint;
    endpoint.type = kind;
    return append_row(endpoint);
}

TargetStepRow* TargetStep::append_row(const SyncEndpoint& endpoint) {
    auto* row = new TargetStepRow(rows_box_, endpoint,
                                  endpoint.type == EndpointType::SSH ? connections() : std::vector<SSHConnection>{});
    connect(row->remove_button(), &QPushButton::clicked, this, [this, row] { remove_row(row); });
    connect(row->form(), &EndpointForm::browse_requested, this, [this, row] { browse_remote(row); });
    rows_layout_->insertWidget(rows_layout_->count() - 1, row);
    // Tab goes through the rows in their order, then to the add box.
    QWidget* previous = rows_.empty() ? nullptr : rows_.back()->remove_button();
    if (previous != nullptr) {
        setTabOrder(previous, row->form());
    }
    setTabOrder(row->remove_button(), add_);
    rows_.push_back(row);
    return row;
}

void TargetStep::remove_row(TargetStepRow* row) {
    rows_.erase(std::remove(rows_.begin(), rows_.end(), row), rows_.end());
    rows_layout_->removeWidget(row);
    row->hide();
    row->deleteLater();
}

RemoteBrowserDialog* TargetStep::browse_remote(TargetStepRow* row) {
    if (browser_) {
        return nullptr;
    }
    SyncEndpoint endpoint;
    row->form()->store(endpoint);
    const QString initial = QString::fromStdString(endpoint.path);
    try {
        if (endpoint.type == EndpointType::FTP) {
            if (config_text(endpoint, "host").isEmpty()) {
                Q_EMIT refusal({QStringLiteral("ftpHost"), "error.no_host", {}, -1});
                return nullptr;
            }
            FtpBrowseConfig config{config_text(endpoint, "host"), config_text(endpoint, "port"),
                                   config_text(endpoint, "username"), config_text(endpoint, "password"),
                                   endpoint.cloud_config.value("tls", false)};
            browser_ = RemoteBrowserDialog::for_ftp(window(), config, initial);
        } else if (endpoint.type == EndpointType::SSH) {
            std::optional<SSHConnection> connection;
            if (endpoint.connection_id) {
                connection = app_.config_store().get_ssh_connection(*endpoint.connection_id);
            }
            if (!connection) {
                Q_EMIT refusal({add_->objectName(), "error.no_ssh"});
                return nullptr;
            }
            browser_ = RemoteBrowserDialog::for_ssh(window(), *connection, initial, ask_host_key_prompter);
        } else {
            return nullptr;
        }
    } catch (const std::exception& e) {
        Q_EMIT refusal({add_->objectName(), "wizard.browse_error", {{"error", std::string(e.what()).substr(0, 80)}}});
        return nullptr;
    }
    // No nested event loop: the chosen folder comes back on finished.
    QPointer<TargetStepRow> target(row);
    connect(browser_.get(), &QDialog::finished, this, [this, target] {
        const std::optional<QString> chosen = browser_->selected_path();
        browser_.release()->deleteLater();
        if (chosen && target) {
            target->form()->set_path(*chosen);
        }
    });
    browser_->open();
    return browser_.get();
}

void TargetStep::retranslate() {
    WizardStep::retranslate();
    add_->setItemText(0, text("profile.add_target"));
    for (int i = 1; i < add_->count(); ++i) {
        add_->setItemText(i, text(add_key(static_cast<EndpointType>(add_->itemData(i).toInt()))));
    }
    add_->setAccessibleName(text("profile.add_target_name"));
    for (TargetStepRow* row : rows_) {
        row->retranslate();
    }
}

QWidget* TargetStep::first_input() const {
    if (rows_.empty()) {
        return add_;
    }
    auto* edit = rows_.front()->form()->findChild<QLineEdit*>();
    return edit != nullptr ? static_cast<QWidget*>(edit) : rows_.front()->form();
}

}  // namespace tw::gui::wizard
