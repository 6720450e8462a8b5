/*
 * Stands in for the real frame-set configuration with plain public fields that the getters hand
 * straight back. A test fills the fields, or uses the three setters that write to the same ones,
 * and passes the object to code that reads a configuration. Nothing is derived from frames or
 * cameras, so the test itself must keep lists, pairs and indices consistent with its frame set.
 */
#ifndef KELVARO_TESTS_SUPPORT_FIXED_FRAME_SET_CONFIG_HPP
#define KELVARO_TESTS_SUPPORT_FIXED_FRAME_SET_CONFIG_HPP

// A frame-set configuration whose lists and indices a test sets directly.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/frame_set_config.hpp"

namespace kelvaro {
namespace test {

class FixedFrameSetConfig : public tracker::FrameSetConfig {
public:
    void setFirstDepthPair(int image, int depth) override { first = {image, depth}; }
    void setSecondDepthPair(int image, int depth) override { second = {image, depth}; }
    void setPrimaryFrame(int index) override { primary = index; }
    // Does nothing, so values a test has set survive when a frame set is fed through the
    // configuration.
    void update(tracker::FrameSet &, const std::vector<std::uint64_t> &, const std::vector<Eigen::Matrix4d> &,
        const std::vector<std::pair<double, bool>> &, const odometry::Parameters &) override {}
    // False even when compared with itself, so a caller always sees a difference.
    bool equals(const tracker::FrameSetConfig &) const override { return false; }
    void mergeFrom(const tracker::FrameSetConfig &) override {}
    std::size_t getCameraCount() const override { return 0; }
    // Matches the camera count of zero: no index is valid.
    const CameraEntry &getCameraEntry(std::size_t) const override { throw std::out_of_range("none"); }
    // The list getters return references to the fields, so later edits show through and the
    // references last no longer than this object.
    const IndexList &getFlaggedList() const override { return flagged; }
    const IndexList &getUnflaggedList() const override { return unflagged; }
    const IndexList &getMultiCameraList() const override { return multi; }
    DepthPair getFirstDepthPair() const override { return first; }
    DepthPair getSecondDepthPair() const override { return second; }
    int getPrimaryIndex() const override { return primary; }
    int getPreTrackedIndex() const override { return preTracked; }
    bool isLegacy() const override { return legacy; }
    const IndexList &getLegacyList() const override { return legacyList; }
    int getDescriptorKind() const override { return descriptorKind; }
    const IndexList &getDescriptorList() const override { return descriptors; }

    IndexList flagged, unflagged, multi, legacyList, descriptors;
    // Both pairs and both indices start at -1, which is no valid list position.
    DepthPair first{{-1, -1}};
    DepthPair second{{-1, -1}};
    int primary = -1;
    int preTracked = -1;
    bool legacy = false;
    int descriptorKind = 0;
};

} // namespace test
} // namespace kelvaro

#endif
