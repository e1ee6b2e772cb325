#include "gui/pages/profiles_page.h"

#include <algorithm>
#include <exception>
#include <map>

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "core/folder_overlap.h"
#include "data/config_store.h"
#include "data/execution_history.h"
#include "gui/dialogs/remote_browser_dialog.h"
#include "gui/dialogs/wizard/job_wizard_dialog.h"
#include "gui/forms/endpoint_form.h"
#include "gui/forms/profile_form.h"
#include "gui/i18n/language.h"
#include "gui/models/profile_list_model.h"
#include "gui/theme/theme.h"
#include "gui/widgets/empty_state.h"
#include "platform/platform.h"
#include "services/app.h"
#include "services/profile_porter.h"
#include "services/systemd_timers.h"
#include "services/windows_task_scheduler.h"
#include "utils/log.h"

namespace tw::gui {

namespace {

constexpr EndpointType kKinds[] = {EndpointType::LOCAL, EndpointType::SSH,    EndpointType::FTP,
                                   EndpointType::S3,    EndpointType::RCLONE, EndpointType::WEBDAV};

const char* add_key(EndpointType kind) {
    switch (kind) {
    case EndpointType::LOCAL:
        return "profile.add_local";
    case EndpointType::SSH:
        return "profile.add_ssh";
    case EndpointType::FTP:
        return "profile.add_ftp";
    case EndpointType::S3:
        return "profile.add_s3";
    case EndpointType::RCLONE:
        return "profile.add_rclone";
    case EndpointType::WEBDAV:
        return "profile.add_webdav";
    }
    return "profile.add_local";
}

const char* kind_colour(EndpointType kind) {
    switch (kind) {
    case EndpointType::LOCAL:
        return "#3498DB";
    case EndpointType::SSH:
        return "#D85A30";
    case EndpointType::FTP:
        return "#6C3483";
    case EndpointType::S3:
        return "#E67E22";
    case EndpointType::RCLONE:
        return "#2874A6";
    case EndpointType::WEBDAV:
        return "#117A65";
    }
    return "#3498DB";
}

void repolish(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
}

bool ask_with_message_box(QWidget* parent, const QString& title, const QString& question) {
    return QMessageBox::question(parent, title, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

// The profile's scheduled runs in the system (a Windows task, or a systemd
// user timer elsewhere) go with it; a failure is logged and changes nothing else.
void remove_os_task(const std::string& profile_id) {
    try {
        if (platform::is_windows()) {
            WindowsTaskScheduler().delete_tasks(profile_id);
        } else if (SystemdTimers timers; timers.exists(profile_id)) {
            timers.delete_units(profile_id);
        }
    } catch (const std::exception& e) {
        log::get("gui.profiles")->warn("예약 작업 삭제 실패: {}", e.what());
    }
}

QString export_path_from_dialog(QWidget* parent) {
    QFileDialog dialog(parent, text("profile.export_btn"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({QStringLiteral("Tarnwick Export (*.json)"), QStringLiteral("Encrypted (*.enc)")});
    dialog.setDefaultSuffix(QStringLiteral("json"));
    dialog.selectFile(QStringLiteral("tarnwick_profiles.json"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return QString();
    }
    return dialog.selectedFiles().constFirst();
}

QString import_path_from_dialog(QWidget* parent) {
    return QFileDialog::getOpenFileName(parent, text("profile.import_btn"), QString(),
                                        QStringLiteral("Tarnwick Export (*.json *.enc);;All (*)"));
}

QString error_text(const std::exception& e) {
    return text("common.error_prefix") + QStringLiteral(": ") + QString::fromStdString(e.what());
}

}  // namespace

TargetRow::TargetRow(QWidget* parent, const SyncEndpoint& endpoint, std::vector<SSHConnection> connections,
                     bool open)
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
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("targetSummary"));
    summary_->setTextFormat(Qt::PlainText);
    enabled_ = new QCheckBox(this);
    enabled_->setObjectName(QStringLiteral("targetEnabled"));
    enabled_->setChecked(endpoint.enabled);
    remove_ = new QPushButton(QStringLiteral("✕"), this);
    remove_->setObjectName(QStringLiteral("targetRemove"));
    remove_->setFixedSize(30, 30);
    remove_->setFlat(true);
    connect(remove_, &QPushButton::clicked, this, [this] { Q_EMIT remove_requested(this); });
    head->addWidget(tag_);
    head->addWidget(summary_, 1);
    if (endpoint.type != EndpointType::LOCAL && endpoint.type != EndpointType::SSH) {
        toggle_ = new QPushButton(this);
        toggle_->setObjectName(QStringLiteral("targetToggle"));
        toggle_->setMinimumHeight(26);
        connect(toggle_, &QPushButton::clicked, this, [this] { set_open(!is_open()); });
        head->addWidget(toggle_);
    }
    head->addWidget(enabled_);
    head->addWidget(remove_);
    column->addLayout(head);
    form_ = new EndpointForm(this, endpoint.type, std::move(connections));
    form_->load(endpoint);
    column->addWidget(form_);
    connect(form_, &EndpointForm::changed, this, [this] { summary_->setText(form_->summary()); });
    form_->setVisible(open || toggle_ == nullptr);
    retranslate();
}

bool TargetRow::is_open() const { return !form_->isHidden(); }

void TargetRow::set_open(bool open) {
    if (toggle_ == nullptr) {
        return;
    }
    form_->setVisible(open);
    toggle_->setText(text(open ? "cloud.collapse" : "cloud.expand"));
}

SyncEndpoint TargetRow::endpoint() const {
    SyncEndpoint endpoint = original_;
    form_->store(endpoint);
    endpoint.enabled = enabled_->isChecked();
    return endpoint;
}

void TargetRow::retranslate() {
    tag_->setText(QLatin1Char('[') + EndpointForm::kind_tag(form_->kind()) + QLatin1Char(']'));
    summary_->setText(form_->summary());
    enabled_->setText(text("profile.target_enabled"));
    enabled_->setAccessibleName(enabled_->text());
    remove_->setAccessibleName(text("profile.remove_target"));
    remove_->setToolTip(remove_->accessibleName());
    if (toggle_ != nullptr) {
        toggle_->setText(text(is_open() ? "cloud.collapse" : "cloud.expand"));
    }
    form_->retranslate();
}

ProfilesPage::ProfilesPage(QWidget* parent, App& app)
    : Page(parent, QStringLiteral("profiles")),
      ask_yes_no(ask_with_message_box),
      choose_export_path(export_path_from_dialog),
      choose_import_path(import_path_from_dialog),
      ask_host_key(tw::gui::ask_host_key),
      app_(app) {
    build_layout();
    retranslate();
    refresh_list();
    new_item();
}

ProfilesPage::~ProfilesPage() = default;

void ProfilesPage::build_layout() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("profilesScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("profilesContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 4, 0);
    column->setSpacing(12);
    scroll->setWidget(content);

    auto* header = new QHBoxLayout();
    title_ = new QLabel(content);
    title_->setObjectName(QStringLiteral("pageTitle"));
    header->addWidget(title_);
    header_feedback_label_ = new QLabel(content);
    header_feedback_label_->setObjectName(QStringLiteral("profileHeaderFeedback"));
    header_feedback_label_->setTextFormat(Qt::PlainText);
    header->addWidget(header_feedback_label_, 1);
    import_ = new QPushButton(content);
    import_->setObjectName(QStringLiteral("profileImport"));
    import_->setMinimumHeight(32);
    connect(import_, &QPushButton::clicked, this, [this] { import_profiles(); });
    header->addWidget(import_);
    export_ = new QPushButton(content);
    export_->setObjectName(QStringLiteral("profileExport"));
    export_->setMinimumHeight(32);
    connect(export_, &QPushButton::clicked, this, [this] { export_profiles(); });
    header->addWidget(export_);
    new_button_ = new QPushButton(content);
    new_button_->setObjectName(QStringLiteral("profileNew"));
    new_button_->setMinimumHeight(32);
    connect(new_button_, &QPushButton::clicked, this, [this] { new_item(); });
    header->addWidget(new_button_);
    wizard_button_ = new QPushButton(content);
    wizard_button_->setObjectName(QStringLiteral("profileWizard"));
    wizard_button_->setMinimumHeight(32);
    connect(wizard_button_, &QPushButton::clicked, this, [this] { open_wizard(); });
    header->addWidget(wizard_button_);
    column->addLayout(header);

    auto* list_card = new QFrame(content);
    list_card->setObjectName(QStringLiteral("profileListCard"));
    list_card->setProperty("card", true);
    auto* list_layout = new QVBoxLayout(list_card);
    list_layout->setContentsMargins(12, 10, 12, 10);
    model_ = new ProfileListModel(this);
    list_ = new QListView(list_card);
    list_->setObjectName(QStringLiteral("profileList"));
    list_->setModel(model_);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setMinimumHeight(120);
    auto open = [this](const QModelIndex& index) {
        if (index.isValid()) {
            load_profile(index.data(ProfileListModel::IdRole).toString().toStdString());
        }
    };
    connect(list_, &QListView::clicked, this, open);
    connect(list_, &QListView::activated, this, open);
    empty_ = new EmptyState(list_card, QStringLiteral("📁"), {}, {}, QStringLiteral("+"), [this] { new_item(); });
    empty_->setObjectName(QStringLiteral("profileEmpty"));
    list_layout->addWidget(list_);
    list_layout->addWidget(empty_);
    column->addWidget(list_card);

    auto* editor = new QFrame(content);
    editor->setObjectName(QStringLiteral("profileEditorCard"));
    editor->setProperty("card", true);
    auto* editor_layout = new QVBoxLayout(editor);
    editor_layout->setContentsMargins(16, 12, 16, 12);
    editor_layout->setSpacing(8);
    form_title_ = new QLabel(editor);
    form_title_->setObjectName(QStringLiteral("profileFormTitle"));
    form_title_->setTextFormat(Qt::PlainText);
    form_title_->setFont(ui_font(type::HEADING, true));
    editor_layout->addWidget(form_title_);
    form_ = new ProfileForm(editor);
    editor_layout->addWidget(form_);

    targets_caption_ = new QLabel(form_);
    targets_caption_->setObjectName(QStringLiteral("profileTargetsCaption"));
    form_->middle()->addWidget(targets_caption_);
    rows_layout_ = new QVBoxLayout();
    rows_layout_->setSpacing(6);
    form_->middle()->addLayout(rows_layout_);
    add_target_ = new QComboBox(form_);
    add_target_->setObjectName(QStringLiteral("profileAddTarget"));
    add_target_->setMinimumSize(220, 32);
    add_target_->addItem(QString(), -1);
    for (EndpointType kind : kKinds) {
        add_target_->addItem(QString(), static_cast<int>(kind));
    }
    connect(add_target_, &QComboBox::activated, this, [this](int index) {
        const int kind = add_target_->itemData(index).toInt();
        add_target_->setCurrentIndex(0);
        if (kind >= 0) {
            add_target(static_cast<EndpointType>(kind));
        }
    });
    auto* add_row = new QHBoxLayout();
    add_row->addWidget(add_target_);
    add_row->addStretch(1);
    form_->middle()->addLayout(add_row);

    feedback_label_ = new QLabel(editor);
    feedback_label_->setObjectName(QStringLiteral("profileFeedback"));
    feedback_label_->setWordWrap(true);
    feedback_label_->setTextFormat(Qt::PlainText);
    editor_layout->addWidget(feedback_label_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    delete_ = new QPushButton(editor);
    delete_->setObjectName(QStringLiteral("profileDelete"));
    delete_->setMinimumHeight(34);
    connect(delete_, &QPushButton::clicked, this, [this] { delete_current(); });
    save_ = new QPushButton(editor);
    save_->setObjectName(QStringLiteral("profileSave"));
    save_->setMinimumHeight(34);
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(delete_);
    buttons->addWidget(save_);
    editor_layout->addLayout(buttons);
    column->addWidget(editor);
    column->addStretch(1);

    const QString error = Theme::instance().color("ERROR").name();
    setStyleSheet(QStringLiteral("QLineEdit[invalid=\"true\"], QComboBox[invalid=\"true\"] { border: 1px solid %1; }")
                      .arg(error));
}

void ProfilesPage::refresh() {
    refresh_list();
    if (!editing_ || model_->row_of(editing_->id) < 0) {
        new_item();
    }
}

void ProfilesPage::refresh_list() {
    std::vector<SyncProfile> profiles;
    try {
        profiles = app_.config_store().load_profiles();
    } catch (const std::exception& e) {
        set_feedback([msg = QString::fromStdString(e.what())] { return text("common.error_prefix") + QStringLiteral(": ") + msg; },
                     true);
    }
    // Each profile's newest run as the log page lists it; a history that
    // cannot be read leaves the rows without one, logged.
    std::map<std::string, RunRecord> last_runs;
    try {
        for (const SyncProfile& profile : profiles) {
            if (auto row = app_.exec_history().get_last_execution(profile.id)) {
                last_runs.emplace(profile.id, RunRecord::from_json(*row));
            }
        }
    } catch (const std::exception& e) {
        log::get("gui.profiles")->warn("실행 기록을 읽지 못했습니다: {}", e.what());
    }
    model_->set_profiles(std::move(profiles), std::move(last_runs));
    const bool none = model_->rowCount() == 0;
    list_->setVisible(!none);
    empty_->setVisible(none);
    if (editing_) {
        const int row = model_->row_of(editing_->id);
        if (row >= 0) {
            list_->setCurrentIndex(model_->index(row));
        }
    }
}

bool ProfilesPage::new_item() {
    set_editing(std::nullopt);
    form_->load(SyncProfile{});
    clear_rows();
    clear_marks();
    errors_.clear();
    set_feedback({}, false);
    append_row(SyncEndpoint{}, true);
    list_->clearSelection();
    return true;
}

bool ProfilesPage::load_profile(const std::string& id) {
    std::optional<SyncProfile> profile;
    try {
        profile = app_.config_store().get_profile(id);
    } catch (const std::exception&) {
        profile.reset();
    }
    if (!profile) {
        return false;
    }
    set_editing(profile);
    form_->load(*profile);
    clear_rows();
    for (const SyncEndpoint& target : profile->targets) {
        append_row(target, false);
    }
    clear_marks();
    errors_.clear();
    set_feedback({}, false);
    return true;
}

TargetRow* ProfilesPage::add_target(EndpointType kind) {
    if (kind == EndpointType::SSH) {
        std::vector<SSHConnection> connections;
        try {
            connections = app_.config_store().load_ssh_connections();
        } catch (const std::exception&) {
        }
        if (connections.empty()) {
            set_feedback([] { return text("error.no_ssh"); }, true);
            return nullptr;
        }
    }
    SyncEndpoint endpoint;
    endpoint.type = kind;
    TargetRow* row = append_row(endpoint, true);
    row->form()->setFocus();
    return row;
}

TargetRow* ProfilesPage::append_row(const SyncEndpoint& endpoint, bool open) {
    std::vector<SSHConnection> connections;
    if (endpoint.type == EndpointType::SSH) {
        try {
            connections = app_.config_store().load_ssh_connections();
        } catch (const std::exception&) {
        }
    }
    auto* row = new TargetRow(form_, endpoint, std::move(connections), open);
    connect(row, &TargetRow::remove_requested, this, &ProfilesPage::remove_row);
    connect(row->form(), &EndpointForm::browse_requested, this, [this, row] { browse_remote(row); });
    rows_layout_->addWidget(row);
    rows_.push_back(row);
    return row;
}

RemoteBrowserDialog* ProfilesPage::browse_remote(TargetRow* row) {
    if (browser_) {
        return nullptr;
    }
    SyncEndpoint endpoint;
    row->form()->store(endpoint);
    const QString initial = QString::fromStdString(endpoint.path);
    const auto config_text = [&endpoint](const char* key) {
        const auto it = endpoint.cloud_config.find(key);
        return it != endpoint.cloud_config.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                                    : QString();
    };
    try {
        if (endpoint.type == EndpointType::FTP) {
            if (config_text("host").isEmpty()) {
                set_feedback([] { return text("error.no_host"); }, true);
                return nullptr;
            }
            FtpBrowseConfig config{config_text("host"), config_text("port"), config_text("username"),
                                   config_text("password"), endpoint.cloud_config.value("tls", false)};
            browser_ = RemoteBrowserDialog::for_ftp(this, config, initial);
        } else if (endpoint.type == EndpointType::SSH) {
            std::optional<SSHConnection> connection;
            if (endpoint.connection_id) {
                connection = app_.config_store().get_ssh_connection(*endpoint.connection_id);
            }
            if (!connection) {
                set_feedback([] { return text("error.no_ssh"); }, true);
                return nullptr;
            }
            browser_ = RemoteBrowserDialog::for_ssh(this, *connection, initial, ask_host_key);
        } else {
            return nullptr;
        }
    } catch (const std::exception& e) {
        const QString msg = QString::fromStdString(e.what()).left(60);
        set_feedback([msg] { return QStringLiteral("Remote browse error: ") + msg; }, true);
        return nullptr;
    }
    // Opened without a nested event loop; the answer comes back on finished.
    QPointer<TargetRow> target(row);
    connect(browser_.get(), &QDialog::finished, this, [this, target] {
        const std::optional<QString> chosen = browser_->selected_path();
        browser_.release()->deleteLater();
        if (chosen && target) {
            target->form()->set_path(*chosen);
            const std::string path = chosen->toStdString();
            set_feedback([path] { return text("profile.remote_selected", {{"path", path}}); }, false);
        }
    });
    browser_->open();
    return browser_.get();
}

wizard::JobWizardDialog* ProfilesPage::open_wizard() {
    // One that was just closed is on its way out: a new one is made.
    if (wizard_ && wizard_->isVisible()) {
        wizard_->raise();
        wizard_->activateWindow();
        return wizard_;
    }
    wizard_ = new wizard::JobWizardDialog(window(), app_, [this](const SyncProfile& profile) {
        refresh_list();
        load_profile(profile.id);
        const std::string name = profile.name;
        set_feedback([name] { return text("profile.saved", {{"name", name}}); }, false);
        Q_EMIT profile_created(QString::fromStdString(profile.id));
    });
    wizard_->setAttribute(Qt::WA_DeleteOnClose);
    wizard_->open();
    return wizard_;
}

wizard::JobWizardDialog* ProfilesPage::job_wizard() const { return wizard_.data(); }

void ProfilesPage::remove_row(TargetRow* row) {
    rows_.erase(std::remove(rows_.begin(), rows_.end(), row), rows_.end());
    rows_layout_->removeWidget(row);
    row->hide();
    row->deleteLater();
}

void ProfilesPage::clear_rows() {
    for (TargetRow* row : std::vector<TargetRow*>(rows_)) {
        remove_row(row);
    }
}

bool ProfilesPage::save() {
    clear_marks();
    FormErrors errors = form_->validate();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        for (FormError e : rows_[i]->form()->validate()) {
            e.row = static_cast<int>(i);
            errors.push_back(std::move(e));
        }
    }

    // Fields other pages and runs change (filters, schedule, last sync)
    // are taken as they are stored now, not as they were when loaded.
    SyncProfile profile;
    if (editing_) {
        std::optional<SyncProfile> stored;
        try {
            stored = app_.config_store().get_profile(editing_->id);
        } catch (const std::exception&) {
        }
        profile = stored ? *stored : *editing_;
    }
    form_->store(profile);
    profile.targets.clear();
    for (TargetRow* row : rows_) {
        if (!row->form()->is_empty()) {
            profile.targets.push_back(row->endpoint());
        }
    }
    if (errors.empty() && profile.targets.empty()) {
        errors.push_back({add_target_->objectName(), "error.no_target"});
    }
    if (errors.empty()) {
        check_overlaps(profile, errors);
    }
    if (!errors.empty()) {
        show_errors(errors);
        return false;
    }
    errors_.clear();
    try {
        app_.config_store().save_profile(profile);
    } catch (const std::exception& e) {
        set_feedback(
            [msg = QString::fromStdString(e.what())] { return text("common.error_prefix") + QStringLiteral(": ") + msg; },
            true);
        return false;
    }
    // A failure here is logged by the container; the profile is saved all the same.
    try {
        app_.reload_schedules();
    } catch (const std::exception&) {
    }
    try {
        app_.reload_watchers();
    } catch (const std::exception&) {
    }
    set_editing(profile);
    const std::string name = profile.name;
    set_feedback([name] { return text("profile.saved", {{"name", name}}); }, false);
    refresh_list();
    return true;
}

void ProfilesPage::check_overlaps(const SyncProfile& profile, FormErrors& errors) const {
    const std::vector<SyncEndpoint> active = profile.active_targets();
    for (std::size_t i = 0; i < active.size(); ++i) {
        if (active[i].type != EndpointType::LOCAL) {
            continue;
        }
        std::string below;
        const FolderOverlap overlap = folder_overlap(profile.source.path, active[i].path, &below);
        const char* key = nullptr;
        if (overlap == FolderOverlap::SAME) {
            key = "profile.err_overlap_same";
        } else if (overlap == FolderOverlap::SOURCE_INSIDE_TARGET) {
            key = "profile.err_overlap_source_inside";
        } else if (overlap == FolderOverlap::TARGET_INSIDE_SOURCE) {
            // As the run judges it: fine when the source's filters keep the
            // walk out of the target.
            bool left_out = false;
            for (std::size_t cut = below.find('/'); !left_out; cut = below.find('/', cut + 1)) {
                left_out = !profile.filter_rules.should_include_path(below.substr(0, cut), true);
                if (cut == std::string::npos) {
                    break;
                }
            }
            key = left_out ? nullptr : "profile.err_overlap_target_inside";
        }
        if (key == nullptr) {
            continue;
        }
        // The row on screen that holds this active target.
        int row = -1;
        std::size_t seen = 0;
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            if (!rows_[r]->form()->is_empty() && rows_[r]->enabled_box()->isChecked()) {
                if (seen++ == i) {
                    row = static_cast<int>(r);
                    break;
                }
            }
        }
        errors.push_back({QStringLiteral("localPath"),
                          key,
                          {{"i", std::to_string(i)}, {"source", profile.source.path}, {"target", active[i].path}},
                          row});
    }
}

void ProfilesPage::show_errors(const FormErrors& errors) {
    errors_ = errors;
    QWidget* first = nullptr;
    for (const FormError& e : errors) {
        QWidget* w = nullptr;
        if (e.row >= 0 && static_cast<std::size_t>(e.row) < rows_.size()) {
            rows_[static_cast<std::size_t>(e.row)]->set_open(true);
            w = rows_[static_cast<std::size_t>(e.row)]->form()->field(e.field);
        } else {
            w = findChild<QWidget*>(e.field);
        }
        if (w == nullptr) {
            continue;
        }
        w->setProperty("invalid", true);
        w->setToolTip(e.message());
        repolish(w);
        if (first == nullptr) {
            first = w;
        }
    }
    if (first != nullptr) {
        first->setFocus();
    }
    const FormError head = errors.front();
    set_feedback([head] { return head.message(); }, true);
}

void ProfilesPage::clear_marks() {
    for (QWidget* w : findChildren<QWidget*>()) {
        if (w->property("invalid").toBool()) {
            w->setProperty("invalid", false);
            w->setToolTip(QString());
            repolish(w);
        }
    }
}

bool ProfilesPage::delete_current() {
    if (!editing_) {
        return false;
    }
    const SyncProfile doomed = *editing_;
    if (!ask_yes_no(this, text("profile.delete"), text("profile.delete_confirm", {{"name", doomed.name}}))) {
        return false;
    }
    try {
        app_.config_store().delete_profile(doomed.id);
    } catch (const std::exception& e) {
        set_feedback(
            [msg = QString::fromStdString(e.what())] { return text("common.error_prefix") + QStringLiteral(": ") + msg; },
            true);
        return false;
    }
    remove_os_task(doomed.id);
    try {
        app_.reload_schedules();
    } catch (const std::exception&) {
    }
    try {
        app_.reload_watchers();
    } catch (const std::exception&) {
    }
    new_item();
    refresh_list();
    const std::string name = doomed.name;
    set_feedback([name] { return text("profile.deleted", {{"name", name}}); }, false);
    return true;
}

bool ProfilesPage::export_profiles() {
    std::vector<SyncProfile> stored;
    try {
        stored = app_.config_store().load_profiles();
    } catch (const std::exception& e) {
        set_header_feedback([msg = error_text(e)] { return msg; }, "ERROR");
        return false;
    }
    if (stored.empty()) {
        set_header_feedback([] { return text("profile.export_empty"); }, "ERROR");
        return false;
    }
    const QString path = choose_export_path(this);
    if (path.isEmpty()) {
        return false;
    }
    try {
        const int n = ProfilePorter(app_.config_store()).export_profiles({}, path.toStdString(), true);
        set_header_feedback([n] { return text("profile.export_ok", {{"n", n}}); }, "SUCCESS");
        return true;
    } catch (const std::exception& e) {
        set_header_feedback([msg = error_text(e)] { return msg; }, "ERROR");
        return false;
    }
}

bool ProfilesPage::import_profiles() {
    const QString path = choose_import_path(this);
    if (path.isEmpty()) {
        return false;
    }
    ImportResult result;
    try {
        result = ProfilePorter(app_.config_store()).import_profiles(path.toStdString());
    } catch (const std::exception& e) {
        set_header_feedback([msg = error_text(e)] { return msg; }, "ERROR");
        return false;
    }
    const QString problem =
        result.problems.empty() ? QString() : QString::fromStdString(result.problems.front()).left(50);
    set_header_feedback(
        [result, problem] {
            QString line = text("profile.import_ok", {{"imported", result.imported}, {"skipped", result.skipped}});
            return problem.isEmpty() ? line : line + QStringLiteral(" | ") + problem;
        },
        problem.isEmpty() ? "SUCCESS" : "WARNING");
    refresh_list();
    return result.imported > 0;
}

void ProfilesPage::set_header_feedback(std::function<QString()> message, const char* tone) {
    header_feedback_ = std::move(message);
    header_feedback_label_->setText(header_feedback_ ? header_feedback_() : QString());
    header_feedback_label_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::instance().color(tone).name()));
}

