#ifndef KELVARO_API_MAPPING_MAPPER_IMPL_HPP
#define KELVARO_API_MAPPING_MAPPER_IMPL_HPP

// The one mapper: keeps its own copy of every keyframe it reported, the
// positions of the map points they observe, the pose each keyframe was last
// computed with and the current mesh, and collects what changed between two
// outputs.
//
// Threads: the operations run on the SLAM step's thread. An output's
// completion runs where the output processor lets go of it (its delivery
// thread, or inside triggerCallback); it releases images of the mapper's own
// frames under `images->mutex`, which the snapshot of triggerCallback also
// takes, and for the final output sets the final flag under `finalMutex`.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "api/mapping/keyframe_builder.hpp"
#include "slam/step/mapper.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace slam {

class MeshWrapper;

class MapperImpl : public Mapper {
public:
    MapperImpl(api::OutputProcessor &outputProcessor, InternalCallback internalCallback,
        const tracker::FrameSet &frameSetTemplate);
    ~MapperImpl() override;

    void addKeyFrame(const Map &map, const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) override;
    void updateFromMap(const Map &map) override;
    void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) override;
    void triggerCallback(bool finalMap) override;
    void waitForCallback() override;
    void followMapOf(const Mapper &previous) override;

private:
    // Shared with completions, which may outlive the mapper.
    struct ImageLock {
        std::mutex mutex;
    };

    void complete(bool finalMap);

    api::OutputProcessor &outputProcessor;
    InternalCallback internalCallback;
    MapperKeyFrameBuilder builder;

    std::map<std::int64_t, std::shared_ptr<mapping::KeyFrame>> entries;
    MapPointPositions mapPointPositions;
    std::map<std::int32_t, util::SE3> reportedPoses;
    std::set<std::int64_t> updatedKeyFrames;
    std::set<std::int64_t> updatedMapPoints;
    std::set<std::int64_t> newKeyFrames;
    std::shared_ptr<MeshWrapper> mesh;

    std::shared_ptr<ImageLock> images;

    std::mutex finalMutex;
    std::condition_variable finalCondition;
    bool finalOutputDone = false; // guarded by finalMutex
};

} // namespace slam
} // namespace kelvaro

#endif
