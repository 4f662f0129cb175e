// Process-wide state shared by the log, the trace and the fingerprint, and
// the hooks that tests use to point the fingerprint at files of their own.
// Private to src/inkora-debug and its tests.
#ifndef INKORA_DEBUG_PRIVATE_H
#define INKORA_DEBUG_PRIVATE_H

#include "inkora-debug.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

// Helpers of the log and the fingerprint, not part of the library's API:
// hidden (no INKORA_API), so the shared library does not export them.
extern "C" {
/*
 * Replaces the first occurrence of token in the owned (malloc) text *text by
 * replacement: *text is freed and replaced by a new text. No occurrence, or a
 * NULL or empty argument: *text stays as it is.
 */
void replace_token(char** text, const char* token, const char* replacement);

/* One "key=value" line of an os-release style file; both texts owned. */
typedef struct key_value_pair {
    char* key;
    char* value;
} key_value_pair;

/*
 * The distribution: PRETTY_NAME or DISTRIB_DESCRIPTION from /etc/os-release,
 * /usr/lib/os-release, /etc/lsb-release (first file that has one), else the
 * first line of /etc/redhat-release, else "Linux (Unknown)". Always a new
 * text, which the caller frees.
 */
char* linux_get_distribution(void);
/* First line of /etc/redhat-release without its newline (new text), or NULL. */
char* linux_get_redhat_distribution(void);
/*
 * Appends one key_value_pair per line holding "=" to list, in file order
 * (lines are read in pieces of at most 2047 bytes, each piece a line; one
 * enclosing pair of double quotes is removed from the value). Returns 1 when
 * the file could be opened, 0 otherwise (list untouched).
 */
uint8_t read_key_value_pair_file(const char* path, inkora_list* list);
/* Frees every pair with its texts, then the list. NULL: nothing. */
void free_keypair_list(inkora_list* list);
}

namespace inkora::debug_detail {

using trace_write_func = inkora_error_code (*)(const uint8_t* buffer, uint32_t len);
using trace_read_func = inkora_error_code (*)(uint8_t* buffer, uint32_t len, uint32_t* readLen);

// Threads: init and destroy run while no other thread reports (see the
// header), so the configuration texts and the handler list are written only
// then and read freely by reports. The flags and levels that reports test on
// every call are atomics; the trace file is guarded by traceMutex.
struct log_state {
    std::atomic<uint8_t> initDone{0};
    uint8_t debugEnabled = 0;
    std::atomic<uint8_t> traceEnabled{0};
    inkora_debug_level debugLevel = INKORA_DEBUG_LEVEL_NONE;
    std::atomic<uint32_t> maxLevel{INKORA_DEBUG_LEVEL_NONE};
    char* debugPath = nullptr; // malloc, owned
    char* debugFile = nullptr; // malloc, owned
    char* traceFile = nullptr; // malloc, owned
    const char* label = nullptr;
    // The fresh name the file handler took because the configured one was
    // taken (see open_private_file); reported after the fingerprint, then
    // freed. Written and read by init only.
    char* logFallback = nullptr; // malloc, owned
    inkora_list* handlers = nullptr;

    std::mutex traceMutex;
    std::FILE* traceHandle = nullptr; // guarded by traceMutex
    std::atomic<trace_write_func> traceWriteFunc{nullptr};
    std::atomic<trace_read_func> traceReadFunc{nullptr};
};

log_state& state() noexcept;

inline constexpr char pathChar = '/';

// location + "/" + name as a new malloc text, or nullptr.
char* full_path(const char* location, const char* name) noexcept;

// Opens the log or trace file at `path` for writing, private to this user:
// a new file is created 0600 with O_EXCL|O_NOFOLLOW; a name already taken by
// a regular file of this user with no other link is emptied and reused;
// anything else under the name (a link, another user's file, a directory)
// is left untouched and the file is created under a fresh name beside it,
// "-XXXXXX" put before the extension. *used (when not null) receives that
// fresh name as a malloc text, or nullptr when `path` itself was used.
// Returns nullptr when no file could be opened.
std::FILE* open_private_file(const char* path, char** used) noexcept;

// Closes the trace file if open (destroy).
void close_trace() noexcept;

// Test hooks for the fingerprint. The root is put in front of every
// distribution file path ("/etc/os-release" becomes root + "/etc/os-release");
// empty = the real files. The exe link replaces "/proc/self/exe". Set them
// while no other thread uses the fingerprint.
void set_distribution_root(const char* root) noexcept;
void set_exe_link_path(const char* path) noexcept;

} // namespace inkora::debug_detail

#endif // INKORA_DEBUG_PRIVATE_H
