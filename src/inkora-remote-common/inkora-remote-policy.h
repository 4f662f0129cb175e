// The operation policy: which report writes the remote side may make to the
// pads (firmware download, identity, chip, configuration, display, pen
// simulation), which pads it may see and open, and the audit trail of
// refused and of sensitive allowed writes. Not part of the public interface;
// docs/policy.md describes the file for administrators.
//
// The file (/etc/penlark-remote/policy.conf, or INKORA_POLICY_FILE) is read
// once, by remote_init. Without a file everything is allowed. A file that
// cannot be used (unreadable, unsafe owner or mode, a parse error) makes the
// agent refuse every report write; reads and input keep working.
//
// Threads: the policy itself is set by remote_init before the decoding
// thread starts and only read afterwards; the audit's rate limiter has its
// own leaf lock.
#ifndef INKORA_REMOTE_POLICY_H
#define INKORA_REMOTE_POLICY_H

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inkora-nibline.h"

namespace inkora::remote::policy {

// The classes of report writes the file allows or denies. query is not a
// class of the file: the extended-command writes that only select what the
// following read returns (hardware identifier, tuning status), always
// allowed unless the file is unusable.
enum class OperationClass : uint8_t { firmware, identity, chip, configuration, display, pen_simulation, query };
inline constexpr size_t configurable_classes = 6;

// The class's name in the file and in texts ("pen-simulation", ...).
const char* class_name(OperationClass operation) noexcept;

// The class of a report write (byte 0 the report id; report 230 is looked at
// further). Ids outside the catalogue are configuration.
OperationClass classify(std::span<const uint8_t> report) noexcept;

// What a file says.
struct Rules {
    std::array<bool, configurable_classes> allowed{true, true, true, true, true, true};
    bool products_limited = false;   // false: every pad
    std::vector<uint16_t> products;  // the allowed USB product ids
};

// Parses the text of a policy file. On failure error is "LINE: text" with
// the 1-based line number (0 for a fault of the whole file).
struct ParseResult {
    bool ok = false;
    Rules rules;
    unsigned line = 0;
    std::string error;
};
ParseResult parse(std::string_view text);

// The largest policy file read; a larger one is refused.
inline constexpr size_t max_file_size = 64 * 1024;

enum class State : uint8_t {
    no_file,  // no file at the path: everything allowed
    active,   // the file's rules apply
    unusable, // the file exists but cannot be used: every write refused
};

struct Policy {
    State state = State::no_file;
    std::string path;
    Rules rules;        // meaningful when active
    std::string reason; // why unusable: "FILE:LINE: text" or "FILE: text"
};

// The file's path: INKORA_POLICY_FILE when set and not empty, else the
// default.
inline constexpr const char* default_path = "/etc/penlark-remote/policy.conf";
std::string configured_path();

// Reads and checks the file at path. trusted_uid is the user besides root
// who may own the file and the directories above it (the agent's user).
Policy load(const std::string& path, uid_t trusted_uid);

// The policy of this process: loaded by remote_init (init), read by the
// handlers.
void init() noexcept;
const Policy& current() noexcept;

// A line per setting, for `penlark-remote-standalone --check-policy` and the
// start of the log: "policy FILE: ..." lines.
std::string describe(const Policy& policy);

// Whether the remote side may see and open a pad of this product id.
bool pad_allowed(const Policy& policy, uint16_t product_id) noexcept;

// The decision on one report write to a session's pad, with what the audit
// needs; filled under the session lock, audited after it.
struct Verdict {
    bool allowed = true;
    bool audit = false; // refused, or an allowed firmware or identity write
    OperationClass operation = OperationClass::configuration;
    uint8_t report_id = 0;
    bool output = false; // a set-output request (else set-feature)
    char pad[256] = {};  // "alias (path, vvvv:pppp, unique id ...)"
};
Verdict check_write(const Policy& policy, const inkora_device& device, std::span<const uint8_t> report,
                    bool output) noexcept;

// The text of a refused request's answer.
void refusal_text(const Policy& policy, const Verdict& verdict, char* text, size_t size) noexcept;

// Audit: the line goes to syslog (ident "penlark-remote", LOG_AUTHPRIV) or,
// when INKORA_POLICY_AUDIT_FILE names a file, appended to that file instead
// (a seam for tests), and to the debug log at INFO. Lines of one class and
// outcome are rate-limited: the first, then at most one per window with the
// number left out since the last.
void audit(const Verdict& verdict) noexcept;

// The rate limiter, on its own for tests: admit says whether a line goes out
// now (and how many were left out before it).
class RateLimiter {
public:
    static constexpr uint64_t window_ms = 60'000;
    bool admit(size_t slot, uint64_t now_ms, uint32_t& left_out) noexcept;

private:
    struct Slot {
        bool used = false;
        uint64_t last_ms = 0;
        uint32_t left_out = 0;
    };
    std::array<Slot, 2 * (configurable_classes + 1)> slots_{};
};

} // namespace inkora::remote::policy

#endif
