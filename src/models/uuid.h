#pragma once

#include <string>

namespace tw {

// A random version-4 UUID in canonical form: 36 lower-case characters,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Thread-safe.
std::string new_uuid();

}  // namespace tw
