// The agent's pads as devices of the device library: the agent (or this
// program as the plug-in relay, which starts the agent through the plug-in)
// is started over two pipes and the channel driver is connected to them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "inkora-nibline-channel.h"
#include "inkora-remote.h"

namespace inkora::tool {
namespace {

// Time the agent gets to answer one request over the channel.
constexpr uint32_t kRequestTimeoutMs = 5000;

bool child_exited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

} // namespace

std::unique_ptr<ChannelSession> ChannelSession::start(const GlobalOptions& options, int& exit_code) {
    auto agent = agent_options(options, exit_code);
    if (!agent)
        return nullptr;
    exit_code = kExitNoAgent;
    int to_agent[2] = {-1, -1};
    int from_agent[2] = {-1, -1};
    if (pipe2(to_agent, O_CLOEXEC) != 0 || pipe2(from_agent, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "inkora-remote: cannot make pipes to the agent: %s\n", std::strerror(errno));
        for (int fd : {to_agent[0], to_agent[1], from_agent[0], from_agent[1]})
            if (fd >= 0)
                close(fd);
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid == 0)
        inkora::peer::exec_agent(*agent, to_agent[0], from_agent[1]);
    close(to_agent[0]);
    close(from_agent[1]);
    std::unique_ptr<ChannelSession> session(new ChannelSession());
    session->to_agent_ = to_agent[1];
    session->from_agent_ = from_agent[0];
    if (pid < 0) {
        std::fprintf(stderr, "inkora-remote: cannot start %s: %s\n", agent->executable.c_str(), std::strerror(errno));
        return nullptr;
    }
    session->pid_ = pid;
    inkora_init();
    if (inkora_channel_connect_fds(session->from_agent_, session->to_agent_, kRequestTimeoutMs) != INKORA_CODE_SUCCESS) {
        std::fprintf(stderr, "inkora-remote: cannot connect to the agent: %s\n", inkora_channel_last_error());
        return nullptr;
    }
    session->connected_ = true;
    inkora_add_device_driver(&inkora_channel_driver);
    exit_code = kExitOk;
    return session;
}

ChannelSession::~ChannelSession() {
    if (open_ != nullptr)
        inkora_close_device(open_);
    inkora_free_device_list(devices_);
    if (connected_) {
        inkora_channel_disconnect();
        inkora_remove_device_driver(&inkora_channel_driver);
    }
    // End of its input tells the agent (or the relay) to finish.
    if (to_agent_ >= 0)
        close(to_agent_);
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!child_exited(pid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!child_exited(pid_))
            kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (from_agent_ >= 0)
        close(from_agent_);
    if (connected_)
        inkora_destroy();
}

bool ChannelSession::lost() const { return inkora_channel_is_connected() == 0 || (pid_ > 0 && child_exited(pid_)); }

std::optional<Pad> ChannelSession::open(const std::string& alias, int& exit_code) {
    inkora_free_device_list(devices_);
    devices_ = nullptr;
    inkora_list_devices(&devices_);
    // Only the agent's pads: the library also lists pads of this computer.
    inkora_device* found = nullptr;
    std::string known;
    for (inkora_device* d = devices_; d != nullptr; d = d->next) {
        if (d->driver != &inkora_channel_driver)
            continue;
        const std::string path = d->path != nullptr ? d->path : "";
        known += (known.empty() ? "" : ", ") + path;
        if (found == nullptr && (alias.empty() || path == alias))
            found = d;
    }
    if (found == nullptr) {
        if (lost()) {
            std::fprintf(stderr, "inkora-remote: the agent %s did not answer the enumeration request%s%s\n",
                         "(started over pipes)", *inkora_channel_last_error() != '\0' ? ": " : "",
                         inkora_channel_last_error());
            exit_code = kExitNoAgent;
            return std::nullopt;
        }
        if (alias.empty())
            std::fputs("inkora-remote: the agent sees no pad\n", stderr);
        else
            std::fprintf(stderr, "inkora-remote: no pad %s; the pads are: %s\n", alias.c_str(),
                         known.empty() ? "none" : known.c_str());
        std::fputs("hint: `inkora-remote list` shows the pads and their aliases.\n", stderr);
        exit_code = kExitNoPad;
        return std::nullopt;
    }
    if (inkora_open_device(found) != INKORA_CODE_SUCCESS) {
        std::string error = inkora_get_last_error();
        while (!error.empty() && error.back() == '\n')
            error.pop_back();
        std::fprintf(stderr, "inkora-remote: cannot open pad %s: %s\n", found->path, error.c_str());
        exit_code = lost() ? kExitNoAgent : kExitNoPad;
        return std::nullopt;
    }
    open_ = found;
    Pad pad;
    pad.device = found;
    pad.alias = found->path;
    pad.connection_lost = [this] { return lost(); };
    exit_code = kExitOk;
    return pad;
}

} // namespace inkora::tool
