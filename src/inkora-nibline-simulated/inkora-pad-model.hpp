// A model of a signature pad's firmware as seen through its hidraw node: it
// answers feature-report gets and sets, emits input reports into its own
// queue, and keeps the state that later reports reveal. The simulated driver
// puts it behind a driver table; tests put it behind an emulated hidraw node.
#ifndef INKORA_PAD_MODEL_HPP
#define INKORA_PAD_MODEL_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "inkora-nibline.h"

namespace inkora::sim {

// Streaming, an addition beyond the pad's firmware behaviour (set by
// INKORA_SIMULATED_STREAM in the simulated driver), made for measuring what
// the agent costs per pen report without an emulated node: the model emits
// pen reports from its own timer at a fixed rate. Report number k is due at
// exactly k periods of CLOCK_MONOTONIC, a period being floor(1e9 / rate) ns,
// so a reader on the same machine knows its send time from k alone. It goes
// out as input report 1, pen down, with k's low 24 bits in the coordinates:
// x = k mod 4096, y = (k / 4096) mod 4096 (valid coordinates). A timer that
// wakes late emits every report it missed, each with its own number. As a
// hidraw node does, the model keeps at most 64 unread streamed reports and
// drops newer ones (counted); gaps in the numbers show the loss. The timer
// thread is named "inkora-stream" and asks for the lowest real-time priority
// (SCHED_FIFO; it stays at normal priority where that is not allowed), as a
// pad's reports come whatever the host's load.
class StreamSchedule {
public:
    // rate: reports per second (> 0); now_ns: CLOCK_MONOTONIC in ns. The
    // first report is the first one due after now_ns.
    StreamSchedule(uint32_t rate, uint64_t now_ns);
    uint64_t period_ns() const { return period_ns_; }
    // Number of the next report to emit and when it is due.
    uint64_t next() const { return next_; }
    uint64_t due_ns(uint64_t number) const;
    // The reports due at now_ns not yet emitted: [next(), returned number),
    // then counted as emitted.
    uint64_t take_due(uint64_t now_ns);

private:
    uint64_t period_ns_;
    uint64_t next_;
};

// The streamed report number k; and the number's low 24 bits read back from
// a streamed report (false when report is not one).
std::vector<uint8_t> stream_report(uint64_t number);
bool stream_number(std::span<const uint8_t> report, uint32_t& low24);

// The rate a text gives (INKORA_SIMULATED_STREAM): decimal digits only, 1 to
// 100000 reports per second; 0 for anything else.
uint32_t parse_stream_rate(std::string_view text);

class PadModel {
public:
    static constexpr uint16_t vendor_id = 0x18FB;
    static constexpr uint16_t product_id = 0x0100;
    static constexpr const char* model_name = "Simulated Pad";
    static constexpr const char* manufacturer_name = "Inkora";
    static constexpr uint16_t width = 320;
    static constexpr uint16_t height = 192;
    static constexpr uint8_t region_count = 5;
    static constexpr uint8_t caption_length = 16;

    // Pad k (1-based) of a set; k makes its error-correction table, and so
    // its unique identifier, its own.
    explicit PadModel(uint32_t index);
    ~PadModel();
    PadModel(const PadModel&) = delete;
    PadModel& operator=(const PadModel&) = delete;

    uint32_t index() const { return index_; }
    // The report descriptor: Report ID items for every input and feature id of the pad.
    static std::vector<uint8_t> report_descriptor();
    static bool declares(uint8_t report_id);

    // The node was opened: the pad reports that it is starting up for the next two status reads.
    void opened();

    // Feature requests; buffer[0] is the report id. 0 on success, else an
    // errno value (ENODEV once unplugged, EINVAL for an undeclared id).
    int get_feature(std::span<uint8_t> buffer);
    int set_feature(std::span<const uint8_t> buffer);