QString ProfilesPage::editing_id() const { return editing_ ? QString::fromStdString(editing_->id) : QString(); }

void ProfilesPage::set_editing(std::optional<SyncProfile> profile) {
    editing_ = std::move(profile);
    delete_->setVisible(editing_.has_value());
    update_title();
}

void ProfilesPage::update_title() {
    form_title_->setText(editing_ ? text("profile.edit_title", {{"name", editing_->name}}) : text("profile.new_title"));
}

void ProfilesPage::set_feedback(std::function<QString()> message, bool error) {
    feedback_ = std::move(message);
    feedback_error_ = error;
    feedback_label_->setText(feedback_ ? feedback_() : QString());
    feedback_label_->setStyleSheet(
        QStringLiteral("color: %1;").arg(Theme::instance().color(error ? "ERROR" : "SUCCESS").name()));
}

void ProfilesPage::retranslate() {
    title_->setText(text("profile.title"));
    new_button_->setText(text("profile.new"));
    wizard_button_->setText(text("profile.wizard"));
    wizard_button_->setAccessibleName(text("wizard.title"));
    import_->setText(text("profile.import_btn"));
    export_->setText(text("profile.export_btn"));
    header_feedback_label_->setText(header_feedback_ ? header_feedback_() : QString());
    empty_->set_texts(text("profile.no_profiles"), text("profile.empty_hint"), text("profile.new"));
    list_->setAccessibleName(text("profile.list"));
    targets_caption_->setText(text("profile.targets"));
    add_target_->setItemText(0, text("profile.add_target"));
    for (int i = 1; i < add_target_->count(); ++i) {
        add_target_->setItemText(i, text(add_key(static_cast<EndpointType>(add_target_->itemData(i).toInt()))));
    }
    add_target_->setAccessibleName(text("profile.add_target_name"));
    save_->setText(text("profile.save"));
    delete_->setText(text("profile.delete"));
    form_->retranslate();
    for (TargetRow* row : rows_) {
        row->retranslate();
    }
    update_title();
    for (const FormError& e : errors_) {
        QWidget* w = e.row >= 0 && static_cast<std::size_t>(e.row) < rows_.size()
                         ? rows_[static_cast<std::size_t>(e.row)]->form()->field(e.field)
                         : findChild<QWidget*>(e.field);
        if (w != nullptr) {
            w->setToolTip(e.message());
        }
    }
    feedback_label_->setText(feedback_ ? feedback_() : QString());
}

}  // namespace tw::gui
