// Test support for a broken or hostile agent: the agent's end of a socket
// pair driven byte by byte by the test (pings, notices, filler), which can
// stop reading so that what the other side writes no longer drains, and a
// watchdog that ends the test program when a call that must be bounded is
// not.
#ifndef INKORA_TEST_STALLED_AGENT_SOCKET_HPP
#define INKORA_TEST_STALLED_AGENT_SOCKET_HPP

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace inkora::test {

// Ends the whole test program (exit status 97, with a line on stderr) when
// it is still armed after limit: a hanging call fails its test instead of
// holding up the suite until the harness's own time-out.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what) : what_(std::move(what)) {
        thread_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, limit, [&] { return disarmed_; })) {
                std::fprintf(stderr, "watchdog: %s did not end within %lld s; ending the test program\n",
                             what_.c_str(), static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::_Exit(97);
            }
        });
    }
    ~Watchdog() {
        {
            const std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    std::thread thread_;
};

// The wire bytes of the few messages such an agent sends: the five-byte
// header (type, sequence number little-endian), then a path field (length
// big-endian, bytes) for notices.
inline std::vector<uint8_t> wire_header(uint8_t type, uint32_t seq) {
    return {type, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq >> 16),
            static_cast<uint8_t>(seq >> 24)};
}
inline std::vector<uint8_t> wire_notice(uint8_t type, const std::string& path) {
    std::vector<uint8_t> bytes = wire_header(type, 0);
    const auto length = static_cast<uint32_t>(path.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(length >> shift));
    bytes.insert(bytes.end(), path.begin(), path.end());
    return bytes;
}

// A socket pair: driver_fd for the side under test (read and written), the
// other end is the agent's. Send buffers are made small so that a side that
// stops reading stalls the writer after a few kilobytes.
class StalledAgentSocket {
public:
    static constexpr uint8_t filler_type = 18; // a pong with sequence number 0

    StalledAgentSocket() {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        driver_fd = ends[0];
        agent_fd_ = ends[1];
        const int small = 4096;
        setsockopt(driver_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(agent_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~StalledAgentSocket() {
        if (driver_fd >= 0)
            ::close(driver_fd);
        if (agent_fd_ >= 0)
            ::close(agent_fd_);
    }
    StalledAgentSocket(const StalledAgentSocket&) = delete;
    StalledAgentSocket& operator=(const StalledAgentSocket&) = delete;

    bool ok() const { return driver_fd >= 0 && agent_fd_ >= 0; }

    // Fills the way towards the agent, which reads nothing, until it takes
    // no more: whole filler messages, so that the stream stays decodable.
    // The count of filler messages.
    size_t stall() {
        const std::vector<uint8_t> filler = wire_header(filler_type, 0);
        size_t count = 0;
        for (;;) {
            const ssize_t sent = ::send(driver_fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent == static_cast<ssize_t>(filler.size())) {
                ++count;
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            return count;
        }
    }

    // Sends from the agent's side, all of it (the driver keeps reading).
    bool send(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = ::send(agent_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    // Reads what has reached the agent, waiting until nothing more comes
    // for quiet.
    std::vector<uint8_t> drain(std::chrono::milliseconds quiet) {
        std::vector<uint8_t> bytes;
        uint8_t buffer[4096];
        for (;;) {
            pollfd ready{agent_fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0)
                return bytes;
            const ssize_t got = ::read(agent_fd_, buffer, sizeof buffer);
            if (got <= 0)
                return bytes;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
    }

    int driver_fd = -1;

private:
    int agent_fd_ = -1;
};

} // namespace inkora::test

#endif
