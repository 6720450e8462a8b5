#include "reconstruction/mesh.hpp"

#include <fstream>
#include <stdexcept>

#include <Eigen/Geometry>

#include "reconstruction/png_writer.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace reconstruction {
namespace {

// Per-face corner indices must stay inside their target lists; checked before
// any file is created so a bad mesh never leaves a half-written OBJ behind.
void checkFaceList(const std::vector<Mesh::Face> &list, std::size_t faceCount, std::size_t targetSize) {
    if (list.empty()) return;
    if (list.size() < faceCount) throw std::out_of_range("invalid vector subscript");
    for (std::size_t i = 0; i < faceCount; ++i) {
        for (std::uint32_t index : list[i]) {
            if (index >= targetSize) throw std::out_of_range("invalid vector subscript");
        }
    }
}

// Errors name the file the caller asked for, not its staging name.
void openForWriting(std::ofstream &stream, const std::string &file, const std::string &path) {
    const util::FifoWriteGuard fifo(file);
    if (fifo.noReader()) {
        util::throwErrorf("Could not open file for writing: %s (a FIFO that no process reads)", path.c_str());
    }
    stream.open(file, std::ios::out | std::ios::trunc);
    if (!stream.is_open()) util::throwErrorf("Could not open file for writing: %s", path.c_str());
}

void finish(std::ofstream &stream, const std::string &path) {
    stream.close();
    if (stream.fail()) util::throwErrorf("Failed to write file: %s", path.c_str());
}

} // namespace

void Mesh::clear() {
    vertices.clear();
    normals.clear();
    texCoords.clear();
    colors.clear();
    faces.clear();
    faceNormals.clear();
    faceColors.clear();
    faceTexCoords.clear();
    faceQuality.clear();
    texturedFaces.clear();
    texture = cv::Mat();
}

Mesh::Triangle Mesh::triangle(std::size_t i, bool recomputeNormal) const {
    Triangle t;
    const Face &face = faces.at(i);
    for (int k = 0; k < 3; ++k) {
        t.positions[k] = vertices.at(face[k]);
        t.normals[k] = faceNormals.empty() ? Eigen::Vector3f::Zero() : normals.at(faceNormals.at(i)[k]);
        if (faceColors.empty()) {
            t.colors[k] = Eigen::Vector3f::Zero();
        } else {
            const std::array<float, 3> rgb = colors.getRgbFloat(faceColors.at(i)[k]);
            t.colors[k] = Eigen::Vector3f(rgb[0], rgb[1], rgb[2]);
        }
        t.texCoords[k] = faceTexCoords.empty() ? Eigen::Vector2f::Zero() : texCoords.at(faceTexCoords.at(i)[k]);
    }
    if (!faceNormals.empty() && recomputeNormal) {
        Eigen::Vector3f n = (t.positions[1] - t.positions[0]).cross(t.positions[2] - t.positions[0]);
        const float length = n.norm();
        if (length > 0.0f) n /= length;
        for (auto &corner : t.normals) corner = n;
    }
    t.quality = faceQuality.empty() ? 1.0f : faceQuality.at(i);
    t.textured = texturedFaces.empty() ? -1 : (texturedFaces.at(i) ? 1 : 0);
    return t;
}

