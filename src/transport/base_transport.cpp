#include "transport/base_transport.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "utils/digest.h"
#include "utils/errors.h"

namespace tw {

namespace {

// The generic copy reads in pieces small enough to keep a slow remote stream
// responsive to the limiter and the progress bar.
constexpr std::size_t COPY_CHUNK = 131072;

}  // namespace

std::string read_local_put(const LocalPut& file) {
    std::FILE* raw = std::fopen(file.local_path.c_str(), "rb");
    if (raw == nullptr) {
        throw_errno(errno, file.local_path);
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(raw, &std::fclose);
    std::string content;
    char buffer[65536];
    for (;;) {
        // A folder opens, and its first read fails with EISDIR.
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, raw);
        content.append(buffer, n);
        if (n < sizeof buffer) {
            if (std::ferror(raw) != 0) {
                throw_errno(errno != 0 ? errno : EIO, file.local_path);
            }
            break;
        }
    }
    if (file.expected_size > 0 && static_cast<std::int64_t>(content.size()) != file.expected_size) {
        throw IoError(fmt::format("크기 불일치: 예상 {}, 실제 {}", file.expected_size, content.size()));
    }
    return content;
}

std::string BaseTransport::join_path(std::string_view base, std::initializer_list<std::string_view> parts) const {
    return join_path_with(separator(), base, parts);
}

std::string BaseTransport::relative_path(std::string_view path, std::string_view base) const {
    return relative_path_with(separator(), path, base);
}

void BaseTransport::copy_file(const std::string& src, const std::string& dst, BaseTransport& dst_transport,
                              const ProgressFn& progress) {
    // The total only feeds the progress display; a source that cannot be
    // stat'ed may still be readable, so the copy goes ahead with 0.
    std::int64_t total = 0;
    try {
        total = stat(src).size;
    } catch (const std::exception&) {
        total = 0;
    }

    std::unique_ptr<Stream> in = open_binary(src, OpenMode::Read);
    std::unique_ptr<Stream> out = dst_transport.open_binary(dst, OpenMode::Write);
    std::vector<char> buffer(COPY_CHUNK);
    std::int64_t done = 0;
    for (;;) {
        const std::size_t n = in->read(buffer);
        if (n == 0) {
            break;
        }
        out->write(std::string_view(buffer.data(), n));
        done += static_cast<std::int64_t>(n);
        if (limiter()) {
            limiter()->consume(static_cast<std::int64_t>(n));
        }
        if (progress) {
            progress(done, total);
        }
    }
    // The destination's content is committed by its close; on any exception
    // above, the unclosed stream is abandoned instead.
    out->close();
    in->close();
}

bool BaseTransport::exists(const std::string& path) {
    try {
        (void)stat(path);
        return true;
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::NotFound) {
            return false;
        }
        throw;
    }
}

std::string BaseTransport::checksum_by_reading(const std::string& path, std::string_view algorithm) {
    Digest digest(algorithm);
    auto in = open_binary(path, OpenMode::Read);
    std::vector<char> buffer(std::size_t{1} << 20);
    while (const std::size_t n = in->read(buffer)) {
        digest.update(std::string_view(buffer.data(), n));
        if (limiter_) {
            limiter_->consume(static_cast<std::int64_t>(n));
        }
    }
    in->close();
    return digest.hex();
}

std::vector<std::vector<std::string>> folders_by_level(const std::vector<std::string>& paths, char separator) {
    std::map<std::size_t, std::vector<std::string>> levels;
    std::unordered_set<std::string_view> seen;
    for (const std::string& path : paths) {
        std::string_view trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == separator) {
            trimmed.remove_suffix(1);
        }
        if (trimmed.empty() || !seen.insert(trimmed).second) {
            continue;
        }
        const auto depth = static_cast<std::size_t>(std::count(trimmed.begin(), trimmed.end(), separator));
        levels[depth].emplace_back(trimmed);
    }
    std::vector<std::vector<std::string>> out;
    out.reserve(levels.size());
    for (auto& [depth, level] : levels) {
        out.push_back(std::move(level));
    }
    return out;
}

void BaseTransport::make_folders(const std::vector<std::string>& paths) {
    std::exception_ptr first;
    for (const std::vector<std::string>& level : folders_by_level(paths, separator())) {
        for (const std::string& path : level) {
            try {
                mkdir(path, true);
            } catch (const ConnectionError&) {
                throw;
            } catch (const TimeoutError&) {
                throw;
            } catch (const std::exception&) {
                if (!first) {
                    first = std::current_exception();
                }
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

}  // namespace tw
