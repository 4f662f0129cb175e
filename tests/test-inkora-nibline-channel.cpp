// Tests of the channel driver: the device library's ordinary API over a
// byte stream to an agent. Most run against a scripted agent stand-in, a
// dispatch on the other end of a socket pair that records every request and
// answers as the test says; its feature reports come from a simulated pad
// model. One runs through the real agent with simulated pads.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inkora-nibline-channel-private.h"
#include "inkora-graphics.h"
#include "inkora-nibline-channel.h"
#include "inkora-nibline-config.h"
#include "inkora-nibline-display.h"
#include "inkora-nibline-private.h"
#include "inkora-nibline-serial.h"
#include "inkora-nibline-simulated.h"
#include "inkora-nibline.h"
#include "remote-peer.h"
#include "support/stalled-agent-socket.hpp"

using namespace std::chrono_literals;
using inkora::peer::Message;
using inkora::peer::make_message;
using inkora::peer::text_of;

namespace {

// A generous deadline for things that must happen "eventually".
constexpr auto eventually = 30s;
// Read requests the driver keeps outstanding per open pad.
constexpr size_t kReads = INKORA_CHANNEL_READS_OUTSTANDING;

uint32_t type_of(const inkora_messages& message) {
    uint32_t type = 0;
    std::memcpy(&type, &message.common.message_id, sizeof type);
    return type;
}

char* copy_text(const std::string& text) {
    auto* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
    std::memcpy(copy, text.data(), text.size());
    return copy;
}

uint8_t* copy_bytes(const std::vector<uint8_t>& bytes) {
    auto* copy = static_cast<uint8_t*>(std::calloc(bytes.size() + 1, 1));
    if (!bytes.empty())
        std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

std::string path_of(const inkora_messages& message) {
    return text_of(message.open_request.path, message.open_request.path_len);
}

struct PadEntry {
    std::string alias;
    uint16_t vendor_id;
    uint16_t product_id;
    std::string model;
    std::string manufacturer;
};

// The agent stand-in. One may exist at a time (its dispatch's functions
// carry no context).
class ScriptedAgent {
public:
    ScriptedAgent() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        driver_fd = fds[0];
        fd_ = fds[1];
        instance.store(this);
        // The answers to feature requests come from a simulated pad model.
        inkora_simulated_driver.list_devices(&inkora_simulated_driver, &model_pad_);
        inkora_simulated_driver.open_device(model_pad_);
        dispatch_ = static_cast<inkora_serial_dispatch*>(std::calloc(1, sizeof(inkora_serial_dispatch)));
        inkora_message_create_dispatch(dispatch_);
        dispatch_->unhandled_func = on_message;
        dispatch_->read_func = on_read;
        inkora_message_create_dispatch_read_thread(dispatch_);
        const inkora_serial_write_func writer = on_write;
        __atomic_store_n(&dispatch_->write_func, writer, __ATOMIC_RELEASE);
        responder_ = std::thread([this] { respond(); });
    }

    ~ScriptedAgent() {
        hang_up();
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        responder_.join();
        inkora_message_destroy_dispatch(dispatch_);
        instance.store(nullptr);
        inkora_simulated_driver.close_device(model_pad_);
        inkora_simulated_driver.free_device(model_pad_);
        ::close(fd_);
        ::close(driver_fd);
    }

    // The end of the stream for the driver: the stand-in's socket shut.
    void hang_up() { shutdown(fd_, SHUT_RDWR); }

    void set_pads(std::vector<PadEntry> pads) {
        const std::lock_guard lock(mutex_);
        pads_ = std::move(pads);
    }
    // Requests of this type are recorded but not answered.
    void hold(inkora_serial_message_types type) {
        const std::lock_guard lock(mutex_);
        held_.insert(type);
    }
    void release(inkora_serial_message_types type) {
        const std::lock_guard lock(mutex_);
        held_.erase(type);
    }

    // Number of received messages of a type.
    size_t count(inkora_serial_message_types type) {
        const std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                                 [&](const auto& m) { return type_of(*m) == type; }));
    }
    // Paths of the received messages of a type, in arrival order.
    std::vector<std::string> paths(inkora_serial_message_types type) {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& m : received_)
            if (type_of(*m) == type)
                out.push_back(path_of(*m));
        return out;
    }
    // Sequence numbers of the received messages of a type.
    std::vector<uint32_t> seqs(inkora_serial_message_types type) {
        const std::lock_guard lock(mutex_);
        std::vector<uint32_t> out;
        for (const auto& m : received_)
            if (type_of(*m) == type)
                out.push_back(m->common.seq_num);
        return out;
    }
    // Waits until at least n messages of a type were received.
    bool wait_count(inkora_serial_message_types type, size_t n, std::chrono::milliseconds timeout = eventually) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<size_t>(std::count_if(received_.begin(), received_.end(), [&](const auto& m) {
                       return type_of(*m) == type;
                   })) >= n;
        });
    }

    bool send(inkora_messages& message) { return inkora_serial_send_message(dispatch_, &message) == INKORA_CODE_SUCCESS; }

    // The pad model behind the stand-in's feature answers.
    inkora_device* model() { return model_pad_; }
    // The nth set-feature request of report id (1-based, counted from now)
    // is answered with a failure and not applied to the model.
    void fail_set(uint8_t report_id, size_t nth) {
        const std::lock_guard lock(mutex_);
        fail_report_ = report_id;
        fail_countdown_ = nth;
    }
    // The nth status read (counted from now) shows the interlocks of bits
    // held (byte 3 of the status: 0x04 regions, 0x10 display).
    void hold_interlock_at_status(size_t nth, uint8_t bits) { hold_interlock_after(0, nth, bits); }
    // The same, counting from the next read of report after_id on.
    void hold_interlock_after(uint8_t after_id, size_t nth, uint8_t bits) {
        const std::lock_guard lock(mutex_);
        lock_after_ = after_id;
        lock_countdown_ = nth;
        lock_bits_ = bits;
    }
    // The next n get-feature requests of report_id (counted from now) are
    // answered with a failure.
    void fail_get(uint8_t report_id, size_t n) {
        const std::lock_guard lock(mutex_);
        fail_get_report_ = report_id;
        fail_get_countdown_ = n;
    }
    // While paused, requests are received and recorded but none is
    // answered; resuming answers them in order.
    void pause_answers(bool paused) {
        {
            const std::lock_guard lock(mutex_);
            paused_ = paused;
        }
        changed_.notify_all();
    }
    // The next n status reads show the pad starting up (byte 1 bit 0).
    void starting_for(size_t n) {
        const std::lock_guard lock(mutex_);
        starting_countdown_ = n;
    }
    // Report ids of the get-feature requests received, in arrival order.
    std::vector<uint8_t> get_ids() {
        const std::lock_guard lock(mutex_);
        std::vector<uint8_t> out;
        for (const auto& m : received_)
            if (type_of(*m) == INKORA_MESSAGE_GET_FEATURE_REQUEST)
                out.push_back(m->get_feature_request.report_id);
        return out;
    }
    // The report of the last request received of a set type.
    std::vector<uint8_t> last_report(inkora_serial_message_types type) {
        const std::lock_guard lock(mutex_);
        for (auto m = received_.rbegin(); m != received_.rend(); ++m)
            if (type_of(**m) == type)
                return {(*m)->set_feature_request.report,
                        (*m)->set_feature_request.report + (*m)->set_feature_request.report_len};
        return {};
    }
    // Set-feature requests received: their reports, in arrival order.
    std::vector<std::vector<uint8_t>> set_reports() {
        const std::lock_guard lock(mutex_);
        std::vector<std::vector<uint8_t>> out;
        for (const auto& m : received_)
            if (type_of(*m) == INKORA_MESSAGE_SET_FEATURE_REQUEST)
                out.emplace_back(m->set_feature_request.report,
                                 m->set_feature_request.report + m->set_feature_request.report_len);
        return out;
    }

    // Answers a parked read with reports (or a failure text).
    bool answer_read(uint32_t seq, const std::string& alias, const std::vector<std::vector<uint8_t>>& reports,
                     const std::string& error = {}) {
        Message m = make_message(INKORA_MESSAGE_READ_BULK_RESPONSE, seq);
        auto& body = m->read_bulk_resp;
        body.path = copy_text(alias);
        body.path_len = static_cast<uint32_t>(alias.size());
        body.success = error.empty() ? 1 : 0;
        if (!error.empty()) {
            body.error_msg = copy_text(error);
            body.error_len = static_cast<uint32_t>(error.size());
        } else {
            body.report_count = static_cast<uint32_t>(reports.size());
            body.reports = static_cast<inkora_message_read_bulk_report*>(
                std::calloc(reports.size() + 1, sizeof(inkora_message_read_bulk_report)));
            for (size_t i = 0; i < reports.size(); ++i) {
                body.reports[i].report_id = reports[i].empty() ? 0 : reports[i][0];
                body.reports[i].report_len = static_cast<uint32_t>(reports[i].size());
                body.reports[i].report = copy_bytes(reports[i]);
            }
        }
        return send(*m);
    }

    bool notice(inkora_serial_message_types type, const std::string& node) {
        Message m = make_message(type, 0);
        m->device_attach.path = copy_text(node);
        m->device_attach.path_len = static_cast<uint32_t>(node.size());
        return send(*m);
    }

    // Raw bytes, for what the encoder does not send (fields longer than its
    // buffer). Only while nothing else is being answered.
    bool send_bytes(const std::vector<uint8_t>& bytes) {
        return on_write(bytes.data(), static_cast<uint32_t>(bytes.size())) == INKORA_CODE_SUCCESS;
    }

    // The driver's end of the socket pair.
    int driver_fd = -1;

