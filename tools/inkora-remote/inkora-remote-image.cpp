// Pictures for the pad's display: small decoders for the two formats an
// administrator is likely to have at hand (PNG and uncompressed BMP), fitting
// a picture into the display, and the PNG writer that screenshots and
// signatures share.
//
// Everything read from a file is checked before use: chunk and header
// lengths, CRCs, dimensions (at most kImageMaxSide pixels a side and
// kImageMaxPixels in all, so a hostile header cannot make us allocate
// gigabytes) and the exact amount of inflated data.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "inkora-remote.h"

namespace inkora::tool {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t be32(std::span<const uint8_t> bytes, size_t at) {
    return (static_cast<uint32_t>(bytes[at]) << 24) | (static_cast<uint32_t>(bytes[at + 1]) << 16) |
           (static_cast<uint32_t>(bytes[at + 2]) << 8) | bytes[at + 3];
}

uint32_t le32(std::span<const uint8_t> bytes, size_t at) {
    return bytes[at] | (static_cast<uint32_t>(bytes[at + 1]) << 8) | (static_cast<uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

uint16_t le16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

void put_be32(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void put_png_chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    const size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + type_at, static_cast<uInt>(4 + data.size()));
    put_be32(out, static_cast<uint32_t>(crc));
}

bool fail(std::string* error, const std::string& text) {
    if (error != nullptr)
        *error = text;
    return false;
}

bool dimensions_ok(uint64_t width, uint64_t height, std::string* error) {
    if (width == 0 || height == 0)
        return fail(error, "the picture has no pixels");
    if (width > kImageMaxSide || height > kImageMaxSide || width * height > kImageMaxPixels)
        return fail(error, "the picture is " + std::to_string(width) + " x " + std::to_string(height) +
                               " pixels; at most " + std::to_string(kImageMaxSide) + " a side and " +
                               std::to_string(kImageMaxPixels) + " pixels are read");
    return true;
}

// A colour with alpha laid over the display's white.
uint8_t over_white(uint8_t value, uint8_t alpha) {
    return static_cast<uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

std::optional<Image> decode_png(std::span<const uint8_t> bytes, std::string* error) {
    uint32_t width = 0, height = 0;
    uint8_t depth = 0, colour = 0, interlace = 0;
    bool have_header = false, ended = false;
    std::vector<uint8_t> palette;        // RGB triples
    std::vector<uint8_t> palette_alpha;  // tRNS of a palette picture
    std::vector<uint8_t> packed;
    size_t at = 8;
    while (!ended) {
        if (bytes.size() - at < 12) {
            fail(error, "the PNG file ends in the middle of a chunk (truncated?)");
            return std::nullopt;
        }
        const uint32_t length = be32(bytes, at);
        if (length > bytes.size() - at - 12) {
            fail(error, "a PNG chunk claims " + std::to_string(length) + " bytes, more than the file holds (truncated?)");
            return std::nullopt;
        }
        const std::string type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
        const std::span<const uint8_t> data = bytes.subspan(at + 8, length);
        const uint32_t crc = be32(bytes, at + 8 + length);
        if (crc32(0L, bytes.data() + at + 4, static_cast<uInt>(length + 4)) != crc) {
            fail(error, "the PNG chunk " + type + " is damaged (CRC mismatch)");
            return std::nullopt;
        }
        at += 12 + length;
        if (!have_header && type != "IHDR") {
            fail(error, "the PNG file does not start with its header chunk");
            return std::nullopt;
        }
        if (type == "IHDR") {
            if (length != 13 || have_header) {
                fail(error, "the PNG header chunk is malformed");
                return std::nullopt;
            }
            have_header = true;
            width = be32(data, 0);
            height = be32(data, 4);
            depth = data[8];
            colour = data[9];
            interlace = data[12];
            if (data[10] != 0 || data[11] != 0) {
                fail(error, "the PNG file uses an unknown compression or filter method");
                return std::nullopt;
            }
        } else if (type == "PLTE") {
            if (length % 3 != 0 || length > 256 * 3) {
                fail(error, "the PNG palette is malformed");
                return std::nullopt;
            }
            palette.assign(data.begin(), data.end());
        } else if (type == "tRNS") {
            if (colour == 3)
                palette_alpha.assign(data.begin(), data.end());
        } else if (type == "IDAT") {
            if (packed.size() + length > kImageMaxFileBytes) {
                fail(error, "the PNG file's image data is too large");
                return std::nullopt;
            }
            packed.insert(packed.end(), data.begin(), data.end());
        } else if (type == "IEND") {
            ended = true;
        } else if ((type[0] & 0x20) == 0) {
            fail(error, "the PNG file needs the chunk " + type + ", which this reader does not know");
            return std::nullopt;
        }
    }
    if (!dimensions_ok(width, height, error))
        return std::nullopt;
    size_t channels = 0;
    switch (colour) {
    case 0: channels = 1; break; // grey
    case 2: channels = 3; break; // RGB
    case 3: channels = 1; break; // palette
    case 4: channels = 2; break; // grey and alpha
    case 6: channels = 4; break; // RGBA
    default:
        fail(error, "the PNG colour type " + std::to_string(colour) + " is not valid");
        return std::nullopt;
    }
    if (depth != 8) {
        fail(error, "the PNG file has " + std::to_string(depth) +
                        "-bit samples; only 8-bit grey, grey with alpha, RGB, RGBA and palette pictures are read");
        return std::nullopt;
    }
    if (interlace != 0) {
        fail(error, "the PNG file is interlaced; save it without interlacing");
        return std::nullopt;
    }
    if (colour == 3 && palette.empty()) {
        fail(error, "the PNG palette picture has no palette");
        return std::nullopt;
    }
    const size_t stride = width * channels;
    std::vector<uint8_t> raw(static_cast<size_t>(height) * (stride + 1));
    uLongf raw_size = static_cast<uLongf>(raw.size());
    uLong packed_size = static_cast<uLong>(packed.size());
    const int inflated = uncompress2(raw.data(), &raw_size, packed.data(), &packed_size);
    if (inflated != Z_OK || raw_size != raw.size()) {
        fail(error, inflated == Z_BUF_ERROR || (inflated == Z_OK && raw_size != raw.size())
                        ? "the PNG image data does not hold the picture's rows (truncated or damaged)"
                        : "the PNG image data cannot be inflated (damaged)");
        return std::nullopt;
    }
    // Undo the row filters in place.
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = raw.data() + y * (stride + 1);
        const uint8_t filter = row[0];
        uint8_t* line = row + 1;
        const uint8_t* above = y > 0 ? raw.data() + (y - 1) * (stride + 1) + 1 : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            const uint8_t a = i >= channels ? line[i - channels] : 0;
            const uint8_t b = above != nullptr ? above[i] : 0;
            const uint8_t c = (above != nullptr && i >= channels) ? above[i - channels] : 0;
            switch (filter) {
            case 0: break;
            case 1: line[i] = static_cast<uint8_t>(line[i] + a); break;
            case 2: line[i] = static_cast<uint8_t>(line[i] + b); break;
            case 3: line[i] = static_cast<uint8_t>(line[i] + (a + b) / 2); break;
            case 4: line[i] = static_cast<uint8_t>(line[i] + paeth(a, b, c)); break;
            default:
                fail(error, "the PNG row " + std::to_string(y) + " has an unknown filter (damaged)");
                return std::nullopt;
            }
        }
    }
    Image image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.rgb.resize(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* line = raw.data() + y * (stride + 1) + 1;
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* out = image.rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
            const uint8_t* in = line + x * channels;
            uint8_t r = 0, g = 0, b = 0, alpha = 255;
            switch (colour) {
            case 0: r = g = b = in[0]; break;
            case 4: r = g = b = in[0]; alpha = in[1]; break;
            case 2: r = in[0]; g = in[1]; b = in[2]; break;
            case 6: r = in[0]; g = in[1]; b = in[2]; alpha = in[3]; break;
            case 3: {
                const size_t index = in[0];
                if (index * 3 + 2 >= palette.size()) {
                    fail(error, "the PNG picture uses colour " + std::to_string(index) + ", beyond its palette");
                    return std::nullopt;
                }
                r = palette[index * 3];
                g = palette[index * 3 + 1];
                b = palette[index * 3 + 2];
                if (index < palette_alpha.size())
                    alpha = palette_alpha[index];
                break;
            }
            }
            out[0] = over_white(r, alpha);
            out[1] = over_white(g, alpha);
            out[2] = over_white(b, alpha);
        }
    }
    return image;
}

