// The agent child process and the relay, with a small real peer program
// (tests/support/ica-pipe-test-agent.cpp) or /bin/sh as the child.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "inkora-byte-ring.hpp"
#include "inkora-process.h"

namespace {

using namespace std::chrono_literals;

const std::string kAgent = INKORA_TEST_AGENT;
#ifdef INKORA_PROCESS_NO_PIDFD
// Without process descriptors only a wait or the tear-down collects the child.
constexpr bool kCollectsEndedChild = false;
// The suites get names of their own in this build.
#define RELAY RelayWithoutPidfd
#define RELAY_FAILED_START RelayWithoutPidfdFailedStart
#else
// The reading thread collects a child that ended by itself.
constexpr bool kCollectsEndedChild = true;
#define RELAY Relay
#define RELAY_FAILED_START RelayFailedStart
#endif

int count_open_descriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// What the reading thread delivered.
struct Collector {
    std::mutex mutex;
    std::condition_variable changed;
    std::string bytes;
    std::size_t chunks = 0;
    std::size_t largestChunk = 0;
};

Collector* collector = nullptr;

int collect(inkora_process* /*process*/, const uint8_t* bytes, int32_t length) {
    std::lock_guard lock(collector->mutex);
    collector->bytes.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    ++collector->chunks;
    collector->largestChunk = std::max(collector->largestChunk, static_cast<std::size_t>(length));
    collector->changed.notify_all();
    return 1;
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class RELAY : public ::testing::Test {
protected:
    void SetUp() override {
        // The host's default: a stray broken-pipe signal would end the test.
        std::signal(SIGPIPE, SIG_DFL);
        collector = &collected_;
    }

    void TearDown() override {
        inkora_destroy_process(&process_);
        unsetenv("INKORA_TEST_AGENT_MODE");
        collector = nullptr;
    }

    // Starts the test agent in the given mode; with a queue of queueLimit
    // bytes towards it when that is not 0.
    void start(const char* mode, const char* startPath = nullptr, const std::string& path = kAgent,
               uint32_t queueLimit = 0) {
        setenv("INKORA_TEST_AGENT_MODE", mode, 1);
        path_ = path;
        process_.path = path_.c_str();
        process_.startPath = startPath;
        process_.read_incoming = collect;
        process_.outgoing_limit = queueLimit;
        ASSERT_EQ(inkora_create_process(&process_), INKORA_CODE_SUCCESS);
        ASSERT_EQ(process_.write_outgoing,
                  queueLimit == 0 ? &inkora_default_write_outgoing : &inkora_queued_write_outgoing);
    }

    int send(const std::string& text) {
        return process_.write_outgoing(&process_, reinterpret_cast<const uint8_t*>(text.data()),
                                       static_cast<int32_t>(text.size()));
    }

    bool waitForBytes(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(collected_.mutex);
        return collected_.changed.wait_for(lock, timeout, [&] { return collected_.bytes.size() >= count; });
    }

    std::string bytes() {
        std::lock_guard lock(collected_.mutex);
        return collected_.bytes;
    }

    bool waitStopped() {
        return eventually([&] { return __atomic_load_n(&process_.running, __ATOMIC_ACQUIRE) == 0; });
    }

    bool waitReaped() {
        return eventually([&] { return __atomic_load_n(&process_.priv.reaped, __ATOMIC_ACQUIRE) == 1; });
    }

    // The child has been collected: no zombie of it is left. WNOWAIT: the
    // check itself must not collect it.
    static bool collected(pid_t pid) {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    }

    inkora_process process_{};
    Collector collected_;
    std::string path_;
};

TEST_F(RELAY, EchoesBytesBackInOrderInChunksOfAtMost10240) {
    start("echo");
    std::string payload;
    for (int i = 0; payload.size() < 100000; ++i) {
        payload += "message " + std::to_string(i) + ";";
    }
    // One write larger than the pipe: the relay reads while we write.
    EXPECT_EQ(send(payload), static_cast<int>(payload.size()));
    ASSERT_TRUE(waitForBytes(payload.size()));
    EXPECT_EQ(bytes(), payload);
    std::lock_guard lock(collected_.mutex);
    EXPECT_LE(collected_.largestChunk, 10240u);
    EXPECT_GT(collected_.chunks, 1u);
}

TEST_F(RELAY, StandardErrorReachesTheReaderLikeStandardOutput) {
    start("stderr");
    EXPECT_EQ(send("out\n"), 4);
    ASSERT_TRUE(waitForBytes(14));
    EXPECT_EQ(bytes(), "to-stderr\nout\n");
}

TEST_F(RELAY, ChildGetsItsPathAsOnlyArgumentTheStartPathNoBlockedSignalsAndOnlyItsStandardDescriptors) {
    // The host's thread may block signals; the child must not inherit that.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &usr1, &previous);
    // The host holds a file and a socket pair without close-on-exec, as a
    // remote-desktop client may; none of them reaches the child.
    const int file = open("/dev/null", O_RDONLY);
    std::array<int, 2> sockets{-1, -1};
    ASSERT_GE(file, 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets.data()), 0);
    start("info", "/");
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(file);
    close(sockets[0]);
    close(sockets[1]);
    ASSERT_TRUE(waitForBytes(1));
    ASSERT_TRUE(eventually([&] { return bytes().find('\n') != std::string::npos; }));
    const std::string line = bytes();
    EXPECT_NE(line.find(" argc=1 argv0=" + kAgent + " cwd=/ sigblk=0000000000000000 fds=0,1,2\n"), std::string::npos)
        << line;
}

struct FailedStart {
    const char* name;
    const char* path;      // nullptr: the test agent
    const char* startPath; // nullptr: ours
};

void PrintTo(const FailedStart& c, std::ostream* os) {
    *os << c.name;
}

class RELAY_FAILED_START : public RELAY, public ::testing::WithParamInterface<FailedStart> {};

// The forked child must end at once with 127: carrying on, it would be a
// second copy of this test program writing its output into the relay.
TEST_P(RELAY_FAILED_START, ChildEndsWith127AndTheRelayStops) {
    const FailedStart& c = GetParam();
    start("echo", c.startPath, c.path != nullptr ? c.path : kAgent);
    const pid_t pid = process_.priv.pid;
    ASSERT_TRUE(waitStopped());
    EXPECT_EQ(inkora_wait_for_process(&process_), 1);
    ASSERT_TRUE(waitReaped());
    EXPECT_TRUE(WIFEXITED(process_.priv.status));
    EXPECT_EQ(WEXITSTATUS(process_.priv.status), 127);
    EXPECT_EQ(bytes(), "");
    EXPECT_TRUE(collected(pid));
    EXPECT_EQ(inkora_destroy_process(&process_), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, RELAY_FAILED_START,
                         ::testing::Values(FailedStart{"MissingProgram", "/nonexistent/agent", nullptr},
                                           FailedStart{"ProgramIsADirectory", "/", nullptr},
                                           FailedStart{"MissingStartPath", nullptr, "/nonexistent/dir"}),
                         [](const ::testing::TestParamInfo<FailedStart>& info) { return std::string(info.param.name); });

TEST_F(RELAY, AgentThatEndedIsCollectedAndWritesFailWithoutSigpipe) {
    start("exit");
    const pid_t pid = process_.priv.pid;
    ASSERT_TRUE(waitForBytes(4));
    EXPECT_EQ(bytes(), "bye\n");
    ASSERT_TRUE(waitStopped());
    if (kCollectsEndedChild) {
        EXPECT_TRUE(eventually([&] { return collected(pid); })) << "no zombie while the record lives on";
    } else {
        EXPECT_EQ(inkora_process_running(&process_), 1) << "an ended child not yet collected still exists";
    }
    EXPECT_EQ(inkora_wait_for_process(&process_), 1);
    ASSERT_TRUE(waitReaped());
    EXPECT_TRUE(WIFEXITED(process_.priv.status));
    EXPECT_EQ(WEXITSTATUS(process_.priv.status), 0);
    EXPECT_TRUE(collected(pid));
    EXPECT_EQ(inkora_process_running(&process_), 0);

    // SIGPIPE is at its default: a raised one would end this process here.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(send("late data"), -1);
    }
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no broken-pipe signal left pending";
    EXPECT_EQ(inkora_destroy_process(&process_), 1);
}

// Our ends of the pipes are not inherited: once we close the write end of its
// input, the child sees end of input and ends by itself.
TEST_F(RELAY, ChildSeesEndOfInputWhenWeCloseOurEnd) {
    start("echo");
    close(process_.priv.stdinPipe[1]);
    process_.priv.stdinPipe[1] = -1;
    EXPECT_EQ(inkora_wait_for_process(&process_), 1);
    ASSERT_TRUE(waitReaped());
    EXPECT_TRUE(WIFEXITED(process_.priv.status));
    EXPECT_EQ(WEXITSTATUS(process_.priv.status), 0);
    EXPECT_TRUE(waitStopped());
}

TEST_F(RELAY, DestroyKillsJoinsCollectsAndClosesEverything) {
    const int before = count_open_descriptors();
    start("info");
    ASSERT_TRUE(waitForBytes(1));
    const pid_t pid = process_.priv.pid;
    EXPECT_EQ(inkora_process_running(&process_), 1);
    EXPECT_EQ(send("x"), 1);

    EXPECT_EQ(inkora_destroy_process(&process_), 1);
    EXPECT_EQ(process_.running, 0);
    EXPECT_EQ(inkora_process_running(&process_), 0);
    EXPECT_TRUE(collected(pid));
    EXPECT_TRUE(WIFSIGNALED(process_.priv.status));
    EXPECT_EQ(WTERMSIG(process_.priv.status), SIGKILL);
    for (int fd : {process_.priv.stdoutPipe[0], process_.priv.stdoutPipe[1], process_.priv.stdinPipe[0],
                   process_.priv.stdinPipe[1]}) {
        EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(count_open_descriptors(), before);
    // A late write after the tear-down fails instead of reaching any descriptor.
    EXPECT_EQ(send("late"), -1);
    EXPECT_EQ(inkora_destroy_process(&process_), 1) << "a second tear-down is harmless";
}

// A grandchild that keeps the output pipe open means no end of file ever
// comes; the tear-down must not depend on one.
TEST_F(RELAY, DestroyReturnsWhileAGrandchildHoldsTheOutputOpen) {
    std::array<char*, 4> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                              const_cast<char*>("sleep 2 & echo started; exec cat"), nullptr};
    process_.argv = argv.data();
    start("echo", nullptr, "/bin/sh");
    ASSERT_TRUE(waitForBytes(8));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(inkora_destroy_process(&process_), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
}

TEST_F(RELAY, UnstartedRecordIsLeftAlone) {
    const int stdinFlags = fcntl(STDIN_FILENO, F_GETFD);
    EXPECT_EQ(inkora_destroy_process(&process_), 1);
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), stdinFlags) << "descriptor 0 of a zero record is not ours";
    EXPECT_EQ(inkora_process_running(&process_), 0);
    EXPECT_EQ(inkora_wait_for_process(&process_), -1);
    EXPECT_EQ(inkora_default_write_outgoing(&process_, reinterpret_cast<const uint8_t*>("x"), 1), -1);
    EXPECT_EQ(inkora_create_process(&process_), INKORA_CODE_ERROR) << "no path";
    EXPECT_EQ(process_.write_outgoing, nullptr);
}

