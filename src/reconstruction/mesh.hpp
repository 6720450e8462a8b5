#ifndef KELVARO_RECONSTRUCTION_MESH_HPP
#define KELVARO_RECONSTRUCTION_MESH_HPP

// The triangle mesh of the dense reconstruction and its Wavefront OBJ files.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "util/point_colors.hpp"

namespace kelvaro {
namespace reconstruction {

struct Mesh {
    using Face = std::array<std::uint32_t, 3>;

    std::vector<Eigen::Vector3f> vertices; // map coordinates
    std::vector<Eigen::Vector3f> normals;
    std::vector<Eigen::Vector2f> texCoords; // (u, v)
    util::PointColors colors;               // per vertex
    std::vector<Face> faces;                // indices into vertices
    // Per face and corner: indices into normals, colors and texCoords; each
    // list is empty or has one entry per face.
    std::vector<Face> faceNormals;
    std::vector<Face> faceColors;
    std::vector<Face> faceTexCoords;
    std::vector<float> faceQuality;  // empty or one per face
    std::vector<bool> texturedFaces; // empty when the mesh is not textured
    // CV_8UC1, CV_16UC1, CV_8UC3 (BGR) or CV_8UC4 (BGRA); empty when none.
    cv::Mat texture;

    struct Triangle {
        Eigen::Vector3f positions[3];
        Eigen::Vector3f normals[3];
        Eigen::Vector3f colors[3]; // components in [0, 1]
        Eigen::Vector2f texCoords[3];
        float quality = 1.0f;
        std::int32_t textured = -1; // 1 or 0, -1 when there is no texturedFaces list
    };

    void clear();
    bool empty() const { return vertices.empty(); }

    // Face i with its corner attributes (zero where the mesh has none).
    // With recomputeNormal and per-corner normals present, the corners get the
    // unit face normal instead. An index outside its list throws
    // std::out_of_range.
    Triangle triangle(std::size_t i, bool recomputeNormal) const;

    // Writes the OBJ file at `path` and, when there is a texture, the MTL file
    // and PNG texture next to it (same base name). A path without a folder
    // part writes into the current folder. Throws std::runtime_error
    // "Kelvaro error: ..." when a folder cannot be created or a file cannot
    // be opened or written, and std::out_of_range on inconsistent face lists.
    void saveObj(const std::string &path) const;

private:
    // The three files at the given names (no MTL or PNG when `mtlFile` is
    // empty); errors name the paths.
    void writeFiles(const std::string &objFile, const std::string &mtlFile, const std::string &pngFile,
        const std::string &mtlName, const std::string &pngName, const std::string &objPath,
        const std::string &mtlPath, const std::string &pngPath) const;
};

} // namespace reconstruction
} // namespace kelvaro

#endif
