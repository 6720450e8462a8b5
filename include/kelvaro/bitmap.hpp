#ifndef KELVARO_KELVARO_BITMAP_HPP
#define KELVARO_KELVARO_BITMAP_HPP

#include <cstdint>
#include <memory>

// Only references to OpenCV matrices appear here, so users of the public
// interface need not include OpenCV unless they call the two matrix operations.
namespace cv {
class Mat;
}

namespace kelvaro {

// Pixel layout of a bitmap. The numbers are part of the interface (the Python
// module exposes NONE, GRAY, RGB, RGBA and GRAY16 with these values).
enum class ColorFormat : std::int32_t {
    NONE = 0,    // no pixel layout
    GRAY = 1,    // 1 x uint8
    RGB = 2,     // 3 x uint8
    RGBA = 3,    // 4 x uint8
    BGR = 5,     // 3 x uint8
    BGRA = 6,    // 4 x uint8
    GRAY16 = 7,  // 1 x uint16
    GRAY32F = 8, // 1 x float32
    H264 = 9,    // an encoded video chunk, no pixel layout
    YUYV = 10,   // 2 x uint8
};

// An image buffer: owned pixels, or a view of memory that someone else owns.
class Bitmap {
public:
    virtual ~Bitmap();
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    // Derived from the pixel layout; the channel order is not recorded, so a
    // bitmap made as BGR reports RGB.
    virtual ColorFormat getColorFormat() const = 0;
    // First pixel. Both fail on an empty bitmap.
    virtual const std::uint8_t *getConstData() const = 0;
    virtual std::uint8_t *getData() = 0;

    // New bitmap owning uninitialised pixels of the format's layout. Fails
    // with "unsupported colorFormat" for NONE, H264 and unknown values.
    static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat colorFormat);

    // A bitmap sharing the matrix's pixels (and OpenCV's reference count on
    // them when OpenCV owns them).
    static std::unique_ptr<Bitmap> createReference(cv::Mat &mat);

    // A bitmap over caller memory with the format's layout. stride <= 0 means
    // packed rows; otherwise it must cover a whole row. The memory must
    // outlive the bitmap.
    static std::unique_ptr<Bitmap> createReference(
        int width, int height, ColorFormat colorFormat, std::uint8_t *data, int stride);

    // The pixels as an OpenCV matrix. With copy == false (and always for
    // GRAY32F) the result shares the pixels; otherwise it is a deep copy, with
    // RGB and RGBA turned into OpenCV's BGR and BGRA order.
    cv::Mat asOpenCV(bool copy);
};

} // namespace kelvaro

#endif
