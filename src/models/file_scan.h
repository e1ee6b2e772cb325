#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
};

}  // namespace tw
