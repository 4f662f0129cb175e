// The operation policy: the file, the class of every report write, the
// decision and the audit trail. See inkora-remote-policy.h.
#include "inkora-remote-policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "inkora-debug.h"
#include "inkora-nibline-config.h"
#include "inkora-nibline-display.h"
#include "inkora-remote-common.h"

namespace inkora::remote::policy {

namespace {

using Class = OperationClass;

constexpr std::array<const char*, 7> class_names{"firmware",      "identity", "chip",          "configuration",
                                                 "display",       "pen-simulation", "query"};

// Report 230, the extended command: byte 1 is the command.
constexpr uint8_t extended_tuning = 0x54;        // tune, abort, tuning status
constexpr uint8_t extended_tuning_status = 0x35; // byte 3 of the status query
constexpr uint8_t extended_product_id = 0xCD;    // hardware configuration query, set product id
constexpr uint8_t extended_guid = 0x75;          // hardware identifier: get, set with write keys

// The class of every report id; ids not named here are configuration.
constexpr std::array<Class, 256> report_classes = [] {
    std::array<Class, 256> table{};
    table.fill(Class::configuration);
    for (unsigned id : {INKORA_REPORT_ID_FIRMWARE_DOWNLOAD, INKORA_REPORT_ID_DOWNLOAD_COMMAND_STATUS})
        table[id] = Class::firmware;
    // The unique identifier is derived from the error-correction table.
    for (unsigned id : {INKORA_REPORT_ID_SERIAL_NUMBER, INKORA_REPORT_ID_ERROR_CORRECTION_TABLE})
        table[id] = Class::identity;
    for (unsigned id : {INKORA_REPORT_ID_ASIC_RESET, INKORA_REPORT_ID_ASIC_REGISTER_READ,
                        INKORA_REPORT_ID_ASIC_REGISTER_WRITE, INKORA_REPORT_ID_STARTUP_MODE,
                        INKORA_REPORT_ID_EXTENDED_COMMAND})
        table[id] = Class::chip;
    for (unsigned id :
         {INKORA_REPORT_ID_DISPLAY_INFO, INKORA_REPORT_ID_DISPLAY_CONTENT, INKORA_REPORT_ID_DISPLAY_SETTINGS,
          INKORA_REPORT_ID_DISPLAY_CHUNK, INKORA_REPORT_ID_PIXEL_LOCATION, INKORA_REPORT_ID_PIXEL_VALUES,
          INKORA_REPORT_ID_REGIONS, INKORA_REPORT_ID_DEFAULT_REGIONS, INKORA_REPORT_ID_REGION_WRITE,
          INKORA_REPORT_ID_REGION_UPDATE, INKORA_REPORT_ID_REGION_DELETE, INKORA_REPORT_ID_REGION_COMMIT,
          INKORA_REPORT_ID_RESOURCE_INDEX, INKORA_REPORT_ID_RESOURCE_INFO, INKORA_REPORT_ID_RESOURCE,
          INKORA_REPORT_ID_RESOURCE_DELETE, INKORA_REPORT_ID_RESOURCE_AVAILABILITY, INKORA_REPORT_ID_REGION_INDEX,
          INKORA_REPORT_ID_INDEXED_REGION, INKORA_REPORT_ID_DEVICE_REGION_DELETE, INKORA_REPORT_ID_SCREEN_INDEX,
          INKORA_REPORT_ID_SCREEN, INKORA_REPORT_ID_SCREEN_DELETE, INKORA_REPORT_ID_EDIT_SCREEN,
          INKORA_REPORT_ID_SCREEN_REGION_INFO, INKORA_REPORT_ID_ACTIVE_SCREEN, INKORA_REPORT_ID_SCREEN_REGION_COMMIT})
        table[id] = Class::display;
    table[INKORA_REPORT_ID_PEN_INPUT_SIMULATION] = Class::pen_simulation;
    return table;
}();

bool all_zero(std::span<const uint8_t> bytes) noexcept {
    for (uint8_t b : bytes)
        if (b != 0)
            return false;
    return true;
}

// Report 230 by its command. A query writes only its command bytes and then
// reads the answer; anything more is a command that changes the pad. The
// hardware-configuration query cannot be told from setting product id 0, so
// every 0xCD write is identity.
Class classify_extended(std::span<const uint8_t> report) noexcept {
    if (report.size() < 2)
        return Class::chip;
    switch (report[1]) {
    case extended_guid:
        return all_zero(report.subspan(2)) ? Class::query : Class::identity;
    case extended_product_id:
        return Class::identity;
    case extended_tuning:
        if (report.size() >= 4 && report[2] == extended_tuning && report[3] == extended_tuning_status &&
            all_zero(report.subspan(4)))
            return Class::query;
        return Class::chip;
    default:
        return Class::chip;
    }
}

std::string_view trim(std::string_view text) noexcept {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// A product id: 0x followed by 1-4 hexadecimal digits, or a decimal number
// up to 65535.
bool parse_product(std::string_view word, uint16_t& value) noexcept {
    unsigned base = 10;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
        if (word.size() > 4)
            return false;
    }
    if (word.empty() || word.size() > 5)
        return false;
    unsigned result = 0;
    for (char c : word) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        result = result * base + digit;
    }
    if (result > 0xFFFF)
        return false;
    value = static_cast<uint16_t>(result);
    return true;
}

// A printable rendering of a word of the file for an error text: at most 40
// characters, anything outside printable ASCII as '?'.
std::string shown(std::string_view word) {
    std::string out;
    for (char c : word.substr(0, 40))
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (word.size() > 40)
        out += "...";
    return out;
}

ParseResult failure(unsigned line, std::string text) {
    ParseResult result;
    result.line = line;
    result.error = std::to_string(line) + ": " + std::move(text);
    return result;
}

uint64_t monotonic_ms() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// The directories above a file, checked from the root down: each must belong
// to root or the trusted user and be writable by nobody else, unless its
// sticky bit keeps others from replacing what they do not own. Empty when
// fine, else the complaint.
std::string unsafe_directory(const std::string& resolved, uid_t trusted_uid) {
    // resolved comes from realpath, so it starts with '/'; each pass drops the last component, and
    // the empty string stands for the root. For "/etc/inkora/policy" the passes check
    // "/etc/inkora", then "/etc", then "/", and the loop stops after "/". A file directly under
    // the root checks "/" only.
    std::string dir = resolved.substr(0, resolved.rfind('/'));
    for (;;) {
        const std::string current = dir.empty() ? "/" : dir;
        struct stat st {};
        // stat follows links, but realpath has already resolved every component above the file, so
        // the directories checked are the ones the path really goes through.
        if (stat(current.c_str(), &st) != 0)
            return current + ": " + std::strerror(errno);
        if (st.st_uid != 0 && st.st_uid != trusted_uid)
            return "the directory " + current + " belongs to user " + std::to_string(st.st_uid) +
                   ", neither root nor this user";
        // A directory that group or others can write passes only with its sticky bit set.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            return "the directory " + current + " is writable by other users";
        if (dir.empty())
            return {};
        dir = dir.substr(0, dir.rfind('/'));
    }
}

// The reason is prefixed with the policy path so that every complaint names the file it is about.
Policy unusable(Policy policy, std::string reason) {
    policy.state = State::unusable;
    policy.reason = policy.path + ": " + std::move(reason);
    return policy;
}

// Written by init and read by current and audit; every check and audit line refers to this one
// policy.
Policy processPolicy;
std::mutex auditMutex; // leaf lock: the rate limiter
RateLimiter auditLimiter;

// O_NOFOLLOW refuses a symbolic link as the final component, and a file this creates gets mode
// 0600. Any open or write failure is dropped silently, so auditing never blocks or fails the write
// it describes.
void append_to_file(const char* path, const char* line) noexcept {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    char buffer[1024];
    const int n = std::snprintf(buffer, sizeof buffer, "%s\n", line);
    if (n > 0) {
        // snprintf returns the length it wanted, so the count is clamped to the buffer. Lines from
        // audit are at most 767 characters and always fit.
        const size_t length = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
        ssize_t written = write(fd, buffer, length);
        (void)written;
    }
    close(fd);
}

} // namespace

