/*
 * Resamples images into a target camera through a table computed once and then reused. The two
 * `build` functions choose the target, either an ideal camera derived from the parameters or one
 * supplied by the caller, and return null when no undistortion is wanted. `undistort` creates the
 * output pool and then the table on first use; afterwards it checks the layout, takes a pooled
 * bitmap and applies the table. The pool and the source camera each mark their own setup step as
 * done, so a failed table build does not undo the pool.
 */
#include "tracker/undistorter.hpp"

#include <cmath>
#include <cstdint>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/image_remap.hpp"

namespace kelvaro {
namespace tracker {

Undistorter::~Undistorter() = default;

namespace {

// Layout of the first input; every later input must match it, because the
// remap table and the pooled outputs are sized from it.
struct InputLayout {
    int width = 0;
    int height = 0;
    int channels = 0;
    int elementSize = 0; // bytes per channel
    std::size_t stride = 0;
};

// `elemSize1` leaves out the channel count: an 8-bit image with three channels gives an element
// size of 1, not 3.
InputLayout layoutOf(const cv::Mat &mat) {
    return {mat.cols, mat.rows, mat.channels(), static_cast<int>(mat.elemSize1()), mat.step[0]};
}

class UndistorterImplementation : public Undistorter {
public:
    // The target is dereferenced at once and must not be null. The output size comes from this
    // camera alone.
    explicit UndistorterImplementation(std::shared_ptr<const Camera> target) : targetCamera(std::move(target)) {
        targetCamera->getImageSize(outputWidth, outputHeight);
    }

    // The table goes before the cameras it was computed from. Bitmaps still held by callers
    // survive the pool, because each handed-out pointer keeps its slot alive.
    ~UndistorterImplementation() override {
        remapTable.reset();
        targetCamera.reset();
        sourceCamera.reset();
        outputPool.reset();
    }

    const Camera &getCamera() const override { return *targetCamera; }

