/*
 * Converts viewing directions to image positions and back for three camera models, with the
 * derivatives of the projection by point and by intrinsics. A conversion has two stages: project
 * and unproject link normalised coordinates (x/z, y/z) to model coordinates, toPixel and fromPixel
 * link model coordinates to image pixels. Pinhole and BAL models from Model::create treat the
 * latter two as equal, while models from Model::wrap ask a tracker camera. The free functions near
 * the end chain the stages and pass on a false return. Intrinsics of a created model must be set
 * before its first pixelScale call, which fixes the focal length it uses.
 */
#include "slam/map/camera_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "tracker/camera.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

namespace camera_models {

// Holds the N intrinsics in the order in which the derived model indexes them. The non-const
// parameters() exposes the array itself, so a write through it changes the next projection. With N
// = 0 there is nothing to point at and both overloads return null.
template <int N, CameraModelType kType>
class ModelBase : public Camera::Model {
public:
    CameraModelType type() const override { return kType; }
    int parameterCount() const override { return N; }
    const double *parameters() const override { return N > 0 ? values.data() : nullptr; }
    double *parameters() override { return N > 0 ? values.data() : nullptr; }
    void setParameters(const double *source, int count) override {
        KELVARO_ASSERT(count == N, 28);
        // Reads exactly N values, hence the check of `count` first. For N = 0 the range is empty,
        // so the null that parameters() returns is accepted as a source.
        std::copy(source, source + N, values.begin());
    }

protected:
    // Lets a caller evaluate a projection at trial intrinsics without changing the model; null
    // selects the stored ones.
    const double *intrinsicsOrOwn(const double *intrinsics) const {
        return intrinsics != nullptr ? intrinsics : values.data();
    }

    std::array<double, N> values{};
};

// Model coordinates are the normalised coordinates themselves. There is no link to image pixels at
// this level, so those conversions throw until WrappedModel overrides them.
class NormalizedModel : public ModelBase<0, CameraModelType::Normalized> {
public:
    bool toPixel(const Eigen::Vector2f &, Eigen::Vector2f &) const override {
        util::throwError("not implemented");
    }
    bool fromPixel(const Eigen::Vector2f &, Eigen::Vector2f &) const override {
        util::throwError("not implemented");
    }
    bool project(const Eigen::Vector2d &normalized, Eigen::Vector2d &point, const double *, Eigen::Matrix2d *dPoint,
        double *) const override {
        point = normalized;
        if (dPoint != nullptr) dPoint->setIdentity();
        return true;
    }
    bool unproject(const Eigen::Vector2f &point, Eigen::Vector2d &normalized) const override {
        normalized = point.cast<double>();
        return true;
    }
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &) const override { return Eigen::Matrix2f::Identity(); }
};

// Intrinsics (fx, fy, cx, cy) applied to normalised coordinates.
class NormalizedPinholeModel : public ModelBase<4, CameraModelType::Pinhole> {
public:
    // (fx x + cx, fy y + cy); d/dpoint = diag(fx, fy); d/d(fx, fy, cx, cy)
    // has columns (x, 0), (0, y), (1, 0), (0, 1).
    bool project(const Eigen::Vector2d &n, Eigen::Vector2d &point, const double *intrinsics, Eigen::Matrix2d *dPoint,
        double *dIntrinsics) const override {
        const double *k = intrinsicsOrOwn(intrinsics);
        // With (500, 500, 320, 240), the point (0.1, -0.2) maps to (370, 140), and unproject takes
        // that back to (0.1, -0.2).
        point = Eigen::Vector2d(k[0] * n.x() + k[2], k[1] * n.y() + k[3]);
        if (dPoint != nullptr) *dPoint << k[0], 0, 0, k[1];
        if (dIntrinsics != nullptr) {
            // Written column by column, two rows per intrinsic, so the receiver must read a
            // column-major 2x4 matrix.
            const double columns[8] = {n.x(), 0, 0, n.y(), 1, 0, 0, 1};
            std::copy(columns, columns + 8, dIntrinsics);
        }
        return true;
    }
    // K⁻¹ (u, v, 1); fails for a focal length below 1e-6 in magnitude.
    bool unproject(const Eigen::Vector2f &point, Eigen::Vector2d &normalized) const override {
        const double fx = values[0], fy = values[1], cx = values[2], cy = values[3];
        if (std::min(std::abs(fx), std::abs(fy)) < 1e-6) return false;
        normalized = Eigen::Vector2d((point.x() - cx) / fx, (point.y() - cy) / fy);
        return true;
    }
};

