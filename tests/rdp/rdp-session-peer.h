// The remote side of the wire protocol over the RDP channel, for the
// programs that run inside the RDP session of the loopback (the end-to-end
// check and the latency benchmark): RdpChannel carries the bytes, the
// project's dispatch frames and decodes them. Everything the agent sends
// lands in an inbox; pings are answered at once.
//
// One ChannelPeer may exist at a time in a process: the dispatch's installed
// functions carry no context of their own.
#ifndef INKORA_RDP_SESSION_PEER_H
#define INKORA_RDP_SESSION_PEER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inkora-nibline-serial.h"
#include "rdp-channel.h"
#include "remote-peer.h"

namespace inkora::rdptest {

using inkora::peer::Message;

class ChannelPeer {
public:
    // Opens the channel (retrying until timeout). With read_messages, a
    // dispatch thread reads and decodes everything that comes; without, the
    // channel is left to the caller (raw reads) and the dispatch only encodes.
    static std::unique_ptr<ChannelPeer> open(const std::string& channel, std::chrono::milliseconds timeout,
                                             bool read_messages, std::string* error);
    ~ChannelPeer();
    ChannelPeer(const ChannelPeer&) = delete;
    ChannelPeer& operator=(const ChannelPeer&) = delete;

    // Sends message with a fresh sequence number; returns the number.
    uint32_t send(inkora_messages& message);
    // The bytes of messages, encoded back to back with fresh sequence
    // numbers (stored in *seqs), sent nowhere.
    std::vector<uint8_t> encode(const std::vector<inkora_messages*>& messages, std::vector<uint32_t>* seqs);
    // The first inbox message of type (and sequence number), removed; null
    // when none came within timeout.
    Message await(inkora_serial_message_types type, std::optional<uint32_t> seq, std::chrono::milliseconds timeout);
    // Number of pings the agent sent so far.
    size_t pings() const;
    // Inbox messages not claimed, except pings.
    std::vector<uint32_t> unclaimed_types() const;

    inkora::peer::RdpChannel& channel() { return *channel_; }

private:
    ChannelPeer() = default;

    std::unique_ptr<inkora::peer::RdpChannel> channel_;
    inkora_serial_dispatch* dispatch_ = nullptr;
};

} // namespace inkora::rdptest

#endif
