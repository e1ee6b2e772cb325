// The user's configuration files and a profile record, as any editor (or a
// damaged disk) may leave them: any bytes, non-UTF-8 included.
// Selector: 0 settings.json, 1 profiles.json, 2 ssh_connections.json, each
// read through the store (and what it read saved and read again); 3 one
// profile record from JSON.

#include <string>

#include "data/config_store.h"
#include "fuzz_support.h"
#include "models/sync_profile.h"

using namespace tw;

namespace {

// Whatever a load gave back, saved and loaded again, is the same.
template <typename Record, typename Load, typename Save>
void check_round_trip(ConfigStore& store, Load load, Save save) {
    std::vector<Record> first;
    try {
        first = load();
    } catch (const ConfigFileError&) {
        return;  // a record the program refuses, with the file and field named
    }
    save(first);
    TW_FUZZ_CHECK(load() == first);
    (void)store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    const fuzz::Input in = fuzz::split_selector(data, size);
    const unsigned which = in.selector % 4;
    if (which == 3) {
        ordered_json record;
        try {
            record = parse_json(in.rest);
        } catch (const nlohmann::json::parse_error&) {
            return 0;
        }
        try {
            const SyncProfile profile = SyncProfile::from_dict(record);
            TW_FUZZ_CHECK(SyncProfile::from_dict(profile.to_dict()) == profile);
        } catch (const InvalidArgumentError&) {
        }
        return 0;
    }

    const std::string dir = fuzz::fresh_dir("config");
    static constexpr const char* STEMS[] = {"settings", "profiles", "ssh_connections"};
    fuzz::write_bytes(dir + "/" + STEMS[which] + ".json", in.rest);
    ConfigStore store(dir);
    (void)store.damage_of(STEMS[which]);
    switch (which) {
    case 0: {
        const ordered_json settings = store.load_settings();
        TW_FUZZ_CHECK(settings.is_object());
        store.save_settings(settings);
        TW_FUZZ_CHECK(store.load_settings() == settings);
        break;
    }
    case 1:
        check_round_trip<SyncProfile>(
            store, [&] { return store.load_profiles(); },
            [&](const std::vector<SyncProfile>& p) { store.save_profiles(p); });
        break;
    default:
        check_round_trip<SSHConnection>(
            store, [&] { return store.load_ssh_connections(); },
            [&](const std::vector<SSHConnection>& c) { store.save_ssh_connections(c); });
        break;
    }
    return 0;
}
