// One reconstruction call: samples from key-frame depth, the geometry
// pipeline, and the assembly of the output mesh with its texture.
#include "reconstruction/sync_reconstruction_impl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <set>
#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "kelvaro/camera.hpp"
#include "kelvaro/mapping.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/reconstruction_settings.hpp"
#include "reconstruction/texture_renderer.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace reconstruction {
namespace {

// Copies element by element, so the storage order of the two matrix types does not matter; doubles
// are narrowed to float.
Eigen::Matrix4f toMatrix4f(const Matrix4x4 &m) {
    Eigen::Matrix4f out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out(r, c) = static_cast<float>(m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]);
    }
    return out;
}

Eigen::Vector3f toEigen(const Vec3 &v) { return {v[0], v[1], v[2]}; }

} // namespace

// The renderer and the UV mapper exist only when texturing is enabled, so code using them has to
// check the setting or the pointer. The random generator starts from a fixed seed, so a repeated
// series of identical calls draws the same sample offsets.
SyncReconstructionImpl::SyncReconstructionImpl(const odometry::ParametersSlam &parameters)
    : parameters_(parameters), random_(0) {
    gridCube_.center = {0.0f, 0.0f, 0.0f};
    gridCube_.width = 1.0f;
    if (parameters_.meshTextureEnabled) {
        textureRenderer_ = createTextureRenderer(parameters_);
        uvMapper_ = createUVMapper();
    }
}

// Releases the mapper before the renderer explicitly, so the order does not hang on how the
// members are declared.
SyncReconstructionImpl::~SyncReconstructionImpl() {
    uvMapper_.reset();
    textureRenderer_.reset();
}

// Validation comes first, so bad settings throw before a renderer is created, and the later code
// can count on values within range.
std::unique_ptr<SyncReconstruction> createSyncReconstruction(const odometry::ParametersSlam &parameters) {
    validateReconstructionSettings(parameters);
    return std::make_unique<SyncReconstructionImpl>(parameters);
}

