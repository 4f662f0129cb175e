// End-to-end tests of penlark-remote-standalone through the real Linux HID
// driver: the agent runs as a child of this test, under umockdev's preload,
// against emulated hidraw nodes answered by pad models in this process.
// Plugging and unplugging the nodes sends the udev events the agent's
// hot-plug monitor receives.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/inkora-child-process.hpp"
#include "inkora-pad-model.hpp"
#include "inkora-remote-common.h"
#include "remote-peer.h"
#include "support/umockdev-pad.hpp"

using namespace std::chrono_literals;
using inkora::peer::AgentOptions;
using inkora::peer::Message;
using inkora::peer::RemotePeer;
using inkora::peer::Result;
using inkora::sim::PadModel;
using inkora::test::HidrawTestbed;

namespace {

#ifdef INKORA_HAVE_UMOCKDEV

// uevents this process had to give up on because the agent's hot-plug
// monitor did not take them (see sendmsg below).
std::atomic<int> uevents_dropped{0};

std::vector<uint8_t> coordinate_report(uint16_t x, uint16_t y) {
    return {1, 1, static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(y),
            static_cast<uint8_t>(y >> 8)};
}

std::string path_of(const Message& notice) {
    return inkora::peer::text_of(notice->device_attach.path, notice->device_attach.path_len);
}

class HotplugAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HidrawTestbed::running())
            GTEST_SKIP() << "not running under umockdev-wrapper: the emulated hidraw tests are skipped";
        testbed = std::make_unique<HidrawTestbed>();
    }
    void start() {
        AgentOptions options;
        options.executable = INKORA_AGENT_PATH;
        options.unset_environment = {"INKORA_SIMULATED_PADS", "INKORA_DEBUG", "INKORA_TRACE"};
        options.stderr_path = (scratch.path() / "agent-stderr.txt").string();
        // As in this process, libraries not built for the thread sanitizer
        // (libudev's lock-free start-up, GLib inside the preload) are not
        // the agent's races.
        const auto suppressions = scratch.path() / "tsan.supp";
        inkora::test::write_file(suppressions, "race:libudev.so\nrace:libglib-2.0.so\nrace:libgobject-2.0.so\n"
                                               "race:libgio-2.0.so\nrace:libumockdev.so\n"
                                               "race:libumockdev-preload.so\n");
        // The machine's own operation policy stays out of the tests: the
        // agent reads this scratch file, absent unless a test writes it.
        options.environment = {{"TSAN_OPTIONS", "suppressions=" + suppressions.string() + ":atexit_sleep_ms=0"},
                               {"INKORA_POLICY_FILE", policy_file().string()}};
        peer = std::make_unique<RemotePeer>(options);
        ASSERT_TRUE(peer->started());
    }
    void TearDown() override {
        // The agent goes before the testbed: an ioctl on a node whose testbed
        // is gone would hang.
        if (peer) {
            EXPECT_EQ(peer->close_and_wait(10s), 0);
            peer.reset();
            // Nothing on standard error: no sanitizer report, no stray print.
            EXPECT_EQ(inkora::test::read_file(scratch.path() / "agent-stderr.txt").value_or(""), "");
        }
        testbed.reset();
    }
    std::filesystem::path policy_file() const { return scratch.path() / "policy.conf"; }
    // The next attach or detach notice within `wait`, as "attach PATH" or
    // "detach PATH".
    std::optional<std::string> next_notice(std::chrono::milliseconds wait) {
        const Message notice = peer->wait_for_match(
            [](const inkora_messages& m) {
                return m.common.message_id == INKORA_MESSAGE_DEVICE_ATTACH ||
                       m.common.message_id == INKORA_MESSAGE_DEVICE_DETACH;
            },
            wait);
        if (!notice)
            return std::nullopt;
        return (notice->common.message_id == INKORA_MESSAGE_DEVICE_ATTACH ? "attach " : "detach ") + path_of(notice);
    }
    void inject(const std::string& name, uint16_t x, uint16_t y) {
        const Result set = peer->set_feature(name, inkora::peer::pen_simulation_report(1, x, y, true));
        ASSERT_TRUE(set.success) << set.error;
    }
    PadModel first{1};
    PadModel second{2};
    PadModel third{3};
    PadModel fourth{4};
    PadModel fifth{5};
    inkora::test::scratch_dir scratch;
    std::unique_ptr<HidrawTestbed> testbed;
    std::unique_ptr<RemotePeer> peer;
};