// Any value outside the name table is shown as "configuration".
const char* class_name(OperationClass operation) noexcept {
    const auto index = static_cast<size_t>(operation);
    return index < class_names.size() ? class_names[index] : "configuration";
}

// An empty report has no id and counts as configuration. Report ids are a uint8_t, so the
// 256-entry table is never indexed out of range.
OperationClass classify(std::span<const uint8_t> report) noexcept {
    if (report.empty())
        return Class::configuration;
    if (report[0] == INKORA_REPORT_ID_EXTENDED_COMMAND)
        return classify_extended(report);
    return report_classes[report[0]];
}

ParseResult parse(std::string_view text) {
    if (text.size() > max_file_size)
        return failure(0, "the file is larger than " + std::to_string(max_file_size) + " bytes");
    if (text.find('\0') != std::string_view::npos)
        return failure(0, "the file holds a zero byte");
    ParseResult result;
    std::array<bool, configurable_classes> seen{};
    bool products_seen = false;
    unsigned number = 0;
    size_t position = 0;
    while (position < text.size()) {
        ++number;
        // Lines are numbered from 1. A final newline does not start an extra line, because
        // position then equals the size and the loop ends.
        size_t end = text.find('\n', position);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        // A '#' ends the line wherever it appears, so a value cannot contain one.
        if (const size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty())
            continue;
        // Only the first '=' splits the line; any later '=' stays in the value and is rejected
        // there.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return failure(number, "expected KEY = VALUE, found '" + shown(line) + "'");
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        if (key.empty())
            return failure(number, "no key before '='");
        if (value.empty())
            return failure(number, "no value for " + shown(key));
        if (key == "products") {
            if (products_seen)
                return failure(number, "products is set twice");
            products_seen = true;
            // "any" leaves products_limited false, so every pad is accepted. "any" mixed with ids
            // fails, because "any" is then parsed as a word and is no number.
            if (value == "any")
                continue;
            result.rules.products_limited = true;
            std::string_view rest = value;
            // Ids may be separated by commas, spaces or tabs. Empty words from runs such as ", "
            // are skipped, so "0x1a2b, 0x00ff" yields two ids.
            while (!rest.empty()) {
                const size_t cut = rest.find_first_of(", \t");
                const std::string_view word = rest.substr(0, cut);
                rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
                if (word.empty())
                    continue;
                uint16_t id = 0;
                if (!parse_product(word, id))
                    return failure(number, "products: '" + shown(word) +
                                               "' is no product id (0x0000 to 0xffff, or 'any' alone)");
                result.rules.products.push_back(id);
            }
            if (result.rules.products.empty())
                return failure(number, "products lists no product id");
            continue;
        }
        // configurable_classes doubles as the not-found marker. Only the first
        // configurable_classes names can be set, so any class named after them cannot be a key.
        size_t index = configurable_classes;
        for (size_t i = 0; i < configurable_classes; ++i)
            if (key == class_names[i])
                index = i;
        if (index == configurable_classes)
            return failure(number, "unknown key '" + shown(key) +
                                       "' (the keys are firmware, identity, chip, configuration, display, "
                                       "pen-simulation, products)");
        if (seen[index])
            return failure(number, std::string(class_names[index]) + " is set twice");
        seen[index] = true;
        if (value == "allow")
            result.rules.allowed[index] = true;
        else if (value == "deny")
            result.rules.allowed[index] = false;
        else
            return failure(number, "unknown value '" + shown(value) + "' for " + class_names[index] +
                                       " (allow or deny)");
    }
    result.ok = true;
    return result;
}

