// The texture atlas and the drawing of textured faces (see
// texture_renderer.hpp).

#include "reconstruction/texture_renderer.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include <opencv2/imgproc.hpp>

#include "kelvaro/bitmap.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace reconstruction {
namespace {

// Half of each byte, rounded to nearest with ties to even.
cv::Vec3b halfColor(const cv::Vec3b &color) {
    // A byte of 255 halves to 127.5 and rounds to 128, while 5 halves to 2.5 and rounds to 2.
    return cv::Vec3b(cv::saturate_cast<std::uint8_t>(color[0] * 0.5), cv::saturate_cast<std::uint8_t>(color[1] * 0.5),
        cv::saturate_cast<std::uint8_t>(color[2] * 0.5));
}

cv::Vec3b saturatedSum(const cv::Vec3b &a, const cv::Vec3b &b) {
    // The bytes are added as ints and then clamped, so the two halves of 255 (128 + 128 = 256)
    // give 255 instead of wrapping to 0.
    return cv::Vec3b(cv::saturate_cast<std::uint8_t>(a[0] + b[0]), cv::saturate_cast<std::uint8_t>(a[1] + b[1]),
        cv::saturate_cast<std::uint8_t>(a[2] + b[2]));
}

// Patch colours arrive as RGB, while the atlas and the texture hold BGR.
cv::Vec3b bgrOf(const std::array<std::uint8_t, 3> &rgb) { return cv::Vec3b(rgb[2], rgb[1], rgb[0]); }

// Bits 0, 2, 4, ... of `value` packed together (the x of a Z-order index).
int evenBits(int value) {
    // For 13 (binary 1101) bits 0 and 2 are set, giving 3; passing 13 >> 1 = 6 gives the y, 2. The
    // value must not be negative, or the shifts would never bring it to zero.
    int result = 0;
    for (int bit = 0; (value >> (2 * bit)) != 0; ++bit) result |= ((value >> (2 * bit)) & 1) << bit;
    return result;
}

using Uv = std::array<float, 2>;

// Keeps two images of equal size: `atlas` holds only key-frame images, `texture_` is the copy that
// patches and blended faces are drawn into. Growing moves the stored images and leaves `texture_`
// with the old layout, so key frames are added and patches reserved first, then resetTexture is
// called, then drawing starts.
class TextureRendererImpl : public TextureRenderer {
public:
    explicit TextureRendererImpl(const odometry::ParametersSlam &parameters) : parameters(parameters) {}

    void addKeyFrame(std::int32_t id, const Bitmap &image) override {
        const int width = image.getWidth(), height = image.getHeight();
        if (width <= 0 || height <= 0) util::throwErrorf("texture image is empty (%dx%d)", width, height);
        // Every cell has the first image's size: a larger image would be
        // copied past its cell.
        if (grid != 0 && (width != firstWidth || height != firstHeight)) {
            util::throwErrorf("texture image size %dx%d differs from the first texture image's %dx%d", width, height,
                firstWidth, firstHeight);
        }
        // A copy in OpenCV's channel order; the bitmap itself is not changed.
        cv::Mat img = const_cast<Bitmap &>(image).asOpenCV(true);
        // Checked before a slot is taken: a refused image changes nothing.
        const cv::Mat &bgr = toBgr(img);
        std::int32_t slot;
        const auto existing = slotMap.find(id);
        if (existing != slotMap.end()) {
            // Seen again before it was removed: its own cell is refreshed.
            slot = existing->second;
        } else if (freeSlots.empty()) {
            // With no atlas yet both sides are 0, so the first image also takes this branch and
            // creates it. A throw from there leaves the slot counter and the map untouched.
            if (slotCount >= grid * grid) growAtlas(bgr);
            slot = slotCount++;
        } else {
            // The most recently freed slot is reused first; `slotCount` stays as it is because it
            // already includes freed slots.
            slot = freeSlots.back();
            freeSlots.pop_back();
        }
        slotMap[id] = slot;
        // A header onto the atlas pixels, not a copy: both branches below write straight into the
        // atlas. At scale 1 the cell has exactly the image's size; after a doubling the image must
        // be shrunk to fit.
        const cv::Mat region = atlas(cellRect(slot));
        if (scale == 1) {
            bgr.copyTo(region);
        } else {
            cv::Mat target = region;
            cv::resize(bgr, target, region.size(), 0.0, 0.0, cv::INTER_LINEAR);
        }
    }

    void removeKeyFrame(std::int32_t id) override {
        const auto found = slotMap.find(id);
        // An id without a cell is ignored, so removing twice cannot put one slot on the free list
        // twice.
        if (found == slotMap.end()) return;
        freeSlots.push_back(found->second);
        slotMap.erase(found);
    }

