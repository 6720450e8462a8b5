/*
 * Provides the distance measures, brute-force matching and OpenCV detection for the descriptor
 * types that slamDescriptorType selects. A properties object defines the metric, the byte width
 * and the limits of a type, a utilities object matches descriptor sets or map points with it, and
 * a Descriptors object owns the two and creates detectors. The utilities keep a pointer to the
 * properties, so the properties have to be built first and destroyed last. Matching works in
 * member buffers, so two calls on one utilities object must not overlap.
 */
#include "tracker/descriptors.hpp"

#include <cstring>
#include <limits>

#include <opencv2/features2d.hpp>

#include "parameters/parameters.hpp"
#include "tracker/orb_detector.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

MapPointDescriptorSource::~MapPointDescriptorSource() = default;
DescriptorProperties::~DescriptorProperties() = default;
DescriptorUtils::~DescriptorUtils() = default;
Descriptors::~Descriptors() = default;
Descriptors::Detector::~Detector() = default;

// The length is in 64-bit words, not bytes: 32-byte descriptors need words = 4. Bytes after the
// last whole word are not compared.
std::uint32_t hammingDistance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t x;
        std::uint64_t y;
        // Copying the bytes lets the descriptors start at any address, where reading through a
        // cast pointer would need 8-byte alignment.
        std::memcpy(&x, a + 8 * i, 8);
        std::memcpy(&y, b + 8 * i, 8);
        sum += static_cast<std::uint32_t>(__builtin_popcountll(x ^ y));
    }
    return sum;
}

namespace {

constexpr float MAX_VIEW_ANGLE = 60.0f;

class DescriptorsPropertiesBinary {
public:
    static float binaryDistance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
        return static_cast<float>(hammingDistance(a, b, words));
    }
};

class DescriptorsPropertiesORB : public DescriptorsPropertiesBinary, public DescriptorProperties {
public:
    // Keeps a pointer to the parameters, so they must outlive this object. The scale ratio is read
    // from them at each call.
    explicit DescriptorsPropertiesORB(const odometry::ParametersSlam &parameters) : parameters(&parameters) {}
    float distance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) const override {
        return binaryDistance(a, b, words);
    }
    float maxViewAngle() const override { return MAX_VIEW_ANGLE; }
    float maxScaleRatio() const override { return 2.0f * parameters->orbScaleFactor; }
    // Gives the limit in bits to match the Hamming distance. The width is in bytes, so 32 bytes
    // with a relative limit of 0.25 allow 32 * 8 * 0.25 = 64 differing bits.
    float distanceThreshold(std::size_t width, float relative) const override {
        return static_cast<float>(width) * 8.0f * relative;
    }
    std::uint64_t descriptorSize() const override { return 32; }

private:
    const odometry::ParametersSlam *parameters;
};

// Properties of descriptors made of 32-bit floats. The constructor turns away both ORB types,
// whose bytes would make no sense when read as floats.
class DescriptorsPropertiesFloat32 : public DescriptorProperties {
public:
    explicit DescriptorsPropertiesFloat32(const odometry::ParametersSlam &parameters) : parameters(&parameters) {
        const int type = parameters.slamDescriptorType;
        if (type < 0 || type > DESCRIPTOR_ONNX) KELVARO_FAIL(484);
        if (type == DESCRIPTOR_ORB || type == DESCRIPTOR_OPENCV_ORB) {
            util::throwError("DescriptorsPropertiesFloat32 does not support ORB");
        }
        // Widths are in bytes at 4 per float, so 1024 stands for 256 floats and 512 for 128.
        width = type == DESCRIPTOR_FLOAT256 || type == DESCRIPTOR_ONNX ? 1024 : 512;
        // Factor from a relative limit to a squared distance, since distance() takes no root. A
        // relative limit of 0.25 gives 250000 for SIFT, a Euclidean distance of 500, and 1.5 for
        // the other types.
        scale = type == DESCRIPTOR_SIFT ? 1000000.0f : 6.0f;
    }
    // Squared Euclidean distance. Each 64-bit word holds two floats, hence 2 * words steps: 512
    // bytes are 64 words and 128 floats.
    float distance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) const override {
        float sum = 0;
        for (std::size_t i = 0; i < 2 * words; ++i) {
            float x;
            float y;
            std::memcpy(&x, a + 4 * i, 4);
            std::memcpy(&y, b + 4 * i, 4);
            sum += (x - y) * (x - y);
        }
        return sum;
    }
    float maxViewAngle() const override { return MAX_VIEW_ANGLE; }
    float maxScaleRatio() const override { return 10.0f; }
    float distanceThreshold(std::size_t, float relative) const override { return relative * scale; }
    std::uint64_t descriptorSize() const override { return width; }

