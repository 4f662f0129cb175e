// The remote side of the wire protocol, for tests, benchmarks and tools. It
// speaks the protocol with the project's own dispatch over a Transport, a
// byte stream to an agent: either the agent program started as a child
// process with pipes on its standard input and output (as the ica-pipe
// plug-in does), or the RDP virtual channel of the session this process runs
// in, at whose other end the client's plug-in has started the agent. Requests that have a prompt reply go
// through inkora_serial_send_get_message with the dispatch's time-out;
// everything the agent sends unasked (pings, hot-plug notices) or late
// (answers to parked read requests) lands in an inbox that can be waited on.
//
// One RemotePeer may exist at a time in a process: the dispatch's installed
// functions carry no context of their own. Its methods may be called from
// any thread.
#ifndef INKORA_REMOTE_PEER_H
#define INKORA_REMOTE_PEER_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inkora-nibline-serial.h"

namespace inkora::peer {

struct MessageDeleter {
    void operator()(inkora_messages* message) const noexcept { inkora_free_message(message); }
};
// A message record owned by the peer's user.
using Message = std::unique_ptr<inkora_messages, MessageDeleter>;

struct AgentOptions {
    std::string executable;                                        // path of penlark-remote-standalone
    std::vector<std::pair<std::string, std::string>> environment; // set in the child (on top of the parent's)
    std::vector<std::string> unset_environment;                   // removed in the child
    bool answer_pings = true;   // answer every ping with a pong carrying the ping's sequence number
    std::string stderr_path;    // the agent's standard error goes here (appended); empty: inherited
    bool nonblocking_pipes = false; // the agent's ends of both pipes are O_NONBLOCK, as some parents leave them
    int output_pipe_size = 0;       // capacity of the agent's output pipe (F_SETPIPE_SZ); 0: the system's default
    // The agent's output is a stream socket instead of a pipe, with buffers
    // of about output_pipe_size bytes: unlike a pipe, it takes a large
    // message in parts when it is nearly full.
    bool output_socket = false;
};

// One pad of an enumeration answer.
struct Device {
    std::string alias;
    uint16_t product_id = 0;
    uint16_t vendor_id = 0;
    std::string model;
    std::string manufacturer;
};

// The outcome of a request answered with a result body (open, close, set
// output, set feature) or a report (get feature, read).
struct Result {
    bool answered = false; // false: no reply within the dispatch's time-out
    bool success = false;
    std::string path;      // the reply's path field
    std::string error;     // error text (result bodies, failed reads and gets)
    std::vector<uint8_t> report; // report bytes (successful reads and gets)
    uint8_t report_id = 0;
    uint32_t seq_num = 0;
};

// Message builders: zero-filled records with copies of the given texts.
Message make_message(inkora_serial_message_types type, uint32_t seq_num = 0);
Message make_path_message(inkora_serial_message_types type, const std::string& path);
Message make_report_request(inkora_serial_message_types type, const std::string& path,
                            const std::vector<uint8_t>& report);
Message make_get_feature(const std::string& path, uint8_t report_id, uint32_t report_len);
Message make_read_bulk(const std::string& path, uint32_t maximum_reports);
Message make_version(uint8_t major, uint8_t minor, uint8_t release, uint8_t supports_bulk);

// The set-feature report 253 that makes a pad (simulated or emulated) emit one
// input report: coordinate type 1 or 2, a point, the pen down or up.
std::vector<uint8_t> pen_simulation_report(uint8_t coordinate_type, uint16_t x, uint16_t y, bool pen_down);

// In a child just forked: makes input_fd and output_fd the agent's standard
// input and output (standard error as options say), sets its environment and
// executes it; never returns (exit status 127 when the exec fails).
[[noreturn]] void exec_agent(const AgentOptions& options, int input_fd, int output_fd);

// True once the child `pid` has exited. It is left for its owner to collect
// (WNOWAIT), so asking never takes an exit status away from close_and_wait.
bool child_exited(pid_t pid);

// A byte stream to an agent. Reads see no message boundaries: a message may
// arrive in several reads and one read may hold several messages. One thread
// may read while another writes or closes; the RemotePeer lets only one
// thread write at a time.
class Transport {
public:
    virtual ~Transport();
    // Up to length bytes, waiting at most timeout: the count (> 0), 0 when
    // nothing came in time, -1 at end of stream or on a failure.
    virtual ssize_t read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) = 0;
    // All of the bytes, or false when the stream is broken.
    virtual bool write(const uint8_t* bytes, size_t length) = 0;
    // Up to length bytes, waiting at most timeout for the stream to take
    // some: the count taken (it may be fewer), 0 when none were taken in
    // time, -1 when the stream is broken. The base writes everything with
    // write(), which a transport that can bound its writes overrides.
    virtual ssize_t write_some(const uint8_t* bytes, size_t length, std::chrono::milliseconds timeout);
    // Ends the stream towards the agent, which sees end of input; idempotent.
    virtual void close() = 0;
    // For messages: what the stream leads to.
    virtual std::string describe() const = 0;
};

