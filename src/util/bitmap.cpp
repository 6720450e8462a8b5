/*
 * Wraps an OpenCV matrix as the engine's bitmap type. Factories turn a color format, or a channel
 * count and data type, into a matrix type and then either allocate pixels or point at memory of
 * the caller. The matrix is the only state: size, color format and stride are read back from it on
 * each call, so layouts that look alike, such as RGB and BGR, cannot be told apart later. The
 * public Bitmap functions at the end use the same helpers and can also hand the pixels to OpenCV
 * as a shared header or a copy.
 */
#include "util/bitmap.hpp"

#include <climits>
#include <cstdint>
#include <fstream>

#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace kelvaro {
namespace util {
namespace {

int depthOf(ChannelDataType dataType) {
    switch (dataType) {
    case ChannelDataType::FLOAT32: return CV_32F;
    case ChannelDataType::UINT8: return CV_8U;
    case ChannelDataType::INT8: return CV_8S;
    case ChannelDataType::UINT16: return CV_16U;
    case ChannelDataType::INT16: return CV_16S;
    case ChannelDataType::INT32: return CV_32S;
    }
    throwError("Unsupported datatype");
}

// Zero is allowed and gives an empty bitmap; only negative sizes throw.
void checkSize(int width, int height) {
    if (width < 0 || height < 0) throwErrorf("invalid bitmap size %dx%d", width, height);
}

class BitmapImpl : public Bitmap {
public:
    BitmapImpl() = default;
    explicit BitmapImpl(cv::Mat m) : mat(std::move(m)) {}

    int getWidth() const override { return mat.cols; }
    int getHeight() const override { return mat.rows; }

    // Derived from depth and channel count alone. An image created as BGR therefore reports RGB,
    // any two-channel 8-bit image reports YUYV, and a float image reports GRAY32F whatever its
    // channel count. A cleared bitmap reports GRAY, since a default matrix has the 8-bit
    // single-channel type.
    ColorFormat getColorFormat() const override {
        const int channels = mat.channels();
        switch (mat.depth()) {
        case CV_8U:
            switch (channels) {
            case 1: return ColorFormat::GRAY;
            case 2: return ColorFormat::YUYV;
            case 3: return ColorFormat::RGB;
            case 4: return ColorFormat::RGBA;
            default: break;
            }
            break;
        case CV_16U:
            if (channels == 1) return ColorFormat::GRAY16;
            break;
        case CV_32F: return ColorFormat::GRAY32F;
        default: break;
        }
        throwError("unsupported image type");
    }

    const std::uint8_t *getConstData() const override {
        // An empty matrix has no pixels to point at, so callers test empty() first.
        KELVARO_ASSERT(!empty(), 81031);
        return mat.data;
    }

    std::uint8_t *getData() override {
        KELVARO_ASSERT(!empty(), 81032);
        return mat.data;
    }

    // Drops the matrix together with its size and type. Memory passed in by pointer is not freed,
    // as the matrix never owned it.
    void clear() override { mat = cv::Mat(); }
    bool empty() const override { return mat.empty(); }
    // Copies the pixels, so the result owns its memory even when this bitmap only refers to the
    // caller's.
    std::unique_ptr<Bitmap> clone() const override { return std::make_unique<BitmapImpl>(mat.clone()); }
    int getChannelCount() const override { return mat.channels(); }

    ChannelDataType getChannelDataType() const override {
        switch (mat.depth()) {
        case CV_32F: return ChannelDataType::FLOAT32;
        case CV_8U: return ChannelDataType::UINT8;
        case CV_8S: return ChannelDataType::INT8;
        case CV_16U: return ChannelDataType::UINT16;
        case CV_16S: return ChannelDataType::INT16;
        case CV_32S: return ChannelDataType::INT32;
        default: break;
        }
        throwError("Unsupported datatype");
    }

    // Gives out the live matrix: replacing it or changing its type changes what every other getter
    // reports.
    cv::Mat &asMat() override { return mat; }
    const cv::Mat &asMat() const override { return mat; }

