#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "models/file_info.h"

namespace tw {

// The files of one scan in scan order, found by their key: the relative path
// with every "\" turned into "/", whatever the transport's own notation.
//
// Built for trees of a million files: the index holds views into the records'
// own relative_path text (a FileInfo's text block never moves when the vector
// grows), so a key costs no second copy of the path. Only on transports whose
// separator is not "/" are keys stored separately. A value type (movable, not
// copyable); not thread-safe while being filled, safe to read from several
// threads afterwards.
class FileScan {
public:
    FileScan() = default;
    FileScan(FileScan&&) noexcept = default;
    FileScan& operator=(FileScan&&) noexcept = default;
    FileScan(const FileScan&) = delete;
    FileScan& operator=(const FileScan&) = delete;

    // Adds a file whose relative_path is already set; a second file with the
    // same key replaces the first in the index (the first stays in order()).
    void add(FileInfo file) {
        std::string_view rel = file.relative_path();
        files_.push_back(std::move(file));
        const auto position = static_cast<std::uint32_t>(files_.size() - 1);
        if (rel.find('\\') == std::string_view::npos) {
            index_[files_.back().relative_path()] = position;
        } else {
            std::string key(rel);
            for (char& c : key) {
                if (c == '\\') c = '/';
            }
            owned_keys_.push_back(std::move(key));
            index_[owned_keys_.back()] = position;
        }
    }

    void reserve(std::size_t n) {
        files_.reserve(n);
        index_.reserve(n);
    }

    const FileInfo* find(std::string_view key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &files_[it->second];
    }
    bool contains(std::string_view key) const { return index_.contains(key); }
    // The file with the same key as `other` (from another scan); costs no
    // allocation unless `other` is written with "\".
    const FileInfo* find_same(const FileInfo& other) const {
        const std::string_view rel = other.relative_path();
        return rel.find('\\') == std::string_view::npos ? find(rel) : find(key_of(other));
    }

    // Calls fn(key, file) once per key, in no particular order.
    template <typename Fn>
    void for_each_keyed(Fn&& fn) const {
        for (const auto& [key, position] : index_) {
            fn(key, files_[position]);
        }
    }

    // Every file in scan order.
    const std::vector<FileInfo>& files() const noexcept { return files_; }
    std::size_t size() const noexcept { return index_.size(); }
    bool empty() const noexcept { return index_.empty(); }

    // A link the scan saw and did not follow, by its relative path. Links are
    // never among files(): they are kept apart so that a write below one (a
    // file the other side holds in a real folder of that name) can be
    // refused instead of landing wherever the link points.
    void add_link(std::string_view relative_path) {
        std::string key(relative_path);
        for (char& c : key) {
            if (c == '\\') c = '/';
        }
        links_.insert(std::move(key));
    }
    bool has_links() const noexcept { return !links_.empty(); }
    // The link among the folders above `key`, outermost first; nullopt when
    // the path crosses none. A link named `key` itself does not count: a
    // file written there replaces the link, it does not pass through it.
    std::optional<std::string_view> link_above(std::string_view key) const {
        if (links_.empty()) {
            return std::nullopt;
        }
        for (std::size_t cut = key.find('/'); cut != std::string_view::npos; cut = key.find('/', cut + 1)) {
            if (const auto it = links_.find(std::string(key.substr(0, cut))); it != links_.end()) {
                return std::string_view(*it);
            }
        }
        return std::nullopt;
    }

    static std::string key_of(const FileInfo& file) {
        std::string key(file.relative_path());
        for (char& c : key) {
            if (c == '\\') c = '/';
        }
        return key;
    }

private:
    std::vector<FileInfo> files_;
    // Keys of relative paths written with "\". Each lives in its own heap
    // string so that the index's views stay valid (a short std::string keeps its
    // text inline and would move with it).
    struct KeyStore {
        std::vector<std::unique_ptr<std::string>> keys;
        void push_back(std::string key) { keys.push_back(std::make_unique<std::string>(std::move(key))); }
        const std::string& back() const { return *keys.back(); }
    } owned_keys_;
    std::unordered_map<std::string_view, std::uint32_t> index_;
    std::unordered_set<std::string> links_;
};

}  // namespace tw
