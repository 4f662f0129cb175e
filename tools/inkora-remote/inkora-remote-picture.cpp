// Signature pictures: SVG paths of the strokes as captured, and a PNG
// rendered with the project's drawing primitives (written by encode_png).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "inkora-graphics.h"
#include "inkora-remote.h"

namespace inkora::tool {
namespace {

// Worked example: -0.001 prints as "-0.00", trimming leaves "-0", and that is returned as "0".
std::string number(double value) {
    // Two decimals at most, trailing zeros dropped: 12, 12.5, 7.79.
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string out = text;
    while (!out.empty() && out.back() == '0')
        out.pop_back();
    if (!out.empty() && out.back() == '.')
        out.pop_back();
    return out == "-0" ? "0" : out;
}

// Shared by the SVG stroke width and the PNG line thickness, so both pictures draw strokes equally
// thick.
constexpr double kStrokeWidth = 2.5;

} // namespace

std::string signature_svg(const Signature& signature) {
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // The viewBox matches width and height, so stroke coordinates map one to one onto output
    // pixels.
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(signature.width) + "\" height=\"" +
           std::to_string(signature.height) + "\" viewBox=\"0 0 " + std::to_string(signature.width) + " " +
           std::to_string(signature.height) + "\">\n";
    // Fills the background, since every path is drawn in black.
    svg += "  <rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    for (const auto& stroke : signature.strokes) {
        // Empty strokes produce no path element at all.
        if (stroke.empty())
            continue;
        std::string d = "M " + number(stroke[0].x) + " " + number(stroke[0].y);
        // A lone point still shows, as a dot drawn by the round cap.
        if (stroke.size() == 1)
            d += " L " + number(stroke[0].x) + " " + number(stroke[0].y);
        // Starts at 1 because point 0 is already the M command.
        for (size_t i = 1; i < stroke.size(); ++i)
            d += " L " + number(stroke[i].x) + " " + number(stroke[i].y);
        svg += "  <path d=\"" + d + "\" fill=\"none\" stroke=\"black\" stroke-width=\"" + number(kStrokeWidth) +
               "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n";
    }
    svg += "</svg>\n";
    return svg;
}

std::vector<uint8_t> signature_png(const Signature& signature) {
    // Zero or negative sizes fall back to 1, so the bitmap and PNG are never empty.
    const int width = std::max(1, signature.width);
    const int height = std::max(1, signature.height);
    // Each row holds 3 bytes per pixel, padded to a multiple of 4 bytes. For width 5: (120 + 31) /
    // 32 = 4, times 4 = 16 bytes instead of 15.
    const int32_t row_size = ((width * 24 + 31) / 32) * 4;
    std::vector<uint8_t> buffer(static_cast<size_t>(INKORA_BITMAP_HEADER_SIZE) + static_cast<size_t>(row_size) * height);
    inkora_bitmap bitmap{};
    inkora_bitmap_init(&bitmap, buffer.data(), width, height);
    // Pixels are read back with the top three bytes as red, green and blue, so the low byte here
    // never reaches the image.
    constexpr inkora_gcolor black = 0x000000FF;
    for (const auto& stroke : signature.strokes) {
        for (size_t i = 0; i < stroke.size(); ++i) {
            // At i == 0 both ends are the first point, so a one-point stroke still draws a dot.
            // After that, each pass joins consecutive points.
            const Point& a = stroke[i == 0 ? 0 : i - 1];
            const Point& b = stroke[i];
            // Coordinates are rounded to whole pixels here, while the SVG keeps two decimals.
            inkora_draw_thick_aa_line(&bitmap, static_cast<int32_t>(std::lround(a.x)),
                                      static_cast<int32_t>(std::lround(a.y)), static_cast<int32_t>(std::lround(b.x)),
                                      static_cast<int32_t>(std::lround(b.y)), static_cast<float>(kStrokeWidth), black);
        }
    }

    Image image;
    image.width = width;
    image.height = height;
    // Rows go top to bottom, three bytes per pixel.
    image.rgb.reserve(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const inkora_gcolor c = inkora_get_pixel(&bitmap, x, y);
            image.rgb.push_back(static_cast<uint8_t>(c >> 24));
            image.rgb.push_back(static_cast<uint8_t>(c >> 16));
            image.rgb.push_back(static_cast<uint8_t>(c >> 8));
        }
    }
    return encode_png(image);
}

bool write_file(const std::string& path, std::string_view bytes, std::string* error) {
    struct Closer {
        void operator()(FILE* file) const noexcept { std::fclose(file); }
    };
    // The deleter closes the file on every return path.
    std::unique_ptr<FILE, Closer> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        // error may be null, in which case only the false return reports the failure.
        if (error != nullptr)
            *error = std::strerror(errno);
        return false;
    }
    // The flush makes buffered write errors surface here, before true is returned.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || std::fflush(file.get()) != 0) {
        if (error != nullptr)
            *error = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace inkora::tool
