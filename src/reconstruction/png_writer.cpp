/*
 * Converts an OpenCV image to the sample layout PNG expects, encodes it in memory and then saves
 * the bytes. The pixel type selects the conversion, colour type and bit depth together, so a new
 * case must set all three consistently. Encoding finishes before the output file is touched, so an
 * unsupported type or an encoding error leaves that file alone.
 */
#include "reconstruction/png_writer.hpp"

#include <cstdint>
#include <vector>

#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace reconstruction {

void writePng(const cv::Mat &image, const std::string &path) { writePng(image, path, path); }

void writePng(const cv::Mat &image, const std::string &file, const std::string &path) {
    LodePNGColorType colorType = LCT_GREY;
    unsigned bitDepth = 8;
    cv::Mat pixels;
    switch (image.type()) {
    // Shares the caller's pixel data without copying; nothing below writes to it.
    case CV_8UC1: pixels = image; break;
    case CV_16UC1: {
        // PNG stores 16-bit samples high byte first.
        pixels.create(image.rows, image.cols, CV_8UC2);
        // Two 8-bit channels serve as the two bytes of a sample: 0x1234 becomes 0x12, 0x34
        // whatever the byte order of the machine.
        for (int r = 0; r < image.rows; ++r) {
            const std::uint16_t *src = image.ptr<std::uint16_t>(r);
            std::uint8_t *dst = pixels.ptr<std::uint8_t>(r);
            for (int c = 0; c < image.cols; ++c) {
                dst[2 * c] = static_cast<std::uint8_t>(src[c] >> 8);
                dst[2 * c + 1] = static_cast<std::uint8_t>(src[c] & 0xff);
            }
        }
        bitDepth = 16;
        break;
    }
    case CV_8UC3:
        cv::cvtColor(image, pixels, cv::COLOR_BGR2RGB);
        colorType = LCT_RGB;
        break;
    case CV_8UC4:
        cv::cvtColor(image, pixels, cv::COLOR_BGRA2RGBA);
        colorType = LCT_RGBA;
        break;
    default: util::throwError("unsupported image type");
    }
    // The encoder reads rows back to back.
    if (!pixels.isContinuous()) pixels = pixels.clone();
    // Keep the stated colour type and depth: by default the encoder may pick
    // a smaller one (a palette for a uniform texture, say).
    lodepng::State state;
    state.encoder.auto_convert = 0;
    // The raw and PNG modes are set alike, so the encoder takes the buffer as it is laid out and
    // has no colour conversion to do.
    state.info_raw.colortype = colorType;
    state.info_raw.bitdepth = bitDepth;
    state.info_png.color.colortype = colorType;
    state.info_png.color.bitdepth = bitDepth;
    std::vector<unsigned char> png;
    unsigned error = lodepng::encode(png, pixels.ptr<unsigned char>(), static_cast<unsigned>(pixels.cols),
        static_cast<unsigned>(pixels.rows), state);
    // `error` carries the result of both steps: saving is skipped after a failed encode, and
    // either failure reaches the throw below.
    if (error == 0) {
        const util::FifoWriteGuard fifo(file);
        if (fifo.noReader()) util::throwErrorf("Failed to save image %s: a FIFO that no process reads.", path.c_str());
        error = lodepng::save_file(png, file);
    }
    if (error != 0) util::throwErrorf("Failed to save image %s.", path.c_str());
}

} // namespace reconstruction
} // namespace kelvaro
