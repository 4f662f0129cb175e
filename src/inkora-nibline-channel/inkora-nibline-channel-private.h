// Inside view of the channel driver for its tests: what the connection holds
// in memory on behalf of the agent, so that a test can check the bounds by
// counting rather than by timing or by measuring the process.
#ifndef INKORA_NIBLINE_CHANNEL_PRIVATE_H
#define INKORA_NIBLINE_CHANNEL_PRIVATE_H

#include <cstddef>
#include <cstdint>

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

} // namespace inkora::channel

#endif
