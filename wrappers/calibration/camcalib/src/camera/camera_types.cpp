/*
 * Turns camera type names given as text into camera objects. A table maps alternative names to a
 * base model and, for some, a value for opt_param_count; other names are passed on unchanged. The
 * list parser splits on commas, runs each entry through the single-name parser as a check, and
 * returns the names, not the cameras.
 */
#include "camcalib/camera/camera_types.hpp"

#include <utility>

namespace camcalib {

namespace {

struct TypeAlias {
    const char *name;
    const char *model;
    // -1 keeps the opt_param_count the camera was constructed with.
    int optParamCount;
};

const TypeAlias kTypeAliases[] = {
    {"kb2", "kb4", 6},
    {"kannala-brandt2", "kb4", 6},
    {"kb3", "kb4", 7},
    {"kannala-brandt3", "kb4", 7},
    {"kannala-brandt4", "kb4", -1},
    {"opencv-fisheye", "kb4", -1},
    {"fisheye", "kb4", -1},
    {"kannala-brandt18", "kb18", -1},
    {"brown-conrady", "pinhole-radtan8", -1},
    {"opencv", "pinhole-radtan8", -1},
    {"pinhole-radtan6", "pinhole-radtan8", 10},
    {"pinhole-radtan4", "pinhole-radtan8", 8},
};

} // namespace

GenericCamera parseCameraType(const std::string &name) {
    GenericCamera camera;
    std::string model = name;
    int optParamCount = -1;
    for (const TypeAlias &alias : kTypeAliases) {
        if (name == alias.name) {
            model = alias.model;
            optParamCount = alias.optParamCount;
            break;
        }
    }
    // createFromName has no branch for this name, so without this one the aliases that lead here
    // would be refused.
    if (model == "pinhole-radtan8") {
        camera.model = PinholeRadtan8Camera<double>();
    } else if (!GenericCamera::createFromName(model, camera)) {
        throwCalibrationError("invalid camera type %s", name.c_str());
    }
    // "kb2" thus gives a kb4 camera with opt_param_count 6.
    if (optParamCount != -1) camera.opt_param_count = optParamCount;
    return camera;
}

std::vector<std::string> parseCameraTypes(const std::string &text, std::size_t cameraCount) {
    std::vector<std::string> types;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        types.push_back(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                      : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Called only for the error on an unknown name, such as the empty one after a trailing comma.
    for (const std::string &type : types) parseCameraType(type);
    if (cameraCount > 0 && types.size() == 1) {
        types = std::vector<std::string>(cameraCount, types.front());
    }
    if (cameraCount > 0 && types.size() != cameraCount) {
        throwCalibrationError("Number of cameras %zu does not match number of camera types %zu.",
                              cameraCount, types.size());
    }
    return types;
}

} // namespace camcalib
