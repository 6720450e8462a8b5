/*
 * Accumulates named numeric samples under one mutex and turns them into a text summary. Samples
 * update running totals and, with per-frame series on, also value lists and per-frame sums that
 * nextFrame extends. The summary is built from a copied snapshot, so sorting and formatting do not
 * block threads that add samples. A separate process-wide registry, with its own mutex, hands out
 * shared profilers by name.
 */
#include "util/profiler.hpp"

#include <algorithm>
#include <cmath>

#include "util/format_string.hpp"

namespace kelvaro {
namespace util {

Profiler::Profiler(const std::string &name, bool perFrameSeries) : perFrameSeries(perFrameSeries), name(name) {}

void Profiler::addSample(const std::string &statistic, double value) {
    std::lock_guard<std::mutex> lock(mutex);
    latestByName[statistic] = value;
    // A new name starts at (0, 0), since operator[] value-initialises the pair.
    auto &totals = totalsByName[statistic];
    totals.first += value;
    totals.second += 1.0;
    if (perFrameSeries) {
        valuesByName[statistic].push_back(value);
        auto series = frameSumsByName.find(statistic);
        // A name seen for the first time starts its series in the current frame.
        if (series == frameSumsByName.end()) series = frameSumsByName.emplace(statistic, std::vector<double>{0.0}).first;
        series->second.back() += value;
    }
}

void Profiler::nextFrame() {
    std::lock_guard<std::mutex> lock(mutex);
    frames += 1.0;
    if (perFrameSeries) {
        // Only names already seen get a new zero sum, so a name first sampled later has a shorter
        // series. Samples 2 and 3, a call here, then 4 give {5, 4}.
        for (auto &series : frameSumsByName) series.second.push_back(0.0);
    }
}

bool Profiler::hasSamples() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !totalsByName.empty();
}

double Profiler::frameCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
}

std::map<std::string, Profiler::Statistic> Profiler::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<std::string, Statistic> result;
    for (const auto &entry : totalsByName) {
        Statistic &s = result[entry.first];
        s.sum = entry.second.first;
        s.count = entry.second.second;
        // at() finds the name because addSample writes both maps under the same lock.
        s.latest = latestByName.at(entry.first);
        auto values = valuesByName.find(entry.first);
        if (values != valuesByName.end()) s.values = values->second;
        auto sums = frameSumsByName.find(entry.first);
        if (sums != frameSumsByName.end()) s.frameSums = sums->second;
    }
    return result;
}

namespace {

// Nearest-rank quantile of sorted, non-empty values.
double quantile(const std::vector<double> &sorted, double level) {
    // The 1e-9 keeps a product that rounds just above a whole number from moving up a rank. Ten
    // values at level 0.9 give rank 9, index 8; level 0 falls to index 0.
    const double rank = std::ceil(level * static_cast<double>(sorted.size()) - 1e-9);
    const std::size_t index = rank < 1.0 ? 0 : static_cast<std::size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

} // namespace

std::string Profiler::report() const {
    // No lock is held here: snapshot and frameCount each take the non-recursive mutex themselves.
    const std::map<std::string, Statistic> statistics = snapshot();
    std::string text = formatString("Timing statistics \"%s\", %.0f frames\n", name.c_str(), frameCount());
    if (statistics.empty()) return text + "  no samples\n";
    for (const auto &entry : statistics) {
        const Statistic &s = entry.second;
        // The count is at least 1, as only addSample creates an entry.
        text += formatString("  %s: n %.0f, mean %.3f, last %.3f", entry.first.c_str(), s.count, s.sum / s.count,
            s.latest);
        if (!s.values.empty()) {
            std::vector<double> sorted = s.values;
            std::sort(sorted.begin(), sorted.end());
            text += formatString(", min %.3f, p25 %.3f, p50 %.3f, p75 %.3f, p90 %.3f, p99 %.3f, max %.3f",
                quantile(sorted, 0.0), quantile(sorted, 0.25), quantile(sorted, 0.5), quantile(sorted, 0.75),
                quantile(sorted, 0.9), quantile(sorted, 0.99), quantile(sorted, 1.0));
        }
        text += "\n";
    }
    return text;
}

namespace {

struct GlobalProfilers {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Profiler>> byName;
};

GlobalProfilers &globalProfilers() {
    static GlobalProfilers instance;
    return instance;
}

} // namespace

void setGlobalProfiler(const std::string &name, std::shared_ptr<Profiler> profiler) {
    GlobalProfilers &g = globalProfilers();
    // Declared before the lock and so destroyed after it: if this was the last owner, the
    // profiler's destructor runs outside the mutex.
    std::shared_ptr<Profiler> previous;
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.byName.find(name);
    if (it != g.byName.end()) {
        previous = std::move(it->second); // released after the lock is dropped
        g.byName.erase(it);
    }
    if (profiler) g.byName.emplace(name, std::move(profiler));
}

std::shared_ptr<Profiler> globalProfiler(const std::string &name) {
    GlobalProfilers &g = globalProfilers();
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.byName.find(name);
    // The caller gets its own reference, so the profiler outlives a later replacement.
    return it == g.byName.end() ? nullptr : it->second;
}

} // namespace util
} // namespace kelvaro
