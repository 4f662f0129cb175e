// The levelled debug log: configuration from the environment, the level gate,
// the report path and the built-in file handler.
//
// The log has no lock of its own. Init and destroy run while no other thread
// reports; reports read the configuration and the handler list freely. Each
// record reaches the log file in one fwrite, which stdio serialises per
// stream, so records of different threads never interleave.

#include "inkora-debug.h"

#include "inkora-debug-private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

extern "C" {
// Starts at UINT32_MAX so no level passes the caller-side comparison before init; set_max_level
// and inkora_debug_destroy write it through atomic_ref, so plain C readers and those stores can
// share it.
uint32_t inkora_debug_gate = UINT32_MAX;
}

namespace inkora::debug_detail {

// A function-local static, so there is one log_state per process, built on first use and shared by
// the log and the trace.
log_state& state() noexcept {
    static log_state s;
    return s;
}

char* full_path(const char* location, const char* name) noexcept {
    // Returns null for a missing part or a failed allocation; otherwise the caller owns and frees
    // the result.
    if (location == nullptr || name == nullptr) {
        return nullptr;
    }
    // Location, separator, name and terminator: "/tmp" and "x.log" give 4 + 1 + 5 + 1 = 11 bytes.
    // The separator is always added, so the default "/tmp/" gives "/tmp//x.log".
    const size_t size = std::strlen(location) + 1 + std::strlen(name) + 1;
    auto* path = static_cast<char*>(std::calloc(size, 1));
    if (path != nullptr) {
        std::snprintf(path, size, "%s%c%s", location, pathChar, name);
    }
    return path;
}

namespace {

// Opens an existing name for reuse when it is a regular file of this user
// with no other name: a stale file of an earlier process with the same pid,
// or a fixed INKORA_DEBUG_FILE of this user. Emptied and made private.
// O_NONBLOCK keeps a planted FIFO from holding the open; O_NOFOLLOW refuses
// a link; the checks are made on what was opened, not on the name.
int reuse_own_file(const char* path) noexcept {
    // Without O_CREAT this only opens a name that already exists; a failure sends the caller on to
    // a fresh name.
    const int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    // Any failed check, truncate or chmod closes the descriptor and returns -1, so the caller
    // never keeps a file that is not a single-link regular file of this effective user.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        ftruncate(fd, 0) != 0 || fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        close(fd);
        return -1;
    }
    // With the checks done, O_NONBLOCK is cleared so later writes behave as ordinary blocking
    // writes.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

// A fresh name beside `path`: "-XXXXXX" before the extension of the last
// component ("a/x-1.log" -> "a/x-1-Q2w9Zt.log"), made with O_EXCL by
// mkostemps, so it never opens anything that already exists.
int fresh_file_beside(const char* path, char** used) noexcept {
    const std::string_view name(path);
    const size_t slash = name.rfind(pathChar);
    const size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    // A dot counts only inside the last component: for "a.b/log" the dot lies before base, so the
    // extension is empty and the X's go at the end.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot <= base) {
        dot = name.size();
    }
    constexpr std::string_view kUnique = "-XXXXXX";
    // Room for the name, the seven template characters and the terminator.
    const size_t size = name.size() + kUnique.size() + 1;
    auto* tmpl = static_cast<char*>(std::calloc(size, 1));
    if (tmpl == nullptr) {
        return -1;
    }
    std::memcpy(tmpl, path, dot);
    std::memcpy(tmpl + dot, kUnique.data(), kUnique.size());
    std::memcpy(tmpl + dot + kUnique.size(), path + dot, name.size() - dot);
    // The suffix length keeps the extension after the X's: for "a/x-1.log", dot is 5 and the
    // suffix length is 4.
    const int fd = mkostemps(tmpl, static_cast<int>(name.size() - dot), O_CLOEXEC);
    // If chmod fails the new file is unlinked again, so no stray file is left behind.
    if (fd < 0 || fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        if (fd >= 0) {
            close(fd);
            unlink(tmpl);
        }
        std::free(tmpl);
        return -1;
    }
    *used = tmpl;
    // On success the caller owns the template, now holding the real name, through *used.
    return fd;
}

} // namespace

