// The sub-commands that use the whole device library on the agent's pads
// (config, display, regions, mode, calibrate, firmware). Each checks its
// arguments and reads its files before the agent is started, so a usage
// error or a bad file costs nothing and touches no pad; then it opens the pad
// through a ChannelSession and hands over to the pad commands.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "inkora-graphics-enhanced-fonts.h"
#include "inkora-remote.h"

namespace inkora::tool {
namespace {

// A coordinate option: nothing when absent; false in ok when not a whole number 0-65535.
std::optional<int> coordinate(const Parsed& parsed, std::string_view name, bool& ok) {
    const auto text = parsed.value(name);
    if (!text)
        return std::nullopt;
    const auto value = parse_whole_number(*text, 0, 65535);
    if (!value) {
        ok = false;
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

// Starts the agent, opens the pad and runs work on it.
template <typename Work>
int with_pad(const CommandContext& context, const Parsed& parsed, Work work) {
    int code = kExitOk;
    auto session = ChannelSession::start(context.options, code);
    if (!session)
        return code;
    auto pad = session->open(parsed.value("--pad").value_or(""), code);
    if (!pad)
        return code;
    return work(*pad);
}

} // namespace

// Runs config show or config set; a usage error returns before the agent starts, and every set
// assignment is checked by check_config_set before with_pad is reached.
int command_config(CommandContext& context) {
    const Command& command = *find_command("config");
    // --pad takes a value and --json is a bare flag; parse reports any other option or a missing
    // value through parsed.error.
    const Parsed parsed = parse(context.args, {"--pad"}, {"--json"});
    if (!parsed.error.empty())
        return usage_error(command, parsed.error);
    if (parsed.positional.empty())
        return usage_error(command, "say show or set");
    // The first positional word picks the action; anything after it belongs to that action.
    const std::string& action = parsed.positional[0];
    if (action == "show") {
        if (parsed.positional.size() != 1)
            return usage_error(command, "show takes no arguments");
        // --json is read here but only show uses it; set accepts the flag and ignores it.
        const bool json = parsed.flag("--json");
        return with_pad(context, parsed, [&](Pad& pad) { return pad_config_show(pad, json); });
    }
    if (action == "set") {
        if (parsed.positional.size() < 2)
            return usage_error(command, "set needs REPORT FIELD=VALUE...");
        // REPORT is copied so the set lambda below can capture it by reference for as long as
        // with_pad runs.
        const std::string report = parsed.positional[1];
        // Every word after REPORT is one FIELD=VALUE; this list may be empty, and check_config_set
        // decides whether that is allowed.
        const std::vector<std::string> assignments(parsed.positional.begin() + 2, parsed.positional.end());
        std::string error;
        // Checked before the pad is opened, so a bad field or value costs a usage error and no
        // session; the checked form, not the raw words, is what reaches the pad.
        const auto checked = check_config_set(report, assignments, &error);
        if (!checked)
            return usage_error(command, error);
        return with_pad(context, parsed, [&](Pad& pad) { return pad_config_set(pad, report, *checked); });
    }
    // Any other first word, including a misspelt show or set, ends here.
    return usage_error(command, "no action " + action + "; say show or set");
}

int command_display(CommandContext& context) {
    const Command& command = *find_command("display");
    // These are the options that take a value; --no-scale is the only bare flag, and only image
    // uses it.
    const Parsed parsed =
        parse(context.args, {"--pad", "--x", "--y", "--font", "--encoding", "--align", "--screenshot"}, {"--no-scale"});
    if (!parsed.error.empty())
        return usage_error(command, parsed.error);
    if (parsed.positional.empty())
        return usage_error(command, "say image, text, clear or screenshot");
    const std::string& action = parsed.positional[0];
    // --screenshot OUT.png after image, text or clear: the display read back
    // once the drawing is done, in the same session.
    const auto screenshot = parsed.value("--screenshot");
    // The screenshot action already names its OUT.png as a positional, so the option would name a
    // second file.
    if (screenshot && action == "screenshot")
        return usage_error(command, "--screenshot goes with image, text or clear");
    // Reads the display back only after a draw that returned kExitOk and only when --screenshot
    // was given; otherwise the draw's own exit code passes through unchanged, so a failed draw
    // never writes a screenshot.
    const auto then_screenshot = [&](Pad& pad, int code) {
        return code == kExitOk && screenshot ? pad_display_screenshot(pad, *screenshot) : code;
    };
    // Both coordinates share one flag, so either bad value, or both, gives the same single
    // message; they are checked for every action, even clear and screenshot, which do not use
    // them.
    bool ok = true;
    const std::optional<int> x = coordinate(parsed, "--x", ok);
    const std::optional<int> y = coordinate(parsed, "--y", ok);
    if (!ok)
        return usage_error(command, "--x and --y take a whole number of pixels from 0");
    if (action == "image") {
        if (parsed.positional.size() != 2)
            return usage_error(command, "image needs one FILE");
        const std::string& path = parsed.positional[1];
        std::string error;
        // read_file refuses anything over kImageMaxFileBytes, the same limit decode_image
        // enforces, so an oversized file is turned away before it is decoded.
        const auto bytes = read_file(path, kImageMaxFileBytes, &error);
        if (!bytes) {
            std::fprintf(stderr, "inkora-remote: cannot read %s: %s\n", path.c_str(), error.c_str());
            return kExitBadFile;
        }
        // Decoding happens before the agent starts, so a damaged picture exits with kExitBadFile
        // and sends nothing.
        const auto image = decode_image(*bytes, &error);
        if (!image) {
            std::fprintf(stderr, "inkora-remote: %s: %s; nothing was sent\n", path.c_str(), error.c_str());
            return kExitBadFile;
        }
        Placement placement;
        placement.x = x;
        placement.y = y;
        // Scaling is on unless --no-scale is given; x and y stay empty when their options are
        // absent.
        placement.scale = !parsed.flag("--no-scale");
        return with_pad(context, parsed,
                        [&](Pad& pad) { return then_screenshot(pad, pad_display_image(pad, *image, placement)); });
    }
    if (action == "text") {
        if (parsed.positional.size() != 2)
            return usage_error(command, "text needs one TEXT (quote it when it has spaces)");
        TextOptions options;
        // Absent options fall back to the default font, UTF-8 and centred text.
        options.font = parsed.value("--font").value_or("default");
        options.encoding = parsed.value("--encoding").value_or("UTF-8");
        options.align = parsed.value("--align").value_or("center");
        options.x = x;
        options.y = y;
        // The font name must match one of font_names exactly; the error message lists them all,
        // for example "sans, mono" when there are two.
        const auto fonts = font_names();
        if (std::find(fonts.begin(), fonts.end(), options.font) == fonts.end()) {
            std::string known;
            for (const auto& name : fonts)
                known += (known.empty() ? "" : ", ") + name;
            return usage_error(command, "no font " + options.font + "; the fonts are: " + known);
        }
        if (options.align != "left" && options.align != "center" && options.align != "right")
            return usage_error(command, "--align takes left, center or right");
        const std::string& text = parsed.positional[1];
        // An empty TEXT is refused and the message points to clear instead.
        if (text.empty())
            return usage_error(command, "TEXT is empty; `display clear` blanks the display");
        // check_text returns a complaint when the text cannot be drawn with these options, so such
        // text is rejected before the pad opens.
        if (const auto complaint = check_text(text, options, nullptr))
            return usage_error(command, *complaint);
        return with_pad(context, parsed,
                        [&](Pad& pad) { return then_screenshot(pad, pad_display_text(pad, text, options)); });
    }
    if (action == "clear") {
        if (parsed.positional.size() != 1)
            return usage_error(command, "clear takes no arguments");
        return with_pad(context, parsed, [&](Pad& pad) { return then_screenshot(pad, pad_display_clear(pad)); });
    }
    if (action == "screenshot") {
        if (parsed.positional.size() != 2)
            return usage_error(command, "screenshot needs one OUT.png");
        // Copied so the lambda's reference stays valid while the session runs.
        const std::string path = parsed.positional[1];
        return with_pad(context, parsed, [&](Pad& pad) { return pad_display_screenshot(pad, path); });
    }
    return usage_error(command, "no action " + action + "; say image, text, clear or screenshot");
}

int command_regions(CommandContext& context) {
    const Command& command = *find_command("regions");
    // Regions takes no positionals: it shows the regions, or restores their defaults with
    // --restore-defaults.
    const Parsed parsed = parse(context.args, {"--pad"}, {"--json", "--restore-defaults"});
    if (!parsed.error.empty() || !parsed.positional.empty())
        return usage_error(command, parsed.error.empty() ? "takes only options" : parsed.error);
    const bool restore = parsed.flag("--restore-defaults");
    const bool json = parsed.flag("--json");
    // --json only shapes the output of show, so pairing it with a restore is a usage error rather
    // than being silently ignored.
    if (restore && json)
        return usage_error(command, "--json shows the regions; it does not go with --restore-defaults");
    return with_pad(context, parsed,
                    [&](Pad& pad) { return restore ? pad_regions_restore(pad) : pad_regions_show(pad, json); });
}

int command_mode(CommandContext& context) {
    const Command& command = *find_command("mode");
    const Parsed parsed = parse(context.args, {"--pad"}, {"--json", "--commit"});
    // Zero positionals show the current mode; one positional sets it.
    if (!parsed.error.empty() || parsed.positional.size() > 1)
        return usage_error(command, parsed.error.empty() ? "takes at most one MODE" : parsed.error);
    if (parsed.positional.empty()) {
        // --commit only has meaning with a mode to set, so it is refused when the mode is only
        // being shown.
        if (parsed.flag("--commit"))
            return usage_error(command, "--commit goes with a MODE to set");
        const bool json = parsed.flag("--json");
        return with_pad(context, parsed, [&](Pad& pad) { return pad_mode_show(pad, json); });
    }
    const std::string mode = parsed.positional[0];
    // Only these two names are accepted; any other word is refused before the agent starts.
    if (mode != "nibline" && mode != "glidenote")
        return usage_error(command, "no mode " + mode + "; the modes are nibline and glidenote");
    const bool commit = parsed.flag("--commit");
    return with_pad(context, parsed, [&](Pad& pad) { return pad_mode_set(pad, mode, commit); });
}

int command_calibrate(CommandContext& context) {
    const Command& command = *find_command("calibrate");
    // --cancel is the only flag; without it pad_calibrate is called with cancel false.
    const Parsed parsed = parse(context.args, {"--pad"}, {"--cancel"});
    if (!parsed.error.empty() || !parsed.positional.empty())
        return usage_error(command, parsed.error.empty() ? "takes only options" : parsed.error);
    const bool cancel = parsed.flag("--cancel");
    return with_pad(context, parsed, [&](Pad& pad) { return pad_calibrate(pad, cancel); });
}

int command_firmware(CommandContext& context) {
    const Command& command = *find_command("firmware");
    // Exactly one FILE is required; --yes and --json are handed on in the request.
    const Parsed parsed = parse(context.args, {"--pad"}, {"--yes", "--json"});
    if (!parsed.error.empty() || parsed.positional.size() != 1)
        return usage_error(command, parsed.error.empty() ? "needs one FILE" : parsed.error);
    FirmwareRequest request;
    request.path = parsed.positional[0];
    request.yes = parsed.flag("--yes");
    request.json = parsed.flag("--json");
    // A terminal on stdout gets a progress bar; a pipe or file gets plain lines.
    request.progress = isatty(STDOUT_FILENO) ? Progress::kBar : Progress::kLines;
    const std::string& path = request.path;
    std::string error;
    // One byte more than the largest image, so that a file too long is told as such.
    const auto image = read_file(path, kFirmwareMaxBytes + 1, &error);
    if (!image) {
        // A read_file error that starts with "larger than" is reworded to say that the pad cannot
        // take the file; every other read error is printed as it stands.
        std::fprintf(stderr, "inkora-remote: cannot read %s: %s; nothing was sent\n", path.c_str(),
                     error.rfind("larger than", 0) == 0 ? ("the firmware file is " + error + ", more than the pad takes").c_str() : error.c_str());
        return kExitBadFile;
    }
    // check_firmware_size judges the exact length, so a file that read_file accepted, including
    // one that is exactly one byte too long, can still be refused here before anything is sent.
    if (const auto complaint = check_firmware_size(image->size())) {
        std::fprintf(stderr, "inkora-remote: %s: %s; nothing was sent\n", path.c_str(), complaint->c_str());
        return kExitBadFile;
    }
    // The image bytes and the request are only handed to the pad once every check above has
    // passed.
    return with_pad(context, parsed, [&](Pad& pad) { return pad_firmware_update(pad, *image, request); });
}

} // namespace inkora::tool
