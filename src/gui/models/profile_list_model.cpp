/*
 * Lists the sync profiles, one row each, and pairs every profile with its latest recorded run,
 * looked up by profile id. The display text has three lines, built by row_text: the name with
 * target kinds, counts and mode; the source and up to two active targets; and when the profile
 * last ran. set_profiles replaces the profiles and the last runs together under a single reset, so
 * views see both change in one step. The other roles give the source path, an accessible name, the
 * id and the active flag.
 */
#include "gui/models/profile_list_model.h"

#include <algorithm>

#include <QStringList>

#include "gui/i18n/language.h"
#include "gui/pages/sync/route_card.h"

namespace tw::gui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Keeps the tail, so a 50-character path with n = 40 loses its first 10 characters.
QString last_chars(const QString& s, qsizetype n) { return s.size() > n ? s.right(n) : s; }

// One- and two-way modes get arrows and the other modes get short words. A value outside the enum
// gives an empty string.
QString mode_symbol(SyncMode mode) {
    switch (mode) {
    case SyncMode::ONE_WAY:
        return QStringLiteral("→");
    case SyncMode::TWO_WAY:
        return QStringLiteral("↔");
    case SyncMode::MIRROR:
        return QStringLiteral("mirror");
    case SyncMode::UPDATE:
        return QStringLiteral("upd");
    case SyncMode::BACKUP:
        return QStringLiteral("bkp");
    }
    return QString();
}

}  // namespace

ProfileListModel::ProfileListModel(QObject* parent) : QAbstractListModel(parent) {}

void ProfileListModel::set_profiles(std::vector<SyncProfile> profiles, std::map<std::string, RunRecord> last_runs) {
    beginResetModel();
    profiles_ = std::move(profiles);
    last_runs_ = std::move(last_runs);
    endResetModel();
}

// Scans by profile id and returns -1 when the id is absent.
int ProfileListModel::row_of(const std::string& id) const {
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
        if (profiles_[i].id == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

QString ProfileListModel::row_text(const SyncProfile& profile, const RunRecord* last_run) {
    // Kinds in order of first appearance, each with its count.
    std::vector<std::pair<EndpointType, int>> kinds;
    for (const SyncEndpoint& target : profile.targets) {
        auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == target.type; });
        if (it == kinds.end()) {
            kinds.emplace_back(target.type, 1);
        } else {
            ++it->second;
        }
    }
    QStringList counts;
    for (const auto& [kind, n] : kinds) {
        // Two targets of one kind and one of another join as "2×A + 1×B", where A and B are each
        // kind's endpoint_tag.
        counts << QStringLiteral("%1×%2").arg(n).arg(sync::endpoint_tag(kind));
    }
    const QString first = q(profile.name) + QStringLiteral("  |  ") + counts.join(QStringLiteral(" + ")) +
                          QStringLiteral("  |  ") + mode_symbol(profile.sync_mode);

    // Only active targets are named. The first two are shown, each cut to its last 28 characters,
    // and the rest are counted, so five active targets show two names and then +3.
    const std::vector<SyncEndpoint> active = profile.active_targets();
    QStringList shown;
    for (std::size_t i = 0; i < active.size() && i < 2; ++i) {
        shown << last_chars(q(active[i].display_name()), 28);
    }
    QString where = shown.join(QStringLiteral(", "));
    if (active.size() > 2) {
        where += QStringLiteral(" +%1").arg(active.size() - 2);
    }
    // A profile with no source path shows a dash instead.
    const QString source = profile.source.path.empty() ? QStringLiteral("—") : last_chars(q(profile.source.path), 40);
    const QString second = QStringLiteral("    ") + source + QStringLiteral("  →  ") + where;
    // A recorded run takes precedence over the profile's own last_sync_time. With neither, the
    // no-sync text stays.
    QString when = text("profile.no_sync_yet");
    if (last_run != nullptr) {
        // Whatever the outcome: a failed or cancelled run says so here.
        when = text("profile.last_run", {{"when", last_run->started_text().toStdString()},
                                         {"outcome", HistoryModel::status_word(last_run->status).toStdString()}});
    } else if (profile.last_sync_time) {
        // YYYY-MM-DD HH:MM, in local time.
        QString stamp = q(format_local_iso(*profile.last_sync_time)).left(16);
        stamp.replace(QLatin1Char('T'), QLatin1Char(' '));
        when = text("run.last_sync", {{"when", stamp.toStdString()}});
    }
    // The three parts are joined with newlines, and the third line is indented like the second.
    return first + QLatin1Char('\n') + second + QStringLiteral("\n    ") + when;
}

int ProfileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(profiles_.size());
}

QVariant ProfileListModel::data(const QModelIndex& index, int role) const {
    // Rows outside the list give no value.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
        return {};
    }
    const SyncProfile& profile = profiles_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: {
        // A profile with no entry in last_runs_ gets a null run, which sends row_text to
        // last_sync_time or the no-sync text.
        const auto last = last_runs_.find(profile.id);
        return row_text(profile, last != last_runs_.end() ? &last->second : nullptr);
    }
    case Qt::ToolTipRole:
        // The tooltip carries the full source path, which the display line may cut to its last 40
        // characters.
        return q(profile.source.path);
    case Qt::AccessibleTextRole:
        return q(profile.name) + QStringLiteral(", ") + q(profile.source.path);
    case IdRole:
        return q(profile.id);
    case ActiveRole:
        return profile.is_active;
    default:
        return {};
    }
}

}  // namespace tw::gui
