/*
 * Holds the command-line option descriptions as plain data, with no logic of its own. Each row
 * fills an OptionHelpRow by position: for "logLevel" the short name is "v", the default text is
 * "1" and the rest is help. The defaults are strings even where they look like numbers or
 * booleans, so changing one here alters text and does not by itself set a value. This include also
 * matters for linkage: a const object at namespace scope is internal by default, and the extern
 * declaration in the header is what makes the table visible to other source files.
 */
#include "util/option_help_table.hpp"

namespace kelvaro {
namespace util {

// All four fields are strings, so swapped or missing fields still compile. Adjacent literals are
// joined: the pieces of a long help text need their own space at the break, and a comma lost
// between two fields would merge them and leave the last field empty. An option without a short
// name or help keeps "" in that place so that later fields stay in position. Nothing here checks
// that names are unique, so look through both name columns before adding a row. The vector is
// filled at run time, so static initialisers in other source files must not rely on it being
// ready.
const std::vector<OptionHelpRow> optionHelpTable = {
    {"inputPath", "i", "", "input video path"},
    {"outputPath", "o", "", "VIO output JSONL path. See also `-outputJsonExtras`."},
    {"outputType", "", "", "extra output for `-outputPath` CSV format. Options: '', 'tail'"},
    {"recordingOnly", "", "false", "Used with -recordingPath, do not run the VIO"},
    {"recordingPath", "r", "", "recording JSONL path"},
    {"parametersPath", "", "", "override parameters.txt"},
    {"calibrationPath", "", "", "override calibration.json"},
    {"replaySpeed", "", "-1",
        "Replay speed for replay and the viewer. 1 is real-time, -1 at the speed of data processing."},
    {"openvx", "", "false", "Use OpenVX tracker frontend"},
    {"openCvFrontend", "", "false", "Use OpenCV tracker frontend"},
    {"keyframeBitmapFilter", "", "1",
        "Only send bitmaps to SDK at given interval, used as keyframes by SLAM & VPS"},
    {"logLevel", "v", "1", "log level (-2,-1,...,9)"},
    {"stepMode", "step", "false", "start video playback paused"},
    {"targetFrameWidthUpsample", "width", "{-1}",
        "algorithm image widths (longer side), allowing upsampling. overrides -targetFrameWidth"},
    {"maxFrames", "frames", "-1", "process only this many frames"},
    {"runUntilSeconds", "", "-1",
        "process until this many seconds since the start of input (like skipUntilSeconds)"},
    {"depthScaleCorrection", "", "1.0",
        "manipulate depth images by multiplying the depth values with this number"},
    {"displayOpticalFlow", "flow", "NONE", "Enable extra computations for visualizations."},
    {"displayStereoEpipolarCurves", "epipolar", "NONE",
        "Enable extra computations for visualizations."},
    {"displayFeatureDetectionMask", "", "false", "Enable extra computations for visualizations."},
    {"cpuAffinityMain", "", "",
        "Comma-separated list of integers specifying the CPU cores that may be used by the main "
        "binary"},
    {"comment", "", "", "Metadata: a free form text comment describing this run"},
    {"recordingInitSeconds", "", "-1",
        "Skip data for this long and then try to initialize VIO with poses and velocities in the "
        "recording"},
    {"recordingInitUseVelocity", "", "true", "If false, drop velocity from recordingInitSeconds."},
    {"recordingInitUseOrientation", "", "true",
        "If false, drop orientation from recordingInitSeconds."},
    {"poseOffset", "", "",
        "Add constant offset to pose inputs. Colon-Comma-separated format, eg: "
        "`-poseOffset=gnss-pos,1,2,3:gnss-ori,1,0,0,0` would add vector(1,2,3) to gnss position "
        "and identity quaternion to gnss orientation. The supported data types are: "
        "gnss-pos,x,y,z where x,y,z is an ENU offset in meters or percentages to apply offset "
        "relative to first altitude. gnss-ori,x,y,z,w where x,y,z,w is a world->world quaternion. "
        "gnss-heading option (degrees) rotates GPS and velocity about the gravity."},
    {"headingOffset", "", "0", "Apply constant offset to heading inputs (degrees)"},
    {"velocityOffset", "", "",
        "Apply constant offset to external velocity inputs. Either single number: "
        "`-velocityOffset=10` or colon-comma separated format: `-velocityOffset=1,2,3`. Offset is "
        "defined meters/second or percentages to apply offset relative to first velocity input."},
    {"demo", "", "false", "Set viewer options for recording demos."},
    {"hideDetails", "", "false",
        "Set viewer options that reveal less algorithm details (to show for clients)."},
    {"demoCircling", "", "false", ""},
    {"enabledTracks", "", "",
        "List of tracks to enable on startup. For example 'Ground,GNSS' will show the Ground "
        "truth and GNSS tracks. If empty, show all."},
    {"frameSize", "", "0.2", ""},
    {"theme", "", "0", ""},
    {"guiJumpFilterAlpha", "", "0.1", ""},
    {"full3dAlign", "", "false",
        "Use 3d alignment (Wahba algorithm) instead of rotation around gravity axis."},
    {"windowWidth", "", "-1", "Viewer window height in pixels"},
    {"windowHeight", "", "-1", "Viewer window height in pixels"},
    {"viewerAerialMapZoom", "", "17",
        "Static aerial map zoom level, only affects viewer visualizations"},
    {"viewerAerialMapRadius", "", "3000",
        "Static aerial map radius in meters, only affects viewer visualizations"},
    {"viewerAerialMapAltitudeOffset", "", "0",
        "Added to altitude of aerial maps, only affects viewer visualizations"},
    {"antiAliasing", "", "false", "Enables viewer anti-aliasing"},
    {"visualizeLocalMapTracking", "", "false", "Visualize SLAM local map tracking result"},
    {"visualizeOrbTriangulation", "", "false",
        "Show a visualization window with ORB triangulation (stereo or mono)"},
    {"visualizeReRecognition", "", "false",
        "Visualize re-recognition (loop closure search and reprojection)"},
    {"visualizeReprojectionSearch", "", "false",
        "Visualize map point search via projection for new keyframes."},
    {"visualizeOrbPyramid", "", "false", "Visualize ORB image pyramid on keyframe."},
    {"visualizeOrbs", "", "false", "Visualize raw ORB data on the keyframe"},
    {"visualizeAprilTag", "", "false", "Visualize april tags on keyframe."},
    {"mode", "", "BUNDLE_ADJUSTMENT", "Post processing mode"},
    {"iters", "", "1", "Number of iterations for post processing"},
    {"rotationSigma", "", "0.0", "Standard deviation of camera rotation perturbation"},
    {"translationSigma", "", "0.0", "Standard deviation of the camera translation perturbation"},
    {"pointSigma", "", "0.0", "Standard deviation of the point perturbation"},
    {"intrinsicSigma", "", "0.0", "Standard deviation of the camera intrinsic perturbations."},
    {"randomSeed", "", "0",
        "Random seed used to set the state of the pseudo random number generator used to "
        "generate the perturbations"},
};

} // namespace util
} // namespace kelvaro
