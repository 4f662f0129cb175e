// Unit tests of the agent core, in process: the keep-alive decision, the
// assembly of read responses from the input queue, the enumeration
// answer's limits with a driver that lists more pads than fit, who sends a
// pad's answers and in which order, and the reading threads' priority under
// the system's limits; the operation
// policy's parser, file checks, report classes and audit rate limiter.
#include <gtest/gtest.h>

#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inkora-nibline-serial.h"
#include "inkora-nibline-simulated.h"
#include "inkora-nibline.h"
#include "inkora-remote-common-private.h"
#include "inkora-remote-common.h"
#include "inkora-remote-policy.h"
#include "support/inkora-child-process.hpp"

namespace {

struct GapCase {
    uint32_t last;
    uint32_t now;
    uint8_t expired;
};

class KeepAlive : public ::testing::TestWithParam<GapCase> {};

TEST_P(KeepAlive, MoreThanTenSecondsExpireMeasuredAcrossTheWrap) {
    EXPECT_EQ(inkora_remote_keepalive_expired(GetParam().last, GetParam().now), GetParam().expired);
}

INSTANTIATE_TEST_SUITE_P(Gaps, KeepAlive,
                         ::testing::Values(GapCase{1000, 1000, 0}, GapCase{1000, 11000, 0}, GapCase{1000, 11001, 1},
                                           GapCase{0xFFFFFF00u, 0xFFFFFF00u + 10000u, 0},
                                           GapCase{0xFFFFFF00u, 0xFFFFFF00u + 10001u, 1},
                                           GapCase{0xFFFFFFFFu, 5000u, 0}, GapCase{0xFFFFFFFFu, 20000u, 1}));

// What the agent's dispatch writes, one entry per message.
std::mutex written_mutex;
std::vector<std::vector<uint8_t>> written;

inkora_error_code capture(const uint8_t* buffer, uint32_t len) {
    const std::lock_guard lock(written_mutex);
    written.emplace_back(buffer, buffer + len);
    return INKORA_CODE_SUCCESS;
}

// The device library is started once per process.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { inkora_init(); });
}

class Core : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_library(); }
    void SetUp() override {
        remote_init();
        const inkora_serial_write_func writer = capture;
        __atomic_store_n(&get_dispatch()->write_func, writer, __ATOMIC_RELEASE);
        const std::lock_guard lock(written_mutex);
        written.clear();
        queue = inkora_create_list();
    }
    void TearDown() override {
        for (inkora_list_item* item = queue->first; item != nullptr; item = item->next)
            inkora_serial_free_input_report(static_cast<inkora_serial_input_report*>(item->ptr));
        inkora_list_free(queue);
        remote_destroy();
    }
    void add_report(const char* path, std::vector<uint8_t> bytes) {
        auto* record = static_cast<inkora_serial_input_report*>(std::calloc(1, sizeof(inkora_serial_input_report)));
        record->path = strdup(path);
        record->success = 1;
        record->report_len = static_cast<uint32_t>(bytes.size());
        if (!bytes.empty()) {
            record->report = static_cast<uint8_t*>(std::malloc(bytes.size()));
            std::memcpy(record->report, bytes.data(), bytes.size());
        }
        inkora_list_add(queue, record);
    }
    void add_failure(const char* path, const char* text) {
        auto* record = static_cast<inkora_serial_input_report*>(std::calloc(1, sizeof(inkora_serial_input_report)));
        record->path = strdup(path);
        record->success = 0;
        record->error_msg = strdup(text);
        inkora_list_add(queue, record);
    }
    // The first bytes of the queued records' reports, and 'F' for failures.
    std::string queued() const {
        std::string left;
        for (inkora_list_item* item = queue->first; item != nullptr; item = item->next) {
            const auto* record = static_cast<inkora_serial_input_report*>(item->ptr);
            left += record->success != 0 ? static_cast<char>('0' + record->report[0]) : 'F';
        }
        return left;
    }
    inkora_messages* batch(const char* path, bool bulk, uint32_t max_reports) {
        handle.seq_num = 77;
        handle.path = const_cast<char*>(path);
        handle.is_bulk = bulk ? 1 : 0;
        handle.max_reports = max_reports;
        return inkora_batch_input_messages(&handle, queue);
    }
    inkora_list* queue = nullptr;
    inkora_read_handle handle{};
};

constexpr const char* pad_a = "/dev/hidraw3";
constexpr const char* pad_b = "/dev/hidraw4";

TEST_F(Core, SingleReadTakesTheOldestReportOfItsPadOnly) {
    ASSERT_STREQ(inkora_get_device_alias(pad_a), "1");
    add_report(pad_b, {9, 9});
    add_report(pad_a, {1, 0x11, 0x22});
    add_report(pad_a, {2, 0x33});
    inkora_messages* response = batch(pad_a, false, 0);
    ASSERT_NE(response, nullptr);
    const auto& body = response->read_response;
    EXPECT_EQ(body.common.message_id, INKORA_MESSAGE_READ_RESPONSE);
    EXPECT_EQ(body.common.seq_num, 77u);
    EXPECT_EQ(std::string(body.path, body.path_len), "1");
    EXPECT_EQ(body.success, 1);
    EXPECT_EQ(body.report_id, 1);
    EXPECT_EQ(std::vector<uint8_t>(body.report, body.report + body.report_len), (std::vector<uint8_t>{1, 0x11, 0x22}));
    inkora_free_message(response);
    EXPECT_EQ(queued(), "92");
}

