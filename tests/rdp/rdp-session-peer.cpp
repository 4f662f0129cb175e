/*
 * Wires the project's serial dispatch to an RdpChannel through free hook functions. The hooks
 * reach the peer only through one namespace-level Shared record, which ChannelPeer::open fills and
 * the destructor empties. Outgoing bytes leave through write_hook, either to the channel or,
 * during encode, into a vector on the calling thread. Incoming bytes arrive through read_hook on
 * the dispatch's reading thread. Decoded messages reach unhandled_hook, which answers pings and
 * queues everything else under inbox_mutex, where await takes them out by type and sequence
 * number. open stores the channel before installing the hooks, and the destructor closes the
 * channel before destroying the dispatch.
 */
#include "rdp-session-peer.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace inkora::rdptest {
namespace {

using namespace std::chrono_literals;

// Where the dispatch's encoded bytes go: the channel, or a collection.
struct Shared {
    // Atomic because the reading thread and the caller's thread both load it while open and the
    // destructor store it.
    std::atomic<inkora::peer::RdpChannel*> channel{nullptr};
    mutable std::mutex inbox_mutex;
    std::condition_variable inbox_changed;
    std::deque<Message> inbox;
    // Counted under inbox_mutex instead of being queued: pings are answered and then dropped.
    size_t pings = 0;
    std::atomic<inkora_serial_dispatch*> dispatch{nullptr};
};
Shared shared;
// While encode() runs on this thread, what the dispatch encodes here (and
// only here: a pong from the reading thread still goes out) is collected.
thread_local std::vector<uint8_t>* collection = nullptr;

// Reads the first four bytes of message_id as a uint32_t; every type comparison in this file goes
// through it.
uint32_t type_of(const inkora_messages& message) {
    uint32_t type = 0;
    std::memcpy(&type, &message.common.message_id, sizeof type);
    return type;
}

// Returns an error when no channel is stored (before open or after the destructor) or when the
// channel refuses the write.
inkora_error_code write_hook(const uint8_t* bytes, uint32_t length) {
    if (collection != nullptr) {
        collection->insert(collection->end(), bytes, bytes + length);
        return INKORA_CODE_SUCCESS;
    }
    inkora::peer::RdpChannel* channel = shared.channel.load();
    return channel != nullptr && channel->write(bytes, length) ? INKORA_CODE_SUCCESS : INKORA_CODE_ERROR;
}

// The dispatch's reading thread: waits for bytes in slices, so that a
// closed channel ends it promptly.
inkora_error_code read_hook(uint8_t* buffer, uint32_t length, uint32_t* count) {
    inkora::peer::RdpChannel* channel = shared.channel.load();
    for (;;) {
        if (channel == nullptr)
            return INKORA_CODE_ERROR;
        // Zero means the 200 ms slice ended with nothing read, so the loop retries; only a
        // negative result or some bytes end the wait.
        const ssize_t got = channel->read(buffer, length, 200ms);
        if (got < 0)
            return INKORA_CODE_ERROR;
        if (got > 0) {
            *count = static_cast<uint32_t>(got);
            return INKORA_CODE_SUCCESS;
        }
    }
}

void unhandled_hook(inkora_messages* message) {
    // Wrapping the message at once makes the Message own it on every path, including the ping path
    // that returns early.
    Message owned(message);
    if (type_of(*message) == INKORA_MESSAGE_PING) {
        {
            const std::lock_guard lock(shared.inbox_mutex);
            ++shared.pings;
        }
        // The keep-alive duty of the remote side: a pong with the ping's number.
        Message pong = inkora::peer::make_message(INKORA_MESSAGE_PONG, message->common.seq_num);
        // Loaded at the moment of use, because this runs on the reading thread while the
        // destructor may clear the pointer.
        inkora_serial_dispatch* dispatch = shared.dispatch.load();
        if (pong && dispatch != nullptr)
            inkora_serial_send_message(dispatch, pong.get());
        return;
    }
    const std::lock_guard lock(shared.inbox_mutex);
    // notify_all wakes every waiting await; each one rescans the inbox, and only a waiter whose
    // type and sequence match takes the message.
    shared.inbox.push_back(std::move(owned));
    shared.inbox_changed.notify_all();
}

} // namespace

