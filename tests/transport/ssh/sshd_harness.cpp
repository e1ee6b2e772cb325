/*
 * Runs a throwaway OpenSSH server on a loopback port for transport tests. Its temporary folder
 * dir_ holds the host key, config, pid file, log, client keys and authorized_keys. The constructor
 * creates the keys, picks a port, writes the config and starts sshd, retrying with a new port up
 * to five times. The server's connection handlers are found as its descendants under /proc, and
 * that is how stop, drop_connections and open_connections kill or count them. connection() builds
 * an SSHConnection to the server that logs in with one of the generated client keys.
 */
#include "sshd_harness.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "loopback_ports.h"
#include "platform/platform.h"

namespace tw::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, which proc_stat rejects because it holds no
// ')'.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The process's state letter and parent from /proc/PID/stat (the command
// name in parentheses may itself hold spaces and parentheses).
bool proc_stat(pid_t pid, char& state, pid_t& parent) {
    const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
    // Parsing starts after the last ')' so a command name with spaces or parentheses cannot shift
    // the fields. For example, "123 (a) b) S 1 ..." leaves " S 1 ...", which gives state 'S' and
    // parent 1.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream rest(stat.substr(close + 1));
    long ppid = 0;
    rest >> state >> ppid;
    parent = static_cast<pid_t>(ppid);
    return static_cast<bool>(rest);
}

}  // namespace

// Searches PATH for argv[0], waits for it, and returns its exit code, or 128 plus the signal
// number if it was killed. If out is given, the child's stdout is appended to it through a pipe.
int run_program(const std::vector<std::string>& argv, std::string* out) {
    int pipe_fds[2] = {-1, -1};
    if (out != nullptr && ::pipe(pipe_fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        if (out != nullptr) {
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
        }
        // The c_str pointers stay valid up to exec because argv is still alive in the child;
        // execvp's signature needs char*, hence the const_cast.
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // The parent closes its write end first; otherwise read would never see EOF after the child
    // exits.
    if (out != nullptr) {
        ::close(pipe_fds[1]);
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                out->append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(pipe_fds[0]);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // 127 is the code the child exits with when execvp fails, so it is turned into an exception
    // rather than returned.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        throw std::runtime_error("cannot run " + argv[0]);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Snapshots every live process as (pid, parent), then walks the tree from root and returns every
// generation below it, not root itself. Example: if 20 is a child of root and 30 a child of 20,
// the result holds 20 and 30.
std::vector<pid_t> descendants_of(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all;  // (pid, parent)
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries are processes; names like "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        char state = 0;
        pid_t parent = 0;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // Processes that exit during the scan fail proc_stat and are skipped. Zombies are left out
        // so killed but unreaped handlers stop counting as live.
        if (proc_stat(pid, state, parent) && state != 'Z') {
            all.emplace_back(pid, parent);
        }
    }
    std::vector<pid_t> out;
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
        const pid_t p = frontier.back();
        frontier.pop_back();
        for (const auto& [pid, parent] : all) {
            if (parent == p) {
                out.push_back(pid);
                frontier.push_back(pid);
            }
        }
    }
    return out;
}

// Deletes the app's known_hosts lines for this loopback port, since each server generates a fresh
// host key that would not match an old entry. Every other line is rewritten unchanged.
void forget_known_host(int port) {
    const fs::path file = fs::path(platform::app_data_dir()) / "known_hosts";
    if (!fs::exists(file)) {
        return;
    }
    const std::string marker = "[127.0.0.1]:" + std::to_string(port) + " ";
    std::istringstream lines(slurp(file));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(marker)) {
            kept += line + "\n";
        }
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << kept;
}

SshServer::SshServer(SshServerOptions options) : options_(std::move(options)) {
    const passwd* pw = ::getpwuid(::geteuid());
    // Falls back to "root" when the user has no passwd entry.
    user_ = pw != nullptr ? pw->pw_name : "root";
    // sshd (as root, privilege separation) must be able to enter the folder.
    ::chmod(dir_.path().c_str(), 0755);
    run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tarnwick-test-host", "-f",
                 (dir_.path() / "ssh_host_ed25519_key").string()});
    std::ofstream(dir_.path() / "authorized_keys").flush();
    if (options_.without_gnu_find) {
        fs::create_directories(dir_.path() / "nofind-bin");
        const fs::path script = dir_.path() / "nofind-bin" / "find";
        std::ofstream(script) << "#!/bin/sh\necho 'find: not available on this server' >&2\nexit 1\n";
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    // The default client key is created before sshd starts, so authorized_keys already lists it.
    client_key(KeyKind::Ed25519);
    // sshd cannot be told to pick a port, so take a free one and try again
    // should another process grab it first.
    for (int attempt = 1;; ++attempt) {
        // Each attempt rewrites the config because it embeds the port. The fifth failure of
        // start() is rethrown.
        port_ = free_loopback_port();
        forget_known_host(port_);
        write_config();
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            if (attempt == 5) {
                throw;
            }
        }
    }
}

