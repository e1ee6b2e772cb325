/*
 * Exercises SyncLogger, which sends records from named spdlog loggers to a text log file, a
 * JSON-lines file, an optional console stream and an in-memory ring of entries. Each test builds a
 * logger over a temporary folder and logs through loggers obtained with log::get. It then calls
 * stop() or lets the destructor run, so queued records reach the files, and compares the files
 * with get_entries(). The helpers split a file into lines and strip everything up to the logger
 * name to recover each message. The fixture puts the process-wide level back afterwards, because
 * the SyncLogger constructor changes it.
 */
#include "services/logger.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/platform.h"
#include "temp_dir.h"
#include "utils/errors.h"
#include "utils/json_io.h"
#include "utils/log.h"

namespace tw {
namespace {
namespace fs = std::filesystem;

// Splits a file into its newline-terminated lines. start moves just past each '\n', so after the
// loop it equals the text size only when the file ends in a newline. For example "a\nb" yields
// {"a"}, and the EXPECT reports the trailing partial line.
std::vector<std::string> read_lines(const fs::path& path) {
    const std::string text = test::read_text(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << path << " ends in a partial line";
    return lines;
}

// The messages of the text log's lines, in file order.
std::vector<std::string> messages_in(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& line : read_lines(path)) {
        // In the text format "date time [LEVEL] name: message", the first ": " follows the logger
        // name, so a message that itself contains ": " stays whole. A line with no ": " at all is
        // kept unchanged.
        const auto colon = line.find(": ");
        out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return out;
}

std::vector<std::string> messages_of(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.message);
    return out;
}

// File byte limit (default 10485760, i.e. 10 MiB) and a null console stream, so these tests write
// only the two files and the ring.
SyncLoggerOptions quiet(std::uintmax_t max_bytes = 10485760) { return {max_bytes, nullptr}; }

class SyncLoggerTest : public ::testing::Test {
protected:
    // The threshold is process-wide; leave it as other suites expect it.
    void TearDown() override { log::set_level(spdlog::level::info); }

    test::TempDir dir;
    // The logger under test shared by every case here; each SyncLogger picks up its records
    // without the logger being recreated.
    const std::shared_ptr<spdlog::logger> log = log::get("tests.logger");
};

// One record each at info, warning and debug. The expected lines are rebuilt from each entry's own
// timestamp, so only the layout and escaping are compared, never the clock.
TEST_F(SyncLoggerTest, WritesEachOutputInItsFormat) {
    const fs::path console_path = dir.path() / "console.txt";
    std::FILE* console = std::fopen(console_path.c_str(), "w+");
    ASSERT_NE(console, nullptr);
    // The DEBUG threshold is needed here, otherwise the debug record below would be dropped and
    // only two entries would exist.
    SyncLogger logger(dir / "logs", "DEBUG", {10485760, console});
    log::get("core.sync_engine")->info("동기화 시작: {}", "사진");
    // The quote and newline stay raw in the text file and on the console, but the JSON line
    // escapes them as \" and \n.
    log->warn("quote \" and\nnewline");
    log->debug("bad byte \xff here");
    // stop() must come before the stream is closed and the files are read, so that every queued
    // record has been written.
    logger.stop();
    std::fclose(console);

    const auto entries = logger.get_entries();
    ASSERT_EQ(entries.size(), 3u);
    std::vector<std::string> text, json, formatted;
    for (const auto& e : entries) {
        // format_local_iso yields "YYYY-MM-DDTHH:MM:SS…". Characters 0–9 are the date and 11–18
        // the time, which the regex at the end confirms for the text line.
        const std::string iso = format_local_iso(e.timestamp);
        const std::string date_time = iso.substr(0, 10) + " " + iso.substr(11, 8);
        text.push_back(date_time + " [" + e.level + "] " + e.name + ": " + e.message);
        // JSON lines use key order ts, level, name, event with ", " separators. The event value
        // differs per record and is appended below.
        json.push_back("{\"ts\": \"" + iso + "\", \"level\": \"" + e.level + "\", \"name\": \"" + e.name +
                       "\", \"event\": ");
        // The entry's own formatted text keeps only the time and the level, without the logger
        // name.
        formatted.push_back(iso.substr(11, 8) + " [" + e.level + "] " + e.message);
    }
    json[0] += "\"동기화 시작: 사진\"}";
    json[1] += "\"quote \\\" and\\nnewline\"}";
    json[2] += "\"bad byte \\udcff here\"}";

    EXPECT_EQ(test::read_text(dir.path() / "logs" / "tarnwick.log"),
              text[0] + "\n" + text[1] + "\n" + text[2] + "\n");
    // substr(19) skips the 19 characters of "YYYY-MM-DD HH:MM:SS", so the rest is checked
    // literally, including that info is labelled INFO.
    EXPECT_EQ(text[0].substr(19), " [INFO] core.sync_engine: 동기화 시작: 사진");
    EXPECT_EQ(read_lines(dir.path() / "logs" / "tarnwick.jsonl"), json);
    // The console shows "[LEVEL] message" with no time or name. spdlog's warn level appears as
    // WARNING, and the embedded newline is written raw.
    EXPECT_EQ(test::read_text(console_path),
              "[INFO] 동기화 시작: 사진\n[WARNING] quote \" and\nnewline\n[DEBUG] bad byte \xff here\n");
    // substr(8) skips "HH:MM:SS".
    EXPECT_EQ(formatted[0].substr(8), " [INFO] 동기화 시작: 사진");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].formatted, formatted[i]);
    }
    EXPECT_EQ(entries[0].name, "core.sync_engine");
    EXPECT_EQ(entries[1].level, "WARNING");
    EXPECT_TRUE(std::regex_match(text[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] .*)")));
}

