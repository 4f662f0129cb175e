// The remote peer over a transport it did not make: the real agent with
// simulated pads at the other end of a socket pair whose reads and writes are
// cut into pieces of various sizes, as a virtual channel cuts and merges
// them. Version exchange, enumeration, open, input reads, a feature report
// longer than a channel chunk, and the end of the stream.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote-peer.h"
#include "support/socket-agent-transport.hpp"

using namespace std::chrono_literals;
using inkora::peer::AgentOptions;
using inkora::peer::Message;
using inkora::peer::RemotePeer;
using inkora::peer::Result;
using inkora::test::SocketAgentTransport;

namespace {

AgentOptions agent_options() {
    AgentOptions options;
    options.executable = INKORA_AGENT_PATH;
    // Under ThreadSanitizer the agent would wait a second at exit for late races.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    options.environment = {{"INKORA_SIMULATED_PADS", "2"},
                           {"TSAN_OPTIONS", std::string(tsan != nullptr ? tsan : "") + ":atexit_sleep_ms=0"}};
    options.unset_environment = {"INKORA_DEBUG", "INKORA_TRACE", "INKORA_DEBUG_HANDLERS"};
    return options;
}

struct Pieces {
    const char* name;
    size_t read_piece;  // most bytes one read of the agent's output hands over
    size_t write_piece; // most bytes one write towards the agent passes
};

class PeerOverTransport : public ::testing::TestWithParam<Pieces> {};

TEST_P(PeerOverTransport, ExchangesVersionListsOpensAndReads) {
    auto owned = std::make_unique<SocketAgentTransport>(agent_options(), GetParam().read_piece, GetParam().write_piece);
    SocketAgentTransport* transport = owned.get();
    ASSERT_GT(transport->pid(), 0);
    auto peer = std::make_unique<RemotePeer>(std::move(owned));
    ASSERT_TRUE(peer->started());
    EXPECT_EQ(peer->pid(), -1); // not an agent child of the peer's own
    EXPECT_EQ(peer->describe(), "a socket pair");

    // The agent answers a version message with its own, sequence number 0.
    Message hello = inkora::peer::make_version(2, 0, 0, 1);
    ASSERT_TRUE(hello);
    peer->send(*hello);
    Message version = peer->wait_for(INKORA_MESSAGE_VERSION_INFO, 20s);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->common.message_id, INKORA_MESSAGE_VERSION_INFO);
    EXPECT_EQ(version->version.version_major, 2);
    EXPECT_EQ(version->version.supports_bulk, 1);

    const auto devices = peer->enumerate();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].alias, "1");
    EXPECT_EQ((*devices)[1].alias, "2");

    const Result opened = peer->open("2");
    ASSERT_TRUE(opened.answered);
    ASSERT_TRUE(opened.success) << opened.error;
    EXPECT_EQ(opened.path, "2");

    // A read parked before the input exists, answered by the pen sample.
    const uint32_t seq = peer->send_read("2");
    const Result sample = peer->pen_sample("2", 0x0123, 0x0045, true, 1);
    ASSERT_TRUE(sample.answered);
    ASSERT_TRUE(sample.success) << sample.error;
    const Result read = peer->wait_read(seq, 20s);
    ASSERT_TRUE(read.answered);
    ASSERT_TRUE(read.success) << read.error;
    EXPECT_EQ(read.seq_num, seq);
    EXPECT_EQ(read.report_id, 1);
    EXPECT_EQ(read.report, (std::vector<uint8_t>{1, 1, 0x23, 0x01, 0x45, 0x00}));

    // 2049 report bytes: more than one channel chunk and the peer's reads.
    const Result table = peer->get_feature("2", 26, 2049);
    ASSERT_TRUE(table.answered);
    ASSERT_TRUE(table.success) << table.error;
    EXPECT_EQ(table.report.size(), 2049u);
    EXPECT_EQ(table.report[0], 26);

    // One write holding several messages, a large one among them: each is
    // answered under its own sequence number.
    const std::vector<uint8_t> feature{60, 0xde, 0xad, 0xbe, 0xef};
    ASSERT_TRUE(peer->set_feature("2", feature).success);
    std::vector<uint8_t> large(2049);
    large[0] = 103;
    for (size_t i = 1; i < large.size(); ++i)
        large[i] = static_cast<uint8_t>(i * 13);
    std::vector<Message> batch;
    batch.push_back(inkora::peer::make_get_feature("2", 60, 5));
    batch.push_back(inkora::peer::make_report_request(INKORA_MESSAGE_SET_FEATURE_REQUEST, "2", large));
    for (int i = 0; i < 6; ++i)
        batch.push_back(inkora::peer::make_get_feature("2", 60, 5));
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> seqs;
    for (const Message& message : batch) {
        ASSERT_TRUE(message);
        const std::vector<uint8_t> encoded = peer->encode(*message);
        ASSERT_FALSE(encoded.empty());
        seqs.push_back(message->common.seq_num);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    ASSERT_GT(bytes.size(), 2049u + 6 * 10);
    ASSERT_TRUE(peer->send_bytes(bytes.data(), bytes.size()));
    for (size_t i = 0; i < batch.size(); ++i) {
        const bool is_set = i == 1;
        Message reply = peer->wait_for(is_set ? INKORA_MESSAGE_SET_FEATURE_RESPONSE : INKORA_MESSAGE_GET_FEATURE_RESPONSE,
                                       20s, seqs[i]);
        ASSERT_TRUE(reply) << "message " << i << " of the write";
        if (is_set) {
            EXPECT_EQ(reply->set_feature_response.success, 1);
        } else {
            ASSERT_EQ(reply->get_feature_response.success, 1);
            EXPECT_EQ(std::vector<uint8_t>(reply->get_feature_response.report,
                                           reply->get_feature_response.report + reply->get_feature_response.report_len),
                      feature);
        }
    }

    const Result closed = peer->close("2");
    EXPECT_TRUE(closed.answered && closed.success) << closed.error;

    // Closing the stream is the agent's end of input: it exits with 0.
    EXPECT_EQ(peer->close_and_wait(5s), -1); // no child of the peer's to collect
    EXPECT_EQ(transport->wait_exit(10s), 0);
    EXPECT_FALSE(peer->send_bytes(reinterpret_cast<const uint8_t*>("\x11\0\0\0\0"), 5));
    peer.reset();
}

