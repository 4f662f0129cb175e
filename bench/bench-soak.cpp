// Soak run of the whole client side under a hostile remote application.
//
// The client stand-in (ica-harness) loads the ica-pipe plug-in, which starts
// the real agent; the agent runs the Linux driver against emulated hidraw
// pads (umockdev). Two pads stream 500 reports per second each for the whole
// run; every report carries its pad's number and a 32-bit sequence number,
// so what arrives at the remote side is checked exactly: lost, duplicated,
// out of order, or dropped and announced by the agent ("Input queue full:
// %u input reports dropped.").
//
// Threads of this program:
//  - the client thread (main): the only thread that calls into the plug-in
//    (open, deliver, poll, close), as the Citrix client has one thread; every
//    call is timed;
//  - the remote thread: the remote application. It decodes with the
//    project's dispatch, keeps two bulk reads outstanding per streaming pad,
//    answers pings, opens the hot-plugged pad, and sends the hostile traffic
//    on a schedule drawn from a seeded generator: read floods, pipelined
//    large feature requests, requests naming a 3000-byte pad, unknown
//    message types, and stalls in which the client stops taking the
//    plug-in's output while the remote still sends a pong every second;
//  - the producer: queues the pads' input reports on a fixed 2 ms clock;
//  - the hot-plug thread: plugs and unplugs a third pad every few seconds;
//  - the controller: ends the run, drains, samples the agent's figures;
//  - the watchdog: samples the agent from /proc, and ends a run that makes
//    no progress (or a plug-in call that never returns) with the figures so
//    far and a non-zero exit status.
//
// Run it under umockdev-wrapper (the program restarts itself under it when
// the wrapper is on the PATH):
//   umockdev-wrapper build/default/src/ica-pipe-client/bench-soak --seconds 600
// Options: --seconds N | --minutes N, --direct (direct send instead of
// queued writes), --seed N, --watchdog N (seconds without progress), --calm
// (no hostile traffic), --without KINDS (leave out some of floods, stalls,
// features, longnames, unknown, hotplug), --plugin PATH and --agent PATH
// (another build's).
#include <dirent.h>
#include <dlfcn.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ica-harness.h"
#include "inkora-nibline-serial.h"
#include "inkora-pad-model.hpp"
#include "remote-peer.h"
#include "support/umockdev-pad.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using inkora::peer::Message;

constexpr int kStreamingPads = 2;
constexpr auto kReportPeriod = 2ms;       // 500 reports per second per pad
constexpr uint32_t kBulkMaximum = 64;     // reports asked for by one bulk read
constexpr int kBulkOutstanding = 2;       // bulk reads kept waiting per streaming pad
constexpr size_t kLongName = 3000;
constexpr size_t kServerPiece = 4996;     // the most the server hands the hook at once

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void store_max(std::atomic<int64_t>& target, int64_t value) {
    int64_t seen = target.load();
    while (value > seen && !target.compare_exchange_weak(seen, value)) {
    }
}

// ---------------------------------------------------------------------------
// The agent from /proc

struct ProcFigures {
    long hwm_kb = -1;
    long rss_kb = -1;
    long threads = -1;
    long descriptors = -1;
    double cpu_s = -1; // user and system time of the whole process so far
};

// The process's user and system time in seconds (fields 14 and 15 of its
// stat, after the command name), or -1.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return -1;
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13, then utime and stime.
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    if (!(rest >> utime >> stime))
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ProcFigures proc_figures(pid_t pid) {
    ProcFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        if (!(fields >> key >> value))
            continue;
        if (key == "VmHWM:")
            figures.hwm_kb = value;
        else if (key == "VmRSS:")
            figures.rss_kb = value;
        else if (key == "Threads:")
            figures.threads = value;
    }
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        long count = 0;
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
        figures.descriptors = count;
    }
    figures.cpu_s = cpu_seconds(pid);
    return figures;
}

// The children of this process (the plug-in does not say which process it
// started; this program starts none of its own).
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    const pid_t self = getpid();
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return found;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long parent = 0;
        if (rest >> state >> parent && parent == self)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    closedir(dir);
    return found;
}

// ---------------------------------------------------------------------------
// Counters. Written by one thread each, read by anyone (the watchdog prints
// them while the run goes on).

struct PadStream {
    std::atomic<uint64_t> produced{0};
    std::atomic<uint64_t> delivered{0};      // distinct sequence numbers received
    std::atomic<uint64_t> duplicated{0};
    std::atomic<uint64_t> out_of_order{0};   // arrived after a later report
    std::atomic<uint64_t> announced{0};      // sum of the announced drop counts
    std::atomic<uint64_t> announcements{0};  // failure records announcing drops
    std::atomic<uint64_t> misrouted{0};      // arrived on another pad's name
    std::atomic<int64_t> last_arrival_ns{0};
    // Remote thread only.
    std::vector<uint8_t> seen;
    int64_t highest = -1;
};

enum CallKind { kNone = 0, kOpen, kDeliver, kPoll, kClose, kCallKinds };
const char* const kCallNames[kCallKinds] = {"none", "open", "deliver", "poll", "close"};

struct CallTimes {
    std::atomic<int64_t> longest_ns[kCallKinds]{};
    std::atomic<uint64_t> calls[kCallKinds]{};
    std::atomic<uint64_t> over_1ms{0};
    std::atomic<uint64_t> over_10ms{0};
    // The same without the calls that only lost the processor to other
    // processes (no wait of their own, little CPU time of their own).
    std::atomic<int64_t> longest_own_ns{0};
    std::atomic<uint64_t> preempted_over_1ms{0};
    std::atomic<int> current{kNone};
    std::atomic<int64_t> current_since_ns{0};
};

struct Hostile {
    std::atomic<uint64_t> floods{0}, flood_reads{0};
    std::atomic<uint64_t> stalls{0};
    std::atomic<int64_t> stall_ms_total{0}, stall_ms_longest{0};
    std::atomic<uint64_t> feature_bursts{0}, feature_requests{0}, feature_answers{0}, feature_failures{0};
    std::atomic<uint64_t> long_name_requests{0}, long_name_answers{0};
    std::atomic<uint64_t> unknown_types{0};
    std::atomic<uint64_t> plugs{0}, unplugs{0}, attach_notices{0}, detach_notices{0};
    std::atomic<uint64_t> third_pad_sessions{0}, uevents_given_up{0};
    std::atomic<uint64_t> pings{0}, pongs{0};
    std::atomic<uint64_t> reads_refused_too_many{0};
    std::atomic<uint64_t> streaming_pad_closed{0}, reopens{0};
    std::atomic<uint64_t> unexpected_reports{0};
    std::atomic<uint64_t> probes{0};
};

// ---------------------------------------------------------------------------
// The run

struct Options {
    double seconds = 600;
    bool direct = false;
    uint64_t seed = 1;
    int watchdog_seconds = 45;
    bool calm = false; // streaming and keep-alive only: no hostile traffic, no hot-plug
    std::string without; // hostile kinds left out: floods, stalls, features, longnames, unknown, hotplug
    bool with(const char* kind) const { return !calm && without.find(kind) == std::string::npos; }
    std::string plugin = INKORA_ICA_PIPE_PLUGIN;
    std::string agent = INKORA_AGENT_PATH;
};

struct Pending {
    enum Kind { kBulk, kFloodRead, kProbe, kFeature, kLongName, kOpen, kEnumerate, kOther } kind = kOther;
    std::string alias;
};

class Soak;
Soak* g_soak = nullptr; // the dispatch's functions carry no context

