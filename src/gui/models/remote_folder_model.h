#pragma once

// One remote folder's listing for the folder picker: folders first, then
// files, each group by name without regard to case. Only folders can be
// entered; files are shown so the user recognises the place. Rows are plain
// values and texts are made when a view asks. Interface thread only.

#include <cstdint>
#include <vector>

#include <QAbstractListModel>
#include <QString>

#include "models/file_info.h"

namespace tw::gui {

struct RemoteEntry {
    QString name;
    bool is_directory = false;
    std::int64_t size = 0;
};

class RemoteFolderModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        NameRole = Qt::UserRole,  // the bare name
        IsDirectoryRole,          // bool
    };

    explicit RemoteFolderModel(QObject* parent = nullptr);

    // The entries of a listing, sorted as shown. Entries without a name are
    // dropped.
    static std::vector<RemoteEntry> entries_from(const std::vector<FileInfo>& listing);

    // Replaces every row with `entries` (sorted here).
    void set_entries(std::vector<RemoteEntry> entries);
    void clear() { set_entries({}); }
    const RemoteEntry& entry(int row) const { return entries_[static_cast<std::size_t>(row)]; }
    int folder_count() const noexcept { return folders_; }
    // The row of the folder called `name`, or -1.
    int folder_row(const QString& name) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<RemoteEntry> entries_;
    int folders_ = 0;
};

}  // namespace tw::gui