    Uv atlasUv(std::int32_t id, const Uv &imageUv) const override {
        if (id == 0) return {0.0f, 0.0f};
        const auto found = slotMap.find(id);
        if (found == slotMap.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        const cv::Point cell = slotCell(found->second);
        const float g = static_cast<float>(grid);
        // Image v runs upwards while cell rows run downwards, so v is flipped, offset by the row
        // and flipped back. With a grid of 2 and cell (1, 0), (0.5, 0.25) becomes u = 1.5 / 2 =
        // 0.75 and v = 1 - 0.75 / 2 = 0.625.
        return {(static_cast<float>(cell.x) + imageUv[0]) / g,
            1.0f - (1.0f - imageUv[1] + static_cast<float>(cell.y)) / g};
    }

    void resetTexture() override {
        patchCell = 0;
        patchIndex = 0;
        if (grid != 0) atlas.copyTo(texture_);
    }

    void reserveColorPatches(std::uint32_t count) override {
        if (count == 0 || grid == 0) return;
        const std::int64_t c = cellWidth() / 2;
        // Cells never handed out plus the freed ones: a grid of 4 with 10 slots handed out and 3
        // of them freed leaves 16 + 3 - 10 = 9.
        const std::int64_t freeCells =
            static_cast<std::int64_t>(grid) * grid + static_cast<std::int64_t>(freeSlots.size()) - slotCount;
        // The empty image is fine here because growAtlas reads its argument only when creating the
        // atlas, and the grid is already non-zero.
        if (c * freeCells * c < static_cast<std::int64_t>(count)) growAtlas(cv::Mat());
    }

    void renderBlendedFace(const TexturedTriangle &target, const std::vector<ViewCandidate> &candidates) override {
        if (grid == 0 || texture_.empty()) return;
        if (patch.empty()) patch = cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(0));
        const std::int32_t targetId = static_cast<std::int32_t>(target.keyFrameId);
        for (int i = 0; i < 3; ++i) destination[i] = pixelOf(atlasUv(targetId, target.imageUv[i]));
        const cv::Rect r = cv::boundingRect(std::vector<cv::Point2f>(destination.begin(), destination.end()));
        if (r.width <= 0 || r.height <= 0) return;
        // Scratch images only grow.
        if (warp.empty() || warp.cols < r.width || warp.rows < r.height) {
            // Each side takes the larger of the old and new size, so a wide face followed by a
            // tall one does not shrink the width.
            const int rows = std::max(r.height, warp.empty() ? 1 : warp.rows);
            const int cols = std::max(r.width, warp.empty() ? 1 : warp.cols);
            warp = cv::Mat(rows, cols, CV_8UC3);
            accumulator = warp.clone();
            mask = cv::Mat(warp.size(), warp.type());
        }
        const cv::Rect local(0, 0, r.width, r.height);
        // Views of the scratch images cut to this face. They still hold pixels of earlier faces,
        // hence the clearing of the sum and the mask.
        cv::Mat a = warp(local), b = accumulator(local), c = mask(local);
        b.setTo(cv::Scalar::all(0));
        c.setTo(cv::Scalar::all(0));
        // The scratch views start at (0, 0), so the corners are made relative to the bounding
        // rectangle.
        for (cv::Point2f &corner : destination) corner -= cv::Point2f(static_cast<float>(r.x), static_cast<float>(r.y));
        for (int i = 0; i < 3; ++i) {
            polygon[i] = cv::Point(static_cast<int>(destination[i].x), static_cast<int>(destination[i].y));
        }
        // All three channels are set because the mask has three channels and copyTo then masks
        // each one separately.
        cv::fillConvexPoly(c, polygon.data(), 3, cv::Scalar(1, 1, 1), cv::LINE_8);

        // Same corner order as the patch pixels written below; `at` takes row then column, so
        // corner 1 at x = 1 is element (0, 1).
        const std::array<cv::Point2f, 3> patchSource{cv::Point2f(0, 0), cv::Point2f(1, 0), cv::Point2f(0, 1)};
        for (const ViewCandidate &candidate : candidates) {
            patch.at<cv::Vec3b>(0, 0) = bgrOf(candidate.patchColors[0]);
            patch.at<cv::Vec3b>(0, 1) = bgrOf(candidate.patchColors[1]);
            patch.at<cv::Vec3b>(1, 0) = bgrOf(candidate.patchColors[2]);
            // Linear sampling inside the triangle also reads the fourth pixel, so it gets the mean
            // of corners 1 and 2, its two neighbours.
            patch.at<cv::Vec3b>(1, 1) =
                saturatedSum(halfColor(patch.at<cv::Vec3b>(1, 0)), halfColor(patch.at<cv::Vec3b>(0, 1)));
            for (int i = 0; i < 3; ++i) viewSource[i] = pixelOf(atlasUv(candidate.viewId, candidate.imageUv[i]));
            const cv::Rect s = cv::boundingRect(std::vector<cv::Point2f>(viewSource.begin(), viewSource.end()));
            if (s.width <= 0 || s.height <= 0) {
                util::warn("empty src rect");
                return;
            }
            for (cv::Point2f &corner : viewSource) corner -= cv::Point2f(static_cast<float>(s.x), static_cast<float>(s.y));
            // Views are read from the atlas, not from `texture_`, so faces and patches already
            // drawn cannot leak into this one.
            const cv::Mat source = candidate.isColorPatch ? patch : atlas(s);
            const std::array<cv::Point2f, 3> &sourceTriangle = candidate.isColorPatch ? patchSource : viewSource;
            const cv::Mat m = cv::getAffineTransform(sourceTriangle.data(), destination.data());
            // The reflected border keeps black from bleeding in where samples near the triangle's
            // edge reach past the source rectangle.
            cv::warpAffine(source, a, m, a.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101, cv::Scalar::all(0));
            // Weights are applied as given, without normalising: 200 at 0.25 and 100 at 0.75 add
            // up to 50 + 75 = 125. Weights summing to less than 1 darken the face, and larger sums
            // saturate.
            a.convertTo(a, -1, candidate.weight);
            cv::add(b, a, b);
        }
        cv::Mat region = texture_(r);
        // Only pixels under the mask are replaced, so neighbouring faces within the rectangle
        // survive.
        b.copyTo(region, c);
    }