std::unique_ptr<ChannelPeer> ChannelPeer::open(const std::string& name, std::chrono::milliseconds timeout,
                                               bool read_messages, std::string* error) {
    std::unique_ptr<ChannelPeer> peer(new ChannelPeer());
    peer->channel_ = inkora::peer::RdpChannel::open(name, timeout, error);
    if (!peer->channel_)
        return nullptr;
    // Stored before the dispatch exists, so write_hook and read_hook find a channel as soon as
    // they are installed.
    shared.channel.store(peer->channel_.get());
    // calloc hands inkora_message_create_dispatch a zero-filled dispatch to set up.
    peer->dispatch_ = static_cast<inkora_serial_dispatch*>(std::calloc(1, sizeof(inkora_serial_dispatch)));
    if (peer->dispatch_ == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    inkora_message_create_dispatch(peer->dispatch_);
    peer->dispatch_->unhandled_func = unhandled_hook;
    shared.dispatch.store(peer->dispatch_);
    const inkora_serial_write_func writer = write_hook;
    // Stored last, with release order, so a thread that loads write_func with acquire order also
    // sees unhandled_func and the shared pointers set above.
    __atomic_store_n(&peer->dispatch_->write_func, writer, __ATOMIC_RELEASE);
    if (read_messages) {
        peer->dispatch_->read_func = read_hook;
        // The reading thread starts only after read_func is set, and only in read mode; otherwise
        // the caller reads the channel itself.
        inkora_message_create_dispatch_read_thread(peer->dispatch_);
    }
    return peer;
}

ChannelPeer::~ChannelPeer() {
    // The channel first: the dispatch's reading thread then meets its end.
    if (channel_)
        channel_->close();
    if (dispatch_ != nullptr)
        inkora_message_destroy_dispatch(dispatch_);
    // Emptying the shared record lets a later open in the same process start with no channel, no
    // queued messages and a ping count of zero.
    shared.dispatch.store(nullptr);
    shared.channel.store(nullptr);
    const std::lock_guard lock(shared.inbox_mutex);
    shared.inbox.clear();
    shared.pings = 0;
}

uint32_t ChannelPeer::send(inkora_messages& message) {
    // The number is taken from the dispatch's counter before sending, so the returned value is the
    // one written into the frame.
    message.common.seq_num = inkora_serial_get_seq_num(dispatch_);
    inkora_serial_send_message(dispatch_, &message);
    return message.common.seq_num;
}

std::vector<uint8_t> ChannelPeer::encode(const std::vector<inkora_messages*>& messages, std::vector<uint32_t>* seqs) {
    std::vector<uint8_t> bytes;
    for (inkora_messages* message : messages) {
        message->common.seq_num = inkora_serial_get_seq_num(dispatch_);
        if (seqs != nullptr)
            seqs->push_back(message->common.seq_num);
        // Set only around one send, so the pointer to the local vector never outlives this call;
        // each message's bytes are appended after the previous ones.
        collection = &bytes;
        inkora_serial_send_message(dispatch_, message);
        collection = nullptr;
    }
    return bytes;
}

Message ChannelPeer::await(inkora_serial_message_types type, std::optional<uint32_t> seq,
                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared.inbox_mutex);
    Message found;
    // wait_for with a predicate checks the inbox before it blocks, so a message queued earlier is
    // returned at once; on timeout found stays null. An empty seq matches any sequence number.
    shared.inbox_changed.wait_for(lock, timeout, [&] {
        for (auto it = shared.inbox.begin(); it != shared.inbox.end(); ++it) {
            if (type_of(**it) == static_cast<uint32_t>(type) && (!seq || (*it)->common.seq_num == *seq)) {
                // After erase the iterator is invalid, so the lambda returns true at once instead
                // of advancing it.
                found = std::move(*it);
                shared.inbox.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

size_t ChannelPeer::pings() const {
    const std::lock_guard lock(shared.inbox_mutex);
    return shared.pings;
}

std::vector<uint32_t> ChannelPeer::unclaimed_types() const {
    const std::lock_guard lock(shared.inbox_mutex);
    std::vector<uint32_t> types;
    // Pings never enter the inbox, so they never appear in this list.
    for (const Message& message : shared.inbox)
        types.push_back(type_of(*message));
    return types;
}

} // namespace inkora::rdptest
