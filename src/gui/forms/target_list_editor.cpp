/*
 * Edits a profile's targets as a column of TargetRow cards. Each card is a heading (kind tag,
 * summary, optional open/close and enabled switches, remove button) over an EndpointForm.
 * TargetListEditor keeps rows_ in screen order, adds rows from the add drop-down or load(),
 * removes them with deleteLater, and re-chains the tab order after each change. targets() collects
 * the non-empty rows. row_errors() and list_errors() set each error's row to a screen index, and
 * reveal() opens that row and finds the field. browse_remote() opens one remote folder browser at
 * a time and writes the chosen folder back into its row.
 */
#include "gui/forms/target_list_editor.h"

#include <algorithm>
#include <exception>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "data/config_store.h"
#include "gui/forms/endpoint_form.h"
#include "gui/forms/profile_saving.h"
#include "gui/i18n/language.h"
#include "gui/widgets/elided_label.h"
#include "services/app.h"

namespace tw::gui {

namespace {

// The order of the add box's entries after its prompt entry.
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

const char* kind_colour(EndpointType kind) {
    switch (kind) {
    case EndpointType::LOCAL: return "#3498DB";
    case EndpointType::SSH: return "#D85A30";
    case EndpointType::FTP: return "#6C3483";
    case EndpointType::S3: return "#E67E22";
    case EndpointType::RCLONE: return "#2874A6";
    case EndpointType::WEBDAV: return "#117A65";
    }
    return "#3498DB";
}

// Gives empty text when the key is absent or its value is not a string, so a value stored as a
// number or boolean reads as empty.
QString config_text(const SyncEndpoint& endpoint, const char* key) {
    const auto it = endpoint.cloud_config.find(key);
    return it != endpoint.cloud_config.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                                : QString();
}

QPushButton* row_button(QWidget* parent, const char* name) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    // Enter in a dialog goes to its default button, never to a row's.
    button->setAutoDefault(false);
    return button;
}

}  // namespace

// original_ keeps the endpoint as loaded, so that endpoint() can start from it and keep the keys
// the form does not write.
TargetRow::TargetRow(QWidget* parent, const SyncEndpoint& endpoint, std::vector<SSHConnection> connections,
                     bool switches, bool open)
    : QFrame(parent), original_(endpoint) {
    setObjectName(QStringLiteral("targetRow"));
    setProperty("innerCard", true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 8, 10, 8);
    column->setSpacing(6);
    auto* head = new QHBoxLayout();
    tag_ = new QLabel(this);
    tag_->setObjectName(QStringLiteral("targetTag"));
    tag_->setMinimumWidth(55);
    tag_->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(QLatin1String(kind_colour(endpoint.type))));
    summary_ = new ElidedLabel(this);
    summary_->setObjectName(QStringLiteral("targetSummary"));
    head->addWidget(tag_);
    head->addWidget(summary_, 1);
    // Only service kinds (neither LOCAL nor SSH) get an open/close button, and only when
    // `switches` is on. Without that button the form is always shown.
    const bool service = endpoint.type != EndpointType::LOCAL && endpoint.type != EndpointType::SSH;
    if (switches && service) {
        toggle_ = row_button(this, "targetToggle");
        toggle_->setMinimumHeight(26);
        connect(toggle_, &QPushButton::clicked, this, [this] { set_open(!is_open()); });
        head->addWidget(toggle_);
    }
    if (switches) {
        enabled_ = new QCheckBox(this);
        enabled_->setObjectName(QStringLiteral("targetEnabled"));
        enabled_->setChecked(endpoint.enabled);
        head->addWidget(enabled_);
    }
    remove_ = row_button(this, "targetRemove");
    remove_->setText(QStringLiteral("✕"));
    remove_->setFixedSize(30, 30);
    remove_->setFlat(true);
    head->addWidget(remove_);
    column->addLayout(head);
    form_ = new EndpointForm(this, endpoint.type, std::move(connections));
    form_->load(endpoint);
    column->addWidget(form_);
    connect(form_, &EndpointForm::changed, this, [this] { summary_->set_full_text(form_->summary()); });
    form_->setVisible(open || toggle_ == nullptr);
    // Tab reads the heading's switches, then the fields; removing comes last.
    if (toggle_ != nullptr && enabled_ != nullptr) {
        setTabOrder(toggle_, enabled_);
    }
    if (enabled_ != nullptr) {
        setTabOrder(enabled_, form_);
    }
    setTabOrder(form_, remove_);
    retranslate();
}

