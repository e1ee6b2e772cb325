#include "gui/pages/sync_page.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <numeric>

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "core/sync_engine.h"
#include "gui/i18n/language.h"
#include "gui/theme/theme.h"
#include "gui/widgets/elided_label.h"
#include "gui/widgets/sidebar.h"
#include "services/app.h"
#include "services/backup_health.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw::gui {

namespace {

QString qstr(const std::string& s) { return QString::fromStdString(s); }

QString text_of(const EventData& data, const char* name) {
    auto it = data.find(name);
    return it != data.end() && it->is_string() ? qstr(it->get<std::string>()) : QString();
}

long long count_of(const EventData& data, const char* name) {
    auto it = data.find(name);
    if (it == data.end() || !it->is_number()) {
        return 0;
    }
    return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

double real_of(const EventData& data, const char* name) {
    auto it = data.find(name);
    return it != data.end() && it->is_number() ? it->get<double>() : 0.0;
}

QString size_text(long long bytes) { return qstr(format_size(bytes)); }

// The tag of an endpoint kind, and the colour of its target blocks.
QString endpoint_tag(EndpointType type) {
    switch (type) {
    case EndpointType::LOCAL: return text("common.local");
    case EndpointType::SSH: return QStringLiteral("SSH");
    case EndpointType::FTP: return QStringLiteral("FTP");
    case EndpointType::S3: return QStringLiteral("S3");
    case EndpointType::RCLONE: return QStringLiteral("Rclone");
    case EndpointType::WEBDAV: return QStringLiteral("WebDAV");
    }
    return QStringLiteral("?");
}

QString endpoint_colour(EndpointType type) {
    switch (type) {
    case EndpointType::LOCAL: return QStringLiteral("#3498DB");
    case EndpointType::SSH: return QStringLiteral("#D85A30");
    case EndpointType::FTP: return QStringLiteral("#6C3483");
    case EndpointType::S3: return QStringLiteral("#E67E22");
    case EndpointType::RCLONE: return QStringLiteral("#2874A6");
    case EndpointType::WEBDAV: return QStringLiteral("#117A65");
    }
    return QStringLiteral("#888888");
}

std::string mode_key(SyncMode mode) {
    switch (mode) {
    case SyncMode::ONE_WAY: return "mode.one_way";
    case SyncMode::TWO_WAY: return "mode.two_way";
    case SyncMode::MIRROR: return "mode.mirror";
    case SyncMode::UPDATE: return "mode.update";
    case SyncMode::BACKUP: return "mode.backup";
    }
    return {};
}

// A label in the theme's font at `points`, coloured by a tone of the style
// sheet ("secondary", "muted", "success", ...; empty: the primary text).
QLabel* make_label(QWidget* parent, const QString& content, int points, bool bold = false,
                   const QString& tone = QString()) {
    auto* label = new QLabel(content, parent);
    label->setFont(ui_font(points, bold));
    label->setProperty("tone", tone);
    return label;
}

void set_tone(QLabel* label, const QString& tone) {
    if (label->property("tone").toString() != tone) {
        label->setProperty("tone", tone);
        repolish(label);
    }
}

void clear_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        // At once rather than later: the cards are rebuilt from bus and
        // selection callbacks, never from inside a widget they hold, and a
        // name lookup must not find the old block.
        if (QWidget* w = item->widget()) {
            delete w;
        } else if (QLayout* inner = item->layout()) {
            clear_layout(inner);
            delete inner;  // a layout is its own item
            continue;
        }
        delete item;
    }
}

QFrame* make_inner_block(QWidget* parent, int radius) {
    auto* block = new QFrame(parent);
    block->setProperty("inner", radius == 8 ? QStringLiteral("route") : QStringLiteral("row"));
    return block;
}

QString status_tone(const QString& status) {
    if (status == QStringLiteral("success")) {
        return QStringLiteral("success");
    }
    if (status == QStringLiteral("partial") || status == QStringLiteral("running")) {
        return QStringLiteral("warning");
    }
    if (status == QStringLiteral("failed")) {
        return QStringLiteral("error");
    }
    return QStringLiteral("muted");
}

// The started_at of a history row as "YYYY-MM-DD HH:MM".
QString short_started(const ordered_json& row) {
    auto it = row.find("started_at");
    QString started = it != row.end() && it->is_string() ? qstr(it->get<std::string>()) : QString();
    return started.replace(QLatin1Char('T'), QLatin1Char(' ')).left(16);
}

long long row_count(const ordered_json& row, const char* name) {
    auto it = row.find(name);
    return it != row.end() && it->is_number() ? it->get<long long>() : 0;
}

// What a row's summary_json adds to its columns; anything unreadable counts
// as 0 (or nothing).
struct RowSummary {
    long long skipped = 0;
    long long scan_skipped = 0;
    long long conflicts = 0;
    QStringList conflict_paths;
};

RowSummary summary_of(const ordered_json& row) {
    auto it = row.find("summary_json");
    if (it == row.end()) {
        return {};
    }
    ordered_json summary;
    if (it->is_string()) {
        summary = ordered_json::parse(it->get<std::string>(), nullptr, false);
    } else if (it->is_object()) {
        summary = *it;
    }
    if (!summary.is_object()) {
        return {};
    }
    RowSummary out{row_count(summary, "skipped"), row_count(summary, "scan_skipped"),
                   row_count(summary, "conflicts"), {}};
    if (auto paths = summary.find("conflict_paths"); paths != summary.end() && paths->is_array()) {
        for (const auto& path : *paths) {
            if (path.is_string()) {
                out.conflict_paths << qstr(path.get<std::string>());
            }
        }
    }
    return out;
}

}  // namespace

QString SyncPage::format_duration(double seconds) {
    const long long s = seconds > 0 ? static_cast<long long>(seconds) : 0;
    if (s < 60) {
        return QStringLiteral("%1s").arg(s);
    }
    if (s < 3600) {
        return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
    }
    return QStringLiteral("%1h %2m").arg(s / 3600).arg((s % 3600) / 60);
}

SyncPage::SyncPage(QWidget* parent, App& app)
    : Page(parent, QStringLiteral("sync")), app_(app), bus_(EventBus::instance()) {
    ask_bulk_delete = [](QWidget* owner, const QString& message) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("대량 삭제 확인"),
                        message + QStringLiteral("\n\n삭제를 진행하시겠습니까?\n(아니오 = 삭제 보류, 복사/갱신은 계속 진행)"),
                        QMessageBox::Yes | QMessageBox::No, owner);
        box.setObjectName(QStringLiteral("bulkDeleteQuestion"));
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    };
    build();
    subscribe();
    refresh_profiles();
}

