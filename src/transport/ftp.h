#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transport/base_transport.h"

namespace tw {

class FtpSession;
struct FtpReply;

struct FtpOptions {
    std::string host;
    int port = 21;
    std::string username;  // empty: the anonymous user
    std::string password;
    std::string root = "/";  // "\" becomes "/", trailing "/" dropped
    bool use_tls = false;    // explicit TLS on both channels
    std::string label;       // empty: "FTP:" + host + root as given
};

// An FTP server, in plain FTP or over explicit TLS (FTPS), reached through
// one control connection (libcurl). Paths are "/"-separated and resolved
// against the root; with the root at "/" the engine's paths are absolute
// server paths. FTP keeps no times we can set: files carry their upload time.
//
// Transfers stream without holding whole files in memory. Uploads land under
// the target's name plus ".twick_tmp" and are renamed into place; a server
// that refuses the rename gets the content stored straight under the target.
// A name that already is a temporary one (the engine's ".tarnwick.tmp", which
// the engine renames itself) is stored as it is.
// Remote names are outside input: listing entries that could lead out of the
// listed folder ("", ".", "..", "/", "\" or NUL in them) are skipped with a
// warning.
//
// There is no reconnection: when the server drops the control connection
// (an idle time-out, a restart), every later call throws ConnectionError
// until a new transport connects.
//
// Thread-safe in the sense that calls from several threads are serialised on
// the one control connection (session_mutex_, held for the length of each
// server exchange); the engine drives an FTP target with one worker anyway.
// Streams may be used on another thread than the one that opened them.
class FTPTransport : public BaseTransport {
public:
    explicit FTPTransport(FtpOptions options);
    ~FTPTransport() override;

    // ConnectionError "FTP 연결 실패 ({host}): {reason}" when the server
    // cannot be reached, the TLS certificate is not trusted or the login fails.
    void connect() override;
    void disconnect() noexcept override;

    // MLSD, or LIST on a server that refuses it (sizes only, no times). A LIST
    // that fails gives an empty list.
    std::vector<FileInfo> list_dir(const std::string& path) override;
    void walk(const std::string& path, const WalkVisitor& visit) override;
    void walk_info(const std::string& path, const WalkVisitor& visit) override;
    // SIZE/MDTM for files (no time on a server without MLSD, matching its
    // listings); a directory answers through CWD into it and back.
    FileInfo stat(const std::string& path) override;

    std::string read_file(const std::string& path) override;
    void write_file(const std::string& path, std::string_view data) override;
    // "rb" downloads into a temporary file first; "wb" collects into one and
    // uploads on close(). Both temporary files are removed in every case.
    std::unique_ptr<Stream> open_binary(const std::string& path, OpenMode mode = OpenMode::Read) override;
    // To another transport: the download streams straight into the
    // destination's stream, without a temporary file in between.
    void copy_file(const std::string& src, const std::string& dst, BaseTransport& dst_transport,
                   const ProgressFn& progress = {}) override;
    // Uploads a local file without copying it into a buffer first.
    bool receive_local_file(const std::string& local_path, const std::string& dst,
                            const ProgressFn& progress) override;

    // Each file read whole, then one request: STOR of its temporary name
    // and, once the server has it all, RNFR/RNTO onto the final name (and
    // MDTM where the server keeps times). A file the server will not rename
    // into place fails alone and stays under its temporary name, so the
    // caller's single copy (which deletes first) takes over.
    std::size_t local_put_batch_limit() const noexcept override { return LOCAL_PUT_BATCH; }
    std::vector<PutOutcome> put_local_files(std::span<const LocalPut> files) override;

    // RNFR/RNTO; whether an existing destination is replaced is up to the server.
    void rename(const std::string& src, const std::string& dst) override;
    // DELE, else RMD when the server refuses DELE for good; when both are
    // refused the error carries both replies.
    void remove(const std::string& path) override;
    // MKD of every level, existing levels tolerated, whatever `parents` says.
    void mkdir(const std::string& path, bool parents = true) override;
    // Every MKD on the one connection in a single request, shallowest first;
    // a refused one is then looked at (CWD), and fails unless a folder stands there.
    void make_folders(const std::vector<std::string>& paths) override;
    bool exists(const std::string& path) override;
    std::string checksum(const std::string& path, std::string_view algorithm = "sha256") override;
    // MDTM; 0.0 on any FTP error.
    double get_modified_time(const std::string& path) override;
    // FTP has no standard command for it: accepted and ignored.
    void set_modified_time(const std::string& path, double mtime) override;