// The agent as a child process: its standard input and output are the
// stream (see AgentOptions). close() closes its standard input only; its
// output is read to the end.
class AgentTransport : public Transport {
public:
    ~AgentTransport() override;
    ssize_t read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) override;
    bool write(const uint8_t* bytes, size_t length) override;
    // At most PIPE_BUF bytes, once the agent's input has room for them.
    ssize_t write_some(const uint8_t* bytes, size_t length, std::chrono::milliseconds timeout) override;
    void close() override;
    std::string describe() const override;

    pid_t pid() const { return pid_; }
    // Closes the agent's standard input and waits for it to exit: its exit
    // status, or -1 when it did not exit normally within timeout (then it is
    // killed). Later calls give the same answer at once.
    int close_and_wait(std::chrono::milliseconds timeout);

private:
    friend std::unique_ptr<Transport> start_agent_transport(const AgentOptions&, std::string*);
    AgentTransport() = default;

    std::string executable_;
    pid_t pid_ = -1;
    std::mutex input_mutex_; // the agent's standard input: writes and its close
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::mutex exit_mutex_;
    int exit_status_ = -2; // -2: not collected yet
};

// Starts the agent per options; null with *error set when it cannot be.
std::unique_ptr<Transport> start_agent_transport(const AgentOptions& options, std::string* error);
// The static virtual channel `channel` of the RDP session this process runs
// in, retried until timeout; null with *error set when it cannot be opened.
std::unique_ptr<Transport> open_rdp_transport(const std::string& channel, std::chrono::milliseconds timeout,
                                              std::string* error);

// Texts of a result body or report field.
std::string text_of(const char* bytes, uint32_t length);
std::string text_of(const uint8_t* bytes, uint32_t length);

class RemotePeer {
public:
    // Starts the agent (start_agent_transport); check started() afterwards.
    explicit RemotePeer(AgentOptions options);
    // Speaks the protocol over transport (null: not started).
    explicit RemotePeer(std::unique_ptr<Transport> transport);
    // Closes the stream (an agent child is ended: standard input closed,
    // then killed if it has not gone after a few seconds) and frees the
    // dispatch.
    ~RemotePeer();
    RemotePeer(const RemotePeer&) = delete;
    RemotePeer& operator=(const RemotePeer&) = delete;

    bool started() const { return dispatch_ != nullptr; }
    // The agent child's process id; -1 for other transports.
    pid_t pid() const { return agent_ != nullptr ? agent_->pid() : -1; }
    // What the stream leads to (Transport::describe).
    std::string describe() const;
    // The stream from the agent has ended or failed: nothing more arrives.
    bool stream_ended() const { return stream_ended_.load(); }

    // Sends request (given a fresh sequence number) and waits for the reply
    // with the same number; null when none came within the time-out.
    Message request(Message request);
    // Sends message with a fresh sequence number (stored in the record) and
    // returns it; its reply, if any, arrives in the inbox.
    uint32_t send(inkora_messages& message);
    // Sends message with the sequence number it holds.
    bool send_as_is(inkora_messages& message);
    // Raw bytes to the agent's standard input.
    bool send_bytes(const uint8_t* bytes, size_t length);
    // The bytes of message as send() would write them, with a fresh sequence
    // number (stored in the record), written nowhere: several of them put
    // together go out in one send_bytes. Empty when the message cannot be
    // encoded (an unknown type, a length without bytes, more than 4096 bytes).
    std::vector<uint8_t> encode(inkora_messages& message);

