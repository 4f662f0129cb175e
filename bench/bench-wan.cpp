// Figures for the channel driver over a long link: a delay line between the
// driver (in this process) and the agent (penlark-remote-standalone with one
// simulated pad, started over pipes as the plug-in starts it) holds every
// message for the given one-way delay in each direction.
//
// For each delay it measures, through the device library, what a remote
// application does most:
//   - info: opening the pad (the library's queries at open) and the queries
//     of `inkora-remote info` (version, unique identifier, status,
//     capabilities, regions) in one inkora_get_device_info;
//   - a full-screen picture at colour depth 8 and 24;
//   - a 64 KiB firmware download (command mode, begin, 512 blocks of 128
//     bytes, end, pen mode), as `inkora-remote firmware` sends it;
//   - a screenshot (the whole display read back pixel report by pixel report,
//     as `inkora-remote display screenshot` reads it);
// and prints the round trips each costs beyond the undelayed run,
// (t(D) - t(0)) / 2D, beside the request messages the driver wrote for it
// (counted by the delay line from the message headers).
//
// Then a pen stream: the delay line, on the agent's side of the link, hands
// the agent a pen-input-simulation report (feature 253) every 2 ms, so the
// simulated pad emits 500 input reports a second as a pad does while
// signing. It prints the reports per second that reach the library's input
// callback and the latency from the agent to the callback (p50, p99), which
// includes the one-way delay itself.
//
// An operation that would run past its time budget at a delay is cut short
// after the budget and its time extrapolated by the share done (marked "~").
//
//   bench-wan [--delays 0,10,25,50] [--budget-s 6] [--pen-s 2] [--repetitions 5] [--pen-only]
//
// It is a benchmark, not a test: ctest does not run it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "inkora-graphics.h"
#include "inkora-nibline-channel.h"
#include "inkora-nibline-config.h"
#include "inkora-nibline-display.h"
#include "inkora-nibline.h"
#include "remote-peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Bytes held by one direction of the delay line before its reader waits.
constexpr size_t kLaneCapacity = 4u << 20;
// Sequence numbers of the messages the delay line adds for the pen stream;
// far above the driver's, whose numbers count up from 10.
constexpr uint32_t kInjectedSeqBase = 0xF0000000u;
constexpr uint32_t kPenIntervalUs = 2000; // 500 reports a second
constexpr size_t kFirmwareBytes = 64u << 10;
constexpr size_t kFirmwareBlock = 128;

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool write_all(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Length of the remote-to-agent message at the start of bytes: 0 while it
// is incomplete, nullopt for a type the remote side never sends.
std::optional<size_t> message_length(std::span<const uint8_t> b) {
    constexpr size_t header = 5;
    constexpr uint32_t field_max = 1u << 20;
    if (b.size() < header)
        return 0;
    // Fixed parts: [header][4-byte length][that many bytes][tail...].
    auto with_field = [&](size_t at, size_t tail) -> std::optional<size_t> {
        if (b.size() < at + 4)
            return 0;
        const uint32_t n = be32(b.data() + at);
        if (n > field_max)
            return std::nullopt;
        const size_t total = at + 4 + n + tail;
        return b.size() < total ? 0 : total;
    };
    switch (b[0]) {
    case 1:  // enumerate
    case 17: // ping
    case 18: // pong
        return header;
    case 3: // open
    case 5: // close
    case 7: // read
        return with_field(header, 0);
    case 19: // bulk read: path, maximum_reports
        return with_field(header, 4);
    case 13: // get feature: path, report_id, report_len
        return with_field(header, 5);
    case 21: // version: total_len and its bytes
        return with_field(header, 0);
    case 9:    // set output: path, report
    case 11: { // set feature
        if (b.size() < header + 4)
            return 0;
        const uint32_t path = be32(b.data() + header);
        if (path > field_max)
            return std::nullopt;
        return with_field(header + 4 + path, 0);
    }
    default:
        return std::nullopt;
    }
}

struct Chunk {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    int64_t injected = -1; // index of a pen report the delay line added
};

// One direction of the delay line: chunks wait until their due time, in
// order; chunks the line adds itself (the agent's side of the pen stream)
// go out at once, between whole messages.
class Lane {
public:
    // Waits while the lane is full; false once stopped.
    bool push(Chunk chunk) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return stopped_ || held_ < kLaneCapacity; });
        if (stopped_)
            return false;
        held_ += chunk.bytes.size();
        (chunk.injected >= 0 ? immediate_ : delayed_).push_back(std::move(chunk));
        ready_.notify_one();
        return true;
    }
    // The next chunk that is due; nullopt once stopped.
    std::optional<Chunk> pop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopped_)
                return std::nullopt;
            std::deque<Chunk>* from = nullptr;
            if (!immediate_.empty())
                from = &immediate_;
            else if (!delayed_.empty() && delayed_.front().due <= Clock::now())
                from = &delayed_;
            if (from != nullptr) {
                Chunk chunk = std::move(from->front());
                from->pop_front();
                held_ -= chunk.bytes.size();
                space_.notify_all();
                return chunk;
            }
            if (delayed_.empty())
                ready_.wait(lock);
            else
                ready_.wait_until(lock, delayed_.front().due);
        }
    }
    void stop() {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        ready_.notify_all();
        space_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::deque<Chunk> delayed_;
    std::deque<Chunk> immediate_;
    size_t held_ = 0;
    bool stopped_ = false;
};