TEST_F(HotplugAgent, PlugAndUnplugSendNoticesAndTheDetachEndsTheSession) {
    const std::string node = testbed->plug(first);
    start();
    const auto devices = peer->enumerate();
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].alias, "1");
    const Result opened = peer->open("1");
    ASSERT_TRUE(opened.success) << opened.error;

    // Input through the real driver.
    const uint32_t seq = peer->send_read("1");
    inject("1", 300, 200);
    EXPECT_EQ(peer->wait_read(seq, 3s).report, coordinate_report(300, 200));

    const std::string other = testbed->plug(second);
    const Message attach = peer->wait_for(INKORA_MESSAGE_DEVICE_ATTACH, 5s);
    ASSERT_TRUE(attach);
    EXPECT_EQ(path_of(attach), other);
    EXPECT_EQ(attach->common.seq_num, 0u);

    const uint32_t parked = peer->send_read("1");
    EXPECT_FALSE(peer->wait_read(parked, 200ms).answered);
    testbed->unplug(node);
    const Message detach = peer->wait_for(INKORA_MESSAGE_DEVICE_DETACH, 5s);
    ASSERT_TRUE(detach);
    EXPECT_EQ(path_of(detach), node);
    // The parked read gets the driver's read error.
    const Result failed = peer->wait_read(parked, 3s);
    ASSERT_TRUE(failed.answered);
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.path, "1");
    EXPECT_NE(failed.error.find("Problem reading from the device"), std::string::npos) << failed.error;

    // The session has ended: the pad answers as one that is not open.
    const uint32_t later = peer->send_read("1");
    EXPECT_EQ(peer->wait_read(later, 3s).error, "Device does not appear to be open: 1");
    EXPECT_EQ(peer->close("1").error, "Unable to find device with path: 1");
    EXPECT_FALSE(peer->set_feature("1", {60, 1}).success);
    // The pad plugged in later gets the next alias. (The testbed keeps the
    // unplugged node's description, so enumeration may still list it.)
    const auto remaining = peer->enumerate();
    ASSERT_TRUE(remaining.has_value());
    bool listed = false;
    for (const auto& device : *remaining)
        listed = listed || device.alias == "2";
    EXPECT_TRUE(listed);
}

// A laptop's I2C-HID touchpad, a Bluetooth keyboard and a USB keyboard beside
// the pad: the remote side gets the pad listed, and it opens and streams.
TEST_F(HotplugAgent, PadBesideNodesOfOtherHidDevicesIsListedAndOpens) {
    using NonUsb = HidrawTestbed::NonUsb;
    testbed->plug_non_usb(second, NonUsb::i2c);
    const std::string node = testbed->plug(first);
    testbed->plug(third, inkora::test::UsbIdentity{0x046D, 0xC31C, "Logitech", "Keyboard"});
    testbed->plug_non_usb(fourth, NonUsb::bluetooth);
    start();
    for (int round = 0; round < 2; ++round) {
        const auto devices = peer->enumerate();
        ASSERT_TRUE(devices.has_value());
        ASSERT_EQ(devices->size(), 1u) << "round " << round;
        EXPECT_EQ((*devices)[0].alias, "1");
        EXPECT_EQ((*devices)[0].vendor_id, 0x18FB);
        EXPECT_EQ((*devices)[0].model, "Simulated Pad");
    }
    const Result opened = peer->open("1");
    ASSERT_TRUE(opened.success) << opened.error;
    const uint32_t seq = peer->send_read("1");
    inject("1", 40, 50);
    EXPECT_EQ(peer->wait_read(seq, 3s).report, coordinate_report(40, 50));
    EXPECT_TRUE(peer->close("1").success);
    (void)node;
}

