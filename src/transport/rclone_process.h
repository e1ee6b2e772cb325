#pragma once

// Child processes for the rclone transport: started directly (no shell, so
// no file name can change the command), with their own pipes, never
// inheriting another descriptor of ours, and stopped by their process id.
// POSIX only; a Windows build needs its own spawning here.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Text of a child's output as UTF-8, undecodable bytes replaced by U+FFFD.
std::string utf8_or_replaced(std::string_view bytes);

struct ProcessResult {
    std::optional<int> exit_code;  // none when a signal ended it
    std::string out;
    std::string err;
    bool timed_out = false;  // killed at the time limit
};

// Runs `argv` (argv[0] found through PATH) to its end with both outputs
// captured, killing it at `limit`. Throws the system's error when the program
// cannot be started ("[Errno 2] No such file or directory: 'rclone'").
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// One running child whose standard output (Data::Output) or standard input
// (Data::Input) is the data channel; its standard error is always collected.
// Not thread-safe; one owner.
class ChildProcess {
public:
    enum class Data { Output, Input };

    // Throws like run_process when the program cannot be started.
    ChildProcess(const std::vector<std::string>& argv, Data data);
    // Kills and reaps a child still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Data::Output: up to out.size() bytes, 0 at the end of the output.
    std::size_t read(char* out, std::size_t size);
    // Data::Input: all of `data`; false when the child stopped reading.
    bool write(std::string_view data);
    // Ends the data channel (the child sees end of input / a closed output).
    void close_data() noexcept;
    // Waits up to `limit` for the end; kills the child when it is still
    // running then (nullopt, timed_out()). The exit code, or nullopt after a
    // signal.
    std::optional<int> wait(std::chrono::milliseconds limit) noexcept;
    bool timed_out() const noexcept { return timed_out_; }
    bool ended() const noexcept { return pid_ < 0; }
    // Everything the child wrote to its standard error so far.
    const std::string& error_output() const noexcept { return err_; }

private:
    void drain_errors(int timeout_ms) noexcept;

    pid_t pid_ = -1;
    int data_fd_ = -1;
    int err_fd_ = -1;
    Data data_;
    std::string err_;
    std::optional<int> exit_code_;
    bool timed_out_ = false;
};

}  // namespace tw
