#pragma once

// s3rver on 127.0.0.1, with the signature-checking proxy in front of it and
// an rclone s3 remote as the independent client. One per test process,
// started on first use; each test makes its own bucket.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud_server.h"
#include "temp_dir.h"
#include "transport/factory.h"

namespace tw::test {

class S3Server {
public:
    static constexpr const char* KEY = "S3RVER";  // s3rver's fixed key pair
    // The largest CopyObject source the proxy lets through, as S3 does at 5 GiB.
    static constexpr std::int64_t COPY_LIMIT = 8 << 20;

    S3Server();

    // Through the proxy: a request S3 would refuse fails with 403
    // SignatureDoesNotMatch.
    std::string endpoint() const { return "http://127.0.0.1:" + proxy_port_; }
    std::string direct_endpoint() const { return "http://127.0.0.1:" + port_; }

    // A new, empty bucket (made by the independent client).
    std::string new_bucket();
    // Settings for our transport on `bucket` through the proxy.
    S3Settings settings(const std::string& bucket, const std::string& prefix = "") const;

    // Checked requests so far and those that failed the check.
    struct SignatureRecord {
        struct Request {
            std::string method;
            std::string target;       // path and query as sent
            std::string copy_source;  // x-amz-copy-source, when sent
        };
        int checked = 0;
        std::vector<Request> requests;
        std::vector<std::string> failures;
    };
    SignatureRecord signature_record() const;

    // rclone with the remote "peer" (type s3) on the server itself.
    CommandResult rclone(std::vector<std::string> args, std::string_view input = {}) const;

private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> s3rver_;
    std::unique_ptr<ServerProcess> proxy_;
    std::string port_;
    std::string proxy_port_;
    std::filesystem::path record_;
    std::filesystem::path rclone_config_;
    int buckets_ = 0;
};

// The process's server, started on first use.
S3Server& s3_server();

}  // namespace tw::test
