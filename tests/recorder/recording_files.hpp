/*
 * Reads a finished recording back for the tests: whole files as bytes, or data.jsonl as parsed
 * lines without its header.
 */
#ifndef KELVARO_TESTS_RECORDER_RECORDING_FILES_HPP
#define KELVARO_TESTS_RECORDER_RECORDING_FILES_HPP

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvaro_recording_test {

inline std::vector<std::string> readLines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Lines of data.jsonl after the header, parsed.
inline std::vector<nlohmann::json> readRecords(const std::string &folder) {
    std::vector<nlohmann::json> records;
    const std::vector<std::string> lines = readLines(folder + "/data.jsonl");
    // Starts at 1 to skip the header; a missing, empty or header-only file gives no records, and a
    // line that is not JSON throws.
    for (std::size_t i = 1; i < lines.size(); ++i) records.push_back(nlohmann::json::parse(lines[i]));
    return records;
}

} // namespace kelvaro_recording_test

#endif
