#pragma once

// The transport contract as one GoogleTest suite. Every transport passes it
// against a real tree: the local file system here, and the SSH, FTP, S3,
// rclone and WebDAV transports against servers the harness starts. A
// transport's test file supplies a ConformanceCase and instantiates it with
// TW_INSTANTIATE_TRANSPORT_CONFORMANCE.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "transport/base_transport.h"

namespace tw::test {

// Where a transport may legitimately differ from the local file system.
struct TransportTraits {
    // set_modified_time is honoured (FTP, S3 and rclone accept and ignore it).
    bool keeps_mtime = true;
    // How closely get_modified_time and listings return a time that was set
    // (a server with whole-second times needs 1.0).
    double mtime_tolerance = 1e-6;
    // rename onto an existing file replaces it. Where false, the rename must
    // fail and leave both files as they were.
    bool rename_replaces = true;
    // Directories exist on their own: mkdir'ed folders are listed and stat'ed,
    // and removing a non-empty one fails (not so for S3 prefixes).
    bool has_directories = true;
    // The tree accepts '"' in names (a Windows file system does not).
    bool double_quotes_in_names = true;
};

// One tree under test. Made once per test; destroying it releases whatever
// the tree needed (temp folders, buckets, server sessions).
class ConformanceTarget {
public:
    virtual ~ConformanceTarget() = default;
    // A new, connected transport on the tree; each call gives its own instance.
    virtual std::unique_ptr<BaseTransport> connect() = 0;
    // The path of an existing, empty folder on the tree, for this test only.
    virtual std::string fresh_base() = 0;
    // The loopback port of the server behind the tree; nullopt when there is
    // none (the local file system).
    virtual std::optional<int> server_port() { return std::nullopt; }
    // A new, connected transport that reaches the same server through
    // 127.0.0.1:`port` instead (a proxy the test can stop).
    virtual std::unique_ptr<BaseTransport> connect_through(int /*port*/) { return nullptr; }
};

struct ConformanceCase {
    std::string name;  // letters and digits: the instantiation's test-name suffix
    TransportTraits traits;
    std::function<std::unique_ptr<ConformanceTarget>()> make_target;
};

// Names the instantiated tests after ConformanceCase::name. Defined in
// conformance.cpp, so referencing it also links the suite's tests into the
// executable that instantiates it.
std::string conformance_case_name(const ::testing::TestParamInfo<ConformanceCase>& info);

class TransportConformance : public ::testing::TestWithParam<ConformanceCase> {
protected:
    void SetUp() override;
    void TearDown() override;

    const TransportTraits& traits() const { return GetParam().traits; }
    BaseTransport& transport() { return *transport_; }
    ConformanceTarget& target() { return *target_; }
    // join_path(base, r), with r written with "/" whatever the separator.
    std::string at(std::string_view relative) const;
    // Every file walk_info(base) lists, keyed by its "/"-separated relative path.
    std::map<std::string, FileInfo> walk_files();

    std::string base_;

private:
    std::unique_ptr<ConformanceTarget> target_;
    std::unique_ptr<BaseTransport> transport_;
};

}  // namespace tw::test

// Use inside namespace tw::test: GoogleTest wants the suite's bare name.
#define TW_INSTANTIATE_TRANSPORT_CONFORMANCE(prefix, ...) \
    INSTANTIATE_TEST_SUITE_P(prefix, TransportConformance, ::testing::Values(__VA_ARGS__), conformance_case_name)
