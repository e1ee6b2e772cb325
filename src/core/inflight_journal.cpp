#include "core/inflight_journal.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "core/delta_transfer.h"
#include "core/safe_transfer.h"
#include "utils/log.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

const auto& logger() {
    static const auto instance = log::get("core.sync_engine");
    return instance;
}

constexpr std::string_view FOLDER = "inflight";
constexpr std::string_view EXTENSION = ".txt";

// One line per entry: a name holding a line break (which POSIX allows) must
// not split into two entries, so '%', CR and LF travel as %XX.
std::string encode_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '%': out += "%25"; break;
        case '\n': out += "%0A"; break;
        case '\r': out += "%0D"; break;
        default: out += c;
        }
    }
    return out;
}

std::string decode_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '%' && i + 2 < line.size()) {
            const std::string_view code = line.substr(i + 1, 2);
            if (code == "25" || code == "0A" || code == "0D") {
                out += code == "25" ? '%' : code == "0A" ? '\n' : '\r';
                i += 2;
                continue;
            }
        }
        out += line[i];
    }
    return out;
}

// The profile id as a file name: letters, digits, '-' and '_' kept, every
// other byte as %XX, so no id can leave the journal folder.
std::string escape_id(std::string_view id) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : id) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || c == '-' || c == '_') {
            out += c;
        } else {
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        }
    }
    return out;
}

bool is_transfer_temporary(const std::string& name) {
    return name.ends_with(TEMP_SUFFIX) || name.ends_with(DELTA_TEMP_SUFFIX);
}

struct Journal {
    fs::path file;
    std::string profile_id;
    std::vector<std::string> folders;
};

std::optional<Journal> read_journal(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    Journal journal{file, {}, {}};
    std::string line;
    if (!std::getline(in, line)) {
        return journal;  // empty: nothing was noted
    }
    journal.profile_id = decode_line(line);
    while (std::getline(in, line)) {
        // A line cut short by the kill has no newline yet; it was written
        // before its folder got any temporary, so it is read all the same.
        if (!line.empty()) {
            journal.folders.push_back(decode_line(line));
        }
    }
    return journal;
}

// Removes the transfer temporaries directly in `folder`.
int remove_temporaries(const std::string& folder) {
    int removed = 0;
    std::error_code ec;
    fs::directory_iterator it(fs::path(folder), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind_ec;
        // symlink_status: a link that carries our suffix is not our file.
        if (!is_transfer_temporary(name) || !fs::is_regular_file(it->symlink_status(kind_ec))) {
            continue;
        }
        std::error_code remove_ec;
        if (fs::remove(it->path(), remove_ec)) {
            ++removed;
        } else if (remove_ec) {
            logger()->warn("남은 임시파일 삭제 실패: {} — {}", it->path().string(), remove_ec.message());
        }
    }
    return removed;
}

}  // namespace

InflightJournal::InflightJournal(const std::string& data_dir, std::string profile_id)
    : file_(path_for(data_dir, profile_id)), profile_id_(std::move(profile_id)) {}

InflightJournal::~InflightJournal() {
    std::lock_guard lock(mutex_);
    if (out_ != nullptr) {
        std::fclose(out_);
    }
}

std::string InflightJournal::path_for(const std::string& data_dir, std::string_view profile_id) {
    return (fs::path(data_dir) / FOLDER / (escape_id(profile_id) + std::string(EXTENSION))).string();
}

void InflightJournal::note_folder(const std::string& folder) noexcept {
    try {
        std::lock_guard lock(mutex_);
        if (failed_ || noted_.contains(folder)) {
            return;
        }
        if (out_ == nullptr) {
            std::error_code ec;
            fs::create_directories(fs::path(file_).parent_path(), ec);
            // Appended to: a journal left by a killed run of this profile keeps
            // its folders for the next start.
            const bool existed = fs::exists(file_, ec);
            out_ = std::fopen(file_.c_str(), "ab");
            if (out_ == nullptr) {
                failed_ = true;
                logger()->warn("진행 중 임시파일 기록을 열 수 없음: {}", file_);
                return;
            }
            if (!existed) {
                std::fputs((encode_line(profile_id_) + '\n').c_str(), out_);
            }
        }
        const std::string line = encode_line(folder) + '\n';
        // Flushed to the system at once: a process killed after this line
        // still leaves it in the file.
        if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0) {
            failed_ = true;
            logger()->warn("진행 중 임시파일 기록 실패: {}", file_);
            return;
        }
        noted_.insert(folder);
    } catch (const std::exception& e) {
        logger()->warn("진행 중 임시파일 기록 실패: {}", e.what());
    }
}

void InflightJournal::finish() noexcept {
    std::lock_guard lock(mutex_);
    if (out_ != nullptr) {
        std::fclose(out_);
        out_ = nullptr;
    }
    noted_.clear();
    std::error_code ec;
    fs::remove(file_, ec);
}

int sweep_inflight(const std::string& data_dir, const std::function<bool(const std::string& profile_id)>& is_running) {
    int removed = 0;
    try {
        std::vector<Journal> journals;
        std::error_code ec;
        fs::directory_iterator it(fs::path(data_dir) / FOLDER, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == EXTENSION) {
                if (auto journal = read_journal(it->path())) {
                    journals.push_back(std::move(*journal));
                }
            }
        }
        // Folders a run going on now writes into: its temporaries there are
        // live, whoever else's journal names the folder too.
        std::set<std::string> live;
        std::vector<const Journal*> dead;
        for (const Journal& journal : journals) {
            if (!journal.profile_id.empty() && is_running(journal.profile_id)) {
                live.insert(journal.folders.begin(), journal.folders.end());
            } else {
                dead.push_back(&journal);
            }
        }
        for (const Journal* journal : dead) {
            bool kept_back = false;
            for (const std::string& folder : journal->folders) {
                if (live.contains(folder)) {
                    kept_back = true;
                    continue;
                }
                removed += remove_temporaries(folder);
            }
            // A folder shared with a live run waits for the next start.
            if (!kept_back) {
                fs::remove(journal->file, ec);
            }
        }
        if (removed != 0) {
            logger()->info("중단된 실행이 남긴 임시파일 {}개 정리", removed);
        }
    } catch (const std::exception& e) {
        logger()->warn("중단된 실행의 임시파일 정리 실패: {}", e.what());
    }
    return removed;
}

}  // namespace tw
