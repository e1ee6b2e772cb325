#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <thread>

namespace tw::test {

// Runs `fn` on a thread whose effective capabilities are cleared. Tests run as
// root on CI, and root's CAP_DAC_OVERRIDE / CAP_DAC_READ_SEARCH would ignore the
// permission bits these tests depend on. Linux keeps capabilities per thread,
// and threads started from this one inherit its set, so only `fn` and the
// workers it starts lose them. For an ordinary user this changes nothing.
template <typename Fn>
void without_privileges(Fn&& fn) {
    std::exception_ptr error;
    std::thread thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            data[0].effective = 0;
            data[1].effective = 0;
            if (::syscall(SYS_capset, &header, data) != 0) {
                error = std::make_exception_ptr(std::runtime_error("capset failed"));
                return;
            }
        }
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    });
    thread.join();
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace tw::test
