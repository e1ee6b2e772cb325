/*
 * Turns a remote listing into sorted rows for a list view and answers a view's queries from them.
 * entries_from takes each entry's name from the listing and drops nameless ones, and set_entries
 * sorts what it is given before storing it. Folders sort ahead of files, and folders_ counts them.
 * folder_row relies on that count to search only the leading folder rows. Display text, icons and
 * colours are built per request in data and are never stored.
 */
#include "gui/models/remote_folder_model.h"

#include <algorithm>
#include <string>
#include <utility>

#include <QApplication>
#include <QPalette>
#include <QStyle>

#include "utils/path_utils.h"

namespace tw::gui {

RemoteFolderModel::RemoteFolderModel(QObject* parent) : QAbstractListModel(parent) {}

// The name falls back to the last path segment. "docs/report.txt" gives "report.txt", a path with
// no slash is used whole, and "docs/" leaves an empty name, so the entry is dropped.
std::vector<RemoteEntry> RemoteFolderModel::entries_from(const std::vector<FileInfo>& listing) {
    std::vector<RemoteEntry> out;
    out.reserve(listing.size());
    for (const FileInfo& info : listing) {
        std::string_view name = info.filename();
        if (name.empty()) {
            const std::string_view path = info.path();
            const std::size_t slash = path.find_last_of('/');
            name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        }
        if (name.empty()) {
            continue;
        }
        out.push_back(RemoteEntry{QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                                  info.is_directory, info.size});
    }
    return out;
}

void RemoteFolderModel::set_entries(std::vector<RemoteEntry> entries) {
    // A folder always comes before a file. Names that differ only in case are ordered by raw code
    // units, so the order stays fixed. "b", "A", "a" and a folder "z" sort as "z", "A", "a", "b".
    std::stable_sort(entries.begin(), entries.end(), [](const RemoteEntry& a, const RemoteEntry& b) {
        if (a.is_directory != b.is_directory) {
            return a.is_directory;
        }
        const int folded = QString::compare(a.name, b.name, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a.name < b.name;
    });
    beginResetModel();
    entries_ = std::move(entries);
    // Counted after sorting, so rows 0 to folders_ - 1 are exactly the folders.
    folders_ = static_cast<int>(
        std::count_if(entries_.begin(), entries_.end(), [](const RemoteEntry& e) { return e.is_directory; }));
    endResetModel();
}

int RemoteFolderModel::folder_row(const QString& name) const {
    // Looks only at the folder block; a file with the same name is never matched. The comparison
    // is case-sensitive.
    for (int row = 0; row < folders_; ++row) {
        if (entries_[static_cast<std::size_t>(row)].name == name) {
            return row;
        }
    }
    return -1;
}

int RemoteFolderModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant RemoteFolderModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const RemoteEntry& e = entries_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        // A folder shows as "docs/", and a file shows as its name, four spaces and its formatted
        // size.
        return e.is_directory ? e.name + QLatin1Char('/')
                              : e.name + QStringLiteral("    ") + QString::fromStdString(format_size(e.size));
    case Qt::AccessibleTextRole:
    case NameRole:
        return e.name;
    case IsDirectoryRole:
        return e.is_directory;
    case Qt::DecorationRole:
        return QApplication::style()->standardIcon(e.is_directory ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
    case Qt::ForegroundRole:
        // Files are drawn in the palette's disabled text colour; folders keep the view's own
        // colour.
        if (!e.is_directory) {
            return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
        }
        return {};
    default:
        return {};
    }
}

Qt::ItemFlags RemoteFolderModel::flags(const QModelIndex& index) const {
    // An invalid index, such as the root, gets no flags.
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    // Files can be looked at but not picked: the dialog chooses folders.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

}  // namespace tw::gui
