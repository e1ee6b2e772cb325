/*
 * Fills the route card with either one profile's route or, when no profile is available, guidance
 * on what to do next. show_profile stores the profile in shown_ and rebuilds the column from
 * empty: a source block, a centred mode label, then one coloured block per target, or a note when
 * there are no targets. show_guidance forgets any stored profile and builds the guidance text, an
 * optional new-profile button, an optional error and a row for the data folder. changeEvent
 * rebuilds the stored profile after a palette change, deferred through the event loop, so the
 * heading colours are read from the theme again.
 */
#include "gui/pages/sync/route_card.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "gui/forms/profile_form.h"
#include "gui/i18n/language.h"
#include "gui/theme/theme.h"
#include "gui/widgets/elided_label.h"

namespace tw::gui::sync {

namespace {

QString qstr(const std::string& s) { return QString::fromStdString(s); }

// The colour of an endpoint kind's heading, from the theme: readable
// (4.5:1) on the route blocks of either theme.
QString endpoint_colour(EndpointType type) {
    // Each endpoint kind has its own theme key. A value outside the listed kinds falls through to
    // the secondary text colour.
    switch (type) {
    case EndpointType::LOCAL: return Theme::instance().hex("ENDPOINT_LOCAL");
    case EndpointType::SSH: return Theme::instance().hex("ENDPOINT_SSH");
    case EndpointType::FTP: return Theme::instance().hex("ENDPOINT_FTP");
    case EndpointType::S3: return Theme::instance().hex("ENDPOINT_S3");
    case EndpointType::RCLONE: return Theme::instance().hex("ENDPOINT_RCLONE");
    case EndpointType::WEBDAV: return Theme::instance().hex("ENDPOINT_WEBDAV");
    }
    return Theme::instance().hex("TEXT_SECONDARY");
}

}  // namespace

// Only the local kind goes through translation. The network kinds keep the same fixed name in
// every language, and any unlisted value gives "?".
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

RouteCard::RouteCard(QWidget* parent) : Card(parent) {
    setObjectName(QStringLiteral("routeCard"));
    column_->setSpacing(6);
}

void RouteCard::show_guidance(const QString& problem, const QString& data_folder, std::function<void()> new_profile) {
    // Forgetting the profile stops a later palette change from redrawing a route the card no
    // longer shows.
    shown_.reset();
    // Each call starts from an empty column, so repeated calls replace the widgets rather than
    // stacking them.
    clear_layout(column_);
    auto* guidance = make_label(this, text("sync.no_profile"), 13, false, QStringLiteral("secondary"));
    guidance->setObjectName(QStringLiteral("routeGuidance"));
    guidance->setWordWrap(true);
    guidance->setMaximumWidth(500);
    column_->addWidget(guidance);
    // The button exists only when a callback is given. The click lambda holds its own copy of the
    // callback.
    if (new_profile) {
        auto* create = new QPushButton(text("wizard.new_profile"), this);
        create->setObjectName(QStringLiteral("newProfileButton"));
        create->setProperty("kind", QStringLiteral("primary"));
        create->setMinimumHeight(34);
        create->setAccessibleName(create->text());
        connect(create, &QPushButton::clicked, this, [new_profile] { new_profile(); });
        auto* row = new QHBoxLayout();
        row->addWidget(create);
        row->addStretch(1);
        column_->addLayout(row);
    }
    if (!problem.isEmpty()) {
        auto* label = make_label(this, problem, 12, false, QStringLiteral("error"));
        label->setObjectName(QStringLiteral("profilesProblem"));
        label->setWordWrap(true);
        // The error text is selectable so the user can copy it.
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column_->addWidget(label);
    }
    if (!data_folder.isEmpty()) {
        auto* row = new QHBoxLayout();
        auto* where = make_label(this, text("run.data_folder", {{"path", data_folder.toStdString()}}), 11, false,
                                 QStringLiteral("secondary"));
        where->setObjectName(QStringLiteral("dataFolderLabel"));
        where->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto* open = new QPushButton(text("run.open_data_folder"), this);
        open->setObjectName(QStringLiteral("openDataFolderButton"));
        open->setProperty("kind", QStringLiteral("outlined"));
        open->setAccessibleName(open->text());
        // The folder path is captured by value, so the button still works after the caller's
        // string is gone.
        connect(open, &QPushButton::clicked, this,
                [data_folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(data_folder)); });
        row->addWidget(where, 1);
        row->addWidget(open);
        column_->addLayout(row);
    }
}

