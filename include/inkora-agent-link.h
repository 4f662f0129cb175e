/*
 * The agent as the channel plug-ins run it: one place that starts the agent
 * program and feeds it the channel's bytes, so that every front end (the
 * Citrix plug-in ica-pipe, the FreeRDP add-in inkrpipe) behaves the same.
 *
 * Start: the agent's path comes from ica-pipe-settings.h (INKORA_ICA_PIPE_EXEC
 * or the installed default), or from the caller when it has its own setting;
 * it is started through inkora-process.h with a queue of
 * INKORA_AGENT_QUEUE_LIMIT bytes towards its standard input, so that writing
 * to it never waits.
 *
 * Feeding, and the policy for an agent that stops reading: every chunk of
 * channel data is queued whole, in order, byte-exact. When a chunk would take
 * the queue past its limit the agent has stopped reading altogether: a
 * warning is logged, the owner's stop procedure ends the agent (killed and
 * collected, its threads joined), and from then on channel data is dropped,
 * counted, with a rate-limited warning. Part of the stream is never dropped
 * while the agent lives: a stream with a gap cannot be decoded safely, as the
 * agent would take the bytes after the gap for the rest of a cut message or
 * for a new one, and a cut message could pass for a set-feature or firmware
 * write to the pad. The remote side sees the channel go silent and gives up
 * on its keep-alive. Without an agent (none could be started, or it has
 * ended) the bytes are dropped the same way.
 *
 * Threads: all of it on the owner's thread (the client's thread that hands
 * over channel data); the agent's output reaches the read_incoming given at
 * the start on the relay's reading thread.
 */
#ifndef INKORA_AGENT_LINK_H
#define INKORA_AGENT_LINK_H

#include <stdint.h>

#include "inkora-process.h"
#include "inkora-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Channel data waiting for the agent to read it. The remote side may send a
 * burst of large requests (a firmware or image transfer, pipelined feature
 * reports) while the agent is busy; 4 MiB takes several such bursts and is
 * never reached by an agent that reads at all.
 */
#define INKORA_AGENT_QUEUE_LIMIT (4u * 1024u * 1024u)

/* The size of the path buffer the plug-ins resolve the agent's path into. */
#define INKORA_AGENT_PATH_SIZE 4096u

/* What the feeding knows between two chunks; zero-filled at each connect. */
typedef struct inkora_agent_feed {
    uint8_t abandoned;       /* the agent was ended for not reading */
    unsigned long long dropped; /* channel bytes dropped since the connect */
} inkora_agent_feed;

/*
 * Starts the agent on process (zero-filled or torn down): path_override when
 * it is not NULL, else the path resolved by inkora_get_pipe_executable, is
 * copied into path (path_size bytes, which must outlive the start), the queue
 * limit and read_incoming are set and the child is started. Returns
 * INKORA_CODE_SUCCESS when it runs; INKORA_CODE_ERROR with a warning in the
 * log when the path does not fit or the child could not be started (the
 * channel then simply carries nothing).
 */
INKORA_API inkora_error_code inkora_agent_start(inkora_process* process, char* path, uint32_t path_size,
                                                const char* path_override, inkora_read_incoming read_incoming);

/*
 * Queues one chunk of channel data for the agent, under the policy above.
 * stop(stop_context) must end the agent and whatever of the owner's own
 * waits on it; it is called at most once per connect, on this thread.
 * Returns 1 when the bytes were queued, 0 when they were dropped.
 */
INKORA_API int inkora_agent_feed_bytes(inkora_process* process, inkora_agent_feed* feed, const uint8_t* bytes,
                                       uint32_t length, void (*stop)(void* stop_context), void* stop_context);

#ifdef __cplusplus
}
#endif

#endif /* INKORA_AGENT_LINK_H */