void Mesh::saveObj(const std::string &path) const {
    // Nothing to open: the files would get hidden names (".mtl", ".png").
    if (path.empty()) util::throwError("Could not open file for writing: the path is empty");
    // The system would take the path only up to the NUL: another file.
    if (path.find('\0') != std::string::npos) {
        util::throwErrorf("Could not open file for writing: %s (the path holds a NUL byte)",
            util::printablePath(path).c_str());
    }
    // Through a link the OBJ goes to the file the link names: its material
    // and texture go beside that file, under its name, so that the OBJ's
    // references hold wherever the link sits.
    const std::string objFile = util::writtenFile(path);
    const std::size_t slash = objFile.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : objFile.substr(0, slash + 1);
    const std::string fileName = slash == std::string::npos ? objFile : objFile.substr(slash + 1);
    const std::size_t dot = fileName.rfind('.');
    const std::string baseName = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    const std::string mtlName = baseName + ".mtl";
    const std::string pngName = baseName + ".png";
    const std::string mtlPath = directory + mtlName;
    const std::string pngPath = directory + pngName;
    const bool textured = !texture.empty();

    checkFaceList(faces, faces.size(), vertices.size());
    checkFaceList(faceTexCoords, faces.size(), texCoords.size());
    checkFaceList(faceNormals, faces.size(), normals.size());
    if (textured && texturedFaces.size() < faces.size()) throw std::out_of_range("invalid vector subscript");

    // No folder part means the current folder, which needs no creating.
    if (!directory.empty() && !util::isDirectory(directory)) {
        if (!util::createDirectories(directory)) util::throwErrorf("Could not create directory: %s", directory.c_str());
    }

    // Every file is written under a staging name and put in place only once
    // all of them are complete: a failure (say, the texture cannot be
    // written) leaves the previous files as they were.
    std::vector<std::string> files = {path};
    if (textured) {
        files.push_back(mtlPath);
        files.push_back(pngPath);
    }
    const std::vector<std::string> staging = util::stagingPaths(files);
    try {
        writeFiles(staging[0], textured ? staging[1] : std::string(), textured ? staging[2] : std::string(),
            mtlName, pngName, path, mtlPath, pngPath);
    } catch (...) {
        for (std::size_t i = 0; i < files.size(); ++i) util::discardStagedFile(staging[i], files[i]);
        throw;
    }
    // The OBJ last, so that it never names material files still missing.
    // The files of one save go in place as a set: the folder's lock keeps
    // two writers of one mesh path (sessions in this process or another)
    // from renaming their files in turn, and a rename that fails takes the
    // others back, either way never leaving one mesh beside another's
    // texture.
    std::vector<util::StagedFile> commits;
    for (std::size_t i = files.size(); i-- > 0;) commits.push_back({staging[i], files[i]});
    // The lock of the OBJ's own folder, also when `path` is a link to it.
    const util::FileLock commitLock(util::writeLockFolder(path), true);
    const std::size_t failed = util::commitStagedFiles(commits);
    if (failed < commits.size()) util::throwErrorf("Failed to write file: %s", commits[failed].path.c_str());
}

void Mesh::writeFiles(const std::string &objFile, const std::string &mtlFile, const std::string &pngFile,
    const std::string &mtlName, const std::string &pngName, const std::string &objPath, const std::string &mtlPath,
    const std::string &pngPath) const {
    const bool textured = !mtlFile.empty();
    std::ofstream obj;
    openForWriting(obj, objFile, objPath);
    if (textured) {
        std::ofstream mtl;
        openForWriting(mtl, mtlFile, mtlPath);
        obj << "mtllib " << mtlName << "\n";
        mtl << "newmtl texture 1\n"
            << "Ka 1.000 1.000 1.000\n"
            << "Kd 1.000000 1.000000 1.000000\n"
            << "Tr 1.000000\n"
            << "illum 1\n"
            << "Ns 0.000000\n"
            << "map_Kd " << pngName << "\n";
        obj.precision(8);
        writePng(texture, pngFile, pngPath);
        finish(mtl, mtlPath);
    }
    for (const auto &v : vertices) obj << "v " << v.x() << " " << v.y() << " " << v.z() << "\n";
    for (const auto &t : texCoords) obj << "vt " << t.x() << " " << t.y() << "\n";
    for (const auto &n : normals) obj << "vn " << n.x() << " " << n.y() << " " << n.z() << "\n";

    auto writeFace = [&](std::size_t i) {
        obj << "f";
        for (int k = 0; k < 3; ++k) {
            obj << " " << (faces[i][k] + std::uint64_t(1));
            if (!faceTexCoords.empty()) obj << "/" << (faceTexCoords[i][k] + std::uint64_t(1));
            if (!faceNormals.empty()) {
                if (faceTexCoords.empty()) obj << "/";
                obj << "/" << (faceNormals[i][k] + std::uint64_t(1));
            }
        }
        obj << "\n";
    };
    if (textured) {
        for (std::size_t i = 0; i < faces.size(); ++i) {
            if (!texturedFaces[i]) writeFace(i);
        }
        obj << "usemtl texture 1\n";
        for (std::size_t i = 0; i < faces.size(); ++i) {
            if (texturedFaces[i]) writeFace(i);
        }
    } else {
        for (std::size_t i = 0; i < faces.size(); ++i) writeFace(i);
    }
    finish(obj, objPath);
}

} // namespace reconstruction
} // namespace kelvaro
