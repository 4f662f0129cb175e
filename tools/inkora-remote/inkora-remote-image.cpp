// Pictures for the pad's display: PNG read and written with libspng, a small
// decoder for uncompressed BMP, and fitting a picture into the display. The
// PNG writer serves screenshots and signatures.
//
// Everything read from a file is checked before use. PNG: libspng checks the
// chunks, their CRCs and the image data; it is told our limits before it
// reads a byte (at most kImageMaxSide pixels a side; kPngExtraBytes for the
// ancillary chunks it keeps, such as texts and colour profiles), we check
// kImageMaxPixels before
// anything is allocated for the pixels, so a hostile header cannot make us
// allocate gigabytes, and every palette index against the palette. BMP:
// header lengths and dimensions against the same limits.
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "inkora-remote.h"

namespace inkora::tool {
namespace {

// Compared with the first eight bytes in decode_image to tell a PNG file from a BMP file.
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The ancillary chunks that libspng keeps (texts, inflated zTXt and iTXt,
// the ICC profile, Exif, ...) may take this much memory in all. Image data
// and unknown chunks are not kept, so this does not limit them.
constexpr size_t kPngExtraBytes = 4u << 20;

// Reads a big-endian 32-bit value; the caller must make sure at+3 lies inside bytes. For example,
// 00 00 01 00 gives 256.
uint32_t be32(std::span<const uint8_t> bytes, size_t at) {
    return (static_cast<uint32_t>(bytes[at]) << 24) | (static_cast<uint32_t>(bytes[at + 1]) << 16) |
           (static_cast<uint32_t>(bytes[at + 2]) << 8) | bytes[at + 3];
}

// Reads a little-endian 32-bit value, the byte order of BMP header fields; for example, 00 01 00
// 00 gives 256.
uint32_t le32(std::span<const uint8_t> bytes, size_t at) {
    return bytes[at] | (static_cast<uint32_t>(bytes[at + 1]) << 8) | (static_cast<uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// Reads a little-endian 16-bit value, used here for the plane count and bit depth of a BMP.
uint16_t le16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Stores the message only when error is non-null, and always returns false so that bool callers
// can return its result directly.
bool fail(std::string* error, const std::string& text) {
    if (error != nullptr)
        *error = text;
    return false;
}

// Applies one set of limits to both PNG and BMP; arguments are 64-bit, so width*height of two
// 32-bit values cannot overflow. Zero in either side is refused first.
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
    // Returns value*alpha/255 plus white*(255-alpha)/255, rounded to nearest by the +127. For
    // example, value 0 with alpha 128 gives 32512/255 = 127; alpha 255 returns value, and alpha 0
    // returns 255.
    return static_cast<uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

// Frees the libspng context when SpngContext goes out of scope, on every return path.
struct SpngFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

// What a libspng error means for the person who chose the file.
std::string png_failure(int code, std::span<const uint8_t> bytes) {
    // Several libspng codes share one message. Where the header bytes are at hand, they are quoted
    // so the person sees which size or type was refused.
    switch (code) {
    case SPNG_IO_EOF:
    case SPNG_IO_ERROR:
    case SPNG_EOF:
    case SPNG_EIO:
        return "the PNG file ends in the middle of a chunk (truncated?)";
    case SPNG_ECHUNK_CRC:
        return "a PNG chunk is damaged (CRC mismatch)";
    case SPNG_EUSER_WIDTH:
    case SPNG_EUSER_HEIGHT:
    case SPNG_EWIDTH:
    case SPNG_EHEIGHT:
        // libspng refuses the header before it hands it out: the size is
        // read from the header chunk, which it found where it belongs.
        if (bytes.size() >= 24) {
            std::string text;
            // Reuses dimensions_ok so that a too-large picture gets the same message with its size
            // as one that libspng let through.
            if (!dimensions_ok(be32(bytes, 16), be32(bytes, 20), &text))
                return text;
        }
        return "the PNG header gives a size that is not valid";
    case SPNG_EBIT_DEPTH:
    case SPNG_ECOLOR_TYPE:
        // Bit depth is byte 24 and colour type byte 25 of the file, right after width and height
        // in IHDR.
        if (bytes.size() >= 26)
            return "the PNG header gives colour type " + std::to_string(bytes[25]) + " with " +
                   std::to_string(bytes[24]) + "-bit samples, which is not valid";
        return "the PNG header is malformed";
    case SPNG_ECOMPRESSION_METHOD:
    case SPNG_EFILTER_METHOD:
        return "the PNG file uses an unknown compression or filter method";
    case SPNG_EINTERLACE_METHOD:
        return "the PNG file uses an unknown interlace method";
    case SPNG_EIHDR_SIZE:
    case SPNG_ENOIHDR:
        return "the PNG file does not start with a valid header chunk";
    case SPNG_ECHUNK_UNKNOWN_CRITICAL:
        return "the PNG file needs a chunk that this reader does not know";
    case SPNG_ENOPLTE:
    case SPNG_ETRNS_NO_PLTE:
        return "the PNG palette picture has no palette";
    case SPNG_EPLTE_IDX:
        return "the PNG picture uses a colour beyond its palette";
    case SPNG_EIDAT_TOO_SHORT:
        return "the PNG image data does not hold the picture's rows (truncated or damaged)";
    case SPNG_EIDAT_STREAM:
    case SPNG_EZLIB:
        return "the PNG image data cannot be inflated (damaged)";
    case SPNG_EFILTER:
        return "a PNG row has an unknown filter (damaged)";
    case SPNG_ECHUNK_LIMITS:
        return "the PNG file's extra data (texts, colour profile, Exif) is larger than this reader accepts (" +
               std::to_string(kPngExtraBytes >> 20) + " MiB)";
    case SPNG_EMEM:
        return "out of memory for reading the PNG file";
    default:
        // Codes not named above fall back to libspng's own text.
        return std::string("the PNG file is damaged: ") + spng_strerror(code);
    }
}

std::optional<Image> decode_png(std::span<const uint8_t> bytes, std::string* error) {
    // Flags 0 make a decoder context.
    const SpngContext context(spng_ctx_new(0));
    if (!context) {
        fail(error, "out of memory for reading the PNG file");
        return std::nullopt;
    }
    spng_ctx* ctx = context.get();
    // The limits are set before the buffer, so libspng refuses an oversized header while reading
    // it.
    int code = spng_set_image_limits(ctx, static_cast<uint32_t>(kImageMaxSide), static_cast<uint32_t>(kImageMaxSide));
    if (code == 0)
        code = spng_set_chunk_limits(ctx, kPngExtraBytes, kPngExtraBytes);
    // Damaged critical chunks refuse the file; damaged ancillary ones are dropped.
    if (code == 0)
        code = spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    if (code == 0)
        code = spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    spng_ihdr header{};
    if (code == 0)
        code = spng_get_ihdr(ctx, &header);
    if (code != 0) {
        fail(error, png_failure(code, bytes));
        return std::nullopt;
    }
    // Checked before any pixel memory is reserved; after this, pixels fits in size_t.
    if (!dimensions_ok(header.width, header.height, error))
        return std::nullopt;
    const size_t pixels = static_cast<size_t>(header.width) * header.height;
    Image image;
    image.width = static_cast<int>(header.width);
    image.height = static_cast<int>(header.height);
    if (header.color_type == SPNG_COLOR_TYPE_INDEXED) {
        // Palette pictures: the indices as stored (rows packed at 1, 2, 4 or 8
        // bits, deinterlaced), each checked against the palette, which
        // libspng leaves to us.
        const size_t depth = header.bit_depth;
        // Packed rows are padded to whole bytes: width 5 at 2 bits is 10 bits, so (10+7)/8 = 2
        // bytes a row.
        const size_t row_bytes = (static_cast<size_t>(header.width) * depth + 7) / 8;
        size_t size = 0;
        // SPNG_FMT_PNG yields the samples as stored. If libspng's size differs from the packed
        // layout, the indexing below would be wrong, so the mismatch is turned into an error.
        code = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size);
        if (code == 0 && (depth > 8 || size != row_bytes * header.height))
            code = SPNG_EINTERNAL;
        std::vector<uint8_t> indices;
        if (code == 0) {
            indices.resize(size);
            code = spng_decode_image(ctx, indices.data(), indices.size(), SPNG_FMT_PNG, 0);
        }
        spng_plte palette{};
        if (code == 0)
            code = spng_get_plte(ctx, &palette);
        // A palette picture with no PLTE chunk is reported as missing its palette rather than with
        // a generic chunk error.
        if (code == SPNG_ECHUNKAVAIL)
            code = SPNG_ENOPLTE;
        spng_trns trns{};
        uint32_t alphas = 0;
        if (code == 0) {
            // tRNS is optional: its absence leaves alphas at 0, so every entry is opaque, while
            // any other error ends decoding.
            const int got = spng_get_trns(ctx, &trns);
            if (got == 0)
                alphas = std::min<uint32_t>(trns.n_type3_entries, 256);
            else if (got != SPNG_ECHUNKAVAIL)
                code = got;
        }
        if (code != 0) {
            fail(error, png_failure(code, bytes));
            return std::nullopt;
        }
        image.rgb.resize(pixels * 3);
        // Depth 4 gives mask 15 and depth 1 gives mask 1.
        const unsigned mask = (1u << depth) - 1;
        for (uint32_t y = 0; y < header.height; ++y) {
            const uint8_t* row = indices.data() + y * row_bytes;
            for (uint32_t x = 0; x < header.width; ++x) {
                const size_t bit = static_cast<size_t>(x) * depth;
                // Samples are packed high bits first. At depth 2, x=1 gives bit 2 and shift 8-2-2
                // = 4, which selects bits 5-4 of the row's first byte.
                const unsigned index = (row[bit / 8] >> (8 - depth - bit % 8)) & mask;
                // For example, a 4-bit picture with a 10-entry palette that uses index 12 is
                // refused here.
                if (index >= palette.n_entries) {
                    fail(error, "the PNG picture uses colour " + std::to_string(index) + ", beyond its palette of " +
                                    std::to_string(palette.n_entries));
                    return std::nullopt;
                }
                const spng_plte_entry& entry = palette.entries[index];
                // Entries at or past the tRNS count are opaque.
                const uint8_t alpha = index < alphas ? trns.type3_alpha[index] : 255;
                uint8_t* out = image.rgb.data() + (static_cast<size_t>(y) * header.width + x) * 3;
                out[0] = over_white(entry.red, alpha);
                out[1] = over_white(entry.green, alpha);
                out[2] = over_white(entry.blue, alpha);
            }
        }
        return image;
    }
    // Every other colour type and bit depth as 8-bit RGBA, with a tRNS colour
    // key applied. Samples are taken as stored: no gamma correction.
    size_t size = 0;
    // Every other colour type and bit depth, grey or truecolour, is expanded by libspng to four
    // bytes a pixel; the size is checked so the loop below cannot run past the buffer.
    code = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    if (code == 0 && size != pixels * 4)
        code = SPNG_EINTERNAL;
    std::vector<uint8_t> rgba;
    if (code == 0) {
        rgba.resize(size);
        // SPNG_DECODE_TRNS turns the tRNS colour key into alpha 0 for matching pixels.
        code = spng_decode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    }
    if (code != 0) {
        fail(error, png_failure(code, bytes));
        return std::nullopt;
    }
    image.rgb.resize(pixels * 3);
    // Alpha is flattened onto white and dropped, leaving three bytes a pixel.
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* in = rgba.data() + i * 4;
        uint8_t* out = image.rgb.data() + i * 3;
        for (int c = 0; c < 3; ++c)
            out[c] = over_white(in[c], in[3]);
    }
    return image;
}

std::optional<Image> decode_bmp(std::span<const uint8_t> bytes, std::string* error) {
    // 54 bytes is the 14-byte file header plus the smallest 40-byte information header read here.
    if (bytes.size() < 54) {
        fail(error, "the BMP file is shorter than its headers (truncated?)");
        return std::nullopt;
    }
    const uint32_t offset = le32(bytes, 10);
    const uint32_t info_size = le32(bytes, 14);
    // Headers of 40 bytes or more are accepted if they fit in the file; because the size is at
    // least 54, the subtraction cannot wrap.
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
    // Zero width or height, a negative width, a plane count other than 1 and INT32_MIN as the
    // height are refused as malformed.
    if (planes != 1 || width <= 0 || raw_height == 0 || raw_height == INT32_MIN) {
        fail(error, "the BMP header is malformed");
        return std::nullopt;
    }
    // A negative height means the rows are stored top first.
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
    // Rows are padded to multiples of 4 bytes: width 3 at 24 bits is 72 bits, so (72+31)/32 = 3
    // words, or 12 bytes.
    const uint64_t row = ((static_cast<uint64_t>(width) * bits + 31) / 32) * 4;
    // The pixels must start after both headers and all rows must end inside the file; with the
    // dimensions already bounded, row*height cannot overflow 64 bits.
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
        // Bottom-up files store the picture's last row first.
        const int64_t stored = top_down ? y : height - 1 - y;
        const uint8_t* line = bytes.data() + offset + stored * row;
        for (int32_t x = 0; x < width; ++x) {
            // Step is 3 or 4 bytes; in 32-bit pictures the fourth byte is skipped.
            const uint8_t* in = line + x * step;
            uint8_t* out = image.rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
            // BMP stores blue, green, red; they are swapped here into RGB order.
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    return image;
}

} // namespace

// Refuses an oversized file, then picks the decoder by the file's first bytes, not by the file
// name.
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

// Only shrinks: a picture that already fits is returned as a copy, and a smaller one is never
// enlarged.
Image scale_to_fit(const Image& image, int max_width, int max_height) {
    if (image.width <= max_width && image.height <= max_height)
        return image;
    // The largest size with the picture's proportions inside the box.
    const double factor = std::min(static_cast<double>(max_width) / image.width,
                                   static_cast<double>(max_height) / image.height);
    Image scaled;
    // Truncation could give 0 for a very thin picture, so each side keeps at least one pixel.
    scaled.width = std::max(1, static_cast<int>(image.width * factor));
    scaled.height = std::max(1, static_cast<int>(image.height * factor));
    scaled.rgb.resize(static_cast<size_t>(scaled.width) * scaled.height * 3);
    // Each new pixel is the mean of the source pixels its area covers.
    for (int y = 0; y < scaled.height; ++y) {
        // Row y covers the source rows from y0 up to but not including y1; 600 rows scaled to 300
        // give rows 0-1 for y=0, and the max keeps at least one row.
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
            // n is the number of source pixels in the block; adding n/2 rounds the mean to
            // nearest.
            const uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
            for (int c = 0; c < 3; ++c)
                scaled.rgb[(static_cast<size_t>(y) * scaled.width + x) * 3 + c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
        }
    }
    return scaled;
}

// Returns an empty vector on any failure, including an image whose rgb size does not match
// width*height*3.
std::vector<uint8_t> encode_png(const Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != static_cast<size_t>(image.width) * image.height * 3)
        return {};
    const SpngContext context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context)
        return {};
    spng_ctx* ctx = context.get();
    // 8-bit RGB, not interlaced, every row unfiltered, deflated at level 9.
    spng_ihdr header{};
    header.width = static_cast<uint32_t>(image.width);
    header.height = static_cast<uint32_t>(image.height);
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    // Encodes into memory, handed back below by spng_get_png_buffer, instead of writing to a file.
    int code = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    if (code == 0)
        code = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 9);
    if (code == 0)
        code = spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    if (code == 0)
        code = spng_set_ihdr(ctx, &header);
    if (code == 0)
        code = spng_encode_image(ctx, image.rgb.data(), image.rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (code != 0)
        return {};
    size_t length = 0;
    // libspng hands over a buffer allocated with malloc, so it is released with free once the
    // bytes are copied.
    const std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx, &length, &code), &std::free);
    if (!buffer || code != 0)
        return {};
    const auto* begin = static_cast<const uint8_t*>(buffer.get());
    return std::vector<uint8_t>(begin, begin + length);
}

} // namespace inkora::tool
