/*
 * Checks the per-triangle lookup of the mesh record, the OBJ, MTL and PNG files of a save, and the
 * PNG writer alone, by writing real files and reading them back. The program defines its own
 * opendir and rename, steered by process-wide atomics, so a test can count folder listings or make
 * a chosen rename fail; it switches them on for the one save it studies and off again before its
 * checks. Most cases take a small fixed mesh, alter it, save it, and compare exact lines, decoded
 * pixels or error texts. Many also require that no staging file stays behind, whether the save
 * succeeds or fails.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include <dirent.h>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <lodepng.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/png_writer.hpp"
#include "support/iso_fields.hpp"
#include "tests/error_text.hpp"
#include "tests/util/temp_dir.hpp"

// rename() of this program, failing on request for a target that ends with
// a given name: a save whose renames fail part way through, as when another
// program put a folder where the OBJ goes or made the OBJ immutable.
namespace mesh_files_test {
// Null lets every rename through. The text is matched against the end of the target path and is
// not copied, so it has to outlive the save; string literals do.
std::atomic<const char *> failRenameTo{nullptr};
// Folder listings of this program while counted: a save read its folder
// once per file it wrote.
std::atomic<bool> countListings{false};
// Grows only while countListings is set; a test puts it back to 0 before it starts counting.
std::atomic<int> listings{0};
} // namespace mesh_files_test

// Stands in for the C library's function, so it is built from open and fdopendir: calling opendir
// here would call itself. O_DIRECTORY keeps the usual failure for a path that is not a folder.
extern "C" DIR *opendir(const char *name) {
    if (mesh_files_test::countListings) ++mesh_files_test::listings;
    const int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR *listing = ::fdopendir(fd);
    // fdopendir takes over the descriptor only when it succeeds; on failure it is still ours and
    // would leak.
    if (listing == nullptr) ::close(fd);
    return listing;
}

// Passes on to renameat with the current folder for both paths, which means the same as rename but
// does not come back into this function.
extern "C" int rename(const char *from, const char *to) noexcept {
    // Read once, so the null check and the comparison use the same pointer even if another thread
    // changes it in between.
    const char *suffix = mesh_files_test::failRenameTo.load();
    if (suffix != nullptr) {
        const std::size_t n = std::strlen(to), m = std::strlen(suffix);
        // The length check keeps the offset from going before the start of the path. For
        // "/tmp/x/scan.obj" (15) and "scan.obj" (8) the comparison starts at offset 7 and matches.
        if (n >= m && std::strcmp(to + n - m, suffix) == 0) {
            // Callers read errno after -1, so a refused rename has to set it as the real call
            // would.
            errno = EACCES;
            return -1;
        }
    }
    return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace mesh_files_test {
namespace {

using kelvaro::reconstruction::Mesh;
using kelvaro::reconstruction::writePng;
using kelvaro_test::TempDir;

// A file that cannot be opened gives an empty list, the same as an empty file; check for that
// before using front() or back() where the file may be missing.
std::vector<std::string> readLines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Opens the path for reading, so links are followed and a link to nothing counts as missing.
bool exists(const std::string &path) { return std::ifstream(path).good(); }

// Fixes the expected type to std::runtime_error, which failed writes throw; inconsistent meshes
// throw std::out_of_range and are tested with EXPECT_THROW instead.
std::string runtimeText(const std::function<void()> &f) { return kelvaro::test::errorText<std::runtime_error>(f); }

// One triangle with every attribute list filled.
Mesh triangleMesh() {
    Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}};
    // Four normals and two colours for three vertices: a lookup that used the vertex index in
    // place of the face's own index would read another value or run past the end. The per-face
    // lists stay empty for the tests to fill.
    mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {1, 0, 0}};
    mesh.texCoords = {{0.5f, 0.5f}, {1, 0}, {0, 1}};
    const std::uint8_t red[3] = {255, 0, 0}, grey[3] = {51, 51, 51};
    mesh.colors.addRgb(red);
    mesh.colors.addRgb(grey);
    mesh.faces = {{0, 1, 2}};
    return mesh;
}

TEST(MeshRecord, TriangleReadsCornerAttributes) {
    Mesh mesh = triangleMesh();
    // The second argument asks for normals computed from the positions. Without faceNormals they
    // stay zero even then, while quality falls back to 1 and the textured flag to -1.
    Mesh::Triangle bare = mesh.triangle(0, true);
    EXPECT_EQ(Eigen::Vector3f(0, 2, 0), bare.positions[2]);
    EXPECT_EQ(Eigen::Vector3f::Zero(), bare.normals[0]); // no faceNormals
    EXPECT_EQ(Eigen::Vector3f::Zero(), bare.colors[1]);  // colours but no faceColors
    EXPECT_EQ(Eigen::Vector2f::Zero(), bare.texCoords[0]);
    EXPECT_EQ(1.0f, bare.quality);
    EXPECT_EQ(-1, bare.textured);

    // The per-face lists choose entries that differ from the vertex indices: corner 0 reads normal
    // 3, which is (1, 0, 0), and texture coordinate 2, which is (0, 1).
    mesh.faceNormals = {{3, 3, 0}};
    mesh.faceColors = {{0, 1, 0}};
    mesh.faceTexCoords = {{2, 1, 0}};
    mesh.faceQuality = {0.25f};
    mesh.texturedFaces = {true};
    Mesh::Triangle full = mesh.triangle(0, false);
    EXPECT_EQ(Eigen::Vector3f(1, 0, 0), full.normals[0]);
    EXPECT_EQ(Eigen::Vector3f(0, 0, 1), full.normals[2]);
    EXPECT_EQ(Eigen::Vector3f(1, 0, 0), full.colors[0]);
    // Colour bytes are divided by 255: 51 / 255 = 0.2.
    EXPECT_EQ(Eigen::Vector3f(0.2f, 0.2f, 0.2f), full.colors[1]);
    EXPECT_EQ(Eigen::Vector2f(0, 1), full.texCoords[0]);
    EXPECT_EQ(0.25f, full.quality);
    EXPECT_EQ(1, full.textured);

    // The recomputed normal is the unit face normal on every corner.
    Mesh::Triangle recomputed = mesh.triangle(0, true);
    // The edges (1, 0, 0) and (0, 2, 0) have the cross product (0, 0, 2), which scales to (0, 0,
    // 1). The stored normal of corner 0 is (1, 0, 0), so equality shows that the stored ones were
    // passed over.
    for (const auto &n : recomputed.normals) EXPECT_EQ(Eigen::Vector3f(0, 0, 1), n);
    // The flag has three states: -1 without a texturedFaces list, 0 for a face marked false, 1 for
    // a face marked true.
    mesh.texturedFaces = {false};
    EXPECT_EQ(0, mesh.triangle(0, true).textured);

    // A grey store repeats its value.
    Mesh grey = triangleMesh();
    // Clearing drops the RGB entries, so index 0 now means the grey value: 102 / 255 = 0.4 in all
    // three channels.
    grey.colors.clear();
    grey.colors.addGray(102);
    grey.faceColors = {{0, 0, 0}};
    EXPECT_EQ(Eigen::Vector3f(0.4f, 0.4f, 0.4f), grey.triangle(0, false).colors[2]);
}

TEST(MeshRecord, TriangleIndexErrorsAreOutOfRange) {
    // Each entry breaks one thing in a valid mesh. The lists hold 3 vertices, 4 normals, 2 colours
    // and 3 texture coordinates, so index 3, 2 or 3 is the first one past the end of its list, and
    // normal 9 lies well past it.
    std::vector<std::function<void(Mesh &)>> breakages = {
        [](Mesh &) {},
        [](Mesh &m) { m.faces[0][1] = 3; },
        [](Mesh &m) { m.faceNormals = {{0, 0, 9}}; },
        [](Mesh &m) { m.faceColors = {{0, 2, 0}}; },
        [](Mesh &m) { m.faceTexCoords = {{0, 3, 0}}; },
        [](Mesh &m) {
            // Two valid faces but one quality value: a per-face list may be empty, meaning the
            // attribute is absent, but a list too short for the face asked for is an error.
            m.faces.push_back({0, 1, 2});
            m.faceQuality = {1.0f};
        },
    };
    for (std::size_t i = 0; i < breakages.size(); ++i) {
        Mesh mesh = triangleMesh();
        breakages[i](mesh);
        // Case 0 leaves the mesh intact and asks for face 1 of a mesh with one face. The others
        // ask for the last face, which is 0 except in the final case, where it is the added face
        // 1.
        const std::size_t face = i == 0 ? 1 : mesh.faces.size() - 1;
        EXPECT_THROW(mesh.triangle(face, false), std::out_of_range) << "case " << i;
    }
}

TEST(MeshRecord, ClearEmptiesEverything) {
    Mesh mesh = triangleMesh();
    // triangleMesh leaves these lists empty, so they are filled first; otherwise finding them
    // empty afterwards would say nothing about clear().
    mesh.faceNormals = {{0, 0, 0}};
    mesh.texturedFaces = {true};
    mesh.texture = cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_FALSE(mesh.empty());
    mesh.clear();
    EXPECT_TRUE(mesh.empty());
    EXPECT_TRUE(mesh.faces.empty() && mesh.normals.empty() && mesh.texCoords.empty() && mesh.faceNormals.empty());
    EXPECT_TRUE(mesh.texturedFaces.empty() && mesh.texture.empty());
    EXPECT_EQ(0, mesh.colors.channels);
}

// A save through a link in another folder took that folder's lock: it did
// not wait for a save of the same OBJ through another link or its own path.
TEST(MeshObj, SaveThroughALinkTakesTheLockOfTheFileItNames) {
    TempDir dir;
    ASSERT_EQ(0, ::mkdir((dir / "links").c_str(), 0755));
    std::ofstream(dir / "scan.obj") << "old";
    // The link text is resolved from the folder that holds the link, so "../scan.obj" inside links
    // names scan.obj in the test's own folder.
    ASSERT_EQ(0, ::symlink("../scan.obj", (dir / "links/latest.obj").c_str()));
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Plays the part of another save under way. A flock lock belongs to the open file description,
    // so it also holds off a separate open of the same folder within this process.
    ASSERT_EQ(0, ::flock(folder, LOCK_EX));
    std::atomic<bool> returned{false};
    std::thread saver([&] {
        triangleMesh().saveObj(dir / "links/latest.obj");
        returned = true;
    });
    while (!returned && dir.stagingFiles().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The wait ends when the save returns, which means it ignored the lock, or when its staging
    // file appears in the folder of the real file. In the second case scan.obj must still hold the
    // old text.
    EXPECT_FALSE(returned);
    EXPECT_EQ(std::vector<std::string>{"old"}, readLines(dir / "scan.obj"));
    ::close(folder);
    // Closing the only descriptor released the lock, so the save can finish; it has to be joined
    // before the file is read again.
    saver.join();
    EXPECT_NE(std::vector<std::string>{"old"}, readLines(dir / "scan.obj"));
    EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());
}

TEST(MeshObj, UntexturedMeshWritesOnlyTheObj) {
    TempDir dir;
    Mesh mesh = triangleMesh();
    // Values that show the number format of an untextured OBJ, six significant digits: 0.123456789
    // becomes 0.123457 and 1e-7 becomes 1e-07. A textured one is expected with eight.
    mesh.vertices[1] = {0.123456789f, -2.5f, 1e-7f};
    mesh.saveObj(dir / "scan.obj");
    // All vertices, texture coordinates and normals are written in that order, used by a face or
    // not. The face has no texture or normal indices, so its corners are bare vertex numbers,
    // counted from 1.
    const std::vector<std::string> expected = {"v 0 0 0", "v 0.123457 -2.5 1e-07", "v 0 2 0", "vt 0.5 0.5", "vt 1 0",
        "vt 0 1", "vn 0 0 1", "vn 0 0 1", "vn 0 0 1", "vn 1 0 0", "f 1 2 3"};
    EXPECT_EQ(expected, readLines(dir / "scan.obj"));
    EXPECT_FALSE(exists(dir / "scan.mtl"));
    EXPECT_FALSE(exists(dir / "scan.png"));
}

TEST(MeshObj, FaceCornerForms) {
    struct Case {
        std::vector<Mesh::Face> texIndices;
        std::vector<Mesh::Face> normalIndices;
        std::string line;
    };
    // Stored indices count from 0 and OBJ numbers from 1, so texture index 3 is written as 4 and
    // normal index 6 as 7. The three index ranges do not overlap, so a corner with its parts
    // swapped would give a different line.
    const std::vector<Case> cases = {
        {{}, {}, "f 1 2 3"},
        {{{3, 4, 5}}, {}, "f 1/4 2/5 3/6"},
        {{}, {{6, 7, 8}}, "f 1//7 2//8 3//9"},
        {{{3, 4, 5}}, {{6, 7, 8}}, "f 1/4/7 2/5/8 3/6/9"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        Mesh mesh;
        // Three vertices, six texture coordinates and nine normals are just enough for the highest
        // indices used: 2, 5 and 8. An index past its list would make the save throw.
        mesh.vertices.assign(3, Eigen::Vector3f::Zero());
        mesh.texCoords.assign(6, Eigen::Vector2f::Zero());
        mesh.normals.assign(9, Eigen::Vector3f::UnitZ());
        mesh.faces = {{0, 1, 2}};
        mesh.faceTexCoords = c.texIndices;
        mesh.faceNormals = c.normalIndices;
        mesh.saveObj(dir / "forms.obj");
        EXPECT_EQ(c.line, readLines(dir / "forms.obj").back());
    }
}

// The untextured face stands between two textured ones, so a writer that groups faces by material
// has to reorder them. Every texture index equals its vertex index, which makes the corners read
// n/n.
Mesh texturedMesh() {
    Mesh mesh;
    mesh.vertices = {{0.123456789f, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    mesh.texCoords = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    mesh.faces = {{0, 1, 2}, {2, 1, 3}, {0, 2, 3}};
    mesh.faceTexCoords = mesh.faces;
    mesh.texturedFaces = {true, false, true};
    // Two rows by three columns, so an exchange of width and height shows. The blue value changes
    // with the column and the green one with the row, which gives each pixel a colour of its own.
    mesh.texture = cv::Mat(2, 3, CV_8UC3);
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) mesh.texture.at<cv::Vec3b>(r, c) = cv::Vec3b(10 * c, 100 + r, 200); // BGR
    }
    return mesh;
}

TEST(MeshObj, TexturedMeshWritesMaterialAndTexture) {
    TempDir dir;
    const Mesh mesh = texturedMesh();
    // Missing folders on the way are created.
    mesh.saveObj(dir / "out/deeper/scan.obj");
    // Ends in a slash, so file names can be appended directly.
    const std::string base = dir / "out/deeper/";
    const std::vector<std::string> obj = readLines(base + "scan.obj");
    // A usemtl line applies to the faces after it, so the untextured middle face {2, 1, 3} comes
    // first as "f 3/3 2/2 4/4" and the two textured faces follow the material line in their old
    // order.
    const std::vector<std::string> expectedObj = {"mtllib scan.mtl", "v 0.12345679 0 0", "v 1 0 0", "v 0 1 0",
        "v 1 1 0", "vt 0 0", "vt 1 0", "vt 0 1", "vt 1 1", "f 3/3 2/2 4/4", "usemtl texture 1", "f 1/1 2/2 3/3",
        "f 1/1 3/3 4/4"};
    EXPECT_EQ(expectedObj, obj);
    const std::vector<std::string> expectedMtl = {"newmtl texture 1", "Ka 1.000 1.000 1.000",
        "Kd 1.000000 1.000000 1.000000", "Tr 1.000000", "illum 1", "Ns 0.000000", "map_Kd scan.png"};
    EXPECT_EQ(expectedMtl, readLines(base + "scan.mtl"));

    std::vector<unsigned char> rgb;
    unsigned width = 0, height = 0;
    // lodepng returns 0 on success and gives rows without padding, three bytes a pixel. Row 1,
    // column 2 of a picture 3 wide starts at byte (1 * 3 + 2) * 3 = 15. The mesh texture is stored
    // as BGR, so its third component comes out first.
    ASSERT_EQ(0u, lodepng::decode(rgb, width, height, base + "scan.png", LCT_RGB, 8));
    EXPECT_EQ(3u, width);
    EXPECT_EQ(2u, height);
    // Second row, third pixel: red 200, green 101, blue 20.
    EXPECT_EQ(200, rgb[(1 * 3 + 2) * 3 + 0]);
    EXPECT_EQ(101, rgb[(1 * 3 + 2) * 3 + 1]);
    EXPECT_EQ(20, rgb[(1 * 3 + 2) * 3 + 2]);
}

TEST(MeshObj, NamesWithoutExtensionAndAllUntexturedFaces) {
    TempDir dir;
    Mesh mesh = texturedMesh();
    mesh.texturedFaces = {false, false, false};
    // The dot belongs to the folder name. The extension has to be looked for in the last path
    // component only, or the companions would be named after "out".
    mesh.saveObj(dir / "out.v2/scan");
    EXPECT_TRUE(exists(dir / "out.v2/scan.mtl"));
    EXPECT_TRUE(exists(dir / "out.v2/scan.png"));
    const std::vector<std::string> obj = readLines(dir / "out.v2/scan");
    ASSERT_FALSE(obj.empty());
    EXPECT_EQ("mtllib scan.mtl", obj.front());
    // With no textured face the material line is still written, after all the faces, so it ends
    // the file.
    EXPECT_EQ("usemtl texture 1", obj.back());
    EXPECT_EQ("map_Kd scan.png", readLines(dir / "out.v2/scan.mtl").back());
}

TEST(MeshObj, PathWithoutFolderSavesInTheCurrentFolder) {
    TempDir dir;
    char previous[4096];
    ASSERT_NE(nullptr, ::getcwd(previous, sizeof(previous)));
    ASSERT_EQ(0, ::chdir(dir.path().c_str()));
    std::string failure;
    // The current folder belongs to the whole process. The failure is kept as text and checked
    // only after the former folder is restored, since an exception leaving here would have later
    // tests run in the temporary folder.
    try {
        texturedMesh().saveObj("plain.obj");
    } catch (const std::exception &e) {
        failure = e.what();
    }
    // An empty path names no file: no hidden ".mtl" and ".png" are left.
    const std::string emptyPath = runtimeText([&] { texturedMesh().saveObj(""); });
    ASSERT_EQ(0, ::chdir(previous));
    EXPECT_EQ("", failure);
    EXPECT_EQ("Kelvaro error: Could not open file for writing: the path is empty", emptyPath);
    EXPECT_FALSE(exists(dir / ".mtl"));
    EXPECT_FALSE(exists(dir / ".png"));
    EXPECT_TRUE(exists(dir / "plain.obj"));
    EXPECT_TRUE(exists(dir / "plain.mtl"));
    EXPECT_TRUE(exists(dir / "plain.png"));
}

TEST(MeshObj, FailuresAreReported) {
    TempDir dir;
    // A plain file where the path needs a folder makes creating the folder fail before any output
    // is opened.
    dir.write("file", "not a folder");
    EXPECT_EQ("Kelvaro error: Could not create directory: " + dir.path() + "/file/",
        runtimeText([&] { texturedMesh().saveObj(dir / "file/scan.obj"); }));

    // Something that is not a writable file stands where an output goes.
    ASSERT_EQ(0, ::mkdir((dir / "taken.obj").c_str(), 0777));
    EXPECT_EQ("Kelvaro error: Could not open file for writing: " + (dir / "taken.obj"),
        runtimeText([&] { texturedMesh().saveObj(dir / "taken.obj"); }));
    // The outputs are blocked one at a time, each under its own base name, and the path in the
    // message shows which of the three failed. The texture goes through the PNG writer and so
    // fails with that writer's wording.
    ASSERT_EQ(0, ::mkdir((dir / "m.mtl").c_str(), 0777));
    EXPECT_EQ("Kelvaro error: Could not open file for writing: " + (dir / "m.mtl"),
        runtimeText([&] { texturedMesh().saveObj(dir / "m.obj"); }));
    ASSERT_EQ(0, ::mkdir((dir / "p.png").c_str(), 0777));
    EXPECT_EQ("Kelvaro error: Failed to save image " + (dir / "p.png") + ".",
        runtimeText([&] { texturedMesh().saveObj(dir / "p.obj"); }));
    // A NUL byte would end the path early: another file.
    EXPECT_EQ("Kelvaro error: Could not open file for writing: " + (dir / "n\\x00.obj") + " (the path holds a NUL byte)",
        runtimeText([&] { triangleMesh().saveObj(dir / std::string("n\0.obj", 6)); }));
    // The explicit length 6 keeps the NUL and the ".obj" after it in the string; a plain literal
    // would stop at "n". The message spells the byte out as \x00.
    EXPECT_FALSE(exists(dir / "n"));
    // A FIFO that no process reads would make the save wait for ever.
    for (const char *name : {"fifo.obj", "q.mtl", "r.png"}) ASSERT_EQ(0, ::mkfifo((dir / name).c_str(), 0600));
    EXPECT_EQ("Kelvaro error: Could not open file for writing: " + (dir / "fifo.obj") + " (a FIFO that no process reads)",
        runtimeText([&] { triangleMesh().saveObj(dir / "fifo.obj"); }));
    EXPECT_EQ("Kelvaro error: Could not open file for writing: " + (dir / "q.mtl") + " (a FIFO that no process reads)",
        runtimeText([&] { texturedMesh().saveObj(dir / "q.obj"); }));
    EXPECT_EQ("Kelvaro error: Failed to save image " + (dir / "r.png") + ": a FIFO that no process reads.",
        runtimeText([&] { texturedMesh().saveObj(dir / "r.obj"); }));
    // Writing that fails after opening (a full device) is not success either.
    if (exists("/dev/full")) {
        // This device can be opened but refuses every write as if the disk were full, so the error
        // has to come from writing or flushing, and its wording differs from that of a failed
        // open.
        EXPECT_EQ("Kelvaro error: Failed to write file: /dev/full",
            runtimeText([&] { triangleMesh().saveObj("/dev/full"); }));
    }
}

// A save that fails half way (here the texture cannot be encoded, after the
// OBJ and MTL were written) leaves the previous files whole and no staging
// files behind; a later good save replaces them.
TEST(MeshObj, FailedSaveKeepsThePreviousFiles) {
    TempDir dir;
    texturedMesh().saveObj(dir / "scan.obj");
    const std::vector<std::string> before = readLines(dir / "scan.obj");
    // An empty list would make the later comparison pass even if both reads had failed.
    ASSERT_GT(before.size(), 1u);

    Mesh broken = texturedMesh();
    // The moved vertex makes the new OBJ differ from the old one, so a replaced file could not
    // pass for the former.
    broken.vertices[0] = {9, 9, 9};
    // One float channel is a type the PNG writer refuses.
    broken.texture = cv::Mat(2, 2, CV_32FC1, cv::Scalar(0.5f));
    EXPECT_EQ("Kelvaro error: unsupported image type", runtimeText([&] { broken.saveObj(dir / "scan.obj"); }));
    EXPECT_EQ(before, readLines(dir / "scan.obj"));
    EXPECT_TRUE(exists(dir / "scan.mtl"));
    EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());

    Mesh changed = texturedMesh();
    changed.vertices[0] = {9, 9, 9};
    changed.saveObj(dir / "scan.obj");
    EXPECT_NE(before, readLines(dir / "scan.obj"));
}

// A missing file reads as an empty string, the same as an empty file, so callers that need the
// difference also ask exists().
std::string fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of the set that cannot be put in place (the OBJ goes last, after
// the texture and material): the files already renamed go back to what
// they were, or away when the save brought them, so the OBJ never sits
// beside another mesh's texture.
TEST(MeshObj, SaveWhoseRenameFailsLeavesTheFormerSet) {
    // Differs from texturedMesh in vertex count and in texture size, so a new OBJ or PNG left in
    // place would not match the former bytes.
    Mesh next = texturedMesh();
    next.vertices.push_back({2, 2, 0});
    next.texture = cv::Mat(4, 7, CV_8UC3, cv::Scalar(1, 2, 3));
    struct Case {
        const char *failing;
        bool earlierSave;
    };
    // When the OBJ's rename fails, both companions are already in place and have to be undone.
    // With an earlier save that means bringing the old files back; in an empty folder it means
    // removing the new ones.
    for (const Case &c : {Case{"scan.obj", true}, Case{"scan.mtl", true}, Case{"scan.obj", false},
             Case{"scan.mtl", false}}) {
        SCOPED_TRACE(std::string(c.failing) + (c.earlierSave ? " over an earlier save" : " in an empty folder"));
        TempDir dir;
        if (c.earlierSave) texturedMesh().saveObj(dir / "scan.obj");
        std::vector<std::string> before;
        for (const char *name : {"scan.obj", "scan.mtl", "scan.png"}) before.push_back(fileBytes(dir / name));
        // Set after the earlier save, which has to succeed. Staging names end in ".partial", so
        // only a rename onto the final name is refused.
        failRenameTo = c.failing;
        const std::string error = runtimeText([&] { next.saveObj(dir / "scan.obj"); });
        // Cleared before any check, so that no later save in this process is refused.
        failRenameTo = nullptr;
        EXPECT_EQ("Kelvaro error: Failed to write file: " + (dir / c.failing), error);
        std::vector<std::string> after;
        for (const char *name : {"scan.obj", "scan.mtl", "scan.png"}) {
            after.push_back(fileBytes(dir / name));
            // Equal bytes alone would accept an empty file where there was none, so presence is
            // checked too.
            EXPECT_EQ(c.earlierSave, exists(dir / name)) << name;
        }
        EXPECT_EQ(before, after);
        EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());
    }
}

// Saved through a link in another folder, the OBJ went to the file the link
// names while its material and texture went beside the link: the OBJ's
// "mtllib" named a file missing beside it. They follow the OBJ now, under
// its name.
TEST(MeshObj, MaterialAndTextureFollowTheObjThroughALink) {
    struct Case {
        const char *name;
        const char *link;   // "" : saved to the file itself
        const char *target; // the link's text
        const char *obj;    // where the OBJ goes, in the test's folder
        const char *base;   // its companions' name
    };
    const Case cases[] = {
        {"plain path", "", "", "scan.obj", "scan"},
        {"link in another folder", "links/latest.obj", "../scan.obj", "scan.obj", "scan"},
        {"link to a file of another name", "latest.obj", "store/scan_v3.obj", "store/scan_v3.obj", "scan_v3"},
        {"link to a name without extension", "links/latest.obj", "../store/scan", "store/scan", "scan"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(0, ::mkdir((dir / "links").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((dir / "store").c_str(), 0755));
        std::ofstream(dir / c.obj) << "old";
        const std::string saved = *c.link ? dir / c.link : dir / c.obj;
        // A relative link text counts from the link's folder: "../store/scan" in links/latest.obj
        // leads to store/scan in the test's folder.
        if (*c.link) ASSERT_EQ(0, ::symlink(c.target, saved.c_str()));
        texturedMesh().saveObj(saved);
        const std::string obj = dir / c.obj;
        const std::string folder = obj.substr(0, obj.rfind('/') + 1);
        // The companions are expected beside the real file. For store/scan_v3.obj the folder ends
        // in "store/" and the base is "scan_v3", so the material is store/scan_v3.mtl, though the
        // save was asked for latest.obj.
        const std::vector<std::string> objLines = readLines(obj), mtlLines = readLines(folder + c.base + ".mtl");
        EXPECT_EQ("mtllib " + std::string(c.base) + ".mtl", objLines.empty() ? "" : objLines.front());
        EXPECT_EQ("map_Kd " + std::string(c.base) + ".png", mtlLines.empty() ? "" : mtlLines.back());
        EXPECT_TRUE(exists(folder + c.base + ".png"));
        if (*c.link) {
            struct stat info;
            // lstat looks at the link itself. A save that renamed its staging file onto the given
            // path would have turned the link into a plain file.
            ASSERT_EQ(0, ::lstat(saved.c_str(), &info));
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            const std::string linkFolder = saved.substr(0, saved.rfind('/') + 1);
            EXPECT_FALSE(exists(linkFolder + "latest.mtl"));
            EXPECT_FALSE(exists(linkFolder + "latest.png"));
        }
        // All three folders are searched, since a staging file could be left beside the link as
        // well as beside the file it names.
        for (const char *sub : {"", "links", "store"}) EXPECT_EQ(std::vector<std::string>(), TempDir::stagingFilesIn(dir / sub));
    }
}

// Every file of a save looked for leftover staging files by listing the
// folder, so a textured save read it up to six times (three files, three
// backups of former files). It is read once, and the leftovers of all
// three files still go.
TEST(MeshObj, ASaveListsItsFolderOnceAndRemovesTheLeftoversOfEachFile) {
    // Gets a process number that no running process holds: the child ends at once and is waited
    // for. Leftovers carrying that number belong to a writer that is gone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running exit handlers or flushing output buffers copied from
    // the parent.
    if (child == 0) ::_exit(0);
    // Until it is waited for, an ended child still holds its process number and would look alive
    // to a check by that number.
    ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
    const std::string dead = std::to_string(child);
    struct Case {
        const char *name;
        bool textured;
        bool earlierSave;
        bool throughLink;
    };
    const Case cases[] = {
        {"untextured", false, false, false},
        {"textured, first save", true, false, false},
        {"textured, over an earlier save", true, true, false},
        {"textured, through a link", true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(0, ::mkdir((dir / "store").c_str(), 0755));
        const Mesh mesh = c.textured ? texturedMesh() : triangleMesh();
        // Done before counting starts; it supplies the former files that the counted save has to
        // replace.
        if (c.earlierSave) mesh.saveObj(dir / "store/scan.obj");
        std::vector<std::string> leftovers;
        for (const char *name : {"scan.obj", "scan.mtl", "scan.png"}) {
            // An untextured save writes only the OBJ, so only leftovers of the OBJ are its to
            // remove.
            if (!c.textured && std::string(name) != "scan.obj") continue;
            // Follows the form of a staging name: the final file name, the writer's process
            // number, a counter and ".partial".
            leftovers.push_back(dir / ("store/" + std::string(name) + "." + dead + "-3.partial"));
            std::ofstream(leftovers.back()) << "left";
            // Dated an hour back, so they look like files of a save long over and not of one still
            // running.
            const struct timeval times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
            ASSERT_EQ(0, ::utimes(leftovers.back().c_str(), times));
        }
        std::string path = dir / "store/scan.obj";
        if (c.throughLink) {
            path = dir / "latest.obj";
            ASSERT_EQ(0, ::symlink("store/scan.obj", path.c_str()));
        }
        // Counting covers saveObj alone, because the setup and the search for staging files may
        // list folders themselves.
        listings = 0;
        countListings = true;
        mesh.saveObj(path);
        countListings = false;
        // Also one when saving through a link, although the link and the file it names lie in
        // different folders.
        EXPECT_EQ(1, listings.load());
        for (const std::string &leftover : leftovers) EXPECT_FALSE(exists(leftover)) << leftover;
        EXPECT_EQ(std::vector<std::string>(), TempDir::stagingFilesIn(dir / "store"));
    }
}

TEST(MeshObj, InconsistentFaceListsWriteNothing) {
    // The mesh has 4 vertices, 4 texture coordinates and 3 faces, so index 4 is the first one past
    // the end, and a list with one entry removed no longer matches the faces.
    std::vector<std::function<void(Mesh &)>> breakages = {
        [](Mesh &m) { m.faces[1][2] = 4; },
        [](Mesh &m) { m.faceTexCoords.pop_back(); },
        [](Mesh &m) { m.faceTexCoords[0][0] = 4; },
        [](Mesh &m) { m.faceNormals = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}; }, // no normals to point at
        [](Mesh &m) { m.texturedFaces.pop_back(); },
    };
    for (std::size_t i = 0; i < breakages.size(); ++i) {
        TempDir dir;
        Mesh mesh = texturedMesh();
        breakages[i](mesh);
        // std::out_of_range derives from logic_error and not from runtime_error, so a caller can
        // tell a bad mesh from a failed write.
        EXPECT_THROW(mesh.saveObj(dir / "bad.obj"), std::out_of_range) << "case " << i;
        EXPECT_FALSE(exists(dir / "bad.obj")) << "case " << i;
    }
}

TEST(PngWriter, SupportedTypesRoundTrip) {
    TempDir dir;
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;

    cv::Mat grey16(1, 2, CV_16UC1);
    // PNG keeps 16-bit samples with the high byte first, so 0x0102 must read back as 01 02
    // whatever the byte order of the machine.
    grey16.at<std::uint16_t>(0, 0) = 0x0102;
    grey16.at<std::uint16_t>(0, 1) = 0xfffe;
    writePng(grey16, dir / "g16.png");
    // lodepng's decode appends to the vector, so pixels of an earlier picture would stay in front
    // without this.
    pixels.clear();
    ASSERT_EQ(0u, lodepng::decode(pixels, width, height, dir / "g16.png", LCT_GREY, 16));
    EXPECT_EQ((std::vector<unsigned char>{0x01, 0x02, 0xff, 0xfe}), pixels);

    cv::Mat grey8(2, 1, CV_8UC1);
    grey8.at<std::uint8_t>(0, 0) = 7;
    grey8.at<std::uint8_t>(1, 0) = 250;
    writePng(grey8, dir / "g8.png");
    pixels.clear();
    ASSERT_EQ(0u, lodepng::decode(pixels, width, height, dir / "g8.png", LCT_GREY, 8));
    EXPECT_EQ(1u, width);
    EXPECT_EQ((std::vector<unsigned char>{7, 250}), pixels);

    // OpenCV's order is blue, green, red, alpha: (1, 2, 3, 4) becomes 3, 2, 1, 4 as RGBA.
    cv::Mat bgra(1, 1, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    writePng(bgra, dir / "c4.png");
    pixels.clear();
    ASSERT_EQ(0u, lodepng::decode(pixels, width, height, dir / "c4.png", LCT_RGBA, 8));
    EXPECT_EQ((std::vector<unsigned char>{3, 2, 1, 4}), pixels);

    // A view into a larger image is written as its own pixels only.
    cv::Mat big(4, 4, CV_8UC3, cv::Scalar(0, 0, 0));
    // Row 1, column 2 is the top left pixel of the view cut out below. Rows lie 4 * 3 = 12 bytes
    // apart in memory but the view owns 6 of each, so copying it as one block would bring in
    // foreign pixels.
    big.at<cv::Vec3b>(1, 2) = cv::Vec3b(9, 8, 7);
    writePng(big(cv::Rect(2, 1, 2, 2)), dir / "roi.png");
    pixels.clear();
    ASSERT_EQ(0u, lodepng::decode(pixels, width, height, dir / "roi.png", LCT_RGB, 8));
    EXPECT_EQ(2u, width);
    EXPECT_EQ((std::vector<unsigned char>{7, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}), pixels);
}

TEST(PngWriter, StatedColourTypeAndDepthEvenForUniformImages) {
    TempDir dir;
    struct Case {
        int type;
        LodePNGColorType colour;
        unsigned depth;
    };
    for (const Case &c : {Case{CV_8UC1, LCT_GREY, 8}, Case{CV_16UC1, LCT_GREY, 16}, Case{CV_8UC3, LCT_RGB, 8},
             Case{CV_8UC4, LCT_RGBA, 8}}) {
        // A picture of one colour is what an encoder that picks the smallest format would store
        // with a palette or fewer bits.
        writePng(cv::Mat(3, 5, c.type, cv::Scalar::all(1)), dir / "u.png");
        std::vector<unsigned char> file;
        ASSERT_EQ(0u, lodepng::load_file(file, dir / "u.png"));
        lodepng::State state;
        unsigned width = 0, height = 0;
        // Reads the header as stored. Decoding would convert to the requested type and hide a
        // changed format.
        ASSERT_EQ(0u, lodepng_inspect(&width, &height, &state, file.data(), file.size()));
        EXPECT_EQ(5u, width);
        EXPECT_EQ(3u, height);
        EXPECT_EQ(c.colour, state.info_png.color.colortype) << c.type;
        EXPECT_EQ(c.depth, state.info_png.color.bitdepth) << c.type;
    }
}

TEST(PngWriter, UnsupportedTypesAndUnwritablePaths) {
    TempDir dir;
    // Covers an unsupported channel count, unsupported depths and 16 bits with three channels,
    // though 16 bits are accepted with one.
    for (int type : {CV_8UC2, CV_32FC1, CV_16UC3, CV_64FC1}) {
        EXPECT_EQ("Kelvaro error: unsupported image type",
            runtimeText([&] { writePng(cv::Mat(2, 2, type, cv::Scalar(0)), dir / "x.png"); }))
            << type;
    }
    // Unlike saveObj, writePng does not create missing folders.
    EXPECT_EQ("Kelvaro error: Failed to save image " + (dir / "missing/x.png") + ".",
        runtimeText([&] { writePng(cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), dir / "missing/x.png"); }));
}

// The extracted sphere written with normals, texture coordinates and a
// texture; read back, it has the counts and closed topology it was written
// with. With KELVARO_MESH_EXPORT_DIR set the files stay there for other
// readers, with the expected counts in counts.txt.
TEST(MeshFileExport, TexturedSphereReadsBack) {
    // Radius 0.7 in a root cube 2 wide; at depth 5 the finest cells measure 2 / 32 = 0.0625.
    kelvaro_test::AnalyticField field = kelvaro_test::sphereField(0.7, 2.0f, 5, kelvaro_test::Refinement::nearSurface);
    kelvaro::isoOctree::TriangleMesh extracted;
    kelvaro::isoOctree::Octree<float>::buildMesh(field, extracted);

    Mesh mesh;
    for (const auto &v : extracted.vertices) {
        const Eigen::Vector3f p(v[0], v[1], v[2]);
        mesh.vertices.push_back(p);
        // The sphere is centred on the origin, so the direction to a point is also its outward
        // normal.
        mesh.normals.push_back(p.normalized());
        // The angle around z, from -pi to pi, maps to 0..1, and the height, from about -0.7 to
        // 0.7, likewise. The point (0, 0.7, 0) gets 0.5 + 0.25 = 0.75 and 0.5.
        mesh.texCoords.push_back({0.5f + std::atan2(p.y(), p.x()) / float(2 * M_PI), 0.5f + p.z() / 1.4f});
    }
    std::size_t texturedCount = 0;
    for (const auto &t : extracted.triangles) {
        mesh.faces.push_back({static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
            static_cast<std::uint32_t>(t[2])});
        // The first corner alone decides, so roughly the upper half is textured and the file holds
        // faces of both kinds.
        const bool textured = mesh.vertices[t[0]].z() > 0.0f;
        mesh.texturedFaces.push_back(textured);
        texturedCount += textured;
    }
    // One index list serves positions, normals and texture coordinates, which is why every corner
    // must read back as n/n/n.
    mesh.faceNormals = mesh.faces;
    mesh.faceTexCoords = mesh.faces;
    mesh.texture = cv::Mat(8, 16, CV_8UC3, cv::Scalar(40, 120, 200));

    TempDir temp;
    const char *exportDir = std::getenv("KELVARO_MESH_EXPORT_DIR");
    // An unset and an empty variable both mean the temporary folder.
    const std::string folder = exportDir != nullptr && *exportDir ? std::string(exportDir) : temp.path();
    mesh.saveObj(folder + "/sphere.obj");

    std::size_t v = 0, vt = 0, vn = 0;
    std::vector<std::array<std::uint64_t, 3>> faces;
    for (const std::string &line : readLines(folder + "/sphere.obj")) {
        std::istringstream in(line);
        std::string tag;
        in >> tag;
        // The whole first word is compared, so "vt" and "vn" are not counted as "v"; the mtllib
        // and usemtl lines match nothing and are passed over.
        if (tag == "v") ++v;
        else if (tag == "vt") ++vt;
        else if (tag == "vn") ++vn;
        else if (tag == "f") {
            std::array<std::uint64_t, 3> face{};
            for (auto &index : face) {
                std::string corner;
                in >> corner;
                const std::size_t slash = corner.find('/');
                // Back to counting from 0, as meshTopology gets it elsewhere: "5/5/5" gives 4.
                index = std::stoull(corner.substr(0, slash)) - 1;
                // Texture and normal indices equal the vertex index here.
                EXPECT_EQ(corner.substr(0, slash) + "/" + corner.substr(0, slash) + "/" + corner.substr(0, slash), corner);
            }
            faces.push_back(face);
        }
    }
    EXPECT_EQ(mesh.vertices.size(), v);
    EXPECT_EQ(mesh.texCoords.size(), vt);
    EXPECT_EQ(mesh.normals.size(), vn);
    ASSERT_EQ(mesh.faces.size(), faces.size());
    // The save may reorder faces by material, so the faces are not compared one by one. A lost,
    // doubled or flipped face would break the closed, oriented surface, and vertices minus edges
    // plus faces is 2 for a sphere.
    const auto topology = kelvaro_test::meshTopology(v, faces);
    EXPECT_TRUE(topology.closedAndOriented());
    EXPECT_EQ(2, topology.eulerCharacteristic());

    std::ofstream counts(folder + "/counts.txt");
    // The texture size is written as fixed text and has to follow the 8 rows by 16 columns given
    // to mesh.texture above.
    counts << "vertices " << v << "\ntexcoords " << vt << "\nnormals " << vn << "\nfaces " << faces.size()
           << "\ntextured_faces " << texturedCount << "\ntexture_width 16\ntexture_height 8\n";
}

// Two sessions saving their meshes to one path: whichever save comes last,
// its OBJ, MTL and PNG are all its own, never one session's mesh with the
// other's texture. Each writer's mesh and texture differ in size: its OBJ's
// vertex count tells which texture width goes with it.
TEST(MeshObj, ConcurrentSavesToOnePathLeaveOneWritersFiles) {
    TempDir dir;
    Mesh small = texturedMesh();
    Mesh large = texturedMesh();
    // Five vertices go with a texture 7 wide, while the small mesh has four and a texture 3 wide.
    large.vertices.push_back({2, 2, 0});
    large.texture = cv::Mat(4, 7, CV_8UC3, cv::Scalar(1, 2, 3));
    const std::string path = dir / "scan.obj";
    int mixed = 0;
    // Which writer ends last is left open; many rounds give the two saves more chances to
    // interleave.
    for (int round = 0; round < 200; ++round) {
        std::thread a([&] { small.saveObj(path); });
        std::thread b([&] { large.saveObj(path); });
        a.join();
        b.join();
        std::size_t vertexLines = 0;
        // rfind with position 0 tests the start of the line only, and the space keeps "vt" and
        // "vn" lines out of the count.
        for (const std::string &line : readLines(path)) vertexLines += line.rfind("v ", 0) == 0 ? 1 : 0;
        std::vector<unsigned char> rgb;
        unsigned width = 0, height = 0;
        ASSERT_EQ(0u, lodepng::decode(rgb, width, height, dir / "scan.png", LCT_RGB, 8));
        // The OBJ names its writer by its vertex count: 4 lines call for width 3, anything else
        // for width 7.
        const unsigned expectedWidth = vertexLines == small.vertices.size() ? 3u : 7u;
        mixed += width != expectedWidth ? 1 : 0;
    }
    EXPECT_EQ(0, mixed) << "saves whose OBJ and texture came from different writers";
    EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());
}

} // namespace
} // namespace mesh_files_test
