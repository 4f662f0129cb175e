// End to end through the whole client side: the harness plays the Citrix
// client, loads the ica-pipe plug-in and opens the channel; the plug-in starts
// the real agent (penlark-remote-standalone) with one simulated pad; the test
// plays the server side and speaks the wire protocol with the project's own
// dispatch over the harness's channel. Both ways the plug-in hands data to the
// client are covered: queued writes emptied at polls, and the direct send.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ica-harness.h"
#include "inkora-nibline-serial.h"
#include "remote-peer.h"
#include "support/inkora-child-process.hpp"
#include "support/plugin-server-side.hpp"
#include "support/process-census.hpp"

namespace {

using namespace std::chrono_literals;
using inkora::harness::ClientOptions;
using inkora::harness::IcaClient;
using inkora::peer::Message;

const std::string kPlugin = INKORA_ICA_PIPE_PLUGIN;
const std::string kAgent = INKORA_AGENT_PATH;

using inkora::test::children;
using inkora::test::count_descriptors;
using inkora::test::no_children;

std::string executable_of(pid_t pid) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

std::string text(const char* bytes, uint32_t length) {
    return bytes != nullptr ? std::string(bytes, length) : std::string();
}

class EndToEndFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The client's default: a stray broken-pipe signal would end the test.
        std::signal(SIGPIPE, SIG_DFL);
        ASSERT_FALSE(scratch_.path().empty());
        inkora::test::prepare_agent_environment(environment_, kAgent, scratch_);
    }

    void TearDown() override {
        server_.stop();
        client_.reset();
        environment_.restore();
    }

    uint32_t send(inkora_messages& message) { return server_.send(message); }

    // Runs f and notes how long it held the client's thread.
    template <typename F>
    auto timed(F&& f) {
        const auto begin = std::chrono::steady_clock::now();
        auto result = f();
        longestHold_ = std::max(longestHold_, std::chrono::steady_clock::now() - begin);
        return result;
    }

    // One turn of the client's loop: what the server sent goes down the
    // channel, the plug-in is polled (in direct mode too, as the client
    // does), and what came up is fed to the dispatch.
    void pump() {
        const std::vector<uint8_t> down = server_.take_outgoing();
        if (!down.empty()) {
            ASSERT_TRUE(timed([&] { return client_->deliver(down.data(), down.size()); }));
        }
        timed([&] { return client_->poll(); });
        server_.feed(client_->takeReceived());
    }

    // Pumps until a decoded message of the type (and sequence number, if
    // given) arrives; it is removed from the inbox.
    Message await(inkora_serial_message_types type, std::optional<uint32_t> seq = std::nullopt,
                  std::chrono::milliseconds timeout = 10s) {
        Message found = server_.await([&] { pump(); }, type, seq, timeout);
        if (!found) {
            ADD_FAILURE() << "no message of type " << static_cast<int>(type) << " within " << timeout.count()
                          << " ms";
        }
        return found;
    }

    // A request answered with a result body: its success, path and error.
    struct Outcome {
        bool success = false;
        std::string path;
        std::string error;
    };
    std::optional<Outcome> request_result(Message request, inkora_serial_message_types answer) {
        const uint32_t seq = send(*request);
        const Message reply = await(answer, seq);
        if (!reply) {
            return std::nullopt;
        }
        const inkora_message_result_body& body = reply->open_response;
        return Outcome{body.success == 1, text(body.path, body.path_len), text(body.error, body.error_len)};
    }

    std::vector<std::string> sanitizerReports() const { return inkora::test::agent_sanitizer_reports(scratch_); }

    inkora::test::scratch_dir scratch_;
    inkora::test::saved_environment environment_;
    inkora::test::server_side server_;
    std::unique_ptr<IcaClient> client_;
    std::chrono::steady_clock::duration longestHold_{};
};

class EndToEnd : public EndToEndFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(EndToEnd, ServerSideTalksToTheSimulatedPadThroughPluginAndAgent) {
    const bool direct = GetParam();
    ASSERT_TRUE(no_children());
    const int descriptors_before = count_descriptors();

    ClientOptions options;
    options.offerDirectSend = direct;
    client_ = std::make_unique<IcaClient>(options);
    std::string error;
    ASSERT_TRUE(client_->load(kPlugin, &error)) << error;
    ASSERT_TRUE(client_->moduleInfo().has_value());
    ASSERT_EQ(client_->open(), 0);
    ASSERT_TRUE(client_->hookInstalled());
    server_.start();