TEST_F(Core, FailureRecordsGoAloneAndWaitBehindReports) {
    add_failure(pad_a, "Problem reading from the device (5): Input/output error\n");
    add_report(pad_a, {1});
    inkora_messages* alone = batch(pad_a, true, 5);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(alone->read_bulk_resp.success, 0);
    EXPECT_EQ(alone->read_bulk_resp.report_count, 0u);
    EXPECT_EQ(std::string(alone->read_bulk_resp.error_msg, alone->read_bulk_resp.error_len),
              "Problem reading from the device (5): Input/output error\n");
    inkora_free_message(alone);
    EXPECT_EQ(queued(), "1");

    add_report(pad_a, {2});
    add_failure(pad_a, "gone");
    add_report(pad_a, {3});
    inkora_messages* two = batch(pad_a, true, 5);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->read_bulk_resp.success, 1);
    ASSERT_EQ(two->read_bulk_resp.report_count, 2u);
    EXPECT_EQ(two->read_bulk_resp.reports[0].report_id, 1);
    EXPECT_EQ(two->read_bulk_resp.reports[1].report_id, 2);
    inkora_free_message(two);
    EXPECT_EQ(queued(), "F3");

    inkora_messages* single = batch(pad_a, false, 0);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->read_response.success, 0);
    EXPECT_EQ(single->read_response.report_id, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(single->read_response.report), single->read_response.report_len),
              "gone");
    inkora_free_message(single);
    EXPECT_EQ(queued(), "3");
}

TEST_F(Core, NothingMatchingOrAMaximumOfZeroLeavesTheRequestParked) {
    add_report(pad_b, {1});
    EXPECT_EQ(batch(pad_a, false, 0), nullptr);
    add_report(pad_a, {2});
    EXPECT_EQ(batch(pad_a, true, 0), nullptr);
    EXPECT_EQ(queued(), "12");
}

TEST_F(Core, EmptyReportHasReportIdZero) {
    add_report(pad_a, {});
    inkora_messages* response = batch(pad_a, false, 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->read_response.success, 1);
    EXPECT_EQ(response->read_response.report_id, 0);
    EXPECT_EQ(response->read_response.report_len, 0u);
    inkora_free_message(response);
}

// Reports of 500 bytes: the bulk answer takes as many as fit the 4096-byte
// send buffer, and the rest stay queued in order for the next request.
TEST_F(Core, BulkAnswerNeverOutgrowsTheSendBuffer) {
    for (uint8_t i = 1; i <= 9; ++i) {
        std::vector<uint8_t> report(500, i);
        add_report(pad_a, report);
    }
    inkora_messages* response = batch(pad_a, true, 100);
    ASSERT_NE(response, nullptr);
    // 15 fixed bytes (header, path "1", success, count), 505 per report.
    EXPECT_EQ(response->read_bulk_resp.report_count, (INKORA_SERIAL_SEND_BUFFER_LEN - 15) / 505);
    EXPECT_EQ(inkora_serial_send_message(get_dispatch(), response), INKORA_CODE_SUCCESS);
    inkora_free_message(response);
    EXPECT_EQ(queued(), "9");
    const std::lock_guard lock(written_mutex);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_LE(written[0].size(), INKORA_SERIAL_SEND_BUFFER_LEN);
}

// A driver that lists more pads than one enumeration answer can carry.
constexpr uint32_t many_pads = 300;

inkora_error_code list_many(inkora_device_driver* driver, inkora_device** head) {
    inkora_device* first = nullptr;
    for (uint32_t i = many_pads; i > 0; --i) {
        auto* device = static_cast<inkora_device*>(std::calloc(1, sizeof(inkora_device)));
        char path[32];
        std::snprintf(path, sizeof path, "/dev/many%u", static_cast<unsigned>(i));
        device->path = strdup(path);
        device->model = strdup("M");
        device->manufacturer = strdup("X");
        device->driver = driver;
        device->parameters.handle = -1;
        device->next = first;
        first = device;
    }
    *head = first;
    return INKORA_CODE_SUCCESS;
}
inkora_error_code init_many(void) { return INKORA_CODE_SUCCESS; }
const char* name_many(void) { return "MANY"; }

TEST_F(Core, EnumerationAnswerLeavesOutThePadsThatDoNotFit) {
    inkora_device_driver driver{};
    driver.driver_init = init_many;
    driver.list_devices = list_many;
    driver.get_name = name_many;
    inkora_add_device_driver(&driver);
    driver.initialized = 1;
    inkora_messages request{};
    request.common.message_id = INKORA_MESSAGE_DEVICEENUM_REQUEST;
    request.common.seq_num = 5;
    inkora_handle_deviceenum_message(&request);
    inkora_remove_device_driver(&driver);

    // Expected: as many records as fit after the 6 fixed bytes, each
    // 4 + alias + 2 + 2 + 4 + 1 + 4 + 1 bytes.
    uint32_t size = 6;
    uint32_t fit = 0;
    for (uint32_t i = 1; i <= many_pads; ++i) {
        const uint32_t record = 18 + static_cast<uint32_t>(std::to_string(i).size());
        if (size + record > INKORA_SERIAL_SEND_BUFFER_LEN)
            break;
        size += record;
        ++fit;
    }
    const std::lock_guard lock(written_mutex);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0][0], INKORA_MESSAGE_DEVICEENUM_RESPONSE);
    EXPECT_EQ(written[0][5], fit);
    EXPECT_LT(fit, 255u);
    EXPECT_EQ(written[0].size(), size);
}

// --- who sends the answers of a pad

// The writers of the test below: the dispatch's (held while gate_shut)
// and the one that never waits (refusing while refuse_try). Every message
// written by either is recorded with the thread that wrote it.
struct Written {
    std::vector<uint8_t> bytes;
    pthread_t thread;
};
std::mutex gate_mutex;
std::condition_variable gate_changed;
bool gate_shut = false;
uint32_t held_at_gate = 0;
std::atomic<bool> refuse_try{false};
std::atomic<uint32_t> refused_tries{0};
std::vector<Written> sent;

