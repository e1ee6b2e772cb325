// Why each worker thread gets its own SSH session. A libssh session (with
// its channels) may be used by one thread at a time, so workers sharing one
// connection must take a session-wide lock around every request/reply
// exchange; with a session each they never wait for each other. This
// measures both on the same sshd, with WORKERS threads each uploading small
// files the way a sync run does (open, write+close, setstat, stat, rename),
// on plain loopback and through the delay proxy:
//
//   ssh_session_design [FILES] [DELAY_MS] [WORKERS]     (defaults 2000, 10, 4)
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sshd_harness.h"
#include "temp_dir.h"
#include "transport/ssh/sftp_client.h"
#include "transport/ssh/ssh_session.h"

namespace fs = std::filesystem;
using namespace tw;
using namespace tw::test;

namespace {

// One file the way the engine writes it: content to a temporary name, times,
// a check of the result, then the rename into place.
void upload_one(sftp::Client& sftp, const std::string& dir, int i, const std::string& content,
                const std::function<std::unique_lock<std::mutex>()>& turn) {
    const std::string tmp = fmt::format("{}/f{:05}.tmp", dir, i);
    const std::string dst = fmt::format("{}/f{:05}", dir, i);
    std::string handle;
    {
        auto lock = turn();
        handle = sftp.open(tmp, sftp::OPEN_WRITE | sftp::OPEN_CREATE | sftp::OPEN_TRUNCATE);
    }
    {
        auto lock = turn();
        sftp::Client::Writer writer(sftp, handle, tmp);
        writer.write(content);
        writer.finish();
    }
    sftp::Attrs times;
    times.flags = sftp::Attrs::ACMODTIME;
    times.atime = times.mtime = 1600000000;
    {
        auto lock = turn();
        sftp.setstat(tmp, times);
    }
    {
        auto lock = turn();
        sftp.stat(tmp);
    }
    {
        auto lock = turn();
        sftp.posix_rename(tmp, dst);
    }
}

double run_workers(int workers, int files, const std::function<void(int worker, int first, int last)>& work) {
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < workers; ++w) {
            threads.emplace_back([&, w] { work(w, files * w / workers, files * (w + 1) / workers); });
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void measure(SshServer& server, int port, int files, int workers, const std::string& label) {
    SSHConnection c = server.connection();
    c.port = port;
    const std::string content(4096, 'x');

    // One session, a channel per worker, a lock around every exchange.
    const fs::path shared_dir = server.dir() / "shared";
    fs::create_directories(shared_dir);
    SshSession shared(c);
    std::vector<std::unique_ptr<sftp::Client>> channels;
    for (int w = 0; w < workers; ++w) {
        channels.push_back(std::make_unique<sftp::Client>(shared.raw(), 10000));
    }
    const double one = run_workers(workers, files, [&](int w, int first, int last) {
        for (int i = first; i < last; ++i) {
            upload_one(*channels[static_cast<std::size_t>(w)], shared_dir.string(), i, content,
                       [&] { return std::unique_lock<std::mutex>(shared.mutex()); });
        }
    });
    channels.clear();

    // A session per worker, each used by its own thread only.
    const fs::path own_dir = server.dir() / "own";
    fs::create_directories(own_dir);
    std::vector<std::unique_ptr<SshSession>> sessions;
    for (int w = 0; w < workers; ++w) {
        sessions.push_back(std::make_unique<SshSession>(c));
    }
    const double each = run_workers(workers, files, [&](int w, int first, int last) {
        for (int i = first; i < last; ++i) {
            upload_one(sessions[static_cast<std::size_t>(w)]->sftp(), own_dir.string(), i, content,
                       [] { return std::unique_lock<std::mutex>(); });
        }
    });
    fmt::print("{:<24} one shared session {:7.2f} s   a session per worker {:7.2f} s   ({:.1f}x)\n", label, one, each,
               one / each);
    fs::remove_all(shared_dir);
    fs::remove_all(own_dir);
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::stoi(argv[1]) : 2000;
    const int delay = argc > 2 ? std::stoi(argv[2]) : 10;
    const int workers = argc > 3 ? std::stoi(argv[3]) : 4;
    try {
        TempDir work;
        ::setenv("APPDATA", (work.path() / "appdata").c_str(), 1);
        SshServer server;
        fmt::print("{} files of 4 KiB, {} workers\n", files, workers);
        measure(server, server.port(), files, workers, "loopback");
        if (delay > 0) {
            TcpProxy proxy(server.port(), delay);
            measure(server, proxy.port(), files / 10, workers, fmt::format("+{} ms each way", delay));
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "ssh_session_design: {}\n", e.what());
        return 1;
    }
    return 0;
}
