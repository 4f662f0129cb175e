// What inkora-remote reads from its user: the options of a sub-command (GNU
// conventions through getopt_long), numbers, and the files it sends (a
// picture, a firmware image, a pen script).
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "inkora-remote.h"

namespace inkora::tool {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The magnitude written as decimal digits, or 0x and hex digits; nothing on
// anything else or above limit.
std::optional<uint64_t> parse_magnitude(std::string_view text, uint64_t limit) {
    unsigned base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        const int digit = base == 16 ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0)
            return std::nullopt;
        if (static_cast<uint64_t>(digit) > limit || value > (limit - static_cast<uint64_t>(digit)) / base)
            return std::nullopt;
        value = value * base + static_cast<uint64_t>(digit);
    }
    return value;
}

// The kind of file a mode says, for the refusal of anything not regular.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO (named pipe)";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// Reads what fd gives until its end; nothing (and the reason) on a read
// error or more than limit bytes.
std::optional<std::vector<uint8_t>> read_all(int fd, size_t limit, std::string* error) {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> chunk(65536);
    while (true) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (error != nullptr)
                *error = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0)
            return bytes;
        if (bytes.size() + static_cast<size_t>(n) > limit) {
            if (error != nullptr)
                *error = "larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
}

} // namespace

std::optional<int64_t> parse_whole_number(std::string_view text, int64_t min, int64_t max) {
    if (min > max)
        return std::nullopt;
    if (!text.empty() && text[0] == '-') {
        // Negative values only in decimal, only where the range has them,
        // and never "-0": a sign that changes nothing is a typing error.
        text.remove_prefix(1);
        if (min >= 0 || text.empty() || (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')))
            return std::nullopt;
        const uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1; // |min| without overflow
        const auto magnitude = parse_magnitude(text, limit);
        if (!magnitude || *magnitude == 0)
            return std::nullopt;
        const int64_t value = *magnitude == limit ? min : -static_cast<int64_t>(*magnitude);
        if (value > max)
            return std::nullopt;
        return value;
    }
    if (max < 0)
        return std::nullopt;
    const auto magnitude = parse_magnitude(text, static_cast<uint64_t>(max));
    if (!magnitude || static_cast<int64_t>(*magnitude) < min)
        return std::nullopt;
    return static_cast<int64_t>(*magnitude);
}

std::optional<double> parse_seconds(std::string_view text) {
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    const auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // "5", "0.25", "5." and ".5"; nothing without a digit, no sign, no exponent.
    if (whole.empty() && fraction.empty())
        return std::nullopt;
    if (!digits(whole) || !digits(fraction) || whole.size() > 9)
        return std::nullopt;
    double seconds = 0;
    for (char c : whole)
        seconds = seconds * 10 + (c - '0');
    double scale = 0.1;
    for (char c : fraction.substr(0, 9)) {
        seconds += (c - '0') * scale;
        scale /= 10;
    }
    return seconds;
}

Parsed parse(std::span<char*> args, std::initializer_list<std::string_view> with_value,
             std::initializer_list<std::string_view> flags) {
    Parsed parsed;
    // getopt_long reorders what it is given: it gets a copy, with a program
    // name in front, so that the caller's arguments stay as they were.
    std::vector<std::string> names;
    std::vector<option> table;
    names.reserve(with_value.size() + flags.size());
    for (std::string_view name : with_value)
        names.emplace_back(name.substr(2));
    for (std::string_view name : flags)
        names.emplace_back(name.substr(2));
    for (size_t i = 0; i < names.size(); ++i)
        table.push_back({names[i].c_str(), i < with_value.size() ? required_argument : no_argument, nullptr,
                         static_cast<int>(1000 + i)});
    table.push_back({nullptr, 0, nullptr, 0});
    static char program[] = "inkora-remote";
    std::vector<char*> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size() - 1);

    opterr = 0;
    optind = 0; // a fresh scan (glibc)
    int index = -1;
    while (true) {
        index = -1;
        // "-": the arguments come back in order as code 1 whatever
        // POSIXLY_CORRECT says, so options may follow them; ":": a missing
        // value is told apart from an unknown option.
        const int c = getopt_long(argc, argv.data(), "-:", table.data(), &index);
        if (c == -1)
            break;
        if (c == 1) {
            parsed.positional.emplace_back(optarg);
            continue;
        }
        const char* given = argv[static_cast<size_t>(optind - 1)];
        if (c == ':') {
            const std::string shown =
                optopt >= 1000 ? "--" + names[static_cast<size_t>(optopt - 1000)] : std::string(given);
            parsed.error = shown + " needs a value";
            return parsed;
        }
        if (c == '?') {
            std::string shown = given;
            if (optopt >= 1000 && static_cast<size_t>(optopt - 1000) >= with_value.size()) {
                parsed.error = "--" + names[static_cast<size_t>(optopt - 1000)] + " takes no value";
                return parsed;
            }
            if (optopt != 0 && optopt < 1000 && shown.size() >= 2 && shown[0] == '-' && shown[1] != '-')
                shown = std::string("-") + static_cast<char>(optopt);
            shown = shown.substr(0, shown.find('='));
            // getopt_long takes a unique abbreviation; say so when it was not.
            std::string candidates;
            for (const std::string& name : names)
                if (shown.size() > 2 && shown.rfind("--", 0) == 0 && name.rfind(shown.substr(2), 0) == 0)
                    candidates += (candidates.empty() ? "--" : ", --") + name;
            parsed.error = candidates.find(',') != std::string::npos
                               ? "ambiguous option " + shown + " (" + candidates + ")"
                               : "unknown option " + shown;
            return parsed;
        }
        const auto at = static_cast<size_t>(c - 1000);
        const std::string name = "--" + names[at];
        if (at < with_value.size()) {
            // A value, as --name=VALUE or --name VALUE; an empty one is no value.
            if (optarg == nullptr || *optarg == '\0') {
                parsed.error = name + " needs a value";
                return parsed;
            }
            parsed.values.emplace_back(name, optarg);
        } else {
            parsed.flags.push_back(name);
        }
    }
    for (int i = optind; i < argc; ++i)
        parsed.positional.emplace_back(argv[static_cast<size_t>(i)]);
    return parsed;
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path, size_t limit, std::string* error) {
    // Standard input is what the user chose to pipe in: read whatever it is.
    if (path == "-")
        return read_all(STDIN_FILENO, limit, error);
    // Not blocking on the open (a FIFO nobody writes would wait for good),
    // no controlling terminal from a terminal device, and the kind of file
    // checked on what was opened, not on the name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (error != nullptr)
            *error = std::strerror(errno);
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        if (error != nullptr)
            *error = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        if (error != nullptr)
            *error = std::string("it is ") + kind_of(status.st_mode) +
                     "; only regular files are read (use - for standard input)";
        return std::nullopt;
    }
    return read_all(fd, limit, error);
}

} // namespace inkora::tool
