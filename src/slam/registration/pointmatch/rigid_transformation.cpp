// Applying, checking and correcting rigid transforms of clouds.

#include "slam/registration/pointmatch/rigid_transformation.hpp"

#include <cmath>

#include <Eigen/LU>
#include <Eigen/SVD>

namespace kelvaro {
namespace pointmatch {

namespace {
// Moves point clouds by a 4x4 transform after making sure that it is rigid. compute runs
// checkParameters first and throws when it fails; it does not repair the transform, so a caller
// whose rotation has drifted must go through correctParameters beforehand. No state is held
// between calls.
class RigidTransformation : public Transformation {
public:
    explicit RigidTransformation(ParameterReader &) {}

    bool checkParameters(const Transform &transform) const override {
        if (!transform.allFinite()) return false;
        const Eigen::Matrix3f r = transform.topLeftCorner<3, 3>();
        const float epsilon = 1e-4f;
        // isApprox is relative to the norm, √3 for the identity, so the whole difference may reach
        // about 1.7e-4.
        if (!(r * r.transpose()).isApprox(Eigen::Matrix3f::Identity(), epsilon)) return false;
        // A reflection such as diag(1, 1, -1) passes the orthogonality test and is caught by its
        // determinant of -1.
        if (std::abs(r.determinant() - 1) > epsilon) return false;
        return transform.row(3).isApprox(Eigen::RowVector4f(0, 0, 0, 1), epsilon);
    }

    Transform correctParameters(const Transform &transform) const override {
        if (!transform.allFinite()) throw TransformationError("RigidTransformation: the transform is not finite");
        // Nearest rotation in the Frobenius sense: U diag(1, 1, det(U Vᵀ)) Vᵀ.
        Eigen::JacobiSVD<Eigen::Matrix3f> svd(transform.topLeftCorner<3, 3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3f fix = Eigen::Matrix3f::Identity();
        // Singular values come in decreasing order, so the flip falls on the weakest axis and
        // changes the matrix least.
        fix(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1.0f : 1.0f;
        Transform corrected = transform;
        // Leaving out the singular values removes scale: 1.01 times a rotation becomes that
        // rotation. The translation is kept.
        corrected.topLeftCorner<3, 3>() = svd.matrixU() * fix * svd.matrixV().transpose();
        corrected.row(3) << 0, 0, 0, 1;
        return corrected;
    }

    DataPoints compute(const DataPoints &cloud, const Transform &transform) const override {
        if (!checkParameters(transform)) {
            throw TransformationError("RigidTransformation: Error, rotation matrix is not orthogonal.");
        }
        DataPoints moved = cloud;
        const Eigen::Matrix3f r = transform.topLeftCorner<3, 3>();
        if (moved.size() > 0) {
            moved.features.topRows(3) = (r * cloud.positions()).colwise() + transform.topRightCorner<3, 1>();
            // Directions turn with the cloud but must not be shifted, so the translation is left
            // out.
            for (const char *name : {"normals", "observationDirections"}) {
                if (moved.hasDescriptor(name)) moved.descriptor(name) = r * cloud.descriptor(name);
            }
        }
        return moved;
    }
};
} // namespace

std::shared_ptr<Transformation> makeRigidTransformation(ParameterReader &parameters) {
    return std::make_shared<RigidTransformation>(parameters);
}

} // namespace pointmatch
} // namespace kelvaro
