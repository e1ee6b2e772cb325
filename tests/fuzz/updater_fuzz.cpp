// What the download site answers an update check with.
// Selector % 3: 0 the version manifest (version.json), read for a program at
// 1.0.14; 1 the release notes, searched for a version (the rest's first
// line); 2 two versions compared, and an installer name from a file name
// and an address (one a line).

#include <string>

#include "fuzz_support.h"
#include "services/auto_updater.h"
#include "utils/errors.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    const fuzz::Input in = fuzz::split_selector(data, size);
    switch (in.selector % 3) {
    case 0: {
        UpdateInfo info;
        info.current_version = "1.0.14";
        try {
            detail::read_manifest(in.rest, info);
        } catch (const InvalidArgumentError&) {
            break;
        } catch (const nlohmann::json::parse_error&) {
            break;
        }
        // Only a newer version is offered, and only an offered one is required
        // because ours is too old.
        TW_FUZZ_CHECK(info.available == (!info.latest_version.empty() &&
                                         compare_versions(info.latest_version, info.current_version) > 0));
        if (const auto name = installer_file_name(info.file_name, info.download_url)) {
            TW_FUZZ_CHECK(!name->empty() && *name != "." && *name != "..");
            TW_FUZZ_CHECK(name->find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
        }
        break;
    }
    case 1: {
        const auto nl = in.rest.find('\n');
        const std::string_view version = in.rest.substr(0, nl);
        const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.rest.substr(nl + 1);
        ordered_json release;
        try {
            release = detail::release_notes_for(body, version);
        } catch (const nlohmann::json::parse_error&) {
            break;
        }
        TW_FUZZ_CHECK(release.is_null() || (release.is_object() && release.at("version") == version));
        break;
    }
    default: {
        const std::vector<std::string_view> lines = fuzz::pieces(in.rest, '\n');
        const std::string_view a = lines[0];
        const std::string_view b = lines.size() > 1 ? lines[1] : std::string_view();
        const int ab = compare_versions(a, b);
        const int ba = compare_versions(b, a);
        // An order: each answer the opposite of the other, equal to itself.
        TW_FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
        TW_FUZZ_CHECK(compare_versions(a, a) == 0);
        if (const auto name = installer_file_name(a, b)) {
            TW_FUZZ_CHECK(!name->empty() && *name != "." && *name != "..");
            TW_FUZZ_CHECK(name->find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
        }
        break;
    }
    }
    return 0;
}