// An unset or empty variable falls back to default_path.
std::string configured_path() {
    const char* value = std::getenv("INKORA_POLICY_FILE");
    return value != nullptr && *value != '\0' ? value : default_path;
}

// A missing file leaves the default policy. Any other lstat failure, including permission errors,
// makes it unusable rather than silently falling back to the default.
Policy load(const std::string& path, uid_t trusted_uid) {
    Policy policy;
    policy.path = path;
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0) {
        if (errno == ENOENT)
            return policy; // no file: the default
        return unusable(std::move(policy), std::strerror(errno));
    }
    // A dangling link means that a policy was meant: it is not the default.
    char resolved[PATH_MAX];
    // realpath fails on a dangling link, whose lstat succeeded, so such a link ends here as
    // unusable.
    if (realpath(path.c_str(), resolved) == nullptr)
        return unusable(std::move(policy), std::string("cannot be resolved: ") + std::strerror(errno));
    if (std::string complaint = unsafe_directory(resolved, trusted_uid); !complaint.empty())
        return unusable(std::move(policy), complaint);
    // O_NONBLOCK keeps the open from hanging on a FIFO placed at the path; S_ISREG then rejects
    // it.
    const int fd = open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return unusable(std::move(policy), std::strerror(errno));
    struct stat st {};
    std::string text;
    std::string complaint;
    // These checks use fstat on the open descriptor, so they judge the very file that is read and
    // not whatever the path names later. They run in order and report only the first problem.
    if (fstat(fd, &st) != 0) {
        complaint = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        complaint = "not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != trusted_uid) {
        complaint = "belongs to user " + std::to_string(st.st_uid) + ", neither root nor this user";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        complaint = "is writable by other users (group or others)";
    } else if (static_cast<uint64_t>(st.st_size) > max_file_size) {
        complaint = "is larger than " + std::to_string(max_file_size) + " bytes";
    } else {
        char buffer[4096];
        // Reads are retried on EINTR. Size is checked again while reading because the file can
        // grow after fstat; more than max_file_size bytes stops with a complaint.
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                complaint = std::strerror(errno);
                break;
            }
            if (n == 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
            if (text.size() > max_file_size) {
                complaint = "is larger than " + std::to_string(max_file_size) + " bytes";
                break;
            }
        }
    }
    close(fd);
    if (!complaint.empty())
        return unusable(std::move(policy), complaint);
    ParseResult parsed = parse(text);
    if (!parsed.ok) {
        policy.state = State::unusable;
        // parsed.error already starts with the line number, so the reason reads "path:12: ...", or
        // "path:0: ..." for whole-file errors.
        policy.reason = path + ":" + parsed.error;
        return policy;
    }
    policy.state = State::active;
    policy.rules = std::move(parsed.rules);
    return policy;
}

