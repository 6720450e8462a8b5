#ifndef KELVARO_UTIL_PROFILER_HPP
#define KELVARO_UTIL_PROFILER_HPP

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvaro {
namespace util {

// Named timing statistics: numeric samples (latencies in milliseconds,
// durations) collected by name, optionally also per processing step
// ("frame"). Every operation is thread-safe.
class Profiler {
public:
    // What is known of one named statistic.
    struct Statistic {
        double latest = 0.0;
        double sum = 0.0;
        double count = 0.0;
        // Kept only with per-frame series: every value in the order added, and
        // one sum per frame since the name first appeared (last: current frame).
        std::vector<double> values;
        std::vector<double> frameSums;
    };

    Profiler(const std::string &name, bool perFrameSeries);

    void addSample(const std::string &name, double value);
    void nextFrame();

    bool hasSamples() const;
    double frameCount() const;
    std::map<std::string, Statistic> snapshot() const;
    const std::string &getName() const { return name; }

    // Human-readable summary, one line per statistic in name order:
    //   Timing statistics "<name>", <frames> frames
    //     <stat>: n <count>, mean <mean>, last <latest>
    // and, when every value was kept, the quantiles at 0, 0.25, 0.5, 0.75,
    // 0.9, 0.99 and 1 (nearest rank) appended as
    //   , min <q0>, p25 <q>, p50 <q>, p75 <q>, p90 <q>, p99 <q>, max <q1>
    // Numbers have three decimals; without samples the second line reads
    // "  no samples".
    std::string report() const;

private:
    std::unordered_map<std::string, double> latestByName;
    std::unordered_map<std::string, std::pair<double, double>> totalsByName; // (sum, count)
    std::unordered_map<std::string, std::vector<double>> valuesByName;
    std::unordered_map<std::string, std::vector<double>> frameSumsByName;
    double frames = 0.0;
    mutable std::mutex mutex;
    const bool perFrameSeries;
    const std::string name;
};

// Process-wide timing statistics by name ("VIO functions", "VIO total",
// "SLAM", ...). They exist only while profiling is on; code that times itself
// skips its calls when `globalProfiler` returns null. Installing under a name
// replaces the earlier object (holders of it keep theirs); null removes it.
void setGlobalProfiler(const std::string &name, std::shared_ptr<Profiler> profiler);
std::shared_ptr<Profiler> globalProfiler(const std::string &name);

} // namespace util
} // namespace kelvaro

#endif
