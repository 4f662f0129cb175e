// penlark-remote-standalone: the agent program. Its standard input and
// standard output carry the wire protocol to and from the application in the
// remote session; everything else goes to the debug log.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <cstring>
#include <mutex>

#include "inkora-debug-ratelimit.hpp"
#include "inkora-debug-scope.hpp"
#include "inkora-debug.h"
#include "inkora-nibline-serial.h"
#include "inkora-nibline.h"
#include "inkora-remote-common.h"
#include "inkora-remote-policy.h"

namespace {

constexpr uint32_t chunk_size = 4096;
constexpr useconds_t ring_full_pause_us = 1000;

// At the end of input, how long the agent waits at most for the messages
// already received to be handled and their answers written.
constexpr uint32_t drain_timeout_ms = 3000;
constexpr useconds_t drain_poll_us = 2000;

// Serialises the writers (decoding, pump, ping and hot-plug notice threads):
// a message that the pipe takes in parts must not have another writer's
// bytes between its parts. The exit tries it until a deadline, so that it
// can give up on a writer that the remote side keeps blocked.
std::mutex write_mutex;

// Waits until fd is ready for events (or fails); false when poll itself
// failed for another reason than a signal.
bool wait_ready(int fd, short events) noexcept {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, -1);
        if (ready >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// At the end of input: every complete message received is handled and its
// answer written before the process ends, within drain_timeout_ms.
void drain_before_exit(inkora_serial_dispatch* dispatch) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_timeout_ms);
    if (inkora_message_wait_idle(dispatch, drain_timeout_ms) != INKORA_CODE_SUCCESS)
        INKORA_LOG_WARNING("Input ended; messages still being handled after %u ms, exiting without them.",
                           drain_timeout_ms);
    // A writer that is half-way through a message finishes it first.
    while (!write_mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            INKORA_LOG_WARNING("Input ended; output still blocked after %u ms, exiting.", drain_timeout_ms);
            return;
        }
        usleep(drain_poll_us);
    }
    write_mutex.unlock();
}

// Standard output is the wire: the stdio stream of that name is pointed at
// /dev/null, so that no printing anywhere in the process (a library printer,
// a stray printf) can put bytes between two messages. The wire itself is
// written with write(2) on descriptor 1, which this does not touch.
void divert_stdio_stdout() noexcept {
    std::fflush(stdout);
    if (FILE* sink = std::fopen("/dev/null", "w"))
        stdout = sink;
}

// The agent does no tear-down: its threads end with the process. The process
// ends without running static destructors, which would free state that the
// reading, hot-plug and pump threads may still be using; the log file is
// flushed first.
[[noreturn]] void end_process() noexcept {
    std::fflush(nullptr);
    _exit(0);
}

} // namespace

namespace {

// Writes the whole message; the caller holds write_mutex.
inkora_error_code write_all_locked(const uint8_t* buffer, uint32_t len) noexcept {
    uint32_t written = 0;
    while (written < len) {
        const ssize_t count = write(STDOUT_FILENO, buffer + written, len - written);
        if (count < 0) {
            if (errno == EINTR)
                continue; // interrupted before anything went out: not a failure of the pipe
            // A non-blocking output that is full: wait for room and go on
            // from where the part that went out ended, so that the message
            // stays whole.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(STDOUT_FILENO, POLLOUT))
                continue;
            // With SIGPIPE ignored, a vanished reader is an EPIPE here.
            inkora_report_error_internal("Writing to standard output failed after %u of %u bytes: %s", written, len,
                                         std::strerror(errno));
            return INKORA_CODE_ERROR;
        }
        written += static_cast<uint32_t>(count);
    }
    return INKORA_CODE_SUCCESS;
}

} // namespace

extern "C" inkora_error_code inkora_vc_write(const uint8_t* buffer, uint32_t len) {
    const std::lock_guard lock(write_mutex);
    return write_all_locked(buffer, len);
}

// The writer of pads' reading threads, which must never wait for the remote
// side: it writes only when no other writer holds the output and the output
// has room. A pipe that polls writable takes a write of up to PIPE_BUF bytes
// whole without blocking (every message fits the 4096-byte send buffer), and
// no other writer can take that room while write_mutex is held.
extern "C" int inkora_vc_try_write(const uint8_t* buffer, uint32_t len) {
    const std::unique_lock lock(write_mutex, std::try_to_lock);
    if (!lock.owns_lock() || len > PIPE_BUF)
        return 0;
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    int ready = 0;
    do
        ready = poll(&p, 1, 0);
    while (ready < 0 && errno == EINTR);
    // Not ready, or an error the ordinary writer reports when it tries.
    if (ready != 1 || (p.revents & POLLOUT) == 0 || (p.revents & (POLLERR | POLLNVAL)) != 0)
        return 0;
    // The traffic trace sees these bytes as it sees those of the wrapped writer.
    inkora_debug_write_trace(buffer, len, INKORA_TRACE_DIRECTION_OUTGOING);
    return write_all_locked(buffer, len) == INKORA_CODE_SUCCESS ? 1 : -1;
}