    std::array<Uv, 3> addColorPatch(const ViewCandidate &candidate) override {
        std::array<Uv, 3> uv{};
        // Nothing to paint into before the first image.
        if (texture_.empty()) return uv;
        const cv::Point p = nextPatchPosition();
        const cv::Point corners[3] = {p, p + cv::Point(1, 0), p + cv::Point(0, 1)};
        for (int i = 0; i < 3; ++i) texture_.at<cv::Vec3b>(corners[i]) = bgrOf(candidate.patchColors[i]);
        const float cols = static_cast<float>(texture_.cols), rows = static_cast<float>(texture_.rows);
        for (int i = 0; i < 3; ++i) {
            // The half pixel aims at pixel centres, and i % 2 and i / 2 reproduce the corner order
            // above. For p = (2, 0) in a 100 x 100 texture, corner 0 gets u = 2.5 / 100 = 0.025
            // and v = 1 - 0.5 / 100 = 0.995.
            uv[i] = {(static_cast<float>(p.x + i % 2) + 0.5f) / cols, 1.0f - (static_cast<float>(p.y + i / 2) + 0.5f) / rows};
        }
        texture_.at<cv::Vec3b>(p + cv::Point(1, 1)) =
            saturatedSum(halfColor(texture_.at<cv::Vec3b>(corners[1])), halfColor(texture_.at<cv::Vec3b>(corners[2])));
        return uv;
    }

    const cv::Mat &texture() const override { return texture_; }

private:
    // The atlas keeps its pixel size when the grid doubles, so this halves. Needs a non-zero grid.
    int cellWidth() const { return atlas.cols / grid; }
    int cellHeight() const { return atlas.rows / grid; }

    // Blocks of g0^2 slots (g0 the first image's grid) fill the atlas in Z
    // order, so the cells of an older, coarser grid keep their place when the
    // grid doubles.
    cv::Point slotCell(std::int32_t slot) const {
        // `grid` and `scale` double together, so g0 never changes and a slot keeps its cell
        // coordinates. With g0 = 2, slot 6 is block 1, index 2: cell (0 + 2, 1 + 0) = (2, 1).
        const int g0 = grid / scale;
        const int block = slot / (g0 * g0), index = slot % (g0 * g0);
        return cv::Point(index % g0 + g0 * evenBits(block), index / g0 + g0 * evenBits(block >> 1));
    }

    cv::Rect cellRect(std::int32_t slot) const {
        const cv::Point cell = slotCell(slot);
        return cv::Rect(cell.x * cellWidth(), cell.y * cellHeight(), cellWidth(), cellHeight());
    }

    cv::Point2f pixelOf(const Uv &uv) const {
        const float cols = static_cast<float>(texture_.cols), rows = static_cast<float>(texture_.rows);
        // Clamping to the last pixel keeps rectangles inside the image, since boundingRect counts
        // the end pixel too.
        return cv::Point2f(std::min(cols - 1.0f, std::max(0.0f, cols * uv[0])),
            std::min(rows - 1.0f, std::max(0.0f, (1.0f - uv[1]) * rows - 1.0f)));
    }

