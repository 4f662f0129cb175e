// The sub-commands of inkora-remote. Each one connects to the agent (over
// whichever transport the global options chose), does
// its work with the wire protocol and returns an exit code (inkora-remote.h).
// Results go to standard output, complaints to standard error.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "inkora-remote.h"

namespace inkora::tool {

// Prints the complaint and the command's synopsis to standard error, both prefixed with the
// sub-command's name, and returns kExitUsage so a caller can write return usage_error(...) in one
// line. The string_view name and synopsis are copied into std::string because %s needs
// NUL-terminated text.
int usage_error(const Command& command, const std::string& complaint) {
    std::fprintf(stderr, "inkora-remote %s: %s\n", std::string(command.name).c_str(), complaint.c_str());
    std::fprintf(stderr, "usage: inkora-remote %s %s\n", std::string(command.name).c_str(),
                 std::string(command.synopsis).c_str());
    return kExitUsage;
}

namespace {

using namespace std::chrono_literals;
using inkora::peer::Message;
using inkora::peer::RemotePeer;
using Clock = std::chrono::steady_clock;

// Reads the message id by copying its first four bytes into a uint32_t with memcpy, which avoids
// aliasing and alignment assumptions about the union member; watch and raw compare the result with
// the INKORA_MESSAGE_* constants.
uint32_t type_of(const inkora_messages& message) {
    uint32_t type = 0;
    std::memcpy(&type, &message.common.message_id, sizeof type);
    return type;
}

// Formats the message into an 8192-byte buffer that starts all zeros and returns the text up to
// the first NUL, so a printer that writes nothing yields an empty string; the printer's own result
// is not checked.
std::string render(const inkora_messages& message) {
    std::vector<char> text(8192, 0);
    inkora_print_message(&message, text.data(), static_cast<uint32_t>(text.size()));
    return text.data();
}

// A time-out option in seconds: the default when absent, nothing when bad.
std::optional<Clock::duration> timeout_option(const Parsed& parsed, std::string_view name, double default_seconds) {
    // An absent option yields the default; present text goes through parse_seconds, whose failure
    // gives nothing.
    const auto text = parsed.value(name);
    const auto seconds = text ? parse_seconds(*text) : std::optional<double>(default_seconds);
    // Caps the value at one year (86400 × 365 = 31,536,000 s) so the conversion to clock ticks
    // stays in range; zero passes, and watch and read take it as no time limit.
    if (!seconds || *seconds > 86400.0 * 365)
        return std::nullopt;
    // The double seconds become steady_clock ticks, truncated toward zero at tick resolution; for
    // example "1.5" becomes 1.5 s.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

// Returns the fallback unchecked when the option is absent, so a fallback of 0 (watch and read)
// can mean no limit even though typed values must lie between 1 and 1,000,000,000.
std::optional<unsigned long> count_option(const Parsed& parsed, std::string_view name, unsigned long fallback) {
    const auto text = parsed.value(name);
    if (!text)
        return fallback;
    // The bounds 1 and 1,000,000,000 are handed to parse_whole_number; a failed parse yields
    // nothing, which every caller turns into a usage error.
    const auto value = parse_whole_number(*text, 1, 1000000000);
    if (!value)
        return std::nullopt;
    return static_cast<unsigned long>(*value);
}

// Printed by OpenPad::open when the agent's open error mentions "Permission denied" or "(13)", the
// errno number of EACCES on Linux.
constexpr std::string_view kHidrawHint =
    "hint: the pad's hidraw node is not accessible to this user. Install the package's udev rule (or give\n"
    "      your user read and write access to /dev/hidraw*), then unplug the pad and plug it in again.";

// An open pad, closed again when the scope ends.
class OpenPad {
public:
    // Only stores the peer reference and the alias; nothing is sent until open(). The peer must
    // outlive this object because the destructor uses it.
    OpenPad(RemotePeer& peer, std::string alias) : peer_(peer), alias_(std::move(alias)) {}
    // Closes only a pad this object opened successfully, so a failed or never-tried open sends no
    // close.
    ~OpenPad() {
        if (open_)
            peer_.close(alias_);
    }
    // Not copyable, so each successfully opened pad is closed by exactly one destructor.
    OpenPad(const OpenPad&) = delete;
    OpenPad& operator=(const OpenPad&) = delete;

    // Opens the pad; on failure prints why and returns the exit code.
    int open() {
        // The agent hands out aliases when it lists the pads, so a fresh
        // agent knows none before an enumeration.
        const auto devices = peer_.enumerate();
        // No answer at all means the agent is unreachable, which gets a different exit code from a
        // pad missing from the list.
        if (!devices) {
            std::fputs("inkora-remote: the agent did not answer the enumeration request\n", stderr);
            return kExitNoAgent;
        }
        // The alias is checked against the fresh list before opening, so a mistyped alias gets the
        // list of valid aliases rather than the agent's open error.
        if (std::none_of(devices->begin(), devices->end(),
                         [&](const inkora::peer::Device& device) { return device.alias == alias_; })) {
            // Builds a comma-separated list such as "a, b"; an empty list prints as "none".
            std::string known;
            for (const auto& device : *devices)
                known += (known.empty() ? "" : ", ") + device.alias;
            std::fprintf(stderr, "inkora-remote: no pad %s; the pads are: %s\n", alias_.c_str(),
                         known.empty() ? "none" : known.c_str());
            return kExitNoPad;
        }
        const inkora::peer::Result result = peer_.open(alias_);
        // answered false means no reply arrived at all; success false below means the agent
        // replied with an error text.
        if (!result.answered) {
            std::fprintf(stderr, "inkora-remote: the agent did not answer the open request for pad %s\n",
                         alias_.c_str());
            return kExitNoAgent;
        }
        if (!result.success) {
            // Trailing newlines and NUL bytes in the agent's error text are trimmed so the message
            // ends on one line.
            std::string error = result.error;
            while (!error.empty() && (error.back() == '\n' || error.back() == '\0'))
                error.pop_back();
            std::fprintf(stderr, "inkora-remote: cannot open pad %s: %s\n", alias_.c_str(), error.c_str());
            // The hint is chosen by substrings of the agent's text: a missing device points at the
            // list command, a permission error (in words or as errno 13) at the hidraw hint; any
            // other error gets no hint.
            if (error.find("Unable to locate device") != std::string::npos)
                std::fputs("hint: `inkora-remote list` shows the pads and their aliases.\n", stderr);
            else if (error.find("Permission denied") != std::string::npos || error.find("(13)") != std::string::npos)
                std::fprintf(stderr, "%s\n", std::string(kHidrawHint).c_str());
            return kExitNoPad;
        }
        // Set only after a successful open, so the destructor's close always matches an open.
        open_ = true;
        return kExitOk;
    }

    // One feature report by id and requested length; an unanswered request, an error answer or an
    // empty report all come back as nothing, so callers test only for presence.
    std::optional<std::vector<uint8_t>> feature(uint8_t id, uint32_t length) {
        const inkora::peer::Result result = peer_.get_feature(alias_, id, length);
        if (!result.answered || !result.success || result.report.empty())
            return std::nullopt;
        return result.report;
    }

    // Several reports (id, length) requested together; each answer, or
    // nothing, in the order asked.
    std::vector<std::optional<std::vector<uint8_t>>>
    features(const std::vector<std::pair<uint8_t, uint32_t>>& reports) {
        std::vector<std::optional<std::vector<uint8_t>>> answers;
        // Each returned Result becomes one entry, filtered as in feature(): only an answered,
        // successful, non-empty report counts, and its bytes are moved out rather than copied.
        for (inkora::peer::Result& result : peer_.get_features(alias_, reports)) {
            if (result.answered && result.success && !result.report.empty())
                answers.emplace_back(std::move(result.report));
            else
                answers.emplace_back(std::nullopt);
        }
        return answers;
    }

    const std::string& alias() const { return alias_; }

private:
    RemotePeer& peer_;
    std::string alias_;
    bool open_ = false;
};

// What a client needs to know of an open pad to draw and to read it.
struct PadLayout {
    DisplayInfo display;
    std::vector<Region> regions;
    // Stays empty when report 11 is missing or does not parse; to_display then leaves pen
    // coordinates unscaled.
    std::optional<CoordinateRange> range;
};

// Reads feature report 100 with 10 bytes; a missing or unparsable report gives a
// default-constructed DisplayInfo. command_info refuses a display whose width is 0, and
// capture_signature substitutes 320 x 192 for zero sizes.
DisplayInfo read_display(OpenPad& pad) {
    if (const auto report = pad.feature(100, 10)) {
        if (const auto info = parse_display_info(*report))
            return *info;
    }
    return DisplayInfo{};
}

// Each region takes 29 bytes plus its caption, with one more byte for the whole report: 3 regions
// with 10-byte captions need 3 × (10 + 29) + 1 = 118 bytes. The 29u keeps the arithmetic unsigned
// 32-bit.
uint32_t region_report_length(const DisplayInfo& d) { return d.region_count * (d.caption_length + 29u) + 1u; }

// Three round trips in a fixed order: the display first, since its region count and caption length
// size the region report, then the regions, then the coordinate range. A failed report leaves that
// part empty instead of failing the layout.
PadLayout read_layout(OpenPad& pad) {
    PadLayout layout;
    layout.display = read_display(pad);
    const DisplayInfo& d = layout.display;
    // With no regions the region report is not requested, the list stays empty and find_button
    // then finds no buttons.
    if (d.region_count > 0) {
        const uint32_t length = region_report_length(d);
        if (const auto report = pad.feature(110, length))
            layout.regions = parse_regions(*report, d.region_count, d.caption_length);
    }
    if (const auto report = pad.feature(11, 65))
        layout.range = parse_coordinate_range(*report);
    return layout;
}

// Wraps connect so every sub-command passes the global options the same way; on failure code holds
// the exit code to return.
std::optional<Connection> start(const CommandContext& context, int& code) { return connect(context.options, code); }

// ---- capture of a signature --------------------------------------------------

enum class CaptureEnd { kOk, kCancelled, kTimeout, kFailed, kInterrupted };

// end starts as kTimeout; reports counts every input report read, including ones that were not pen
// samples; error is filled only when the agent answered a read with an error.
struct Capture {
    CaptureEnd end = CaptureEnd::kTimeout;
    Signature signature;
    std::string error;
    size_t reports = 0;
};

Point to_display(const PenSample& sample, const PadLayout& layout) {
    // Starts from the raw coordinates; they are scaled only for report 1 with a positive digitizer
    // span on both axes and a known display size, so every other report id is taken as display
    // pixels unchanged and no division by zero occurs.
    Point point{static_cast<double>(sample.x), static_cast<double>(sample.y)};
    // Report 1 carries digitizer coordinates: scale them to display pixels.
    if (sample.report_id == 1 && layout.range && layout.range->xmax > layout.range->xmin &&
        layout.range->ymax > layout.range->ymin && layout.display.width > 0 && layout.display.height > 0) {
        const auto& r = *layout.range;
        // Maps xmin..xmax onto 0..width-1: with xmin 0, xmax 10000 and width 320, x 5000 gives
        // 5000 × 319 / 10000 = 159.5. Values stay fractional here and nothing is clamped, so
        // samples outside the range land outside the display.
        point.x = (sample.x - r.xmin) * (layout.display.width - 1.0) / (r.xmax - r.xmin);
        point.y = (sample.y - r.ymin) * (layout.display.height - 1.0) / (r.ymax - r.ymin);
    }
    return point;
}

// Reads input reports until the OK button is pressed (pen lifted inside it),
// Cancel is pressed, or the time is up. Clear starts the signature again.
// Reports in a button never ink; the pen lifted ends a stroke.
Capture capture_signature(RemotePeer& peer, const std::string& alias, const PadLayout& layout,
                          Clock::duration timeout, bool verbose) {
    Capture capture;
    // A display size of 0 falls back to 320 x 192 so the written picture still has dimensions.
    capture.signature.width = layout.display.width > 0 ? layout.display.width : 320;
    capture.signature.height = layout.display.height > 0 ? layout.display.height : 192;
    // A 0 from find_button means the layout has no such button; the checks below also require the
    // id to be non-zero, so region number 0 never triggers OK, Cancel or Clear.
    const uint8_t ok = find_button(layout.regions, "OK");
    const uint8_t cancel = find_button(layout.regions, "Cancel");
    const uint8_t clear = find_button(layout.regions, "Clear");
    // A region number counts as a button only if the layout lists it with type kButton; every
    // other region number is treated as inking area.
    auto is_button = [&](uint8_t region) {
        return std::any_of(layout.regions.begin(), layout.regions.end(),
                           [&](const Region& r) { return r.number == region && r.type == kButton; });
    };
    const auto deadline = Clock::now() + timeout;
    bool in_stroke = false;
    uint8_t pressed = 0; // button under a pen that went down inside it
    // One read request is kept outstanding throughout: each answer is followed at once by the next
    // request, before the report is handled.
    uint32_t pending = peer.send_read(alias);
    while (true) {
        // The interrupt flag and the deadline are checked before every wait, and each wait is at
        // most 200 ms, so an interrupt or the time-out takes effect within about that long.
        if (interrupted()) {
            capture.end = CaptureEnd::kInterrupted;
            return capture;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            capture.end = CaptureEnd::kTimeout;
            return capture;
        }
        const auto slice = std::min<Clock::duration>(deadline - now, 200ms);
        // The cast to milliseconds truncates; the extra 1 ms keeps the last slice from being zero,
        // so with 0.4 ms left the wait is 1 ms rather than 0.
        const inkora::peer::Result result =
            peer.wait_read(pending, std::chrono::duration_cast<std::chrono::milliseconds>(slice) + 1ms);
        // An unanswered wait keeps the same pending request and loops; the request is not sent
        // again.
        if (!result.answered)
            continue;
        // An error answer ends the capture at once with the agent's text; strokes gathered so far
        // stay in the result, but sign and demo write pictures only for kOk.
        if (!result.success) {
            capture.end = CaptureEnd::kFailed;
            capture.error = result.error;
            return capture;
        }
        // Requested before this report is handled, so the agent can already fetch the next one.
        pending = peer.send_read(alias);
        ++capture.reports;
        if (verbose)
            std::printf("  %s\n", describe_input(result.report, layout.regions).c_str());
        // Reports that do not parse as pen samples were still counted above and are otherwise
        // ignored.
        const auto sample = pen_sample(result.report);
        if (!sample)
            continue;
        // A report-2 sample in a button ends any stroke and never adds a point. The button fires
        // only when the pen goes down in it and comes up in the same button: down in OK and up in
        // OK ends with kOk.
        if (sample->report_id == 2 && is_button(sample->region)) {
            in_stroke = false;
            if (sample->down) {
                pressed = sample->region;
            } else if (pressed == sample->region) {
                // Reached only when the lift happens in the button that was pressed, so a pen that
                // went down elsewhere and lifted over a button does nothing.
                pressed = 0;
                if (sample->region == ok && ok != 0) {
                    capture.end = CaptureEnd::kOk;
                    return capture;
                }
                if (sample->region == cancel && cancel != 0) {
                    capture.end = CaptureEnd::kCancelled;
                    return capture;
                }
                // Clear empties the strokes but the capture goes on; the next pen-down opens a
                // fresh first stroke.
                if (sample->region == clear && clear != 0)
                    capture.signature.strokes.clear();
            }
            continue;
        }
        // Any sample outside a button forgets the pressed button, so sliding out of it and back
        // before lifting cancels the press.
        pressed = 0;
        // A pen-up sample ends the current stroke and its own point is not recorded.
        if (!sample->down) {
            in_stroke = false;
            continue;
        }
        // The first pen-down sample after a lift opens a new stroke; later ones append to it.
        if (!in_stroke) {
            capture.signature.strokes.emplace_back();
            in_stroke = true;
        }
        capture.signature.strokes.back().push_back(to_display(*sample, layout));
    }
}

// Sums the points over all strokes, for the summaries printed after a capture.
size_t point_count(const Signature& signature) {
    size_t n = 0;
    for (const auto& stroke : signature.strokes)
        n += stroke.size();
    return n;
}

// Used only for printing: a path starting with '/' is returned as is, and a relative one gets the
// working directory in front, so "sig.svg" run in /tmp becomes "/tmp/sig.svg". If getcwd fails the
// path is returned unchanged.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char directory[PATH_MAX];
    if (getcwd(directory, sizeof directory) == nullptr)
        return path;
    return std::string(directory) + "/" + path;
}

// Writes the SVG and, when asked, the PNG; prints where they are.
int write_pictures(const Signature& signature, const std::string& svg_path, const std::string& png_path) {
    std::string error;
    // The SVG is written first; if it fails, the function returns before any PNG is attempted.
    if (!write_file(svg_path, signature_svg(signature), &error)) {
        std::fprintf(stderr, "inkora-remote: cannot write %s: %s\n", svg_path.c_str(), error.c_str());
        return kExitFailed;
    }
    std::printf("Wrote %s (%zu strokes, %zu points)\n", absolute(svg_path).c_str(), signature.strokes.size(),
                point_count(signature));
    // An empty png_path means no PNG was asked for.
    if (!png_path.empty()) {
        const std::vector<uint8_t> png = signature_png(signature);
        // An empty PNG buffer counts as a failure without writing a file; the message says
        // "compression failed" when no error text is set, which is the case where signature_png
        // returned nothing.
        if (png.empty() ||
            !write_file(png_path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), &error)) {
            std::fprintf(stderr, "inkora-remote: cannot write %s: %s\n", png_path.c_str(),
                         error.empty() ? "compression failed" : error.c_str());
            return kExitFailed;
        }
        std::printf("Wrote %s (%d x %d pixels)\n", absolute(png_path).c_str(), signature.width, signature.height);
    }
    return kExitOk;
}

// ---- list ----------------------------------------------------------------------

int list_pads(RemotePeer& peer, bool json = false) {
    // Opens each listed pad in turn to read report 26 (2049 bytes) for the unique identifier and
    // report 22 (9 bytes) for the version. With json the whole result is one document printed at
    // the end; otherwise lines are printed as each pad is handled.
    const auto devices = peer.enumerate();
    if (!devices) {
        std::fputs("inkora-remote: the agent did not answer the enumeration request\n", stderr);
        return kExitNoAgent;
    }
    JsonWriter out;
    // The document is opened before the empty check so the empty case can close it into a "pads"
    // array with no entries.
    out.begin_document().key("pads").begin_array();
    if (devices->empty()) {
        if (json)
            std::printf("%s\n", out.end_array().end_object().text().c_str());
        else
            std::puts("No pads found.");
        // The hint goes to standard error in both modes, so JSON on standard output stays
        // parseable; no pads is reported with kExitNoPad.
        std::fputs("hint: plug a pad in, or try the agent with simulated pads: inkora-remote --simulated 1 list\n",
                   stderr);
        return kExitNoPad;
    }
    int code = kExitOk;
    for (const auto& device : *devices) {
        // Formats the ids as four hex digits each, so vendor 0x1234 and product 0x1 print as
        // "1234:0001".
        char usb[16];
        std::snprintf(usb, sizeof usb, "%04x:%04x", device.vendor_id, device.product_id);
        if (json) {
            out.begin_object()
                .key("pad").value(device.alias)
                .key("model").value(device.model)
                .key("manufacturer").value(device.manufacturer)
                .key("vendor_id").number(device.vendor_id)
                .key("product_id").number(device.product_id)
                .key("usb_id").value(usb);
        } else {
            std::printf("pad %s: %s (%s), USB %s\n", device.alias.c_str(), device.model.c_str(),
                        device.manufacturer.c_str(), usb);
            // Flushed so the pad's line appears before any open error that OpenPad prints on
            // standard error.
            std::fflush(stdout);
        }
        // One OpenPad per iteration, closed when the iteration ends. A pad that will not open gets
        // null fields in JSON, and the last such failure becomes the exit code, but the remaining
        // pads are still listed.
        OpenPad pad(peer, device.alias);
        if (const int opened = pad.open(); opened != kExitOk) {
            code = opened;
            if (json)
                out.key("opened").flag(false).key("unique_identifier").null().key("firmware").null().key("kernel").null().end_object();
            continue;
        }
        const auto table = pad.feature(26, 2049);
        const auto uuid = table ? uuid_from_table(*table) : std::nullopt;
        const auto version_report = pad.feature(22, 9);
        const auto version = version_report ? parse_version(*version_report) : std::nullopt;
        if (json) {
            out.key("opened").flag(true).key("unique_identifier");
            uuid ? out.value(*uuid) : out.null();
            out.key("firmware");
            version ? out.value(firmware_text(*version)) : out.null();
            out.key("kernel");
            if (version)
                out.value(std::to_string(version->kernel[0]) + "." + std::to_string(version->kernel[1]) + "." +
                          std::to_string(version->kernel[2]));
            else
                out.null();
            out.end_object();
            continue;
        }
        std::printf("  unique identifier: %s\n", uuid ? uuid->c_str() : "(not readable)");
        if (version)
            std::printf("  firmware: %s (kernel %u.%u.%u)\n", firmware_text(*version).c_str(), version->kernel[0],
                        version->kernel[1], version->kernel[2]);
        else
            std::puts("  firmware: (not readable)");
    }
    if (json)
        std::printf("%s\n", out.end_array().end_object().text().c_str());
    return code;
}

// ---- the pen-input simulation of the demo ---------------------------------------

// A short handwritten-looking signature in the pad's signing area, in
// display pixels: a looped capital, a wave, and a flourish under them.
std::vector<std::vector<Point>> demo_strokes() {
    // The loop stroke has 25 points over one turn: x = 60 + 22 sin t, while y drifts down 10
    // pixels per radian, from (60, 35) at t = 0 to about (60, 98) at t = 2π.
    std::vector<std::vector<Point>> strokes;
    constexpr double pi = 3.14159265358979;
    std::vector<Point> loop;
    for (int i = 0; i <= 24; ++i) {
        const double t = i / 24.0 * 2 * pi;
        loop.push_back({60 + 22 * std::sin(t), 70 - 35 * std::cos(t) + 10 * t});
    }
    strokes.push_back(loop);
    std::vector<Point> wave;
    // The wave has 41 points from x = 95 to x = 265 with two and a half periods of sin(5πt), its
    // amplitude shrinking from 22 to 13.2 pixels.
    for (int i = 0; i <= 40; ++i) {
        const double t = i / 40.0;
        wave.push_back({95 + 170 * t, 80 - 22 * std::sin(t * 5 * pi) * (1 - 0.4 * t)});
    }
    strokes.push_back(wave);
    std::vector<Point> flourish;
    // The flourish has 21 points from x = 40 to x = 280, bowing from y = 118 to 124 at its middle.
    // Every point of the three strokes lies within 320 x 192.
    for (int i = 0; i <= 20; ++i) {
        const double t = i / 20.0;
        flourish.push_back({40 + 240 * t, 118 + 6 * std::sin(t * pi)});
    }
    strokes.push_back(flourish);
    // Rounded to whole pixels, since draw_through_pad casts each coordinate to uint16_t, which
    // would otherwise truncate.
    for (auto& stroke : strokes)
        for (auto& point : stroke)
            point = {std::round(point.x), std::round(point.y)};
    return strokes;
}

// Sends one simulated pen sample as a set-feature request, always with coordinate type 2; true
// only when the agent answered with success.
bool simulate_pen(RemotePeer& peer, const std::string& alias, uint16_t x, uint16_t y, bool down) {
    const inkora::peer::Result result = peer.set_feature(alias, inkora::peer::pen_simulation_report(2, x, y, down));
    return result.answered && result.success;
}

// Reads a pen script (--pen FILE, a regular file or - for standard input);
// prints why on failure.
constexpr size_t kPenScriptMaxBytes = 4u << 20;
std::optional<std::vector<PenStep>> load_pen_script(const std::string& path) {
    std::string error;
    // At most 4 << 20 = 4,194,304 bytes (4 MiB) are read; a read failure is printed with the path
    // and yields nothing.
    const auto bytes = read_file(path, kPenScriptMaxBytes, &error);
    if (!bytes) {
        std::fprintf(stderr, "inkora-remote: cannot read %s: %s\n", path.c_str(), error.c_str());
        return std::nullopt;
    }
    const std::string text(bytes->begin(), bytes->end());
    // Parse errors are printed with the path as prefix; the optional is returned either way, so
    // the caller checks only for presence.
    auto steps = parse_pen_script(text, &error);
    if (!steps)
        std::fprintf(stderr, "inkora-remote: %s: %s\n", path.c_str(), error.c_str());
    return steps;
}

// Plays a pen script through the pad's pen-input simulation on a thread of
// its own while the caller reads; joined when the scope ends.
class PenPlayer {
public:
    // An empty script starts no thread, so join() and the destructor then do nothing.
    PenPlayer(RemotePeer& peer, const std::string& alias, std::vector<PenStep> steps) {
        if (steps.empty())
            return;
        // The thread copies the alias, takes the steps by move and holds the peer by reference, so
        // the peer must outlive the player; the destructor's join ensures the thread has finished
        // before failed_ and thread_ are destroyed.
        thread_ = std::thread([&peer, alias, steps = std::move(steps), this] {
            for (const PenStep& step : steps) {
                const inkora::peer::Result result = peer.set_feature(
                    alias, inkora::peer::pen_simulation_report(step.coordinate_type, step.x, step.y, step.down));
                // Stops at the first step the agent refuses or does not answer and records it in
                // failed_, which is atomic because it is written here and read from the owner's
                // thread.
                if (!result.answered || !result.success) {
                    failed_ = true;
                    return;
                }
            }
        });
    }
    ~PenPlayer() { join(); }
    PenPlayer(const PenPlayer&) = delete;
    PenPlayer& operator=(const PenPlayer&) = delete;
    // Can be called more than once: a thread already joined, or never started, is skipped.
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    bool failed() const { return failed_; }

private:
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// Draws strokes through the pad's pen-input simulation report, then taps
// the centre of the OK button (pen down, then up).
bool draw_through_pad(RemotePeer& peer, const std::string& alias, const std::vector<std::vector<Point>>& strokes,
                      const Region& ok) {
    // Every point of a stroke is sent pen-down, then one pen-up at the stroke's last point, which
    // capture_signature takes as the end of the stroke. Strokes must not be empty, since back() is
    // taken.
    for (const auto& stroke : strokes) {
        for (const Point& point : stroke) {
            if (!simulate_pen(peer, alias, static_cast<uint16_t>(point.x), static_cast<uint16_t>(point.y), true))
                return false;
        }
        const Point& last = stroke.back();
        if (!simulate_pen(peer, alias, static_cast<uint16_t>(last.x), static_cast<uint16_t>(last.y), false))
            return false;
    }
    // Integer midpoint of the OK region, so x1 200 and x2 300 give 250; pressing and lifting there
    // is what capture_signature needs to end with kOk.
    const auto x = static_cast<uint16_t>((ok.x1 + ok.x2) / 2);
    const auto y = static_cast<uint16_t>((ok.y1 + ok.y2) / 2);
    // The lift is sent only if the press succeeded.
    return simulate_pen(peer, alias, x, y, true) && simulate_pen(peer, alias, x, y, false);
}

} // namespace

// ---- sub-commands ------------------------------------------------------------

int command_list(CommandContext& context) {
    // "--json" is the only flag and no value options are accepted; any positional argument is a
    // usage error.
    const Parsed parsed = parse(context.args, {}, {"--json"});
    if (!parsed.error.empty() || !parsed.positional.empty())
        return usage_error(*find_command("list"), parsed.error.empty() ? "takes no arguments" : parsed.error);
    int code = kExitOk;
    auto connection = start(context, code);
    if (!connection)
        return code;
    return list_pads(*connection->peer, parsed.flag("--json"));
}

int command_info(CommandContext& context) {
    const Parsed parsed = parse(context.args, {}, {"--json"});
    if (!parsed.error.empty() || parsed.positional.size() != 1)
        return usage_error(*find_command("info"), parsed.error.empty() ? "needs one pad alias" : parsed.error);
    const bool json = parsed.flag("--json");
    int code = kExitOk;
    auto connection = start(context, code);
    if (!connection)
        return code;
    OpenPad pad(*connection->peer, parsed.positional[0]);
    if (const int opened = pad.open(); opened != kExitOk)
        return opened;
    PadLayout layout;
    layout.display = read_display(pad);
    const DisplayInfo& d = layout.display;
    // A width of 0 is taken to mean the display report was missing or unparsable; without it the
    // region report could not be sized.
    if (d.width == 0) {
        std::fputs("inkora-remote: the pad's display information is not readable\n", stderr);
        return kExitFailed;
    }
    // The display information sizes the region report; every other report
    // goes out with it in one batch: two round trips over a long link, not
    // one per report.
    std::vector<std::pair<uint8_t, uint32_t>> reports{{22, 9}, {26, 2049}, {13, 73}, {11, 65}};
    if (d.region_count > 0)
        reports.emplace_back(110, region_report_length(d));
    // Answers come in request order: [0] version, [1] identifier table, [2] status, [3]
    // capabilities, and [4] regions only when region_count is non-zero.
    const auto answers = pad.features(reports);
    // Index 4 is read only under the same condition that appended its request.
    if (d.region_count > 0 && answers[4])
        layout.regions = parse_regions(*answers[4], d.region_count, d.caption_length);
    const auto& version_report = answers[0];
    const auto version = version_report ? parse_version(*version_report) : std::nullopt;
    const auto& table = answers[1];
    const auto uuid = table ? uuid_from_table(*table) : std::nullopt;
    const auto& status = answers[2];
    // A missing status or capability report becomes an empty span, so the describe and write
    // helpers are called in every case.
    const auto status_report = status ? std::span<const uint8_t>(*status) : std::span<const uint8_t>();
    const auto status_lines = describe_status(status_report);
    const auto& capabilities = answers[3];
    const auto capability_report = capabilities ? std::span<const uint8_t>(*capabilities) : std::span<const uint8_t>();
    const auto capability_lines = describe_capabilities(capability_report);
    if (json) {
        JsonWriter out;
        // The JSON form carries the same facts as the text form; a missing version or identifier
        // becomes null.
        out.begin_document().key("pad").value(pad.alias());
        out.key("display").begin_object()
            .key("width").number(d.width).key("height").number(d.height)
            .key("color_depth").number(d.color_depth)
            .key("text_width").number(d.text_width).key("text_height").number(d.text_height)
            .key("region_count").number(d.region_count).key("caption_length").number(d.caption_length)
            .end_object();
        out.key("version");
        if (version)
            out.begin_object()
                .key("firmware").value(firmware_text(*version))
                .key("kernel").value(std::to_string(version->kernel[0]) + "." + std::to_string(version->kernel[1]) +
                                     "." + std::to_string(version->kernel[2]))
                .key("asic_signature").number(version->asic_signature)
                .end_object();
        else
            out.null();
        out.key("unique_identifier");
        uuid ? out.value(*uuid) : out.null();
        out.key("regions").begin_array();
        for (const Region& region : layout.regions)
            write_region(out, region_json(region));
        out.end_array();
        out.key("status");
        write_status(out, status_report);
        out.key("capabilities");
        write_capabilities(out, capability_report);
        out.end_object();
        std::printf("%s\n", out.text().c_str());
        return kExitOk;
    }
    std::printf("pad %s\n", pad.alias().c_str());
    std::printf("display: %u x %u pixels, colour depth %u, text %u x %u, %u regions, captions of %u\n", d.width,
                d.height, d.color_depth, d.text_width, d.text_height, d.region_count, d.caption_length);
    if (version)
        std::printf("version: firmware %s, kernel %u.%u.%u, ASIC signature 0x%04x\n", firmware_text(*version).c_str(),
                    version->kernel[0], version->kernel[1], version->kernel[2], version->asic_signature);
    else
        std::puts("version: not available");
    std::printf("unique identifier: %s\n", uuid ? uuid->c_str() : "not available");
    std::printf("regions: %zu\n", layout.regions.size());
    for (const Region& region : layout.regions)
        std::printf("  %s\n", describe_region(region).c_str());
    for (const std::string& line : status_lines)
        std::printf("%s\n", line.c_str());
    std::puts("capabilities:");
    for (const std::string& line : capability_lines)
        std::printf("  %s\n", line.c_str());
    return kExitOk;
}

int command_watch(CommandContext& context) {
    const Parsed parsed = parse(context.args, {"--timeout", "--count"});
    // Both default to 0: watch runs until interrupted and prints every message unless a time limit
    // or a count is given.
    const auto timeout = timeout_option(parsed, "--timeout", 0);
    const auto count = count_option(parsed, "--count", 0);
    if (!parsed.error.empty() || !parsed.positional.empty() || !timeout || !count)
        return usage_error(*find_command("watch"), parsed.error.empty() ? "bad arguments" : parsed.error);
    int code = kExitOk;
    auto connection = start(context, code);
    if (!connection)
        return code;
    RemotePeer& peer = *connection->peer;
    std::printf("Watching the agent (version %u.%u.%u); attach and detach notices and pings follow.\n",
                connection->version->version.version_major, connection->version->version.version_minor,
                connection->version->version.version_release);
    std::fflush(stdout);
    const auto begin = Clock::now();
    const bool forever = *timeout == Clock::duration::zero();
    unsigned long seen = 0;
    // Each wait lasts at most 200 ms, so the interrupt flag and the time limit are checked at
    // least that often.
    while (!interrupted() && (forever || Clock::now() - begin < *timeout)) {
        // The predicate accepts every message, so pings, notices and anything else are shown in
        // arrival order.
        Message message = peer.wait_for_match([](const inkora_messages&) { return true; }, 200ms);
        if (!message)
            continue;
        // Seconds since the start, printed with millisecond precision.
        const double at = std::chrono::duration<double>(Clock::now() - begin).count();
        const uint32_t type = type_of(*message);
        if (type == INKORA_MESSAGE_PING) {
            std::printf("%8.3f s  ping from the agent (seq %u), answered\n", at, message->common.seq_num);
        } else if (type == INKORA_MESSAGE_DEVICE_ATTACH || type == INKORA_MESSAGE_DEVICE_DETACH) {
            // Detach notices are read through the device_attach member as well, for their path and
            // its length.
            const auto& notice = message->device_attach;
            std::printf("%8.3f s  %s %s\n", at, type == INKORA_MESSAGE_DEVICE_ATTACH ? "attached" : "detached",
                        inkora::peer::text_of(notice.path, notice.path_len).c_str());
        } else {
            // Other messages go through the generic printer; no newline is added, so its text is
            // printed as it ends.
            std::printf("%8.3f s  %s", at, render(*message).c_str());
        }
        std::fflush(stdout);
        // A count of 0 never stops the loop; otherwise it stops after that many messages, so
        // --count 3 stops after the third.
        if (*count != 0 && ++seen >= *count)
            break;
    }
    return kExitOk;
}

int command_read(CommandContext& context) {
    const Parsed parsed = parse(context.args, {"--timeout", "--count", "--pen"});
    const auto timeout = timeout_option(parsed, "--timeout", 0);
    const auto count = count_option(parsed, "--count", 0);
    if (!parsed.error.empty() || parsed.positional.size() != 1 || !timeout || !count)
        return usage_error(*find_command("read"), parsed.error.empty() ? "needs one pad alias" : parsed.error);
    // The pen script is loaded before connecting, so a bad script ends with the usage exit code
    // without contacting the agent.
    std::vector<PenStep> steps;
    if (const auto pen = parsed.value("--pen")) {
        auto loaded = load_pen_script(*pen);
        if (!loaded)
            return kExitUsage;
        steps = std::move(*loaded);
    }
    int code = kExitOk;
    auto connection = start(context, code);
    if (!connection)
        return code;
    RemotePeer& peer = *connection->peer;
    OpenPad pad(peer, parsed.positional[0]);
    if (const int opened = pad.open(); opened != kExitOk)
        return opened;
    // The layout is read so describe_input can name the regions in each report.
    const PadLayout layout = read_layout(pad);
    std::printf("Reading pad %s.\n", pad.alias().c_str());
    std::fflush(stdout);
    // The script plays on its own thread while this one reads, so the simulated input shows up in
    // the output below.
    PenPlayer player(peer, pad.alias(), std::move(steps));
    const bool forever = *timeout == Clock::duration::zero();
    const auto deadline = Clock::now() + *timeout;
    unsigned long seen = 0;
    // Same pattern as capture_signature: one read outstanding, waits of 200 ms, and an unanswered
    // wait keeps the same request.
    uint32_t pending = peer.send_read(pad.alias());
    while (!interrupted() && (forever || Clock::now() < deadline)) {
        const inkora::peer::Result result = peer.wait_read(pending, 200ms);
        if (!result.answered)
            continue;
        if (!result.success) {
            std::fprintf(stderr, "inkora-remote: reading pad %s failed: %s\n", pad.alias().c_str(),
                         result.error.c_str());
            return kExitFailed;
        }
        std::printf("%s\n", describe_input(result.report, layout.regions).c_str());
        std::fflush(stdout);
        if (*count != 0 && ++seen >= *count)
            return kExitOk;
        pending = peer.send_read(pad.alias());
    }
    // Reaching the deadline short of the requested count is a time-out, for example 2 of 5
    // reports; an interrupt or an unlimited count ends with success.
    if (*count != 0 && !interrupted()) {
        std::fprintf(stderr, "inkora-remote: %lu of %lu reports came before the time-out\n", seen, *count);
        return kExitTimeout;
    }
    return kExitOk;
}

int command_sign(CommandContext& context) {
    const Parsed parsed = parse(context.args, {"--out", "--png", "--timeout", "--pen"});
    // The capture waits 60 seconds by default; --out with a non-empty path is required, --png is
    // optional.
    const auto timeout = timeout_option(parsed, "--timeout", 60);
    const auto out = parsed.value("--out");
    if (!parsed.error.empty() || parsed.positional.size() != 1 || !timeout || !out || out->empty())
        return usage_error(*find_command("sign"), parsed.error.empty() ? "needs a pad alias and --out FILE.svg"
                                                                       : parsed.error);
    std::vector<PenStep> steps;
    if (const auto pen = parsed.value("--pen")) {
        auto loaded = load_pen_script(*pen);
        if (!loaded)
            return kExitUsage;
        steps = std::move(*loaded);
    }
    int code = kExitOk;
    auto connection = start(context, code);
    if (!connection)
        return code;
    RemotePeer& peer = *connection->peer;
    OpenPad pad(peer, parsed.positional[0]);
    if (const int opened = pad.open(); opened != kExitOk)
        return opened;
    const PadLayout layout = read_layout(pad);
    // Without an OK button the capture can end only by Cancel, a read error, an interrupt or the
    // time-out; the warning says so before waiting.
    if (find_button(layout.regions, "OK") == 0)
        std::fputs("inkora-remote: the pad shows no OK button; the capture ends at the time-out\n", stderr);
    std::printf("Sign on pad %s and press OK.\n", pad.alias().c_str());
    std::fflush(stdout);
    // The script draws while capture_signature reads; join waits for the script to finish before
    // the outcome is reported.
    PenPlayer player(peer, pad.alias(), std::move(steps));
    const Capture capture = capture_signature(peer, pad.alias(), layout, *timeout, false);
    player.join();
    // Only kOk writes files; kTimeout falls through to the message below, so the switch names
    // every CaptureEnd.
    switch (capture.end) {
    case CaptureEnd::kOk:
        return write_pictures(capture.signature, *out, parsed.value("--png").value_or(""));
    case CaptureEnd::kCancelled:
        std::fputs("inkora-remote: the signature was cancelled on the pad\n", stderr);
        return kExitFailed;
    case CaptureEnd::kFailed:
        std::fprintf(stderr, "inkora-remote: reading pad %s failed: %s\n", pad.alias().c_str(), capture.error.c_str());
        return kExitFailed;
    case CaptureEnd::kInterrupted:
        std::fputs("inkora-remote: interrupted\n", stderr);
        return kExitFailed;
    case CaptureEnd::kTimeout:
        break;
    }
    std::fprintf(stderr, "inkora-remote: OK was not pressed before the time-out (%zu reports read)\n",
                 capture.reports);
    return kExitTimeout;
}

int command_ping(CommandContext& context) {
    const Parsed parsed = parse(context.args, {"--count", "--interval"});
    // Four pings 0.2 s apart by default; the interval is slept only between pings, not before the
    // first.
    const auto count = count_option(parsed, "--count", 4);
    const auto interval = timeout_option(parsed, "--interval", 0.2);
    if (!parsed.error.empty() || !parsed.positional.empty() || !count || !interval)
        return usage_error(*find_command("ping"), parsed.error.empty() ? "bad arguments" : parsed.error);
    int code = kExitOk;
    auto connection = start(context, code);
    if (!connection)
        return code;
    RemotePeer& peer = *connection->peer;
    std::vector<double> times;
    for (unsigned long i = 0; i < *count && !interrupted(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(*interval);
        Message ping = inkora::peer::make_message(INKORA_MESSAGE_PING);
        if (!ping)
            return kExitFailed;
        const auto sent = Clock::now();
        const uint32_t seq = peer.send(*ping);
        // Waits up to 2 s for a pong; an unanswered ping is printed and the loop moves on to the
        // next.
        Message pong = peer.wait_for(INKORA_MESSAGE_PONG, 2s);
        if (!pong) {
            std::printf("ping %u: no pong within 2 s\n", seq);
            continue;
        }
        // The round trip runs from just before the send to the pong's arrival, in milliseconds.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        times.push_back(ms);
        std::printf("ping %u: pong in %.3f ms\n", seq, ms);
        std::fflush(stdout);
    }
    if (times.empty()) {
        std::printf("%lu sent, 0 answered\n", *count);
        return kExitTimeout;
    }
    double sum = 0;
    for (double t : times)
        sum += t;
    // The statistics cover only answered pings.
    std::printf("%lu sent, %zu answered, round trip min/avg/max = %.3f/%.3f/%.3f ms\n", *count, times.size(),
                *std::min_element(times.begin(), times.end()), sum / static_cast<double>(times.size()),
                *std::max_element(times.begin(), times.end()));
    // Success needs every ping answered: 4 sent and 3 answered gives kExitTimeout.
    return times.size() == *count ? kExitOk : kExitTimeout;
}

int command_raw(CommandContext& context) {
    const Parsed parsed = parse(context.args, {"--timeout"});
    // Default of 2 s for the first answer.
    const auto timeout = timeout_option(parsed, "--timeout", 2);
    std::string joined;
    // Positional arguments are joined with a space after each, so the bytes can be given as one
    // argument or several before parse_hex reads them.
    for (const std::string& part : parsed.positional)
        joined += part + " ";
    const auto bytes = parse_hex(joined);
    if (!parsed.error.empty() || !timeout || !bytes)
        return usage_error(*find_command("raw"), parsed.error.empty() && timeout ? "needs bytes in hex" : "bad arguments");
    int code = kExitOk;
    auto connection = start(context, code);
    if (!connection)
        return code;
    RemotePeer& peer = *connection->peer;
    // Sends the bytes as they stand, without building a message, so any byte sequence can be tried
    // on the agent.
    if (!peer.send_bytes(bytes->data(), bytes->size())) {
        std::fputs("inkora-remote: the agent does not take input any more\n", stderr);
        return kExitNoAgent;
    }
    std::printf("Sent %zu bytes: %s\n", bytes->size(), hex_text(*bytes).c_str());
    std::fflush(stdout);
    // The first answer may take the whole time-out; further ones come close
    // behind it. The agent's own pings are not answers.
    auto not_ping = [](const inkora_messages& m) { return type_of(m) != INKORA_MESSAGE_PING; };
    size_t answers = 0;
    // The first wait is the full time-out; after each answer the window drops to 300 ms, so with 2
    // s the first reply may come at 1.9 s and each further one must follow within 300 ms of the
    // one before.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout);
    while (Message answer = peer.wait_for_match(not_ping, wait)) {
        std::printf("%s", render(*answer).c_str());
        std::fflush(stdout);
        ++answers;
        wait = 300ms;
    }
    // No answer within the first window is a time-out.
    if (answers == 0) {
        std::fputs("inkora-remote: no answer before the time-out\n", stderr);
        return kExitTimeout;
    }
    return kExitOk;
}

int command_demo(CommandContext& context) {
    const Parsed parsed = parse(context.args, {"--out-dir", "--pad"});
    if (!parsed.error.empty() || !parsed.positional.empty())
        return usage_error(*find_command("demo"), parsed.error.empty() ? "takes only options" : parsed.error);
    // Pictures go to the working directory unless --out-dir names another.
    const std::string directory = parsed.value("--out-dir").value_or(".");
    // A copy, so the simulated-pad default below leaves the caller's options unchanged.
    GlobalOptions options = context.options;
    const auto begin = Clock::now();
    // A non-empty channel means the agent is reached over RDP and its real pads are used;
    // otherwise the agent is started here with one simulated pad unless --simulated named a count.
    if (!options.channel.empty()) {
        // The agent runs on the user's computer with whatever pads it has.
        std::printf("== Talking to the agent over the RDP channel %s\n", options.channel.c_str());
    } else {
        if (options.simulated.empty())
            options.simulated = "1";
        std::printf("== Starting the agent %s%s%s with %s simulated pad(s)\n", options.agent.c_str(),
                    options.plugin.empty() ? " over pipes" : " through the plug-in ", options.plugin.c_str(),
                    options.simulated.c_str());
    }
    int code = kExitOk;
    auto connection = connect(options, code);
    if (!connection)
        return code;
    RemotePeer& peer = *connection->peer;
    std::printf("   agent version %u.%u.%u\n", connection->version->version.version_major,
                connection->version->version.version_minor, connection->version->version.version_release);
    std::puts("== Listing the pads");
    std::fflush(stdout);
    // A listing that fails, including one with no pads, ends the demo with its code.
    if (const int listed = list_pads(peer); listed != kExitOk)
        return listed;
    // Without --pad the first pad is used, unless a pad whose model is "Simulated Pad" is listed;
    // the first such pad wins.
    std::string alias = parsed.value("--pad").value_or("");
    if (alias.empty()) {
        const auto devices = peer.enumerate();
        // The list is fetched again because list_pads does not return the devices it printed.
        if (!devices || devices->empty())
            return kExitNoPad;
        alias = devices->front().alias;
        for (const auto& device : *devices) {
            if (device.model == "Simulated Pad") {
                alias = device.alias;
                break;
            }
        }
    }
    OpenPad pad(peer, alias);
    if (const int opened = pad.open(); opened != kExitOk)
        return opened;
    const PadLayout layout = read_layout(pad);
    const DisplayInfo& d = layout.display;
    std::printf("== Display of pad %s: %u x %u pixels, colour depth %u, %u regions\n", alias.c_str(), d.width, d.height,
                d.color_depth, d.region_count);
    for (const Region& region : layout.regions)
        std::printf("   %s\n", describe_region(region).c_str());
    // The demo needs an OK button both to aim the simulated tap and to end the capture.
    const uint8_t ok = find_button(layout.regions, "OK");
    if (ok == 0) {
        std::fputs("inkora-remote: the pad shows no OK button\n", stderr);
        return kExitFailed;
    }
    const Region& ok_region = *std::find_if(layout.regions.begin(), layout.regions.end(),
                                            [&](const Region& r) { return r.number == ok; });
    const auto strokes = demo_strokes();
    std::printf("== Drawing %zu strokes through the pad's pen-input simulation and pressing OK\n", strokes.size());
    std::fflush(stdout);
    // drawn is atomic because it is written on the pen thread and read here after the join.
    std::atomic<bool> drawn{false};
    // The drawing runs on a second thread because capture_signature must be reading at the same
    // time; if the drawing stops early, no OK tap arrives and the capture can run to its 20-second
    // limit.
    std::thread pen([&] { drawn = draw_through_pad(peer, alias, strokes, ok_region); });
    const Capture capture = capture_signature(peer, alias, layout, 20s, false);
    pen.join();
    // A refused simulation is reported ahead of the capture result, since a capture without the
    // drawing cannot be expected to end on OK.
    if (!drawn) {
        std::fputs("inkora-remote: the pad refused the pen-input simulation\n", stderr);
        return kExitFailed;
    }
    if (capture.end != CaptureEnd::kOk) {
        std::fprintf(stderr, "inkora-remote: the capture did not end on OK (%zu reports read)%s%s\n", capture.reports,
                     capture.error.empty() ? "" : ": ", capture.error.c_str());
        // A time-out maps to kExitTimeout, every other end but OK to kExitFailed.
        return capture.end == CaptureEnd::kTimeout ? kExitTimeout : kExitFailed;
    }
    std::printf("== Read %zu input reports back: %zu strokes, %zu points, ended on OK\n", capture.reports,
                capture.signature.strokes.size(), point_count(capture.signature));
    // Both pictures are written, as signature.svg and signature.png in the output directory.
    const int written =
        write_pictures(capture.signature, directory + "/signature.svg", directory + "/signature.png");
    if (written == kExitOk)
        std::printf("== Done in %.1f s\n", std::chrono::duration<double>(Clock::now() - begin).count());
    return written;
}

// The installation checks live in a shell script, since most of them are
// about files, udev and module.ini; the sub-command hands over to it. It is
// looked for beside this program (an installation, or the build tree), then
// at the build tree's copy (this program moved elsewhere), then at the
// installed path (this build's prefix, then the packages' /usr), then on PATH.
int command_doctor(CommandContext& context) {
    // The script's argv: its name as argv[0], then this sub-command's arguments unchanged, then
    // the null terminator exec requires.
    std::vector<char*> argv;
    // A static writable array because exec takes char* arguments and argv keeps pointing at it.
    static char name[] = "inkora-remote-doctor";
    argv.push_back(name);
    for (char* arg : context.args)
        argv.push_back(arg);
    argv.push_back(nullptr);

    std::vector<std::string> candidates;
    std::array<char, PATH_MAX> self{};
    // readlink does not append a NUL, so the returned length is used explicitly; one byte of the
    // buffer is held back. A failure (len -1) just skips the candidate beside this program.
    const ssize_t len = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (len > 0) {
        std::string beside(self.data(), static_cast<size_t>(len));
        // Keeps everything up to and including the last '/', so /opt/x/bin/inkora-remote becomes
        // /opt/x/bin/ before the script's name is appended.
        beside.resize(beside.rfind('/') + 1);
        candidates.push_back(beside + name);
    }
#ifdef INKORA_DOCTOR_BUILD_PATH
    candidates.emplace_back(INKORA_DOCTOR_BUILD_PATH);
#endif
#ifdef INKORA_DOCTOR_INSTALLED_PATH
    candidates.emplace_back(INKORA_DOCTOR_INSTALLED_PATH);
#endif
#ifdef INKORA_DOCTOR_PACKAGE_PATH
    // The package path is added only if it is not already a candidate, so the same file is not
    // tried twice.
    if (std::find(candidates.begin(), candidates.end(), INKORA_DOCTOR_PACKAGE_PATH) == candidates.end())
        candidates.emplace_back(INKORA_DOCTOR_PACKAGE_PATH);
#endif
    std::string tried;
    // Each path is recorded in tried; an executable candidate is exec'd, which replaces this
    // process on success, and on failure the loop goes on to the next.
    for (const std::string& path : candidates) {
        tried += (tried.empty() ? "" : ", ") + path;
        if (access(path.c_str(), X_OK) == 0)
            execv(path.c_str(), argv.data());
    }
    // The last resort is a PATH search by name. Reaching the lines after it means every exec
    // failed, and errno reflects the last attempt.
    execvp(name, argv.data());
    std::fprintf(stderr, "inkora-remote: cannot run %s: %s (looked at %s and on PATH)\n", name, std::strerror(errno),
                 tried.c_str());
    return kExitFailed;
}

} // namespace inkora::tool
