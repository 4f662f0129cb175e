// Keep-alive (the ping thread and the clean-up after a silent remote side)
// and the hot-plug notices.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inkora-debug-ratelimit.hpp"
#include "inkora-remote-common-private.h"
#include "inkora-remote-policy.h"

using inkora::remote::MutexLock;
namespace policy = inkora::remote::policy;

namespace {

// How long a detach waits for the session's reading thread to meet the
// vanished node by itself, so that the driver's read error is queued for a
// parked read request: one read cycle and a margin.
constexpr uint32_t detach_read_wait_ms = 1500;
constexpr uint32_t detach_poll_ms = 10;
// Longest single sleep of the ping thread.
constexpr auto ping_slice = std::chrono::milliseconds(50);

// Takes every session out of openDevices (under the lock) into a list the
// caller owns.
inkora_list* take_all_sessions() noexcept {
    MutexLock lock(openDevicesMutex);
    inkora_list* sessions = openDevices;
    openDevices = inkora_create_list();
    if (openDevices == nullptr) {
        // No memory for a fresh list: keep the old one and end nothing.
        openDevices = sessions;
        return nullptr;
    }
    return sessions;
}

void end_detached_session(inkora_device* device) noexcept {
    INKORA_LOG_INFO("Freeing %s because of hotplug callback.", device->path);
    for (uint32_t waited = 0; inkora_device_is_open(device) == 1 && waited < detach_read_wait_ms;
         waited += detach_poll_ms)
        usleep(detach_poll_ms * 1000u);
    if (inkora_device_is_open(device) == 1) {
        // The node still answered: close it here, and tell a parked read
        // request why its pad went away.
        inkora_close_device(device);
        auto* record = static_cast<inkora_serial_input_report*>(std::calloc(1, sizeof(inkora_serial_input_report)));
        if (record != nullptr) {
            char text[INKORA_REMOTE_ERROR_TEXT_LEN] = {};
            std::snprintf(text, sizeof text, "Device was unplugged: %s", device->path);
            record->path = inkora::remote::copy_text(device->path);
            record->success = 0;
            record->error_msg = inkora::remote::copy_text(text);
            inkora_add_message_to_queue(record);
        }
    }
    inkora::remote::end_session(device, false);
}

// Hot-plug notices between the device library's monitor thread, which must
// never wait on the channel nor on the end of a session, and the notice
// worker, which ends detached sessions and sends the notices in event order.
//
// Queue rule: the kernel reuses hidraw node names, so a path can come and go
// many times while the remote side does not read. A detach of a path whose
// newest queued notice is its attach cancels that attach and is not sent
// either: the remote side never saw the pad. The pad's sessions (one opened
// by path from an enumeration) are still ended, by a silent detach queued
// unless an earlier detach of the path is queued already. A detach followed
// by an attach is always sent: the remote side must learn that its session
// ended. So a path holds at most two queued notices (detach, attach), and
// the queue as many as twice the number of node names; the hard cap below
// is a last resort, with a logged drop.
struct Notice {
    inkora_hotplug_type type;
    std::string path;
    bool announce; // false: a silent detach, which only ends sessions
};

struct NoticeQueue {
    std::mutex mutex; // a leaf lock: nothing is sent or ended while it is held
    std::condition_variable changed;
    std::deque<Notice> notices;
    bool stopping = false;
    bool started = false;
    std::thread worker;
};

// Never destroyed: the monitor thread may still call in while the process
// ends.
NoticeQueue& notice_queue() noexcept {
    static NoticeQueue* const queue = new NoticeQueue;
    return *queue;
}

void queue_notice(inkora_hotplug_type type, const char* path) noexcept {
    NoticeQueue& q = notice_queue();
    std::unique_lock lock(q.mutex);
    // Appends under the lock; the lock is released on every way out.
    auto append = [&](bool announce) noexcept {
        try {
            q.notices.push_back(Notice{type, path, announce});
        } catch (...) {
            lock.unlock();
            INKORA_LOG_WARNING_LIMITED("Out of memory queueing a hot-plug notice of %s; dropped.", path);
            return;
        }
        lock.unlock();
        q.changed.notify_one();
    };
    if (type == INKORA_HOTPLUG_DETACHED) {
        auto newest = std::find_if(q.notices.rbegin(), q.notices.rend(),
                                   [&](const Notice& n) { return n.path == path; });
        if (newest != q.notices.rend() && newest->type == INKORA_HOTPLUG_ATTACHED) {
            q.notices.erase(std::next(newest).base());
            const bool detach_queued =
                std::any_of(q.notices.begin(), q.notices.end(), [&](const Notice& n) {
                    return n.path == path && n.type == INKORA_HOTPLUG_DETACHED;
                });
            INKORA_LOG_INFO("Attach of %s not yet sent when it was detached: neither notice is sent.", path);
            if (!detach_queued)
                append(false);
            return;
        }
    }
    if (q.notices.size() >= INKORA_REMOTE_HOTPLUG_QUEUE_MAX) {
        lock.unlock();
        INKORA_LOG_WARNING_LIMITED("Hot-plug notice queue full (%u notices); the %s notice of %s is dropped.",
                                   INKORA_REMOTE_HOTPLUG_QUEUE_MAX,
                                   type == INKORA_HOTPLUG_ATTACHED ? "attach" : "detach", path);
        return;
    }
    append(true);
}

// Which node paths the remote side hears of. Only pads are announced: an
// attach when the pads listed at that moment (the library's enumeration, so
// the same vendor and product rule as the list answer) include the node, a
// detach only for a node known as a pad. At a detach the node and its USB
// device are gone, so the known pads are remembered: the pads listed when
// the worker starts, and each node whose attach was announced. A detach, sent
// or not, forgets its node, and so does an attach of a node that is no pad
// (the kernel reuses node names). At most known_pads_max paths are kept (the
// kernel numbers hidraw nodes in a far smaller range, and one list answer
// holds at most 255 pads); when a new pad finds the memory full, the paths
// that are no longer listed go first (their detach was lost or is still
// queued, and is then not sent), then the oldest. Only the notice worker
// uses it once started (start_notice_worker fills it before the worker
// starts).
constexpr size_t known_pads_max = 256;

class KnownPads {
public:
    bool contains(const std::string& path) const {
        return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
    }
    // False when path was not known.
    bool forget(const std::string& path) {
        const auto found = std::find(paths_.begin(), paths_.end(), path);
        if (found == paths_.end())
            return false;
        paths_.erase(found);
        return true;
    }
    // listed: the pads listed now, path among them.
    void remember(const std::string& path, const std::vector<std::string>& listed) {
        if (contains(path))
            return;
        if (paths_.size() >= known_pads_max) {
            std::erase_if(paths_, [&](const std::string& p) {
                return std::find(listed.begin(), listed.end(), p) == listed.end();
            });
            if (paths_.size() >= known_pads_max) {
                INKORA_LOG_WARNING_LIMITED("%u pads known: %s is forgotten to remember %s.",
                                           static_cast<unsigned>(paths_.size()), paths_.front().c_str(), path.c_str());
                paths_.pop_front();
            }
        }
        paths_.push_back(path);
    }
    void reset(const std::vector<std::string>& listed) {
        paths_.clear();
        for (const std::string& path : listed)
            remember(path, listed);
    }
    void clear() { paths_.clear(); }

private:
    std::deque<std::string> paths_; // oldest first
};

KnownPads& known_pads() noexcept {
    static KnownPads* const known = new KnownPads;
    return *known;
}

// The device paths of the pads plugged in now that the remote side may see;
// false when listing failed.
bool list_pad_paths(std::vector<std::string>& paths) noexcept {
    paths.clear();
    inkora_device* chain = nullptr;
    inkora_error_code listed = INKORA_CODE_ERROR;
    {
        MutexLock lock(enumDevicesMutex);
        listed = inkora_list_devices(&chain);
    }
    bool ok = listed == INKORA_CODE_SUCCESS;
    try {
        // Pads the operation policy hides from the list are not announced
        // either.
        for (const inkora_device* d = chain; ok && d != nullptr; d = d->next)
            if (d->path != nullptr && policy::pad_allowed(policy::current(), d->product_id))
                paths.emplace_back(d->path);
    } catch (...) {
        ok = false;
    }
    inkora_free_device_list(chain);
    return ok;
}

// Whether the remote side hears of this notice; keeps known_pads up to date.
bool announced(inkora_hotplug_type type, const std::string& path) noexcept {
    KnownPads& known = known_pads();
    try {
        if (type == INKORA_HOTPLUG_DETACHED) {
            if (known.forget(path))
                return true;
            INKORA_LOG_FINE("No detach notice for %s: it was not known as a pad.", path.c_str());
            return false;
        }
        std::vector<std::string> listed;
        if (!list_pad_paths(listed)) {
            INKORA_LOG_WARNING_LIMITED("No attach notice for %s: listing the pads failed (%s).", path.c_str(),
                                       inkora_get_last_error());
            return false;
        }
        if (std::find(listed.begin(), listed.end(), path) == listed.end()) {
            known.forget(path);
            INKORA_LOG_FINE("No attach notice for %s: it is no pad.", path.c_str());
            return false;
        }
        known.remember(path, listed);
        return true;
    } catch (...) {
        INKORA_LOG_WARNING_LIMITED("Out of memory deciding on the hot-plug notice of %s; not sent.", path.c_str());
        return false;
    }
}

// One notice, on the worker: for a detach the pad's sessions end first, then
// the notice goes out.
void deliver_notice(const Notice& notice) noexcept {
    const char* path = notice.path.c_str();
    const bool attached = notice.type == INKORA_HOTPLUG_ATTACHED;
    if (!attached) {
        // Each session of the path is taken out under the lock and ended
        // outside it: ending joins the reading thread.
        while (inkora_device* device = inkora::remote::take_open_device(path))
            end_detached_session(device);
    }
    // Decided for every notice, so that a silent detach forgets its node too.
    if (!announced(notice.type, notice.path) || !notice.announce)
        return;
    inkora_messages* message =
        inkora::remote::new_message(attached ? INKORA_MESSAGE_DEVICE_ATTACH : INKORA_MESSAGE_DEVICE_DETACH, 0);
    if (message == nullptr)
        return;
    inkora::remote::set_text(message->device_attach.path, message->device_attach.path_len, path,
                             notice.path.size());
    inkora::remote::send_quiet(message, inkora::remote::QuietKind::hotplug);
    inkora_free_message(message);
}

void notice_worker() noexcept {
    NoticeQueue& q = notice_queue();
    std::unique_lock lock(q.mutex);
    for (;;) {
        q.changed.wait(lock, [&] { return q.stopping || !q.notices.empty(); });
        if (q.stopping)
            break;
        Notice notice = std::move(q.notices.front());
        q.notices.pop_front();
        lock.unlock();
        deliver_notice(notice);
        lock.lock();
    }
}

} // namespace

