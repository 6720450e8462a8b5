#ifndef KELVARO_API_MAPPING_UNDISTORTER_HPP
#define KELVARO_API_MAPPING_UNDISTORTER_HPP

// Turns a mapping frame taken through a distorting lens into one of an ideal
// pinhole camera: the image resampled, the camera replaced and the pixels of
// its sparse features and markers moved along. One undistorter serves one
// camera and image size; the frame sets keep them in a shared cache, since
// building the remap table costs a pass over every pixel.
//
// Threads: built once, then read-only; undistort may run on several threads
// at once.

#include <memory>
#include <vector>

#include "kelvaro/camera.hpp"
#include "kelvaro/mapping.hpp"

namespace kelvaro {
namespace util {
class ImageRemap;
}
namespace slam {

class Undistorter {
public:
    // oneByte: the images have one byte per channel (then resampled
    // bilinearly, otherwise by the nearest sample). Sizes below 1 throw
    // "Kelvaro error: x:171031".
    Undistorter(std::shared_ptr<const kelvaro::Camera> distortedCamera, int width, int height, bool oneByte);
    ~Undistorter();

    // The frame itself when the camera has no distortion. The frame's image
    // must have the undistorter's size and byte size ("Kelvaro error:
    // x:171033" otherwise).
    std::shared_ptr<const mapping::Frame> undistort(std::shared_ptr<const mapping::Frame> frame) const;

    bool isDistorted() const { return distorted; }
    // The pinhole camera of the results; empty without distortion.
    const std::shared_ptr<const kelvaro::Camera> &undistortedCamera() const { return pinhole; }
    // Focal-length factor of the pinhole camera (1 until computed).
    double focalScale() const { return scale; }

private:
    std::shared_ptr<const kelvaro::Camera> buildPinhole(double focalScale) const;
    // Focal-length factor that puts the 95th percentile of every reprojected
    // image border on or outside the undistorted image border.
    double computeScale() const;
    void initUndistortionMap();
    // The pixel in the undistorted image of a pixel of the distorted one.
    bool toUndistorted(const PixelCoordinates &pixel, PixelCoordinates &out) const;

    std::shared_ptr<const kelvaro::Camera> distortedCamera;
    std::shared_ptr<const kelvaro::Camera> pinhole;
    std::unique_ptr<util::ImageRemap> remap;
    bool distorted = false;
    double scale = 1.0;
    int width;
    int height;
    bool oneByte;
};

} // namespace slam
} // namespace kelvaro

#endif
