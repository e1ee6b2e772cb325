#pragma once

// Finds out from the product's download site whether a newer version exists,
// downloads its installer into the data folder's `updates` folder, keeps it
// only when its SHA-256 digest matches the one the version manifest
// publishes, and starts it.
//
// An installer only ever appears under its final name after its digest
// matched: it is written to a temporary name beside it, checked, marked
// executable and then renamed into place. A name taken from the manifest
// never leads outside the updates folder, a manifest older than the running
// program is never downloaded, and redirects are followed only within the
// same scheme, host and port.
//
// Every request sends "User-Agent: Tarnwick/{current version}" and trusts the
// CA bundle named by SSL_CERT_FILE when that is set (the system's otherwise).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/json_io.h"

namespace tw {

// The version manifest's address used when the settings name none.
inline constexpr std::string_view DEFAULT_UPDATE_CHECK_URL = "https://tarnwick.app/download/version.json";
// The settings key that holds the download site's base address
// ("https://host[:port][/prefix]"); the manifest is "/download/version.json"
// below it.
inline constexpr std::string_view UPDATE_BASE_URL_KEY = "update_base_url";

// The manifest address for these settings: "{update_base_url}/download/version.json"
// when the key holds a non-empty text, DEFAULT_UPDATE_CHECK_URL otherwise.
std::string update_check_url(const ordered_json& settings);

// Compares dotted versions: "-" counts as ".", each part is a whole number
// (a part that is not one counts as 0) and the shorter list is padded with
// zeros, so "1.0.14" == "1.0.14.0" == "1.0.14-beta" and "1.0.9" < "1.0.14".
// Returns <0, 0 or >0.
int compare_versions(std::string_view a, std::string_view b);

// The file name an installer is saved under: `file_name`, or when that is
// empty the last path segment of `download_url` (query and fragment dropped).
// nullopt when no name remains or the name is not a plain file name (holds
// "/", "\\" or a NUL, or is "." or "..").
std::optional<std::string> installer_file_name(std::string_view file_name, std::string_view download_url);

// The result of a check.
struct UpdateInfo {
    bool available = false;
    std::string current_version;
    std::string latest_version;
    std::string download_url;
    std::string file_name;
    double file_size_mb = 0;
    std::string sha256;
    std::string release_date;
    bool update_required = false;
    std::string message;
    // The release object of `latest_version` from the release notes, or null.
    ordered_json release_notes;
    // Empty when the check worked.
    std::string error;
};

namespace detail {

// The version manifest `body` read into `info`, whose current_version is
// set: its fields, and whether the version is newer (`available`) or must be
// installed (`update_required`, also when ours is below its minimum). Throws
// InvalidArgumentError naming the field for a value of the wrong type, and
// nlohmann::json::parse_error for a body that is not JSON.
void read_manifest(std::string_view body, UpdateInfo& info);

// The release object of `version` in the release notes `body`, or null when
// they hold none. Throws nlohmann::json::parse_error for a body that is not JSON.
ordered_json release_notes_for(std::string_view body, std::string_view version);

}  // namespace detail

// Starts the installer `path` with `args` as separate arguments and returns
// without waiting for it; throws (with the system's text) when it cannot.
using InstallerLauncher = std::function<void(const std::string& path, const std::vector<std::string>& args)>;

// The launcher used by default: a new process in a session of its own, so
// that it outlives this program.
void start_installer_process(const std::string& path, const std::vector<std::string>& args);

struct AutoUpdaterOptions {
    // The version manifest; empty for DEFAULT_UPDATE_CHECK_URL. The release
    // notes are "release_notes.json" beside it.
    std::string check_url;
    // The data folder; empty for the per-user one. Installers go to its
    // `updates` folder, created when needed.
    std::string data_dir;
    // Empty for start_installer_process.
    InstallerLauncher launcher;
};

// Thread-safe: check, download and launch_installer may run on any threads at
// once. check_async and update_and_install call their callbacks on their own
// worker thread; the destructor waits for those workers.
class AutoUpdater {
public:
    AutoUpdater(std::string current_version, std::optional<std::string> check_url = std::nullopt);
    AutoUpdater(std::string current_version, AutoUpdaterOptions options);
    ~AutoUpdater();
    AutoUpdater(const AutoUpdater&) = delete;
    AutoUpdater& operator=(const AutoUpdater&) = delete;

    const std::string& current_version() const noexcept { return current_version_; }
    const std::string& check_url() const noexcept { return check_url_; }
    const std::string& release_notes_url() const noexcept { return notes_url_; }
    // `updates` in the data folder.
    const std::string& download_dir() const noexcept { return download_dir_; }

    // Fetches the manifest (and the release notes of the newest version).
    // Never throws: a failure ends in `error`, with `available` false. The
    // result also becomes last_result().
    UpdateInfo check();
    UpdateInfo last_result() const;

    // Runs check() on a new worker thread and hands its result to `callback`
    // there. While a check started this way runs, a further call does nothing
    // (its callback is never called). The running mark is cleared before the
    // callback is called, so the callback may start the next check.
    void check_async(std::function<void(const UpdateInfo&)> callback);
    // Whether a check started by check_async is still running.
    bool checking() const;

    // Downloads the installer of `info` (default: the last result) and
    // returns its path once the digest matched, or nullopt (logged) when there
    // is nothing to download, the version is older than ours, the name is not
    // a plain file name, no digest is published, the digests differ or the
    // transfer failed. An earlier download with the right digest is reused
    // without a request. `progress(downloaded, total)`, total 0 when unknown.
    std::optional<std::string> download(const std::optional<UpdateInfo>& info = std::nullopt,
                                        const std::function<void(std::int64_t, std::int64_t)>& progress = {});

    // Marks `filepath` executable and starts it with "/NORESTART
    // /SUPPRESSMSGBOXES" ("/SILENT" first when `silent`). False (logged) when
    // the file is missing or could not be started.
    bool launch_installer(const std::string& filepath, bool silent = false);

    // On a new worker thread: download and verify the last result's
    // installer, launch it, and keep only the newest installer.
    // `progress(status, downloaded, total)`, `on_complete(success, message)`.
    // While one runs, a further call does nothing.
    void update_and_install(std::function<void(const std::string&, std::int64_t, std::int64_t)> progress,
                            std::function<void(bool, const std::string&)> on_complete);

    // Lower-case hexadecimal SHA-256 of the file, read in 1 MiB blocks.
    // Throws the system's error when it cannot be read.
    static std::string sha256_file(const std::string& filepath);

    // Deletes the ".exe" files of the updates folder except the
    // `keep_latest` most recently modified; errors are ignored.
    void cleanup_old_updates(int keep_latest = 2);

private:
    void _install_worker(const std::function<void(const std::string&, std::int64_t, std::int64_t)>& progress,
                         const std::function<void(bool, const std::string&)>& on_complete);

    // Constant after construction.
    const std::string current_version_;
    const std::string check_url_;
    const std::string notes_url_;
    const std::string download_dir_;
    const InstallerLauncher launcher_;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    UpdateInfo last_result_;
    bool checking_ = false;
    bool installing_ = false;
    std::jthread check_worker_;
    std::jthread install_worker_;
};

}  // namespace tw
