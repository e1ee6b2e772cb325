// The records' dictionary forms, their derived properties and the typed
// reading of JSON fields.
#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "models/datetime.h"
#include "models/json_fields.h"
#include "models/ssh_connection.h"
#include "models/sync_action.h"
#include "models/sync_endpoint.h"
#include "models/sync_profile.h"
#include "models/uuid.h"
#include "temp_dir.h"
#include "credentials/credential_store.h"
#include "utils/json_io.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Runs `read`, which must throw InvalidArgumentError whose text contains `fragment`.
template <typename Read>
void expect_rejected(Read read, const std::string& fragment, const std::string& label) {
    // The fragment is a substring match, so callers may fix only part of a message. Only
    // InvalidArgumentError is caught here; any other exception leaves the helper, and gtest then
    // fails the test.
    try {
        read();
        ADD_FAILURE() << label << ": read succeeded, expected an error containing \"" << fragment << "\"";
    } catch (const InvalidArgumentError& e) {
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos)
            << label << ": message \"" << e.what() << "\" lacks \"" << fragment << "\"";
    }
}

// ---------------------------------------------------------------- date-times

TEST(DateTime, LocalIsoRoundTripsWithMicrosecondsOnlyWhenPresent) {
    // Formatting writes six fractional digits only when the microseconds are nonzero, so each of
    // these texts must read and write back unchanged.
    const char* texts[] = {
        "2024-01-15T10:20:30",
        "2024-01-15T10:20:30.000001",
        "2024-07-01T00:00:00.123456",
        "1999-12-31T23:59:59.999999",
        "2038-01-19T03:14:08",
    };
    for (const char* text : texts) {
        EXPECT_EQ(format_local_iso(parse_local_iso(text)), text);
    }
    const DateTime whole = parse_local_iso("2024-01-15T10:20:30");
    // A fraction shorter than six digits is scaled, so .5 is 500000 µs. A space may stand for T,
    // and missing seconds or a missing time default to zero, so the date-only pair differs by
    // exactly 24 h.
    EXPECT_EQ(parse_local_iso("2024-01-15T10:20:30.5") - whole, 500000us);
    EXPECT_EQ(parse_local_iso("2024-01-15T10:20:30.000007") - whole, 7us);
    EXPECT_EQ(parse_local_iso("2024-01-15 10:20:30"), whole);
    EXPECT_EQ(parse_local_iso("2024-01-15T10:20"), whole - 30s);
    EXPECT_EQ(parse_local_iso("2024-01-16") - parse_local_iso("2024-01-15"), 24h);
    EXPECT_EQ(format_local_iso(whole + 1s), "2024-01-15T10:20:31");

    // The current time normally carries microseconds, so this round trip shows that the text form
    // keeps all of them.
    const DateTime t = now();
    EXPECT_EQ(parse_local_iso(format_local_iso(t)), t) << "microsecond precision survives the text form";
}

TEST(DateTime, MalformedTextIsRejected) {
    // Each text breaks one rule: it is empty or not a date, the month or day is out of range, the
    // hour is 24, the minute is 60, the fraction is empty or has seven digits, there is a zone
    // suffix, an unpadded month, a wrong separator or trailing space.
    const char* texts[] = {
        "",
        "yesterday",
        "2024-13-01T00:00:00",
        "2024-02-30T00:00:00",
        "2024-01-15T24:00:00",
        "2024-01-15T10:60:00",
        "2024-01-15T10:20:30.",
        "2024-01-15T10:20:30.1234567",
        "2024-01-15T10:20:30Z",
        "2024-1-15T10:20:30",
        "2024-01-15X10:20:30",
        "2024-01-15T10:20:30 ",
    };
    for (const char* text : texts) {
        // The fixed prefix and the whole input in quotes must both appear in the message.
        expect_rejected([&] { parse_local_iso(text); }, "Invalid isoformat string: '" + std::string(text) + "'",
                        text);
    }
}

TEST(Uuid, RandomVersionFourInCanonicalForm) {
    // Lower-case hex digits, version nibble 4, and a variant digit of 8, 9, a or b.
    const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_uuid();
        EXPECT_TRUE(std::regex_match(id, canonical)) << id;
        seen.insert(id);
    }
    // A thousand ids drawn in a row must hold no repeat.
    EXPECT_EQ(seen.size(), 1000u);
}

// ---------------------------------------------------------------- dictionary forms