private:
    static inline std::atomic<ScriptedAgent*> instance{nullptr};

    static inkora_error_code on_write(const uint8_t* bytes, uint32_t length) {
        ScriptedAgent* self = instance.load();
        uint32_t done = 0;
        while (self != nullptr && done < length) {
            const ssize_t n = ::send(self->fd_, bytes + done, length - done, MSG_NOSIGNAL);
            if (n <= 0)
                return INKORA_CODE_ERROR;
            done += static_cast<uint32_t>(n);
        }
        return self != nullptr ? INKORA_CODE_SUCCESS : INKORA_CODE_ERROR;
    }
    static inkora_error_code on_read(uint8_t* buffer, uint32_t length, uint32_t* count) {
        ScriptedAgent* self = instance.load();
        if (self == nullptr)
            return INKORA_CODE_ERROR;
        const ssize_t n = ::read(self->fd_, buffer, length);
        if (n <= 0)
            return INKORA_CODE_ERROR;
        *count = static_cast<uint32_t>(n);
        return INKORA_CODE_SUCCESS;
    }
    static void on_message(inkora_messages* message) {
        ScriptedAgent* self = instance.load();
        Message owned(message);
        if (self == nullptr)
            return;
        {
            const std::lock_guard lock(self->mutex_);
            self->received_.push_back(std::move(owned));
            self->pending_.push_back(self->received_.back().get());
        }
        self->changed_.notify_all();
    }

    void answer_result(inkora_serial_message_types type, const inkora_messages& request, bool success) {
        Message m = make_message(type, request.common.seq_num);
        m->open_response.path = copy_text(path_of(request));
        m->open_response.path_len = request.open_request.path_len;
        m->open_response.success = success ? 1 : 0;
        send(*m);
    }

    void answer(const inkora_messages& request) {
        switch (type_of(request)) {
        case INKORA_MESSAGE_DEVICEENUM_REQUEST: {
            std::vector<PadEntry> pads;
            {
                const std::lock_guard lock(mutex_);
                pads = pads_;
            }
            Message m = make_message(INKORA_MESSAGE_DEVICEENUM_RESPONSE, request.common.seq_num);
            auto& body = m->enum_response;
            body.device_count = static_cast<uint8_t>(pads.size());
            body.device_list =
                static_cast<inkora_message_device*>(std::calloc(pads.size() + 1, sizeof(inkora_message_device)));
            for (size_t i = 0; i < pads.size(); ++i) {
                auto& d = body.device_list[i];
                d.path = copy_text(pads[i].alias);
                d.path_len = static_cast<uint32_t>(pads[i].alias.size());
                d.vendor_id = pads[i].vendor_id;
                d.product_id = pads[i].product_id;
                d.model = copy_text(pads[i].model);
                d.model_len = static_cast<uint32_t>(pads[i].model.size());
                d.manufacturer = copy_text(pads[i].manufacturer);
                d.manufacturer_len = static_cast<uint32_t>(pads[i].manufacturer.size());
            }
            send(*m);
            break;
        }
        case INKORA_MESSAGE_OPEN_REQUEST:
            answer_result(INKORA_MESSAGE_OPEN_RESPONSE, request, true);
            break;
        case INKORA_MESSAGE_CLOSE_REQUEST:
            answer_result(INKORA_MESSAGE_CLOSE_RESPONSE, request, true);
            break;
        case INKORA_MESSAGE_SET_FEATURE_REQUEST:
        case INKORA_MESSAGE_SET_OUTPUT_REQUEST: {
            const auto& body = request.set_feature_request;
            std::vector<uint8_t> report(body.report, body.report + body.report_len);
            bool fail = false;
            {
                const std::lock_guard lock(mutex_);
                if (fail_countdown_ != 0 && !report.empty() && report[0] == fail_report_)
                    fail = --fail_countdown_ == 0;
            }
            const bool ok = !fail && inkora_simulated_driver.set_feature_report(model_pad_, report.data(),
                                                                                body.report_len) == INKORA_CODE_SUCCESS;
            answer_result(type_of(request) == INKORA_MESSAGE_SET_FEATURE_REQUEST ? INKORA_MESSAGE_SET_FEATURE_RESPONSE
                                                                                  : INKORA_MESSAGE_SET_OUTPUT_RESPONSE,
                          request, ok);
            break;
        }
        case INKORA_MESSAGE_GET_FEATURE_REQUEST: {
            const auto& body = request.get_feature_request;
            std::vector<uint8_t> report(body.report_len, 0);
            report[0] = body.report_id;
            bool refused = false;
            {
                const std::lock_guard lock(mutex_);
                if (fail_get_countdown_ != 0 && body.report_id == fail_get_report_) {
                    --fail_get_countdown_;
                    refused = true;
                }
            }
            const bool ok = !refused && inkora_simulated_driver.get_feature_report(
                                            model_pad_, report.data(), body.report_len) == INKORA_CODE_SUCCESS;
            if (ok) {
                const std::lock_guard lock(mutex_);
                if (lock_after_ != 0 && body.report_id == lock_after_)
                    lock_after_ = 0;
            }
            if (ok && body.report_id == INKORA_REPORT_ID_DEVICE_STATUS && report.size() > 3) {
                const std::lock_guard lock(mutex_);
                if (lock_after_ == 0 && lock_countdown_ != 0 && --lock_countdown_ == 0)
                    report[3] = lock_bits_;
                if (starting_countdown_ != 0) {
                    --starting_countdown_;
                    report[1] |= 0x01;
                }
            }
            Message m = make_message(INKORA_MESSAGE_GET_FEATURE_RESPONSE, request.common.seq_num);
            m->get_feature_response.path = copy_text(path_of(request));
            m->get_feature_response.path_len = body.path_len;
            m->get_feature_response.success = ok ? 1 : 0;
            m->get_feature_response.report = copy_bytes(report);
            m->get_feature_response.report_len = ok ? body.report_len : 0;
            send(*m);
            break;
        }
        default:
            break; // reads stay parked, pongs are only recorded
        }
    }

    void respond() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || (!paused_ && !pending_.empty()); });
            if (stopping_)
                return;
            const inkora_messages* request = pending_.front();
            pending_.erase(pending_.begin());
            if (held_.count(static_cast<inkora_serial_message_types>(type_of(*request))) != 0)
                continue;
            lock.unlock();
            answer(*request);
            lock.lock();
        }
    }

    int fd_ = -1;
    inkora_device* model_pad_ = nullptr;
    inkora_serial_dispatch* dispatch_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> received_;
    std::vector<const inkora_messages*> pending_;
    std::set<inkora_serial_message_types> held_;
    std::vector<PadEntry> pads_{{"1", 0x18FB, 0x0100, "Model One", "Maker One"},
                                {"2", 0x18FB, 0x0200, "Model Two", "Maker Two"}};
    bool stopping_ = false;
    uint8_t fail_report_ = 0;
    size_t fail_countdown_ = 0;
    size_t lock_countdown_ = 0;
    uint8_t lock_bits_ = 0;
    uint8_t lock_after_ = 0;
    size_t starting_countdown_ = 0;
    uint8_t fail_get_report_ = 0;
    size_t fail_get_countdown_ = 0;
    bool paused_ = false;
    std::thread responder_;
};

// What the input and hot-plug callbacks saw.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<std::pair<inkora_hotplug_type, std::string>> hotplug;

    template <typename Predicate> bool wait(Predicate predicate, std::chrono::milliseconds timeout = eventually) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, predicate);
    }
};
Seen* seen = nullptr;

void input_callback(inkora_device*, inkora_input_report*, uint8_t, const uint8_t* raw, uint32_t length) {
    {
        const std::lock_guard lock(seen->mutex);
        seen->inputs.emplace_back(raw, raw + length);
    }
    seen->changed.notify_all();
}

void hotplug_callback(inkora_hotplug_type type, const char* path) {
    {
        const std::lock_guard lock(seen->mutex);
        seen->hotplug.emplace_back(type, path);
    }
    seen->changed.notify_all();
}

// Runs read cycles on pad until at least n inputs were seen (or the deadline).
bool read_until_inputs(inkora_device* pad, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + eventually;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            const std::lock_guard lock(seen->mutex);
            if (seen->inputs.size() >= n)
                return true;
        }
        if (inkora_device_read(pad) != INKORA_CODE_SUCCESS) {
            ADD_FAILURE() << "read failed: " << inkora_get_last_error();
            return false;
        }
    }
    return false;
}

// The device library once per test program.
class Library : public ::testing::Environment {
public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        inkora_init();
        inkora_add_device_driver(&inkora_channel_driver);
    }
    void TearDown() override { inkora_destroy(); }
};
const auto* const library_environment = ::testing::AddGlobalTestEnvironment(new Library);

// The channel pads of a listing, in order; the chain stays the caller's.
std::vector<inkora_device*> channel_pads(inkora_device* chain) {
    std::vector<inkora_device*> pads;
    for (inkora_device* d = chain; d != nullptr; d = d->next)
        if (d->driver == &inkora_channel_driver)
            pads.push_back(d);
    return pads;
}

// A pen report as the pad sends it: coordinate report 1.
std::vector<uint8_t> pen_report(uint16_t x, uint16_t y) {
    return {1, 1, static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(y),
            static_cast<uint8_t>(y >> 8)};
}

class Channel : public ::testing::Test {
protected:
    void connect(uint32_t timeout_ms = 0) {
        ASSERT_EQ(inkora_channel_connect_fds(agent->driver_fd, agent->driver_fd, timeout_ms), INKORA_CODE_SUCCESS)
            << inkora_channel_last_error();
    }
    void SetUp() override {
        seen = &seen_;
        agent = std::make_unique<ScriptedAgent>();
        inkora_register_hotplug_callback(hotplug_callback);
    }
    void TearDown() override {
        for (inkora_device* d = chain; d != nullptr; d = d->next)
            if (inkora_device_is_open(d) == 1)
                inkora_close_device(d);
        inkora_free_device_list(chain);
        inkora_channel_disconnect();
        inkora_unregister_hotplug_callback(hotplug_callback);
        agent.reset();
        seen = nullptr;
    }
    // Lists and returns the channel pad with this alias.
    inkora_device* listed(const std::string& alias) {
        inkora_free_device_list(chain);
        chain = nullptr;
        inkora_list_devices(&chain);
        for (inkora_device* d : channel_pads(chain))
            if (alias == d->path)
                return d;
        return nullptr;
    }
    inkora_device* open_pad(const std::string& alias) {
        inkora_device* pad = listed(alias);
        if (pad == nullptr)
            return nullptr;
        if (inkora_open_device(pad) != INKORA_CODE_SUCCESS) {
            ADD_FAILURE() << "open failed: " << inkora_get_last_error();
            return nullptr;
        }
        inkora_register_input_callback(pad, input_callback);
        return pad;
    }

    Seen seen_;
    std::unique_ptr<ScriptedAgent> agent;
    inkora_device* chain = nullptr;
};

TEST_F(Channel, PadsAreListedByTheAgentsAliasAndEveryRequestNamesIt) {
    agent->set_pads({{"1", 0x18FB, 0x0100, "Model One", "Maker One"}, {"7", 0x2133, 0x0201, "Seven", "Other Maker"}});
    connect();
    inkora_free_device_list(chain);
    inkora_list_devices(&chain);
    const auto pads = channel_pads(chain);
    ASSERT_EQ(pads.size(), 2u);
    struct Expected {
        const char* path;
        uint16_t vendor;
        uint16_t product;
        const char* model;
        const char* maker;
    };
    const Expected expected[] = {{"1", 0x18FB, 0x0100, "Model One", "Maker One"},
                                 {"7", 0x2133, 0x0201, "Seven", "Other Maker"}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_STREQ(pads[i]->path, expected[i].path);
        EXPECT_EQ(pads[i]->vendor_id, expected[i].vendor);
        EXPECT_EQ(pads[i]->product_id, expected[i].product);
        EXPECT_STREQ(pads[i]->model, expected[i].model);
        EXPECT_STREQ(pads[i]->manufacturer, expected[i].maker);
    }

    // Opening the second pad: the open request and the library's queries at
    // open all name alias "7", and the record is filled from the answers.
    ASSERT_EQ(inkora_open_device(pads[1]), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    EXPECT_EQ(pads[1]->display_info.report_id, INKORA_REPORT_ID_DISPLAY_INFO);
    EXPECT_EQ(pads[1]->version_info.report_id, INKORA_REPORT_ID_VERSION);
    EXPECT_NE(pads[1]->uuid, nullptr);
    EXPECT_NE(pads[1]->regions, nullptr);
    EXPECT_EQ(inkora_close_device(pads[1]), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    EXPECT_EQ(agent->paths(INKORA_MESSAGE_OPEN_REQUEST), std::vector<std::string>{"7"});
    EXPECT_EQ(agent->paths(INKORA_MESSAGE_CLOSE_REQUEST), std::vector<std::string>{"7"});
    const auto gets = agent->paths(INKORA_MESSAGE_GET_FEATURE_REQUEST);
    ASSERT_FALSE(gets.empty());
    EXPECT_TRUE(std::all_of(gets.begin(), gets.end(), [](const std::string& p) { return p == "7"; }));
}

TEST_F(Channel, AReadCycleWithoutInputLeavesItsRequestsParkedForTheNextCycle) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    // Three cycles without input: the pad's outstanding requests at the
    // agent once, not three times over.
    for (int cycle = 0; cycle < 3; ++cycle)
        EXPECT_EQ(inkora_device_read(pad), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    ASSERT_TRUE(agent->wait_count(INKORA_MESSAGE_READ_BULK_REQUEST, kReads));
    EXPECT_EQ(agent->count(INKORA_MESSAGE_READ_BULK_REQUEST), kReads);
    EXPECT_EQ(agent->paths(INKORA_MESSAGE_READ_BULK_REQUEST), std::vector<std::string>(kReads, "1"));

    // The answer to that one request feeds the input callbacks, every
    // report of it in order.
    const uint32_t seq = agent->seqs(INKORA_MESSAGE_READ_BULK_REQUEST)[0];
    ASSERT_TRUE(agent->answer_read(seq, "1", {pen_report(10, 20), pen_report(11, 21)}));
    ASSERT_TRUE(read_until_inputs(pad, 2));
    EXPECT_EQ(seen_.inputs[0], pen_report(10, 20));
    EXPECT_EQ(seen_.inputs[1], pen_report(11, 21));
    // An answered request is not waited on again: the next cycle parks a new one.
    EXPECT_EQ(inkora_device_read(pad), INKORA_CODE_SUCCESS);
    ASSERT_TRUE(agent->wait_count(INKORA_MESSAGE_READ_BULK_REQUEST, kReads + 1));
    EXPECT_EQ(agent->count(INKORA_MESSAGE_READ_BULK_REQUEST), kReads + 1);
}

TEST_F(Channel, AReadParkedWhileThePadIsClosedIsWaitedOnAfterItIsOpenedAgain) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(inkora_device_read(pad), INKORA_CODE_SUCCESS);
    ASSERT_TRUE(agent->wait_count(INKORA_MESSAGE_READ_BULK_REQUEST, kReads));
    // Closed with its reads parked; the agent keeps the requests.
    ASSERT_EQ(inkora_close_device(pad), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    ASSERT_EQ(inkora_open_device(pad), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    inkora_register_input_callback(pad, input_callback);
    for (int cycle = 0; cycle < 2; ++cycle)
        EXPECT_EQ(inkora_device_read(pad), INKORA_CODE_SUCCESS);
    EXPECT_EQ(agent->count(INKORA_MESSAGE_READ_BULK_REQUEST), kReads) << "more reads were parked";
    // The agent answers the old request with the new session's first report.
    const uint32_t seq = agent->seqs(INKORA_MESSAGE_READ_BULK_REQUEST)[0];
    ASSERT_TRUE(agent->answer_read(seq, "1", {pen_report(300, 200)}));
    ASSERT_TRUE(read_until_inputs(pad, 1));
    EXPECT_EQ(seen_.inputs[0], pen_report(300, 200));
}

TEST_F(Channel, ADetachNoticeWhileAReadIsParkedEndsTheReadClosesThePadAndReachesHotplugCallbacks) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(inkora_device_read(pad), INKORA_CODE_SUCCESS);
    ASSERT_TRUE(agent->wait_count(INKORA_MESSAGE_READ_BULK_REQUEST, 1));
    // The pad goes: the agent no longer lists it and sends a notice naming
    // its node. The parked read is left unanswered.
    agent->set_pads({{"2", 0x18FB, 0x0200, "Model Two", "Maker Two"}});
    ASSERT_TRUE(agent->notice(INKORA_MESSAGE_DEVICE_DETACH, "/dev/hidraw4"));
    ASSERT_TRUE(seen_.wait([&] { return !seen_.hotplug.empty(); }));
    EXPECT_EQ(seen_.hotplug[0], std::make_pair(INKORA_HOTPLUG_DETACHED, std::string("1")));
    EXPECT_EQ(inkora_device_read(pad), INKORA_CODE_ERROR);
    EXPECT_NE(std::string(inkora_channel_last_error()).find("unplugged"), std::string::npos)
        << inkora_channel_last_error();
    EXPECT_EQ(inkora_device_is_open(pad), 0);

    // Plugged in again: an attach notice, and the alias is back.
    agent->set_pads({{"1", 0x18FB, 0x0100, "Model One", "Maker One"}, {"2", 0x18FB, 0x0200, "Model Two", "Maker Two"}});
    ASSERT_TRUE(agent->notice(INKORA_MESSAGE_DEVICE_ATTACH, "/dev/hidraw4"));
    ASSERT_TRUE(seen_.wait([&] { return seen_.hotplug.size() >= 2; }));
    EXPECT_EQ(seen_.hotplug[1], std::make_pair(INKORA_HOTPLUG_ATTACHED, std::string("1")));
    // A node that is no pad changes no listing and reaches no callback: the
    // next callback is the detach of pad 2, notices being handled in order.
    ASSERT_TRUE(agent->notice(INKORA_MESSAGE_DEVICE_ATTACH, "/dev/hidraw9"));
    agent->set_pads({{"1", 0x18FB, 0x0100, "Model One", "Maker One"}});
    ASSERT_TRUE(agent->wait_count(INKORA_MESSAGE_DEVICEENUM_REQUEST, 4));
    ASSERT_TRUE(agent->notice(INKORA_MESSAGE_DEVICE_DETACH, "/dev/hidraw5"));
    ASSERT_TRUE(seen_.wait([&] { return seen_.hotplug.size() >= 3; }));
    EXPECT_EQ(seen_.hotplug[2], std::make_pair(INKORA_HOTPLUG_DETACHED, std::string("2")));
    EXPECT_EQ(seen_.hotplug.size(), 3u);
}

TEST_F(Channel, TheAgentsPingsAreAnsweredWithPongsOfTheSameNumberEvenDuringAReadCycle) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading.load())
            inkora_device_read(pad);
    });
    // One ping at a time: pings that arrive while a pong still waits share
    // it (see PingsWhileAPongWaitsShareItAndItCarriesTheLatestNumber).
    bool answered = true;
    size_t pongs = 0;
    for (uint32_t seq : {1u, 77u, 1u}) {
        Message ping = make_message(INKORA_MESSAGE_PING, seq);
        ASSERT_TRUE(agent->send(*ping));
        answered = answered && agent->wait_count(INKORA_MESSAGE_PONG, ++pongs);
    }
    reading.store(false);
    reader.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(agent->seqs(INKORA_MESSAGE_PONG), (std::vector<uint32_t>{1u, 77u, 1u}));
}

