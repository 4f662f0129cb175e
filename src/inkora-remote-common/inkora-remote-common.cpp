// The agent core's state, its start-up and tear-down, the router with its
// keep-alive clock, the ping and pong handlers and the reply steps.
#include "inkora-remote-common-private.h"
#include "inkora-remote-policy.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "inkora-debug-ratelimit.hpp"

using inkora::remote::MutexLock;

inkora_serial_dispatch* dispatch = nullptr;
inkora_list* openDevices = nullptr;
inkora_list* deviceAliases = nullptr;
inkora_list* inputSessions = nullptr;
inkora_list* readySessions = nullptr;
inkora_mutex readMessagesMutex;
inkora_mutex readHandleMessagesMutex;
inkora_mutex enumDevicesMutex;
inkora_mutex openDevicesMutex;
inkora_mutex deviceAliasesMutex;
inkora_event readMessagesEvent;
pthread_cond_t readMessagesSent = PTHREAD_COND_INITIALIZER;
inkora_thread pumpThreadHandle;
inkora_thread pingThreadHandle;
std::atomic<uint8_t> running{1};
uint32_t lastPong = 0;
uint32_t lastPongRandom = 0;
uint32_t aliasCounter = 1;

namespace inkora::remote {

void fit_reply(inkora_messages* reply) noexcept {
    if (reply == nullptr)
        return;
    uint32_t type = 0;
    std::memcpy(&type, &reply->common.message_id, sizeof type);
    // The echoed name, the failure text, and the bytes of everything else.
    uint32_t* name_len = nullptr;
    uint32_t* text_len = nullptr;
    uint64_t fixed = INKORA_SERIAL_HEADER_LEN;
    switch (type) {
    case INKORA_MESSAGE_OPEN_RESPONSE:
    case INKORA_MESSAGE_CLOSE_RESPONSE:
    case INKORA_MESSAGE_SET_OUTPUT_RESPONSE:
    case INKORA_MESSAGE_SET_FEATURE_RESPONSE:
        name_len = &reply->open_response.path_len;
        text_len = &reply->open_response.error_len;
        fixed += 4u + 1u + 4u;
        break;
    case INKORA_MESSAGE_READ_RESPONSE:
        if (reply->read_response.success != 0)
            return; // report bytes, never cut
        name_len = &reply->read_response.path_len;
        text_len = &reply->read_response.report_len;
        fixed += 4u + 1u + 1u + 4u;
        break;
    case INKORA_MESSAGE_GET_FEATURE_RESPONSE:
        if (reply->get_feature_response.success != 0)
            return;
        name_len = &reply->get_feature_response.path_len;
        text_len = &reply->get_feature_response.report_len;
        fixed += 4u + 1u + 4u;
        break;
    case INKORA_MESSAGE_READ_BULK_RESPONSE:
        if (reply->read_bulk_resp.success != 0)
            return;
        name_len = &reply->read_bulk_resp.path_len;
        text_len = &reply->read_bulk_resp.error_len;
        fixed += 4u + 1u + 4u;
        break;
    default:
        return;
    }
    const uint64_t needed = fixed + *name_len + *text_len;
    if (needed <= INKORA_SERIAL_SEND_BUFFER_LEN)
        return;
    // Only the lengths change: the encoder sends that many bytes of each
    // field, and the buffers are freed as they are.
    const uint64_t room = INKORA_SERIAL_SEND_BUFFER_LEN - fixed;
    const uint32_t name_before = *name_len;
    const uint32_t text_before = *text_len;
    *name_len = static_cast<uint32_t>(std::min<uint64_t>(*name_len, room));
    *text_len = static_cast<uint32_t>(std::min<uint64_t>(*text_len, room - *name_len));
    INKORA_LOG_WARNING_LIMITED("Reply of type %u (seq: %u) needs %llu bytes, more than the %u-byte send buffer: its "
                               "text is cut from %u to %u bytes and the name it echoes from %u to %u bytes.",
                               type, reply->common.seq_num, static_cast<unsigned long long>(needed),
                               INKORA_SERIAL_SEND_BUFFER_LEN, text_before, *text_len, name_before, *name_len);
}

void send_reply(inkora_messages* reply, bool seq_in_text) noexcept {
    if (reply == nullptr)
        return;
    fit_reply(reply);
    if (static_cast<uint32_t>(INKORA_DEBUG_LEVEL_FINE) >= INKORA_DEBUG_GATE_VALUE()) {
        // Rendered into a buffer, never to standard output: standard output
        // carries the wire protocol.
        auto* text = static_cast<char*>(std::calloc(INKORA_REMOTE_PRINT_BUFFER_LEN, 1));
        if (text != nullptr) {
            inkora_print_message(reply, text, INKORA_REMOTE_PRINT_BUFFER_LEN);
            INKORA_LOG_FINE("Sending: %s", text);
            std::free(text);
        }
    }
    // A stalled or vanished remote side makes every send fail: the warnings
    // are rate-limited.
    if (inkora_serial_send_message(dispatch, reply) != INKORA_CODE_SUCCESS) {
        if (seq_in_text)
            INKORA_LOG_WARNING_LIMITED("Failed to send message (seq: %u): %s", reply->common.seq_num,
                                       inkora_get_last_error());
        else
            INKORA_LOG_WARNING_LIMITED("Failed to send message: %s", inkora_get_last_error());
    }
    inkora_free_message(reply);
}

void send_quiet(inkora_messages* message, QuietKind kind) noexcept {
    fit_reply(message);
    if (inkora_serial_send_message(dispatch, message) == INKORA_CODE_SUCCESS)
        return;
    switch (kind) {
    case QuietKind::ping:
        INKORA_LOG_WARNING_LIMITED("Failed to send ping: %s", inkora_get_last_error());
        break;
    case QuietKind::hotplug:
        INKORA_LOG_WARNING_LIMITED("Failed to send hotplug message: %s", inkora_get_last_error());
        break;
    case QuietKind::read:
        INKORA_LOG_WARNING_LIMITED("Failed to send message: %s", inkora_get_last_error());
        break;
    }
}

void end_session(inkora_device* device, bool warn_on_close_failure) noexcept {
    if (device == nullptr)
        return;
    if (inkora_device_is_open(device) == 1 && inkora_close_device(device) != INKORA_CODE_SUCCESS &&
        warn_on_close_failure)
        INKORA_LOG_WARNING("Failed to close device: %s", inkora_get_last_error());
    auto* params = static_cast<remote_device_params*>(device->user_defined);
    if (params != nullptr) {
        inkora_thread_join(&params->read_thread);
        end_session_input(params);
        free_session_params(params);
        device->user_defined = nullptr;
    }
    inkora_free_device_list(device);
}

inkora_device* take_open_device(const char* path) noexcept {
    MutexLock lock(openDevicesMutex);
    if (openDevices == nullptr || path == nullptr)
        return nullptr;
    for (inkora_list_item* item = openDevices->first; item != nullptr; item = item->next) {
        auto* device = static_cast<inkora_device*>(item->ptr);
        if (device->path != nullptr && std::strcmp(device->path, path) == 0) {
            inkora_list_remove(openDevices, item);
            return device;
        }
    }
    return nullptr;
}

} // namespace inkora::remote