// Three tries in order: exclusive create, reuse of this user's own file, and a fresh name beside
// it. Only EEXIST leads to the later tries; any other open error returns null at once.
std::FILE* open_private_file(const char* path, char** used) noexcept {
    if (used != nullptr) {
        *used = nullptr;
    }
    if (path == nullptr) {
        return nullptr;
    }
    char* fresh = nullptr;
    // O_EXCL together with O_NOFOLLOW never follows a link planted at the name; the file is
    // created with mode 0600.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR);
    if (fd < 0 && errno == EEXIST) {
        fd = reuse_own_file(path);
        if (fd < 0) {
            fd = fresh_file_beside(path, &fresh);
        }
    }
    if (fd < 0) {
        return nullptr;
    }
    // fdopen takes over the descriptor, so it is closed by hand only when fdopen fails.
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        std::free(fresh);
        return nullptr;
    }
    // *used is set only when a fresh name was used; when the caller passed no slot, the name is
    // freed here.
    if (used != nullptr && fresh != nullptr) {
        *used = fresh;
    } else {
        std::free(fresh);
    }
    return file;
}

} // namespace inkora::debug_detail

namespace {

using inkora::debug_detail::state;

constexpr size_t kMessageBufferLen = 8192;
// The text holds at most 8190 characters: the format limit is one byte below
// the buffer, as the record layout has always had it.
constexpr size_t kMessageFormatLimit = kMessageBufferLen - 1;
// Header and message text share this size, so a long message is cut short by snprintf in the
// formatter.
constexpr size_t kRenderBufferLen = 8192;

// Both spellings are accepted for INKORA_DEBUG_LEVEL; upper is also the display name.
struct level_name {
    inkora_debug_level level;
    std::string_view upper;
    std::string_view lower;
};

// Entries are ordered by level; both lookups stop at the first match.
constexpr std::array<level_name, 8> kLevelNames{{
    {INKORA_DEBUG_LEVEL_ALL, "ALL", "all"},
    {INKORA_DEBUG_LEVEL_FINEST, "FINEST", "finest"},
    {INKORA_DEBUG_LEVEL_FINER, "FINER", "finer"},
    {INKORA_DEBUG_LEVEL_FINE, "FINE", "fine"},
    {INKORA_DEBUG_LEVEL_INFO, "INFO", "info"},
    {INKORA_DEBUG_LEVEL_WARNING, "WARNING", "warning"},
    {INKORA_DEBUG_LEVEL_SEVERE, "SEVERE", "severe"},
    {INKORA_DEBUG_LEVEL_NONE, "NONE", "none"},
}};

// Exact matches only: "True", "y" or "enabled" all count as off.
constexpr std::array<std::string_view, 7> kSwitchOn{"true", "TRUE", "1", "yes", "YES", "on", "ON"};

bool switch_value_on(const char* value) noexcept {
    if (value == nullptr) {
        return false;
    }
    const std::string_view v(value);
    for (const auto on : kSwitchOn) {
        if (v == on) {
            return true;
        }
    }
    return false;
}

// text must not be null; returns null when allocation fails.
char* copy_text(const char* text) noexcept {
    const size_t len = std::strlen(text);
    auto* copy = static_cast<char*>(std::calloc(len + 1, 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, len);
    }
    return copy;
}

// Frees the old text and takes ownership of the new one; passing nullptr just clears the slot.
void replace_owned(char*& slot, char* text) noexcept {
    std::free(slot);
    slot = text;
}

// Keeps the exported gate in step with maxLevel: the caller-side macro then
// needs one comparison. While not initialised the exported gate lets nothing
// through.
void set_max_level(uint32_t level) noexcept {
    auto& s = state();
    s.maxLevel.store(level, std::memory_order_relaxed);
    // In inkora_debug_init, initDone is stored before the first call, so from then on the gate
    // follows the level.
    const uint32_t gate = s.initDone.load(std::memory_order_relaxed) != 0 ? level : UINT32_MAX;
    std::atomic_ref<uint32_t>(inkora_debug_gate).store(gate, std::memory_order_relaxed);
}

// A template from the environment, or the default, with its tokens replaced.
char* substituted_name(const char* variable, const char* fallback) noexcept {
    // A set variable wins even when empty. A failed copy gives null, which inkora_debug_file_sub
    // ignores.
    const char* value = std::getenv(variable);
    char* name = copy_text(value != nullptr ? value : fallback);
    inkora_debug_file_sub(&name);
    return name;
}

} // namespace