// Intrinsics (f, k1, k2): f d (x, y) with d = 1 + k1 r² + k2 r⁴.
class NormalizedBALModel : public ModelBase<3, CameraModelType::Bal> {
public:
    bool project(const Eigen::Vector2d &n, Eigen::Vector2d &point, const double *intrinsics, Eigen::Matrix2d *dPoint,
        double *dIntrinsics) const override {
        const double *k = intrinsicsOrOwn(intrinsics);
        const double f = k[0], k1 = k[1], k2 = k[2];
        const double r2 = n.squaredNorm();
        const double d = 1 + k1 * r2 + k2 * r2 * r2;
        // There is no principal point, so the result is relative to the optical axis. With f =
        // 500, k1 = 0.1, k2 = 0 and n = (0.5, 0), r² is 0.25, d is 1.025 and the point is (256.25,
        // 0).
        point = f * d * n;
        if (dPoint != nullptr) {
            // ∂d/∂x = (2 k1 + 4 k2 r²) x, likewise for y.
            const double g = 2 * k1 + 4 * k2 * r2;
            // In the example above g = 0.2 and ddx = 0.1, so the first entry is 500 * (1.025 + 0.5
            // * 0.1) = 537.5.
            const double ddx = g * n.x(), ddy = g * n.y();
            *dPoint << f * (d + n.x() * ddx), f * n.x() * ddy, f * n.y() * ddx, f * (d + n.y() * ddy);
        }
        if (dIntrinsics != nullptr) {
            const double columns[6] = {d * n.x(), d * n.y(), f * r2 * n.x(), f * r2 * n.y(), f * r2 * r2 * n.x(),
                f * r2 * r2 * n.y()};
            std::copy(columns, columns + 6, dIntrinsics);
        }
        return true;
    }

    // Newton's method on r (1 + k1 r² + k2 r⁴) = ρ from r = ρ, at most 20
    // updates, stopping once the residual before an update is below 1e-4.
    bool unproject(const Eigen::Vector2f &point, Eigen::Vector2d &normalized) const override {
        const double f = values[0], k1 = values[1], k2 = values[2];
        if (std::abs(f) < 1e-6) return false;
        const Eigen::Vector2d p = point.cast<double>() / f;
        // The radius and direction scaled by the larger component, so that
        // squaring cannot overflow.
        const double scale = std::max(std::abs(p.x()), std::abs(p.y()));
        // The centre has no direction, and dividing by a zero scale below would give NaN.
        if (scale == 0) {
            normalized.setZero();
            return true;
        }
        const Eigen::Vector2d scaled = p / scale;
        const double rho = scale * scaled.norm();
        const Eigen::Vector2d direction = scaled / scaled.norm();
        // Distortion changes only the radius, so a one-dimensional search along `direction` is
        // enough. For (256.25, 0) with f = 500, k1 = 0.1 and k2 = 0, ρ is 0.5125; the first update
        // gives about 0.50002, the second about 0.5, and there the residual test passes.
        double r = rho;
        constexpr int kMaxUpdates = 20;
        for (int update = 0; update < kMaxUpdates; ++update) {
            const double r2 = r * r;
            const double derivative = 1 + 3 * k1 * r2 + 5 * k2 * r2 * r2;
            // A vanishing slope means the distorted radius has stopped growing with r, and the
            // Newton step would become huge.
            if (std::abs(derivative) < 1e-6) return false;
            const double g = r * (1 + k1 * r2 + k2 * r2 * r2) - rho;
            r -= g / derivative;
            // Tests the residual from before the update, so the radius returned is already one
            // step better than the one tested.
            if (std::abs(g) < 1e-4) {
                // A negative radius would mirror the point through the
                // optical axis: there is no inverse on this side.
                if (r < 0) return false;
                normalized = r * direction;
                return true;
            }
        }
        return false;
    }
};

// The first intrinsic at the first pixelScale call, so that later changes of
// the intrinsics (by bundle adjustment) do not change residual weights.
template <typename M>
class StoreInitialFocalLengthHack : public M {
protected:
    // Mutable because the const pixelScale fills them at its first call. If the focal length is
    // 500 then and 510 later, the scale stays at 500. Setting parameters does not reset the flag,
    // but a model rebuilt by Camera::copyTo starts unset and takes the value current at its own
    // first call.
    mutable bool focalLengthStored = false;
    mutable float initialFocalLength = -1.0f;
};