TEST_F(SyncLoggerTest, LevelNameSetsTheThreshold) {
    // For each level name: the messages that must be written, and the threshold every logger in
    // LIBRARY_LOGGERS must end up with. An unrecognised name ("VERBOSE") behaves like INFO, and
    // the lowercase "debug" behaves like DEBUG.
    struct Case {
        std::string level;
        std::vector<std::string> written;
        spdlog::level::level_enum library;
    };
    const Case cases[] = {
        {"DEBUG", {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}, spdlog::level::info},
        {"INFO", {"INFO", "WARNING", "ERROR", "CRITICAL"}, spdlog::level::warn},
        {"VERBOSE", {"INFO", "WARNING", "ERROR", "CRITICAL"}, spdlog::level::warn},
        {"WARNING", {"WARNING", "ERROR", "CRITICAL"}, spdlog::level::warn},
        {"ERROR", {"ERROR", "CRITICAL"}, spdlog::level::warn},
        {"CRITICAL", {"CRITICAL"}, spdlog::level::warn},
        {"debug", {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}, spdlog::level::info},
    };
    for (const auto& c : cases) {
        test::TempDir logs;
        SyncLogger logger(logs.str(), c.level, quiet());
        // Trace is below every threshold in the table, so it never appears in any case.
        log->trace("trace");
        log->debug("DEBUG");
        log->info("INFO");
        log->warn("WARNING");
        log->error("ERROR");
        log->critical("CRITICAL");
        logger.stop();
        const auto entries = logger.get_entries();
        EXPECT_EQ(messages_of(entries), c.written) << c.level;
        for (const auto& e : entries) {
            // Each message is its level's label, so this checks the label stored with every entry.
            EXPECT_EQ(e.level, e.message);
        }
        for (const auto name : LIBRARY_LOGGERS) {
            // The library loggers are lowered to info only under DEBUG; every other setting leaves
            // them at warn.
            EXPECT_EQ(log::get(name)->level(), c.library) << c.level << " " << name;
        }
    }
}

TEST_F(SyncLoggerTest, DefaultFolderIsLogsInTheDataFolder) {
    // The default constructor places the log folder under the platform data folder and creates it.
    SyncLogger logger;
    logger.stop();
    EXPECT_EQ(fs::path(logger.log_dir()), fs::path(platform::app_data_dir()) / "logs");
    EXPECT_TRUE(fs::is_directory(logger.log_dir()));
}

TEST_F(SyncLoggerTest, RollsOverToNumberedBackupsAndDropsTheOldest) {
    // 400 bytes holds only a few "line NNN" records per file, so 100 records force many rollovers.
    // The .log keeps five numbered backups and the .jsonl three.
    const std::uintmax_t limit = 400;
    {
        SyncLogger logger(dir.str(), "INFO", quiet(limit));
        for (int i = 0; i < 100; ++i) {
            log->info("line {:03}", i);
        }
    }
    struct Case {
        std::string file;
        int backups;
    };
    for (const Case& c : {Case{"tarnwick.log", 5}, Case{"tarnwick.jsonl", 3}}) {
        const fs::path base = dir.path() / c.file;
        // Oldest backup first, then the live file: together a gapless run of
        // the newest lines, each file below the limit.
        std::vector<int> numbers;
        // Walking from the highest backup number down to the live file (n == 0) collects line
        // numbers in ascending order.
        for (int n = c.backups; n >= 0; --n) {
            const fs::path path = n == 0 ? base : fs::path(base.string() + "." + std::to_string(n));
            ASSERT_TRUE(fs::exists(path)) << path;
            EXPECT_LT(fs::file_size(path), limit) << path;
            for (const auto& line : read_lines(path)) {
                std::smatch m;
                ASSERT_TRUE(std::regex_search(line, m, std::regex("line (\\d{3})"))) << line;
                numbers.push_back(std::stoi(m[1]));
            }
        }
        // No backup beyond the configured count may exist: the oldest is dropped, not renumbered
        // upward.
        EXPECT_FALSE(fs::exists(base.string() + "." + std::to_string(c.backups + 1))) << c.file;
        ASSERT_FALSE(numbers.empty());
        // 100 records exceed what six (or four) files under 400 bytes can hold, so record 0 must
        // have been discarded.
        EXPECT_GT(numbers.front(), 0) << c.file << ": the oldest lines were dropped";
        EXPECT_EQ(numbers.back(), 99) << c.file;
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << c.file;
        }
    }
}