    // The plug-in started the real agent, as its only child.
    const std::vector<pid_t> started = children();
    ASSERT_EQ(started.size(), 1u);
    const pid_t agent = started.front();
    // (Right after the fork it may not have executed the agent yet.)
    const std::string agent_executable = std::filesystem::canonical(kAgent).string();
    const auto exec_deadline = std::chrono::steady_clock::now() + 5s;
    while (executable_of(agent) != agent_executable && std::chrono::steady_clock::now() < exec_deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(executable_of(agent), agent_executable);

    // Version exchange: the agent answers with its own, sequence number 0.
    Message version = inkora::peer::make_version(2, 0, 0, 1);
    send(*version);
    const Message agent_version = await(INKORA_MESSAGE_VERSION_INFO);
    ASSERT_TRUE(agent_version);
    EXPECT_EQ(agent_version->version.total_len, 4u);
    EXPECT_EQ(agent_version->version.version_major, 2);
    EXPECT_EQ(agent_version->version.supports_bulk, 1);

    // Enumeration: the one simulated pad, alias "1".
    Message enumerate = inkora::peer::make_message(INKORA_MESSAGE_DEVICEENUM_REQUEST);
    const uint32_t enumerate_seq = send(*enumerate);
    const Message devices = await(INKORA_MESSAGE_DEVICEENUM_RESPONSE, enumerate_seq);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->enum_response.device_count, 1);
    const inkora_message_device& pad = devices->enum_response.device_list[0];
    EXPECT_EQ(text(pad.path, pad.path_len), "1");
    EXPECT_EQ(pad.vendor_id, 0x18FB);
    EXPECT_EQ(pad.product_id, 0x0100);
    EXPECT_EQ(text(pad.model, pad.model_len), "Simulated Pad");
    EXPECT_EQ(text(pad.manufacturer, pad.manufacturer_len), "Inkora");

    const auto opened =
        request_result(inkora::peer::make_path_message(INKORA_MESSAGE_OPEN_REQUEST, "1"), INKORA_MESSAGE_OPEN_RESPONSE);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->success) << opened->error;
    EXPECT_EQ(opened->path, "1");

    // A read parked first, then a pen sample injected with the pad's
    // set-feature report 253: the read is answered late with the report the
    // pad emitted (id 1, pen down, x and y little-endian).
    Message read = inkora::peer::make_path_message(INKORA_MESSAGE_READ_REQUEST, "1");
    const uint32_t read_seq = send(*read);
    const auto injected = request_result(
        inkora::peer::make_report_request(INKORA_MESSAGE_SET_FEATURE_REQUEST, "1",
                                          inkora::peer::pen_simulation_report(1, 0x04D2, 0x0237, true)),
        INKORA_MESSAGE_SET_FEATURE_RESPONSE);
    ASSERT_TRUE(injected);
    ASSERT_TRUE(injected->success) << injected->error;
    const Message report = await(INKORA_MESSAGE_READ_RESPONSE, read_seq);
    ASSERT_TRUE(report);
    const inkora_message_read_response& body = report->read_response;
    ASSERT_EQ(body.success, 1) << text(reinterpret_cast<const char*>(body.report), body.report_len);
    EXPECT_EQ(text(body.path, body.path_len), "1");
    EXPECT_EQ(body.report_id, 1);
    EXPECT_EQ(std::vector<uint8_t>(body.report, body.report + body.report_len),
              (std::vector<uint8_t>{1, 1, 0xD2, 0x04, 0x37, 0x02}));

    const auto closed = request_result(inkora::peer::make_path_message(INKORA_MESSAGE_CLOSE_REQUEST, "1"),
                                       INKORA_MESSAGE_CLOSE_RESPONSE);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->success) << closed->error;

    // Everything came up the way the mode says.
    if (direct) {
        EXPECT_GT(client_->directSendCount(), 0u);
        EXPECT_TRUE(client_->queuedWrites().empty());
    } else {
        EXPECT_EQ(client_->directSendCount(), 0u);
        EXPECT_FALSE(client_->queuedWrites().empty());
    }
    EXPECT_FALSE(client_->wrongHandleSeen());
    {
        std::lock_guard lock(server_.mutex);
        for (const Message& stray : server_.inbox) {
            // Only the agent's keep-alive pings may be left unclaimed.
            EXPECT_EQ(stray->common.message_id, INKORA_MESSAGE_PING);
        }
    }
    server_.stop();

    // DriverClose kills the agent, collects it and joins the relay: no
    // zombie, no descriptor left open.
    ASSERT_EQ(kill(agent, 0), 0) << "the agent still runs before the close";
    EXPECT_EQ(client_->close(), 0);
    EXPECT_TRUE(no_children()) << "the killed agent is collected, no zombie";
    EXPECT_EQ(kill(agent, 0), -1);
    EXPECT_EQ(count_descriptors(), descriptors_before);
    EXPECT_EQ(client_->unload(), 0);

    // And the agent, built with the same sanitizer as this test, reported
    // nothing while it ran.
    for (const std::string& found : sanitizerReports()) {
        ADD_FAILURE() << "the agent's sanitizer reported:\n" << found;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "DirectSend" : "BufferedAtPolls");
                         });

