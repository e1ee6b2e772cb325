#pragma once

// The enumerations of the data model. Every one is stored and exchanged by its
// value text ("one_way"), never by name or ordinal; a text outside the set is
// an error (InvalidArgumentError), never replaced by a default.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "utils/errors.h"

namespace tw {

enum class SyncMode { ONE_WAY, TWO_WAY, MIRROR, UPDATE, BACKUP };
enum class EndpointType { LOCAL, SSH, S3, RCLONE, WEBDAV, FTP };
enum class AuthMethod { KEY, PASSWORD, AGENT };
enum class ConflictPolicy { NEWER, SOURCE, TARGET, KEEP_BOTH, ASK };
enum class DeletePolicy { NEVER_DELETE, MOVE_TO_TRASH, HARD_DELETE };
enum class CompareMode { QUICK, SAFE, PRECISE };
enum class JobStatus { IDLE, ANALYZING, READY, RUNNING, PAUSED, SUCCESS, WARNING, FAILED, CANCELED };
enum class ActionType { COPY, UPDATE, DELETE, CONFLICT, MKDIR };
enum class ActionStatus { PENDING, IN_PROGRESS, DONE, FAILED, SKIPPED };
enum class Direction { SOURCE_TO_TARGET, TARGET_TO_SOURCE };
enum class ScheduleType { INTERVAL, FIXED_TIME, REALTIME, MANUAL };
enum class HostKeyStatus { UNKNOWN, TRUSTED, CHANGED };

// Value texts in declaration order, and the enumeration's name for messages.
template <typename E>
struct EnumTexts;

#define TW_ENUM_TEXTS(E, ...)                                                 \
    template <>                                                               \
    struct EnumTexts<E> {                                                     \
        static constexpr std::string_view name = #E;                          \
        static constexpr auto values = std::to_array<std::string_view>({__VA_ARGS__}); \
    }

TW_ENUM_TEXTS(SyncMode, "one_way", "two_way", "mirror", "update", "backup");
TW_ENUM_TEXTS(EndpointType, "local", "ssh", "s3", "rclone", "webdav", "ftp");
TW_ENUM_TEXTS(AuthMethod, "key", "password", "agent");
TW_ENUM_TEXTS(ConflictPolicy, "newer", "source", "target", "keep_both", "ask");
TW_ENUM_TEXTS(DeletePolicy, "never_delete", "move_to_trash", "hard_delete");
TW_ENUM_TEXTS(CompareMode, "quick", "safe", "precise");
TW_ENUM_TEXTS(JobStatus, "idle", "analyzing", "ready", "running", "paused", "success", "warning", "failed",
              "canceled");
TW_ENUM_TEXTS(ActionType, "copy", "update", "delete", "conflict", "mkdir");
TW_ENUM_TEXTS(ActionStatus, "pending", "in_progress", "done", "failed", "skipped");
TW_ENUM_TEXTS(Direction, "source_to_target", "target_to_source");
TW_ENUM_TEXTS(ScheduleType, "interval", "fixed_time", "realtime", "manual");
TW_ENUM_TEXTS(HostKeyStatus, "unknown", "trusted", "changed");

#undef TW_ENUM_TEXTS

template <typename E>
constexpr std::string_view to_string(E value) noexcept {
    return EnumTexts<E>::values[static_cast<std::size_t>(value)];
}

// Throws InvalidArgumentError naming the enumeration and the bad text.
template <typename E>
E parse_enum(std::string_view text) {
    const auto& values = EnumTexts<E>::values;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == text) {
            return static_cast<E>(i);
        }
    }
    throw InvalidArgumentError("'" + std::string(text) + "' is not a valid " + std::string(EnumTexts<E>::name));
}

}  // namespace tw