// Backups .1–.4 already exist and .5 is made a folder, so the first logger's rollover cannot
// complete. It must keep appending to the live file past the limit and leave the old backups
// untouched. Once the folder is removed, a second logger's rollover shifts everything up by one.
TEST_F(SyncLoggerTest, FailedRolloverKeepsWritingTheLiveFileUntilARetrySucceeds) {
    const fs::path base = dir.path() / "tarnwick.log";
    for (int n = 1; n <= 4; ++n) {
        test::write_text(base.string() + "." + std::to_string(n), "old " + std::to_string(n) + "\n");
    }
    // A non-empty folder where the oldest backup goes: no rename can replace
    // it, not even for root.
    const fs::path blocker = base.string() + ".5";
    // Writing a file inside makes ".5" a non-empty folder rather than a file.
    test::write_text(blocker / "keep.txt", "x");

    std::vector<std::string> first;
    {
        SyncLogger logger(dir.str(), "INFO", quiet(300));
        for (int i = 0; i < 30; ++i) {
            first.push_back("before " + std::to_string(i));
            log->info(first.back());
        }
    }
    EXPECT_EQ(messages_in(base), first);
    // Over 300 bytes proves writing continued past the limit after the failed rollover.
    EXPECT_GT(fs::file_size(base), 300u);
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(test::read_text(base.string() + "." + std::to_string(n)), "old " + std::to_string(n) + "\n");
    }

    fs::remove_all(blocker);
    {
        SyncLogger logger(dir.str(), "INFO", quiet(300));
        // The live file already exceeds 300 bytes, so this time the rotation goes through and
        // "after" lands alone in a fresh live file.
        log->info("after");
    }
    EXPECT_EQ(messages_in(base), std::vector<std::string>{"after"});
    EXPECT_EQ(messages_in(base.string() + ".1"), first);
    // Each old backup n has moved to n+1, so "old 4" now occupies .5, where the folder stood.
    for (int n = 2; n <= 5; ++n) {
        EXPECT_EQ(test::read_text(base.string() + "." + std::to_string(n)), "old " + std::to_string(n - 1) + "\n");
    }
}

TEST_F(SyncLoggerTest, RingKeepsTheNewest5000AndFiltersByExactLevel) {
    SyncLogger logger(dir.str(), "INFO", quiet());
    // 5001 records (m0–m5000) overflow a 5000-entry ring by one. Every tenth record is a warning:
    // 501 in total, of which m0 is the one evicted.
    for (int i = 0; i <= 5000; ++i) {
        if (i % 10 == 0) {
            log->warn("m{}", i);
        } else {
            log->info("m{}", i);
        }
    }
    logger.stop();

    // The second argument caps how many newest entries are returned; 99999 exceeds the ring, so
    // all 5000 survivors come back, m1 first.
    const auto all = logger.get_entries(std::nullopt, 99999);
    ASSERT_EQ(all.size(), 5000u);
    EXPECT_EQ(all.front().message, "m1");
    EXPECT_EQ(all.back().message, "m5000");

    // The default cap is 500, so the result runs from m4501 through m5000.
    const auto newest = logger.get_entries();
    ASSERT_EQ(newest.size(), 500u);
    EXPECT_EQ(newest.front().message, "m4501");
    EXPECT_EQ(newest.back().message, "m5000");

    // The filter is applied first and then the newest three are taken: m4980, m4990, m5000.
    const auto warnings = logger.get_entries("WARNING", 3);
    EXPECT_EQ(messages_of(warnings), (std::vector<std::string>{"m4980", "m4990", "m5000"}));
    EXPECT_EQ(logger.get_entries("WARNING", 99999).size(), 500u);
    // Level filtering is exact and case-sensitive: neither "WARN" nor "warning" matches the stored
    // "WARNING".
    EXPECT_TRUE(logger.get_entries("WARN").empty());
    EXPECT_TRUE(logger.get_entries("warning").empty());

    logger.clear_entries();
    EXPECT_TRUE(logger.get_entries().empty());
    // clear_entries() empties only the ring; the text file still holds all 5001 lines.
    EXPECT_EQ(read_lines(dir.path() / "tarnwick.log").size(), 5001u) << "files are untouched";
}