// The first widget Tab reaches in this row; the editor links the previous row's remove button to
// it.
QWidget* TargetRow::first_stop() const {
    if (toggle_ != nullptr) {
        return toggle_;
    }
    if (enabled_ != nullptr) {
        return enabled_;
    }
    return form_;
}

// Uses isHidden rather than isVisible, so a row not yet shown on screen still counts as open
// unless its form was hidden explicitly.
bool TargetRow::is_open() const { return !form_->isHidden(); }

// A row without the checkbox counts as enabled.
bool TargetRow::is_enabled() const { return enabled_ == nullptr || enabled_->isChecked(); }

// Does nothing on rows without a toggle, whose form always stays shown.
void TargetRow::set_open(bool open) {
    if (toggle_ == nullptr) {
        return;
    }
    form_->setVisible(open);
    toggle_->setText(text(open ? "cloud.collapse" : "cloud.expand"));
}

// Starts from original_ so that configuration keys the form does not show survive. The enabled
// flag then comes from the checkbox, or is true when there is none.
SyncEndpoint TargetRow::endpoint() const {
    SyncEndpoint endpoint = original_;
    form_->store(endpoint);
    endpoint.enabled = is_enabled();
    return endpoint;
}

void TargetRow::retranslate() {
    tag_->setText(QLatin1Char('[') + EndpointForm::kind_tag(form_->kind()) + QLatin1Char(']'));
    summary_->set_full_text(form_->summary());
    if (enabled_ != nullptr) {
        enabled_->setText(text("profile.target_enabled"));
        enabled_->setAccessibleName(enabled_->text());
    }
    remove_->setAccessibleName(text("profile.remove_target"));
    remove_->setToolTip(remove_->accessibleName());
    if (toggle_ != nullptr) {
        toggle_->setText(text(is_open() ? "cloud.collapse" : "cloud.expand"));
    }
    form_->retranslate();
}