// The delay line: driver <-> (pipes) <-> four threads <-> (pipes) <-> agent.
class DelayLine {
public:
    DelayLine(int from_driver, int to_driver, int to_agent, int from_agent)
        : from_driver_(from_driver), to_driver_(to_driver), to_agent_(to_agent), from_agent_(from_agent) {
        threads_.emplace_back([this] { read_driver(); });
        threads_.emplace_back([this] { write_lane(up_, to_agent_, true); });
        threads_.emplace_back([this] { read_agent(); });
        threads_.emplace_back([this] { write_lane(down_, to_driver_, false); });
    }
    ~DelayLine() { stop(); }

    void stop() {
        stopping_ = true;
        up_.stop();
        down_.stop();
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
    }

    void set_delay_ms(int ms) { delay_ms_ = ms; }
    // Request messages the driver has written (pings, pongs and version
    // messages not counted).
    uint64_t requests() const { return requests_; }
    bool broken() const { return broken_; }

    // Pen stream bookkeeping: the time each added report went to the agent.
    void begin_pen(size_t count) {
        const std::lock_guard lock(pen_mutex_);
        injected_at_.assign(count, Clock::time_point{});
    }
    Clock::time_point injected_at(size_t index) {
        const std::lock_guard lock(pen_mutex_);
        return index < injected_at_.size() ? injected_at_[index] : Clock::time_point{};
    }
    // Hands the agent a pen-input-simulation report for pad alias with the
    // report's index in its coordinates (x: low 16 bits, y: high 16 bits).
    void inject_pen(std::string_view alias, uint32_t index) {
        std::vector<uint8_t> m;
        const uint32_t seq = kInjectedSeqBase + (index & 0x0FFFFFFFu);
        m.push_back(11);
        for (int i = 0; i < 4; ++i)
            m.push_back(static_cast<uint8_t>(seq >> (8 * i)));
        auto put_be32 = [&](uint32_t v) {
            for (int i = 3; i >= 0; --i)
                m.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        put_be32(static_cast<uint32_t>(alias.size()));
        m.insert(m.end(), alias.begin(), alias.end());
        std::array<uint8_t, INKORA_PEN_INPUT_SIMULATION_LENGTH> report{};
        report[0] = INKORA_REPORT_ID_PEN_INPUT_SIMULATION;
        report[2] = 1; // coordinate report (input report 1)
        report[6] = 1; // pen down
        report[7] = static_cast<uint8_t>(index & 0xFF);
        report[8] = static_cast<uint8_t>((index >> 8) & 0xFF);
        report[9] = static_cast<uint8_t>((index >> 16) & 0xFF);
        report[10] = static_cast<uint8_t>((index >> 24) & 0xFF);
        put_be32(static_cast<uint32_t>(report.size()));
        m.insert(m.end(), report.begin(), report.end());
        up_.push(Chunk{Clock::now(), std::move(m), static_cast<int64_t>(index)});
    }

private:
    Clock::time_point due() const { return Clock::now() + std::chrono::milliseconds(delay_ms_.load()); }

    // Waits until fd is readable; false when stopping.
    bool wait_readable(int fd) {
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 100);
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
        }
        return false;
    }

    // Driver to agent: whole messages, each counted by its type.
    void read_driver() {
        std::vector<uint8_t> pending;
        std::vector<uint8_t> buffer(65536);
        while (wait_readable(from_driver_)) {
            const ssize_t n = ::read(from_driver_, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
            size_t at = 0;
            for (;;) {
                const auto length = message_length(std::span<const uint8_t>(pending).subspan(at));
                if (!length) {
                    std::fprintf(stderr, "bench-wan: the driver wrote a message of unknown type %u\n", pending[at]);
                    broken_ = true;
                    up_.stop();
                    return;
                }
                if (*length == 0)
                    break;
                const uint8_t type = pending[at];
                if (type != 17 && type != 18 && type != 21)
                    ++requests_;
                if (!up_.push(Chunk{due(), std::vector<uint8_t>(pending.begin() + static_cast<ptrdiff_t>(at),
                                                                pending.begin() + static_cast<ptrdiff_t>(at + *length))}))
                    return;
                at += *length;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(at));
        }
        up_.stop();
    }

    // Agent to driver: chunks as they come.
    void read_agent() {
        std::vector<uint8_t> buffer(65536);
        while (wait_readable(from_agent_)) {
            const ssize_t n = ::read(from_agent_, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (!down_.push(Chunk{due(), std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)}))
                return;
        }
    }

    void write_lane(Lane& lane, int fd, bool to_agent) {
        while (auto chunk = lane.pop()) {
            if (to_agent && chunk->injected >= 0) {
                const std::lock_guard lock(pen_mutex_);
                if (static_cast<size_t>(chunk->injected) < injected_at_.size())
                    injected_at_[static_cast<size_t>(chunk->injected)] = Clock::now();
            }
            if (!write_all(fd, chunk->bytes.data(), chunk->bytes.size())) {
                broken_ = true;
                return;
            }
        }
    }

    int from_driver_, to_driver_, to_agent_, from_agent_;
    std::atomic<int> delay_ms_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> broken_{false};
    std::atomic<uint64_t> requests_{0};
    Lane up_;
    Lane down_;
    std::mutex pen_mutex_;
    std::vector<Clock::time_point> injected_at_;
    std::vector<std::thread> threads_;
};

