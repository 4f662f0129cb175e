// Input streaming: the reading thread of a session, the input callback and
// the session's input queue, parked read requests, the pump that pairs them,
// and the assembly of read and bulk read responses.
//
// Every session has its own queue and its own list of parked requests
// (session_input). Answers are taken under the locks and sent after
// releasing them, by one thread per session at a time (session_input::
// in_flight), so they leave in the order taken:
// - a read request is parked by the thread that routes it: the program's
//   input loop when the dispatch is at rest (inkora_remote_route_reads), so
//   that a renewed read costs no hand-over to the decoding thread, else the
//   decoding thread; one that finds input waiting is answered at once by
//   that thread, through the writer that never waits when there is one;
// - input that finds a request waiting is answered by the pad's reading
//   thread after each read, through the writer that never waits (see
//   inkora_remote_set_try_write); what that writer cannot take at once goes
//   to the pump, so a stalled channel never holds up a reading thread;
// - everything else that can be paired is listed in readySessions for the
//   pump, which visits only those: pairing costs what is paired, whatever
//   waits elsewhere.
// Each hand-over between threads is a wake-up, which costs far more than the
// pairing itself; at a pen's rate of reports most answers need none.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <span>
#include <vector>

#include "inkora-debug-ratelimit.hpp"
#include "inkora-remote-common-private.h"

using inkora::remote::MutexLock;

namespace {

std::atomic<inkora_remote_try_write_func> try_write_hook{nullptr};

// Set on a pad's reading thread while the try-writer answers its input: the
// reports it queues wait for the answer after the read instead of waking the
// pump.
thread_local bool answering_after_read = false;

// Most records one response can take: every bulk report needs at least five
// bytes besides the fixed part of the message.
constexpr size_t max_taken = (INKORA_SERIAL_SEND_BUFFER_LEN - INKORA_SERIAL_HEADER_LEN - 4u - 1u - 4u) / 5u + 1u;

// What an assembly took out of a queue (dropped records included).
struct Taken {
    uint32_t records = 0;
    uint64_t bytes = 0;
};

session_input* input_of(inkora_device* device) noexcept {
    if (device == nullptr || device->user_defined == nullptr)
        return nullptr;
    return &reinterpret_cast<session_params*>(device->user_defined)->input;
}

// A record of a session's own queue carries no path (the queue says whose it
// is); one in a queue of several pads carries its device path.
bool same_path(const inkora_serial_input_report* record, const char* path) noexcept {
    return record->path == nullptr || (path != nullptr && std::strcmp(record->path, path) == 0);
}

inkora_serial_input_report* new_failure_record(const char* text) noexcept {
    auto* record = static_cast<inkora_serial_input_report*>(std::calloc(1, sizeof(inkora_serial_input_report)));
    if (record == nullptr)
        return nullptr;
    record->success = 0;
    record->error_msg = inkora::remote::copy_text(text);
    if (record->error_msg == nullptr) {
        std::free(record);
        return nullptr;
    }
    return record;
}

// Lists the session for the pump; the caller holds readMessagesMutex and
// triggers readMessagesEvent after unlocking when this returns true.
bool make_ready_locked(session_input& input) noexcept {
    if (input.ready || input.ended)
        return false;
    if (inkora_list_add(readySessions, &input) == nullptr)
        return false;
    input.ready = true;
    return true;
}

bool has_work_locked(const session_input& input) noexcept {
    const bool queued = input.readMessages->first != nullptr;
    return !input.outbox.empty() || (queued && input.takers != 0) ||
           (input.input_ended && !queued && input.parked != 0);
}

void append_locked(session_input& input, inkora_serial_input_report* record) noexcept {
    if (inkora_list_add(input.readMessages, record) == nullptr) {
        inkora_serial_free_input_report(record);
        return;
    }
    ++input.queued_records;
    input.queued_bytes += record->report_len;
}

// Once the queue has room again after an overflow, the count of the reports
// it dropped takes their place, so the remote side learns of the gap where it
// is. Returns true when the record was queued.
bool close_gap_locked(session_input& input) noexcept {
    if (input.dropped == 0 || input.queued_records + 1 > INKORA_REMOTE_MAX_QUEUED_REPORTS)
        return false;
    char text[96] = {};
    std::snprintf(text, sizeof text, "Input queue full: %u input reports dropped.", input.dropped);
    inkora_serial_input_report* record = new_failure_record(text);
    if (record == nullptr)
        return false;
    static inkora::debug::RateLimit info_limit;
    uint32_t repeated = 0;
    if (info_limit.allow(&repeated))
        INKORA_LOG_INFO("Input queue of %s has room again: %u input reports were dropped (%u more episodes).",
                        input.path, input.dropped, repeated);
    input.dropped = 0;
    append_locked(input, record);
    return true;
}

// Queues one record of the session, within the queue's limits: when they are
// reached the record is dropped and counted. The caller holds
// readMessagesMutex; true when the pump is to be woken.
bool enqueue_locked(session_input& input, inkora_serial_input_report* record) noexcept {
    if (input.ended) {
        inkora_serial_free_input_report(record);
        return false;
    }
    const uint32_t entries = input.queued_records + (input.dropped != 0 ? 2u : 1u);
    if (entries > INKORA_REMOTE_MAX_QUEUED_REPORTS ||
        input.queued_bytes + record->report_len > INKORA_REMOTE_MAX_QUEUED_BYTES) {
        if (input.dropped++ == 0)
            INKORA_LOG_WARNING_LIMITED("Input queue of %s is full (%u records, %llu bytes): dropping the newest "
                                       "input reports.",
                                       input.path, input.queued_records,
                                       static_cast<unsigned long long>(input.queued_bytes));
        inkora_serial_free_input_report(record);
        return false;
    }
    close_gap_locked(input);
    append_locked(input, record);
    if (answering_after_read)
        return false;
    return has_work_locked(input) && make_ready_locked(input);
}

void enqueue(session_input& input, inkora_serial_input_report* record) noexcept {
    bool wake = false;
    {
        MutexLock lock(readMessagesMutex);
        wake = enqueue_locked(input, record);
    }
    if (wake)
        inkora_event_trigger(&readMessagesEvent);
}

void free_handle(inkora_read_handle* handle) noexcept {
    if (handle == nullptr)
        return;
    std::free(handle->path);
    std::free(handle);
}

// Answer of a request whose session ended without input for it.
inkora_messages* closed_answer(const inkora_read_handle* handle) noexcept {
    const char* alias = inkora_get_device_alias(handle->path);
    const char* name = alias != nullptr ? alias : "";
    char text[INKORA_REMOTE_ERROR_TEXT_LEN] = {};
    std::snprintf(text, sizeof text, "Device was closed: %s", name);
    const bool bulk = handle->is_bulk != 0;
    inkora_messages* reply =
        inkora::remote::new_message(bulk ? INKORA_MESSAGE_READ_BULK_RESPONSE : INKORA_MESSAGE_READ_RESPONSE,
                                    handle->seq_num);
    if (reply == nullptr)
        return nullptr;
    if (bulk) {
        auto& answer = reply->read_bulk_resp;
        inkora::remote::set_text(answer.path, answer.path_len, name);
        answer.success = 0;
        inkora::remote::set_text(answer.error_msg, answer.error_len, text);
        answer.report_count = 0;
    } else {
        auto& answer = reply->read_response;
        inkora::remote::set_text(answer.path, answer.path_len, name);
        answer.success = 0;
        answer.report_id = 0;
        const size_t length = std::strlen(text);
        answer.report = inkora::remote::copy_bytes(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length));
        answer.report_len = answer.report != nullptr ? static_cast<uint32_t>(length) : 0;
    }
    return reply;
}

