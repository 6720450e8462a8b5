// Candidate weighting and view reduction of the UV mapper (see uv_mapper.hpp).

#include "reconstruction/uv_mapper.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "reconstruction/iso_octree.hpp"

namespace kelvaro {
namespace reconstruction {
namespace {

using VertexSet = std::unordered_set<std::uint32_t>;

// Two indexes hold the same relation from both sides: candidateLists gives the candidates of a
// triangle, viewIndex the triangles of a view. The second is built by weightCandidates, so
// reduceViews has views to remove only after that call. The remaining containers are scratch space
// for one view at a time.
class UVMapperImpl : public UVMapper {
public:
    void clear() override {
        candidateLists.clear();
        viewIndex.clear();
    }

    void addCandidate(std::uint32_t triangle, const ViewCandidate &candidate) override {
        candidateLists[triangle].push_back(candidate);
    }

    void candidates(std::uint32_t triangle, std::vector<ViewCandidate> &out) const override {
        out.clear();
        const auto found = candidateLists.find(triangle);
        // The caller gets a copy, so changing it does not alter the mapper's list.
        if (found != candidateLists.end()) out = found->second;
    }

    void weightCandidates(const isoOctree::TriangleMesh &mesh) override {
        viewIndex.clear();
        neighbours.clear();
        for (const auto &triangle : mesh.triangles) {
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // The pair i == j makes each vertex its own neighbour. That does no harm, as a
                    // vertex of the region is never outside it.
                    neighbours[static_cast<std::uint32_t>(triangle[i])].insert(static_cast<std::uint32_t>(triangle[j]));
                }
            }
        }
        for (const auto &entry : candidateLists) {
            for (const ViewCandidate &candidate : entry.second) viewIndex[candidate.viewId].insert(entry.first);
        }

        // Pass 1: weight 0 on the border of the view's region, rising by 1/5
        // per ring inwards up to 1.
        for (const auto &view : viewIndex) {
            region.clear();
            for (std::uint32_t t : view.second) addVertices(mesh, t, region);
            ring.clear();
            // A border vertex is one with a neighbour outside the region. A view that covers a
            // whole connected mesh has no such vertex, so its ring stays empty and all its
            // vertices get weight 1.
            for (std::uint32_t v : region) {
                for (std::uint32_t n : neighbours[v]) {
                    if (!region.count(n)) {
                        ring.insert(v);
                        break;
                    }
                }
            }
            vertexWeights.clear();
            for (int i = 0; !ring.empty() && i < 5; ++i) spreadRing(static_cast<float>(i) / 5.0f);
            // Five rings got 0, 0.2, 0.4, 0.6 and 0.8. emplace does not overwrite, so only the
            // vertices further inside receive 1.
            for (std::uint32_t v : region) vertexWeights.emplace(v, 1.0f);
            scaleView(mesh, view.first, view.second);
        }
        // Pass 2 takes the front of each list as the winner, so the lists have to be in order by
        // the pass 1 weights first.
        sortLists();

        // Pass 2: weight 1 on the triangles the view wins, 0.5 one ring
        // further, 0 beyond.
        for (const auto &view : viewIndex) {
            region.clear();
            ring.clear();
            for (std::uint32_t t : view.second) {
                addVertices(mesh, t, region);
                const std::vector<ViewCandidate> &list = candidateLists[t];
                // The rings of this pass start from the vertices of the won triangles and spread
                // outwards, not from the border inwards.
                if (!list.empty() && list.front().viewId == view.first) addVertices(mesh, t, ring);
            }
            vertexWeights.clear();
            for (int i = 0; !ring.empty() && i < 2; ++i) spreadRing(1.0f - 0.5f * static_cast<float>(i));
            // A view that wins no triangle has an empty ring, so all its vertices get 0 here and
            // its candidates are dropped below.
            for (std::uint32_t v : region) vertexWeights.emplace(v, 0.0f);
            scaleView(mesh, view.first, view.second);
        }
        sortLists();
        // With the lists sorted, the weights of 0 or less stand at the back. viewIndex is not
        // updated, so it can still name triangles whose list has lost the view.
        for (auto &entry : candidateLists) {
            std::vector<ViewCandidate> &list = entry.second;
            while (!list.empty() && list.back().weight <= 0.0f) list.pop_back();
        }
    }

