// RdpChannel against a stand-in of xrdp's channel library (loaded through
// INKORA_XRDPAPI_LIBRARY) that plays the library's edges from a script: opens
// that fail until the client has announced the channel, writes that take
// fewer bytes than offered or none, reads that time out or meet the end.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "rdp-channel.h"

namespace {

using namespace std::chrono_literals;
using inkora::rdp::RdpChannel;

const std::string kStandin = INKORA_XRDPAPI_STANDIN;

// The stand-in's script and record.
struct Standin {
    void* library = nullptr;
    void (*reset)() = nullptr;
    void (*fail_opens)(int) = nullptr;
    void (*script_writes)(const int*, int) = nullptr;
    void (*push_read)(int, const uint8_t*, unsigned int) = nullptr;
    int (*open_calls)() = nullptr;
    int (*close_calls)() = nullptr;
    int (*write_calls)() = nullptr;
    int (*calls_on_closed)() = nullptr;
    unsigned int (*last_read_timeout)() = nullptr;
    size_t (*written)(uint8_t*, size_t) = nullptr;

    template <typename F>
    void find(F& function, const char* name) {
        function = reinterpret_cast<F>(dlsym(library, name));
        ASSERT_NE(function, nullptr) << name;
    }

    void load() {
        library = dlopen(kStandin.c_str(), RTLD_NOW);
        ASSERT_NE(library, nullptr) << dlerror();
        find(reset, "standin_reset");
        find(fail_opens, "standin_fail_opens");
        find(script_writes, "standin_script_writes");
        find(push_read, "standin_push_read");
        find(open_calls, "standin_open_calls");
        find(close_calls, "standin_close_calls");
        find(write_calls, "standin_write_calls");
        find(calls_on_closed, "standin_calls_on_closed");
        find(last_read_timeout, "standin_last_read_timeout");
        find(written, "standin_written");
    }

    std::vector<uint8_t> all_written() const {
        std::vector<uint8_t> bytes(2 * 1024 * 1024);
        bytes.resize(written(bytes.data(), bytes.size()));
        return bytes;
    }
};

std::vector<uint8_t> pattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xff);
    return bytes;
}

class RdpChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("INKORA_XRDPAPI_LIBRARY", kStandin.c_str(), 1);
        setenv("DISPLAY", ":99", 1);
        ASSERT_NO_FATAL_FAILURE(standin_.load());
        standin_.reset();
    }
    void TearDown() override {
        unsetenv("INKORA_XRDPAPI_LIBRARY");
        if (standin_.library != nullptr)
            dlclose(standin_.library);
    }

    std::unique_ptr<RdpChannel> openChannel() {
        std::string error;
        auto channel = RdpChannel::open("INKR_VC", 10s, &error);
        EXPECT_NE(channel, nullptr) << error;
        return channel;
    }

    Standin standin_;
};

// The server refuses the open until the client has announced the channel:
// the open is tried again until it succeeds.
TEST_F(RdpChannelTest, OpenIsRetriedUntilTheServerAnswers) {
    for (const int refusals : {0, 1, 5}) {
        SCOPED_TRACE("refusals " + std::to_string(refusals));
        standin_.reset();
        standin_.fail_opens(refusals);
        std::string error;
        auto channel = RdpChannel::open("INKR_VC", 30s, &error);
        ASSERT_NE(channel, nullptr) << error;
        EXPECT_EQ(standin_.open_calls(), refusals + 1);
    }
}

TEST_F(RdpChannelTest, OpenGivesUpAtTheLimitNamingTheAddin) {
    standin_.fail_opens(-1);
    std::string error;
    auto channel = RdpChannel::open("INKR_VC", 300ms, &error);
    EXPECT_EQ(channel, nullptr);
    EXPECT_GE(standin_.open_calls(), 2) << "tried only once";
    EXPECT_NE(error.find("\"inkrpipe\""), std::string::npos) << error;
    EXPECT_NE(error.find("/vc:inkrpipe"), std::string::npos) << error;
    EXPECT_NE(error.find("INKR_VC allowed in the server's [Channels]"), std::string::npos) << error;
}