namespace {

using Handler = void (*)(inkora_messages*);

// Handlers by message code; codes without one are ignored.
constexpr std::array<Handler, 22> handlers = [] {
    std::array<Handler, 22> table{};
    table[INKORA_MESSAGE_DEVICEENUM_REQUEST] = inkora_handle_deviceenum_message;
    table[INKORA_MESSAGE_OPEN_REQUEST] = inkora_handle_open_message;
    table[INKORA_MESSAGE_CLOSE_REQUEST] = inkora_handle_close_message;
    table[INKORA_MESSAGE_READ_REQUEST] = inkora_handle_read_message;
    table[INKORA_MESSAGE_SET_OUTPUT_REQUEST] = inkora_handle_set_output;
    table[INKORA_MESSAGE_SET_FEATURE_REQUEST] = inkora_handle_set_feature;
    table[INKORA_MESSAGE_GET_FEATURE_REQUEST] = inkora_handle_get_feature;
    table[INKORA_MESSAGE_PING] = inkora_handle_ping;
    table[INKORA_MESSAGE_PONG] = inkora_handle_pong;
    table[INKORA_MESSAGE_READ_BULK_REQUEST] = inkora_handle_read_bulk_message;
    table[INKORA_MESSAGE_VERSION_INFO] = inkora_handle_version_info;
    return table;
}();

// The remote side's silence, as the input loop reports it. Guarded by
// silenceMutex (a leaf lock): the input loop writes, the router takes.
std::mutex silenceMutex;
bool inputWaiting = false;      // the input loop waits for bytes now
uint64_t inputWaitStart = 0;    // since when (monotonic ms)
uint64_t longestSilenceStart = 0; // the longest silence that ended since the
uint64_t longestSilenceEnd = 0;   // last routed message (start == end: none)

uint64_t monotonic_ms() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

struct Silence {
    uint64_t start = 0;
    uint64_t end = 0;
};

bool sessions_open() noexcept {
    MutexLock lock(openDevicesMutex);
    return openDevices != nullptr && openDevices->first != nullptr;
}

// The longest silence since the last routed message, ended or still going
// on at now; the caller holds silenceMutex.
Silence longest_silence_locked(uint64_t now) noexcept {
    Silence longest{longestSilenceStart, longestSilenceEnd};
    if (inputWaiting && now - inputWaitStart > longest.end - longest.start) {
        longest = Silence{inputWaitStart, now};
    }
    return longest;
}

// The longest silence since the last routed message, ended or still going
// on now; the record starts afresh. The part of an ongoing silence taken here
// is not counted again when it ends. Every time stamp of the record is taken
// under its lock, so that none is ever older than one already stored: a
// stamp taken before the lock could precede a wait that began meanwhile and
// make an instant look like an endless silence.
Silence take_silence() noexcept {
    const std::lock_guard lock(silenceMutex);
    const uint64_t now = monotonic_ms();
    const Silence longest = longest_silence_locked(now);
    if (inputWaiting)
        inputWaitStart = now;
    longestSilenceStart = 0;
    longestSilenceEnd = 0;
    return longest;
}

// Whether the router would find the keep-alive expired now; nothing is taken.
bool keepalive_would_expire() noexcept {
    Silence longest;
    {
        const std::lock_guard lock(silenceMutex);
        longest = longest_silence_locked(monotonic_ms());
    }
    return inkora_remote_keepalive_expired(static_cast<uint32_t>(longest.start), static_cast<uint32_t>(longest.end)) ==
               1 &&
           sessions_open();
}

template <typename Free>
void free_list(inkora_list*& list, Free free_element) noexcept {
    if (list == nullptr)
        return;
    for (inkora_list_item* item = list->first; item != nullptr; item = item->next)
        free_element(item->ptr);
    inkora_list_free(list);
    list = nullptr;
}

} // namespace

