// The channel driver "CHANNEL": every slot of the driver table is a request
// over the wire protocol to an agent, which holds the pads.
//
// Threads of a connection: the dispatch's input thread pulls bytes from the
// stream, its decoding thread hands each message to on_message, and a worker
// of the driver answers pings and turns hot-plug notices into callbacks (it
// may wait for replies, which the decoding thread never may: it is the one
// that delivers them). Callers of the driver wait for their replies on the
// connection's condition variable.
//
// Bounds: the driver keeps nothing in memory per message of the agent. Every
// write ends by its deadline or at disconnect, and a message cut off midway
// ends the connection (the framing is lost). The worker has no queue: at most
// one pong and one "list again" wait for it, into which further pings and
// notices collapse. Waiters are one per calling thread plus at most
// INKORA_CHANNEL_READS_OUTSTANDING parked reads per pad; per-pad states are
// kept only while a pad is open or has a parked read.
//
// Sequence numbers: the driver numbers its requests itself (from 10 on; the
// agent uses 0 and 1 for its own messages) and matches replies to waiters by
// number, so every wait is bounded by the connection's request time-out
// rather than by the dispatch's own watchdog.
#include "inkora-nibline-channel.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "inkora-debug-ratelimit.hpp"
#include "inkora-debug-scope.hpp"
#include "inkora-debug.h"
#include "inkora-nibline-channel-private.h"
#include "inkora-nibline-private.h"
#include "inkora-nibline-serial.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reports asked for by one read request. The agent sends fewer when they
// would not fit one message.
constexpr uint32_t read_bulk_maximum = 32;
// Longest single wait of the input thread on the stream, so that disconnect
// is noticed.
constexpr uint32_t stream_poll_ms = 100;
// Encoded size of a report request beyond its name and report: header,
// two length fields.
constexpr uint32_t report_request_overhead = INKORA_SERIAL_HEADER_LEN + 4u + 4u;

struct MessageFree {
    void operator()(inkora_messages* message) const noexcept { inkora_free_message(message); }
};
using Message = std::unique_ptr<inkora_messages, MessageFree>;

// Thread-local text of the last failure, as inkora_channel_last_error gives it.
thread_local char last_error[INKORA_CHANNEL_ERROR_MAX];

// Records a failure: the channel's text, the library's last error and the log.
void fail(const char* function, const char* format, ...) INKORA_PRINTF(2, 3);
void fail(const char* function, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(last_error, sizeof last_error, format, arguments);
    va_end(arguments);
    inkora_report_error_logged(function, __FILE__, __LINE__, "%s", last_error);
}
#define CHANNEL_FAIL(...) fail(__func__, __VA_ARGS__)

uint32_t type_of(const inkora_messages& message) {
    uint32_t type = 0;
    std::memcpy(&type, &message.common.message_id, sizeof type);
    return type;
}

std::string text_of(const void* bytes, uint32_t length) {
    return bytes != nullptr ? std::string(static_cast<const char*>(bytes), length) : std::string();
}

// A zero-terminated copy of length bytes (a terminator added), or NULL.
char* copy_text(const char* bytes, size_t length) {
    auto* copy = static_cast<char*>(std::calloc(length + 1, 1));
    if (copy != nullptr && length != 0)
        std::memcpy(copy, bytes, length);
    return copy;
}

Message new_message(inkora_serial_message_types type) {
    Message message(static_cast<inkora_messages*>(std::calloc(1, sizeof(inkora_messages))));
    if (message)
        message->common.message_id = type;
    return message;
}

// Path-only and report bodies begin with the same two fields.
bool set_path(inkora_messages& message, const std::string& path) {
    message.open_request.path = copy_text(path.data(), path.size());
    message.open_request.path_len = static_cast<uint32_t>(path.size());
    return message.open_request.path != nullptr;
}

// A request waiting for its reply.
struct Waiter {
    uint32_t seq = 0;
    inkora_serial_message_types reply_type{};
    std::string alias; // the pad the request is about
    Message reply;
    bool answered = false;
};

// A request of a pad's batch whose answer has not been taken yet.
struct Posted {
    std::shared_ptr<Waiter> waiter;
    uint8_t* answer = nullptr; // a get's buffer (the caller's), filled when its answer is taken
    uint32_t length = 0;       // of the report
    uint32_t encoded = 0;      // bytes the request counts against the window
    uint64_t number = 0;       // 1 for the batch's first request
    uint8_t report_id = 0;
    bool get = false;
    bool optional = false; // a failed get zeroes its buffer rather than failing the batch
};

// A pad's batch: requests sent without waiting for their answers, taken
// oldest first (the agent answers them in the order sent).
struct Batch {
    bool active = false;
    std::deque<Posted> in_flight; // at most INKORA_CHANNEL_PIPELINE_REQUESTS
    size_t bytes = 0;             // encoded bytes in flight, at most INKORA_CHANNEL_PIPELINE_BYTES
    uint64_t posted = 0;          // requests of the batch so far
    std::string failure;          // the batch's first failure, kept until finish reports it
};

// What the driver knows of one alias at the agent.
struct AliasState {
    // The read requests outstanding for the pad, oldest first (the agent
    // answers them in that order): each stays at the agent until answered,
    // across read cycles and across a close of the pad. Answered ones stay
    // here until a read cycle takes their reports, so that reports are
    // delivered in the order of the requests.
    std::deque<std::shared_ptr<Waiter>> parked_reads;
    bool session_open = false; // opened by this driver and not closed since
    bool gone = false;         // a detach notice took the pad away
    Batch batch;
    // Whether the state must be kept beyond the latest listing.
    bool needed() const { return session_open || !parked_reads.empty() || batch.active || !batch.in_flight.empty(); }
};

// A hot-plug notice kept for the pending "list again".
struct Notice {
    inkora_hotplug_type type = INKORA_HOTPLUG_ATTACHED;
    std::string path; // at most INKORA_CHANNEL_NOTICE_PATH_MAX bytes
    bool operator==(const Notice&) const = default;
};

struct FdStream {
    int read_fd = -1;
    int write_fd = -1;
};

struct Connection {
    inkora_channel_stream stream{};
    // The bounded write; null for a stream that only has a blocking write.
    inkora_channel_write_some_func write_some = nullptr;
    // The stream's context when the driver owns it (descriptors, the RDP
    // channel): released at the end of disconnect, once nothing uses it.
    std::shared_ptr<void> owned;
    uint32_t request_timeout_ms = INKORA_CHANNEL_DEFAULT_REQUEST_TIMEOUT_MS;
    // Set when disconnect begins: a write in progress gives up at once.
    std::atomic<bool> stop_writes{false};

    // Guards everything below and is what waiters wait on.
    std::mutex mutex;
    std::condition_variable changed;
    // Sends: one message at a time, by whoever set writing (waiting for it
    // is bounded by the waiter's deadline); dispatch is cleared at
    // disconnect once no write is in progress.
    bool writing = false;
    inkora_serial_dispatch* dispatch = nullptr;
    std::string end_reason; // why the stream is no longer usable, once ended
    std::map<uint32_t, std::shared_ptr<Waiter>> waiters;
    std::map<std::string, AliasState> aliases;
    std::optional<std::set<std::string>> listed;         // aliases of the latest enumeration
    std::optional<std::set<std::string>> hotplug_listed; // as the hot-plug worker saw them last
    uint32_t next_seq = INKORA_SERIAL_FIRST_SEQ_NUM;
    bool ended = false;    // the stream ended or broke
    bool stopping = false; // disconnect has begun

    // The worker's pending work. Not a queue: at most one pong and one
    // "list again" wait, whatever the agent sends. Overflow rule: a ping
    // that arrives while a pong waits only renumbers that pong (the agent
    // learns the channel is alive either way); a notice that arrives while a
    // "list again" waits joins it, its path kept only when it is new and
    // fewer than INKORA_CHANNEL_PENDING_NOTICES_MAX notices are kept already.
    std::mutex jobs_mutex;
    std::condition_variable jobs_changed;
    bool pong_pending = false;
    uint32_t pong_seq = 0;
    bool relist_pending = false;
    std::vector<Notice> notices; // kept for the pending "list again"
    uint64_t pings_collapsed = 0;
    uint64_t notices_collapsed = 0;
    bool jobs_stopping = false;
    std::thread worker;
    std::atomic<uint64_t> pings_received{0};
    std::atomic<uint64_t> notices_received{0};
};