INSTANTIATE_TEST_SUITE_P(Pieces, PeerOverTransport,
                         ::testing::Values(Pieces{"Whole", 65536, 65536}, Pieces{"Bytes", 1, 1},
                                           Pieces{"Odd", 7, 3}, Pieces{"ChannelChunks", 1600, 1600}),
                         [](const ::testing::TestParamInfo<Pieces>& info) { return std::string(info.param.name); });

// The agent over a socket pair whose writes towards it are held back, once
// armed, until a given number of bytes has been written: requests that each
// wait for the answer of the one before never get through.
class GatedTransport : public SocketAgentTransport {
public:
    using SocketAgentTransport::SocketAgentTransport;
    void hold_until(size_t bytes) {
        const std::lock_guard lock(mutex_);
        gate_ = bytes;
    }
    bool write(const uint8_t* bytes, size_t length) override {
        std::vector<uint8_t> out;
        {
            const std::lock_guard lock(mutex_);
            if (gate_ == 0)
                return SocketAgentTransport::write(bytes, length);
            held_.insert(held_.end(), bytes, bytes + length);
            if (held_.size() < gate_)
                return true;
            gate_ = 0;
            out.swap(held_);
        }
        return SocketAgentTransport::write(out.data(), out.size());
    }

private:
    std::mutex mutex_;
    size_t gate_ = 0;
    std::vector<uint8_t> held_;
};