TEST_F(Channel, AReplyThatNeverComesFailsAfterTheRequestTimeOutWithAClearErrorAndALateOneIsIgnored) {
    connect(300);
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    agent->hold(INKORA_MESSAGE_SET_FEATURE_REQUEST);
    std::vector<uint8_t> report = inkora::peer::pen_simulation_report(1, 5, 5, true);
    auto call = std::async(std::launch::async, [&] {
        const inkora_error_code result = inkora_hid_set_feature_report(pad, report.data(), static_cast<uint32_t>(report.size()));
        return std::make_tuple(result, std::string(inkora_channel_last_error()), std::string(inkora_get_last_error()));
    });
    ASSERT_EQ(call.wait_for(eventually), std::future_status::ready) << "the wait is not bounded";
    const auto [result, channel_error, library_error] = call.get();
    EXPECT_EQ(result, INKORA_CODE_ERROR);
    EXPECT_NE(channel_error.find("No reply"), std::string::npos) << channel_error;
    EXPECT_NE(channel_error.find("set-feature"), std::string::npos) << channel_error;
    EXPECT_NE(channel_error.find("300 ms"), std::string::npos) << channel_error;
    EXPECT_EQ(library_error, channel_error);

    // The late reply does not answer the next request of the same kind.
    ASSERT_TRUE(agent->wait_count(INKORA_MESSAGE_SET_FEATURE_REQUEST, 1));
    const uint32_t late_seq = agent->seqs(INKORA_MESSAGE_SET_FEATURE_REQUEST)[0];
    Message late = make_message(INKORA_MESSAGE_SET_FEATURE_RESPONSE, late_seq);
    late->set_feature_response.path = copy_text("1");
    late->set_feature_response.path_len = 1;
    late->set_feature_response.success = 1;
    ASSERT_TRUE(agent->send(*late));
    EXPECT_EQ(inkora_hid_set_feature_report(pad, report.data(), static_cast<uint32_t>(report.size())), INKORA_CODE_ERROR)
        << "answered by the late reply of an earlier request";
    agent->release(INKORA_MESSAGE_SET_FEATURE_REQUEST);
    EXPECT_EQ(inkora_hid_set_feature_report(pad, report.data(), static_cast<uint32_t>(report.size())), INKORA_CODE_SUCCESS)
        << inkora_channel_last_error();
}

TEST_F(Channel, TheEndOfTheStreamFailsEveryWaiterAtOnceAndOpenPadsReportClosed) {
    // A time-out far longer than the test's own deadline: only the end of
    // the stream can end the waits in time.
    connect(600000);
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    agent->hold(INKORA_MESSAGE_GET_FEATURE_REQUEST);
    const size_t gets_before = agent->count(INKORA_MESSAGE_GET_FEATURE_REQUEST);
    auto waiting = std::async(std::launch::async, [&] {
        uint8_t buffer[INKORA_DISPLAY_INFO_LENGTH] = {INKORA_REPORT_ID_DISPLAY_INFO};
        return inkora_hid_get_feature_report(pad, buffer, sizeof buffer);
    });
    auto reading = std::async(std::launch::async, [&] {
        inkora_error_code result = INKORA_CODE_SUCCESS;
        while (result == INKORA_CODE_SUCCESS && inkora_device_is_open(pad) == 1)
            result = inkora_device_read(pad);
        return result;
    });
    ASSERT_TRUE(agent->wait_count(INKORA_MESSAGE_GET_FEATURE_REQUEST, gets_before + 1));
    ASSERT_TRUE(agent->wait_count(INKORA_MESSAGE_READ_BULK_REQUEST, 1));
    agent->hang_up();
    ASSERT_EQ(waiting.wait_for(eventually), std::future_status::ready);
    EXPECT_EQ(waiting.get(), INKORA_CODE_ERROR);
    ASSERT_EQ(reading.wait_for(eventually), std::future_status::ready);
    EXPECT_EQ(reading.get(), INKORA_CODE_ERROR);
    EXPECT_EQ(inkora_device_is_open(pad), 0);
    EXPECT_EQ(inkora_channel_is_connected(), 0);
    // Later requests fail at once, without being sent.
    EXPECT_EQ(inkora_open_device(pad), INKORA_CODE_ERROR);
    EXPECT_NE(std::string(inkora_channel_last_error()).find("ended"), std::string::npos)
        << inkora_channel_last_error();
}

// Waits until the connection's backlog satisfies predicate; false when it
// did not within the deadline or the driver is not connected.
template <typename Predicate> bool wait_backlog(Predicate predicate, std::chrono::milliseconds timeout = eventually) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        inkora::channel::Backlog backlog;
        if (!inkora::channel::backlog(&backlog))
            return false;
        if (predicate(backlog))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

// The pad's outstanding reads, parked by one read cycle; their sequence
// numbers in the order they were sent.
std::vector<uint32_t> park_reads(ScriptedAgent& agent, inkora_device* pad) {
    EXPECT_EQ(inkora_device_read(pad), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    EXPECT_TRUE(agent.wait_count(INKORA_MESSAGE_READ_BULK_REQUEST, kReads));
    return agent.seqs(INKORA_MESSAGE_READ_BULK_REQUEST);
}

// Waits until the driver has received every answer sent so far: an answered
// request no longer waits for its reply.
bool answers_arrived(size_t answered) {
    return wait_backlog([&](const inkora::channel::Backlog& b) { return b.waiters + answered == kReads; });
}

TEST_F(Channel, ReportsOfTheOutstandingReadsAreDeliveredInTheOrderOfTheRequestsWhateverOrderTheAnswersCome) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    const std::vector<uint32_t> seqs = park_reads(*agent, pad);
    ASSERT_GE(seqs.size(), 3u);
    // The second and third requests are answered before the first.
    ASSERT_TRUE(agent->answer_read(seqs[2], "1", {pen_report(3, 0)}));
    ASSERT_TRUE(agent->answer_read(seqs[1], "1", {pen_report(2, 0), pen_report(2, 1)}));
    ASSERT_TRUE(answers_arrived(2));
    // Their reports wait for the oldest request's.
    EXPECT_EQ(inkora_device_read(pad), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    {
        const std::lock_guard lock(seen_.mutex);
        EXPECT_TRUE(seen_.inputs.empty()) << "a later answer overtook the oldest request";
    }
    ASSERT_TRUE(agent->answer_read(seqs[0], "1", {pen_report(1, 0)}));
    ASSERT_TRUE(read_until_inputs(pad, 4));
    EXPECT_EQ(seen_.inputs, (std::vector<std::vector<uint8_t>>{pen_report(1, 0), pen_report(2, 0), pen_report(2, 1),
                                                                pen_report(3, 0)}));
}

TEST_F(Channel, EachAnsweredReadIsReplacedSoTheOutstandingNumberStaysAtItsBound) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    park_reads(*agent, pad);
    // Rounds of answers, one to several at a time, each followed by cycles
    // until its reports are in: the agent never holds more than the bound,
    // and every answered request is replaced by one new request.
    size_t answered = 0;
    for (const size_t batch : {size_t{1}, size_t{3}, kReads, size_t{2}}) {
        const std::vector<uint32_t> seqs = agent->seqs(INKORA_MESSAGE_READ_BULK_REQUEST);
        ASSERT_EQ(seqs.size(), answered + kReads);
        for (size_t i = 0; i < batch; ++i) {
            ASSERT_TRUE(agent->answer_read(seqs[answered + i], "1", {pen_report(static_cast<uint16_t>(answered + i), 7)}));
        }
        answered += batch;
        ASSERT_TRUE(read_until_inputs(pad, answered));
        EXPECT_EQ(inkora_device_read(pad), INKORA_CODE_SUCCESS) << inkora_get_last_error();
        ASSERT_TRUE(agent->wait_count(INKORA_MESSAGE_READ_BULK_REQUEST, answered + kReads));
        EXPECT_EQ(agent->count(INKORA_MESSAGE_READ_BULK_REQUEST), answered + kReads) << "after " << answered;
        inkora::channel::Backlog backlog;
        ASSERT_TRUE(inkora::channel::backlog(&backlog));
        EXPECT_EQ(backlog.waiters, kReads);
    }
    for (size_t i = 0; i < answered; ++i)
        EXPECT_EQ(seen_.inputs[i], pen_report(static_cast<uint16_t>(i), 7)) << "report " << i;
}

