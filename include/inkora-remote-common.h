/*
 * The agent core of penlark-remote-standalone: process-wide state, the router
 * of incoming wire messages, enumeration and sessions, input streaming,
 * report pass-through, keep-alive and hot-plug notices.
 *
 * Threads: remote_init starts the dispatch's decoding thread (which runs the
 * router and every handler, one message at a time), the pump thread, the
 * ping thread and the hot-plug notice worker; every open session has a
 * reading thread; the device library's hot-plug thread calls
 * inkora_remote_hotplug_callback, which only queues. The handlers are
 * public so that the agent's own tests can call them; in the program only the
 * router calls them, on the decoding thread.
 *
 * Locks, in the order they may nest (a lock is only ever taken while holding
 * locks listed before it):
 *   enumDevicesMutex -> openDevicesMutex -> readMessagesMutex
 *   -> readHandleMessagesMutex -> deviceAliasesMutex.
 * None of them is held while sending a message or joining a reading thread,
 * so a stalled channel never holds up the reading of a pad; the writer's own
 * lock (in the program) is taken last.
 * Two more leaves, never held with any other lock: the keep-alive's record
 * of the input loop's silence, and the hot-plug notice queue (the monitor
 * thread only appends to it; the notice worker ends sessions and sends with
 * no lock held).
 *
 * This header is C-compatible.
 */
#ifndef INKORA_REMOTE_COMMON_H
#define INKORA_REMOTE_COMMON_H

#include <stdint.h>

#include "inkora-event.h"
#include "inkora-list.h"
#include "inkora-nibline-serial.h"
#include "inkora-nibline.h"
#include "inkora-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest gap between incoming messages, in ms, while a pad is open. */
#define INKORA_REMOTE_KEEPALIVE_TIMEOUT_MS 10000u
/* Pause of the ping thread between pings, in microseconds. */
#define INKORA_REMOTE_PING_INTERVAL_US 2500000u
/* Sequence number of every ping the agent sends. */
#define INKORA_REMOTE_PING_SEQ_NUM 1u
/* Size of an alias buffer, terminator included. */
#define INKORA_REMOTE_ALIAS_LEN 10u
/* Buffers for error texts the agent formats itself. */
#define INKORA_REMOTE_ERROR_TEXT_LEN 2048u
/* Most hot-plug notices waiting to be sent (a last resort: see the queue rule). */
#define INKORA_REMOTE_HOTPLUG_QUEUE_MAX 1024u
/* Text buffer a reply is rendered into for the log. */
#define INKORA_REMOTE_PRINT_BUFFER_LEN 8192u
/*
 * Limits per open pad. A read request beyond INKORA_REMOTE_MAX_PARKED_READS
 * waiting ones is answered at once with success 0. The input queue keeps at
 * most INKORA_REMOTE_MAX_QUEUED_REPORTS records holding at most
 * INKORA_REMOTE_MAX_QUEUED_BYTES report bytes; beyond that the newest reports
 * are dropped and counted, and a failure record with the count takes their
 * place in the queue as soon as there is room again.
 */
#define INKORA_REMOTE_MAX_PARKED_READS 256u
#define INKORA_REMOTE_MAX_QUEUED_REPORTS 32768u
#define INKORA_REMOTE_MAX_QUEUED_BYTES (4u * 1024u * 1024u)

/* One entry of the alias table; both texts owned; entries live until remote_destroy. */
typedef struct inkora_device_alias {
    char* path;  /* the device path as the device library reports it */
    char* alias; /* INKORA_REMOTE_ALIAS_LEN zero-filled bytes: the decimal number */
} inkora_device_alias;

/* What a session's inkora_device.user_defined points to (the agent core
 * keeps the session's input queue and parked read requests behind it). */
typedef struct remote_device_params {
    inkora_thread read_thread; /* the session's reading thread */
} remote_device_params;

