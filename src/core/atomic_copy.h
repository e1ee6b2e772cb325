#pragma once

// Copies to a destination whose writes are atomic (see
// TransportCapabilities::writes_are_atomic): the content goes under its final name at
// once. A temporary name and a rename would only repeat, at the price of a
// server-side copy and a delete per file, the guarantee such a write already
// gives: the file appears whole or not at all, and the size is checked
// before it appears.

#include <cstdint>
#include <string>

#include "transport/base_transport.h"
#include "utils/log.h"

namespace tw {

// Writes src_path (on `src`) to dst_path (on `dst`) in one atomic write.
// With expected_size above 0 a source of any other size fails ("크기 불일치:
// 예상 {expected}, 실제 {actual}") and dst_path keeps what it held. Returns
// false, having done nothing, when `dst` writes are not atomic; throws the
// error that stopped the write otherwise.
inline bool copy_atomically(BaseTransport& src, const std::string& src_path, BaseTransport& dst,
                            const std::string& dst_path, std::int64_t expected_size, const ProgressFn& progress) {
    if (!dst.capabilities().writes_are_atomic || !dst.write_atomically(src, src_path, dst_path, expected_size, progress)) {
        return false;
    }
    static const auto logger = log::get("core.safe_transfer");
    logger->debug("안전 전송 완료: {}", dst_path);
    return true;
}

}  // namespace tw
