/*
 * Gives each TempDir a numbered subfolder of one per-process root, which mkdtemp creates on first
 * use. test_appdata shares that root. write_text and read_text handle whole files as raw bytes and
 * throw on failure.
 */
#include "temp_dir.h"

#include <atomic>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace tw::test {
namespace fs = std::filesystem;

namespace {

fs::path run_root() {
    // The static lambda runs once. If mkdtemp throws, the initialization is not completed, so the
    // next call tries again.
    static const fs::path root = [] {
        std::string templ = (fs::temp_directory_path() / "tarnwick-test-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return fs::path(templ);
    }();
    return root;
}

}  // namespace

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    // The atomic counter gives names t0, t1, … that stay unique even when threads create folders
    // at the same time.
    path_ = run_root() / ("t" + std::to_string(counter++));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinked folders are skipped so that permissions change only inside the tree, not on a
        // link's target.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Every step uses the error_code overloads, so the destructor never throws.
    fs::remove_all(path_, ec);
}

void write_text(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // This single check also catches an open that failed, since writing to a closed stream sets
    // failbit.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    // istreambuf_iterator copies every byte, whitespace included.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path test_appdata() {
    static const fs::path dir = [] {
        fs::path p = run_root() / "appdata";
        fs::create_directories(p);
        return p;
    }();
    return dir;
}

}  // namespace tw::test