// Immediate answer to a request that is not parked: text in a response of
// the request's kind, with the name as it was received.
void answer_now(inkora_messages* message, bool bulk, const char* text) noexcept {
    const auto& request = message->read_request;
    const uint32_t name_len = request.path != nullptr ? request.path_len : 0;
    inkora_messages* reply = inkora::remote::new_message(
        bulk ? INKORA_MESSAGE_READ_BULK_RESPONSE : INKORA_MESSAGE_READ_RESPONSE, message->common.seq_num);
    if (reply == nullptr)
        return;
    if (bulk) {
        auto& answer = reply->read_bulk_resp;
        inkora::remote::set_text(answer.path, answer.path_len, request.path, name_len);
        answer.success = 0;
        inkora::remote::set_text(answer.error_msg, answer.error_len, text);
        answer.report_count = 0;
    } else {
        auto& answer = reply->read_response;
        inkora::remote::set_text(answer.path, answer.path_len, request.path, name_len);
        answer.success = 0;
        answer.report_id = 0;
        const size_t length = std::strlen(text);
        answer.report = inkora::remote::copy_bytes(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length));
        answer.report_len = answer.report != nullptr ? static_cast<uint32_t>(length) : 0;
    }
    inkora::remote::send_reply(reply, true);
}

using Answers = std::vector<inkora_messages*>;
bool take_answers_locked(session_input& input, Answers& out) noexcept;
bool finish_sending(session_input& input) noexcept;
void send_answers(Answers& answers) noexcept;

enum class Parking { parked, not_open, too_many, no_memory };

