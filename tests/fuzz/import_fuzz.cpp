// Files a user imports: profile exports (plain, and "TENC" encrypted with a
// password) and configuration exports. They come from other machines and
// other people, so any bytes.
// Selector % 4: 0 a plain profile export; 1 the rest encrypted as the
// program encrypts an export (so that the decrypted JSON is what varies);
// 2 "TENC" and the rest as a token as it stands; 3 a configuration export.
// Selector bit 4: overwrite (profiles) or merge (configuration).
// Whatever an import accepted, the program must be able to load afterwards.

#include <string>

#include "data/config_export.h"
#include "data/config_store.h"
#include "fuzz_support.h"
#include "services/profile_porter.h"
#include "credentials/fernet.h"
#include "utils/errors.h"

using namespace tw;

namespace {

constexpr std::string_view PASSWORD = "fuzz-password";

void check_loadable(const ConfigStore& store) {
    try {
        (void)store.load_profiles();
        (void)store.load_ssh_connections();
    } catch (const ConfigFileError& e) {
        std::fprintf(stderr, "saved configuration no longer loads: %s\n", e.what());
        TW_FUZZ_CHECK(!"an import saved records the program refuses to load");
    }
    TW_FUZZ_CHECK(store.load_settings().is_object());
    TW_FUZZ_CHECK(!store.damage_of("profiles") && !store.damage_of("ssh_connections") && !store.damage_of("settings"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    const fuzz::Input in = fuzz::split_selector(data, size);
    const unsigned which = in.selector % 4;
    const bool flag = (in.selector & 4) != 0;
    const std::string dir = fuzz::fresh_dir("import");
    const std::string file = dir + "/import.twick";
    ConfigStore store(dir + "/data");

    switch (which) {
    case 0:
        fuzz::write_bytes(file, in.rest);
        break;
    case 1:
        fuzz::write_bytes(file, "TENC" + fernet::encrypt(ProfilePorter::key_for_password(PASSWORD), in.rest));
        break;
    default:
        fuzz::write_bytes(file, std::string(which == 2 ? "TENC" : "") + std::string(in.rest));
        break;
    }

    try {
        if (which == 3) {
            const ConfigImportCounts counts = import_config(store, file, flag);
            TW_FUZZ_CHECK(counts.profiles >= 0 && counts.ssh >= 0 && counts.skipped >= 0);
        } else {
            ProfilePorter porter(store);
            const ImportResult result = porter.import_profiles(file, std::string(PASSWORD), flag);
            TW_FUZZ_CHECK(result.imported >= 0 && result.skipped >= 0);
            TW_FUZZ_CHECK(static_cast<std::size_t>(result.skipped) <= result.problems.size());
        }
    } catch (const InvalidArgumentError&) {
        // a file of another kind, or one that does not open with the password
    }
    check_loadable(store);
    return 0;
}
