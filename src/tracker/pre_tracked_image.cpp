/*
 * Serves images whose features arrive with ids, so detection and tracking become table lookups
 * instead of pixel work. The factory builds a primary image with two tables, pixel to id and id to
 * pixel pair. Tracking finds the id in the previous primary's first table and the new pixel in the
 * current primary's second one. A stereo partner shares its primary's tables, while a depth
 * partner matches through the source image's depth. Tracking removes continued ids from the set
 * that detection reads, so it has to run before detection on the same image.
 */
#include "tracker/pre_tracked_image.hpp"

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <unordered_map>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/image_shared_data.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

// FNV-1a over the four bytes of the bit pattern, lowest byte first. Taking the bytes by shifting
// rather than from memory gives the same hash on little- and big-endian machines.
std::uint64_t FloatHash::hashFloat(float v) {
    if (v == 0.0f) v = 0.0f; // -0 hashes as 0
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 4; ++i) {
        h ^= (bits >> (8 * i)) & 0xffu;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The second hash is mixed with shifted copies of the first because a plain XOR would send all
// points with x == y, such as (5, 5) and (9, 9), to the same value 0.
std::size_t FloatHash::operator()(const Feature::Point &p) const {
    std::uint64_t h = hashFloat(p.x);
    h ^= hashFloat(p.y) + 0x9e3779b9ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
}

Image::PreTrackedFactory::~PreTrackedFactory() = default;

namespace {

// Equality is exact, without tolerance: a pixel that was rounded or refined after it left the
// image is a different key and is not found. A NaN coordinate equals nothing, itself included, so
// such a point is never found either.
struct PointEqual {
    bool operator()(const Feature::Point &a, const Feature::Point &b) const { return a.x == b.x && a.y == b.y; }
};

using PointToId = std::unordered_map<Feature::Point, int, FloatHash, PointEqual>;
using IdToPoints = std::unordered_map<int, std::array<Feature::Point, 2>>;

// A blank picture of one frame size for images without pixels.
struct Blank {
    // The bitmap is built from mat, so mat must stay declared before it. cv::Mat takes rows first,
    // hence height before width.
    Blank(int width, int height) : mat(height, width, CV_8UC1, cv::Scalar(0)), bitmap(util::Bitmap::createReference(mat)) {}
    cv::Mat mat;
    std::unique_ptr<util::Bitmap> bitmap;
};

// State common to the factory's images. The blank picture is swapped when the frame size changes,
// so images copy the pointer at construction instead of reading it here later.
struct PreTrackedSharedData : ImageWithDepthMap::SharedDataBase {
    using SharedDataBase::SharedDataBase;
    std::shared_ptr<const Blank> blank;
};

// Common part of primary and second views: it holds the optional bitmap and falls back on the
// blank picture. Without a bitmap getBitmap and getMat still return a valid picture, whereas
// getSharedBitmap returns null; hasBitmap tells the two cases apart.
class PreTrackedBase : public ImageWithDepthMap {
public:
    // The image size is read from the shared blank picture, so setUp must have run for this frame
    // size first. A null depth camera is replaced by the image camera.
    PreTrackedBase(PreTrackedSharedData &shared, int frameNumber, int cameraIndex, double depthScale, bool aligned,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
        std::shared_ptr<util::Bitmap> bitmap)
        : ImageWithDepthMap(shared, shared.blank->mat.cols, shared.blank->mat.rows, cameraIndex, depthScale, aligned,
              camera, depthCamera ? depthCamera : camera),
          frameNumber(frameNumber), shared(&shared), blank(shared.blank), bitmap(std::move(bitmap)) {
        // The parameter of the same name has been moved from by now, so the member must be named
        // through this. Without a bitmap pixels stays empty, which is what getMat tests.
        if (this->bitmap) pixels = this->bitmap->asMat();
    }

    void computeStereoDepth(Image &) override {}
    void drawDebugImage(cv::Mat &, int) override {}
    bool hasBitmap() const override { return bitmap != nullptr; }
    bool isPreTracked() const override { return true; }
    bool allowsEpipolarCheck() const override { return false; }
    // Answers without comparing pixels: two frames without bitmaps share the same blank picture
    // and would look identical although their features moved.
    bool differsFrom(Image &) override { return true; }
    const util::Bitmap &getBitmap() const override { return bitmap ? *bitmap : *blank->bitmap; }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap; }
    const cv::Mat &getMat() const override { return pixels.empty() ? blank->mat : pixels; }

    // Taken from the factory's counter; both views of a pair carry the same number.
    const int frameNumber;

protected:
    // Not owned: it points into the factory, which is why the factory has to outlive the image.
    PreTrackedSharedData *shared;
    // Held by the image so that a later frame size cannot pull it away.
    std::shared_ptr<const Blank> blank;
    cv::Mat pixels;
    std::shared_ptr<util::Bitmap> bitmap;
};

class PreTrackedPrimary : public PreTrackedBase {
public:
    // The generator is seeded anew for each image, so the shuffle in detectFeatures depends on the
    // seed and this image's calls, not on how many frames came before.
    PreTrackedPrimary(PreTrackedSharedData &shared, int frameNumber, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth,
        double depthScale, std::shared_ptr<util::Bitmap> bitmap, bool aligned)
        : PreTrackedBase(shared, frameNumber, 0, depthScale, aligned, std::move(camera), std::move(depthCamera),
              std::move(bitmap)),
          pointToId(std::make_shared<PointToId>()), idToPoints(std::make_shared<IdToPoints>()),
          generator(static_cast<std::uint32_t>(shared.parameters->odometry.randomGeneratorSeed)) {
        if (depth) depthFrame->setDepthBitmap(shared.copyDepthImage(*depth), nullptr);
        // Later entries overwrite earlier ones. If ids 7 and 9 share a first pixel, that pixel
        // leads to 9, while 7 keeps its own entry in idToPoints and stays available to detection.
        for (const Feature &f : features) {
            remainingIds.insert(f.id);
            (*idToPoints)[f.id] = f.point;
            (*pointToId)[f.point[0]] = f.id;
        }
    }

    // Returns the first pixels of the ids not yet continued; the points and the number passed in
    // are ignored. The set is left as it is, so a second call offers the same ids again, possibly
    // in another order.
    void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &out,
        odometry::FrameVisualization *) override {
        out.clear();
        for (int id : remainingIds) out.push_back(idToPoints->at(id)[0]);
        // Fisher-Yates from the back: with three points i takes 2 and then 1, and r lies in 0..i.
        // Zero or one point skips the loop. The draws are spelled out because std::shuffle leaves
        // them to the library, so the order could differ between platforms.
        for (std::size_t i = out.size(); i-- > 1;) {
            const std::size_t r = static_cast<std::size_t>(generator()) % (i + 1);
            std::swap(out[i], out[r]);
        }
    }

    // The output lists run parallel to sourcePoints. If (10, 20) belonged to id 7 in the source
    // and id 7 now lies at (12, 21), the result is (12, 21) with TRACKED.
    void trackFeatures(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &outPoints, std::vector<int> &status, bool, int) override {
        // The source's pixel table is read below, so any other image type is refused, a stereo
        // partner included.
        auto *previous = dynamic_cast<PreTrackedPrimary *>(&source);
        if (!previous) util::throwError("Pre-tracked images track from pre-tracked images only");
        outPoints.clear();
        status.clear();
        for (const Feature::Point &p : sourcePoints) {
            const auto id = previous->pointToId->find(p);
            // Two misses end in the same value: a pixel the source does not know, and an id this
            // frame no longer has. One test below then covers both.
            const auto points = id == previous->pointToId->end() ? idToPoints->end() : idToPoints->find(id->second);
            if (points == idToPoints->end()) {
                // The old pixel is a placeholder that keeps the lists aligned; the FLOW status
                // marks it as lost.
                outPoints.push_back(p);
                status.push_back(static_cast<int>(TrackStatus::FLOW));
                continue;
            }
            outPoints.push_back(points->second[0]);
            status.push_back(static_cast<int>(TrackStatus::TRACKED));
            // A continued id must not come back from detectFeatures as a new feature. Erasing it
            // twice, when two source points lead to one id, does nothing.
            remainingIds.erase(points->first);
        }
    }

    // Shared ownership lets the stereo partner keep using the tables even if the primary is
    // destroyed first.
    const std::shared_ptr<PointToId> pointToId;
    const std::shared_ptr<IdToPoints> idToPoints;

private:
    // Starts with all ids of the frame and shrinks as trackFeatures continues them. Being ordered,
    // it gives the shuffle the same starting order for the same ids.
    std::set<int> remainingIds;
    std::mt19937 generator;
};