TEST_F(Channel, AFailedAnswerAmongTheOutstandingReadsEndsTheCycleAfterTheReportsBeforeItAndClosesThePad) {
    struct Case {
        const char* name;
        bool earlier_taken_first; // the answer before the failure is taken by a cycle of its own
    };
    for (const Case& c : {Case{"answers taken together", false}, Case{"answers taken one by one", true}}) {
        SCOPED_TRACE(c.name);
        agent.reset(); // one stand-in at a time
        agent = std::make_unique<ScriptedAgent>();
        seen_.inputs.clear();
        connect();
        inkora_device* pad = open_pad("1");
        ASSERT_NE(pad, nullptr);
        const std::vector<uint32_t> seqs = park_reads(*agent, pad);
        ASSERT_TRUE(agent->answer_read(seqs[0], "1", {pen_report(1, 1), pen_report(2, 2)}));
        if (c.earlier_taken_first) {
            ASSERT_TRUE(read_until_inputs(pad, 2));
        }
        ASSERT_TRUE(agent->answer_read(seqs[1], "1", {}, "Input queue full: 5 input reports dropped."));
        ASSERT_TRUE(agent->answer_read(seqs[2], "1", {pen_report(3, 3)}));
        if (!c.earlier_taken_first) {
            ASSERT_TRUE(answers_arrived(3));
        }
        inkora_error_code result = INKORA_CODE_SUCCESS;
        for (int cycle = 0; cycle < 10 && result == INKORA_CODE_SUCCESS; ++cycle)
            result = inkora_device_read(pad);
        EXPECT_EQ(result, INKORA_CODE_ERROR);
        EXPECT_NE(std::string(inkora_channel_last_error()).find("Input queue full"), std::string::npos)
            << inkora_channel_last_error();
        EXPECT_EQ(inkora_device_is_open(pad), 0);
        // The reports before the failure were delivered, those after it not.
        EXPECT_EQ(seen_.inputs, (std::vector<std::vector<uint8_t>>{pen_report(1, 1), pen_report(2, 2)}));
        inkora_free_device_list(chain);
        chain = nullptr;
        inkora_channel_disconnect();
    }
}

TEST_F(Channel, AnswersTakenByNoCycleBeforeAPadIsClosedDoNotReachItsNextSession) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    const std::vector<uint32_t> seqs = park_reads(*agent, pad);
    // Input of the first session arrives, but no cycle takes it before the close.
    ASSERT_TRUE(agent->answer_read(seqs[0], "1", {pen_report(100, 100)}));
    ASSERT_TRUE(answers_arrived(1));
    ASSERT_EQ(inkora_close_device(pad), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    ASSERT_EQ(inkora_open_device(pad), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    inkora_register_input_callback(pad, input_callback);
    // The next session's cycle replaces the dropped answer's request and
    // waits on the oldest still parked; its answer is the first input seen.
    EXPECT_EQ(inkora_device_read(pad), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    ASSERT_TRUE(agent->wait_count(INKORA_MESSAGE_READ_BULK_REQUEST, kReads + 1));
    ASSERT_TRUE(agent->answer_read(seqs[1], "1", {pen_report(200, 200)}));
    ASSERT_TRUE(read_until_inputs(pad, 1));
    EXPECT_EQ(seen_.inputs, std::vector<std::vector<uint8_t>>{pen_report(200, 200)});
}

TEST_F(Channel, AFloodOfLongHotplugNoticesCollapsesIntoOneListingAndKeepsFewPaths) {
    // Every listing is held at the agent, so the worker is stuck in one for
    // the whole flood: what arrives meanwhile must wait in bounded form.
    connect(1000);
    agent->hold(INKORA_MESSAGE_DEVICEENUM_REQUEST);
    const std::string padding(3980, 'x');
    constexpr size_t flood = 2000;
    const size_t listings_before = agent->count(INKORA_MESSAGE_DEVICEENUM_REQUEST);
    inkora::channel::Backlog most;
    for (size_t i = 0; i < flood; ++i) {
        ASSERT_TRUE(agent->notice(i % 2 == 0 ? INKORA_MESSAGE_DEVICE_ATTACH : INKORA_MESSAGE_DEVICE_DETACH,
                                  "/dev/" + padding + std::to_string(i)));
        inkora::channel::Backlog now;
        ASSERT_TRUE(inkora::channel::backlog(&now));
        most.relists = std::max(most.relists, now.relists);
        most.notices = std::max(most.notices, now.notices);
        most.notice_bytes = std::max(most.notice_bytes, now.notice_bytes);
    }
    ASSERT_TRUE(wait_backlog([&](const auto& b) { return b.notices_received == flood; }));
    EXPECT_LE(most.relists, 1u);
    EXPECT_LE(most.notices, size_t{INKORA_CHANNEL_PENDING_NOTICES_MAX});
    EXPECT_LE(most.notice_bytes, size_t{INKORA_CHANNEL_PENDING_NOTICES_MAX} * INKORA_CHANNEL_NOTICE_PATH_MAX);
    inkora::channel::Backlog after;
    ASSERT_TRUE(inkora::channel::backlog(&after));
    // Every notice but the one that started each listing and one pending. A
    // listing ends at its time-out, so on a slow machine the flood may span
    // several; one more may be on its way to the agent.
    const size_t listings = agent->count(INKORA_MESSAGE_DEVICEENUM_REQUEST) - listings_before;
    EXPECT_LE(listings, flood / 100) << "a listing per notice, not one per time-out";
    EXPECT_GE(after.notices_collapsed, flood - 2 - listings)
        << "every notice but the ones being handled and one pending";

    // Once the agent answers again the worker works the backlog off, and the
    // connection serves requests as before.
    agent->release(INKORA_MESSAGE_DEVICEENUM_REQUEST);
    EXPECT_TRUE(wait_backlog([](const auto& b) { return b.relists == 0 && b.notices == 0; }));
    EXPECT_NE(listed("1"), nullptr) << inkora_channel_last_error();
    EXPECT_EQ(inkora_channel_is_connected(), 1);
}

TEST_F(Channel, ANoticeWhosePathIsLongerThanTheLimitIsIgnoredAndTheNextOneStillCounts) {
    // Listing fails (held, short time-out), so the callbacks receive the
    // node paths as sent and show which notices were taken.
    connect(300);
    agent->hold(INKORA_MESSAGE_DEVICEENUM_REQUEST);
    struct Case {
        size_t length;
        bool taken;
    };
    const Case cases[] = {{INKORA_CHANNEL_NOTICE_PATH_MAX, true},
                          {INKORA_CHANNEL_NOTICE_PATH_MAX + 1, false},
                          {8000, false}}; // longer than the wire decoder keeps: dropped before the driver
    std::vector<std::pair<inkora_hotplug_type, std::string>> expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].length);
        const std::string node = "/dev/" + std::string(cases[i].length - 5, 'n');
        const std::string marker = "/dev/hidraw" + std::to_string(i);
        ASSERT_TRUE(agent->send_bytes(inkora::test::wire_notice(INKORA_MESSAGE_DEVICE_ATTACH, node)));
        ASSERT_TRUE(agent->notice(INKORA_MESSAGE_DEVICE_DETACH, marker));
        if (cases[i].taken)
            expected.emplace_back(INKORA_HOTPLUG_ATTACHED, node);
        expected.emplace_back(INKORA_HOTPLUG_DETACHED, marker);
        ASSERT_TRUE(seen_.wait([&] { return seen_.hotplug.size() >= expected.size(); }));
        const std::lock_guard lock(seen_.mutex);
        EXPECT_EQ(seen_.hotplug, expected);
    }
    EXPECT_EQ(inkora_channel_is_connected(), 1);
}

// An agent that stops reading what the driver writes while it keeps sending.
// A report request is built the same way whether it waits for its answer or
// goes into a batch: no report, or one that does not fit one message with
// the pad's alias, fails with the same text and nothing reaches the agent;
// the largest report that fits goes out whole.
TEST_F(Channel, AReportRequestIsCheckedAndCopiedAlikeWhetherSentAloneOrInABatch) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    const inkora_pipeline_ops* pipeline = inkora_pipeline_of(pad);
    ASSERT_NE(pipeline, nullptr);
    // Header, two length fields, the alias "1".
    constexpr uint32_t fits = INKORA_SERIAL_SEND_BUFFER_LEN - (INKORA_SERIAL_HEADER_LEN + 8u + 1u);
    struct Path {
        const char* name;
        std::function<inkora_error_code(uint8_t*, uint32_t)> send;
        inkora_serial_message_types type;
    };
    const std::vector<Path> paths{
        {"set feature", [&](uint8_t* b, uint32_t n) { return inkora_hid_set_feature_report(pad, b, n); },
         INKORA_MESSAGE_SET_FEATURE_REQUEST},
        {"set output", [&](uint8_t* b, uint32_t n) { return inkora_hid_set_output_report(pad, b, n); },
         INKORA_MESSAGE_SET_OUTPUT_REQUEST},
        {"batched set feature",
         [&](uint8_t* b, uint32_t n) {
             if (pipeline->begin(pad) != INKORA_CODE_SUCCESS)
                 return INKORA_CODE_ERROR;
             const inkora_error_code posted = pipeline->post_set_feature(pad, b, n);
             const std::string text = inkora_get_last_error();
             pipeline->finish(pad);
             inkora_report_error_internal("%s", text.c_str());
             return posted;
         },
         INKORA_MESSAGE_SET_FEATURE_REQUEST},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        std::vector<uint8_t> report(fits + 1, 0);
        report[0] = 240; // an id the pad model does not know: it answers with a failure, as sent
        const size_t before = agent->count(path.type);
        EXPECT_EQ(path.send(report.data(), fits + 1), INKORA_CODE_ERROR);
        EXPECT_NE(std::string(inkora_get_last_error()).find("Report 240 of " + std::to_string(fits + 1) +
                                                             " bytes does not fit one message"),
                  std::string::npos)
            << inkora_get_last_error();
        EXPECT_EQ(path.send(nullptr, 4), INKORA_CODE_ERROR);
        EXPECT_STREQ(inkora_get_last_error(), "No report to send.");
        EXPECT_EQ(path.send(report.data(), 0), INKORA_CODE_ERROR);
        EXPECT_STREQ(inkora_get_last_error(), "No report to send.");
        EXPECT_EQ(agent->count(path.type), before) << "a refused report was sent";

        report[fits - 1] = 0x5A;
        path.send(report.data(), fits);
        ASSERT_TRUE(agent->wait_count(path.type, before + 1));
        const auto sent = agent->last_report(path.type);
        EXPECT_EQ(sent, std::vector<uint8_t>(report.begin(), report.begin() + fits));
    }
}

// ---- pipelined multi-report operations ----------------------------------------

constexpr int32_t kDisplayWidth = 320;  // the pad model's display
constexpr int32_t kDisplayHeight = 192;

// A full-screen picture with different pixels everywhere, so that every
// chunk and every pixel report carries its own content.
struct Picture {
    std::vector<uint8_t> buffer;
    inkora_bitmap bitmap{};
    Picture() {
        const int32_t row = ((kDisplayWidth * 24 + 31) / 32) * 4;
        buffer.assign(static_cast<size_t>(row) * kDisplayHeight + INKORA_BITMAP_HEADER_SIZE, 0);
        inkora_bitmap_init(&bitmap, buffer.data(), kDisplayWidth, kDisplayHeight);
        for (int32_t y = 0; y < kDisplayHeight; ++y)
            for (int32_t x = 0; x < kDisplayWidth; ++x)
                inkora_set_pixel(&bitmap, x, y,
                                 (static_cast<uint32_t>((x * 7 + y * 3) & 0xFF) << 24) |
                                     (static_cast<uint32_t>((x ^ y) & 0xFF) << 16) |
                                     (static_cast<uint32_t>((x + 2 * y) & 0xFF) << 8) | 0xFFu);
    }
};

// Feature reports written to a model pad from index first on, in order.
std::vector<std::vector<uint8_t>> written_since(inkora_device* model, uint32_t first) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> report(4096);
    for (uint32_t i = first; i < inkora_simulated_written_report_count(model); ++i) {
        const uint32_t length =
            inkora_simulated_get_written_report(model, i, report.data(), static_cast<uint32_t>(report.size()));
        out.emplace_back(report.begin(), report.begin() + std::min<uint32_t>(length, 4096));
    }
    return out;
}

// The record's meaningful part: id, start, count and the pixels counted.
std::vector<uint8_t> pixels_of(const inkora_hid_feature_pixel_values& v) {
    std::vector<uint8_t> out{v.report_id,
                             static_cast<uint8_t>(v.start_x),
                             static_cast<uint8_t>(v.start_x >> 8),
                             static_cast<uint8_t>(v.start_y),
                             static_cast<uint8_t>(v.start_y >> 8),
                             static_cast<uint8_t>(v.number_of_pixels),
                             static_cast<uint8_t>(v.number_of_pixels >> 8)};
    for (uint32_t i = 0; i < v.number_of_pixels && i < INKORA_PIXEL_VALUES_MAX; ++i) {
        const auto& c = v.color_data.color[i];
        out.insert(out.end(), {c.a, c.r, c.g, c.b});
    }
    return out;
}

