#pragma once

// The headless face of the program: one command, run to its end, then exit.
// It is what the operating system's task scheduler starts for scheduled runs,
// and it runs beside an open desktop program without coordinating with it:
// both read and write the same configuration files, database and log folder.
//
// Single-threaded apart from the engine's workers and the log writer.

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::cli {

// Exit codes of the command line.
inline constexpr int EXIT_OK = 0;          // a command returned, "not found" outcomes included
inline constexpr int EXIT_ERROR = 1;       // a command raised an error, or the user's files are wrong
inline constexpr int EXIT_USAGE = 2;       // the arguments could not be parsed
// `run`: a selected profile ended failed or partial; `restore`: a file was not
// restored; `import-profile`: a record was not imported.
inline constexpr int EXIT_RUN_FAILED = 3;
// `run`: every selected profile succeeded, but some held deletions back (over
// the delete-warning threshold with nobody to ask): the targets no longer
// match their sources. A failure among the profiles gives EXIT_RUN_FAILED.
inline constexpr int EXIT_HELD_BACK = 4;
// `run` stopped by SIGINT or SIGTERM: 128 + the signal, as shells report it.
inline constexpr int EXIT_INTERRUPTED = 130;
inline constexpr int EXIT_TERMINATED = 143;

// Options the command line takes before any command.
inline constexpr std::string_view GLOBAL_OPTIONS[] = {"-v", "--verbose", "-h", "--help"};
// Arguments that start the desktop program.
inline constexpr std::string_view DESKTOP_FLAGS[] = {"--minimized", "--qt"};
// Commands that need --cli (without it they start the desktop program).
inline constexpr std::string_view CLI_ONLY_COMMANDS[] = {"export-profile", "import-profile", "trust-setup"};

// The commands that select the command line on their own as the first
// argument; every other command needs --cli (without it the desktop starts).
inline constexpr std::string_view MODE_COMMANDS[] = {"list",       "run",      "preview", "status",
                                                     "export-log", "ssh-test", "cleanup"};

// Whether `args` (the program name excluded) ask for the command line rather
// than the desktop program: --cli anywhere, a mode command or a global option
// first, or a first word that the desktop does not take either (the parser
// then refuses it with the list of commands, rather than a window opening).
bool wants_command_line(std::span<const std::string> args);

// `args` without any "--cli".
std::vector<std::string> without_cli_flag(std::span<const std::string> args);

// Parses `args` (the program name and --cli excluded) and runs the chosen
// command: logging, configuration, history and the SSH registry are set up
// first, and the logging is stopped after the command returns. Returns
// EXIT_OK, or EXIT_USAGE after printing the parser's complaint to `err`.
// With no command the help goes to `out` and the result is EXIT_OK.
//
// Mistakes the user can mend — a wrong configuration file, or a file named on
// the command line that cannot be read or written — are one line on `err`
// and EXIT_ERROR. Any other error raised by a command propagates unchanged:
// the program entry prints its trace and exits with EXIT_ERROR (the logging
// is then not stopped).
int run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// `text` left-aligned in `width` characters. Characters are Unicode code
// points, not bytes or display columns, so a Korean name takes as many
// positions as a Latin one of the same length. Text at or beyond the width
// comes back unchanged.
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace tw::cli