void send_or_leave(session_input& input, Answers& answers, inkora_remote_try_write_func try_write) noexcept;

// Parks a read request for an open pad. Input already waiting answers it at
// once: through the writer that never waits when one is installed (what it
// cannot take goes to the pump), else through the ordinary writer. Anything
// but parked: nothing was parked or sent, and the request is still to be
// answered.
Parking park_read(const inkora_messages* message, const char* name, bool bulk, uint32_t max_reports) noexcept {
    const uint32_t seq = message->common.seq_num;
    const char* path = inkora_get_device_path(name);
    auto* handle = static_cast<inkora_read_handle*>(std::calloc(1, sizeof(inkora_read_handle)));
    char* path_copy = inkora::remote::copy_text(path);
    if (handle == nullptr || path_copy == nullptr) {
        std::free(handle);
        std::free(path_copy);
        return Parking::no_memory;
    }
    handle->seq_num = seq;
    handle->path = path_copy;
    handle->is_bulk = bulk ? 1 : 0;
    handle->max_reports = bulk ? max_reports : 0;
    const bool taker = !bulk || max_reports != 0;

    Parking outcome = Parking::not_open;
    bool wake = false;
    session_input* answering = nullptr;
    Answers answers;
    {
        // The session cannot end while openDevicesMutex is held, so its
        // input is there to park on.
        MutexLock devices(openDevicesMutex);
        session_input* input = input_of(inkora::remote::find_session_locked(path));
        if (input != nullptr) {
            MutexLock messages(readMessagesMutex);
            MutexLock handles(readHandleMessagesMutex);
            if (input->ended) {
                outcome = Parking::not_open;
            } else if (input->parked >= INKORA_REMOTE_MAX_PARKED_READS) {
                outcome = Parking::too_many;
            } else if (inkora_list_add(input->readHandleMessages, handle) != nullptr) {
                outcome = Parking::parked;
                ++input->parked;
                input->takers += taker ? 1u : 0u;
                // Input already waits (a renewed bulk read while the pen
                // moves): answered here, without a hand-over to the pump.
                if (has_work_locked(*input)) {
                    if (take_answers_locked(*input, answers))
                        answering = input;
                    else
                        wake = make_ready_locked(*input);
                }
            } else {
                outcome = Parking::no_memory;
            }
        }
    }
    if (outcome != Parking::parked) {
        free_handle(handle);
        return outcome;
    }
    if (answering != nullptr) {
        // The session cannot end before the answers are sent: ending it
        // waits for in_flight.
        if (const inkora_remote_try_write_func try_write = try_write_hook.load()) {
            send_or_leave(*answering, answers, try_write);
        } else {
            send_answers(answers);
            wake = finish_sending(*answering);
        }
    }
    if (wake)
        inkora_event_trigger(&readMessagesEvent);
    INKORA_LOG_FINE("Successfully added read message to readHandleMessages and released mutex (seq: %u).", seq);
    return Parking::parked;
}

// Parks a read request for an open pad, or answers at once why not.
void handle_read(inkora_messages* message, const char* name, bool bulk, uint32_t max_reports) noexcept {
    const Parking outcome = park_read(message, name, bulk, max_reports);
    char text[INKORA_REMOTE_ERROR_TEXT_LEN] = {};
    switch (outcome) {
    case Parking::parked:
        return;
    case Parking::no_memory:
        INKORA_LOG_WARNING_LIMITED("Out of memory parking a read request (seq: %u); dropped.",
                                   message->common.seq_num);
        return;
    case Parking::too_many:
        std::snprintf(text, sizeof text, "Too many read requests waiting for this pad: %s", name);
        INKORA_LOG_WARNING_LIMITED("Read request refused (seq: %u): %s", message->common.seq_num, text);
        break;
    case Parking::not_open:
        std::snprintf(text, sizeof text, "Device does not appear to be open: %s", name);
        break;
    }
    answer_now(message, bulk, text);
}

