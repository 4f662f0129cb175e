// Figures for the channel driver: the time to send a full-screen image to a
// pad at each colour depth the pad model draws (1, 4, 8 and 24 bits), once
// over pipes to the agent (penlark-remote-standalone with one simulated pad,
// reached through the channel driver) and once locally (the simulated driver
// in this process), in the same run, with the ratio of the two.
//
// Both pads are opened through the device library and the image goes through
// inkora_transfer_bitmap_to_device, so the same feature reports (status polls
// for the display interlock and display chunks) are sent either way; over the
// channel each of them is one request and one reply.
//
//   bench-channel [repetitions]     (default 20; the median is printed)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inkora-graphics.h"
#include "inkora-nibline-channel.h"
#include "inkora-nibline-display.h"
#include "inkora-nibline-simulated.h"
#include "inkora-nibline.h"
#include "remote-peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t depths[] = {1, 4, 8, 24};

// The median time of one transfer in milliseconds, or a negative value when
// a transfer failed.
double median_transfer_ms(inkora_device* device, const inkora_bitmap& bitmap, int32_t depth, int repetitions) {
    // One transfer first, so that neither side pays for a cold start.
    if (inkora_transfer_bitmap_to_device(device, &bitmap, 0, 0, depth) != INKORA_CODE_SUCCESS)
        return -1.0;
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = Clock::now();
        if (inkora_transfer_bitmap_to_device(device, &bitmap, 0, 0, depth) != INKORA_CODE_SUCCESS)
            return -1.0;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Bytes a full-screen chunk plan sends, for the figures.
uint32_t chunks_of(inkora_device* device) { return inkora_simulated_written_report_count(device); }

} // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    signal(SIGPIPE, SIG_IGN);
    inkora_init();

    // The agent, started as the plug-in starts it, with one simulated pad.
    int to_agent[2] = {-1, -1};
    int from_agent[2] = {-1, -1};
    if (pipe2(to_agent, O_CLOEXEC) != 0 || pipe2(from_agent, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
    }
    inkora::peer::AgentOptions options;
    options.executable = INKORA_AGENT_PATH;
    options.environment = {{"INKORA_SIMULATED_PADS", "1"}};
    options.unset_environment = {"INKORA_DEBUG", "INKORA_TRACE", "INKORA_DEBUG_HANDLERS"};
    const pid_t pid = fork();
    if (pid == 0)
        inkora::peer::exec_agent(options, to_agent[0], from_agent[1]);
    ::close(to_agent[0]);
    ::close(from_agent[1]);
    if (pid < 0 || inkora_channel_connect_fds(from_agent[0], to_agent[1], 0) != INKORA_CODE_SUCCESS) {
        std::fprintf(stderr, "cannot reach the agent: %s\n", inkora_channel_last_error());
        return 1;
    }
    inkora_add_device_driver(&inkora_channel_driver);

    inkora_device* chain = nullptr;
    inkora_list_devices(&chain);
    inkora_device* remote = nullptr;
    for (inkora_device* d = chain; d != nullptr; d = d->next)
        if (d->driver == &inkora_channel_driver && remote == nullptr)
            remote = d;
    if (remote == nullptr || inkora_open_device(remote) != INKORA_CODE_SUCCESS) {
        std::fprintf(stderr, "cannot open the agent's pad: %s\n", inkora_get_last_error());
        return 1;
    }

    // The same pad model in this process.
    inkora_simulated_driver.driver_init();
    inkora_simulated_set_pad_count(1);
    inkora_device* local = nullptr;
    inkora_simulated_driver.list_devices(&inkora_simulated_driver, &local);
    if (local == nullptr || inkora_open_device(local) != INKORA_CODE_SUCCESS) {
        std::fprintf(stderr, "cannot open the local simulated pad: %s\n", inkora_get_last_error());
        return 1;
    }

    const uint32_t width = remote->display_info.width;
    const uint32_t height = remote->display_info.height;
    std::vector<uint8_t> buffer(static_cast<size_t>(((width * 24 + 31) / 32) * 4) * height + INKORA_BITMAP_HEADER_SIZE);
    inkora_bitmap bitmap;
    inkora_bitmap_init(&bitmap, buffer.data(), width, height);
    inkora_fill_circle(&bitmap, static_cast<int32_t>(width / 2), static_cast<int32_t>(height / 2),
                       static_cast<int32_t>(std::min(width, height) / 3), 0x204080FFu);

    std::printf("Full-screen image %u x %u, median of %d transfers each (agent over pipes vs. in process)\n", width,
                height, repetitions);
    std::printf("%-6s %8s %14s %14s %8s\n", "depth", "reports", "local ms", "channel ms", "ratio");
    int status = 0;
    for (const int32_t depth : depths) {
        const uint32_t before = chunks_of(local);
        const double local_ms = median_transfer_ms(local, bitmap, depth, repetitions);
        const uint32_t reports = (chunks_of(local) - before) / static_cast<uint32_t>(repetitions + 1);
        const double channel_ms = median_transfer_ms(remote, bitmap, depth, repetitions);
        if (local_ms < 0 || channel_ms < 0) {
            std::printf("%-6d transfer failed: %s\n", depth, inkora_get_last_error());
            status = 1;
            continue;
        }
        std::printf("%-6d %8u %14.3f %14.3f %8.1f\n", depth, reports, local_ms, channel_ms,
                    local_ms > 0 ? channel_ms / local_ms : 0.0);
    }

    inkora_close_device(local);
    inkora_free_device_list(local);
    inkora_close_device(remote);
    inkora_free_device_list(chain);
    inkora_channel_disconnect();
    ::close(to_agent[1]);
    int exit_status = 0;
    waitpid(pid, &exit_status, 0);
    ::close(from_agent[0]);
    inkora_destroy();
    return status;
}
