/*
 * Identifies a map variable by its kind and number in one small value that compares by both fields
 * and converts to and from a single 64-bit word. The std::hash specialisation hashes that word, so
 * equal keys hash equally and the type can key the standard unordered containers.
 */
#ifndef KELVARO_SLAM_VARIABLE_ID_HPP
#define KELVARO_SLAM_VARIABLE_ID_HPP

// The key by which slices, optimisers and the VIO-SLAM messages name one
// optimisable map variable.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelvaro {
namespace slam {

enum class VariableKind : std::int32_t {
    MapPoint = 0,
    KeyFrame = 1,
    Camera = 2,
};

struct VariableId {
    VariableKind kind = VariableKind::MapPoint;
    std::int32_t id = 0;

    static VariableId mapPoint(std::int32_t id) { return {VariableKind::MapPoint, id}; }
    static VariableId keyFrame(std::int32_t id) { return {VariableKind::KeyFrame, id}; }
    static VariableId camera(std::int32_t id) { return {VariableKind::Camera, id}; }

    // One 64-bit word: id * 2^32 + kind.
    std::uint64_t packed() const {
        // The inner cast to uint32 keeps a negative id from sign-extending, and the kind fills the
        // low half: keyFrame(5) packs to 5 * 2^32 + 1 = 21474836481.
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id)) << 32)
            | static_cast<std::uint32_t>(kind);
    }
    static VariableId unpacked(std::uint64_t word) {
        return {static_cast<VariableKind>(static_cast<std::int32_t>(word & 0xffffffffu)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32))};
    }

    bool operator==(const VariableId &other) const { return kind == other.kind && id == other.id; }
    bool operator!=(const VariableId &other) const { return !(*this == other); }
};

} // namespace slam
} // namespace kelvaro

namespace std {
template <> struct hash<kelvaro::slam::VariableId> {
    std::size_t operator()(const kelvaro::slam::VariableId &v) const noexcept {
        return std::hash<std::uint64_t>()(v.packed());
    }
};
} // namespace std

#endif