    Result undistort(const util::Bitmap &input, std::shared_ptr<const Camera> inputCamera) override {
        if (!inputCamera) util::throwError("Undistortion needs the camera of the image");
        const cv::Mat &pixels = input.asMat();
        if (pixels.empty()) util::throwError("Undistortion of an empty image");
        const InputLayout layout = layoutOf(pixels);
        if (!outputPool) {
            // The table interpolates bytes on their own: only 8-bit samples
            // resample correctly, and the output pixels are 8-bit.
            if (layout.elementSize != 1 || layout.channels < 1 || layout.channels > 4) {
                util::throwErrorf("Undistortion supports 8-bit images with 1 to 4 channels (got %d channels of %d "
                                  "bytes)",
                    layout.channels, layout.elementSize);
            }
            // Local copies let the factory capture plain values instead of `this`. The pool starts
            // empty, grows by 5 bitmaps at a time and throws when 100 are held at once, so callers
            // must release their results.
            const int w = outputWidth, h = outputHeight, c = layout.channels;
            outputPool = std::make_unique<util::Allocator<util::Bitmap>>(
                [w, h, c] { return util::Bitmap::createZeroed(w, h, c, util::ChannelDataType::UINT8); },
                "Undistorter image", 0);
            first = layout;
        } else if (layout.width != first.width || layout.height != first.height ||
                   layout.channels != first.channels || layout.elementSize != first.elementSize ||
                   layout.stride != first.stride) {
            util::throwErrorf("Undistorter input changed from %d x %d x %d (%d bytes, stride %zu) to %d x %d x %d "
                              "(%d bytes, stride %zu)",
                first.width, first.height, first.channels, first.elementSize, first.stride, layout.width,
                layout.height, layout.channels, layout.elementSize, layout.stride);
        }

        if (sourceCamera) {
            const double d = std::abs(sourceCamera->getFocalLength() - inputCamera->getFocalLength());
            if (d > 1e-6) util::warnf("Per-frame camera parameters ignored in undistortion (diff %g)", d);
        } else {
            // The source camera is kept only once its table exists, so a
            // failed build is retried by the next image.
            const Camera *source = inputCamera.get();
            const Camera *target = targetCamera.get();
            // The mapping runs backwards, from each output pixel through its ray to a source
            // position, so no output pixel is left without an entry. The raw pointers stay valid
            // when `inputCamera` is moved below, since the move does not relocate the camera.
            remapTable = util::ImageRemap::create(
                layout.width, layout.height, outputWidth, outputHeight,
                [source, target](int x, int y) -> util::ImageRemap::Point {
                    Eigen::Vector3d ray;
                    Eigen::Vector2d pixel;
                    if (target->pixelToRay(Eigen::Vector2d(x, y), ray) && source->rayToPixel(ray, pixel)) {
                        return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
                    }
                    // This position lies outside the source image and stands for an output pixel
                    // that the source camera does not see.
                    return {-1.0f, -1.0f};
                },
                true, false);
            sourceCamera = std::move(inputCamera);
        }

        // Only a newly created bitmap is zeroed; a reused one still holds an earlier image at this
        // point.
        std::shared_ptr<util::Bitmap> output = outputPool->next();
        cv::Mat &out = output->asMat();
        // The table reads packed rows: padded caller rows are packed first.
        const std::uint8_t *source = pixels.data;
        // For example, 638 pixels of 3 bytes fill 1914 bytes, so a stride of 1920 leaves 6 bytes
        // of padding per row. As the layout is fixed, `packed` is allocated once and then reused.
        if (!pixels.isContinuous()) {
            pixels.copyTo(packed);
            source = packed.data;
        }
        remapTable->remap(source, layout.channels, 1, out.data);
        return {targetCamera, std::move(output)};
    }

private:
    int outputWidth = 0;
    int outputHeight = 0;
    std::unique_ptr<util::Allocator<util::Bitmap>> outputPool;
    std::shared_ptr<const Camera> sourceCamera;
    std::shared_ptr<const Camera> targetCamera;
    std::unique_ptr<util::ImageRemap> remapTable;
    // Meaningful only once `outputPool` exists.
    InputLayout first;
    cv::Mat packed; // reused for inputs with padded rows
};

} // namespace

std::unique_ptr<Undistorter> Undistorter::build(int width, int height, float focalLength,
    const odometry::ParametersTracker &parameters, bool allowRectifiedInput) {
    if (!parameters.undistortImages) return nullptr;
    if (!allowRectifiedInput && parameters.alreadyRectified) KELVARO_FAIL(116);
    int outWidth = width, outHeight = height;
    float scale = 1.0f;
    if (parameters.undistortedWidth > 0) {
        outWidth = parameters.undistortedWidth;
        scale = static_cast<float>(outWidth) / static_cast<float>(width);
        // Adding 0.5 before the cast rounds to the nearest row: 1280 x 721 resized to a width of
        // 640 gives 360.5 and so 361 rows.
        outHeight = static_cast<int>(static_cast<double>(static_cast<float>(height) * scale) + 0.5);
    }
    CameraModelParameters target;
    // The focal length follows the resize, so the field of view does not depend on the output
    // width. With 800 pixels, a focal scale of 1 and half the width it becomes 400.
    const float f = focalLength * parameters.undistortedFocalScale * scale;
    target.focalLengthX = f;
    target.focalLengthY = f;
    target.principalPointX = static_cast<float>(outWidth) * 0.5f;
    target.principalPointY = static_cast<float>(outHeight) * 0.5f;
    target.model = static_cast<int>(parameters.cylindricalUndistortion ? CameraModel::CYLINDRICAL : CameraModel::PINHOLE);
    target.fieldOfView = 180.0f;
    std::shared_ptr<const Camera> camera = Camera::build(target, outWidth, outHeight);
    return std::make_unique<UndistorterImplementation>(std::move(camera));
}

std::unique_ptr<Undistorter> Undistorter::build(
    int, int, std::shared_ptr<const Camera> target, const odometry::ParametersTracker &parameters) {
    // This test comes first, so a missing target is an error only when undistortion is really
    // wanted.
    if (!parameters.undistortImages || parameters.alreadyRectified) return nullptr;
    if (!target) util::throwError("Undistorter needs a target camera");
    return std::make_unique<UndistorterImplementation>(std::move(target));
}

} // namespace tracker
} // namespace kelvaro
