#pragma once

// The health of the profile's backups and the summary of its last run, read
// from the run history; a link opens that run in the log page.

#include <string>

#include "gui/pages/sync/card.h"

namespace tw {
class ExecutionHistory;
}

namespace tw::gui::sync {

class ResultCard : public Card {
    Q_OBJECT
public:
    explicit ResultCard(QWidget* parent);
    // Reads the profile's last run; an empty id shows the empty card.
    void load(ExecutionHistory& history, const std::string& profile_id);

Q_SIGNALS:
    // The user asked to see the run in the log page.
    void open_log(const QString& execution_id);

private:
    void show_empty();
};

}  // namespace tw::gui::sync