TEST(SSHConnection, DictionaryFormInFieldOrderRoundTrips) {
    // Optional fields left unset are written as null. The password is written exactly as held,
    // with no encryption at this level.
    SSHConnection c;
    c.id = "0b5e3a1c-6f52-4d3e-9a7b-2c1d0e9f8a76";
    c.name = "사무실 서버";
    c.hostname = "nas.example.org";
    c.port = 2222;
    c.username = "백업";
    c.auth_method = AuthMethod::PASSWORD;
    c.password = "gAAAAABtoken==";
    c.keepalive_interval = 0;
    c.max_sftp_channels = 8;
    c.created_at = parse_local_iso("2024-03-01T09:15:00.250000");

    EXPECT_EQ(dump_json(c.to_dict()), R"({
  "id": "0b5e3a1c-6f52-4d3e-9a7b-2c1d0e9f8a76",
  "name": "사무실 서버",
  "hostname": "nas.example.org",
  "port": 2222,
  "username": "백업",
  "auth_method": "password",
  "private_key_path": null,
  "key_passphrase": null,
  "password": "gAAAAABtoken==",
  "keepalive_interval": 0,
  "auto_reconnect": true,
  "verify_host_key": true,
  "connection_timeout": 30,
  "max_sftp_channels": 8,
  "bandwidth_limit": 0,
  "last_connected": null,
  "created_at": "2024-03-01T09:15:00.250000"
})");
    // display_name joins username, hostname and port as user@host:port.
    const SSHConnection back = SSHConnection::from_dict(parse_json(dump_json(c.to_dict())));
    EXPECT_EQ(back, c);
    EXPECT_EQ(back.password, "gAAAAABtoken==") << "the secret is stored exactly as held";
    EXPECT_EQ(back.display_name(), "백업@nas.example.org:2222");
}

TEST(SSHConnection, DefaultsForMissingKeys) {
    const auto before = now();
    // An empty object gives the defaults. Each read draws a new 36-character id and stamps
    // created_at with the current time, and the display name keeps its separators even with empty
    // parts.
    const SSHConnection c = SSHConnection::from_dict(ordered_json::object());
    EXPECT_EQ(c.id.size(), 36u);
    EXPECT_EQ(c.port, 22);
    EXPECT_EQ(c.auth_method, AuthMethod::KEY);
    EXPECT_EQ(c.keepalive_interval, 60);
    EXPECT_TRUE(c.auto_reconnect);
    EXPECT_TRUE(c.verify_host_key);
    EXPECT_EQ(c.connection_timeout, 30);
    EXPECT_EQ(c.max_sftp_channels, 4);
    EXPECT_FALSE(c.password.has_value());
    EXPECT_FALSE(c.last_connected.has_value());
    EXPECT_GE(c.created_at, before);
    EXPECT_NE(SSHConnection::from_dict(ordered_json::object()).id, c.id);
    EXPECT_EQ(c.display_name(), "@:22");
}

// Sets fields to non-default values, so the round trip proves each one is written and read. The
// profile has exactly two targets, the second disabled, and the pointer tables below rely on this
// when they address /targets/1.
SyncProfile sample_profile() {
    SyncProfile p;
    p.id = "5d1c9a0e-3b7f-4c2a-8e6d-1f0a9b8c7d6e";
    p.name = "사진 백업";
    p.source.path = "/home/사용자/사진";
    SyncEndpoint nas;
    nas.type = EndpointType::SSH;
    nas.path = "/volume1/photos";
    nas.connection_id = "0b5e3a1c-6f52-4d3e-9a7b-2c1d0e9f8a76";
    SyncEndpoint bucket;
    bucket.type = EndpointType::S3;
    bucket.cloud_config = {{"bucket", "photos"}, {"prefix", "daily/"}, {"region", "ap-northeast-2"}};
    bucket.enabled = false;
    p.targets = {nas, bucket};
    p.sync_mode = SyncMode::MIRROR;
    p.conflict_policy = ConflictPolicy::KEEP_BOTH;
    p.delete_policy = "hard_delete";
    p.filter_rules.exclude_extensions = {".tmp"};
    p.filter_rules.regex_patterns = {"~$"};
    p.schedule.type = ScheduleType::FIXED_TIME;
    p.schedule.fixed_times = {"09:00", "21:30"};
    p.bandwidth_limit = 5;
    p.last_sync_time = parse_local_iso("2024-05-02T23:00:01.000500");
    p.created_at = parse_local_iso("2024-01-10T08:00:00");
    return p;
}