private:
    const odometry::ParametersSlam *parameters;
    std::uint16_t width = 0;
    float scale = 0;
};

// Compares every query row with every train row. The row vectors hold pointers into the caller's
// descriptor storage, which has to stay in place for the length of a call.
class DescriptorUtilsImpl : public DescriptorUtils {
public:
    // The packed path in matchMapPoints() depends on the concrete ORB class. Another properties
    // class gets the general path through the virtual distance(), even if it too counts bits.
    explicit DescriptorUtilsImpl(const DescriptorProperties &properties)
        : properties(&properties), binary(dynamic_cast<const DescriptorsPropertiesORB *>(&properties) != nullptr) {}

    // Finds the nearest train descriptor for each query descriptor, with no limit on the distance.
    // The matches carry key point indices rather than row numbers, so a query key point with
    // several descriptors can appear more than once, as can a train key point.
    void match(const DescriptorSet &train, const DescriptorSet &query, std::vector<cv::DMatch> &matches) override {
        matches.clear();
        flatten(train, trainRows, trainKeyPoints);
        flatten(query, queryRows, queryKeyPoints);
        if (trainRows.empty() || queryRows.empty()) return;
        // Distances are taken over whole 64-bit words of both descriptors:
        // sets of different widths are of different kinds, and a width that
        // is not a whole number of words would leave bytes (or, under 8
        // bytes, everything) out, so that unrelated descriptors match.
        const std::size_t width = static_cast<std::size_t>(train.descriptorWidth);
        if (train.descriptorWidth != query.descriptorWidth || width == 0 || width % 8 != 0) {
            util::throwErrorf("Cannot match descriptors of %zu and %zu bytes: both sets need one width, a multiple "
                              "of 8 bytes.",
                static_cast<std::size_t>(train.descriptorWidth), static_cast<std::size_t>(query.descriptorWidth));
        }
        // The smaller of the two widths, so that no read goes past the end of a stored descriptor.
        const std::size_t words = std::min<std::size_t>(properties->descriptorSize(), width) / 8;
        for (std::size_t i = 0; i < queryRows.size(); ++i) {
            float best = std::numeric_limits<float>::infinity();
            int bestIndex = -1;
            for (std::size_t j = 0; j < trainRows.size(); ++j) {
                const float d = properties->distance(queryRows[i], trainRows[j], words);
                // The strict comparison leaves ties with the first train row. A NaN distance never
                // compares as smaller, so a query row with nothing else gets no match.
                if (d < best) {
                    best = d;
                    bestIndex = static_cast<int>(j);
                }
            }
            if (bestIndex < 0) continue;
            matches.emplace_back(queryKeyPoints[i], trainKeyPoints[static_cast<std::size_t>(bestIndex)], -1, best);
        }
    }