    char separator() const noexcept override { return '/'; }
    bool is_remote() const noexcept override { return true; }
    EndpointType kind() const noexcept override { return EndpointType::FTP; }
    std::string label() const override { return label_; }
    // One control connection cannot carry parallel transfers.
    int max_concurrent_transfers() const noexcept override { return 1; }

    // Connects, lists the root and disconnects: "FTP 연결 성공: {host}".
    std::optional<ConnectionTestResult> test_connection() override;

    // The server folder the login landed in (PWD), for a browser that starts
    // there. Empty before connect().
    std::string current_directory() const;
    // The transport's root and the server path a given path resolves to.
    const std::string& root() const noexcept { return root_; }
    std::string server_path(std::string_view path) const;

private:
    // One control connection carries a batch one file after another, so its
    // size only bounds what is read into memory at once (the engine also
    // caps a batch's bytes).
    static constexpr std::size_t LOCAL_PUT_BATCH = 64;

    class DownloadStream;
    class UploadStream;
    friend class UploadStream;

    // Guarded by session_mutex_: every helper below expects it held.
    FtpSession& session();
    void ensure_binary();
    FtpReply size_of(const std::string& server, std::int64_t& size);
    bool is_directory(const std::string& server);
    // MKD of every level of `server`; with `trust_known`, levels in
    // known_dirs_ are taken as there. True when some level was skipped so.
    bool make_dirs(const std::string& server, bool trust_known);
    bool make_parent_dirs(const std::string& server);
    // Drops `server` and everything below it from known_dirs_,
    // complete_dirs_ and known_files_.
    void forget_dirs(const std::string& server);
    // Whether what the connection knows says nothing is at `server`.
    bool known_absent(const std::string& server) const;
    void note_file(const std::string& server);
    void note_written(const std::string& server, std::int64_t size);
    PutOutcome put_local(const LocalPut& file);
    // Stores through the landing name, falling back to a direct STOR.
    void store(const std::string& server, std::int64_t size, const std::function<void()>& rewind,
               const std::function<std::size_t(char*, std::size_t)>& source);
    void download_to(const std::string& server, const std::function<bool(std::string_view)>& sink,
                     std::int64_t* total = nullptr);
    std::vector<FileInfo> list_locked(const std::string& path);

    // Constant after construction.
    const FtpOptions options_;
    const std::string root_;
    const std::string label_;

    mutable std::mutex session_mutex_;
    std::unique_ptr<FtpSession> session_;
    std::string entry_path_;
    // The control connection (its number in the session) on which binary
    // mode was last set; 0 after a listing left it in ASCII mode, where some
    // servers refuse SIZE.
    std::uint64_t binary_on_ = 0;
    // The server's FEAT does not list MLST, or it answered MLSD as an unknown
    // command: list with LIST, and report no times anywhere.
    bool mlsd_unsupported_ = false;
    // Folders this connection made or found there (every level of each), so
    // that uploads into one folder do not repeat MKD for every level. A
    // refused upload into a folder taken from here makes its levels again.
    std::set<std::string> known_dirs_;
    // Folders whose every subfolder is in known_dirs_ and every file in
    // known_files_: listed by this connection, or made by it (a new folder is
    // empty). A name below one of them that neither set holds is not there,
    // without asking the server: no CWD to tell a folder, no SIZE to tell
    // whether a name is free (the engine asks before every rename from a
    // temporary name). Another client may have put something there since;
    // the cost is a rename onto a file the server may refuse, and a refused
    // rename drops the new name's parent from here, so the next attempt asks.
    // A rename of something not known drops the new name's parent too.
    std::set<std::string> complete_dirs_;
    // Files seen in a listing or put there by this connection. It may hold
    // names that are gone (a "yes" is still asked of the server), never
    // lack one that is in a complete folder; past KNOWN_FILES_MAX both sets
    // start again empty.
    std::set<std::string> known_files_;
    // Files this connection stored, with the bytes it sent: the reply that
    // ended the transfer says the server has them all, so the stat the
    // engine makes right after an upload (and after its rename) needs no
    // SIZE. Dropped by any change to the path through this connection, by a
    // listing that shows it, and when the connection is made again.
    std::map<std::string, std::int64_t> written_;
};

}  // namespace tw