inkora_error_code gated_write(const uint8_t* buffer, uint32_t len) {
    std::unique_lock lock(gate_mutex);
    ++held_at_gate;
    gate_changed.notify_all();
    // Bounded, so that a fault that writes on the test's own thread fails
    // the test instead of hanging it.
    gate_changed.wait_for(lock, std::chrono::seconds(5), [] { return !gate_shut; });
    --held_at_gate;
    sent.push_back({std::vector<uint8_t>(buffer, buffer + len), pthread_self()});
    return INKORA_CODE_SUCCESS;
}

int refusing_try_write(const uint8_t* buffer, uint32_t len) {
    if (refuse_try.load()) {
        ++refused_tries;
        return 0;
    }
    const std::lock_guard lock(gate_mutex);
    sent.push_back({std::vector<uint8_t>(buffer, buffer + len), pthread_self()});
    return 1;
}

template <typename Predicate> bool wait_until(Predicate done) {
    for (int i = 0; i < 5000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// Index in sent of the first message holding the bytes of report, or -1.
int sent_index_of_locked(const std::vector<uint8_t>& report) {
    for (size_t i = 0; i < sent.size(); ++i)
        if (std::search(sent[i].bytes.begin(), sent[i].bytes.end(), report.begin(), report.end()) !=
            sent[i].bytes.end())
            return static_cast<int>(i);
    return -1;
}
int sent_index_of(const std::vector<uint8_t>& report) {
    const std::lock_guard lock(gate_mutex);
    return sent_index_of_locked(report);
}

// A request of type naming the pad held in path (which must outlive it): a
// bulk read of up to maximum reports, else the path body that open, close
// and single reads share (a ping's body is empty, the path goes unsent).
inkora_messages path_request(inkora_serial_message_types type, std::string& path, uint32_t maximum, uint32_t seq) {
    inkora_messages message{};
    message.common.message_id = type;
    message.common.seq_num = seq;
    if (type == INKORA_MESSAGE_READ_BULK_REQUEST) {
        message.read_bulk_req.path = path.data();
        message.read_bulk_req.path_len = static_cast<uint32_t>(path.size());
        message.read_bulk_req.maximum_reports = maximum;
    } else {
        message.open_request.path = path.data();
        message.open_request.path_len = static_cast<uint32_t>(path.size());
    }
    return message;
}

void send_path_request(inkora_serial_message_types type, const char* path, uint32_t maximum, uint32_t seq) {
    std::string copy(path);
    inkora_messages message = path_request(type, copy, maximum, seq);
    if (type == INKORA_MESSAGE_READ_BULK_REQUEST)
        inkora_handle_read_bulk_message(&message);
    else
        inkora_handle_open_message(&message);
}

// A report of the pad at path queued as another thread of the program would.
void queue_report(const char* path, const std::vector<uint8_t>& bytes) {
    auto* record = static_cast<inkora_serial_input_report*>(std::calloc(1, sizeof(inkora_serial_input_report)));
    record->path = strdup(path);
    record->success = 1;
    record->report_len = static_cast<uint32_t>(bytes.size());
    record->report = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(record->report, bytes.data(), bytes.size());
    inkora_add_message_to_queue(record);
}

// What went wrong in the test below; none: as expected.
enum class AnswerOrderFault {
    none,
    pad_not_open,
    pump_not_held,
    reading_thread_never_tried,
    answers_missing,
    answers_out_of_order,
    decoding_answer_not_on_its_thread,
};

// Answers of one pad leave in the order of their reports whoever takes them.
// The pump is held sending an answer of pad 2; meanwhile pad 1's reading
// thread takes the answer of report A1 and cannot write it at once, so it is
// left for the pump; report A2 and a request for it come next. When the pump
// goes on, A1 must leave before A2. Then, with the output free again, a read
// request that finds a report waiting is answered on the thread that handles
// it, before the handler returns. In process, with two simulated pads (a
// forked child may not start threads under ThreadSanitizer).
AnswerOrderFault run_answer_order() {
    const char* pad1 = "/dev/inkora-sim/pad1";
    const char* pad2 = "/dev/inkora-sim/pad2";
    const std::vector<uint8_t> a1 = {1, 1, 0xA1, 0x0A, 0x11, 0x01};
    const std::vector<uint8_t> a2 = {1, 1, 0xA2, 0x0A, 0x22, 0x02};
    const std::vector<uint8_t> b1 = {1, 1, 0xB1, 0x0B, 0x11, 0x01};
    const std::vector<uint8_t> c1 = {1, 1, 0xC1, 0x0C, 0x11, 0x01};
    const inkora_serial_write_func writer = gated_write;
    __atomic_store_n(&get_dispatch()->write_func, writer, __ATOMIC_RELEASE);
    inkora_remote_set_try_write(refusing_try_write);
    send_path_request(INKORA_MESSAGE_OPEN_REQUEST, pad1, 0, 1);
    send_path_request(INKORA_MESSAGE_OPEN_REQUEST, pad2, 0, 2);
    inkora_device* device1 = inkora_lookup_open_device(pad1);
    inkora_device* device2 = inkora_lookup_open_device(pad2);
    if (device1 == nullptr || device2 == nullptr)
        return AnswerOrderFault::pad_not_open;
    refuse_try = true;
    {
        const std::lock_guard lock(gate_mutex);
        gate_shut = true;
    }
    // The pump, sending pad 2's answer, is held at the gate.
    send_path_request(INKORA_MESSAGE_READ_BULK_REQUEST, pad2, 1, 10);
    inkora_simulated_queue_input_report(device2, b1.data(), static_cast<uint32_t>(b1.size()));
    {
        std::unique_lock lock(gate_mutex);
        if (!gate_changed.wait_for(lock, std::chrono::seconds(5), [] { return held_at_gate == 1; }))
            return AnswerOrderFault::pump_not_held;
    }
    // Pad 1's reading thread takes A1's answer and cannot write it.
    const uint32_t tries = refused_tries.load();
    send_path_request(INKORA_MESSAGE_READ_BULK_REQUEST, pad1, 1, 11);
    inkora_simulated_queue_input_report(device1, a1.data(), static_cast<uint32_t>(a1.size()));
    if (!wait_until([&] { return refused_tries.load() > tries; }))
        return AnswerOrderFault::reading_thread_never_tried;
    queue_report(pad1, a2);
    send_path_request(INKORA_MESSAGE_READ_BULK_REQUEST, pad1, 1, 12);
    refuse_try = false;
    {
        const std::lock_guard lock(gate_mutex);
        gate_shut = false;
    }
    gate_changed.notify_all();
    if (!wait_until([&] { return sent_index_of(a1) >= 0 && sent_index_of(a2) >= 0; }))
        return AnswerOrderFault::answers_missing;
    if (sent_index_of(a1) > sent_index_of(a2))
        return AnswerOrderFault::answers_out_of_order;
    // Input waits, then its request comes: answered on this thread.
    // Pad 2, whose answer the pump finished before it took pad 1's.
    queue_report(pad2, c1);
    send_path_request(INKORA_MESSAGE_READ_BULK_REQUEST, pad2, 1, 13);
    const int c1_at = sent_index_of(c1);
    if (c1_at < 0)
        return AnswerOrderFault::decoding_answer_not_on_its_thread;
    {
        const std::lock_guard lock(gate_mutex);
        if (!pthread_equal(sent[static_cast<size_t>(c1_at)].thread, pthread_self()))
            return AnswerOrderFault::decoding_answer_not_on_its_thread;
    }
    return AnswerOrderFault::none;
}

// The agent core in process with two simulated pads, the dispatch's writer
// held at the gate while gate_shut and the writer that never waits
// refusing while refuse_try; every message written is recorded in sent.
class TwoSimulatedPads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_library(); }
    void SetUp() override {
        setenv("INKORA_REMOTE_READ_PRIORITY", "normal", 1);
        inkora_simulated_set_pad_count(2);
        inkora_add_device_driver(&inkora_simulated_driver);
        ASSERT_NE(inkora_simulated_driver.driver_init(), 0);
        inkora_simulated_driver.initialized = 1;
        remote_init();
        const inkora_serial_write_func writer = gated_write;
        __atomic_store_n(&get_dispatch()->write_func, writer, __ATOMIC_RELEASE);
        inkora_remote_set_try_write(refusing_try_write);
        const std::lock_guard lock(gate_mutex);
        sent.clear();
    }
    void TearDown() override {
        // Whatever happened, the gate opens and everything ends.
        {
            const std::lock_guard lock(gate_mutex);
            gate_shut = false;
        }
        gate_changed.notify_all();
        refuse_try = false;
        remote_destroy();
        inkora_remote_set_try_write(nullptr);
        inkora_simulated_driver.driver_destroy(&inkora_simulated_driver);
        inkora_simulated_driver.initialized = 0;
        inkora_remove_device_driver(&inkora_simulated_driver);
        unsetenv("INKORA_REMOTE_READ_PRIORITY");
    }
};