    bool inBounds(int x, int y) const override { return x >= 0 && x < mat.cols && y >= 0 && y < mat.rows; }

    float getGray16(int x, int y, int outsideMode) const override {
        // Reading another layout as 16-bit samples would read past the rows.
        KELVARO_ASSERT(mat.type() == CV_16UC1, 81033);
        if (!inBounds(x, y)) {
            // Only mode 1 reads as 0 outside the image; all other modes throw.
            if (outsideMode == 1) return 0.0f;
            throwError("Out of bounds!");
        }
        return static_cast<float>(mat.at<std::uint16_t>(y, x));
    }

    // Points the bitmap at the caller's pixels without copying, so that memory must outlive the
    // bitmap and any matrix header made from it. A stride of 0 or less means tightly packed rows.
    void setReference(int width, int height, int channels, ChannelDataType dataType, void *data,
        int stride) override {
        checkSize(width, height);
        const int type = Bitmap::openCvType(channels, dataType);
        const std::int64_t channelBytes = Bitmap::bytesPerChannel(dataType);
        const std::int64_t rowBytes = static_cast<std::int64_t>(width) * channels * channelBytes;
        // The product is computed in 64 bits and must fit an int, the type used for strides.
        if (rowBytes > INT_MAX) throwErrorf("invalid bitmap size %dx%d", width, height);
        if (stride > 0) {
            if (stride < rowBytes) {
                throwErrorf("bitmap row stride %d is smaller than a row of %lld bytes", stride,
                    static_cast<long long>(rowBytes));
            }
            // OpenCV takes a row step only in whole channel values. For 100 pixels of three 16-bit
            // channels a row is 600 bytes: a stride of 640 passes, 601 does not.
            if (stride % channelBytes != 0) {
                throwErrorf("bitmap row stride %d is not a multiple of %lld bytes", stride,
                    static_cast<long long>(channelBytes));
            }
        }
        // Without pixels the data pointer is not looked at and may be null; the matrix still keeps
        // the type, so the color format can be read.
        if (width == 0 || height == 0) {
            mat = cv::Mat(height, width, type);
            return;
        }
        if (data == nullptr) throwError("bitmap pixel data is null");
        mat = cv::Mat(height, width, type, data, stride > 0 ? static_cast<size_t>(stride) : static_cast<size_t>(cv::Mat::AUTO_STEP));
    }

    bool encodePng(std::vector<std::uint8_t> &out) const override {
        // Cleared first, so the output holds no old bytes when encoding fails or throws.
        out.clear();
        const ColorFormat format = getColorFormat();
        LodePNGColorType pngType = LCT_GREY;
        switch (format) {
        case ColorFormat::GRAY: pngType = LCT_GREY; break;
        case ColorFormat::RGB: pngType = LCT_RGB; break;
        case ColorFormat::RGBA: pngType = LCT_RGBA; break;
        case ColorFormat::GRAY32F:
            // One float becomes one RGBA pixel; wider float layouts do not fit.
            if (mat.channels() == 1) {
                pngType = LCT_RGBA;
                break;
            }
            [[fallthrough]];
        default:
            throwErrorf("Unsupported color format in png encoding (%d)", static_cast<int>(format));
        }
        // Comes after the format check, so an empty bitmap of an unsupported format throws, while
        // other empty ones return false.
        if (empty()) return false;
        // The encoder expects rows without gaps, so row padding is removed here. An RGB image 3
        // pixels wide takes 9 bytes a row even if its stride is 16.
        const std::size_t rowBytes = mat.cols * mat.elemSize();
        std::vector<std::uint8_t> packed(rowBytes * mat.rows);
        for (int row = 0; row < mat.rows; ++row) {
            const std::uint8_t *source = mat.ptr<std::uint8_t>(row);
            std::copy(source, source + rowBytes, packed.begin() + row * rowBytes);
        }
        std::vector<unsigned char> png;
        // The 8 is the bit depth of one channel, which is why a 4-byte float can pass as one RGBA
        // pixel.
        const unsigned error = lodepng::encode(png, packed.data(), static_cast<unsigned>(mat.cols),
            static_cast<unsigned>(mat.rows), pngType, 8);
        if (error != 0) return false;
        out.assign(png.begin(), png.end());
        return true;
    }

