/*
 * A server-side application built against the installed development package
 * alone (with pkg-config or with CMake's find_package): it starts the agent
 * given on the command line on two pipes, reaches its first pad through the
 * channel driver and uses the configuration API, the display API and the
 * enhanced fonts on it, then reads the pad's state back to check that every
 * call arrived.
 *
 *   sdk-consumer AGENT [ARGUMENTS]   (the agent run with INKORA_SIMULATED_PADS=1)
 *
 * Prints one line per step; exit 0 when every check held.
 */
#include <inkora-graphics-enhanced-fonts.h>
#include <inkora-nibline-channel.h>
#include <inkora-nibline-config.h>
#include <inkora-nibline-display.h>
#include <inkora-nibline.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#if !INKORA_NIBLINE_VERSION_CHECK(2, 0, 0) || INKORA_NIBLINE_VERSION_CHECK(3, 0, 0)
#error "these headers are not those of libinkora-nibline 2"
#endif

static int failures = 0;

static void expect(int condition, const char* what) {
    printf("%s: %s\n", condition ? "ok" : "FAIL", what);
    if (!condition)
        failures++;
}

/* Dark pixels in the first 256 of row y, as the pad's frame buffer holds them. */
static int dark_pixels_in_row(inkora_device* pad, uint16_t y) {
    static inkora_hid_feature_pixel_values values;
    memset(&values, 0, sizeof values);
    values.start_x = 0;
    values.start_y = y;
    if (inkora_get_pixels(pad, &values) != INKORA_CODE_SUCCESS)
        return -1;
    int dark = 0;
    for (unsigned i = 0; i < values.number_of_pixels && i < INKORA_PIXEL_VALUES_MAX; i++) {
        const inkora_pixel_argb* p = &values.color_data.color[i];
        if (p->r + p->g + p->b < 3 * 128)
            dark++;
    }
    return dark;
}

static void use_pad(inkora_device* pad) {
    /* A configuration report, one field changed, and the pad's copy read back raw. */
    inkora_hid_feature_display_settings settings = inkora_get_display_settings(pad);
    expect(settings.report_id == INKORA_REPORT_ID_DISPLAY_SETTINGS, "the display settings are read over the channel");
    uint8_t brightness = (uint8_t)(settings.brightness + 77);
    settings.brightness = brightness;
    expect(inkora_set_display_settings(pad, settings) == INKORA_CODE_SUCCESS, "the changed brightness is written");
    uint8_t raw[INKORA_DISPLAY_SETTINGS_LENGTH] = {INKORA_REPORT_ID_DISPLAY_SETTINGS};
    expect(inkora_hid_get_feature_report(pad, raw, sizeof raw) == INKORA_CODE_SUCCESS && raw[1] == brightness,
           "the pad holds the new brightness");
    expect(inkora_get_display_settings(pad).brightness == brightness, "and the library reads it back");

    /* Text drawn with the library's font lands in the pad's frame buffer. */
    const char* text = "Hello from C";
    uint32_t code_points = 0;
    UChar32* parsed = parse_string_encoding(text, (uint32_t)strlen(text), "utf-8", &code_points);
    uint32_t width = parsed ? enhanced_get_string_width(&inkora_default, parsed) : 0;
    free(parsed);
    expect(code_points == strlen(text) && width > 0 && width < 256, "the enhanced fonts measure the text");
    expect(inkora_device_draw_text(pad, text, 10, 10, INKORA_ALIGN_LEFT, 0) == INKORA_CODE_SUCCESS,
           "the text is drawn");
    int above = 0, in_text = 0, below = 0;
    for (uint16_t y = 0; y < 10; y++)
        above += dark_pixels_in_row(pad, y);
    for (uint16_t y = 10; y < 30; y++)
        in_text += dark_pixels_in_row(pad, y);
    for (uint16_t y = 100; y < 110; y++)
        below += dark_pixels_in_row(pad, y);
    printf("dark pixels: above %d, text rows %d, below %d\n", above, in_text, below);
    expect(above == 0 && below == 0 && in_text > 20, "the pad's frame buffer shows the text where it was drawn");
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s AGENT [ARGUMENTS]\n", argv[0]);
        return 2;
    }
    printf("headers %d.%d.%d\n", INKORA_NIBLINE_VERSION_MAJOR, INKORA_NIBLINE_VERSION_MINOR,
           INKORA_NIBLINE_VERSION_PATCH);
    int to_agent[2], from_agent[2];
    if (pipe(to_agent) != 0 || pipe(from_agent) != 0)
        return 1;
    pid_t agent = fork();
    if (agent == 0) {
        dup2(to_agent[0], STDIN_FILENO);
        dup2(from_agent[1], STDOUT_FILENO);
        close(to_agent[0]), close(to_agent[1]), close(from_agent[0]), close(from_agent[1]);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    close(to_agent[0]);
    close(from_agent[1]);

    inkora_init();
    int status = 1;
    if (inkora_channel_connect_fds(from_agent[0], to_agent[1], 5000) != INKORA_CODE_SUCCESS) {
        printf("FAIL: cannot connect: %s\n", inkora_channel_last_error());
    } else {
        inkora_add_device_driver(&inkora_channel_driver);
        inkora_device* pads = NULL;
        inkora_device* pad = NULL;
        inkora_list_devices(&pads);
        for (inkora_device* d = pads; d != NULL && pad == NULL; d = d->next)
            if (d->driver == &inkora_channel_driver)
                pad = d;
        if (pad == NULL) {
            printf("FAIL: the agent lists no pad\n");
        } else if (inkora_open_device(pad) != INKORA_CODE_SUCCESS) {
            printf("FAIL: cannot open pad %s: %s\n", pad->path, inkora_get_last_error());
        } else {
            printf("pad %s: %s\n", pad->path, pad->model);
            use_pad(pad);
            inkora_close_device(pad);
            status = failures == 0 ? 0 : 1;
        }
        inkora_free_device_list(pads);
        inkora_channel_disconnect();
    }
    close(to_agent[1]); /* the agent sees its input end and leaves */
    waitpid(agent, NULL, 0);
    close(from_agent[0]);
    inkora_destroy();
    return status;
}