TEST_F(TwoSimulatedPads, LeftOverAnswersGoFirstAndWaitingInputIsAnsweredAtOnce) {
    const AnswerOrderFault fault = run_answer_order();
    EXPECT_EQ(fault, AnswerOrderFault::none) << "fault number " << static_cast<int>(fault);
}

// --- renewed reads routed by the input loop

std::vector<uint8_t> wire(inkora_serial_message_types type, const char* path, uint32_t seq) {
    std::string copy(path);
    const inkora_messages message = path_request(type, copy, 64, seq);
    std::vector<uint8_t> bytes(INKORA_SERIAL_SEND_BUFFER_LEN);
    uint32_t length = 0;
    EXPECT_EQ(inkora_serial_encode_message(&message, bytes.data(), static_cast<uint32_t>(bytes.size()), &length),
              INKORA_CODE_SUCCESS);
    bytes.resize(length);
    return bytes;
}

bool at_rest_soon() {
    return wait_until([] { return inkora_message_dispatch_at_rest(get_dispatch()) == 1; });
}

// A chunk whose leading complete read requests are parked by the input loop
// itself, and how many of its bytes that takes.
struct RouteCase {
    const char* name;
    std::vector<std::vector<uint8_t>> messages;
    size_t routed;        // leading messages the input loop handles
    bool cut_last = false; // the last message lacks its final byte
};