void RouteCard::changeEvent(QEvent* event) {
    Card::changeEvent(event);
    // A redraw is queued only for a palette change while a profile is shown. redraw_queued_ folds
    // a burst of palette changes into a single rebuild.
    if (event->type() == QEvent::PaletteChange && shown_ && !redraw_queued_) {
        // Not now: the palette is still on its way to the children this
        // would delete.
        redraw_queued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // The flag is cleared first so a later palette change can queue again. shown_ is
                // tested again because show_guidance may have run before the queued call.
                redraw_queued_ = false;
                if (shown_) {
                    show_profile(*shown_);
                }
            },
            Qt::QueuedConnection);
    }
}

void RouteCard::show_profile(const SyncProfile& p) {
    // The profile is stored before the widgets are built so changeEvent can rebuild the same route
    // later.
    shown_ = p;
    clear_layout(column_);
    // Builds one block: a heading, coloured only when colour is non-empty, an optional state label
    // beside it, and the elided path below. It returns the heading so the caller can still tone
    // it.
    auto add_block = [this](const QString& heading, const QString& colour, QLabel* state, const QString& path,
                            const QString& name) {
        QFrame* block = make_inner_block(this, true);
        block->setObjectName(name);
        auto* layout = new QVBoxLayout(block);
        layout->setContentsMargins(10, 6, 10, 6);
        layout->setSpacing(2);
        auto* top = new QHBoxLayout();
        auto* title = make_label(block, heading, 11, true);
        title->setObjectName(name + QStringLiteral("Heading"));
        if (!colour.isEmpty()) {
            title->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
        }
        top->addWidget(title);
        if (state != nullptr) {
            // The state label is created without a parent and moved into the block that holds it.
            state->setParent(block);
            top->addWidget(state);
        }
        top->addStretch(1);
        layout->addLayout(top);
        auto* path_label = new ElidedLabel(block);
        path_label->setObjectName(name + QStringLiteral("Path"));
        path_label->setFont(mono_font(12));
        // An empty path shows "-" so the block keeps its line.
        path_label->set_full_text(path.isEmpty() ? QStringLiteral("-") : path);
        layout->addWidget(path_label);
        column_->addWidget(block);
        return title;
    };

    // The source heading reads like "<caption> [SSH]". It gets no colour here; the success tone
    // set just after colours it instead.
    QLabel* source = add_block(text("profile.source") + QStringLiteral(" [") + endpoint_tag(p.source.type) +
                                   QLatin1Char(']'),
                               QString(), nullptr, qstr(p.source.display_name()), QStringLiteral("routeSource"));
    set_tone(source, QStringLiteral("success"));

    auto* mode = make_label(this, text(mode_key(p.sync_mode)), 12, true, QStringLiteral("success"));
    mode->setObjectName(QStringLiteral("routeMode"));
    mode->setAlignment(Qt::AlignCenter);
    column_->addWidget(mode);

    // Without targets the card ends after the mode label, with a note in place of the target
    // blocks.
    if (p.targets.empty()) {
        auto* none = make_label(this, text("error.no_target"), 12, false, QStringLiteral("secondary"));
        none->setObjectName(QStringLiteral("routeNoTarget"));
        none->setWordWrap(true);
        column_->addWidget(none);
        return;
    }
    // Every target is listed, enabled or not, and its state label says which. The caption index is
    // one-based, so target i = 0 is captioned 1, while object names keep the zero-based i, as in
    // routeTarget0.
    for (std::size_t i = 0; i < p.targets.size(); ++i) {
        const SyncEndpoint& t = p.targets[i];
        auto* state = make_label(nullptr, text(t.enabled ? "common.active" : "common.inactive"), 10, false,
                                 t.enabled ? QStringLiteral("success") : QStringLiteral("muted"));
        state->setObjectName(QStringLiteral("routeTarget%1State").arg(i));
        add_block(text("run.target_caption", {{"index", std::to_string(i + 1)}, {"kind", endpoint_tag(t.type).toStdString()}}) +
                      QStringLiteral("  "),
                  endpoint_colour(t.type), state, qstr(t.display_name()), QStringLiteral("routeTarget%1").arg(i));
    }
}

}  // namespace tw::gui::sync
