#pragma once

// The shape every remote transport's connection test shares: try the probe,
// report what failed in the words of the failure, and leave no connection
// behind either way.

#include <exception>
#include <functional>
#include <string>

#include "transport/base_transport.h"

namespace tw {

// Runs `probe`, then `after` (a disconnect; nothing when empty) whether the
// probe worked or not. Success carries `success_message`; a failure of
// either step carries the exception's text and no latency.
inline ConnectionTestResult probe_connection(const std::string& success_message, const std::function<void()>& probe,
                                             const std::function<void()>& after = {}) {
    ConnectionTestResult result;
    try {
        probe();
        if (after) {
            after();
        }
        result.success = true;
        result.message = success_message;
    } catch (const std::exception& e) {
        if (after) {
            after();
        }
        result.success = false;
        result.message = e.what();
    }
    return result;
}

}  // namespace tw