// get_features sends all its requests before it waits for an answer (the
// agent sees none of them until it can see all), and each result is the
// answer one get_feature gives for that report, a failed one included.
TEST(PeerGetFeatures, SendsEveryRequestBeforeWaitingAndGivesEachAnswerInPlace) {
    auto owned = std::make_unique<GatedTransport>(agent_options(), 65536, 65536);
    GatedTransport* transport = owned.get();
    ASSERT_GT(transport->pid(), 0);
    auto peer = std::make_unique<RemotePeer>(std::move(owned));
    ASSERT_TRUE(peer->started());
    Message hello = inkora::peer::make_version(2, 0, 0, 1);
    ASSERT_TRUE(hello);
    peer->send(*hello);
    ASSERT_TRUE(peer->wait_for(INKORA_MESSAGE_VERSION_INFO, 20s));
    ASSERT_TRUE(peer->enumerate());
    ASSERT_TRUE(peer->open("1").success);

    // Display info, version, an id the pad does not know, status, and the
    // 2049-byte table.
    const std::vector<std::pair<uint8_t, uint32_t>> reports{{100, 10}, {22, 9}, {240, 4}, {13, 73}, {26, 2049}};
    std::vector<Result> one_by_one;
    size_t bytes = 0;
    for (const auto& [id, length] : reports) {
        one_by_one.push_back(peer->get_feature("1", id, length));
        Message request = inkora::peer::make_get_feature("1", id, length);
        ASSERT_TRUE(request);
        bytes += peer->encode(*request).size();
    }
    transport->hold_until(bytes);
    const std::vector<Result> together = peer->get_features("1", reports, 10s);
    ASSERT_EQ(together.size(), reports.size());
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE("report " + std::to_string(reports[i].first));
        ASSERT_TRUE(one_by_one[i].answered);
        ASSERT_TRUE(together[i].answered) << "a request waited for the answer of the one before";
        EXPECT_EQ(together[i].success, one_by_one[i].success);
        EXPECT_EQ(together[i].report, one_by_one[i].report);
        EXPECT_EQ(together[i].error, one_by_one[i].error);
        EXPECT_EQ(together[i].path, "1");
    }
    EXPECT_FALSE(together[2].success);
    EXPECT_FALSE(together[2].error.empty());
    EXPECT_EQ(together[4].report.size(), 2049u);
    EXPECT_TRUE(peer->close("1").success);
    EXPECT_EQ(peer->close_and_wait(5s), -1);
    EXPECT_EQ(transport->wait_exit(10s), 0);
}

// A transport that never delivers anything and never ends: the peer must
// still come apart promptly, since its reading thread reads in slices.
class SilentTransport : public inkora::peer::Transport {
public:
    ssize_t read(uint8_t*, size_t, std::chrono::milliseconds timeout) override {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout, 20ms));
        return 0;
    }
    bool write(const uint8_t*, size_t length) override {
        written += length;
        return true;
    }
    void close() override { closed = true; }
    std::string describe() const override { return "silence"; }
    std::atomic<bool> closed{false};
    std::atomic<size_t> written{0};
};

