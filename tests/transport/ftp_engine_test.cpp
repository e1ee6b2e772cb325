// Whole profile runs from a local folder to a real FTP server, built the way
// the program builds them: an FTP endpoint turned into a transport by the
// factory. The server runs on this machine, so the remote tree is checked with
// the standard library.
#include <map>
#include <set>

#include "engine_fixture.h"
#include "ftp_test_server.h"
#include "transport/factory.h"
#include "transport/ftp.h"

namespace tw::test {
namespace {

// A real FTP transport behind the fault-injecting wrapper; the holder base
// comes first so the wrapped transport exists before the wrapper sees it.
struct TransportHolder {
    std::unique_ptr<BaseTransport> inner;
};

class FaultyFtp : private TransportHolder, public FaultyTransport {
public:
    explicit FaultyFtp(std::unique_ptr<BaseTransport> transport)
        : TransportHolder{std::move(transport)}, FaultyTransport(*TransportHolder::inner) {}
};

SyncEndpoint ftp_endpoint(const FtpTestServer& server, bool tls, std::string path) {
    SyncEndpoint e;
    e.type = EndpointType::FTP;
    e.path = std::move(path);
    e.cloud_config = {{"host", "127.0.0.1"},
                      {"port", server.port()},
                      {"username", server.user()},
                      {"password", server.password()},
                      {"tls", tls}};
    return e;
}

struct ServerCase {
    const char* name;
    FtpServerSetup setup;
};

class FtpEngineTest : public EngineTest, public ::testing::WithParamInterface<ServerCase> {
protected:
    SyncProfile ftp_profile(SyncMode mode, const std::string& remote_path = "/대상 폴더") {
        SyncProfile p = profile(mode);
        p.targets[0] = ftp_endpoint(server, GetParam().setup.tls, remote_path);
        return p;
    }

    SyncResult run(const SyncProfile& p, SyncEngineOptions o) {
        SyncResult result = SyncEngine(p, nullptr, std::move(o)).run();
        EXPECT_EQ(result.total_errors(), 0) << (result.target_results.empty() ||
                                                        result.target_results[0].error_messages.empty()
                                                    ? std::string()
                                                    : result.target_results[0].error_messages.front());
        return result;
    }
    SyncResult run(const SyncProfile& p) { return run(p, options()); }