// Pixel-report locations covering the display: two per row (x 0 and 256).
std::vector<inkora_hid_feature_pixel_values> screen_locations() {
    std::vector<inkora_hid_feature_pixel_values> records;
    for (int32_t y = 0; y < kDisplayHeight; ++y)
        for (int32_t x = 0; x < kDisplayWidth; x += static_cast<int32_t>(INKORA_PIXEL_VALUES_MAX)) {
            inkora_hid_feature_pixel_values v{};
            v.start_x = static_cast<uint16_t>(x);
            v.start_y = static_cast<uint16_t>(y);
            records.push_back(v);
        }
    return records;
}

// A model pad's frame buffer, read back one report at a time locally.
std::vector<std::vector<uint8_t>> frame_of(inkora_device* model) {
    std::vector<std::vector<uint8_t>> out;
    for (inkora_hid_feature_pixel_values v : screen_locations()) {
        EXPECT_EQ(inkora_get_pixels(model, &v), INKORA_CODE_SUCCESS);
        out.push_back(pixels_of(v));
    }
    return out;
}

// The channel pad "1" is served by the stand-in's pad model (simulated pad
// 1); beside it a second simulated pad used directly through the local
// driver, one report at a time, gives what the unpipelined path gives.
class ChannelPipeline : public Channel {
protected:
    void SetUp() override {
        Channel::SetUp();
        inkora_simulated_set_pad_count(2);
        inkora_device* chain_local = nullptr;
        ASSERT_EQ(inkora_simulated_driver.list_devices(&inkora_simulated_driver, &chain_local), INKORA_CODE_SUCCESS);
        ASSERT_NE(chain_local, nullptr);
        ASSERT_NE(chain_local->next, nullptr);
        local = chain_local->next;
        chain_local->next = nullptr;
        inkora_simulated_driver.free_device(chain_local);
        ASSERT_EQ(inkora_simulated_driver.open_device(local), INKORA_CODE_SUCCESS);
        ASSERT_EQ(inkora_pipeline_of(local), nullptr) << "a local driver must keep its one-report path";
    }
    void TearDown() override {
        if (local != nullptr) {
            inkora_simulated_driver.close_device(local);
            inkora_simulated_driver.free_device(local);
        }
        inkora_simulated_set_pad_count(1);
        Channel::TearDown();
    }
    inkora_device* local = nullptr;
};

TEST_F(ChannelPipeline, APipelinedTransferWritesWhatTheLocalPathWritesInTheSameOrderAndLeavesTheSameFrame) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    ASSERT_NE(inkora_pipeline_of(pad), nullptr);
    const Picture picture;
    for (const int32_t depth : {1, 8, 24}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const uint32_t remote_mark = inkora_simulated_written_report_count(agent->model());
        const uint32_t local_mark = inkora_simulated_written_report_count(local);
        ASSERT_EQ(inkora_transfer_bitmap_to_device(pad, &picture.bitmap, 0, 0, depth), INKORA_CODE_SUCCESS)
            << inkora_get_last_error();
        ASSERT_EQ(inkora_transfer_bitmap_to_device(local, &picture.bitmap, 0, 0, depth), INKORA_CODE_SUCCESS);
        const auto remote = written_since(agent->model(), remote_mark);
        const auto expected = written_since(local, local_mark);
        EXPECT_GT(expected.size(), 1u) << "a transfer of several chunks";
        EXPECT_EQ(remote, expected);
        EXPECT_EQ(frame_of(agent->model()), frame_of(local));
    }
}

TEST_F(ChannelPipeline, AChunkThatFindsTheDisplayInterlockHeldIsSentAgainAfterItsOwnWait) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    const Picture picture;
    // Status read k is the one in front of chunk k: the first chunk, and one
    // in the middle of the transfer.
    for (const size_t held : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE("held in front of chunk " + std::to_string(held));
        const uint32_t remote_mark = inkora_simulated_written_report_count(agent->model());
        const uint32_t local_mark = inkora_simulated_written_report_count(local);
        agent->hold_interlock_at_status(held, 0x10);
        ASSERT_EQ(inkora_transfer_bitmap_to_device(pad, &picture.bitmap, 0, 0, 24), INKORA_CODE_SUCCESS)
            << inkora_get_last_error();
        ASSERT_EQ(inkora_transfer_bitmap_to_device(local, &picture.bitmap, 0, 0, 24), INKORA_CODE_SUCCESS);
        const auto remote = written_since(agent->model(), remote_mark);
        const auto expected = written_since(local, local_mark);
        ASSERT_GT(expected.size(), 3u);
        ASSERT_EQ(remote.size(), expected.size() + 1) << "that chunk once more";
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), remote.begin()));
        EXPECT_EQ(remote.back(), expected[held - 1]);
        EXPECT_EQ(frame_of(agent->model()), frame_of(local));
    }
}

// The queries at open go in two batches; the pad sees the requests of the
// one-by-one path in its order: the start-up polls (the model starts up for
// two status reads, so three at least; over the channel a few more may go
// out before the answer that ends the wait comes), display info, version,
// the region wait's status and the regions, the table wait's status and the
// table. A region interlock found held falls back to the one-by-one
// requests from that wait on; the record is the same either way.
TEST_F(ChannelPipeline, TheQueriesAtOpenKeepTheirOrderAndARegionInterlockFoundHeldFallsBackToWaiting) {
    connect();
    struct Case {
        bool held; // the region wait's first status read shows the region interlock held
        std::vector<uint8_t> queries;
    };
    const std::vector<Case> cases{
        {false, {100, 22, 13, 110, 13, 26}},
        // The reads fetched after the held status (regions, status, table)
        // go unused, and the wait polls again before the regions and the
        // table are read one by one.
        {true, {100, 22, 13, 110, 13, 26, 13, 110, 13, 26}},
    };
    std::vector<uint8_t> uuid_first;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.held ? "held" : "free");
        inkora_device* pad = listed("1");
        ASSERT_NE(pad, nullptr);
        // A pad that starts afresh: its first two status reads show it starting.
        inkora_simulated_driver.close_device(agent->model());
        ASSERT_EQ(inkora_simulated_driver.open_device(agent->model()), INKORA_CODE_SUCCESS);
        const size_t before = agent->get_ids().size();
        if (test.held)
            agent->hold_interlock_after(INKORA_REPORT_ID_VERSION, 1, 0x04);
        ASSERT_EQ(inkora_open_device(pad), INKORA_CODE_SUCCESS) << inkora_get_last_error();
        const auto ids = agent->get_ids();
        const std::vector<uint8_t> seen(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end());
        const auto first_query = std::find(seen.begin(), seen.end(), INKORA_REPORT_ID_DISPLAY_INFO);
        const auto polls = static_cast<size_t>(first_query - seen.begin());
        EXPECT_GE(polls, 3u);
        EXPECT_TRUE(std::all_of(seen.begin(), first_query, [](uint8_t id) { return id == INKORA_REPORT_ID_DEVICE_STATUS; }));
        EXPECT_EQ(std::vector<uint8_t>(first_query, seen.end()), test.queries);
        EXPECT_EQ(pad->display_info.width, kDisplayWidth);
        EXPECT_EQ(pad->display_info.region_count, 5u);
        EXPECT_EQ(pad->version_info.asic_signature, 0x1234u);
        ASSERT_NE(pad->regions, nullptr);
        EXPECT_STREQ(pad->regions[4].button.caption, "OK");
        EXPECT_EQ(pad->regions[2].common.x2, 105u);
        ASSERT_NE(pad->uuid, nullptr);
        const std::vector<uint8_t> uuid(pad->uuid, pad->uuid + 16);
        if (uuid_first.empty())
            uuid_first = uuid;
        EXPECT_EQ(uuid, uuid_first);
        EXPECT_EQ(inkora_close_device(pad), INKORA_CODE_SUCCESS);
    }
}

// A read behind an interlock wait (regions, the table behind the unique
// identifier) sends the wait's first status read and the report together;
// an interlock found held falls back to polling, then the report again.
TEST_F(ChannelPipeline, AReadBehindAnInterlockWaitFallsBackToPollingWhenTheInterlockIsHeld) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    const std::vector<uint8_t> uuid_at_open(pad->uuid, pad->uuid + 16);
    struct Case {
        uint8_t bits; // the interlocks the first status read shows held
        std::vector<uint8_t> region_ids;
        std::vector<uint8_t> table_ids;
    };
    const std::vector<Case> cases{
        {0x00, {13, 110}, {13, 26}},
        {0x05, {13, 110, 13, 110}, {13, 26, 13, 26}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE("held " + std::to_string(test.bits));
        size_t before = agent->get_ids().size();
        agent->hold_interlock_at_status(1, test.bits);
        inkora_device_region_info* regions = inkora_get_regions(pad);
        ASSERT_NE(regions, nullptr) << inkora_get_last_error();
        EXPECT_STREQ(regions[3].button.caption, "Cancel");
        inkora_free_regions(regions);
        auto ids = agent->get_ids();
        EXPECT_EQ(std::vector<uint8_t>(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end()), test.region_ids);

        before = ids.size();
        agent->hold_interlock_at_status(1, test.bits);
        uint8_t* uuid = inkora_get_device_uuid(pad);
        ASSERT_NE(uuid, nullptr) << inkora_get_last_error();
        EXPECT_EQ(std::vector<uint8_t>(uuid, uuid + 16), uuid_at_open);
        inkora_free_device_uuid(uuid);
        ids = agent->get_ids();
        EXPECT_EQ(std::vector<uint8_t>(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end()), test.table_ids);
    }
}

// The parts of a pad's description as comparable bytes (the records have
// padding, so field by field).
std::vector<uint32_t> version_fields(const inkora_hid_feature_version& v) {
    return {v.report_id,          v.kernel_version[0],   v.kernel_version[1], v.kernel_version[2],
            v.firmware_version[0], v.firmware_version[1], v.firmware_version[2], v.asic_signature};
}
std::vector<uint32_t> status_fields(const inkora_hid_feature_device_status& s) {
    std::vector<uint32_t> out{s.report_id,
                              s.is_initializing,
                              s.is_idle,
                              s.calibration_required,
                              s.all_output_commands_locked,
                              s.region_commands_locked,
                              s.display_commands_locked,
                              s.last_error};
    out.insert(out.end(), std::begin(s.error_info), std::end(s.error_info));
    return out;
}
std::vector<uint32_t> capability_fields(const inkora_hid_capabilities& c) {
    return {c.report_id,       c.supported_reports, c.coordinate_modes, static_cast<uint32_t>(c.display_id),
            c.color_depth,     c.display_width,     c.display_height,   c.digitizer_width,
            c.digitizer_height, c.coordinate_xmax,  c.coordinate_ymax,  c.supports_screens_resources};
}
std::vector<uint8_t> region_bytes(const inkora_device_region_info* regions, uint32_t count) {
    if (regions == nullptr)
        return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(regions);
    return {bytes, bytes + count * sizeof *regions};
}

// The requests of version, unique identifier (its wait's status read, the
// table), status, capabilities and regions (its wait's status read, the
// regions), one getter after the other.
const std::vector<uint8_t> kDescriptionRequests{22, 13, 26, 13, 11, 13, 110};

