// The alias table, the lookup of sessions, and the enumeration, open and
// close handlers.
#include <cstdio>

#include "inkora-debug-ratelimit.hpp"
#include "inkora-remote-common-private.h"
#include "inkora-remote-policy.h"

using inkora::remote::MutexLock;

namespace {

// The session whose path equals path; the caller holds openDevicesMutex.
inkora_device* find_open_device_locked(const char* path) noexcept {
    // With no session list or no path, the lookup returns null without scanning.
    if (openDevices == nullptr || path == nullptr)
        return nullptr;
    for (inkora_list_item* item = openDevices->first; item != nullptr; item = item->next) {
        auto* device = static_cast<inkora_device*>(item->ptr);
        INKORA_LOG_FINE("Comparing '%s' to '%s'.", path, device->path != nullptr ? device->path : "");
        // A session with a null path is logged as an empty string and never matches. The scan is
        // linear and the first equal path wins.
        if (device->path != nullptr && std::strcmp(device->path, path) == 0) {
            INKORA_LOG_FINE("Found match.");
            return device;
        }
    }
    INKORA_LOG_FINE("No match found.");
    return nullptr;
}

// Wire size of one device record of an enumeration answer.
uint64_t device_record_size(size_t alias_len, const inkora_device& device) noexcept {
    const size_t model = device.model != nullptr ? std::strlen(device.model) : 0;
    const size_t manufacturer = device.manufacturer != nullptr ? std::strlen(device.manufacturer) : 0;
    // The record is a 4-byte length plus the alias, two 2-byte fields, then a 4-byte length plus
    // text for the model and for the manufacturer. For alias "3", model "Pen" and no manufacturer:
    // 4+1+2+2+4+3+4+0 = 20 bytes.
    return 4ull + alias_len + 2ull + 2ull + 4ull + model + 4ull + manufacturer;
}

// Unlinks device from the chain starting at head.
void unlink_device(inkora_device*& head, inkora_device* device) noexcept {
    // If the device is not in the chain, nothing is relinked and only its next pointer is cleared.
    if (head == device) {
        head = device->next;
    } else {
        for (inkora_device* d = head; d != nullptr; d = d->next) {
            if (d->next == device) {
                d->next = device->next;
                break;
            }
        }
    }
    // With next cleared, the device is a chain of one. Freeing it frees only it, and freeing the
    // old head no longer reaches it.
    device->next = nullptr;
}

} // namespace

namespace inkora::remote {

// The shared lookup, for the report handlers that use the session under the
// lock (see inkora-remote-reports.cpp).
inkora_device* find_session_locked(const char* path) noexcept { return find_open_device_locked(path); }

} // namespace inkora::remote