class Soak {
public:
    explicit Soak(Options options) : options_(options) {
        // One generator per kind of hostile traffic, so that leaving one kind
        // out does not move the others' schedule.
        for (int kind = 0; kind < kStreams; ++kind) {
            std::seed_seq seed{options.seed, static_cast<uint64_t>(kind)};
            rng_[kind].seed(seed);
        }
    }

    int run();

    // Dispatch callbacks.
    void encoded(const uint8_t* bytes, uint32_t length) {
        const std::lock_guard lock(outgoing_mutex_);
        outgoing_.insert(outgoing_.end(), bytes, bytes + length);
    }
    void decoded(inkora_messages* message) {
        {
            const std::lock_guard lock(inbox_mutex_);
            inbox_.emplace_back(message);
        }
        inbox_changed_.notify_one();
    }
    void uevent_given_up() { ++hostile_.uevents_given_up; }

private:
    // Client thread.
    template <typename Call>
    auto timed(CallKind kind, Call&& call) {
        calls_.current_since_ns = now_ns();
        calls_.current = kind;
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        const int64_t cpu_before = thread_cpu_ns();
        const auto start = Clock::now();
        auto result = call();
        const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        calls_.current = kNone;
        ++calls_.calls[kind];
        store_max(calls_.longest_ns[kind], took);
        if (took > 1'000'000)
            ++calls_.over_1ms;
        if (took > 10'000'000)
            ++calls_.over_10ms;
        bool preempted = false;
        if (took > 1'000'000) {
            // A call that waited (a voluntary switch) or ran long itself held
            // the thread; one that neither waited nor ran was only preempted.
            rusage after{};
            getrusage(RUSAGE_THREAD, &after);
            const bool waited = after.ru_nvcsw > before.ru_nvcsw;
            preempted = !waited && thread_cpu_ns() - cpu_before < took / 2;
            if (preempted)
                ++calls_.preempted_over_1ms;
        }
        if (!preempted)
            store_max(calls_.longest_own_ns, took);
        return result;
    }
    void client_loop();

    // Remote thread.
    void remote_loop();
    uint32_t send(inkora_messages& message, Pending pending);
    void send_raw(const std::vector<uint8_t>& bytes);
    void handle(const inkora_messages& message);
    void take_reports(const std::string& alias, const inkora_message_read_bulk_report* reports, uint32_t count);
    void take_report(const std::string& alias, const uint8_t* bytes, uint32_t length);
    void take_failure(const std::string& alias, const std::string& text, Pending::Kind kind);
    void post_bulk(const std::string& alias);
    void hostile_tick();
    void read_flood();
    void feature_burst();
    void long_names();
    void unknown_types();

    // Other threads.
    void produce();
    void hotplug();
    void watch();
    void control();

    std::string figures(const std::string& outcome);
    bool goals_met(std::string* report = nullptr);
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void finish_stalled(const std::string& reason);
    int streaming_index(const std::string& alias) const;

    enum Phase { kStarting, kRunning, kDraining, kClosing, kDone };

    Options options_;
    enum Stream { kFloodStream, kFeatureStream, kLongNameStream, kUnknownStream, kStallStream, kStreams };
    std::mt19937_64 rng_[kStreams]; // remote thread only, after the start
    Clock::time_point after(Stream stream, Clock::time_point now, int low_ms, int high_ms) {
        return now + std::chrono::milliseconds(std::uniform_int_distribution<int>(low_ms, high_ms)(rng_[stream]));
    }
    std::unique_ptr<inkora::test::HidrawTestbed> testbed_;
    std::array<std::string, 2> streaming_nodes_; // node paths of pads 1 and 2
    std::string testbed_dir_; // the testbed's directory (UMOCKDEV_DIR)
    std::vector<std::unique_ptr<inkora::sim::PadModel>> models_; // pads 1, 2 stream; 3 is hot-plugged
    std::unique_ptr<inkora::harness::IcaClient> client_;
    inkora_serial_dispatch* dispatch_ = nullptr;
    pid_t agent_ = -1;
    Clock::time_point start_;

    std::mutex outgoing_mutex_;
    std::vector<uint8_t> outgoing_; // encoded by the dispatch, not yet delivered

    std::mutex inbox_mutex_;
    std::condition_variable inbox_changed_;
    std::deque<Message> inbox_;

    // Remote thread only.
    std::unordered_map<uint32_t, Pending> pending_;
    std::vector<std::string> streaming_aliases_; // index = pad number - 1
    std::map<std::string, int> bulk_outstanding_;
    std::vector<std::string> known_aliases_;
    std::map<std::string, bool> third_open_; // alias of a hot-plugged pad -> session open
    std::map<std::string, uint64_t> failure_texts_;
    std::map<std::string, uint64_t> unanswered_; // filled after the remote thread ended
    std::map<std::string, Clock::time_point> reopen_at_;
    std::vector<std::pair<Clock::time_point, std::string>> repost_; // bulk reads to send again later
    uint32_t last_ping_seq_ = 0;
    int64_t last_probe_ns_[kStreamingPads]{};
    Clock::time_point last_stall_end_{};
    Clock::time_point next_flood_, next_features_, next_long_names_, next_unknown_, next_stall_, stall_end_,
        next_stall_pong_, next_enumerate_check_;

    PadStream pads_[kStreamingPads];
    CallTimes calls_;
    Hostile hostile_;
    std::atomic<int> phase_{kStarting};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stop_producer_{false}, stop_hotplug_{false}, stop_remote_{false}, stop_client_{false},
        stop_watchdog_{false};
    std::atomic<int64_t> progress_ns_{0};
    std::atomic<int> pads_open_{0}; // streaming pads opened at the start
    std::atomic<uint64_t> third_plugged_{0}; // plug generation of the third pad (odd = plugged)
    std::atomic<int64_t> last_plug_ns_{0};
    std::atomic<uint64_t> attach_generation_seen_{0};
    ProcFigures at_start_, at_end_, peak_;
    std::mutex figures_mutex_;
    std::atomic<bool> printed_{false};
    std::atomic<bool> drained_{false};
    std::atomic<bool> reaped_{false};
};

// One line of the run's log on standard error: what the schedule did when.
void Soak::note(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "[%7.1f s] %s\n", seconds_since(start_), text);
}

inkora_error_code write_to_channel(const uint8_t* buffer, uint32_t length) {
    g_soak->encoded(buffer, length);
    return INKORA_CODE_SUCCESS;
}

void take_message(inkora_messages* message) { g_soak->decoded(message); }

// ---------------------------------------------------------------------------
// Client thread

void Soak::client_loop() {
    std::vector<uint8_t> down;      // channel data for the plug-in
    size_t down_offset = 0;
    std::vector<uint8_t> up;        // the plug-in's output, not yet decoded
    bool stall_applied = false;
    while (!stop_client_.load()) {
        bool busy = false;
        const bool stall = stalled_.load();
        if (stall != stall_applied) {
            if (options_.direct)
                client_->setSendBusyCount(stall ? 1 << 30 : 0);
            else
                client_->setQueuedWritesAccepted(!stall);
            stall_applied = stall;
        }
        if (down_offset == down.size()) {
            down.clear();
            down_offset = 0;
            const std::lock_guard lock(outgoing_mutex_);
            down.swap(outgoing_);
        }
        // A few server packets per turn, so that polls keep coming.
        for (int piece = 0; piece < 16 && down_offset < down.size(); ++piece) {
            const size_t size = std::min(kServerPiece, down.size() - down_offset);
            timed(kDeliver, [&] { return client_->deliver(down.data() + down_offset, size); });
            down_offset += size;
            busy = true;
        }
        timed(kPoll, [&] { return client_->poll(); });
        std::vector<uint8_t> received = client_->takeReceived();
        if (!received.empty()) {
            up.insert(up.end(), received.begin(), received.end());
            busy = true;
        }
        size_t offset = 0;
        while (offset < up.size()) {
            const auto piece = static_cast<uint32_t>(std::min<size_t>(up.size() - offset, 4096));
            if (inkora_message_write_to_dispatch(dispatch_, up.data() + offset, piece) != INKORA_CODE_SUCCESS)
                break; // the ring is full: the rest waits for the decoder
            offset += piece;
        }
        up.erase(up.begin(), up.begin() + static_cast<std::ptrdiff_t>(offset));
        if (!busy)
            std::this_thread::sleep_for(500us);
    }
}