    // Input queue, oldest first.
    void queue_input(std::span<const uint8_t> report);
    // Takes the oldest report; false when none waits.
    bool pop_input(std::vector<uint8_t>& report);
    bool has_input() const;
    enum class Wait { report, timeout, unplugged, cancelled };
    // Waits up to timeout for a report (or until cancel() / unplug(), or
    // until *keep_waiting is false; whoever clears it then calls cancel()).
    Wait wait_input(std::vector<uint8_t>& report, std::chrono::milliseconds timeout,
                    const std::atomic<bool>* keep_waiting = nullptr);
    // Wakes every waiter of wait_input with Wait::cancelled.
    void cancel();

    // From now on reads and feature requests fail as an unplugged pad's (ENODEV).
    void unplug();
    bool unplugged() const;

    // Number of feature gets answered (refused ones included).
    uint64_t feature_gets() const;

    // Every feature report written (sets), in order.
    std::vector<std::vector<uint8_t>> written() const;

    // Called, without the model's lock, whenever a report is queued.
    void set_input_listener(std::function<void()> listener);

    // The pixel at (x, y) of the frame buffer as 0xRRGGBB.
    uint32_t pixel(uint32_t x, uint32_t y) const;

    // Streaming (see StreamSchedule): starts the timer at rate reports per
    // second (1 to max_stream_rate; else nothing), unless it already runs.
    static constexpr uint32_t max_stream_rate = 100000;
    static constexpr size_t stream_queue_limit = 64;
    // The timer thread's name (/proc/PID/task/TID/comm).
    static constexpr const char* stream_thread_name = "inkora-stream";
    void start_stream(uint32_t rate);
    // Stops the timer and waits for it; queued reports stay.
    void stop_stream();
    bool streaming() const;
    // Streamed reports dropped because stream_queue_limit reports waited unread.
    uint64_t stream_dropped() const;

private:
    void encode_regions(const std::vector<inkora_device_region_info>& table, std::span<uint8_t> out) const;
    void write_region(std::span<const uint8_t> report);
    void update_region(std::span<const uint8_t> report);
    void write_indexed_region(std::span<const uint8_t> report);
    void unpack_chunk(std::span<const uint8_t> report);
    void simulate_pen(std::span<const uint8_t> report, std::vector<std::vector<uint8_t>>& emitted);
    uint8_t region_at(uint16_t x, uint16_t y) const;
    void emit_streamed(uint64_t number);
    void stream_loop(uint32_t rate);

    const uint32_t index_;
    mutable std::mutex mutex_;
    std::condition_variable input_ready_;
    std::deque<std::vector<uint8_t>> input_;         // guarded by mutex_; oldest first
    std::vector<std::vector<uint8_t>> written_;      // guarded by mutex_
    std::map<uint8_t, std::vector<uint8_t>> registers_; // last write per id
    std::vector<inkora_device_region_info> defaults_;
    std::vector<inkora_device_region_info> current_;
    std::vector<uint32_t> frame_;                   // width * height, 0xRRGGBB
    uint32_t status_reads_after_open_ = 2;          // remaining "starting up" status reads
    uint8_t run_mode_ = 2;                          // pen
    uint8_t power_state_ = 0;
    uint8_t active_screen_ = 1;
    uint8_t region_index_ = 1;
    uint16_t pixel_x_ = 0;
    uint16_t pixel_y_ = 0;
    bool unplugged_ = false;
    uint64_t cancel_generation_ = 0;
    uint64_t feature_gets_ = 0;
    std::function<void()> listener_;
    uint64_t stream_dropped_ = 0;                   // guarded by mutex_

    std::mutex stream_control_;                     // held through a whole start or stop (join included)
    mutable std::mutex stream_mutex_;               // guards stream_stop_ and stream_thread_
    std::condition_variable stream_wake_;
    bool stream_stop_ = false;
    std::thread stream_thread_;
};

} // namespace inkora::sim

#endif