// xrdp's library prints its log module's complaint on standard output at
// every failed open (and on some writes), which would corrupt what the
// program prints there (--json): none of it may reach standard output, and
// nothing the program prints meanwhile, from any thread, may be lost.
TEST_F(RdpChannelTest, TheLibrarysLogLinesNeverReachStandardOutput) {
    testing::internal::CaptureStdout();
    std::printf("ours before\n");
    standin_.fail_opens(3);
    std::string error;
    auto channel = RdpChannel::open("INKR_VC", 30s, &error);
    ASSERT_NE(channel, nullptr) << error;
    EXPECT_EQ(standin_.open_calls(), 4);
    std::thread printer([] {
        for (int i = 0; i < 200; ++i)
            std::printf("ours %d\n", i);
    });
    const auto bytes = pattern(100);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(channel->write(bytes.data(), bytes.size()));
    printer.join();
    channel.reset();
    std::printf("ours after\n");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("log reference"), std::string::npos) << printed.substr(0, 400);
    std::string expected = "ours before\n";
    std::string threads;
    for (int i = 0; i < 200; ++i)
        threads += "ours " + std::to_string(i) + "\n";
    EXPECT_EQ(printed, expected + threads + "ours after\n");
    EXPECT_EQ(standin_.all_written().size(), 200u * bytes.size());
}

TEST_F(RdpChannelTest, RefusesNamesNoStaticChannelCanHave) {
    for (const std::string name : {"", "INKR_VC_LONG"}) {
        std::string error;
        EXPECT_EQ(RdpChannel::open(name, 1s, &error), nullptr) << name;
        EXPECT_NE(error.find("1 to 7 characters"), std::string::npos) << error;
    }
    EXPECT_EQ(standin_.open_calls(), 0);
}

TEST_F(RdpChannelTest, MissingLibraryIsNamed) {
    setenv("INKORA_XRDPAPI_LIBRARY", "/nonexistent/libxrdpapi.so.0", 1);
    std::string error;
    EXPECT_EQ(RdpChannel::open("INKR_VC", 1s, &error), nullptr);
    EXPECT_NE(error.find("libxrdpapi.so.0 (is xrdp installed?)"), std::string::npos) << error;
}

