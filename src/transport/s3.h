#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <vector>

#include "transport/base_transport.h"
#include "transport/factory.h"

namespace tw {

namespace http {
class Client;
struct Body;
struct Request;
struct Response;
}  // namespace http

// The key pair (and session token) requests are signed with.
struct S3Credentials {
    std::string access_key;
    std::string secret_key;
    std::string session_token;  // empty when none
};

// Where the credentials come from when the endpoint names no access key:
// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (/ AWS_SESSION_TOKEN), else the
// shared credentials file (AWS_SHARED_CREDENTIALS_FILE, default
// ~/.aws/credentials) under the profile AWS_PROFILE (default "default").
// nullopt when none of them has a key pair. Reads the environment and the file.
std::optional<S3Credentials> s3_default_credentials();

// Sizes that trade memory and request count against speed.
struct S3Tuning {
    // Objects larger than this go up as a multipart upload. Below it one PUT
    // is faster: a multipart upload costs the service a second pass over the
    // object when it is completed (a 128 MiB file: 1.43 s in parts, 0.83 s
    // in one PUT, against s3rver). rclone draws the line at the same size.
    std::int64_t multipart_threshold = 200LL << 20;
    // Size of each part but the last (S3 wants at least 5 MiB).
    std::int64_t part_size = 16LL << 20;
    // Parts in flight at once during one upload.
    int parallel_parts = 4;
    // Keys per ListObjectsV2 page (S3 caps it at 1000).
    int list_page_size = 1000;
    // CopyObject takes sources up to 5 GiB; larger ones are copied in parts
    // of this size (UploadPartCopy), also when a service refuses CopyObject
    // for a source it finds too large.
    std::int64_t copy_threshold = 5LL << 30;
    std::int64_t copy_part_size = 512LL << 20;
};

// A bucket of Amazon S3 or of an S3-compatible service, spoken to over HTTP
// with AWS Signature Version 4. "Directories" are key prefixes.
//
// Paths are "/"-separated. A path becomes a key by turning "\" into "/",
// trimming "/" at both ends and putting the prefix (when set) and "/" in
// front. Listings report each entry under the listed directory's path as the
// caller wrote it (the key below the prefix when the listed directory is the
// top), so listed paths map back to the same keys.
//
// Objects keep the time they were written; set_modified_time does nothing.
// Remote keys are outside input: a key that would give a relative path with
// "..", "." or an empty segment, or a NUL, is left out of listings with a
// warning.
//
// Thread-safe: all workers share one HTTP client (shared connection cache);
// the only mutable state is the client pointer, swapped under a lock by
// connect and disconnect.
class S3Transport : public BaseTransport {
public:
    explicit S3Transport(S3Settings settings, std::string label = {}, S3Tuning tuning = {});
    ~S3Transport() override;

    // Resolves the credentials and makes the client; contacts nothing.
    // Throws PermissionDeniedError when no credentials can be found.
    void connect() override;
    void disconnect() noexcept override;

    // Common prefixes as directories (path ending in "/"), objects as files;
    // folder markers (keys ending in "/") are left out. A prefix holding
    // nothing gives an empty list.
    std::vector<FileInfo> list_dir(const std::string& path) override;
    void walk(const std::string& path, const WalkVisitor& visit) override;
    void walk_info(const std::string& path, const WalkVisitor& visit) override;
    // HeadObject. A path with no object of its own but objects below it is a
    // directory; otherwise a missing object throws NotFoundError.
    FileInfo stat(const std::string& path) override;

    std::string read_file(const std::string& path) override;
    void write_file(const std::string& path, std::string_view data) override;
    // "rb" streams the GetObject body; "wb" collects the content in a
    // temporary file that close() uploads (destroying the stream unclosed
    // uploads nothing). The temporary file is removed in every case.
    std::unique_ptr<Stream> open_binary(const std::string& path, OpenMode mode = OpenMode::Read) override;
    // Within one bucket of one service: a server-side CopyObject.
    void copy_file(const std::string& src, const std::string& dst, BaseTransport& dst_transport,
                   const ProgressFn& progress = {}) override;
    // Uploads a local file straight from disk (no temporary copy).
    bool receive_local_file(const std::string& local_path, const std::string& dst,
                            const ProgressFn& progress) override;

