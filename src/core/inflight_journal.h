#pragma once

// What a run is writing into local folders, kept in the data folder while it
// runs. A process killed mid-copy leaves its temporary files beside their
// destinations, where nothing else looks for them; the next start removes
// them from the folders listed here instead of walking whole trees (minutes
// on a large target) to find them.
//
// One journal per profile, inflight/<profile id, escaped>.txt in the data
// folder: the profile id on the first line, then one local folder per line,
// each written once, before the run's first temporary file in it. Every line
// goes to the file as it is noted (nothing waits in the process), so a killed
// process loses none of them. A run that ends by itself removes its own
// temporaries and then the journal.

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tw {

// Thread-safe: the workers of every target note folders at once.
class InflightJournal {
public:
    // Nothing is written before the first note.
    InflightJournal(const std::string& data_dir, std::string profile_id);
    // Closes the file and leaves it: only finish() says the run ended.
    ~InflightJournal();
    InflightJournal(const InflightJournal&) = delete;
    InflightJournal& operator=(const InflightJournal&) = delete;

    // Temporary files may be made in `folder` (a local folder) from now on.
    // A journal that cannot be written costs only the clean-up after a
    // killed run: the failure is logged once and the run goes on.
    void note_folder(const std::string& folder) noexcept;
    // The run ended by itself and left no temporaries: the journal goes.
    void finish() noexcept;

    const std::string& file() const noexcept { return file_; }

    // The journal file of a profile in `data_dir`.
    static std::string path_for(const std::string& data_dir, std::string_view profile_id);

private:
    const std::string file_;
    const std::string profile_id_;

    // Guarded by mutex_.
    std::mutex mutex_;
    std::unordered_set<std::string> noted_;
    std::FILE* out_ = nullptr;
    bool failed_ = false;
};

// For every journal in `data_dir` whose profile no process runs now
// (`is_running` answers false): removes the transfer temporaries — regular
// files whose names end as the engine names them — directly in the folders it
// lists (not below them, and never through a link), then the journal. A
// journal of a run still going is left alone, with its files. Returns how
// many files went; never throws (failures are logged).
int sweep_inflight(const std::string& data_dir, const std::function<bool(const std::string& profile_id)>& is_running);

}  // namespace tw
