// The pad model as other parts of the system rely on it: what it answers,
// what writes change, the input it emits, and the test controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <mutex>

#include "inkora-nibline-simulated.h"
#include "inkora-nibline.h"
#include "inkora-pad-model.hpp"

namespace {

using inkora::sim::PadModel;
using inkora::sim::StreamSchedule;
using Bytes = std::vector<uint8_t>;

Bytes get(PadModel& pad, uint8_t id, size_t length) {
    Bytes buffer(length, 0);
    buffer[0] = id;
    EXPECT_EQ(pad.get_feature(buffer), 0) << int(id);
    return buffer;
}

int set(PadModel& pad, Bytes report) { return pad.set_feature(report); }

uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

TEST(PadModel, StatusStartsUpForTwoReadsAfterEachOpenAndShowsIdleInCommandMode) {
    PadModel pad(1);
    pad.opened();
    EXPECT_EQ(get(pad, 13, 73)[1], 0x01);
    EXPECT_EQ(get(pad, 13, 73)[1], 0x01);
    const Bytes started = get(pad, 13, 73);
    EXPECT_EQ(started[1], 0x00);
    EXPECT_EQ(std::count(started.begin() + 2, started.end(), 0), 71); // no interlock held
    ASSERT_EQ(set(pad, {10, 0}), 0);                                  // run mode: command
    EXPECT_EQ(get(pad, 13, 73)[1], 0x10);
    pad.opened();
    EXPECT_EQ(get(pad, 13, 73)[1], 0x11);
}

TEST(PadModel, FixedReports) {
    PadModel pad(2);
    EXPECT_EQ(get(pad, 100, 10), (Bytes{0x64, 0x40, 0x01, 0xC0, 0x00, 0x08, 0x1E, 0x08, 0x05, 0x10}));
    EXPECT_EQ(get(pad, 22, 9), (Bytes{0x16, 1, 2, 3, 4, 5, 6, 0x34, 0x12}));
    const Bytes table = get(pad, 26, 2049);
    for (size_t i = 0; i < 2048; ++i)
        ASSERT_EQ(table[i + 1], static_cast<uint8_t>((i + 31 * 2) % 256)) << i;
    const Bytes capabilities = get(pad, 11, 65);
    EXPECT_EQ(capabilities[3], 0x0C);
    EXPECT_EQ(capabilities[5], 2);
    EXPECT_EQ(le16(capabilities, 9), 320);
    EXPECT_EQ(le16(capabilities, 11), 192);
    EXPECT_EQ(le16(capabilities, 13), 4096);
    EXPECT_EQ(le16(capabilities, 19), 4095);
    EXPECT_EQ(le16(capabilities, 23), 4095);
    EXPECT_EQ(capabilities[41], 0x83);
    EXPECT_EQ(capabilities[45], 1);
    EXPECT_EQ(get(pad, 170, 25), (Bytes{170, 4, 5, 30, 16, 16, 30, 30, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0}));
    EXPECT_EQ(get(pad, 171, 2), (Bytes{171, 1}));
    EXPECT_EQ(get(pad, 21, 2), (Bytes{21, 0}));
}

TEST(PadModel, WritesReadBack) {
    PadModel pad(1);
    ASSERT_EQ(set(pad, {2, 1}), 0); // power state is written as 2, read as 21
    EXPECT_EQ(get(pad, 21, 2), (Bytes{21, 1}));
    ASSERT_EQ(set(pad, {171, 3}), 0);
    EXPECT_EQ(get(pad, 171, 2), (Bytes{171, 3}));
    EXPECT_EQ(get(pad, 41, 6), (Bytes{41, 0, 0, 0, 0, 0})); // before any write
    ASSERT_EQ(set(pad, {41, 1, 2, 3, 4, 5}), 0);
    EXPECT_EQ(get(pad, 41, 6), (Bytes{41, 1, 2, 3, 4, 5}));
    EXPECT_EQ(pad.written(), (std::vector<Bytes>{{2, 1}, {171, 3}, {41, 1, 2, 3, 4, 5}}));
}

TEST(PadModel, UndeclaredIdsAndUnplugFail) {
    PadModel pad(1);
    Bytes buffer{99, 0};
    EXPECT_EQ(pad.get_feature(buffer), EINVAL);
    EXPECT_EQ(pad.set_feature(buffer), EINVAL);
    EXPECT_FALSE(PadModel::declares(255));
    pad.unplug();
    Bytes status(73, 0);
    status[0] = 13;
    EXPECT_EQ(pad.get_feature(status), ENODEV);
    std::vector<uint8_t> report;
    EXPECT_EQ(pad.wait_input(report, std::chrono::milliseconds(1)), PadModel::Wait::unplugged);
}

inkora_device_region_info decode(const Bytes& report, size_t index) {
    inkora_device_region_info regions[5];
    inkora_parse_regions(report.data(), regions, 5, 16);
    return regions[index];
}

TEST(PadModel, RegionTableChangesWithRegionWrites) {
    PadModel pad(1);
    const Bytes defaults = get(pad, 111, 226);
    EXPECT_TRUE(std::equal(defaults.begin() + 1, defaults.end(), get(pad, 110, 226).begin() + 1));
    EXPECT_STREQ(decode(defaults, 3).button.caption, "Cancel");
    EXPECT_EQ(decode(defaults, 1).line.parent, 1);

    // Report 112: region 4 becomes a button "Sign" at 100-150, 10-20.
    Bytes write(46, 0);
    write[0] = 112;
    write[1] = 4;
    write[2] = INKORA_REGION_TYPE_BUTTON;
    write[3] = 0x0D; // accept touch, visible, in use
    write[9] = 100;
    write[11] = 150;
    write[13] = 10;
    write[15] = 20;
    write[26] = 0x01; // enabled
    std::memcpy(&write[29], "Sign", 4);
    ASSERT_EQ(set(pad, write), 0);
    inkora_device_region_info changed = decode(get(pad, 110, 226), 3);
    EXPECT_STREQ(changed.button.caption, "Sign");
    EXPECT_EQ(changed.common.x2, 150);
    EXPECT_EQ(changed.button.enable, 1);
    EXPECT_EQ(changed.common.visible, 1);

    // Report 113: hide it and change its colour.
    ASSERT_EQ(set(pad, {113, 4, 0x01, 0, 9, 8, 7, 6, 0, 0, 0, 0}), 0);
    changed = decode(get(pad, 110, 226), 3);
    EXPECT_EQ(changed.common.visible, 0);
    EXPECT_EQ(changed.common.color_foreground.red, 9);
    EXPECT_EQ(changed.common.color_foreground.alpha, 6);

    // Report 114: delete region 5.
    ASSERT_EQ(set(pad, {114, 5}), 0);
    EXPECT_EQ(decode(get(pad, 110, 226), 4).common.region_type, INKORA_REGION_TYPE_NULL);
    EXPECT_EQ(get(pad, 111, 226), defaults); // the defaults never change

    // Reports 150 + 152: region 3 rewritten through the index as a line.
    ASSERT_EQ(set(pad, {150, 3}), 0);
    Bytes indexed(50, 0);
    indexed[0] = 152;
    indexed[1] = 3;
    indexed[2] = INKORA_REGION_TYPE_LINE;
    indexed[13] = 5;
    indexed[30] = 4; // line width
    ASSERT_EQ(set(pad, indexed), 0);
    const inkora_device_region_info line = decode(get(pad, 110, 226), 2);
    EXPECT_EQ(line.common.region_type, INKORA_REGION_TYPE_LINE);
    EXPECT_EQ(line.common.x1, 5);
    EXPECT_EQ(line.line.width, 4);
}

struct PenCase {
    uint8_t type;
    uint16_t x;
    uint16_t y;
    bool down;
    Bytes expected; // empty: nothing emitted
};

void PrintTo(const PenCase& c, std::ostream* out) { *out << "type " << int(c.type) << " at " << c.x << "," << c.y; }

class PenSimulation : public testing::TestWithParam<PenCase> {};

TEST_P(PenSimulation, EmitsTheMatchingInputReport) {
    PadModel pad(1);
    const PenCase& c = GetParam();
    Bytes report(67, 0);
    report[0] = 253;
    report[1] = 100;
    report[2] = c.type;
    report[6] = c.down ? 0x11 : 0x10;
    report[7] = static_cast<uint8_t>(c.x);
    report[8] = static_cast<uint8_t>(c.x >> 8);
    report[9] = static_cast<uint8_t>(c.y);
    report[10] = static_cast<uint8_t>(c.y >> 8);
    int notified = 0;
    pad.set_input_listener([&notified] { ++notified; });
    ASSERT_EQ(pad.set_feature(report), 0);
    std::vector<uint8_t> input;
    if (c.expected.empty()) {
        EXPECT_FALSE(pad.pop_input(input));
        EXPECT_EQ(notified, 0);
    } else {
        ASSERT_TRUE(pad.pop_input(input));
        EXPECT_EQ(input, c.expected);
        EXPECT_EQ(notified, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PenSimulation,
                         testing::Values(PenCase{1, 0x0134, 0x0078, true, {1, 0x01, 0x34, 0x01, 0x78, 0x00}},
                                         PenCase{1, 5, 6, false, {1, 0x00, 5, 0, 6, 0}},
                                         PenCase{2, 250, 170, true, {2, 0x01, 250, 0, 170, 0, 5}},  // "OK"
                                         PenCase{2, 105, 191, true, {2, 0x01, 105, 0, 191, 0, 3}}, // corner of "Clear"
                                         PenCase{2, 106, 170, true, {2, 0x01, 106, 0, 170, 0, 0}}, // between buttons
                                         PenCase{2, 160, 130, true, {2, 0x01, 160, 0, 130, 0, 1}}, // line: no touch
                                         PenCase{2, 300, 155, false, {2, 0x00, 0x2C, 1, 155, 0, 0}},
                                         PenCase{3, 10, 10, true, {}}));

TEST(PadModel, DisplayChunksUnpackIntoTheFrameBufferAndReadBackAsPixels) {
    PadModel pad(1);
    EXPECT_EQ(pad.pixel(0, 0), 0xFFFFFFu); // white at start
    // Depth 1, 2 x 8 pixels at (10, 20), column by column: first column all
    // ink, second column ink at its top pixel only.
    Bytes chunk(2049, 0);
    chunk[0] = 103;
    chunk[2] = 10; // x, big-endian
    chunk[4] = 20; // y
    chunk[6] = 2;  // width
    chunk[8] = 8;  // height
    chunk[9] = 1;
    chunk[10] = 0xFF;
    chunk[11] = 0x80;
    ASSERT_EQ(pad.set_feature(chunk), 0);
    EXPECT_EQ(pad.pixel(10, 27), 0x000000u);
    EXPECT_EQ(pad.pixel(11, 20), 0x000000u);
    EXPECT_EQ(pad.pixel(11, 21), 0xFFFFFFu);
    // Depth 8: grey levels, two pixels per byte, low nibble first.
    chunk[6] = 1;
    chunk[8] = 2;
    chunk[9] = 8;
    chunk[10] = 0xF5; // level 5 then 15
    ASSERT_EQ(pad.set_feature(chunk), 0);
    EXPECT_EQ(pad.pixel(10, 20), 0x555555u);
    EXPECT_EQ(pad.pixel(10, 21), 0xFFFFFFu);
    // Depth 24: R, G, B.
    chunk[8] = 1;
    chunk[9] = 24;
    chunk[10] = 0x12;
    chunk[11] = 0x34;
    chunk[12] = 0x56;
    ASSERT_EQ(pad.set_feature(chunk), 0);
    EXPECT_EQ(pad.pixel(10, 20), 0x123456u);

    // Pixel location 104, then the pixel values 105 from there along the row.
    ASSERT_EQ(set(pad, {104, 10, 0, 20, 0}), 0);
    const Bytes pixels = get(pad, 105, 1031);
    EXPECT_EQ(le16(pixels, 1), 10);
    EXPECT_EQ(le16(pixels, 3), 20);
    EXPECT_EQ(le16(pixels, 5), 256);
    EXPECT_EQ((Bytes{pixels.begin() + 7, pixels.begin() + 15}), (Bytes{0xFF, 0x12, 0x34, 0x56, 0xFF, 0, 0, 0}));
}

TEST(PadModel, QueuedInputWakesAWaitingReader) {
    PadModel pad(1);
    std::vector<uint8_t> report;
    EXPECT_EQ(pad.wait_input(report, std::chrono::milliseconds(1)), PadModel::Wait::timeout);
    std::thread writer([&pad] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Bytes coordinate{1, 1, 2, 0, 3, 0};
        pad.queue_input(coordinate);
    });
    EXPECT_EQ(pad.wait_input(report, std::chrono::seconds(10)), PadModel::Wait::report);
    writer.join();
    EXPECT_EQ(report, (Bytes{1, 1, 2, 0, 3, 0}));
    std::thread canceller([&pad] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pad.cancel();
    });
    EXPECT_EQ(pad.wait_input(report, std::chrono::seconds(10)), PadModel::Wait::cancelled);
    canceller.join();
}

// Streaming: the schedule, the reports, and the timer driving them.

struct ScheduleCase {
    uint32_t rate;
    uint64_t start_ns;        // when the schedule is made
    uint64_t period_ns;       // expected
    uint64_t first;           // expected number of the first report
    uint64_t now_ns;          // first take_due
    uint64_t end;             // expected end of the reports it emits
};

void PrintTo(const ScheduleCase& c, std::ostream* out) {
    *out << c.rate << "/s from " << c.start_ns << " taken at " << c.now_ns;
}

class Schedule : public testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, EmitsEveryDueReportOnceAndNoneBeforeItsTime) {
    const ScheduleCase& c = GetParam();
    StreamSchedule schedule(c.rate, c.start_ns);
    EXPECT_EQ(schedule.period_ns(), c.period_ns);
    ASSERT_EQ(schedule.next(), c.first);
    EXPECT_GT(schedule.due_ns(c.first), c.start_ns); // the first report is due after the start
    const uint64_t end = schedule.take_due(c.now_ns);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(schedule.next(), c.end);
    if (end > c.first) {
        EXPECT_LE(schedule.due_ns(end - 1), c.now_ns); // nothing emitted early
    }
    EXPECT_GT(schedule.due_ns(end), c.now_ns);         // nothing due left behind
    // Taking again at the same time emits nothing more.
    EXPECT_EQ(schedule.take_due(c.now_ns), end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Schedule,
    testing::Values(
        // 500/s: 2 ms periods on the CLOCK_MONOTONIC grid.
        ScheduleCase{500, 5'000'000, 2'000'000, 3, 6'000'000, 4},          // on time
        ScheduleCase{500, 5'000'000, 2'000'000, 3, 5'999'999, 3},          // woken early: nothing
        ScheduleCase{500, 4'000'000, 2'000'000, 3, 6'000'000, 4},          // start exactly on a grid point
        ScheduleCase{500, 5'000'000, 2'000'000, 3, 12'500'000, 7},         // 3 late periods caught up
        ScheduleCase{1, 7'500'000'000, 1'000'000'000, 8, 8'000'000'000, 9}, // slowest rate
        ScheduleCase{3, 0, 333'333'333, 1, 1'000'000'000, 4},              // period rounded down
        ScheduleCase{100000, 1'000'005, 10'000, 101, 1'000'010, 101}),     // fastest rate, early
    [](const testing::TestParamInfo<ScheduleCase>& info) { return "case" + std::to_string(info.index); });

TEST(Stream, ReportsCarryTheirNumberInValidCoordinates) {
    for (const uint64_t number : {0ull, 1ull, 4095ull, 4096ull, 0xABCDEFull, 0xFFFFFFull, 0x1000000ull,
                                  0x123456789ull}) {
        const Bytes report = inkora::sim::stream_report(number);
        ASSERT_EQ(report.size(), 6u);
        EXPECT_EQ(report[0], 1);    // coordinate report
        EXPECT_EQ(report[1], 0x01); // pen down
        EXPECT_LE(le16(report, 2), 4095);
        EXPECT_LE(le16(report, 4), 4095);
        uint32_t low24 = 0xFFFFFFFF;
        ASSERT_TRUE(inkora::sim::stream_number(report, low24)) << number;
        EXPECT_EQ(low24, number & 0xFFFFFF) << number;
    }
    uint32_t low24 = 0;
    EXPECT_FALSE(inkora::sim::stream_number(Bytes{2, 1, 0, 0, 0, 0}, low24));       // another report id
    EXPECT_FALSE(inkora::sim::stream_number(Bytes{1, 1, 0, 0, 0, 0, 0}, low24));    // another length
    EXPECT_FALSE(inkora::sim::stream_number(Bytes{1, 1, 0x00, 0x10, 0, 0}, low24)); // x beyond 4095
    EXPECT_FALSE(inkora::sim::stream_number(Bytes{1, 1, 0, 0, 0xFF, 0xFF}, low24)); // y beyond 4095
}

TEST(Stream, RateTexts) {
    const std::vector<std::pair<std::string, uint32_t>> cases{
        {"500", 500}, {"1", 1}, {"100000", 100000}, {"000500", 500}, {"0", 0},       {"100001", 0},
        {"", 0},      {"-5", 0}, {"5x", 0},          {" 5", 0},      {"1000000", 0}, {"4294967797", 0}};
    for (const auto& [text, rate] : cases)
        EXPECT_EQ(inkora::sim::parse_stream_rate(text), rate) << "'" << text << "'";
}

uint64_t monotonic_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The full number of a streamed report received at now_ns: the latest one
// with these low 24 bits that is due by now_ns.
uint64_t full_number(uint32_t low24, uint64_t period_ns, uint64_t now_ns) {
    const uint64_t latest = now_ns / period_ns;
    return latest - ((latest - low24) & 0xFFFFFF);
}

// Threads of this process named as the model's timer (measurements tell
// the model's share by that name).
size_t stream_threads() {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == PadModel::stream_thread_name)
            ++count;
    }
    return count;
}

TEST(Stream, TimerEmitsNumberedReportsInOrderNoneBeforeItsTime) {
    constexpr uint32_t rate = 200; // 64 unread reports are 320 ms: a slow reader still loses none
    constexpr uint64_t period_ns = 5'000'000;
    PadModel pad(1);
    EXPECT_FALSE(pad.streaming());
    const uint64_t started = monotonic_ns();
    pad.start_stream(rate);
    EXPECT_TRUE(pad.streaming());
    pad.start_stream(rate * 2); // already running: no second timer
    EXPECT_EQ(stream_threads(), 1u);
    std::vector<uint64_t> numbers;
    for (int i = 0; i < 30; ++i) {
        std::vector<uint8_t> report;
        ASSERT_EQ(pad.wait_input(report, std::chrono::seconds(10)), PadModel::Wait::report) << i;
        const uint64_t now = monotonic_ns();
        uint32_t low24 = 0;
        ASSERT_TRUE(inkora::sim::stream_number(report, low24)) << i;
        const uint64_t number = full_number(low24, period_ns, now);
        EXPECT_GT(number * period_ns, started) << i; // none from before the start
        EXPECT_LE(number * period_ns, now) << i;     // none before its time
        numbers.push_back(number);
    }
    pad.stop_stream();
    EXPECT_FALSE(pad.streaming());
    EXPECT_EQ(stream_threads(), 0u);
    // In order; a gap only where a report was dropped.
    uint64_t gaps = 0;
    for (size_t i = 1; i < numbers.size(); ++i) {
        ASSERT_GT(numbers[i], numbers[i - 1]) << i;
        gaps += numbers[i] - numbers[i - 1] - 1;
    }
    EXPECT_LE(gaps, pad.stream_dropped());
    // Stopped: what is queued drains, then nothing more comes.
    std::vector<uint8_t> report;
    while (pad.pop_input(report)) {
    }
    EXPECT_EQ(pad.wait_input(report, std::chrono::milliseconds(30)), PadModel::Wait::timeout);
}

TEST(Stream, KeepsTheRateOverAWindow) {
    constexpr uint32_t rate = 200;
    PadModel pad(1);
    const auto start = std::chrono::steady_clock::now();
    pad.start_stream(rate);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    pad.stop_stream();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t emitted = pad.stream_dropped();
    std::vector<uint8_t> report;
    while (pad.pop_input(report))
        ++emitted;
    // Never more than the grid holds in the window; a timer that woke late
    // catches up, so far fewer only if it never ran for most of the window.
    EXPECT_LE(static_cast<double>(emitted), seconds * rate + 1);
    EXPECT_GE(emitted, 10u);
}

TEST(Stream, KeepsAtMost64UnreadReportsAndDropsNewerOnes) {
    PadModel pad(1);
    pad.start_stream(10000);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pad.stream_dropped() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pad.stop_stream();
    ASSERT_GT(pad.stream_dropped(), 0u);
    // The oldest 64 stayed, consecutive.
    std::vector<uint32_t> numbers;
    std::vector<uint8_t> report;
    while (pad.pop_input(report)) {
        uint32_t low24 = 0;
        ASSERT_TRUE(inkora::sim::stream_number(report, low24));
        numbers.push_back(low24);
    }
    ASSERT_EQ(numbers.size(), PadModel::stream_queue_limit);
    for (size_t i = 1; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], (numbers[i - 1] + 1) & 0xFFFFFF) << i;
    // The limit is the stream's: reports queued by tests still all wait.
    for (int i = 0; i < 100; ++i)
        pad.queue_input(Bytes{1, 1, 2, 0, 3, 0});
    size_t queued = 0;
    while (pad.pop_input(report))
        ++queued;
    EXPECT_EQ(queued, 100u);
}

TEST(Stream, UnpluggedPadStreamsNothingAndStopsWhenDestroyed) {
    auto pad = std::make_unique<PadModel>(1);
    pad->unplug();
    pad->start_stream(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(pad->has_input());
    EXPECT_EQ(pad->stream_dropped(), 0u);
    pad.reset(); // joins the timer; a timer left running would touch freed memory (asan)
}

// Through the driver: INKORA_SIMULATED_STREAM makes an opened pad stream
// into the library's read cycle until it is closed.
std::mutex stream_inputs_mutex;
std::vector<Bytes> stream_inputs;

void record_stream_input(inkora_device*, inkora_input_report*, uint8_t, const uint8_t* raw, uint32_t length) {
    const std::lock_guard lock(stream_inputs_mutex);
    stream_inputs.emplace_back(raw, raw + length);
}

// One simulated pad of the library, opened, its raw input recorded in
// stream_inputs; with a stream rate, it streams from its own timer.
class OneOpenSimulatedPad : public ::testing::Test {
protected:
    void open_pad(const char* stream_rate = nullptr) {
        setenv("INKORA_SIMULATED_PADS", "1", 1);
        if (stream_rate != nullptr)
            setenv("INKORA_SIMULATED_STREAM", stream_rate, 1);
        inkora_init();
        initialized_ = true;
        ASSERT_EQ(inkora_list_devices(&chain_), INKORA_CODE_SUCCESS);
        for (inkora_device* d = chain_; d != nullptr; d = d->next)
            if (d->driver == &inkora_simulated_driver)
                device_ = d;
        ASSERT_NE(device_, nullptr);
        ASSERT_EQ(inkora_open_device(device_), INKORA_CODE_SUCCESS);
        {
            const std::lock_guard lock(stream_inputs_mutex);
            stream_inputs.clear();
        }
        inkora_register_input_callback(device_, record_stream_input);
    }
    // Closes the pad and ends the library; what was recorded stays.
    void close_pad() {
        if (device_ != nullptr)
            inkora_close_device(device_);
        device_ = nullptr;
        inkora_free_device_list(chain_);
        chain_ = nullptr;
        if (initialized_)
            inkora_destroy();
        initialized_ = false;
        unsetenv("INKORA_SIMULATED_STREAM");
        unsetenv("INKORA_SIMULATED_PADS");
    }
    void TearDown() override { close_pad(); }
    inkora_device* device_ = nullptr;

private:
    inkora_device* chain_ = nullptr;
    bool initialized_ = false;
};

TEST_F(OneOpenSimulatedPad, StreamsThroughTheReadCycle) {
    ASSERT_NO_FATAL_FAILURE(open_pad("1000"));
    for (int i = 0; i < 10000; ++i) {
        {
            const std::lock_guard lock(stream_inputs_mutex);
            if (stream_inputs.size() >= 20)
                break;
        }
        ASSERT_EQ(inkora_device_read(device_), INKORA_CODE_SUCCESS);
    }
    close_pad();
    const std::lock_guard lock(stream_inputs_mutex);
    ASSERT_GE(stream_inputs.size(), 20u);
    uint32_t previous = 0;
    for (size_t i = 0; i < stream_inputs.size(); ++i) {
        uint32_t low24 = 0;
        ASSERT_TRUE(inkora::sim::stream_number(stream_inputs[i], low24)) << i;
        if (i > 0) {
            EXPECT_NE(low24, previous) << i;
        }
        previous = low24;
    }
}

// One read cycle takes every report already waiting, up to 64 (what a
// hidraw node keeps), in order; the rest waits for the next cycle.
TEST_F(OneOpenSimulatedPad, ReadCycleTakesEveryWaitingReportUpTo64InOrder) {
    ASSERT_NO_FATAL_FAILURE(open_pad());
    const auto report = [](uint32_t i) {
        return Bytes{1, 1, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x20, 0x00};
    };
    constexpr uint32_t waiting = 70;
    for (uint32_t i = 0; i < waiting; ++i) {
        const Bytes bytes = report(i);
        ASSERT_EQ(inkora_simulated_queue_input_report(device_, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  INKORA_CODE_SUCCESS);
    }
    std::vector<size_t> after_cycle;
    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_EQ(inkora_device_read(device_), INKORA_CODE_SUCCESS);
        const std::lock_guard lock(stream_inputs_mutex);
        after_cycle.push_back(stream_inputs.size());
    }
    close_pad();
    EXPECT_EQ(after_cycle, (std::vector<size_t>{64, waiting}));
    const std::lock_guard lock(stream_inputs_mutex);
    ASSERT_EQ(stream_inputs.size(), waiting);
    for (uint32_t i = 0; i < waiting; ++i)
        EXPECT_EQ(stream_inputs[i], report(i)) << i;
}

} // namespace