// Takes the queued records that answer handle and builds the response; what
// left the queue is added to *taken.
inkora_messages* assemble(inkora_read_handle* handle, inkora_list* queue, Taken* taken_out) noexcept {
    if (handle == nullptr || queue == nullptr)
        return nullptr;
    const bool bulk = handle->is_bulk != 0;
    const uint32_t limit = bulk ? handle->max_reports : 1u;
    if (limit == 0)
        return nullptr;
    const char* alias = inkora_get_device_alias(handle->path);
    const char* alias_text = alias != nullptr ? alias : "";
    const auto alias_len = static_cast<uint32_t>(std::strlen(alias_text));

    // Bytes the bulk answer takes so far: as many reports go as fit one message.
    uint64_t size = inkora::remote::bulk_response_fixed_size(alias_len);
    std::array<inkora_serial_input_report*, max_taken> taken_records{};
    size_t taken_count = 0;
    Taken removed;
    inkora_list_item* item = queue->first;
    while (item != nullptr && taken_count < limit && taken_count < taken_records.size()) {
        inkora_list_item* next = item->next;
        auto* record = static_cast<inkora_serial_input_report*>(item->ptr);
        if (!same_path(record, handle->path)) {
            item = next;
            continue;
        }
        if (record->success == 0) {
            if (taken_count == 0) {
                taken_records[taken_count++] = record;
                ++removed.records;
                inkora_list_remove(queue, item);
            }
            break;
        }
        if (bulk) {
            const uint64_t more = inkora::remote::bulk_report_size(record->report_len);
            if (size + more > INKORA_SERIAL_SEND_BUFFER_LEN) {
                if (taken_count != 0)
                    break; // the rest waits for the next request
                // A report no answer could carry would block its pad's queue for good.
                INKORA_LOG_WARNING_LIMITED("Input report of %u bytes from %s cannot fit a bulk read response; dropped.",
                                           record->report_len, handle->path);
                ++removed.records;
                removed.bytes += record->report_len;
                inkora_serial_free_input_report(record);
                inkora_list_remove(queue, item);
                item = next;
                continue;
            }
            size += more;
        }
        taken_records[taken_count++] = record;
        ++removed.records;
        removed.bytes += record->report_len;
        inkora_list_remove(queue, item);
        item = next;
    }
    if (taken_out != nullptr) {
        taken_out->records += removed.records;
        taken_out->bytes += removed.bytes;
    }
    if (taken_count == 0)
        return nullptr;
    const std::span<inkora_serial_input_report*> taken(taken_records.data(), taken_count);

    const inkora_serial_input_report* first = taken.front();
    inkora_messages* response = nullptr;
    if (bulk) {
        response = inkora::remote::new_message(INKORA_MESSAGE_READ_BULK_RESPONSE, handle->seq_num);
        if (response != nullptr) {
            auto& answer = response->read_bulk_resp;
            answer.success = first->success;
            inkora::remote::set_text(answer.path, answer.path_len, alias_text, alias_len);
            if (first->success != 0) {
                answer.reports = static_cast<inkora_message_read_bulk_report*>(
                    std::calloc(taken.size(), sizeof(inkora_message_read_bulk_report)));
                if (answer.reports != nullptr) {
                    answer.report_count = static_cast<uint32_t>(taken.size());
                    for (size_t i = 0; i < taken.size(); ++i) {
                        const inkora_serial_input_report* record = taken[i];
                        inkora_message_read_bulk_report& entry = answer.reports[i];
                        entry.report_id = record->report_len != 0 ? record->report[0] : 0;
                        entry.report = inkora::remote::copy_bytes(record->report, record->report_len);
                        entry.report_len = entry.report != nullptr ? record->report_len : 0;
                    }
                }
            } else {
                inkora::remote::set_text(answer.error_msg, answer.error_len, first->error_msg);
                answer.report_count = 0;
            }
        }
    } else {
        response = inkora::remote::new_message(INKORA_MESSAGE_READ_RESPONSE, handle->seq_num);
        if (response != nullptr) {
            auto& answer = response->read_response;
            inkora::remote::set_text(answer.path, answer.path_len, alias_text, alias_len);
            answer.success = first->success;
            if (first->success != 0) {
                answer.report_id = first->report_len != 0 ? first->report[0] : 0;
                answer.report = inkora::remote::copy_bytes(first->report, first->report_len);
                answer.report_len = answer.report != nullptr ? first->report_len : 0;
            } else {
                answer.report_id = 0;
                const size_t length = first->error_msg != nullptr ? std::strlen(first->error_msg) : 0;
                answer.report = inkora::remote::copy_bytes(reinterpret_cast<const uint8_t*>(first->error_msg),
                                                           static_cast<uint32_t>(length));
                answer.report_len = answer.report != nullptr ? static_cast<uint32_t>(length) : 0;
            }
        }
    }
    for (inkora_serial_input_report* record : taken)
        inkora_serial_free_input_report(record);
    return response;
}

void remove_handle_locked(session_input& input, inkora_list_item* item) noexcept {
    auto* handle = static_cast<inkora_read_handle*>(item->ptr);
    const bool taker = handle->is_bulk == 0 || handle->max_reports != 0;
    free_handle(handle);
    inkora_list_remove(input.readHandleMessages, item);
    --input.parked;
    input.takers -= taker ? 1u : 0u;
}