TEST(SyncProfile, DictionaryFormInFieldOrderRoundTrips) {
    const SyncProfile p = sample_profile();
    // Endpoints and nested records are written in full even when empty. last_sync_time keeps its
    // 500 µs as ".000500", and created_at, which has no fraction, prints none.
    EXPECT_EQ(dump_json(p.to_dict()), R"({
  "id": "5d1c9a0e-3b7f-4c2a-8e6d-1f0a9b8c7d6e",
  "name": "사진 백업",
  "source": {
    "type": "local",
    "path": "/home/사용자/사진",
    "connection_id": null,
    "cloud_config": {},
    "enabled": true
  },
  "targets": [
    {
      "type": "ssh",
      "path": "/volume1/photos",
      "connection_id": "0b5e3a1c-6f52-4d3e-9a7b-2c1d0e9f8a76",
      "cloud_config": {},
      "enabled": true
    },
    {
      "type": "s3",
      "path": "",
      "connection_id": null,
      "cloud_config": {
        "bucket": "photos",
        "prefix": "daily/",
        "region": "ap-northeast-2"
      },
      "enabled": false
    }
  ],
  "sync_mode": "mirror",
  "conflict_policy": "keep_both",
  "delete_policy": "hard_delete",
  "compare_mode": "quick",
  "versioning_enabled": true,
  "filter_rules": {
    "include_extensions": [],
    "exclude_extensions": [
      ".tmp"
    ],
    "exclude_folders": [],
    "min_size": 0,
    "max_size": 0,
    "max_age_days": 0,
    "regex_patterns": [
      "~$"
    ],
    "exclude_hidden": true,
    "follow_symlinks": false
  },
  "schedule": {
    "type": "fixed_time",
    "interval_minutes": 30,
    "fixed_times": [
      "09:00",
      "21:30"
    ],
    "auto_start": false,
    "pause_on_battery": false,
    "check_network": true,
    "use_os_scheduler": false
  },
  "is_active": true,
  "use_checksum": false,
  "preserve_timestamps": true,
  "delete_to_trash": true,
  "max_delete_ratio": 0.3,
  "allow_bulk_delete": false,
  "concurrent_transfers": 4,
  "bandwidth_limit": 5,
  "last_sync_time": "2024-05-02T23:00:01.000500",
  "created_at": "2024-01-10T08:00:00"
})");
    const SyncProfile back = SyncProfile::from_dict(parse_json(dump_json(p.to_dict())));
    // Both the records and their written texts must match.
    EXPECT_EQ(back, p);
    EXPECT_EQ(dump_json(back.to_dict()), dump_json(p.to_dict()));
}

TEST(SyncProfile, ProfileWithOnlyNameTakesTheDefaults) {
    const auto before = now();
    // Only name is given, so every other field takes its default, and created_at must fall between
    // the two clock readings.
    const SyncProfile p = SyncProfile::from_dict(parse_json(R"({"name": "문서"})"));
    const auto after = now();
    EXPECT_EQ(p.name, "문서");
    EXPECT_EQ(p.id.size(), 36u);
    EXPECT_NE(SyncProfile::from_dict(parse_json(R"({"name": "문서"})")).id, p.id) << "each read gets a fresh id";
    EXPECT_EQ(p.sync_mode, SyncMode::ONE_WAY);
    EXPECT_EQ(p.conflict_policy, ConflictPolicy::NEWER);
    EXPECT_EQ(p.source, SyncEndpoint{});
    EXPECT_EQ(p.source.type, EndpointType::LOCAL);
    EXPECT_EQ(p.source.path, "");
    EXPECT_TRUE(p.targets.empty());
    EXPECT_EQ(p.delete_policy, "move_to_trash");
    EXPECT_EQ(p.compare_mode, "quick");
    EXPECT_EQ(p.filter_rules, FilterRules{});
    EXPECT_TRUE(p.filter_rules.exclude_hidden);
    EXPECT_EQ(p.schedule, ScheduleConfig{});
    EXPECT_EQ(p.schedule.type, ScheduleType::MANUAL);
    EXPECT_DOUBLE_EQ(p.max_delete_ratio, 0.3);
    EXPECT_FALSE(p.last_sync_time.has_value());
    EXPECT_GE(p.created_at, before);
    EXPECT_LE(p.created_at, after);
}