// stop() does nothing if the server is already stopped, so an earlier explicit stop is harmless.
SshServer::~SshServer() { stop(); }

std::string SshServer::log() const { return slurp(dir_.path() / "sshd.log"); }

void SshServer::write_config() {
    const fs::path& d = dir_.path();
    // Without sftp_only the external sftp-server is used, and -P passes it the requests it must
    // refuse.
    std::string sftp = options_.sftp_only ? "internal-sftp" : "/usr/lib/openssh/sftp-server";
    if (!options_.denied_sftp_requests.empty()) {
        sftp += " -P " + options_.denied_sftp_requests;
    }
    std::ofstream config(d / "sshd_config");
    config << "ListenAddress 127.0.0.1:" << port_ << "\n"
           << "HostKey " << (d / "ssh_host_ed25519_key").string() << "\n"
           << "PidFile " << (d / "sshd.pid").string() << "\n"
           << "UsePAM no\n"
           << "StrictModes no\n"
           << "PermitRootLogin yes\n"
           << "PubkeyAuthentication yes\n"
           << "AuthorizedKeysFile " << (d / "authorized_keys").string() << "\n"
           << "PasswordAuthentication yes\n"
           << "KbdInteractiveAuthentication no\n"
           << "MaxSessions " << options_.max_sessions << "\n"
           << "MaxStartups 100:30:200\n"
           << "Subsystem sftp " << sftp << "\n";
    if (options_.sftp_only) {
        // Every session is forced into the sftp server, so shell commands cannot run.
        config << "ForceCommand " << sftp << "\n";
    }
    if (options_.log_packets) {
        config << "LogLevel DEBUG3\n";
    }
    // Bash reads the user's ~/.bashrc for a command sshd starts unless it
    // is a nested shell: SHLVL keeps the tests apart from whatever that file
    // does. (pyenv's init there takes a lock file; a test that kills or
    // stops the server's processes mid-init left it behind, and every later
    // SSH command on the machine waited a minute for it.) sshd takes only
    // its first SetEnv line, so all variables go on one.
    config << "SetEnv SHLVL=1";
    if (options_.without_gnu_find) {
        config << " PATH=" << (d / "nofind-bin").string() << ":/usr/local/bin:/usr/bin:/bin";
    }
    config << "\n";
}

