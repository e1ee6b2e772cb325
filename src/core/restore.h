#pragma once

// Getting files back: the versions runs kept of a profile's files (the
// version store's folder of that profile) and the copies on its targets —
// for a moment in the past, both read together with the run history —
// written into the source or another local folder through the same safe
// transfer as a run. A file that is about to be replaced is first kept as a
// version itself, so a restore never loses what it overwrites.
//
// Nothing here prints; the command line turns the results into lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/retry_engine.h"
#include "core/sync_engine.h"
#include "core/version_manager.h"
#include "models/sync_profile.h"
#include "utils/errors.h"

namespace tw {

// A request the restore refuses as asked (options that exclude each other, a
// number outside the listing, nothing to restore): the caller's arguments,
// not a fault.
class RestoreRefusedError : public InvalidArgumentError {
public:
    using InvalidArgumentError::InvalidArgumentError;
};

// "YYYY-MM-DD HH:MM" (the whole minute: up to HH:MM:59) or
// "YYYY-MM-DD HH:MM:SS", local time, "T" accepted for the blank. Throws
// RestoreRefusedError for anything else.
std::chrono::system_clock::time_point parse_restore_time(std::string_view text);

// The kind of a version kept just before a restore replaced the file.
inline constexpr std::string_view RESTORED_OVER_KIND = "restored-over";

// Why a relative name from a listing (or from the user) must not be followed:
// an absolute name, a ".." component, an empty name or a NUL byte. nullopt
// when it stays below the folder it is relative to. Both separators count.
std::optional<std::string> unsafe_name_reason(std::string_view relative_path);

// `path` as a "/"-keyed relative path inside a profile's tree: separators
// unified, "." components and trailing separators dropped; "" (or ".") is the
// whole tree. Throws RestoreRefusedError for what unsafe_name_reason refuses.
std::string checked_relative_path(std::string_view path);

// A name found where a restore reads, and not followed.
struct RefusedEntry {
    std::string name;
    std::string reason;
};

struct KeptVersion {
    int number = 0;             // 1 = the newest of its listing
    std::string relative_path;  // the original file's, "/"-keyed
    std::string kind;           // "overwrite", "deleted", "restored-over"
    std::chrono::system_clock::time_point kept_at;
    int sequence = 1;  // among versions of one file, kind and second (VersionName)
    std::int64_t size = 0;
    // The version file's time: the original's own time when the copy kept it
    // (versions of local files), else when it was kept.
    double modified_time = 0.0;
    std::string version_path;  // the local version file
};

struct VersionListing {
    std::vector<KeptVersion> versions;  // newest first, numbered from 1
    std::vector<RefusedEntry> refused;  // links and names that would lead elsewhere
};

// The versions kept in job_dir of the file `scope`, or of every file below
// the folder `scope` ("" = all), read from the names alone, so versions of
// every earlier run are found. Newest first; one stamp: by path, then the
// later sequence first. Leftover temporary files and names without a stamp
// are passed over. A missing job_dir is an empty listing.
VersionListing list_versions(const std::string& job_dir, std::string_view scope);

// The end of one file's restore.
enum class RestoreStatus {
    RESTORED,   // written
    UNCHANGED,  // the destination already held it (same size, times within a second)
    PLANNED,    // a dry run would write it
    FAILED,     // an error stopped it; the destination is as it was
    REFUSED,    // a name or link that leads outside the places the restore uses
};

struct RestoreItem {
    RestoreStatus status = RestoreStatus::FAILED;
    std::string relative_path;  // "/"-keyed; for a refused entry, the name as found
    std::string from;           // the version file, or the file on the target
    std::string destination;
    std::int64_t size = 0;
    // An existing different file is (or in a dry run would be) kept as a
    // version of kind RESTORED_OVER_KIND before it is replaced.
    bool replaces = false;
    std::optional<std::string> kept_as;  // that version's path
    std::string message;                 // why it failed or was refused
};

struct RestoreRequest {
    std::string path;  // checked_relative_path form; "" = the whole tree
    // At most one of the three; none: the newest kept version of each file,
    // or the first target's copy when no version is kept.
    std::optional<int> version_number;  // as list_versions numbers the listing of `path`
    // The backup as the first target held it at this time. A version kept
    // at K holds what the target held until K, so each file comes from the
    // oldest overwrite or deleted version kept after this time, or from the
    // target's current copy when none was kept since. A file the target did
    // not hold then is left out: deleted by then (a deleted version or a
    // logged deletion, with no copy logged since), or first copied later (a
    // logged first copy after this time). One that it held but that was
    // deleted, copied anew or (outside two-way profiles, whose logged updates
    // may have gone to the source) updated since without a version kept is a
    // FAILED item: nothing holds what it was.
    // Versions and logged actions count by their whole second: one kept in
    // the second of `at` happened at or before it.
    std::optional<std::chrono::system_clock::time_point> at;
    std::optional<int> from_target;  // index among the active targets, as runs number them
    // A local folder to write into instead of the source; the files keep
    // their relative paths below it.
    std::optional<std::string> into_dir;
    bool dry_run = false;
};

struct RestoreSummary {
    std::string origin;       // the versions folder, or the target's label
    std::string destination;  // the folder written into
    std::vector<RestoreItem> items;
    // Problems that did not stop a file (the agreed state not updated).
    std::vector<std::string> warnings;