    bool savePng(const std::string &path) const override {
        std::vector<std::uint8_t> png;
        // Encoding comes before the file is opened, so a failed encoding leaves an existing file
        // untouched.
        if (!encodePng(png)) return false;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file) return false;
        file.write(reinterpret_cast<const char *>(png.data()), static_cast<std::streamsize>(png.size()));
        return file.good();
    }

    // Bytes from one row to the next, including padding, so it can exceed width times pixel size.
    int getStride() const override { return static_cast<int>(mat.step[0]); }

private:
    cv::Mat mat;
};

// Copies only the matrix header, so both sides see the same pixels. If the caller's matrix owns
// them, OpenCV's reference count keeps them alive for the bitmap.
std::unique_ptr<Bitmap> referenceTo(cv::Mat &mat) {
    // Only plain images: a matrix of more dimensions has no rows and columns.
    KELVARO_ASSERT(mat.dims <= 2, 81034);
    return std::make_unique<BitmapImpl>(mat);
}

std::unique_ptr<Bitmap> referenceTo(int width, int height, ColorFormat colorFormat, std::uint8_t *data, int stride) {
    int channels = 0;
    ChannelDataType dataType = ChannelDataType::UINT8;
    if (!colorFormatLayout(colorFormat, channels, dataType)) throwError("unsupported colorFormat");
    auto bitmap = std::make_unique<BitmapImpl>();
    bitmap->setReference(width, height, channels, dataType, data, stride);
    return bitmap;
}

// Allocates pixels owned by the bitmap. Without zeroed their content is undefined and must be
// written before it is read.
std::unique_ptr<Bitmap> owned(int width, int height, int channels, ChannelDataType dataType, bool zeroed) {
    checkSize(width, height);
    const int type = Bitmap::openCvType(channels, dataType);
    cv::Mat mat = zeroed ? cv::Mat::zeros(height, width, type) : cv::Mat(height, width, type);
    return std::make_unique<BitmapImpl>(std::move(mat));
}

} // namespace

// Maps a format to its layout per pixel; YUYV counts as two 8-bit channels, so a row of 640 pixels
// takes 1280 bytes. When it returns false, channels is left unchanged and must not be used.
bool colorFormatLayout(ColorFormat colorFormat, int &channels, ChannelDataType &dataType) {
    dataType = ChannelDataType::UINT8;
    switch (colorFormat) {
    case ColorFormat::GRAY: channels = 1; return true;
    case ColorFormat::RGB:
    case ColorFormat::BGR: channels = 3; return true;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA: channels = 4; return true;
    case ColorFormat::YUYV: channels = 2; return true;
    case ColorFormat::GRAY16:
        channels = 1;
        dataType = ChannelDataType::UINT16;
        return true;
    case ColorFormat::GRAY32F:
        channels = 1;
        dataType = ChannelDataType::FLOAT32;
        return true;
    default: return false;
    }
}

int Bitmap::bytesPerChannel(ChannelDataType dataType) {
    switch (dataType) {
    case ChannelDataType::FLOAT32:
    case ChannelDataType::INT32: return 4;
    case ChannelDataType::UINT8:
    case ChannelDataType::INT8: return 1;
    case ChannelDataType::UINT16:
    case ChannelDataType::INT16: return 2;
    }
    throwError("Invalid data type");
}

int Bitmap::openCvType(int channels, ChannelDataType dataType) {
    const int depth = depthOf(dataType);
    // The type code packs the channel count into a few bits beside the depth, so a count out of
    // range would yield a different type.
    if (channels < 1 || channels > CV_CN_MAX) throwErrorf("invalid bitmap channel count %d", channels);
    return CV_MAKETYPE(depth, channels);
}

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, int channels, ChannelDataType dataType) {
    return owned(width, height, channels, dataType, false);
}

std::unique_ptr<Bitmap> Bitmap::createZeroed(int width, int height, int channels, ChannelDataType dataType) {
    return owned(width, height, channels, dataType, true);
}

