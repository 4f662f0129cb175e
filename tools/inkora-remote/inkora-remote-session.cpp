// The agent's pads as devices of the device library: the channel driver is
// connected to a byte stream that leads to the agent: the agent (or this
// program as the plug-in relay, which starts the agent through the plug-in)
// started over two pipes, or the RDP channel of the session this program
// runs in.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "inkora-nibline-channel.h"
#include "inkora-remote.h"

namespace inkora::tool {
namespace {

// Time the agent gets to answer one request over the channel.
constexpr uint32_t kRequestTimeoutMs = 5000;

// The channel driver's stream over a transport of the remote peer.
int32_t stream_read(void* context, uint8_t* buffer, uint32_t length, uint32_t timeout_ms) {
    auto* transport = static_cast<inkora::peer::Transport*>(context);
    const ssize_t n = transport->read(buffer, length, std::chrono::milliseconds(timeout_ms));
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

// Bounded, so that an agent or channel that stops taking bytes costs a
// request its time-out, not the tool's life.
int32_t stream_write_some(void* context, const uint8_t* bytes, uint32_t length, uint32_t timeout_ms) {
    auto* transport = static_cast<inkora::peer::Transport*>(context);
    const ssize_t taken = transport->write_some(bytes, length, std::chrono::milliseconds(timeout_ms));
    return taken < 0 ? -1 : static_cast<int32_t>(std::min<ssize_t>(taken, length));
}

} // namespace

std::unique_ptr<ChannelSession> ChannelSession::start(const GlobalOptions& options, int& exit_code) {
    exit_code = kExitNoAgent;
    std::unique_ptr<ChannelSession> session(new ChannelSession());
    std::string error;
    if (!options.channel.empty()) {
        session->transport_ = inkora::peer::open_rdp_transport(options.channel, kChannelOpenTimeout, &error);
        if (!session->transport_) {
            std::fprintf(stderr, "inkora-remote: cannot open the RDP channel %s: %s\n", options.channel.c_str(),
                         error.c_str());
            return nullptr;
        }
        session->where_ = "over the RDP channel " + options.channel;
    } else {
        auto agent = agent_options(options, exit_code);
        if (!agent)
            return nullptr;
        exit_code = kExitNoAgent;
        session->transport_ = inkora::peer::start_agent_transport(*agent, &error);
        if (!session->transport_) {
            std::fprintf(stderr, "inkora-remote: cannot start %s: %s\n", agent->executable.c_str(), error.c_str());
            return nullptr;
        }
        session->agent_ = dynamic_cast<inkora::peer::AgentTransport*>(session->transport_.get());
        session->where_ = "(started over pipes)";
    }
    inkora_init();
    session->initialized_ = true;
    const inkora_channel_stream stream{session->transport_.get(), stream_read, nullptr};
    if (inkora_channel_connect_bounded(&stream, stream_write_some, kRequestTimeoutMs) != INKORA_CODE_SUCCESS) {
        std::fprintf(stderr, "inkora-remote: cannot connect to the agent: %s\n", inkora_channel_last_error());
        return nullptr;
    }
    session->connected_ = true;
    inkora_add_device_driver(&inkora_channel_driver);
    exit_code = kExitOk;
    return session;
}

ChannelSession::~ChannelSession() {
    if (open_ != nullptr)
        inkora_close_device(open_);
    inkora_free_device_list(devices_);
    if (connected_) {
        inkora_channel_disconnect();
        inkora_remove_device_driver(&inkora_channel_driver);
    }
    // End of its input tells the agent (or the relay) to finish; an agent
    // that does not is killed.
    if (agent_ != nullptr)
        agent_->close_and_wait(std::chrono::seconds(3));
    else if (transport_)
        transport_->close();
    transport_.reset();
    if (initialized_)
        inkora_destroy();
}

bool ChannelSession::lost() const {
    return inkora_channel_is_connected() == 0 || (agent_ != nullptr && inkora::peer::child_exited(agent_->pid()));
}

std::optional<Pad> ChannelSession::open(const std::string& alias, int& exit_code) {
    inkora_free_device_list(devices_);
    devices_ = nullptr;
    inkora_list_devices(&devices_);
    // Only the agent's pads: the library also lists pads of this computer.
    inkora_device* found = nullptr;
    std::string known;
    for (inkora_device* d = devices_; d != nullptr; d = d->next) {
        if (d->driver != &inkora_channel_driver)
            continue;
        const std::string path = d->path != nullptr ? d->path : "";
        known += (known.empty() ? "" : ", ") + path;
        if (found == nullptr && (alias.empty() || path == alias))
            found = d;
    }
    if (found == nullptr) {
        if (lost()) {
            std::fprintf(stderr, "inkora-remote: the agent %s did not answer the enumeration request%s%s\n",
                         where_.c_str(), *inkora_channel_last_error() != '\0' ? ": " : "",
                         inkora_channel_last_error());
            exit_code = kExitNoAgent;
            return std::nullopt;
        }
        if (alias.empty())
            std::fputs("inkora-remote: the agent sees no pad\n", stderr);
        else
            std::fprintf(stderr, "inkora-remote: no pad %s; the pads are: %s\n", alias.c_str(),
                         known.empty() ? "none" : known.c_str());
        std::fputs("hint: `inkora-remote list` shows the pads and their aliases.\n", stderr);
        exit_code = kExitNoPad;
        return std::nullopt;
    }
    if (inkora_open_device(found) != INKORA_CODE_SUCCESS) {
        std::fprintf(stderr, "inkora-remote: cannot open pad %s: %s\n", found->path, library_error().c_str());
        exit_code = lost() ? kExitNoAgent : kExitNoPad;
        return std::nullopt;
    }
    open_ = found;
    Pad pad;
    pad.device = found;
    pad.alias = found->path;
    pad.connection_lost = [this] { return lost(); };
    exit_code = kExitOk;
    return pad;
}

} // namespace inkora::tool
