#pragma once

#include <string>

namespace tw::test {

// Writes PNGs of the main window (Korean light, English dark) into `dir`;
// returns the process exit code.
int write_screenshots(const std::string& dir);

}  // namespace tw::test