// ---------------------------------------------------------------------------
// Remote thread

uint32_t Soak::send(inkora_messages& message, Pending pending) {
    message.common.seq_num = inkora_serial_get_seq_num(dispatch_);
    pending_[message.common.seq_num] = std::move(pending);
    inkora_serial_send_message(dispatch_, &message);
    return message.common.seq_num;
}

// Whole messages only: the dispatch writes each message with one call, and
// only this thread sends.
void Soak::send_raw(const std::vector<uint8_t>& bytes) { encoded(bytes.data(), static_cast<uint32_t>(bytes.size())); }

int Soak::streaming_index(const std::string& alias) const {
    for (size_t i = 0; i < streaming_aliases_.size(); ++i)
        if (streaming_aliases_[i] == alias)
            return static_cast<int>(i);
    return -1;
}

void Soak::post_bulk(const std::string& alias) {
    Message bulk = inkora::peer::make_read_bulk(alias, kBulkMaximum);
    send(*bulk, {Pending::kBulk, alias});
    ++bulk_outstanding_[alias];
}

bool announces_drops(const inkora_message_read_bulk_response& body) {
    unsigned dropped = 0;
    const std::string text = inkora::peer::text_of(body.error_msg, body.error_len);
    return std::sscanf(text.c_str(), "Input queue full: %u input reports dropped.", &dropped) == 1;
}

// A report is the pad's report 2: id, sample, the sequence number in the
// four coordinate bytes, and the pad's number in the region byte.
void Soak::take_report(const std::string& alias, const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr || length != 7 || bytes[0] != 2 || bytes[6] < 1 || bytes[6] > kStreamingPads) {
        ++hostile_.unexpected_reports;
        return;
    }
    const int pad = bytes[6] - 1;
    PadStream& stream = pads_[pad];
    if (streaming_index(alias) != pad)
        ++stream.misrouted;
    const uint32_t seq = static_cast<uint32_t>(bytes[2]) | (static_cast<uint32_t>(bytes[3]) << 8) |
                         (static_cast<uint32_t>(bytes[4]) << 16) | (static_cast<uint32_t>(bytes[5]) << 24);
    if (seq >= stream.produced.load()) {
        ++hostile_.unexpected_reports; // never produced
        return;
    }
    if (stream.seen.size() <= seq)
        stream.seen.resize(std::max<size_t>(seq + 1, stream.seen.size() * 2), 0);
    stream.last_arrival_ns = now_ns();
    progress_ns_ = now_ns();
    if (stream.seen[seq] != 0) {
        ++stream.duplicated;
        return;
    }
    stream.seen[seq] = 1;
    ++stream.delivered;
    if (static_cast<int64_t>(seq) < stream.highest)
        ++stream.out_of_order;
    else
        stream.highest = seq;
}

void Soak::take_reports(const std::string& alias, const inkora_message_read_bulk_report* reports, uint32_t count) {
    for (uint32_t i = 0; reports != nullptr && i < count; ++i)
        take_report(alias, reports[i].report, reports[i].report_len);
}

void Soak::take_failure(const std::string& alias, const std::string& text, Pending::Kind kind) {
    unsigned dropped = 0;
    if (std::sscanf(text.c_str(), "Input queue full: %u input reports dropped.", &dropped) == 1) {
        const int pad = streaming_index(alias);
        if (pad >= 0) {
            pads_[pad].announced += dropped;
            ++pads_[pad].announcements;
            progress_ns_ = now_ns();
        } else {
            ++hostile_.unexpected_reports;
        }
        return;
    }
    if (text.rfind("Too many read requests waiting for this pad:", 0) == 0)
        ++hostile_.reads_refused_too_many;
    // Texts echo names; the 3000-byte ones are cut for the tally.
    std::string key = text.size() > 90 ? text.substr(0, 90) + "..." : text;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
        key.pop_back();
    ++failure_texts_[key];
    const int pad = streaming_index(alias);
    if (pad >= 0 && kind != Pending::kLongName && phase_.load() < kClosing) {
        // A streaming pad answering as not open: its session was ended under
        // the remote side. Open it again after a moment.
        if (text.find("not appear to be open") != std::string::npos || text.find("closed") != std::string::npos) {
            if (reopen_at_.count(alias) == 0) {
                ++hostile_.streaming_pad_closed;
                note("pad %s closed under the remote side: %s", alias.c_str(), text.substr(0, 120).c_str());
                reopen_at_[alias] = Clock::now() + 100ms;
            }
        }
    }
}

