// The transport contract suite on the local file system.
#include <filesystem>

#include "conformance.h"
#include "temp_dir.h"
#include "transport/local.h"

namespace tw::test {
namespace {

class LocalTarget : public ConformanceTarget {
public:
    std::unique_ptr<BaseTransport> connect() override {
        auto transport = std::make_unique<LocalTransport>();
        transport->connect();
        return transport;
    }
    std::string fresh_base() override {
        const std::string base = dir_ / ("base" + std::to_string(next_++));
        std::filesystem::create_directory(base);
        return base;
    }

private:
    TempDir dir_;
    int next_ = 0;
};

ConformanceCase local_case() {
    TransportTraits traits;
    traits.keeps_mtime = true;
    traits.mtime_tolerance = 1e-6;
    traits.rename_replaces = true;  // POSIX rename
    traits.has_directories = true;
    traits.double_quotes_in_names = true;
    return {"Local", traits, [] { return std::make_unique<LocalTarget>(); }};
}

TW_INSTANTIATE_TRANSPORT_CONFORMANCE(LocalFileSystem, local_case());

}  // namespace
}  // namespace tw::test