// Second views get their points from a first image, so asking one to detect features is a failure.
class PreTrackedSecondary : public PreTrackedBase {
public:
    using PreTrackedBase::PreTrackedBase;
    void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &,
        odometry::FrameVisualization *) override {
        KELVARO_FAIL(137);
    }
};

class PreTrackedStereo : public PreTrackedSecondary {
public:
    PreTrackedStereo(PreTrackedSharedData &shared, const PreTrackedPrimary &primary,
        std::shared_ptr<const Camera> camera, std::shared_ptr<util::Bitmap> bitmap)
        : PreTrackedSecondary(shared, primary.frameNumber, 1, 0.0, true, camera, camera, std::move(bitmap)),
          pointToId(primary.pointToId), idToPoints(primary.idToPoints) {}

    // The source image is ignored and the tables of this frame's own primary are used, so the
    // points must be first-view pixels of the same frame. With id 7 at (12, 21) and (5, 21), the
    // point (12, 21) yields (5, 21). The primary's remaining ids are not touched.
    void trackFeatures(Image &, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &outPoints, std::vector<int> &status, bool, int) override {
        KELVARO_ASSERT(idToPoints, 444);
        KELVARO_ASSERT(pointToId, 445);
        outPoints.clear();
        status.clear();
        for (const Feature::Point &p : sourcePoints) {
            const auto id = pointToId->find(p);
            const auto points = id == pointToId->end() ? idToPoints->end() : idToPoints->find(id->second);
            if (points == idToPoints->end()) {
                outPoints.push_back(p);
                status.push_back(static_cast<int>(TrackStatus::FLOW));
            } else {
                outPoints.push_back(points->second[1]);
                status.push_back(static_cast<int>(TrackStatus::TRACKED));
            }
        }
    }

private:
    const std::shared_ptr<PointToId> pointToId;
    const std::shared_ptr<IdToPoints> idToPoints;
};