// Zeroes the pixels, unlike the public Bitmap::create for a color format below, which leaves them
// undefined.
std::unique_ptr<Bitmap> Bitmap::createForColorFormat(int width, int height, ColorFormat colorFormat) {
    int channels = 0;
    ChannelDataType dataType = ChannelDataType::UINT8;
    if (!colorFormatLayout(colorFormat, channels, dataType)) throwError("unsupported colorFormat");
    return owned(width, height, channels, dataType, true);
}

std::unique_ptr<Bitmap> Bitmap::createEmpty() { return std::make_unique<BitmapImpl>(); }

// Takes over size and type only; the pixels are newly allocated and not copied.
std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat &mat) {
    // A matrix with more than two dimensions has -1 for rows and cols, which cannot size a new
    // one.
    KELVARO_ASSERT(mat.dims <= 2, 81035);
    return std::make_unique<BitmapImpl>(cv::Mat(mat.rows, mat.cols, mat.type()));
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &mat) { return referenceTo(mat); }

std::unique_ptr<Bitmap> Bitmap::createReference(
    int width, int height, ColorFormat colorFormat, std::uint8_t *data, int stride) {
    return referenceTo(width, height, colorFormat, data, stride);
}

} // namespace util

Bitmap::~Bitmap() = default;

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat colorFormat) {
    int channels = 0;
    util::ChannelDataType dataType = util::ChannelDataType::UINT8;
    if (!util::colorFormatLayout(colorFormat, channels, dataType)) util::throwError("unsupported colorFormat");
    return util::Bitmap::create(width, height, channels, dataType);
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &mat) { return util::referenceTo(mat); }

std::unique_ptr<Bitmap> Bitmap::createReference(
    int width, int height, ColorFormat colorFormat, std::uint8_t *data, int stride) {
    return util::referenceTo(width, height, colorFormat, data, stride);
}

// Without copy, the result is a header on this bitmap's pixels in their stored channel order. It
// holds no reference count, so it must not be used after the bitmap is gone. With copy, RGB and
// RGBA become BGR and BGRA, the order OpenCV's image functions expect.
cv::Mat Bitmap::asOpenCV(bool copy) {
    const ColorFormat format = getColorFormat();
    const int width = getWidth();
    const int height = getHeight();
    // Asserts that the bitmap is not empty, so callers check that before converting.
    std::uint8_t *data = getData();
    // Every bitmap the engine makes is a util::Bitmap; anything else is taken
    // as packed single-channel floats where that matters.
    const auto *internal = dynamic_cast<const util::Bitmap *>(this);
    const int floatChannels = internal != nullptr ? internal->getChannelCount() : 1;
    // Passing the real stride keeps rows aligned when the bitmap refers to padded memory.
    const std::size_t stride = internal != nullptr ? static_cast<std::size_t>(internal->getStride()) : static_cast<std::size_t>(cv::Mat::AUTO_STEP);
    int type = CV_8UC1;
    switch (format) {
    // A float bitmap keeps its own channel count so the header spans its rows exactly.
    case ColorFormat::GRAY32F: type = CV_32FC(floatChannels); break;
    case ColorFormat::GRAY16: type = CV_16UC1; break;
    case ColorFormat::YUYV: type = CV_8UC2; break;
    case ColorFormat::RGB: type = CV_8UC3; break;
    case ColorFormat::RGBA: type = CV_8UC4; break;
    default: type = CV_8UC1; break;
    }
    cv::Mat header(height, width, type, data, stride);
    // Float images are returned as a shared header even when copy is true; a caller who needs
    // separate pixels has to clone the result.
    if (format == ColorFormat::GRAY32F || !copy) return header;
    cv::Mat result;
    if (format == ColorFormat::RGB) {
        cv::cvtColor(header, result, cv::COLOR_RGB2BGR);
    } else if (format == ColorFormat::RGBA) {
        cv::cvtColor(header, result, cv::COLOR_RGBA2BGRA);
    } else {
        result = header.clone();
    }
    return result;
}

} // namespace kelvaro
