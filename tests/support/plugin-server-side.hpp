// Test support for the plug-in tests that play the server side of the wire
// protocol against the real agent: the project's own dispatch with an inbox
// and an outgoing buffer, environment variables set for one test and put
// back after it, and the agent's environment (which agent, one simulated
// pad, no debug output, sanitizer reports to files).
#ifndef INKORA_TEST_PLUGIN_SERVER_SIDE_HPP
#define INKORA_TEST_PLUGIN_SERVER_SIDE_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inkora-child-process.hpp"
#include "inkora-nibline-serial.h"
#include "remote-peer.h"

namespace inkora::test {

// Environment variables changed for one test; restore() (or the end of the
// object) puts back what each held before, the latest change undone first.
class saved_environment {
public:
    saved_environment() = default;
    ~saved_environment() { restore(); }
    saved_environment(const saved_environment&) = delete;
    saved_environment& operator=(const saved_environment&) = delete;

    void set(const std::string& name, const std::string& value) {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        unsetenv(name.c_str());
    }
    void restore() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
        saved_.clear();
    }

private:
    void remember(const std::string& name) {
        const char* current = std::getenv(name.c_str());
        saved_.emplace_back(name, current != nullptr ? std::optional<std::string>(current) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variables through which the sanitizer runtimes of the agent (built with
// the same sanitizer as the test) take their options.
inline constexpr const char* kSanitizerVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                                      "TSAN_OPTIONS"};
inline constexpr const char* kAgentSanitizerPrefix = "agent-sanitizer";

// The plug-in starts agent with one simulated pad and none of the project's
// debug settings. The agent's standard error is relayed into the channel
// with its standard output: a sanitizer report there would garble the
// stream, so reports go to files in reports instead (see agent_sanitizer_reports).
inline void prepare_agent_environment(saved_environment& environment, const std::string& agent,
                                      const scratch_dir& reports) {
    environment.set("INKORA_ICA_PIPE_EXEC", agent);
    environment.set("INKORA_SIMULATED_PADS", "1");
    for (const std::string& name : debug_environment_names()) {
        if (name.rfind("INKORA_", 0) == 0) {
            environment.unset(name);
        }
    }
    for (const char* name : kSanitizerVariables) {
        const char* current = std::getenv(name);
        std::string value = current != nullptr ? std::string(current) + ":" : std::string();
        value += "log_path=" + (reports / kAgentSanitizerPrefix).string();
        environment.set(name, value);
    }
}

// The reports the agent's sanitizer wrote into reports, each whole.
inline std::vector<std::string> agent_sanitizer_reports(const scratch_dir& reports) {
    std::vector<std::string> found;
    for (const std::string& name : reports.entries()) {
        if (name.rfind(kAgentSanitizerPrefix, 0) == 0) {
            found.push_back(read_file(reports / name).value_or(name));
        }
    }
    return found;
}

// The answers to pipelined get-feature and set-feature requests: their
// sequence numbers in the order they came, and how many failed.
struct feature_answers {
    std::vector<uint32_t> gets;
    std::vector<uint32_t> sets;
    int failed_gets = 0; // not a success, or not the report length asked for
    int failed_sets = 0;
};

// The server side of the wire protocol: the project's dispatch encodes what
// the test sends into `outgoing`, for the test to hand down the channel, and
// decodes what the test feeds it from the channel into `inbox`. The object
// owns both, so they stay readable after stop() until the object goes; the
// test reads and changes them directly, holding `mutex`.
//
// The dispatch's functions carry no context: one object at a time is live.
class server_side {
public:
    server_side() { live_ = this; }
    ~server_side() {
        stop();
        if (live_ == this) {
            live_ = nullptr;
        }
    }
    server_side(const server_side&) = delete;
    server_side& operator=(const server_side&) = delete;

    void start() {
        dispatch_ = static_cast<inkora_serial_dispatch*>(std::calloc(1, sizeof(inkora_serial_dispatch)));
        ASSERT_NE(dispatch_, nullptr);
        inkora_message_create_dispatch(dispatch_);
        dispatch_->unhandled_func = take_message;
        inkora_message_create_dispatch_read_thread(dispatch_);
        __atomic_store_n(&dispatch_->write_func, &write_outgoing, __ATOMIC_RELEASE);
    }
    void stop() {
        if (dispatch_ != nullptr) {
            // Destroy frees the record too.
            inkora_message_destroy_dispatch(dispatch_);
            dispatch_ = nullptr;
        }
    }

    // Sends message with a fresh sequence number; returns the number.
    uint32_t send(inkora_messages& message) {
        message.common.seq_num = inkora_serial_get_seq_num(dispatch_);
        EXPECT_EQ(inkora_serial_send_message(dispatch_, &message), INKORA_CODE_SUCCESS);
        return message.common.seq_num;
    }

    // What the dispatch encoded since the last call.
    std::vector<uint8_t> take_outgoing() {
        std::vector<uint8_t> down;
        std::lock_guard lock(mutex);
        down.swap(outgoing);
        return down;
    }

    // Feeds bytes that came up the channel to the dispatch. Its ring takes a
    // chunk whole or not at all: it gets pieces, and what it does not take
    // yet is kept for the next call while the decoder catches up.
    void feed(const std::vector<uint8_t>& up) {
        unfed_.insert(unfed_.end(), up.begin(), up.end());
        std::size_t offset = 0;
        while (offset < unfed_.size()) {
            const auto piece = static_cast<uint32_t>(std::min<std::size_t>(unfed_.size() - offset, 4096));
            if (inkora_message_write_to_dispatch(dispatch_, unfed_.data() + offset, piece) != INKORA_CODE_SUCCESS) {
                break;
            }
            offset += piece;
        }
        unfed_.erase(unfed_.begin(), unfed_.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    // Forgets the bytes not fed yet (a session ended in the middle of them).
    void drop_unfed() { unfed_.clear(); }

    // Runs turn (one turn of the client's loop) until a decoded message of
    // the type (and sequence number, if given) arrives, and takes it out of
    // the inbox; null once timeout passed without it.
    template <typename Turn>
    peer::Message await(Turn&& turn, inkora_serial_message_types type, std::optional<uint32_t> seq,
                        std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            turn();
            {
                std::lock_guard lock(mutex);
                for (auto it = inbox.begin(); it != inbox.end(); ++it) {
                    if ((*it)->common.message_id == type && (!seq || (*it)->common.seq_num == *seq)) {
                        peer::Message found = std::move(*it);
                        inbox.erase(it);
                        return found;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }

    // Takes every get-feature and set-feature answer out of the inbox into
    // answers; a get-feature answer must carry get_length bytes.
    void take_feature_answers(feature_answers& answers, uint32_t get_length) {
        std::lock_guard lock(mutex);
        for (auto it = inbox.begin(); it != inbox.end();) {
            const peer::Message& m = *it;
            if (m->common.message_id == INKORA_MESSAGE_GET_FEATURE_RESPONSE) {
                answers.gets.push_back(m->common.seq_num);
                answers.failed_gets +=
                    m->get_feature_response.success == 1 && m->get_feature_response.report_len == get_length ? 0 : 1;
            } else if (m->common.message_id == INKORA_MESSAGE_SET_FEATURE_RESPONSE) {
                answers.sets.push_back(m->common.seq_num);
                answers.failed_sets += m->set_feature_response.success == 1 ? 0 : 1;
            } else {
                ++it;
                continue;
            }
            it = inbox.erase(it);
        }
    }

    std::mutex mutex;
    std::vector<uint8_t> outgoing; // guarded: encoded by the dispatch, not yet handed down
    std::deque<peer::Message> inbox; // guarded: decoded by the dispatch's thread

private:
    static inkora_error_code write_outgoing(const uint8_t* buffer, uint32_t len) {
        std::lock_guard lock(live_->mutex);
        live_->outgoing.insert(live_->outgoing.end(), buffer, buffer + len);
        return INKORA_CODE_SUCCESS;
    }
    static void take_message(inkora_messages* message) {
        std::lock_guard lock(live_->mutex);
        live_->inbox.emplace_back(message);
    }

    inline static server_side* live_ = nullptr;
    inkora_serial_dispatch* dispatch_ = nullptr;
    std::vector<uint8_t> unfed_; // came up, not yet taken by the dispatch
};

} // namespace inkora::test

#endif // INKORA_TEST_PLUGIN_SERVER_SIDE_HPP
