// The inkrpipe FreeRDP add-in: the channel entries, the static channel
// "INKR_VC" and the relay between it and the agent child process (see
// rdp-pipe-client.h for the behaviour and its limits).
//
// Threads: the client calls the entries and delivers every init and open
// event on its own thread (FreeRDP: its main thread), which must never be
// held. Everything of an instance is touched on that thread, except:
// - the relay's reading thread (inkora-process.h) calls relay_to_channel,
//   which reads the client's write procedure and the handles, set before the
//   thread starts and left alone until it has been joined, and shares the
//   session's WriteLedger under its mutex;
// - the agent's writer thread, inside inkora-process, which only feeds the
//   agent's standard input from its queue.
// Write completions may come on any thread and at any time, also after the
// instance is gone: they touch only their buffer and its ledger.
#include "rdp-pipe-client.h"

#include <freerdp/settings.h>
#include <freerdp/svc.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "inkora-agent-link.h"
#include "inkora-debug-ratelimit.hpp"
#include "inkora-debug.h"
#include "inkora-process.h"

namespace {

constexpr std::size_t kWriteLimit = RDP_PIPE_WRITE_LIMIT;
constexpr ULONG kChannelOptions = CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP;

static_assert(sizeof(INKORA_VIRTUAL_CHANNEL_NAME) - 1 <= CHANNEL_NAME_LEN, "a static channel name has 7 characters");

// ---- Writes in flight ------------------------------------------------------

// The bytes of one session written to the channel and not yet completed or
// cancelled. Shared by the instance (one reference while its session lasts)
// and by every buffer in flight (one reference each); whoever drops the last
// reference deletes it, so a completion that comes after the disconnect or
// after TERMINATED still finds it.
struct WriteLedger {
    std::mutex mutex;
    std::condition_variable changed; // bytes completed, or closing
    std::size_t inFlight = 0;        // guarded by mutex
    unsigned references = 1;         // guarded by mutex
    bool closing = false;            // guarded: no more writes; a waiting reader returns
};

// One write: this header, then the bytes. pUserData of the write, so the
// client hands it back with the completion.
struct OutgoingBuffer {
    WriteLedger* ledger;
    std::size_t length;

    uint8_t* bytes() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
};

// Drops one reference; deletes the ledger with the last one.
void unref_ledger(WriteLedger* ledger, std::size_t completedBytes) noexcept {
    bool last = false;
    {
        std::lock_guard lock(ledger->mutex);
        ledger->inFlight -= completedBytes;
        last = --ledger->references == 0;
    }
    ledger->changed.notify_all();
    if (last) {
        delete ledger;
    }
}

void release_buffer(OutgoingBuffer* buffer) noexcept {
    WriteLedger* ledger = buffer->ledger;
    const std::size_t length = buffer->length;
    buffer->~OutgoingBuffer();
    ::operator delete(buffer);
    unref_ledger(ledger, length);
}

// ---- The instance ------------------------------------------------------------

struct Plugin;

// The process record first, so that the relay's callback, which gets the
// record, finds its instance.
struct AgentLink {
    inkora_process process;
    Plugin* owner;
};
static_assert(std::is_standard_layout_v<AgentLink>);

struct Plugin {
    AgentLink agent{};
    // The client's procedures: the Ex set (FreeRDP's preferred entry) or the
    // plain set (the Microsoft entry), one of them.
    bool extended = false;
    PVIRTUALCHANNELINITEX initEx = nullptr;
    PVIRTUALCHANNELOPENEX openEx = nullptr;
    PVIRTUALCHANNELCLOSEEX closeEx = nullptr;
    PVIRTUALCHANNELWRITEEX writeEx = nullptr;
    PVIRTUALCHANNELINIT init = nullptr;
    PVIRTUALCHANNELOPEN open = nullptr;
    PVIRTUALCHANNELCLOSE close = nullptr;
    PVIRTUALCHANNELWRITE write = nullptr;
    void* initHandle = nullptr;
    CHANNEL_DEF channel{};

