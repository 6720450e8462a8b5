#ifndef KELVARO_SLAM_DENSE_RECONSTRUCTION_HPP
#define KELVARO_SLAM_DENSE_RECONSTRUCTION_HPP

// The dense reconstruction as the SLAM step drives it: a textured triangle
// mesh rebuilt from every map snapshot the mapper hands out, on a worker
// thread of its own. It is built above SLAM (src/reconstruction); the step
// reaches it through this interface and the factory only.
//
// Threads: every operation and the destructor on the SLAM step's thread;
// the reconstruction itself runs on its "dense reconstruction" worker.

#include <memory>

#include "slam/map/slam.hpp"

namespace kelvaro {
namespace mapping {
struct KeyFrame;
struct Map;
struct MapperOutput;
} // namespace mapping
namespace odometry {
struct ParametersSlam;
}
namespace reconstruction {

struct Mesh;

class Reconstruction {
public:
    // Stops the worker after the batch in progress; with `meshSavePath` set
    // a batch already submitted is finished first, then the latest mesh is
    // written there as OBJ. A failed write is reported as one error line.
    virtual ~Reconstruction();
    // Replaces the pending batch with the snapshot's keyframes. Call only
    // while isBusy() is false. The snapshot is not changed.
    virtual void addKeyFrames(std::shared_ptr<const mapping::Map> map) = 0;
    // Keeps a private copy of the keyframe's colour image for a later batch
    // (the mapper releases the images of delivered outputs). Throws the
    // internal check x:1711301 for a keyframe without RGB frame.
    virtual void addKeyFrameImage(const mapping::KeyFrame &keyFrame) = 0;
    // The last finished mesh; null before the first. Never refilled while
    // anyone holds it.
    virtual std::shared_ptr<Mesh> latestMesh() = 0;
    // True from addKeyFrames until the worker has finished that batch.
    virtual bool isBusy() = 0;
    // Returns once isBusy() is false (tested every 20 ms).
    virtual void waitUntilIdle() = 0;
};

// Null when `reconstructionEnabled` is off. The parameters must outlive the
// result.
std::unique_ptr<Reconstruction> createAsyncReconstruction(const odometry::ParametersSlam &parameters);

} // namespace reconstruction
namespace slam {


// One mapper output into the reconstruction: with texturing its newest
// keyframe's colour image is kept; the snapshot is submitted unless a batch
// is still running (then it is dropped, except the final map when a mesh is
// to be saved, which waits for that batch).
void feedReconstruction(
    reconstruction::Reconstruction &reconstruction, const mapping::MapperOutput &output, const odometry::ParametersSlam &parameters);

} // namespace slam
} // namespace kelvaro

#endif
