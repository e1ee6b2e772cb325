/*
 * Builds engine options from the saved settings, starting from no limit and taking
 * default_bandwidth_limit only when it is present and numeric.
 */
#include "services/sync_defaults.h"

#include "data/config_store.h"
#include "utils/log.h"

namespace tw {

SyncEngineOptions sync_engine_options(const ConfigStore& store) {
    SyncEngineOptions options;
    options.default_bandwidth_limit = 0;
    try {
        const ordered_json settings = store.load_settings();
        const auto it = settings.find("default_bandwidth_limit");
        // A missing or non-numeric value keeps 0.
        if (it != settings.end() && it->is_number()) {
            options.default_bandwidth_limit = it->get<int>();
        }
    } catch (const std::exception& e) {
        log::get("services.sync_defaults")->warn("설정 읽기 실패, 대역폭 제한 없음으로 진행: {}", e.what());
    }
    return options;
}

}  // namespace tw
