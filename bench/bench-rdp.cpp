// Input latency through the real RDP loopback (run inside the RDP session by
// bench/bench-rdp.sh, which brings the loopback up with tests/rdp/rdp-loopback.sh):
//   bench-rdp agent N : the agent behind the client's add-in offers a
//       simulated pad; per sample, a read is parked, then the set-feature
//       request (report 253) that makes the pad emit a pen report is sent,
//       and the time runs until the read response carrying that report
//       arrives here;
//   bench-rdp echo N  : the add-in's agent is /bin/cat; the same set-feature
//       request's bytes are written and the time runs until the request
//       has come back whole (decoded by the same remote peer).
// Prints "RESULT <mode> samples=N p50_us=.. p99_us=.." (after a warm-up).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "remote-peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using inkora::peer::Message;
using inkora::peer::RemotePeer;

constexpr int kWarmUp = 20;

double percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

Message pen_sample(int i) {
    return inkora::peer::make_report_request(
        INKORA_MESSAGE_SET_FEATURE_REQUEST, "1",
        inkora::peer::pen_simulation_report(1, static_cast<uint16_t>(100 + i % 500), static_cast<uint16_t>(200 + i % 300),
                                            true));
}

bool run_agent(RemotePeer& peer, int samples, std::vector<double>* times) {
    Message version = inkora::peer::make_version(2, 0, 0, 1);
    peer.send(*version);
    if (!peer.wait_for(INKORA_MESSAGE_VERSION_INFO, 20s)) {
        std::fprintf(stderr, "no version from the agent\n");
        return false;
    }
    Message enumerate = inkora::peer::make_message(INKORA_MESSAGE_DEVICEENUM_REQUEST);
    if (!peer.wait_for(INKORA_MESSAGE_DEVICEENUM_RESPONSE, 10s, peer.send(*enumerate)))
        return false;
    Message open = inkora::peer::make_path_message(INKORA_MESSAGE_OPEN_REQUEST, "1");
    const Message opened = peer.wait_for(INKORA_MESSAGE_OPEN_RESPONSE, 10s, peer.send(*open));
    if (!opened || opened->open_response.success != 1) {
        std::fprintf(stderr, "the pad did not open\n");
        return false;
    }
    for (int i = 0; i < kWarmUp + samples; ++i) {
        const uint32_t read_seq = peer.send_read("1");
        Message set = pen_sample(i);
        const auto begin = Clock::now();
        const uint32_t set_seq = peer.send(*set);
        const Message report = peer.wait_for(INKORA_MESSAGE_READ_RESPONSE, 10s, read_seq);
        const auto end = Clock::now();
        if (!report || report->read_response.success != 1 ||
            !peer.wait_for(INKORA_MESSAGE_SET_FEATURE_RESPONSE, 10s, set_seq)) {
            std::fprintf(stderr, "sample %d: no report\n", i);
            return false;
        }
        if (i >= kWarmUp)
            times->push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    return true;
}

bool run_echo(RemotePeer& peer, int samples, std::vector<double>* times) {
    for (int i = 0; i < kWarmUp + samples; ++i) {
        Message set = pen_sample(i);
        const std::vector<uint8_t> bytes = set ? peer.encode(*set) : std::vector<uint8_t>();
        if (bytes.empty())
            return false;
        const auto begin = Clock::now();
        if (!peer.send_bytes(bytes.data(), bytes.size()))
            return false;
        // The first bytes may wait for the add-in to have started cat.
        const Message back = peer.wait_for(INKORA_MESSAGE_SET_FEATURE_REQUEST, i == 0 ? 20s : 10s, set->common.seq_num);
        const auto end = Clock::now();
        if (!back) {
            std::fprintf(stderr, "sample %d: the echo did not come back\n", i);
            return false;
        }
        const auto& sent = set->set_feature_request;
        const auto& got = back->set_feature_request;
        if (got.report_len != sent.report_len || got.report == nullptr ||
            !std::equal(sent.report, sent.report + sent.report_len, got.report)) {
            std::fprintf(stderr, "sample %d: the echo differs\n", i);
            return false;
        }
        if (i >= kWarmUp)
            times->push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::string(argv[1]) != "agent" && std::string(argv[1]) != "echo")) {
        std::fprintf(stderr, "usage: bench-rdp agent|echo [SAMPLES]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
    std::string error;
    auto transport = inkora::peer::open_rdp_transport("INKR_VC", 30s, &error);
    if (!transport) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto peer = std::make_unique<RemotePeer>(std::move(transport));
    if (!peer->started()) {
        std::fprintf(stderr, "the remote peer did not start\n");
        return 1;
    }
    std::vector<double> times;
    const bool ok = mode == "agent" ? run_agent(*peer, samples, &times) : run_echo(*peer, samples, &times);
    peer.reset();
    if (!ok)
        return 1;
    std::printf("RESULT %s samples=%zu p50_us=%.1f p99_us=%.1f\n", mode.c_str(), times.size(),
                percentile(times, 0.50), percentile(times, 0.99));
    return 0;
}