struct Options {
    std::vector<int> delays{0, 10, 25, 50};
    double budget_s = 6.0;
    double pen_s = 2.0;
    int repetitions = 5;
    bool pen_only = false; // the pen stream alone
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--pen-only") {
            o.pen_only = true;
            continue;
        }
        if (i + 1 >= argc)
            return std::nullopt;
        const char* v = argv[++i];
        if (a == "--delays") {
            o.delays.clear();
            for (const char* p = v; *p != '\0';) {
                char* end = nullptr;
                const long d = std::strtol(p, &end, 10);
                if (end == p || d < 0 || d > 1000)
                    return std::nullopt;
                o.delays.push_back(static_cast<int>(d));
                p = *end == ',' ? end + 1 : end;
                if (*end != ',' && *end != '\0')
                    return std::nullopt;
            }
        } else if (a == "--budget-s") {
            o.budget_s = std::atof(v);
        } else if (a == "--pen-s") {
            o.pen_s = std::atof(v);
        } else if (a == "--repetitions") {
            o.repetitions = std::max(1, std::atoi(v));
        } else {
            return std::nullopt;
        }
    }
    // The undelayed run is the reference: always first.
    o.delays.erase(std::remove(o.delays.begin(), o.delays.end(), 0), o.delays.end());
    o.delays.insert(o.delays.begin(), 0);
    if (o.budget_s <= 0 || o.pen_s <= 0)
        return std::nullopt;
    return o;
}

// One timed run: milliseconds (extrapolated from the share done when the
// budget ran out), the requests written, and whether it was cut short.
struct Run {
    double ms = -1.0;
    uint64_t requests = 0;
    bool extrapolated = false;
};

struct Bench {
    DelayLine* line = nullptr;
    inkora_device* pad = nullptr;
    inkora_bitmap bitmap{};
    double budget_s = 8.0;
};

template <typename F>
Run timed(Bench& b, F&& body) {
    Run run;
    const uint64_t before = b.line->requests();
    const auto start = Clock::now();
    double share = 1.0;
    if (!body(start, share))
        return run;
    run.ms = Ms(Clock::now() - start).count() / share;
    run.extrapolated = share < 1.0;
    run.requests = b.line->requests() - before;
    return run;
}

