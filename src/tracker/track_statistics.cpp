/*
 * Accumulates, on coarse image grids, where tracks begin and end, with tracks that moved farther
 * counting more. trackStarted stores the first pixel of an id; trackEnded takes it back out, turns
 * the move into a weight and adds that to the all-time grids and to a history list. snapshot trims
 * the history to the time window, rebuilds the two window grids from it and returns copies of all
 * four. The trimming relies on tracks being reported in the order in which they ended.
 */
#include "tracker/track_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

TrackStatistics::~TrackStatistics() = default;

namespace {

struct Start {
    double time;
    double x;
    double y;
};

// Cells are worked out when the track ends, so snapshot only has to add up weights.
struct Ended {
    double time;
    double weight;
    int startColumn;
    int startRow;
    int endColumn;
    int endRow;
};

class TrackStatisticsImplementation : public TrackStatistics {
public:
    TrackStatisticsImplementation(int width, int height) {
        if (width <= 0 || height <= 0) {
            util::throwErrorf("Track statistics need a positive image size, got %d x %d", width, height);
        }
        // The longer side gets LONG_SIDE_CELLS cells, the other as many as keep cells nearly
        // square, but at least one. For 640 x 480, cells are 42.67 wide, 480 / 42.67 = 11.25
        // rounds to 11 rows, and the height becomes 480 / 11 = 43.64 so that the rows fill the
        // image exactly.
        int rows, columns;
        if (width >= height) {
            cellWidth = static_cast<double>(width) / LONG_SIDE_CELLS;
            rows = std::max(1, static_cast<int>(std::round(height / cellWidth)));
            cellHeight = static_cast<double>(height) / rows;
            columns = LONG_SIDE_CELLS;
        } else {
            cellHeight = static_cast<double>(height) / LONG_SIDE_CELLS;
            columns = std::max(1, static_cast<int>(std::round(width / cellHeight)));
            cellWidth = static_cast<double>(width) / columns;
            rows = LONG_SIDE_CELLS;
        }
        for (Grid *grid : {&starts, &ends, &windowStarts, &windowEnds}) {
            grid->rows = rows;
            grid->columns = columns;
            grid->data.assign(static_cast<std::size_t>(rows) * columns, 0.0);
        }
    }

    bool trackStarted(double time, const Feature &track) override {
        return startTable.emplace(track.id, Start{time, track.point[0].x, track.point[0].y}).second;
    }

    void trackEnded(double time, const Feature &track) override {
        auto it = startTable.find(track.id);
        if (it == startTable.end()) throw std::out_of_range("invalid map<K, T> key");
        const Start &start = it->second;
        const double dx = static_cast<double>(track.point[0].x) - start.x;
        const double dy = static_cast<double>(track.point[0].y) - start.y;
        // Weight: square root of the distance moved, w = sqrt(sqrt(dx^2 + dy^2)).
        // A non-finite pixel would poison its cells for good: it counts as 0.
        double weight = std::sqrt(std::sqrt(dx * dx + dy * dy));
        if (!std::isfinite(weight)) weight = 0;
        Ended ended{time, weight, column(start.x), row(start.y), column(track.point[0].x),
            row(track.point[0].y)};
        cell(starts, ended.startRow, ended.startColumn) += weight;
        cell(ends, ended.endRow, ended.endColumn) += weight;
        history.push_back(ended);
        startTable.erase(it);
    }

    std::unique_ptr<Snapshot> snapshot(double time) override {
        const double oldest = time - WINDOW_SECONDS;
        // Drops everything before the first recent entry. An end exactly WINDOW_SECONDS old is
        // out: at time 20, an end at 5.0 goes and one at 5.1 stays.
        auto keep = std::find_if(history.begin(), history.end(),
            [oldest](const Ended &e) { return e.time > oldest; });
        history.erase(history.begin(), keep);
        // Summed afresh from the history; subtracting expired weights instead would leave rounding
        // residue in the cells.
        std::fill(windowStarts.data.begin(), windowStarts.data.end(), 0.0);
        std::fill(windowEnds.data.begin(), windowEnds.data.end(), 0.0);
        for (const Ended &e : history) {
            cell(windowStarts, e.startRow, e.startColumn) += e.weight;
            cell(windowEnds, e.endRow, e.endColumn) += e.weight;
        }
        auto out = std::make_unique<Snapshot>();
        out->cellWidth = cellWidth;
        out->cellHeight = cellHeight;
        out->starts = starts;
        out->ends = ends;
        out->windowStarts = windowStarts;
        out->windowEnds = windowEnds;
        return out;
    }

private:
    // Cell of a pixel by truncation. Tracks can end off the image (flow range)
    // and records may carry NaN; such pixels count in the nearest border cell
    // so that no write leaves the grid.
    static int clampedCell(double coordinate, double cellSize, int count) {
        const double c = coordinate / cellSize;
        // Negated so that NaN, for which >= is false, also lands in cell 0. Both bounds are tested
        // before the cast, since converting an out-of-range double to int is undefined.
        if (!(c >= 0)) return 0;
        if (c >= count) return count - 1;
        return static_cast<int>(c);
    }
    int column(double x) const { return clampedCell(x, cellWidth, starts.columns); }
    int row(double y) const { return clampedCell(y, cellHeight, starts.rows); }
    static double &cell(Grid &grid, int row, int column) {
        return grid.data[static_cast<std::size_t>(column) * grid.rows + row];
    }

    double cellWidth = 0;
    double cellHeight = 0;
    std::map<int, Start> startTable;
    std::vector<Ended> history;
    Grid starts;
    Grid ends;
    Grid windowStarts;
    Grid windowEnds;
};

} // namespace

std::unique_ptr<TrackStatistics> TrackStatistics::build(int width, int height) {
    return std::make_unique<TrackStatisticsImplementation>(width, height);
}

} // namespace tracker
} // namespace kelvaro