void SshServer::start() {
    // As root, sshd needs /run/sshd as its privilege-separation folder.
    if (::geteuid() == 0) {
        ::mkdir("/run/sshd", 0755);
        ::chmod("/run/sshd", 0755);
    }
    const std::string config = (dir_.path() / "sshd_config").string();
    const std::string log = (dir_.path() / "sshd.log").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // The server must not outlive a test process that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Covers the case where the test process died before prctl took effect, when the death
        // signal would never come.
        if (::getppid() != parent) {
            ::_exit(1);
        }
        // -D keeps sshd in the foreground so pid_ is sshd itself, and -e sends its log to stderr,
        // which now goes to sshd.log.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls for up to 20 s. If sshd exits, it is reaped and the constructor's retry catches the
    // runtime_error; on timeout the server is stopped before throwing.
    while (!loopback_port_accepts(port_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("sshd did not start (is openssh-server installed?): " + slurp(log));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("sshd did not listen in time: " + slurp(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The probe above was a connection too: wait for its process to go, so
    // that open_connections() counts the tests' own.
    while (!descendants_of(pid_).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Kills the connection handlers first, then asks sshd to end and waits up to 500 × 10 ms = 5 s
// before SIGKILL and a blocking wait. Errors from the /proc scan are swallowed because the method
// is noexcept.
void SshServer::stop() noexcept {
    if (pid_ <= 0) {
        return;
    }
    try {
        for (const pid_t child : descendants_of(pid_)) {
            ::kill(child, SIGKILL);
        }
    } catch (const std::exception&) {
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    // Resetting pid_ makes later calls return at once.
    pid_ = -1;
}

void SshServer::restart() {
    // The same port and config are reused; only the process is new.
    stop();
    start();
}

// Kills every process below sshd but not sshd, then waits up to 10 s until none of them is live.
void SshServer::drop_connections() {
    for (const pid_t child : descendants_of(pid_)) {
        ::kill(child, SIGKILL);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!descendants_of(pid_).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int SshServer::open_connections() const {
    int count = 0;
    // descendants_of returns all generations, so only those whose parent is sshd itself are
    // counted; ones that vanished since the scan are skipped.
    for (const pid_t child : descendants_of(pid_)) {
        char state = 0;
        pid_t parent = 0;
        if (proc_stat(child, state, parent) && parent == pid_) {
            ++count;
        }
    }
    return count;
}

// Returns the key file path for kind. The key is generated, and its public half appended to
// authorized_keys, only when the file does not exist yet; later calls reuse it.
std::string SshServer::client_key(KeyKind kind) {
    const char* name = "id_ed25519";
    std::vector<std::string> args = {"ssh-keygen", "-q", "-C", "tarnwick-test"};
    std::string passphrase;
    switch (kind) {
    case KeyKind::Ed25519:
        args.insert(args.end(), {"-t", "ed25519"});
        break;
    case KeyKind::RsaPem:
        name = "id_rsa_pem";
        args.insert(args.end(), {"-t", "rsa", "-b", "2048", "-m", "PEM"});
        break;
    case KeyKind::Ecdsa:
        name = "id_ecdsa";
        args.insert(args.end(), {"-t", "ecdsa", "-b", "256"});
        break;
    case KeyKind::Ed25519WithPassphrase:
        name = "id_ed25519_pass";
        args.insert(args.end(), {"-t", "ed25519"});
        passphrase = KEY_PASSPHRASE;
        break;
    }
    const fs::path key = dir_.path() / name;
    if (!fs::exists(key)) {
        // passphrase stays empty except for Ed25519WithPassphrase, so -N "" creates an unprotected
        // key.
        args.insert(args.end(), {"-N", passphrase, "-f", key.string()});
        if (run_program(args) != 0) {
            throw std::runtime_error("ssh-keygen failed for " + key.string());
        }
        std::ofstream(dir_.path() / "authorized_keys", std::ios::app) << slurp(key.string() + ".pub");
    }
    return key.string();
}

SSHConnection SshServer::connection(KeyKind kind) {
    SSHConnection c;
    c.name = "test sshd";
    c.hostname = "127.0.0.1";
    c.port = port_;
    c.username = user_;
    c.auth_method = AuthMethod::KEY;
    c.private_key_path = client_key(kind);
    c.connection_timeout = 10;
    c.keepalive_interval = 0;
    return c;
}

std::string SshServer::known_hosts_line() const {
    std::istringstream pub(slurp(dir_.path() / "ssh_host_ed25519_key.pub"));
    std::string type;
    std::string key;
    pub >> type >> key;
    return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key;
}

// Returns false with a reason in why when the password user cannot be prepared; only root can try.
bool SshServer::ensure_password_user(std::string& why) {
    if (::geteuid() != 0) {
        why = "password login needs a local user with a password, which only root can create here";
        return false;
    }
    // useradd runs only if the user is missing. A useradd failure is tolerated if the user exists
    // afterwards anyway.
    if (::getpwnam(PASSWORD_USER) == nullptr &&
        run_program({"useradd", "-m", "-s", "/bin/bash", PASSWORD_USER}) != 0 && ::getpwnam(PASSWORD_USER) == nullptr) {
        why = "useradd failed";
        return false;
    }
    // The password is set again on every call, whether or not the user was just created.
    if (run_program({"/bin/sh", "-c", std::string("echo '") + PASSWORD_USER + ":" + PASSWORD + "' | chpasswd"}) != 0) {
        why = "chpasswd failed";
        return false;
    }
    return true;
}

}  // namespace tw::test
