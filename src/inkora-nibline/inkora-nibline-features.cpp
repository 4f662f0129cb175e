// Feature reports read at open: device status, display info, version, the
// error-correction table with the unique identifier derived from it, and the
// region table; a pad's description (these with its capabilities) in one
// call; the byte-order helpers and the firmware interlock wait.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "inkora-debug.h"
#include "inkora-nibline-private.h"
#include "inkora-debug-scope.hpp"
#include "inkora-nibline.h"
#include "inkora-nibline-config.h"
#include "inkora-nibline-prefetch.hpp"

namespace {

// Number of status polls a wait makes before giving up; with the 1 ms sleep between polls, a full
// wait lasts about 100 ms plus the time of the reads themselves.
constexpr int32_t interlock_tries = 100;

// The interlock wait logs only its leaving line, at every exit.
class leaving_scope {
public:
    leaving_scope(const char* function, const char* file, int32_t line) noexcept
        : function_(function), file_(file), line_(line) {}
    // Runs on every return path of the wait, early or late, and logs only when the FINEST level
    // passes the debug gate. It reports the line given at construction, not the line of the
    // return.
    ~leaving_scope() {
        if (static_cast<uint32_t>(INKORA_DEBUG_LEVEL_FINEST) >= INKORA_DEBUG_GATE_VALUE())
            inkora_debug_report_message(function_, file_, line_, INKORA_DEBUG_LEVEL_FINEST, "<== Leaving Function");
    }
    // Copying is forbidden so each scope logs exactly one leaving line.
    leaving_scope(const leaving_scope&) = delete;
    leaving_scope& operator=(const leaving_scope&) = delete;

private:
    const char* function_;
    const char* file_;
    int32_t line_;
};
// Size of an MD5 digest; the computed digest length is checked against it before the identifier is
// returned.
constexpr uint32_t uuid_length = 16;

// Status bits of the interlock wait: bit k is the k-th locked flag.
uint32_t interlock_bits(const inkora_hid_feature_device_status& status) {
    return (status.all_output_commands_locked ? 1u : 0u) | (status.operating_mode_commands_locked ? 2u : 0u) |
           (status.region_commands_locked ? 4u : 0u) | (status.screen_commands_locked ? 8u : 0u) |
           (status.display_commands_locked ? 16u : 0u) | (status.calibration_commands_locked ? 32u : 0u);
}

// Reads a feature report into buffer (byte 0 set to id). On failure logs
// "Unable to get report" unless quiet, and returns false.
bool get_report(inkora_device* device, uint8_t id, std::vector<uint8_t>& buffer, bool quiet = false) {
    // Zeroing first means no bytes from an earlier use of the buffer survive into this read. The
    // buffer must hold at least one byte, since byte 0 carries the id.
    std::fill(buffer.begin(), buffer.end(), 0);
    buffer[0] = id;
    if (inkora_hid_get_feature_report(device, buffer.data(), static_cast<uint32_t>(buffer.size())) ==
        INKORA_CODE_SUCCESS)
        return true;
    if (!quiet)
        INKORA_LOG_WARNING("Unable to get report: %s", inkora_get_last_error());
    return false;
}

inkora_color color_of(const uint8_t* bytes) {
    // Sent as red, green, blue, alpha.
    inkora_color color;
    color.red = bytes[0];
    color.green = bytes[1];
    color.blue = bytes[2];
    color.alpha = bytes[3];
    return color;
}

// The reads of an interlock wait's first poll and the report behind it.
std::vector<std::pair<uint8_t, uint32_t>> reads_behind_wait(uint8_t id, uint32_t length) {
    std::vector<std::pair<uint8_t, uint32_t>> reads;
    // Legacy firmware makes wait_for_interlock return without polling, so the status read is
    // listed only when a poll will really happen. That keeps the batch in step with the reads that
    // follow.
    if (inkora_get_use_legacy_firmware() == 0)
        reads.emplace_back(INKORA_REPORT_ID_DEVICE_STATUS, INKORA_DEVICE_STATUS_LENGTH);
    reads.emplace_back(id, length);
    return reads;
}

// Length of a region report as the record's display info sizes it.
uint32_t regions_report_length(const inkora_device* device) {
    const uint32_t count = device->display_info.region_count;
    const uint32_t caption = device->display_info.max_caption_length;
    // One report-id byte followed by count fixed-plus-caption records. For example, 3 regions with
    // a 20-byte caption give 3 × (20 + fixed length) + 1.
    return count * (caption + INKORA_REGION_RECORD_FIXED_LENGTH) + 1;
}

inkora_device_region_info* read_regions(inkora_device* device, uint8_t id) {
    const uint32_t count = device->display_info.region_count;
    const uint32_t caption = device->display_info.max_caption_length;
    const uint32_t length = regions_report_length(device);
    std::vector<uint8_t> buffer(length, 0);
    // One entry at least, so that an empty table is a present, non-null array.
    auto* regions = static_cast<inkora_device_region_info*>(
        std::calloc(std::max<uint32_t>(count, 1), sizeof(inkora_device_region_info)));
    if (regions == nullptr) {
        INKORA_NIBLINE_ERROR("Out of memory reading the regions.");
        return nullptr;
    }
    // Over a driver with pipelining the wait's first status read and the
    // report go out together.
    const inkora::nibline::Prefetch ahead(device, reads_behind_wait(id, length));
    // The Prefetch object is built before this wait, so the status poll and the region read are
    // queued first. It lives until the function returns.
    if (wait_for_interlock(device, interlock_tries, INTERLOCK_REGION) == 0) {
        std::free(regions);
        return nullptr;
    }
    // The current-regions read keeps quiet about a failure; the default-regions read logs it.
    if (!get_report(device, id, buffer, id == INKORA_REPORT_ID_REGIONS)) {
        std::free(regions);
        return nullptr;
    }
    // Only count entries are filled; when count is 0 the single calloc'd entry stays all zero.
    inkora_parse_regions(buffer.data(), regions, count, caption);
    return regions;
}

} // namespace