// ---- A pipelined burst of large requests -------------------------------------
//
// The server side sends 240 get-feature requests (report 105, 1031 bytes) and
// 90 set-feature requests (report 103, 2049 bytes) without waiting for any
// answer. The agent's answers fill its output while the requests still arrive;
// only a client thread that is never held by the plug-in keeps both flowing.
// The client's calls run on a thread of their own under a watchdog, so that a
// held client thread fails the test instead of hanging it.

struct BurstCase {
    const char* name;
    ClientOptions options;
};

void PrintTo(const BurstCase& c, std::ostream* os) {
    *os << c.name;
}

ClientOptions burst_options(bool direct, bool busyUntilClientRuns) {
    ClientOptions options;
    options.offerDirectSend = direct;
    options.busyUntilClientRuns = busyUntilClientRuns;
    return options;
}

class EndToEndBurst : public EndToEndFixture, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(EndToEndBurst, PipelinedFeatureRequestsAreAllAnsweredAndNeverHoldTheClient) {
    const BurstCase& c = GetParam();
    const int descriptors_before = count_descriptors();
    client_ = std::make_unique<IcaClient>(c.options);
    std::string error;
    ASSERT_TRUE(client_->load(kPlugin, &error)) << error;
    ASSERT_TRUE(client_->moduleInfo().has_value());
    ASSERT_EQ(client_->open(), 0);
    server_.start();

    Message enumerate = inkora::peer::make_message(INKORA_MESSAGE_DEVICEENUM_REQUEST);
    ASSERT_TRUE(await(INKORA_MESSAGE_DEVICEENUM_RESPONSE, send(*enumerate)));
    const auto opened =
        request_result(inkora::peer::make_path_message(INKORA_MESSAGE_OPEN_REQUEST, "1"), INKORA_MESSAGE_OPEN_RESPONSE);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->success) << opened->error;

    constexpr int kGets = 240;
    constexpr int kSets = 90;
    std::vector<uint32_t> getSeqs;
    std::vector<uint32_t> setSeqs;
    for (int i = 0; i < kGets; ++i) {
        Message get = inkora::peer::make_get_feature("1", 105, 1031);
        getSeqs.push_back(send(*get));
    }
    std::vector<uint8_t> chunk(2049, 0);
    chunk[0] = 103;
    for (int i = 0; i < kSets; ++i) {
        Message set = inkora::peer::make_report_request(INKORA_MESSAGE_SET_FEATURE_REQUEST, "1", chunk);
        setSeqs.push_back(send(*set));
    }

    // The client's thread: turns of the loop until every answer is in.
    inkora::test::feature_answers answers;
    longestHold_ = {};
    auto clientThread = std::async(std::launch::async, [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while ((answers.gets.size() < getSeqs.size() || answers.sets.size() < setSeqs.size()) &&
               std::chrono::steady_clock::now() < deadline) {
            pump();
            server_.take_feature_answers(answers, 1031);
        }
    });
    if (clientThread.wait_for(40s) != std::future_status::ready) {
        // The client's thread is held for good; nothing can end it cleanly.
        std::cerr << "the client's thread is held by the plug-in: " << answers.gets.size() << " of " << kGets
                  << " get-feature and " << answers.sets.size() << " of " << kSets << " set-feature answers"
                  << std::endl;
        std::_Exit(EXIT_FAILURE);
    }
    clientThread.get();

    EXPECT_EQ(answers.gets, getSeqs) << "every get-feature answered once, in order";
    EXPECT_EQ(answers.sets, setSeqs) << "every set-feature answered once, in order";
    EXPECT_EQ(answers.failed_gets, 0);
    EXPECT_EQ(answers.failed_sets, 0);
    const auto longestMs = std::chrono::duration_cast<std::chrono::microseconds>(longestHold_).count() / 1000.0;
    std::cout << "longest client-thread hold by deliver/poll: " << longestMs << " ms" << std::endl;
    RecordProperty("longest_client_hold_us",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(longestHold_).count()));
    EXPECT_LT(longestHold_, 1s) << "no call may hold the client's thread";
    EXPECT_FALSE(client_->wrongHandleSeen());

    server_.stop();
    EXPECT_EQ(client_->close(), 0);
    EXPECT_TRUE(no_children()) << "the killed agent is collected, no zombie";
    EXPECT_EQ(count_descriptors(), descriptors_before);
    EXPECT_EQ(client_->unload(), 0);
    for (const std::string& found : sanitizerReports()) {
        ADD_FAILURE() << "the agent's sanitizer reported:\n" << found;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EndToEndBurst,
                         ::testing::Values(BurstCase{"BufferedAtPolls", burst_options(false, false)},
                                           BurstCase{"DirectSend", burst_options(true, false)},
                                           BurstCase{"DirectSendBusyUntilClientRuns", burst_options(true, true)}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

} // namespace
