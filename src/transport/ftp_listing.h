#pragma once

// Stateless pieces of the FTP transport: reading directory listings and
// server times, and resolving paths against the transport's root. Pure
// functions of their inputs; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct FtpListEntry {
    std::string name;
    bool is_directory = false;
    std::int64_t size = 0;
    double modified_time = 0.0;  // seconds since the epoch, UTC; 0 when unknown
};

// "YYYYMMDDHHMMSS[.fff]" as the FTP standard writes times, always UTC, to
// seconds since the epoch; fractions are dropped. 0.0 for a text shorter than
// 14 characters or one that is not a real date and time.
double parse_ftp_time(std::string_view text);

// The time of an MDTM reply ("213 20240601120000"): its last word, parsed as above.
double parse_mdtm_reply(std::string_view reply);

// One MLSD line ("type=file;size=5;modify=20240601120000; name"). nullopt for
// lines without facts and for "." and "..".
std::optional<FtpListEntry> parse_mlsd_line(std::string_view line);

// One line of a Unix long listing ("-rw-r--r-- 1 u g 5 Jun 01 2024 name").
// Fields are split on runs of white space, so a name's runs of spaces come
// back as single spaces; the time is unknown (0). nullopt for lines with
// fewer than nine fields, and for "." and "..".
std::optional<FtpListEntry> parse_list_line(std::string_view line);

// Every entry of a listing text (lines end with "\n" or "\r\n").
std::vector<FtpListEntry> parse_listing(std::string_view text, bool mlsd);

// A name that a listing may hand us without it leading anywhere but into the
// listed folder: not empty, not "." or "..", no "/", "\" or NUL. The server is
// outside input, and two-way runs write listed names into local folders.
bool is_safe_entry_name(std::string_view name) noexcept;

// The server path of `path` below `root` (root: "/" or "/dir" without a
// trailing "/"): "\" turned into "/" and leading "/" removed, then appended to
// the root with one "/"; the root itself for an empty path.
std::string ftp_server_path(std::string_view root, std::string_view path);

// The root as a transport keeps it: "\" turned into "/", trailing "/"
// removed, "/" when nothing is left.
std::string ftp_normalize_root(std::string_view root);

}  // namespace tw