// Only pads are announced. A pad present at the start, a USB keyboard, an
// I2C-HID touchpad, a Bluetooth keyboard and a second pad come and go; the
// remote side hears of the second pad's plug and unplug and of the first
// pad's unplug, in that order, and of nothing else.
TEST_F(HotplugAgent, OnlyPadsArePlugAndUnplugNoticesInOrder) {
    using NonUsb = HidrawTestbed::NonUsb;
    const std::string pad1 = testbed->plug(first);
    start();
    ASSERT_TRUE(peer->enumerate().has_value());
    const std::string keyboard = testbed->plug(third, inkora::test::UsbIdentity{0x046D, 0xC31C, "Logitech", "Keyboard"});
    const std::string touchpad = testbed->plug_non_usb(fourth, NonUsb::i2c);
    const std::string pad2 = testbed->plug(second);
    const std::string bluetooth = testbed->plug_non_usb(fifth, NonUsb::bluetooth);
    // The second pad is announced beside the other nodes and lists.
    const Message attach = peer->wait_for(INKORA_MESSAGE_DEVICE_ATTACH, 5s);
    ASSERT_TRUE(attach);
    EXPECT_EQ(path_of(attach), pad2);
    const auto devices = peer->enumerate();
    ASSERT_TRUE(devices.has_value());
    EXPECT_EQ(devices->size(), 2u);
    testbed->unplug(keyboard);
    testbed->unplug(touchpad);
    testbed->unplug(pad2);
    testbed->unplug(bluetooth);
    testbed->unplug(pad1);

    // Notices come in event order: once the first pad's detach is here,
    // every earlier one has been sent.
    std::vector<std::string> notices{"attach " + pad2};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (notices.back() != "detach " + pad1 && std::chrono::steady_clock::now() < deadline) {
        if (auto notice = next_notice(200ms))
            notices.push_back(std::move(*notice));
    }
    EXPECT_EQ(notices, (std::vector<std::string>{"attach " + pad2, "detach " + pad2, "detach " + pad1}));
    EXPECT_EQ(uevents_dropped.load(), 0);
}

// A pad whose product the operation policy leaves out is neither listed nor
// announced when it comes or goes; an allowed pad still is.
TEST_F(HotplugAgent, PadsThePolicyLeavesOutAreNotAnnounced) {
    inkora::test::write_file(policy_file(), "products = 0x0100\n");
    std::filesystem::permissions(policy_file(), std::filesystem::perms(0644));
    start();
    ASSERT_TRUE(peer->enumerate().has_value());
    const std::string other = testbed->plug(second, inkora::test::UsbIdentity{0x18FB, 0x0200, "Inkora", "Other Pad"});
    const std::string allowed = testbed->plug(first);
    const Message attach = peer->wait_for(INKORA_MESSAGE_DEVICE_ATTACH, 5s);
    ASSERT_TRUE(attach);
    EXPECT_EQ(path_of(attach), allowed) << "the pad the policy leaves out is not announced";
    const auto devices = peer->enumerate();
    ASSERT_TRUE(devices.has_value());
    EXPECT_EQ(devices->size(), 1u);
    testbed->unplug(other);
    testbed->unplug(allowed);
    const Message detach = peer->wait_for(INKORA_MESSAGE_DEVICE_DETACH, 5s);
    ASSERT_TRUE(detach);
    EXPECT_EQ(path_of(detach), allowed);
    EXPECT_EQ(next_notice(300ms), std::nullopt) << "nothing of the other pad";
    EXPECT_EQ(uevents_dropped.load(), 0);
}