SyncPage::~SyncPage() {
    *closing_ = true;
    for (const auto& [type, id] : subscriptions_) {
        bus_->unsubscribe(type, id);
    }
    // The run of this page's own start must not outlive the page that waits
    // for it.
    if (syncing_ && engine_) {
        engine_->cancel();
    }
    workers_.clear();  // joins
}

// ---------------------------------------------------------------- layout

QFrame* SyncPage::add_card(QVBoxLayout* column, int bottom_margin) {
    auto* card = new QFrame(column->parentWidget());
    card->setProperty("card", true);
    auto* wrapper = new QVBoxLayout();
    wrapper->setContentsMargins(4, 0, 4, bottom_margin);
    wrapper->addWidget(card);
    column->addLayout(wrapper);
    return card;
}

QLabel* SyncPage::add_tile(QGridLayout* grid, int row, int column, const char* name, QLabel** caption) {
    auto* tile = new QFrame(grid->parentWidget());
    tile->setProperty("inner", QStringLiteral("row"));
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(2);
    *caption = make_label(tile, QString(), 10, false, QStringLiteral("secondary"));
    (*caption)->setObjectName(QStringLiteral("tileCaption_") + QLatin1String(name));
    auto* value = new QLabel(tile);
    value->setObjectName(QStringLiteral("tile_") + QLatin1String(name));
    layout->addWidget(*caption);
    layout->addWidget(value);
    grid->addWidget(tile, row, column);
    return value;
}

void SyncPage::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("syncScroll"));
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("syncColumn"));
    scroll->setWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header: the title, then the preview and start buttons at the right.
    auto* header = new QHBoxLayout();
    header->setContentsMargins(4, 0, 4, 10);
    title_ = make_label(body, QString(), 16, true);
    title_->setObjectName(QStringLiteral("pageTitle"));
    header->addWidget(title_, 1);
    preview_button_ = new QPushButton(body);
    preview_button_->setObjectName(QStringLiteral("previewButton"));
    preview_button_->setProperty("kind", QStringLiteral("outlined"));
    preview_button_->setFont(ui_font(13));
    preview_button_->setMinimumSize(90, 34);
    header->addWidget(preview_button_);
    start_button_ = new QPushButton(body);
    start_button_->setObjectName(QStringLiteral("startButton"));
    start_button_->setProperty("kind", QStringLiteral("primary"));
    start_button_->setFont(ui_font(13, true));
    start_button_->setMinimumSize(140, 34);
    header->addWidget(start_button_);
    column->addLayout(header);
    connect(start_button_, &QPushButton::clicked, this, &SyncPage::on_start_stop);
    connect(preview_button_, &QPushButton::clicked, this, &SyncPage::on_preview);

    // Profile card.
    {
        QFrame* card = add_card(column);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(12, 10, 12, 10);
        profile_caption_ = make_label(card, QString(), 12, false, QStringLiteral("secondary"));
        profile_box_ = new QComboBox(card);
        profile_box_->setObjectName(QStringLiteral("profileBox"));
        profile_box_->setFont(ui_font(13));
        profile_box_->setMinimumHeight(32);
        // A long profile name must not widen the window.
        profile_box_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        profile_box_->setMinimumContentsLength(12);
        profile_caption_->setBuddy(profile_box_);
        last_run_label_ = make_label(card, QString(), 11, false, QStringLiteral("muted"));
        last_run_label_->setObjectName(QStringLiteral("lastRunLabel"));
        row->addWidget(profile_caption_);
        row->addWidget(profile_box_, 1);
        row->addWidget(last_run_label_);
        connect(profile_box_, &QComboBox::activated, this, &SyncPage::on_profile_changed);
    }

    // Route card.
    route_card_ = add_card(column);
    route_card_->setObjectName(QStringLiteral("routeCard"));
    route_layout_ = new QVBoxLayout(route_card_);
    route_layout_->setContentsMargins(12, 10, 12, 10);
    route_layout_->setSpacing(6);

    // Progress card.
    {
        QFrame* card = add_card(column);
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(12, 10, 12, 10);
        layout->setSpacing(4);
        progress_caption_ = make_label(card, QString(), 12, false, QStringLiteral("secondary"));
        headline_ = make_label(card, QString(), 12);
        headline_->setObjectName(QStringLiteral("currentFile"));
        layout->addWidget(progress_caption_);
        layout->addWidget(headline_);
        for (int i = 0; i < CURRENT_FILE_LINES; ++i) {
            file_lines_[i] = new ElidedLabel(card);
            file_lines_[i]->setObjectName(QStringLiteral("fileLine%1").arg(i));
            file_lines_[i]->setFont(ui_font(10));
            file_lines_[i]->setProperty("tone", QStringLiteral("secondary"));
            file_lines_[i]->setFixedHeight(20);
            layout->addWidget(file_lines_[i]);
        }
        auto* bar_row = new QHBoxLayout();
        file_bar_ = new QProgressBar(card);
        file_bar_->setObjectName(QStringLiteral("fileBar"));
        file_bar_->setProperty("thin", true);
        file_bar_->setRange(0, 1000);
        file_bar_->setTextVisible(false);
        file_bar_->setFixedHeight(10);
        percent_ = make_label(card, QString(), 12, true);
        percent_->setObjectName(QStringLiteral("percentLabel"));
        percent_->setMinimumWidth(50);
        percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        bar_row->addWidget(file_bar_, 1);
        bar_row->addWidget(percent_);
        layout->addLayout(bar_row);
    }

    // Target status card.
    {
        QFrame* card = add_card(column);
        card->setObjectName(QStringLiteral("targetStatusCard"));
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(12, 10, 12, 10);
        targets_caption_ = make_label(card, QString(), 12, false, QStringLiteral("secondary"));
        layout->addWidget(targets_caption_);
        targets_layout_ = new QVBoxLayout();
        targets_layout_->setSpacing(3);
        layout->addLayout(targets_layout_);
    }

    // Statistics card: two rows of four tiles, then the byte bar.
    {
        QFrame* card = add_card(column);
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(12, 10, 12, 10);
        auto* grid = new QGridLayout();
        grid->setSpacing(3);
        for (int c = 0; c < 4; ++c) {
            grid->setColumnStretch(c, 1);
        }
        tile_scanned_ = add_tile(grid, 0, 0, "scanned", &tile_captions_[0]);
        tile_copied_ = add_tile(grid, 0, 1, "copied", &tile_captions_[1]);
        tile_deleted_ = add_tile(grid, 0, 2, "deleted", &tile_captions_[2]);
        tile_errors_ = add_tile(grid, 0, 3, "errors", &tile_captions_[3]);
        tile_speed_ = add_tile(grid, 1, 0, "speed", &tile_captions_[4]);
        tile_eta_ = add_tile(grid, 1, 1, "eta", &tile_captions_[5]);
        tile_elapsed_ = add_tile(grid, 1, 2, "elapsed", &tile_captions_[6]);
        tile_bytes_ = add_tile(grid, 1, 3, "bytes", &tile_captions_[7]);
        const std::pair<QLabel*, QString> big[] = {{tile_scanned_, QStringLiteral("secondary")},
                                                   {tile_copied_, QStringLiteral("success")},
                                                   {tile_deleted_, QStringLiteral("warning")},
                                                   {tile_errors_, QStringLiteral("error")}};
        for (const auto& [label, tone] : big) {
            label->setFont(ui_font(18, true));
            label->setProperty("tone", tone);
        }
        for (QLabel* label : {tile_speed_, tile_eta_, tile_elapsed_, tile_bytes_}) {
            label->setFont(ui_font(14, true));
        }
        tile_eta_->setProperty("tone", QStringLiteral("info"));
        layout->addLayout(grid);
        byte_bar_ = new QProgressBar(card);
        byte_bar_->setObjectName(QStringLiteral("byteBar"));
        byte_bar_->setProperty("thin", true);
        byte_bar_->setRange(0, 1000);
        byte_bar_->setTextVisible(false);
        byte_bar_->setFixedHeight(4);
        layout->addWidget(byte_bar_);
    }

    // Log card.
    {
        QFrame* card = add_card(column, 4);
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(12, 10, 12, 10);
        log_caption_ = make_label(card, QString(), 12, false, QStringLiteral("secondary"));
        log_box_ = new QPlainTextEdit(card);
        log_box_->setObjectName(QStringLiteral("syncLog"));
        log_box_->setReadOnly(true);
        log_box_->setFont(mono_font(11));
        log_box_->setFixedHeight(150);
        log_box_->setMaximumBlockCount(LOG_MAX_LINES);
        log_box_->setTabChangesFocus(true);
        log_caption_->setBuddy(log_box_);
        layout->addWidget(log_caption_);
        layout->addWidget(log_box_);
    }

    // Last-result card.
    result_card_ = add_card(column, 4);
    result_card_->setObjectName(QStringLiteral("lastResultCard"));
    result_layout_ = new QVBoxLayout(result_card_);
    result_layout_->setContentsMargins(12, 10, 12, 10);
    result_layout_->setSpacing(4);
    column->addStretch(1);

    setTabOrder(profile_box_, start_button_);
    setTabOrder(start_button_, preview_button_);
    setTabOrder(preview_button_, log_box_);

    reset_progress();
    draw_route_guidance();
    draw_last_result_header_only();
    retranslate();
}