void Soak::handle(const inkora_messages& message) {
    const uint32_t seq = message.common.seq_num;
    Pending pending;
    bool requested = false;
    if (message.common.message_id != INKORA_MESSAGE_PING && message.common.message_id != INKORA_MESSAGE_DEVICE_ATTACH &&
        message.common.message_id != INKORA_MESSAGE_DEVICE_DETACH) {
        const auto found = pending_.find(seq);
        if (found != pending_.end()) {
            pending = std::move(found->second);
            pending_.erase(found);
            requested = true;
        }
    }
    if (requested && pending.kind == Pending::kLongName)
        ++hostile_.long_name_answers;
    switch (message.common.message_id) {
    case INKORA_MESSAGE_PING: {
        ++hostile_.pings;
        last_ping_seq_ = seq;
        Message pong = inkora::peer::make_message(INKORA_MESSAGE_PONG, seq);
        inkora_serial_send_message(dispatch_, pong.get());
        ++hostile_.pongs;
        break;
    }
    case INKORA_MESSAGE_READ_RESPONSE: {
        const auto& body = message.read_response;
        const std::string alias = inkora::peer::text_of(body.path, body.path_len);
        if (body.success != 0)
            take_report(alias, body.report, body.report_len);
        else
            take_failure(alias, inkora::peer::text_of(body.report, body.report_len), pending.kind);
        break;
    }
    case INKORA_MESSAGE_READ_BULK_RESPONSE: {
        const auto& body = message.read_bulk_resp;
        const std::string alias = inkora::peer::text_of(body.path, body.path_len);
        if (body.success != 0)
            take_reports(alias, body.reports, body.report_count);
        else
            take_failure(alias, inkora::peer::text_of(body.error_msg, body.error_len), pending.kind);
        if (requested && pending.kind == Pending::kBulk) {
            --bulk_outstanding_[pending.alias];
            const bool streaming = streaming_index(pending.alias) >= 0;
            const auto third = third_open_.find(pending.alias);
            if (body.success != 0 && streaming && phase_.load() < kClosing && reopen_at_.count(pending.alias) == 0)
                post_bulk(pending.alias);
            else if (body.success != 0 && third != third_open_.end() && third->second)
                post_bulk(pending.alias);
            else if (body.success == 0 && third != third_open_.end())
                third->second = false;
            else if (body.success == 0 && streaming && reopen_at_.count(pending.alias) == 0 &&
                     phase_.load() < kClosing)
                // A failure record (drops announced) or a refusal: read on,
                // a refused read only after a pause.
                repost_.emplace_back(Clock::now() + (announces_drops(body) ? 0ms : 50ms), pending.alias);
        }
        break;
    }
    case INKORA_MESSAGE_GET_FEATURE_RESPONSE:
    case INKORA_MESSAGE_SET_FEATURE_RESPONSE: {
        if (requested && pending.kind == Pending::kFeature) {
            ++hostile_.feature_answers;
            const bool ok = message.common.message_id == INKORA_MESSAGE_GET_FEATURE_RESPONSE
                                ? message.get_feature_response.success != 0
                                : message.set_feature_response.success != 0;
            if (!ok)
                ++hostile_.feature_failures;
        }
        break;
    }
    case INKORA_MESSAGE_OPEN_RESPONSE: {
        const auto& body = message.open_response;
        if (!requested || pending.kind != Pending::kOpen)
            break;
        if (body.success == 0) {
            std::string text = inkora::peer::text_of(body.error, body.error_len);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            ++failure_texts_["open " + pending.alias + ": " + text.substr(0, 80)];
            if (streaming_index(pending.alias) >= 0 && phase_.load() < kClosing)
                reopen_at_[pending.alias] = Clock::now() + 1s;
            break;
        }
        if (streaming_index(pending.alias) >= 0) {
            if (phase_.load() == kStarting)
                ++pads_open_;
            for (int i = bulk_outstanding_[pending.alias]; i < kBulkOutstanding; ++i)
                post_bulk(pending.alias);
        } else {
            third_open_[pending.alias] = true;
            ++hostile_.third_pad_sessions;
            if (bulk_outstanding_[pending.alias] == 0)
                post_bulk(pending.alias);
        }
        break;
    }
    case INKORA_MESSAGE_DEVICEENUM_RESPONSE: {
        const auto& body = message.enum_response;
        for (uint32_t i = 0; body.device_list != nullptr && i < body.device_count; ++i) {
            const std::string alias =
                inkora::peer::text_of(body.device_list[i].path, body.device_list[i].path_len);
            if (std::find(known_aliases_.begin(), known_aliases_.end(), alias) != known_aliases_.end())
                continue;
            known_aliases_.push_back(alias);
            if (phase_.load() == kRunning)
                note("enumeration lists %u pads; new: %s", static_cast<unsigned>(body.device_count), alias.c_str());
            if (streaming_aliases_.size() < kStreamingPads) {
                streaming_aliases_.push_back(alias);
                Message open = inkora::peer::make_path_message(INKORA_MESSAGE_OPEN_REQUEST, alias);
                send(*open, {Pending::kOpen, alias});
            } else if (phase_.load() == kRunning) {
                // A pad plugged in since the last enumeration: the third pad.
                Message open = inkora::peer::make_path_message(INKORA_MESSAGE_OPEN_REQUEST, alias);
                send(*open, {Pending::kOpen, alias});
            }
        }
        break;
    }
    case INKORA_MESSAGE_DEVICE_ATTACH: {
        ++hostile_.attach_notices;
        attach_generation_seen_ = third_plugged_.load();
        Message enumerate = inkora::peer::make_message(INKORA_MESSAGE_DEVICEENUM_REQUEST);
        send(*enumerate, {Pending::kEnumerate, {}});
        break;
    }
    case INKORA_MESSAGE_DEVICE_DETACH:
        ++hostile_.detach_notices;
        break;
    default:
        break;
    }
}

void Soak::read_flood() {
    std::uniform_int_distribution<int> size(1000, 5000);
    std::mt19937_64& rng = rng_[kFloodStream];
    const std::string alias = streaming_aliases_[rng() % streaming_aliases_.size()];
    const int count = size(rng);
    for (int i = 0; i < count; ++i) {
        Message read = inkora::peer::make_path_message(INKORA_MESSAGE_READ_REQUEST, alias);
        send(*read, {Pending::kFloodRead, alias});
    }
    ++hostile_.floods;
    hostile_.flood_reads += count;
    note("read flood: %d read requests for pad %s", count, alias.c_str());
}

// Large feature requests without waiting for answers: pixel reads (105, 1031
// bytes) and display chunks (103, 2049 bytes).
void Soak::feature_burst() {
    const std::string alias = streaming_aliases_[rng_[kFeatureStream]() % streaming_aliases_.size()];
    for (int i = 0; i < 240; ++i) {
        Message get = inkora::peer::make_get_feature(alias, 105, 1031);
        send(*get, {Pending::kFeature, alias});
    }
    std::vector<uint8_t> chunk(2049, 0);
    chunk[0] = 103;
    for (int i = 0; i < 90; ++i) {
        Message set = inkora::peer::make_report_request(INKORA_MESSAGE_SET_FEATURE_REQUEST, alias, chunk);
        send(*set, {Pending::kFeature, alias});
    }
    ++hostile_.feature_bursts;
    hostile_.feature_requests += 330;
    note("feature burst: 240 gets of report 105 (1031 bytes), 90 sets of report 103 (2049 bytes) for pad %s",
         alias.c_str());
}

// Requests naming a pad with a 3000-byte name; every one must be answered.
void Soak::long_names() {
    std::string name(kLongName, 'x');
    for (char& c : name)
        c = static_cast<char>('a' + rng_[kLongNameStream]() % 26);
    std::vector<Message> requests;
    requests.push_back(inkora::peer::make_path_message(INKORA_MESSAGE_READ_REQUEST, name));
    requests.push_back(inkora::peer::make_read_bulk(name, 8));
    requests.push_back(inkora::peer::make_path_message(INKORA_MESSAGE_CLOSE_REQUEST, name));
    requests.push_back(inkora::peer::make_path_message(INKORA_MESSAGE_OPEN_REQUEST, name));
    requests.push_back(inkora::peer::make_get_feature(name, 105, 1031));
    requests.push_back(inkora::peer::make_report_request(INKORA_MESSAGE_SET_FEATURE_REQUEST, name, {60, 1}));
    for (Message& request : requests) {
        send(*request, {Pending::kLongName, {}});
        ++hostile_.long_name_requests;
    }
    note("long names: %zu requests naming a %zu-byte pad", requests.size(), kLongName);
}

// Headers of message types the protocol does not have: five bytes, no body.
void Soak::unknown_types() {
    std::mt19937_64& rng = rng_[kUnknownStream];
    const int count = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
        uint8_t type = static_cast<uint8_t>(22 + rng() % 234);
        if (rng() % 4 == 0)
            type = 0;
        const uint32_t seq = inkora_serial_get_seq_num(dispatch_);
        send_raw({type, static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16), static_cast<uint8_t>(seq >> 8),
                  static_cast<uint8_t>(seq)});
        ++hostile_.unknown_types;
        note("unknown message type %u", static_cast<unsigned>(type));
    }
}

