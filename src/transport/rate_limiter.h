#pragma once

#include <cstdint>

namespace tw {

// What a transport needs of a bandwidth limiter: after each piece of file
// content it moves or hashes, it reports the byte count, and the call may
// block to hold the configured rate. Implementations must be thread-safe.
class RateLimiter {
public:
    virtual ~RateLimiter() = default;
    virtual void consume(std::int64_t bytes) = 0;
};

}  // namespace tw