TEST(SyncProfile, NullAndEmptyValuesThatReadAsDefaults) {
    const auto before = now();
    // An empty id or created_at counts as absent and is replaced by a new id and the current time.
    // A null cloud_config reads as an empty object, empty nested objects give the default schedule
    // and rules, and a null or empty last_sync_time means never synced.
    const SyncProfile p = SyncProfile::from_dict(parse_json(R"({
        "id": "", "created_at": "", "last_sync_time": null,
        "source": {"connection_id": null, "cloud_config": null},
        "schedule": {}, "filter_rules": {}
    })"));
    EXPECT_EQ(p.id.size(), 36u) << "an empty id is no identity";
    EXPECT_GE(p.created_at, before);
    EXPECT_FALSE(p.last_sync_time.has_value());
    EXPECT_EQ(p.source.cloud_config, ordered_json::object());
    EXPECT_EQ(p.schedule, ScheduleConfig{});
    EXPECT_EQ(p.filter_rules, FilterRules{});
    EXPECT_EQ(SyncProfile::from_dict(parse_json(R"({"last_sync_time": ""})")).last_sync_time, std::nullopt);
}

TEST(SyncProfile, UnknownKeysAreIgnoredAndNotWrittenBack) {
    // Extra keys at every level, including inside a target and the nested records, are read past
    // and must not appear in the text written back.
    const ordered_json d = parse_json(R"({
        "name": "p", "legacy_flag": true,
        "source": {"path": "/src", "colour": "blue"},
        "targets": [{"path": "/dst", "extra": [1, 2]}],
        "filter_rules": {"exclude_folders": ["tmp"], "case_fold": true},
        "schedule": {"type": "interval", "interval_minutes": 15, "jitter": 3}
    })");
    const SyncProfile p = SyncProfile::from_dict(d);
    EXPECT_EQ(p.source.path, "/src");
    EXPECT_EQ(p.targets.at(0).path, "/dst");
    EXPECT_EQ(p.filter_rules.exclude_folders, std::vector<std::string>{"tmp"});
    EXPECT_EQ(p.schedule.interval_minutes, 15);
    const std::string text = dump_json(p.to_dict());
    for (const char* key : {"legacy_flag", "colour", "extra", "case_fold", "jitter"}) {
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    }
}

TEST(SyncProfile, IntegralNumbersMayBeWrittenAsFloats) {
    // Integer fields accept a JSON float with no fractional part, and the ratio accepts a JSON
    // integer.
    const SyncProfile p = SyncProfile::from_dict(parse_json(
        R"({"bandwidth_limit": 10.0, "max_delete_ratio": 1, "filter_rules": {"max_size": 1048576.0}})"));
    EXPECT_EQ(p.bandwidth_limit, 10);
    EXPECT_DOUBLE_EQ(p.max_delete_ratio, 1.0);
    EXPECT_EQ(p.filter_rules.max_size, 1048576);
    EXPECT_EQ(SSHConnection::from_dict(parse_json(R"({"port": 2222.0})")).port, 2222);
}

