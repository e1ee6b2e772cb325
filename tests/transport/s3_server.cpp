/*
 * Starts, once per process, an s3rver instance, a Python proxy in front of it that checks
 * signatures, and an rclone config whose "peer" remote talks to s3rver directly. The steps must
 * run in order: the proxy and the config both need the port that s3rver reports. Transports under
 * test get the proxy endpoint from settings(). new_bucket and rclone() go straight to the server.
 * signature_record reads back the JSON-lines record the proxy writes.
 */
#include "s3_server.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tw::test {

S3Server::S3Server() {
    const std::filesystem::path program = s3rver_program();
    // Without the program the whole suite cannot run, so construction stops with an error naming
    // the expected path.
    if (!std::filesystem::exists(program)) {
        throw std::runtime_error("s3rver is missing at " + program.string() +
                                 " (scripts/install-test-servers.sh installs it)");
    }
    std::filesystem::create_directories(dir_.path() / "data");
    // Without the legacy provider, Node 20 fails every truncated listing.
    s3rver_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{program.string(), "-d", (dir_.path() / "data").string(), "-a", "127.0.0.1", "-p", "0",
                                 "--no-vhost-buckets"},
        dir_.path() / "s3rver.log", std::vector<std::string>{"NODE_OPTIONS=--openssl-legacy-provider"});
    // "-p 0" lets the system choose a free port; the number is captured from s3rver's "listening
    // on" log line.
    port_ = s3rver_->wait_for(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));

    record_ = dir_.path() / "signatures.jsonl";
    // Creating the record empty lets signature_record be called before any request reaches the
    // proxy.
    std::ofstream(record_).close();
    proxy_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", (cloud_test_dir() / "s3_sigv4_proxy.py").string(), "--upstream",
                                 "127.0.0.1:" + port_, "--access-key", KEY, "--secret-key", KEY, "--record",
                                 record_.string(), "--copy-limit", std::to_string(COPY_LIMIT)},
        dir_.path() / "proxy.log");
    proxy_port_ = proxy_->wait_for(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));

    rclone_config_ = dir_.path() / "rclone.conf";
    std::ofstream config(rclone_config_);
    // The remote uses path-style requests, matching "--no-vhost-buckets". It points at the direct
    // endpoint, so these requests bypass the proxy's check.
    config << "[peer]\ntype = s3\nprovider = Other\naccess_key_id = " << KEY << "\nsecret_access_key = " << KEY
           << "\nendpoint = " << direct_endpoint() << "\nforce_path_style = true\n";
}

std::string S3Server::new_bucket() {
    // Buckets are numbered per process, so tests sharing the server never reuse one.
    const std::string bucket = "bucket-" + std::to_string(++buckets_);
    const CommandResult made = rclone({"mkdir", "peer:" + bucket});
    if (made.exit_code != 0) {
        throw std::runtime_error("could not make bucket " + bucket + ": " + made.err);
    }
    return bucket;
}

S3Settings S3Server::settings(const std::string& bucket, const std::string& prefix) const {
    S3Settings s;
    s.bucket = bucket;
    s.prefix = prefix;
    s.region = "us-east-1";
    s.endpoint_url = endpoint();
    s.access_key = KEY;
    s.secret_key = KEY;
    return s;
}

S3Server::SignatureRecord S3Server::signature_record() const {
    SignatureRecord record;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines are skipped; any other line that is not valid JSON makes parse throw.
        if (line.empty()) {
            continue;
        }
        const nlohmann::json entry = nlohmann::json::parse(line);
        ++record.checked;
        record.requests.push_back({entry.at("method").get<std::string>(), entry.at("target").get<std::string>(),
                                   entry.at("copy_source").is_string() ? entry.at("copy_source").get<std::string>()
                                                                       : std::string()});
        // Each failing entry is summarised as "METHOD target: reason".
        if (!entry.at("ok").get<bool>()) {
            record.failures.push_back(entry.at("method").get<std::string>() + " " +
                                      entry.at("target").get<std::string>() + ": " +
                                      entry.at("reason").get<std::string>());
        }
    }
    return record;
}

CommandResult S3Server::rclone(std::vector<std::string> args, std::string_view input) const {
    // "--retries 1" makes rclone try each operation once, so a failure is returned promptly.
    std::vector<std::string> argv = {"rclone", "--config", rclone_config_.string(), "--retries", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    // rclone 1.60's s3 backend fails every call while AWS_CA_BUNDLE is set.
    return run_command(argv, {"-AWS_CA_BUNDLE"}, input);
}

S3Server& s3_server() {
    // A function-local static: the processes start on the first call and the same server is shared
    // by every later test.
    static S3Server server;
    return server;
}

}  // namespace tw::test
