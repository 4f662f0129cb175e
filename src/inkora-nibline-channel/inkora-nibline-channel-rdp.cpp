// inkora_channel_connect_rdp: the channel driver over the static virtual
// channel of the RDP session this process runs in. The channel is the RDP
// channel module's (src/rdp-channel: xrdp's libxrdpapi loaded at run time,
// the same code inkora-remote --channel uses); the connection owns it and
// closes it at the end of inkora_channel_disconnect.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <string>

#include "inkora-debug-scope.hpp"
#include "inkora-nibline-channel-private.h"
#include "inkora-nibline-channel.h"
#include "rdp-channel.h"

namespace {

using inkora::rdp::RdpChannel;

int32_t rdp_read(void* context, uint8_t* buffer, uint32_t length, uint32_t timeout_ms) {
    const ssize_t n = static_cast<RdpChannel*>(context)->read(buffer, length, std::chrono::milliseconds(timeout_ms));
    return n < 0 ? -1 : static_cast<int32_t>(std::min<ssize_t>(n, INT32_MAX));
}

int32_t rdp_write_some(void* context, const uint8_t* bytes, uint32_t length, uint32_t timeout_ms) {
    const ssize_t n =
        static_cast<RdpChannel*>(context)->write_some(bytes, length, std::chrono::milliseconds(timeout_ms));
    return n < 0 ? -1 : static_cast<int32_t>(std::min<ssize_t>(n, INT32_MAX));
}

} // namespace

extern "C" inkora_error_code inkora_channel_connect_rdp(const char* channel_name, uint32_t timeout_ms) {
    INKORA_FUNCTION_SCOPE();
    const std::string name = channel_name != nullptr ? channel_name : INKORA_CHANNEL_RDP_NAME;
    const uint32_t timeout = timeout_ms != 0 ? timeout_ms : INKORA_CHANNEL_DEFAULT_REQUEST_TIMEOUT_MS;
    // The driver is added below, which needs the library's driver list.
    if (inkora_get_drivers() == nullptr) {
        inkora::channel::record_failure(__func__, "The device library is not initialised: call inkora_init first.");
        return INKORA_CODE_ERROR;
    }
    std::string error;
    std::unique_ptr<RdpChannel> opened = RdpChannel::open(name, std::chrono::milliseconds(timeout), &error);
    if (!opened) {
        inkora::channel::record_failure(__func__, "Cannot open the RDP channel " + name + ": " + error);
        return INKORA_CODE_ERROR;
    }
    std::shared_ptr<RdpChannel> channel(std::move(opened));
    inkora_channel_stream stream{};
    stream.context = channel.get();
    stream.read = rdp_read;
    stream.write = nullptr; // the bounded write is used
    // On failure the connection is not made and the channel closes here.
    if (inkora::channel::connect_owned(stream, rdp_write_some, timeout, std::move(channel)) != INKORA_CODE_SUCCESS)
        return INKORA_CODE_ERROR;
    inkora_add_device_driver(&inkora_channel_driver); // nothing when already added
    return INKORA_CODE_SUCCESS;
}
