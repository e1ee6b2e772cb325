#pragma once

// The settings a run takes from the settings file, read by whoever starts the
// run (the desktop program, the command line): the engine itself reads no
// settings, so a run is what its caller asked for.

#include "core/sync_engine.h"

namespace tw {

class ConfigStore;

// Engine options carrying the saved `default_bandwidth_limit` (whole MB/s,
// used for a profile whose own limit is 0). Settings that cannot be read
// give no limit, logged as a warning. Never throws.
SyncEngineOptions sync_engine_options(const ConfigStore& store);

}  // namespace tw
