// What cloud services and rclone answer a listing with.
// Selector % 6: 0 an S3 ListObjectsV2 page, taken as list_dir and as a walk
// take it; 1 an S3 error answer (status from the next byte); 2 a WebDAV
// PROPFIND answer, with each entry checked as a folder listing checks it;
// 3, 4, 5 rclone's `lsjson`, `lsjson -R` and `lsjson --stat` output.
// Selector / 6 picks the listed folder from a few shapes.

#include <string>

#include "fuzz_support.h"
#include "transport/http_client.h"
#include "transport/rclone_parse.h"
#include "transport/remote_tree.h"
#include "transport/s3_parse.h"
#include "transport/webdav_parse.h"
#include "utils/errors.h"

using namespace tw;

namespace {

// Listed folders as callers write them: the top, a folder, with a trailing
// "/", two deep.
constexpr std::string_view FOLDERS[] = {"", "docs", "docs/", "a/b"};

// A name reported in a folder: one safe component.
void check_name(std::string_view name) {
    TW_FUZZ_CHECK(is_safe_relative(name));
    TW_FUZZ_CHECK(name.find('/') == std::string_view::npos);
}

// Everything a walk yields lies below the walked folder, along safe names.
void check_walk(const RemoteTree& tree, const std::string& base, bool with_info) {
    tree.walk(base, with_info, [&](WalkStep& step) {
        TW_FUZZ_CHECK(step.dir == base || step.dir.starts_with(base.empty() ? "" : base + "/"));
        for (const std::string& d : step.subdirs) {
            check_name(d);
        }
        for (const FileInfo& f : step.files) {
            check_name(f.filename());
        }
        return true;
    });
}

void s3_listing(std::string_view body, std::string_view folder) {
    http::Response r;
    r.status = 200;
    r.body = std::string(body);
    detail::S3ListPage page;
    try {
        page = detail::parse_s3_list_page(r);
    } catch (const Error&) {
        return;  // not XML, or the service's error document
    }
    std::string prefix(folder);
    if (!prefix.empty() && prefix.back() != '/') {
        prefix.push_back('/');
    }
    const std::string base(folder.ends_with('/') ? folder.substr(0, folder.size() - 1) : folder);
    std::vector<FileInfo> out;
    detail::s3_dir_entries(page, prefix, base, out);
    for (const FileInfo& f : out) {
        check_name(f.relative_path());
    }
    RemoteTree tree;
    detail::s3_tree_entries(page, prefix, tree);
    check_walk(tree, base, true);
}

void webdav_listing(std::string_view body, std::string_view folder) {
    std::vector<detail::WebDavEntry> entries;
    const std::string path(folder);
    try {
        entries = detail::parse_propfind(body, "/dav/files", path);
    } catch (const IoError&) {
        return;
    }
    const std::string self(path.ends_with('/') ? path.substr(0, path.size() - 1) : path);
    for (const detail::WebDavEntry& e : entries) {
        TW_FUZZ_CHECK(!e.relative.starts_with('/') && !e.relative.ends_with('/'));
        bool unsafe = false;
        if (const auto name = detail::webdav_child_name(self, e.relative, unsafe)) {
            TW_FUZZ_CHECK(!unsafe);
            check_name(*name);
        }
    }
}

void rclone_listing(unsigned which, const std::string& output, std::string_view folder) {
    const std::string path(folder);
    try {
        if (which == 3) {
            for (const FileInfo& f : detail::parse_lsjson_dir(output, path)) {
                check_name(f.relative_path());
                TW_FUZZ_CHECK(f.size >= 0);
            }
        } else if (which == 4) {
            RemoteTree tree;
            detail::parse_lsjson_tree(output, tree);
            check_walk(tree, path.ends_with('/') ? path.substr(0, path.size() - 1) : path, true);
        } else {
            const FileInfo f = detail::parse_lsjson_stat(output, path);
            TW_FUZZ_CHECK(f.size >= 0);
        }
    } catch (const IoError&) {
        // output that is not JSON
    } catch (const NotFoundError&) {
        TW_FUZZ_CHECK(which == 5);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    const fuzz::Input in = fuzz::split_selector(data, size);
    const unsigned which = in.selector % 6;
    const std::string_view folder = FOLDERS[(in.selector / 6) % std::size(FOLDERS)];
    switch (which) {
    case 0:
        s3_listing(in.rest, folder);
        break;
    case 1: {
        if (in.rest.empty()) {
            break;
        }
        http::Response r;
        r.status = 300 + static_cast<unsigned char>(in.rest.front()) % 300;
        r.body = std::string(in.rest.substr(1));
        try {
            detail::s3_throw_error(r, "ListObjectsV2");
        } catch (const Error& e) {
            TW_FUZZ_CHECK(std::string_view(e.what()).starts_with("An error occurred ("));
        }
        break;
    }
    case 2:
        webdav_listing(in.rest, folder);
        break;
    default:
        rclone_listing(which, std::string(in.rest), folder);
        break;
    }
    return 0;
}