TEST_F(SyncLoggerTest, ExportsByExtension) {
    // The export format follows the extension, matched case-insensitively. .txt and .log write
    // each entry's formatted text. .csv writes a header and fully quoted fields with inner quotes
    // doubled. .json writes a two-space-indented array of ts/level/name/message objects, and "[]"
    // when the filter leaves nothing.
    SyncLogger logger(dir.str(), "INFO", quiet());
    log::get("core.sync_engine")->info("He said \"hi\"");
    log->warn("경고: 디스크");
    logger.stop();
    const auto e = logger.get_entries();
    ASSERT_EQ(e.size(), 2u);
    const std::string ts0 = format_local_iso(e[0].timestamp);
    const std::string ts1 = format_local_iso(e[1].timestamp);
    // Every CSV field is quoted, timestamps included, and each row ends with "\n".
    const std::string csv_row1 = "\"" + ts1 + "\",\"WARNING\",\"tests.logger\",\"경고: 디스크\"\n";

    struct Case {
        std::string file;
        std::optional<std::string> level;
        std::string expected;
    };
    const Case cases[] = {
        {"out.txt", std::nullopt, e[0].formatted + "\n" + e[1].formatted + "\n"},
        {"out.log", "WARNING", e[1].formatted + "\n"},
        {"out.CSV", std::nullopt,
         "timestamp,level,name,message\n\"" + ts0 + "\",\"INFO\",\"core.sync_engine\",\"He said \"\"hi\"\"\"\n" +
             csv_row1},
        {"out.csv", "WARNING", "timestamp,level,name,message\n" + csv_row1},
        {"out.Json", std::nullopt,
         "[\n  {\n    \"ts\": \"" + ts0 +
             "\",\n    \"level\": \"INFO\",\n    \"name\": \"core.sync_engine\",\n    \"message\": \"He said "
             "\\\"hi\\\"\"\n  },\n  {\n    \"ts\": \"" +
             ts1 + "\",\n    \"level\": \"WARNING\",\n    \"name\": \"tests.logger\",\n    \"message\": \"경고: 디스크\"\n  }\n]"},
        {"empty.json", "ERROR", "[]"},
    };
    for (const auto& c : cases) {
        const fs::path path = dir.path() / "export" / c.file;
        // An earlier, longer export is replaced, not overwritten in part.
        test::write_text(path, std::string(4000, 'x'));
        logger.export_log(path.string(), c.level);
        EXPECT_EQ(test::read_text(path), c.expected) << c.file;
    }
    // Parsing the export back confirms the Korean message survives as real characters.
    EXPECT_EQ(parse_json(test::read_text(dir.path() / "export" / "out.Json"))[1]["message"], "경고: 디스크");
}

TEST_F(SyncLoggerTest, ExportErrorsReachTheCallerAndLeaveNothingBehind) {
    SyncLogger logger(dir.str(), "INFO", quiet());
    log->info("one");
    logger.stop();

    // The parent folders do not exist; the export must fail with NotFoundError and create none of
    // them.
    const std::string missing = dir / "no/such/folder/out.txt";
    try {
        logger.export_log(missing);
        FAIL() << "no error";
    } catch (const NotFoundError& error) {
        // The error text must name the path the caller asked for.
        EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "no"));

    // A folder in the way of the export name.
    const fs::path occupied = dir.path() / "out.csv";
    // A folder occupies the export name, so the export cannot replace it and must throw.
    test::write_text(occupied / "inside.txt", "x");
    EXPECT_THROW(logger.export_log(occupied.string()), Error);
    EXPECT_EQ(test::read_text(occupied / "inside.txt"), "x");
    // No file with ".tmp" in its name may remain in the folder after the failed export.
    for (const auto& item : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(item.path().string().find(".tmp"), std::string::npos) << item.path();
    }
}