// Two pads stream input while they are closed and reopened, pings go both
// ways, and one pad is unplugged in the middle. Run under ThreadSanitizer,
// the agent's standard error (checked at tear-down) carries any race found.
TEST_F(HotplugAgent, TwoPadsStreamCloseReopenAndUnplugConcurrentlyWithPings) {
    const std::string node1 = testbed->plug(first);
    const std::string node2 = testbed->plug(second);
    start();
    ASSERT_TRUE(peer->enumerate().has_value());

    std::atomic<bool> stop{false};
    std::thread pinger([&] {
        while (!stop.load()) {
            Message ping = inkora::peer::make_message(INKORA_MESSAGE_PING, 99);
            peer->send_as_is(*ping);
            std::this_thread::sleep_for(5ms);
        }
    });
    auto stream = [&](const std::string& alias, int reports) {
        for (int i = 0; i < reports; ++i) {
            const uint32_t seq = peer->send_read(alias);
            const Result set = peer->set_feature(alias, inkora::peer::pen_simulation_report(1, 10, 20, true));
            if (!set.success)
                return false;
            const Result read = peer->wait_read(seq, 3s);
            if (!read.success || read.report != coordinate_report(10, 20))
                return false;
        }
        return true;
    };
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(peer->open("1").success);
        ASSERT_TRUE(peer->open("2").success);
        bool ok1 = false;
        bool ok2 = false;
        std::thread a([&] { ok1 = stream("1", 20); });
        std::thread b([&] { ok2 = stream("2", 20); });
        a.join();
        b.join();
        EXPECT_TRUE(ok1) << "round " << round;
        EXPECT_TRUE(ok2) << "round " << round;
        EXPECT_TRUE(peer->close("1").success);
        EXPECT_TRUE(peer->close("2").success);
    }
    ASSERT_TRUE(peer->open("1").success);
    ASSERT_TRUE(peer->open("2").success);
    bool streamed = false;
    std::thread b([&] { streamed = stream("2", 30); });
    const uint32_t parked = peer->send_read("1");
    testbed->unplug(node1);
    b.join();
    EXPECT_TRUE(streamed);
    const Message detach = peer->wait_for(INKORA_MESSAGE_DEVICE_DETACH, 5s);
    ASSERT_TRUE(detach);
    EXPECT_EQ(path_of(detach), node1);
    EXPECT_FALSE(peer->wait_read(parked, 3s).success);
    stop.store(true);
    pinger.join();
    EXPECT_GT(peer->count(INKORA_MESSAGE_PONG), 0u);
    EXPECT_TRUE(peer->close("2").success);
    (void)node2;
}

// ---------------------------------------------------------------------------
// Sessions that end under parked reads and queued input, and a remote side
// that stalls its reading while a pad streams.
// ---------------------------------------------------------------------------

