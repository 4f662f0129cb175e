/*
 * rdp-example: the agent's pads from a program inside an xrdp session.
 *
 * The user's RDP client carries the static virtual channel INKR_VC to the
 * agent on the user's computer (xfreerdp /vc:inkrpipe, or Remmina with the
 * add-in inkrpipe). Inside the session, three calls make the agent's pads
 * devices of the library: inkora_init, inkora_channel_connect_rdp (which
 * opens the channel through xrdp's libxrdpapi, connects the channel driver
 * and adds it to the library) and, at the end, inkora_channel_disconnect.
 *
 * The example lists the pads, opens the first of the agent's, reads its
 * version feature report (id 22) and closes it.
 *
 *   cc rdp-example.c $(pkg-config --cflags --libs inkora-nibline) -o rdp-example
 *   ./rdp-example            # inside the RDP session; INKR_VC unless named
 *   ./rdp-example INKR_VC 10000
 */
#include <stdio.h>
#include <stdlib.h>

#include <inkora-nibline-channel.h>
#include <inkora-nibline.h>

int main(int argc, char** argv) {
    const char* channel = argc > 1 ? argv[1] : NULL; /* NULL: INKORA_CHANNEL_RDP_NAME, "INKR_VC" */
    const uint32_t timeout_ms = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 10) : 10000;

    inkora_init();
    if (inkora_channel_connect_rdp(channel, timeout_ms) != INKORA_CODE_SUCCESS) {
        fprintf(stderr, "cannot connect over the RDP channel: %s\n", inkora_channel_last_error());
        inkora_destroy();
        return 1;
    }

    inkora_device* pads = NULL;
    inkora_device* pad = NULL;
    inkora_list_devices(&pads);
    for (inkora_device* d = pads; d != NULL; d = d->next) {
        if (d->driver != &inkora_channel_driver) /* the library also lists this computer's pads */
            continue;
        printf("pad %s: %s (%s), USB %04x:%04x\n", d->path, d->model, d->manufacturer, d->vendor_id, d->product_id);
        if (pad == NULL)
            pad = d;
    }
    int status = 1;
    if (pad == NULL) {
        fprintf(stderr, "the agent has no pad%s%s\n", *inkora_channel_last_error() != '\0' ? ": " : "",
                inkora_channel_last_error());
    } else if (inkora_open_device(pad) != INKORA_CODE_SUCCESS) {
        fprintf(stderr, "cannot open pad %s: %s\n", pad->path, inkora_get_last_error());
    } else {
        /* A feature report is read into a buffer whose byte 0 names it. */
        uint8_t report[9] = {INKORA_REPORT_ID_VERSION};
        if (inkora_hid_get_feature_report(pad, report, sizeof report) == INKORA_CODE_SUCCESS) {
            printf("version report:");
            for (size_t i = 0; i < sizeof report; ++i)
                printf(" %02x", report[i]);
            printf("\nkernel %u.%u.%u, firmware %u.%u.%u\n", report[1], report[2], report[3], report[4], report[5],
                   report[6]);
            status = 0;
        } else {
            fprintf(stderr, "cannot read the version report: %s\n", inkora_get_last_error());
        }
        inkora_close_device(pad);
        printf("closed pad %s\n", pad->path);
    }
    inkora_free_device_list(pads);
    inkora_channel_disconnect(); /* closes the RDP channel */
    inkora_destroy();
    return status;
}
