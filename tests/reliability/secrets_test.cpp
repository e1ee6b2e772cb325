// No secret the program keeps is ever written or passed on in the clear.
// Every kind it stores — SSH password and key passphrase, S3 secret key, FTP
// and WebDAV passwords, the SMTP password and the webhook URL (which carries
// its token) — is saved the way the program saves it (encrypted with the
// installation's master key), then used: runs against the real SFTP and S3
// servers, logins that fail (a wrong password or secret, servers that are not
// there), notifications that cannot be delivered, connection tests, profile
// and configuration exports without a password, log exports. Afterwards every
// file the program has left in its data folder and home (logs in text and
// JSON lines, the database with its journal, crash dumps, versions, trash),
// every export, and the command line and environment of the program and of
// every process it started, caught while they ran, must hold none of the
// secrets, neither as they are nor in base64.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "credentials/credential_store.h"
#include "data/config_export.h"
#include "data/config_store.h"
#include "harness.h"
#include "loopback_ports.h"
#include "s3_server.h"
#include "sshd_harness.h"
#include "temp_dir.h"

namespace tw::reliability {
namespace {

using test::TempDir;

std::string base64(const std::string& in, bool url_safe) {
    const char* table = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                 : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const auto n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += table[(n >> 6) & 63];
        out += table[n & 63];
    }
    return out;  // whole groups only: the part every encoding of the text shares
}

// The forms in which a secret would be recognised: as it is, and base64 of it
// starting at each of the three alignments it may have inside longer data.
std::vector<std::pair<std::string, std::string>> forms(const std::string& secret) {
    std::vector<std::pair<std::string, std::string>> out{{"in the clear", secret}};
    for (bool url_safe : {false, true}) {
        for (int shift = 0; shift < 3; ++shift) {
            // Prefixed bytes change only the leading group; drop it.
            const std::string encoded = base64(std::string(static_cast<std::size_t>(shift), 'x') + secret, url_safe);
            const std::string stable = shift == 0 ? encoded : encoded.substr(4);
            if (stable.size() >= 8) {
                out.emplace_back(url_safe ? "url-safe base64" : "base64", stable);
            }
        }
    }
    return out;
}

struct Secret {
    std::string kind;
    std::string value;
    // Places that hold it as it is by design (ending of the place's name).
    std::vector<std::string> kept_plainly_in{};
};

// Where each secret was seen ("kind" "form" in "where"), each place once.
class Sweep {
public:
    explicit Sweep(std::vector<Secret> secrets) : secrets_(std::move(secrets)) {}

    void check(const std::string& where, const std::string& bytes) {
        for (const Secret& s : secrets_) {
            if (std::any_of(s.kept_plainly_in.begin(), s.kept_plainly_in.end(),
                            [&](const std::string& end) { return where.ends_with(end); })) {
                continue;
            }
            for (const auto& [form, text] : forms(s.value)) {
                if (bytes.find(text) != std::string::npos) {
                    std::lock_guard lock(mutex_);
                    found_.insert(fmt::format("{} {} in {}", s.kind, form, where));
                }
            }
        }
    }
    void check_tree(const fs::path& root, const std::string& label) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file(ec)) {
                check(label + "/" + fs::relative(it->path(), root).string(), read_whole(it->path()));
            }
        }
    }
    std::set<std::string> found() const {
        std::lock_guard lock(mutex_);
        return found_;
    }

private:
    std::vector<Secret> secrets_;
    mutable std::mutex mutex_;
    std::set<std::string> found_;
};

