#pragma once

// A transport that forwards every operation to a real one (usually a
// LocalTransport on a temp folder) and fails the operations a test picks, so
// error paths run against real files:
//
//     LocalTransport local;
//     test::FaultyTransport target(local);
//     target.fail_rename = true;          // every rename throws "[Errno 5] ..."
//     target.remote = true;               // take the code's remote branch
//     target.before = [](std::string_view op, const std::string& path) {
//         if (op == "stream.write") throw TimeoutError("timed out");
//     };
//     ... run the code under test ...
//     EXPECT_EQ(target.calls("remove"), 0);
//
// Operation names are the method names ("stat", "rename", "open_binary", ...)
// plus "stream.read", "stream.write" and "stream.close" for the streams it
// hands out. Each call is counted, then `before` runs, then the switch (if
// any) fails it, and only then is it forwarded.
//
// The fast copy between two local trees (copy_to_temp) is forwarded too, so
// a run through the wrapper copies as a real local run does; its steps come
// back here under the same names (the source opened: "open_binary" with
// fail_read; the temporary file made: "open_binary" with fail_write; each
// piece: "stream.read" on the source and "stream.write" on the destination;
// "stream.close"; the commit: "rename" with fail_rename; removing the
// temporary file after a failure: "remove" with fail_remove), each counted,
// hooked and switched like the call it stands for. Setting `remote`, or
// `rename_replaces` to false, or shrink_source_by, takes the streamed copy
// instead, which those switches describe.
//
// Thread-safe for calls from several workers: the switches are atomic and may
// be flipped at any time; `remote`, `rename_replaces` and `before` are set
// before the code under test starts.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/base_transport.h"
#include "utils/errors.h"

namespace tw::test {

class FaultyTransport : public BaseTransport {
public:
    using Hook = std::function<void(std::string_view op, const std::string& path)>;

    explicit FaultyTransport(BaseTransport& inner) : inner_(inner) {}

    // --- Switches. A failing call throws throw_errno(fail_errno, path).
    std::atomic<int> fail_errno{EIO};
    std::atomic<bool> fail_stat{false};
    std::atomic<bool> fail_rename{false};
    std::atomic<bool> fail_remove{false};
    std::atomic<bool> fail_checksum{false};
    std::atomic<bool> fail_mkdir{false};
    std::atomic<bool> fail_list{false};   // list_dir, walk, walk_info
    std::atomic<bool> fail_read{false};   // read_file, open_binary for reading
    std::atomic<bool> fail_write{false};  // write_file, open_binary for writing
    // Streams opened for reading end this many bytes early, while stat still
    // reports the full size: a source that shrinks during the copy.
    std::atomic<std::int64_t> shrink_source_by{0};

    // The answer of is_remote(); the inner transport's when unset.
    std::optional<bool> remote;
    // capabilities().rename_replaces_atomically; the inner transport's when
    // unset. When false, rename also refuses an existing destination with
    // EEXIST, as a transport without replace-by-rename does.
    std::optional<bool> rename_replaces;
    // Runs before every forwarded call; may throw to fail it.
    Hook before;

    // How often `op` was called (failed calls included).
    int calls(std::string_view op) const {
        std::lock_guard lock(calls_mutex_);
        const auto it = calls_.find(op);
        return it == calls_.end() ? 0 : it->second;
    }
    BaseTransport& inner() const noexcept { return inner_; }

    void connect() override {
        enter("connect", {});
        inner_.connect();
    }
    void disconnect() noexcept override { inner_.disconnect(); }

    std::vector<FileInfo> list_dir(const std::string& path) override {
        enter("list_dir", path, fail_list);
        return inner_.list_dir(path);
    }
    void walk(const std::string& path, const WalkVisitor& visit) override {
        enter("walk", path, fail_list);
        inner_.walk(path, visit);
    }
    void walk_info(const std::string& path, const WalkVisitor& visit) override {
        enter("walk_info", path, fail_list);
        inner_.walk_info(path, visit);
    }
    FileInfo stat(const std::string& path) override {
        enter("stat", path, fail_stat);
        return inner_.stat(path);
    }

    std::string read_file(const std::string& path) override {
        enter("read_file", path, fail_read);
        std::string content = inner_.read_file(path);
        content.resize(content.size() - std::min<std::size_t>(content.size(), shrink()));
        return content;
    }
    void write_file(const std::string& path, std::string_view data) override {
        enter("write_file", path, fail_write);
        inner_.write_file(path, data);
    }
    std::unique_ptr<Stream> open_binary(const std::string& path, OpenMode mode = OpenMode::Read) override {
        enter("open_binary", path, mode == OpenMode::Read ? fail_read : fail_write);
        std::optional<std::int64_t> limit;
        if (mode == OpenMode::Read && shrink() > 0) {
            limit = std::max<std::int64_t>(0, inner_.stat(path).size - shrink_source_by.load());
        }
        return std::make_unique<FaultyStream>(*this, inner_.open_binary(path, mode), path, limit);
    }

    // The generic streaming copy through this wrapper's own streams (never
    // the inner transport's own copy), so every switch and the hook see the
    // bytes move whichever side of the copy this wrapper is on.
    void copy_file(const std::string& src, const std::string& dst, BaseTransport& dst_transport,
                   const ProgressFn& progress = {}) override {
        enter("copy_file", src);
        BaseTransport::copy_file(src, dst, dst_transport, progress);
    }

