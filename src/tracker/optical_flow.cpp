/*
 * Runs sparse optical flow between two prebuilt pyramids and sorts each result into tracked, lost
 * or outside the image. A pass first lets the predictor fill the target points when prediction is
 * on, records those guesses for display if asked, and then calls the flow, which overwrites them
 * in place. With the adaptive threshold on, the share of points tracked in one call feeds the
 * minimum eigenvalue read by later ones, so results on one flow object depend on the order of
 * calls.
 */
#include "tracker/optical_flow.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "tracker/dynamic_threshold.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image_pyramid.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

OpticalFlow::~OpticalFlow() = default;

namespace {

// Views a point list as the n x 1 two-channel float matrix OpenCV reads and
// writes in place (Feature::Point is two packed floats).
cv::Mat pointMatrix(const std::vector<Feature::Point> &points) {
    static_assert(sizeof(Feature::Point) == 2 * sizeof(float), "pixel must be two packed floats");
    // The view borrows the vector's storage, so the vector must not be resized while the matrix is
    // in use.
    return cv::Mat(static_cast<int>(points.size()), 1, CV_32FC2,
        const_cast<Feature::Point *>(points.data()));
}

class OpenCvOpticalFlow : public OpticalFlow {
public:
    explicit OpenCvOpticalFlow(const odometry::ParametersTracker &parameters)
        : parameters(&parameters), privateParameters(parameters) {
        if (parameters.adaptiveOpticalFlowMinEigenvalue) {
            dynamicThreshold = DynamicThreshold::buildForOpticalFlow(parameters);
        }
    }

    void track(const ImagePyramid &from, const ImagePyramid &to,
        const std::vector<Feature::Point> &fromPoints, std::vector<Feature::Point> &toPoints,
        std::vector<int> &status, bool useInitialGuess, int iterationOverride) override {
        const odometry::ParametersTracker *settings = parameters;
        // The override goes into the private copy because the shared block is read-only here. The
        // value left behind does not leak into later calls: the copy is used only after being
        // overwritten again.
        if (iterationOverride >= 1) {
            privateParameters.opticalFlowMaxIterations = iterationOverride;
            settings = &privateParameters;
        }
        const double minEigenvalue = dynamicThreshold
            ? static_cast<double>(dynamicThreshold->value())
            : parameters->opticalFlowMinEigenvalue;

        const std::vector<cv::Mat> &toLevels = to.levels();
        if (toLevels.empty()) throw std::out_of_range("invalid vector subscript");
        const int width = toLevels[0].cols;
        const int height = toLevels[0].rows;

        const std::size_t n = fromPoints.size();
        errors.clear();
        status.assign(n, static_cast<int>(TrackStatus::FLOW));
        found.assign(n, 0);
        // Returning here also skips the threshold update, whose ratio would be 0 / 0.
        if (n == 0) {
            toPoints.clear();
            return;
        }
        if (useInitialGuess) {
            // The guesses are read in place; a list of another length would
            // make the flow read or write past it.
            KELVARO_ASSERT(toPoints.size() == n, 121);
        } else {
            toPoints.resize(n);
        }
        cv::Mat next = pointMatrix(toPoints);
        const int window = settings->opticalFlowWindow;
        cv::calcOpticalFlowPyrLK(from.levels(), toLevels, pointMatrix(fromPoints), next, found, errors,
            cv::Size(window, window), settings->opticalFlowPyramidLevels,
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                settings->opticalFlowMaxIterations, settings->opticalFlowEpsilon),
            useInitialGuess ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, minEigenvalue);
        // The flow writes the points in place; a reallocation would lose them.
        KELVARO_ASSERT(next.data == reinterpret_cast<unsigned char *>(toPoints.data()), 122);

        std::size_t tracked = 0;
        for (std::size_t i = 0; i < n; ++i) {
            int s = found[i] ? static_cast<int>(TrackStatus::TRACKED) : static_cast<int>(TrackStatus::FLOW);
            const Feature::Point &p = toPoints[i];
            // Non-finite results count as outside the image.
            if (!(p.x >= 0 && p.x < width && p.y >= 0 && p.y < height)) {
                // Applies to lost points too, so FLOW_RANGE wins over FLOW. With a width of 640, x
                // = 639.5 is kept and x = 640 is out.
                s = static_cast<int>(TrackStatus::FLOW_RANGE);
            }
            status[i] = s;
            if (s == static_cast<int>(TrackStatus::TRACKED)) ++tracked;
        }
        // Fed after the flow, so this call's ratio cannot change its own threshold: 150 of 200
        // points tracked passes on 0.75.
        if (dynamicThreshold) {
            dynamicThreshold->update(static_cast<float>(tracked) / static_cast<float>(n));
        }
    }

private:
    std::vector<float> errors;
    std::vector<unsigned char> found;
    std::unique_ptr<DynamicThreshold> dynamicThreshold;
    const odometry::ParametersTracker *parameters;
    odometry::ParametersTracker privateParameters;
};

} // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::build(const odometry::ParametersTracker &parameters) {
    return std::make_unique<OpenCvOpticalFlow>(parameters);
}

void OpticalFlowPass::run() {
    const bool predict = parameters->useOpticalFlowPrediction;
    if (predict) {
        // A missing predictor raises the exception that calling an empty std::function would.
        if (!predictor) throw std::bad_function_call();
        KELVARO_ASSERT(sourceFrame && targetFrame, 97);
        (*predictor)(sourcePoints, trackIds, *sourceFrame, *targetFrame, predictorTemporal, predictorSecond,
            targetPoints);
        if (visualization) {
            const int mode = parameters->displayOpticalFlow;
            // Display mode 1 records temporal predictions under the source frame's camera, mode 2
            // stereo predictions under the target frame's; other combinations record nothing.
            const FrameImpl *recorded = nullptr;
            if (mode == 1 && recordingKind == 1) recorded = sourceFrame;
            if (mode == 2 && recordingKind == 2) recorded = targetFrame;
            if (recorded) {
                auto &predictions = visualization->flowPredictions.at(
                    static_cast<std::size_t>(recorded->getCameraIndex()));
                // Copied before the flow runs, since it overwrites `targetPoints`. `at` throws if
                // the predictor returned fewer points than there are tracks.
                for (std::size_t i = 0; i < trackIds.size(); ++i) {
                    predictions[trackIds[i]] = targetPoints.at(i);
                }
            }
        }
    }
    if (!sourceFrame || !sourceFrame->pyramid) KELVARO_FAIL(95);
    if (!targetFrame || !targetFrame->pyramid) KELVARO_FAIL(96);
    // `predict` doubles as the initial-guess flag, so the targets count as starting positions only
    // when the predictor has just filled them; -1 keeps the configured iteration count.
    opticalFlow.track(*sourceFrame->pyramid, *targetFrame->pyramid, sourcePoints, targetPoints, status,
        predict, -1);
}

} // namespace tracker
} // namespace kelvaro
