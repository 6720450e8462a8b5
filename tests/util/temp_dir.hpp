#ifndef KELVARO_TESTS_UTIL_TEMP_DIR_HPP
#define KELVARO_TESTS_UTIL_TEMP_DIR_HPP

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

    void write(const std::string &name, const std::string &content) const {
        std::ofstream out(path_ + "/" + name, std::ios::binary);
        out << content;
    }

private:
    std::string path_;
};

} // namespace kelvaro_test

#endif
