#pragma once

// Transfers that never write over a destination file directly: the content is
// streamed into a temporary file beside the destination, checked, and only
// then renamed into place, so an interrupted run never leaves a half-written
// file where a good one was.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transport/base_transport.h"

namespace tw {

// Appended to the destination path to name the temporary file.
inline constexpr std::string_view TEMP_SUFFIX = ".tarnwick.tmp";

// The temporary file beside dst_path: dst_path + TEMP_SUFFIX, the name part
// shortened where that would pass the longest name a file system takes, so
// a file with a name of 255 bytes can still be written. Every temporary name
// ends with TEMP_SUFFIX, which is how scans and clean-ups know them.
std::string temp_path_for(std::string_view dst_path);

// Copies src_path (on `src`) to dst_path (on `dst`) through
// temp_path_for(dst_path). When expected_size is above 0 the temporary file
// must have that size ("크기 불일치: 예상 {expected}, 실제 {actual}"
// otherwise; a failing stat only skips the check). A destination whose writes
// are atomic (BaseTransport::writes_are_atomic) is written under its final
// name at once, the size checked before the file can appear (atomic_copy.h). Returns true, or throws the error that stopped it,
// after removing the temporary file — except when the old destination was
// already deleted and the final rename failed: the temporary file then holds
// the only copy of the new content, stays, and the error names it.
//
// Each call is independent and may run on several threads at once for
// different destinations; the progress callback runs on the calling thread.
bool safe_copy(BaseTransport& src, const std::string& src_path, BaseTransport& dst, const std::string& dst_path,
               std::int64_t expected_size = 0, const ProgressFn& progress = {});

// safe_copy between two trees of the machine's own file system (both
// transports' capabilities().local_fast_copy), on folders held in `cache`
// (one per worker thread, see CopyCache): the same temporary name, size check
// (against the bytes the copy counted) and atomic rename, with the source's
// permission bits and times set on the open file before the rename, in the
// fewest system calls. Returns what was written; returns nullopt at once,
// having done nothing, when either side does not offer it (the caller then
// uses safe_copy).
std::optional<WrittenFile> safe_copy_local(BaseTransport& src, const std::string& src_path, BaseTransport& dst,
                                           const std::string& dst_path, std::int64_t expected_size,
                                           const ProgressFn& progress, std::unique_ptr<CopyCache>& cache);

// Puts a finished temporary file at dst_path. Where the destination renames
// over an existing file in one step, that is all; elsewhere the old file is
// deleted first, and when the rename then fails, keep_tmp is set and the
// error names the temporary file, which is the only copy left of either
// version and must not be removed.
void replace_from_temp(BaseTransport& dst, const std::string& tmp, const std::string& dst_path, bool& keep_tmp);

// Removes a temporary file if it exists; a failure is only logged.
void remove_temp_file(BaseTransport& dst, const std::string& tmp) noexcept;

// Removes every file below base_path whose name ends with TEMP_SUFFIX or
// DELTA_TEMP_SUFFIX (left behind by interrupted runs) and returns how many
// went. Never throws: single
// failures and a failing walk are passed over.
int cleanup_temp_files(BaseTransport& transport, const std::string& base_path);

}  // namespace tw