extern "C" {

// Level ALL and no handler data at first; init overwrites the level with the configured one and
// open attaches the data.
inkora_debug_handler inkora_debug_file_handler = {
    inkora_debug_file_handler_open,
    inkora_debug_file_handler_close,
    inkora_debug_file_handler_flush,
    inkora_debug_file_publisher,
    inkora_debug_default_formatter,
    inkora_debug_default_filter,
    INKORA_DEBUG_LEVEL_ALL,
    nullptr,
};

const char* inkora_debug_get_level_name(inkora_debug_level level) {
    for (const auto& entry : kLevelNames) {
        if (entry.level == level) {
            // The views point at literals, so data() is null-terminated.
            return entry.upper.data();
        }
    }
    return "UNKNOWN";
}

uint32_t inkora_debug_get_current_process_id(void) {
    return static_cast<uint32_t>(getpid());
}

uint32_t inkora_debug_get_current_thread_id(void) {
    // A Linux thread id, cut to 32 bits.
    return static_cast<uint32_t>(gettid());
}

// Replaces only the first occurrence: "a-${pid}-${pid}" with pid 42 becomes "a-42-${pid}". If
// allocation fails the text stays as it was.
void replace_token(char** text, const char* token, const char* replacement) {
    if (text == nullptr || *text == nullptr || token == nullptr || *token == '\0' || replacement == nullptr) {
        return;
    }
    const char* at = std::strstr(*text, token);
    if (at == nullptr) {
        return;
    }
    const size_t before = static_cast<size_t>(at - *text);
    const size_t tokenLen = std::strlen(token);
    const size_t replacementLen = std::strlen(replacement);
    const size_t afterLen = std::strlen(at + tokenLen);
    // Text before the token, the replacement, the text after it and the terminator.
    auto* result = static_cast<char*>(std::calloc(before + replacementLen + afterLen + 1, 1));
    if (result == nullptr) {
        return;
    }
    std::memcpy(result, *text, before);
    std::memcpy(result + before, replacement, replacementLen);
    std::memcpy(result + before + replacementLen, at + tokenLen, afterLen);
    std::free(*text);
    *text = result;
}

void inkora_debug_file_sub(char** name) {
    if (name == nullptr || *name == nullptr) {
        return;
    }
    std::array<char, 16> pid{};
    // 16 bytes hold any 32-bit value in decimal (at most 10 digits).
    std::snprintf(pid.data(), pid.size(), "%u", inkora_debug_get_current_process_id());
    replace_token(name, "${pid}", pid.data());
    const char* label = state().label;
    // An unset label removes the token, so "inkora-debug-${label}-42.log" becomes
    // "inkora-debug--42.log".
    replace_token(name, "${label}", label != nullptr ? label : "");
    // Drawn for every name, token or not, from the unseeded default
    // generator; uniqueness of names comes from ${pid}.
    std::array<char, 10> digits{};
    // Nine digits; digits[9] stays zero as the terminator.
    for (size_t i = 0; i < 9; ++i) {
        digits[i] = static_cast<char>('0' + std::rand() % 10); // NOLINT(cert-msc30-c)
    }
    replace_token(name, "${random}", digits.data());
}

void inkora_read_env_debug_path(void) {
    // The first of these that is set wins, even when set to the empty text.
    constexpr std::array<const char*, 4> kLocations{"INKORA_DEBUG_LOCATION", "TMPDIR", "TEMP", "TMP"};
    // Used only when none of the variables is set.
    const char* location = "/tmp/";
    for (const char* variable : kLocations) {
        if (const char* value = std::getenv(variable); value != nullptr) {
            location = value;
            break;
        }
    }
    // Copied so that the stored path does not depend on the getenv pointer staying valid.
    replace_owned(state().debugPath, copy_text(location));
}

void inkora_read_env_debug_level(void) {
    // An unset or unknown value ("Info", "3") falls back to ALL, so every level is logged.
    inkora_debug_level level = INKORA_DEBUG_LEVEL_ALL;
    if (const char* value = std::getenv("INKORA_DEBUG_LEVEL"); value != nullptr) {
        const std::string_view v(value);
        for (const auto& entry : kLevelNames) {
            if (v == entry.upper || v == entry.lower) {
                level = entry.level;
                break;
            }
        }
    }
    state().debugLevel = level;
}

void inkora_read_env_debug_file(void) {
    replace_owned(state().debugFile, substituted_name("INKORA_DEBUG_FILE", "inkora-debug-${label}-${pid}.log"));
}

void inkora_read_env_trace_file(void) {
    replace_owned(state().traceFile, substituted_name("INKORA_TRACE_FILE", "inkora-trace-${label}-${pid}.pcap"));
}

void inkora_read_env_handlers(void) {
    // Unset means "file". Any value that is empty or contains "file" anywhere, "nofile" included,
    // adds the file handler; any other value adds none.
    const char* value = std::getenv("INKORA_DEBUG_HANDLERS");
    if (value == nullptr) {
        value = "file";
    }
    if (*value == '\0' || std::strstr(value, "file") != nullptr) {
        inkora_debug_add_handler(&inkora_debug_file_handler);
    }
}

void inkora_debug_setup(void) {
    auto& s = state();
    s.debugEnabled = switch_value_on(std::getenv("INKORA_DEBUG")) ? 1 : 0;
    if (s.debugEnabled != 0) {
        inkora_read_env_debug_path();
        inkora_read_env_debug_level();
        inkora_read_env_debug_file();
        inkora_read_env_handlers();
    } else {
        s.debugLevel = INKORA_DEBUG_LEVEL_NONE;
    }
    const char* trace = std::getenv("INKORA_TRACE");
    // INKORA_TRACE decides when it is set; otherwise the trace follows INKORA_DEBUG.
    const bool traceOn = trace != nullptr ? switch_value_on(trace) : s.debugEnabled != 0;
    s.traceEnabled.store(traceOn ? 1 : 0, std::memory_order_relaxed);
    if (traceOn) {
        inkora_read_env_trace_file();
        // The trace file is opened under debugPath, so the path is read here when the debug log
        // did not read it.
        if (s.debugPath == nullptr) {
            inkora_read_env_debug_path();
        }
    }
}

void inkora_debug_init(const char* label) {
    auto& s = state();
    // A second init without destroy does nothing. The label is stored by pointer, not copied, so
    // the caller's text must outlive the log.
    if (s.initDone.load(std::memory_order_acquire) != 0) {
        return;
    }
    replace_owned(s.debugPath, nullptr);
    replace_owned(s.debugFile, nullptr);
    replace_owned(s.traceFile, nullptr);
    s.debugEnabled = 0;
    s.traceEnabled.store(0, std::memory_order_relaxed);
    s.debugLevel = INKORA_DEBUG_LEVEL_NONE;
    // The dispatch functions saved by the trace wrappers are kept: a dispatch
    // wrapped before a destroy still calls the wrappers, and clearing them
    // would make every later write of that dispatch fail.
    s.label = label;
    s.handlers = inkora_create_list();
    // initDone is set first so set_max_level writes the gate at all; at NONE it holds reports back
    // while setup runs.
    s.initDone.store(1, std::memory_order_release);
    set_max_level(INKORA_DEBUG_LEVEL_NONE);

    inkora_debug_setup();

    // Setup's inkora_debug_add_handler recalculated the level from handler levels; this puts the
    // configured level back in force.
    set_max_level(s.debugLevel);
    for (inkora_list_item* item = s.handlers != nullptr ? s.handlers->first : nullptr; item != nullptr;
         item = item->next) {
        auto* handler = static_cast<inkora_debug_handler*>(item->ptr);
        // Every handler gets the configured level, replacing its own, before it is opened.
        handler->level = s.debugLevel;
        if (handler->open != nullptr) {
            handler->open(handler);
        }
    }
    // Printed only after the handlers are open, so the fingerprint reaches the log file.
    inkora_debug_print_fingerprint();
    // Set by the file handler's open; warned about here because only now can the warning itself be
    // written.
    if (s.logFallback != nullptr) {
        INKORA_LOG_WARNING("The log's name was taken by a file that is not this user's own; the log is %s.",
                           s.logFallback);
        std::free(s.logFallback);
        s.logFallback = nullptr;
    }
}

void inkora_debug_destroy(void) {
    auto& s = state();
    if (s.initDone.load(std::memory_order_acquire) == 0) {
        return;
    }
    // Reports stop at the caller's comparison from here on.
    std::atomic_ref<uint32_t>(inkora_debug_gate).store(UINT32_MAX, std::memory_order_relaxed);
    for (inkora_list_item* item = s.handlers != nullptr ? s.handlers->first : nullptr; item != nullptr;
         item = item->next) {
        auto* handler = static_cast<inkora_debug_handler*>(item->ptr);
        if (handler->close != nullptr) {
            handler->close(handler);
        }
    }
    // Handlers are closed before the list is freed, since the loop walks the list.
    inkora_list_free(s.handlers);
    s.handlers = nullptr;
    inkora::debug_detail::close_trace();
    replace_owned(s.debugPath, nullptr);
    replace_owned(s.debugFile, nullptr);
    replace_owned(s.traceFile, nullptr);
    s.initDone.store(0, std::memory_order_release);
}

void inkora_debug_add_handler(inkora_debug_handler* handler) {
    if (handler == nullptr) {
        return;
    }
    // Adding recalculates the gate; removing does not, so the gate keeps the old lowest level
    // until the next recalculation.
    inkora_list_add(state().handlers, handler);
    inkora_debug_recalculate_debug_level();
}

void inkora_debug_remove_handler(inkora_debug_handler* handler) {
    inkora_list_remove_ptr(state().handlers, handler);
}

void inkora_debug_recalculate_debug_level(void) {
    // An empty list gives NONE. Handlers at INFO and WARNING give INFO, since the lowest level any
    // handler wants is what must pass.
    uint32_t lowest = INKORA_DEBUG_LEVEL_NONE;
    const inkora_list* handlers = state().handlers;
    for (inkora_list_item* item = handlers != nullptr ? handlers->first : nullptr; item != nullptr; item = item->next) {
        const auto* handler = static_cast<const inkora_debug_handler*>(item->ptr);
        if (static_cast<uint32_t>(handler->level) < lowest) {
            lowest = static_cast<uint32_t>(handler->level);
        }
    }
    set_max_level(lowest);
}

inkora_list* inkora_debug_get_handlers(void) {
    return state().handlers;
}

inkora_debug_message* inkora_debug_create_message(const char* function, const char* file, int32_t line_num,
                                                  time_t time, uint32_t process_id, uint32_t thread_id,
                                                  inkora_debug_level level, const char* format, va_list args) {
    // calloc zeroes both blocks, so with no format the text stays empty and unset fields read as
    // zero.
    auto* message = static_cast<inkora_debug_message*>(std::calloc(1, sizeof(inkora_debug_message)));
    if (message == nullptr) {
        return nullptr;
    }
    message->message = static_cast<char*>(std::calloc(kMessageBufferLen, 1));
    if (message->message == nullptr) {
        std::free(message);
        return nullptr;
    }
    message->level = level;
    message->time = time;
    message->thread_id = thread_id;
    message->process_id = process_id;
    message->function = function;
    message->file = file;
    message->line_num = line_num;
    if (format != nullptr) {
        // Consumes args; the va_list cannot be used again by the caller.
        std::vsnprintf(message->message, kMessageFormatLimit, format, args);
    }
    return message;
}

void inkora_debug_free_message(inkora_debug_message* message) {
    if (message == nullptr) {
        return;
    }
    std::free(message->message);
    std::free(message);
}

void inkora_debug_report_message_va(const char* function, const char* file, int32_t line_num,
                                    inkora_debug_level level, const char* message, va_list args) {
    auto& s = state();
    if (s.initDone.load(std::memory_order_acquire) == 0) {
        return;
    }
    // Checks maxLevel rather than the exported gate, and each handler's own level is checked again
    // below.
    if (static_cast<uint32_t>(level) < s.maxLevel.load(std::memory_order_relaxed)) {
        return;
    }
    const uint32_t threadId = inkora_debug_get_current_thread_id();
    const uint32_t processId = inkora_debug_get_current_process_id();
    const time_t now = std::time(nullptr);
    inkora_debug_message* record =
        inkora_debug_create_message(function, file, line_num, now, processId, threadId, level, message, args);
    if (record == nullptr) {
        return;
    }
    for (inkora_list_item* item = s.handlers != nullptr ? s.handlers->first : nullptr; item != nullptr;
         item = item->next) {
        auto* handler = static_cast<inkora_debug_handler*>(item->ptr);
        // Per handler: level, then filter, then publish, then flush, so each record is flushed as
        // soon as it is written.
        if (static_cast<uint32_t>(level) < static_cast<uint32_t>(handler->level)) {
            continue;
        }
        if (handler->filter != nullptr && handler->filter(handler, record) == 0) {
            continue;
        }
        if (handler->publish != nullptr) {
            handler->publish(handler, record);
        }
        if (handler->flush != nullptr) {
            handler->flush(handler);
        }
    }
    inkora_debug_free_message(record);
}

void inkora_debug_report_message(const char* function, const char* file, int32_t line_num, inkora_debug_level level,
                                 const char* message, ...) {
    va_list args;
    va_start(args, message);
    inkora_debug_report_message_va(function, file, line_num, level, message, args);
    va_end(args);
}

char* inkora_debug_default_formatter(inkora_debug_handler* /*handler*/, inkora_debug_message* message,
                                     size_t* length) {
    // The caller frees the result. On allocation failure it returns null with *length set to 0.
    auto* text = static_cast<char*>(std::calloc(kRenderBufferLen, 1));
    if (text == nullptr) {
        if (length != nullptr) {
            *length = 0;
        }
        return nullptr;
    }
    size_t used = 0;
    if (message != nullptr) {
        // Zero-filled, so the time stays empty when localtime_r fails.
        std::array<char, 30> when{};
        struct tm local {};
        if (localtime_r(&message->time, &local) != nullptr) {
            std::strftime(when.data(), when.size(), "%Y-%m-%d %H:%M:%S", &local);
        }
        const auto safe = [](const char* s) { return s != nullptr ? s : ""; };
        const int n = std::snprintf(text, kRenderBufferLen,
                                    "%s() [level: %s, time: %s, process: %u, thread: %u, location: %s:%d]\n   %s\n",
                                    safe(message->function), inkora_debug_get_level_name(message->level),
                                    when.data(), message->process_id, message->thread_id, safe(message->file),
                                    message->line_num, safe(message->message));
        // snprintf reports the length it wanted; hand back only what the
        // buffer holds.
        used = n < 0 ? std::strlen(text) : std::min(static_cast<size_t>(n), kRenderBufferLen - 1);
    }
    if (length != nullptr) {
        *length = used;
    }
    return text;
}

uint8_t inkora_debug_default_filter(inkora_debug_handler* /*handler*/, inkora_debug_message* /*message*/) {
    // Accepts every message.
    return 1;
}

void inkora_debug_file_handler_open(inkora_debug_handler* handler) {
    // A handler that is already open is left as it is.
    if (handler == nullptr || handler->handlerData != nullptr) {
        return;
    }
    auto* data =
        static_cast<inkora_debug_file_handler_data*>(std::calloc(1, sizeof(inkora_debug_file_handler_data)));
    if (data == nullptr) {
        return;
    }
    // The data is attached before anything can fail, so close frees it even when the path or the
    // open fails; open stays 0 then.
    handler->handlerData = data;
    auto& s = state();
    char* path = inkora::debug_detail::full_path(s.debugPath, s.debugFile);
    if (path == nullptr) {
        return;
    }
    char* fallback = nullptr;
    data->file = inkora::debug_detail::open_private_file(path, &fallback);
    std::free(path);
    // Each open replaces the previous fallback name; inkora_debug_init reports it and frees it.
    std::free(s.logFallback);
    s.logFallback = fallback;
    if (data->file != nullptr) {
        data->open = 1;
    }
}

void inkora_debug_file_handler_close(inkora_debug_handler* handler) {
    if (handler == nullptr || handler->handlerData == nullptr) {
        return;
    }
    auto* data = static_cast<inkora_debug_file_handler_data*>(handler->handlerData);
    // fclose only for a file this handler actually opened.
    if (data->open != 0 && data->file != nullptr) {
        std::fclose(data->file);
    }
    std::free(data);
    handler->handlerData = nullptr;
}

void inkora_debug_file_handler_flush(inkora_debug_handler* handler) {
    if (handler == nullptr || handler->handlerData == nullptr) {
        return;
    }
    auto* data = static_cast<inkora_debug_file_handler_data*>(handler->handlerData);
    if (data->open != 0 && data->file != nullptr) {
        std::fflush(data->file);
    }
}

void inkora_debug_file_publisher(inkora_debug_handler* handler, inkora_debug_message* message) {
    if (handler == nullptr || handler->formatter == nullptr) {
        return;
    }
    size_t length = 0;
    // The formatter's text is always freed below, whether or not it could be written.
    char* text = handler->formatter(handler, message, &length);
    auto* data = static_cast<inkora_debug_file_handler_data*>(handler->handlerData);
    if (text != nullptr && data != nullptr && data->file != nullptr && data->open != 0) {
        // One call per record: stdio locks the stream for the whole call.
        std::fwrite(text, 1, length, data->file);
    }
    std::free(text);
}

} // extern "C"
