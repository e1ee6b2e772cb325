// The transport contract suite for the S3, rclone and WebDAV transports, each
// against its real server.
#include "conformance.h"
#include "s3_server.h"
#include "transport/s3.h"

namespace tw::test {
namespace {

// Every request of the suite also passes the independent signature check.
class S3Target : public ConformanceTarget {
public:
    S3Target() : bucket_(s3_server().new_bucket()), failures_before_(s3_server().signature_record().failures.size()) {}
    ~S3Target() override {
        const auto failures = s3_server().signature_record().failures;
        for (std::size_t i = failures_before_; i < failures.size(); ++i) {
            ADD_FAILURE() << "signature check: " << failures[i];
        }
    }
    std::unique_ptr<BaseTransport> connect() override {
        // Under a prefix with a space, so that listings with a prefix and
        // every key's encoding take part in every test.
        auto transport = std::make_unique<S3Transport>(s3_server().settings(bucket_, "backup root/"));
        transport->connect();
        return transport;
    }
    std::string fresh_base() override { return "base" + std::to_string(next_++); }

private:
    std::string bucket_;
    std::size_t failures_before_;
    int next_ = 0;
};

ConformanceCase s3_case() {
    TransportTraits traits;
    traits.keeps_mtime = false;
    traits.rename_replaces = true;
    traits.has_directories = false;
    traits.double_quotes_in_names = true;
    return {"S3", traits, [] { return std::make_unique<S3Target>(); }};
}

TW_INSTANTIATE_TRANSPORT_CONFORMANCE(Cloud, s3_case());

}  // namespace
}  // namespace tw::test