extern "C" {

// Returns the alias already stored for the path, or makes a new numbered one. The returned string
// stays owned by the table after the lock is released.
const char* inkora_get_device_alias(const char* path) {
    // A null path or a missing table gives null, checked before locking.
    if (path == nullptr || deviceAliases == nullptr)
        return nullptr;
    MutexLock lock(deviceAliasesMutex);
    for (inkora_list_item* item = deviceAliases->first; item != nullptr; item = item->next) {
        auto* entry = static_cast<inkora_device_alias*>(item->ptr);
        if (std::strcmp(entry->path, path) == 0)
            return entry->alias;
    }
    auto* entry = static_cast<inkora_device_alias*>(std::calloc(1, sizeof(inkora_device_alias)));
    char* path_copy = inkora::remote::copy_text(path);
    auto* alias = static_cast<char*>(std::calloc(INKORA_REMOTE_ALIAS_LEN, 1));
    // Freeing a null pointer does nothing, so one cleanup covers any mix of failed allocations.
    if (entry == nullptr || path_copy == nullptr || alias == nullptr) {
        std::free(entry);
        std::free(path_copy);
        std::free(alias);
        return nullptr;
    }
    // snprintf truncates the number to INKORA_REMOTE_ALIAS_LEN - 1 characters.
    std::snprintf(alias, INKORA_REMOTE_ALIAS_LEN, "%u", aliasCounter);
    entry->path = path_copy;
    entry->alias = alias;
    if (inkora_list_add(deviceAliases, entry) == nullptr) {
        std::free(entry);
        std::free(path_copy);
        std::free(alias);
        return nullptr;
    }
    // The counter advances only once the entry is stored, so a failed insert uses up no number.
    ++aliasCounter;
    return alias;
}

// Unknown names come back unchanged, so callers may pass either an alias or a real path.
const char* inkora_get_device_path(const char* name) {
    if (name == nullptr || deviceAliases == nullptr)
        return name;
    MutexLock lock(deviceAliasesMutex);
    for (inkora_list_item* item = deviceAliases->first; item != nullptr; item = item->next) {
        auto* entry = static_cast<inkora_device_alias*>(item->ptr);
        if (std::strcmp(entry->alias, name) == 0)
            return entry->path;
    }
    // A null table also returns the name as given.
    return name;
}

inkora_device* inkora_lookup_open_device(const char* name) {
    INKORA_FUNCTION_SCOPE();
    // The alias lock is released when inkora_get_device_path returns, before openDevicesMutex is
    // taken, so the two locks do not nest here.
    const char* path = inkora_get_device_path(name);
    MutexLock lock(openDevicesMutex);
    return find_open_device_locked(path);
}

void inkora_handle_deviceenum_message(inkora_messages* message) {
    INKORA_FUNCTION_SCOPE();
    inkora_messages* reply = inkora::remote::new_message(INKORA_MESSAGE_DEVICEENUM_RESPONSE, message->common.seq_num);
    if (reply == nullptr)
        return;
    MutexLock lock(enumDevicesMutex);
    inkora_device* chain = nullptr;
    // On failure the reply is sent as new_message built it, with no records filled in.
    if (inkora_list_devices(&chain) != INKORA_CODE_SUCCESS) {
        INKORA_LOG_WARNING_LIMITED("Failed to enumerate devices: %s", inkora_get_last_error());
        inkora::remote::send_reply(reply);
        return;
    }
    const uint32_t count = inkora_count_device_list(chain);
    // The count travels in one byte and the answer must fit the send
    // buffer: pads beyond either limit are left out of this answer.
    const uint32_t slots = count < 255u ? count : 255u;
    auto& answer = reply->enum_response;
    answer.device_list =
        slots != 0 ? static_cast<inkora_message_device*>(std::calloc(slots, sizeof(inkora_message_device))) : nullptr;
    // The running size starts with the header plus one byte for the count.
    uint64_t size = INKORA_SERIAL_HEADER_LEN + 1ull;
    uint32_t listed = 0;
    uint32_t hidden = 0;
    // If the calloc failed, the loop never runs and the answer carries zero pads.
    for (inkora_device* device = chain; device != nullptr && answer.device_list != nullptr && listed < slots;
         device = device->next) {
        // Pads the policy does not allow are not shown, and get no alias.
        if (!inkora::remote::policy::pad_allowed(inkora::remote::policy::current(), device->product_id)) {
            ++hidden;
            continue;
        }
        const char* alias = inkora_get_device_alias(device->path);
        // A pad whose alias could not be made counts neither as listed nor as hidden, so it sets
        // off the warning below.
        if (alias == nullptr)
            continue;
        const size_t alias_len = std::strlen(alias);
        const uint64_t record = device_record_size(alias_len, *device);
        // The loop breaks rather than skipping, so pads after the first one that does not fit are
        // not tried, even smaller ones.
        if (size + record > INKORA_SERIAL_SEND_BUFFER_LEN)
            break;
        size += record;
        inkora_message_device& entry = answer.device_list[listed++];
        inkora::remote::set_text(entry.path, entry.path_len, alias, alias_len);
        inkora::remote::set_text(entry.model, entry.model_len, device->model);
        inkora::remote::set_text(entry.manufacturer, entry.manufacturer_len, device->manufacturer);
        entry.product_id = device->product_id;
        entry.vendor_id = device->vendor_id;
    }
    // listed never exceeds slots, which is at most 255, so the cast keeps the value.
    answer.device_count = static_cast<uint8_t>(listed);
    // For example, count 300, hidden 10 and listed 255 give 265 < 300, and the warning is logged.
    if (listed + hidden < count)
        INKORA_LOG_WARNING_LIMITED("Enumeration found %u pads; only %u fit one answer, the rest are left out.", count, listed);
    // An answer with no records carries a null list rather than an empty allocation.
    if (listed == 0) {
        std::free(answer.device_list);
        answer.device_list = nullptr;
    }
    inkora::remote::send_reply(reply);
    // The chain is freed only after the reply has gone out.
    inkora_free_device_list(chain);
}

void inkora_handle_open_message(inkora_messages* message) {
    INKORA_FUNCTION_SCOPE();
    const inkora_message_open_request& request = message->open_request;
    const char* name = inkora::remote::name_of(request.path);
    inkora_messages* reply = inkora::remote::new_message(INKORA_MESSAGE_OPEN_RESPONSE, message->common.seq_num);
    if (reply == nullptr)
        return;
    auto& answer = reply->open_response;
    answer.success = 0;

    inkora_device* chain = nullptr;
    {
        MutexLock lock(enumDevicesMutex);
        // The result is not checked. A failed enumeration leaves chain null and the request ends
        // as "Unable to locate device".
        inkora_list_devices(&chain);
    }
    const char* path = inkora_get_device_path(name);
    inkora_device* device = chain;
    // The device is matched by an exact comparison against the resolved path. Entries with a null
    // path are passed over.
    while (device != nullptr && (device->path == nullptr || std::strcmp(device->path, path) != 0))
        device = device->next;

    char text[INKORA_REMOTE_ERROR_TEXT_LEN] = {};
    const inkora::remote::policy::Policy& policy = inkora::remote::policy::current();
    // The policy is checked first, so a refused pad gets the policy text even when it is already
    // open.
    if (device != nullptr && !inkora::remote::policy::pad_allowed(policy, device->product_id)) {
        std::snprintf(text, sizeof text, "refused by policy %s: pad product id 0x%04x is not in products",
                      policy.path.c_str(), static_cast<unsigned>(device->product_id));
        inkora::remote::set_text(answer.error, answer.error_len, text);
        INKORA_LOG_WARNING("Open of %s refused: product id 0x%04x is not allowed by policy %s.", device->path,
                           static_cast<unsigned>(device->product_id), policy.path.c_str());
    } else if (device == nullptr || inkora_lookup_open_device(name) != nullptr) {
        std::snprintf(text, sizeof text,
                      device == nullptr ? "Unable to locate device: %s" : "Device is already open in another program: %s",
                      name);
        inkora::remote::set_text(answer.error, answer.error_len, text);
    } else {
        // The path is set before opening, so a failed open answers with both the path and the
        // error, with success 0.
        inkora::remote::set_text(answer.path, answer.path_len, inkora_get_device_alias(path));
        // The device leaves the enumeration chain so that freeing the chain at the end cannot free
        // the session being opened.
        unlink_device(chain, device);
        if (inkora_open_device(device) != INKORA_CODE_SUCCESS) {
            inkora::remote::set_text(answer.error, answer.error_len, inkora_get_last_error());
            // Only the unlinked device is freed here, since its next pointer was cleared.
            inkora_free_device_list(device);
        } else {
            // The session is complete (callback, reading thread) before it
            // becomes visible in openDevices, so that a detach on the
            // hot-plug thread never meets half a session.
            remote_device_params* params = inkora::remote::new_session_params(device->path);
            device->user_defined = params;
            // The callback is registered before the reading thread starts, so the thread's first
            // read already has a place to queue input.
            inkora_register_input_callback(device, inkora_remote_input_callback);
            if (params == nullptr ||
                inkora_thread_init(&params->read_thread, inkora_open_device_read_thread, device) != INKORA_CODE_SUCCESS) {
                // Teardown reverses setup: close, free the parameters, clear the pointer, then
                // free the device.
                inkora_close_device(device);
                inkora::remote::free_session_params(params);
                device->user_defined = nullptr;
                inkora_free_device_list(device);
                inkora::remote::set_text(answer.error, answer.error_len, "Unable to start the device reading thread.");
            } else {
                MutexLock lock(openDevicesMutex);
                inkora_list_add(openDevices, device);
                // success becomes 1 only on this path; every other branch keeps the 0 set at the
                // start.
                answer.success = 1;
            }
        }
    }
    inkora::remote::send_reply(reply);
    // The chain no longer holds the opened device, which now belongs to openDevices.
    inkora_free_device_list(chain);
}

void inkora_handle_close_message(inkora_messages* message) {
    INKORA_FUNCTION_SCOPE();
    const inkora_message_close_request& request = message->close_request;
    const char* name = inkora::remote::name_of(request.path);
    // Looked up and taken out in one step: a detach on the hot-plug thread
    // cannot end the same session meanwhile.
    inkora_device* device = inkora::remote::take_open_device(inkora_get_device_path(name));
    inkora_messages* reply = inkora::remote::new_message(INKORA_MESSAGE_CLOSE_RESPONSE, message->common.seq_num);
    // Without a reply, the session is still ended and nothing is answered.
    if (reply == nullptr) {
        inkora::remote::end_session(device, false);
        return;
    }
    auto& answer = reply->close_response;
    // The name is echoed as the client sent it, alias or path. A null path gives zero length.
    inkora::remote::set_text(answer.path, answer.path_len, request.path, request.path != nullptr ? request.path_len : 0);
    if (device != nullptr) {
        // success only reflects the close result; the session is ended whichever way it goes.
        if (inkora_close_device(device) == INKORA_CODE_SUCCESS) {
            answer.success = 1;
        } else {
            answer.success = 0;
            inkora::remote::set_text(answer.error, answer.error_len, inkora_get_last_error());
        }
        // Ending the session joins its reading thread, answers the read
        // requests still parked for the pad (before this reply goes out) and
        // drops its queued input, so none of it reaches a later session on
        // the same path.
        INKORA_LOG_INFO("Freeing device %s", device->path);
        inkora::remote::end_session(device, false);
    } else {
        char text[INKORA_REMOTE_ERROR_TEXT_LEN] = {};
        // Reached when no open session matches the name, including one already ended by a detach.
        std::snprintf(text, sizeof text, "Unable to find device with path: %s", name);
        answer.success = 0;
        inkora::remote::set_text(answer.error, answer.error_len, text);
    }
    inkora::remote::send_reply(reply);
}

} // extern "C"