void Soak::hostile_tick() {
    const auto now = Clock::now();
    if (stalled_.load()) {
        if (now >= stall_end_) {
            stalled_ = false;
            last_stall_end_ = now;
            note("stall ends");
            progress_ns_ = now_ns();
            next_stall_ = after(kStallStream, now, 15000, 40000);
        } else if (now >= next_stall_pong_) {
            // A stalled reader still talks: a pong every second.
            Message pong = inkora::peer::make_message(INKORA_MESSAGE_PONG, last_ping_seq_);
            inkora_serial_send_message(dispatch_, pong.get());
            ++hostile_.pongs;
            next_stall_pong_ = now + 1s;
        }
    } else if (now >= next_stall_ && phase_.load() == kRunning && options_.with("stalls")) {
        const int ms = std::uniform_int_distribution<int>(1000, 15000)(rng_[kStallStream]);
        stall_end_ = now + std::chrono::milliseconds(ms);
        next_stall_pong_ = now;
        stalled_ = true;
        note("stall: the client takes none of the plug-in's output for %.1f s", ms / 1000.0);
        ++hostile_.stalls;
        hostile_.stall_ms_total += ms;
        store_max(hostile_.stall_ms_longest, ms);
    }
    if (phase_.load() < kClosing) {
        for (auto it = reopen_at_.begin(); it != reopen_at_.end();) {
            if (now < it->second) {
                ++it;
                continue;
            }
            Message open = inkora::peer::make_path_message(INKORA_MESSAGE_OPEN_REQUEST, it->first);
            send(*open, {Pending::kOpen, it->first});
            ++hostile_.reopens;
            note("pad %s opened again", it->first.c_str());
            it = reopen_at_.erase(it);
        }
        for (auto it = repost_.begin(); it != repost_.end();) {
            if (now < it->first) {
                ++it;
                continue;
            }
            if (reopen_at_.count(it->second) == 0)
                post_bulk(it->second);
            it = repost_.erase(it);
        }
    }
    // A streaming pad silent for 3 s outside a stall: a read that finds out
    // whether its session still exists (a closed pad answers at once; an
    // open one parks the read like any other).
    if (phase_.load() < kClosing && !stalled_.load() && now - last_stall_end_ > 3s) {
        for (size_t pad = 0; pad < streaming_aliases_.size(); ++pad) {
            const int64_t silent_ns = now_ns() - std::max(pads_[pad].last_arrival_ns.load(), last_probe_ns_[pad]);
            if (silent_ns > 3'000'000'000 && reopen_at_.count(streaming_aliases_[pad]) == 0) {
                Message read = inkora::peer::make_path_message(INKORA_MESSAGE_READ_REQUEST, streaming_aliases_[pad]);
                send(*read, {Pending::kProbe, streaming_aliases_[pad]});
                last_probe_ns_[pad] = now_ns();
                ++hostile_.probes;
            }
        }
    }
    if (phase_.load() != kRunning)
        return;
    if (options_.with("floods") && now >= next_flood_) {
        read_flood();
        next_flood_ = after(kFloodStream, now, 4000, 10000);
    }
    if (options_.with("features") && now >= next_features_) {
        feature_burst();
        next_features_ = after(kFeatureStream, now, 5000, 12000);
    }
    if (options_.with("longnames") && now >= next_long_names_) {
        long_names();
        next_long_names_ = after(kLongNameStream, now, 3000, 8000);
    }
    if (options_.with("unknown") && now >= next_unknown_) {
        unknown_types();
        next_unknown_ = after(kUnknownStream, now, 2000, 6000);
    }
    // A plug whose notice did not come within 5 s: enumerate anyway.
    const uint64_t generation = third_plugged_.load();
    if (generation % 2 == 1 && attach_generation_seen_.load() != generation &&
        now_ns() - last_plug_ns_.load() > 5'000'000'000 && now >= next_enumerate_check_) {
        Message enumerate = inkora::peer::make_message(INKORA_MESSAGE_DEVICEENUM_REQUEST);
        send(*enumerate, {Pending::kEnumerate, {}});
        attach_generation_seen_ = generation;
        next_enumerate_check_ = now + 5s;
    }
}

void Soak::remote_loop() {
    const auto now = Clock::now();
    next_flood_ = after(kFloodStream, now, 3000, 6000);
    next_features_ = after(kFeatureStream, now, 4000, 8000);
    next_long_names_ = after(kLongNameStream, now, 2000, 5000);
    next_unknown_ = after(kUnknownStream, now, 1000, 3000);
    next_stall_ = after(kStallStream, now, 8000, 20000);
    next_enumerate_check_ = now;
    {
        Message version = inkora::peer::make_version(2, 0, 0, 1);
        send(*version, {Pending::kOther, {}});
        Message enumerate = inkora::peer::make_message(INKORA_MESSAGE_DEVICEENUM_REQUEST);
        send(*enumerate, {Pending::kEnumerate, {}});
    }
    while (!stop_remote_.load()) {
        std::deque<Message> batch;
        {
            std::unique_lock lock(inbox_mutex_);
            inbox_changed_.wait_for(lock, 5ms, [&] { return !inbox_.empty(); });
            batch.swap(inbox_);
        }
        for (const Message& message : batch)
            handle(*message);
        if (phase_.load() >= kRunning)
            hostile_tick();
    }
}

// ---------------------------------------------------------------------------
// Producer, hot-plug, watchdog, controller

void Soak::produce() {
    const auto start = Clock::now();
    uint64_t made = 0;
    while (!stop_producer_.load()) {
        const auto due = static_cast<uint64_t>((Clock::now() - start) / kReportPeriod);
        for (; made < due && !stop_producer_.load(); ++made) {
            for (int pad = 0; pad < kStreamingPads; ++pad) {
                const auto seq = static_cast<uint32_t>(made);
                const uint8_t report[7] = {2,
                                           0x01,
                                           static_cast<uint8_t>(seq),
                                           static_cast<uint8_t>(seq >> 8),
                                           static_cast<uint8_t>(seq >> 16),
                                           static_cast<uint8_t>(seq >> 24),
                                           static_cast<uint8_t>(pad + 1)};
                pads_[pad].produced = made + 1; // counted before it can arrive
                models_[pad]->queue_input(report);
            }
        }
        std::this_thread::sleep_until(start + (made + 1) * kReportPeriod);
    }
}

// The emulated testbed keeps an unplugged node's description, so every later
// enumeration would still list it (a real kernel removes the device, and the
// agent names each node it lists): over a long run the answers would grow
// past the 255 pads one answer holds. Remove the node's files from the
// testbed's directory once its remove events are long sent. The node's
// ioctl handler stays attached: it answers as unplugged.
void forget_unplugged(const std::string& dir, const std::string& node) {
    namespace fs = std::filesystem;
    const std::string name = node.substr(node.rfind('/') + 1); // hidrawN
    if (dir.empty() || name.rfind("hidraw", 0) != 0)
        return;
    const std::string n = name.substr(6);
    const std::string usb = "/usb1/1-" + n;
    std::error_code ignored;
    fs::remove(dir + "/sys/class/hidraw/" + name, ignored);
    fs::remove(dir + "/sys/dev/char/243:" + n, ignored);
    for (const char* bus : {"/sys/bus/usb/devices", "/sys/bus/hid/devices"}) {
        std::vector<fs::path> links;
        for (const auto& entry : fs::directory_iterator(dir + bus, ignored)) {
            const std::string target = fs::read_symlink(entry.path(), ignored).string();
            if (target.find(usb + "/") != std::string::npos ||
                (target.size() >= usb.size() && target.compare(target.size() - usb.size(), usb.size(), usb) == 0))
                links.push_back(entry.path());
        }
        for (const fs::path& link : links)
            fs::remove(link, ignored);
    }
    fs::remove_all(dir + "/sys/devices/pci0000:00/0000:00:14.0" + usb, ignored);
    fs::remove(dir + "/dev/" + name, ignored);
}

void Soak::hotplug() {
    std::mt19937_64 rng(options_.seed ^ 0x9e3779b97f4a7c15ULL);
    std::string node;       // the third pad's node while plugged
    std::string unplugged;  // its last node, unplugged, not yet forgotten
    while (!stop_hotplug_.load()) {
        const auto wait = std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 6000)(rng));
        const auto until = Clock::now() + wait;
        while (Clock::now() < until && !stop_hotplug_.load())
            std::this_thread::sleep_for(50ms);
        if (stop_hotplug_.load())
            break;
        if (node.empty()) {
            if (!unplugged.empty()) {
                forget_unplugged(testbed_dir_, unplugged);
                unplugged.clear();
            }
            node = testbed_->plug(*models_[2]);
            note("third pad plugged: %s", node.c_str());
            last_plug_ns_ = now_ns();
            ++third_plugged_;
            ++hostile_.plugs;
        } else {
            testbed_->unplug(node);
            note("third pad unplugged: %s", node.c_str());
            unplugged = node;
            node.clear();
            ++third_plugged_;
            ++hostile_.unplugs;
        }
    }
    if (!node.empty()) {
        testbed_->unplug(node);
        ++third_plugged_;
        ++hostile_.unplugs;
    }
}

