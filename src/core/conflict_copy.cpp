#include "core/conflict_copy.h"

#include <exception>

#include <fmt/format.h>

#include "core/file_naming.h"
#include "core/safe_transfer.h"
#include "transport/factory.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("core.conflict_copy");
    return instance;
}

}  // namespace

std::string generate_conflict_name_at(std::string_view relative_path, std::string_view side,
                                      std::chrono::system_clock::time_point when) {
    const auto [dir, file_name] = naming::split_dir(relative_path);
    const auto [stem, ext] = naming::split_extension(file_name);
    const std::string mark = fmt::format(" (conflict-{}-{})", side, naming::local_stamp(when, '-'));
    // A long name gives up the end of its stem, never the mark or the
    // extension, so the copy can be written and still reads as what it is.
    // (An extension that would take most of the room is no extension.)
    const std::size_t room = MAX_NAME_BYTES - mark.size();
    const std::string name = file_name.size() <= room || ext.size() <= room / 2
                                 ? fit_name(stem, room - ext.size()) + mark + std::string(ext)
                                 : fit_name(file_name, room) + mark;
    if (dir.empty()) {
        return name;
    }
    return fmt::format("{}{}{}", dir, LOCAL_SEPARATOR, name);
}

std::string generate_conflict_name(std::string_view relative_path, std::string_view side) {
    return generate_conflict_name_at(relative_path, side, std::chrono::system_clock::now());
}

std::optional<std::string> create_conflict_copy(BaseTransport& transport, const std::string& base_path,
                                                const std::string& file_path, std::string_view relative_path,
                                                std::string_view side) {
    try {
        const std::string conflict_name = generate_conflict_name(relative_path, side);
        std::string on_transport = conflict_name;
        const char sep = transport.separator();
        for (char& c : on_transport) {
            if (naming::is_separator(c)) {
                c = sep;
            }
        }
        const std::string destination = transport.join_path(base_path, on_transport);

        // Through a temporary name and a rename like every other write, so a
        // failed copy never leaves a truncated conflict copy that the next
        // two-way run would carry to the source as if it were real.
        if (transport.is_remote()) {
            // Streamed within the transport: a large remote file never has to
            // fit in memory.
            safe_copy(transport, file_path, transport, destination);
        } else {
            // A local file is reached directly; the local copy keeps its times
            // and permission bits.
            const std::unique_ptr<BaseTransport> local = TransportFactory::local();
            safe_copy(*local, file_path, *local, destination);
        }
        logger()->info("충돌 복사본 생성: {}", conflict_name);
        return destination;
    } catch (const std::exception& e) {
        logger()->error("충돌 복사본 생성 실패: {} — {}", relative_path, e.what());
    } catch (...) {
        logger()->error("충돌 복사본 생성 실패: {} — unknown error", relative_path);
    }
    return std::nullopt;
}

}  // namespace tw