    // Inbox: messages no request waited for, in arrival order.
    // The first one of the given type (and sequence number, if given), removed.
    Message wait_for(inkora_serial_message_types type, std::chrono::milliseconds timeout,
                     std::optional<uint32_t> seq_num = std::nullopt);
    // The first one for which match returns true, removed.
    Message wait_for_match(const std::function<bool(const inkora_messages&)>& match,
                           std::chrono::milliseconds timeout);
    // Number of inbox messages of a type (not removed).
    size_t count(inkora_serial_message_types type);
    // Arrival times of the pings received so far.
    std::vector<std::chrono::steady_clock::time_point> ping_times();
    // Stops or resumes answering pings.
    void set_answer_pings(bool answer);
    // Stops or resumes reading the agent's standard output, as a stalled
    // remote side would: while paused the pipe fills and the agent's writes
    // block. Requests still go out.
    void pause_reading(bool paused);

    // Closes the agent's standard input and waits for it to exit: its exit
    // status, or -1 when it did not exit normally within timeout (then
    // killed). Other transports are closed; the result is then -1.
    int close_and_wait(std::chrono::milliseconds timeout);

    // High-level requests.
    std::optional<std::vector<Device>> enumerate();
    Result open(const std::string& name);
    Result close(const std::string& name);
    Result set_feature(const std::string& name, const std::vector<uint8_t>& report);
    Result set_output(const std::string& name, const std::vector<uint8_t>& report);
    Result get_feature(const std::string& name, uint8_t report_id, uint32_t report_len);
    // Several get-feature requests (report id, length) sent together, none
    // waiting for the answer of the one before: over a long link they cost
    // one round trip rather than one each. The results in the order of the
    // requests; each answer is waited for at most timeout after the one
    // before it, and once one does not come the rest are not waited for.
    std::vector<Result> get_features(const std::string& name,
                                     const std::vector<std::pair<uint8_t, uint32_t>>& reports,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Makes the pad emit one input report (set-feature report 253): a pen
    // sample at (x, y), pen down or up; coordinate type 1 (report 1) or 2
    // (report 2, with the region under the point). A signature is a series
    // of these with the pen down, then one with the pen up.
    Result pen_sample(const std::string& name, uint16_t x, uint16_t y, bool pen_down, uint8_t coordinate_type = 2);
    // A read request that is answered later: returns its sequence number.
    uint32_t send_read(const std::string& name);
    uint32_t send_read_bulk(const std::string& name, uint32_t maximum_reports);
    // The reply to a read sent with send_read.
    Result wait_read(uint32_t seq_num, std::chrono::milliseconds timeout);

    // Called by the dispatch (internal).
    void deliver(inkora_messages* message);
    bool read_output(uint8_t* buffer, uint32_t length, uint32_t* count);
    bool write_input(const uint8_t* buffer, uint32_t length);

private:
    Result result_of(Message reply);
    void send_pongs();
    void start();

    std::unique_ptr<Transport> transport_;
    AgentTransport* agent_ = nullptr; // transport_, when it is an agent child
    bool closed_ = false;             // close_and_wait has closed the stream (under write_mutex_)
    std::atomic<bool> stopping_{false}; // the reading thread gives up
    std::atomic<bool> stream_ended_{false};
    inkora_serial_dispatch* dispatch_ = nullptr;
    std::mutex write_mutex_; // one writer at a time
    mutable std::mutex inbox_mutex_;
    std::condition_variable inbox_changed_;
    std::deque<Message> inbox_;
    std::vector<std::chrono::steady_clock::time_point> pings_;
    bool answer_pings_ = true;
    std::atomic<bool> reading_paused_{false};
    // Pongs go out from their own thread (see deliver).
    std::mutex pong_mutex_;
    std::condition_variable pong_wanted_;
    bool pong_due_ = false;
    bool pong_stop_ = false;
    uint32_t pong_seq_ = 0;
    std::thread pong_thread_;
};

} // namespace inkora::peer

#endif
