// Runs inside the RDP session of the loopback test: speaks the wire protocol
// over the static channel INKR_VC with the agent behind the client's add-in
// (one simulated pad), through the remote peer over the RDP transport, and
// checks every answer. Prints one line per step; exit status 0 when every
// step passed.
//
//   rdp-session-check [CHANNEL]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote-peer.h"

namespace {

using namespace std::chrono_literals;
using inkora::peer::Message;
using inkora::peer::RemotePeer;

// Generous: the answers come in milliseconds, the machine may be loaded.
constexpr auto kAnswerTime = 15s;
int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    failures += ok ? 0 : 1;
}

std::string text(const char* bytes, uint32_t length) { return inkora::peer::text_of(bytes, length); }

std::vector<uint8_t> bytes_of(const uint8_t* bytes, uint32_t length) {
    return bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>();
}

// Sends request and waits for its answer of type answer (by sequence number).
Message ask(RemotePeer& peer, const Message& request, inkora_serial_message_types answer) {
    if (!request)
        return nullptr;
    return peer.wait_for(answer, kAnswerTime, peer.send(*request));
}

// A request answered with a result body: success (and the error text when not).
bool result_ok(RemotePeer& peer, const Message& request, inkora_serial_message_types answer, std::string* error) {
    const Message reply = ask(peer, request, answer);
    if (!reply) {
        *error = "no answer";
        return false;
    }
    *error = text(reply->open_response.error, reply->open_response.error_len);
    return reply->open_response.success == 1;
}

// The report the simulated pad emits for a pen sample of coordinate type 1.
std::vector<uint8_t> pen_report(uint16_t x, uint16_t y, bool down) {
    return {1, static_cast<uint8_t>(down ? 1 : 0), static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8),
            static_cast<uint8_t>(y), static_cast<uint8_t>(y >> 8)};
}

// Messages that came and were not asked for (pings aside), taken out.
size_t unclaimed(RemotePeer& peer) {
    size_t count = 0;
    while (peer.wait_for_match(
        [](const inkora_messages& message) { return message.common.message_id != INKORA_MESSAGE_PING; }, 0ms))
        ++count;
    return count;
}

} // namespace