namespace inkora::remote {

void start_notice_worker() noexcept {
    // The pads plugged in before the agent started: their detach is sent.
    // Listed before the queue's leaf lock is taken.
    std::vector<std::string> listed;
    if (!list_pad_paths(listed))
        INKORA_LOG_WARNING("Listing the pads at start failed (%s): no detach notice for them.", inkora_get_last_error());
    NoticeQueue& q = notice_queue();
    const std::lock_guard lock(q.mutex);
    if (q.started)
        return;
    q.stopping = false;
    try {
        known_pads().reset(listed);
    } catch (...) {
        known_pads().clear();
    }
    try {
        q.worker = std::thread(notice_worker);
        q.started = true;
    } catch (...) {
        INKORA_LOG_WARNING("Could not start the hot-plug notice thread.");
    }
}

void stop_notice_worker() noexcept {
    NoticeQueue& q = notice_queue();
    {
        const std::lock_guard lock(q.mutex);
        if (!q.started)
            return;
        q.stopping = true;
    }
    q.changed.notify_all();
    q.worker.join();
    const std::lock_guard lock(q.mutex);
    if (!q.notices.empty())
        INKORA_LOG_INFO("%u hot-plug notices not sent at shutdown.", static_cast<unsigned>(q.notices.size()));
    q.notices.clear();
    known_pads().clear();
    q.started = false;
}

} // namespace inkora::remote

