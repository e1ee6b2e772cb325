// What an SSH server's shell sends back, and the known_hosts file.
// Selector: 0 the fast scan's `find` output (records split by NUL), 1 the
// shell listing (`ls -1Ap`), 2 a known_hosts file, line by line, as the
// session's host key check reads it.

#include <string>

#include <libssh/libssh.h>

#include "fuzz_support.h"
#include "transport/ssh/ssh_transport.h"

using namespace tw;

namespace {

constexpr std::string_view BASE = "/srv/base";

bool all_names_safe(std::string_view relative) {
    for (std::string_view part : fuzz::pieces(relative, '/')) {
        if (!is_safe_remote_name(part)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Input in = fuzz::split_selector(data, size);
    switch (in.selector % 3) {
    case 0: {
        std::vector<std::string> rejected;
        const auto dirs = parse_fast_scan(BASE, in.rest, 1.5, &rejected);
        TW_FUZZ_CHECK(dirs.contains(std::string(BASE)));
        for (const auto& [key, dir] : dirs) {
            // Every folder lies at or below the scanned one, along safe names.
            TW_FUZZ_CHECK(key == BASE || (key.starts_with(std::string(BASE) + "/") &&
                                          all_names_safe(std::string_view(key).substr(BASE.size() + 1))));
            for (const std::string& name : dir.subdirs) {
                TW_FUZZ_CHECK(is_safe_remote_name(name));
            }
            for (const FileInfo& f : dir.files) {
                TW_FUZZ_CHECK(f.path() == key + "/" + std::string(f.relative_path()));
                TW_FUZZ_CHECK(is_safe_remote_name(f.relative_path()));
            }
        }
        break;
    }
    case 1: {
        std::vector<std::string> rejected;
        for (const FileInfo& f : parse_shell_listing(BASE, in.rest, &rejected)) {
            TW_FUZZ_CHECK(is_safe_remote_name(f.relative_path()));
            TW_FUZZ_CHECK(f.path() == std::string(BASE) + "/" + std::string(f.relative_path()));
        }
        break;
    }
    default: {
        // libssh reads the file itself; this is each of its lines meeting
        // that reader, for the host names the check asks about.
        const std::string text(in.rest);
        for (std::string_view line : fuzz::pieces(text, '\n')) {
            const std::string one(line);
            for (const char* host : {"example.org", "[127.0.0.1]:2222"}) {
                ssh_knownhosts_entry* entry = nullptr;
                if (ssh_known_hosts_parse_line(host, one.c_str(), &entry) == SSH_OK) {
                    ssh_knownhosts_entry_free(entry);
                }
            }
        }
        break;
    }
    }
    return 0;
}