bool out_of_budget(const Bench& b, Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count() > b.budget_s;
}

Run run_info(Bench& b) {
    Run run = timed(b, [&](Clock::time_point, double&) {
        if (inkora_open_device(b.pad) != INKORA_CODE_SUCCESS)
            return false;
        inkora_device_info info;
        const bool ok = inkora_get_device_info(b.pad, &info) == INKORA_CODE_SUCCESS &&
                        info.version.report_id == INKORA_REPORT_ID_VERSION && info.has_uuid == 1 &&
                        info.status.report_id == INKORA_REPORT_ID_DEVICE_STATUS &&
                        info.capabilities.report_id == INKORA_REPORT_ID_CAPABILITIES && info.regions != nullptr;
        inkora_free_device_info(&info);
        return ok;
    });
    inkora_close_device(b.pad);
    return run;
}

Run run_picture(Bench& b, int32_t depth) {
    return timed(b, [&](Clock::time_point, double&) {
        return inkora_transfer_bitmap_to_device(b.pad, &b.bitmap, 0, 0, depth) == INKORA_CODE_SUCCESS;
    });
}

uint8_t firmware_checksum(uint32_t address, const uint8_t* data) {
    uint32_t sum = (address & 0xFF) + ((address >> 8) & 0xFF) + ((address >> 16) & 0xFF) + (address >> 24);
    for (size_t i = 0; i < kFirmwareBlock; ++i)
        sum += data[i];
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

Run run_firmware(Bench& b) {
    return timed(b, [&](Clock::time_point start, double& share) {
        auto command = [&](uint16_t status) {
            inkora_hid_feature_download_command_status record{};
            record.report_id = INKORA_REPORT_ID_DOWNLOAD_COMMAND_STATUS;
            record.command_status = status;
            return inkora_set_firmware_download_status(b.pad, record) == INKORA_CODE_SUCCESS;
        };
        if (inkora_set_run_mode(b.pad, INKORA_RUNMODE_COMMAND) != INKORA_CODE_SUCCESS || !command(1))
            return false;
        constexpr size_t blocks = kFirmwareBytes / kFirmwareBlock;
        size_t done = 0;
        for (; done < blocks; ++done) {
            if (out_of_budget(b, start))
                break;
            inkora_hid_feature_firmware_download block{};
            block.report_id = INKORA_REPORT_ID_FIRMWARE_DOWNLOAD;
            block.address = static_cast<uint32_t>(done * kFirmwareBlock);
            for (size_t i = 0; i < kFirmwareBlock; ++i)
                block.data[i] = static_cast<uint8_t>(done * 7 + i);
            block.checksum = firmware_checksum(block.address, block.data);
            if (inkora_set_firmware(b.pad, block) != INKORA_CODE_SUCCESS)
                return false;
        }
        const bool finished = done == blocks;
        if (!command(finished ? 2 : 3) || inkora_set_run_mode(b.pad, INKORA_RUNMODE_PEN) != INKORA_CODE_SUCCESS)
            return false;
        share = static_cast<double>(std::max<size_t>(done, 1)) / blocks;
        return true;
    });
}

Run run_screenshot(Bench& b) {
    return timed(b, [&](Clock::time_point start, double& share) {
        const uint32_t width = b.pad->display_info.width;
        const uint32_t height = b.pad->display_info.height;
        // As `inkora-remote display screenshot` reads: the reports of many
        // rows together, one at each multiple of 256 pixels along a row,
        // the rest of a stretch one report at a time where the pad gave fewer.
        constexpr uint32_t stride = INKORA_PIXEL_VALUES_MAX;
        const uint32_t per_row = (width + stride - 1) / stride;
        constexpr uint32_t rows_per_call = 64;
        std::vector<inkora_hid_feature_pixel_values> records(static_cast<size_t>(per_row) * rows_per_call);
        auto single = std::make_unique<inkora_hid_feature_pixel_values>();
        uint32_t rows = 0;
        while (rows < height) {
            if (out_of_budget(b, start))
                break;
            const uint32_t n_rows = std::min<uint32_t>(rows_per_call, height - rows);
            const uint32_t n = n_rows * per_row;
            for (uint32_t i = 0; i < n; ++i) {
                records[i] = {};
                records[i].start_x = static_cast<uint16_t>((i % per_row) * stride);
                records[i].start_y = static_cast<uint16_t>(rows + i / per_row);
            }
            if (inkora_get_pixels_many(b.pad, records.data(), n) != INKORA_CODE_SUCCESS)
                return false;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t x = (i % per_row) * stride;
                const uint32_t end = std::min<uint32_t>(x + stride, width);
                x += std::min<uint32_t>(records[i].number_of_pixels, end - x);
                while (x < end) {
                    *single = {};
                    single->start_x = static_cast<uint16_t>(x);
                    single->start_y = static_cast<uint16_t>(rows + i / per_row);
                    if (inkora_get_pixels(b.pad, single.get()) != INKORA_CODE_SUCCESS ||
                        single->number_of_pixels == 0)
                        return false;
                    x += std::min<uint32_t>(single->number_of_pixels, end - x);
                }
            }
            rows += n_rows;
        }
        share = static_cast<double>(std::max<uint32_t>(rows, 1)) / height;
        return true;
    });
}