class PreTrackedDepth : public PreTrackedSecondary {
public:
    PreTrackedDepth(PreTrackedSharedData &shared, int frameNumber, std::shared_ptr<const Camera> camera,
        std::shared_ptr<util::Bitmap> bitmap)
        : PreTrackedSecondary(shared, frameNumber, 1, 0.0, true, camera, camera, std::move(bitmap)) {}

    // The depth comes from the source image, not from this one, so any ImageWithDepthMap will do
    // as the source.
    void trackFeatures(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &outPoints, std::vector<int> &status, bool, int) override {
        auto *withDepth = dynamic_cast<ImageWithDepthMap *>(&source);
        if (!withDepth) util::throwError("Depth second views need the image with the depth");
        depthSecondaryMatch(*withDepth, sourcePoints, outPoints, status);
    }
};

class PreTrackedFactoryImplementation : public Image::PreTrackedFactory {
public:
    // The shared data is not built here because it needs the camera matrices, which arrive with
    // the first create call.
    explicit PreTrackedFactoryImplementation(const odometry::Parameters &parameters)
        : parameters(&parameters), plainFactory(Image::Factory::build(parameters)) {}

    // Releases the plain factory before the shared data, the same order that reverse declaration
    // order would give.
    ~PreTrackedFactoryImplementation() override {
        plainFactory.reset();
        shared.reset();
    }

    std::unique_ptr<Image> createPreTrackedImage(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        setUp(width, height, imuToCamera);
        return std::make_unique<PreTrackedPrimary>(
            *shared, frameCounter++, features, camera, camera, nullptr, 0.0, nullptr, true);
    }