int main(int argc, char** argv) {
    const std::string channel_name = argc > 1 ? argv[1] : "INKR_VC";
    std::string error;
    auto transport = inkora::peer::open_rdp_transport(channel_name, 30s, &error);
    check(transport != nullptr, "channel " + channel_name + " opened" + (transport ? "" : ": " + error));
    if (!transport)
        return 1;
    auto peer = std::make_unique<RemotePeer>(std::move(transport));
    check(peer->started(), "the remote peer runs over " + peer->describe());
    if (!peer->started())
        return 1;

    // Version exchange. Pings the agent sent before the channel was open on
    // this side are lost, and that is no failure.
    Message version = inkora::peer::make_version(2, 0, 0, 1);
    peer->send(*version);
    const Message agent_version = peer->wait_for(INKORA_MESSAGE_VERSION_INFO, kAnswerTime);
    check(agent_version && agent_version->version.version_major == 2 && agent_version->version.supports_bulk == 1,
          agent_version ? "version exchange"
                        : "version exchange: channel open but silent: is " + channel_name +
                              " allowed in the server's [Channels]?");
    if (!agent_version)
        return 1;

    // Enumeration: the simulated pad, alias "1".
    const Message devices =
        ask(*peer, inkora::peer::make_message(INKORA_MESSAGE_DEVICEENUM_REQUEST), INKORA_MESSAGE_DEVICEENUM_RESPONSE);
    bool listed = devices && devices->enum_response.device_count >= 1 && devices->enum_response.device_list != nullptr;
    if (listed) {
        const inkora_message_device& pad = devices->enum_response.device_list[0];
        listed = text(pad.path, pad.path_len) == "1" && text(pad.model, pad.model_len) == "Simulated Pad";
    }
    check(listed, "list: the simulated pad as \"1\"");

    check(result_ok(*peer, inkora::peer::make_path_message(INKORA_MESSAGE_OPEN_REQUEST, "1"),
                    INKORA_MESSAGE_OPEN_RESPONSE, &error),
          "open \"1\" " + error);

    // A signature: pen samples along a stroke, then the pen lifted; each one
    // injected with the pad's set-feature report 253 while a read is parked,
    // and read back as the report the pad emitted.
    int samples_back = 0;
    constexpr int kSamples = 24;
    for (int i = 0; i <= kSamples; ++i) {
        const bool down = i < kSamples;
        const auto x = static_cast<uint16_t>(200 + 40 * i);
        const auto y = static_cast<uint16_t>(300 + (i % 6) * 25);
        const uint32_t read_seq = peer->send_read("1");
        std::string set_error;
        if (!result_ok(*peer,
                       inkora::peer::make_report_request(INKORA_MESSAGE_SET_FEATURE_REQUEST, "1",
                                                         inkora::peer::pen_simulation_report(1, x, y, down)),
                       INKORA_MESSAGE_SET_FEATURE_RESPONSE, &set_error)) {
            check(false, "pen sample " + std::to_string(i) + " injected: " + set_error);
            break;
        }
        const inkora::peer::Result report = peer->wait_read(read_seq, kAnswerTime);
        if (report.answered && report.success && report.report == pen_report(x, y, down))
            ++samples_back;
    }
    check(samples_back == kSamples + 1,
          "signature: " + std::to_string(samples_back) + " of " + std::to_string(kSamples + 1) + " pen samples read back");

    // A feature report round trip.
    const std::vector<uint8_t> feature{60, 0xde, 0xad, 0xbe, 0xef};
    check(result_ok(*peer, inkora::peer::make_report_request(INKORA_MESSAGE_SET_FEATURE_REQUEST, "1", feature),
                    INKORA_MESSAGE_SET_FEATURE_RESPONSE, &error),
          "set feature 60 " + error);
    const Message got =
        ask(*peer, inkora::peer::make_get_feature("1", 60, 5), INKORA_MESSAGE_GET_FEATURE_RESPONSE);
    check(got && got->get_feature_response.success == 1 &&
              bytes_of(got->get_feature_response.report, got->get_feature_response.report_len) == feature,
          "get feature 60 gives back what was set");

    // One write of about 5000 bytes holding several messages: two large
    // set-feature requests and small get-feature requests; the channel cuts
    // it into chunks that do not respect message boundaries.
    std::vector<Message> batch;
    std::vector<uint8_t> large(2049, 0);
    large[0] = 103;
    for (size_t i = 1; i < large.size(); ++i)
        large[i] = static_cast<uint8_t>(i * 13);
    batch.push_back(inkora::peer::make_report_request(INKORA_MESSAGE_SET_FEATURE_REQUEST, "1", large));
    for (int i = 0; i < 20; ++i)
        batch.push_back(inkora::peer::make_get_feature("1", 60, 5));
    batch.push_back(inkora::peer::make_report_request(INKORA_MESSAGE_SET_FEATURE_REQUEST, "1", large));
    for (int i = 0; i < 20; ++i)
        batch.push_back(inkora::peer::make_get_feature("1", 60, 5));
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> seqs;
    bool encoded = true;
    for (const Message& message : batch) {
        const std::vector<uint8_t> one = message ? peer->encode(*message) : std::vector<uint8_t>();
        encoded = encoded && !one.empty();
        seqs.push_back(message ? message->common.seq_num : 0);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    check(encoded && peer->send_bytes(bytes.data(), bytes.size()),
          "one write of " + std::to_string(bytes.size()) + " bytes holding " + std::to_string(batch.size()) +
              " messages");
    int answered = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        const bool is_set = i == 0 || i == 21;
        const Message reply = peer->wait_for(
            is_set ? INKORA_MESSAGE_SET_FEATURE_RESPONSE : INKORA_MESSAGE_GET_FEATURE_RESPONSE, kAnswerTime, seqs[i]);
        if (!reply)
            continue;
        if (is_set ? reply->set_feature_response.success == 1
                   : reply->get_feature_response.success == 1 &&
                         bytes_of(reply->get_feature_response.report, reply->get_feature_response.report_len) ==
                             feature)
            ++answered;
    }
    check(answered == static_cast<int>(batch.size()),
          "every message of the write answered: " + std::to_string(answered) + " of " + std::to_string(batch.size()));

    check(result_ok(*peer, inkora::peer::make_path_message(INKORA_MESSAGE_CLOSE_REQUEST, "1"),
                    INKORA_MESSAGE_CLOSE_RESPONSE, &error),
          "close \"1\" " + error);
    const size_t left = unclaimed(*peer);
    check(left == 0, "no message unasked for (besides pings): " + std::to_string(left));
    std::printf("pings answered: %zu\n", peer->ping_times().size());
    peer.reset();
    std::printf("%s\n", failures == 0 ? "all checks passed" : "some checks FAILED");
    return failures == 0 ? 0 : 1;
}
