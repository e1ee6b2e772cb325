#pragma once

// The version store: copies of target files kept just before a run overwrites
// or deletes them, in a per-profile folder on the local machine whatever kind
// of target the file came from, pruned by age and total size on request.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transport/base_transport.h"

namespace tw {

// Where a version of relative_path kept at `when` goes inside the job folder:
// the file's relative directory (local separators) and
// "{name}_{YYYYMMDD_HHMMSS}_{kind}{ext}" in local time, name and ext split
// before the last point (".bashrc" has no extension). A `sequence` above 1
// names a later version of the same file, kind and second:
// "{name}_{YYYYMMDD_HHMMSS}_{kind}_{sequence}{ext}". Where the name would be
// longer than a file system takes, the version is
// "{name}/_{YYYYMMDD_HHMMSS}_{kind}[_{sequence}]": a folder named as the file,
// holding its versions.
std::string version_file_name(std::string_view relative_path, std::string_view kind,
                              std::chrono::system_clock::time_point when, int sequence = 1);

// What a version file's name says, read back from version_file_name's form.
struct VersionName {
    // name + ext; empty for the form that is only a stamp, whose original
    // name is the folder holding it.
    std::string original_name;
    std::string kind;  // lower-case letters and dashes: "overwrite", "deleted", "restored-over"
    std::chrono::system_clock::time_point kept_at;  // local time of the stamp, whole seconds
    // 1 for the first version of its file, kind and second; later ones count
    // up in the order they were kept.
    int sequence = 1;
};
// file_name is a bare name or a path; only its last component counts.
// nullopt for names that carry no valid stamp and kind.
std::optional<VersionName> parse_version_name(std::string_view file_name);

// parse_version_name's kept_at: when the version named file_name was kept.
std::optional<std::chrono::system_clock::time_point> version_kept_at(std::string_view file_name);

// The folder of job_id's versions: base_dir (default: "versions" in the
// application-data folder) / job_id. Pure path arithmetic; creates nothing.
std::string version_job_dir(std::string_view job_id, const std::optional<std::string>& base_dir = std::nullopt);

// Thread-safe: constant after construction, so the engine's workers may keep
// versions of different files at once.
class VersionManager {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // base_dir defaults to "versions" in the application-data folder; the job
    // folder base_dir/job_id is created here (throws when it cannot be).
    // max_days and max_total_mb of 0 switch that limit off. `clock` (the system
    // clock when empty) stamps version names and ages versions for pruning.
    explicit VersionManager(std::string job_id = "default", std::optional<std::string> base_dir = std::nullopt,
                            int max_days = 90, int max_total_mb = 1024, Clock clock = {});

    // Keeps a copy of file_path (on `transport`) and returns its path; nothing
    // and nullopt when the file does not exist. The copy never replaces a
    // file: when its name is taken (another version of the same second, kept
    // by this or another thread or process), it takes the next sequence.
    // Never throws: a failure is logged and costs only the copy, the caller
    // goes on regardless.
    std::optional<std::string> backup_before_overwrite(BaseTransport& transport, const std::string& file_path,
                                                       std::string_view relative_path,
                                                       std::string_view kind = "overwrite");
    // The same with kind "deleted".
    std::optional<std::string> backup_before_delete(BaseTransport& transport, const std::string& file_path,
                                                    std::string_view relative_path);

    // Removes, oldest first, every version older than max_days and, while the
    // job's total still exceeds max_total_mb, the oldest regardless of age.
    // A version's age is the time it was kept (version_kept_at), not its file
    // time: a copy carries the original's times, which may be years old. Only
    // a file without a stamp in its name is aged by its modification time.
    // Returns how many files went. Empty folders stay; files that vanish or
    // resist removal are passed over.
    int cleanup();

    const std::string& job_id() const noexcept { return job_id_; }
    const std::string& job_dir() const noexcept { return job_dir_; }
    int max_days() const noexcept { return max_days_; }
    int max_total_mb() const noexcept { return max_total_mb_; }

private:
    // Gives the finished copy at `staging` the first version name of its
    // file, kind and second that nothing holds yet, and returns that path.
    std::string _claim_name(const std::string& staging, std::string_view relative_path, std::string_view kind,
                            std::chrono::system_clock::time_point when);

    // Constant after construction.
    const std::string job_id_;
    const int max_days_;
    const int max_total_mb_;
    const Clock clock_;
    const std::string job_dir_;
    // Thread-safe; reaches the job folder and, for local sources, the file itself.
    const std::unique_ptr<BaseTransport> local_;
};

}  // namespace tw