TEST_F(SyncLoggerTest, ManyThreadsLoseNoLineAndKeepTheirOrder) {
    const int threads = 8;
    const int per_thread = 2000;
    {
        // Eight threads each log 2000 numbered records at once. Afterwards every thread's indices
        // must appear in the text file in order with none missing, and the JSON file must hold all
        // 16000 lines.
        SyncLogger logger(dir.str(), "INFO", quiet());
        // workers is declared after logger, so the jthreads are joined at scope end before the
        // logger is destroyed and flushes.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    log->info("t{} {}", t, i);
                }
            });
        }
    }
    std::vector<int> next(threads, 0);
    for (const auto& message : messages_in(dir.path() / "tarnwick.log")) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "t%d %d", &t, &i), 2) << message;
        ASSERT_TRUE(t >= 0 && t < threads) << message;
        // next[t] is the index expected next from thread t; any gap or reordering shows up here.
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    EXPECT_EQ(next, std::vector<int>(threads, per_thread));
    EXPECT_EQ(read_lines(dir.path() / "tarnwick.jsonl").size(), static_cast<std::size_t>(threads * per_thread));
}

TEST_F(SyncLoggerTest, StopWritesEverythingQueuedAndNothingAfter) {
    SyncLogger logger(dir.str(), "INFO", quiet());
    for (int i = 0; i < 3000; ++i) {
        log->info("m{}", i);
    }
    // Every record queued before stop() must be written, and a second stop() must be harmless.
    logger.stop();
    // Logged after stop: it must reach neither the files nor the ring, as the 3000 counts below
    // show.
    log->info("after stop");
    logger.stop();

    EXPECT_EQ(read_lines(dir.path() / "tarnwick.log").size(), 3000u);
    EXPECT_EQ(read_lines(dir.path() / "tarnwick.jsonl").size(), 3000u);
    const auto entries = logger.get_entries(std::nullopt, 99999);
    ASSERT_EQ(entries.size(), 3000u);
    EXPECT_EQ(entries.back().message, "m2999");
}

TEST_F(SyncLoggerTest, ASecondSetUpTakesOverWithoutDoubling) {
    test::TempDir other;
    // Two loggers at once: building the second redirects records to its folder only, so nothing is
    // written twice.
    SyncLogger first(dir.str(), "INFO", quiet());
    log->info("to the first");
    SyncLogger second(other.str(), "INFO", quiet());
    log->info("to the second");
    // Stopping the first after the second exists must not detach the second from the loggers.
    first.stop();
    second.stop();

    EXPECT_EQ(messages_in(dir.path() / "tarnwick.log"), std::vector<std::string>{"to the first"});
    EXPECT_EQ(messages_in(other.path() / "tarnwick.log"), std::vector<std::string>{"to the second"});
    EXPECT_EQ(messages_of(second.get_entries()), std::vector<std::string>{"to the second"});
}

// The console is a pipe nobody reads yet, so the writer blocks on it after a
// few records. Logging must go on regardless, and every record must reach the
// files once the output drains.
TEST_F(SyncLoggerTest, LoggingNeverWaitsForAStuckWriter) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* console = ::fdopen(fds[1], "w");
    ASSERT_NE(console, nullptr);
    const int records = 2000;
    const std::string payload(1000, 'p');
    // The console is the write end of the pipe; nothing reads the other end until the reader
    // thread starts.
    SyncLogger logger(dir.str(), "INFO", {10485760, console});
    for (int i = 0; i < records; ++i) {
        log->info("{:04} {}", i, payload);
    }
    // All 2000 calls returned, yet the pipe (64 KiB) holds a small fraction
    // of the 2 MB of console output: the writer is necessarily still stuck.
    EXPECT_LT(logger.get_entries(std::nullopt, 99999).size(), static_cast<std::size_t>(records));

    // Each console line is "[INFO] NNNN " plus the 1000-byte payload plus "\n": 1013 bytes × 2000
    // = 2,026,000 bytes.
    const std::size_t expected_bytes = records * (std::string("[INFO] 0000 ").size() + payload.size() + 1);
    // The reader must run before stop(), because the writer can finish only once the pipe is
    // drained. It stops at the expected total, or on end of file or error.
    std::jthread reader([&] {
        std::vector<char> buffer(65536);
        std::size_t total = 0;
        while (total < expected_bytes) {
            const auto n = ::read(fds[0], buffer.data(), buffer.size());
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
    });
    logger.stop();
    reader.join();
    // The write end is closed only after stop(), once the writer is done with it.
    std::fclose(console);
    ::close(fds[0]);

    const auto messages = messages_in(dir.path() / "tarnwick.log");
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(records));
    EXPECT_EQ(messages.back(), "1999 " + payload);
    // After draining, the ring holds every record too.
    EXPECT_EQ(logger.get_entries(std::nullopt, 99999).size(), static_cast<std::size_t>(records));
}

}  // namespace
}  // namespace tw
