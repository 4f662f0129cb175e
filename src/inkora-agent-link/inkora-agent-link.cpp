// Starting the agent and feeding it channel data: see inkora-agent-link.h.
#include "inkora-agent-link.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "ica-pipe-settings.h"
#include "inkora-debug-ratelimit.hpp"
#include "inkora-debug.h"

// The limit is at least 1024 × 1024 bytes, so a full mebibyte can wait for the agent before a feed
// treats it as stalled.
static_assert(INKORA_AGENT_QUEUE_LIMIT >= 1024u * 1024u, "a burst of large requests must never be refused");

// The process record stores the caller's path buffer itself rather than a copy, so that buffer has
// to stay valid as long as the process is in use.
inkora_error_code inkora_agent_start(inkora_process* process, char* path, uint32_t path_size,
                                     const char* path_override, inkora_read_incoming read_incoming) {
    if (process == nullptr || path == nullptr || path_size == 0) {
        return INKORA_CODE_ERROR;
    }
    if (path_override != nullptr) {
        const std::string_view wanted(path_override);
        // The test uses >= to keep one byte for the terminator: with path_size 16, a 15-byte
        // override fits and a 16-byte one is refused.
        if (wanted.size() >= path_size) {
            INKORA_LOG_WARNING("The agent's path is too long (%zu bytes); no agent started", wanted.size());
            return INKORA_CODE_ERROR;
        }
        std::memcpy(path, wanted.data(), wanted.size());
        path[wanted.size()] = '\0';
    } else if (inkora_get_pipe_executable(path, path_size) != INKORA_CODE_SUCCESS) {
        INKORA_LOG_WARNING("The agent's path is too long; no agent started");
        return INKORA_CODE_ERROR;
    }
    *process = inkora_process{};
    process->path = path;
    process->read_incoming = read_incoming;
    process->outgoing_limit = INKORA_AGENT_QUEUE_LIMIT;
    if (inkora_create_process(process) != INKORA_CODE_SUCCESS) {
        INKORA_LOG_WARNING("The agent %s could not be started", path);
        return INKORA_CODE_ERROR;
    }
    return INKORA_CODE_SUCCESS;
}

// Returns 1 only when the whole chunk was queued; every other path adds length to feed->dropped
// and returns 0.
int inkora_agent_feed_bytes(inkora_process* process, inkora_agent_feed* feed, const uint8_t* bytes, uint32_t length,
                            void (*stop)(void* stop_context), void* stop_context) {
    if (process == nullptr || feed == nullptr || bytes == nullptr || length == 0) {
        return 0;
    }
    // A chunk the queue's signed length cannot carry is no chunk a client
    // hands over; it is dropped like data without an agent.
    if (length <= static_cast<uint32_t>(INT32_MAX) && process->write_outgoing != nullptr && feed->abandoned == 0) {
        const int queued = process->write_outgoing(process, bytes, static_cast<int32_t>(length));
        if (queued == static_cast<int>(length)) {
            return 1;
        }
        if (queued == INKORA_PROCESS_QUEUE_FULL) {
            INKORA_LOG_WARNING("The agent stopped reading its input: %u bytes wait for it, %u more do not fit (limit "
                               "%u); ending the agent, channel data is dropped from now on",
                               inkora_process_outgoing_queued(process), static_cast<unsigned>(length),
                               INKORA_AGENT_QUEUE_LIMIT);
            // The stop callback runs at most once per feed, because abandoned is set next and
            // closes this branch.
            if (stop != nullptr) {
                stop(stop_context);
            }
            feed->abandoned = 1;
        }
    }
    // The drop count grows across calls: two dropped 4096-byte chunks leave it at 8192.
    feed->dropped += length;
    INKORA_LOG_WARNING_LIMITED("Channel data dropped, no agent takes it: %u bytes (%llu bytes since the open)",
                               static_cast<unsigned>(length), feed->dropped);
    return 0;
}