extern "C" {

uint8_t inkora_remote_keepalive_expired(uint32_t last, uint32_t now) {
    return static_cast<uint32_t>(now - last) > INKORA_REMOTE_KEEPALIVE_TIMEOUT_MS ? 1 : 0;
}

void inkora_remote_input_wait_begin(void) {
    const std::lock_guard lock(silenceMutex);
    const uint64_t now = monotonic_ms();
    if (!inputWaiting) {
        inputWaiting = true;
        inputWaitStart = now;
    }
}

void inkora_remote_input_wait_end(void) {
    const std::lock_guard lock(silenceMutex);
    const uint64_t now = monotonic_ms();
    if (!inputWaiting)
        return;
    inputWaiting = false;
    if (now - inputWaitStart > longestSilenceEnd - longestSilenceStart) {
        longestSilenceStart = inputWaitStart;
        longestSilenceEnd = now;
    }
}

inkora_serial_dispatch* get_dispatch(void) { return dispatch; }

void remote_init(void) {
    INKORA_FUNCTION_SCOPE();
    // The operation policy is read here, once, before any request can come.
    inkora::remote::policy::init();
    dispatch = static_cast<inkora_serial_dispatch*>(std::calloc(1, sizeof(inkora_serial_dispatch)));
    if (dispatch != nullptr) {
        inkora_message_create_dispatch(dispatch);
        dispatch->read_func = nullptr;
        dispatch->write_func = nullptr;
        dispatch->unhandled_func = inkora_handle_message;
    }
    // The locks and lists exist before the decoding thread can route a
    // message: the dispatch's threads start last of the agent's own state.
    inkora_mutex_init(&openDevicesMutex);
    inkora_mutex_init(&deviceAliasesMutex);
    openDevices = inkora_create_list();
    deviceAliases = inkora_create_list();
    inputSessions = inkora_create_list();
    readySessions = inkora_create_list();
    inkora_mutex_init(&readMessagesMutex);
    inkora_mutex_init(&readHandleMessagesMutex);
    inkora_event_init(&readMessagesEvent);
    inkora_mutex_init(&enumDevicesMutex);
    if (dispatch != nullptr)
        inkora_message_create_dispatch_read_thread(dispatch);
    running.store(1);
    inkora::remote::start_notice_worker();
    inkora_register_hotplug_callback(inkora_remote_hotplug_callback);
    if (inkora_thread_init(&pumpThreadHandle, inkora_pump_messages_thread, nullptr) != INKORA_CODE_SUCCESS)
        INKORA_LOG_WARNING("Could not start the message pump thread.");
    if (inkora_thread_init(&pingThreadHandle, inkora_ping_thread, nullptr) != INKORA_CODE_SUCCESS)
        INKORA_LOG_WARNING("Could not start the ping thread.");
}

void remote_destroy(void) {
    INKORA_FUNCTION_SCOPE();
    running.store(0);
    inkora_unregister_hotplug_callback(inkora_remote_hotplug_callback);
    inkora_event_trigger(&readMessagesEvent);
    if (pumpThreadHandle.thread != pthread_t{})
        inkora_thread_join(&pumpThreadHandle);
    if (pingThreadHandle.thread != pthread_t{})
        inkora_thread_join(&pingThreadHandle);
    pumpThreadHandle = inkora_thread{};
    pingThreadHandle = inkora_thread{};
    // The notice worker ends detached sessions: it goes before the rest are
    // ended here.
    inkora::remote::stop_notice_worker();

    // The sessions are taken out under the lock and ended outside it.
    inkora_list* sessions = nullptr;
    {
        MutexLock lock(openDevicesMutex);
        sessions = openDevices;
        openDevices = nullptr;
    }
    free_list(sessions, [](void* element) { inkora::remote::end_session(static_cast<inkora_device*>(element), false); });

    // The decoding thread goes before the locks its handlers take.
    inkora_message_destroy_dispatch(dispatch);
    dispatch = nullptr;

    inkora_mutex_destroy(&enumDevicesMutex);
    inkora_mutex_destroy(&readHandleMessagesMutex);
    inkora_mutex_destroy(&readMessagesMutex);
    inkora_event_destroy(&readMessagesEvent);

    free_list(deviceAliases, [](void* element) {
        auto* alias = static_cast<inkora_device_alias*>(element);
        std::free(alias->alias);
        std::free(alias->path);
        std::free(alias);
    });
    // Every session has ended above, and its input with it: both lists are
    // empty.
    free_list(inputSessions, [](void*) {});
    free_list(readySessions, [](void*) {});
    inkora_mutex_destroy(&deviceAliasesMutex);
    inkora_mutex_destroy(&openDevicesMutex);
    lastPong = 0;
    lastPongRandom = 0;
    // The alias table is gone: a later start numbers from "1" again.
    aliasCounter = 1;
}

void inkora_handle_message(inkora_messages* message) {
    INKORA_FUNCTION_SCOPE();
    // Only the remote side's own silence counts, and only while a pad is
    // open: time this agent spent in handlers or on a blocked output is its
    // own delay.
    const Silence silence = take_silence();
    const auto start = static_cast<uint32_t>(silence.start);
    const auto end = static_cast<uint32_t>(silence.end);
    if (sessions_open() && inkora_remote_keepalive_expired(start, end) == 1) {
        INKORA_LOG_WARNING("Timeout occurred, last ping at %u, currently %u, max %u, duration %u", start, end,
                           INKORA_REMOTE_KEEPALIVE_TIMEOUT_MS, end - start);
        inkora_timeout_cleanup();
        lastPong = 0;
        lastPongRandom = 0;
    }
    if (message == nullptr)
        return;
    uint32_t code = 0;
    std::memcpy(&code, &message->common.message_id, sizeof code);
    if (code < handlers.size() && handlers[code] != nullptr)
        handlers[code](message);
    lastPong = static_cast<uint32_t>(monotonic_ms());
    inkora_free_message(message);
}

uint32_t inkora_remote_route_reads(inkora_serial_dispatch* dispatch, const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr || inkora_message_dispatch_at_rest(dispatch) == 0)
        return 0;
    uint32_t offset = 0;
    while (length - offset >= INKORA_SERIAL_HEADER_LEN) {
        const uint8_t type = bytes[offset];
        if (type != INKORA_MESSAGE_READ_REQUEST && type != INKORA_MESSAGE_READ_BULK_REQUEST)
            break;
        // A keep-alive time-out ends every session, which waits for reading
        // threads and the channel: the decoding thread does that.
        if (keepalive_would_expire())
            break;
        inkora_messages* message = nullptr;
        uint32_t used = 0;
        inkora_serial_decode_message(bytes + offset, length - offset, &message, &used);
        if (message == nullptr) {
            if (used == 0)
                break; // the rest of it comes with the next chunk
            offset += used; // dropped, as the decoding thread would have
            continue;
        }
        const bool parked = inkora::remote::park_read_now(message);
        inkora_free_message(message);
        if (!parked)
            break;
        lastPong = static_cast<uint32_t>(monotonic_ms());
        offset += used;
    }
    return offset;
}

void inkora_handle_ping(inkora_messages* message) {
    INKORA_FUNCTION_SCOPE();
    (void)message;
    // The ping's own sequence number is not echoed.
    inkora::remote::send_reply(inkora::remote::new_message(INKORA_MESSAGE_PONG, 0));
}

void inkora_handle_pong(inkora_messages* message) {
    INKORA_FUNCTION_SCOPE();
    const auto now = static_cast<uint32_t>(monotonic_ms());
    const uint32_t seq = message->common.seq_num;
    if (lastPongRandom == 0)
        lastPongRandom = seq;
    if (seq == lastPongRandom) {
        lastPong = now;
        INKORA_LOG_FINE("Pingpong last time successfully set to %u.", now);
    } else {
        INKORA_LOG_WARNING_LIMITED("Was expecting pingpong seq of %u but got %u instead.", lastPongRandom, seq);
    }
}

} // extern "C"