TEST_F(TwoSimulatedPads, InputLoopParksLeadingRenewedReadsWhileTheDispatchIsAtRest) {
    const char* pad1 = "/dev/inkora-sim/pad1";
    const char* closed = "/dev/inkora-sim/pad2";
    send_path_request(INKORA_MESSAGE_OPEN_REQUEST, pad1, 0, 1);
    ASSERT_NE(inkora_lookup_open_device(pad1), nullptr);
    const std::vector<RouteCase> cases = {
        {"BulkAndSingleReads",
         {wire(INKORA_MESSAGE_READ_BULK_REQUEST, pad1, 20), wire(INKORA_MESSAGE_READ_REQUEST, pad1, 21)}, 2},
        {"StopsAtAnotherType",
         {wire(INKORA_MESSAGE_READ_BULK_REQUEST, pad1, 22), wire(INKORA_MESSAGE_PING, "", 23),
          wire(INKORA_MESSAGE_READ_BULK_REQUEST, pad1, 24)},
         1},
        {"StopsAtAPadNotOpen",
         {wire(INKORA_MESSAGE_READ_BULK_REQUEST, pad1, 25), wire(INKORA_MESSAGE_READ_BULK_REQUEST, closed, 26),
          wire(INKORA_MESSAGE_READ_BULK_REQUEST, pad1, 27)},
         1},
        {"StopsAtACutMessage",
         {wire(INKORA_MESSAGE_READ_BULK_REQUEST, pad1, 28), wire(INKORA_MESSAGE_READ_BULK_REQUEST, pad1, 29)}, 1,
         true},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(at_rest_soon());
        std::vector<uint8_t> chunk;
        size_t expected = 0;
        for (size_t i = 0; i < c.messages.size(); ++i) {
            chunk.insert(chunk.end(), c.messages[i].begin(), c.messages[i].end());
            if (i < c.routed)
                expected += c.messages[i].size();
        }
        if (c.cut_last)
            chunk.pop_back();
        EXPECT_EQ(inkora_remote_route_reads(get_dispatch(), chunk.data(), static_cast<uint32_t>(chunk.size())),
                  expected);
        // The rest goes through the dispatch, as the input loop does; a cut
        // message is completed, so that the next case starts at rest.
        std::vector<uint8_t> rest(chunk.begin() + static_cast<std::ptrdiff_t>(expected), chunk.end());
        if (c.cut_last)
            rest.push_back(c.messages.back().back());
        ASSERT_EQ(inkora_message_write_to_dispatch(get_dispatch(), rest.data(), static_cast<uint32_t>(rest.size())),
                  INKORA_CODE_SUCCESS);
    }
    ASSERT_TRUE(at_rest_soon());
    // Every read request of pad 1 is parked, whoever routed it (the limit of
    // parked reads is far away): one report answers the oldest, seq 20, on
    // the pad's reading thread.
    const std::vector<uint8_t> report = {1, 1, 0xD1, 0x0D, 0x11, 0x01};
    inkora_simulated_queue_input_report(inkora_lookup_open_device(pad1), report.data(),
                                        static_cast<uint32_t>(report.size()));
    ASSERT_TRUE(wait_until([&] { return sent_index_of(report) >= 0; }));
    {
        const std::lock_guard lock(gate_mutex);
        const std::vector<uint8_t>& answer = sent[static_cast<size_t>(sent_index_of_locked(report))].bytes;
        ASSERT_GE(answer.size(), 5u);
        EXPECT_EQ(answer[0], INKORA_MESSAGE_READ_BULK_RESPONSE);
        EXPECT_EQ(answer[1], 20);
    }
    // The pad that is not open was answered by the decoding thread.
    const std::vector<uint8_t> not_open = {'n', 'o', 't', ' ', 'a', 'p', 'p', 'e', 'a', 'r'};
    EXPECT_TRUE(wait_until([&] { return sent_index_of(not_open) >= 0; }));

    // Input waits, then a renewed read comes: answered at once, on the
    // input loop's thread.
    const std::vector<uint8_t> waiting = {1, 1, 0xE1, 0x0E, 0x11, 0x01};
    for (int seq = 21; seq <= 29; ++seq) {
        // The reads parked above take what comes first.
        if (seq == 23 || seq == 26)
            continue;
        const std::vector<uint8_t> filler = {1, 1, static_cast<uint8_t>(seq), 0x0F, 0x11, 0x01};
        inkora_simulated_queue_input_report(inkora_lookup_open_device(pad1), filler.data(),
                                            static_cast<uint32_t>(filler.size()));
        ASSERT_TRUE(wait_until([&] { return sent_index_of(filler) >= 0; })) << "seq " << seq;
    }
    queue_report(pad1, waiting);
    ASSERT_TRUE(at_rest_soon());
    const std::vector<uint8_t> renewed = wire(INKORA_MESSAGE_READ_BULK_REQUEST, pad1, 30);
    ASSERT_EQ(inkora_remote_route_reads(get_dispatch(), renewed.data(), static_cast<uint32_t>(renewed.size())),
              renewed.size());
    const int at = sent_index_of(waiting);
    ASSERT_GE(at, 0) << "answered before the call returned";
    const std::lock_guard lock(gate_mutex);
    EXPECT_TRUE(pthread_equal(sent[static_cast<size_t>(at)].thread, pthread_self()));
}

TEST_F(TwoSimulatedPads, InputLoopLeavesEverythingToTheDispatchWhenItIsNotAtRestOrCannotWriteWithoutWaiting) {
    const char* pad1 = "/dev/inkora-sim/pad1";
    send_path_request(INKORA_MESSAGE_OPEN_REQUEST, pad1, 0, 1);
    ASSERT_NE(inkora_lookup_open_device(pad1), nullptr);
    const std::vector<uint8_t> read = wire(INKORA_MESSAGE_READ_BULK_REQUEST, pad1, 40);
    // A message half fed: the decoding thread is inside it.
    const std::vector<uint8_t> ping = wire(INKORA_MESSAGE_PING, "", 41);
    ASSERT_TRUE(at_rest_soon());
    ASSERT_EQ(inkora_message_write_to_dispatch(get_dispatch(), ping.data(), 3), INKORA_CODE_SUCCESS);
    EXPECT_EQ(inkora_remote_route_reads(get_dispatch(), read.data(), static_cast<uint32_t>(read.size())), 0u);
    ASSERT_EQ(inkora_message_write_to_dispatch(get_dispatch(), ping.data() + 3, 2), INKORA_CODE_SUCCESS);
    // Without a writer that never waits.
    ASSERT_TRUE(at_rest_soon());
    inkora_remote_set_try_write(nullptr);
    EXPECT_EQ(inkora_remote_route_reads(get_dispatch(), read.data(), static_cast<uint32_t>(read.size())), 0u);
    inkora_remote_set_try_write(refusing_try_write);
    EXPECT_EQ(inkora_remote_route_reads(get_dispatch(), read.data(), static_cast<uint32_t>(read.size())),
              read.size());
    EXPECT_EQ(inkora_remote_route_reads(nullptr, read.data(), static_cast<uint32_t>(read.size())), 0u);
}

