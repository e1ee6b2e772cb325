#pragma once

// What every editor of a profile does on the way to the store: the engine's
// own checks of where local targets lie, and the save itself, after which
// the container's schedules and watches follow the stored profiles.
// Interface thread only.

#include "gui/forms/form_error.h"
#include "models/sync_profile.h"

namespace tw {
class App;
}

namespace tw::gui {

// A local target that is the source, holds it or lies inside it (after
// following links), in the words the run would refuse it with. A target
// inside the source passes when the profile's filters keep the walk out of
// it; with `inside_too` false that case is not judged at all (the filters
// are not known yet). Each error names the field "localPath" and, as its
// row, the target's index among the active ones.
FormErrors folder_overlap_errors(const SyncProfile& profile, bool inside_too = true);

// Writes the profile (the store keeps its secrets only encrypted) and has
// the schedules and watches follow. Throws what the store throws; a failure
// to follow is logged by the container and leaves the profile saved.
void save_profile(App& app, const SyncProfile& profile);

// After profiles were saved or deleted: the schedules and watches follow.
void follow_stored_profiles(App& app);

}  // namespace tw::gui
