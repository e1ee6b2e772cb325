#pragma once

// The configuration export: settings, every profile and every saved SSH
// connection in one JSON file, to move an installation or keep a backup of it.
//
//     {"_meta": {"app": "Tarnwick", "version": "1.0.0", "exported_at": "...",
//                "includes_secrets": false},
//      "settings": {...}, "profiles": [...], "ssh_connections": [...]}
//
// Connections travel in a reduced form (no passphrase, timeouts, channel
// count, bandwidth or dates); secrets, when asked for, stay in the credential
// store's encrypted form, which only the writing installation can read.
//
// Free functions; they hold no state and are as thread-safe as the store.

#include <string>
#include <string_view>

#include "data/config_store.h"

namespace tw {

struct ConfigExportCounts {
    int profiles = 0;
    int ssh = 0;
};

struct ConfigImportCounts {
    int profiles = 0;
    int ssh = 0;
    int skipped = 0;
};

// Writes the configuration of `store` to `filepath` (its folder is created
// when missing). With `include_ssh_passwords` the connections also carry
// `password` (as stored) and `private_key_path`. Throws the OS error when the
// file cannot be written; no half-written file is left behind.
ConfigExportCounts export_config(const ConfigStore& store, const std::string& filepath,
                                 bool include_ssh_passwords = false);

// Reads a configuration export into `store`. With `merge` the file's settings
// are laid over the current ones key by key and profiles and connections whose
// names are already saved are skipped; without it the file's settings replace
// the saved ones whole and every record is saved (upsert by id). A record that
// cannot be built is logged, counted as skipped and does not stop the import.
// Throws the OS error when the file cannot be read, and InvalidArgumentError
// ("Tarnwick 설정 파일이 아닙니다." or the parser's message) for a file of
// another kind or shape, before anything is saved.
ConfigImportCounts import_config(ConfigStore& store, const std::string& filepath, bool merge = true);

// ---- File helpers shared with the profile export ----------------------------

// The whole content of `path` as bytes. Throws the OS error (NotFoundError...).
std::string read_export_file(const std::string& path);

// Creates the parent folder of `path` when needed, then writes `bytes` to a
// temporary name beside it, forces them to disk and renames it over `path`:
// a failed or interrupted export never leaves a truncated file where a good
// one (or nothing) was. Throws the OS error; the temporary file is removed.
void write_export_file(const std::string& path, std::string_view bytes);

}  // namespace tw