extern "C" {

void* inkora_ping_thread(void* argument) {
    INKORA_FUNCTION_SCOPE();
    (void)argument;
    inkora_messages ping{};
    ping.common.message_id = INKORA_MESSAGE_PING;
    ping.common.seq_num = INKORA_REMOTE_PING_SEQ_NUM;
    // Each ping is due one period after the one before, on the monotonic
    // clock, so the pauses do not drift; they are slept in slices so that
    // remote_destroy does not wait a whole period.
    const auto period = std::chrono::microseconds(INKORA_REMOTE_PING_INTERVAL_US);
    auto due = std::chrono::steady_clock::now() + period;
    while (running.load() == 1) {
        while (running.load() == 1 && std::chrono::steady_clock::now() < due) {
            const auto left = due - std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, ping_slice));
        }
        if (running.load() == 0)
            break;
        inkora::remote::send_quiet(&ping, inkora::remote::QuietKind::ping);
        due += period;
    }
    return nullptr;
}

void inkora_timeout_cleanup(void) {
    INKORA_FUNCTION_SCOPE();
    INKORA_LOG_WARNING("Pingpong timeout occurred, closing open devices.");
    inkora_list* sessions = take_all_sessions();
    if (sessions != nullptr) {
        for (inkora_list_item* item = sessions->first; item != nullptr; item = item->next) {
            auto* device = static_cast<inkora_device*>(item->ptr);
            INKORA_LOG_INFO("Closing device: %s", device->path);
            if (inkora_close_device(device) != INKORA_CODE_SUCCESS)
                INKORA_LOG_WARNING("Failed to close device: %s", inkora_get_last_error());
            INKORA_LOG_INFO("Freeing device because of timeout: %s", device->path);
            // Answers the session's parked read requests and drops its input.
            inkora::remote::end_session(device, false);
        }
        inkora_list_free(sessions);
    }
    // Each session's queued input and parked read requests ended with it.
    INKORA_LOG_INFO("Pingpong timeout occurred, wiping messages.");
    INKORA_LOG_INFO("Pingpong timeout occurred, wiping read queue.");
}

void inkora_remote_hotplug_callback(inkora_hotplug_type type, const char* path) {
    INKORA_FUNCTION_SCOPE();
    if (path == nullptr)
        return;
    if (type == INKORA_HOTPLUG_ATTACHED)
        INKORA_LOG_INFO("Device Attached: %s", path);
    else
        INKORA_LOG_INFO("Device Detached: %s", path);
    // The monitor thread only queues: the worker ends sessions and sends.
    queue_notice(type, path);
}

} // extern "C"
