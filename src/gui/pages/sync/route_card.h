#pragma once

// The route of the chosen profile: its source, its mode and each target with
// its kind and state; without a usable profile, what to do and where the
// program keeps its data.

#include <functional>
#include <optional>

#include "gui/pages/sync/card.h"
#include "models/sync_profile.h"

namespace tw::gui::sync {

class RouteCard : public Card {
    Q_OBJECT
public:
    explicit RouteCard(QWidget* parent);

    void show_profile(const SyncProfile& profile);
    // No profile to show: the guidance, a button making a new profile when
    // `new_profile` is given, why the profiles could not be read (`problem`,
    // may be empty) and the data folder with a button opening it.
    void show_guidance(const QString& problem, const QString& data_folder, std::function<void()> new_profile = {});

protected:
    // Heading colours follow the theme.
    void changeEvent(QEvent* event) override;

private:
    std::optional<SyncProfile> shown_;
    bool redraw_queued_ = false;
};

// The tag of an endpoint kind ("로컬", "SSH", ...).
QString endpoint_tag(EndpointType type);

}  // namespace tw::gui::sync