// Appends one world-space sample per usable cloud point and registers each key frame's colour
// image and pose. The caller clears samples_ beforehand; cameras and images persist between calls
// until forgetKeyFrames drops them.
void SyncReconstructionImpl::collectSamples(const std::vector<mapping::KeyFrame> &keyFrames) {
    const bool texturing = parameters_.meshTextureEnabled;
    const bool dropUncoloured = parameters_.reconstructionSkipUncolored;
    const float minDistance = parameters_.reconstructionMinDepth;
    const float maxDistance = parameters_.reconstructionMaxDepth;
    for (const mapping::KeyFrame &keyFrame : keyFrames) {
        const auto id = static_cast<std::int32_t>(keyFrame.id);
        KELVARO_ASSERT(keyFrame.frameSet && keyFrame.frameSet->primaryFrame, 171211);
        const mapping::FrameSet &frameSet = *keyFrame.frameSet;
        if (texturing && frameSet.rgbFrame && frameSet.rgbFrame->image) {
            imageWidth_ = frameSet.rgbFrame->image->getWidth();
            imageHeight_ = frameSet.rgbFrame->image->getHeight();
            // An image is handed over once per key frame. Refused ones are remembered too,
            // otherwise each later call would try and fail again.
            if (textureCameras_.count(id) == 0 && refusedTextures_.count(id) == 0) {
                try {
                    textureRenderer_->addKeyFrame(id, *frameSet.rgbFrame->image);
                    // The camera is stored only after addKeyFrame has succeeded. If that throws,
                    // no camera exists for this key frame, and its points get no keyFrameId below.
                    textureCameras_[id] = frameSet.rgbFrame->cameraPose.camera;
                } catch (const std::exception &e) {
                    // An image the atlas cannot take costs its keyframe's
                    // texture, not every later mesh while the keyframe stays
                    // in the map. Each reason is said once.
                    refusedTextures_.insert(id);
                    const std::string reason = util::errorReason(e.what());
                    if (textureWarnings_.insert(reason).second) {
                        util::warnf("dense reconstruction: colour image of keyframe %d left out of the texture: %s",
                            static_cast<int>(id), reason.c_str());
                    }
                }
            }
        }
        // Looked up rather than taken from the frame, so that key frames registered in an earlier
        // call are found as well.
        const auto cameraIt = textureCameras_.find(id);
        const Camera *textureCamera = cameraIt == textureCameras_.end() ? nullptr : cameraIt->second.get();

        const CameraPose &pose = frameSet.primaryFrame->cameraPose;
        const Vector3d position = pose.getPosition();
        const Eigen::Vector3f c(static_cast<float>(position.x), static_cast<float>(position.y), static_cast<float>(position.z));
        const Eigen::Matrix4f M = toMatrix4f(pose.getCameraToWorldMatrix());
        const Eigen::Matrix4f worldToCamera = M.inverse();
        std::array<float, 16> stored{};
        // Copied in Eigen's own storage order, column by column by default; whoever reads the 16
        // floats must use the same order.
        std::copy(worldToCamera.data(), worldToCamera.data() + 16, stored.begin());
        worldToCamera_[id] = stored;

        KELVARO_ASSERT(keyFrame.pointCloud != nullptr, 171212);
        const mapping::PointCloud &cloud = *keyFrame.pointCloud;
        const bool normals = cloud.hasNormals();
        const bool colors = cloud.hasColors();
        const Eigen::Matrix3f R = M.topLeftCorner<3, 3>();
        for (std::size_t i = 0; i < cloud.size(); ++i) {
            const Vector3f local = cloud.getPosition(i);
            const Eigen::Vector4f h = M * Eigen::Vector4f(local.x, local.y, local.z, 1.0f);
            const Eigen::Vector3f p = h.head<3>() / h(3);
            // Straight-line distance from the camera centre, not depth along the optical axis. The
            // configured limits apply to this distance.
            const float d = (p - c).norm();
            // Written so that NaN and infinite points fail it too.
            if (!(d >= minDistance && d <= maxDistance)) continue;
            const Eigen::Vector3f v = (p - c) / d;
            // Without cloud normals the viewing ray stands in, since it also points away from the
            // camera and into the surface.
            Eigen::Vector3f n = v;
            if (normals) {
                const Vector3f local = cloud.getNormal(i);
                // Rotated into the world and flipped: samples carry inward normals, which
                // integrateSamples follows to place its negative distances and surfaceAt turns
                // outward again.
                n = -(R * Eigen::Vector3f(local.x, local.y, local.z));
                // A broken normal would poison its cells' planes.
                if (!n.allFinite()) continue;
            }
            SurfaceSample sample;
            sample.distance = d;
            if (colors) {
                std::uint8_t rgb[3] = {0, 0, 0};
                cloud.getRGB24(i, rgb);
                for (std::size_t a = 0; a < 3; ++a) sample.color[a] = static_cast<float>(rgb[a]) / 255.0f;
                if (dropUncoloured && rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0) continue;
                if (texturing) {
                    PixelCoordinates pixel;
                    // The camera-space point itself serves as the ray into the colour camera,
                    // which presupposes that the cloud and the colour image share one camera
                    // frame.
                    const Vector3d ray{static_cast<double>(local.x), static_cast<double>(local.y), static_cast<double>(local.z)};
                    if (textureCamera != nullptr && textureCamera->rayToPixel(ray, pixel) && pixel.x >= 0
                        && pixel.x < static_cast<float>(imageWidth_) && pixel.y >= 0
                        && pixel.y < static_cast<float>(imageHeight_)) {
                        sample.keyFrameId = id;
                    } else {
                        // Black marks the point as uncoloured, and vertexAttributes then leaves it
                        // out when it blends sample colours. The point still shapes the surface
                        // unless uncoloured points are to be dropped.
                        sample.color = {0.0f, 0.0f, 0.0f};
                        if (dropUncoloured) continue;
                    }
                }
            }
            for (int a = 0; a < 3; ++a) {
                sample.position[static_cast<std::size_t>(a)] = p(a);
                sample.normal[static_cast<std::size_t>(a)] = n(a);
                sample.viewDirection[static_cast<std::size_t>(a)] = v(a);
            }
            samples_.push_back(sample);
        }
    }
}

// Runs one full pass: samples, point index, cells, integrated distances, extraction, smoothing,
// output. Each stage reads what the previous ones left in the members, so the order is fixed. The
// mesh is cleared first, so both early returns hand back an empty one; they also skip
// forgetKeyFrames, leaving the stored key-frame data as it is.
void SyncReconstructionImpl::reconstruct(const std::vector<mapping::KeyFrame> &keyFrames, Mesh &mesh) {
    mesh.clear();
    if (keyFrames.empty()) return;
    samples_.clear();
    collectSamples(keyFrames);
    if (parameters_.meshTextureEnabled && textureCameras_.empty()) {
        std::fprintf(stderr, "Kelvaro WARN: no color data for texturization\n");
        return;
    }
    pointIndex_.build(samples_, true);
    warnCoarseGrid();
    buildCells();
    integrateSamples();
    // The octree calls back into this object: shouldRefine decides where it splits, and
    // cornerValue supplies the distances from which the surface is cut.
    isoOctree::Octree<float>::buildMesh(*this, triangleMesh_);
    smoothMesh(triangleMesh_);
    assembleMesh(mesh);
    // Has to come last, because assembleMesh still uses the images and cameras of the key frames
    // that are dropped here.
    forgetKeyFrames(keyFrames);
}

