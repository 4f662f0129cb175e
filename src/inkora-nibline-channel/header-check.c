/* The channel driver's public header must stay usable from C. */
#include "inkora-nibline-channel.h"

int inkora_channel_header_check(void);
int inkora_channel_header_check(void) {
    inkora_channel_stream stream = {0, 0, 0};
    inkora_channel_write_some_func write_some = 0;
    return stream.context == 0 && write_some == 0 && INKORA_CHANNEL_DEFAULT_REQUEST_TIMEOUT_MS > 0u &&
           INKORA_CHANNEL_NOTICE_PATH_MAX >= INKORA_CHANNEL_PENDING_NOTICES_MAX;
}