// A pad's description sends exactly the getters' requests in their order,
// all of them before the first answer comes (the stand-in answers nothing
// until it has seen them all): one round trip instead of five. Its parts
// equal what the getters give one at a time over the channel, and a local
// pad (one report at a time) gives the same description.
TEST_F(ChannelPipeline, ThePadsDescriptionSendsTheGettersRequestsInOneBatchAndGivesTheirAnswers) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    const size_t before = agent->count(INKORA_MESSAGE_GET_FEATURE_REQUEST);
    agent->pause_answers(true);
    auto reading = std::async(std::launch::async, [&] {
        inkora_device_info info;
        const inkora_error_code result = inkora_get_device_info(pad, &info);
        return std::make_pair(result, info);
    });
    const bool all_out =
        agent->wait_count(INKORA_MESSAGE_GET_FEATURE_REQUEST, before + kDescriptionRequests.size());
    const auto ids = agent->get_ids();
    agent->pause_answers(false);
    auto [result, info] = reading.get();
    EXPECT_TRUE(all_out) << "a request waited for the answer of the one before";
    EXPECT_EQ(std::vector<uint8_t>(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end()),
              kDescriptionRequests);
    EXPECT_EQ(agent->count(INKORA_MESSAGE_GET_FEATURE_REQUEST), before + kDescriptionRequests.size());
    ASSERT_EQ(result, INKORA_CODE_SUCCESS) << inkora_get_last_error();

    EXPECT_EQ(version_fields(info.version), version_fields(inkora_get_version(pad)));
    EXPECT_EQ(info.version.asic_signature, 0x1234u);
    ASSERT_EQ(info.has_uuid, 1u);
    uint8_t* uuid = inkora_get_device_uuid(pad);
    ASSERT_NE(uuid, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(info.uuid, info.uuid + 16), std::vector<uint8_t>(uuid, uuid + 16));
    EXPECT_EQ(std::vector<uint8_t>(info.uuid, info.uuid + 16), std::vector<uint8_t>(pad->uuid, pad->uuid + 16));
    inkora_free_device_uuid(uuid);
    EXPECT_EQ(status_fields(info.status), status_fields(inkora_get_device_status(pad)));
    EXPECT_EQ(capability_fields(info.capabilities), capability_fields(inkora_get_capabilities(pad)));
    EXPECT_EQ(info.capabilities.display_width, kDisplayWidth);
    ASSERT_EQ(info.region_count, 5u);
    inkora_device_region_info* regions = inkora_get_regions(pad);
    EXPECT_EQ(region_bytes(info.regions, 5), region_bytes(regions, 5));
    EXPECT_STREQ(info.regions[4].button.caption, "OK");
    inkora_free_regions(regions);

    // The local pad's description, read one report at a time once the pad
    // has started (as an open waits for it).
    for (int poll = 0; poll < 10 && inkora_get_device_status(local).is_initializing != 0; ++poll) {
    }
    local->display_info = inkora_get_display_info(local);
    inkora_device_info at_hand;
    ASSERT_EQ(inkora_get_device_info(local, &at_hand), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    EXPECT_EQ(version_fields(at_hand.version), version_fields(info.version));
    EXPECT_EQ(status_fields(at_hand.status), status_fields(info.status));
    EXPECT_EQ(capability_fields(at_hand.capabilities), capability_fields(info.capabilities));
    EXPECT_EQ(region_bytes(at_hand.regions, at_hand.region_count), region_bytes(info.regions, info.region_count));
    uint8_t* local_uuid = inkora_get_device_uuid(local);
    ASSERT_NE(local_uuid, nullptr);
    EXPECT_EQ(at_hand.has_uuid, 1u);
    EXPECT_EQ(std::vector<uint8_t>(at_hand.uuid, at_hand.uuid + 16), std::vector<uint8_t>(local_uuid, local_uuid + 16));
    inkora_free_device_uuid(local_uuid);
    inkora_free_device_info(&at_hand);
    EXPECT_EQ(at_hand.regions, nullptr);
    inkora_free_device_info(&info);
}

// Anything unexpected in the batch's answers (a failed read, an interlock
// held) leads from there on to the getters' requests one at a time, so a
// read that fails once is read again, one that keeps failing is reported
// by its own text while the other parts are read all the same.
TEST_F(ChannelPipeline, ThePadsDescriptionFallsBackToOneRequestAtATimeAndReportsAPartThatCannotBeRead) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<uint8_t> then; // the requests after the batch's
        const char* failure;       // part of the last error; null: every part read
        bool version_read;
        bool capabilities_read;
    };
    const std::vector<Case> cases{
        {"capabilities refused once", [&] { agent->fail_get(INKORA_REPORT_ID_CAPABILITIES, 1); }, {11, 13, 110},
         nullptr, true, true},
        {"capabilities refused twice", [&] { agent->fail_get(INKORA_REPORT_ID_CAPABILITIES, 2); }, {11, 13, 110},
         "Unable to read the capabilities: The agent failed the get-feature request for report 11 of 1", true, false},
        {"version refused twice", [&] { agent->fail_get(INKORA_REPORT_ID_VERSION, 2); }, {22, 13, 26, 13, 11, 13, 110},
         "Unable to read the version: The agent failed the get-feature request for report 22 of 1", false, true},
        {"table interlock held", [&] { agent->hold_interlock_after(INKORA_REPORT_ID_VERSION, 1, 0x05); },
         {13, 26, 13, 11, 13, 110}, nullptr, true, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const size_t before = agent->get_ids().size();
        test.arrange();
        inkora_device_info info;
        const inkora_error_code result = inkora_get_device_info(pad, &info);
        const std::string text = inkora_get_last_error();
        const auto ids = agent->get_ids();
        std::vector<uint8_t> expected = kDescriptionRequests;
        expected.insert(expected.end(), test.then.begin(), test.then.end());
        EXPECT_EQ(std::vector<uint8_t>(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end()), expected);
        if (test.failure == nullptr) {
            EXPECT_EQ(result, INKORA_CODE_SUCCESS) << text;
        } else {
            EXPECT_EQ(result, INKORA_CODE_ERROR);
            EXPECT_NE(text.find(test.failure), std::string::npos) << text;
        }
        EXPECT_EQ(info.version.report_id, test.version_read ? INKORA_REPORT_ID_VERSION : 0u);
        EXPECT_EQ(info.capabilities.report_id, test.capabilities_read ? INKORA_REPORT_ID_CAPABILITIES : 0u);
        EXPECT_EQ(info.has_uuid, 1u);
        EXPECT_EQ(std::vector<uint8_t>(info.uuid, info.uuid + 16), std::vector<uint8_t>(pad->uuid, pad->uuid + 16));
        EXPECT_EQ(info.status.report_id, INKORA_REPORT_ID_DEVICE_STATUS);
        EXPECT_EQ(info.status.all_output_commands_locked, 0u) << "the status of the held interlock was kept";
        ASSERT_NE(info.regions, nullptr);
        EXPECT_STREQ(info.regions[3].button.caption, "Cancel");
        inkora_free_device_info(&info);
    }
}

// The start-up wait over the channel does not wait for each status answer
// before the next read, but the queries still begin only after an answer
// that shows the pad started.
TEST_F(ChannelPipeline, TheQueriesAtOpenBeginOnlyAfterTheStatusShowsThePadStarted) {
    connect();
    inkora_set_startup_poll_interval_ms(5);
    for (const size_t starting : {size_t{0}, size_t{6}}) {
        SCOPED_TRACE("starting for " + std::to_string(starting) + " reads");
        inkora_device* pad = listed("1");
        ASSERT_NE(pad, nullptr);
        const size_t before = agent->get_ids().size();
        agent->starting_for(starting);
        ASSERT_EQ(inkora_open_device(pad), INKORA_CODE_SUCCESS) << inkora_get_last_error();
        const auto ids = agent->get_ids();
        const auto first_query = std::find(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end(), 100);
        ASSERT_NE(first_query, ids.end());
        const auto polls = static_cast<size_t>(first_query - (ids.begin() + static_cast<std::ptrdiff_t>(before)));
        EXPECT_TRUE(std::all_of(ids.begin() + static_cast<std::ptrdiff_t>(before), first_query,
                                [](uint8_t id) { return id == INKORA_REPORT_ID_DEVICE_STATUS; }));
        EXPECT_GE(polls, starting + 1) << "the queries began before the pad had started";
        EXPECT_EQ(inkora_close_device(pad), INKORA_CODE_SUCCESS);
    }
    inkora_set_startup_poll_interval_ms(100);
}

// A download as inkora-remote runs it: begin, blocks, end; on a failure
// reported by a block or by the end, the abort.
TEST_F(ChannelPipeline, AFailedFirmwareBlockIsReportedByTheDownloadAndTheAbortStillReachesThePad) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    constexpr size_t kBlocks = 100;
    struct Case {
        size_t failing; // 1-based block whose write the agent fails
        bool by_end;    // only the end can report it: no block follows
    };
    for (const Case& test : {Case{40, false}, Case{kBlocks, true}}) {
        SCOPED_TRACE("failing block " + std::to_string(test.failing));
        auto command = [&](uint16_t status) {
            inkora_hid_feature_download_command_status record{};
            record.report_id = INKORA_REPORT_ID_DOWNLOAD_COMMAND_STATUS;
            record.command_status = status;
            return inkora_set_firmware_download_status(pad, record);
        };
        const uint32_t mark = inkora_simulated_written_report_count(agent->model());
        ASSERT_EQ(command(1), INKORA_CODE_SUCCESS) << inkora_get_last_error();
        agent->fail_set(INKORA_REPORT_ID_FIRMWARE_DOWNLOAD, test.failing);
        size_t reported_by_block = 0;
        bool reported_by_end = false;
        std::string text;
        for (size_t i = 1; i <= kBlocks; ++i) {
            inkora_hid_feature_firmware_download block{};
            block.report_id = INKORA_REPORT_ID_FIRMWARE_DOWNLOAD;
            block.address = static_cast<uint32_t>((i - 1) * sizeof block.data);
            std::memset(block.data, static_cast<int>(i), sizeof block.data);
            if (inkora_set_firmware(pad, block) != INKORA_CODE_SUCCESS) {
                reported_by_block = i;
                text = inkora_get_last_error();
                break;
            }
        }
        if (reported_by_block == 0 && command(2) != INKORA_CODE_SUCCESS) {
            reported_by_end = true;
            text = inkora_get_last_error();
        }
        ASSERT_TRUE(reported_by_block != 0 || reported_by_end) << "the failed block was never reported";
        EXPECT_EQ(command(3), INKORA_CODE_SUCCESS) << inkora_get_last_error();
        if (test.by_end) {
            EXPECT_TRUE(reported_by_end);
        }
        if (reported_by_block != 0) {
            EXPECT_GT(reported_by_block, test.failing) << "reported before the failing block was sent";
        }
        EXPECT_NE(text.find("report 25"), std::string::npos) << text;
        EXPECT_NE(text.find("request " + std::to_string(test.failing) + " of its batch"), std::string::npos) << text;

        const auto written = written_since(agent->model(), mark);
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.back(), (std::vector<uint8_t>{INKORA_REPORT_ID_DOWNLOAD_COMMAND_STATUS, 3, 0}))
            << "the abort is the last report the pad got";
        // Every block up to the failing one reached the pad in order, except
        // the failing one itself.
        std::vector<uint32_t> addresses;
        for (const auto& report : written)
            if (report.size() > 4 && report[0] == INKORA_REPORT_ID_FIRMWARE_DOWNLOAD)
                addresses.push_back(static_cast<uint32_t>(report[1] | (report[2] << 8)));
        ASSERT_GE(addresses.size(), test.failing - 1);
        for (size_t i = 0; i + 1 < test.failing; ++i)
            EXPECT_EQ(addresses[i], i * 128) << "block " << i + 1;
        if (addresses.size() >= test.failing) {
            EXPECT_EQ(addresses[test.failing - 1], test.failing * 128) << "the failing block never reached the pad";
        }
        agent->fail_set(0, 0);
    }
}