void SyncPage::subscribe() {
    auto add = [this](EventType type, void (SyncPage::*handler)(const Event&)) {
        subscriptions_.emplace_back(type, bus_->subscribe(
                                              type, [this, handler](const Event& e) { (this->*handler)(e); }, this));
    };
    add(EventType::SYNC_STARTED, &SyncPage::on_started);
    add(EventType::SCAN_COMPLETED, &SyncPage::on_scan_completed);
    add(EventType::SYNC_TOTAL_SIZE, &SyncPage::on_total_size);
    add(EventType::SYNC_PROGRESS, &SyncPage::on_progress);
    add(EventType::SYNC_FILE_STARTED, &SyncPage::on_file_started);
    add(EventType::SYNC_FILE_DONE, &SyncPage::on_file_done);
    add(EventType::SYNC_TARGET_DONE, &SyncPage::on_target_done);
    add(EventType::SYNC_COMPLETED, &SyncPage::on_completed);
    add(EventType::SYNC_ERROR, &SyncPage::on_error);
}

void SyncPage::retranslate() {
    title_->setText(text("sync.title"));
    start_button_->setText(text(syncing_ ? "sync.stop" : "sync.start"));
    preview_button_->setText(text("sync.preview"));
    preview_button_->setEnabled(static_cast<bool>(open_preview));
    preview_button_->setToolTip(open_preview ? QString()
                                             : ko_en("미리보기 창은 아직 없습니다. 명령줄에서: tarnwick --cli preview 프로필",
                                                     "The preview window is not available yet. From the command line: "
                                                     "tarnwick --cli preview PROFILE"));
    profile_caption_->setText(text("sync.profile"));
    progress_caption_->setText(text("sync.progress"));
    targets_caption_->setText(text("sync.target_status"));
    log_caption_->setText(text("sync.log"));
    log_box_->setAccessibleName(text("sync.log"));
    const char* captions[8] = {"stats.files", "stats.copied", "stats.deleted", "stats.errors",
                               "stats.speed", nullptr,        "stats.elapsed", "stats.size"};
    for (int i = 0; i < 8; ++i) {
        tile_captions_[i]->setText(captions[i] ? text(captions[i]) : QStringLiteral("ETA"));
    }
    file_bar_->setAccessibleName(ko_en("파일 진행률", "File progress"));
    byte_bar_->setAccessibleName(ko_en("전송량 진행률", "Transfer progress"));
    profile_box_->setAccessibleName(text("sync.profile"));
    if (profiles_.empty() && profile_box_->count() == 1) {
        profile_box_->setItemText(0, text("common.no_profiles"));
    }
    // Texts drawn from the profile and the history follow the language too.
    if (profile_) {
        draw_route();
        rebuild_target_rows();
        load_last_result();
    } else {
        draw_route_guidance();
        draw_last_result_header_only();
    }
    update_last_run_label();
    render_now();
}

// ---------------------------------------------------------------- profiles

void SyncPage::refresh() {
    refresh_profiles();
    if (!syncing_) {
        start_button_->setText(text("sync.start"));
    }
}