void Soak::watch() {
    const int64_t limit_ns = static_cast<int64_t>(options_.watchdog_seconds) * 1'000'000'000;
    auto last_status = Clock::now();
    while (!stop_watchdog_.load()) {
        std::this_thread::sleep_for(1s);
        const ProcFigures now = proc_figures(agent_);
        {
            const std::lock_guard lock(figures_mutex_);
            peak_.hwm_kb = std::max(peak_.hwm_kb, now.hwm_kb);
            peak_.rss_kb = std::max(peak_.rss_kb, now.rss_kb);
            peak_.threads = std::max(peak_.threads, now.threads);
            peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
        }
        const int call = calls_.current.load();
        const int64_t held = call != kNone ? now_ns() - calls_.current_since_ns.load() : 0;
        if (call != kNone && held > limit_ns) {
            finish_stalled("no progress for " + std::to_string(held / 1'000'000'000) +
                           " s: the client thread is held in one " + std::string(kCallNames[call]) +
                           " call into the plug-in");
        }
        if (stalled_.load())
            progress_ns_ = now_ns();
        const int phase = phase_.load();
        if ((phase == kRunning || phase == kDraining) && now_ns() - progress_ns_.load() > limit_ns)
            finish_stalled("no progress for " + std::to_string((now_ns() - progress_ns_.load()) / 1'000'000'000) +
                           " s (no report delivered, no drop announced)");
        if (Clock::now() - last_status >= 30s) {
            last_status = Clock::now();
            std::fprintf(stderr, "[%6.0f s] delivered %llu + %llu, produced %llu + %llu, agent RSS %ld kB, threads %ld%s\n",
                         seconds_since(start_), static_cast<unsigned long long>(pads_[0].delivered.load()),
                         static_cast<unsigned long long>(pads_[1].delivered.load()),
                         static_cast<unsigned long long>(pads_[0].produced.load()),
                         static_cast<unsigned long long>(pads_[1].produced.load()), now.rss_kb, now.threads,
                         stalled_.load() ? " (stalled)" : "");
        }
    }
}

void Soak::finish_stalled(const std::string& reason) {
    {
        const ProcFigures now = proc_figures(agent_);
        const std::lock_guard lock(figures_mutex_);
        if (at_end_.threads < 0)
            at_end_ = now; // the figures at the moment the run stalled
    }
    std::printf("%s", figures("stalled: " + reason).c_str());
    std::fflush(stdout);
    if (agent_ > 0)
        kill(agent_, SIGKILL);
    // The testbed's directory: its destructor cannot run (other threads may
    // be stuck inside the plug-in), so remove it here.
    if (!testbed_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(testbed_dir_, ignored);
    }
    std::_Exit(2);
}

void Soak::control() {
    // Start-up: both streaming pads open with their bulk reads waiting.
    const auto open_limit = Clock::now() + 60s;
    while (pads_open_.load() < kStreamingPads) {
        if (Clock::now() > open_limit)
            finish_stalled("the two streaming pads did not open within 60 s");
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);
    {
        const ProcFigures start = proc_figures(agent_);
        const std::lock_guard lock(figures_mutex_);
        at_start_ = start;
    }
    progress_ns_ = now_ns();
    phase_ = kRunning;
    std::thread producer([this] { produce(); });
    std::thread plugger([this] {
        if (options_.with("hotplug"))
            hotplug();
    });
    const auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.seconds));
    while (Clock::now() < end)
        std::this_thread::sleep_for(100ms);
    // Wind down: no more hostile traffic or input, the third pad unplugged,
    // any stall ended by the remote thread's next tick.
    phase_ = kDraining;
    progress_ns_ = now_ns();
    stop_producer_ = true;
    stop_hotplug_ = true;
    producer.join();
    plugger.join(); // the third pad unplugged
    while (stalled_.load())
        std::this_thread::sleep_for(50ms);
    // Drained: every produced report delivered or announced, or nothing has
    // arrived for 5 s (the rest is lost), at most 60 s.
    const auto drain_limit = Clock::now() + 60s;
    while (Clock::now() < drain_limit) {
        bool complete = true;
        int64_t last = 0;
        for (const PadStream& pad : pads_) {
            if (pad.delivered.load() + pad.announced.load() < pad.produced.load())
                complete = false;
            last = std::max(last, pad.last_arrival_ns.load());
        }
        if (complete) {
            drained_ = true;
            break;
        }
        if (now_ns() - last > 5'000'000'000 && now_ns() - progress_ns_.load() > 5'000'000'000)
            break;
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s); // late duplicates still count
    phase_ = kClosing;
    const ProcFigures end_figures = proc_figures(agent_);
    {
        const std::lock_guard lock(figures_mutex_);
        at_end_ = end_figures;
    }
    stop_client_ = true;
}

// ---------------------------------------------------------------------------
// Figures

// The goals of a soak run: nothing lost, duplicated or reordered; a bounded
// agent that gives back what it took; a client thread never held long;
// every request answered; a clean end.
bool Soak::goals_met(std::string* report) {
    uint64_t produced = 0, delivered = 0, announced = 0, duplicated = 0, out_of_order = 0, misrouted = 0;
    for (const PadStream& pad : pads_) {
        produced += pad.produced.load();
        delivered += pad.delivered.load();
        announced += pad.announced.load();
        duplicated += pad.duplicated.load();
        out_of_order += pad.out_of_order.load();
        misrouted += pad.misrouted.load();
    }
    ProcFigures start, end, peak;
    {
        const std::lock_guard lock(figures_mutex_);
        start = at_start_;
        end = at_end_;
        peak = peak_;
    }
    const int64_t longest = calls_.longest_own_ns.load();
    uint64_t unanswered = 0;
    for (const auto& entry : unanswered_)
        unanswered += entry.second;
    const struct {
        const char* goal;
        bool met;
    } goals[] = {
        {"0 lost (drained)", drained_.load() && delivered + announced >= produced},
        {"0 duplicated, 0 out of order, 0 on another pad", duplicated == 0 && out_of_order == 0 && misrouted == 0},
        {"agent peak RSS under 32 MB", std::max(peak.hwm_kb, end.hwm_kb) < 32 * 1024},
        {"no growth of agent threads or descriptors",
         end.threads >= 0 && end.threads <= start.threads && end.descriptors <= start.descriptors},
        {"no client-thread hold over 10 ms (preemption by other processes not counted)",
         longest <= 10'000'000 && calls_.current.load() == kNone},
        {stop_remote_.load() ? "every request answered (features, long names, opens, enumerations)"
                             : "every request answered (not judged: the run did not end)",
         stop_remote_.load() && unanswered == 0},
        {"agent reaped after close", reaped_.load()},
    };
    bool all = true;
    for (const auto& goal : goals) {
        all = all && goal.met;
        if (report != nullptr)
            *report += std::string("  ") + (goal.met ? "met:     " : "NOT MET: ") + goal.goal + "\n";
    }
    if (report != nullptr)
        for (const auto& [kind, count] : unanswered_)
            *report += "  unanswered at the end: " + std::to_string(count) + " " + kind + "\n";
    return all;
}