// Runs a command of the program and, while it goes, reads the command line
// and environment of it and of every process below it, every millisecond.
ProcessResult watched(const ProgramHome& home, const std::vector<std::string>& args, const fs::path& log,
                      Sweep& sweep, std::set<std::string>& seen_children) {
    const pid_t pid = home.start_command(args, log);
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            std::vector<pid_t> pids = test::descendants_of(pid);
            pids.push_back(pid);
            for (const pid_t p : pids) {
                const std::string cmdline = read_whole(fmt::format("/proc/{}/cmdline", p));
                if (cmdline.empty()) {
                    continue;  // gone, or not started yet
                }
                const std::string name = cmdline.substr(0, cmdline.find('\0'));
                if (p != pid) {
                    seen_children.insert(name);
                }
                sweep.check(fmt::format("the command line of {} ({})", name, args[0]), cmdline);
                sweep.check(fmt::format("the environment of {} ({})", name, args[0]),
                            read_whole(fmt::format("/proc/{}/environ", p)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const int code = wait_process(pid);
    done = true;
    watcher.join();
    return {code, read_whole(log), ""};
}

TEST(reliability_secrets, NoStoredSecretIsLeftInTheClearAnywhere) {
    std::string why;
    if (!test::SshServer::ensure_password_user(why)) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    write_file(source / "a.txt", "some content", 0644, 1750000000, 0);
    write_file(source / "sub/b.bin", std::string(300000, 'b'), 0644, 1750000000, 0);

    test::SshServer server;
    test::S3Server& s3 = test::s3_server();
    const int closed_port = test::free_loopback_port();
    // The password login's user writes only in its own home.
    const fs::path password_user_folder =
        fs::path("/home") / test::SshServer::PASSWORD_USER / fmt::format("secrets-sweep-{}", ::getpid());
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{password_user_folder};

    const std::vector<Secret> secrets{
        {"SSH password", test::SshServer::PASSWORD},
        {"wrong SSH password", "Wrong-Ssh-Pass-5093"},
        {"SSH key passphrase", test::SshServer::KEY_PASSPHRASE},
        {"S3 secret key", "S3-Secret-Key-7781-qwe"},
        {"wrong S3 secret key", "Wrong-S3-Secret-5521"},
        {"FTP password", "Ftp-Pass-3319-zxc"},
        {"WebDAV password", "Dav-Pass-8812-vbn"},
        {"SMTP password", "Smtp-Pass-6620-mnb"},
        // The webhook URL is a setting kept as it is (settings.json and the
        // configuration export carry the settings whole), but never logged.
        {"webhook token", "Webhook-Token-4471-lkj", {"/settings.json", "/config.json", "/config-with-ssh.json"}},
    };
    auto secret = [&](const std::string& kind) {
        for (const Secret& s : secrets) {
            if (s.kind == kind) {
                return s.value;
            }
        }
        throw std::logic_error(kind);
    };

    // Saved as the program saves them: encrypted with this home's master key.
    std::string master_key_path;
    const std::string bucket = s3.new_bucket();
    {
        test::ScopedEnv appdata("APPDATA", (home.root() / "appdata").string());
        CredentialStore::reset();
        auto enc = [](const std::string& s) { return CredentialStore::encrypt(s); };

        SSHConnection by_password = server.connection();
        by_password.name = "by password";
        by_password.username = test::SshServer::PASSWORD_USER;
        by_password.auth_method = AuthMethod::PASSWORD;
        by_password.private_key_path.reset();
        by_password.password = enc(secret("SSH password"));
        SSHConnection wrong = by_password;
        wrong.id = "00000000-0000-4000-8000-00000000aaaa";
        wrong.name = "wrong password";
        wrong.password = enc(secret("wrong SSH password"));
        SSHConnection by_key = server.connection(test::KeyKind::Ed25519WithPassphrase);
        by_key.name = "by key";
        by_key.key_passphrase = enc(secret("SSH key passphrase"));
        ConfigStore store(home.data_dir().string());
        store.save_ssh_connections({by_password, wrong, by_key});

        ordered_json settings = ConfigStore::default_settings();
        ordered_json& n = settings["notifications"];
        n["enabled"] = true;
        n["on_success"] = true;
        n["email"]["enabled"] = true;
        n["email"]["smtp_host"] = "127.0.0.1";
        n["email"]["smtp_port"] = closed_port;
        n["email"]["username"] = "mailer";
        n["email"]["password"] = enc(secret("SMTP password"));
        n["email"]["from_addr"] = "tw@example.com";
        n["email"]["to_addrs"] = ordered_json::array({"me@example.com"});
        n["webhook"]["enabled"] = true;
        n["webhook"]["url"] = fmt::format("http://127.0.0.1:{}/hook/{}", closed_port, secret("webhook token"));
        n["webhook"]["type"] = "plain";
        store.save_settings(settings);

        auto s3_target = [&](const std::string& endpoint, const std::string& key) {
            return ordered_json{{"type", "s3"},
                                {"cloud_config",
                                 {{"bucket", bucket},
                                  {"prefix", "p/"},
                                  {"region", "us-east-1"},
                                  {"endpoint_url", endpoint},
                                  {"access_key", test::S3Server::KEY},
                                  {"secret_key", enc(key)}}}};
        };
        auto ssh_target = [&](const SSHConnection& c, const fs::path& folder) {
            return ordered_json{{"type", "ssh"}, {"path", folder.string()}, {"connection_id", c.id}};
        };
        const std::vector<ProgramHome::Profile> profiles{
            {"ssh password", "one_way", source, {}, 0, ssh_target(by_password, password_user_folder)},
            {"ssh wrong password", "one_way", source, {}, 0, ssh_target(wrong, password_user_folder)},
            {"ssh key passphrase", "one_way", source, {}, 0, ssh_target(by_key, server.dir() / "by key")},
            // s3rver itself checks no signature; the proxy in front does.
            {"s3", "one_way", source, {}, 0, s3_target(s3.direct_endpoint(), secret("S3 secret key"))},
            {"s3 wrong secret", "one_way", source, {}, 0, s3_target(s3.endpoint(), secret("wrong S3 secret key"))},
            {"ftp", "one_way", source, {}, 0,
             ordered_json{{"type", "ftp"},
                          {"path", "/up"},
                          {"cloud_config",
                           {{"host", "127.0.0.1"},
                            {"port", closed_port},
                            {"username", "u"},
                            {"password", enc(secret("FTP password"))}}}}},
            {"webdav", "one_way", source, {}, 0,
             ordered_json{{"type", "webdav"},
                          {"path", "/up"},
                          {"cloud_config",
                           {{"url", fmt::format("http://127.0.0.1:{}/dav", closed_port)},
                            {"username", "u"},
                            {"password", enc(secret("WebDAV password"))}}}}},
            {"rclone", "one_way", source, {}, 0,
             ordered_json{{"type", "rclone"}, {"path", "up"}, {"cloud_config", {{"remote", "nosuchremote"}}}}},
        };
        home.write_profiles(profiles);
        CredentialStore::reset();
        master_key_path = (home.data_dir() / "master.key").string();
    }

    Sweep sweep(secrets);
    std::set<std::string> children;
    int step = 0;
    auto command = [&](const std::vector<std::string>& args) {
        return watched(home, args, dir.path() / fmt::format("command {}.log", ++step), sweep, children);
    };

    const ProcessResult all = command({"run", "--all"});
    EXPECT_EQ(all.code, 3) << all.out;  // the wrong logins and missing servers fail their profiles
    // The right secrets really reached their servers.
    EXPECT_EQ(read_whole(password_user_folder / "a.txt"), "some content") << all.out;
    EXPECT_EQ(read_whole(server.dir() / "by key" / "a.txt"), "some content") << all.out;
    EXPECT_EQ(s3.rclone({"cat", "peer:" + bucket + "/p/a.txt"}).out, "some content") << all.out;
    for (const char* name : {"by password", "wrong password", "by key"}) {
        command({"ssh-test", name});
    }
    command({"run", "--", "ssh wrong password"});
    const fs::path exports = dir.path() / "exports";
    fs::create_directories(exports);
    for (const auto& [file, extra] : std::vector<std::pair<std::string, std::string>>{
             {"profiles.json", ""}, {"profiles-no-ssh.json", "--no-ssh"}}) {
        std::vector<std::string> args{"export-profile", (exports / file).string()};
        if (!extra.empty()) {
            args.push_back(extra);
        }
        const ProcessResult r = command(args);
        EXPECT_EQ(r.code, 0) << r.out;
    }
    for (const char* file : {"log.txt", "log.csv", "log.json"}) {
        const ProcessResult r = command({"export-log", (exports / file).string()});
        EXPECT_EQ(r.code, 0) << r.out;
    }
    {
        test::ScopedEnv appdata("APPDATA", (home.root() / "appdata").string());
        CredentialStore::reset();
        const ConfigStore store(home.data_dir().string());
        export_config(store, (exports / "config.json").string(), false);
        export_config(store, (exports / "config-with-ssh.json").string(), true);
        CredentialStore::reset();
    }

    sweep.check_tree(home.root(), "the program's home");
    sweep.check_tree(exports, "the exports");
    for (const std::string& leak : sweep.found()) {
        ADD_FAILURE() << "leak: " << leak;
    }
    struct stat st {};
    ASSERT_EQ(::stat(master_key_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::cout << fmt::format("secrets sweep: child processes seen: {}\n", fmt::join(children, ", "));
}

}  // namespace
}  // namespace tw::reliability
