/*
 * channel-example: the device library used on an agent's pads, from C.
 *
 * It starts the agent (the program and arguments given on the command line)
 * with two pipes for its standard input and output, connects the channel
 * driver to them and adds it to the library. From then on the agent's pads
 * are ordinary devices: the example lists them, opens the first, prints its
 * display information and draws a line of text on it.
 *
 *   cc channel-example.c $(pkg-config --cflags --libs inkora-nibline) -o channel-example
 *   INKORA_SIMULATED_PADS=1 ./channel-example /opt/penlark-remote/penlark-remote-standalone
 */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <inkora-nibline-channel.h>
#include <inkora-nibline-display.h>
#include <inkora-nibline.h>

int main(int argc, char** argv) {
    int to_agent[2], from_agent[2];
    if (argc < 2) {
        fprintf(stderr, "usage: %s AGENT [ARGUMENTS]\n", argv[0]);
        return 2;
    }
    if (pipe(to_agent) != 0 || pipe(from_agent) != 0) {
        perror("pipe");
        return 1;
    }
    pid_t agent = fork();
    if (agent == 0) { /* the agent: its standard input and output are the pipes */
        dup2(to_agent[0], STDIN_FILENO);
        dup2(from_agent[1], STDOUT_FILENO);
        close(to_agent[0]), close(to_agent[1]), close(from_agent[0]), close(from_agent[1]);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    close(to_agent[0]);
    close(from_agent[1]);

    inkora_init();
    if (inkora_channel_connect_fds(from_agent[0], to_agent[1], 5000) != INKORA_CODE_SUCCESS) {
        fprintf(stderr, "cannot connect: %s\n", inkora_channel_last_error());
        return 1;
    }
    inkora_add_device_driver(&inkora_channel_driver);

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
        fprintf(stderr, "the agent has no pad\n");
    } else if (inkora_open_device(pad) != INKORA_CODE_SUCCESS) {
        fprintf(stderr, "cannot open pad %s: %s\n", pad->path, inkora_get_last_error());
    } else {
        const inkora_hid_feature_display_info* info = &pad->display_info;
        printf("display: %u x %u pixels, colour depth %u, text %u x %u, %u regions\n", info->width, info->height,
               info->color_depth, info->text_width, info->text_height, info->region_count);
        if (inkora_device_draw_text(pad, "Hello from C", 10, 10, INKORA_ALIGN_LEFT, 0) == INKORA_CODE_SUCCESS) {
            printf("drew \"Hello from C\" at (10, 10)\n");
            status = 0;
        } else {
            fprintf(stderr, "cannot draw: %s\n", inkora_get_last_error());
        }
        inkora_close_device(pad);
    }
    inkora_free_device_list(pads);
    inkora_channel_disconnect();
    close(to_agent[1]); /* the agent sees its input end and leaves */
    waitpid(agent, NULL, 0);
    close(from_agent[0]);
    inkora_destroy();
    return status;
}
