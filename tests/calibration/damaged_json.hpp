#ifndef KELVARO_TESTS_CALIBRATION_DAMAGED_JSON_HPP
#define KELVARO_TESTS_CALIBRATION_DAMAGED_JSON_HPP

// Damaged copies of a valid JSON document for the readers' fuzz tables:
// every leaf value replaced by each wrong kind of value, or removed, with
// the field path the calibration's readers use for that leaf.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace calibration_test_json {

// "/cameras/0/model" as the readers name it: "cameras[0].model".
inline std::string fieldPathOf(const std::string &pointer) {
    std::string path;
    std::size_t start = 1;
    while (start <= pointer.size()) {
        const std::size_t end = std::min(pointer.find('/', start), pointer.size());
        const std::string part = pointer.substr(start, end - start);
        const bool index = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
        path += index ? "[" + part + "]" : (path.empty() ? "" : ".") + part;
        start = end + 1;
    }
    return path;
}

// Calls `use(path, damaged)` for every leaf of `valid` and every damage.
inline void forEachDamage(const nlohmann::json &valid,
    const std::function<void(const std::string &path, const nlohmann::json &damaged)> &use) {
    const std::vector<nlohmann::json> replacements = {nullptr, "text", nlohmann::json::array(),
        nlohmann::json::object(), true, -1e300, 0};
    const nlohmann::json flat = valid.flatten();
    for (auto leaf = flat.begin(); leaf != flat.end(); ++leaf) {
        const nlohmann::json::json_pointer pointer(leaf.key());
        for (std::size_t r = 0; r <= replacements.size(); ++r) {
            nlohmann::json damaged = valid;
            if (r == replacements.size()) {
                nlohmann::json &parent = damaged.at(pointer.parent_pointer());
                if (parent.is_array()) {
                    parent.erase(std::stoul(pointer.back()));
                } else {
                    parent.erase(pointer.back());
                }
            } else {
                damaged.at(pointer) = replacements[r];
            }
            use(fieldPathOf(leaf.key()), damaged);
        }
    }
}

// The field named between the first two backticks of an error text.
inline std::string namedField(const std::string &error) {
    const std::size_t open = error.find('`');
    if (open == std::string::npos) return "";
    const std::size_t close = error.find('`', open + 1);
    return close == std::string::npos ? "" : error.substr(open + 1, close - open - 1);
}

} // namespace calibration_test_json

#endif