void SyncReconstructionImpl::warnCoarseGrid() {
    // Cells split down to the voxel size only as deep as the octree goes: a
    // cloud wider than that (one key frame far from the others, a pose that
    // ran away) meshes in cells far coarser than asked, or not at all.
    const double finest = static_cast<double>(pointIndex_.bounds().width) / std::ldexp(1.0, MAX_CELL_LEVEL) * 0.5;
    const double voxel = parameters_.reconstructionVoxelSize;
    // Tolerates cells up to twice the voxel size: with 0.02 the warning starts above 0.04. The
    // negated comparison makes a NaN width count as coarse too.
    const bool coarse = !(finest <= 2.0 * voxel);
    if (coarse && !coarseGridWarned_) {
        util::warnf("dense reconstruction: the key frames' points span %.3g m, too wide for cells of "
                    "reconstructionVoxelSize %.3g m (the finest possible are %.3g m): the mesh is that coarse or empty. "
                    "Is a key frame pose far from the others?",
            static_cast<double>(pointIndex_.bounds().width), voxel, finest);
    }
    // Warns once per stretch of coarse calls. A call whose cloud fits again resets the flag, so a
    // later relapse is reported anew.
    coarseGridWarned_ = coarse;
}

// Builds the output from the smoothed triangles. Vertices and colours are written for the whole
// mesh, while faces are filtered by quality and, when texturing, by having a texture candidate.
// Dropped faces may leave unused vertices, but face indices need no renumbering.
void SyncReconstructionImpl::assembleMesh(Mesh &mesh) {
    const bool texturing = parameters_.meshTextureEnabled;
    mesh.clear();
    vertexAttributes_.clear();
    mesh.vertices.reserve(triangleMesh_.vertices.size());
    for (const auto &q : triangleMesh_.vertices) {
        mesh.vertices.emplace_back(q[0], q[1], q[2]);
        // vertexAttributes_ stays parallel to mesh.vertices, so a face's vertex indices address
        // both.
        vertexAttributes_.push_back(vertexAttributes(q));
        mesh.colors.addRgb(vertexAttributes_.back().color.data());
    }

    faceTextures_.clear();
    if (texturing) {
        selectTextures(triangleMesh_, vertexAttributes_, faceTextures_);
        std::uint32_t patches = 0;
        // Counts the patches of all candidates, including those of faces rejected further down, so
        // the reservation is an upper limit for the patches added in the loop. It is made before
        // the texture is reset and filled.
        for (const FaceTexture &f : faceTextures_) patches += f.candidate.isColorPatch ? 1u : 0u;
        textureRenderer_->reserveColorPatches(patches);
        textureRenderer_->resetTexture();
    }

    const float minQuality = parameters_.meshMinTriangleConfidence;
    // Walks faceTextures_ alongside the triangles. This works only if the entries are sorted by
    // ascending face index, with all candidates of a face next to each other.
    std::size_t cursor = 0;
    for (std::size_t t = 0; t < triangleMesh_.triangles.size(); ++t) {
        const auto &tri = triangleMesh_.triangles[t];
        const Mesh::Face face = {static_cast<std::uint32_t>(tri[0]), static_cast<std::uint32_t>(tri[1]),
            static_cast<std::uint32_t>(tri[2])};
        const Eigen::Vector3f &A = mesh.vertices[face[0]];
        const Eigen::Vector3f &B = mesh.vertices[face[1]];
        const Eigen::Vector3f &C = mesh.vertices[face[2]];
        Eigen::Vector3f n = (B - A).cross(C - A);
        const float length = n.norm();
        // A triangle without area keeps a zero normal. Its agreement and quality are then 0, so it
        // survives only a negative threshold.
        if (length != 0.0f) n /= length;
        // Index the face normal will get if the face is kept. Nothing is added to mesh.normals
        // before that push, so it stays valid.
        const auto k = static_cast<std::uint32_t>(mesh.normals.size());

        // Quality: how well the face agrees with its vertices' surface
        // normals, times their mean confidence.
        float agreement = 0.0f;
        float confidence = 0.0f;
        for (std::uint32_t v : face) {
            const VertexAttributes &va = vertexAttributes_[v];
            // The best matching vertex decides. Doubling the cosine gives full agreement up to 60
            // degrees between the normals, falling to 0 at 90 degrees. A best cosine of 0.3 with
            // confidences 1, 0.5 and 0.6 gives 0.6 * 0.7 = 0.42.
            agreement = std::max(agreement, std::min(1.0f, 2.0f * n.dot(toEigen(va.normal))));
            confidence += va.confidence;
        }
        const float quality = agreement * (confidence / 3.0f);
        // Strictly greater, so a threshold of 0 removes faces of quality 0, including those turned
        // away from all their vertex normals.
        bool keep = quality > minQuality;

        TexturedTriangle target;
        faceCandidates_.clear();
        if (texturing) {
            if (cursor < faceTextures_.size() && faceTextures_[cursor].face == t) {
                if (keep) {
                    // The first candidate provides the face's texture coordinates; the complete
                    // list, this one included, is gathered below for blending.
                    const ViewCandidate &candidate = faceTextures_[cursor].candidate;
                    const auto first = static_cast<std::uint32_t>(mesh.texCoords.size());
                    if (candidate.isColorPatch) {
                        for (const auto &uv : textureRenderer_->addColorPatch(candidate)) {
                            mesh.texCoords.emplace_back(uv[0], uv[1]);
                        }
                    } else {
                        for (std::size_t j = 0; j < 3; ++j) {
                            const auto uv = textureRenderer_->atlasUv(candidate.viewId, candidate.imageUv[j]);
                            mesh.texCoords.emplace_back(uv[0], uv[1]);
                        }
                        target.keyFrameId = static_cast<std::uint32_t>(candidate.viewId);
                        target.imageUv = candidate.imageUv;
                    }
                    // Refers to three consecutive entries starting at `first`, so both branches
                    // above have to append exactly three coordinates.
                    mesh.faceTexCoords.push_back({first, first + 1, first + 2});
                    mesh.texturedFaces.push_back(true);
                }
            } else {
                // With texturing on, a face without any candidate is dropped, whatever its
                // quality.
                keep = false;
            }
            // Must run for rejected faces as well. Otherwise the cursor would stay on their
            // entries, and the faces after them would look as if they had no texture.
            for (; cursor < faceTextures_.size() && faceTextures_[cursor].face == t; ++cursor) {
                if (keep) faceCandidates_.push_back(faceTextures_[cursor].candidate);
            }
        }
        if (!keep) continue;
        if (texturing && parameters_.meshTextureBlending && target.keyFrameId != 0) {
            textureRenderer_->renderBlendedFace(target, faceCandidates_);
        }
        mesh.normals.push_back(n);
        mesh.faces.push_back(face);
        mesh.faceNormals.push_back({k, k, k});
        // Colours are stored per vertex, so the colour indices equal the vertex indices. These
        // per-face lists grow together for kept faces only, in step with the texture lists filled
        // above, so one index addresses a face in all of them.
        mesh.faceColors.push_back(face);
        mesh.faceQuality.push_back(quality);
    }
    // The clone gives the mesh its own pixels, so resetting the atlas in the next call does not
    // alter a mesh already handed out.
    if (texturing) mesh.texture = textureRenderer_->texture().clone();
}

