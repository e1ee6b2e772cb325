// The program entry. One executable serves both faces of Tarnwick: it either
// runs one command-line command and exits, or opens the desktop program.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli.h"
#include "gui/desktop_app.h"
#include "gui/instance_server.h"
#include "platform/platform.h"
#include "services/crash_reporter.h"
#include "services/single_instance.h"
#include "version.h"

namespace {

bool has_argument(const std::vector<std::string>& args, std::string_view wanted) {
    return std::find(args.begin(), args.end(), wanted) != args.end();
}

// The last step for an error that no command caught. The crash reporter's
// handler runs first (it writes the dump while the stack still shows the
// throw) and then hands over to this one, which prints the trace and ends the
// process with the command line's error code instead of an abort. The log is
// deliberately not stopped: the process may be in any state.
[[noreturn]] void exit_on_uncaught_error() noexcept {
    const std::exception_ptr error = std::current_exception();
    if (!error) {
        std::abort();  // std::terminate() without an exception: a real crash
    }
    std::cout.flush();
    try {
        std::string message;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        std::string type = tw::platform::current_exception_type_name();
        std::cerr << "Traceback (innermost call first):\n"
                  << tw::platform::stack_trace(1) << (type.empty() ? "Unknown" : type) << ": " << message
                  << std::endl;
    } catch (...) {
    }
    std::_Exit(tw::cli::EXIT_ERROR);
}

int run_command_line(const std::vector<std::string>& args) {
    std::set_terminate(exit_on_uncaught_error);
    tw::CrashReporter reporter;
    reporter.install_handler();
    // Errors from a command are deliberately not caught here (see above).
    return tw::cli::run_command_line(tw::cli::without_cli_flag(args), std::cout, std::cerr);
}

int run_desktop(const std::vector<std::string>& args) {
    // Two desktop instances would each schedule and watch the same profiles.
    // The guard fails open: when it cannot decide, the program starts.
    tw::SingleInstanceGuard guard;
    const QString instance_server = tw::gui::instance_server_name(tw::SingleInstanceGuard::default_lock_file());
    try {
        if (!guard.acquire()) {
            // The first instance brings its window forward, also out of the
            // tray; when it does not answer there is nothing more to do.
            tw::gui::request_raise(instance_server);
            return 0;
        }
    } catch (const std::exception&) {
    }
    try {
        if (has_argument(args, "--qt")) {
            std::cout << "대체 화면(--qt)이 설치되어 있지 않습니다.\n"
                      << "기본 화면으로 실행합니다.\n";
        }
        return tw::gui::run_desktop_app(args, instance_server);
    } catch (const tw::gui::NoDisplayError& e) {
        // Nothing broke: there is no screen here. No trace for that.
        std::cout << "\n오류 발생: " << e.what() << '\n'
                  << "명령줄은 지금도 쓸 수 있습니다: tarnwick --cli --help" << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cout << "\n오류 발생: " << e.what() << std::endl;
        std::cerr << tw::platform::stack_trace() << std::flush;
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    tw::platform::tune_memory_allocator();
    // Before anything else, so that taskbar grouping and desktop notices
    // carry the program's identity.
    tw::platform::set_app_identity(fmt::format("Tarnwick.Tarnwick.{}", tw::VERSION));
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args.front() == "--version" || args.front() == "-V")) {
        std::cout << "Tarnwick " << tw::VERSION << '\n';
        return 0;
    }
    if (tw::cli::wants_command_line(args)) {
        return run_command_line(args);
    }
    return run_desktop(args);
}