    // Gives each map point of the keyframe its best candidate within the limit, as queryIdx and
    // trainIdx. Results are appended, while match() clears its output first. One candidate may be
    // matched to several points of the keyframe.
    void matchMapPoints(const MapPointDescriptorSource &map, int keyframeId, const std::vector<int> &candidates,
        std::vector<cv::DMatch> &matches, float relative) override {
        if (candidates.empty()) return;
        const std::size_t width = static_cast<std::size_t>(map.descriptorLength());
        const std::size_t words = std::min<std::size_t>(properties->descriptorSize(), width) / 8;
        // With a width below 8 bytes there is no whole word to compare, and each distance would
        // come out as zero.
        if (words == 0) return;
        const float maxDistance = properties->distanceThreshold(width, relative);
        // Every candidate row once, with the candidate it belongs to.
        trainRows.clear();
        trainKeyPoints.clear();
        for (int candidate : candidates) {
            map.descriptorRows(candidate, pointRows);
            trainRows.insert(trainRows.end(), pointRows.begin(), pointRows.end());
            // Repeats the candidate id once per row, so trainKeyPoints[j] names the owner of
            // trainRows[j].
            trainKeyPoints.insert(trainKeyPoints.end(), pointRows.size(), candidate);
        }
        if (trainRows.empty()) return;
        // Binary rows packed into whole words once: the search compares
        // every row of the keyframe with every candidate row.
        if (binary && words <= 4) {
            trainWords.resize(trainRows.size() * words);
            for (std::size_t j = 0; j < trainRows.size(); ++j) {
                std::memcpy(&trainWords[j * words], trainRows[j], 8 * words);
            }
        }
        for (const std::int32_t own : map.keyFrameMapPoints(keyframeId)) {
            map.descriptorRows(own, queryRows);
            if (queryRows.empty()) continue;
            float best = std::numeric_limits<float>::infinity();
            // An index one past the end stands for "nothing found" and is tested for after the
            // search.
            std::size_t bestIndex = trainRows.size();
            const bool packed = binary && words <= 4;
            // best and bestIndex carry over from one row to the next, so the point as a whole ends
            // up with one match, from whichever of its rows came closest.
            for (const std::uint8_t *row : queryRows) {
                if (packed) std::memcpy(queryWords, row, 8 * words);
                for (std::size_t j = 0; j < trainRows.size(); ++j) {
                    // A map point of the keyframe can be among the candidates as well. Without
                    // this test it would match itself at distance zero.
                    if (trainKeyPoints[j] == own) continue;
                    const float d = packed ? static_cast<float>(packedHamming(&trainWords[j * words], words))
                                           : properties->distance(row, trainRows[j], words);
                    // Ties go to the first candidate row, whichever own row found it.
                    if (d < best || (d == best && j < bestIndex)) {
                        best = d;
                        bestIndex = j;
                    }
                }
            }
            const int bestCandidate = bestIndex < trainRows.size() ? trainKeyPoints[bestIndex] : -1;
            if (bestCandidate >= 0 && best <= maxDistance) matches.emplace_back(own, bestCandidate, -1, best);
        }
    }

    cv::Mat prepareMatrix(cv::Mat matrix) override { return matrix; }

private:
    // Bits set, counted in parallel within the word: without a target
    // instruction set the builtin becomes a library call per word.
    static std::uint32_t bitCount(std::uint64_t x) {
        // Sums bits in pairs, then in groups of 4, then in bytes. For 0xFF the steps give 0xAA (2
        // per pair), 0x44 (4 per group) and 0x08.
        x = x - ((x >> 1) & 0x5555555555555555ull);
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
        // The multiplication adds all eight byte counts into the top byte, and the shift brings it
        // down. The sum is at most 64, so it cannot overflow that byte.
        return static_cast<std::uint32_t>((x * 0x0101010101010101ull) >> 56);
    }

    // The other operand is the member queryWords, so the query row has to be packed into it before
    // this is called.
    std::uint32_t packedHamming(const std::uint64_t *train, std::size_t words) const {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < words; ++i) sum += bitCount(train[i] ^ queryWords[i]);
        return sum;
    }

    // Lists all descriptors of a set in one row vector, with the key point index of each at the
    // same position. A key point with several descriptors fills several rows, and one with none
    // fills no row.
    static void flatten(
        const DescriptorSet &set, std::vector<const std::uint8_t *> &rows, std::vector<int> &keyPointIndices) {
        rows.clear();
        keyPointIndices.clear();
        for (std::size_t k = 0; k < set.size(); ++k) {
            for (const DescriptorView &d : set.view(k)) {
                rows.push_back(d.data);
                keyPointIndices.push_back(static_cast<int>(k));
            }
        }
    }

    const DescriptorProperties *properties;
    std::vector<const std::uint8_t *> trainRows;
    std::vector<const std::uint8_t *> queryRows;
    std::vector<int> trainKeyPoints;
    std::vector<int> queryKeyPoints;
    std::vector<const std::uint8_t *> pointRows;
    const bool binary;
    std::vector<std::uint64_t> trainWords;
    std::uint64_t queryWords[4] = {0, 0, 0, 0};
};