    TrustTestCa trust;
    FtpTestServer server{GetParam().setup};
    fs::path remote = server.root() / "대상 폴더";
};

INSTANTIATE_TEST_SUITE_P(Servers, FtpEngineTest,
                         ::testing::Values(ServerCase{"TlsMlsd", {.tls = true}},
                                           ServerCase{"PlainList", {.mlsd = false}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(FtpEngineTest, TheFactoryBuildsAnFtpTransportRootedAtTheServerRoot) {
    const SyncEndpoint e = ftp_endpoint(server, GetParam().setup.tls, "/대상 폴더");
    auto labelled = TransportFactory::create(e, "Target-0");
    EXPECT_EQ(labelled->label(), "Target-0");
    EXPECT_EQ(labelled->kind(), EndpointType::FTP);
    auto unlabelled = TransportFactory::create(e);
    EXPECT_EQ(unlabelled->label(), "FTP:127.0.0.1/대상 폴더");
    labelled->connect();
    labelled->write_file("/대상 폴더/x.txt", "x");
    EXPECT_EQ(read_text(remote / "x.txt"), "x");
}

TEST_P(FtpEngineTest, OneWayCopiesTheTreeThenOnlyWhatChanged) {
    write_text(src / "top.txt", "top");
    write_text(src / "empty.dat", "");
    write_text(src / "중첩/깊은 폴더/it's here.txt", "nested");
    write_text(src / "big.bin", std::string((3u << 20) + 5, 'b'));
    const SyncProfile p = ftp_profile(SyncMode::ONE_WAY);

    const SyncResult first = run(p);
    EXPECT_EQ(first.total_copied(), 4);
    EXPECT_EQ(first.target_results.at(0).status, "success");
    EXPECT_EQ(tree(remote), tree(src));

    EXPECT_EQ(run(p).total_copied(), 0) << "an unchanged tree copies nothing, whatever times the server keeps";

    write_text(src / "top.txt", "top, edited");
    fs::remove(src / "empty.dat");
    EXPECT_EQ(run(p).total_copied(), 1);
    EXPECT_EQ(read_text(remote / "top.txt"), "top, edited");
    EXPECT_TRUE(fs::exists(remote / "empty.dat")) << "one-way never deletes";
    // Neither the landing names nor the engine's temporary names stay behind.
    for (const auto& [name, content] : tree(remote)) {
        EXPECT_EQ(name.find("tmp"), std::string::npos) << name;
    }
}

TEST_P(FtpEngineTest, MirrorDeletesExtrasAndASecondRunTransfersNothing) {
    write_text(src / "keep.txt", "keep");
    write_text(src / "sub/changed.txt", "new content");
    write_text(remote / "sub/changed.txt", "old");
    write_text(remote / "extra.txt", "only on the server");
    write_text(remote / "gone/deep.txt", "only on the server");
    const SyncProfile p = ftp_profile(SyncMode::MIRROR);

    const SyncResult first = run(p);
    const TargetResult& r = first.target_results.at(0);
    EXPECT_EQ(r.files_copied, 2);
    EXPECT_EQ(r.files_deleted, 2);
    EXPECT_EQ(tree(remote), tree(src));

    const SyncResult second = run(p);
    EXPECT_EQ(second.total_copied(), 0);
    EXPECT_EQ(second.target_results.at(0).files_deleted, 0);
    EXPECT_EQ(second.total_bytes(), 0);
}

TEST_P(FtpEngineTest, TwoWayBringsServerChangesHomeAndSettles) {
    write_text(src / "from-local.txt", "local");
    write_text(remote / "from-server.txt", "server");
    write_text(remote / "폴더/안쪽.txt", "nested on the server");
    const SyncProfile p = ftp_profile(SyncMode::TWO_WAY);

    run(p);
    EXPECT_EQ(tree(src), tree(remote));
    EXPECT_EQ(read_text(src / "폴더/안쪽.txt"), "nested on the server");

    const SyncResult quiet = run(p);
    EXPECT_EQ(quiet.total_copied(), 0) << "upload times on the server are not changes";
    EXPECT_EQ(quiet.target_results.at(0).files_deleted, 0);

    write_text(remote / "from-server.txt", "server, edited on the server");
    fs::remove(src / "from-local.txt");
    run(p);
    EXPECT_EQ(read_text(src / "from-server.txt"), "server, edited on the server");
    EXPECT_FALSE(fs::exists(remote / "from-local.txt")) << "a local deletion reaches the server";
    EXPECT_EQ(tree(src), tree(remote));
}

// A server that refuses a delete must not be reported as having deleted.
TEST_P(FtpEngineTest, RefusedDeleteFailsTheActionWithTheServersReply) {
    ServerCase c = GetParam();
    c.setup.perm = "elrwfMT";  // no "d": DELE and RMD are refused
    FtpTestServer strict(c.setup);
    const fs::path strict_remote = strict.make_dir("대상 폴더");
    write_text(src / "keep.txt", "keep");
    write_text(src / "also.txt", "also");
    write_text(strict_remote / "keep.txt", "keep");
    write_text(strict_remote / "also.txt", "also");
    write_text(strict_remote / "extra.txt", "stays");
    SyncProfile p = profile(SyncMode::MIRROR);
    p.targets[0] = ftp_endpoint(strict, c.setup.tls, "/대상 폴더");

    const SyncResult result = SyncEngine(p, history(), options()).run();
    const TargetResult& r = result.target_results.at(0);
    EXPECT_EQ(r.files_deleted, 0);
    EXPECT_EQ(r.errors, 1);
    // Never a success; "failed" when nothing else was done (listings whose
    // times are coarse may also bring a time fix that was done: "partial").
    EXPECT_NE(r.status, "success");
    ASSERT_EQ(r.error_messages.size(), 1u);
    EXPECT_EQ(r.error_messages[0],
              "extra.txt: FTP 삭제 실패: /대상 폴더/extra.txt — DELE: 550 Not enough privileges.; RMD: 550 Not "
              "enough privileges.");
    EXPECT_EQ(read_text(strict_remote / "extra.txt"), "stays");
}

// Names in a server's listing are outside input: a two-way run rooted at a
// listing that names "..", "a/b.txt" or "/etc/passwd" brings home only what
// really lies in the folder.
TEST_P(FtpEngineTest, TwoWayWritesNothingOutsideTheSourceForHostileNames) {
    ServerCase c = GetParam();
    c.setup.hostile_names = true;
    FtpTestServer hostile(c.setup);
    write_text(hostile.root() / "honest.txt", "fine");
    SyncProfile p = profile(SyncMode::TWO_WAY);
    p.targets[0] = ftp_endpoint(hostile, c.setup.tls, "/");

    const SyncResult result = SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(result.total_errors(), 0);
    EXPECT_EQ(tree(src), (std::map<std::string, std::string>{{"honest.txt", "fine"}}));
    std::set<std::string> beside_source;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        beside_source.insert(entry.path().filename().string());
    }
    EXPECT_EQ(beside_source.count("escape.txt"), 0u);
    EXPECT_EQ(beside_source.count("b.txt"), 0u);
}

// When the server drops the control connection mid-run, the files before the
// drop are in place and every later action fails with an error that says so,
// rather than quietly reconnecting.
TEST_P(FtpEngineTest, DroppedControlConnectionFailsTheRemainingActionsClearly) {
    for (int i = 0; i < 5; ++i) {
        write_text(src / ("f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
    }
    const SyncProfile p = ftp_profile(SyncMode::ONE_WAY);
    SyncEngineOptions o = options();
    int uploads = 0;
    o.make_transport = [&](const SyncEndpoint& e, const std::string& label) -> std::unique_ptr<BaseTransport> {
        if (e.type != EndpointType::FTP) {
            return std::make_unique<LocalTransport>(label);
        }
        auto target = std::make_unique<FaultyFtp>(TransportFactory::create(e, label));
        target->before = [&](std::string_view op, const std::string& path) {
            if (op == "open_binary" && path.find(".tarnwick.tmp") != std::string::npos && ++uploads == 3) {
                server.drop_sessions();
            }
        };
        return target;
    };

    const SyncResult result = SyncEngine(p, nullptr, o).run();
    const TargetResult& r = result.target_results.at(0);
    EXPECT_EQ(r.files_copied, 2);
    EXPECT_EQ(r.errors, 3);
    EXPECT_EQ(r.status, "partial");
    for (const std::string& message : r.error_messages) {
        EXPECT_NE(message.find("FTP 제어 연결이 끊어졌습니다 (127.0.0.1:"), std::string::npos) << message;
    }
    EXPECT_EQ(tree(remote).size(), 2u);
}

// What a run asked of the server, by command word ("STOR", "SIZE", ...).
std::map<std::string, std::vector<std::string>> by_verb(const std::vector<std::string>& commands) {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& line : commands) {
        const auto space = line.find(' ');
        out[line.substr(0, space)].push_back(space == std::string::npos ? "" : line.substr(space + 1));
    }
    return out;
}

std::size_t count_of(const std::map<std::string, std::vector<std::string>>& verbs, const std::string& verb) {
    const auto it = verbs.find(verb);
    return it == verbs.end() ? 0 : it->second.size();
}

class FtpCommandCountTest : public EngineTest {
protected:
    FtpTestServer server{{.kind = FtpServerSetup::Kind::Vsftpd}};
    fs::path remote = server.root() / "대상 폴더";
};

// A file new to a folder the run made costs its transfer (EPSV, STOR) and the
// rename from its temporary name, nothing more: what the connection already
// knows (the folders it made or listed and what is in them, the transfer
// mode, the size it just sent) is not asked again for every file. vsftpd
// logs every command it receives.
TEST_F(FtpCommandCountTest, EachFileCostsItsTransferAndOneRename) {
    constexpr std::size_t FILES = 30;
    for (std::size_t i = 0; i < FILES; ++i) {
        write_text(src / (i % 2 == 0 ? "a/b" : "c") / ("f" + std::to_string(i) + ".txt"),
                   "content " + std::to_string(i));
    }
    SyncProfile p = profile(SyncMode::ONE_WAY);
    p.targets[0] = ftp_endpoint(server, false, "/대상 폴더");

    const SyncResult first = SyncEngine(p, nullptr, options()).run();
    ASSERT_EQ(first.total_errors(), 0);
    EXPECT_EQ(first.total_copied(), static_cast<int>(FILES));
    EXPECT_EQ(tree(remote), tree(src));
    const std::vector<std::string> log = server.commands();
    const auto verbs = by_verb(log);
    EXPECT_EQ(count_of(verbs, "STOR"), FILES);
    for (const std::string& stored : verbs.at("STOR")) {
        EXPECT_TRUE(stored.ends_with(".tarnwick.tmp")) << "a second landing name: " << stored;
    }
    EXPECT_EQ(count_of(verbs, "RNFR"), FILES);
    EXPECT_EQ(count_of(verbs, "RNTO"), FILES);
    EXPECT_EQ(count_of(verbs, "EPSV") + count_of(verbs, "PASV"), FILES);
    // Login, the look at the target folder and one MKD per folder: a fixed
    // cost, however many files there are.
    EXPECT_LE(log.size(), 4 * FILES + 16) << "per file: " << static_cast<double>(log.size()) / FILES;
    EXPECT_LE(count_of(verbs, "SIZE"), 2u) << "an existence check per file";
    EXPECT_LE(count_of(verbs, "MKD"), 4u) << "each folder made once";
    for (const char* once : {"CWD", "PWD", "TYPE"}) {
        EXPECT_LE(count_of(verbs, once), 3u) << once << " repeated per file";
    }
    EXPECT_EQ(count_of(verbs, "MDTM") + count_of(verbs, "MLST") + count_of(verbs, "DELE"), 0u);
    const std::size_t before = log.size();

    // Replacing files: the old one goes, the new one is renamed into place.
    write_text(src / "a/b/f0.txt", "edited");
    write_text(src / "c/f1.txt", "edited too");
    const SyncResult second = SyncEngine(p, nullptr, options()).run();
    ASSERT_EQ(second.total_errors(), 0);
    EXPECT_EQ(second.total_copied(), 2);
    EXPECT_EQ(tree(remote), tree(src));
    const std::vector<std::string> all = server.commands();
    const auto update = by_verb(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()));
    EXPECT_EQ(count_of(update, "STOR"), 2u);
    EXPECT_EQ(count_of(update, "RNFR"), 2u);
    EXPECT_EQ(count_of(update, "MKD"), 0u) << "the folders were listed";
}

// Small files travel in batches; on a server that will not rename onto an
// existing file, a changed file fails its batch and the single copy, which
// deletes the old file first, puts it in place: the run ends without errors.
TEST_F(EngineTest, FtpUpdatesReachAServerThatWillNotRenameOntoAFile) {
    TrustTestCa trust;
    FtpTestServer server({.tls = true, .rename_over_existing = false});
    for (int i = 0; i < 6; ++i) {
        write_text(src / "d" / ("f" + std::to_string(i) + ".txt"), "first " + std::to_string(i));
    }
    SyncProfile p = profile(SyncMode::ONE_WAY);
    p.targets[0] = ftp_endpoint(server, true, "/up");
    ASSERT_EQ(SyncEngine(p, nullptr, options()).run().total_errors(), 0);
    write_text(src / "d/f2.txt", "second, longer");
    write_text(src / "d/f4.txt", "second");
    const SyncResult second = SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(second.total_errors(), 0);
    EXPECT_EQ(second.total_copied(), 2);
    EXPECT_EQ(tree(server.root() / "up"), tree(src));
}

}  // namespace
}  // namespace tw::test