// ---- The queue towards the child -------------------------------------------

using inkora::process::ByteRing;

std::vector<uint8_t> sequence(std::size_t size, uint8_t first) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(ByteRing, TakesPiecesWholeUpToTheLimitAndNeverBeyond) {
    ByteRing ring(1000);
    EXPECT_TRUE(ring.push(sequence(600, 0)));
    EXPECT_FALSE(ring.push(sequence(401, 0))) << "one byte past the limit";
    EXPECT_EQ(ring.size(), 600u) << "a refused piece leaves nothing behind";
    EXPECT_TRUE(ring.push(sequence(400, 88)));
    EXPECT_EQ(ring.size(), 1000u);
    EXPECT_FALSE(ring.push(sequence(1, 0)));
    EXPECT_LE(ring.capacity(), ring.limit());
    std::vector<uint8_t> out(1000);
    EXPECT_EQ(ring.pop_into(out), 1000u);
    std::vector<uint8_t> expected = sequence(600, 0);
    const std::vector<uint8_t> second = sequence(400, 88);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(ring.empty());
}

struct RingCase {
    const char* name;
    std::size_t limit;
    std::size_t piece;   // bytes pushed per step
    std::size_t take;    // bytes popped per step
    std::size_t steps;
};

void PrintTo(const RingCase& c, std::ostream* os) {
    *os << c.name;
}

