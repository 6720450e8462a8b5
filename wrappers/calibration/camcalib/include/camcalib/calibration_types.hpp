#ifndef CAMCALIB_CALIBRATION_TYPES_HPP
#define CAMCALIB_CALIBRATION_TYPES_HPP

// The shared vocabulary of the calibration code, in one place. Both the
// camera phase and the camera-IMU phase use these names and nothing else:
//
// Cameras
//   GenericCamera              tagged union `model` (0 eucm, 1 ds, 2 kb4, 3 kb18,
//                              4 ucm, 5 pinhole, 6 pinhole-radtan8) and
//                              `opt_param_count` (leading free parameters, -1 all).
//   GenericCamera::getName / paramCount / intrinsicsVector / addIncrement /
//   setPinholeIntrinsics / createFromName / projectPoints /
//   projectPointsWithAngles / unproject   operations on a camera record.
//   parseCameraType, parseCameraTypes      camera-type names of the options.
//   KannalaBrandtCamera18::distort         the kb18 distortion (plain or dual numbers).
//   KannalaBrandtCamera4::angleFromRadius  the kb4 angle solver.
//   PinholeRadtan8Camera::distort / computeRpmax / getRpmax / setRpmax.
//
// Records
//   Calibration<double>        T_i_c, T_i_o, intrinsics, resolution, vignette,
//                              cam_time_offset_ns, calib_accel_bias,
//                              calib_gyro_bias, imu_update_rate and noise figures.
//   MocapCalibration<double>   motion-capture alignment.
//   CornerFrameData            corners of one image of one camera
//                              (timestamp_ns, cam_id, corners, corner_ids).
//   LinearizeBase<double>::CalibCommonData   what a linearisation reads
//                              (extrinsics_offsets holds the camera-transform offsets).
//   LinearizeBase<double>::PoseCalibH<N>     per-image block: H_p, b_p, H_ip, H_ii, b_i.
//
// Numerics
//   LinearizeBase<double>::linearize_point  one corner.
//   LinearizePosesOpt::linearizeImage, ComputeErrorPosesOpt::evaluateImage
//                              one image of the camera phase.
//   SparseHashAccumulator<double>           addH, addB, toTriplets, diagonal, solve.
//   SO3d, SE3d, hat, incrementRight, incrementLeft, {right,left}JacobianSO3[Inv].
//   failAssertion, CAMCALIB_ASSERT, throwCalibrationError   failure reports.
//   decoupledLogSE3, decoupledRightJacobianInvSE3   motion-capture residual.
//
// Camera-IMU phase
//   RdSpline, So3Spline, Se3Spline          trajectory splines (evaluate,
//                              velocityBody, pose, accelResidual,
//                              gyroscopeResidual, rotationResidual,
//                              poseTimeDerivative).
//   AccelData, GyroData, PoseData, MocapPoseData   samples.
//   ComputeErrorSplineOpt, LinearizeSplineOpt      residual terms
//                              (accumulate_corners/accel/gyro/poses/mocap).
//   SplineOptimization         addCornerMeasurement, addPoseSample, init,
//                              applyIncrement, optimize.
//   CamImuOptArgs, computeCamImuCorrection, estimateImuRate,
//   gravityFromAccel, prepareSplineOptimization   the phase's set-up.

#include "camcalib/calibration/calibration.hpp"
#include "camcalib/calibration/cam_imu_calib_state.hpp"
#include "camcalib/camera/camera_types.hpp"
#include "camcalib/camera/generic_camera.hpp"
#include "camcalib/optimization/accumulator.hpp"
#include "camcalib/optimization/corner_frame_data.hpp"
#include "camcalib/optimization/linearize.hpp"
#include "camcalib/optimization/poses_linearize.hpp"
#include "camcalib/optimization/spline_linearize.hpp"
#include "camcalib/optimization/spline_optimize.hpp"
#include "camcalib/spline/se3_spline.hpp"
#include "camcalib/utils/assert.hpp"
#include "camcalib/utils/lie_group.hpp"

#endif
