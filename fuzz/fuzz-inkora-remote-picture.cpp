// Fuzzes the picture reader: any bytes, as a file given to `display image`,
// go through decode_image (PNG through libspng with the tool's limits, or
// BMP). A picture that is read must have the size it claims and stay within
// the limits; it is then shrunk for the display and written back as PNG,
// which must read back to the same pixels.
#include <cstdint>
#include <cstdlib>

#include "inkora-remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace inkora::tool;
    std::string error;
    const auto image = decode_image(std::span<const uint8_t>(data, size), &error);
    if (!image) {
        if (error.empty())
            std::abort();
        return 0;
    }
    if (image->width <= 0 || image->height <= 0 || static_cast<uint64_t>(image->width) > kImageMaxSide ||
        static_cast<uint64_t>(image->height) > kImageMaxSide ||
        static_cast<uint64_t>(image->width) * static_cast<uint64_t>(image->height) > kImageMaxPixels ||
        image->rgb.size() != static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 3)
        std::abort();
    const Image shown = scale_to_fit(*image, 320, 192);
    const std::vector<uint8_t> png = encode_png(shown);
    const auto again = decode_image(png, &error);
    if (!again || again->width != shown.width || again->height != shown.height || again->rgb != shown.rgb)
        std::abort();
    return 0;
}