// ---- the pen stream --------------------------------------------------------------

struct PenReceipts {
    std::mutex mutex;
    std::vector<Clock::time_point> at;
    size_t received = 0;
    size_t out_of_order = 0;
    int64_t last = -1;
};
PenReceipts* pen_receipts = nullptr;

void pen_callback(inkora_device*, inkora_input_report*, uint8_t, const uint8_t* raw, uint32_t length) {
    if (pen_receipts == nullptr || raw == nullptr || length < 6 || raw[0] != 1)
        return;
    const auto now = Clock::now();
    const uint32_t index = uint32_t{raw[2]} | (uint32_t{raw[3]} << 8) | (uint32_t{raw[4]} << 16) |
                           (uint32_t{raw[5]} << 24);
    const std::lock_guard lock(pen_receipts->mutex);
    if (index >= pen_receipts->at.size())
        return;
    if (pen_receipts->at[index] == Clock::time_point{})
        ++pen_receipts->received;
    pen_receipts->at[index] = now;
    if (static_cast<int64_t>(index) < pen_receipts->last)
        ++pen_receipts->out_of_order;
    pen_receipts->last = index;
}

struct PenFigures {
    size_t sent = 0;
    size_t received = 0;
    size_t out_of_order = 0;
    double per_second = 0;
    double p50 = -1;
    double p99 = -1;
};