class DescriptorsImpl : public Descriptors {
public:
    explicit DescriptorsImpl(const odometry::ParametersSlam &parameters)
        : propertiesOrb(parameters), utilities(propertiesOrb) {}
    std::unique_ptr<Detector> createDetector(int width, int height, int featureCount, float,
        const odometry::Parameters &parameters) override {
        return createOrbDetector(width, height, featureCount, parameters);
    }
    DescriptorUtils &utils() override { return utilities; }
    const DescriptorProperties &properties() const override { return propertiesOrb; }

private:
    // Must stay declared before utilities. Members are built in this order, and the constructor of
    // utilities runs a dynamic_cast on the properties, which needs a finished object.
    DescriptorsPropertiesORB propertiesOrb;
    DescriptorUtilsImpl utilities;
};

// Wraps an OpenCV feature detector and copies its output into a DescriptorSet. The orientation
// flag decides whether the octave and angle go along with each descriptor, which is done for ORB
// but not for SIFT.
class OpenCVDetector : public Descriptors::Detector {
public:
    OpenCVDetector(int featureCount, float minResponse, const odometry::Parameters &parameters)
        : minResponse(minResponse) {
        const odometry::ParametersSlam &slam = parameters.slam;
        if (slam.slamDescriptorType == DESCRIPTOR_OPENCV_ORB) {
            detector = cv::ORB::create(featureCount, slam.orbScaleFactor, static_cast<int>(slam.orbPyramidLevels), 31,
                0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
            orientation = true;
        } else if (slam.slamDescriptorType == DESCRIPTOR_SIFT) {
            detector = cv::SIFT::create(featureCount, 4, 0.0066667, 10.0, 1.6);
            orientation = false;
        } else {
            KELVARO_FAIL(56);
        }
    }

    void detect(const cv::Mat &image, DescriptorSet &out, const cv::Mat *mask) override {
        out.clear();
        detector->detectAndCompute(image, mask ? *mask : emptyMask, keyPoints, descriptors, false);
        if (keyPoints.empty() || descriptors.empty()) return;
        // OpenCV counts columns in elements, so the element size has to come in: 128 float columns
        // for SIFT make 512 bytes, 32 byte columns for ORB make 32. Both agree with
        // descriptorSize() of their properties.
        const std::size_t rowBytes = static_cast<std::size_t>(descriptors.cols) *
            (descriptors.type() == CV_32FC1 ? 4u : 1u);
        for (std::size_t i = 0; i < keyPoints.size() && static_cast<int>(i) < descriptors.rows; ++i) {
            const cv::KeyPoint &k = keyPoints[i];
            // A minResponse of zero or less turns the filter off. The negated comparison also
            // drops a NaN response.
            if (minResponse > 0 && !(k.response >= minResponse)) continue;
            DescriptorKeyPoint keyPoint;
            keyPoint.x = k.pt.x;
            keyPoint.y = k.pt.y;
            keyPoint.response = k.response;
            keyPoint.size = k.size;
            keyPoint.angle = k.angle;
            // addDescriptor() below is not told which key point it belongs to, so it must directly
            // follow the addKeyPoint() of its own.
            out.addKeyPoint(keyPoint);
            const std::uint8_t *row = descriptors.ptr<std::uint8_t>(static_cast<int>(i));
            if (orientation) {
                out.addDescriptor(row, rowBytes, k.octave, k.angle);
            } else {
                out.addDescriptor(row, rowBytes);
            }
        }
    }

    cv::Mat pyramidImage() override { KELVARO_FAIL(107); }

private:
    cv::Ptr<cv::Feature2D> detector;
    float minResponse;
    bool orientation = false;
    cv::Mat descriptors;
    const cv::Mat emptyMask;
    std::vector<cv::KeyPoint> keyPoints;
};

class DescriptorsOpenCV : public Descriptors {
public:
    explicit DescriptorsOpenCV(const odometry::ParametersSlam &parameters)
        : propertiesOwned(createDescriptorProperties(parameters)),
          utilities(createDescriptorUtils(*propertiesOwned, parameters)) {}
    // The utilities point at the properties and are therefore released first.
    ~DescriptorsOpenCV() override {
        utilities.reset();
        propertiesOwned.reset();
    }
    std::unique_ptr<Detector> createDetector(int, int, int featureCount, float minResponse,
        const odometry::Parameters &parameters) override {
        return std::make_unique<OpenCVDetector>(featureCount, minResponse, parameters);
    }
    DescriptorUtils &utils() override { return *utilities; }
    const DescriptorProperties &properties() const override { return *propertiesOwned; }

private:
    // Declared before utilities because members are initialized in this order, and creating the
    // utilities dereferences this pointer.
    std::unique_ptr<DescriptorProperties> propertiesOwned;
    std::unique_ptr<DescriptorUtils> utilities;
};

} // namespace

