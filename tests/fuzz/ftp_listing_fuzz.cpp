// FTP directory listings and times, as a server sends them.
// Selector: 0 MLSD listing, 1 LIST (Unix long) listing, 2 an MDTM reply,
// 3 a root and a path ("\n" between them) resolved to a server path.

#include <cmath>
#include <string>

#include "fuzz_support.h"
#include "transport/ftp_listing.h"

using namespace tw;

namespace {

void check_time(double t) {
    // Whole seconds between year 1 and 9999, or 0 when unknown.
    TW_FUZZ_CHECK(std::isfinite(t));
    TW_FUZZ_CHECK(t == std::floor(t));
    TW_FUZZ_CHECK(t >= -62135596800.0 && t < 253402300800.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Input in = fuzz::split_selector(data, size);
    switch (in.selector % 4) {
    case 0:
    case 1: {
        const bool mlsd = in.selector % 4 == 0;
        for (const FtpListEntry& e : parse_listing(in.rest, mlsd)) {
            TW_FUZZ_CHECK(e.name != "." && e.name != "..");
            TW_FUZZ_CHECK(e.size >= 0);
            check_time(e.modified_time);
            if (!mlsd) {
                TW_FUZZ_CHECK(!e.name.empty());
                TW_FUZZ_CHECK(e.modified_time == 0.0);
            }
            (void)is_safe_entry_name(e.name);
        }
        break;
    }
    case 2:
        check_time(parse_mdtm_reply(in.rest));
        check_time(parse_ftp_time(in.rest));
        break;
    default: {
        const auto nl = in.rest.find('\n');
        const std::string root = ftp_normalize_root(in.rest.substr(0, nl));
        const std::string_view path = nl == std::string_view::npos ? std::string_view() : in.rest.substr(nl + 1);
        TW_FUZZ_CHECK(!root.empty());
        TW_FUZZ_CHECK(root == "/" || root.back() != '/');
        const std::string server = ftp_server_path(root, path);
        TW_FUZZ_CHECK(server.starts_with(root));
        break;
    }
    }
    return 0;
}