// A plain model in image pixels: its conversions to and from pixels are the
// identity.
template <typename M>
class PixelCoordinateModel : public StoreInitialFocalLengthHack<M> {
public:
    bool toPixel(const Eigen::Vector2f &point, Eigen::Vector2f &pixel) const override {
        pixel = point;
        return true;
    }
    bool fromPixel(const Eigen::Vector2f &pixel, Eigen::Vector2f &point) const override {
        point = pixel;
        return true;
    }
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &) const override {
        if (!this->focalLengthStored) {
            // The first intrinsic is fx for the pinhole model and f for BAL; fy has no influence,
            // so the scale is equal on both axes.
            this->initialFocalLength = static_cast<float>(this->values[0]);
            this->focalLengthStored = true;
        }
        return pixelScaleForFocalLength(this->initialFocalLength);
    }
    Eigen::Matrix2f pixelScaleForFocalLength(float focalLength) const {
        return focalLength * Eigen::Matrix2f::Identity();
    }
};

class PinholeModel final : public PixelCoordinateModel<NormalizedPinholeModel> {};
class BALModel final : public PixelCoordinateModel<NormalizedBALModel> {};

// A live camera: model coordinates are normalised image coordinates of the
// tracker camera, which converts to and from image pixels; the model's own
// intrinsics apply only to projection.
template <typename M>
class WrappedModel final : public M {
public:
    explicit WrappedModel(std::shared_ptr<const tracker::Camera> camera) : camera(std::move(camera)) {}

    bool toPixel(const Eigen::Vector2f &point, Eigen::Vector2f &pixel) const override {
        // A model point (x, y) stands for the ray (x, y, 1). If the tracker camera cannot image
        // that ray, `pixel` keeps its old value.
        const Eigen::Vector3d ray = Eigen::Vector3d(point.x(), point.y(), 1.0).normalized();
        Eigen::Vector2d result;
        if (!camera->rayToPixel(ray, result)) return false;
        pixel = result.cast<float>();
        return true;
    }
    bool fromPixel(const Eigen::Vector2f &pixel, Eigen::Vector2f &point) const override {
        Eigen::Vector2d normalized;
        if (!tracker::Camera::normalizePixel(*camera, pixel.cast<double>(), normalized)) return false;
        point = normalized.cast<float>();
        return true;
    }
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &) const override { return Eigen::Matrix2f::Identity(); }

private:
    // Shared ownership keeps the tracker camera alive for as long as a model converts through it.
    std::shared_ptr<const tracker::Camera> camera;
};

} // namespace camera_models

Camera::Camera() = default;
Camera::~Camera() = default;
Camera::Camera(Camera &&) noexcept = default;
Camera &Camera::operator=(Camera &&) noexcept = default;

// Rebuilds the model from its type and intrinsics, so the two cameras share no model.
// Model::create makes the plain variant: the copy of a wrapped model keeps its projection but not
// its tracker camera, and a pinhole or BAL copy then treats model coordinates as pixels.
void Camera::copyTo(const Camera &source, Camera &target) {
    target.id = source.id;
    target.pose = source.pose;
    if (source.model == nullptr) {
        target.model.reset();
        return;
    }
    target.model = Model::create(static_cast<int>(source.model->type()), source.model->parameters(),
        source.model->parameterCount());
}

Camera::Model::~Model() = default;

std::unique_ptr<Camera::Model> Camera::Model::create(int type, const double *parameters, int count) {
    std::unique_ptr<Model> model;
    switch (type) {
    case static_cast<int>(CameraModelType::Normalized): model = std::make_unique<camera_models::NormalizedModel>(); break;
    case static_cast<int>(CameraModelType::Pinhole): model = std::make_unique<camera_models::PinholeModel>(); break;
    case static_cast<int>(CameraModelType::Bal): model = std::make_unique<camera_models::BALModel>(); break;
    default: util::throwError("not implemented");
    }
    model->setParameters(parameters, count);
    return model;
}

