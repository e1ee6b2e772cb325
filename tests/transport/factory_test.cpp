/*
 * Checks that TransportFactory builds transports from SyncEndpoint values without contacting any
 * server. It covers labels, kinds and the remote flag, the messages for missing settings, the SSH
 * connection registry, how many transfers each kind carries at once, and the defaults and
 * validation of the settings parsers. Registered SSH connections persist between calls, so the
 * fixture resets the factory before and after each test.
 */
#include "transport/factory.h"
#include "transport/ssh/ssh_transport.h"

#include <gtest/gtest.h>

#include "utils/errors.h"

namespace tw {
namespace {

// Defaults to an empty config object and the path "/data", so each test passes only the settings
// it checks.
SyncEndpoint endpoint(EndpointType type, ordered_json config = ordered_json::object(), std::string path = "/data") {
    SyncEndpoint e;
    e.type = type;
    e.path = std::move(path);
    e.cloud_config = std::move(config);
    return e;
}

// Returns "(no error)" when create succeeds, so EXPECT_EQ shows the mismatch; any other exception
// type propagates and fails the test.
std::string create_error(const SyncEndpoint& e) {
    try {
        (void)TransportFactory::create(e, "Target-0");
    } catch (const InvalidArgumentError& err) {
        return err.what();
    }
    return "(no error)";
}

class FactoryTest : public ::testing::Test {
protected:
    // Resetting on both sides keeps connections registered by one test from reaching another.
    void SetUp() override { TransportFactory::reset(); }
    void TearDown() override { TransportFactory::reset(); }
};

TEST_F(FactoryTest, LocalEndpointsWorkAndAreLabelled) {
    auto unlabelled = TransportFactory::create(endpoint(EndpointType::LOCAL, {}, "/srv/photos"));
    // Without a label, a local transport is named "Local:" plus its path; a label that is given is
    // used as it is.
    EXPECT_EQ(unlabelled->label(), "Local:/srv/photos");
    EXPECT_EQ(unlabelled->kind(), EndpointType::LOCAL);
    EXPECT_FALSE(unlabelled->is_remote());
    EXPECT_EQ(TransportFactory::create(endpoint(EndpointType::LOCAL), "Source")->label(), "Source");
}

TEST_F(FactoryTest, MissingRequiredSettingsUseTheUserTexts) {
    struct Case {
        EndpointType type;
        ordered_json config;
        const char* message;
    };
    // A missing bucket and an empty bucket give the same message, and a url set to null counts as
    // missing. The messages are compared exactly.
    const Case cases[] = {
        {EndpointType::S3, ordered_json::object(), "S3 엔드포인트에 'bucket' 설정이 필요합니다."},
        {EndpointType::S3, {{"bucket", ""}}, "S3 엔드포인트에 'bucket' 설정이 필요합니다."},
        {EndpointType::RCLONE, {{"path", "x"}}, "Rclone 엔드포인트에 'remote' 설정이 필요합니다."},
        {EndpointType::WEBDAV, {{"url", nullptr}}, "WebDAV 엔드포인트에 'url' 설정이 필요합니다."},
        {EndpointType::FTP, {{"port", 21}}, "FTP 엔드포인트에 'host' 설정이 필요합니다."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(create_error(endpoint(c.type, c.config)), c.message) << c.config.dump();
    }
}

TEST_F(FactoryTest, SshEndpointNeedsARegisteredConnection) {
    SyncEndpoint ssh = endpoint(EndpointType::SSH);
    // With no connection_id, the message ends in the empty id.
    EXPECT_EQ(create_error(ssh), "SSH 연결을 찾을 수 없습니다: ");
    ssh.connection_id = "c0ffee";
    EXPECT_EQ(create_error(ssh), "SSH 연결을 찾을 수 없습니다: c0ffee");

    SSHConnection connection;
    connection.id = "c0ffee";
    connection.hostname = "first";
    TransportFactory::register_ssh_connections({connection});
    connection.hostname = "second";
    // Registering an id that already exists replaces the stored connection.
    TransportFactory::register_ssh_connection(connection);  // same id: replaced
    EXPECT_EQ(TransportFactory::get_ssh_connection("c0ffee")->hostname, "second");
    EXPECT_FALSE(TransportFactory::get_ssh_connection("other"));
    // Built unconnected from the registered connection, labelled after it,
    // whatever label the caller asked for.
    auto transport = TransportFactory::create(ssh, "Target-0");
    EXPECT_EQ(transport->kind(), EndpointType::SSH);
    EXPECT_TRUE(transport->is_remote());
    EXPECT_NE(transport->label(), "Target-0");
    // The transport must be an SSHTransport that holds the latest registered connection.
    const auto* built = dynamic_cast<const SSHTransport*>(transport.get());
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->connection().hostname, "second");
}

TEST_F(FactoryTest, EveryRemoteKindIsBuiltUnconnectedWithTheCallersLabel) {
    // Building never contacts a server: these hosts do not exist.
    const std::pair<SyncEndpoint, EndpointType> cases[] = {
        {endpoint(EndpointType::S3, {{"bucket", "b"}, {"endpoint_url", "http://127.0.0.1:9/"}}), EndpointType::S3},
        {endpoint(EndpointType::RCLONE, {{"remote", "r"}}), EndpointType::RCLONE},
        {endpoint(EndpointType::WEBDAV, {{"url", "http://127.0.0.1:9/dav"}}), EndpointType::WEBDAV},
        {endpoint(EndpointType::FTP, {{"host", "127.0.0.1"}, {"port", 9}}), EndpointType::FTP},
    };
    for (const auto& [e, kind] : cases) {
        auto transport = TransportFactory::create(e, "Target-3");
        EXPECT_EQ(transport->kind(), kind);
        EXPECT_TRUE(transport->is_remote());
        EXPECT_EQ(transport->label(), "Target-3");
        // Without a label, the transport is named after the endpoint's display_name().
        EXPECT_EQ(TransportFactory::create(e)->label(), e.display_name());
    }
}

TEST_F(FactoryTest, EachKindStatesHowManyTransfersItCarriesAtOnce) {
    // Local and S3 report 0, while FTP reports 1.
    EXPECT_EQ(TransportFactory::create(endpoint(EndpointType::LOCAL))->max_concurrent_transfers(), 0);
    EXPECT_EQ(TransportFactory::create(endpoint(EndpointType::S3, {{"bucket", "b"}}))->max_concurrent_transfers(), 0);
    EXPECT_EQ(TransportFactory::create(endpoint(EndpointType::FTP, {{"host", "127.0.0.1"}}))->max_concurrent_transfers(),
              1);

    SSHConnection connection;
    connection.id = "limits";
    SyncEndpoint ssh = endpoint(EndpointType::SSH);
    ssh.connection_id = connection.id;
    // Re-registering replaces the connection each time: a positive channel count passes through,
    // while 0 and -1 both give 0.
    for (const auto& [channels, expected] : {std::pair{2, 2}, {0, 0}, {-1, 0}}) {
        connection.max_sftp_channels = channels;
        TransportFactory::register_ssh_connection(connection);
        EXPECT_EQ(TransportFactory::create(ssh)->max_concurrent_transfers(), expected) << channels;
    }
}

TEST_F(FactoryTest, SettingsDefaults) {
    // An empty endpoint_url becomes unset, and a region that is absent defaults to
    // "ap-northeast-2".
    const S3Settings s3 = s3_settings(endpoint(EndpointType::S3, {{"bucket", "b"}, {"endpoint_url", ""}}));
    EXPECT_EQ(s3.region, "ap-northeast-2");
    EXPECT_EQ(s3.prefix, "");
    EXPECT_FALSE(s3.endpoint_url) << "empty text means no custom endpoint";
    EXPECT_FALSE(s3.secret_key);
    // A region that is present is kept, even empty.
    EXPECT_EQ(s3_settings(endpoint(EndpointType::S3, {{"bucket", "b"}, {"region", ""}})).region, "");

    // The rclone path is taken from the endpoint's path, not from its config.
    const RcloneSettings rc = rclone_settings(endpoint(EndpointType::RCLONE, {{"remote", "gd"}}, "/backup"));
    EXPECT_EQ(rc.path, "/backup");
    EXPECT_EQ(rc.rclone_exe, "rclone");

    const FtpSettings ftp = ftp_settings(endpoint(EndpointType::FTP, {{"host", "h"}}));
    EXPECT_EQ(ftp.port, 21);
    EXPECT_FALSE(ftp.tls);
    // A port given as numeric text is accepted, while tls must be a real boolean.
    EXPECT_EQ(ftp_settings(endpoint(EndpointType::FTP, {{"host", "h"}, {"port", "2121"}, {"tls", true}})).port, 2121);
}

TEST_F(FactoryTest, MalformedFtpPortOrTlsIsRejected) {
    // Rejected values are non-numeric text, a fraction, 0, a value above 65535 and an array.
    for (const ordered_json& port : {ordered_json("21a"), ordered_json(21.5), ordered_json(0), ordered_json(70000),
                                     ordered_json::array()}) {
        EXPECT_THROW((void)ftp_settings(endpoint(EndpointType::FTP, {{"host", "h"}, {"port", port}})),
                     InvalidArgumentError)
            << port.dump();
    }
    // The text "yes" is not taken as true.
    EXPECT_THROW((void)ftp_settings(endpoint(EndpointType::FTP, {{"host", "h"}, {"tls", "yes"}})),
                 InvalidArgumentError);
}

}  // namespace
}  // namespace tw
