// `config show` and `config set`: the pad's configuration reports, read and
// written through the device library's record getters and setters, so they
// work the same for every driver (a pad over the channel, a local pad, a
// simulated one).
//
// Each report is a row of a table: its name on the command line, the
// library's getter and (for the writable ones) setter, and its fields, each
// with a name and the range of values the field can carry on the wire. A
// `config set` reads the report first, changes only the named fields, and
// writes the whole record back, so fields not named keep the pad's values.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "inkora-nibline-config.h"
#include "inkora-remote.h"

namespace inkora::tool {
namespace {

// Storage for any one record, zero-filled.
using RecordBuffer = std::vector<uint64_t>;

struct Field {
    std::string_view name;
    int64_t (*get)(const void* record) = nullptr;
    void (*set)(void* record, int64_t value) = nullptr;
    int64_t min = 0;
    int64_t max = 0;
    // Text fields (serial number, register bytes): shown as text, set as text.
    std::string (*get_text)(const void* record) = nullptr;
    void (*set_text)(void* record, std::string_view text) = nullptr;
};

// One row of the configuration table. read and write go through untyped record pointers, so every
// report shares the same code paths. size says how large a buffer read_record must provide.
struct Report {
    std::string_view name;
    uint8_t id = 0;       // the id read (power state: read as 21, written as 2)
    size_t size = 0;      // of the record
    // Fills the record; its first byte (report_id) stays 0 when the read failed.
    void (*read)(inkora_device* device, void* record) = nullptr;
    // Null for a read-only report.
    inkora_error_code (*write)(inkora_device* device, const void* record) = nullptr;
    // Listed in the order that `config show` prints them and that the error messages name them.
    std::vector<Field> fields;
};

// Splits a pointer-to-member type into the record type R and the member type M, so that
// field<&R::m> can recover both from the pointer alone.
template <typename T>
struct member_of;
template <typename R, typename M>
struct member_of<M R::*> {
    using record = R;
    using type = M;
};

// The range a field of type M holds on the wire: its own for integers, one
// byte for the enumerations (held as 32-bit numbers, sent as one byte).
template <typename M>
constexpr std::pair<int64_t, int64_t> natural_range() {
    // Examples: an enumeration gives 0..255, uint16_t gives 0..65535, a uint64_t member gives
    // 0..4294967295, and an int64_t member gives the int32_t range.
    if constexpr (std::is_enum_v<M>)
        return {0, 255};
    else if constexpr (std::is_same_v<M, uint64_t>)
        return {0, std::numeric_limits<uint32_t>::max()}; // 32 bits on the wire
    else if constexpr (std::is_same_v<M, int64_t>)
        return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    else
        return {static_cast<int64_t>(std::numeric_limits<M>::min()), static_cast<int64_t>(std::numeric_limits<M>::max())};
}

// Builds a numeric Field from a member pointer. The generated lambdas are captureless, so they
// convert to the plain function pointers Field holds, with the member baked in as a template
// argument.
template <auto Member>
Field field(std::string_view name) {
    using R = typename member_of<decltype(Member)>::record;
    using M = typename member_of<decltype(Member)>::type;
    // The range depends only on the member's type; bits() narrows it further for packed flags.
    const auto [min, max] = natural_range<M>();
    Field f;
    f.name = name;
    // One representation per field, whatever the record holds: the library
    // sign-extends some 32-bit wire fields into 64-bit members, so those are
    // cut back to the wire's 32 bits, unsigned or signed as the member is.
    f.get = [](const void* record) {
        // For example, a uint64_t member holding 0xFFFFFFFFFFFFFFFE (a sign-extended -2) reads
        // back as 4294967294 after the cut to uint32_t. That keeps it inside the 0..4294967295
        // range that `config set` accepts for the field.
        const M value = static_cast<const R*>(record)->*Member;
        if constexpr (std::is_same_v<M, uint64_t>)
            return static_cast<int64_t>(static_cast<uint32_t>(value));
        else if constexpr (std::is_same_v<M, int64_t>)
            return static_cast<int64_t>(static_cast<int32_t>(value));
        else
            return static_cast<int64_t>(value);
    };
    // No range check happens here; check_config_set has already held the value to min..max before
    // pad_config_set calls this.
    f.set = [](void* record, int64_t value) { static_cast<R*>(record)->*Member = static_cast<M>(value); };
    f.min = min;
    f.max = max;
    return f;
}

// A bit field of `bits` bits (the library shifts without masking, so the
// range is enforced here).
template <auto Member>
Field bits(std::string_view name, int bits) {
    // Starts from field() for the getter and setter, then replaces only the range.
    Field f = field<Member>(name);
    f.min = 0;
    // For example, bits 1 gives 0..1, bits 2 gives 0..3, and bits 3 gives 0..7, so
    // channel_lock_number=9 is refused.
    f.max = (int64_t{1} << bits) - 1;
    return f;
}

// Adapts a library getter that fills a caller's record through a pointer to the untyped
// Report::read signature.
template <typename R, void (*Get)(inkora_device*, R*)>
void read_ref(inkora_device* device, void* record) {
    Get(device, static_cast<R*>(record));
}

// Adapts a getter that returns the record by value; only the power-state row uses it.
template <typename R, R (*Get)(inkora_device*)>
void read_value(inkora_device* device, void* record) {
    *static_cast<R*>(record) = Get(device);
}

// Adapts a setter that takes the record by value, copying it out of the untyped buffer.
template <typename R, inkora_error_code (*Set)(inkora_device*, R)>
inkora_error_code write_value(inkora_device* device, const void* record) {
    return Set(device, *static_cast<const R*>(record));
}

// The serial-number setter takes a pointer and a length rather than a record. The length comes
// from strnlen bounded by the array size, so a buffer filled to its last byte without a terminator
// still yields a bounded count.
inkora_error_code write_serial_number(inkora_device* device, const void* record) {
    const auto* r = static_cast<const inkora_hid_feature_serial_number*>(record);
    return inkora_set_serial_number(device, r->serial_number,
                                    static_cast<uint32_t>(strnlen(r->serial_number, sizeof r->serial_number)));
}

// Lowercase hex, two digits per byte with no separators; for example, bytes {0x0a, 0xff} give
// "0aff".
std::string hex_bytes(const uint8_t* bytes, size_t count) {
    std::string text;
    // Two digits plus snprintf's terminating null fit in these four bytes.
    char two[4];
    // A count of zero returns an empty string.
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

// Shorthands for the table rows below, undefined again right after it so they stay local to this
// table.
#define INKORA_REF(R, getter) &read_ref<R, getter>
#define INKORA_SET(R, setter) &write_value<R, setter>

// The whole configuration table, built on first call and shared by every lookup below. Pointers
// that find_report and find_field return point into it and stay valid for the rest of the program.
const std::vector<Report>& reports() {
    using caps = inkora_hid_capabilities;
    using ds = inkora_hid_feature_display_settings;
    using dc = inkora_hid_feature_device_configure;
    using ccm = inkora_hid_feature_contact_count_maximum;
    using fa = inkora_hid_feature_frequency_amplitude;
    using ps = inkora_hid_feature_power_state;
    using cr = inkora_hid_feature_coordinate_range;
    using sn = inkora_hid_feature_serial_number;
    using om = inkora_hid_feature_operating_modes;
    using gp = inkora_hid_feature_general_parameters;
    using rg = inkora_hid_feature_register_get;
    using pp = inkora_hid_feature_pen_parameters;
    using tp = inkora_hid_feature_touch_parameters;
    using oc = inkora_hid_feature_output_parameters;
    using pc = inkora_hid_feature_peripheral_configuration;
    using cd = inkora_hid_feature_calibration_data;
    using di = inkora_hid_feature_display_info;
    using ve = inkora_hid_feature_version;
    using st = inkora_hid_feature_device_status;
    // A function-local static initialised by a lambda: C++ runs the lambda once, even if several
    // threads make the first call together. Nothing modifies the vector afterwards.
    static const std::vector<Report> table = [] {
        // Rows are pushed in the order that `config show` reads, prints and emits them.
        std::vector<Report> t;
        // Read-only: the write slot is nullptr, so check_config_set refuses it and names_of(true)
        // leaves it out.
        t.push_back({"display-info", 100, sizeof(di), INKORA_REF(di, inkora_get_display_info_ref), nullptr,
                     {field<&di::width>("width"), field<&di::height>("height"),
                      field<&di::color_depth>("color_depth"), field<&di::text_width>("text_width"),
                      field<&di::text_height>("text_height"), field<&di::region_count>("region_count"),
                      field<&di::max_caption_length>("max_caption_length")}});
        // Has only a text getter, so it is shown but can never be set. The three version numbers
        // are joined with dots; for example, {1, 2, 3} shows as "1.2.3".
        Field kernel{"kernel"};
        kernel.get_text = [](const void* r) {
            const auto* v = static_cast<const ve*>(r);
            return std::to_string(v->kernel_version[0]) + "." + std::to_string(v->kernel_version[1]) + "." +
                   std::to_string(v->kernel_version[2]);
        };
        // Built the same way as kernel, from firmware_version instead.
        Field firmware{"firmware"};
        firmware.get_text = [](const void* r) {
            const auto* v = static_cast<const ve*>(r);
            return std::to_string(v->firmware_version[0]) + "." + std::to_string(v->firmware_version[1]) + "." +
                   std::to_string(v->firmware_version[2]);
        };
        // Mixes two text fields with one numeric field; field_text and the JSON branch choose per
        // field.
        t.push_back({"version", 22, sizeof(ve), INKORA_REF(ve, inkora_get_version_ref), nullptr,
                     {kernel, firmware, field<&ve::asic_signature>("asic_signature")}});
        // Every status field is read-only because the row has no writer.
        t.push_back({"status", 13, sizeof(st), INKORA_REF(st, inkora_get_device_status_ref), nullptr,
                     {field<&st::is_initializing>("is_initializing"), field<&st::is_idle>("is_idle"),
                      field<&st::calibration_required>("calibration_required"),
                      field<&st::is_calibrating>("is_calibrating"),
                      field<&st::all_output_commands_locked>("all_output_commands_locked"),
                      field<&st::operating_mode_commands_locked>("operating_mode_commands_locked"),
                      field<&st::region_commands_locked>("region_commands_locked"),
                      field<&st::screen_commands_locked>("screen_commands_locked"),
                      field<&st::display_commands_locked>("display_commands_locked"),
                      field<&st::calibration_commands_locked>("calibration_commands_locked"),
                      field<&st::last_error>("last_error")}});
        // Capabilities are read-only; their numeric ranges come from natural_range but are never
        // checked, since nothing here sets them.
        t.push_back({"capabilities", 11, sizeof(caps), INKORA_REF(caps, inkora_get_capabilities_ref), nullptr,
                     {field<&caps::supported_reports>("supported_reports"),
                      field<&caps::coordinate_modes>("coordinate_modes"), field<&caps::display_id>("display_id"),
                      field<&caps::brightness_levels>("brightness_levels"),
                      field<&caps::contrast_levels>("contrast_levels"), field<&caps::color_depth>("color_depth"),
                      field<&caps::display_width>("display_width"), field<&caps::display_height>("display_height"),
                      field<&caps::digitizer_width>("digitizer_width"),
                      field<&caps::digitizer_height>("digitizer_height"),
                      field<&caps::coordinate_xmin>("coordinate_xmin"),
                      field<&caps::coordinate_xmax>("coordinate_xmax"),
                      field<&caps::coordinate_ymin>("coordinate_ymin"),
                      field<&caps::coordinate_ymax>("coordinate_ymax"),
                      field<&caps::calibration_xmin>("calibration_xmin"),
                      field<&caps::calibration_xmax>("calibration_xmax"),
                      field<&caps::calibration_ymin>("calibration_ymin"),
                      field<&caps::calibration_ymax>("calibration_ymax"),
                      field<&caps::mag_reader_id>("mag_reader_id"),
                      field<&caps::supports_screens_resources>("supports_screens_resources")}});
        // A writable report: `config set` reads it, changes the named fields, then passes the
        // whole record to inkora_set_display_settings.
        t.push_back({"display-settings", 102, sizeof(ds), INKORA_REF(ds, inkora_get_display_settings_ref),
                     INKORA_SET(ds, inkora_set_display_settings),
                     {field<&ds::brightness>("brightness"), field<&ds::contrast>("contrast"), field<&ds::red>("red"),
                      field<&ds::green>("green"), field<&ds::blue>("blue"), field<&ds::set_command>("set_command")}});
        // Writable; only device_mode and device_id are exposed.
        t.push_back({"device-configure", 15, sizeof(dc), INKORA_REF(dc, inkora_get_device_configure_ref),
                     INKORA_SET(dc, inkora_set_device_configure),
                     {field<&dc::device_mode>("device_mode"), field<&dc::device_id>("device_id")}});
        // Read-only, with a single field.
        t.push_back({"contact-count-maximum", 16, sizeof(ccm),
                     INKORA_REF(ccm, inkora_get_contact_count_maximum_ref), nullptr,
                     {field<&ccm::contact_count_max>("contact_count_max")}});
        // Writable; the three fields get their ranges from the member types.
        t.push_back({"frequency-amplitude", 20, sizeof(fa), INKORA_REF(fa, inkora_get_frequency_amplitude_ref),
                     INKORA_SET(fa, inkora_set_frequency_amplitude),
                     {field<&fa::frequency>("frequency"), field<&fa::pen_amplitude>("pen_amplitude"),
                      field<&fa::touch_amplitude>("touch_amplitude")}});
        // The only row read through read_value, because this getter returns the record. The id
        // column shows the read id (21).
        t.push_back({"power-state", 21, sizeof(ps), &read_value<ps, inkora_get_power_state>,
                     INKORA_SET(ps, inkora_set_power_state), {field<&ps::power_state>("power_state")}});
        // Read-only bounds of the coordinate space.
        t.push_back({"coordinate-range", 23, sizeof(cr), INKORA_REF(cr, inkora_get_coordinate_range_ref), nullptr,
                     {field<&cr::x_min>("x_min"), field<&cr::x_max>("x_max"), field<&cr::y_min>("y_min"),
                      field<&cr::y_max>("y_max")}});
        // The only settable text field. check_config_set keeps its value to at most 31 characters.
        Field serial{"serial_number"};
        serial.get_text = [](const void* r) {
            const auto* s = static_cast<const sn*>(r);
            // Stops at the first null or at the end of the array, whichever comes first, so an
            // unterminated buffer still gives bounded text.
            return std::string(s->serial_number, strnlen(s->serial_number, sizeof s->serial_number));
        };
        serial.set_text = [](void* r, std::string_view text) {
            auto* s = static_cast<sn*>(r);
            // Zero-filling first clears bytes left over from a longer previous serial. Copying at
            // most size - 1 bytes keeps a terminating zero, and longer text is cut short.
            std::memset(s->serial_number, 0, sizeof s->serial_number);
            std::memcpy(s->serial_number, text.data(), std::min(text.size(), sizeof s->serial_number - 1));
        };
        // Written through write_serial_number rather than INKORA_SET, because that setter takes
        // text and a length.
        t.push_back({"serial-number", 27, sizeof(sn), INKORA_REF(sn, inkora_get_serial_number_ref),
                     &write_serial_number, {serial}});
        // Read-only.
        t.push_back({"operating-modes", 40, sizeof(om), INKORA_REF(om, inkora_get_operating_modes_ref), nullptr,
                     {field<&om::supported_modes>("supported_modes"),
                      field<&om::acquisition_mode>("acquisition_mode"), field<&om::touch_mode>("touch_mode"),
                      field<&om::pen_mode>("pen_mode")}});
        // Most flags here are packed into bits inside the wire report, so bits() gives each one
        // its real width. samples and filter_frequency keep their natural ranges.
        t.push_back({"general-parameters", 41, sizeof(gp), INKORA_REF(gp, inkora_get_general_parameters_ref),
                     INKORA_SET(gp, inkora_set_general_parameters),
                     {bits<&gp::xy_output_enable>("xy_output_enable", 1),
                      bits<&gp::adc_output_enable>("adc_output_enable", 1),
                      bits<&gp::map_coordinates>("map_coordinates", 1),
                      bits<&gp::channel_lock_enable>("channel_lock_enable", 1),
                      bits<&gp::channel_lock_number>("channel_lock_number", 3),
                      bits<&gp::corner_lower_left>("corner_lower_left", 2),
                      bits<&gp::corner_upper_left>("corner_upper_left", 2),
                      bits<&gp::corner_lower_right>("corner_lower_right", 2),
                      bits<&gp::corner_upper_right>("corner_upper_right", 2), field<&gp::samples>("samples"),
                      field<&gp::filter_frequency>("filter_frequency")}});
        // Register bytes are shown as one hex string; with no text setter the field is
        // display-only.
        Field registers{"register_info"};
        registers.get_text = [](const void* r) {
            const auto* g = static_cast<const rg*>(r);
            return hex_bytes(g->register_info, sizeof g->register_info);
        };
        // Read-only, with a single hex text field.
        t.push_back({"asic-register", 43, sizeof(rg), INKORA_REF(rg, inkora_get_asic_register_ref), nullptr,
                     {registers}});
        // The three *_enable and tip_inverted flags are limited to 0 or 1; the other fields use
        // their member types' ranges.
        t.push_back({"pen-parameters", 50, sizeof(pp), INKORA_REF(pp, inkora_get_pen_parameters_ref),
                     INKORA_SET(pp, inkora_set_pen_parameters),
                     {field<&pp::proximity>("proximity"), field<&pp::auto_pen_threshold>("auto_pen_threshold"),
                      field<&pp::auto_touch_threshold>("auto_touch_threshold"),
                      field<&pp::adc_average>("adc_average"), field<&pp::coordinate_average>("coordinate_average"),
                      field<&pp::offset_interval>("offset_interval"),
                      field<&pp::debounce_pre_down>("debounce_pre_down"),
                      field<&pp::debounce_post_down>("debounce_post_down"),
                      field<&pp::debounce_pre_up>("debounce_pre_up"),
                      field<&pp::debounce_post_up>("debounce_post_up"),
                      bits<&pp::error_correction_enable>("error_correction_enable", 1),
                      bits<&pp::offset_correction_enable>("offset_correction_enable", 1),
                      bits<&pp::tip_inverted>("tip_inverted", 1), field<&pp::interrupt_rate>("interrupt_rate")}});
        // Only error_correction_enable is narrowed to one bit.
        t.push_back({"touch-parameters", 60, sizeof(tp), INKORA_REF(tp, inkora_get_touch_parameters_ref),
                     INKORA_SET(tp, inkora_set_touch_parameters),
                     {field<&tp::adc_average>("adc_average"), field<&tp::coordinate_average>("coordinate_average"),
                      field<&tp::slope_down>("slope_down"), field<&tp::slope_liftoff>("slope_liftoff"),
                      field<&tp::slope_minimum>("slope_minimum"), field<&tp::pressure_single>("pressure_single"),
                      field<&tp::pressure_multiple>("pressure_multiple"), field<&tp::gain>("gain"),
                      bits<&tp::error_correction_enable>("error_correction_enable", 1),
                      field<&tp::scale_x>("scale_x"), field<&tp::offset_x>("offset_x"),
                      field<&tp::scale_y>("scale_y"), field<&tp::offset_y>("offset_y")}});
        // compression is two bits (0..3). save_as_default and load_factory_settings are single-bit
        // flags written together with the rest of the record.
        t.push_back({"output-configuration", 91, sizeof(oc), INKORA_REF(oc, inkora_get_output_configuration_ref),
                     INKORA_SET(oc, inkora_set_output_configuration),
                     {field<&oc::output_report>("output_report"), field<&oc::output_mode>("output_mode"),
                      bits<&oc::compression>("compression", 2),
                      field<&oc::packets_per_second>("packets_per_second"),
                      bits<&oc::save_as_default>("save_as_default", 1),
                      bits<&oc::load_factory_settings>("load_factory_settings", 1)}});
        // Same flag layout as the output configuration, plus the mag-card output field.
        t.push_back({"peripheral-configuration", 92, sizeof(pc),
                     INKORA_REF(pc, inkora_get_peripheral_configuration_ref),
                     INKORA_SET(pc, inkora_set_peripheral_configuration),
                     {field<&pc::mag_card_output>("mag_card_output"),
                      bits<&pc::save_as_default>("save_as_default", 1),
                      bits<&pc::load_factory_settings>("load_factory_settings", 1)}});
        // Writable. Every field the table lists for it is sent back unchanged unless it is named
        // in `config set`.
        t.push_back({"calibration-data", 131, sizeof(cd), INKORA_REF(cd, inkora_get_calibration_data_ref),
                     INKORA_SET(cd, inkora_set_calibration_data),
                     {field<&cd::calibration_type>("calibration_type"),
                      bits<&cd::is_calibrated>("is_calibrated", 1), field<&cd::rotation_scale>("rotation_scale"),
                      field<&cd::local_multiplier_scale>("local_multiplier_scale"),
                      field<&cd::host_multiplier_scale>("host_multiplier_scale"),
                      field<&cd::rotation_sin_scaled>("rotation_sin_scaled"),
                      field<&cd::rotation_cos_scaled>("rotation_cos_scaled"),
                      field<&cd::local_width_calibrated>("local_width_calibrated"),
                      field<&cd::local_height_calibrated>("local_height_calibrated"),
                      field<&cd::local_x_multiplier_scaled>("local_x_multiplier_scaled"),
                      field<&cd::local_x_offset>("local_x_offset"),
                      field<&cd::local_y_multiplier_scaled>("local_y_multiplier_scaled"),
                      field<&cd::local_y_offset>("local_y_offset"),
                      field<&cd::host_x_multiplier_scaled>("host_x_multiplier_scaled"),
                      field<&cd::host_x_offset>("host_x_offset"),
                      field<&cd::host_y_multiplier_scaled>("host_y_multiplier_scaled"),
                      field<&cd::host_y_offset>("host_y_offset")}});
        // Moved into the static on return.
        return t;
    }();
    return table;
}

#undef INKORA_REF
#undef INKORA_SET

// Exact, case-sensitive match on the command-line name; returns null when no row matches.
const Report* find_report(std::string_view name) {
    for (const Report& report : reports())
        if (report.name == name)
            return &report;
    return nullptr;
}

// Matches any field, including read-only ones; callers check set and set_text themselves.
const Field* find_field(const Report& report, std::string_view name) {
    for (const Field& f : report.fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Comma-separated names in table order for error messages. With writable_only set, it keeps only
// rows that have a writer.
std::string names_of(bool writable_only) {
    std::string names;
    for (const Report& report : reports())
        if (!writable_only || report.write != nullptr)
            names += (names.empty() ? "" : ", ") + std::string(report.name);
    return names;
}

// Accepts the full int64_t range here; the per-field range check is left to the caller, so every
// out-of-range value gets the same message.
std::optional<int64_t> parse_integer(const std::string& text) {
    return parse_whole_number(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

// A record read into storage sized for its report, with the library's error text kept when the
// read failed.
struct ReadRecord {
    RecordBuffer buffer;
    bool ok = false;
    std::string error;
};

// Reads one report into a fresh zeroed buffer and decides success from the first byte.
ReadRecord read_record(inkora_device* device, const Report& report) {
    ReadRecord result;
    // Rounds up to whole uint64_t words, which also gives the buffer alignment for any record. For
    // example, a size of 10 gives (10 + 7) / 8 = 2 words, or 16 bytes.
    result.buffer.assign((report.size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    // Called before the read, so any error text gathered after it belongs to this read.
    inkora_report_error_internal("%s", "");
    // The buffer starts all zero, so a read that leaves it untouched also reads as failed.
    report.read(device, result.buffer.data());
    // Every record starts with its report_id byte, 0 when the read failed.
    result.ok = *reinterpret_cast<const uint8_t*>(result.buffer.data()) != 0;
    if (!result.ok)
        result.error = library_error();
    return result;
}

// Text fields come back as they are; numeric ones as a signed decimal, after field()'s cut to the
// wire width.
std::string field_text(const Field& f, const void* record) {
    if (f.get_text != nullptr)
        return f.get_text(record);
    return std::to_string(f.get(record));
}

} // namespace

// Checks a `config set` command line before any pad is touched. It returns the parsed assignments,
// or writes a message into *error and returns nullopt. The order of checks is: the report exists,
// it has a writer, at least one assignment is given, then each assignment in turn.
std::optional<std::vector<ConfigAssignment>> check_config_set(std::string_view report_name,
                                                              std::span<const std::string> assignments,
                                                              std::string* error) {
    const Report* report = find_report(report_name);
    if (report == nullptr) {
        *error = "no configuration report " + std::string(report_name) + "; the writable ones are: " + names_of(true);
        return std::nullopt;
    }
    if (report->write == nullptr) {
        *error = "the report " + std::string(report_name) + " is read-only; the writable ones are: " + names_of(true);
        return std::nullopt;
    }
    if (assignments.empty()) {
        *error = "say which fields to set: FIELD=VALUE ...";
        return std::nullopt;
    }
    std::vector<ConfigAssignment> parsed;
    // Stops at the first bad assignment, so the message names only that one.
    for (const std::string& assignment : assignments) {
        // Splits at the first '=', so a value may itself contain '='; "serial_number=a=b" sets the
        // text "a=b".
        const size_t equals = assignment.find('=');
        // A missing '=' or an empty field name ("=5") is refused; an empty value after '=' is
        // passed on to the checks below.
        if (equals == std::string::npos || equals == 0) {
            *error = "\"" + assignment + "\" is not FIELD=VALUE";
            return std::nullopt;
        }
        ConfigAssignment a;
        a.field = assignment.substr(0, equals);
        a.text = assignment.substr(equals + 1);
        const Field* f = find_field(*report, a.field);
        // Names that exist but have no setter, such as a version text, get the same message as
        // unknown names.
        if (f == nullptr || (f->set == nullptr && f->set_text == nullptr)) {
            std::string known;
            // Lists only the settable fields of this report.
            for (const Field& each : report->fields)
                if (each.set != nullptr || each.set_text != nullptr)
                    known += (known.empty() ? "" : ", ") + std::string(each.name);
            *error = "the report " + std::string(report_name) + " has no field " + a.field + "; its fields are: " + known;
            return std::nullopt;
        }
        // Numeric fields are parsed and held to min..max; text fields keep a.text and leave
        // a.value unset.
        if (f->set != nullptr) {
            const auto value = parse_integer(a.text);
            // For example, for compression (0..3), "3" passes, while "4", "-1" and "x" all fail
            // with the same message.
            if (!value || *value < f->min || *value > f->max) {
                *error = "the field " + a.field + " takes a whole number from " + std::to_string(f->min) + " to " +
                         std::to_string(f->max) + " (decimal or 0x hex), not \"" + a.text + "\"";
                return std::nullopt;
            }
            a.value = *value;
        } else if (a.text.size() > 31) {
            *error = "the field " + a.field + " holds at most 31 characters";
            return std::nullopt;
        }
        // A field named twice is kept twice; pad_config_set applies them in order, so the last one
        // wins.
        parsed.push_back(std::move(a));
    }
    return parsed;
}

// Describes a report's fields for the caller. writable may be null. An unknown name gives an empty
// vector and, when requested, writable set to false.
std::vector<ConfigFieldInfo> config_report_fields(std::string_view report_name, bool* writable) {
    std::vector<ConfigFieldInfo> fields;
    const Report* report = find_report(report_name);
    if (writable != nullptr)
        *writable = report != nullptr && report->write != nullptr;
    if (report == nullptr)
        return fields;
    for (const Field& f : report->fields)
        fields.push_back({std::string(f.name), f.get == nullptr, f.set != nullptr || f.set_text != nullptr, f.min, f.max});
    return fields;
}

// Table order, read-only reports included.
std::vector<std::string> config_report_names() {
    std::vector<std::string> names;
    for (const Report& report : reports())
        names.emplace_back(report.name);
    return names;
}

// Reads every report in table order and prints them as text or as one JSON document. Returns
// kExitNoAgent when the connection drops, kExitFailed when nothing could be read, and kExitOk
// otherwise.
int pad_config_show(Pad& pad, bool json) {
    // The writer is always filled, but its text is printed only in JSON mode.
    JsonWriter out;
    out.begin_document().key("pad").value(pad.alias).key("reports").begin_object();
    size_t readable = 0;
    for (const Report& report : reports()) {
        // Each report is read once; a failure is shown for that report and does not stop the loop.
        const ReadRecord record = read_record(pad.device, report);
        if (json) {
            // Each report object carries its id, whether it is writable and readable, and then
            // either its fields or the error text.
            out.key(report.name).begin_object().key("id").number(report.id).key("writable").flag(report.write != nullptr);
            out.key("readable").flag(record.ok);
            if (record.ok) {
                out.key("fields").begin_object();
                for (const Field& f : report.fields) {
                    out.key(f.name);
                    // Text fields become JSON strings and numeric fields become JSON numbers.
                    if (f.get_text != nullptr)
                        out.value(f.get_text(record.buffer.data()));
                    else
                        out.number(f.get(record.buffer.data()));
                }
                out.end_object();
            } else {
                out.key("error").value(record.error);
            }
            out.end_object();
        } else {
            // For example: "status (report 13):", or "power-state (report 21, writable): not
            // readable".
            std::printf("%s (report %u%s)%s\n", std::string(report.name).c_str(), report.id,
                        report.write != nullptr ? ", writable" : "", record.ok ? ":" : ": not readable");
            if (!record.ok) {
                // The library may give no reason; a placeholder keeps the indented line from being
                // blank.
                std::printf("  %s\n", record.error.empty() ? "(no reason given)" : record.error.c_str());
            } else {
                for (const Field& f : report.fields)
                    std::printf("  %-32s %s\n", std::string(f.name).c_str(), field_text(f, record.buffer.data()).c_str());
            }
        }
        if (record.ok)
            ++readable;
        // Once the connection is gone, every further read would fail too, so the remaining reports
        // are skipped.
        if (pad.connection_lost && pad.connection_lost())
            break;
    }
    // Closes the reports object and the document, even after an early break.
    out.end_object().end_object();
    if (json)
        std::printf("%s\n", out.text().c_str());
    std::fflush(stdout);
    // A lost connection takes precedence over the "nothing readable" result, since it explains why
    // reads failed.
    if (pad.connection_lost && pad.connection_lost()) {
        std::fputs("inkora-remote: the connection to the agent was lost while reading the configuration\n", stderr);
        return kExitNoAgent;
    }
    if (readable == 0) {
        std::fputs("inkora-remote: the pad answered none of the configuration reports\n", stderr);
        return kExitFailed;
    }
    return kExitOk;
}

// Applies assignments already checked by check_config_set for this same report name. It reads the
// current record, changes the named fields in it, and writes the whole record back, so fields that
// are not named keep the pad's current values.
int pad_config_set(Pad& pad, std::string_view report_name, const std::vector<ConfigAssignment>& assignments) {
    const Report* report = find_report(report_name);
    if (report == nullptr || report->write == nullptr)
        return kExitUsage; // checked by check_config_set before
    // If this read fails, nothing is sent, so a half-filled zero record can never reach the pad.
    ReadRecord record = read_record(pad.device, *report);
    if (!record.ok) {
        std::fprintf(stderr, "inkora-remote: cannot read the report %s before changing it: %s; nothing was written\n",
                     std::string(report_name).c_str(), record.error.c_str());
        return failure_code(pad);
    }
    for (const ConfigAssignment& a : assignments) {
        // Dereferenced without a null check: this relies on check_config_set having confirmed each
        // field exists and has a setter.
        const Field* f = find_field(*report, a.field);
        // For example, "gain=0x10" calls the numeric setter with the value check_config_set
        // parsed. serial_number calls set_text with the raw text.
        if (f->set != nullptr)
            f->set(record.buffer.data(), a.value);
        else
            f->set_text(record.buffer.data(), a.text);
    }
    // A single write for all assignments: either the whole modified record is accepted, or the pad
    // reports a failure.
    if (report->write(pad.device, record.buffer.data()) != INKORA_CODE_SUCCESS) {
        std::fprintf(stderr, "inkora-remote: the pad did not take the report %s: %s\n",
                     std::string(report_name).c_str(), library_error().c_str());
        return failure_code(pad);
    }
    // Echoes each assignment as typed, not as parsed; "gain=0x10" prints as "gain=0x10" rather
    // than 16.
    std::printf("%s written:", std::string(report_name).c_str());
    for (const ConfigAssignment& a : assignments)
        std::printf(" %s=%s", a.field.c_str(), a.text.c_str());
    std::printf("\n");
    std::fflush(stdout);
    return kExitOk;
}

} // namespace inkora::tool