    ImagePair createPreTrackedStereoImages(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
        const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap,
        const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        setUp(width, height, imuToCamera);
        // This default stands when there is no bitmap: the given camera and a null picture.
        // Otherwise both are replaced by the prepared result, so the image uses the camera that
        // belongs to its prepared bitmap.
        Image::Factory::PreparedBitmap first{firstCamera, nullptr};
        if (firstBitmap) first = plainFactory->prepareBitmap(*firstBitmap, firstCamera, 0, imuToCamera);
        Image::Factory::PreparedBitmap second{secondCamera, nullptr};
        if (secondBitmap) second = plainFactory->prepareBitmap(*secondBitmap, secondCamera, 1, imuToCamera);
        auto primary = std::make_unique<PreTrackedPrimary>(
            *shared, frameCounter++, features, first.camera, first.camera, nullptr, 0.0, first.bitmap, true);
        // Needs the finished primary for its frame number and tables, so it has to be built before
        // the primary is moved into the result.
        auto stereo = std::make_unique<PreTrackedStereo>(*shared, *primary, second.camera, second.bitmap);
        return {std::move(primary), std::move(stereo)};
    }

    ImagePair createPreTrackedDepthImages(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth,
        double depthScale, bool aligned, const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        setUp(width, height, imuToCamera);
        // Drawn once and given to both views, so that a pair counts as one frame.
        const int number = frameCounter++;
        auto primary = std::make_unique<PreTrackedPrimary>(
            *shared, number, features, camera, depthCamera, depth, depthScale, nullptr, aligned);
        auto secondary = std::make_unique<PreTrackedDepth>(*shared, number, depthCamera ? depthCamera : camera, nullptr);
        return {std::move(primary), std::move(secondary)};
    }

    ImagePair createPreTrackedDepthImagesWithBitmaps(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth,
        const util::Bitmap &firstBitmap, const util::Bitmap *secondBitmap, double depthScale, bool aligned,
        const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        setUp(width, height, imuToCamera);
        const int number = frameCounter++;
        const Image::Factory::PreparedBitmap first = plainFactory->prepareBitmap(firstBitmap, camera, 0, imuToCamera);
        auto primary = std::make_unique<PreTrackedPrimary>(
            *shared, number, features, camera, depthCamera, depth, depthScale, first.bitmap, aligned);
        Image::Factory::PreparedBitmap second{depthCamera ? depthCamera : camera, nullptr};
        if (secondBitmap) second = plainFactory->prepareBitmap(*secondBitmap, camera, 1, imuToCamera);
        auto secondary = std::make_unique<PreTrackedDepth>(*shared, number, second.camera, second.bitmap);
        return {std::move(primary), std::move(secondary)};
    }

private:
    // Must come first in each create method, since the constructors dereference the shared data
    // and its blank picture. The camera matrices are used at the first call only; later calls
    // reuse the shared data made from them.
    void setUp(int width, int height, const std::vector<Eigen::Matrix4d> &imuToCamera) {
        if (width < 1 || height < 1) util::throwErrorf("Invalid pre-tracked image size %dx%d", width, height);
        if (!shared) shared = std::make_unique<PreTrackedSharedData>(*parameters, imuToCamera);
        // A new frame size gets its own blank picture; images made before keep
        // theirs.
        if (!shared->blank || shared->blank->mat.cols != width || shared->blank->mat.rows != height) {
            shared->blank = std::make_shared<const Blank>(width, height);
        }
    }

    int frameCounter = 0;
    const odometry::Parameters *parameters;
    std::unique_ptr<PreTrackedSharedData> shared;
    std::unique_ptr<Image::Factory> plainFactory;
};

} // namespace

std::unique_ptr<Image::PreTrackedFactory> Image::PreTrackedFactory::build(const odometry::Parameters &parameters) {
    return std::make_unique<PreTrackedFactoryImplementation>(parameters);
}

} // namespace tracker
} // namespace kelvaro