// Field, bad value, message fragment: every wrong type fails naming the field by
// its full path, never as a crash or a silent zero.
TEST(RecordReading, WrongJsonTypesNameTheField) {
    // Each row replaces one value of the sample profile and expects a message that gives the
    // field's dotted path with array indexes, the type wanted and the JSON type found. Fractional
    // numbers are named apart from whole ones. For values too large for the field, only part of
    // the message is fixed.
    const struct {
        const char* pointer;
        const char* bad_json;
        const char* fragment;
    } cases[] = {
        {"/name", "null", "SyncProfile.name: expected string, got null"},
        {"/name", "7", "SyncProfile.name: expected string, got number"},
        {"/id", "42", "SyncProfile.id: expected string, got number"},
        {"/is_active", "\"true\"", "SyncProfile.is_active: expected boolean, got string"},
        {"/is_active", "1", "SyncProfile.is_active: expected boolean, got number"},
        {"/bandwidth_limit", "\"5\"", "SyncProfile.bandwidth_limit: expected integer, got string"},
        {"/bandwidth_limit", "2.5", "SyncProfile.bandwidth_limit: expected integer, got fractional number"},
        {"/bandwidth_limit", "true", "SyncProfile.bandwidth_limit: expected integer, got boolean"},
        {"/concurrent_transfers", "1e12", "SyncProfile.concurrent_transfers: integer"},
        {"/concurrent_transfers", "99999999999", "out of range"},
        {"/max_delete_ratio", "\"0.3\"", "SyncProfile.max_delete_ratio: expected number, got string"},
        {"/delete_policy", "null", "SyncProfile.delete_policy: expected string, got null"},
        {"/created_at", "\"yesterday\"", "SyncProfile.created_at: Invalid isoformat string: 'yesterday'"},
        {"/last_sync_time", "12", "SyncProfile.last_sync_time: expected string, got number"},
        {"/sync_mode", "1", "SyncProfile.sync_mode: expected string, got number"},
        {"/source", "\"/home\"", "SyncProfile.source: expected object, got string"},
        {"/source/enabled", "\"no\"", "SyncProfile.source.enabled: expected boolean, got string"},
        {"/targets", "{}", "SyncProfile.targets: expected array, got object"},
        {"/targets/0", "\"/backup\"", "SyncProfile.targets[0]: expected object, got string"},
        {"/targets/1/cloud_config", "[]", "SyncProfile.targets[1].cloud_config: expected object, got array"},
        {"/targets/1/connection_id", "{}", "SyncProfile.targets[1].connection_id: expected string, got object"},
        {"/filter_rules", "null", "SyncProfile.filter_rules: expected object, got null"},
        {"/filter_rules/include_extensions", "\".jpg\"",
         "SyncProfile.filter_rules.include_extensions: expected array, got string"},
        {"/filter_rules/exclude_folders", "[\"ok\", 3]",
         "SyncProfile.filter_rules.exclude_folders[1]: expected string, got number"},
        {"/filter_rules/min_size", "-0.5", "SyncProfile.filter_rules.min_size: expected integer, got fractional"},
        {"/filter_rules/exclude_hidden", "null", "SyncProfile.filter_rules.exclude_hidden: expected boolean, got null"},
        {"/schedule", "[]", "SyncProfile.schedule: expected object, got array"},
        {"/schedule/fixed_times", "[\"09:00\", null]", "SyncProfile.schedule.fixed_times[1]: expected string, got null"},
        {"/schedule/interval_minutes", "\"30\"", "SyncProfile.schedule.interval_minutes: expected integer, got string"},
    };
    for (const auto& c : cases) {
        ordered_json d = sample_profile().to_dict();
        // The JSON pointer reaches nested and indexed values, and the assignment replaces a valid
        // value in place. Every other field stays valid, so the error can only come from this one.
        d[ordered_json::json_pointer(c.pointer)] = parse_json(c.bad_json);
        expect_rejected([&] { SyncProfile::from_dict(d); }, c.fragment, std::string(c.pointer) + " = " + c.bad_json);
    }

    // When the whole input has the wrong type, the message starts with the record's own name.
    expect_rejected([] { SyncProfile::from_dict(ordered_json::array()); }, "SyncProfile: expected object, got array",
                    "profile as array");
    expect_rejected([] { SSHConnection::from_dict(parse_json(R"({"port": "22"})")); },
                    "SSHConnection.port: expected integer, got string", "port as text");
    expect_rejected([] { SSHConnection::from_dict(parse_json(R"({"verify_host_key": "yes"})")); },
                    "SSHConnection.verify_host_key: expected boolean, got string", "flag as text");
    expect_rejected([] { SyncEndpoint::from_dict(parse_json("null")); }, "SyncEndpoint: expected object, got null",
                    "endpoint as null");
}

TEST(RecordReading, EnumerationTextsOutsideTheirSetAreErrors) {
    // The message names the field, quotes the text and lists what would have been accepted.
    constexpr const char* SYNC_MODES = "(valid: one_way, two_way, mirror, update, backup)";
    constexpr const char* ENDPOINT_TYPES = "(valid: local, ssh, s3, rclone, webdav, ftp)";
    constexpr const char* DELETE_POLICIES = "(valid: never_delete, move_to_trash, hard_delete)";
    const struct {
        const char* pointer;
        const char* bad_text;
        const char* field;
        const char* valid;
    } cases[] = {
        {"/sync_mode", "two-way", "SyncProfile.sync_mode", SYNC_MODES},
        {"/sync_mode", "ONE_WAY", "SyncProfile.sync_mode", SYNC_MODES},
        {"/sync_mode", "", "SyncProfile.sync_mode", SYNC_MODES},
        {"/conflict_policy", "newest", "SyncProfile.conflict_policy", "(valid: newer, source, target, keep_both, ask)"},
        {"/source/type", "sftp", "SyncProfile.source.type", ENDPOINT_TYPES},
        {"/targets/1/type", "gdrive", "SyncProfile.targets[1].type", ENDPOINT_TYPES},
        {"/schedule/type", "hourly", "SyncProfile.schedule.type", "(valid: interval, fixed_time, realtime, manual)"},
        {"/sync_mode", "say \"hi\"", "SyncProfile.sync_mode", SYNC_MODES},
        // Kept as text in the profile, but a misspelt policy must not decide
        // how files are deleted.
        {"/delete_policy", "never-delete", "SyncProfile.delete_policy", DELETE_POLICIES},
        {"/delete_policy", "HARD_DELETE", "SyncProfile.delete_policy", DELETE_POLICIES},
        {"/delete_policy", "", "SyncProfile.delete_policy", DELETE_POLICIES},
    };
    for (const auto& c : cases) {
        ordered_json d = sample_profile().to_dict();
        d[ordered_json::json_pointer(c.pointer)] = c.bad_text;
        // The bad text is quoted in JSON form, so embedded quotes appear escaped in the expected
        // message.
        const std::string quoted = dump_json(ordered_json(c.bad_text));
        expect_rejected([&] { SyncProfile::from_dict(d); },
                        std::string(c.field) + ": unknown value " + quoted + " " + c.valid, c.pointer);
    }
    // auth_method has its own accepted set: key, password, agent.
    expect_rejected([] { SSHConnection::from_dict(parse_json(R"({"auth_method": "publickey"})")); },
                    "SSHConnection.auth_method: unknown value \"publickey\" (valid: key, password, agent)",
                    "auth_method");

    // Every known delete policy reads as itself; compare_mode, which nothing
    // acts on, stays free text.
    for (const std::string_view policy : EnumTexts<DeletePolicy>::values) {
        // Loops over every accepted delete policy text. Setting compare_mode to an unlisted word
        // must still read, unchanged.
        ordered_json d = sample_profile().to_dict();
        d["delete_policy"] = policy;
        d["compare_mode"] = "paranoid";
        const SyncProfile p = SyncProfile::from_dict(d);
        // The policy is stored as its text, not as an enumeration value.
        EXPECT_EQ(p.delete_policy, policy);
        EXPECT_EQ(p.compare_mode, "paranoid");
    }
}