// --- the reading threads' priority

// The nice value asked for under each RLIMIT_NICE: -10 at most, never below
// what the limit allows an unprivileged thread (20 - limit).
TEST(ReadPriority, NiceTargetFollowsTheLimit) {
    struct Case {
        rlim_t limit;
        int target;
    };
    for (const Case c : {Case{0, 20}, Case{1, 19}, Case{20, 0}, Case{25, -5}, Case{29, -9}, Case{30, -10},
                         Case{40, -10}, Case{1000, -10}, Case{RLIM_INFINITY, -10}})
        EXPECT_EQ(inkora::remote::read_nice_target(c.limit), c.target) << "RLIMIT_NICE " << c.limit;
}

// A thread without the privilege and without limits that allow anything
// stays as it was, and says so; with the privilege it gets the lowest
// real-time priority when that is allowed, else nice -10. Each in a child:
// the change is the thread's for good.
TEST(ReadPriority, RealTimeOnlyWhenAllowedAndAskedForElseNiceElseUnchanged) {
    struct Case {
        const char* name;
        bool drop_privilege;
        int allow_realtime;
        int result;
        int policy;
        int nice; // afterwards, for SCHED_OTHER; 99: as before
    };
    for (const Case c : {Case{"privileged, real-time asked for", false, 1, 2, SCHED_FIFO, 99},
                         Case{"privileged", false, 0, 1, SCHED_OTHER, -10},
                         Case{"unprivileged, real-time asked for", true, 1, 0, SCHED_OTHER, 99},
                         Case{"unprivileged", true, 0, 0, SCHED_OTHER, 99}}) {
        if (geteuid() != 0 && !c.drop_privilege)
            continue; // not privileged here
        const inkora::test::child_result child = inkora::test::run_in_child({}, [&c]() -> int {
            if (c.drop_privilege) {
                // Limits that allow nothing (only lowering them needs no
                // privilege), then an ordinary user: no CAP_SYS_NICE.
                const rlimit none{0, 0};
                if (setrlimit(RLIMIT_RTPRIO, &none) != 0 || setrlimit(RLIMIT_NICE, &none) != 0)
                    return 77;
                if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                                       setresuid(65534, 65534, 65534) != 0))
                    return 77;
            }
            errno = 0;
            const int nice_before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
            const int result = inkora_remote_raise_read_priority(c.allow_realtime);
            int policy = -1;
            sched_param param{};
            if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
                return 10;
            const int nice_after = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
            if (result != c.result)
                return 20 + result;
            if (policy != c.policy)
                return 30;
            if (policy == SCHED_FIFO && param.sched_priority != sched_get_priority_min(SCHED_FIFO))
                return 31;
            if (policy == SCHED_OTHER && nice_after != (c.nice == 99 ? nice_before : c.nice))
                return 40;
            return 0;
        });
        if (child.exit_code == 77)
            continue; // the case cannot be set up here
        EXPECT_EQ(child.exit_code, 0) << c.name << " (20+n: answered n; 30: wrong policy; 31: not the lowest "
                                                   "real-time priority; 40: wrong nice value)";
    }
}

// --- the operation policy

namespace policy = inkora::remote::policy;
using policy::OperationClass;

struct GoodFile {
    const char* label;
    const char* text;
    std::array<bool, policy::configurable_classes> allowed; // firmware identity chip configuration display pen
    bool products_limited;
    std::vector<uint16_t> products;
};

class PolicyGoodFiles : public ::testing::TestWithParam<GoodFile> {};

TEST_P(PolicyGoodFiles, ParseIntoTheirRules) {
    const GoodFile& c = GetParam();
    const policy::ParseResult parsed = policy::parse(c.text);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.rules.allowed, c.allowed);
    EXPECT_EQ(parsed.rules.products_limited, c.products_limited);
    EXPECT_EQ(parsed.rules.products, c.products);
}

constexpr std::array<bool, 6> all_allowed{true, true, true, true, true, true};

INSTANTIATE_TEST_SUITE_P(
    Files, PolicyGoodFiles,
    ::testing::Values(
        GoodFile{"Empty", "", all_allowed, false, {}},
        GoodFile{"OnlyComments", "# nothing here\n   # indented\n\n\t\n", all_allowed, false, {}},
        GoodFile{"Locked",
                 "firmware = deny\nidentity = deny\nchip = deny\npen-simulation = deny\n",
                 {false, false, false, true, true, false}, false, {}},
        GoodFile{"EveryKeyNoSpacesCrlfTrailingComment",
                 "firmware=allow\r\nidentity=deny # the serial number is evidence\r\nchip = allow\r\n"
                 "configuration\t=\tdeny\ndisplay = deny\npen-simulation = allow",
                 {true, false, true, false, false, true}, false, {}},
        GoodFile{"ProductsHexDecimalMixedSeparators", "products = 0x0100, 258 0X1a\t0xffff", all_allowed, true,
                 {0x0100, 258, 0x1A, 0xFFFF}},
        GoodFile{"ProductsAny", "products = any", all_allowed, false, {}}),
    [](const auto& info) { return std::string(info.param.label); });