// Pairs the session's queued input with its parked requests, oldest with
// oldest, appending the answers to out. Once its input has ended and nothing
// is left queued, the requests still parked learn that the pad was closed.
// The caller holds readMessagesMutex and readHandleMessagesMutex.
void pair_locked(session_input& input, Answers& out) noexcept {
    for (;;) {
        bool progress = false;
        inkora_list_item* item = input.readHandleMessages->first;
        while (item != nullptr && input.readMessages->first != nullptr) {
            inkora_list_item* next = item->next;
            auto* handle = static_cast<inkora_read_handle*>(item->ptr);
            Taken taken;
            inkora_messages* response = assemble(handle, input.readMessages, &taken);
            input.queued_records -= taken.records;
            input.queued_bytes -= taken.bytes;
            if (response != nullptr) {
                out.push_back(response);
                remove_handle_locked(input, item);
                progress = true;
            }
            item = next;
        }
        if (close_gap_locked(input))
            progress = true;
        if (!progress || input.takers == 0 || input.readMessages->first == nullptr)
            break;
    }
    if (input.input_ended && input.readMessages->first == nullptr) {
        while (inkora_list_item* item = input.readHandleMessages->first) {
            if (inkora_messages* answer = closed_answer(static_cast<inkora_read_handle*>(item->ptr)))
                out.push_back(answer);
            remove_handle_locked(input, item);
        }
    }
}

void send_answers(Answers& answers) noexcept {
    for (inkora_messages* answer : answers) {
        inkora::remote::send_quiet(answer, inkora::remote::QuietKind::read);
        inkora_free_message(answer);
    }
    answers.clear();
}

// Takes the session's answers for the calling thread to send, when no other
// thread is sending any of the session's and there is something to answer;
// true when it took some (in_flight counts them until finish_sending). The
// caller holds readMessagesMutex and readHandleMessagesMutex.
bool take_answers_locked(session_input& input, Answers& out) noexcept {
    if (input.ended || input.in_flight != 0 || !input.outbox.empty())
        return false;
    const size_t before = out.size();
    pair_locked(input, out);
    if (out.size() == before)
        return false;
    ++input.in_flight;
    if (input.ready) {
        // Nothing left for the pump to pair until more comes.
        inkora_list_remove_ptr(readySessions, &input);
        input.ready = false;
    }
    return true;
}

// Ends what take_answers_locked began, answers being sent: what became
// pairable meanwhile is listed for the pump (true: trigger readMessagesEvent).
// The session may end as soon as this returns.
bool finish_sending(session_input& input) noexcept {
    bool wake = false;
    {
        MutexLock messages(readMessagesMutex);
        MutexLock handles(readHandleMessagesMutex);
        --input.in_flight;
        wake = has_work_locked(input) && make_ready_locked(input);
    }
    pthread_cond_broadcast(&readMessagesSent);
    return wake;
}

// Writes one answer with the writer that never waits. False when the output
// could not take it at once (nothing was written; the answer is still the
// caller's); otherwise the answer went out or failed as send_quiet would,
// and is freed.
bool try_send(inkora_messages* answer, inkora_remote_try_write_func try_write) noexcept {
    inkora::remote::fit_reply(answer);
    std::array<uint8_t, INKORA_SERIAL_SEND_BUFFER_LEN> buffer;
    uint32_t length = 0;
    if (inkora_serial_encode_message(answer, buffer.data(), static_cast<uint32_t>(buffer.size()), &length) ==
        INKORA_CODE_SUCCESS) {
        const int written = try_write(buffer.data(), length);
        if (written == 0)
            return false;
        if (written < 0)
            INKORA_LOG_WARNING_LIMITED("Failed to send message: %s", inkora_get_last_error());
    } else {
        INKORA_LOG_WARNING_LIMITED("Failed to send message: %s", inkora_get_last_error());
    }
    inkora_free_message(answer);
    return true;
}

// Sends answers that the calling thread took (take_answers_locked) with the
// writer that never waits. What became pairable meanwhile (a report read, a
// read renewed while this thread wrote) this thread sends too, as long as
// the output takes everything at once: that costs no other thread a
// wake-up. What it cannot write at once is left, in order, to the pump.
void send_or_leave(session_input& input, Answers& answers, inkora_remote_try_write_func try_write) noexcept {
    bool wake = false;
    while (!answers.empty()) {
        size_t sent = 0;
        while (sent < answers.size() && try_send(answers[sent], try_write))
            ++sent;
        const bool all_sent = sent == answers.size();
        {
            MutexLock messages(readMessagesMutex);
            MutexLock handles(readHandleMessagesMutex);
            // The outbox is empty: answers were taken only with it empty, and
            // only the thread that took them adds to it.
            for (size_t i = sent; i < answers.size(); ++i)
                input.outbox.push_back(answers[i]);
            answers.clear();
            --input.in_flight;
            if (!all_sent || !take_answers_locked(input, answers))
                wake = has_work_locked(input) && make_ready_locked(input);
        }
        pthread_cond_broadcast(&readMessagesSent);
    }
    if (wake)
        inkora_event_trigger(&readMessagesEvent);
}

