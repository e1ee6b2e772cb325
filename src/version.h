#pragma once

#include <string_view>

namespace tw {

// The one place the program's version lives; everything that prints or
// compares a version reads it from here.
inline constexpr std::string_view VERSION = "1.0.14";

}  // namespace tw