void init() noexcept {
    // Any exception from loading, such as an allocation failure, gives an unusable policy. Report
    // writes are then refused rather than allowed.
    try {
        processPolicy = load(configured_path(), getuid());
    } catch (...) {
        processPolicy = Policy{};
        processPolicy.state = State::unusable;
        processPolicy.path = default_path;
        processPolicy.reason = "out of memory while reading the policy";
    }
    {
        const std::lock_guard lock(auditMutex);
        // A fresh policy gets a fresh limiter, so suppression counts never carry over from an
        // earlier init.
        auditLimiter = RateLimiter{};
    }
    // Read once: the file is not looked at again while the agent runs.
    try {
        const std::string text = describe(processPolicy);
        size_t start = 0;
        // describe ends every line with '\n'. After the last one start equals the size and the
        // loop stops; the npos branch covers text without a final newline.
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            // Each line is logged at warning level when the policy is unusable and at info level
            // otherwise.
            if (processPolicy.state == State::unusable)
                INKORA_LOG_WARNING("%s", line.c_str());
            else
                INKORA_LOG_INFO("%s", line.c_str());
            start = end == std::string::npos ? text.size() : end + 1;
        }
    } catch (...) {
    }
}

// Returns a reference to the process-wide policy, which init replaces.
const Policy& current() noexcept { return processPolicy; }