/* One queued input report (success 1) or read failure (success 0). */
typedef struct inkora_serial_input_report {
    char* path;         /* owned: the device path of the session; NULL in a
                           session's own queue, where every record is the
                           session's */
    uint8_t success;
    uint32_t report_len;
    uint8_t* report;    /* owned: the raw report, id first (reports only) */
    char* error_msg;    /* owned: the library's text (failures only) */
} inkora_serial_input_report;

/* One parked read request. */
typedef struct inkora_read_handle {
    uint32_t seq_num;     /* the request's; the response carries it */
    char* path;           /* owned: the device path the request resolved to */
    uint8_t is_bulk;      /* 1 for a bulk read */
    uint32_t max_reports; /* most reports of a bulk answer; 0 for a single read */
} inkora_read_handle;

/* Lifecycle: main calls remote_init once, after inkora_init. */
INKORA_API void remote_init(void);
/* Stops the agent core's threads, ends every session and frees the state. */
INKORA_API void remote_destroy(void);
/* The agent's dispatch; NULL before remote_init and after remote_destroy. */
INKORA_API inkora_serial_dispatch* get_dispatch(void);

/* Router: installed as the dispatch's unhandled_func; owns and frees message. */
INKORA_API void inkora_handle_message(inkora_messages* message);
/*
 * For the program's input loop, with a chunk it has just received and not yet
 * fed to dispatch: while the dispatch is at rest (every message before the
 * chunk handled), the complete read and bulk read requests at the start of
 * the chunk are handled on the calling thread, without a hand-over to the
 * decoding thread and without ever waiting for the channel (they are parked,
 * or answered from waiting input through the writer that never waits; see
 * inkora_remote_set_try_write, without which nothing is handled here).
 * Handling stops at the first message that is not such a request, is not
 * complete in the chunk, or would be answered otherwise (a pad not open,
 * too many requests waiting, a keep-alive time-out due). Returns how many
 * leading bytes were handled; the caller feeds the rest to the dispatch, so
 * every message is handled once, in the order received. The caller must be
 * the dispatch's only feeder.
 */
INKORA_API uint32_t inkora_remote_route_reads(inkora_serial_dispatch* dispatch, const uint8_t* bytes,
                                              uint32_t length);
INKORA_API void inkora_handle_ping(inkora_messages* message);
INKORA_API void inkora_handle_pong(inkora_messages* message);

/* Aliases and sessions (decoding thread; the alias table is locked inside). */
INKORA_API const char* inkora_get_device_alias(const char* path);
INKORA_API const char* inkora_get_device_path(const char* name);
/* Returns the session of name, or NULL. The record may be ended by a detach on
 * the hot-plug thread as soon as this returns: hold on to it only on the
 * decoding thread, and only for membership tests. */
INKORA_API inkora_device* inkora_lookup_open_device(const char* name);
INKORA_API void inkora_handle_deviceenum_message(inkora_messages* message);
INKORA_API void inkora_handle_open_message(inkora_messages* message);
INKORA_API void inkora_handle_close_message(inkora_messages* message);

/* Input streaming. */
INKORA_API void inkora_handle_read_message(inkora_messages* message);
INKORA_API void inkora_handle_read_bulk_message(inkora_messages* message);
INKORA_API void inkora_remote_input_callback(inkora_device* device, inkora_input_report* report, uint8_t report_id,
                                             const uint8_t* raw, uint32_t raw_length);
/* Queues report (its path names the session) in the queue of the oldest
 * session of that path that has not ended, within the queue's limits;
 * ownership passes to the queue. With no such session it is freed. */
INKORA_API void inkora_add_message_to_queue(inkora_serial_input_report* report);
INKORA_API void* inkora_open_device_read_thread(void* device);
INKORA_API void* inkora_pump_messages_thread(void* unused);
/*
 * A writer that never waits, for the hot path of input: it writes the whole
 * message and returns 1, returns 0 having written nothing when the output
 * cannot take the message at once (another writer holds it, or it has no
 * room), or -1 when writing failed. With one installed, a pad's reading
 * thread sends the answers of its own pad's waiting read requests itself
 * when no other thread is sending answers of that pad; what it cannot write
 * at once goes to the pump, in order. Without one (the default, or NULL) the
 * pump sends every answer that waited. Install it before the first open.
 */