std::string Soak::figures(const std::string& outcome) {
    if (printed_.exchange(true))
        return {};
    uint64_t produced = 0, delivered = 0, duplicated = 0, out_of_order = 0, announced = 0, announcements = 0,
             misrouted = 0;
    for (const PadStream& pad : pads_) {
        produced += pad.produced.load();
        delivered += pad.delivered.load();
        duplicated += pad.duplicated.load();
        out_of_order += pad.out_of_order.load();
        announced += pad.announced.load();
        announcements += pad.announcements.load();
        misrouted += pad.misrouted.load();
    }
    const uint64_t missing = produced > delivered ? produced - delivered : 0;
    const uint64_t lost = missing > announced ? missing - announced : 0;
    uint64_t node_dropped = 0;
    for (const std::string& node : streaming_nodes_)
        if (!node.empty() && testbed_)
            node_dropped += testbed_->dropped(node);
    ProcFigures start, end, peak;
    {
        const std::lock_guard lock(figures_mutex_);
        start = at_start_;
        end = at_end_;
        peak = peak_;
    }
    const double cpu_per_report_us = start.cpu_s >= 0 && end.cpu_s >= 0 && delivered != 0
                                         ? (end.cpu_s - start.cpu_s) * 1e6 / static_cast<double>(delivered)
                                         : -1;
    const Hostile& h = hostile_;
    auto u = [](const std::atomic<uint64_t>& value) { return static_cast<unsigned long long>(value.load()); };
    auto ms = [](int64_t ns) { return static_cast<double>(ns) / 1e6; };
    int longest_kind = kOpen;
    for (int kind = kOpen; kind < kCallKinds; ++kind)
        if (calls_.longest_ns[kind].load() > calls_.longest_ns[longest_kind].load())
            longest_kind = kind;
    int64_t longest_ns = calls_.longest_ns[longest_kind].load();
    std::string longest_call = kCallNames[longest_kind];
    // A call that has not returned yet holds the thread too.
    const int current = calls_.current.load();
    if (current != kNone && now_ns() - calls_.current_since_ns.load() > longest_ns) {
        longest_ns = now_ns() - calls_.current_since_ns.load();
        longest_call = std::string(kCallNames[current]) + ", has not returned";
    }
    char buffer[8192];
    int n = std::snprintf(
        buffer, sizeof buffer,
        "==== soak figures ====\n"
        "outcome:                    %s\n"
        "mode / seed / planned:      %s%s%s%s / %llu / %.0f s (ran %.1f s)\n"
        "reports produced:           %llu (pad 1 %llu, pad 2 %llu; 500/s each)\n"
        "reports delivered:          %llu (pad 1 %llu, pad 2 %llu)\n"
        "dropped and announced:      %llu (in %llu failure records)\n"
        "lost:                       %llu%s\n"
        "  of them dropped at the node (agent not reading the pad): %llu\n"
        "duplicated:                 %llu\n"
        "out of order:               %llu\n"
        "on the wrong pad's name:    %llu; unexpected report bytes: %llu\n"
        "agent peak RSS (VmHWM):     %ld kB\n"
        "agent RSS at end:           %ld kB (at start %ld kB)\n"
        "agent CPU per report:       %.1f us (%.2f s from the start of the streams to the end; with emulated\n"
        "                            nodes this includes the emulation running in the agent: see bench-emulated-read)\n"
        "agent threads start/end:    %ld / %ld (most seen %ld)\n"
        "agent descriptors start/end:%ld / %ld (most seen %ld)\n"
        "client thread longest hold: %.3f ms (%s); calls over 1 ms: %llu, over 10 ms: %llu\n"
        "  without preemption:       %.3f ms (calls over 1 ms that were only preempted: %llu)\n"
        "  longest per call:         open %.3f ms, deliver %.3f ms (%llu calls), poll %.3f ms (%llu calls), "
        "close %.3f ms\n"
        "agent reaped after close:   %s\n"
        "hostile traffic:\n"
        "  read floods:              %llu (%llu reads; refused as too many waiting: %llu)\n"
        "  stalls:                   %llu (%.1f s in all, longest %.1f s)\n"
        "  feature bursts:           %llu (%llu requests, %llu answered, %llu failed)\n"
        "  long-name requests:       %llu (%llu answered)\n"
        "  unknown types:            %llu\n"
        "  third pad plugs/unplugs:  %llu / %llu (attach notices %llu, detach notices %llu, sessions %llu; "
        "uevents given up: %llu)\n"
        "  pings / pongs:            %llu / %llu\n"
        "  streaming pads closed under the remote: %llu (reopened %llu; reads sent to a silent pad: %llu)\n",
        outcome.c_str(), options_.direct ? "direct" : "buffered", options_.calm ? " calm" : "",
        options_.without.empty() ? "" : " without ", options_.without.c_str(), static_cast<unsigned long long>(options_.seed),
        options_.seconds, seconds_since(start_), static_cast<unsigned long long>(produced), u(pads_[0].produced),
        u(pads_[1].produced), static_cast<unsigned long long>(delivered), u(pads_[0].delivered),
        u(pads_[1].delivered), static_cast<unsigned long long>(announced),
        static_cast<unsigned long long>(announcements), static_cast<unsigned long long>(lost),
        drained_.load() ? "" : " (not drained: reports still missing when the run ended count as lost)",
        static_cast<unsigned long long>(node_dropped), static_cast<unsigned long long>(duplicated), static_cast<unsigned long long>(out_of_order),
        static_cast<unsigned long long>(misrouted), u(h.unexpected_reports), std::max(peak.hwm_kb, end.hwm_kb),
        end.rss_kb, start.rss_kb, cpu_per_report_us, end.cpu_s - start.cpu_s, start.threads, end.threads, peak.threads, start.descriptors, end.descriptors,
        peak.descriptors, ms(longest_ns), longest_call.c_str(), u(calls_.over_1ms),
        u(calls_.over_10ms), ms(calls_.longest_own_ns.load()), u(calls_.preempted_over_1ms), ms(calls_.longest_ns[kOpen].load()), ms(calls_.longest_ns[kDeliver].load()),
        u(calls_.calls[kDeliver]), ms(calls_.longest_ns[kPoll].load()), u(calls_.calls[kPoll]),
        ms(calls_.longest_ns[kClose].load()), reaped_.load() ? "yes" : "no", u(h.floods), u(h.flood_reads),
        u(h.reads_refused_too_many), u(h.stalls), static_cast<double>(h.stall_ms_total.load()) / 1000.0,
        static_cast<double>(h.stall_ms_longest.load()) / 1000.0, u(h.feature_bursts), u(h.feature_requests),
        u(h.feature_answers), u(h.feature_failures), u(h.long_name_requests), u(h.long_name_answers),
        u(h.unknown_types), u(h.plugs), u(h.unplugs), u(h.attach_notices), u(h.detach_notices),
        u(h.third_pad_sessions), u(h.uevents_given_up), u(h.pings), u(h.pongs), u(h.streaming_pad_closed),
        u(h.reopens), u(h.probes));
    std::string text(buffer, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buffer) - 1)));
    // The failure texts the remote side saw (only once the remote thread
    // has stopped: the map is its own).
    if (stop_remote_.load() && !failure_texts_.empty()) {
        text += "failure answers seen:\n";
        for (const auto& [message, count] : failure_texts_)
            text += "  " + std::to_string(count) + " x " + message + "\n";
    }
    text += "goals:\n";
    goals_met(&text);
    text += "======================\n";
    return text;
}

// ---------------------------------------------------------------------------