std::unique_ptr<Camera::Model> Camera::Model::wrap(int kind, std::shared_ptr<const tracker::Camera> camera) {
    using namespace camera_models;
    // `camera` is copied into the model rather than moved, because the check at the end still
    // reads it.
    std::unique_ptr<Model> model;
    switch (kind) {
    case static_cast<int>(CameraModelType::Normalized):
        model = std::make_unique<WrappedModel<NormalizedModel>>(camera);
        break;
    case static_cast<int>(CameraModelType::Pinhole): {
        model = std::make_unique<WrappedModel<NormalizedPinholeModel>>(camera);
        // The intrinsics start as zeros, which would project each point to (0, 0) and make
        // unproject fail. Unit focal lengths and a zero centre make projection the identity, so
        // model coordinates equal normalised ones.
        const double identity[4] = {1, 1, 0, 0};
        model->setParameters(identity, 4);
        break;
    }
    case static_cast<int>(CameraModelType::Bal): {
        model = std::make_unique<WrappedModel<NormalizedBALModel>>(camera);
        const double identity[3] = {1, 0, 0};
        model->setParameters(identity, 3);
        break;
    }
    default: util::throwError("not supported");
    }
    // A wrapped model without its camera could not convert pixels.
    KELVARO_ASSERT(camera != nullptr, 151031);
    return model;
}

// `point` is in model coordinates, not image pixels; imagePixelToBearing does the conversion
// first. On failure `bearing` is left as it was.
bool Camera::Model::pixelToBearing(const Model &model, const Eigen::Vector2f &point, Eigen::Vector3d &bearing) {
    Eigen::Vector2d normalized;
    if (!model.unproject(point, normalized)) return false;
    bearing = Eigen::Vector3d(normalized.x(), normalized.y(), 1.0).normalized();
    return true;
}

bool imagePixelToBearing(
    const Camera::Model &model, const Eigen::Vector2f &pixel, Eigen::Vector3d &bearing, Eigen::Vector2f *point) {
    Eigen::Vector2f modelPoint;
    if (!model.fromPixel(pixel, modelPoint)) return false;
    // Written before the unprojection, so the caller gets the model point even when the function
    // then returns false.
    if (point != nullptr) *point = modelPoint;
    return Camera::Model::pixelToBearing(model, modelPoint, bearing);
}

// Takes a direction of any length or a point in the camera frame: (1, 2, 4) is projected as (0.25,
// 0.5). The depth test rejects what lies behind the camera and keeps the division away from zero.
bool projectBearing(const Camera::Model &model, const Eigen::Vector3d &direction, Eigen::Vector2f &point) {
    if (direction.z() < 1e-6) return false;
    Eigen::Vector2d projected;
    if (!model.project(direction.head<2>() / direction.z(), projected, nullptr, nullptr, nullptr)) return false;
    point = projected.cast<float>();
    return true;
}

bool bearingToImagePixel(const Camera::Model &model, const Eigen::Vector3d &direction, Eigen::Vector2f &pixel) {
    Eigen::Vector2f point;
    if (!projectBearing(model, direction, point)) return false;
    return model.toPixel(point, pixel);
}

RollingShutterParameters rollingShutterParameters(const Camera::Model &model, int width, int height) {
    RollingShutterParameters out;
    Eigen::Vector2f top;
    if (!model.fromPixel(Eigen::Vector2f(static_cast<float>(width / 2), 0.0f), top)) return out;
    Eigen::Vector2d axis;
    if (!model.project(Eigen::Vector2d::Zero(), axis, nullptr, nullptr, nullptr)) return out;
    // Image rows per model unit, from the model distance between the top row and the optical axis,
    // which is taken to span half the height. For 480 rows, a pinhole model in pixels with cy =
    // 240 gives 240 / 240 = 1; a wrapped model whose top row lies at -0.5 gives 240 / 0.5 = 480.
    const double rowScale = height * 0.5 / (axis.y() - top.y());
    // A top row on the optical axis gives no usable scale: no correction
    // rather than an infinite readout time.
    if (!std::isfinite(rowScale)) return out;
    out.row = static_cast<float>(axis.y());
    out.rowScale = static_cast<float>(rowScale);
    return out;
}

// The hook keeps a reference, so the model must outlive it. Called with null intrinsics, it uses
// those the model holds at that moment.
ProjectionHook projectionHook(const Camera::Model &model) {
    return [&model](const Eigen::Vector2d &normalized, Eigen::Vector2d &projected, const double *intrinsics,
               Eigen::Matrix2d *dPoint, double *dIntrinsics) {
        return model.project(normalized, projected, intrinsics, dPoint, dIntrinsics);
    };
}

} // namespace slam
} // namespace kelvaro