// DESCRIPTOR_ORB uses the project's own ORB detector, while the other ORB type and SIFT go through
// OpenCV. All remaining types end in an error, so a caller does not get a null result.
std::unique_ptr<Descriptors> createDescriptors(const odometry::Parameters &parameters) {
    const int type = parameters.slam.slamDescriptorType;
    if (type == DESCRIPTOR_ORB) return std::make_unique<DescriptorsImpl>(parameters.slam);
    if (type == DESCRIPTOR_OPENCV_ORB || type == DESCRIPTOR_SIFT) return createDescriptorsOpenCV(parameters.slam);
    if (type >= DESCRIPTOR_FLOAT256 && type <= DESCRIPTOR_FLOAT128_D) KELVARO_FAIL(600);
    if (type == DESCRIPTOR_ONNX) util::throwError("ONNX descriptors are not supported in this build.");
    KELVARO_FAIL(584);
}

// Does not test the type for itself. DESCRIPTOR_ORB, for instance, can get through here and then
// fails in createDetector(), where OpenCVDetector accepts only the two OpenCV types.
std::unique_ptr<Descriptors> createDescriptorsOpenCV(const odometry::ParametersSlam &parameters) {
    return std::make_unique<DescriptorsOpenCV>(parameters);
}

// Both ORB types share one properties class, so their distances and limits are the same whichever
// detector made the descriptors. The result keeps a pointer to the parameters.
std::unique_ptr<DescriptorProperties> createDescriptorProperties(const odometry::ParametersSlam &parameters) {
    const int type = parameters.slamDescriptorType;
    if (type == DESCRIPTOR_ORB || type == DESCRIPTOR_OPENCV_ORB) {
        return std::make_unique<DescriptorsPropertiesORB>(parameters);
    }
    if (type >= DESCRIPTOR_SIFT && type <= DESCRIPTOR_ONNX) return std::make_unique<DescriptorsPropertiesFloat32>(parameters);
    KELVARO_FAIL(652);
}

std::unique_ptr<DescriptorUtils> createDescriptorUtils(
    const DescriptorProperties &properties, const odometry::ParametersSlam &parameters) {
    // Mode 1 is refused for every type, with a different code per group of types. Any other mode
    // gets the brute-force matcher.
    if (parameters.descriptorUtilsMode == 1) {
        const int type = parameters.slamDescriptorType;
        if (type == DESCRIPTOR_ORB || type == DESCRIPTOR_OPENCV_ORB) KELVARO_FAIL(621);
        if (type >= DESCRIPTOR_SIFT && type <= DESCRIPTOR_FLOAT128_D) KELVARO_FAIL(609);
        KELVARO_FAIL(630);
    }
    return std::make_unique<DescriptorUtilsImpl>(properties);
}

} // namespace slam
} // namespace kelvaro
