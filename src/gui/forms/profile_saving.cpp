/*
 * Checks where a profile's active local targets lie relative to its source, and saves a profile
 * before reloading the container's schedules and watchers. folder_overlap_errors() walks the list
 * returned by active_targets(), so the row it reports is an index among active targets only.
 * Callers map that index back to a screen row.
 */
#include "gui/forms/profile_saving.h"

#include <exception>
#include <string>

#include "core/folder_overlap.h"
#include "data/config_store.h"
#include "services/app.h"

namespace tw::gui {

FormErrors folder_overlap_errors(const SyncProfile& profile, bool inside_too) {
    FormErrors errors;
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
        } else if (overlap == FolderOverlap::TARGET_INSIDE_SOURCE && inside_too) {
            // As the run judges it: fine when the filters keep the walk out
            // of some folder on the way down to the target.
            bool left_out = false;
            // `below` is the target's path under the source. Each prefix is tested as a folder:
            // for "a/b/c" the loop tests "a", then "a/b", then "a/b/c", and it stops at the first
            // one the filters exclude or after the whole path.
            for (std::size_t cut = below.find('/'); !left_out; cut = below.find('/', cut + 1)) {
                left_out = !profile.filter_rules.should_include_path(below.substr(0, cut), true);
                if (cut == std::string::npos) {
                    break;
                }
            }
            key = left_out ? nullptr : "profile.err_overlap_target_inside";
        }
        if (key != nullptr) {
            errors.push_back({QStringLiteral("localPath"),
                              key,
                              {{"i", std::to_string(i)}, {"source", profile.source.path}, {"target", active[i].path}},
                              static_cast<int>(i)});
        }
    }
    return errors;
}

void save_profile(App& app, const SyncProfile& profile) {
    app.config_store().save_profile(profile);
    follow_stored_profiles(app);
}

void follow_stored_profiles(App& app) {
    // Each reload has its own try, so a failure to reload schedules does not stop the watchers
    // from reloading; the exceptions are dropped here.
    try {
        app.reload_schedules();
    } catch (const std::exception&) {
    }
    try {
        app.reload_watchers();
    } catch (const std::exception&) {
    }
}

}  // namespace tw::gui