    // The result refers either to the argument or to the shared `converted` image, so it is valid
    // only until the next conversion.
    const cv::Mat &toBgr(const cv::Mat &img) {
        const int channels = img.channels();
        if (channels != 1 && channels != 3 && channels != 4) util::throwError("invalid channels");
        if (img.depth() != CV_8U) util::throwError("texture image must have 8-bit channels");
        if (channels == 3) return img;
        cv::cvtColor(img, converted, channels == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
        return converted;
    }

    void growAtlas(const cv::Mat &img) {
        if (grid == 0) {
            const int m = std::max(img.cols, img.rows);
            if (m <= 0 || static_cast<unsigned>(m) >= parameters.meshMaxTextureSize) {
                util::throwErrorf("meshMaxTextureSize (%u) must be larger than the colour images (%dx%d)",
                    parameters.meshMaxTextureSize, img.cols, img.rows);
            }
            // Sized by the larger side so both atlas dimensions fit: a limit of 4096 with 640 x
            // 480 images gives a grid of 6 and an atlas of 3840 x 2880. The check above guarantees
            // at least 1.
            grid = static_cast<std::int32_t>(parameters.meshMaxTextureSize / static_cast<unsigned>(m));
            firstWidth = img.cols;
            firstHeight = img.rows;
            atlas = cv::Mat(grid * img.rows, grid * img.cols, CV_8UC3, cv::Scalar::all(0));
            texture_ = atlas.clone();
            return;
        }
        scale *= 2;
        grid *= 2;
        texture_.setTo(cv::Scalar::all(0));
        // Cell coordinates stay the same while cells halve, so the whole old atlas shrinks into
        // the top-left quadrant. `texture_` serves as the work buffer and is then swapped in,
        // which loses anything drawn on it.
        cv::Mat quadrant = texture_(cv::Rect(0, 0, atlas.cols / 2, atlas.rows / 2));
        cv::resize(atlas, quadrant, quadrant.size(), 0.0, 0.0, cv::INTER_LINEAR);
        std::swap(atlas, texture_);
        if (atlas.size() != texture_.size()) texture_ = atlas.clone();
    }

    // The counter advances before use; patches take the free cells first (in
    // free-list order), then cells never handed out, and land at (0, 0) once
    // every cell is used.
    cv::Point nextPatchPosition() {
        const int cw = cellWidth(), ch = cellHeight();
        const int perCell = (ch / 2) * (cw / 2);
        if (patchIndex == perCell - 1) {
            ++patchCell;
            patchIndex = 0;
        } else {
            ++patchIndex;
        }
        const std::int32_t freeCount = static_cast<std::int32_t>(freeSlots.size());
        // Once the free list is used up this continues at `slotCount`: with 10 slots and 3 free,
        // patch cell 3 gives 10 - 3 + 3 = 10. Slots are not claimed, so adding or removing key
        // frames between patches would shift the positions.
        const std::int32_t slot = patchCell < freeCount ? freeSlots[patchCell] : slotCount - freeCount + patchCell;
        // Also keeps cells under two pixels wide from dividing by zero below.
        if (slot >= grid * grid || cw < 2 || ch < 2) return cv::Point(0, 0);
        const cv::Point cell = slotCell(slot);
        // Patches fill a cell row by row: in a cell 8 pixels wide, index 5 lies at offset (2 * (5
        // % 4), 2 * (5 / 4)) = (2, 2).
        return cv::Point(cell.x * cw + 2 * (patchIndex % (cw / 2)), cell.y * ch + 2 * (patchIndex / (cw / 2)));
    }

    const odometry::ParametersSlam &parameters;
    std::int32_t scale = 1;
    // Cells per side; 0 means that no image has been stored and the atlas does not exist.
    std::int32_t grid = 0;
    // Slots ever handed out, including those now on the free list.
    std::int32_t slotCount = 0;
    std::unordered_map<std::int32_t, std::int32_t> slotMap;
    std::vector<std::int32_t> freeSlots;
    cv::Mat atlas;
    cv::Mat texture_;
    std::int32_t patchCell = 0;
    std::int32_t patchIndex = 0;
    int firstWidth = 0;
    int firstHeight = 0;
    cv::Mat converted, patch, warp, accumulator, mask;
    std::array<cv::Point2f, 3> destination, viewSource;
    std::array<cv::Point, 3> polygon;
};

} // namespace

std::unique_ptr<TextureRenderer> createTextureRenderer(const odometry::ParametersSlam &parameters) {
    return std::unique_ptr<TextureRenderer>(new TextureRendererImpl(parameters));
}

} // namespace reconstruction
} // namespace kelvaro