void SyncPage::refresh_profiles() {
    // A profiles file that cannot be read leaves the page empty, and says
    // why and where the damaged content was kept.
    load_problem_.clear();
    try {
        profiles_ = app_.config_store().load_profiles();
        if (const auto damage = app_.config_store().profiles_damage()) {
            load_problem_ = ko_en("프로필 파일을 읽을 수 없습니다 (%1행 %2열): %3", "The profiles file cannot be read (line %1, column %2): %3")
                                .arg(damage->line)
                                .arg(damage->column)
                                .arg(qstr(damage->file));
            if (!damage->preserved_as.empty()) {
                load_problem_ += QLatin1Char('\n') + ko_en("원래 내용은 여기에 보관했습니다: ", "Its content was kept in: ") +
                                 qstr(damage->preserved_as);
            }
        }
    } catch (const std::exception& e) {
        profiles_.clear();
        load_problem_ = ko_en("프로필을 불러오지 못했습니다: ", "The profiles could not be loaded: ") + qstr(e.what());
    }
    const QString current = profile_box_->currentText();
    const QSignalBlocker quiet(profile_box_);
    profile_box_->clear();
    if (profiles_.empty()) {
        profile_box_->addItem(text("common.no_profiles"));
        profile_.reset();
        draw_route_guidance();
        rebuild_target_rows();
        update_last_run_label();
        return;
    }
    int selected = 0;
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
        const QString name = qstr(profiles_[i].name);
        profile_box_->addItem(name);
        profile_box_->setItemData(static_cast<int>(i), name, Qt::ToolTipRole);
        if (name == current && selected == 0 && current != qstr(profiles_[0].name)) {
            selected = static_cast<int>(i);
        }
    }
    profile_box_->setCurrentIndex(selected);
    on_profile_changed(selected);
    if (profile_ && !syncing_) {
        if (auto engine = app_.active_engine(profile_->id)) {
            reattach(engine);
        }
    }
}

void SyncPage::on_profile_changed(int index) {
    // Names need not be unique: the first profile of the chosen name wins.
    const QString name = profile_box_->itemText(index);
    try {
        profiles_ = app_.config_store().load_profiles();
    } catch (const std::exception&) {
    }
    auto it = std::find_if(profiles_.begin(), profiles_.end(),
                           [&](const SyncProfile& p) { return qstr(p.name) == name; });
    if (it == profiles_.end()) {
        profile_.reset();
        draw_route_guidance();
        return;
    }
    profile_ = *it;
    draw_route();
    rebuild_target_rows();
    load_last_result();
    update_last_run_label();
}

void SyncPage::update_last_run_label() {
    if (!profile_) {
        last_run_label_->clear();
        return;
    }
    QDateTime when;
    if (profile_->last_sync_time) {
        when = QDateTime::fromSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::seconds>(profile_->last_sync_time->time_since_epoch()).count());
    } else {
        // Runs do not write their time into the profile (that would rewrite
        // the profiles file under the pages that edit it); the history has it.
        try {
            if (const auto last = app_.exec_history().get_last_execution(profile_->id)) {
                when = QDateTime::fromString(short_started(*last), QStringLiteral("yyyy-MM-dd HH:mm"));
            }
        } catch (const std::exception&) {
        }
    }
    if (when.isValid()) {
        last_run_label_->setText(text("sync.last_run") + QStringLiteral(": ") +
                                 when.toString(QStringLiteral("MM/dd HH:mm")));
    } else {
        last_run_label_->setText(text("sync.never_run"));
    }
}

// ---------------------------------------------------------------- route card

void SyncPage::draw_route_guidance() {
    clear_layout(route_layout_);
    auto* guidance = make_label(route_card_, text("sync.no_profile"), 13, false, QStringLiteral("secondary"));
    guidance->setObjectName(QStringLiteral("routeGuidance"));
    guidance->setWordWrap(true);
    guidance->setMaximumWidth(500);
    route_layout_->addWidget(guidance);
    if (!load_problem_.isEmpty()) {
        auto* problem = make_label(route_card_, load_problem_, 12, false, QStringLiteral("error"));
        problem->setObjectName(QStringLiteral("profilesProblem"));
        problem->setWordWrap(true);
        problem->setTextInteractionFlags(Qt::TextSelectableByMouse);
        route_layout_->addWidget(problem);
    }
}

void SyncPage::draw_route() {
    clear_layout(route_layout_);
    const SyncProfile& p = *profile_;

    auto add_block = [this](const QString& heading, const QString& heading_style, QLabel* state, const QString& path,
                            const QString& name) {
        QFrame* block = make_inner_block(route_card_, 8);
        block->setObjectName(name);
        auto* layout = new QVBoxLayout(block);
        layout->setContentsMargins(10, 6, 10, 6);
        layout->setSpacing(2);
        auto* top = new QHBoxLayout();
        auto* title = make_label(block, heading, 11, true);
        title->setObjectName(name + QStringLiteral("Heading"));
        if (!heading_style.isEmpty()) {
            title->setStyleSheet(heading_style);
        }
        top->addWidget(title);
        if (state != nullptr) {
            state->setParent(block);
            top->addWidget(state);
        }
        top->addStretch(1);
        layout->addLayout(top);
        auto* path_label = new ElidedLabel(block);
        path_label->setObjectName(name + QStringLiteral("Path"));
        path_label->setFont(mono_font(12));
        path_label->set_full_text(path.isEmpty() ? QStringLiteral("-") : path);
        layout->addWidget(path_label);
        route_layout_->addWidget(block);
        return title;
    };

    QLabel* source = add_block(text("profile.source") + QStringLiteral(" [") + endpoint_tag(p.source.type) +
                                   QLatin1Char(']'),
                               QString(), nullptr, qstr(p.source.display_name()), QStringLiteral("routeSource"));
    set_tone(source, QStringLiteral("success"));

    const std::string key = mode_key(p.sync_mode);
    auto* mode = make_label(route_card_, key.empty() ? QStringLiteral("▼") : text(key), 12, true,
                            QStringLiteral("success"));
    mode->setObjectName(QStringLiteral("routeMode"));
    mode->setAlignment(Qt::AlignCenter);
    route_layout_->addWidget(mode);

    if (p.targets.empty()) {
        auto* none = make_label(route_card_, text("error.no_target"), 12, false, QStringLiteral("secondary"));
        none->setObjectName(QStringLiteral("routeNoTarget"));
        none->setWordWrap(true);
        route_layout_->addWidget(none);
        return;
    }
    for (std::size_t i = 0; i < p.targets.size(); ++i) {
        const SyncEndpoint& t = p.targets[i];
        auto* state = make_label(nullptr, text(t.enabled ? "common.active" : "common.inactive"), 10, false,
                                 t.enabled ? QStringLiteral("success") : QStringLiteral("muted"));
        state->setObjectName(QStringLiteral("routeTarget%1State").arg(i));
        add_block(QStringLiteral("Target %1 [%2]").arg(i + 1).arg(endpoint_tag(t.type)) + QStringLiteral("  "),
                  QStringLiteral("color: %1;").arg(endpoint_colour(t.type)), state, qstr(t.display_name()),
                  QStringLiteral("routeTarget%1").arg(i));
    }
    if (p.last_sync_time) {
        const QDateTime when = QDateTime::fromSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::seconds>(p.last_sync_time->time_since_epoch()).count());
        auto* last = make_label(route_card_,
                                QStringLiteral("Last sync: ") + when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                11, false, QStringLiteral("secondary"));
        last->setObjectName(QStringLiteral("routeLastSync"));
        route_layout_->addWidget(last);
    }
}