std::optional<Image> decode_bmp(std::span<const uint8_t> bytes, std::string* error) {
    if (bytes.size() < 54) {
        fail(error, "the BMP file is shorter than its headers (truncated?)");
        return std::nullopt;
    }
    const uint32_t offset = le32(bytes, 10);
    const uint32_t info_size = le32(bytes, 14);
    if (info_size < 40 || info_size > bytes.size() - 14) {
        fail(error, "the BMP file has an information header this reader does not know (size " +
                        std::to_string(info_size) + ")");
        return std::nullopt;
    }
    const auto width = static_cast<int32_t>(le32(bytes, 18));
    const auto raw_height = static_cast<int32_t>(le32(bytes, 22));
    const uint16_t planes = le16(bytes, 26);
    const uint16_t bits = le16(bytes, 28);
    const uint32_t compression = le32(bytes, 30);
    if (planes != 1 || width <= 0 || raw_height == 0 || raw_height == INT32_MIN) {
        fail(error, "the BMP header is malformed");
        return std::nullopt;
    }
    const bool top_down = raw_height < 0;
    const int64_t height = top_down ? -static_cast<int64_t>(raw_height) : raw_height;
    if (bits != 24 && bits != 32) {
        fail(error, "the BMP file has " + std::to_string(bits) +
                        " bits per pixel; only uncompressed 24-bit and 32-bit pictures are read");
        return std::nullopt;
    }
    if (compression != 0) {
        fail(error, "the BMP file is compressed (method " + std::to_string(compression) +
                        "); only uncompressed pictures are read");
        return std::nullopt;
    }
    if (!dimensions_ok(static_cast<uint64_t>(width), static_cast<uint64_t>(height), error))
        return std::nullopt;
    const uint64_t row = ((static_cast<uint64_t>(width) * bits + 31) / 32) * 4;
    if (offset < 14 + info_size || offset > bytes.size() || row * height > bytes.size() - offset) {
        fail(error, "the BMP file holds fewer pixels than its header announces (truncated?)");
        return std::nullopt;
    }
    Image image;
    image.width = width;
    image.height = static_cast<int>(height);
    image.rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    const size_t step = bits / 8;
    for (int64_t y = 0; y < height; ++y) {
        const int64_t stored = top_down ? y : height - 1 - y;
        const uint8_t* line = bytes.data() + offset + stored * row;
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* in = line + x * step;
            uint8_t* out = image.rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    return image;
}

} // namespace