    void rename(const std::string& src, const std::string& dst) override {
        enter("rename", src, fail_rename);
        if (rename_replaces == false && inner_.exists(dst)) {
            throw_errno(EEXIST, src, dst);
        }
        inner_.rename(src, dst);
    }
    void remove(const std::string& path) override {
        enter("remove", path, fail_remove);
        inner_.remove(path);
    }
    void mkdir(const std::string& path, bool parents = true) override {
        enter("mkdir", path, fail_mkdir);
        inner_.mkdir(path, parents);
    }
    bool exists(const std::string& path) override {
        enter("exists", path);
        return inner_.exists(path);
    }
    std::string checksum(const std::string& path, std::string_view algorithm = "sha256") override {
        enter("checksum", path, fail_checksum);
        return inner_.checksum(path, algorithm);
    }
    double get_modified_time(const std::string& path) override {
        enter("get_modified_time", path, fail_stat);
        return inner_.get_modified_time(path);
    }
    void set_modified_time(const std::string& path, double mtime) override {
        enter("set_modified_time", path);
        inner_.set_modified_time(path, mtime);
    }

    char separator() const noexcept override { return inner_.separator(); }
    bool is_remote() const noexcept override { return remote.value_or(inner_.is_remote()); }
    EndpointType kind() const noexcept override { return inner_.kind(); }
    int max_concurrent_transfers() const noexcept override { return inner_.max_concurrent_transfers(); }
    std::string label() const override { return inner_.label(); }
    std::string join_path(std::string_view base, std::initializer_list<std::string_view> parts) const override {
        return inner_.join_path(base, parts);
    }
    using BaseTransport::join_path;
    std::string relative_path(std::string_view path, std::string_view base) const override {
        return inner_.relative_path(path, base);
    }

    TransportCapabilities capabilities() const noexcept override {
        TransportCapabilities offered = inner_.capabilities();
        offered.rename_replaces_atomically = rename_replaces.value_or(offered.rename_replaces_atomically);
        if (remote == true) {
            offered.local_files = false;
        }
        if (!fast_copy_applies()) {
            offered.local_fast_copy = false;
        }
        return offered;
    }
    std::int64_t scan_skipped_count() const override { return inner_.scan_skipped_count(); }
    std::vector<std::string> scan_skipped_samples() const override { return inner_.scan_skipped_samples(); }
    bool delete_to_trash(const std::string& path) override {
        enter("delete_to_trash", path);
        return inner_.delete_to_trash(path);
    }
    std::optional<ConnectionTestResult> test_connection() override { return inner_.test_connection(); }

    std::unique_ptr<PendingFile> copy_to_temp(const std::string& src, const std::string& dst,
                                              BaseTransport& dst_transport, const std::string& tmp_name,
                                              const ProgressFn& progress, std::unique_ptr<CopyCache>& cache,
                                              const CopyStepHook& source_step = {}) override {
        if (!fast_copy_applies()) {
            return nullptr;
        }
        enter("copy_file", src);
        const CopyStepHook step = [&](std::string_view op, const std::string& path) {
            enter(op, path, op == "open_binary" ? fail_read : NEVER);
            if (source_step) {
                source_step(op, path);
            }
        };
        return inner_.copy_to_temp(src, dst, dst_transport, tmp_name, progress, cache, step);
    }
    std::optional<LocalWriteSide> local_write_side() override {
        std::optional<LocalWriteSide> side = inner_.local_write_side();
        if (!side || !fast_copy_applies()) {
            return std::nullopt;
        }
        side->step = [this, inner = std::move(side->step)](std::string_view op, const std::string& path) {
            enter(op, path,
                  op == "open_binary" ? fail_write
                  : op == "rename"    ? fail_rename
                  : op == "remove"    ? fail_remove
                                      : NEVER);
            if (inner) {
                inner(op, path);
            }
        };
        return side;
    }

private:
    class FaultyStream final : public Stream {
    public:
        FaultyStream(FaultyTransport& owner, std::unique_ptr<Stream> inner, std::string path,
                     std::optional<std::int64_t> limit)
            : owner_(owner), inner_(std::move(inner)), path_(std::move(path)), remaining_(limit) {}

        std::size_t read(std::span<char> buffer) override {
            owner_.enter("stream.read", path_);
            if (remaining_) {
                buffer = buffer.first(std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(*remaining_)));
                if (buffer.empty()) {
                    return 0;
                }
            }
            const std::size_t n = inner_->read(buffer);
            if (remaining_) {
                *remaining_ -= static_cast<std::int64_t>(n);
            }
            return n;
        }
        void write(std::string_view data) override {
            owner_.enter("stream.write", path_);
            inner_->write(data);
        }
        void close() override {
            owner_.enter("stream.close", path_);
            inner_->close();
        }

    private:
        FaultyTransport& owner_;
        std::unique_ptr<Stream> inner_;
        const std::string path_;
        std::optional<std::int64_t> remaining_;
    };

    // The switches that describe another kind of store (a remote one, one
    // whose rename does not replace) or a source the fast copy cannot shrink
    // send copies down the streamed path, where they apply.
    bool fast_copy_applies() const noexcept {
        return remote != true && rename_replaces != false && shrink_source_by.load() <= 0;
    }

    std::size_t shrink() const noexcept {
        return static_cast<std::size_t>(std::max<std::int64_t>(0, shrink_source_by.load()));
    }

    void enter(std::string_view op, const std::string& path, const std::atomic<bool>& fail = NEVER) {
        {
            std::lock_guard lock(calls_mutex_);
            const auto it = calls_.find(op);
            if (it == calls_.end()) {
                calls_.emplace(std::string(op), 1);
            } else {
                ++it->second;
            }
        }
        if (before) {
            before(op, path);
        }
        if (fail.load()) {
            throw_errno(fail_errno.load(), path);
        }
    }

    static inline const std::atomic<bool> NEVER{false};

    BaseTransport& inner_;
    mutable std::mutex calls_mutex_;
    std::map<std::string, int, std::less<>> calls_;
};

}  // namespace tw::test
