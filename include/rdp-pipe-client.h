/*
 * inkrpipe: the FreeRDP client add-in that carries the static virtual
 * channel "INKR_VC" between an RDP session and the agent, the same relay as
 * the Citrix plug-in ica-pipe.
 *
 * Name and loading. The add-in's name is "inkrpipe" (no ',' or ':', and not
 * the name of one of FreeRDP's own add-ins, which FreeRDP would load
 * instead): the library is "libinkrpipe-client.so", which FreeRDP 2 loads
 * from its add-in directory (/usr/lib/<triplet>/freerdp2/) for
 * `xfreerdp /vc:inkrpipe`. The static channel it opens is INKR_VC, the same
 * name as the Citrix channel. It exports exactly two entries onto one
 * implementation: VirtualChannelEntryEx, which FreeRDP prefers, and
 * VirtualChannelEntry, the plain entry of the Microsoft channel interface,
 * as other hosts (the RDP-channel bridge of Horizon's Linux client) call it.
 * Each call of an entry makes one independent instance.
 *
 * Options, after `/vc:inkrpipe,` (FreeRDP splits them at ','):
 *   exec:PATH   the agent to start, instead of INKORA_ICA_PIPE_EXEC or the
 *               installed default; PATH may hold ':' but no ','; at most
 *               4095 bytes.
 * No option is needed. Anything else (an unknown option, an empty or
 * too long PATH) makes the entry fail, and FreeRDP then refuses to connect,
 * rather than run with a setting the user did not mean. Options reach the
 * add-in only through FreeRDP's entry records; the plain entry, with a
 * Microsoft entry record, takes none.
 *
 * Session. At CHANNEL_EVENT_CONNECTED the add-in opens INKR_VC and starts the
 * agent exactly as ica-pipe does (inkora-agent-link.h). Every chunk of
 * channel data (up to 1600 bytes, with first/last flags that the add-in does
 * not need: the relay is byte-transparent, the agent's dispatch does the
 * framing) is queued for the agent's standard input, in order. The agent's
 * output is sent back with the channel's write procedure from the add-in's
 * reading thread: each read (up to 10240 bytes) goes as one write in a
 * buffer of its own, which stays alive until the client reports
 * CHANNEL_EVENT_WRITE_COMPLETE or CHANNEL_EVENT_WRITE_CANCELLED for it.
 * At CHANNEL_EVENT_DISCONNECTED (and TERMINATED) the agent is killed and
 * collected, the reading thread joined, then the channel closed: no zombie,
 * no descriptor left, no write after the close. A later CONNECTED (a
 * reconnect) starts a new agent. TERMINATED also frees the instance.
 *
 * Never blocking the client. No call from the client waits on the agent or
 * on the add-in's threads: channel data is copied into the agent's queue and
 * the call returns; the connect forks the agent and starts two threads; the
 * disconnect kills the agent and joins threads that are woken first.
 *
 * Limits and overflow rules.
 * - Towards the agent: a queue of INKORA_AGENT_QUEUE_LIMIT (4 MiB), the same
 *   policy as ica-pipe. An agent that stops reading altogether, so that the
 *   queue would overflow, is ended with a warning in the log; from then on
 *   channel data is dropped, counted, with a rate-limited warning. Part of
 *   the stream is never dropped while the agent lives: a stream with a gap
 *   cannot be decoded safely. The remote side sees the channel go silent.
 * - Towards the channel: at most RDP_PIPE_WRITE_LIMIT bytes in flight
 *   (written and not yet completed or cancelled by the client). When the
 *   next read would pass it, the reading thread waits for completions; the
 *   agent's output pipe then fills and the agent's own writer backs up,
 *   which the agent handles as a stalled channel. The wait ends at a
 *   disconnect, and what the agent wrote meanwhile is not sent.
 * - A write the client refuses (anything but CHANNEL_RC_OK; FreeRDP
 *   refuses only when the channel is not open or memory runs out) loses
 *   those bytes, with a rate-limited warning.
 *
 * Buffer lifetime. The client may report a write's completion or
 * cancellation after the disconnect, even after TERMINATED (FreeRDP 2
 * cancels the writes still queued when it frees its channel manager). Each
 * buffer therefore carries its own reference to a small shared record of the
 * bytes in flight; the completion frees the buffer through it and never
 * touches the instance, and the record goes with its last reference. The
 * client's own thread delivers those events, so the disconnect does not wait
 * for them (it would wait for itself). A client that never reports a write
 * leaks that buffer, at most RDP_PIPE_WRITE_LIMIT bytes per session. The
 * library must stay loaded while the client can still report (FreeRDP does
 * not unload add-ins).
 *
 * Diagnostics: the add-in carries its own copy of the debug log (label
 * "inkrpipe", configured by the INKORA_DEBUG variables, silent without
 * them).
 *
 * FreeRDP 3: the entry records and events used here exist there with the
 * same fields; a build needs the freerdp3/winpr3 headers and installs into
 * .../freerdp3/.
 */
#ifndef RDP_PIPE_CLIENT_H
#define RDP_PIPE_CLIENT_H

#include <winpr/wtsapi.h>

#include "inkora-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The add-in's name, as given to `/vc:`; the library is lib<name>-client.so. */
#define RDP_PIPE_ADDIN_NAME "inkrpipe"
/* The static virtual channel, the same as the Citrix channel's. */
#define INKORA_VIRTUAL_CHANNEL_NAME "INKR_VC"
/* The option naming the agent: exec:PATH. */
#define RDP_PIPE_OPTION_EXEC "exec:"
/* The most bytes written to the channel and not yet completed or cancelled. */
#define RDP_PIPE_WRITE_LIMIT (1024u * 1024u)

/* FreeRDP's entry: pEntryPointsEx may be its CHANNEL_ENTRY_POINTS_FREERDP_EX. */
INKORA_API BOOL VCAPITYPE VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX pEntryPointsEx, PVOID pInitHandle);
/* The plain entry: pEntryPoints may be FreeRDP's CHANNEL_ENTRY_POINTS_FREERDP. */
INKORA_API BOOL VCAPITYPE VirtualChannelEntry(PCHANNEL_ENTRY_POINTS pEntryPoints);

#ifdef __cplusplus
}
#endif

#endif /* RDP_PIPE_CLIENT_H */