void SyncPage::rebuild_target_rows() {
    clear_layout(targets_layout_);
    // Rows keep their status across a rebuild for the same targets (a
    // language switch during a run).
    std::vector<TargetRow> old = std::move(target_rows_);
    target_rows_.clear();
    const std::vector<SyncEndpoint> active = profile_ ? profile_->active_targets() : std::vector<SyncEndpoint>{};
    if (active.empty()) {
        auto* waiting = make_label(this, text("sync.waiting"), 11, false, QStringLiteral("secondary"));
        waiting->setObjectName(QStringLiteral("targetWaiting"));
        targets_layout_->addWidget(waiting);
        return;
    }
    for (std::size_t i = 0; i < active.size(); ++i) {
        QFrame* row = make_inner_block(this, 6);
        row->setObjectName(QStringLiteral("targetRow%1").arg(i));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(10, 4, 10, 4);
        auto* caption = make_label(row, QStringLiteral("Target %1 [%2]").arg(i + 1).arg(endpoint_tag(active[i].type)),
                                   11, true);
        auto* status = make_label(row, QString(), 11, false, QStringLiteral("secondary"));
        status->setObjectName(QStringLiteral("targetStatus%1").arg(i));
        layout->addWidget(caption);
        layout->addWidget(status, 1);
        targets_layout_->addWidget(row);
        TargetRow entry;
        entry.status = status;
        if (i < old.size()) {
            entry.key = old[i].key;
            entry.values = old[i].values;
            entry.literal = old[i].literal;
            entry.level = old[i].level;
        } else {
            entry.key = "sync.waiting";
        }
        target_rows_.push_back(std::move(entry));
    }
    for (int i = 0; i < static_cast<int>(target_rows_.size()); ++i) {
        TargetRow& row = target_rows_[static_cast<std::size_t>(i)];
        set_target_status(i, row.key, row.values, row.literal, row.level);
    }
}

void SyncPage::set_target_status(int index, std::string key, std::vector<std::pair<std::string, std::string>> values,
                                 QString literal, QString level) {
    if (index < 0 || index >= static_cast<int>(target_rows_.size())) {
        return;
    }
    TargetRow& row = target_rows_[static_cast<std::size_t>(index)];
    row.key = std::move(key);
    row.values = std::move(values);
    row.literal = std::move(literal);
    row.level = std::move(level);
    QString shown = row.literal;
    if (!row.key.empty()) {
        i18n::Args args;
        for (const auto& [name, value] : row.values) {
            args[name] = value;
        }
        shown = QString::fromStdString(i18n::t(row.key, args));
    }
    row.status->setText(QStringLiteral("  ") + shown);
    set_tone(row.status, row.level.isEmpty() ? QStringLiteral("secondary") : row.level);
}

// ---------------------------------------------------------------- last result

void SyncPage::draw_last_result_header_only() {
    clear_layout(result_layout_);
    result_layout_->addWidget(make_label(result_card_, QStringLiteral("📊 ") + text("log.analysis"), 12));
    auto* none = make_label(result_card_, text("log.no_history"), 12, false, QStringLiteral("secondary"));
    none->setObjectName(QStringLiteral("lastResultEmpty"));
    result_layout_->addWidget(none);
}

void SyncPage::load_last_result() {
    if (!profile_) {
        draw_last_result_header_only();
        return;
    }
    std::vector<ordered_json> rows;
    try {
        rows = app_.exec_history().get_executions(profile_->id, 1);
    } catch (const std::exception& e) {
        tw::log::get("gui")->warn("이력 로드 실패: {}", e.what());
        return;
    }
    clear_layout(result_layout_);
    try {
        const BackupHealth health = compute_health(app_.exec_history().get_last_success(profile_->id),
                                                   app_.exec_history().get_last_execution(profile_->id));
        static const std::map<std::string, std::pair<QString, QString>> looks{
            {"ok", {QStringLiteral("✅"), QStringLiteral("success")}},
            {"warn", {QStringLiteral("⏳"), QStringLiteral("warning")}},
            {"stale", {QStringLiteral("⚠️"), QStringLiteral("error")}},
            {"fail", {QStringLiteral("❌"), QStringLiteral("error")}},
        };
        auto look = looks.find(health.level);
        const auto [icon, tone] =
            look != looks.end() ? look->second : std::pair{QStringLiteral("ℹ️"), QStringLiteral("secondary")};
        auto* row = new QHBoxLayout();
        row->addWidget(make_label(result_card_, icon + QStringLiteral(" 백업 상태: "), 12, true));
        auto* value = make_label(result_card_, qstr(health.text), 12, true, tone);
        value->setObjectName(QStringLiteral("healthText"));
        value->setProperty("level", qstr(health.level));
        row->addWidget(value, 1);
        result_layout_->addLayout(row);
    } catch (const std::exception&) {
        // Without a health row.
    }
    result_layout_->addWidget(make_label(result_card_, QStringLiteral("📊 ") + text("log.analysis"), 12));
    if (rows.empty()) {
        auto* none = make_label(result_card_, text("log.no_history"), 12, false, QStringLiteral("secondary"));
        none->setObjectName(QStringLiteral("lastResultEmpty"));
        result_layout_->addWidget(none);
        return;
    }
    const ordered_json& record = rows.front();
    auto status_it = record.find("status");
    const QString status =
        status_it != record.end() && status_it->is_string() ? qstr(status_it->get<std::string>()) : QString();
    auto* line = new QHBoxLayout();
    line->addWidget(make_label(result_card_,
                               QStringLiteral("Last Run: %1 | Status: ").arg(short_started(record)), 11, false,
                               QStringLiteral("secondary")));
    auto* status_label = make_label(result_card_, status.isEmpty() ? QStringLiteral("UNKNOWN") : status.toUpper(), 11,
                                    true, status_tone(status));
    status_label->setObjectName(QStringLiteral("lastRunStatus"));
    line->addWidget(status_label);
    line->addStretch(1);
    result_layout_->addLayout(line);
    const RowSummary counts = summary_of(record);
    const long long scan_skipped = counts.scan_skipped;
    auto* summary = make_label(result_card_,
                               QStringLiteral("Scanned: %1 | Copied: %2 | Skipped: %3 | Conflicts: %4 | Size: %5 | "
                                              "Errors: %6")
                                   .arg(row_count(record, "files_scanned"))
                                   .arg(row_count(record, "files_copied"))
                                   .arg(counts.skipped)
                                   .arg(counts.conflicts)
                                   .arg(size_text(row_count(record, "bytes_transferred")))
                                   .arg(row_count(record, "error_count")),
                               12, true);
    summary->setObjectName(QStringLiteral("lastRunSummary"));
    summary->setWordWrap(true);
    result_layout_->addWidget(summary);
    if (scan_skipped > 0) {
        auto* warning = make_label(result_card_,
                                   QStringLiteral("⚠ 접근 불가로 스캔에서 제외된 파일: %1개 (로그 참조)").arg(scan_skipped),
                                   11, false, QStringLiteral("warning"));
        warning->setObjectName(QStringLiteral("lastRunScanSkipped"));
        result_layout_->addWidget(warning);
    }
    if (counts.conflicts > 0) {
        QString names = counts.conflict_paths.join(QStringLiteral(", "));
        if (counts.conflicts > counts.conflict_paths.size()) {
            names += QStringLiteral(" …");
        }
        auto* conflicts = make_label(result_card_, ko_en("⚠ 충돌 %1개: %2", "⚠ Conflicts: %1 — %2").arg(counts.conflicts).arg(names),
                                     11, false, QStringLiteral("warning"));
        conflicts->setObjectName(QStringLiteral("lastRunConflicts"));
        conflicts->setWordWrap(true);
        result_layout_->addWidget(conflicts);
    }
}