// encode() gives the bytes send() would write, under a fresh sequence number
// kept in the record, and writes nothing; a message that cannot be encoded
// gives nothing.
TEST(PeerEncode, GivesTheBytesOfAMessageAndWritesNothing) {
    auto owned = std::make_unique<SilentTransport>();
    SilentTransport* transport = owned.get();
    RemotePeer peer(std::move(owned));
    ASSERT_TRUE(peer.started());
    Message first = inkora::peer::make_message(INKORA_MESSAGE_DEVICEENUM_REQUEST);
    Message second = inkora::peer::make_path_message(INKORA_MESSAGE_OPEN_REQUEST, "1");
    ASSERT_TRUE(first && second);
    const std::vector<uint8_t> a = peer.encode(*first);
    const std::vector<uint8_t> b = peer.encode(*second);
    const uint32_t s1 = first->common.seq_num;
    const uint32_t s2 = second->common.seq_num;
    EXPECT_NE(s1, s2);
    EXPECT_EQ(a, (std::vector<uint8_t>{INKORA_MESSAGE_DEVICEENUM_REQUEST, static_cast<uint8_t>(s1),
                                       static_cast<uint8_t>(s1 >> 8), static_cast<uint8_t>(s1 >> 16),
                                       static_cast<uint8_t>(s1 >> 24)}));
    // Type, sequence number (little-endian), the path's length (big-endian,
    // as every field of a body) and the path.
    EXPECT_EQ(b, (std::vector<uint8_t>{INKORA_MESSAGE_OPEN_REQUEST, static_cast<uint8_t>(s2),
                                       static_cast<uint8_t>(s2 >> 8), static_cast<uint8_t>(s2 >> 16),
                                       static_cast<uint8_t>(s2 >> 24), 0, 0, 0, 1, '1'}));
    Message too_large = inkora::peer::make_report_request(INKORA_MESSAGE_SET_FEATURE_REQUEST, "1",
                                                          std::vector<uint8_t>(5000, 7));
    ASSERT_TRUE(too_large);
    EXPECT_TRUE(peer.encode(*too_large).empty());
    EXPECT_EQ(transport->written.load(), 0u);
    // What send() writes afterwards still reaches the transport.
    Message third = inkora::peer::make_message(INKORA_MESSAGE_DEVICEENUM_REQUEST);
    ASSERT_TRUE(third);
    peer.send(*third);
    EXPECT_EQ(transport->written.load(), 5u);
}

TEST(PeerOverSilence, RequestsGoUnansweredAndTheStreamIsClosedAtTheEnd) {
    auto owned = std::make_unique<SilentTransport>();
    SilentTransport* transport = owned.get();
    RemotePeer peer(std::move(owned));
    ASSERT_TRUE(peer.started());
    EXPECT_FALSE(peer.stream_ended());
    EXPECT_EQ(peer.wait_for(INKORA_MESSAGE_VERSION_INFO, 200ms), nullptr);
    EXPECT_EQ(peer.close_and_wait(1s), -1);
    EXPECT_TRUE(transport->closed.load());
}

// An agent that never reads its input: a bounded write gives up once the
// pipe is full instead of waiting for it for good. Without the bound the
// writer stays blocked until the agent is killed below.
TEST(AgentTransportWrites, ABoundedWriteGivesUpOnAnAgentThatStopsReading) {
    const std::filesystem::path script =
        std::filesystem::temp_directory_path() / ("silent-agent-" + std::to_string(getpid()) + ".sh");
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nexec sleep 60\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    AgentOptions options;
    options.executable = script.string();
    std::string error;
    std::unique_ptr<inkora::peer::Transport> transport = inkora::peer::start_agent_transport(options, &error);
    ASSERT_TRUE(transport) << error;
    const pid_t agent = static_cast<inkora::peer::AgentTransport*>(transport.get())->pid();
    const std::vector<uint8_t> bytes(4u << 20, 0x11);
    struct Outcome {
        ssize_t last = 1;
        size_t total = 0;
    };
    auto writing = std::async(std::launch::async, [&] {
        Outcome outcome;
        while (outcome.total < bytes.size()) {
            outcome.last = transport->write_some(bytes.data() + outcome.total, bytes.size() - outcome.total, 20ms);
            if (outcome.last <= 0)
                break;
            outcome.total += static_cast<size_t>(outcome.last);
        }
        return outcome;
    });
    const bool returned = writing.wait_for(10s) == std::future_status::ready;
    // Whatever happened, the agent goes; a write still blocked then fails.
    kill(agent, SIGKILL);
    const Outcome outcome = writing.get();
    transport.reset();
    std::filesystem::remove(script);
    EXPECT_TRUE(returned) << "the write waited for an agent that does not read";
    EXPECT_EQ(outcome.last, 0) << "nothing taken in time is 0, not a broken stream";
    EXPECT_GT(outcome.total, 0u);
    EXPECT_LT(outcome.total, bytes.size()) << "the pipe took everything: nothing was bounded";
}

} // namespace
