// The transport over the RDP virtual channel of the session this process
// runs in: a thin layer on RdpChannel (rdp-channel.h), which speaks the
// Remote Desktop Services channel calls. Bytes pass as they come; the
// channel's chunks carry no message boundaries, the dispatch does the
// framing. RdpChannel itself lets close() meet a read or write under way.
#include "rdp-channel.h"
#include "remote-peer.h"

namespace inkora::peer {
namespace {

class RdpTransport final : public Transport {
public:
    RdpTransport(std::unique_ptr<inkora::rdp::RdpChannel> channel, std::string name)
        : channel_(std::move(channel)), name_(std::move(name)) {}

    ssize_t read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) override {
        return channel_->read(buffer, length, timeout);
    }
    bool write(const uint8_t* bytes, size_t length) override { return channel_->write(bytes, length); }
    ssize_t write_some(const uint8_t* bytes, size_t length, std::chrono::milliseconds timeout) override {
        return channel_->write_some(bytes, length, timeout);
    }
    void close() override { channel_->close(); }
    std::string describe() const override { return "the RDP channel " + name_; }

private:
    std::unique_ptr<inkora::rdp::RdpChannel> channel_; // never null
    std::string name_;
};

} // namespace

std::unique_ptr<Transport> open_rdp_transport(const std::string& channel, std::chrono::milliseconds timeout,
                                              std::string* error) {
    std::unique_ptr<inkora::rdp::RdpChannel> opened = inkora::rdp::RdpChannel::open(channel, timeout, error);
    if (!opened)
        return nullptr;
    return std::make_unique<RdpTransport>(std::move(opened), channel);
}

} // namespace inkora::peer