// Waits (generously) until the pad's reports have all been read off its node
// by the agent, so that they sit in the agent's input queue.
bool drained(PadModel& model, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (model.has_input()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    // The read cycle hands the report to the agent's queue right after the read.
    std::this_thread::sleep_for(100ms);
    return true;
}

struct SessionEndCase {
    const char* label;
    bool unplug;         // unplugged (remove events, detach); else only its reads fail
    const char* later;   // the answer to a read sent after the end
};

class SessionEnd : public HotplugAgent, public ::testing::WithParamInterface<SessionEndCase> {};

// The pad goes away under parked reads: the driver's read error answers the
// oldest, every other one learns that the pad was closed, and none waits for
// a later session.
TEST_P(SessionEnd, EveryParkedReadOfThePadIsAnswered) {
    const SessionEndCase& c = GetParam();
    const std::string node = testbed->plug(first);
    start();
    ASSERT_TRUE(peer->enumerate().has_value());
    ASSERT_TRUE(peer->open("1").success);
    const uint32_t a = peer->send_read("1");
    const uint32_t b = peer->send_read("1");
    const uint32_t bulk = peer->send_read_bulk("1", 5);
    EXPECT_FALSE(peer->wait_read(a, 200ms).answered);
    if (c.unplug) {
        testbed->unplug(node);
        ASSERT_TRUE(peer->wait_for(INKORA_MESSAGE_DEVICE_DETACH, 5s));
    } else {
        testbed->break_reads(node);
    }
    const Result first_read = peer->wait_read(a, 5s);
    ASSERT_TRUE(first_read.answered);
    EXPECT_FALSE(first_read.success);
    EXPECT_NE(first_read.error.find("Problem reading from the device"), std::string::npos) << first_read.error;
    const Result second_read = peer->wait_read(b, 5s);
    ASSERT_TRUE(second_read.answered) << "a parked read outlived its session";
    EXPECT_FALSE(second_read.success);
    EXPECT_EQ(second_read.path, "1");
    EXPECT_EQ(second_read.error, "Device was closed: 1");
    const Message bulk_reply = peer->wait_for(INKORA_MESSAGE_READ_BULK_RESPONSE, 5s, bulk);
    ASSERT_TRUE(bulk_reply) << "a parked bulk read outlived its session";
    EXPECT_EQ(bulk_reply->read_bulk_resp.success, 0);
    EXPECT_EQ(bulk_reply->read_bulk_resp.report_count, 0u);
    EXPECT_EQ(inkora::peer::text_of(bulk_reply->read_bulk_resp.error_msg, bulk_reply->read_bulk_resp.error_len),
              "Device was closed: 1");
    const uint32_t later = peer->send_read("1");
    const Result later_read = peer->wait_read(later, 5s);
    ASSERT_TRUE(later_read.answered);
    EXPECT_EQ(later_read.error, c.later);
    if (!c.unplug) {
        // The session stays until the remote side closes it.
        EXPECT_FALSE(peer->close("1").success);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionEnd,
                         ::testing::Values(SessionEndCase{"Unplugged", true, "Device does not appear to be open: 1"},
                                           SessionEndCase{"ReadFails", false, "Device was closed: 1"}),
                         [](const auto& info) { return std::string(info.param.label); });

// A pad unplugged with unread input and plugged in again on the same node:
// the new session starts with nothing of the old one queued.
TEST_F(HotplugAgent, ReplugOnTheSamePathStartsWithNoStaleInput) {
    const std::string node = testbed->plug(first);
    start();
    ASSERT_TRUE(peer->enumerate().has_value());
    ASSERT_TRUE(peer->open("1").success);
    inject("1", 1, 1);
    inject("1", 2, 2);
    ASSERT_TRUE(drained(first));
    testbed->unplug(node);
    ASSERT_TRUE(peer->wait_for(INKORA_MESSAGE_DEVICE_DETACH, 5s));
    testbed->replug(node);
    const Message attach = peer->wait_for(INKORA_MESSAGE_DEVICE_ATTACH, 5s);
    ASSERT_TRUE(attach);
    EXPECT_EQ(path_of(attach), node);

    const Result reopened = peer->open("1");
    ASSERT_TRUE(reopened.success) << reopened.error;
    const uint32_t seq = peer->send_read("1");
    inject("1", 77, 77);
    const Result read = peer->wait_read(seq, 5s);
    ASSERT_TRUE(read.answered);
    EXPECT_TRUE(read.success) << read.error;
    EXPECT_EQ(read.report, coordinate_report(77, 77)) << "input of the unplugged session reached the new one";
    EXPECT_TRUE(peer->close("1").success);
}

// A report of size bytes (id 1, a pen sample) carrying the number n in its
// coordinate bytes.
std::vector<uint8_t> numbered(uint32_t n, size_t size = 6) {
    std::vector<uint8_t> report(size, 0xAB);
    report[0] = 1;
    report[1] = 1;
    for (size_t i = 0; i < 4; ++i)
        report[2 + i] = static_cast<uint8_t>(n >> (8 * i));
    return report;
}

uint32_t number_of(const uint8_t* report, uint32_t length) {
    if (length < 6)
        return UINT32_MAX;
    return static_cast<uint32_t>(report[2]) | static_cast<uint32_t>(report[3]) << 8 |
           static_cast<uint32_t>(report[4]) << 16 | static_cast<uint32_t>(report[5]) << 24;
}

// The pad streams large reports while nobody reads: the agent's queue keeps
// the oldest up to its limit of report bytes, drops the newest, and tells the
// remote side how many it dropped, in order, where the gap is; then input
// flows again. (The limit of the report count: test-standalone.)
TEST_F(HotplugAgent, QueueFullOfReportBytesDropsTheNewestAndAnnouncesTheGap) {
    constexpr size_t size = 512;
    constexpr uint32_t kept = INKORA_REMOTE_MAX_QUEUED_BYTES / size;
    constexpr uint32_t over = 40;
    testbed->plug(first);
    start();
    ASSERT_TRUE(peer->enumerate().has_value());
    ASSERT_TRUE(peer->open("1").success);
    for (uint32_t n = 0; n < kept + over; ++n)
        first.queue_input(numbered(n, size));
    ASSERT_TRUE(drained(first, 60s));

    std::vector<uint32_t> received;
    std::string failure;
    while (failure.empty() && received.size() < kept + over) {
        const uint32_t seq = peer->send_read_bulk("1", 1000);
        const Message reply = peer->wait_for(INKORA_MESSAGE_READ_BULK_RESPONSE, 5s, seq);
        ASSERT_TRUE(reply);
        const auto& body = reply->read_bulk_resp;
        if (body.success == 0) {
            failure = inkora::peer::text_of(body.error_msg, body.error_len);
            break;
        }
        for (uint32_t i = 0; i < body.report_count; ++i) {
            ASSERT_EQ(body.reports[i].report_len, size);
            received.push_back(number_of(body.reports[i].report, body.reports[i].report_len));
        }
    }
    ASSERT_EQ(received.size(), kept);
    for (uint32_t n = 0; n < received.size(); ++n)
        ASSERT_EQ(received[n], n) << "report " << n;
    EXPECT_EQ(failure, "Input queue full: 40 input reports dropped.");
    for (const uint32_t n : {100000u, 100001u}) {
        first.queue_input(numbered(n, size));
        const uint32_t seq = peer->send_read("1");
        const Result read = peer->wait_read(seq, 5s);
        ASSERT_TRUE(read.success) << read.error;
        EXPECT_EQ(read.report, numbered(n, size));
    }
}

// The node keeps at most 64 unread reports, like the kernel's. The remote
// side stops reading the agent's output for 5 s while the agent has answers
// to send and the pad streams 500 reports per second, each numbered; when it
// reads again, every report arrives, in order, once.
TEST_F(HotplugAgent, KernelLikeNodeLosesNothingWhileTheRemoteSideStallsReading) {
    constexpr uint32_t rate = 500;
    constexpr uint32_t warm_up = rate;     // 1 s read normally
    constexpr uint32_t stalled = rate * 5; // 5 s while the remote side stalls
    inkora::test::NodeOptions kernel_like;
    kernel_like.kept_reports = 64;
    const std::string node = testbed->plug(first, {}, kernel_like);
    start();
    ASSERT_TRUE(peer->enumerate().has_value());
    ASSERT_TRUE(peer->open("1").success);

    // The pad: numbered reports at the rate, never in bursts (when this
    // thread was held up, the schedule moves on instead of catching up).
    auto stream = [&](uint32_t from, uint32_t count) {
        return std::thread([this, from, count] {
            const auto period = std::chrono::microseconds(1000000 / rate);
            auto due = std::chrono::steady_clock::now();
            for (uint32_t n = from; n < from + count; ++n) {
                std::this_thread::sleep_until(due);
                first.queue_input(numbered(n));
                due = std::max(due + period, std::chrono::steady_clock::now());
            }
        });
    };
    // Collects the numbers of bulk answers until count arrived or the agent
    // stays silent, keeping a bulk read parked all along.
    std::vector<uint32_t> received;
    auto collect = [&](size_t count) {
        int silent = 0; // consecutive waits without an answer
        while (received.size() < count && silent < 5) {
            const Message reply = peer->wait_for(INKORA_MESSAGE_READ_BULK_RESPONSE, 2s);
            peer->send_read_bulk("1", 100);
            if (!reply) {
                ++silent;
                continue;
            }
            silent = 0;
            ASSERT_EQ(reply->read_bulk_resp.success, 1)
                << inkora::peer::text_of(reply->read_bulk_resp.error_msg, reply->read_bulk_resp.error_len);
            for (uint32_t i = 0; i < reply->read_bulk_resp.report_count; ++i) {
                const auto& r = reply->read_bulk_resp.reports[i];
                received.push_back(number_of(r.report, r.report_len));
            }
        }
    };

    // Warm-up, read normally: the emulation costs several cross-process
    // wake-ups per report, and a machine too busy for them drops reports
    // with any reader. That says nothing about the agent.
    peer->send_read_bulk("1", 100);
    std::thread warm = stream(0, warm_up);
    collect(warm_up);
    warm.join();
    collect(warm_up);
    if (testbed->dropped(node) != 0)
        GTEST_SKIP() << "this machine is too busy for the emulated node at " << rate
                     << " reports/s: it dropped " << testbed->dropped(node) << " while the agent read normally";
    ASSERT_EQ(received.size(), static_cast<size_t>(warm_up));

    peer->pause_reading(true);
    // Reads parked for the coming input, and answers large enough to fill
    // the agent's standard output while nobody reads it.
    for (int i = 0; i < 4; ++i)
        peer->send_read_bulk("1", 100);
    for (int i = 0; i < 24; ++i) {
        Message get = inkora::peer::make_get_feature("1", 60, 4000);
        peer->send(*get);
    }
    // While the pad streams, the longest spell in which the node kept
    // dropping: an agent that stops reading its pad makes it drop for the
    // whole stall, a machine too busy to run the reading thread in time only
    // for moments.
    std::atomic<bool> streaming{true};
    std::chrono::milliseconds longest_dropping{0};
    std::thread watch([&] {
        uint64_t last = testbed->dropped(node);
        auto since = std::chrono::steady_clock::now();
        bool dropping = false;
        while (streaming.load()) {
            std::this_thread::sleep_for(10ms);
            const uint64_t now_dropped = testbed->dropped(node);
            const auto now = std::chrono::steady_clock::now();
            if (now_dropped != last) {
                if (!dropping)
                    since = now;
                dropping = true;
                longest_dropping = std::max(longest_dropping,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(now - since));
            } else {
                dropping = false;
            }
            last = now_dropped;
        }
    });
    std::thread pad = stream(warm_up, stalled);
    pad.join();
    streaming.store(false);
    watch.join();
    peer->pause_reading(false);
    const uint64_t dropped = testbed->dropped(node);
    collect(warm_up + stalled - dropped);

    EXPECT_LT(longest_dropping, 1000ms) << "the node dropped reports for " << longest_dropping.count()
                                        << " ms on end: the agent stopped reading the pad";
    if (dropped != 0)
        std::printf("note: the node dropped %llu reports in spells of at most %lld ms: this machine was too busy "
                    "to run the reading thread in time\n",
                    static_cast<unsigned long long>(dropped), static_cast<long long>(longest_dropping.count()));
    // Every report the node delivered arrives, in order, once.
    ASSERT_EQ(received.size(), static_cast<size_t>(warm_up + stalled - dropped));
    for (size_t i = 1; i < received.size(); ++i)
        ASSERT_LT(received[i - 1], received[i]) << "report " << i << " out of order or doubled";
    EXPECT_TRUE(peer->close("1").success);
}

// ===========================================================================
// Hot-plug notices while the remote side does not read: the device
// library's monitor keeps taking udev events, the notices wait in order and
// reach the remote side once it reads again. A pad plugged and unplugged
// before its attach notice went out is never announced.
// ===========================================================================

TEST_F(HotplugAgent, NoticesQueueInOrderWhileTheOutputIsStalled) {
    const std::string node1 = testbed->plug(first);
    start();
    ASSERT_TRUE(peer->enumerate().has_value());
    ASSERT_TRUE(peer->open("1").success);

    // 48 answers of 4000 bytes: more than the output pipe, the peer's read in
    // progress and its ring hold, so the agent's writes block until the
    // remote side reads again.
    peer->pause_reading(true);
    std::vector<uint32_t> sequence;
    for (int i = 0; i < 48; ++i) {
        Message get = inkora::peer::make_get_feature("1", 60, 4000);
        sequence.push_back(peer->send(*get));
    }
    std::this_thread::sleep_for(300ms);
    // Twenty uevents (four per plug, four per unplug): more than a monitor
    // that stopped reading could hold.
    const std::string node2 = testbed->plug(second);
    const std::string node3 = testbed->plug(third);
    const std::string node4 = testbed->plug(fourth);
    const std::string node5 = testbed->plug(fifth);
    std::this_thread::sleep_for(200ms);
    testbed->unplug(node5);
    std::this_thread::sleep_for(200ms);
    testbed->unplug(node1);
    std::this_thread::sleep_for(500ms);
    peer->pause_reading(false);

    for (const uint32_t seq : sequence)
        ASSERT_TRUE(peer->wait_for(INKORA_MESSAGE_GET_FEATURE_RESPONSE, 10s, seq)) << "seq " << seq;
    std::vector<std::string> notices;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (notices.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        if (auto notice = next_notice(200ms))
            notices.push_back(std::move(*notice));
    }
    // Nothing more comes: the fifth pad is never announced.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peer->count(INKORA_MESSAGE_DEVICE_ATTACH) + peer->count(INKORA_MESSAGE_DEVICE_DETACH), 0u);
    const std::vector<std::string> expected{"attach " + node2, "attach " + node3, "attach " + node4,
                                            "detach " + node1};
    EXPECT_EQ(notices, expected);
    EXPECT_EQ(uevents_dropped.load(), 0);
    // The detach ended the session.
    const uint32_t later = peer->send_read("1");
    EXPECT_EQ(peer->wait_read(later, 3s).error, "Device does not appear to be open: 1");
}

#else

TEST(HotplugAgent, NeedsUmockdev) { GTEST_SKIP() << "built without umockdev: the emulated hidraw tests are skipped"; }

#endif

} // namespace

#ifdef INKORA_HAVE_UMOCKDEV
// umockdev sends each uevent to every monitor's socket, whose queue holds
// only a few datagrams, and ends the process when one does not fit. Here a
// full queue is waited on for a while, as the kernel's netlink would not,
// and an event that still does not fit is counted as lost instead.
extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    using Real = ssize_t (*)(int, const struct msghdr*, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sendmsg"));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (;;) {
        const ssize_t sent = real(fd, message, flags);
        if (sent >= 0 || errno != EAGAIN)
            return sent;
        if (std::chrono::steady_clock::now() >= deadline) {
            uevents_dropped.fetch_add(1);
            ssize_t length = 0;
            for (size_t i = 0; i < message->msg_iovlen; ++i)
                length += static_cast<ssize_t>(message->msg_iov[i].iov_len);
            return length;
        }
        std::this_thread::sleep_for(10ms);
    }
}
#endif