typedef int (*inkora_remote_try_write_func)(const uint8_t* buffer, uint32_t len);
INKORA_API void inkora_remote_set_try_write(inkora_remote_try_write_func try_write);
/*
 * Asks for the calling thread to be scheduled ahead of ordinary work: with
 * allow_realtime, the lowest real-time (SCHED_FIFO) priority where the system
 * allows it; else, or where that is refused, a nice value of -10 (or as near
 * as the nice limit allows); else nothing. Returns 2 for real-time, 1 for a
 * lowered nice value, 0 when it stays as it was. Pads' reading threads call
 * it as they start: by default without real-time (each wake-up of a real-time
 * thread costs the machine far more); the environment variable
 * INKORA_REMOTE_READ_PRIORITY set to "realtime" allows it, "normal" leaves
 * the threads alone.
 */
INKORA_API int inkora_remote_raise_read_priority(int allow_realtime);
/*
 * Takes the queued records that answer handle (records of its path, or
 * without a path) from queue, whose owner's lock the caller holds, and
 * returns a new read or bulk read response, or NULL when nothing matches.
 * A bulk answer never grows beyond the send buffer: records that do not fit
 * stay queued for the next request.
 */
INKORA_API inkora_messages* inkora_batch_input_messages(inkora_read_handle* handle, inkora_list* queue);
INKORA_API void inkora_serial_free_input_report(inkora_serial_input_report* report);

/* Report pass-through and version. */
INKORA_API void inkora_handle_set_output(inkora_messages* message);
INKORA_API void inkora_handle_set_feature(inkora_messages* message);
INKORA_API void inkora_handle_get_feature(inkora_messages* message);
INKORA_API void inkora_handle_version_info(inkora_messages* message);

/* Keep-alive and hot-plug. */
/*
 * The keep-alive counts only the remote side's own silence: the time the
 * program's input loop waited for bytes and none came. The loop calls
 * inkora_remote_input_wait_begin when a read has to wait (nothing is ready)
 * and inkora_remote_input_wait_end when bytes (or the end) arrived. Time the
 * loop does not read for reasons of its own (input ring full) and time spent
 * in handlers or on a blocked output are not silence. Monotonic clock; any
 * thread.
 */
INKORA_API void inkora_remote_input_wait_begin(void);
INKORA_API void inkora_remote_input_wait_end(void);
INKORA_API void* inkora_ping_thread(void* unused);
INKORA_API void inkora_timeout_cleanup(void);
/*
 * Called on the device library's monitor thread: queues the notice and
 * returns at once. A notice worker (started by remote_init, joined by
 * remote_destroy) ends the sessions of a detached pad and sends the notices
 * in the order of the events. Queue rule: a detach of a path whose newest
 * queued notice is its attach cancels that attach and is not sent either
 * (the remote side never saw the pad; the pad's sessions are still ended);
 * a detach followed by an attach is always sent. So each path holds at most
 * two queued notices; beyond INKORA_REMOTE_HOTPLUG_QUEUE_MAX notices in all,
 * a new one is dropped and logged.
 * Only pads are announced: an attach when the pads listed at that moment
 * include the node, a detach only for a node known as a pad (listed when the
 * agent started, or announced by an attach since); the notices of other
 * HID devices (keyboards, touchpads, security keys) are not sent.
 */
INKORA_API void inkora_remote_hotplug_callback(inkora_hotplug_type type, const char* path);

/*
 * The keep-alive decision of the router: 1 when more than
 * INKORA_REMOTE_KEEPALIVE_TIMEOUT_MS passed from last to now (unsigned 32-bit
 * arithmetic, so a gap across the tick counter's wrap counts right).
 */
INKORA_API uint8_t inkora_remote_keepalive_expired(uint32_t last, uint32_t now);

#ifdef __cplusplus
}
#endif

#endif /* INKORA_REMOTE_COMMON_H */
