// Process-wide state of the agent core and the helpers its handlers share.
// Not part of the public interface.
#ifndef INKORA_REMOTE_COMMON_PRIVATE_H
#define INKORA_REMOTE_COMMON_PRIVATE_H

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "inkora-debug-scope.hpp"
#include "inkora-debug.h"
#include "inkora-event.h"
#include "inkora-mutex-lock.hpp"
#include "inkora-list.h"
#include "inkora-nibline-serial.h"
#include "inkora-nibline.h"
#include "inkora-remote-common.h"

// The state below is created by remote_init and lives until the process ends
// (or remote_destroy). Who touches what:
//   dispatch            - every thread that sends; its own locks
//   openDevices         - openDevicesMutex: decoding thread (handlers,
//                         clean-up) and hot-plug thread (detach)
//   deviceAliases       - deviceAliasesMutex: decoding thread adds, the pump
//                         thread looks up
//   inputSessions, readySessions and every session's input queue
//                       - readMessagesMutex: reading threads, decoding thread,
//                         pump, whoever ends a session
//   every session's outbox - readMessagesMutex and readHandleMessagesMutex
//                         both held to change it
//   every session's parked read requests
//                       - changed only with readMessagesMutex and
//                         readHandleMessagesMutex both held (decoding thread,
//                         pump, whoever ends a session), so holding either
//                         is enough to look at them
//   lastPong, lastPongRandom - the router: the decoding thread, or the
//                         input loop while the dispatch is at rest (see
//                         inkora_remote_route_reads); the dispatch's ring
//                         lock orders the two
//   the input loop's silence - its own leaf mutex: the program's input loop
//                         records, the router takes (inkora-remote-common.cpp)
//   hot-plug notices    - their own leaf mutex: the monitor thread appends,
//                         the notice worker takes (inkora-remote-keepalive.cpp)
//   the pads known to the remote side (which detach is sent)
//                       - the notice worker only, once started; it lists the
//                         pads under enumDevicesMutex and holds nothing else
//
// Lock order (a lock is only taken while holding locks listed before it):
//   enumDevicesMutex -> openDevicesMutex -> readMessagesMutex
//   -> readHandleMessagesMutex -> deviceAliasesMutex
// A pad's own device lock (held by its reading thread around the input
// callback) comes before readMessagesMutex. Nobody sends a message or joins a
// thread while holding any of them, so reading a pad never waits on the
// channel.
extern inkora_serial_dispatch* dispatch;
extern inkora_list* openDevices;
extern inkora_list* deviceAliases;
extern inkora_list* inputSessions;
extern inkora_list* readySessions;
extern inkora_mutex readMessagesMutex;
extern inkora_mutex readHandleMessagesMutex;
extern inkora_mutex enumDevicesMutex;
extern inkora_mutex openDevicesMutex;
extern inkora_mutex deviceAliasesMutex;
extern inkora_event readMessagesEvent;
extern pthread_cond_t readMessagesSent;
extern inkora_thread pumpThreadHandle;
extern inkora_thread pingThreadHandle;
extern std::atomic<uint8_t> running;
extern uint32_t lastPong;
extern uint32_t lastPongRandom;
extern uint32_t aliasCounter;

// The input side of one session: what its pad sent that no read request has
// taken yet, and the read requests that wait for it. One per session, from
// a successful open until the session ends; it lives inside the session's
// remote_device_params (see session_params).
struct session_input {
    char* path = nullptr;                     // the device path (owned)
    inkora_list* readMessages = nullptr;      // inkora_serial_input_report, oldest first
    inkora_list* readHandleMessages = nullptr; // parked inkora_read_handle, oldest first
    uint32_t queued_records = 0;              // entries of readMessages
    uint64_t queued_bytes = 0;                // report bytes in readMessages
    uint32_t dropped = 0;                     // reports dropped since the queue filled up
    uint32_t parked = 0;                      // entries of readHandleMessages
    uint32_t takers = 0;                      // parked requests that can take input (not bulk of 0)
    bool ready = false;                       // listed in readySessions
    bool input_ended = false;                 // the reading thread has stopped: no more input comes
    bool ended = false;                       // the session is ending: nobody adds anything any more
    // Answer batches taken and still being sent. One thread at a time sends
    // a session's answers (the pump, the decoding thread for a request that
    // found input waiting, or the pad's reading thread): a thread takes
    // answers only while this is 0, so they go out in the order taken.
    uint32_t in_flight = 0;
    // Answers the reading thread took but could not write at once, oldest
    // first; the pump sends them before anything it pairs.
    std::vector<inkora_messages*> outbox;
};

// What a session's inkora_device.user_defined points to: the public record
// first, the session's input after it.
struct session_params {
    remote_device_params params;
    session_input input;
};