    // A PutObject, and a multipart upload's completion, show the object
    // whole or not at all and replace an old one in that step. Taken as true
    // for every endpoint: S3 and the stores that speak its API commit a PUT
    // whole. A server that keeps the received part of a PUT whose connection
    // dropped (s3rver does) shows that part under the key until the next
    // run, which finds its size differs and writes the object again; a
    // temporary key for every file would cost each user a copy and a delete
    // per file to cover such a server's fault.
    // Renames replace in one step too (see rename()).
    TransportCapabilities capabilities() const noexcept override {
        return {.rename_replaces_atomically = true, .writes_are_atomic = true};
    }
    // Straight under the final key, the size checked before the object can
    // appear: a local source of another size than expected_size is refused
    // before any request, and one that changes size while it goes up aborts
    // the PUT (Content-Length is fixed) or the multipart upload (never
    // completed), either way with "크기 불일치: 예상 {expected}, 실제
    // {actual}"; within one bucket a CopyObject after a size check of the
    // source; any other source is collected in a temporary file first.
    bool write_atomically(BaseTransport& src, const std::string& src_path, const std::string& dst,
                          std::int64_t expected_size, const ProgressFn& progress) override;
    // CopyObject, then DeleteObject of the source; replaces the destination
    // in one step (readers see the old object or the new one).
    void rename(const std::string& src, const std::string& dst) override;
    // DeleteObject; a missing object is not an error.
    void remove(const std::string& path) override;
    // Writes an empty folder-marker object ("key/"), so that the folder
    // exists before anything is written below it.
    void mkdir(const std::string& path, bool parents = true) override;
    std::string checksum(const std::string& path, std::string_view algorithm = "sha256") override;
    // HeadObject's Last-Modified; 0.0 on any error.
    double get_modified_time(const std::string& path) override;
    void set_modified_time(const std::string& path, double mtime) override;

    char separator() const noexcept override { return '/'; }
    bool is_remote() const noexcept override { return true; }
    EndpointType kind() const noexcept override { return EndpointType::S3; }
    std::string label() const override { return label_; }

    // connect, then HeadBucket.
    std::optional<ConnectionTestResult> test_connection() override;

    // The object key of a transport path, and the object's address:
    // virtual-hosted on Amazon S3 (path-style for bucket names with dots),
    // path-style on a custom endpoint.
    std::string key_of(std::string_view path) const;
    std::string url_of(std::string_view path) const { return object_url(key_of(path)); }

private:
    struct ListPage;
    struct Session;
    std::shared_ptr<const Session> session() const;
    std::string object_url(std::string_view key, std::string_view query = {}) const;
    // A signed request; PUT and POST always carry a body (empty when none).
    http::Request request(const Session& session, std::string method, std::string url,
                          std::vector<std::string> headers = {}, const http::Body* body = nullptr) const;
    // One request; a GET, HEAD or DELETE that finds the service busy (500,
    // 502, 503, 504) is asked again up to SERVICE_BUSY_ATTEMPTS times in all,
    // after pauses doubling from SERVICE_BUSY_PAUSE, and the last answer
    // returned.
    http::Response send(std::string method, std::string url, std::vector<std::string> headers = {},
                        const http::Body* body = nullptr);
    static constexpr int SERVICE_BUSY_ATTEMPTS = 4;
    static constexpr std::chrono::milliseconds SERVICE_BUSY_PAUSE{200};
    bool has_objects_below(const std::string& prefix);
    void abort_multipart(const Session& session, const std::string& key, const std::string& upload_id) noexcept;
    // Every object (and, with a delimiter, every common prefix) below `prefix`.
    void list_objects(const std::string& prefix, bool delimited,
                      const std::function<void(const ListPage&)>& on_page);
    void walk_impl(const std::string& path, bool with_info, const WalkVisitor& visit);
    void upload(const std::string& key, const http::Body& content, const ProgressFn& progress);
    void upload_multipart(const std::string& key, const http::Body& content, const ProgressFn& progress);
    std::string start_multipart(const Session& session, const std::string& key);
    // CompleteMultipartUpload; the answer's time.
    double complete_multipart(const Session& session, const std::string& key, const std::string& upload_id,
                              const std::vector<std::string>& etags);
    double copy_in_parts(const std::string& src_key, const std::string& dst_key, std::int64_t size);
    // The copy's Last-Modified time.
    double copy_object(const std::string& src_key, const std::string& dst_key);
    bool same_bucket(const S3Transport& other) const noexcept;

    // Constant after construction.
    const S3Settings settings_;
    const std::string prefix_;  // without "/" at either end
    const std::string label_;
    const S3Tuning tuning_;
    const std::string signing_region_;
    const std::string bucket_url_;   // HeadBucket and ListObjectsV2 go here
    const std::string object_base_;  // + encoded key = the object's address

    // Guarded by session_mutex_; null while disconnected.
    mutable std::mutex session_mutex_;
    std::shared_ptr<const Session> session_;

    // What this transport itself wrote a moment ago, from the write's own
    // answer: the engine stats every upload and every rename right after it,
    // and each of those HEAD requests would cost as much as a small upload.
    // Entries are dropped after FRESH_FOR, by any change through this
    // transport and on disconnect. Guarded by fresh_mutex_.
    struct Fresh {
        std::int64_t size = 0;
        double modified_time = 0.0;
        std::chrono::steady_clock::time_point at;
    };
    static constexpr std::chrono::seconds FRESH_FOR{5};
    static constexpr std::size_t FRESH_MAX = 4096;
    void remember(const std::string& key, std::int64_t size, double modified_time);
    std::optional<Fresh> recall(const std::string& key);
    void forget(const std::string& key);
    std::mutex fresh_mutex_;
    std::unordered_map<std::string, Fresh> fresh_;
};

}  // namespace tw
