// The Remote Desktop Services channel calls, loaded at run time. xrdp ships
// libxrdpapi without a header, so the prototypes are declared here from the
// calls' public documentation; the same four calls exist in Windows'
// wtsapi32, which keeps this layer thin. Return values are BOOL-like:
// nonzero for success.
#include "rdp-channel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#ifndef INKORA_LIBRARY_ARCHITECTURE
#define INKORA_LIBRARY_ARCHITECTURE "x86_64-linux-gnu"
#endif

namespace inkora::rdp {
namespace {

// The calling process's own session.
constexpr unsigned int kCurrentSession = 0xFFFFFFFFu;
// Open flags: 0 opens a static channel.
constexpr unsigned int kStaticChannel = 0;

using OpenExFunction = void* (*)(unsigned int session_id, const char* virtual_name, unsigned int flags);
using ReadFunction = int (*)(void* channel, unsigned int timeout_ms, char* buffer, unsigned int buffer_size,
                             unsigned int* bytes_read);
using WriteFunction = int (*)(void* channel, const char* buffer, unsigned int length, unsigned int* bytes_written);
using CloseFunction = int (*)(void* channel);

// Pause between open attempts, and after a write the library took none of.
constexpr auto kOpenRetryPause = std::chrono::milliseconds(50);
constexpr auto kFullWritePause = std::chrono::milliseconds(1);

std::string dl_error_text() {
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

// xrdp's library logs through its own log module, which nobody started in
// this process, so each message becomes the line "The log reference is NULL
// - log not initialized properly" printed with printf on standard output (on
// every open attempt and write, and on close). Standard output
// belongs to the program's own results (`--json` among them), so the calls
// that may log run with file descriptor 1 pointed at /dev/null: the line
// carries nothing, whatever the library meant to say is lost in it anyway.
// The library prints into stdio's stdout buffer, so the buffer is flushed
// on both sides of the call, and stdout stays locked meanwhile: another
// thread printing waits, and none of its output can go astray. Reads never
// log and may wait long, so they run undiverted.
class QuietStdout {
public:
    QuietStdout() {
        flockfile(stdout);
        locked_ = true;
        divert();
    }
    // The same for a bounded call: gives up waiting for another thread's
    // hold on stdout at the deadline (held() is false then, nothing done).
    explicit QuietStdout(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (ftrylockfile(stdout) == 0) {
                locked_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        divert();
    }
    ~QuietStdout() {
        if (!locked_)
            return;
        std::fflush(stdout);
        if (diverted_)
            dup2(saved_, STDOUT_FILENO);
        if (saved_ >= 0)
            ::close(saved_);
        // What the library left in the buffer went to /dev/null with the flush
        // above; an error it caused there is not ours to report.
        if (!had_error_)
            clearerr(stdout);
        funlockfile(stdout);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

    bool held() const { return locked_; }

private:
    void divert() {
        std::fflush(stdout);
        had_error_ = ferror(stdout) != 0;
        saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0)
            diverted_ = dup2(null, STDOUT_FILENO) == STDOUT_FILENO;
        if (null >= 0)
            ::close(null);
    }

    bool locked_ = false;
    int saved_ = -1;
    bool diverted_ = false;
    bool had_error_ = false;
};

} // namespace

struct RdpChannel::Api {
    void* library = nullptr;
    OpenExFunction open_ex = nullptr;
    ReadFunction read = nullptr;
    WriteFunction write = nullptr;
    CloseFunction close = nullptr;

    Api() = default;
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;
    ~Api() {
        if (library != nullptr)
            dlclose(library);
    }

    // Loads the library and its four calls; null and *error set when that fails.
    static std::shared_ptr<const Api> load(std::string* error) {
        std::vector<std::string> candidates;
        // Not for set-user-ID or set-group-ID programs (secure_getenv): the
        // library is part of the device library, which any program may load,
        // and a path from the environment would be code of the caller's choice.
        const char* override_path = secure_getenv("INKORA_XRDPAPI_LIBRARY");
        if (override_path != nullptr && *override_path != '\0') {
            candidates.emplace_back(override_path);
        } else {
            candidates.emplace_back("/usr/lib/" INKORA_LIBRARY_ARCHITECTURE "/xrdp/libxrdpapi.so.0");
            candidates.emplace_back("/usr/lib/xrdp/libxrdpapi.so.0");
            candidates.emplace_back("/usr/local/lib/xrdp/libxrdpapi.so.0");
            candidates.emplace_back("libxrdpapi.so.0");
        }
        auto api = std::make_shared<Api>();
        std::string failures;
        for (const std::string& candidate : candidates) {
            api->library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (api->library != nullptr)
                break;
            failures += (failures.empty() ? "" : "; ") + dl_error_text();
        }
        if (api->library == nullptr) {
            if (error != nullptr)
                *error = "cannot load xrdp's channel library libxrdpapi.so.0 (is xrdp installed?): " + failures;
            return nullptr;
        }
        api->open_ex = reinterpret_cast<OpenExFunction>(dlsym(api->library, "WTSVirtualChannelOpenEx"));
        api->read = reinterpret_cast<ReadFunction>(dlsym(api->library, "WTSVirtualChannelRead"));
        api->write = reinterpret_cast<WriteFunction>(dlsym(api->library, "WTSVirtualChannelWrite"));
        api->close = reinterpret_cast<CloseFunction>(dlsym(api->library, "WTSVirtualChannelClose"));
        if (api->open_ex == nullptr || api->read == nullptr || api->write == nullptr || api->close == nullptr) {
            if (error != nullptr)
                *error = "the channel library lacks one of WTSVirtualChannelOpenEx/Read/Write/Close";
            return nullptr;
        }
        return api;
    }
};

RdpChannel::RdpChannel(std::shared_ptr<const Api> api, void* handle) : api_(std::move(api)), handle_(handle) {}

RdpChannel::~RdpChannel() { close(); }

std::unique_ptr<RdpChannel> RdpChannel::open(const std::string& name, std::chrono::milliseconds timeout,
                                             std::string* error) {
    if (name.empty() || name.size() > kMaximumNameLength) {
        if (error != nullptr)
            *error = "a static channel name has 1 to 7 characters, not \"" + name + "\"";
        return nullptr;
    }
    std::shared_ptr<const Api> api = Api::load(error);
    if (!api)
        return nullptr;
    // The server answers only once the client has announced the channel, and
    // each attempt waits a while for the server's channel service: retry
    // until the time limit, at least once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int attempts = 0;
    for (;;) {
        ++attempts;
        void* handle = nullptr;
        {
            const QuietStdout quiet;
            handle = api->open_ex(kCurrentSession, name.c_str(), kStaticChannel);
        }
        if (handle != nullptr)
            return std::unique_ptr<RdpChannel>(new RdpChannel(std::move(api), handle));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kOpenRetryPause, deadline - now));
    }
    if (error != nullptr) {
        *error = "the RDP channel " + name + " did not open within " + std::to_string(timeout.count()) + " ms (" +
                 std::to_string(attempts) + " attempts): is the client's add-in \"" + kClientAddin +
                 "\" loaded (xfreerdp /vc:" + kClientAddin + ") and " + name +
                 " allowed in the server's [Channels]?";
        if (std::getenv("DISPLAY") == nullptr)
            *error += " DISPLAY is not set: xrdp finds the session from it";
    }
    return nullptr;
}

ssize_t RdpChannel::read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) {
    if (closing_.load())
        return -1;
    const std::shared_lock lock(handle_mutex_);
    if (handle_ == nullptr)
        return -1;
    if (length == 0)
        return 0;
    const auto size = static_cast<unsigned int>(std::min<size_t>(length, UINT_MAX));
    const auto wait_ms = static_cast<unsigned int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
    unsigned int count = 0;
    if (api_->read(handle_, wait_ms, reinterpret_cast<char*>(buffer), size, &count) == 0)
        return -1; // the channel closed or failed
    // Success with no bytes is the time-out; never trust a count beyond the buffer.
    if (count > size)
        return -1;
    return static_cast<ssize_t>(count);
}

