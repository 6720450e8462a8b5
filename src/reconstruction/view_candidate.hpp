#ifndef KELVARO_RECONSTRUCTION_VIEW_CANDIDATE_HPP
#define KELVARO_RECONSTRUCTION_VIEW_CANDIDATE_HPP

// The records that carry a mesh triangle's texture sources from view
// selection through the UV mapper to the texture renderer.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvaro {
namespace reconstruction {

// One keyframe view of one mesh triangle, or a colour patch painted from the
// triangle's vertex colours.
struct ViewCandidate {
    std::int32_t viewId = 0; // keyframe id; 0 for a colour patch
    // Corners a, b, c in the keyframe's colour image: u = x / width,
    // v = 1 - y / height (v grows upwards).
    std::array<std::array<float, 2>, 3> imageUv{};
    // Red, green, blue of corners a, b, c; used only by a colour patch.
    std::array<std::array<std::uint8_t, 3>, 3> patchColors{};
    bool isColorPatch = false;
    // The view's score before the UV mapper, its weight after it.
    float weight = 1.0f;
};

// One texture source of a face; a face has none, one, several (blended) or
// one colour patch.
struct FaceTexture {
    std::uint64_t faceIndex = 0;
    ViewCandidate candidate;
};

// The keyframe whose atlas cell a face is drawn into, with the face's
// corners in that keyframe's image.
struct TexturedTriangle {
    std::uint32_t viewId = 0;
    std::array<std::array<float, 2>, 3> imageUv{};
};

} // namespace reconstruction
} // namespace kelvaro

#endif
