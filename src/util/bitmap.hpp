#ifndef KELVARO_UTIL_BITMAP_HPP
#define KELVARO_UTIL_BITMAP_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "kelvaro/bitmap.hpp"

namespace kelvaro {
namespace util {

// Element type of one channel; maps one to one onto the OpenCV depths.
enum class ChannelDataType : std::int32_t {
    FLOAT32 = 1,
    UINT8 = 2,
    INT8 = 3,
    UINT16 = 4,
    INT16 = 5,
    INT32 = 6,
};

// The internal image buffer: one OpenCV matrix that owns its pixels or refers
// to memory owned elsewhere. Shared through std::shared_ptr.
class Bitmap : public kelvaro::Bitmap {
public:
    // Replaces the matrix by an empty one.
    virtual void clear() = 0;
    // True when the matrix has no data or no elements.
    virtual bool empty() const = 0;
    // New owned bitmap with a deep copy of the pixels.
    virtual std::unique_ptr<Bitmap> clone() const = 0;
    virtual int getChannelCount() const = 0;
    // Fails with "Unsupported datatype" for depths without a code (64-bit and
    // 16-bit float).
    virtual ChannelDataType getChannelDataType() const = 0;
    // The wrapped matrix itself (pixels shared, written in place).
    virtual cv::Mat &asMat() = 0;
    virtual const cv::Mat &asMat() const = 0;
    // 0 <= x < width and 0 <= y < height.
    virtual bool inBounds(int x, int y) const = 0;
    // Value at column x, row y of a 16-bit unsigned single-channel bitmap.
    // Outside the image: 0 when outsideMode is 1, else "Out of bounds!".
    virtual float getGray16(int x, int y, int outsideMode) const = 0;
    // Makes the bitmap refer to caller memory; stride <= 0 means packed rows,
    // a positive stride must cover a whole row. The memory must outlive the use.
    virtual void setReference(int width, int height, int channels, ChannelDataType dataType,
        void *data, int stride) = 0;
    // PNG of 8 bits per channel: GRAY as grey, RGB as RGB, RGBA as RGBA and
    // GRAY32F with each float's four bytes as one RGBA pixel. Other formats fail
    // with "Unsupported color format in png encoding (%d)".
    virtual bool encodePng(std::vector<std::uint8_t> &out) const = 0;
    // Writes the PNG file; false (and no file) when encoding or writing fails.
    virtual bool savePng(const std::string &path) const = 0;
    // Row stride in bytes.
    virtual int getStride() const = 0;

    // 4, 1, 1, 2, 2, 4 for the codes 1 to 6; other codes throw "Invalid data type".
    static int bytesPerChannel(ChannelDataType dataType);
    // OpenCV element type of a channel count and data type; other codes throw
    // "Unsupported datatype".
    static int openCvType(int channels, ChannelDataType dataType);

    // Owned bitmaps. Negative sizes and channel counts OpenCV cannot hold
    // (outside 1..512) are errors.
    static std::unique_ptr<Bitmap> create(int width, int height, int channels, ChannelDataType dataType);
    static std::unique_ptr<Bitmap> createZeroed(int width, int height, int channels, ChannelDataType dataType);
    // All zero, in the format's layout ("unsupported colorFormat" without one).
    static std::unique_ptr<Bitmap> createForColorFormat(int width, int height, ColorFormat colorFormat);
    static std::unique_ptr<Bitmap> createEmpty();
    // Same size, channel count and data type as the matrix; pixels not copied.
    static std::unique_ptr<Bitmap> createLike(const cv::Mat &mat);

    // Reference bitmaps, as kelvaro::Bitmap::createReference but typed for the
    // engine's own use.
    static std::unique_ptr<Bitmap> createReference(cv::Mat &mat);
    static std::unique_ptr<Bitmap> createReference(
        int width, int height, ColorFormat colorFormat, std::uint8_t *data, int stride);
};

// Channel count and data type of a colour format's layout; false for formats
// without one (NONE, H264, unknown values).
bool colorFormatLayout(ColorFormat colorFormat, int &channels, ChannelDataType &dataType);

} // namespace util
} // namespace kelvaro

#endif