// Builds one line per setting, each prefixed with the path. For products {0x1a2b, 0x00ff} the last
// line ends "products = 0x1a2b, 0x00ff".
std::string describe(const Policy& policy) {
    std::string out = "policy " + policy.path + ": ";
    switch (policy.state) {
    case State::no_file:
        out += "no such file, every report write is allowed\n";
        return out;
    case State::unusable:
        out += "unusable, every report write is refused (reads and input still work): " + policy.reason + "\n";
        return out;
    case State::active:
        break;
    }
    out += "active\n";
    // Every configurable class is listed, including those left at their default.
    for (size_t i = 0; i < configurable_classes; ++i)
        out += "policy " + policy.path + ": " + class_names[i] + " = " +
               (policy.rules.allowed[i] ? "allow" : "deny") + "\n";
    out += "policy " + policy.path + ": products = ";
    if (!policy.rules.products_limited) {
        out += "any";
    } else {
        for (size_t i = 0; i < policy.rules.products.size(); ++i) {
            char id[8];
            std::snprintf(id, sizeof id, "0x%04x", static_cast<unsigned>(policy.rules.products[i]));
            out += (i != 0 ? ", " : "") + std::string(id);
        }
    }
    out += "\n";
    return out;
}

// Only an active policy with a products list filters pads. The missing-file and unusable states
// accept any pad here; an unusable policy still refuses the writes themselves in check_write.
bool pad_allowed(const Policy& policy, uint16_t product_id) noexcept {
    if (policy.state != State::active || !policy.rules.products_limited)
        return true;
    for (uint16_t id : policy.rules.products)
        if (id == product_id)
            return true;
    return false;
}

// output records whether the report went as an output or a feature report; it only affects the
// audit text.
Verdict check_write(const Policy& policy, const inkora_device& device, std::span<const uint8_t> report,
                    bool output) noexcept {
    Verdict verdict;
    verdict.operation = classify(report);
    verdict.report_id = report.empty() ? 0 : report[0];
    verdict.output = output;
    const auto index = static_cast<size_t>(verdict.operation);
    switch (policy.state) {
    case State::no_file:
        verdict.allowed = true;
        break;
    case State::unusable:
        verdict.allowed = false;
        break;
    case State::active:
        // An operation class with no configurable rule, at index configurable_classes or above, is
        // allowed whenever the policy is active.
        verdict.allowed = index >= configurable_classes || policy.rules.allowed[index];
        break;
    }
    // Refusals, firmware writes and identity writes are audited, allowed or not. Everything else
    // returns here without building the pad text.
    verdict.audit = !verdict.allowed || verdict.operation == Class::firmware || verdict.operation == Class::identity;
    if (!verdict.audit)
        return verdict;
    // The pad as the agent knows it: its alias (only the table's own text,
    // never a received name), node, USB ids and unique identifier.
    char uuid[33] = "unknown";
    // 16 bytes give 32 hex digits plus the terminator, which fills uuid[33] exactly. Each snprintf
    // gets the room left after the previous pairs.
    if (device.uuid != nullptr)
        for (size_t i = 0; i < 16; ++i)
            std::snprintf(uuid + 2 * i, sizeof uuid - 2 * i, "%02x", static_cast<unsigned>(device.uuid[i]));
    // With no path or no table entry the alias shows as "?".
    const char* alias = device.path != nullptr ? inkora_get_device_alias(device.path) : nullptr;
    std::snprintf(verdict.pad, sizeof verdict.pad, "%s (%s, %04x:%04x, unique id %s)",
                  alias != nullptr ? alias : "?", device.path != nullptr ? device.path : "?",
                  static_cast<unsigned>(device.vendor_id), static_cast<unsigned>(device.product_id), uuid);
    return verdict;
}

