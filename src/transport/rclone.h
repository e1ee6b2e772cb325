#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/base_transport.h"

namespace tw {

struct ProcessResult;

// A remote of the rclone program, which must already be set up in rclone's
// own configuration (never edited here). Every operation runs one rclone
// command as a child process, started without a shell and with its
// arguments passed unchanged; streams are rclone processes whose standard
// output ("rb", cat) or standard input ("wb", rcat) carries the data.
//
// Paths are "/"-separated. A path p becomes the rclone path
// "{remote}:{root without trailing /}/{p without leading /}". The factory
// roots the transport at the remote's top when the endpoint's own path is
// the configured path, because the engine's paths already begin with it;
// that way the endpoint path is applied exactly once.
//
// rclone reports no times here: get_modified_time is 0.0 and
// set_modified_time does nothing. Remote names are outside input: an entry
// whose path has "..", "." or an empty segment, or a NUL, is left out of
// listings with a warning.
//
// Thread-safe: no mutable state; each call is its own child process.
class RcloneTransport : public BaseTransport {
public:
    static constexpr std::chrono::milliseconds COMMAND_LIMIT{120000};

    // `command_limit`: how long one command may run before it is killed and
    // the operation fails as timed out (streams have no limit while data flows).
    RcloneTransport(std::string remote, std::string root = "/", std::string program = "rclone",
                    std::string label = {}, std::chrono::milliseconds command_limit = COMMAND_LIMIT);

    // Runs "rclone version": fails with the system's error when the program
    // cannot be started.
    void connect() override;
    void disconnect() noexcept override {}

    std::vector<FileInfo> list_dir(const std::string& path) override;
    void walk(const std::string& path, const WalkVisitor& visit) override;
    void walk_info(const std::string& path, const WalkVisitor& visit) override;
    FileInfo stat(const std::string& path) override;

    std::string read_file(const std::string& path) override;
    void write_file(const std::string& path, std::string_view data) override;
    // Reading: a failed download (a missing file among others) is raised by
    // the read that meets the end of the output. Writing: a write that finds
    // rclone gone raises rclone's error; closing never raises, and a failed
    // upload is logged with rclone's exit code and text.
    std::unique_ptr<Stream> open_binary(const std::string& path, OpenMode mode = OpenMode::Read) override;

    // moveto: replaces an existing destination.
    void rename(const std::string& src, const std::string& dst) override;
    // A file (deletefile) or an empty folder (rmdir); a failure is raised
    // with rclone's text, and a folder that still holds anything is refused.
    void remove(const std::string& path) override;
    // rclone makes every missing level.
    void mkdir(const std::string& path, bool parents = true) override;
    // "md5" from rclone's md5sum; other algorithms hash the content streamed
    // through cat.
    std::string checksum(const std::string& path, std::string_view algorithm = "sha256") override;
    double get_modified_time(const std::string& path) override;
    void set_modified_time(const std::string& path, double mtime) override;

    char separator() const noexcept override { return '/'; }
    bool is_remote() const noexcept override { return true; }
    EndpointType kind() const noexcept override { return EndpointType::RCLONE; }
    std::string label() const override { return label_; }

    // version, then lsd on the remote's top.
    std::optional<ConnectionTestResult> test_connection() override;

    std::string remote_path(std::string_view path) const;

private:
    ProcessResult run(std::vector<std::string> args, bool check) const;
    [[noreturn]] void fail(const std::vector<std::string>& args, const ProcessResult& result) const;
    void walk_impl(const std::string& path, bool with_info, const WalkVisitor& visit);

    // Constant after construction.
    const std::string remote_;
    const std::string root_;
    const std::string program_;
    const std::string label_;
    const std::chrono::milliseconds command_limit_;
};

}  // namespace tw