std::optional<Image> decode_image(std::span<const uint8_t> bytes, std::string* error) {
    if (bytes.size() > kImageMaxFileBytes) {
        fail(error, "the file is larger than " + std::to_string(kImageMaxFileBytes) + " bytes");
        return std::nullopt;
    }
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0)
        return decode_png(bytes, error);
    if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M')
        return decode_bmp(bytes, error);
    fail(error, bytes.empty() ? "the file is empty" : "the file is neither a PNG nor a BMP picture");
    return std::nullopt;
}

Image scale_to_fit(const Image& image, int max_width, int max_height) {
    if (image.width <= max_width && image.height <= max_height)
        return image;
    // The largest size with the picture's proportions inside the box.
    const double factor = std::min(static_cast<double>(max_width) / image.width,
                                   static_cast<double>(max_height) / image.height);
    Image scaled;
    scaled.width = std::max(1, static_cast<int>(image.width * factor));
    scaled.height = std::max(1, static_cast<int>(image.height * factor));
    scaled.rgb.resize(static_cast<size_t>(scaled.width) * scaled.height * 3);
    // Each new pixel is the mean of the source pixels its area covers.
    for (int y = 0; y < scaled.height; ++y) {
        const int y0 = static_cast<int>(static_cast<int64_t>(y) * image.height / scaled.height);
        const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * image.height / scaled.height));
        for (int x = 0; x < scaled.width; ++x) {
            const int x0 = static_cast<int>(static_cast<int64_t>(x) * image.width / scaled.width);
            const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * image.width / scaled.width));
            uint64_t sum[3] = {0, 0, 0};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += image.rgb[(static_cast<size_t>(sy) * image.width + sx) * 3 + c];
            const uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
            for (int c = 0; c < 3; ++c)
                scaled.rgb[(static_cast<size_t>(y) * scaled.width + x) * 3 + c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
        }
    }
    return scaled;
}

std::vector<uint8_t> encode_png(const Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != static_cast<size_t>(image.width) * image.height * 3)
        return {};
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(image.height) * (1 + 3 * static_cast<size_t>(image.width)));
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0);
        const auto* row = image.rgb.data() + static_cast<size_t>(y) * image.width * 3;
        raw.insert(raw.end(), row, row + static_cast<size_t>(image.width) * 3);
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return {};
    packed.resize(packed_size);
    std::vector<uint8_t> png(kPngSignature, kPngSignature + 8);
    std::vector<uint8_t> header;
    put_be32(header, static_cast<uint32_t>(image.width));
    put_be32(header, static_cast<uint32_t>(image.height));
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, adaptive filters, no interlace
    put_png_chunk(png, "IHDR", header);
    put_png_chunk(png, "IDAT", packed);
    put_png_chunk(png, "IEND", {});
    return png;
}

} // namespace inkora::tool