    int count(RestoreStatus status) const;
    std::int64_t bytes(RestoreStatus status) const;
    bool any_failed() const { return count(RestoreStatus::FAILED) + count(RestoreStatus::REFUSED) > 0; }
};

struct RestoreOptions {
    // Base folder of kept versions; default: versions in the data folder.
    std::optional<std::string> versions_dir;
    // The database of the snapshot table and of the run history that `at`
    // reads; default: tarnwick.db in the data folder.
    std::optional<std::string> database_path;
    // Whole MB/s used when the profile's own limit is 0; none means no limit.
    // The caller reads the `default_bandwidth_limit` setting.
    std::optional<int> default_bandwidth_limit;
    RetryPolicy retry;
    // Builds an endpoint's transport; default: TransportFactory::create.
    TransportMaker make_transport;
    // Stamps the versions a restore keeps of the files it replaces; the
    // system clock when empty.
    VersionManager::Clock clock;
};

// Restores files of one profile. Made for one command; not thread-safe.
class Restorer {
public:
    explicit Restorer(SyncProfile profile, RestoreOptions options = {});

    const std::string& job_dir() const noexcept { return job_dir_; }

    // list_versions of this profile's version folder.
    VersionListing versions(std::string_view path) const;

    // Restores what `request` names. Writes go through safe_copy (temporary
    // name, size check, rename) and the file's time is restored; an existing
    // different file is first kept as a version, and is never replaced when
    // that copy fails. Restoring into the source updates the agreed state of
    // every target that has one, so that the next run carries the restored
    // files to the targets instead of undoing them.
    //
    // Throws RestoreRefusedError for requests it refuses: options that
    // exclude each other, a number or target outside the listing, nothing to
    // restore. Transport errors outside a single file (a target that cannot
    // be reached) and a run history that cannot be read propagate. Per-file
    // failures end in the items.
    RestoreSummary restore(const RestoreRequest& request);

private:
    struct Candidate;
    struct Written;

    std::vector<Candidate> _from_versions(const RestoreRequest& request, RestoreSummary& summary) const;
    enum class TargetUse {
        WHOLE,           // the restore's origin: links are refused, no file found is a refused request
        CURRENT_COPIES,  // what versions kept nothing of since: links are passed over, none found is fine
    };
    std::vector<Candidate> _from_target(BaseTransport& target, const std::string& root, const std::string& scope,
                                        RestoreSummary& summary, TargetUse use) const;
    // `target` (the first active one, rooted at target_root) may be null when
    // the profile has none.
    std::vector<Candidate> _at_time(const RestoreRequest& request, BaseTransport* target,
                                    const std::string& target_root, RestoreSummary& summary) const;
    static void _refuse_listed(VersionListing& listing, RestoreSummary& summary);
    std::unique_ptr<BaseTransport> _make(const SyncEndpoint& endpoint, const std::string& label) const;
    void _restore_one(const Candidate& candidate, BaseTransport& reader, BaseTransport& writer,
                      const std::string& root, bool dry_run, RestoreItem& item, Written& written);
    void _settle_agreed_state(const RestoreRequest& request, BaseTransport* from_target,
                              const std::vector<Candidate>& candidates, const std::vector<RestoreItem>& items,
                              const std::vector<Written>& written, RestoreSummary& summary);

    // Constant after construction.
    const SyncProfile profile_;
    const RestoreOptions options_;
    const std::string job_dir_;
    const std::shared_ptr<BandwidthLimiter> limiter_;
    // Made on the first file that has to be kept before it is replaced, so a
    // dry run creates no folder.
    std::unique_ptr<VersionManager> version_manager_;
};

}  // namespace tw