// The library may take fewer bytes than offered, or none when its socket is
// full (and still report success): every byte goes, in order, once.
TEST_F(RdpChannelTest, WriteHandsOverEveryByte) {
    struct Case {
        const char* name;
        size_t length;
        std::vector<int> script; // per call: most bytes taken, -1 failure
        bool succeeds;
    };
    const Case cases[] = {
        {"all at once", 5000, {}, true},
        {"nothing taken thrice", 5000, {0, 0, 0}, true},
        {"short writes", 5000, {100, 0, 7, 1, 1600, 0, 1}, true},
        {"longer than one piece", 3 * RdpChannel::kMaximumWritePiece + 11, {}, true},
        {"failure", 5000, {-1}, false},
        {"failure after a short write", 5000, {300, 0, -1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_.reset();
        auto channel = openChannel();
        ASSERT_NE(channel, nullptr);
        standin_.script_writes(c.script.data(), static_cast<int>(c.script.size()));
        const std::vector<uint8_t> bytes = pattern(c.length);
        EXPECT_EQ(channel->write(bytes.data(), bytes.size()), c.succeeds);
        const std::vector<uint8_t> written = standin_.all_written();
        if (c.succeeds) {
            EXPECT_EQ(written, bytes);
        } else {
            // What went is a prefix of the bytes, nothing repeated.
            ASSERT_LE(written.size(), bytes.size());
            EXPECT_TRUE(std::equal(written.begin(), written.end(), bytes.begin()));
        }
    }
}

// Writes from two threads (a request and a pong, say) each go whole, even
// when the library takes them in pieces.
TEST_F(RdpChannelTest, WritesFromTwoThreadsDoNotInterleave) {
    auto channel = openChannel();
    ASSERT_NE(channel, nullptr);
    std::vector<int> script;
    for (int i = 0; i < 32; ++i) {
        script.push_back(300);
        script.push_back(0);
    }
    standin_.script_writes(script.data(), static_cast<int>(script.size()));
    const std::vector<uint8_t> first(5000, 0xAA);
    const std::vector<uint8_t> second(5000, 0xBB);
    bool first_ok = false;
    bool second_ok = false;
    std::thread a([&] { first_ok = channel->write(first.data(), first.size()); });
    std::thread b([&] { second_ok = channel->write(second.data(), second.size()); });
    a.join();
    b.join();
    EXPECT_TRUE(first_ok);
    EXPECT_TRUE(second_ok);
    const std::vector<uint8_t> written = standin_.all_written();
    ASSERT_EQ(written.size(), 10000u);
    // One change of byte value in the whole stream: two runs.
    int changes = 0;
    for (size_t i = 1; i < written.size(); ++i)
        changes += written[i] != written[i - 1] ? 1 : 0;
    EXPECT_EQ(changes, 1);
}

// Success with no bytes is a time-out (0), failure the end of the channel (-1).
TEST_F(RdpChannelTest, ReadTellsDataTimeOutAndEnd) {
    auto channel = openChannel();
    ASSERT_NE(channel, nullptr);
    const std::vector<uint8_t> big = pattern(3000);
    standin_.push_read(0, reinterpret_cast<const uint8_t*>("hello"), 5);
    standin_.push_read(1, nullptr, 0);
    standin_.push_read(0, big.data(), static_cast<unsigned int>(big.size()));
    standin_.push_read(2, nullptr, 0);

    uint8_t buffer[2048];
    ASSERT_EQ(channel->read(buffer, sizeof buffer, 250ms), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
    EXPECT_EQ(standin_.last_read_timeout(), 250u);
    EXPECT_EQ(channel->read(buffer, sizeof buffer, 10ms), 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(channel->read(buffer, sizeof buffer, 10ms), 2048);
    got.assign(buffer, buffer + 2048);
    ASSERT_EQ(channel->read(buffer, sizeof buffer, 10ms), 3000 - 2048);
    got.insert(got.end(), buffer, buffer + (3000 - 2048));
    EXPECT_EQ(got, big);
    EXPECT_EQ(channel->read(buffer, sizeof buffer, 10ms), -1);
    EXPECT_EQ(channel->read(buffer, sizeof buffer, 10ms), -1);
}

TEST_F(RdpChannelTest, CloseIsIdempotentAndEndsUse) {
    {
        auto channel = openChannel();
        ASSERT_NE(channel, nullptr);
        channel->close();
        channel->close();
        uint8_t byte = 0;
        EXPECT_EQ(channel->read(&byte, 1, 10ms), -1);
        EXPECT_FALSE(channel->write(&byte, 1));
    }
    EXPECT_EQ(standin_.close_calls(), 1);
    EXPECT_EQ(standin_.calls_on_closed(), 0);
}

// A write that the library never takes (a client that stopped reading) ends
// when another thread closes the channel, and the handle is closed only
// after the write has let go of it.
TEST_F(RdpChannelTest, CloseEndsAWriteThatNeverGoes) {
    auto channel = openChannel();
    ASSERT_NE(channel, nullptr);
    const int stalled[] = {-2};
    standin_.script_writes(stalled, 1);
    bool result = true;
    std::thread writer([&] {
        const std::vector<uint8_t> bytes = pattern(100);
        result = channel->write(bytes.data(), bytes.size());
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (standin_.write_calls() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(standin_.write_calls(), 3);
    channel->close();
    writer.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(standin_.close_calls(), 1);
    EXPECT_EQ(standin_.calls_on_closed(), 0);
}

// The bounded write hands the library one piece of at most
// kBoundedWritePiece bytes, tries again while it takes none, and gives up at
// its time-out with 0 (nothing went) instead of waiting for the library.
TEST_F(RdpChannelTest, BoundedWriteTakesOnePieceAndGivesUpInTime) {
    struct Case {
        const char* name;
        size_t length;
        std::vector<int> script; // per call: most bytes taken, -1 failure, -2 none from now on
        ssize_t result;
        int least_calls;
    };
    const size_t piece = RdpChannel::kBoundedWritePiece;
    const Case cases[] = {
        {"all of a short message", 100, {}, 100, 1},
        {"one piece of a long message", 3 * piece + 5, {}, static_cast<ssize_t>(piece), 1},
        {"what the library took", 5000, {700}, 700, 1},
        {"after calls that took nothing", 5000, {0, 0, 0, 9}, 9, 4},
        {"nothing within the time-out", 5000, {-2}, 0, 2},
        {"failure", 5000, {-1}, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_.reset();
        auto channel = openChannel();
        ASSERT_NE(channel, nullptr);
        standin_.script_writes(c.script.data(), static_cast<int>(c.script.size()));
        const std::vector<uint8_t> bytes = pattern(c.length);
        EXPECT_EQ(channel->write_some(bytes.data(), bytes.size(), 50ms), c.result);
        EXPECT_GE(standin_.write_calls(), c.least_calls);
        const std::vector<uint8_t> written = standin_.all_written();
        ASSERT_EQ(written.size(), static_cast<size_t>(std::max<ssize_t>(c.result, 0)));
        EXPECT_TRUE(std::equal(written.begin(), written.end(), bytes.begin()));
    }
    standin_.reset();
    auto channel = openChannel();
    ASSERT_NE(channel, nullptr);
    channel->close();
    const uint8_t byte = 1;
    EXPECT_EQ(channel->write_some(&byte, 1, 50ms), -1) << "a closed channel";
}

// A blocking write that the library never takes holds the channel; a bounded
// write meanwhile gives up at its time-out instead of queueing behind it.
TEST_F(RdpChannelTest, BoundedWriteDoesNotWaitForAnotherWriter) {
    auto channel = openChannel();
    ASSERT_NE(channel, nullptr);
    const int stalled[] = {-2};
    standin_.script_writes(stalled, 1);
    std::thread writer([&] {
        const std::vector<uint8_t> bytes = pattern(100);
        EXPECT_FALSE(channel->write(bytes.data(), bytes.size()));
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (standin_.write_calls() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(standin_.write_calls(), 2);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    auto bounded = std::async(std::launch::async, [&] { return channel->write_some(bytes, sizeof bytes, 100ms); });
    // Were it to wait for the other writer, it would end only at close.
    const bool in_time = bounded.wait_for(10s) == std::future_status::ready;
    channel->close();
    writer.join();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(bounded.get(), in_time ? 0 : -1);
    EXPECT_EQ(standin_.all_written().size(), 0u);
}

// The library's write runs with stdout diverted and locked; another thread
// that holds stdio's stdout (a printf into a pipe nobody reads) must not hold
// up a bounded write past its time-out: it returns 0 having called nothing.
TEST_F(RdpChannelTest, BoundedWriteDoesNotWaitForAnotherThreadsStdout) {
    auto channel = openChannel();
    ASSERT_NE(channel, nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool written = false;
    std::thread holder([&] {
        flockfile(stdout);
        {
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            // Released once the write returned (or, were it to wait for the
            // lock, after ten seconds, so that the test fails instead of hanging).
            changed.wait_for(lock, 10s, [&] { return written; });
        }
        funlockfile(stdout);
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    const int calls_before = standin_.write_calls();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    const ssize_t result = channel->write_some(bytes, sizeof bytes, 100ms);
    {
        const std::lock_guard lock(mutex);
        written = true;
    }
    changed.notify_all();
    holder.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(standin_.write_calls(), calls_before);
    EXPECT_EQ(channel->write_some(bytes, sizeof bytes, 100ms), 4) << "once stdout is free again";
}

} // namespace