std::mutex connection_mutex; // guards current
// Never destroyed: a connection left open at exit keeps its threads, and a
// destructor at exit would end the process over them.
std::shared_ptr<Connection>& current = *new std::shared_ptr<Connection>;
// The connection the dispatch's installed functions serve; set before the
// dispatch's threads start, cleared after they are joined.
std::atomic<Connection*> hooked{nullptr};

std::shared_ptr<Connection> connection() {
    const std::lock_guard lock(connection_mutex);
    return current;
}

// What a record listed by this driver carries in driver_defined.
struct ChannelPad {
    std::string alias;
    std::weak_ptr<Connection> connection;
};

ChannelPad* pad_of(inkora_device* device) {
    if (device == nullptr || device->driver != &inkora_channel_driver)
        return nullptr;
    return static_cast<ChannelPad*>(device->driver_defined);
}

// The live connection a record was listed on, or null with the error set.
std::shared_ptr<Connection> connection_of(inkora_device* device, ChannelPad** pad_out, const char* function) {
    ChannelPad* pad = pad_of(device);
    if (pad == nullptr) {
        fail(function, "The record is not a pad of the channel driver.");
        return nullptr;
    }
    std::shared_ptr<Connection> c = pad->connection.lock();
    if (c == nullptr || c != connection()) {
        fail(function, "The channel connection that listed pad %s has ended.", pad->alias.c_str());
        return nullptr;
    }
    *pad_out = pad;
    return c;
}

void mark_ended(Connection& c, const char* reason) {
    {
        const std::lock_guard lock(c.mutex);
        if (!c.ended && c.end_reason.empty())
            c.end_reason = reason;
        c.ended = true;
    }
    c.changed.notify_all();
}

// " (why)" for a failure text after the stream ended, or "". Under c.mutex.
std::string end_reason_of(const Connection& c) {
    return c.end_reason.empty() ? std::string() : " (" + c.end_reason + ")";
}

// ------------------------------------------------------------------------
// The stream
// ------------------------------------------------------------------------

int32_t fd_read(void* context, uint8_t* buffer, uint32_t length, uint32_t timeout_ms) {
    const auto* fds = static_cast<const FdStream*>(context);
    pollfd entry{fds->read_fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(timeout_ms));
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return 0;
    if (ready < 0)
        return -1;
    for (;;) {
        const ssize_t got = read(fds->read_fd, buffer, length);
        if (got > 0)
            return static_cast<int32_t>(got);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1; // end of stream, or a failure
    }
}