    // Counts the wins anew in each round, because removing a view moves the next candidate to the
    // front of its lists. The weights themselves are not recomputed.
    void reduceViews(std::uint32_t maxViews, std::vector<std::uint32_t> &removed) override {
        removed.clear();
        while (viewIndex.size() > maxViews) {
            bool haveChoice = false;
            std::int32_t choice = 0;
            std::size_t fewest = 0;
            for (const auto &view : viewIndex) {
                std::size_t wins = 0;
                for (std::uint32_t t : view.second) {
                    const auto list = candidateLists.find(t);
                    if (list != candidateLists.end() && !list->second.empty() &&
                        list->second.front().viewId == view.first) {
                        ++wins;
                    }
                }
                // The earliest of equal counts stays; a colour patch (id 0)
                // is no choice.
                if (!haveChoice || choice == 0 || wins < fewest) {
                    haveChoice = true;
                    choice = view.first;
                    fewest = wins;
                }
            }
            // The loop ends here without trying the next-fewest view, so more than maxViews can
            // remain. With views 3, 5 and 9 and a limit of 2, wins of 4, 1 and 6 remove view 5,
            // while wins of 1, 4 and 6 pick view 3, the smallest id, and remove nothing.
            if (!haveChoice || choice == 0 || choice == viewIndex.begin()->first ||
                choice == viewIndex.rbegin()->first) {
                break;
            }
            const auto chosen = viewIndex.find(choice);
            for (std::uint32_t t : chosen->second) {
                std::vector<ViewCandidate> &list = candidateLists[t];
                list.erase(std::remove_if(list.begin(), list.end(),
                               [choice](const ViewCandidate &c) { return c.viewId == choice; }),
                    list.end());
            }
            viewIndex.erase(chosen);
            removed.push_back(static_cast<std::uint32_t>(choice));
        }
    }

private:
    static void addVertices(const isoOctree::TriangleMesh &mesh, std::uint32_t t, VertexSet &set) {
        const auto &triangle = mesh.triangles.at(t);
        for (int i = 0; i < 3; ++i) set.insert(static_cast<std::uint32_t>(triangle[i]));
    }

    // Gives the current ring `weight` and moves inwards: the next ring is the
    // region vertices next to it that have no weight yet.
    void spreadRing(float weight) {
        nextRing.clear();
        // The whole ring gets its weight before the search, so the search cannot pick its own
        // members as the next ring.
        for (std::uint32_t u : ring) vertexWeights[u] = weight;
        for (std::uint32_t u : ring) {
            for (std::uint32_t n : neighbours[u]) {
                if (!vertexWeights.count(n) && !ring.count(n) && region.count(n)) nextRing.insert(n);
            }
        }
        // The swap keeps both sets' storage in use; the old ring is emptied at the next call.
        std::swap(ring, nextRing);
    }

    // Each candidate of the view scaled by the mean weight of its triangle's
    // vertices.
    void scaleView(const isoOctree::TriangleMesh &mesh, std::int32_t viewId, const std::set<std::uint32_t> &triangles) {
        for (std::uint32_t t : triangles) {
            const auto &triangle = mesh.triangles.at(t);
            double mean = 0.0;
            // Corner weights of 0, 0.2 and 0.2 give a mean of about 0.133, which turns a score of
            // 0.6 into 0.08. A triangle with all corners on the border ends at 0.
            for (int i = 0; i < 3; ++i) mean += vertexWeights[static_cast<std::uint32_t>(triangle[i])] / 3.0;
            for (ViewCandidate &candidate : candidateLists[t]) {
                if (candidate.viewId == viewId) candidate.weight = static_cast<float>(candidate.weight * mean);
            }
        }
    }

    void sortLists() {
        for (auto &entry : candidateLists) {
            // The stable sort keeps candidates of equal weight in their present order.
            std::stable_sort(entry.second.begin(), entry.second.end(),
                [](const ViewCandidate &a, const ViewCandidate &b) { return a.weight > b.weight; });
        }
    }

    std::unordered_map<std::uint32_t, std::vector<ViewCandidate>> candidateLists;
    // Ordered by view id: reduceViews relies on this for the smallest and largest id and for
    // settling equal counts.
    std::map<std::int32_t, std::set<std::uint32_t>> viewIndex;
    std::unordered_map<std::uint32_t, VertexSet> neighbours;
    VertexSet region, ring, nextRing;
    std::unordered_map<std::uint32_t, float> vertexWeights;
};

} // namespace

std::unique_ptr<UVMapper> createUVMapper() { return std::unique_ptr<UVMapper>(new UVMapperImpl()); }

} // namespace reconstruction
} // namespace kelvaro
