// Test support: the agent program at the other end of a socket pair, as a
// Transport of the test's own (not the remote peer's agent transport). Its
// reads hand out at most read_piece bytes and its writes go out in pieces of
// at most write_piece bytes, so messages are cut and merged the way a
// virtual channel cuts and merges them.
#ifndef INKORA_TEST_SOCKET_AGENT_TRANSPORT_HPP
#define INKORA_TEST_SOCKET_AGENT_TRANSPORT_HPP

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "remote-peer.h"

namespace inkora::test {

class SocketAgentTransport : public inkora::peer::Transport {
public:
    // Starts the agent per options on one end of a socket pair; check pid().
    SocketAgentTransport(const inkora::peer::AgentOptions& options, size_t read_piece, size_t write_piece)
        : read_piece_(read_piece), write_piece_(write_piece) {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        signal(SIGPIPE, SIG_IGN);
        pid_ = fork();
        if (pid_ == 0)
            inkora::peer::exec_agent(options, ends[1], ends[1]);
        ::close(ends[1]);
        fd_ = ends[0];
    }
    ~SocketAgentTransport() override {
        wait_exit(std::chrono::seconds(10));
        if (fd_ >= 0)
            ::close(fd_);
    }

    ssize_t read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) override {
        pollfd ready{fd_, POLLIN, 0};
        const int waited = ::poll(&ready, 1, static_cast<int>(std::min<long long>(timeout.count(), INT_MAX)));
        if (waited == 0 || (waited < 0 && errno == EINTR))
            return 0;
        const ssize_t got = waited < 0 ? -1 : ::read(fd_, buffer, std::min(length, read_piece_));
        return got > 0 ? got : -1;
    }
    bool write(const uint8_t* bytes, size_t length) override {
        while (length > 0) {
            const ssize_t sent = ::send(fd_, bytes, std::min(length, write_piece_), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            bytes += sent;
            length -= static_cast<size_t>(sent);
        }
        return true;
    }
    // The agent sees end of input; its output can still be read.
    void close() override { ::shutdown(fd_, SHUT_WR); }
    std::string describe() const override { return "a socket pair"; }

    pid_t pid() const { return pid_; }
    // The agent's exit status once it has exited; -1 when it did not exit
    // normally within timeout (then it is killed).
    int wait_exit(std::chrono::milliseconds timeout) {
        if (pid_ <= 0 || status_ != -2)
            return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                return status_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    size_t read_piece_;
    size_t write_piece_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -2;
};

} // namespace inkora::test

#endif
