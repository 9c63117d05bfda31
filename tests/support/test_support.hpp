// Small helpers shared by the tests.
#pragma once

#include <filesystem>
#include <string>

namespace telvane::test {

// A fresh folder below the system's temporary folder, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

std::string read_text_file(const std::filesystem::path& file);
void write_text_file(const std::filesystem::path& file, const std::string& text);

// A loopback TCP port that nothing listens on at the moment of the call.
int free_loopback_port();

}  // namespace telvane::test