// A download whose blocks were sent but never ended: closing the pad
// finishes the blocks' batch and reports the failure among them, and the
// next session starts without it.
TEST_F(ChannelPipeline, ClosingAPadWithADownloadLeftOpenReportsTheFailedBlock) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    agent->fail_set(INKORA_REPORT_ID_FIRMWARE_DOWNLOAD, 3);
    inkora_hid_feature_firmware_download block{};
    block.report_id = INKORA_REPORT_ID_FIRMWARE_DOWNLOAD;
    size_t accepted = 0;
    for (; accepted < 3; ++accepted) {
        block.address = static_cast<uint32_t>(accepted * sizeof block.data);
        if (inkora_set_firmware(pad, block) != INKORA_CODE_SUCCESS)
            break;
    }
    ASSERT_EQ(accepted, 3u) << "a block's call waited for its answer";
    EXPECT_EQ(inkora_close_device(pad), INKORA_CODE_ERROR);
    EXPECT_NE(std::string(inkora_get_last_error()).find("report 25"), std::string::npos) << inkora_get_last_error();
    EXPECT_EQ(inkora_device_is_open(pad), 0);

    ASSERT_EQ(inkora_open_device(pad), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    block.address = 0;
    EXPECT_EQ(inkora_set_firmware(pad, block), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    inkora_hid_feature_download_command_status abort{};
    abort.report_id = INKORA_REPORT_ID_DOWNLOAD_COMMAND_STATUS;
    abort.command_status = 3;
    EXPECT_EQ(inkora_set_firmware_download_status(pad, abort), INKORA_CODE_SUCCESS) << inkora_get_last_error();
}

// Other operations while a download's batch is open go one report at a
// time behind its blocks, in the order of the calls; the status command
// still closes the batch.
TEST_F(ChannelPipeline, APictureDrawnWhileADownloadIsOpenFollowsItsBlocksInOrder) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    const Picture picture;
    const uint32_t mark = inkora_simulated_written_report_count(agent->model());
    inkora_hid_feature_firmware_download block{};
    block.report_id = INKORA_REPORT_ID_FIRMWARE_DOWNLOAD;
    ASSERT_EQ(inkora_set_firmware(pad, block), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    ASSERT_EQ(inkora_transfer_bitmap_to_device(pad, &picture.bitmap, 0, 0, 1), INKORA_CODE_SUCCESS)
        << inkora_get_last_error();
    std::vector<inkora_hid_feature_pixel_values> records(2);
    records[1].start_x = 256;
    ASSERT_EQ(inkora_get_pixels_many(pad, records.data(), 2), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    block.address = 128;
    ASSERT_EQ(inkora_set_firmware(pad, block), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    inkora_hid_feature_download_command_status end{};
    end.report_id = INKORA_REPORT_ID_DOWNLOAD_COMMAND_STATUS;
    end.command_status = 2;
    ASSERT_EQ(inkora_set_firmware_download_status(pad, end), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    std::vector<uint8_t> ids;
    for (const auto& report : written_since(agent->model(), mark))
        ids.push_back(report[0]);
    // block, the picture's chunks (depth 1: four), two pixel locations, block, end
    EXPECT_EQ(ids, (std::vector<uint8_t>{25, 103, 103, 103, 103, 104, 104, 25, 29}));
    EXPECT_EQ(pixels_of(records[0]).size(), 7u + 4u * INKORA_PIXEL_VALUES_MAX);
}

TEST_F(ChannelPipeline, ScreenReadBackOverTheChannelEqualsTheLocalOneReportAtATime) {
    connect();
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    const Picture picture;
    ASSERT_EQ(inkora_transfer_bitmap_to_device(agent->model(), &picture.bitmap, 0, 0, 24), INKORA_CODE_SUCCESS);
    ASSERT_EQ(inkora_transfer_bitmap_to_device(local, &picture.bitmap, 0, 0, 24), INKORA_CODE_SUCCESS);
    std::vector<inkora_hid_feature_pixel_values> remote = screen_locations();
    const size_t gets_before = agent->count(INKORA_MESSAGE_GET_FEATURE_REQUEST);
    ASSERT_EQ(inkora_get_pixels_many(pad, remote.data(), static_cast<uint32_t>(remote.size())), INKORA_CODE_SUCCESS)
        << inkora_get_last_error();
    EXPECT_EQ(agent->count(INKORA_MESSAGE_GET_FEATURE_REQUEST) - gets_before, remote.size());
    std::vector<inkora_hid_feature_pixel_values> expected = screen_locations();
    ASSERT_EQ(inkora_get_pixels_many(local, expected.data(), static_cast<uint32_t>(expected.size())),
              INKORA_CODE_SUCCESS);
    for (size_t i = 0; i < remote.size(); ++i) {
        ASSERT_EQ(pixels_of(remote[i]), pixels_of(expected[i])) << "record " << i;
        ASSERT_GT(remote[i].number_of_pixels, 0u);
    }
}

// A peer that takes the requests but answers none: the call ends at the
// request time-out with no more than one window sent, and nothing of the
// batch stays behind. Bytes bound a transfer's chunks, the message count
// bound the small requests of a read-back.
TEST_F(ChannelPipeline, APeerThatAnswersNoneEndsTheCallAtItsTimeOutWithAtMostOneWindowSent) {
    connect(300);
    inkora_device* pad = open_pad("1");
    ASSERT_NE(pad, nullptr);
    const Picture picture;

    const size_t sets_before = agent->set_reports().size();
    agent->hold(INKORA_MESSAGE_SET_FEATURE_REQUEST);
    auto transfer = std::async(std::launch::async, [&] {
        const inkora_error_code result = inkora_transfer_bitmap_to_device(pad, &picture.bitmap, 0, 0, 24);
        return std::make_pair(result, std::string(inkora_get_last_error()));
    });
    ASSERT_EQ(transfer.wait_for(eventually), std::future_status::ready) << "the window wait is not bounded";
    const auto [result, text] = transfer.get();
    EXPECT_EQ(result, INKORA_CODE_ERROR);
    EXPECT_NE(text.find("No answer"), std::string::npos) << text;
    const auto sets = agent->set_reports();
    size_t bytes = 0;
    for (size_t i = sets_before; i < sets.size(); ++i)
        bytes += sets[i].size() + INKORA_SERIAL_HEADER_LEN + 8 + 1; // header, two lengths, alias "1"
    EXPECT_GT(sets.size() - sets_before, 1u) << "chunks go out without waiting for each answer";
    EXPECT_LE(bytes, INKORA_CHANNEL_PIPELINE_BYTES);
    inkora::channel::Backlog backlog;
    ASSERT_TRUE(inkora::channel::backlog(&backlog));
    EXPECT_EQ(backlog.waiters, 0u) << "requests of the ended batch are still waited for";
    agent->release(INKORA_MESSAGE_SET_FEATURE_REQUEST);

    const size_t requests_before =
        agent->count(INKORA_MESSAGE_SET_FEATURE_REQUEST) + agent->count(INKORA_MESSAGE_GET_FEATURE_REQUEST);
    agent->hold(INKORA_MESSAGE_GET_FEATURE_REQUEST);
    std::vector<inkora_hid_feature_pixel_values> records(4 * INKORA_CHANNEL_PIPELINE_REQUESTS);
    auto reading = std::async(std::launch::async, [&] {
        return inkora_get_pixels_many(pad, records.data(), static_cast<uint32_t>(records.size()));
    });
    ASSERT_EQ(reading.wait_for(eventually), std::future_status::ready) << "the window wait is not bounded";
    EXPECT_EQ(reading.get(), INKORA_CODE_ERROR);
    const size_t requests = agent->count(INKORA_MESSAGE_SET_FEATURE_REQUEST) +
                            agent->count(INKORA_MESSAGE_GET_FEATURE_REQUEST) - requests_before;
    EXPECT_GT(requests, 2u);
    // The first location is answered and taken; everything behind the first
    // unanswered read stays in flight.
    EXPECT_LE(requests - 1, INKORA_CHANNEL_PIPELINE_REQUESTS);
    ASSERT_TRUE(inkora::channel::backlog(&backlog));
    EXPECT_EQ(backlog.waiters, 0u);
    agent->release(INKORA_MESSAGE_GET_FEATURE_REQUEST);

    // The pad still answers, each request by its own answer.
    inkora_hid_feature_pixel_values one{};
    EXPECT_EQ(inkora_get_pixels_many(pad, &one, 1), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    EXPECT_EQ(one.report_id, INKORA_REPORT_ID_PIXEL_VALUES);
}

class ChannelStalled : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(agent.ok()); }
    void TearDown() override {
        inkora_free_device_list(chain);
        inkora_channel_disconnect();
    }
    void connect(uint32_t timeout_ms) {
        ASSERT_EQ(inkora_channel_connect_fds(agent.driver_fd, agent.driver_fd, timeout_ms), INKORA_CODE_SUCCESS)
            << inkora_channel_last_error();
    }

    inkora::test::StalledAgentSocket agent;
    inkora_device* chain = nullptr;
};

TEST_F(ChannelStalled, ARequestIntoAStreamThatDoesNotDrainEndsAtItsTimeOutWhilePingsKeepComing) {
    connect(1000);
    ASSERT_GT(agent.stall(), 0u);
    const inkora::test::Watchdog watchdog(60s, "listing over a stream that does not drain");
    std::atomic<bool> pinging{true};
    std::atomic<size_t> most_pongs{0};
    std::thread pinger([&] {
        for (uint32_t seq = 1000; pinging.load(); ++seq) {
            if (!agent.send(inkora::test::wire_header(INKORA_MESSAGE_PING, seq)))
                return;
            inkora::channel::Backlog backlog;
            if (inkora::channel::backlog(&backlog))
                most_pongs.store(std::max(most_pongs.load(), backlog.pongs));
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    inkora_list_devices(&chain);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string error = inkora_channel_last_error();
    pinging.store(false);
    pinger.join();

    EXPECT_LT(took, 1000ms + 2s);
    EXPECT_TRUE(channel_pads(chain).empty());
    EXPECT_NE(error.find("enumeration"), std::string::npos) << error;
    EXPECT_NE(error.find("1000 ms"), std::string::npos) << error;
    EXPECT_LE(most_pongs.load(), 1u);
    // Nothing of the request went out, so the stream is still whole.
    EXPECT_EQ(inkora_channel_is_connected(), 1) << inkora_channel_last_error();
}

TEST_F(ChannelStalled, DisconnectEndsAWriteThatCannotFinishAndReturnsWithinSeconds) {
    connect(600000); // only disconnect can end the write in time
    ASSERT_GT(agent.stall(), 0u);
    const inkora::test::Watchdog watchdog(60s, "disconnect during a write that does not drain");
    auto call = std::async(std::launch::async, [] {
        inkora_device* listing = nullptr;
        inkora_list_devices(&listing);
        const size_t pads = channel_pads(listing).size();
        inkora_free_device_list(listing);
        return std::make_pair(pads, std::string(inkora_channel_last_error()));
    });
    // The request is registered just before it is written.
    ASSERT_TRUE(wait_backlog([](const auto& b) { return b.waiters == 1; }));
    const auto start = std::chrono::steady_clock::now();
    inkora_channel_disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    const auto [pads, error] = call.get();
    EXPECT_EQ(pads, 0u);
    EXPECT_NE(error.find("enumeration"), std::string::npos) << error;
    EXPECT_EQ(inkora_channel_is_connected(), 0);
}

TEST_F(ChannelStalled, PingsWhileAPongWaitsShareItAndItCarriesTheLatestNumber) {
    connect(600000); // the first pong stays stuck until the agent reads again
    ASSERT_GT(agent.stall(), 0u);
    const inkora::test::Watchdog watchdog(60s, "pings into a stream that does not drain");
    constexpr uint32_t first = 1000;
    constexpr uint32_t pings = 500;
    size_t most_pongs = 0;
    for (uint32_t seq = first; seq < first + pings; ++seq) {
        ASSERT_TRUE(agent.send(inkora::test::wire_header(INKORA_MESSAGE_PING, seq)));
        inkora::channel::Backlog backlog;
        ASSERT_TRUE(inkora::channel::backlog(&backlog));
        most_pongs = std::max(most_pongs, backlog.pongs);
    }
    ASSERT_TRUE(wait_backlog([&](const auto& b) { return b.pings_received == pings; }));
    inkora::channel::Backlog backlog;
    ASSERT_TRUE(inkora::channel::backlog(&backlog));
    EXPECT_LE(most_pongs, 1u);
    EXPECT_GE(backlog.pings_collapsed, pings - 2u) << "one pong being written, at most one waiting";

    // The agent reads again: behind the filler come one or two pongs, the
    // last one with the latest ping's number.
    std::vector<uint32_t> pongs;
    const auto deadline = std::chrono::steady_clock::now() + eventually;
    std::vector<uint8_t> bytes;
    while ((pongs.empty() || pongs.back() != first + pings - 1) && std::chrono::steady_clock::now() < deadline) {
        const std::vector<uint8_t> more = agent.drain(200ms);
        bytes.insert(bytes.end(), more.begin(), more.end());
        pongs.clear();
        for (size_t at = 0; at + INKORA_SERIAL_HEADER_LEN <= bytes.size(); at += INKORA_SERIAL_HEADER_LEN) {
            ASSERT_EQ(bytes[at], INKORA_MESSAGE_PONG) << "at byte " << at;
            uint32_t seq = 0;
            for (int i = 3; i >= 0; --i)
                seq = (seq << 8) | bytes[at + 1 + static_cast<size_t>(i)];
            if (seq != 0)
                pongs.push_back(seq);
        }
    }
    ASSERT_FALSE(pongs.empty());
    EXPECT_LE(pongs.size(), 2u);
    EXPECT_EQ(pongs.back(), first + pings - 1);
    EXPECT_EQ(bytes.size() % INKORA_SERIAL_HEADER_LEN, 0u);
}

// A stream whose bounded write takes a set number of bytes more and then
// nothing; its read has nothing to give.
struct MeteredStream {
    std::atomic<int64_t> budget{0}; // bytes it still takes
    std::atomic<uint64_t> taken{0};

    static int32_t read(void*, uint8_t*, uint32_t, uint32_t timeout_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(timeout_ms, 20)));
        return 0;
    }
    static int32_t write_some(void* context, const uint8_t*, uint32_t length, uint32_t timeout_ms) {
        auto* self = static_cast<MeteredStream*>(context);
        const int64_t budget = self->budget.load();
        const auto take = static_cast<int32_t>(std::min<int64_t>(budget, length));
        if (take <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            return 0;
        }
        self->budget.fetch_sub(take);
        self->taken.fetch_add(static_cast<uint64_t>(take));
        return take;
    }
};

TEST(ChannelBoundedStream, AMessageCutOffMidwayEndsTheConnectionAndOneNotStartedLeavesItWhole) {
    // An enumeration request is a bare five-byte header.
    struct Case {
        int64_t budget;
        bool connected_after;
        const char* says;
    };
    const Case cases[] = {{0, true, "could not be sent within 400 ms"},
                          {3, false, "cut off after 3 of 5 bytes"}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.budget);
        MeteredStream metered;
        metered.budget.store(test.budget);
        const inkora_channel_stream stream{&metered, MeteredStream::read, nullptr};
        ASSERT_EQ(inkora_channel_connect_bounded(&stream, MeteredStream::write_some, 400), INKORA_CODE_SUCCESS)
            << inkora_channel_last_error();
        const inkora::test::Watchdog watchdog(60s, "listing over a stream that takes too little");
        inkora_device* chain = nullptr;
        const auto start = std::chrono::steady_clock::now();
        inkora_list_devices(&chain);
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string error = inkora_channel_last_error();
        EXPECT_TRUE(channel_pads(chain).empty());
        inkora_free_device_list(chain);
        EXPECT_LT(took, 400ms + 2s);
        EXPECT_NE(error.find(test.says), std::string::npos) << error;
        EXPECT_EQ(metered.taken.load(), static_cast<uint64_t>(test.budget));
        EXPECT_EQ(inkora_channel_is_connected(), test.connected_after ? 1 : 0);
        if (!test.connected_after) {
            // Nothing more goes out, and the reason is given with each failure.
            metered.budget.store(1000);
            chain = nullptr;
            inkora_list_devices(&chain);
            inkora_free_device_list(chain);
            const std::string later = inkora_channel_last_error();
            EXPECT_NE(later.find("ended"), std::string::npos) << later;
            EXPECT_NE(later.find("breaks the framing"), std::string::npos) << later;
            EXPECT_EQ(metered.taken.load(), static_cast<uint64_t>(test.budget));
        }
        inkora_channel_disconnect();
    }
}

TEST(ChannelBoundedStream, DisconnectCutsAWriteShortAtOnceWhateverTheTimeOut) {
    MeteredStream metered;
    metered.budget.store(2); // two bytes, then the stream takes nothing
    const inkora_channel_stream stream{&metered, MeteredStream::read, nullptr};
    ASSERT_EQ(inkora_channel_connect_bounded(&stream, MeteredStream::write_some, 600000), INKORA_CODE_SUCCESS)
        << inkora_channel_last_error();
    const inkora::test::Watchdog watchdog(60s, "disconnect during a write cut short");
    auto call = std::async(std::launch::async, [] {
        inkora_device* listing = nullptr;
        inkora_list_devices(&listing);
        inkora_free_device_list(listing);
        return std::string(inkora_channel_last_error());
    });
    while (metered.taken.load() < 2)
        std::this_thread::sleep_for(2ms);
    const auto start = std::chrono::steady_clock::now();
    inkora_channel_disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    const std::string error = call.get();
    EXPECT_NE(error.find("cut off after 2 of 5 bytes (disconnect began)"), std::string::npos) << error;
}

TEST(ChannelBoundedStream, ConnectingWithoutABoundedWriteFails) {
    MeteredStream metered;
    const inkora_channel_stream stream{&metered, MeteredStream::read, nullptr};
    EXPECT_EQ(inkora_channel_connect_bounded(&stream, nullptr, 0), INKORA_CODE_ERROR);
    EXPECT_NE(std::string(inkora_channel_last_error()).find("bounded write"), std::string::npos);
    EXPECT_EQ(inkora_channel_is_connected(), 0);
}

// ---------------------------------------------------------------------------
// Through the real agent
// ---------------------------------------------------------------------------

class ChannelRealAgent : public ::testing::Test {
protected:
    void SetUp() override {
        seen = &seen_;
        int to_agent[2] = {-1, -1};
        int from_agent[2] = {-1, -1};
        ASSERT_EQ(pipe2(to_agent, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(from_agent, O_CLOEXEC), 0);
        inkora::peer::AgentOptions options;
        options.executable = INKORA_AGENT_PATH;
        const char* tsan = std::getenv("TSAN_OPTIONS");
        options.environment = {{"INKORA_SIMULATED_PADS", "1"},
                               {"TSAN_OPTIONS", std::string(tsan != nullptr ? tsan : "") + ":atexit_sleep_ms=0"}};
        options.unset_environment = {"INKORA_DEBUG", "INKORA_TRACE", "INKORA_DEBUG_HANDLERS"};
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            inkora::peer::exec_agent(options, to_agent[0], from_agent[1]);
        ::close(to_agent[0]);
        ::close(from_agent[1]);
        write_fd = to_agent[1];
        read_fd = from_agent[0];
        ASSERT_EQ(inkora_channel_connect_fds(read_fd, write_fd, 0), INKORA_CODE_SUCCESS)
            << inkora_channel_last_error();
    }
    void TearDown() override {
        inkora_free_device_list(chain);
        inkora_channel_disconnect();
        ::close(write_fd); // end of its input ends the agent
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ::close(read_fd);
        seen = nullptr;
    }
    Seen seen_;
    pid_t pid = -1;
    int write_fd = -1;
    int read_fd = -1;
    inkora_device* chain = nullptr;
};

TEST_F(ChannelRealAgent, ListOpenPenInputAndCloseMatchTheSamePadOpenedLocally) {
    inkora_list_devices(&chain);
    const auto pads = channel_pads(chain);
    ASSERT_EQ(pads.size(), 1u);
    inkora_device* remote = pads[0];
    EXPECT_STREQ(remote->path, "1");
    EXPECT_EQ(remote->vendor_id, 0x18FB);
    EXPECT_EQ(remote->product_id, 0x0100);
    EXPECT_STREQ(remote->model, "Simulated Pad");
    EXPECT_STREQ(remote->manufacturer, "Inkora");
    ASSERT_EQ(inkora_open_device(remote), INKORA_CODE_SUCCESS) << inkora_get_last_error();

    // The same pad model opened in this process through the simulated driver.
    ASSERT_EQ(inkora_simulated_driver.driver_init(), INKORA_CODE_SUCCESS); // fresh pads, as the agent's
    inkora_device* local = nullptr;
    ASSERT_EQ(inkora_simulated_driver.list_devices(&inkora_simulated_driver, &local), INKORA_CODE_SUCCESS);
    ASSERT_EQ(inkora_open_device(local), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    EXPECT_EQ(std::memcmp(&remote->display_info, &local->display_info, sizeof local->display_info), 0);
    EXPECT_EQ(remote->display_info.report_id, INKORA_REPORT_ID_DISPLAY_INFO);
    EXPECT_EQ(std::memcmp(&remote->version_info, &local->version_info, sizeof local->version_info), 0);
    EXPECT_EQ(remote->version_info.report_id, INKORA_REPORT_ID_VERSION);
    ASSERT_NE(remote->uuid, nullptr);
    ASSERT_NE(local->uuid, nullptr);
    EXPECT_EQ(std::memcmp(remote->uuid, local->uuid, 16), 0);
    ASSERT_NE(remote->regions, nullptr);
    ASSERT_NE(local->regions, nullptr);
    for (uint32_t i = 0; i < local->display_info.region_count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&remote->regions[i], &local->regions[i], sizeof(inkora_device_region_info)), 0);
    }
    inkora_close_device(local);
    inkora_free_device_list(local);

    // A pen sample: the pad emits a coordinate report, which the agent
    // answers the parked read with, and the input callback receives.
    inkora_register_input_callback(remote, input_callback);
    EXPECT_EQ(inkora_device_read(remote), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    std::vector<uint8_t> pen = inkora::peer::pen_simulation_report(1, 321, 123, true);
    ASSERT_EQ(inkora_hid_set_feature_report(remote, pen.data(), static_cast<uint32_t>(pen.size())),
              INKORA_CODE_SUCCESS)
        << inkora_get_last_error();
    ASSERT_TRUE(read_until_inputs(remote, 1));
    const std::vector<uint8_t> expected = {1, 1, 321 & 0xFF, 321 >> 8, 123, 0};
    EXPECT_EQ(seen_.inputs[0], expected);
    EXPECT_EQ(inkora_close_device(remote), INKORA_CODE_SUCCESS) << inkora_get_last_error();
    EXPECT_EQ(inkora_device_is_open(remote), 0);
}

} // namespace

// ---------------------------------------------------------------------------
// Over the RDP session's channel (inkora_channel_connect_rdp)
// ---------------------------------------------------------------------------

// The stand-in of xrdp's library, scripted (its channel answers nothing):
// connecting opens the channel and adds the driver once; the connection owns
// the channel and disconnect closes it after its last use; each failure says
// its cause, closes what it opened and leaves nothing connected.
TEST(ChannelRdp, TheConnectionOwnsTheChannelAndFailuresLeaveNothingConnected) {
    setenv("INKORA_XRDPAPI_LIBRARY", INKORA_XRDPAPI_STANDIN, 1);
    setenv("DISPLAY", ":99", 1);
    unsetenv("INKORA_STANDIN_AGENT");
    void* standin = dlopen(INKORA_XRDPAPI_STANDIN, RTLD_NOW);
    ASSERT_NE(standin, nullptr) << dlerror();
    const auto reset = reinterpret_cast<void (*)()>(dlsym(standin, "standin_reset"));
    const auto fail_opens = reinterpret_cast<void (*)(int)>(dlsym(standin, "standin_fail_opens"));
    const auto open_calls = reinterpret_cast<int (*)()>(dlsym(standin, "standin_open_calls"));
    const auto close_calls = reinterpret_cast<int (*)()>(dlsym(standin, "standin_close_calls"));
    const auto calls_on_closed = reinterpret_cast<int (*)()>(dlsym(standin, "standin_calls_on_closed"));
    ASSERT_TRUE(reset && fail_opens && open_calls && close_calls && calls_on_closed);
    reset();
    const auto drivers_listed = [] {
        int count = 0;
        for (inkora_list_item* item = inkora_get_drivers()->first; item != nullptr; item = item->next)
            count += item->ptr == &inkora_channel_driver ? 1 : 0;
        return count;
    };
    inkora_remove_device_driver(&inkora_channel_driver); // added by the test environment
    ASSERT_EQ(drivers_listed(), 0);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(inkora_channel_connect_rdp(nullptr, 1000), INKORA_CODE_SUCCESS) << inkora_channel_last_error();
        EXPECT_EQ(inkora_channel_is_connected(), 1);
        EXPECT_EQ(drivers_listed(), 1);
        EXPECT_EQ(open_calls(), round + 1);
        EXPECT_EQ(close_calls(), round) << "closed while connected";
        inkora_channel_disconnect();
        EXPECT_EQ(close_calls(), round + 1) << "not closed by disconnect";
        EXPECT_EQ(inkora_channel_is_connected(), 0);
    }
    EXPECT_EQ(calls_on_closed(), 0) << "the channel was used after it was closed";

    struct Failure {
        const char* name;
        const char* library;
        const char* channel;
        int refusals; // opens the stand-in refuses; -1 all
        const char* expected;
    };
    const Failure failures[] = {
        {"no xrdp library", "/nonexistent/libxrdpapi.so.0", nullptr, 0, "libxrdpapi.so.0 (is xrdp installed?)"},
        {"a name no static channel has", INKORA_XRDPAPI_STANDIN, "INKR_VC_LONG", 0, "1 to 7 characters"},
        {"a channel that never opens", INKORA_XRDPAPI_STANDIN, "INKR_VC", -1, "add-in \"inkrpipe\""},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        reset();
        fail_opens(f.refusals);
        setenv("INKORA_XRDPAPI_LIBRARY", f.library, 1);
        EXPECT_EQ(inkora_channel_connect_rdp(f.channel, 200), INKORA_CODE_ERROR);
        EXPECT_NE(std::string(inkora_channel_last_error()).find(f.expected), std::string::npos)
            << inkora_channel_last_error();
        EXPECT_NE(std::string(inkora_get_last_error()).find(f.expected), std::string::npos)
            << inkora_get_last_error();
        EXPECT_EQ(inkora_channel_is_connected(), 0);
    }

    // Connected already (over descriptors): the channel opened for the second
    // connection is closed again, the first connection stays.
    setenv("INKORA_XRDPAPI_LIBRARY", INKORA_XRDPAPI_STANDIN, 1);
    reset();
    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(inkora_channel_connect_fds(pair[0], pair[0], 0), INKORA_CODE_SUCCESS) << inkora_channel_last_error();
    EXPECT_EQ(inkora_channel_connect_rdp(nullptr, 1000), INKORA_CODE_ERROR);
    EXPECT_NE(std::string(inkora_channel_last_error()).find("connected already"), std::string::npos)
        << inkora_channel_last_error();
    EXPECT_EQ(open_calls(), 1);
    EXPECT_EQ(close_calls(), 1);
    EXPECT_EQ(inkora_channel_is_connected(), 1);
    inkora_channel_disconnect();
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(calls_on_closed(), 0);

    unsetenv("INKORA_XRDPAPI_LIBRARY");
    inkora_add_device_driver(&inkora_channel_driver);
    dlclose(standin);
}