// ---------------------------------------------------------------- running

void SyncPage::on_start_stop() {
    if (syncing_) {
        stop();
    } else {
        start();
    }
}

void SyncPage::start() {
    if (!profile_ || profile_->source.path.empty() || profile_->active_targets().empty()) {
        log(text("error.no_target"));
        render_now();
        return;
    }
    const SyncProfile profile = *profile_;
    const unsigned token = ++run_token_;
    engine_.reset();
    run_profile_id_ = profile.id;
    stop_requested_ = false;
    enter_running();
    reset_progress();
    progress_.headline_key = "sync.starting";
    progress_.started = QDateTime::currentDateTime();
    for (int i = 0; i < static_cast<int>(target_rows_.size()); ++i) {
        set_target_status(i, "sync.waiting", {}, {}, {});
    }
    log(QStringLiteral("Sync started: %1 (%2 targets)").arg(qstr(profile.name)).arg(profile.active_targets().size()));
    render_now();

    // The worker holds what it needs by value; it reaches the page only
    // through posted calls, which Qt drops once the page is gone.
    std::shared_ptr<std::atomic<bool>> closing = closing_;
    workers_.emplace_back([this, profile, token, closing] {
        bool ran = false;
        QString error;
        try {
            ran = app_
                      .run_sync_for_profile(profile, false,
                                            [this, closing](const std::string& message, int) {
                                                return !*closing && confirm_bulk_delete(message);
                                            })
                      .has_value();
        } catch (const std::exception& e) {
            error = qstr(e.what());
        } catch (...) {
            error = QStringLiteral("?");
        }
        QMetaObject::invokeMethod(
            this, [this, token, ran, error] { on_worker_finished(token, ran, error); }, Qt::QueuedConnection);
    });
    // Finished workers are dropped at the next start; a page runs one at a time.
    look_for_engine(ATTACH_LOOKS, token);
}

void SyncPage::look_for_engine(int looks_left, unsigned token) {
    if (token != run_token_ || engine_) {
        return;
    }
    if (auto engine = app_.active_engine(run_profile_id_)) {
        engine_ = engine;
        // A stop pressed before the engine was found still stops the run.
        if (stop_requested_) {
            engine_->cancel();
        }
        return;
    }
    if (looks_left > 1) {
        QTimer::singleShot(ATTACH_INTERVAL_MS, this, [this, looks_left, token] { look_for_engine(looks_left - 1, token); });
    }
}

void SyncPage::on_worker_finished(unsigned token, bool ran, const QString& error) {
    if (token != run_token_ || !syncing_) {
        return;
    }
    if (!error.isEmpty()) {
        // The engine reports its own failures as events; this is a failure
        // around it (the history could not be opened, for one).
        enter_idle();
        progress_.headline_key = "sync.error";
        log(QStringLiteral("Error: ") + error);
        mark_dirty();
        return;
    }
    if (ran) {
        return;  // its completion arrives as an event
    }
    // The container refused the start: another run of the profile goes on. In
    // this process the page follows that run; a run in another process cannot
    // be followed, and the page must not pretend to run.
    if (profile_) {
        if (auto engine = app_.active_engine(profile_->id)) {
            engine_ = engine;
            progress_.headline_key.clear();
            progress_.headline_literal = ko_en("동기화 진행 중...", "Sync in progress...");
            mark_dirty();
            return;
        }
    }
    enter_idle();
    progress_.headline_key = "sync.waiting";
    log(ko_en("이미 다른 곳에서 이 프로필을 동기화하고 있어 시작하지 않았습니다.",
              "Not started: this profile is already being synced elsewhere."));
    mark_dirty();
}

void SyncPage::stop() {
    stop_requested_ = true;
    if (engine_) {
        engine_->cancel();
    }
    enter_idle();
    progress_.headline_key = "sync.cancelled";
    log(text("sync.cancelled"));
    render_now();
}