extern "C" {

// Little-endian 16-bit read. Bytes 34 12 give 0x1234; bytes FF FF give -1, which callers cast back
// to uint16_t to get 65535.
int16_t get2(const uint8_t* buffer, int32_t offset) {
    return static_cast<int16_t>(static_cast<uint16_t>(buffer[offset] | (buffer[offset + 1] << 8)));
}

// Little-endian 32-bit read, sign-extended through int32_t. Bytes 01 00 00 80 give a negative
// value, and a cast to uint32_t restores 0x80000001.
int64_t get4(const uint8_t* buffer, int32_t offset) {
    const uint32_t value = static_cast<uint32_t>(buffer[offset]) | (static_cast<uint32_t>(buffer[offset + 1]) << 8) |
                           (static_cast<uint32_t>(buffer[offset + 2]) << 16) |
                           (static_cast<uint32_t>(buffer[offset + 3]) << 24);
    return static_cast<int64_t>(static_cast<int32_t>(value));
}

// Little-endian 16-bit write: 0x1234 is stored as 34 then 12.
void put2(uint8_t* buffer, int32_t offset, uint16_t value) {
    buffer[offset] = static_cast<uint8_t>(value & 0xFF);
    buffer[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Writes the low four bytes little-endian; any bits above 32 are dropped.
void put4(uint8_t* buffer, int32_t offset, uint64_t value) {
    for (int32_t i = 0; i < 4; ++i)
        buffer[offset + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

void inkora_set_legacy_firmware(int32_t version, uint8_t legacy) {
    INKORA_FUNCTION_SCOPE();
    (void)version;
    // Only the legacy flag is stored; version takes no part.
    inkora_set_use_legacy_firmware(legacy);
}

uint8_t wait_for_interlock(inkora_device* device, int32_t tries, int32_t interlock) {
    const leaving_scope scope(__func__, __FILE__, __LINE__);
    // Legacy firmware is reported as unlocked at once, with no status read and no sleep.
    if (inkora_get_use_legacy_firmware() == 1)
        return 1;
    const auto requested = static_cast<uint32_t>(interlock);
    uint32_t status_bits = 0;
    int32_t remaining = tries;
    // A tries value of 0 or less skips the loop and goes straight to the failure path, logging a
    // status of 0.
    while (remaining > 0) {
        inkora_hid_feature_device_status status;
        inkora_get_device_status_ref(device, &status);
        status_bits = interlock_bits(status);
        // The wait ends once none of the requested bits is set. For example, a request of 4
        // matches the region flag: status bits 5 still block the wait, while status bits 1 let it
        // end. A failed status read leaves every flag zero, so it counts as unlocked.
        if ((requested & status_bits) == 0) {
            // "took" counts the polls that found the lock set. With tries 100 and the lock clear
            // on the third poll, remaining is 98, so took is 2.
            INKORA_LOG_INFO("Firmware interlock successfully waited for, sleep: %u, requested interlock: %u, "
                            "returned status: %u, took: %u",
                            static_cast<unsigned>(tries), requested, status_bits,
                            static_cast<unsigned>(tries - remaining));
            return 1;
        }
        usleep(1000);
        --remaining;
    }
    INKORA_NIBLINE_ERROR("Problem waiting for firmware interlock: device didn't respond in time, sleep: %u, "
                         "requested interlock: %u, Returned status: %u",
                         static_cast<unsigned>(tries), requested, status_bits);
    return 0;
}

void inkora_get_device_status_ref(inkora_device* device, inkora_hid_feature_device_status* status) {
    INKORA_FUNCTION_SCOPE();
    // A null status pointer is ignored and no report is read.
    if (status == nullptr)
        return;
    // Cleared before the read, so a failed read leaves report_id 0, which callers take as the
    // failure signal.
    std::memset(status, 0, sizeof *status);
    std::vector<uint8_t> buffer(INKORA_DEVICE_STATUS_LENGTH);
    if (!get_report(device, INKORA_REPORT_ID_DEVICE_STATUS, buffer, true))
        return;
    status->report_id = INKORA_REPORT_ID_DEVICE_STATUS;
    // Byte 1 holds the initializing flag (bit 0) and the idle flag (bit 4). Byte 2 holds
    // calibration required (bit 0) and calibrating (bit 1). Byte 3 holds the lock flags in bits 0
    // to 5, in the same order interlock_bits packs them.
    status->is_initializing = buffer[1] & 0x01;
    status->is_idle = (buffer[1] >> 4) & 0x01;
    status->calibration_required = buffer[2] & 0x01;
    status->is_calibrating = (buffer[2] >> 1) & 0x01;
    status->all_output_commands_locked = buffer[3] & 0x01;
    status->operating_mode_commands_locked = (buffer[3] >> 1) & 0x01;
    status->region_commands_locked = (buffer[3] >> 2) & 0x01;
    status->screen_commands_locked = (buffer[3] >> 3) & 0x01;
    status->display_commands_locked = (buffer[3] >> 4) & 0x01;
    status->calibration_commands_locked = (buffer[3] >> 5) & 0x01;
    status->reserved1 = buffer[4];
    // get2 sign-extends; the cast back to uint16_t restores the raw 16-bit value.
    status->reserved2 = static_cast<uint16_t>(get2(buffer.data(), 5));
    status->last_error = static_cast<uint16_t>(get2(buffer.data(), 7));
    std::memcpy(status->error_info, &buffer[9], sizeof status->error_info); // bytes 9-72
}

inkora_hid_feature_device_status inkora_get_device_status(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    inkora_hid_feature_device_status status;
    inkora_get_device_status_ref(device, &status);
    return status;
}

inkora_error_code inkora_clear_last_error(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    // Sends a device-status report that carries only its id, with every other byte zero, and
    // returns the HID call's code unchanged.
    std::array<uint8_t, INKORA_DEVICE_STATUS_LENGTH> buffer{};
    buffer[0] = INKORA_REPORT_ID_DEVICE_STATUS;
    return inkora_hid_set_feature_report(device, buffer.data(), static_cast<uint32_t>(buffer.size()));
}

inkora_hid_feature_display_info inkora_get_display_info(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    inkora_hid_feature_display_info info;
    // Zeroed so that a failed read returns report_id 0 and a zero region count.
    std::memset(&info, 0, sizeof info);
    std::vector<uint8_t> buffer(INKORA_DISPLAY_INFO_LENGTH);
    if (!get_report(device, INKORA_REPORT_ID_DISPLAY_INFO, buffer))
        return info;
    info.report_id = buffer[0];
    info.width = static_cast<uint16_t>(get2(buffer.data(), 1));
    info.height = static_cast<uint16_t>(get2(buffer.data(), 3));
    info.color_depth = buffer[5];
    info.text_width = buffer[6];
    info.text_height = buffer[7];
    // region_count and max_caption_length together size and lay out the region report read later
    // from the device's display_info.
    info.region_count = buffer[8];
    info.max_caption_length = buffer[9];
    return info;
}

void inkora_get_display_info_ref(inkora_device* device, inkora_hid_feature_display_info* info) {
    INKORA_FUNCTION_SCOPE();
    // A null pointer is ignored; otherwise the whole struct is copied, a zeroed one on failure.
    if (info != nullptr)
        *info = inkora_get_display_info(device);
}

inkora_hid_feature_version inkora_get_version(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    inkora_hid_feature_version version;
    std::memset(&version, 0, sizeof version);
    std::vector<uint8_t> buffer(INKORA_VERSION_LENGTH);
    if (!get_report(device, INKORA_REPORT_ID_VERSION, buffer))
        return version;
    version.report_id = buffer[0];
    std::memcpy(version.kernel_version, &buffer[1], 3);   // bytes 1-3
    std::memcpy(version.firmware_version, &buffer[4], 3); // bytes 4-6
    // Bytes 7 and 8 are read little-endian.
    version.asic_signature = static_cast<uint16_t>(get2(buffer.data(), 7));
    return version;
}

void inkora_get_version_ref(inkora_device* device, inkora_hid_feature_version* version) {
    INKORA_FUNCTION_SCOPE();
    if (version != nullptr)
        *version = inkora_get_version(device);
}

inkora_hid_feature_error_correction_table inkora_get_error_correction_table(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    inkora_hid_feature_error_correction_table table;
    std::memset(&table, 0, sizeof table);
    // The Prefetch object is built before the interlock wait so its status poll and the table read
    // are queued together.
    const inkora::nibline::Prefetch ahead(
        device, reads_behind_wait(INKORA_REPORT_ID_ERROR_CORRECTION_TABLE, INKORA_ERROR_CORRECTION_TABLE_LENGTH));
    // When the report buffer stays locked, the zeroed table is returned, with report_id 0.
    if (wait_for_interlock(device, interlock_tries, INTERLOCK_REPORTBUFFER) == 0)
        return table;
    std::vector<uint8_t> buffer(INKORA_ERROR_CORRECTION_TABLE_LENGTH);
    if (!get_report(device, INKORA_REPORT_ID_ERROR_CORRECTION_TABLE, buffer))
        return table;
    table.report_id = buffer[0];
    std::memcpy(table.data, &buffer[1], sizeof table.data); // bytes 1-2048
    return table;
}

void inkora_get_error_correction_table_ref(inkora_device* device, inkora_hid_feature_error_correction_table* table) {
    INKORA_FUNCTION_SCOPE();
    // A null pointer is ignored; otherwise the 2 kB table is copied into it.
    if (table != nullptr)
        *table = inkora_get_error_correction_table(device);
}

uint8_t* inkora_get_device_uuid(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    // The table is 2 kB: keep it off the stack of a caller's thread.
    auto* table = static_cast<inkora_hid_feature_error_correction_table*>(std::malloc(sizeof(inkora_hid_feature_error_correction_table)));
    if (table == nullptr) {
        INKORA_NIBLINE_ERROR("Out of memory reading the error-correction table.");
        return nullptr;
    }
    inkora_get_error_correction_table_ref(device, table);
    // report_id 0 marks a failed wait or read, because the getter zeroes the table first.
    if (table->report_id == 0) {
        std::free(table);
        return nullptr;
    }
    // Zero-filled and sized for one MD5 digest of the table's data bytes. The caller releases it
    // with inkora_free_device_uuid.
    auto* uuid = static_cast<uint8_t*>(std::calloc(1, uuid_length));
    unsigned int digest_length = 0;
    // A failed allocation, a failed digest, or a digest of the wrong length all lead to the same
    // cleanup. free on a null uuid does nothing.
    if (uuid == nullptr ||
        EVP_Digest(table->data, sizeof table->data, uuid, &digest_length, EVP_md5(), nullptr) != 1 ||
        digest_length != uuid_length) {
        INKORA_NIBLINE_ERROR("Unable to compute the device's unique identifier.");
        std::free(uuid);
        std::free(table);
        return nullptr;
    }
    // Only the digest outlives the call; the table is freed on every path.
    std::free(table);
    return uuid;
}

// Releases an identifier from inkora_get_device_uuid; passing null does nothing.
void inkora_free_device_uuid(uint8_t* uuid) { std::free(uuid); }

inkora_device_region_info* inkora_get_regions(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    // Returns an array of display_info.region_count entries (at least one), to be released with
    // inkora_free_regions. Null means an allocation, wait or read failed.
    return read_regions(device, INKORA_REPORT_ID_REGIONS);
}

inkora_device_region_info* inkora_get_default_regions(inkora_device* device) {
    INKORA_FUNCTION_SCOPE();
    return read_regions(device, INKORA_REPORT_ID_DEFAULT_REGIONS);
}

void inkora_parse_regions(const uint8_t* report, inkora_device_region_info* regions, uint32_t count,
                          uint32_t caption_length) {
    INKORA_FUNCTION_SCOPE();
    // report must hold 1 + count × record_length bytes, and regions must hold count entries.
    if (report == nullptr || regions == nullptr)
        return;
    const size_t record_length = caption_length + INKORA_REGION_RECORD_FIXED_LENGTH;
    for (uint32_t i = 0; i < count; ++i) {
        // Records follow the report-id byte back to back. Record i starts at 1 + i ×
        // record_length; with a 20-byte caption, record 2 starts at 1 + 2 × (20 + fixed length).
        const uint8_t* record = report + 1 + i * record_length;
        inkora_device_region_info& entry = regions[i];
        // Zeroing the whole entry clears the parts of the union the type does not fill and
        // NUL-terminates the caption.
        std::memset(&entry, 0, sizeof entry);
        inkora_device_region_common& common = entry.common;
        common.region_number = record[0];
        common.region_type = static_cast<inkora_region_type>(record[1]);
        common.accept_touch = record[2] & 0x01;
        common.decode = (record[2] >> 1) & 0x01;
        common.visible = (record[2] >> 2) & 0x01;
        common.in_use = (record[2] >> 3) & 0x01;
        common.has_frame = (record[2] >> 4) & 0x01;
        common.reserved_1 = record[3];
        common.reserved_2 = static_cast<uint32_t>(get4(record, 4));
        common.x1 = static_cast<uint16_t>(get2(record, 8));
        common.x2 = static_cast<uint16_t>(get2(record, 10));
        common.y1 = static_cast<uint16_t>(get2(record, 12));
        common.y2 = static_cast<uint16_t>(get2(record, 14));
        common.color_foreground = color_of(record + 16);
        common.color_background = color_of(record + 20);
        // Bytes 24 onward depend on the type read from byte 1. The switch uses the raw byte, not
        // the enum cast stored above.
        switch (record[1]) {
        case INKORA_REGION_TYPE_CONTAINER:
            entry.container.ink_enable = record[24] & 0x01;
            entry.container.reserved_1 = (record[24] >> 1) & 0x03;
            entry.container.reserved_2 = record[25];
            entry.container.reserved_3 = static_cast<uint16_t>(get2(record, 26));
            break;
        case INKORA_REGION_TYPE_BUTTON: {
            entry.button.parent = record[24];
            entry.button.enable = record[25] & 0x01;
            entry.button.highlight_on_select = (record[25] >> 1) & 0x01;
            entry.button.clear_on_select = (record[25] >> 2) & 0x01;
            entry.button.reserved = static_cast<uint16_t>(get2(record, 26));
            // A caption longer than the field is cut to 99 characters; the
            // field ends with a NUL either way (the entry was zeroed).
            const size_t kept = std::min<size_t>(caption_length, INKORA_REGION_CAPTION_MAX);
            // Captions start at byte 28, right after the type-specific fields.
            std::memcpy(entry.button.caption, record + 28, kept);
            break;
        }
        case INKORA_REGION_TYPE_LINE:
            entry.line.parent = record[24];
            entry.line.width = record[25];
            entry.line.reserved = static_cast<uint16_t>(get2(record, 26));
            break;
        // Any other type keeps only the common fields, with the type-specific part left zero.
        default:
            break;
        }
    }
}

// Frees arrays from inkora_get_regions or inkora_get_default_regions; null does nothing.
void inkora_free_regions(inkora_device_region_info* regions) { std::free(regions); }

inkora_error_code inkora_get_device_info(inkora_device* device, inkora_device_info* info) {
    INKORA_FUNCTION_SCOPE();
    // Returns before touching info, so nothing is zeroed in this case.
    if (info == nullptr || device == nullptr) {
        INKORA_NIBLINE_ERROR("Parameter passed into inkora_get_device_info was null.");
        return INKORA_CODE_ERROR;
    }
    // Clearing first means the parts that fail read as zero, has_uuid stays 0, and regions stays
    // null unless read.
    std::memset(info, 0, sizeof *info);
    // Every report the getters below ask for, in their order, each wait's
    // first status read among them: over a driver with pipelining one batch,
    // taken by the getters as they go.
    std::vector<std::pair<uint8_t, uint32_t>> reads{{INKORA_REPORT_ID_VERSION, INKORA_VERSION_LENGTH}};
    for (const auto& read : reads_behind_wait(INKORA_REPORT_ID_ERROR_CORRECTION_TABLE,
                                              INKORA_ERROR_CORRECTION_TABLE_LENGTH))
        reads.push_back(read);
    // This status read is the one inkora_get_device_status makes.
    reads.emplace_back(INKORA_REPORT_ID_DEVICE_STATUS, INKORA_DEVICE_STATUS_LENGTH);
    reads.emplace_back(INKORA_REPORT_ID_CAPABILITIES, INKORA_CAPABILITIES_LENGTH);
    // The region length is computed from the same display_info that inkora_get_regions will use,
    // so the queued read matches the one it makes.
    for (const auto& read : reads_behind_wait(INKORA_REPORT_ID_REGIONS, regions_report_length(device)))
        reads.push_back(read);
    const inkora::nibline::Prefetch ahead(device, reads);

    // The first failure is the one reported, whatever the later parts do to
    // the last error.
    std::string failure;
    // Records only the first failed part, with the last error as it stood right after that part.
    auto check = [&](bool read, const char* part) {
        if (read || !failure.empty())
            return;
        const char* text = inkora_get_last_error();
        failure = std::string("Unable to read the ") + part + ": " +
                  (text != nullptr && *text != '\0' ? text : "no reason given");
    };
    info->version = inkora_get_version(device);
    check(info->version.report_id != 0, "version");
    // Reads the error-correction table a second time through the uuid path; the version read above
    // already sits ahead of it in the batch.
    uint8_t* uuid = inkora_get_device_uuid(device);
    check(uuid != nullptr, "unique identifier");
    if (uuid != nullptr) {
        std::memcpy(info->uuid, uuid, sizeof info->uuid);
        info->has_uuid = 1;
        inkora_free_device_uuid(uuid);
    }
    info->status = inkora_get_device_status(device);
    check(info->status.report_id != 0, "status");
    info->capabilities = inkora_get_capabilities(device);
    check(info->capabilities.report_id != 0, "capabilities");
    info->regions = inkora_get_regions(device);
    check(info->regions != nullptr, "regions");
    // The count comes from display_info, matching the entries parse_regions filled.
    if (info->regions != nullptr)
        info->region_count = device->display_info.region_count;
    // On an error, info keeps every part that did succeed, regions included, so the caller still
    // owes inkora_free_device_info.
    if (failure.empty())
        return INKORA_CODE_SUCCESS;
    INKORA_NIBLINE_ERROR("%s", failure.c_str());
    return INKORA_CODE_ERROR;
}

void inkora_free_device_info(inkora_device_info* info) {
    if (info == nullptr)
        return;
    inkora_free_regions(info->regions);
    // Reset so a repeated free does nothing and a stale pointer is not left behind.
    info->regions = nullptr;
}

} // extern "C"
