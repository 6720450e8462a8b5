#ifndef KELVARO_TESTS_UTIL_TEMP_DIR_HPP
#define KELVARO_TESTS_UTIL_TEMP_DIR_HPP

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace kelvaro_test {

// A fresh directory under the system temporary folder, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvaro-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
        path_ = buffer.data();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

    // Names of the staging files ("….partial") left in the directory,
    // sorted: a save that goes wrong must not leave any behind.
    std::vector<std::string> stagingFiles() const { return stagingFilesIn(path_); }
    static std::vector<std::string> stagingFilesIn(const std::string &folder) {
        std::vector<std::string> names;
        const std::string suffix = ".partial";
        for (const auto &entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    void write(const std::string &name, const std::string &content) const {
        std::ofstream out(path_ + "/" + name, std::ios::binary);
        out << content;
    }

private:
    std::string path_;
};

} // namespace kelvaro_test

#endif