// The share of files a run may delete before it warns: a ratio, so a value
// meant as a percentage (30) must not silently switch the check off.
TEST(RecordReading, DeleteRatioOutsideZeroToOneIsRefusedWithTheRange) {
    // Both ends of the range, 0 and 1, are accepted along with the default 0.3.
    for (const double ratio : {0.0, 0.3, 1.0}) {
        ordered_json d = sample_profile().to_dict();
        d["max_delete_ratio"] = ratio;
        EXPECT_DOUBLE_EQ(SyncProfile::from_dict(d).max_delete_ratio, ratio);
    }
    const struct {
        const char* bad_json;
        const char* message;
    } cases[] = {
        {"30", "SyncProfile.max_delete_ratio: 30 out of range (valid: 0 to 1)"},
        {"1.5", "SyncProfile.max_delete_ratio: 1.5 out of range (valid: 0 to 1)"},
        {"-0.1", "SyncProfile.max_delete_ratio: -0.1 out of range (valid: 0 to 1)"},
    };
    // Here the whole message is compared, so each number must print as given: 30, 1.5, -0.1.
    for (const auto& c : cases) {
        ordered_json d = sample_profile().to_dict();
        d["max_delete_ratio"] = parse_json(c.bad_json);
        try {
            SyncProfile::from_dict(d);
            ADD_FAILURE() << c.bad_json << ": read succeeded";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// ---------------------------------------------------------------- endpoints

TEST(SyncEndpoint, DisplayNameAndRemoteness) {
    // Local endpoints show their bare path and are the only kind not remote. The other types
    // prefix a label and print "?" for missing configuration. EndpointType::S3 shows bucket and
    // prefix with trailing slashes removed, RCLONE shows remote and path joined by a colon, WEBDAV
    // its URL, and FTP its host followed by the endpoint path.
    const struct {
        EndpointType type;
        const char* path;
        const char* config_json;
        const char* expected;
        bool remote;
    } cases[] = {
        {EndpointType::LOCAL, "/home/user/문서", "{}", "/home/user/문서", false},
        {EndpointType::SSH, "/srv/backup", "{}", "SSH:/srv/backup", true},
        {EndpointType::S3, "", R"({"bucket": "b", "prefix": "x/"})", "S3:b/x", true},
        {EndpointType::S3, "", R"({"bucket": "b", "prefix": "x//"})", "S3:b/x", true},
        {EndpointType::S3, "", R"({"bucket": "b"})", "S3:b", true},
        {EndpointType::S3, "", "{}", "S3:?", true},
        {EndpointType::RCLONE, "", R"({"remote": "gdrive", "path": "backup/pc"})", "Rclone:gdrive:backup/pc", true},
        {EndpointType::RCLONE, "", "{}", "Rclone:?:", true},
        {EndpointType::WEBDAV, "", R"({"url": "https://dav.example.org/remote.php"})",
         "WebDAV:https://dav.example.org/remote.php", true},
        {EndpointType::WEBDAV, "", "{}", "WebDAV:?", true},
        {EndpointType::FTP, "/pub", R"({"host": "ftp.example.org", "port": 21})", "FTP:ftp.example.org/pub", true},
        {EndpointType::FTP, "/pub", "{}", "FTP:?/pub", true},
    };
    for (const auto& c : cases) {
        SyncEndpoint e;
        e.type = c.type;
        e.path = c.path;
        e.cloud_config = parse_json(c.config_json);
        EXPECT_EQ(e.display_name(), c.expected);
        // Remoteness follows the type alone, whatever the configuration holds.
        EXPECT_EQ(e.is_remote(), c.remote) << c.expected;
    }
}

// Points the credential store at its own data folder for one test.
class EndpointSecrets : public ::testing::Test {
protected:
    // The credential store takes its data folder from APPDATA. The variable is pointed at a fresh
    // temporary folder, and the store is reset to drop any earlier state.
    void SetUp() override {
        const char* old = std::getenv("APPDATA");
        saved_appdata_ = old != nullptr ? old : "";
        ::setenv("APPDATA", data_.str().c_str(), 1);
        CredentialStore::reset();
    }
    // Restores the saved value and resets again, so later tests see the folder they started with.
    void TearDown() override {
        ::setenv("APPDATA", saved_appdata_.c_str(), 1);
        CredentialStore::reset();
    }

    test::TempDir data_;
    // Empty when APPDATA was not set, in which case TearDown sets it to the empty string.
    std::string saved_appdata_;
};

TEST_F(EndpointSecrets, SecretsAreEncryptedInTheDictAndPlainInMemory) {
    SyncEndpoint e;
    e.type = EndpointType::FTP;
    e.path = "/upload";
    e.cloud_config = {{"host", "ftp.example.org"}, {"username", "kim"}, {"password", "비밀 p@ss"}, {"tls", true}};

    // to_dict turns the password value in cloud_config into an encrypted token and copies the
    // other keys, including non-string ones, as they are.
    const ordered_json d = e.to_dict();
    const std::string token = d["cloud_config"]["password"].get<std::string>();
    EXPECT_TRUE(CredentialStore::is_encrypted(token)) << token;
    EXPECT_EQ(dump_json(d).find("비밀"), std::string::npos) << "no secret in the clear";
    EXPECT_EQ(d["cloud_config"]["username"], "kim");
    EXPECT_EQ(d["cloud_config"]["tls"], true);
    EXPECT_EQ(e.cloud_config["password"], "비밀 p@ss") << "to_dict leaves the record alone";

    // Reading decrypts the token, so the endpoint compares equal to the original.
    const SyncEndpoint back = SyncEndpoint::from_dict(parse_json(dump_json(d)));
    EXPECT_EQ(back, e);

    SyncEndpoint s3;
    s3.type = EndpointType::S3;
    // Of these keys only secret_key and password are secrets. An empty password stays empty
    // instead of becoming a token.
    s3.cloud_config = {{"bucket", "b"}, {"access_key", "AKIA123"}, {"secret_key", "wJalr/K7"}, {"password", ""}};
    const ordered_json sd = s3.to_dict();
    EXPECT_TRUE(CredentialStore::is_encrypted(sd["cloud_config"]["secret_key"].get<std::string>()));
    EXPECT_EQ(sd["cloud_config"]["access_key"], "AKIA123") << "only password and secret_key are secrets";
    EXPECT_EQ(sd["cloud_config"]["password"], "") << "an empty secret stays empty";
    EXPECT_EQ(SyncEndpoint::from_dict(sd), s3);
}

TEST_F(EndpointSecrets, SecretsSavedInTheClearReadAsThemselvesAndAreEncryptedOnSave) {
    // A secret saved without encryption is not a token, so it reads as plain text and is encrypted
    // on the next save.
    const SyncEndpoint e = SyncEndpoint::from_dict(
        parse_json(R"({"type": "webdav", "cloud_config": {"url": "https://d", "password": "old-plain"}})"));
    EXPECT_EQ(e.cloud_config["password"], "old-plain");
    EXPECT_TRUE(CredentialStore::is_encrypted(e.to_dict()["cloud_config"]["password"].get<std::string>()));
}

TEST_F(EndpointSecrets, SaveFailsRatherThanWritingASecretInTheClear) {
    // A data folder below a regular file can never hold a master key.
    test::write_text(data_.path() / "not-a-folder", "x");
    ::setenv("APPDATA", (data_ / "not-a-folder").c_str(), 1);
    CredentialStore::reset();

    SyncProfile p;
    SyncEndpoint target;
    target.type = EndpointType::WEBDAV;
    target.cloud_config = {{"url", "https://d"}, {"password", "hunter2"}};
    p.targets = {target};
    // With no usable data folder, saving a profile whose target holds a secret must throw.
    EXPECT_THROW(p.to_dict(), Error);

    // An empty password needs no encryption, so the store is not needed and to_dict succeeds.
    target.cloud_config["password"] = "";
    p.targets = {target};
    EXPECT_NO_THROW(p.to_dict()) << "nothing to encrypt, nothing to fail";
}

// ---------------------------------------------------------------- derived properties

TEST(SyncProfile, ActiveTargetsSkipDisabledOnes) {
    // active_targets keeps the enabled targets in their order, so b moves to index 1.
    SyncProfile p;
    SyncEndpoint a, disabled, b;
    a.path = "/a";
    disabled.path = "/off";
    disabled.type = EndpointType::SSH;
    disabled.enabled = false;
    b.path = "/b";
    p.targets = {a, disabled, b};

    const auto active = p.active_targets();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[1].path, "/b") << "the second enabled target has index 1";
    EXPECT_TRUE(p.is_multi_target());
    EXPECT_TRUE(p.has_remote()) << "a disabled remote target still counts";

    // is_multi_target counts only enabled targets, so one enabled target plus one disabled is
    // single. has_remote looks at every target and at the source.
    p.targets = {a, disabled};
    EXPECT_FALSE(p.is_multi_target());
    p.targets = {a, b};
    EXPECT_FALSE(p.has_remote());
    p.source.type = EndpointType::RCLONE;
    EXPECT_TRUE(p.has_remote());
}

TEST(SyncResult, OverallStatusTotalsAndDuration) {
    // The overall status is failed with no targets or when all failed, success when all succeeded,
    // and partial for any other mix, including a single blocked, partial or pending target.
    const struct {
        std::vector<std::string> statuses;
        const char* expected;
    } cases[] = {
        {{}, "failed"},
        {{"success"}, "success"},
        {{"success", "success"}, "success"},
        {{"success", "failed"}, "partial"},
        {{"blocked"}, "partial"},
        {{"partial"}, "partial"},
        {{"failed", "failed"}, "failed"},
        {{"failed", "blocked"}, "partial"},
        {{"pending"}, "partial"},
    };
    for (const auto& c : cases) {
        SyncResult r;
        for (const std::string& status : c.statuses) {
            TargetResult t;
            t.status = status;
            r.target_results.push_back(t);
        }
        EXPECT_EQ(r.overall_status(), c.expected) << ::testing::PrintToString(c.statuses);
    }

    // Totals sum over the targets, and bytes use a 64-bit count, so 5'000'000'000 + 7 stays exact.
    // Duration is zero until both start and end are set, then their difference in seconds:
    // 10:00:00 to 10:01:30.5 is 90.5.
    SyncResult r;
    EXPECT_EQ(r.duration_seconds(), 0.0);
    TargetResult one;
    one.files_copied = 3;
    one.errors = 1;
    one.files_skipped = 2;
    one.bytes_transferred = 5'000'000'000;  // beyond 32 bits
    TargetResult two;
    two.files_copied = 4;
    two.bytes_transferred = 7;
    r.target_results = {one, two};
    EXPECT_EQ(r.total_copied(), 7);
    EXPECT_EQ(r.total_errors(), 1);
    EXPECT_EQ(r.total_skipped(), 2);
    EXPECT_EQ(r.total_bytes(), 5'000'000'007);
    r.start_time = parse_local_iso("2024-01-01T10:00:00");
    EXPECT_EQ(r.duration_seconds(), 0.0) << "no end yet";
    r.end_time = parse_local_iso("2024-01-01T10:01:30.500000");
    EXPECT_DOUBLE_EQ(r.duration_seconds(), 90.5);
}

TEST(SyncAction, FilePathAndSizePreferTheSourceFile) {
    // file_path and file_size use source_file when present and target_file otherwise, giving an
    // empty path and zero size with neither. The path returned is the relative one.
    SyncAction a;
    EXPECT_EQ(a.file_path(), "");
    EXPECT_EQ(a.file_size(), 0);
    a.target_file = FileInfo("/dst/old.txt", "old.txt", 7);
    EXPECT_EQ(a.file_path(), "old.txt");
    EXPECT_EQ(a.file_size(), 7);
    a.source_file = FileInfo("/src/new.txt", "new.txt", 11);
    EXPECT_EQ(a.file_path(), "new.txt");
    EXPECT_EQ(a.file_size(), 11);
    // Writes the record's size into the test report output without asserting on it.
    RecordProperty("sizeof_SyncAction", static_cast<int>(sizeof(SyncAction)));
}

}  // namespace
}  // namespace tw
