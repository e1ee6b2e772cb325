#pragma once

// The S3 transport's readers of what the service answers: listing pages and
// error documents. Outside input, kept apart from the transport so that they
// can be exercised on their own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/file_info.h"
#include "transport/http_client.h"
#include "transport/remote_tree.h"

namespace tw::detail {

// One page of a ListObjectsV2 answer.
struct S3ListPage {
    struct Object {
        std::string key;
        std::int64_t size = 0;
        double modified_time = 0.0;
    };
    std::vector<Object> objects;
    std::vector<std::string> prefixes;
    bool truncated = false;
    std::string next_token;  // the continuation token of a truncated page
};

// The page in a ListObjectsV2 answer. Throws IoError for a body that is not
// XML, and the service's error (as s3_throw_error) for an <Error> document.
S3ListPage parse_s3_list_page(const http::Response& response);

// The service's failure: its code and message from an <Error> body, or the
// status when there is none, thrown as the error kind they mean.
[[noreturn]] void s3_throw_error(const http::Response& response, std::string_view operation);

// Adds one page of a delimited listing below `prefix` ("" or ending in "/")
// to `out` as the entries of the folder reported as `base`: files and
// folders directly in it. Keys and prefixes whose names are not safe are
// logged and left out.
void s3_dir_entries(const S3ListPage& page, std::string_view prefix, const std::string& base,
                    std::vector<FileInfo>& out);

// Adds one page of a recursive listing below `prefix` to `tree`; folder
// markers become folders, unsafe keys are logged and left out.
void s3_tree_entries(const S3ListPage& page, std::string_view prefix, RemoteTree& tree);

}  // namespace tw::detail
