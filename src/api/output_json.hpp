#ifndef KELVARO_API_OUTPUT_JSON_HPP
#define KELVARO_API_OUTPUT_JSON_HPP

// The JSON extras document kept per Vio and updated for every output while
// `outputJsonExtras` is on. The main keys of an output's text are written by
// InternalOutput::asJson.

#include <memory>
#include <string>

namespace kelvaro {
namespace odometry {
class Output;
}
namespace api {

class InternalOutput;

class JsonExtras {
public:
    // Parsed once from the built-in template; updated in place afterwards.
    JsonExtras();
    ~JsonExtras();
    JsonExtras(const JsonExtras &) = delete;
    JsonExtras &operator=(const JsonExtras &) = delete;

    // Writes the keys of one output (the travelled distances after its own
    // update) and stores the compact text of the whole document in
    // `converted.jsonExtras`. The pose trail is written from `converted`
    // only when `withPoseTrail`.
    void update(const odometry::Output &output, double travelledDistance, double travelledDistanceXY,
        bool withPoseTrail, InternalOutput &converted);

private:
    struct Document;
    std::unique_ptr<Document> document;
};

} // namespace api
} // namespace kelvaro

#endif