// Writes to a pipe whose reader has gone must fail, not end the process: the
// signal is blocked on this thread for the write and a pending one taken
// back before the mask is restored.
ssize_t write_without_sigpipe(int fd, const uint8_t* bytes, size_t length) {
    const ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0 || errno != ENOTSOCK)
        return sent;
    sigset_t pipe_only;
    sigset_t previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    const ssize_t written = write(fd, bytes, length);
    const int saved = errno;
    if (written < 0 && saved == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
        const timespec none{0, 0};
        sigtimedwait(&pipe_only, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return written;
}

// Waits at most timeout_ms for room, then writes what fits. A socket is
// written without blocking; a pipe that polls writable takes a write of up to
// one page (no message is longer than INKORA_SERIAL_SEND_BUFFER_LEN bytes)
// without blocking.
int32_t fd_write_some(void* context, const uint8_t* bytes, uint32_t length, uint32_t timeout_ms) {
    const auto* fds = static_cast<const FdStream*>(context);
    pollfd entry{fds->write_fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, static_cast<int>(timeout_ms));
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return 0;
    if (ready < 0)
        return -1;
    const ssize_t written =
        write_without_sigpipe(fds->write_fd, bytes, std::min<uint32_t>(length, INKORA_SERIAL_SEND_BUFFER_LEN));
    if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return written < 0 ? -1 : static_cast<int32_t>(written);
}

// The message being written on this thread: send_message sets it around the
// dispatch's call of hook_write, which has no context of its own.
struct WriteTicket {
    Connection* connection = nullptr;
    Clock::time_point deadline;
    uint32_t length = 0;  // bytes of the encoded message
    uint32_t written = 0; // of them went out
    enum End { whole, late, stopped, failed } end = whole;
};
thread_local WriteTicket* write_ticket = nullptr;

// The dispatch's installed functions. They run only between connect and the
// end of disconnect, which joins the dispatch's threads.
// Writes one message, in slices of at most stream_poll_ms, until it is out,
// its deadline passes, disconnect begins or the stream fails. A message cut
// off midway leaves the agent's decoder inside it, so the framing of
// everything after it is lost: the connection ends then.
inkora_error_code hook_write(const uint8_t* buffer, uint32_t length) {
    WriteTicket* ticket = write_ticket;
    if (ticket == nullptr || ticket->connection == nullptr)
        return INKORA_CODE_ERROR; // every message of the driver goes through send_message
    Connection& c = *ticket->connection;
    ticket->length = length;
    ticket->written = 0;
    while (ticket->written < length) {
        if (c.stop_writes.load()) {
            ticket->end = WriteTicket::stopped;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(ticket->deadline - Clock::now()).count();
        if (left <= 0) {
            ticket->end = WriteTicket::late;
            break;
        }
        const uint32_t rest = length - ticket->written;
        int32_t sent = -1;
        if (c.write_some != nullptr)
            sent = c.write_some(c.stream.context, buffer + ticket->written, rest,
                                static_cast<uint32_t>(std::min<long long>(left, stream_poll_ms)));
        else if (c.stream.write(c.stream.context, buffer + ticket->written, rest) == 0)
            sent = static_cast<int32_t>(rest);
        if (sent < 0 || static_cast<uint32_t>(sent) > rest) {
            ticket->end = WriteTicket::failed;
            break;
        }
        ticket->written += static_cast<uint32_t>(sent);
    }
    if (ticket->written == length) {
        ticket->end = WriteTicket::whole;
        return INKORA_CODE_SUCCESS;
    }
    if (ticket->end == WriteTicket::failed) {
        INKORA_LOG_WARNING("Writing to the channel failed: the stream is broken.");
        mark_ended(c, "writing to the agent failed");
    } else if (ticket->written != 0) {
        char reason[160];
        std::snprintf(reason, sizeof reason,
                      "a message to the agent was cut off after %u of %u bytes, which breaks the framing",
                      ticket->written, length);
        INKORA_LOG_WARNING("Channel lost: %s.", reason);
        mark_ended(c, reason);
    }
    return INKORA_CODE_ERROR;
}

inkora_error_code hook_read(uint8_t* buffer, uint32_t length, uint32_t* count) {
    Connection* c = hooked.load();
    if (c == nullptr)
        return INKORA_CODE_ERROR;
    for (;;) {
        {
            const std::lock_guard lock(c->mutex);
            if (c->stopping)
                return INKORA_CODE_ERROR;
        }
        const int32_t got = c->stream.read(c->stream.context, buffer, length, stream_poll_ms);
        if (got > 0 && static_cast<uint32_t>(got) <= length) {
            *count = static_cast<uint32_t>(got);
            return INKORA_CODE_SUCCESS;
        }
        if (got < 0 || static_cast<uint32_t>(got) > length) {
            INKORA_LOG_INFO("The channel's stream has ended.");
            mark_ended(*c, "the stream from the agent ended");
            return INKORA_CODE_ERROR;
        }
    }
}

// Sends one message, all of it by deadline or none of it; label names it in
// the failure text ("enumeration request for the agent"). Waiting for another
// writer is bounded by the same deadline. A message cut off midway (deadline,
// disconnect) ends the connection, since the agent can no longer find where
// the next message begins; one that could not start leaves the stream whole.
bool send_message(Connection& c, inkora_messages& message, Clock::time_point deadline, const std::string& label,
                  const char* function) {
    inkora_serial_dispatch* dispatch = nullptr;
    {
        std::unique_lock lock(c.mutex);
        c.changed.wait_until(lock, deadline, [&] { return !c.writing || c.ended || c.stopping; });
        if (c.stopping) {
            fail(function, "The channel was disconnected before the %s was sent.", label.c_str());
            return false;
        }
        if (c.ended || c.dispatch == nullptr) {
            fail(function, "The channel to the agent has ended%s: the %s was not sent.", end_reason_of(c).c_str(),
                 label.c_str());
            return false;
        }
        if (c.writing) {
            fail(function, "The %s could not be sent within %u ms: the agent is not taking what is written to it.",
                 label.c_str(), c.request_timeout_ms);
            return false;
        }
        c.writing = true;
        dispatch = c.dispatch;
    }
    WriteTicket ticket;
    ticket.connection = &c;
    ticket.deadline = deadline;
    write_ticket = &ticket;
    const bool sent = inkora_serial_send_message(dispatch, &message) == INKORA_CODE_SUCCESS;
    write_ticket = nullptr;
    {
        const std::lock_guard lock(c.mutex);
        c.writing = false;
    }
    c.changed.notify_all();
    if (sent)
        return true;
    if (ticket.length == 0) {
        fail(function, "The %s could not be encoded.", label.c_str());
    } else if (ticket.end == WriteTicket::failed) {
        fail(function, "The %s could not be sent: the channel to the agent is broken.", label.c_str());
    } else if (ticket.written != 0) {
        fail(function,
             "The %s was cut off after %u of %u bytes (%s): the channel to the agent is broken and has ended.",
             label.c_str(), ticket.written, ticket.length,
             ticket.end == WriteTicket::stopped ? "disconnect began" : "the agent took no more in time");
    } else if (ticket.end == WriteTicket::stopped) {
        fail(function, "The channel was disconnected before the %s was sent.", label.c_str());
    } else {
        fail(function, "The %s could not be sent within %u ms: the agent is not taking what is written to it.",
             label.c_str(), c.request_timeout_ms);
    }
    return false;
}

// A label for failure texts: "open request for 1".
std::string request_label(const char* what, const std::string& name) {
    return std::string(what) + " request for " + name;
}

// Hands a ping to the worker: answered by the waiting pong if there is one.
void queue_pong(Connection& c, uint32_t seq) {
    {
        const std::lock_guard lock(c.jobs_mutex);
        if (c.jobs_stopping)
            return;
        if (c.pong_pending)
            ++c.pings_collapsed;
        c.pong_pending = true;
        c.pong_seq = seq;
    }
    c.jobs_changed.notify_one();
}

// Hands a hot-plug notice to the worker: it joins the waiting "list again".
void queue_notice(Connection& c, Notice notice) {
    {
        const std::lock_guard lock(c.jobs_mutex);
        if (c.jobs_stopping)
            return;
        if (c.relist_pending)
            ++c.notices_collapsed;
        c.relist_pending = true;
        const bool kept = std::find(c.notices.begin(), c.notices.end(), notice) != c.notices.end();
        if (!kept && c.notices.size() < INKORA_CHANNEL_PENDING_NOTICES_MAX)
            c.notices.push_back(std::move(notice));
    }
    c.jobs_changed.notify_one();
}

// Every message from the agent, on the dispatch's decoding thread. Nothing
// here waits for the agent.
void on_message(inkora_messages* received) {
    Message message(received);
    Connection* c = hooked.load();
    if (c == nullptr || !message)
        return;
    const uint32_t type = type_of(*message);
    switch (type) {
    case INKORA_MESSAGE_PING:
        c->pings_received.fetch_add(1);
        queue_pong(*c, message->common.seq_num);
        return;
    case INKORA_MESSAGE_DEVICE_ATTACH:
    case INKORA_MESSAGE_DEVICE_DETACH: {
        c->notices_received.fetch_add(1);
        const uint32_t length = message->device_attach.path_len;
        if (length > INKORA_CHANNEL_NOTICE_PATH_MAX) {
            INKORA_LOG_WARNING_LIMITED("Hot-plug notice with a node path of %u bytes (at most %u); ignored as malformed.",
                                       length, INKORA_CHANNEL_NOTICE_PATH_MAX);
            return;
        }
        queue_notice(*c, Notice{type == INKORA_MESSAGE_DEVICE_ATTACH ? INKORA_HOTPLUG_ATTACHED : INKORA_HOTPLUG_DETACHED,
                                text_of(message->device_attach.path, length)});
        return;
    }
    case INKORA_MESSAGE_PONG:
    case INKORA_MESSAGE_VERSION_INFO:
        return;
    default:
        break;
    }
    {
        const std::lock_guard lock(c->mutex);
        const auto found = c->waiters.find(message->common.seq_num);
        if (found == c->waiters.end()) {
            INKORA_LOG_INFO("Reply of type %u with sequence number %u matches no request waiting; dropped.", type,
                            message->common.seq_num);
            return;
        }
        std::shared_ptr<Waiter> waiter = found->second;
        c->waiters.erase(found);
        if (waiter->reply_type == INKORA_MESSAGE_READ_BULK_RESPONSE) {
            AliasState& state = c->aliases[waiter->alias];
            if (!state.session_open) {
                // The answer of a read parked in a session that has ended:
                // its reports belong to no open pad, and the next session
                // parks a new request.
                std::erase(state.parked_reads, waiter);
                INKORA_LOG_INFO("Read answer for %s, which is not open; dropped.", waiter->alias.c_str());
                return;
            }
            // It stays among the pad's parked reads until a read cycle
            // takes the answer from it.
        }
        // A session begins where its open answer lies in the stream: a read
        // answer behind it belongs to the new session.
        if (type == INKORA_MESSAGE_OPEN_RESPONSE && waiter->reply_type == INKORA_MESSAGE_OPEN_RESPONSE &&
            message->open_response.success != 0) {
            AliasState& state = c->aliases[waiter->alias];
            state.session_open = true;
            state.gone = false;
        }
        waiter->reply = std::move(message);
        waiter->answered = true;
    }
    c->changed.notify_all();
}

// Sends request and waits for its reply of reply_type, at most the request
// time-out. what and name go into the failure text.
Message exchange(Connection& c, Message request, inkora_serial_message_types reply_type, const char* what,
                 const std::string& name, const char* function) {
    if (!request) {
        fail(function, "Out of memory building the %s request for %s.", what, name.c_str());
        return nullptr;
    }
    // One deadline for writing the request and waiting for its reply.
    const auto deadline = Clock::now() + std::chrono::milliseconds(c.request_timeout_ms);
    auto waiter = std::make_shared<Waiter>();
    waiter->reply_type = reply_type;
    waiter->alias = name;
    {
        std::lock_guard lock(c.mutex);
        if (c.ended || c.stopping) {
            fail(function, "The channel to the agent has ended%s: the %s request for %s was not sent.",
                 end_reason_of(c).c_str(), what, name.c_str());
            return nullptr;
        }
        waiter->seq = c.next_seq++;
        if (c.next_seq < INKORA_SERIAL_FIRST_SEQ_NUM)
            c.next_seq = INKORA_SERIAL_FIRST_SEQ_NUM;
        c.waiters[waiter->seq] = waiter;
    }
    request->common.seq_num = waiter->seq;
    const bool sent = send_message(c, *request, deadline, request_label(what, name), function);
    std::unique_lock lock(c.mutex);
    if (!sent) {
        c.waiters.erase(waiter->seq);
        return nullptr;
    }
    c.changed.wait_until(lock, deadline, [&] { return waiter->answered || c.ended || c.stopping; });
    if (!waiter->answered) {
        c.waiters.erase(waiter->seq);
        if (c.ended || c.stopping)
            fail(function, "The channel to the agent ended before the %s request for %s was answered%s.", what,
                 name.c_str(), end_reason_of(c).c_str());
        else
            fail(function, "No reply from the agent to the %s request for %s within %u ms.", what, name.c_str(),
                 c.request_timeout_ms);
        return nullptr;
    }
    Message reply = std::move(waiter->reply);
    lock.unlock();
    if (!reply || type_of(*reply) != static_cast<uint32_t>(reply_type)) {
        fail(function, "The agent answered the %s request for %s with a message of type %u.", what, name.c_str(),
             reply ? type_of(*reply) : 0u);
        return nullptr;
    }
    return reply;
}

// The aliases of an enumeration, remembered as the latest listing.
std::optional<std::vector<inkora_message_device>> enumerate(Connection& c, Message& holder, const char* function) {
    holder = exchange(c, new_message(INKORA_MESSAGE_DEVICEENUM_REQUEST), INKORA_MESSAGE_DEVICEENUM_RESPONSE,
                      "enumeration", "the agent", function);
    if (!holder)
        return std::nullopt;
    const auto& answer = holder->enum_response;
    std::vector<inkora_message_device> devices;
    std::set<std::string> aliases;
    for (uint32_t i = 0; i < answer.device_count && answer.device_list != nullptr; ++i) {
        const inkora_message_device& d = answer.device_list[i];
        if (d.path == nullptr || d.path_len == 0) {
            INKORA_LOG_WARNING("The agent listed a pad without an alias; skipped.");
            continue;
        }
        devices.push_back(d);
        aliases.insert(text_of(d.path, d.path_len));
    }
    {
        const std::lock_guard lock(c.mutex);
        c.listed = aliases;
    }
    return devices;
}

// A hot-plug notice of the agent names the pad's node on the agent's machine,
// which the records here do not know; the library's users know pads by
// alias. The pads that came or went are found by listing again and comparing
// with the previous listing: their aliases reach the callbacks. A node that
// is no pad changes nothing and reaches no callback. Without a previous
// listing, or when listing fails, the callbacks get the node paths of the
// kept notices as sent, in order. One listing serves every notice that
// arrived before it began.
void handle_notices(Connection& c, const std::vector<Notice>& notices) {
    const char* node = notices.empty() ? "?" : notices.back().path.c_str();
    std::optional<std::set<std::string>> before;
    {
        const std::lock_guard lock(c.mutex);
        before = c.hotplug_listed ? c.hotplug_listed : c.listed;
    }
    Message holder;
    const auto devices = enumerate(c, holder, __func__);
    if (!devices || !before) {
        if (!devices)
            INKORA_LOG_WARNING("Hot-plug notice of %s: listing the pads failed (%s).", node, last_error);
        for (const Notice& notice : notices)
            inkora_notify_device_callbacks(notice.type, notice.path.c_str());
        return;
    }
    std::set<std::string> now;
    for (const auto& d : *devices)
        now.insert(text_of(d.path, d.path_len));
    std::vector<std::string> came;
    std::vector<std::string> went;
    {
        const std::lock_guard lock(c.mutex);
        c.hotplug_listed = now;
        for (const auto& alias : now) {
            if (before->count(alias) == 0) {
                came.push_back(alias);
                c.aliases[alias].gone = false;
            }
        }
        for (const auto& alias : *before) {
            if (now.count(alias) == 0) {
                went.push_back(alias);
                c.aliases[alias].gone = true;
            }
        }
        // Only open pads and parked reads need a state; the agent's listings
        // must not make this map grow without end.
        std::erase_if(c.aliases, [](const auto& entry) { return !entry.second.needed(); });
    }
    c.changed.notify_all(); // a read waiting on a pad that went ends now
    for (const auto& alias : went) {
        INKORA_LOG_INFO("Pad %s detached at the agent (node %s).", alias.c_str(), node);
        inkora_notify_device_callbacks(INKORA_HOTPLUG_DETACHED, alias.c_str());
    }
    for (const auto& alias : came) {
        INKORA_LOG_INFO("Pad %s attached at the agent (node %s).", alias.c_str(), node);
        inkora_notify_device_callbacks(INKORA_HOTPLUG_ATTACHED, alias.c_str());
    }
}

// The worker: the pong first (keep-alive), then the "list again".
void worker_loop(Connection* c) {
    std::unique_lock lock(c->jobs_mutex);
    for (;;) {
        c->jobs_changed.wait(lock, [&] { return c->jobs_stopping || c->pong_pending || c->relist_pending; });
        if (c->jobs_stopping)
            return;
        if (c->pong_pending) {
            const uint32_t seq = c->pong_seq;
            c->pong_pending = false;
            lock.unlock();
            Message pong = new_message(INKORA_MESSAGE_PONG);
            if (pong) {
                pong->common.seq_num = seq;
                const auto deadline = Clock::now() + std::chrono::milliseconds(c->request_timeout_ms);
                if (!send_message(*c, *pong, deadline, "pong to ping " + std::to_string(seq), __func__))
                    INKORA_LOG_WARNING("Could not answer the agent's ping %u: %s", seq, last_error);
            }
        } else {
            std::vector<Notice> notices = std::move(c->notices);
            c->notices.clear();
            c->relist_pending = false;
            lock.unlock();
            handle_notices(*c, notices);
        }
        lock.lock();
    }
}

void register_pipeline();

inkora_error_code connect_stream(const inkora_channel_stream& stream, inkora_channel_write_some_func write_some,
                                 uint32_t request_timeout_ms, std::shared_ptr<void> owned) {
    last_error[0] = '\0';
    register_pipeline();
    auto c = std::make_shared<Connection>();
    c->stream = stream;
    c->write_some = write_some;
    c->owned = std::move(owned);
    c->request_timeout_ms = request_timeout_ms != 0 ? request_timeout_ms : INKORA_CHANNEL_DEFAULT_REQUEST_TIMEOUT_MS;
    const std::lock_guard lock(connection_mutex);
    if (current != nullptr) {
        CHANNEL_FAIL("The channel driver is connected already; disconnect first.");
        return INKORA_CODE_ERROR;
    }
    auto* dispatch = static_cast<inkora_serial_dispatch*>(std::calloc(1, sizeof(inkora_serial_dispatch)));
    if (dispatch == nullptr) {
        CHANNEL_FAIL("Out of memory creating the channel's dispatch.");
        return INKORA_CODE_ERROR;
    }
    c->dispatch = dispatch;
    hooked.store(c.get());
    inkora_message_create_dispatch(dispatch);
    dispatch->unhandled_func = on_message;
    dispatch->read_func = hook_read;
    inkora_message_create_dispatch_read_thread(dispatch);
    const inkora_serial_write_func writer = hook_write;
    __atomic_store_n(&dispatch->write_func, writer, __ATOMIC_RELEASE);
    try {
        c->worker = std::thread(worker_loop, c.get());
    } catch (...) {
        {
            const std::lock_guard state(c->mutex);
            c->stopping = true;
        }
        inkora_message_destroy_dispatch(dispatch);
        hooked.store(nullptr);
        CHANNEL_FAIL("Could not start the channel driver's worker thread.");
        return INKORA_CODE_ERROR;
    }
    current = c;
    // Listing skips drivers that inkora_init did not initialise; this one
    // is ready once connected, whenever it was added.
    inkora_channel_driver.initialized = 1;
    INKORA_LOG_INFO("Channel driver connected (request time-out %u ms).", c->request_timeout_ms);
    return INKORA_CODE_SUCCESS;
}

// ------------------------------------------------------------------------
// The driver table
// ------------------------------------------------------------------------

inkora_error_code channel_init(void) { return INKORA_CODE_SUCCESS; }

inkora_error_code channel_destroy(inkora_device_driver* driver) {
    (void)driver;
    inkora_channel_disconnect();
    return INKORA_CODE_SUCCESS;
}

inkora_error_code channel_free_device(inkora_device* device) {
    if (device == nullptr)
        return INKORA_CODE_SUCCESS;
    delete pad_of(device);
    device->driver_defined = nullptr;
    return inkora_real_free_device(device);
}

inkora_error_code channel_list_devices(inkora_device_driver* driver, inkora_device** head) {
    INKORA_FUNCTION_SCOPE();
    *head = nullptr;
    std::shared_ptr<Connection> c = connection();
    if (c == nullptr)
        return INKORA_CODE_SUCCESS; // not connected: no pads
    Message holder;
    const auto devices = enumerate(*c, holder, __func__);
    if (!devices)
        return INKORA_CODE_ERROR;
    inkora_device* first = nullptr;
    inkora_device* last = nullptr;
    for (const inkora_message_device& d : *devices) {
        auto* pad = new (std::nothrow) ChannelPad;
        inkora_device* device = nullptr;
        if (pad != nullptr) {
            pad->alias = text_of(d.path, d.path_len);
            pad->connection = c;
            device = inkora_new_device_record(driver, pad, d.vendor_id, d.product_id, pad->alias.c_str(),
                                              text_of(d.manufacturer, d.manufacturer_len).c_str(),
                                              text_of(d.model, d.model_len).c_str());
        }
        if (device == nullptr) {
            delete pad;
            inkora_free_device_records(first);
            CHANNEL_FAIL("Out of memory listing the pads of the agent.");
            return INKORA_CODE_ERROR;
        }
        if (last == nullptr)
            first = device;
        else
            last->next = device;
        last = device;
    }
    *head = first;
    return INKORA_CODE_SUCCESS;
}

// A request with a result body (open, close, set feature, set output):
// success, or the agent's text in the failure.
inkora_error_code result_request(inkora_device* device, Message request, inkora_serial_message_types reply_type,
                                 const char* what, const char* function) {
    ChannelPad* pad = nullptr;
    std::shared_ptr<Connection> c = connection_of(device, &pad, function);
    if (c == nullptr)
        return INKORA_CODE_ERROR;
    if (request && !set_path(*request, pad->alias)) {
        fail(function, "Out of memory building the %s request for %s.", what, pad->alias.c_str());
        return INKORA_CODE_ERROR;
    }
    Message reply = exchange(*c, std::move(request), reply_type, what, pad->alias, function);
    if (!reply)
        return INKORA_CODE_ERROR;
    const auto& body = reply->open_response;
    if (body.success == 0) {
        const std::string text = text_of(body.error, body.error_len);
        fail(function, "The agent failed the %s request for %s: %s", what, pad->alias.c_str(),
             text.empty() ? "no reason given" : text.c_str());
        return INKORA_CODE_ERROR;
    }
    return INKORA_CODE_SUCCESS;
}

inkora_error_code channel_open_device(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    return result_request(device, new_message(INKORA_MESSAGE_OPEN_REQUEST), INKORA_MESSAGE_OPEN_RESPONSE, "open",
                          __func__);
}

inkora_error_code channel_batch_finish(inkora_device* device);
uint8_t channel_batch_active(inkora_device* device);

inkora_error_code channel_close_device(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    ChannelPad* pad = nullptr;
    std::shared_ptr<Connection> c = connection_of(device, &pad, __func__);
    if (c == nullptr)
        return INKORA_CODE_ERROR;
    // A batch left open (a firmware download never ended) is finished first:
    // its failure, if any, is this close's.
    std::string batch_failure;
    if (channel_batch_active(device) == 1 && channel_batch_finish(device) != INKORA_CODE_SUCCESS) {
        batch_failure = last_error;
        INKORA_LOG_WARNING("Closing %s with a batch of requests open: %s", pad->alias.c_str(), batch_failure.c_str());
    }
    bool ended = false;
    {
        const std::lock_guard lock(c->mutex);
        // A read cycle waiting on the pad returns now; its requests stay
        // parked at the agent, which keeps them across the close. Answers
        // already here and not yet taken belong to the session that ends.
        AliasState& state = c->aliases[pad->alias];
        state.session_open = false;
        std::erase_if(state.parked_reads, [](const std::shared_ptr<Waiter>& w) { return w->answered; });
        ended = c->ended || c->stopping;
    }
    c->changed.notify_all();
    inkora_error_code result = INKORA_CODE_SUCCESS; // the agent has gone, and its session with it
    if (!ended)
        result = result_request(device, new_message(INKORA_MESSAGE_CLOSE_REQUEST), INKORA_MESSAGE_CLOSE_RESPONSE,
                                "close", __func__);
    if (!batch_failure.empty()) {
        CHANNEL_FAIL("%s", batch_failure.c_str());
        return INKORA_CODE_ERROR;
    }
    return result;
}

// Closes the pad after a failed read, keeping the read's failure text as the
// last error, as a local driver does after a read error.
inkora_error_code close_after_read_failure(inkora_device* device) {
    const std::string saved(last_error);
    if (inkora_device_is_open(device) == 1)
        inkora_close_device(device);
    std::snprintf(last_error, sizeof last_error, "%s", saved.c_str());
    inkora_report_error_internal("%s", saved.c_str());
    return INKORA_CODE_ERROR;
}

inkora_error_code channel_device_read(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    if (inkora_device_is_open(device) == 0) {
        CHANNEL_FAIL("Device is not open.");
        return INKORA_CODE_ERROR;
    }
    ChannelPad* pad = nullptr;
    std::shared_ptr<Connection> c = connection_of(device, &pad, __func__);
    if (c == nullptr)
        return close_after_read_failure(device);
    std::unique_lock lock(c->mutex);
    AliasState& state = c->aliases[pad->alias];
    // Keep INKORA_CHANNEL_READS_OUTSTANDING requests parked, so that over a
    // long link input flows while earlier answers are on their way: park the
    // missing ones, numbered and queued in the order they are sent.
    std::vector<std::shared_ptr<Waiter>> to_send;
    if (!c->ended && !c->stopping && !state.gone) {
        while (state.parked_reads.size() < INKORA_CHANNEL_READS_OUTSTANDING) {
            auto waiter = std::make_shared<Waiter>();
            waiter->reply_type = INKORA_MESSAGE_READ_BULK_RESPONSE;
            waiter->alias = pad->alias;
            waiter->seq = c->next_seq++;
            if (c->next_seq < INKORA_SERIAL_FIRST_SEQ_NUM)
                c->next_seq = INKORA_SERIAL_FIRST_SEQ_NUM;
            c->waiters[waiter->seq] = waiter;
            state.parked_reads.push_back(waiter);
            to_send.push_back(waiter);
        }
    }
    if (!to_send.empty()) {
        lock.unlock();
        size_t sent = 0;
        for (; sent < to_send.size(); ++sent) {
            Message request = new_message(INKORA_MESSAGE_READ_BULK_REQUEST);
            if (!request || !set_path(*request, pad->alias)) {
                CHANNEL_FAIL("Out of memory building the read request for %s.", pad->alias.c_str());
                break;
            }
            request->common.seq_num = to_send[sent]->seq;
            request->read_bulk_req.maximum_reports = read_bulk_maximum;
            if (!send_message(*c, *request, Clock::now() + std::chrono::milliseconds(c->request_timeout_ms),
                              request_label("read", pad->alias), __func__))
                break;
        }
        lock.lock();
        if (sent < to_send.size()) {
            // Those not sent are forgotten; those sent stay parked and are
            // answered at the end of the session.
            for (size_t i = sent; i < to_send.size(); ++i) {
                c->waiters.erase(to_send[i]->seq);
                std::erase(state.parked_reads, to_send[i]);
            }
            lock.unlock();
            return close_after_read_failure(device);
        }
    }
    // Answers are taken oldest first: the reports of a later request never
    // overtake those of an earlier one.
    const std::shared_ptr<Waiter> oldest = state.parked_reads.empty() ? nullptr : state.parked_reads.front();
    const auto deadline = Clock::now() + std::chrono::milliseconds(INKORA_CHANNEL_READ_CYCLE_MS);
    c->changed.wait_until(lock, deadline, [&] {
        return (oldest != nullptr && oldest->answered) || c->ended || c->stopping || state.gone ||
               !state.session_open;
    });
    std::vector<Message> replies;
    while (!state.parked_reads.empty() && state.parked_reads.front()->answered) {
        replies.push_back(std::move(state.parked_reads.front()->reply));
        state.parked_reads.pop_front();
    }
    const bool ended = c->ended || c->stopping;
    const bool gone = state.gone;
    lock.unlock();

    const inkora_deliver_input_report_func deliver =
        device->driver->input_report != nullptr ? device->driver->input_report : inkora_get_driver_input_report;
    for (const Message& reply : replies) {
        if (!reply)
            continue;
        const auto& body = reply->read_bulk_resp;
        if (type_of(*reply) != INKORA_MESSAGE_READ_BULK_RESPONSE) {
            CHANNEL_FAIL("The agent answered the read request for %s with a message of type %u.",
                         pad->alias.c_str(), type_of(*reply));
            return close_after_read_failure(device);
        }
        if (body.success == 0) {
            const std::string text = text_of(body.error_msg, body.error_len);
            CHANNEL_FAIL("Reading %s failed at the agent: %s", pad->alias.c_str(),
                         text.empty() ? "no reason given" : text.c_str());
            return close_after_read_failure(device);
        }
        for (uint32_t i = 0; i < body.report_count && body.reports != nullptr; ++i) {
            const inkora_message_read_bulk_report& report = body.reports[i];
            if (report.report == nullptr || report.report_len == 0)
                continue;
            if (inkora_device_is_open(device) == 0)
                break; // a callback closed the pad
            deliver(device, report.report, report.report_len);
        }
        if (inkora_device_is_open(device) == 0)
            break;
    }
    if (replies.empty()) {
        if (ended) {
            CHANNEL_FAIL("The channel to the agent has ended; pad %s is closed.", pad->alias.c_str());
            return close_after_read_failure(device);
        }
        if (gone) {
            CHANNEL_FAIL("Pad %s was unplugged from the agent's computer.", pad->alias.c_str());
            return close_after_read_failure(device);
        }
    }
    if (__atomic_load_n(&device->parameters.interrupted, __ATOMIC_ACQUIRE) == 1 && inkora_device_is_open(device) == 1)
        inkora_close_device(device);
    return INKORA_CODE_SUCCESS;
}

// A set-feature or set-output request (the two bodies have the same layout)
// carrying a copy of the report, identifier byte first, for the device's
// pad. False, with the failure recorded, when there is no report, when it
// does not fit one message with the pad's alias, or when there is no memory
// for the copy. A request left null (no memory for the message itself) is
// for the sender to report, as for any other request.
bool build_report_request(inkora_device* device, inkora_serial_message_types type, const uint8_t* bytes,
                          uint32_t length, Message& request, const char* function) {
    if (bytes == nullptr || length == 0) {
        fail(function, "No report to send.");
        return false;
    }
    const ChannelPad* pad = pad_of(device);
    const uint64_t encoded = report_request_overhead + uint64_t{pad != nullptr ? pad->alias.size() : 0u} + length;
    if (encoded > INKORA_SERIAL_SEND_BUFFER_LEN) {
        fail(function, "Report %u of %u bytes does not fit one message on the channel (at most %u bytes in all).",
             bytes[0], length, INKORA_SERIAL_SEND_BUFFER_LEN);
        return false;
    }
    request = new_message(type);
    if (!request)
        return true;
    request->set_feature_request.report = static_cast<uint8_t*>(std::malloc(length));
    if (request->set_feature_request.report == nullptr) {
        fail(function, "Out of memory building a report request.");
        return false;
    }
    std::memcpy(request->set_feature_request.report, bytes, length);
    request->set_feature_request.report_len = length;
    return true;
}

// A set-feature or set-output request and its result.
inkora_error_code report_request(inkora_device* device, uint8_t* bytes, uint32_t length,
                                 inkora_serial_message_types type, inkora_serial_message_types reply_type,
                                 const char* what, const char* function) {
    Message request;
    if (!build_report_request(device, type, bytes, length, request, function))
        return INKORA_CODE_ERROR;
    return result_request(device, std::move(request), reply_type, what, function);
}

inkora_error_code channel_set_feature_report(inkora_device* device, uint8_t* bytes, uint32_t length) {
    INKORA_FUNCTION_SCOPE();
    return report_request(device, bytes, length, INKORA_MESSAGE_SET_FEATURE_REQUEST,
                          INKORA_MESSAGE_SET_FEATURE_RESPONSE, "set-feature", __func__);
}

inkora_error_code channel_set_output_report(inkora_device* device, uint8_t* bytes, uint32_t length) {
    INKORA_FUNCTION_SCOPE();
    return report_request(device, bytes, length, INKORA_MESSAGE_SET_OUTPUT_REQUEST, INKORA_MESSAGE_SET_OUTPUT_RESPONSE,
                          "set-output", __func__);
}

inkora_error_code channel_get_feature_report(inkora_device* device, uint8_t* bytes, uint32_t length) {
    INKORA_FUNCTION_SCOPE();
    if (bytes == nullptr || length == 0) {
        CHANNEL_FAIL("No buffer for the report.");
        return INKORA_CODE_ERROR;
    }
    ChannelPad* pad = nullptr;
    std::shared_ptr<Connection> c = connection_of(device, &pad, __func__);
    if (c == nullptr)
        return INKORA_CODE_ERROR;
    Message request = new_message(INKORA_MESSAGE_GET_FEATURE_REQUEST);
    if (request) {
        if (!set_path(*request, pad->alias)) {
            CHANNEL_FAIL("Out of memory building a get-feature request.");
            return INKORA_CODE_ERROR;
        }
        request->get_feature_request.report_id = bytes[0];
        request->get_feature_request.report_len = length;
    }
    Message reply =
        exchange(*c, std::move(request), INKORA_MESSAGE_GET_FEATURE_RESPONSE, "get-feature", pad->alias, __func__);
    if (!reply)
        return INKORA_CODE_ERROR;
    const auto& body = reply->get_feature_response;
    if (body.success == 0) {
        const std::string text = text_of(body.report, body.report_len);
        CHANNEL_FAIL("The agent failed the get-feature request for report %u of %s: %s", bytes[0],
                     pad->alias.c_str(), text.empty() ? "no reason given" : text.c_str());
        return INKORA_CODE_ERROR;
    }
    if (body.report == nullptr || body.report_len != length) {
        CHANNEL_FAIL("The agent answered report %u of %s with %u bytes; %u were asked for.", bytes[0],
                     pad->alias.c_str(), body.report != nullptr ? body.report_len : 0u, length);
        return INKORA_CODE_ERROR;
    }
    std::memcpy(bytes, body.report, length);
    return INKORA_CODE_SUCCESS;
}

// ------------------------------------------------------------------------
// Batches: pipelined report requests
// ------------------------------------------------------------------------

// Takes the answers that have come, oldest first: a get's report goes into
// its buffer; the first failure is kept as the batch's. Under c.mutex.
void reap(Batch& batch, const std::string& alias) {
    while (!batch.in_flight.empty() && batch.in_flight.front().waiter->answered) {
        Posted posted = std::move(batch.in_flight.front());
        batch.in_flight.pop_front();
        batch.bytes -= posted.encoded;
        const Message reply = std::move(posted.waiter->reply);
        const char* what = posted.get ? "get-feature" : "set-feature";
        const auto expected = posted.get ? INKORA_MESSAGE_GET_FEATURE_RESPONSE : INKORA_MESSAGE_SET_FEATURE_RESPONSE;
        std::string failure;
        if (!reply || type_of(*reply) != static_cast<uint32_t>(expected)) {
            failure = "the agent answered with a message of type " + std::to_string(reply ? type_of(*reply) : 0u);
        } else if (posted.get) {
            const auto& body = reply->get_feature_response;
            if (body.success == 0) {
                const std::string text = text_of(body.report, body.report_len);
                failure = "the agent failed it: " + (text.empty() ? std::string("no reason given") : text);
            } else if (body.report == nullptr || body.report_len != posted.length) {
                failure = "the agent answered with " + std::to_string(body.report != nullptr ? body.report_len : 0u) +
                          " bytes; " + std::to_string(posted.length) + " were asked for";
            } else {
                std::memcpy(posted.answer, body.report, posted.length);
            }
        } else {
            const auto& body = reply->set_feature_response;
            if (body.success == 0) {
                const std::string text = text_of(body.error, body.error_len);
                failure = "the agent failed it: " + (text.empty() ? std::string("no reason given") : text);
            }
        }
        if (failure.empty())
            continue;
        if (posted.get && posted.optional) {
            std::memset(posted.answer, 0, posted.length);
            continue;
        }
        if (batch.failure.empty()) {
            char head[160];
            std::snprintf(head, sizeof head, "The %s request for report %u of %s (request %llu of its batch) failed: ",
                          what, posted.report_id, alias.c_str(), static_cast<unsigned long long>(posted.number));
            batch.failure = head + failure;
        }
    }
}

// Forgets the requests still in flight: their answers, should they come,
// match no waiter and touch no buffer. Under c.mutex.
void abandon(Connection& c, Batch& batch) {
    for (const Posted& posted : batch.in_flight)
        c.waiters.erase(posted.waiter->seq);
    batch.in_flight.clear();
    batch.bytes = 0;
}

// The pad's state for a batch operation, or null with the failure set.
std::shared_ptr<Connection> batch_connection(inkora_device* device, ChannelPad** pad, const char* function) {
    std::shared_ptr<Connection> c = connection_of(device, pad, function);
    return c;
}

inkora_error_code channel_batch_begin(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    ChannelPad* pad = nullptr;
    std::shared_ptr<Connection> c = batch_connection(device, &pad, __func__);
    if (c == nullptr)
        return INKORA_CODE_ERROR;
    const std::lock_guard lock(c->mutex);
    Batch& batch = c->aliases[pad->alias].batch;
    if (batch.active) {
        CHANNEL_FAIL("A batch of requests for %s is open already.", pad->alias.c_str());
        return INKORA_CODE_ERROR;
    }
    batch.active = true;
    batch.posted = 0;
    batch.failure.clear();
    return INKORA_CODE_SUCCESS;
}

// Sends one request of the pad's batch once the window has room for it.
inkora_error_code post(inkora_device* device, Message request, Posted posted, const char* function) {
    ChannelPad* pad = nullptr;
    std::shared_ptr<Connection> c = batch_connection(device, &pad, function);
    if (c == nullptr)
        return INKORA_CODE_ERROR;
    if (!request || !set_path(*request, pad->alias)) {
        fail(function, "Out of memory building a request for %s.", pad->alias.c_str());
        return INKORA_CODE_ERROR;
    }
    posted.encoded += static_cast<uint32_t>(pad->alias.size());
    if (posted.encoded > INKORA_SERIAL_SEND_BUFFER_LEN) {
        fail(function, "Report %u of %u bytes does not fit one message on the channel (at most %u bytes in all).",
             posted.report_id, posted.length, INKORA_SERIAL_SEND_BUFFER_LEN);
        return INKORA_CODE_ERROR;
    }
    std::unique_lock lock(c->mutex);
    Batch& batch = c->aliases[pad->alias].batch;
    if (!batch.active) {
        fail(function, "No batch of requests is open for %s.", pad->alias.c_str());
        return INKORA_CODE_ERROR;
    }
    // Room in the window: bounded by the request time-out, so a peer that
    // answers nothing ends the call then.
    const auto deadline = Clock::now() + std::chrono::milliseconds(c->request_timeout_ms);
    for (;;) {
        reap(batch, pad->alias);
        if (!batch.failure.empty()) {
            fail(function, "%s", batch.failure.c_str());
            return INKORA_CODE_ERROR;
        }
        if (c->ended || c->stopping) {
            fail(function, "The channel to the agent has ended%s: a request for %s was not sent.",
                 end_reason_of(*c).c_str(), pad->alias.c_str());
            return INKORA_CODE_ERROR;
        }
        if (batch.in_flight.size() < INKORA_CHANNEL_PIPELINE_REQUESTS &&
            (batch.in_flight.empty() || batch.bytes + posted.encoded <= INKORA_CHANNEL_PIPELINE_BYTES))
            break;
        if (c->changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            reap(batch, pad->alias);
            if (batch.in_flight.size() < INKORA_CHANNEL_PIPELINE_REQUESTS &&
                (batch.in_flight.empty() || batch.bytes + posted.encoded <= INKORA_CHANNEL_PIPELINE_BYTES))
                break;
            batch.failure = "No answer from the agent to the " + std::to_string(batch.in_flight.size()) +
                            " requests in flight for " + pad->alias + " within " +
                            std::to_string(c->request_timeout_ms) + " ms.";
            abandon(*c, batch);
            fail(function, "%s", batch.failure.c_str());
            return INKORA_CODE_ERROR;
        }
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->reply_type = posted.get ? INKORA_MESSAGE_GET_FEATURE_RESPONSE : INKORA_MESSAGE_SET_FEATURE_RESPONSE;
    waiter->alias = pad->alias;
    waiter->seq = c->next_seq++;
    if (c->next_seq < INKORA_SERIAL_FIRST_SEQ_NUM)
        c->next_seq = INKORA_SERIAL_FIRST_SEQ_NUM;
    c->waiters[waiter->seq] = waiter;
    posted.waiter = waiter;
    posted.number = ++batch.posted;
    batch.bytes += posted.encoded;
    batch.in_flight.push_back(std::move(posted));
    lock.unlock();
    request->common.seq_num = waiter->seq;
    const bool sent = send_message(*c, *request, deadline, request_label("batched report", pad->alias), function);
    if (sent)
        return INKORA_CODE_SUCCESS;
    lock.lock();
    // Only this thread adds to the batch, so the request is the newest.
    c->waiters.erase(waiter->seq);
    if (!batch.in_flight.empty() && batch.in_flight.back().waiter == waiter) {
        batch.bytes -= batch.in_flight.back().encoded;
        batch.in_flight.pop_back();
    }
    if (batch.failure.empty())
        batch.failure = last_error;
    return INKORA_CODE_ERROR;
}

inkora_error_code channel_post_set_feature(inkora_device* device, const uint8_t* bytes, uint32_t length) {
    INKORA_FUNCTION_SCOPE();
    Message request;
    if (!build_report_request(device, INKORA_MESSAGE_SET_FEATURE_REQUEST, bytes, length, request, __func__))
        return INKORA_CODE_ERROR;
    Posted posted;
    posted.length = length;
    posted.encoded = report_request_overhead + length;
    posted.report_id = bytes[0];
    return post(device, std::move(request), std::move(posted), __func__);
}

inkora_error_code channel_post_get_feature(inkora_device* device, uint8_t* bytes, uint32_t length, uint8_t optional) {
    INKORA_FUNCTION_SCOPE();
    if (bytes == nullptr || length == 0) {
        CHANNEL_FAIL("No buffer for the report.");
        return INKORA_CODE_ERROR;
    }
    Message request = new_message(INKORA_MESSAGE_GET_FEATURE_REQUEST);
    if (request) {
        request->get_feature_request.report_id = bytes[0];
        request->get_feature_request.report_len = length;
    }
    Posted posted;
    posted.answer = bytes;
    posted.length = length;
    posted.encoded = report_request_overhead + 4u;
    posted.report_id = bytes[0];
    posted.get = true;
    posted.optional = optional != 0;
    return post(device, std::move(request), std::move(posted), __func__);
}

inkora_error_code channel_batch_finish(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    ChannelPad* pad = nullptr;
    std::shared_ptr<Connection> c = batch_connection(device, &pad, __func__);
    if (c == nullptr)
        return INKORA_CODE_ERROR;
    std::unique_lock lock(c->mutex);
    Batch& batch = c->aliases[pad->alias].batch;
    if (!batch.active) {
        CHANNEL_FAIL("No batch of requests is open for %s.", pad->alias.c_str());
        return INKORA_CODE_ERROR;
    }
    // Every answer within the request time-out of the one before it.
    auto deadline = Clock::now() + std::chrono::milliseconds(c->request_timeout_ms);
    for (;;) {
        const size_t before = batch.in_flight.size();
        reap(batch, pad->alias);
        if (batch.in_flight.empty())
            break;
        if (batch.in_flight.size() != before)
            deadline = Clock::now() + std::chrono::milliseconds(c->request_timeout_ms);
        if (c->ended || c->stopping) {
            if (batch.failure.empty())
                batch.failure = "The channel to the agent ended with " + std::to_string(batch.in_flight.size()) +
                                " requests for " + pad->alias + " unanswered" + end_reason_of(*c) + ".";
            abandon(*c, batch);
            break;
        }
        if (c->changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            reap(batch, pad->alias);
            if (batch.in_flight.empty())
                break;
            if (batch.failure.empty())
                batch.failure = "No answer from the agent to the " + std::to_string(batch.in_flight.size()) +
                                " requests in flight for " + pad->alias + " within " +
                                std::to_string(c->request_timeout_ms) + " ms.";
            abandon(*c, batch);
            break;
        }
    }
    batch.active = false;
    const std::string failure = std::move(batch.failure);
    batch.failure.clear();
    lock.unlock();
    if (failure.empty())
        return INKORA_CODE_SUCCESS;
    CHANNEL_FAIL("%s", failure.c_str());
    return INKORA_CODE_ERROR;
}

uint8_t channel_batch_active(inkora_device* device) {
    ChannelPad* pad = pad_of(device);
    if (pad == nullptr)
        return 0;
    std::shared_ptr<Connection> c = pad->connection.lock();
    if (c == nullptr)
        return 0;
    const std::lock_guard lock(c->mutex);
    const auto found = c->aliases.find(pad->alias);
    return found != c->aliases.end() && found->second.batch.active ? 1 : 0;
}

uint32_t channel_batch_take(inkora_device* device, uint32_t timeout_ms) {
    ChannelPad* pad = pad_of(device);
    if (pad == nullptr)
        return 0;
    std::shared_ptr<Connection> c = pad->connection.lock();
    if (c == nullptr)
        return 0;
    std::unique_lock lock(c->mutex);
    Batch& batch = c->aliases[pad->alias].batch;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const size_t before = batch.in_flight.size();
    for (;;) {
        reap(batch, pad->alias);
        if (batch.in_flight.size() != before || batch.in_flight.empty() || c->ended || c->stopping)
            break;
        if (c->changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            reap(batch, pad->alias);
            break;
        }
    }
    return static_cast<uint32_t>(batch.posted - batch.in_flight.size());
}

const inkora_pipeline_ops channel_pipeline = {
    .begin = channel_batch_begin,
    .post_set_feature = channel_post_set_feature,
    .post_get_feature = channel_post_get_feature,
    .finish = channel_batch_finish,
    .active = channel_batch_active,
    .take = channel_batch_take,
};

void register_pipeline() { inkora_set_driver_pipeline(&inkora_channel_driver, &channel_pipeline); }

const char* channel_name(void) { return "CHANNEL"; }
uint8_t channel_thread_running(void) { return inkora_channel_is_connected(); }
void channel_thread_wait(void) {}
void channel_shutdown(void) { inkora_channel_disconnect(); }

} // namespace

extern "C" {

inkora_device_driver inkora_channel_driver = {
    .driver_init = channel_init,
    .driver_destroy = channel_destroy,
    .open_device = channel_open_device,
    .close_device = channel_close_device,
    .list_devices = channel_list_devices,
    .device_read = channel_device_read,
    .set_output_report = channel_set_output_report,
    .set_feature_report = channel_set_feature_report,
    .get_feature_report = channel_get_feature_report,
    .get_name = channel_name,
    .thread_running = channel_thread_running,
    .wait_thread = channel_thread_wait,
    .initialized = 0,
    .shutdown = channel_shutdown,
    .get_hotplug_callbacks = nullptr,
    .free_device = channel_free_device,
    .report_error = nullptr,
    .debug = nullptr,
    .input_report = nullptr,
};

inkora_error_code inkora_channel_connect(const inkora_channel_stream* stream, uint32_t request_timeout_ms) {
    INKORA_FUNCTION_SCOPE();
    if (stream == nullptr || stream->read == nullptr || stream->write == nullptr) {
        CHANNEL_FAIL("The channel stream has no read or no write function.");
        return INKORA_CODE_ERROR;
    }
    return connect_stream(*stream, nullptr, request_timeout_ms, nullptr);
}

inkora_error_code inkora_channel_connect_bounded(const inkora_channel_stream* stream,
                                                 inkora_channel_write_some_func write_some,
                                                 uint32_t request_timeout_ms) {
    INKORA_FUNCTION_SCOPE();
    if (stream == nullptr || stream->read == nullptr || write_some == nullptr) {
        CHANNEL_FAIL("The channel stream has no read or no bounded write function.");
        return INKORA_CODE_ERROR;
    }
    return connect_stream(*stream, write_some, request_timeout_ms, nullptr);
}

inkora_error_code inkora_channel_connect_fds(int read_fd, int write_fd, uint32_t request_timeout_ms) {
    INKORA_FUNCTION_SCOPE();
    if (read_fd < 0 || write_fd < 0) {
        CHANNEL_FAIL("Invalid descriptors for the channel: %d and %d.", read_fd, write_fd);
        return INKORA_CODE_ERROR;
    }
    auto fds = std::make_shared<FdStream>();
    fds->read_fd = read_fd;
    fds->write_fd = write_fd;
    inkora_channel_stream stream{};
    stream.context = fds.get();
    stream.read = fd_read;
    stream.write = nullptr; // the bounded write below is used
    return connect_stream(stream, fd_write_some, request_timeout_ms, std::move(fds));
}

void inkora_channel_disconnect(void) {
    INKORA_FUNCTION_SCOPE();
    std::shared_ptr<Connection> c;
    {
        const std::lock_guard lock(connection_mutex);
        c = std::move(current);
        current.reset();
    }
    if (c == nullptr)
        return;
    {
        const std::lock_guard lock(c->mutex);
        c->stopping = true;
    }
    c->stop_writes.store(true); // a write in progress gives up within one slice
    c->changed.notify_all();
    {
        const std::lock_guard lock(c->jobs_mutex);
        c->jobs_stopping = true;
    }
    c->jobs_changed.notify_all();
    if (c->worker.joinable())
        c->worker.join();
    inkora_serial_dispatch* dispatch = nullptr;
    {
        // A bounded write ends within one slice; a stream's blocking write
        // is waited for.
        std::unique_lock lock(c->mutex);
        c->changed.wait(lock, [&] { return !c->writing; });
        dispatch = c->dispatch;
        c->dispatch = nullptr;
    }
    // Joins the input thread (its read returns within one poll slice once
    // stopping is set) and the decoding thread.
    inkora_message_destroy_dispatch(dispatch);
    hooked.store(nullptr);
    // Nothing reads or writes the stream any more: an owned one closes here.
    c->owned.reset();
    INKORA_LOG_INFO("Channel driver disconnected.");
}

uint8_t inkora_channel_is_connected(void) {
    std::shared_ptr<Connection> c = connection();
    if (c == nullptr)
        return 0;
    const std::lock_guard lock(c->mutex);
    return c->ended || c->stopping ? 0 : 1;
}

const char* inkora_channel_last_error(void) { return last_error; }

} // extern "C"

inkora_error_code inkora::channel::connect_owned(const inkora_channel_stream& stream,
                                                inkora_channel_write_some_func write_some,
                                                uint32_t request_timeout_ms, std::shared_ptr<void> owner) {
    return connect_stream(stream, write_some, request_timeout_ms, std::move(owner));
}

void inkora::channel::record_failure(const char* function, const std::string& text) {
    fail(function, "%s", text.c_str());
}

bool inkora::channel::backlog(Backlog* out) {
    std::shared_ptr<Connection> c = connection();
    if (c == nullptr || out == nullptr)
        return false;
    *out = Backlog{};
    out->pings_received = c->pings_received.load();
    out->notices_received = c->notices_received.load();
    {
        const std::lock_guard lock(c->jobs_mutex);
        out->pongs = c->pong_pending ? 1 : 0;
        out->relists = c->relist_pending ? 1 : 0;
        out->notices = c->notices.size();
        for (const Notice& notice : c->notices)
            out->notice_bytes += notice.path.size();
        out->pings_collapsed = c->pings_collapsed;
        out->notices_collapsed = c->notices_collapsed;
    }
    const std::lock_guard lock(c->mutex);
    out->aliases = c->aliases.size();
    out->waiters = c->waiters.size();
    return true;
}