// After a read on a pad's reading thread: answers what the read queued for
// the requests that wait, with the writer that never waits; what it cannot
// write at once, and what another thread is sending answers of the session
// ahead of, goes to the pump.
void answer_after_read(session_input& input, inkora_remote_try_write_func try_write) noexcept {
    Answers answers;
    bool wake = false;
    {
        MutexLock messages(readMessagesMutex);
        MutexLock handles(readHandleMessagesMutex);
        if (!has_work_locked(input))
            return;
        if (!take_answers_locked(input, answers))
            wake = make_ready_locked(input);
    }
    if (!answers.empty())
        send_or_leave(input, answers, try_write);
    if (wake)
        inkora_event_trigger(&readMessagesEvent);
}

void drop_queue_locked(session_input& input) noexcept {
    while (inkora_list_item* item = input.readMessages->first) {
        inkora_serial_free_input_report(static_cast<inkora_serial_input_report*>(item->ptr));
        inkora_list_remove(input.readMessages, item);
    }
    input.queued_records = 0;
    input.queued_bytes = 0;
}

} // namespace

namespace inkora::remote {

remote_device_params* new_session_params(const char* path) noexcept {
    auto* session = static_cast<session_params*>(std::calloc(1, sizeof(session_params)));
    if (session == nullptr)
        return nullptr;
    new (&session->input) session_input();
    session_input& input = session->input;
    input.path = copy_text(path);
    input.readMessages = inkora_create_list();
    input.readHandleMessages = inkora_create_list();
    bool listed = false;
    if (input.path != nullptr && input.readMessages != nullptr && input.readHandleMessages != nullptr) {
        MutexLock lock(readMessagesMutex);
        listed = inputSessions != nullptr && inkora_list_add(inputSessions, &input) != nullptr;
    }
    if (!listed) {
        inkora_list_free(input.readMessages);
        inkora_list_free(input.readHandleMessages);
        std::free(input.path);
        std::free(session);
        return nullptr;
    }
    return &session->params;
}

void end_session_input(remote_device_params* params) noexcept {
    if (params == nullptr)
        return;
    session_input& input = reinterpret_cast<session_params*>(params)->input;
    Answers answers;
    {
        MutexLock messages(readMessagesMutex);
        {
            MutexLock handles(readHandleMessagesMutex);
            if (input.ended)
                return;
            // From here on no reading thread, request or pump adds to it,
            // and no thread takes answers of it.
            input.ended = true;
            input.input_ended = true;
            if (input.ready) {
                inkora_list_remove_ptr(readySessions, &input);
                input.ready = false;
            }
            inkora_list_remove_ptr(inputSessions, &input);
        }
        // Answers of this session another thread is sending go out first,
        // then those it left in the outbox.
        while (input.in_flight != 0)
            pthread_cond_wait(&readMessagesSent, &readMessagesMutex.mutex);
        {
            MutexLock handles(readHandleMessagesMutex);
            answers.swap(input.outbox);
            // Input that reached the queue before the end still answers the
            // requests parked for it (a read failure of the driver among it);
            // the other requests learn that the pad was closed, and input no
            // request took ends with the session.
            pair_locked(input, answers);
            while (inkora_list_item* item = input.readHandleMessages->first) {
                if (inkora_messages* answer = closed_answer(static_cast<inkora_read_handle*>(item->ptr)))
                    answers.push_back(answer);
                remove_handle_locked(input, item);
            }
            drop_queue_locked(input);
            if (input.dropped != 0)
                INKORA_LOG_INFO("Input queue of %s: %u input reports were dropped before the session ended.",
                                input.path, input.dropped);
            input.dropped = 0;
        }
    }
    send_answers(answers);
}

void free_session_params(remote_device_params* params) noexcept {
    if (params == nullptr)
        return;
    auto* session = reinterpret_cast<session_params*>(params);
    session_input& input = session->input;
    {
        MutexLock messages(readMessagesMutex);
        {
            MutexLock handles(readHandleMessagesMutex);
            if (!input.ended) {
                input.ended = true;
                if (input.ready)
                    inkora_list_remove_ptr(readySessions, &input);
                inkora_list_remove_ptr(inputSessions, &input);
            }
            while (inkora_list_item* item = input.readHandleMessages->first)
                remove_handle_locked(input, item);
            drop_queue_locked(input);
        }
        while (input.in_flight != 0)
            pthread_cond_wait(&readMessagesSent, &readMessagesMutex.mutex);
        MutexLock handles(readHandleMessagesMutex);
        for (inkora_messages* answer : input.outbox)
            inkora_free_message(answer);
        input.outbox.clear();
    }
    inkora_list_free(input.readMessages);
    inkora_list_free(input.readHandleMessages);
    std::free(input.path);
    input.~session_input();
    std::free(session);
}

bool park_read_now(const inkora_messages* message) noexcept {
    if (message == nullptr || try_write_hook.load() == nullptr)
        return false;
    uint32_t type = 0;
    std::memcpy(&type, &message->common.message_id, sizeof type);
    if (type == INKORA_MESSAGE_READ_REQUEST)
        return park_read(message, name_of(message->read_request.path), false, 0) == Parking::parked;
    if (type == INKORA_MESSAGE_READ_BULK_REQUEST)
        return park_read(message, name_of(message->read_bulk_req.path), true, message->read_bulk_req.maximum_reports) ==
               Parking::parked;
    return false;
}

int read_nice_target(rlim_t nice_limit) noexcept {
    constexpr int wanted = -10;
    if (nice_limit == RLIM_INFINITY || nice_limit >= static_cast<rlim_t>(20 - wanted))
        return wanted;
    return 20 - static_cast<int>(nice_limit);
}

} // namespace inkora::remote