int main(int argc, char** argv) {
    // `--check-policy` (for inkora-remote-doctor): print the operation policy
    // as the agent would apply it and leave, 1 when the file is unusable.
    // The channel never passes arguments.
    if (argc == 2 && std::strcmp(argv[1], "--check-policy") == 0) {
        namespace policy = inkora::remote::policy;
        const policy::Policy checked = policy::load(policy::configured_path(), getuid());
        std::fputs(policy::describe(checked).c_str(), stdout);
        return checked.state == policy::State::unusable ? 1 : 0;
    }
    // A reader of standard output that goes away makes the next send fail
    // (and be logged), not end the agent.
    signal(SIGPIPE, SIG_IGN);
    divert_stdio_stdout();
    inkora_debug_init("remote");
    inkora_init();
    remote_init();
    INKORA_FUNCTION_SCOPE();
    inkora_debug_write_trace_header();
    inkora_serial_dispatch* const dispatch = get_dispatch();
    if (dispatch == nullptr) {
        INKORA_LOG_WARNING("No dispatch could be created, aborting execution.");
        end_process();
    }
    // The ping thread already sends: the writer (wrapped by the traffic
    // trace when it is on) is put together on a record of its own and
    // installed in one atomic store.
    inkora_serial_dispatch staging{};
    staging.write_func = inkora_vc_write;
    inkora_debug_trace_wrap_dispatch(&staging);
    __atomic_store_n(&dispatch->write_func, staging.write_func, __ATOMIC_RELEASE);
    inkora_remote_set_try_write(inkora_vc_try_write);

    std::array<uint8_t, chunk_size> buffer{};
    for (;;) {
        // The time a read waits is the remote side's silence, which the
        // keep-alive measures; a non-blocking input is waited on the same
        // way. One system call per chunk: every wake-up of this thread is a
        // renewed read while a pen moves.
        inkora_remote_input_wait_begin();
        // A constant size, so that the read is never a checked variant.
        ssize_t count = read(STDIN_FILENO, buffer.data(), chunk_size);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const bool waited = wait_ready(STDIN_FILENO, POLLIN);
            inkora_remote_input_wait_end();
            if (!waited) {
                INKORA_LOG_WARNING("Reading from parent process failed, aborting execution.");
                break;
            }
            continue;
        }
        inkora_remote_input_wait_end();
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            INKORA_LOG_WARNING("Reading from parent process failed, aborting execution.");
            break;
        }
        const auto length = static_cast<uint32_t>(count);
        INKORA_LOG_INFO("Got %i bytes from remote channel.", static_cast<int>(count));
        inkora_debug_write_trace(buffer.data(), length, INKORA_TRACE_DIRECTION_INCOMING);
        // Renewed reads, most of what comes while a pen moves, are parked
        // here when nothing else is being handled: a hand-over to the
        // decoding thread would cost a wake-up per read.
        const uint32_t routed = inkora_remote_route_reads(dispatch, buffer.data(), length);
        if (routed == length)
            continue;
        // A slow handler (an open waits for the pad to start) or a blocked
        // output can leave the ring too full for this chunk: wait for the
        // decoding thread to make room rather than drop the chunk (which
        // would put the stream out of step) or end the agent. A chunk never
        // exceeds the ring. This wait is the agent's own delay, not the
        // remote side's silence.
        const uint8_t* rest = buffer.data() + routed;
        const uint32_t rest_length = length - routed;
        while (inkora_message_write_to_dispatch(dispatch, rest, rest_length) != INKORA_CODE_SUCCESS) {
            if (dispatch->input_buffer_len < rest_length) {
                INKORA_LOG_WARNING("Writing to dispatch failed, aborting execution.");
                end_process();
            }
            INKORA_LOG_WARNING_LIMITED("Dispatch input buffer full, waiting for room for %u bytes.", rest_length);
            usleep(ring_full_pause_us);
        }
    }
    drain_before_exit(dispatch);
    end_process();
}