// Drops stored data of key frames that are no longer in the input, plus the images of views the UV
// mapper gives up. Without it, the stored images and poses would pile up over repeated calls.
void SyncReconstructionImpl::forgetKeyFrames(const std::vector<mapping::KeyFrame> &keyFrames) {
    std::set<std::int32_t> current;
    for (const mapping::KeyFrame &keyFrame : keyFrames) current.insert(static_cast<std::int32_t>(keyFrame.id));
    std::set<std::int32_t> removed;
    if (uvMapper_) {
        std::vector<std::uint32_t> views;
        const double limit = static_cast<double>(keyFrames.size()) * parameters_.meshUvChartFraction;
        // The limit is a share of the current key frames, rounded down: 10 key frames at a
        // fraction of 0.25 give 2.
        uvMapper_->reduceViews(static_cast<std::uint32_t>(std::max(0.0, limit)), views);
        for (std::uint32_t v : views) removed.insert(static_cast<std::int32_t>(v));
    }
    for (auto it = textureCameras_.begin(); it != textureCameras_.end();) {
        // A view removed by the mapper loses its image and camera even if its key frame is still
        // current. Having no camera entry any more, it can be registered again by collectSamples
        // in the next call.
        if (current.count(it->first) == 0 || removed.count(it->first) != 0) {
            if (textureRenderer_) textureRenderer_->removeKeyFrame(it->first);
            it = textureCameras_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = refusedTextures_.begin(); it != refusedTextures_.end();) {
        // Only ids that left the input are forgotten, so an image refused once is not tried again
        // while its key frame stays. The set of reasons already reported is kept.
        it = current.count(*it) == 0 ? refusedTextures_.erase(it) : std::next(it);
    }
    for (auto it = worldToCamera_.begin(); it != worldToCamera_.end();) {
        it = current.count(it->first) == 0 ? worldToCamera_.erase(it) : std::next(it);
    }
}

} // namespace reconstruction
} // namespace kelvaro
