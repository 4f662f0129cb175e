// A static virtual channel of the RDP session this process runs in, through
// the Remote Desktop Services channel calls (WTSVirtualChannelOpenEx, Read,
// Write, Close). On Linux hosts these come from xrdp's libxrdpapi, which is
// loaded at run time: nothing is needed to build, and a machine without xrdp
// gets an error naming the library instead of a missing-library failure at
// start. The channel carries a byte stream with no message boundaries.
//
// Two users: the remote peer's RDP transport (inkora-remote --channel) and
// the channel driver's inkora_channel_connect_rdp in the device library.
//
// Library lookup: $INKORA_XRDPAPI_LIBRARY when set (a full path: the tests
// load a stand-in this way; ignored by set-user-ID and set-group-ID
// programs), otherwise xrdp's library directory
// (/usr/lib/<triplet>/xrdp/libxrdpapi.so.0), otherwise the plain soname.
#ifndef INKORA_RDP_CHANNEL_H
#define INKORA_RDP_CHANNEL_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace inkora::rdp {

class RdpChannel {
public:
    // The client's FreeRDP add-in that carries the channel, named in errors.
    static constexpr const char* kClientAddin = "inkrpipe";
    // A static channel name has at most 7 characters.
    static constexpr size_t kMaximumNameLength = 7;
    // One call to the write procedure hands over at most this many bytes;
    // longer writes are cut into several calls.
    static constexpr size_t kMaximumWritePiece = 64 * 1024;
    // One call of write_some hands over at most this many bytes (see there).
    static constexpr size_t kBoundedWritePiece = 4096;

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
    // failed or was closed meanwhile. Writes from several threads do not
    // interleave: each one's bytes go together.
    bool write(const uint8_t* bytes, size_t length);
    // A bounded write: up to kBoundedWritePiece bytes in one call of the
    // library's write, which is tried again every millisecond while it takes
    // none, until `timeout`. The count taken (>0), 0 when none went in time
    // (also when another writer, or another thread's hold on stdio's stdout,
    // kept it waiting that long), -1 when the channel failed or was closed.
    //
    // What is bounded and what is not: xrdp's WTSVirtualChannelWrite first
    // polls its Unix socket without waiting and returns having taken nothing
    // when the socket is not writable; when it is, the library sends the
    // whole piece, waiting inside for as long as that takes. A Linux Unix
    // socket polls writable only while at most a quarter of its send buffer
    // (about 200 KiB by default) is in use, so a piece of 4 KiB goes without
    // that inner wait. A library that waits anyway (another build of it, or
    // a socket with a send buffer below 16 KiB) cannot be interrupted: that
    // one call then lasts as long as it lasts.
    ssize_t write_some(const uint8_t* bytes, size_t length, std::chrono::milliseconds timeout);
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
    std::mutex write_mutex_; // one write at a time, whole

    std::atomic<bool> closing_{false};
};

} // namespace inkora::rdp

#endif