extern "C" {

void inkora_serial_free_input_report(inkora_serial_input_report* report) {
    if (report == nullptr)
        return;
    std::free(report->error_msg);
    std::free(report->path);
    // A report queued by the input callback shares its record's allocation.
    if (report->report != reinterpret_cast<uint8_t*>(report + 1))
        std::free(report->report);
    std::free(report);
}

void inkora_handle_read_message(inkora_messages* message) {
    INKORA_FUNCTION_SCOPE();
    handle_read(message, inkora::remote::name_of(message->read_request.path), false, 0);
}

void inkora_handle_read_bulk_message(inkora_messages* message) {
    INKORA_FUNCTION_SCOPE();
    handle_read(message, inkora::remote::name_of(message->read_bulk_req.path), true,
                message->read_bulk_req.maximum_reports);
}

void inkora_add_message_to_queue(inkora_serial_input_report* report) {
    INKORA_FUNCTION_SCOPE();
    if (report == nullptr)
        return;
    bool wake = false;
    {
        MutexLock lock(readMessagesMutex);
        // The oldest session of the path that has not ended: a pad that was
        // unplugged and is being ended comes before a new session of the
        // same node.
        session_input* input = nullptr;
        for (inkora_list_item* item = inputSessions != nullptr ? inputSessions->first : nullptr;
             item != nullptr && input == nullptr; item = item->next) {
            auto* candidate = static_cast<session_input*>(item->ptr);
            if (!candidate->ended && report->path != nullptr && std::strcmp(candidate->path, report->path) == 0)
                input = candidate;
        }
        if (input == nullptr) {
            lock.unlock();
            inkora_serial_free_input_report(report);
            return;
        }
        wake = enqueue_locked(*input, report);
    }
    if (wake)
        inkora_event_trigger(&readMessagesEvent);
}

void inkora_remote_input_callback(inkora_device* device, inkora_input_report* report, uint8_t report_id,
                                  const uint8_t* raw, uint32_t raw_length) {
    INKORA_FUNCTION_SCOPE();
    (void)report;
    (void)report_id;
    session_input* input = input_of(device);
    if (input == nullptr)
        return;
    // One allocation per report: the record, then the bytes.
    auto* record = static_cast<inkora_serial_input_report*>(
        std::calloc(1, sizeof(inkora_serial_input_report) + static_cast<size_t>(raw_length)));
    if (record == nullptr) {
        INKORA_LOG_WARNING_LIMITED("Out of memory queueing an input report of %s; dropped.", device->path);
        return;
    }
    record->success = 1;
    if (raw_length != 0 && raw != nullptr) {
        record->report = reinterpret_cast<uint8_t*>(record + 1);
        std::memcpy(record->report, raw, raw_length);
        record->report_len = raw_length;
    }
    enqueue(*input, record);
}

void* inkora_open_device_read_thread(void* argument) {
    INKORA_FUNCTION_SCOPE();
    auto* device = static_cast<inkora_device*>(argument);
    session_input* input = input_of(device);
    INKORA_LOG_INFO("Device reading thread started for %s - %hhu", device->path, inkora_device_is_open(device));
    // A pad's node keeps only so many unread reports; a reader that a busy
    // machine leaves waiting loses the rest, unseen.
    // Real-time priority only when asked for: on a machine with few cores
    // every wake-up of a real-time thread costs tens of microseconds more
    // (bench-agent-cost), and a nice value keeps the pads read in time
    // beside busy processes at normal priority.
    const char* priority = std::getenv("INKORA_REMOTE_READ_PRIORITY");
    if (priority == nullptr || std::strcmp(priority, "normal") != 0) {
        static constexpr std::array<const char*, 3> names = {"normal priority", "a lowered nice value",
                                                             "real-time priority"};
        const bool realtime = priority != nullptr && std::strcmp(priority, "realtime") == 0;
        const int raised = inkora_remote_raise_read_priority(realtime ? 1 : 0);
        INKORA_LOG_INFO("Device reading thread for %s runs at %s.", device->path,
                        names[static_cast<size_t>(raised)]);
    }
    const inkora_remote_try_write_func try_write = try_write_hook.load();
    answering_after_read = try_write != nullptr && input != nullptr;
    while (inkora_device_is_open(device) == 1) {
        if (inkora_device_read(device) != INKORA_CODE_SUCCESS) {
            inkora_serial_input_report* record = new_failure_record(inkora_get_last_error());
            if (record != nullptr && input != nullptr)
                enqueue(*input, record);
            else
                inkora_serial_free_input_report(record);
        }
        if (answering_after_read)
            answer_after_read(*input, try_write);
    }
    answering_after_read = false;
    INKORA_LOG_INFO("Device reading thread ended for %s - %s", device->path, inkora_get_last_error());
    if (input != nullptr) {
        // No more input comes: the requests parked for the pad are answered
        // once what is queued has gone.
        bool wake = false;
        {
            MutexLock lock(readMessagesMutex);
            input->input_ended = true;
            wake = has_work_locked(*input) && make_ready_locked(*input);
        }
        if (wake)
            inkora_event_trigger(&readMessagesEvent);
    }
    return nullptr;
}

void inkora_remote_set_try_write(inkora_remote_try_write_func try_write) { try_write_hook.store(try_write); }

int inkora_remote_raise_read_priority(int allow_realtime) {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (allow_realtime != 0 && param.sched_priority >= 0 &&
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
        return 2;
    // A nice value is the thread's own on Linux; an unprivileged thread may
    // go down to 20 - RLIMIT_NICE.
    const pid_t tid = gettid();
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (current == -1 && errno != 0)
        return 0;
    // A privileged thread may take any value; an unprivileged one what its
    // limit allows.
    rlimit limit{};
    const int target = inkora::remote::read_nice_target(RLIM_INFINITY);
    if (target < current && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) == 0)
        return 1;
    if (getrlimit(RLIMIT_NICE, &limit) != 0)
        return 0;
    const int allowed = inkora::remote::read_nice_target(limit.rlim_cur);
    if (allowed < current && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), allowed) == 0)
        return 1;
    return 0;
}