int Soak::run() {
    if (!inkora::test::HidrawTestbed::running()) {
        std::fprintf(stderr,
                     "bench-soak: not running under umockdev-wrapper (no umockdev preload). Run it as\n"
                     "  umockdev-wrapper bench-soak [--seconds N] [--direct] [--seed N]\n");
        return 2;
    }
    // The client's default; GIO (inside umockdev) ignores it, and an ignored
    // signal would stay ignored in the agent.
    std::signal(SIGPIPE, SIG_DFL);
    // The agent inherits this environment: no log, no simulated pads.
    std::vector<std::string> inkora_variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("INKORA_", 0) == 0 && variable.find('=') != std::string::npos)
            inkora_variables.push_back(variable.substr(0, variable.find('=')));
    }
    for (const std::string& name : inkora_variables)
        unsetenv(name.c_str());
    setenv("INKORA_ICA_PIPE_EXEC", options_.agent.c_str(), 1);

    testbed_ = std::make_unique<inkora::test::HidrawTestbed>();
    if (const char* dir = std::getenv("UMOCKDEV_DIR"))
        testbed_dir_ = dir;
    for (uint32_t k = 1; k <= 3; ++k)
        models_.push_back(std::make_unique<inkora::sim::PadModel>(k));
    // The streaming pads' nodes. Like a real hidraw node they keep at most
    // 64 unread reports and drop the rest silently, so an agent that stops
    // reading its pads shows as lost reports.
    inkora::test::NodeOptions kernel_like;
    kernel_like.kept_reports = 64;
    streaming_nodes_[0] = testbed_->plug(*models_[0], {}, kernel_like);
    streaming_nodes_[1] = testbed_->plug(*models_[1], {}, kernel_like);

    inkora::harness::ClientOptions client_options;
    client_options.offerDirectSend = options_.direct;
    client_options.keepQueuedWrites = false;
    client_ = std::make_unique<inkora::harness::IcaClient>(client_options);
    std::string error;
    if (!client_->load(options_.plugin, &error) || !client_->moduleInfo().has_value()) {
        std::fprintf(stderr, "bench-soak: the plug-in did not load: %s\n", error.c_str());
        return 2;
    }
    g_soak = this;
    dispatch_ = static_cast<inkora_serial_dispatch*>(std::calloc(1, sizeof(inkora_serial_dispatch)));
    inkora_message_create_dispatch(dispatch_);
    dispatch_->unhandled_func = take_message;
    inkora_message_create_dispatch_read_thread(dispatch_);
    __atomic_store_n(&dispatch_->write_func, &write_to_channel, __ATOMIC_RELEASE);

    start_ = Clock::now();
    progress_ns_ = now_ns();
    if (timed(kOpen, [&] { return client_->open(); }) != 0 || !client_->hookInstalled()) {
        std::fprintf(stderr, "bench-soak: the plug-in did not open the channel\n");
        return 2;
    }
    const std::vector<pid_t> started = children();
    if (started.size() != 1) {
        std::fprintf(stderr, "bench-soak: expected the agent as the only child, found %zu children\n",
                     started.size());
        return 2;
    }
    agent_ = started.front();
    std::printf("bench-soak: seed %llu, %s mode%s%s%s, %.0f s, agent pid %d\n",
                static_cast<unsigned long long>(options_.seed), options_.direct ? "direct" : "buffered",
                options_.calm ? ", calm" : "", options_.without.empty() ? "" : ", without ",
                options_.without.c_str(), options_.seconds, static_cast<int>(agent_));
    std::fflush(stdout);

    std::thread watchdog([this] { watch(); });
    std::thread remote([this] { remote_loop(); });
    std::thread controller([this] { control(); });
    client_loop();
    controller.join();

    // The end: DriverClose ends the agent and collects it.
    const int closed = timed(kClose, [&] { return client_->close(); });
    siginfo_t info{};
    reaped_ = closed == 0 && waitid(P_PID, static_cast<id_t>(agent_), &info, WEXITED | WNOHANG | WNOWAIT) == -1 &&
              errno == ECHILD;
    phase_ = kDone;
    stop_remote_ = true;
    remote.join();
    // Requests that must have had an answer by now (reads may still wait).
    for (const auto& [seq, request] : pending_) {
        (void)seq;
        switch (request.kind) {
        case Pending::kFeature: ++unanswered_["feature requests"]; break;
        case Pending::kLongName: ++unanswered_["requests naming a 3000-byte pad"]; break;
        case Pending::kOpen: ++unanswered_["open requests"]; break;
        case Pending::kEnumerate: ++unanswered_["enumerations"]; break;
        default: break;
        }
    }
    stop_watchdog_ = true;
    watchdog.join();
    inkora_message_destroy_dispatch(dispatch_);
    dispatch_ = nullptr;
    client_->unload();

    const bool clean = goals_met();
    std::printf("%s", figures(clean ? "completed, every goal met" : "completed, goals NOT met (see below)").c_str());
    std::fflush(stdout);
    agent_ = -1;
    client_.reset();
    testbed_.reset(); // after the agent: an ioctl on a node whose testbed is gone would hang
    return clean ? 0 : 1;
}

} // namespace

// umockdev sends each uevent as a datagram to every udev monitor and aborts
// this process when a send fails: when a monitor's queue is full (EAGAIN),
// or when the monitor has gone (ECONNREFUSED). A monitor that lags must not
// end the run: retry for up to 2 s, then give up on that one event (counted
// in the figures); a monitor that has gone gets nothing.
extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    using real_sendmsg = ssize_t (*)(int, const struct msghdr*, int);
    static const auto real = reinterpret_cast<real_sendmsg>(dlsym(RTLD_NEXT, "sendmsg"));
    // Only datagram sockets carry uevents; streams (umockdev's own channel to
    // the preload in the agent, GLib) keep the plain behaviour.
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_DGRAM)
        return real(fd, message, flags);
    const auto deadline = Clock::now() + 2s;
    for (;;) {
        const ssize_t sent = real(fd, message, flags);
        if (sent >= 0 || (errno != EAGAIN && errno != ECONNREFUSED))
            return sent;
        // ECONNREFUSED: the monitor is gone (the agent ended); nobody waits
        // for the event.
        if (errno == ECONNREFUSED || Clock::now() >= deadline) {
            if (g_soak != nullptr)
                g_soak->uevent_given_up();
            size_t total = 0;
            for (size_t i = 0; i < message->msg_iovlen; ++i)
                total += message->msg_iov[i].iov_len;
            return static_cast<ssize_t>(total);
        }
        usleep(1000);
    }
}

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
        if (arg == "--seconds")
            options.seconds = std::atof(value());
        else if (arg == "--minutes")
            options.seconds = 60.0 * std::atof(value());
        else if (arg == "--direct")
            options.direct = true;
        else if (arg == "--seed")
            options.seed = std::strtoull(value(), nullptr, 10);
        else if (arg == "--plugin")
            options.plugin = value();
        else if (arg == "--agent")
            options.agent = value();
        else if (arg == "--without")
            options.without = value();
        else if (arg == "--calm")
            options.calm = true;
        else if (arg == "--watchdog")
            options.watchdog_seconds = std::atoi(value());
        else {
            std::fprintf(stderr,
                         "usage: %s [--seconds N | --minutes N] [--direct] [--seed N] [--watchdog N] [--calm]\n"
                         "          [--without floods,stalls,features,longnames,unknown,hotplug] [--plugin PATH] [--agent PATH]\n"
                         "  defaults: 600 s, queued writes, seed 1, watchdog 45 s, the plug-in and agent of this build\n"
                         "  --calm: the two pads stream, pings are answered, nothing hostile happens\n",
                         argv[0]);
            return 2;
        }
    }
    if (options.seconds <= 0 || options.watchdog_seconds <= 0) {
        std::fprintf(stderr, "bench-soak: --seconds and --watchdog must be positive\n");
        return 2;
    }
    Soak soak(options);
    return soak.run();
}