    // The session, client thread only (the reading thread reads openHandle
    // and the procedures while it runs).
    bool connected = false;
    bool channelOpen = false;
    DWORD openHandle = 0;
    WriteLedger* ledger = nullptr;
    inkora_agent_feed feed{};
    bool hasExec = false;
    std::string exec;
    std::array<char, INKORA_AGENT_PATH_SIZE> agentPath{};
};

// Instances by handle, for the plain interface, whose callbacks carry no
// user parameter. Guarded by registryMutex.
std::mutex registryMutex;
std::vector<Plugin*> registry;

void register_plugin(Plugin* plugin) {
    std::lock_guard lock(registryMutex);
    registry.push_back(plugin);
}

// Returns true when it was the last instance.
bool unregister_plugin(Plugin* plugin) {
    std::lock_guard lock(registryMutex);
    registry.erase(std::remove(registry.begin(), registry.end(), plugin), registry.end());
    return registry.empty();
}

Plugin* find_by_init_handle(const void* initHandle) {
    std::lock_guard lock(registryMutex);
    for (Plugin* plugin : registry) {
        if (plugin->initHandle == initHandle) {
            return plugin;
        }
    }
    return nullptr;
}

Plugin* find_by_open_handle(DWORD openHandle) {
    std::lock_guard lock(registryMutex);
    for (Plugin* plugin : registry) {
        if (plugin->channelOpen && plugin->openHandle == openHandle) {
            return plugin;
        }
    }
    return nullptr;
}

// ---- Agent output towards the channel (reading thread) ----------------------

UINT write_to_channel(Plugin* plugin, OutgoingBuffer* buffer) {
    const auto length = static_cast<ULONG>(buffer->length);
    if (plugin->extended) {
        return plugin->writeEx(plugin->initHandle, plugin->openHandle, buffer->bytes(), length, buffer);
    }
    return plugin->write(plugin->openHandle, buffer->bytes(), length, buffer);
}

// One read of the agent's output (1 to 10240 bytes) as one write. Waits
// while the bytes in flight would pass the limit; returns 0 without writing
// once the session closes.
int relay_to_channel(inkora_process* process, const uint8_t* bytes, int32_t length) {
    if (process == nullptr || bytes == nullptr || length <= 0) {
        return 0;
    }
    Plugin* plugin = reinterpret_cast<AgentLink*>(process)->owner;
    WriteLedger* ledger = plugin->ledger;
    const auto count = static_cast<std::size_t>(length);
    {
        std::unique_lock lock(ledger->mutex);
        ledger->changed.wait(lock, [&] {
            return ledger->closing || ledger->inFlight == 0 || ledger->inFlight + count <= kWriteLimit;
        });
        if (ledger->closing) {
            return 0;
        }
        ledger->inFlight += count;
        ++ledger->references;
    }
    void* memory = ::operator new(sizeof(OutgoingBuffer) + count, std::nothrow);
    if (memory == nullptr) {
        unref_ledger(ledger, count);
        INKORA_LOG_WARNING_LIMITED("No memory for %zu bytes of the agent's output; the bytes are lost", count);
        return 0;
    }
    auto* buffer = new (memory) OutgoingBuffer{ledger, count};
    std::memcpy(buffer->bytes(), bytes, count);
    if (const UINT result = write_to_channel(plugin, buffer); result != CHANNEL_RC_OK) {
        // Refused: the client will not report this buffer.
        release_buffer(buffer);
        INKORA_LOG_WARNING_LIMITED("The client refused a write of %zu bytes with %u; the bytes are lost", count,
                                   static_cast<unsigned>(result));
        return 0;
    }
    return 1;
}

// ---- Session --------------------------------------------------------------

void stop_agent(Plugin* plugin) {
    if (plugin->ledger != nullptr) {
        {
            std::lock_guard lock(plugin->ledger->mutex);
            plugin->ledger->closing = true;
        }
        plugin->ledger->changed.notify_all();
    }
    inkora_destroy_process(&plugin->agent.process);
}

void stop_agent_for_feed(void* context) {
    stop_agent(static_cast<Plugin*>(context));
}

// Agent stopped and joined, then the channel closed: no write can follow the
// close. Writes still in flight stay with the client; their completions
// free them through the ledger, whenever they come.
void end_session(Plugin* plugin) {
    if (!plugin->connected) {
        return;
    }
    stop_agent(plugin);
    if (plugin->channelOpen) {
        const UINT result = plugin->extended ? plugin->closeEx(plugin->initHandle, plugin->openHandle)
                                             : plugin->close(plugin->openHandle);
        if (result != CHANNEL_RC_OK) {
            INKORA_LOG_INFO("The client answered %u to closing " INKORA_VIRTUAL_CHANNEL_NAME,
                            static_cast<unsigned>(result));
        }
        std::lock_guard lock(registryMutex);
        plugin->channelOpen = false;
    }
    if (plugin->ledger != nullptr) {
        unref_ledger(plugin->ledger, 0);
        plugin->ledger = nullptr;
    }
    INKORA_LOG_INFO("Channel " INKORA_VIRTUAL_CHANNEL_NAME " closed; %llu bytes of channel data were dropped",
                    plugin->feed.dropped);
    plugin->connected = false;
}

void open_event(Plugin* plugin, UINT event, LPVOID data, UINT32 dataLength);

VOID VCAPITYPE open_event_ex(LPVOID userParam, DWORD /*openHandle*/, UINT event, LPVOID data, UINT32 dataLength,
                             UINT32 /*totalLength*/, UINT32 /*dataFlags*/);
VOID VCAPITYPE open_event_plain(DWORD openHandle, UINT event, LPVOID data, UINT32 dataLength, UINT32 totalLength,
                                UINT32 dataFlags);

void begin_session(Plugin* plugin) {
    // A second connect without a disconnect replaces the first session.
    end_session(plugin);
    plugin->feed = inkora_agent_feed{};
    DWORD handle = 0;
    UINT result = CHANNEL_RC_OK;
    if (plugin->extended) {
        result = plugin->openEx(plugin->initHandle, &handle, plugin->channel.name, open_event_ex);
    } else {
        result = plugin->open(plugin->initHandle, &handle, plugin->channel.name, open_event_plain);
    }
    if (result != CHANNEL_RC_OK) {
        INKORA_LOG_WARNING("The client did not open the channel " INKORA_VIRTUAL_CHANNEL_NAME ": %u; no agent started",
                           static_cast<unsigned>(result));
        return;
    }
    {
        std::lock_guard lock(registryMutex);
        plugin->openHandle = handle;
        plugin->channelOpen = true;
    }
    plugin->connected = true;
    plugin->ledger = new (std::nothrow) WriteLedger;
    if (plugin->ledger == nullptr) {
        INKORA_LOG_WARNING("No memory for the session; no agent started");
        return;
    }
    plugin->agent.owner = plugin;
    // Without an agent the channel stays open and simply carries nothing.
    inkora_agent_start(&plugin->agent.process, plugin->agentPath.data(),
                       static_cast<uint32_t>(plugin->agentPath.size()),
                       plugin->hasExec ? plugin->exec.c_str() : nullptr, relay_to_channel);
    INKORA_LOG_INFO("Channel " INKORA_VIRTUAL_CHANNEL_NAME " open, agent %s",
                    inkora_process_running(&plugin->agent.process) != 0 ? "started" : "not running");
}

void destroy_plugin(Plugin* plugin) {
    end_session(plugin);
    const bool last = unregister_plugin(plugin);
    delete plugin;
    if (last) {
        // No thread of the add-in reports any more.
        inkora_debug_destroy();
    }
}

void init_event(Plugin* plugin, UINT event) {
    switch (event) {
    case CHANNEL_EVENT_CONNECTED:
        begin_session(plugin);
        break;
    case CHANNEL_EVENT_DISCONNECTED:
        end_session(plugin);
        break;
    case CHANNEL_EVENT_TERMINATED:
        destroy_plugin(plugin);
        break;
    default:
        break;
    }
}

VOID VCAPITYPE init_event_ex(LPVOID userParam, LPVOID /*initHandle*/, UINT event, LPVOID /*data*/,
                             UINT /*dataLength*/) {
    if (userParam != nullptr) {
        init_event(static_cast<Plugin*>(userParam), event);
    }
}

VOID VCAPITYPE init_event_plain(LPVOID initHandle, UINT event, LPVOID /*data*/, UINT /*dataLength*/) {
    if (Plugin* plugin = find_by_init_handle(initHandle); plugin != nullptr) {
        init_event(plugin, event);
    }
}

// ---- Channel data and write completions (client thread) -----------------------

// Completions carry the buffer as their data; they never look at the
// instance, which may be gone.
bool complete_write(UINT event, LPVOID data) {
    if (event != CHANNEL_EVENT_WRITE_COMPLETE && event != CHANNEL_EVENT_WRITE_CANCELLED) {
        return false;
    }
    if (data != nullptr) {
        release_buffer(static_cast<OutgoingBuffer*>(data));
    }
    return true;
}

void open_event(Plugin* plugin, UINT event, LPVOID data, UINT32 dataLength) {
    if (event != CHANNEL_EVENT_DATA_RECEIVED || !plugin->connected || data == nullptr || dataLength == 0) {
        return;
    }
    // Each chunk is queued as it comes: the relay is byte-transparent, the
    // first/last flags and the total length matter only to a receiver that
    // reassembles messages, and the agent's dispatch does that itself.
    inkora_agent_feed_bytes(&plugin->agent.process, &plugin->feed, static_cast<const uint8_t*>(data), dataLength,
                            stop_agent_for_feed, plugin);
}

VOID VCAPITYPE open_event_ex(LPVOID userParam, DWORD /*openHandle*/, UINT event, LPVOID data, UINT32 dataLength,
                             UINT32 /*totalLength*/, UINT32 /*dataFlags*/) {
    if (complete_write(event, data) || userParam == nullptr) {
        return;
    }
    open_event(static_cast<Plugin*>(userParam), event, data, dataLength);
}

VOID VCAPITYPE open_event_plain(DWORD openHandle, UINT event, LPVOID data, UINT32 dataLength,
                                UINT32 /*totalLength*/, UINT32 /*dataFlags*/) {
    if (complete_write(event, data)) {
        return;
    }
    if (Plugin* plugin = find_by_open_handle(openHandle); plugin != nullptr) {
        open_event(plugin, event, data, dataLength);
    }
}

// ---- Entries ------------------------------------------------------------------

// Reads the options FreeRDP passes (its ADDIN_ARGV: the add-in's name, then
// one argument per ','-separated option). False on anything not accepted.
bool parse_options(Plugin* plugin, const ADDIN_ARGV* args) {
    if (args == nullptr || args->argc <= 1 || args->argv == nullptr) {
        return true;
    }
    for (int index = 1; index < args->argc; ++index) {
        const char* raw = args->argv[index];
        if (raw == nullptr) {
            continue;
        }
        const std::string_view option(raw);
        constexpr std::string_view kExec = RDP_PIPE_OPTION_EXEC;
        if (option.substr(0, kExec.size()) == kExec) {
            const std::string_view path = option.substr(kExec.size());
            if (path.empty() || path.size() >= INKORA_AGENT_PATH_SIZE) {
                std::fprintf(stderr, RDP_PIPE_ADDIN_NAME ": exec: needs a path of 1 to %u bytes\n",
                             INKORA_AGENT_PATH_SIZE - 1);
                return false;
            }
            plugin->exec.assign(path);
            plugin->hasExec = true;
            continue;
        }
        // The option is the user's text: printed with a bounded precision,
        // never as a format.
        std::fprintf(stderr, RDP_PIPE_ADDIN_NAME ": unknown option \"%.200s\" (accepted: " RDP_PIPE_OPTION_EXEC
                             "PATH)\n",
                     raw);
        return false;
    }
    return true;
}

// FreeRDP's entry records carry its magic number and the options; a plain
// Microsoft record is shorter and has neither.
template <typename Record>
const ADDIN_ARGV* freerdp_options(const void* entryPoints, DWORD size) {
    if (size < sizeof(Record)) {
        return nullptr;
    }
    const auto* record = static_cast<const Record*>(entryPoints);
    if (record->MagicNumber != FREERDP_CHANNEL_MAGIC_NUMBER) {
        return nullptr;
    }
    return static_cast<const ADDIN_ARGV*>(record->pExtendedData);
}

Plugin* new_plugin(const ADDIN_ARGV* options) {
    auto* plugin = new (std::nothrow) Plugin;
    if (plugin == nullptr) {
        return nullptr;
    }
    bool fits = false;
    try {
        fits = parse_options(plugin, options);
    } catch (...) {
        fits = false;
    }
    if (!fits) {
        delete plugin;
        return nullptr;
    }
    std::memcpy(plugin->channel.name, INKORA_VIRTUAL_CHANNEL_NAME, sizeof(INKORA_VIRTUAL_CHANNEL_NAME));
    plugin->channel.options = kChannelOptions;
    // Before any thread of the add-in runs: the log's start requires it; a
    // further call (a second instance) does nothing.
    inkora_debug_init(RDP_PIPE_ADDIN_NAME);
    return plugin;
}

BOOL entry_ex(PCHANNEL_ENTRY_POINTS_EX entryPoints, PVOID initHandle) {
    if (entryPoints == nullptr || entryPoints->cbSize < sizeof(CHANNEL_ENTRY_POINTS_EX) ||
        entryPoints->pVirtualChannelInitEx == nullptr || entryPoints->pVirtualChannelOpenEx == nullptr ||
        entryPoints->pVirtualChannelCloseEx == nullptr || entryPoints->pVirtualChannelWriteEx == nullptr) {
        return FALSE;
    }
    Plugin* plugin = new_plugin(freerdp_options<CHANNEL_ENTRY_POINTS_FREERDP_EX>(entryPoints, entryPoints->cbSize));
    if (plugin == nullptr) {
        return FALSE;
    }
    plugin->extended = true;
    plugin->initEx = entryPoints->pVirtualChannelInitEx;
    plugin->openEx = entryPoints->pVirtualChannelOpenEx;
    plugin->closeEx = entryPoints->pVirtualChannelCloseEx;
    plugin->writeEx = entryPoints->pVirtualChannelWriteEx;
    plugin->initHandle = initHandle;
    register_plugin(plugin);
    const UINT result = plugin->initEx(plugin, nullptr, initHandle, &plugin->channel, 1,
                                       VIRTUAL_CHANNEL_VERSION_WIN2000, init_event_ex);
    if (result != CHANNEL_RC_OK) {
        INKORA_LOG_WARNING("The client refused the channel " INKORA_VIRTUAL_CHANNEL_NAME ": %u",
                           static_cast<unsigned>(result));
        destroy_plugin(plugin);
        return FALSE;
    }
    return TRUE;
}

BOOL entry_plain(PCHANNEL_ENTRY_POINTS entryPoints) {
    if (entryPoints == nullptr || entryPoints->cbSize < sizeof(CHANNEL_ENTRY_POINTS) ||
        entryPoints->pVirtualChannelInit == nullptr || entryPoints->pVirtualChannelOpen == nullptr ||
        entryPoints->pVirtualChannelClose == nullptr || entryPoints->pVirtualChannelWrite == nullptr) {
        return FALSE;
    }
    Plugin* plugin = new_plugin(freerdp_options<CHANNEL_ENTRY_POINTS_FREERDP>(entryPoints, entryPoints->cbSize));
    if (plugin == nullptr) {
        return FALSE;
    }
    plugin->init = entryPoints->pVirtualChannelInit;
    plugin->open = entryPoints->pVirtualChannelOpen;
    plugin->close = entryPoints->pVirtualChannelClose;
    plugin->write = entryPoints->pVirtualChannelWrite;
    void* handle = nullptr;
    const UINT result =
        plugin->init(&handle, &plugin->channel, 1, VIRTUAL_CHANNEL_VERSION_WIN2000, init_event_plain);
    if (result != CHANNEL_RC_OK) {
        INKORA_LOG_WARNING("The client refused the channel " INKORA_VIRTUAL_CHANNEL_NAME ": %u",
                           static_cast<unsigned>(result));
        destroy_plugin(plugin);
        return FALSE;
    }
    plugin->initHandle = handle;
    register_plugin(plugin);
    return TRUE;
}

} // namespace

extern "C" INKORA_API BOOL VCAPITYPE VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX pEntryPointsEx,
                                                           PVOID pInitHandle) {
    return entry_ex(pEntryPointsEx, pInitHandle);
}

extern "C" INKORA_API BOOL VCAPITYPE VirtualChannelEntry(PCHANNEL_ENTRY_POINTS pEntryPoints) {
    return entry_plain(pEntryPoints);
}