void SyncPage::reattach(const std::shared_ptr<SyncEngine>& engine) {
    ++run_token_;
    engine_ = engine;
    run_profile_id_ = engine->profile().id;
    stop_requested_ = false;
    enter_running();
    reset_progress();
    const ordered_json stats = engine->stats();
    progress_.total_bytes = row_count(stats, "total_bytes");
    progress_.bytes_done = row_count(stats, "bytes_done");
    if (auto it = stats.find("start_time"); it != stats.end() && it->is_string()) {
        const QDateTime started = QDateTime::fromString(qstr(it->get<std::string>()), Qt::ISODateWithMs);
        if (started.isValid()) {
            progress_.started = started;
        }
    }
    progress_.scanned = row_count(stats, "files_scanned");
    progress_.copied = row_count(stats, "files_copied");
    progress_.deleted = row_count(stats, "files_deleted");
    progress_.errors = row_count(stats, "errors");
    if (progress_.bytes_done > 0) {
        progress_.bytes = size_text(progress_.bytes_done);
    }
    if (progress_.total_bytes > 0) {
        progress_.byte_fraction = std::min(1.0, static_cast<double>(progress_.bytes_done) / progress_.total_bytes);
    }
    const long long total = row_count(stats, "files_total");
    if (total > 0) {
        const long long done = row_count(stats, "files_done");
        progress_.file_fraction = std::min(1.0, static_cast<double>(done) / total);
        progress_.percent_text = QStringLiteral("%1%  (%2/%3)")
                                     .arg(static_cast<int>(std::floor(progress_.file_fraction * 100)))
                                     .arg(done)
                                     .arg(total);
    }
    if (auto it = stats.find("target_states"); it != stats.end() && it->is_object()) {
        for (const auto& [index_text, state] : it->items()) {
            const int index = std::atoi(index_text.c_str());
            const long long copied = row_count(state, "copied");
            const long long errors = row_count(state, "errors");
            const std::string size = format_size(row_count(state, "bytes"));
            const bool done = state.value("done", false);
            if (done && errors == 0) {
                set_target_status(index, "sync.target_done", {{"copied", std::to_string(copied)}, {"size", size}}, {},
                                  QStringLiteral("success"));
            } else if (done) {
                set_target_status(index, "sync.target_error",
                                  {{"errors", std::to_string(errors)}, {"copied", std::to_string(copied)}, {"size", size}},
                                  {}, QStringLiteral("error"));
            } else {
                set_target_status(index, {}, {},
                                  QStringLiteral("Syncing... %1 files (%2)").arg(copied).arg(qstr(size)),
                                  QStringLiteral("info"));
            }
        }
    }
    // The catalogue has no text for a run in progress; one in each language.
    progress_.headline_key.clear();
    progress_.headline_literal = ko_en("동기화 진행 중...", "Sync in progress...");
    log(QStringLiteral("Re-attached to background sync."));
    mark_dirty();
}

void SyncPage::enter_running() {
    syncing_ = true;
    start_button_->setText(text("sync.stop"));
    start_button_->setProperty("kind", QStringLiteral("danger"));
    repolish(start_button_);
}

void SyncPage::enter_idle() {
    const bool was = syncing_;
    syncing_ = false;
    start_button_->setText(text("sync.start"));
    start_button_->setProperty("kind", QStringLiteral("primary"));
    repolish(start_button_);
    if (was) {
        // Announced once the page shows the finished state.
        finish_pending_ = true;
        mark_dirty();
    }
}

void SyncPage::reset_progress() {
    const std::optional<QDateTime> started = progress_.started;
    progress_ = Progress{};
    progress_.started = started;
    mark_dirty();
}

// ---------------------------------------------------------------- events

// A run of the shown profile started by the scheduler, the watcher or the
// tray while the page is open: follow it as if the page had been opened
// during it, so that its stop button is at hand.
void SyncPage::on_started(const Event& e) {
    if (syncing_ || !profile_ || text_of(e.data, "profile_id") != qstr(profile_->id)) {
        return;
    }
    if (auto engine = app_.active_engine(profile_->id)) {
        reattach(engine);
    }
}

void SyncPage::on_scan_completed(const Event& e) {
    progress_.scanned = count_of(e.data, "count");
    log(QStringLiteral("Scanned: %1 files").arg(progress_.scanned));
    mark_dirty();
}

void SyncPage::on_total_size(const Event& e) {
    progress_.total_bytes = count_of(e.data, "total_bytes");
    log(QStringLiteral("Total transfer size: ") + size_text(progress_.total_bytes));
    mark_dirty();
}

void SyncPage::on_progress(const Event& e) {
    const long long total = count_of(e.data, "files_total");
    if (total > 0) {
        // Workers of one target report their positions in any order; the
        // bar shows the furthest each target has got, so it never goes back.
        long long& furthest = progress_.files_done[static_cast<int>(count_of(e.data, "target_index"))];
        furthest = std::max(furthest, count_of(e.data, "files_done"));
        const long long done = furthest;
        progress_.file_fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
        progress_.percent_text = QStringLiteral("%1%  (%2/%3)")
                                     .arg(static_cast<int>(std::floor(progress_.file_fraction * 100)))
                                     .arg(done)
                                     .arg(total);
    }
    if (progress_.started) {
        progress_.elapsed = format_duration(progress_.started->secsTo(QDateTime::currentDateTime()));
    }
    mark_dirty();
}

void SyncPage::on_file_started(const Event& e) {
    // A cancel that reached the engine before its run began is forgotten by
    // the run; the first file it starts is the moment to say it again.
    if (stop_requested_ && engine_) {
        engine_->cancel();
    }
    const QString line = QStringLiteral("➜ ") + text_of(e.data, "file");
    for (QString& slot : progress_.current_files) {
        if (slot.isEmpty()) {
            slot = line;
            break;
        }
    }
    mark_dirty();
}

void SyncPage::on_file_done(const Event& e) {
    const QString line = QStringLiteral("➜ ") + text_of(e.data, "file");
    for (QString& slot : progress_.current_files) {
        if (slot == line) {
            slot.clear();
            break;
        }
    }
    progress_.bytes_done += count_of(e.data, "bytes");
    progress_.bytes = size_text(progress_.bytes_done);
    if (progress_.total_bytes > 0) {
        progress_.byte_fraction =
            std::min(1.0, static_cast<double>(progress_.bytes_done) / static_cast<double>(progress_.total_bytes));
    }
    const double speed = real_of(e.data, "speed");
    if (speed > 0) {
        progress_.speed = qstr(format_speed(speed));
        progress_.speeds.push_back(speed);
        while (progress_.speeds.size() > SPEED_SAMPLES) {
            progress_.speeds.pop_front();
        }
        const double average = std::accumulate(progress_.speeds.begin(), progress_.speeds.end(), 0.0) /
                               static_cast<double>(progress_.speeds.size());
        if (progress_.total_bytes > progress_.bytes_done && average > 0) {
            progress_.eta = format_duration(static_cast<double>(progress_.total_bytes - progress_.bytes_done) / average);
        } else {
            progress_.eta = QStringLiteral("0s");
        }
    }
    if (text_of(e.data, "status") == QStringLiteral("done")) {
        const QString action = text_of(e.data, "action");
        if (action == QStringLiteral("copy") || action == QStringLiteral("update")) {
            ++progress_.copied;
        } else if (action == QStringLiteral("delete")) {
            ++progress_.deleted;
        }
    }
    mark_dirty();
}