TargetListEditor::TargetListEditor(QWidget* parent, App& app, Options options)
    : QWidget(parent), app_(app), options_(std::move(options)) {
    setObjectName(QStringLiteral("targetList"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    QScrollArea* scroll = nullptr;
    if (options_.scrolling) {
        scroll = new QScrollArea(this);
        scroll->setObjectName(QStringLiteral("targetScroll"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setFocusPolicy(Qt::NoFocus);
        scroll->setMinimumHeight(230);
    }
    // With scrolling on, the rows live in a box owned by the scroll area; otherwise the box sits
    // directly in this column.
    rows_box_ = new QWidget(scroll != nullptr ? static_cast<QWidget*>(scroll) : this);
    rows_box_->setObjectName(QStringLiteral("targetRows"));
    rows_layout_ = new QVBoxLayout(rows_box_);
    rows_layout_->setContentsMargins(0, 0, scroll != nullptr ? 4 : 0, 0);
    rows_layout_->setSpacing(6);
    if (scroll != nullptr) {
        // The trailing stretch keeps rows packed at the top. append_row() inserts before it, hence
        // count() - 1 when scrolling.
        rows_layout_->addStretch(1);
        scroll->setWidget(rows_box_);
        column->addWidget(scroll, 1);
    } else {
        column->addWidget(rows_box_);
    }

    add_ = new QComboBox(this);
    add_->setObjectName(options_.add_name);
    add_->setMinimumSize(220, 30);
    // The prompt entry, with data -1, is never a kind.
    add_->addItem(QString(), -1);
    for (EndpointType kind : kKinds) {
        add_->addItem(QString(), static_cast<int>(kind));
    }
    connect(add_, &QComboBox::activated, this, [this](int index) {
        const int kind = add_->itemData(index).toInt();
        // The box goes back to its prompt before acting, so it never stays showing a kind.
        add_->setCurrentIndex(0);
        if (kind >= 0) {
            // add_target() returns null when it refuses, and then no focus moves.
            if (TargetRow* row = add_target(static_cast<EndpointType>(kind))) {
                row->form()->setFocus();
            }
        }
    });
    auto* add_row = new QHBoxLayout();
    add_row->addWidget(add_);
    add_row->addStretch(1);
    column->addLayout(add_row);
    retranslate();
}

TargetListEditor::~TargetListEditor() = default;

// A failure to read the store yields an empty list, which add_target() treats as having no SSH
// connection.
std::vector<SSHConnection> TargetListEditor::connections() const {
    try {
        return app_.config_store().load_ssh_connections();
    } catch (const std::exception&) {
        return {};
    }
}

// Loaded rows start closed; rows added later start open.
void TargetListEditor::load(const std::vector<SyncEndpoint>& targets) {
    clear();
    for (const SyncEndpoint& target : targets) {
        append_row(target, false);
    }
}

// Leaves a single open row made from a default SyncEndpoint.
void TargetListEditor::reset() {
    clear();
    append_row(SyncEndpoint{}, true);
}

std::vector<SyncEndpoint> TargetListEditor::targets() const {
    std::vector<SyncEndpoint> out;
    for (TargetRow* row : rows_) {
        // Empty local or SSH rows are left out, so an untouched row adds no target.
        if (!row->form()->is_empty()) {
            out.push_back(row->endpoint());
        }
    }
    return out;
}

TargetRow* TargetListEditor::add_target(EndpointType kind) {
    // An SSH row needs a saved connection to pick. Without one the refusal names the add box and
    // no row is made.
    if (kind == EndpointType::SSH && connections().empty()) {
        Q_EMIT refusal({add_->objectName(), "error.no_ssh"});
        return nullptr;
    }
    SyncEndpoint endpoint;
    endpoint.type = kind;
    return append_row(endpoint, true);
}

TargetRow* TargetListEditor::append_row(const SyncEndpoint& endpoint, bool open) {
    // Only SSH rows read the connection list from the store; the other kinds get an empty one.
    auto* row = new TargetRow(rows_box_, endpoint,
                              endpoint.type == EndpointType::SSH ? connections() : std::vector<SSHConnection>{},
                              options_.switches, open);
    // These connections go away with the row's own child widgets, so the captured row pointer is
    // not used after the row is deleted.
    connect(row->remove_button(), &QPushButton::clicked, this, [this, row] { remove_row(row); });
    connect(row->form(), &EndpointForm::browse_requested, this, [this, row] { browse_remote(row); });
    rows_layout_->insertWidget(options_.scrolling ? rows_layout_->count() - 1 : rows_layout_->count(), row);
    rows_.push_back(row);
    chain_tab_order();
    return row;
}

void TargetListEditor::chain_tab_order() {
    // Tab goes through the rows in their order, then to the add box.
    for (std::size_t i = 1; i < rows_.size(); ++i) {
        // Links each row's last stop, the remove button, to the next row's first stop.
        setTabOrder(rows_[i - 1]->remove_button(), rows_[i]->first_stop());
    }
    if (!rows_.empty()) {
        setTabOrder(rows_.back()->remove_button(), add_);
    }
}

void TargetListEditor::remove_row(TargetRow* row) {
    // deleteLater rather than delete, because this runs from the row's own remove button. The row
    // is hidden at once since deletion waits for the event loop.
    rows_.erase(std::remove(rows_.begin(), rows_.end(), row), rows_.end());
    rows_layout_->removeWidget(row);
    row->hide();
    row->deleteLater();
    chain_tab_order();
}

void TargetListEditor::clear() {
    // Iterates over a copy, because remove_row() erases from rows_.
    for (TargetRow* row : std::vector<TargetRow*>(rows_)) {
        remove_row(row);
    }
}

FormErrors TargetListEditor::row_errors() const {
    FormErrors errors;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // The row index counts every row, empty ones included, which matches reveal().
        for (FormError e : rows_[i]->form()->validate()) {
            e.row = static_cast<int>(i);
            errors.push_back(std::move(e));
        }
    }
    return errors;
}

FormErrors TargetListEditor::list_errors(const SyncProfile& profile, bool inside_too) const {
    // Checks a copy whose targets are the ones on screen, leaving the caller's profile untouched.
    SyncProfile checked = profile;
    checked.targets = targets();
    if (checked.targets.empty()) {
        // A list with no non-empty row gets a single error, pointing at the add box.
        return {{add_->objectName(), "error.no_target"}};
    }
    FormErrors errors = folder_overlap_errors(checked, inside_too);
    // Each names its target among the active ones: point it at its row.
    for (FormError& e : errors) {
        int active = -1;
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            // Example: rows 0 (empty), 1 (enabled), 2 (disabled) and 3 (enabled), with e.row 1
            // among active targets. Row 1 makes active 0, row 3 makes active 1, so e.row becomes
            // 3.
            if (!rows_[r]->form()->is_empty() && rows_[r]->is_enabled() && ++active == e.row) {
                e.row = static_cast<int>(r);
                break;
            }
        }
    }
    return errors;
}

QWidget* TargetListEditor::reveal(const FormError& error) const {
    if (error.row >= 0 && static_cast<std::size_t>(error.row) < rows_.size()) {
        TargetRow* row = rows_[static_cast<std::size_t>(error.row)];
        row->set_open(true);
        return row->form()->field(error.field);
    }
    // Errors with no valid row point at the add box or at a named child of this editor.
    return error.field == add_->objectName() ? add_ : findChild<QWidget*>(error.field);
}

RemoteBrowserDialog* TargetListEditor::browse_remote(TargetRow* row) {
    // Only one browser at a time; another request while one is open is ignored.
    if (browser_) {
        return nullptr;
    }
    // Index of the row on screen, used to point the missing-host refusal at this row.
    const int index = static_cast<int>(std::find(rows_.begin(), rows_.end(), row) - rows_.begin());
    SyncEndpoint endpoint;
    // Reads only what the form shows into a fresh endpoint, which is enough for the host,
    // credentials, connection and initial path.
    row->form()->store(endpoint);
    const QString initial = QString::fromStdString(endpoint.path);
    try {
        if (endpoint.type == EndpointType::FTP) {
            if (config_text(endpoint, "host").isEmpty()) {
                Q_EMIT refusal({QStringLiteral("ftpHost"), "error.no_host", {}, index});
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
            // The refusal also covers a connection id that the store no longer has.
            if (!connection) {
                Q_EMIT refusal({add_->objectName(), "error.no_ssh"});
                return nullptr;
            }
            browser_ = RemoteBrowserDialog::for_ssh(window(), *connection, initial, ask_host_key);
        } else {
            return nullptr;
        }
    } catch (const std::exception& e) {
        // The store or browser error text is cut to its first 80 characters for the message.
        Q_EMIT refusal({add_->objectName(), "wizard.browse_error", {{"error", std::string(e.what()).substr(0, 80)}}});
        return nullptr;
    }
    // No nested event loop: the chosen folder comes back on finished.
    QPointer<TargetRow> target(row);
    connect(browser_.get(), &QDialog::finished, this, [this, target] {
        const std::optional<QString> chosen = browser_->selected_path();
        // Releasing first empties browser_, so a new browse can start. Deletion is deferred
        // because this runs inside the dialog's own finished signal.
        browser_.release()->deleteLater();
        // The QPointer is null if the row was removed while the dialog was open; the chosen folder
        // is then dropped.
        if (chosen && target) {
            target->form()->set_path(*chosen);
            Q_EMIT remote_chosen(*chosen);
        }
    });
    browser_->open();
    return browser_.get();
}

void TargetListEditor::retranslate() {
    add_->setItemText(0, text("profile.add_target"));
    for (int i = 1; i < add_->count(); ++i) {
        add_->setItemText(i, text(add_key(static_cast<EndpointType>(add_->itemData(i).toInt()))));
    }
    add_->setAccessibleName(text("profile.add_target_name"));
    for (TargetRow* row : rows_) {
        row->retranslate();
    }
}

}  // namespace tw::gui
