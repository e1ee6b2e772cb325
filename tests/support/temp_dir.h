#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tw::test {

// A fresh folder under the test run's temporary root, removed with its
// contents when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::string str() const { return path_.string(); }
    // path / relative, as text.
    std::string operator/(std::string_view relative) const { return (path_ / relative).string(); }

private:
    std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_text(const std::filesystem::path& path, std::string_view content);
// The whole content of `path`; throws when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The data folder every test process points APPDATA at (set up by the test main).
std::filesystem::path test_appdata();

}  // namespace tw::test