bool RdpChannel::write(const uint8_t* bytes, size_t length) {
    const std::lock_guard one_writer(write_mutex_);
    const std::shared_lock lock(handle_mutex_);
    size_t written = 0;
    while (written < length) {
        if (closing_.load() || handle_ == nullptr)
            return false;
        const auto piece = static_cast<unsigned int>(std::min(length - written, kMaximumWritePiece));
        unsigned int count = 0;
        int ok = 0;
        {
            const QuietStdout quiet;
            ok = api_->write(handle_, reinterpret_cast<const char*>(bytes + written), piece, &count);
        }
        if (ok == 0)
            return false;
        if (count > piece)
            return false; // a count beyond what was offered: the library is not what we think
        if (count == 0) {
            // Its socket was full: nothing went, try again shortly.
            std::this_thread::sleep_for(kFullWritePause);
            continue;
        }
        written += count;
    }
    return true;
}

ssize_t RdpChannel::write_some(const uint8_t* bytes, size_t length, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    // Another writer holds the channel: polled rather than a timed lock
    // (ThreadSanitizer does not follow pthread_mutex_clocklock).
    std::unique_lock one_writer(write_mutex_, std::defer_lock);
    while (!one_writer.try_lock()) {
        if (closing_.load())
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return 0;
        std::this_thread::sleep_for(kFullWritePause);
    }
    const std::shared_lock lock(handle_mutex_);
    if (length == 0)
        return closing_.load() || handle_ == nullptr ? -1 : 0;
    const auto piece = static_cast<unsigned int>(std::min(length, kBoundedWritePiece));
    for (;;) {
        if (closing_.load() || handle_ == nullptr)
            return -1;
        unsigned int count = 0;
        int ok = 0;
        {
            const QuietStdout quiet(deadline);
            if (!quiet.held())
                return 0; // another thread held stdout past the deadline
            ok = api_->write(handle_, reinterpret_cast<const char*>(bytes), piece, &count);
        }
        if (ok == 0 || count > piece)
            return -1;
        if (count > 0)
            return static_cast<ssize_t>(count);
        // Its socket was full: nothing went. Try again shortly, until the deadline.
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return 0;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kFullWritePause, deadline - now));
    }
}

void RdpChannel::close() {
    closing_.store(true);
    const std::unique_lock lock(handle_mutex_);
    if (handle_ != nullptr) {
        const QuietStdout quiet;
        api_->close(handle_);
        handle_ = nullptr;
    }
}

} // namespace inkora::rdp
