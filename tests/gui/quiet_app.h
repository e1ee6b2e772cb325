#pragma once

// The container as window tests build it: no crash handler of its own, and
// run notices and reports dropped, so a test's runs never reach the desktop.

#include "services/app.h"

namespace tw::test {

inline AppOptions quiet_app_options() {
    AppOptions options;
    options.install_crash_handler = false;
    options.desktop_notice = [](const RunNotice&) {};
    options.run_notice = [](const RunReport&) {};
    return options;
}

}  // namespace tw::test