// An unusable file gets its own text carrying the reason, since the refusal then comes from the
// broken file and not from a class being denied.
void refusal_text(const Policy& policy, const Verdict& verdict, char* text, size_t size) noexcept {
    if (policy.state == State::unusable)
        std::snprintf(text, size,
                      "refused by policy %s: the policy file is unusable, so every report write is refused "
                      "(class %s, report 0x%02x): %s",
                      policy.path.c_str(), class_name(verdict.operation), static_cast<unsigned>(verdict.report_id),
                      policy.reason.c_str());
    else
        std::snprintf(text, size, "refused by policy %s: class %s (report 0x%02x) is denied", policy.path.c_str(),
                      class_name(verdict.operation), static_cast<unsigned>(verdict.report_id));
}

// Admits at most one event per slot within window_ms of the last admitted one; suppressed events
// are counted. Slots outside the array are always admitted and never counted. For events at 0, W/2
// and W with window W, the second is suppressed, and the third is admitted with left_out 1.
bool RateLimiter::admit(size_t slot, uint64_t now_ms, uint32_t& left_out) noexcept {
    left_out = 0;
    if (slot >= slots_.size())
        return true;
    Slot& s = slots_[slot];
    // The window is measured from the last admitted event, not the last attempt. The unsigned
    // subtraction stays correct because monotonic time never goes back.
    if (s.used && now_ms - s.last_ms < window_ms) {
        ++s.left_out;
        return false;
    }
    left_out = s.left_out;
    s = Slot{true, now_ms, 0};
    return true;
}

void audit(const Verdict& verdict) noexcept {
    if (!verdict.audit)
        return;
    // Each class gets two slots, one per outcome: class index 1 refused uses slot 2 and allowed
    // uses slot 3. A burst of refusals therefore cannot hide an allowed write.
    const size_t slot = static_cast<size_t>(verdict.operation) * 2 + (verdict.allowed ? 1 : 0);
    uint32_t left_out = 0;
    {
        // Only the limiter is under the lock; formatting and logging happen outside it.
        const std::lock_guard lock(auditMutex);
        if (!auditLimiter.admit(slot, monotonic_ms(), left_out))
            return;
    }
    const Policy& policy = processPolicy;
    const char* outcome = verdict.allowed ? "allowed" : "refused";
    char more[64] = "";
    if (left_out != 0)
        std::snprintf(more, sizeof more, " (%u more %s)", left_out, outcome);
    char line[768];
    std::snprintf(line, sizeof line, "%s %s report 0x%02x (class %s) to pad %s by policy %s%s%s", outcome,
                  verdict.output ? "set-output" : "set-feature", static_cast<unsigned>(verdict.report_id),
                  class_name(verdict.operation), verdict.pad, policy.path.c_str(),
                  policy.state == State::unusable ? " (unusable file)" : "", more);
    // The line always goes to the agent's own log. It additionally goes either to the audit file
    // or to syslog, never both.
    INKORA_LOG_INFO("Policy audit: %s", line);
    const char* audit_file = std::getenv("INKORA_POLICY_AUDIT_FILE");
    // A non-empty INKORA_POLICY_AUDIT_FILE replaces syslog; an unset or empty one keeps it.
    if (audit_file != nullptr && *audit_file != '\0') {
        append_to_file(audit_file, line);
        return;
    }
    openlog("penlark-remote", LOG_PID, LOG_AUTHPRIV);
    // Allowed writes go to syslog at notice level and refusals at warning level, both in the
    // authpriv facility.
    syslog(LOG_AUTHPRIV | (verdict.allowed ? LOG_NOTICE : LOG_WARNING), "%s", line);
}

} // namespace inkora::remote::policy
