// The remote side of the wire protocol: a dispatch that reads the transport
// on the dispatch's input thread, and the agent as a child process with
// pipes, the transport of tests and of inkora-remote's own agent.
#include "remote-peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace inkora::peer {
namespace {

// The one live peer: the dispatch's functions have no context argument.
std::atomic<RemotePeer*> current{nullptr};

// While encode() runs on a thread, what the dispatch encodes on that thread
// lands here instead of the transport; other threads (a pong) still write.
thread_local std::vector<uint8_t>* encoded = nullptr;

// The dispatch's write function. When encode() has set a buffer on the calling thread, each call
// appends there in order, so a message written in several calls is collected whole; otherwise the
// bytes go to the live peer's transport, and with no peer alive the write fails.
inkora_error_code write_hook(const uint8_t* buffer, uint32_t len) {
    if (encoded != nullptr) {
        encoded->insert(encoded->end(), buffer, buffer + len);
        return INKORA_CODE_SUCCESS;
    }
    // Loaded on each call: the destructor stores null, after which every write here reports an
    // error.
    RemotePeer* peer = current.load();
    return peer != nullptr && peer->write_input(buffer, len) ? INKORA_CODE_SUCCESS : INKORA_CODE_ERROR;
}

// The dispatch's read function, called on its input thread. read_output waits in 100 ms slices
// until bytes come, the stream ends or the peer is stopping, and its false becomes the error code.
inkora_error_code read_hook(uint8_t* buffer, uint32_t len, uint32_t* count) {
    RemotePeer* peer = current.load();
    return peer != nullptr && peer->read_output(buffer, len, count) ? INKORA_CODE_SUCCESS : INKORA_CODE_ERROR;
}

// Messages the dispatch passes here become owned by the peer's inbox; with no live peer the
// message is freed here instead.
void unhandled_hook(inkora_messages* message) {
    RemotePeer* peer = current.load();
    if (peer != nullptr)
        peer->deliver(message);
    else
        inkora_free_message(message);
}

// calloc zeroes the extra byte, so the copy ends in NUL although memcpy writes only the text's
// bytes. Null when allocation fails.
char* copy_text(const std::string& text) {
    auto* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
    if (copy != nullptr)
        std::memcpy(copy, text.data(), text.size());
    return copy;
}

// An empty vector gives null rather than a zero-sized allocation, so a report_len of 0 goes with a
// null report.
uint8_t* copy_bytes(const std::vector<uint8_t>& bytes) {
    if (bytes.empty())
        return nullptr;
    auto* copy = static_cast<uint8_t*>(std::calloc(bytes.size(), 1));
    if (copy != nullptr)
        std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

// Copies four bytes of message_id into a plain uint32_t, to which every comparison in this file
// casts the enum type.
uint32_t message_type(const inkora_messages& message) {
    uint32_t type = 0;
    std::memcpy(&type, &message.common.message_id, sizeof type);
    return type;
}

} // namespace

// calloc zeroes every field, so the union's pointers start null and its lengths 0; a failed
// allocation gives an empty Message, which each builder below checks and passes on.
Message make_message(inkora_serial_message_types type, uint32_t seq_num) {
    Message message(static_cast<inkora_messages*>(std::calloc(1, sizeof(inkora_messages))));
    if (message) {
        message->common.message_id = type;
        message->common.seq_num = seq_num;
    }
    return message;
}

// Used for the open, close and read requests in this file, all filled through the open_request
// member of the union.
Message make_path_message(inkora_serial_message_types type, const std::string& path) {
    Message message = make_message(type);
    if (message) {
        message->open_request.path = copy_text(path);
        message->open_request.path_len = static_cast<uint32_t>(path.size());
    }
    return message;
}

// Serves both set-feature and set-output requests, each filled through set_feature_request.
Message make_report_request(inkora_serial_message_types type, const std::string& path,
                            const std::vector<uint8_t>& report) {
    Message message = make_message(type);
    if (message) {
        message->set_feature_request.path = copy_text(path);
        message->set_feature_request.path_len = static_cast<uint32_t>(path.size());
        message->set_feature_request.report = copy_bytes(report);
        message->set_feature_request.report_len = static_cast<uint32_t>(report.size());
    }
    return message;
}

// Only the requested report_len is sent; no report bytes are attached.
Message make_get_feature(const std::string& path, uint8_t report_id, uint32_t report_len) {
    Message message = make_message(INKORA_MESSAGE_GET_FEATURE_REQUEST);
    if (message) {
        message->get_feature_request.path = copy_text(path);
        message->get_feature_request.path_len = static_cast<uint32_t>(path.size());
        message->get_feature_request.report_id = report_id;
        message->get_feature_request.report_len = report_len;
    }
    return message;
}

Message make_read_bulk(const std::string& path, uint32_t maximum_reports) {
    Message message = make_message(INKORA_MESSAGE_READ_BULK_REQUEST);
    if (message) {
        message->read_bulk_req.path = copy_text(path);
        message->read_bulk_req.path_len = static_cast<uint32_t>(path.size());
        message->read_bulk_req.maximum_reports = maximum_reports;
    }
    return message;
}

// total_len is fixed at 4, matching the four one-byte values set below.
Message make_version(uint8_t major, uint8_t minor, uint8_t release, uint8_t supports_bulk) {
    Message message = make_message(INKORA_MESSAGE_VERSION_INFO);
    if (message) {
        message->version.total_len = 4;
        message->version.version_major = major;
        message->version.version_minor = minor;
        message->version.version_release = release;
        message->version.supports_bulk = supports_bulk;
    }
    return message;
}

// Example: x = 0x1234 gives report[7] = 0x34 and report[8] = 0x12. Bytes 3-5 and 11-66 stay zero
// from the vector's initial value.
std::vector<uint8_t> pen_simulation_report(uint8_t coordinate_type, uint16_t x, uint16_t y, bool pen_down) {
    // 67 bytes: 0 id 253; 1 the value 100; 2 coordinate type; 6 0x11 with the
    // pen down, 0x10 up; 7-8 x, 9-10 y, little-endian.
    std::vector<uint8_t> report(67, 0);
    report[0] = 253;
    report[1] = 100;
    report[2] = coordinate_type;
    report[6] = pen_down ? 0x11 : 0x10;
    report[7] = static_cast<uint8_t>(x);
    report[8] = static_cast<uint8_t>(x >> 8);
    report[9] = static_cast<uint8_t>(y);
    report[10] = static_cast<uint8_t>(y >> 8);
    return report;
}

// A null pointer gives an empty string whatever length says, so a reply with a length but no
// buffer is never read through null.
std::string text_of(const char* bytes, uint32_t length) {
    return bytes != nullptr ? std::string(bytes, length) : std::string();
}

std::string text_of(const uint8_t* bytes, uint32_t length) {
    return text_of(reinterpret_cast<const char*>(bytes), length);
}

// WNOHANG makes this a check that returns at once; WNOWAIT leaves the child unreaped so
// close_and_wait can still collect its status. With no child ready waitid returns 0 and leaves
// si_pid at the zero set above, hence the pid comparison.
bool child_exited(pid_t pid) {
    siginfo_t info{};
    return pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Runs only in the forked child. The dup2 copies on stdin and stdout do not carry O_CLOEXEC, so
// they survive exec while the original pipe ends close. A stderr file that cannot be opened leaves
// the inherited stderr.
void exec_agent(const AgentOptions& options, int input_fd, int output_fd) {
    dup2(input_fd, STDIN_FILENO);
    dup2(output_fd, STDOUT_FILENO);
    if (!options.stderr_path.empty()) {
        const int err = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
    }
    // An ignored SIGPIPE would be inherited across exec.
    signal(SIGPIPE, SIG_DFL);
    // Unsets come before sets, so a name in both lists ends up with the value from environment.
    for (const auto& name : options.unset_environment)
        unsetenv(name.c_str());
    for (const auto& [name, value] : options.environment)
        setenv(name.c_str(), value.c_str(), 1);
    // argv holds only the executable; execv does not search PATH, so executable must be a path.
    // _exit(127) on failure skips the parent's atexit handlers and stdio buffers copied into the
    // child.
    char* argv[] = {const_cast<char*>(options.executable.c_str()), nullptr};
    execv(options.executable.c_str(), argv);
    _exit(127);
}

Transport::~Transport() = default;

std::unique_ptr<Transport> start_agent_transport(const AgentOptions& options, std::string* error) {
    // Reads errno when called, which is why the failure paths below save and restore it around
    // their close calls.
    auto fail = [error](const char* what) -> std::unique_ptr<Transport> {
        if (error != nullptr)
            *error = std::string(what) + ": " + std::strerror(errno);
        return nullptr;
    };
    // A write to an agent that has gone must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    int to_agent[2] = {-1, -1};
    int from_agent[2] = {-1, -1};
    if (pipe2(to_agent, O_CLOEXEC) != 0)
        return fail("cannot make a pipe");
    // output_socket chooses a socket pair for the agent's output, whose buffers can then be sized
    // with SO_SNDBUF and SO_RCVBUF; the agent's input is always a pipe.
    const bool output_made = options.output_socket
                                 ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from_agent) == 0
                                 : pipe2(from_agent, O_CLOEXEC) == 0;
    if (!output_made) {
        const int saved = errno;
        ::close(to_agent[0]);
        ::close(to_agent[1]);
        errno = saved;
        return fail(options.output_socket ? "cannot make a socket pair" : "cannot make a pipe");
    }
    if (options.nonblocking_pipes) {
        // Set on the agent's ends only: the peer's own ends stay blocking.
        fcntl(to_agent[0], F_SETFL, fcntl(to_agent[0], F_GETFL) | O_NONBLOCK);
        fcntl(from_agent[1], F_SETFL, fcntl(from_agent[1], F_GETFL) | O_NONBLOCK);
    }
    // Failures of setsockopt or F_SETPIPE_SZ are not checked, so the system's default size stays.
    // F_SETPIPE_SZ on the read end sets the capacity of the whole pipe.
    if (options.output_pipe_size > 0 && options.output_socket) {
        const int size = options.output_pipe_size;
        setsockopt(from_agent[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(from_agent[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    } else if (options.output_pipe_size > 0) {
        fcntl(from_agent[0], F_SETPIPE_SZ, options.output_pipe_size);
    }
    // The child never returns from exec_agent: it either becomes the agent or calls _exit.
    const pid_t pid = fork();
    if (pid == 0)
        exec_agent(options, to_agent[0], from_agent[1]);
    // The parent closes the agent's ends, so the agent's exit gives end of file on stdout_fd_ and
    // closing stdin_fd_ gives the agent end of input.
    const int saved = errno;
    ::close(to_agent[0]);
    ::close(from_agent[1]);
    if (pid < 0) {
        ::close(to_agent[1]);
        ::close(from_agent[0]);
        errno = saved;
        return fail("cannot start a process");
    }
    std::unique_ptr<AgentTransport> transport(new AgentTransport());
    transport->executable_ = options.executable;
    transport->pid_ = pid;
    transport->stdin_fd_ = to_agent[1];
    transport->stdout_fd_ = from_agent[0];
    return transport;
}

// close_and_wait closes the agent's input first, so an agent that exits on end of input is reaped,
// and one still running after 5 s is killed; its output is closed last.
AgentTransport::~AgentTransport() {
    close_and_wait(std::chrono::seconds(5));
    if (stdout_fd_ >= 0)
        ::close(stdout_fd_);
}

ssize_t AgentTransport::read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) {
    pollfd ready{stdout_fd_, POLLIN, 0};
    // poll takes an int of milliseconds, so the time-out is clamped: 3,000,000,000 ms becomes
    // 2,147,483,647.
    const int waited = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(timeout.count(), INT32_MAX)));
    if (waited == 0 || (waited < 0 && errno == EINTR))
        return 0;
    if (waited < 0)
        return -1;
    // A read of 0 bytes after poll is end of file, returned as -1 like a failure; a time-out,
    // EINTR or EAGAIN give 0 so the caller tries again.
    const ssize_t got = ::read(stdout_fd_, buffer, length);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    return got > 0 ? got : -1;
}

// Ignores the time-out: either the whole buffer goes out through write() or -1 comes back.
ssize_t Transport::write_some(const uint8_t* bytes, size_t length, std::chrono::milliseconds) {
    return write(bytes, length) ? static_cast<ssize_t>(length) : -1;
}

// 0 means try again; a positive count can be less than length, at most PIPE_BUF, and the caller
// writes the rest. A reader that has gone makes the write fail with EPIPE, since SIGPIPE is
// ignored, and -1 comes back.
ssize_t AgentTransport::write_some(const uint8_t* bytes, size_t length, std::chrono::milliseconds timeout) {
    const std::lock_guard lock(input_mutex_);
    if (stdin_fd_ < 0)
        return -1;
    if (length == 0)
        return 0;
    // A pipe that polls writable takes up to PIPE_BUF bytes without blocking,
    // and nobody else writes into it meanwhile (input_mutex_).
    pollfd ready{stdin_fd_, POLLOUT, 0};
    const int polled = poll(&ready, 1, static_cast<int>(std::min<int64_t>(timeout.count(), INT32_MAX)));
    if (polled < 0)
        return errno == EINTR ? 0 : -1;
    if (polled == 0)
        return 0;
    if ((ready.revents & (POLLERR | POLLNVAL)) != 0)
        return -1;
    const ssize_t count = ::write(stdin_fd_, bytes, std::min<size_t>(length, PIPE_BUF));
    if (count < 0)
        return errno == EINTR || errno == EAGAIN ? 0 : -1;
    return count;
}

// input_mutex_ is held for the whole buffer, so close() and write_some wait until it is done and
// bytes of two writers never interleave. Short writes continue from where they stopped; a full
// pipe blocks here.
bool AgentTransport::write(const uint8_t* bytes, size_t length) {
    const std::lock_guard lock(input_mutex_);
    size_t written = 0;
    while (written < length) {
        if (stdin_fd_ < 0)
            return false;
        const ssize_t count = ::write(stdin_fd_, bytes + written, length - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += static_cast<size_t>(count);
    }
    return true;
}

// Only the agent's input is closed; its output stays open so remaining bytes can still be read.
// Setting -1 makes a second call do nothing.
void AgentTransport::close() {
    const std::lock_guard lock(input_mutex_);
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

std::string AgentTransport::describe() const { return "the agent " + executable_; }

// exit_mutex_ keeps two callers from reaping the same child. Returns the exit code, or -1 for a
// child ended by a signal, one killed here or none at all.
int AgentTransport::close_and_wait(std::chrono::milliseconds timeout) {
    close();
    const std::lock_guard lock(exit_mutex_);
    if (pid_ <= 0)
        return -1;
    // The loop below stores only 0-255 or -1, so any other value than -2 was recorded by an
    // earlier call and is returned without waiting again.
    if (exit_status_ != -2)
        return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Checked every 5 ms until the deadline: a 5 s time-out means at most about 1000 checks
        // before SIGKILL and a blocking wait.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exit_status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exit_status_ = -1;
            return exit_status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

RemotePeer::RemotePeer(AgentOptions options) : answer_pings_(options.answer_pings) {
    RemotePeer* expected = nullptr;
    // compare_exchange lets only one peer become current; a losing peer keeps a null transport_
    // and dispatch_, so its requests return nothing.
    if (!current.compare_exchange_strong(expected, this))
        return; // another peer is alive: this one stays unstarted, and no agent is started
    transport_ = start_agent_transport(options, nullptr);
    // start_agent_transport returns only an AgentTransport or null, so this static_cast holds;
    // start() releases current when the agent did not start.
    agent_ = static_cast<AgentTransport*>(transport_.get());
    start();
}

RemotePeer::RemotePeer(std::unique_ptr<Transport> transport) {
    RemotePeer* expected = nullptr;
    if (!current.compare_exchange_strong(expected, this))
        return; // another peer is alive: this one stays unstarted
    transport_ = std::move(transport);
    // For any other transport agent_ stays null, and close_and_wait then returns -1 after closing.
    agent_ = dynamic_cast<AgentTransport*>(transport_.get());
    start();
}

// The read hooks are set before the input thread is created, and the write hook is stored after
// it, with an atomic release store. The pong thread starts last because it sends through the
// dispatch.
void RemotePeer::start() {
    if (!transport_) {
        current.store(nullptr);
        return;
    }
    // A write to a stream whose other end has gone must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    dispatch_ = static_cast<inkora_serial_dispatch*>(std::calloc(1, sizeof(inkora_serial_dispatch)));
    inkora_message_create_dispatch(dispatch_);
    dispatch_->unhandled_func = unhandled_hook;
    dispatch_->read_func = read_hook;
    inkora_message_create_dispatch_read_thread(dispatch_);
    const inkora_serial_write_func writer = write_hook;
    __atomic_store_n(&dispatch_->write_func, writer, __ATOMIC_RELEASE);
    pong_thread_ = std::thread([this] { send_pongs(); });
}

// An unstarted peer returns here and leaves current to the peer that owns it. Order matters:
// closing the stream first lets a blocked pong fail so its thread can be joined.
RemotePeer::~RemotePeer() {
    if (dispatch_ == nullptr)
        return;
    close_and_wait(std::chrono::seconds(5));
    // The stream is closed: a pong stuck in a write has failed by now.
    {
        const std::lock_guard lock(pong_mutex_);
        pong_stop_ = true;
    }
    pong_wanted_.notify_all();
    if (pong_thread_.joinable())
        pong_thread_.join();
    // The reading thread meets the end of the agent's output, or gives up
    // at its next time-out; destroying the dispatch joins it.
    stopping_.store(true);
    inkora_message_destroy_dispatch(dispatch_);
    dispatch_ = nullptr;
    // Reset only after the dispatch is destroyed, because its input thread calls read_output,
    // which uses transport_.
    transport_.reset();
    // Cleared last, so a new peer can be created only once this one is fully gone.
    current.store(nullptr);
}

std::string RemotePeer::describe() const { return transport_ ? transport_->describe() : std::string(); }

int RemotePeer::close_and_wait(std::chrono::milliseconds timeout) {
    if (!transport_)
        return -1;
    {
        // Taken after any write under way: a message is never cut by the close.
        const std::lock_guard lock(write_mutex_);
        // closed_ is set under write_mutex_, so every later write_input fails instead of writing
        // to a closed stream.
        if (!closed_) {
            transport_->close();
            closed_ = true;
        }
    }
    return agent_ != nullptr ? agent_->close_and_wait(timeout) : -1;
}

// write_mutex_ is held across the transport write, so messages from the pong thread and from
// callers never interleave.
bool RemotePeer::write_input(const uint8_t* buffer, uint32_t length) {
    const std::lock_guard lock(write_mutex_);
    if (closed_ || !transport_)
        return false;
    return transport_->write(buffer, length);
}

// While paused, read_output checks again every 2 ms without reading, so bytes stay waiting in the
// transport.
void RemotePeer::pause_reading(bool paused) { reading_paused_.store(paused); }

bool RemotePeer::read_output(uint8_t* buffer, uint32_t length, uint32_t* count) {
    // Waits in slices, so that a peer being destroyed is noticed even on a
    // stream that stays open and silent.
    constexpr std::chrono::milliseconds kSlice(100);
    while (!stopping_.load()) {
        if (reading_paused_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        const auto asked = std::chrono::steady_clock::now();
        const ssize_t got = transport_->read(buffer, length, kSlice);
        // A negative count ends the dispatch's reading for good and marks stream_ended_; a
        // stopping peer also returns false, without that mark.
        if (got < 0) {
            stream_ended_.store(true);
            return false;
        }
        if (got > 0) {
            *count = static_cast<uint32_t>(got);
            return true;
        }
        // A transport whose time-out did not wait (some channel libraries
        // return at once with nothing) must not make this loop spin.
        if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void RemotePeer::deliver(inkora_messages* message) {
    Message owned(message);
    // Every ping's arrival time is recorded; answer_pings_ is read under inbox_mutex_ because
    // set_answer_pings writes it there. The ping still goes into the inbox like any other message.
    if (message_type(*message) == INKORA_MESSAGE_PING) {
        bool answer = false;
        {
            const std::lock_guard lock(inbox_mutex_);
            pings_.push_back(std::chrono::steady_clock::now());
            answer = answer_pings_;
        }
        if (answer) {
            // Answered from a thread of its own: this is the thread that
            // reads the agent's output, and a pong written here would wait
            // behind a request that waits for the agent to read its input,
            // while the agent waits for this thread to read its output.
            {
                const std::lock_guard lock(pong_mutex_);
                pong_seq_ = message->common.seq_num;
                pong_due_ = true; // pings not yet answered share one pong
            }
            pong_wanted_.notify_one();
        }
    }
    const std::lock_guard lock(inbox_mutex_);
    inbox_.push_back(std::move(owned));
    inbox_changed_.notify_all();
}

// Example: three pings arriving before this thread wakes give one pong, carrying the last ping's
// seq_num.
void RemotePeer::send_pongs() {
    std::unique_lock lock(pong_mutex_);
    for (;;) {
        pong_wanted_.wait(lock, [this] { return pong_due_ || pong_stop_; });
        if (pong_stop_)
            return;
        // Cleared before the lock is dropped, so a ping that comes during the send sets it again
        // and gets its own pong.
        pong_due_ = false;
        const uint32_t seq = pong_seq_;
        lock.unlock();
        Message pong = make_message(INKORA_MESSAGE_PONG, seq);
        if (pong)
            inkora_serial_send_message(dispatch_, pong.get());
        lock.lock();
    }
}

// A failed send or wait gives null; the reply's ownership passes to the returned Message.
Message RemotePeer::request(Message request) {
    if (dispatch_ == nullptr || !request)
        return nullptr;
    inkora_messages* reply = nullptr;
    if (inkora_serial_send_get_message(dispatch_, request.get(), &reply, nullptr, 1) != INKORA_CODE_SUCCESS)
        return nullptr;
    return Message(reply);
}

// Stamps the dispatch's next sequence number and returns it whether or not the send succeeds;
// callers wait on it with wait_read.
uint32_t RemotePeer::send(inkora_messages& message) {
    message.common.seq_num = inkora_serial_get_seq_num(dispatch_);
    send_as_is(message);
    return message.common.seq_num;
}

bool RemotePeer::send_as_is(inkora_messages& message) {
    return dispatch_ != nullptr && inkora_serial_send_message(dispatch_, &message) == INKORA_CODE_SUCCESS;
}

bool RemotePeer::send_bytes(const uint8_t* bytes, size_t length) {
    return write_input(bytes, static_cast<uint32_t>(length));
}

// The thread_local buffer redirects only this thread's writes, so a pong sent meanwhile still
// reaches the transport. The message consumes a sequence number even though nothing is sent.
std::vector<uint8_t> RemotePeer::encode(inkora_messages& message) {
    std::vector<uint8_t> bytes;
    if (dispatch_ == nullptr)
        return bytes;
    message.common.seq_num = inkora_serial_get_seq_num(dispatch_);
    encoded = &bytes;
    const bool ok = inkora_serial_send_message(dispatch_, &message) == INKORA_CODE_SUCCESS;
    encoded = nullptr;
    if (!ok)
        bytes.clear();
    return bytes;
}

// The predicate runs on each notification with inbox_mutex_ held, so match must not call count,
// ping_times or anything else that takes it. The first match in arrival order is removed and
// returned; a time-out gives null.
Message RemotePeer::wait_for_match(const std::function<bool(const inkora_messages&)>& match,
                                   std::chrono::milliseconds timeout) {
    std::unique_lock lock(inbox_mutex_);
    Message found;
    inbox_changed_.wait_for(lock, timeout, [&] {
        for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
            if (match(**it)) {
                found = std::move(*it);
                inbox_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

// Without a seq_num any message of the type matches.
Message RemotePeer::wait_for(inkora_serial_message_types type, std::chrono::milliseconds timeout,
                             std::optional<uint32_t> seq_num) {
    return wait_for_match(
        [&](const inkora_messages& message) {
            return message_type(message) == static_cast<uint32_t>(type) &&
                   (!seq_num || message.common.seq_num == *seq_num);
        },
        timeout);
}

size_t RemotePeer::count(inkora_serial_message_types type) {
    const std::lock_guard lock(inbox_mutex_);
    size_t n = 0;
    for (const auto& message : inbox_)
        n += message_type(*message) == static_cast<uint32_t>(type) ? 1 : 0;
    return n;
}

// Returns a copy, so the caller can read it without the lock.
std::vector<std::chrono::steady_clock::time_point> RemotePeer::ping_times() {
    const std::lock_guard lock(inbox_mutex_);
    return pings_;
}

void RemotePeer::set_answer_pings(bool answer) {
    const std::lock_guard lock(inbox_mutex_);
    answer_pings_ = answer;
}

std::optional<std::vector<Device>> RemotePeer::enumerate() {
    Message reply = request(make_message(INKORA_MESSAGE_DEVICEENUM_REQUEST));
    if (!reply || message_type(*reply) != INKORA_MESSAGE_DEVICEENUM_RESPONSE)
        return std::nullopt;
    std::vector<Device> devices;
    const auto& answer = reply->enum_response;
    // A null device_list gives an empty list even when device_count is above 0.
    for (uint32_t i = 0; i < answer.device_count && answer.device_list != nullptr; ++i) {
        const inkora_message_device& d = answer.device_list[i];
        devices.push_back(Device{text_of(d.path, d.path_len), d.product_id, d.vendor_id, text_of(d.model, d.model_len),
                                 text_of(d.manufacturer, d.manufacturer_len)});
    }
    return devices;
}

Result RemotePeer::result_of(Message reply) {
    Result result;
    if (!reply)
        return result;
    result.answered = true;
    result.seq_num = reply->common.seq_num;
    switch (message_type(*reply)) {
    case INKORA_MESSAGE_OPEN_RESPONSE:
    case INKORA_MESSAGE_CLOSE_RESPONSE:
    case INKORA_MESSAGE_SET_OUTPUT_RESPONSE:
    // These four replies share the open_response layout and are read through it.
    case INKORA_MESSAGE_SET_FEATURE_RESPONSE: {
        const auto& body = reply->open_response;
        result.success = body.success != 0;
        result.path = text_of(body.path, body.path_len);
        result.error = text_of(body.error, body.error_len);
        break;
    }
    case INKORA_MESSAGE_GET_FEATURE_RESPONSE: {
        const auto& body = reply->get_feature_response;
        result.success = body.success != 0;
        result.path = text_of(body.path, body.path_len);
        // On failure the report bytes carry the error text instead of a report.
        if (result.success)
            result.report.assign(body.report, body.report + body.report_len);
        else
            result.error = text_of(body.report, body.report_len);
        break;
    }
    case INKORA_MESSAGE_READ_RESPONSE: {
        const auto& body = reply->read_response;
        result.success = body.success != 0;
        result.path = text_of(body.path, body.path_len);
        result.report_id = body.report_id;
        // A successful read with a null report leaves both report and error empty.
        if (result.success && body.report != nullptr)
            result.report.assign(body.report, body.report + body.report_len);
        else
            result.error = text_of(body.report, body.report_len);
        break;
    }
    // Unknown reply types give answered false, though seq_num is already set.
    default:
        result.answered = false;
        break;
    }
    return result;
}

Result RemotePeer::open(const std::string& name) {
    return result_of(request(make_path_message(INKORA_MESSAGE_OPEN_REQUEST, name)));
}

Result RemotePeer::close(const std::string& name) {
    return result_of(request(make_path_message(INKORA_MESSAGE_CLOSE_REQUEST, name)));
}

Result RemotePeer::set_feature(const std::string& name, const std::vector<uint8_t>& report) {
    return result_of(request(make_report_request(INKORA_MESSAGE_SET_FEATURE_REQUEST, name, report)));
}

Result RemotePeer::set_output(const std::string& name, const std::vector<uint8_t>& report) {
    return result_of(request(make_report_request(INKORA_MESSAGE_SET_OUTPUT_REQUEST, name, report)));
}

Result RemotePeer::get_feature(const std::string& name, uint8_t report_id, uint32_t report_len) {
    return result_of(request(make_get_feature(name, report_id, report_len)));
}

std::vector<Result> RemotePeer::get_features(const std::string& name,
                                             const std::vector<std::pair<uint8_t, uint32_t>>& reports,
                                             std::chrono::milliseconds timeout) {
    std::vector<Result> results(reports.size());
    if (dispatch_ == nullptr)
        return results;
    std::vector<std::optional<uint32_t>> sent(reports.size());
    // Every request goes out before any reply is awaited, so the agent receives them back to back;
    // each reply is then matched by its own seq_num.
    for (size_t i = 0; i < reports.size(); ++i) {
        Message message = make_get_feature(name, reports[i].first, reports[i].second);
        if (!message)
            continue;
        message->common.seq_num = inkora_serial_get_seq_num(dispatch_);
        if (send_as_is(*message))
            sent[i] = message->common.seq_num;
    }
    for (size_t i = 0; i < reports.size(); ++i) {
        if (!sent[i])
            continue;
        results[i] = result_of(wait_for(INKORA_MESSAGE_GET_FEATURE_RESPONSE, timeout, sent[i]));
        // Stops at the first unanswered reply: with three reports and a time-out on the second,
        // the third is not waited for and keeps answered false.
        if (!results[i].answered)
            break;
    }
    return results;
}

// Goes out as an ordinary set-feature request carrying the 67-byte report built above.
Result RemotePeer::pen_sample(const std::string& name, uint16_t x, uint16_t y, bool pen_down,
                              uint8_t coordinate_type) {
    return set_feature(name, pen_simulation_report(coordinate_type, x, y, pen_down));
}

// 0 means the message could not be built and nothing was sent.
uint32_t RemotePeer::send_read(const std::string& name) {
    Message message = make_path_message(INKORA_MESSAGE_READ_REQUEST, name);
    return message ? send(*message) : 0;
}

uint32_t RemotePeer::send_read_bulk(const std::string& name, uint32_t maximum_reports) {
    Message message = make_read_bulk(name, maximum_reports);
    return message ? send(*message) : 0;
}

// Matches only a READ_RESPONSE carrying this seq_num; other replies stay in the inbox.
Result RemotePeer::wait_read(uint32_t seq_num, std::chrono::milliseconds timeout) {
    return result_of(wait_for(INKORA_MESSAGE_READ_RESPONSE, timeout, seq_num));
}

} // namespace inkora::peer