class ByteRingOrder : public ::testing::TestWithParam<RingCase> {};

// Bytes leave in the order they came, however the content wraps around the
// end of the storage and however the storage grows while wrapped.
TEST_P(ByteRingOrder, KeepsTheStreamByteExact) {
    const RingCase& c = GetParam();
    ByteRing ring(c.limit);
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    uint8_t next = 0;
    std::vector<uint8_t> buffer(c.take);
    for (std::size_t step = 0; step < c.steps; ++step) {
        const std::vector<uint8_t> piece = sequence(c.piece, next);
        if (ring.push(piece)) {
            in.insert(in.end(), piece.begin(), piece.end());
            next = static_cast<uint8_t>(next + c.piece * 7 + 1);
        }
        const std::size_t got = ring.pop_into(buffer);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        ASSERT_LE(ring.size(), c.limit);
    }
    for (std::size_t got = ring.pop_into(buffer); got > 0; got = ring.pop_into(buffer)) {
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    EXPECT_EQ(out.size(), in.size());
    EXPECT_EQ(out, in);
}

INSTANTIATE_TEST_SUITE_P(Cases, ByteRingOrder,
                         ::testing::Values(
                             // Fills faster than it drains: grows from 64 KiB while wrapped, then runs full.
                             RingCase{"GrowsWhileWrapped", 1u << 20, 5000, 3000, 2000},
                             // Drains as fast as it fills, pieces straddle the end of the storage.
                             RingCase{"WrapsAtTheEnd", 65536, 4999, 4999, 500},
                             // A limit that is not a power of two, reached by doubling.
                             RingCase{"OddLimit", 100000, 7001, 4000, 300}),
                         [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

TEST(ByteRing, GivesTheStorageOfABurstBackOnceDrained) {
    ByteRing ring(4u << 20);
    ASSERT_TRUE(ring.push(sequence(3u << 20, 1)));
    EXPECT_GE(ring.capacity(), 3u << 20);
    std::vector<uint8_t> out(1u << 20);
    while (ring.pop_into(out) > 0) {
    }
    EXPECT_LE(ring.capacity(), ByteRing::initial_capacity);
    ASSERT_TRUE(ring.push(sequence(100, 5)));
    out.resize(100);
    EXPECT_EQ(ring.pop_into(out), 100u);
    EXPECT_EQ(out, sequence(100, 5));
}

TEST(ByteRing, ClearGivesTheStorageBackAndStartsAfresh) {
    ByteRing ring(1u << 20);
    ASSERT_TRUE(ring.push(sequence(200000, 3)));
    EXPECT_GE(ring.capacity(), 200000u);
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.capacity(), 0u);
    ASSERT_TRUE(ring.push(sequence(10, 9)));
    std::vector<uint8_t> out(10);
    EXPECT_EQ(ring.pop_into(out), 10u);
    EXPECT_EQ(out, sequence(10, 9));
}

// Queued writes return at once even while the child does not read, up to
// the limit; a piece past it is refused whole; the tear-down still returns
// promptly and collects the child.
TEST_F(RELAY, QueuedWritesToAChildThatDoesNotReadReturnAtOnceUpToTheLimit) {
    constexpr uint32_t kLimit = 1u << 20;
    start("deaf", nullptr, kAgent, kLimit);
    const pid_t pid = process_.priv.pid;
    ASSERT_TRUE(waitForBytes(1));
    const std::string piece(65536, 'q');
    // The pipe takes its share before the child's silence shows.
    int refusedAt = -1;
    for (int i = 0; i < 64 && refusedAt < 0; ++i) {
        const int result = send(piece);
        if (result == INKORA_PROCESS_QUEUE_FULL) {
            refusedAt = i;
        } else {
            ASSERT_EQ(result, static_cast<int>(piece.size()));
        }
    }
    ASSERT_GE(refusedAt, static_cast<int>(kLimit / piece.size())) << "the queue takes its limit";
    // The writer thread may still be moving queued bytes into the pipe,
    // which makes room again; on a loaded machine it can lag behind the
    // sends. Once the queue has stopped shrinking the pipe is full and the
    // child reads nothing, so the queue topped up again stays full.
    uint32_t settled = inkora_process_outgoing_queued(&process_);
    for (auto quiet = std::chrono::steady_clock::now(), deadline = quiet + 20s;
         std::chrono::steady_clock::now() - quiet < 300ms && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        if (const uint32_t now = inkora_process_outgoing_queued(&process_); now != settled) {
            settled = now;
            quiet = std::chrono::steady_clock::now();
        }
    }
    for (int i = 0; i < 64 && send(piece) != INKORA_PROCESS_QUEUE_FULL; ++i) {
    }
    EXPECT_LE(inkora_process_outgoing_queued(&process_), kLimit);
    EXPECT_GT(inkora_process_outgoing_queued(&process_), kLimit - piece.size());
    EXPECT_EQ(send(piece), INKORA_PROCESS_QUEUE_FULL) << "still full: the child reads nothing";
    // Filled to the brim byte by byte, it refuses the byte past the limit.
    int result = 1;
    for (uint32_t i = 0; i <= kLimit && result == 1; ++i) {
        result = send(std::string(1, 'q'));
    }
    // (A one-byte piece is refused only while the queue holds the limit.)
    EXPECT_EQ(result, INKORA_PROCESS_QUEUE_FULL);
    EXPECT_LE(inkora_process_outgoing_queued(&process_), kLimit);

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(inkora_destroy_process(&process_), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_TRUE(collected(pid));
    EXPECT_EQ(send("late"), -1);
}

// Through the queue the child gets every byte, in order, however the pieces
// fall; more than the pipe holds is queued while the child reads.
TEST_F(RELAY, QueuedWritesReachTheChildByteExact) {
    start("echo", nullptr, kAgent, 4u << 20);
    std::string payload;
    for (int i = 0; payload.size() < (3u << 20); ++i) {
        payload += "piece " + std::to_string(i) + ";";
    }
    for (std::size_t offset = 0; offset < payload.size(); offset += 4996) {
        const std::string piece = payload.substr(offset, 4996);
        ASSERT_EQ(send(piece), static_cast<int>(piece.size()));
    }
    ASSERT_TRUE(waitForBytes(payload.size(), 15s)) << bytes().size();
    EXPECT_EQ(bytes(), payload);
}

// A child that has ended: the queued bytes fail in the writer thread without
// a broken-pipe signal reaching anyone, and later writes answer -1.
TEST_F(RELAY, QueuedWritesToAnEndedChildFailWithoutSigpipe) {
    start("exit", nullptr, kAgent, 1u << 20);
    ASSERT_TRUE(waitForBytes(4));
    ASSERT_TRUE(waitStopped());
    EXPECT_TRUE(eventually([&] { return send(std::string(70000, 'z')) == -1; }));
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no broken-pipe signal left pending";
    EXPECT_EQ(inkora_destroy_process(&process_), 1);
}

// A grandchild that keeps the child's input open means writes into it never
// fail; the tear-down must end the writer all the same.
TEST_F(RELAY, DestroyReturnsWhileTheWriterWaitsForRoomAGrandchildKeeps) {
    std::array<char*, 4> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                              const_cast<char*>("exec 3<&0; sleep 3 <&3 3<&- & echo started; exec sleep 3 3<&-"), nullptr};
    process_.argv = argv.data();
    start("echo", nullptr, "/bin/sh", 1u << 20);
    ASSERT_TRUE(waitForBytes(8));
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(send(std::string(65536, 'g')), 65536);
    }
    ASSERT_TRUE(eventually([&] { return inkora_process_outgoing_queued(&process_) > 0; }));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(inkora_destroy_process(&process_), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
}

} // namespace
