#pragma once

#include <string>
#include <vector>

namespace tw::test {

struct PythonOutcome {
    int exit_code = -1;
    std::string out;  // standard output and standard error, interleaved
};

// Runs Debian's own interpreter, /usr/bin/python3 (the one that sees
// Debian's python3-* modules, unlike a pyenv python3 on PATH), with `script`
// and the arguments as separate argv entries, never through a shell.
PythonOutcome run_python(const std::string& script, const std::vector<std::string>& args);

}  // namespace tw::test
