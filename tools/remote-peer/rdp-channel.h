// A static virtual channel of the RDP session this process runs in, through
// the Remote Desktop Services channel calls (WTSVirtualChannelOpenEx, Read,
// Write, Close). On Linux hosts these come from xrdp's libxrdpapi, which is
// loaded at run time: nothing is needed to build, and a machine without xrdp
// gets an error naming the library instead of a missing-library failure at
// start. The channel carries a byte stream with no message boundaries.
//
// Library lookup: $INKORA_XRDPAPI_LIBRARY when set (a full path: the tests
// load a stand-in this way), otherwise xrdp's library directory
// (/usr/lib/<triplet>/xrdp/libxrdpapi.so.0), otherwise the plain soname.
#ifndef INKORA_RDP_CHANNEL_H
#define INKORA_RDP_CHANNEL_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

namespace inkora::peer {

class RdpChannel {
public:
    // The client's FreeRDP add-in that carries the channel, named in errors.
    static constexpr const char* kClientAddin = "inkrpipe";
    // A static channel name has at most 7 characters.
    static constexpr size_t kMaximumNameLength = 7;
    // One call to the write procedure hands over at most this many bytes;
    // longer writes are cut into several calls.
    static constexpr size_t kMaximumWritePiece = 64 * 1024;

    // Opens the static channel `name` of the RDP session this process runs in
    // (xrdp: found from $DISPLAY), retrying until `timeout`: the server only
    // opens a channel the client has announced, and its channel service may
    // not be up yet when the session starts. Null and *error set on failure
    // (the message names the add-in "inkrpipe").
    static std::unique_ptr<RdpChannel> open(const std::string& name, std::chrono::milliseconds timeout,
                                            std::string* error);

    ~RdpChannel();
    RdpChannel(const RdpChannel&) = delete;
    RdpChannel& operator=(const RdpChannel&) = delete;

    // Up to length bytes: the count (>0), 0 on a time-out, -1 when the
    // channel closed or failed (or close() was called).
    ssize_t read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout);
    // All bytes (writes again after a 0-byte success, which the server's
    // library reports when its socket is full); false when the channel
    // failed or was closed meanwhile.
    bool write(const uint8_t* bytes, size_t length);
    // Idempotent; also in the destructor. Waits for a read or write under
    // way in another thread to return (a read within its time-out).
    void close();

    struct Api; // the loaded library's entry points

private:
    RdpChannel(std::shared_ptr<const Api> api, void* handle);

    std::shared_ptr<const Api> api_;
    // Shared by reads and writes, exclusive for close: the handle stays
    // valid while a call on it is under way.
    std::shared_mutex handle_mutex_;
    void* handle_ = nullptr;
    std::atomic<bool> closing_{false};
};

} // namespace inkora::peer

#endif