inkora_messages* inkora_batch_input_messages(inkora_read_handle* handle, inkora_list* queue) {
    return assemble(handle, queue, nullptr);
}

void* inkora_pump_messages_thread(void* argument) {
    INKORA_FUNCTION_SCOPE();
    (void)argument;
    Answers answers;
    std::vector<session_input*> sending;
    while (running.load() == 1) {
        inkora_event_wait(&readMessagesEvent);
        if (running.load() == 0)
            break;
        {
            // Only sessions with something to pair are listed; each is
            // visited once per pass and its answers taken out.
            MutexLock messages(readMessagesMutex);
            MutexLock handles(readHandleMessagesMutex);
            if (readySessions->first == nullptr) {
                // Producers list a session and trigger after unlocking, so
                // no wake-up is lost by resetting here.
                inkora_event_reset(&readMessagesEvent);
                continue;
            }
            while (inkora_list_item* item = readySessions->first) {
                auto* input = static_cast<session_input*>(item->ptr);
                inkora_list_remove(readySessions, item);
                input->ready = false;
                // Another thread is sending answers of the session: it lists
                // the session again when it is done, if anything is left.
                if (input->in_flight != 0)
                    continue;
                const size_t before = answers.size();
                answers.insert(answers.end(), input->outbox.begin(), input->outbox.end());
                input->outbox.clear();
                pair_locked(*input, answers);
                if (answers.size() != before) {
                    ++input->in_flight;
                    sending.push_back(input);
                }
            }
        }
        // Sent with no lock held: a stalled channel holds up the pump only.
        send_answers(answers);
        if (!sending.empty()) {
            {
                MutexLock messages(readMessagesMutex);
                for (session_input* input : sending)
                    --input->in_flight;
            }
            pthread_cond_broadcast(&readMessagesSent);
            sending.clear();
        }
    }
    return nullptr;
}

} // extern "C"