struct BadFile {
    const char* label;
    std::string text;
    unsigned line;
    const char* error;
};

class PolicyBadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(PolicyBadFiles, AreRefusedWithTheLineAndTheCause) {
    const BadFile& c = GetParam();
    const policy::ParseResult parsed = policy::parse(c.text);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.line, c.line);
    EXPECT_EQ(parsed.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PolicyBadFiles,
    ::testing::Values(
        BadFile{"UnknownKey", "# a\nfirmware = deny\nfirmwares = deny\n", 3,
                "3: unknown key 'firmwares' (the keys are firmware, identity, chip, configuration, display, "
                "pen-simulation, products)"},
        BadFile{"UnknownValue", "identity = no\n", 1, "1: unknown value 'no' for identity (allow or deny)"},
        BadFile{"ValueCaseMatters", "chip = Deny\n", 1, "1: unknown value 'Deny' for chip (allow or deny)"},
        BadFile{"NoEquals", "\n\nfirmware deny\n", 3, "3: expected KEY = VALUE, found 'firmware deny'"},
        BadFile{"NoValue", "display =   # later\n", 1, "1: no value for display"},
        BadFile{"NoKey", " = deny\n", 1, "1: no key before '='"},
        BadFile{"Twice", "chip = deny\nchip = allow\n", 2, "2: chip is set twice"},
        BadFile{"ProductsTwice", "products = 1\nproducts = 2\n", 2, "2: products is set twice"},
        BadFile{"ProductTooLarge", "products = 0x10000\n", 1,
                "1: products: '0x10000' is no product id (0x0000 to 0xffff, or 'any' alone)"},
        BadFile{"ProductDecimalTooLarge", "products = 65536\n", 1,
                "1: products: '65536' is no product id (0x0000 to 0xffff, or 'any' alone)"},
        BadFile{"ProductAnyInAList", "products = 0x0100, any\n", 1,
                "1: products: 'any' is no product id (0x0000 to 0xffff, or 'any' alone)"},
        BadFile{"ProductsOnlySeparators", "products = , ,\n", 1, "1: products lists no product id"},
        BadFile{"ControlCharactersAreShownAsQuestionMarks", "fi\x1b[2Jrm = deny\n", 1,
                "1: unknown key 'fi?[2Jrm' (the keys are firmware, identity, chip, configuration, display, "
                "pen-simulation, products)"},
        BadFile{"ZeroByte", std::string("firmware = deny\n\0\n", 18), 0, "0: the file holds a zero byte"},
        BadFile{"TooLarge", std::string(policy::max_file_size + 1, '#'), 0,
                "0: the file is larger than 65536 bytes"}),
    [](const auto& info) { return std::string(info.param.label); });

struct ClassCase {
    const char* label;
    std::vector<uint8_t> report;
    OperationClass expected;
};

class PolicyClasses : public ::testing::TestWithParam<ClassCase> {};

TEST_P(PolicyClasses, OfReportWrites) {
    EXPECT_EQ(policy::class_name(policy::classify(GetParam().report)), policy::class_name(GetParam().expected));
}

std::vector<uint8_t> extended(std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> report(69, 0);
    report[0] = 230;
    size_t i = 1;
    for (uint8_t b : bytes)
        report[i++] = b;
    return report;
}

