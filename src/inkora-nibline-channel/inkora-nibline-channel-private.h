// Inside view of the channel driver: for its tests, what the connection holds
// in memory on behalf of the agent, so that a test can check the bounds by
// counting rather than by timing or by measuring the process; for the
// transports of the module (the RDP channel), a connection that owns its
// stream.
#ifndef INKORA_NIBLINE_CHANNEL_PRIVATE_H
#define INKORA_NIBLINE_CHANNEL_PRIVATE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "inkora-nibline-channel.h"

namespace inkora::channel {

struct Backlog {
    size_t pongs = 0;            // pongs waiting for the worker
    size_t relists = 0;          // "list again" jobs waiting for the worker
    size_t notices = 0;          // hot-plug notices kept for those jobs
    size_t notice_bytes = 0;     // bytes of the node paths kept with them
    uint64_t pings_received = 0;    // pings from the agent so far
    uint64_t pings_collapsed = 0;   // pings answered by a pong already waiting
    uint64_t notices_received = 0;  // hot-plug notices from the agent so far
    uint64_t notices_collapsed = 0; // notices folded into a waiting "list again"
    size_t aliases = 0;          // per-pad states kept
    size_t waiters = 0;          // requests waiting for a reply
};

// The current connection's backlog; false when not connected.
bool backlog(Backlog* out);

// inkora_channel_connect_bounded over a stream whose context the connection
// keeps alive through owner: released (the stream closed by its deleter) at
// the end of inkora_channel_disconnect, when no thread uses the stream any
// more, or at once when connecting fails.
inkora_error_code connect_owned(const inkora_channel_stream& stream, inkora_channel_write_some_func write_some,
                                uint32_t request_timeout_ms, std::shared_ptr<void> owner);

// Records text as the failure of function: inkora_channel_last_error, the
// library's last error and the log.
void record_failure(const char* function, const std::string& text);

} // namespace inkora::channel

#endif
