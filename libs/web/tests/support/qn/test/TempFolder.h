#pragma once

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes.

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qn::test {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "qn-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder: " + pattern);
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace qn::test
