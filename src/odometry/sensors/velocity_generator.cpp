/*
 * Turns a stream of timed positions into velocities by dividing the displacement between two
 * stored samples by the time between them. Adding a sample and asking for a velocity both trim a
 * shared buffer to a fixed horizon, and the trimming and the search for a partner sample rely on
 * its times ascending. A velocity slot that arrives filled switches generation off until
 * setEnabled or setActive turns it on again.
 */
#include "odometry/sensors/velocity_generator.hpp"

#include <array>
#include <vector>

#include "parameters/parameters.hpp"

namespace kelvaro {
namespace odometry {
namespace {

class VelocityGeneratorImpl : public VelocityGenerator {
public:
    explicit VelocityGeneratorImpl(const Parameters &parameters)
        : parameters(parameters),
          // Samples further apart than 3 spans are never used together.
          horizon(3.0 * parameters.odometry.velocityGeneratorWindow + parameters.odometry.auxiliarySampleMaxAge) {}

    void addPoseSample(const slam::PoseSample &sample) override {
        if (!samples.empty() && !(sample.time > samples.back()[0])) return;
        samples.push_back({sample.time, sample.position.x(), sample.position.y(), sample.position.z()});
        prune(sample.time);
    }

    void generate(double time, bool &hasVelocity, VelocitySample &velocity) override {
        if (hasVelocity) enabled = 0;
        if (!enabled) return;
        prune(time);
        // Checked after pruning, which can empty the buffer; back() and the loop's start index
        // both depend on it.
        if (samples.size() < 2) return;
        const std::array<double, 4> &newest = samples.back();
        const double span = parameters.odometry.velocityGeneratorWindow;
        // Searches backwards for the first sample at least one span older than the newest, which
        // gives the shortest baseline that is long enough. With a span of 0.5 and samples at 0,
        // 0.4, 0.8 and 1.0, it skips 0.8 (0.2 apart) and divides the motion since 0.4 by 0.6.
        for (std::size_t k = samples.size() - 1; k-- > 0;) {
            const double d = newest[0] - samples[k][0];
            if (d > 3.0 * span) return;
            if (d >= span) {
                hasVelocity = true;
                // The stamp is the newest sample's time, which can lie before the requested time.
                velocity.time = newest[0];
                velocity.velocity = Eigen::Vector3d(
                    (newest[1] - samples[k][1]) / d,
                    (newest[2] - samples[k][2]) / d,
                    (newest[3] - samples[k][3]) / d);
                velocity.covariance = Eigen::Matrix3d::Identity();
                velocity.generated = true;
                return;
            }
        }
    }

    void setEnabled(int value) override { enabled = value; }

    void setActive(bool active) override {
        enabled = active ? 1 : 0;
        samples.clear();
    }

private:
    void prune(double t) {
        std::size_t drop = 0;
        while (drop < samples.size() && t - samples[drop][0] > horizon) ++drop;
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
    }

    const Parameters &parameters;
    const double horizon;
    int enabled = 1;
    std::vector<std::array<double, 4>> samples; // time, x, y, z; ascending time
};

} // namespace

std::unique_ptr<VelocityGenerator> createVelocityGenerator(const Parameters &parameters) {
    return std::make_unique<VelocityGeneratorImpl>(parameters);
}

} // namespace odometry
} // namespace kelvaro