INSTANTIATE_TEST_SUITE_P(
    Reports, PolicyClasses,
    ::testing::Values(ClassCase{"FirmwareDownload", {25, 1, 2}, OperationClass::firmware},
                      ClassCase{"DownloadStatus", {29, 1, 0}, OperationClass::firmware},
                      ClassCase{"SerialNumber", {27, 'A'}, OperationClass::identity},
                      ClassCase{"ErrorCorrectionTableMakesTheUniqueId", {26, 0}, OperationClass::identity},
                      ClassCase{"SetProductId", extended({0xCD, 0, 0, 0, 0x00, 0x02}), OperationClass::identity},
                      ClassCase{"ProductIdZeroLooksLikeTheQuery", extended({0xCD}), OperationClass::identity},
                      ClassCase{"SetHardwareGuid", extended({0x75, 0x47, 0xB8, 1, 2, 3}), OperationClass::identity},
                      ClassCase{"GuidWithAnyByteBeyondTheCommand", extended({0x75, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                                OperationClass::identity},
                      ClassCase{"GetHardwareGuidIsAQuery", extended({0x75}), OperationClass::query},
                      ClassCase{"TuningStatusIsAQuery", extended({0x54, 0x54, 0x35}), OperationClass::query},
                      ClassCase{"Tune", extended({0x54, 0x54, 0x2B}), OperationClass::chip},
                      ClassCase{"UnknownExtendedCommand", extended({0x99}), OperationClass::chip},
                      ClassCase{"ExtendedWithoutCommand", {230}, OperationClass::chip},
                      ClassCase{"AsicReset", {42, 1}, OperationClass::chip},
                      ClassCase{"AsicRegisterWrite", {44, 3, 4}, OperationClass::chip},
                      ClassCase{"StartupMode", {28, 3}, OperationClass::chip},
                      ClassCase{"RunMode", {10, 0}, OperationClass::configuration},
                      ClassCase{"PenParameters", {50, 0}, OperationClass::configuration},
                      ClassCase{"PowerState", {2, 1}, OperationClass::configuration},
                      ClassCase{"UnknownId", {7, 0}, OperationClass::configuration},
                      ClassCase{"Empty", {}, OperationClass::configuration},
                      ClassCase{"DisplayChunk", {103, 0}, OperationClass::display},
                      ClassCase{"RegionWrite", {112, 1}, OperationClass::display},
                      ClassCase{"Resource", {142, 1}, OperationClass::display},
                      ClassCase{"ScreenCommit", {172, 90}, OperationClass::display},
                      ClassCase{"PenSimulation", {253, 100, 1}, OperationClass::pen_simulation}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PolicyAudit, RateLimiterLetsTheFirstThroughThenOnePerWindowWithTheCount) {
    policy::RateLimiter limiter;
    uint32_t left_out = 99;
    const uint64_t t0 = 5'000'000;
    EXPECT_TRUE(limiter.admit(0, t0, left_out));
    EXPECT_EQ(left_out, 0u);
    EXPECT_FALSE(limiter.admit(0, t0 + 1, left_out));
    EXPECT_FALSE(limiter.admit(0, t0 + policy::RateLimiter::window_ms - 1, left_out));
    // Another slot (class and outcome) has its own window.
    EXPECT_TRUE(limiter.admit(1, t0 + 2, left_out));
    EXPECT_EQ(left_out, 0u);
    EXPECT_TRUE(limiter.admit(0, t0 + policy::RateLimiter::window_ms, left_out));
    EXPECT_EQ(left_out, 2u);
    EXPECT_FALSE(limiter.admit(0, t0 + policy::RateLimiter::window_ms + 10, left_out));
    EXPECT_TRUE(limiter.admit(0, t0 + 3 * policy::RateLimiter::window_ms, left_out));
    EXPECT_EQ(left_out, 1u);
}

class PolicyLoad : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        const auto path = scratch / name;
        inkora::test::write_file(path, text);
        chmod(path.c_str(), mode);
        return path.string();
    }
    inkora::test::scratch_dir scratch;
};

TEST_F(PolicyLoad, MissingFileIsTheDefaultAndAFileAppliesItsRules) {
    const policy::Policy missing = policy::load((scratch / "none.conf").string(), getuid());
    EXPECT_EQ(missing.state, policy::State::no_file);
    EXPECT_TRUE(policy::pad_allowed(missing, 0x1234));

    const std::string path = write("policy.conf", "identity = deny\nproducts = 0x0100\n");
    const policy::Policy active = policy::load(path, getuid());
    ASSERT_EQ(active.state, policy::State::active) << active.reason;
    EXPECT_FALSE(active.rules.allowed[static_cast<size_t>(OperationClass::identity)]);
    EXPECT_TRUE(policy::pad_allowed(active, 0x0100));
    EXPECT_FALSE(policy::pad_allowed(active, 0x0200));
    EXPECT_EQ(policy::describe(active), "policy " + path + ": active\npolicy " + path +
                                            ": firmware = allow\npolicy " + path + ": identity = deny\npolicy " +
                                            path + ": chip = allow\npolicy " + path +
                                            ": configuration = allow\npolicy " + path + ": display = allow\npolicy " +
                                            path + ": pen-simulation = allow\npolicy " + path +
                                            ": products = 0x0100\n");
}

TEST_F(PolicyLoad, UnsafeOrBrokenFilesAreUnusableWithTheReason) {
    const std::string good = "firmware = deny\n";
    struct Case {
        std::string path;
        std::string reason;
    };
    std::vector<Case> cases;
    const std::string writable = write("writable.conf", good, 0646);
    cases.push_back({writable, writable + ": is writable by other users (group or others)"});
    const std::string group = write("group.conf", good, 0664);
    cases.push_back({group, group + ": is writable by other users (group or others)"});
    const std::string bad = write("bad.conf", "firmware = deny\nfoo = bar\n");
    cases.push_back({bad, bad + ":2: unknown key 'foo' (the keys are firmware, identity, chip, configuration, "
                                "display, pen-simulation, products)"});
    const std::string dangling = (scratch / "dangling.conf").string();
    ASSERT_EQ(symlink((scratch / "gone.conf").c_str(), dangling.c_str()), 0);
    cases.push_back({dangling, dangling + ": cannot be resolved: No such file or directory"});
    const std::string directory = (scratch / "dir.conf").string();
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    cases.push_back({directory, directory + ": not a regular file"});
    // A file in a directory that other users may write to could be replaced
    // by them.
    const auto open_dir = scratch / "open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    chmod(open_dir.c_str(), 0777);
    const std::string in_open = write("open/policy.conf", good);
    cases.push_back({in_open, in_open + ": the directory " + open_dir.string() + " is writable by other users"});
    for (const Case& c : cases) {
        const policy::Policy loaded = policy::load(c.path, getuid());
        EXPECT_EQ(loaded.state, policy::State::unusable) << c.path;
        EXPECT_EQ(loaded.reason, c.reason);
        // Products are not limited by an unusable file: only writes stop.
        EXPECT_TRUE(policy::pad_allowed(loaded, 0x4321));
    }
    // A sticky directory (like /tmp) is fine: others cannot replace the file.
    chmod(open_dir.c_str(), 01777);
    EXPECT_EQ(policy::load(in_open, getuid()).state, policy::State::active);
}

TEST_F(PolicyLoad, AFileOfAnotherUserIsUnusable) {
    const std::string path = write("foreign.conf", "firmware = deny\n");
    if (getuid() == 0) {
        // As root: the file is given to another user.
        ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
    }
    // The trusted user is someone else; the file belongs to root (or to
    // this non-root user, who is then not the trusted one).
    const uid_t trusted = getuid() == 0 ? 4343 : getuid() + 1;
    const uid_t owner = getuid() == 0 ? 4242 : getuid();
    const policy::Policy loaded = policy::load(path, trusted);
    EXPECT_EQ(loaded.state, policy::State::unusable);
    if (getuid() == 0) {
        EXPECT_EQ(loaded.reason, path + ": belongs to user 4242, neither root nor this user");
    }
    EXPECT_EQ(policy::load(path, owner).state, policy::State::active);
}

} // namespace