void SyncPage::on_target_done(const Event& e) {
    const int index = static_cast<int>(count_of(e.data, "target_index"));
    const long long copied = count_of(e.data, "copied");
    const long long errors = count_of(e.data, "errors");
    const std::string size = format_size(count_of(e.data, "bytes"));
    if (errors == 0) {
        set_target_status(index, "sync.target_done", {{"copied", std::to_string(copied)}, {"size", size}}, {},
                          QStringLiteral("success"));
    } else {
        set_target_status(index, "sync.target_error",
                          {{"errors", std::to_string(errors)}, {"copied", std::to_string(copied)}, {"size", size}}, {},
                          QStringLiteral("error"));
    }
    log(QStringLiteral("Target %1: %2 copied (%3), %4 errors").arg(index + 1).arg(copied).arg(qstr(size)).arg(errors));
}

// Whether an end event belongs to the run the page follows. Events of other
// profiles' runs still update the numbers, but must not turn the page idle
// while its own run goes on (its stop button would be lost).
bool SyncPage::is_own_run(const Event& e) const {
    const QString id = text_of(e.data, "profile_id");
    if (id.isEmpty() || !syncing_ || !engine_) {
        return true;
    }
    return id == qstr(engine_->profile().id);
}

void SyncPage::on_completed(const Event& e) {
    if (is_own_run(e)) {
        enter_idle();
        progress_.headline_key = "sync.complete";
    }
    progress_.file_fraction = 1.0;
    progress_.percent_text = QStringLiteral("100%");
    progress_.copied = count_of(e.data, "total_copied");
    progress_.errors = count_of(e.data, "total_errors");
    progress_.elapsed = format_duration(real_of(e.data, "duration"));
    const long long total = count_of(e.data, "total_bytes");
    progress_.bytes = size_text(total);
    progress_.byte_fraction = 1.0;
    for (QString& slot : progress_.current_files) {
        slot.clear();
    }
    log(QStringLiteral("Done: %1 files (%2)").arg(progress_.copied).arg(size_text(total)));
    mark_dirty();
    if (profile_ && text_of(e.data, "profile_id") == qstr(profile_->id)) {
        QTimer::singleShot(500, this, [this, id = profile_->id] {
            if (!profile_ || profile_->id != id) {
                return;
            }
            // The run wrote its time into the profile: the label shows it.
            try {
                for (const SyncProfile& p : app_.config_store().load_profiles()) {
                    if (p.id == id) {
                        profile_->last_sync_time = p.last_sync_time;
                    }
                }
            } catch (const std::exception&) {
            }
            update_last_run_label();
            load_last_result();
        });
    }
}

void SyncPage::on_error(const Event& e) {
    if (is_own_run(e)) {
        enter_idle();
        progress_.headline_key = "sync.error";
    }
    const QString error = text_of(e.data, "error");
    log(QStringLiteral("Error: ") + (error.isEmpty() ? QStringLiteral("?") : error));
    mark_dirty();
}

// ---------------------------------------------------------------- drawing

void SyncPage::log(const QString& line) {
    pending_log_.push_back(QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                           QStringLiteral("] ") + line);
    // A burst longer than the box keeps only what the box would keep.
    while (pending_log_.size() > LOG_MAX_LINES) {
        pending_log_.pop_front();
    }
    mark_dirty();
}

void SyncPage::mark_dirty() {
    dirty_ = true;
    if (!render_queued_) {
        render_queued_ = true;
        // After the window's poll has delivered the rest of this drain.
        QMetaObject::invokeMethod(this, &SyncPage::render, Qt::QueuedConnection);
    }
}

void SyncPage::render_now() {
    dirty_ = true;
    render();
}

void SyncPage::render() {
    render_queued_ = false;
    if (!dirty_) {
        return;
    }
    dirty_ = false;
    const Progress& p = progress_;
    headline_->setText(p.headline_key.empty() ? p.headline_literal : text(p.headline_key));
    for (int i = 0; i < CURRENT_FILE_LINES; ++i) {
        if (file_lines_[i]->full_text() != p.current_files[i]) {
            file_lines_[i]->set_full_text(p.current_files[i]);
        }
    }
    file_bar_->setValue(static_cast<int>(p.file_fraction * 1000));
    percent_->setText(p.percent_text);
    byte_bar_->setValue(static_cast<int>(p.byte_fraction * 1000));
    tile_scanned_->setText(QString::number(p.scanned));
    tile_copied_->setText(QString::number(p.copied));
    tile_deleted_->setText(QString::number(p.deleted));
    tile_errors_->setText(QString::number(p.errors));
    tile_speed_->setText(p.speed);
    tile_eta_->setText(p.eta);
    tile_elapsed_->setText(p.elapsed);
    tile_bytes_->setText(p.bytes);
    if (!pending_log_.isEmpty()) {
        for (const QString& line : pending_log_) {
            log_box_->appendPlainText(line);
        }
        pending_log_.clear();
        log_box_->verticalScrollBar()->setValue(log_box_->verticalScrollBar()->maximum());
    }
    if (finish_pending_) {
        finish_pending_ = false;
        Q_EMIT run_finished();
    }
}

// ---------------------------------------------------------------- questions

bool SyncPage::confirm_bulk_delete(const std::string& message) {
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> future = answer->get_future();
    const bool posted = QMetaObject::invokeMethod(
        this,
        [this, answer, message = qstr(message)] {
            bool yes = false;
            try {
                yes = ask_bulk_delete && ask_bulk_delete(this, message);
            } catch (...) {
            }
            answer->set_value(yes);
        },
        Qt::QueuedConnection);
    if (!posted) {
        return false;
    }
    // Unanswered questions hold the deletions; so does a page that closes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(BULK_DELETE_WAIT_S);
    while (std::chrono::steady_clock::now() < deadline && !*closing_) {
        if (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
            return future.get();
        }
    }
    return false;
}

void SyncPage::on_preview() {
    if (!profile_) {
        log(text("error.no_profile"));
        return;
    }
    log(text("sync.preview") + QStringLiteral("..."));
    if (!open_preview) {
        return;
    }
    QTimer::singleShot(10, this, [this, profile = *profile_] {
        try {
            open_preview(window(), profile);
        } catch (const std::exception& e) {
            log(QStringLiteral("Error: ") + qstr(e.what()));
        }
    });
}

}  // namespace tw::gui