namespace inkora::remote {

using inkora::MutexLock;

// A zero-filled copy of length bytes plus a terminator; NULL when out of
// memory. length 0 gives a one-byte empty text.
inline char* copy_text(const char* text, size_t length) noexcept {
    auto* copy = static_cast<char*>(std::calloc(length + 1, 1));
    if (copy != nullptr && length != 0 && text != nullptr)
        std::memcpy(copy, text, length);
    return copy;
}
inline char* copy_text(const char* text) noexcept {
    return copy_text(text, text != nullptr ? std::strlen(text) : 0);
}
inline uint8_t* copy_bytes(const uint8_t* bytes, uint32_t length) noexcept {
    if (length == 0)
        return nullptr;
    auto* copy = static_cast<uint8_t*>(std::calloc(length, 1));
    if (copy != nullptr && bytes != nullptr)
        std::memcpy(copy, bytes, length);
    return copy;
}

// A request's name as a text: the decoder stores every text field zero
// terminated, but a name may hold a zero byte of its own; the text is what
// precedes the first zero.
inline const char* name_of(const char* path) noexcept { return path != nullptr ? path : ""; }

// Sets a reply's text field (path/error pairs) to a copy of text.
inline void set_text(char*& field, uint32_t& length, const char* text, size_t text_length) noexcept {
    field = copy_text(text, text_length);
    length = field != nullptr ? static_cast<uint32_t>(text_length) : 0;
}
inline void set_text(char*& field, uint32_t& length, const char* text) noexcept {
    set_text(field, length, text, text != nullptr ? std::strlen(text) : 0);
}

// A zero-filled message record, or NULL.
inline inkora_messages* new_message(inkora_serial_message_types id, uint32_t seq_num) noexcept {
    auto* message = static_cast<inkora_messages*>(std::calloc(1, sizeof(inkora_messages)));
    if (message != nullptr) {
        message->common.message_id = id;
        message->common.seq_num = seq_num;
    }
    return message;
}

// The reply steps: log the rendering at FINE, send, warn "Failed to send
// message: %s" (or "Failed to send message (seq: %u): %s" when seq_in_text
// is set) when the send fails, free the reply. NULL: nothing.
void send_reply(inkora_messages* reply, bool seq_in_text = false) noexcept;

// Makes a reply fit the send buffer: a reply that echoes a long received
// name beside a failure text is cut in its text first and, only when the
// name alone is too long for any reply, in the name; the log says so. Replies
// of other types and replies that fit are left alone. send_reply and
// send_quiet call it.
void fit_reply(inkora_messages* reply) noexcept;

// Sends without rendering, warns with the text of kind on failure. The record
// stays the caller's.
enum class QuietKind { ping, hotplug, read };
void send_quiet(inkora_messages* message, QuietKind kind) noexcept;

// Ends one session that the caller has already taken out of openDevices:
// closes the device if it is still open, joins its reading thread, answers
// the read requests still parked for it (success 0; a read failure the
// driver reported answers the oldest one, "Device was closed: %s" the rest)
// and drops its remaining input, then frees it. The answers are sent before
// it returns, after any the pump was already sending for the session. Never
// call it with any of the agent core's locks held (the join may wait up to a
// read cycle, the answers wait for the channel).
void end_session(inkora_device* device, bool warn_on_close_failure) noexcept;

// The parameters and input of a new session of the device at path, listed in
// inputSessions; NULL when out of memory. Freed by end_session, or by
// free_session_params when the session never started.
remote_device_params* new_session_params(const char* path) noexcept;
void free_session_params(remote_device_params* params) noexcept;
// Ends the input side of a session whose reading thread has been joined (see
// end_session).
void end_session_input(remote_device_params* params) noexcept;
// The hot-plug notice worker (inkora-remote-keepalive.cpp): started by
// remote_init after the state it uses exists, stopped and joined by
// remote_destroy before the sessions are ended; notices still queued then
// are dropped.
void start_notice_worker() noexcept;
void stop_notice_worker() noexcept;

// Parks a read or bulk read request without ever waiting for the channel:
// input already waiting for it goes out through the writer that never
// waits, or to the pump. False when it was not parked (no such writer is
// installed, the pad is not open, too many requests wait, no memory):
// nothing happened, and the request is to be handled the ordinary way. The
// record stays the caller's.
bool park_read_now(const inkora_messages* message) noexcept;

// Takes the session whose path equals path out of openDevices; NULL if none.
inkora_device* take_open_device(const char* path) noexcept;

// The session of a device path (resolve an alias with inkora_get_device_path
// first); the caller holds openDevicesMutex and uses the record only while it
// holds it.
inkora_device* find_session_locked(const char* path) noexcept;

// Size on the wire of a read bulk response header with a path of path_len
// bytes, and of one report in it.
constexpr uint64_t bulk_response_fixed_size(uint32_t path_len) noexcept {
    return INKORA_SERIAL_HEADER_LEN + 4ull + path_len + 1ull + 4ull;
}
constexpr uint64_t bulk_report_size(uint32_t report_len) noexcept { return 1ull + 4ull + report_len; }

// The nice value a pad's reading thread asks for when real-time priority is
// refused: -10, or the lowest that RLIMIT_NICE (its soft value) lets a
// thread without privilege take (20 - the limit), whichever is higher. 20 and
// above: none can be taken.
int read_nice_target(rlim_t nice_limit) noexcept;

} // namespace inkora::remote

#endif