std::optional<PenFigures> run_pen(Bench& b, double seconds, int delay_ms) {
    const size_t count = static_cast<size_t>(seconds * 1e6 / kPenIntervalUs);
    PenReceipts receipts;
    receipts.at.assign(count + 1, Clock::time_point{});
    pen_receipts = &receipts;
    b.line->begin_pen(count + 1);
    if (inkora_open_device(b.pad) != INKORA_CODE_SUCCESS) {
        pen_receipts = nullptr;
        return std::nullopt;
    }
    inkora_register_input_callback(b.pad, pen_callback);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop && inkora_device_is_open(b.pad) == 1)
            inkora_device_read(b.pad);
    });
    const std::string alias = b.pad->path != nullptr ? b.pad->path : "1";
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(kPenIntervalUs * i));
        b.line->inject_pen(alias, static_cast<uint32_t>(i));
    }
    const auto sent_until = Clock::now();
    // Stragglers: up to four one-way delays and half a second more.
    const auto wait_until = sent_until + std::chrono::milliseconds(4 * delay_ms + 500);
    for (;;) {
        {
            const std::lock_guard lock(receipts.mutex);
            if (receipts.received >= count)
                break;
        }
        if (Clock::now() > wait_until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    b.line->inject_pen(alias, static_cast<uint32_t>(count)); // wakes the read cycle
    reader.join();
    inkora_unregister_input_callback(b.pad, pen_callback);
    inkora_close_device(b.pad);

    PenFigures f;
    f.sent = count;
    std::vector<double> latencies;
    {
        const std::lock_guard lock(receipts.mutex);
        pen_receipts = nullptr;
        f.out_of_order = receipts.out_of_order;
        for (size_t i = 0; i < count; ++i) {
            const Clock::time_point sent = b.line->injected_at(i);
            if (receipts.at[i] == Clock::time_point{} || sent == Clock::time_point{})
                continue;
            latencies.push_back(Ms(receipts.at[i] - sent).count());
        }
    }
    f.received = latencies.size();
    f.per_second = static_cast<double>(f.received) / std::chrono::duration<double>(sent_until - start).count();
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        f.p50 = latencies[latencies.size() / 2];
        f.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    return f;
}

// ---- the table ---------------------------------------------------------------------

struct Operation {
    const char* name;
    double goal; // round trips
    Run (*run)(Bench&);
    bool budgeted;
};

Run info(Bench& b) { return run_info(b); }
Run picture8(Bench& b) { return run_picture(b, 8); }
Run picture24(Bench& b) { return run_picture(b, 24); }

const Operation operations[] = {
    {"info (open + queries)", 6, info, false},
    {"picture, depth 8", 10, picture8, false},
    {"picture, depth 24", 10, picture24, false},
    {"firmware 64 KiB", 12, run_firmware, true},
    {"screenshot", 12, run_screenshot, true},
};
constexpr size_t kOperations = std::size(operations);

// The median of repetitions runs (one run when the budget would not allow more).
Run measure(Bench& b, const Operation& op, int repetitions) {
    std::vector<Run> runs;
    for (int i = 0; i < repetitions; ++i) {
        Run r = op.run(b);
        if (r.ms < 0)
            return r;
        runs.push_back(r);
        if (r.extrapolated || r.ms > 1000.0)
            break;
    }
    std::sort(runs.begin(), runs.end(), [](const Run& x, const Run& y) { return x.ms < y.ms; });
    return runs[runs.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: bench-wan [--delays 0,10,25,50] [--budget-s 6] [--pen-s 2] [--repetitions 5] [--pen-only]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    inkora_init();

    // driver -> line -> agent and back, each hop a pipe.
    int driver_up[2], driver_down[2], agent_in[2], agent_out[2];
    if (pipe2(driver_up, O_CLOEXEC) != 0 || pipe2(driver_down, O_CLOEXEC) != 0 || pipe2(agent_in, O_CLOEXEC) != 0 ||
        pipe2(agent_out, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
    }
    inkora::peer::AgentOptions agent;
    agent.executable = INKORA_AGENT_PATH;
    agent.environment = {{"INKORA_SIMULATED_PADS", "1"}};
    agent.unset_environment = {"INKORA_DEBUG", "INKORA_TRACE", "INKORA_DEBUG_HANDLERS"};
    const pid_t pid = fork();
    if (pid == 0)
        inkora::peer::exec_agent(agent, agent_in[0], agent_out[1]);
    ::close(agent_in[0]);
    ::close(agent_out[1]);
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    auto line = std::make_unique<DelayLine>(driver_up[0], driver_down[1], agent_in[1], agent_out[0]);
    if (inkora_channel_connect_fds(driver_down[0], driver_up[1], 10000) != INKORA_CODE_SUCCESS) {
        std::fprintf(stderr, "cannot reach the agent: %s\n", inkora_channel_last_error());
        return 1;
    }
    inkora_add_device_driver(&inkora_channel_driver);
    inkora_device* chain = nullptr;
    inkora_list_devices(&chain);
    inkora_device* pad = nullptr;
    for (inkora_device* d = chain; d != nullptr; d = d->next)
        if (d->driver == &inkora_channel_driver && pad == nullptr)
            pad = d;
    if (pad == nullptr || inkora_open_device(pad) != INKORA_CODE_SUCCESS) {
        std::fprintf(stderr, "cannot open the agent's pad: %s\n", inkora_get_last_error());
        return 1;
    }

    Bench b;
    b.line = line.get();
    b.pad = pad;
    b.budget_s = options->budget_s;
    const uint32_t width = pad->display_info.width;
    const uint32_t height = pad->display_info.height;
    std::vector<uint8_t> buffer(static_cast<size_t>(((width * 24 + 31) / 32) * 4) * height + INKORA_BITMAP_HEADER_SIZE);
    inkora_bitmap_init(&b.bitmap, buffer.data(), width, height);
    inkora_fill_circle(&b.bitmap, static_cast<int32_t>(width / 2), static_cast<int32_t>(height / 2),
                       static_cast<int32_t>(std::min(width, height) / 3), 0x204080FFu);
    inkora_close_device(pad);

    const size_t delays = options->delays.size();
    std::vector<std::array<Run, kOperations>> results(delays);
    std::vector<std::optional<PenFigures>> pens(delays);
    int status = 0;
    for (size_t d = 0; d < delays; ++d) {
        const int delay = options->delays[d];
        line->set_delay_ms(delay);
        std::fprintf(stderr, "bench-wan: one-way delay %d ms...\n", delay);
        for (size_t o = 0; o < kOperations && !options->pen_only; ++o) {
            const Operation& op = operations[o];
            const bool needs_open = op.run != info;
            if (needs_open && inkora_open_device(pad) != INKORA_CODE_SUCCESS) {
                std::fprintf(stderr, "bench-wan: cannot open the pad: %s\n", inkora_get_last_error());
                return 1;
            }
            // A warm-up run undelayed, so that neither side pays for a cold start.
            if (delay == 0 && !op.budgeted)
                op.run(b);
            results[d][o] = measure(b, op, delay == 0 ? options->repetitions : 1);
            if (results[d][o].ms < 0) {
                std::fprintf(stderr, "bench-wan: %s failed at %d ms: %s\n", op.name, delay, inkora_get_last_error());
                status = 1;
            }
            if (needs_open)
                inkora_close_device(pad);
        }
        pens[d] = run_pen(b, options->pen_s, delay);
        if (!pens[d]) {
            std::fprintf(stderr, "bench-wan: pen stream failed at %d ms: %s\n", delay, inkora_get_last_error());
            status = 1;
        }
    }

    std::printf("Channel driver over a delay line (agent with one simulated pad, %u x %u display)\n", width, height);
    std::printf("round trips: (t(D) - t(0)) / 2D beyond the undelayed run; requests: request messages the driver "
                "wrote; ~: cut at %.0f s and extrapolated\n\n",
                options->budget_s);
    std::printf("%-22s %8s %9s %6s", "operation", "requests", "ms at 0", "goal");
    for (size_t d = 1; d < delays; ++d)
        std::printf("   %5d ms: rt (ms)   ", options->delays[d]);
    std::printf("\n");
    for (size_t o = 0; o < kOperations && !options->pen_only; ++o) {
        const Run& base = results[0][o];
        std::printf("%-22s %8llu %9.1f  <=%-3.0f", operations[o].name, static_cast<unsigned long long>(base.requests),
                    base.ms, operations[o].goal);
        for (size_t d = 1; d < delays; ++d) {
            const Run& r = results[d][o];
            if (r.ms < 0 || base.ms < 0) {
                std::printf("   %-22s", "failed");
                continue;
            }
            const double rt = (r.ms - base.ms) / (2.0 * options->delays[d]);
            char cell[64];
            std::snprintf(cell, sizeof cell, "%s%.1f (%s%.0f) %s", r.extrapolated ? "~" : "", rt,
                          r.extrapolated ? "~" : "", r.ms, rt <= operations[o].goal ? "ok" : "NO");
            std::printf("   %-22s", cell);
        }
        std::printf("\n");
    }
    std::printf("\nPen stream: %u reports/s for %.1f s, injected at the agent; latency from the agent to the input "
                "callback (one-way delay included)\n",
                1000000u / kPenIntervalUs, options->pen_s);
    std::printf("%8s %6s %9s %10s %9s %9s %12s %6s\n", "delay ms", "sent", "received", "per s", "p50 ms", "p99 ms",
                "goal p50 <=", "met");
    for (size_t d = 0; d < delays; ++d) {
        const int delay = options->delays[d];
        if (!pens[d]) {
            std::printf("%8d failed\n", delay);
            continue;
        }
        const PenFigures& f = *pens[d];
        const bool kept_up = f.received == f.sent && f.out_of_order == 0;
        const bool met = kept_up && f.p50 >= 0 && f.p50 <= delay + 5.0;
        std::printf("%8d %6zu %9zu %10.1f %9.2f %9.2f %12d %6s%s\n", delay, f.sent, f.received, f.per_second, f.p50,
                    f.p99, delay + 5, met ? "yes" : "no", f.out_of_order > 0 ? " (out of order)" : "");
    }

    inkora_free_device_list(chain);
    inkora_channel_disconnect();
    if (line->broken())
        status = 1;
    line->stop();
    line.reset();
    ::close(agent_in[1]);
    int exit_status = 0;
    waitpid(pid, &exit_status, 0);
    for (int fd : {driver_up[0], driver_up[1], driver_down[0], driver_down[1], agent_out[0]})
        ::close(fd);
    inkora_destroy();
    return status;
}
