#ifndef KELVARO_TRACKER_TRACK_STATISTICS_HPP
#define KELVARO_TRACKER_TRACK_STATISTICS_HPP

#include <memory>
#include <vector>

#include "tracker/track.hpp"

namespace kelvaro {
namespace tracker {

// Where in the image tracks start and end, weighted by how far they moved, on
// a coarse grid whose longer side has 15 cells. For display only.
class TrackStatistics {
public:
    // rows x columns of doubles, column-major (the row index runs fastest).
    struct Grid {
        std::vector<double> data;
        int rows = 0;
        int columns = 0;

        double at(int row, int column) const { return data[static_cast<std::size_t>(column) * rows + row]; }
    };

    struct Snapshot {
        double cellWidth = 0;
        double cellHeight = 0;
        Grid starts;         // all-time totals
        Grid ends;
        Grid windowStarts;   // tracks that ended in the last 15 seconds
        Grid windowEnds;
    };

    static constexpr int LONG_SIDE_CELLS = 15;
    static constexpr double WINDOW_SECONDS = 15.0;

    virtual ~TrackStatistics();
    // Records the start of a track at its first-view pixel; false (and no
    // change) when the id was already started.
    virtual bool trackStarted(double time, const Feature &track) = 0;
    // Accounts a track that ended at its current first-view pixel. An id that
    // was never started throws std::out_of_range.
    virtual void trackEnded(double time, const Feature &track) = 0;
    // Copies of the grids; history older than the window before `time` is
    // dropped.
    virtual std::unique_ptr<Snapshot> snapshot(double time) = 0;

    // Sizes must be positive ("Kelvaro error: ..." otherwise).
    static std::unique_ptr<TrackStatistics> build(int width, int height);
};

} // namespace tracker
} // namespace kelvaro

#endif
