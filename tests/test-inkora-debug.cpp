// Tests of the debug log, the traffic trace and the process fingerprint.
//
// Everything that depends on the environment runs in a forked child (see
// support/inkora-child-process.hpp): the child configures, reports and
// checks what only it can see (the gate, the handler list), the parent reads
// the files it left behind.

#include "inkora-debug.h"
#include "inkora-nibline-serial.h"

#include "inkora-debug-private.h"
#include "inkora-debug-ratelimit.hpp"
#include "inkora-debug-scope.hpp"
#include "support/inkora-child-process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Checks the debug log, the pcap traffic trace, the process fingerprint, the scope helper and the
// rate limiter by reading back the bytes they write. Pure pieces such as level names, token
// replacement, the formatter and the release-file parsers run in this process. Anything that reads
// the environment or touches the global gate and handler list runs through run_in_child, whose
// result gives the child's exit code and pid, so the parent can rebuild pid-based file names.
// Children report which check failed through distinct nonzero return codes, while the parent
// parses the log with parse_log and the capture with parse_pcap. The globals sink and scopeLine
// carry state between the callbacks or the scope function and the checks.
extern "C" void inkora_test_c_report(void);

namespace {

namespace fs = std::filesystem;
using inkora::test::environment;
using inkora::test::read_file;
using inkora::test::run_in_child;
using inkora::test::scratch_dir;
using inkora::test::write_file;

// ---------------------------------------------------------------------------
// Helpers: log records and pcap records as the files hold them.

struct log_record {
    // The fields follow the capture groups of the header regex in parse_log, in order; text holds
    // the record's second line without its three-space indent.
    std::string function;
    std::string level;
    std::string time;
    uint32_t process = 0;
    uint32_t thread = 0;
    std::string file;
    int line = 0;
    std::string text;
};

// Splits a log file into records; nullopt when any record is malformed.
std::optional<std::vector<log_record>> parse_log(const std::string& content) {
    // Matches a whole header line such as "fn() [level: WARNING, time: <local time>, process: 7,
    // thread: 9, location: src/a.cpp:12]". The location group is greedy, so a path that holds
    // colons still splits at its last colon, and the line number may be negative.
    static const std::regex header(
        R"(^(\S+)\(\) \[level: ([A-Z]+), time: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d), process: (\d+), thread: (\d+), location: (.*):(-?\d+)\]$)");
    std::vector<log_record> records;
    // Offset of the next record's first byte; the loop stops exactly at the end of the content, so
    // an empty file gives an empty vector rather than nullopt.
    size_t at = 0;
    while (at < content.size()) {
        const size_t end1 = content.find('\n', at);
        // Every record needs two newline-terminated lines. A record cut inside its text, with no
        // final newline, makes the whole parse fail, which is why the long-report test parses only
        // what follows the cut.
        if (end1 == std::string::npos) {
            return std::nullopt;
        }
        const size_t end2 = content.find('\n', end1 + 1);
        if (end2 == std::string::npos) {
            return std::nullopt;
        }
        const std::string first = content.substr(at, end1 - at);
        const std::string second = content.substr(end1 + 1, end2 - end1 - 1);
        std::smatch m;
        // The rfind at position 0 is a prefix test: the second line must start with exactly three
        // spaces, otherwise the content is treated as interleaved or malformed.
        if (!std::regex_match(first, m, header) || second.rfind("   ", 0) != 0) {
            return std::nullopt;
        }
        log_record r;
        r.function = m[1];
        r.level = m[2];
        r.time = m[3];
        // The regex has already limited these groups to digits, so stoul and stoi see only numeric
        // text here.
        r.process = static_cast<uint32_t>(std::stoul(m[4]));
        r.thread = static_cast<uint32_t>(std::stoul(m[5]));
        r.file = m[6];
        r.line = std::stoi(m[7]);
        r.text = second.substr(3);
        records.push_back(std::move(r));
        // Moves past the second newline, so the next iteration starts at the following record's
        // header.
        at = end2 + 1;
    }
    return records;
}

// Collects record texts in file order, so tests can compare the whole sequence with one vector
// equality.
std::vector<std::string> texts_of(const std::vector<log_record>& records) {
    std::vector<std::string> texts;
    for (const auto& r : records) {
        texts.push_back(r.text);
    }
    return texts;
}

// Reads four bytes at the given offset as a little-endian unsigned value, for example 0x2a 0x00
// 0x00 0x00 gives 42. The caller must make sure four bytes exist from that offset on.
uint32_t le32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Reads two bytes as a big-endian value, the order the frame header uses; for example 0x00 0x80
// gives 128.
uint16_t be16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}

// One capture record: the four 32-bit little-endian fields of its 16-byte record header, followed
// by the captured bytes.
struct pcap_record {
    uint32_t ts_sec = 0;
    uint32_t ts_usec = 0;
    uint32_t incl_len = 0;
    uint32_t orig_len = 0;
    std::string frame; // incl_len bytes
};

// The records after a 24-byte global header; nullopt when the file does not
// split exactly into whole records.
std::optional<std::vector<pcap_record>> parse_pcap(const std::string& content) {
    // A file shorter than the 24-byte global header cannot be a capture. A file of exactly 24
    // bytes gives an empty vector, the case the header-only checks rely on.
    if (content.size() < 24) {
        return std::nullopt;
    }
    std::vector<pcap_record> records;
    size_t at = 24;
    while (at < content.size()) {
        // A trailing piece shorter than a record header means the records do not tile the file.
        if (content.size() - at < 16) {
            return std::nullopt;
        }
        pcap_record r;
        r.ts_sec = le32(content, at);
        r.ts_usec = le32(content, at + 4);
        r.incl_len = le32(content, at + 8);
        r.orig_len = le32(content, at + 12);
        at += 16;
        // The subtraction cannot wrap because the loop keeps at no greater than the size. A record
        // that claims more bytes than remain fails the parse instead of reading past the end.
        if (content.size() - at < r.incl_len) {
            return std::nullopt;
        }
        r.frame = content.substr(at, r.incl_len);
        at += r.incl_len;
        records.push_back(std::move(r));
    }
    return records;
}

// Builds a byte string from small integers, each cut to a char, so values from 0x80 to 0xff become
// their single byte.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (const int v : values) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

// Checks the synthetic 42-byte frame header of one record.
void expect_frame_header(const pcap_record& r, uint32_t payload, bool incoming) {
    // Labels any failure with the payload and direction, since the helper is called once per
    // record.
    SCOPED_TRACE("payload " + std::to_string(payload) + (incoming ? " incoming" : " outgoing"));
    // An ASSERT inside a void helper returns only from this helper, so the calling test goes on
    // with its own checks.
    ASSERT_GE(r.frame.size(), 42u);
    // Incoming records carry 1 as the source and 2 as the destination, and outgoing ones swap
    // them; the same pair shows up both in the first 12 bytes and at offsets 26 to 33.
    const int src = incoming ? 1 : 2;
    const int dst = incoming ? 2 : 1;
    EXPECT_EQ(r.frame.substr(0, 6), bytes({dst, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.frame.substr(6, 6), bytes({src, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.frame.substr(12, 4), bytes({0x08, 0x00, 0x45, 0x00}));
    // The length at offset 16 is the payload plus 28; for a 100-byte payload it is 128, as the
    // byte-layout test checks directly.
    EXPECT_EQ(be16(r.frame, 16), payload + 28);
    EXPECT_EQ(r.frame.substr(18, 8), bytes({0, 0, 0x40, 0, 0x80, 0x11, 0, 0}));
    EXPECT_EQ(r.frame.substr(26, 4), bytes({src, 0, 0, 0}));
    EXPECT_EQ(r.frame.substr(30, 4), bytes({dst, 0, 0, 0}));
    EXPECT_EQ(be16(r.frame, 34), 1000);
    EXPECT_EQ(be16(r.frame, 36), 1000);
    // The length at offset 38 is the payload plus 8, so 100 payload bytes give 108. Both lengths
    // are 16-bit, which is what bounds the cut of oversized chunks.
    EXPECT_EQ(be16(r.frame, 38), payload + 8);
    EXPECT_EQ(be16(r.frame, 40), 0);
}

// Decimal text of a child's pid, used to rebuild the default names that embed it.
std::string pid_text(pid_t pid) {
    return std::to_string(pid);
}

// ---------------------------------------------------------------------------
// Pure building blocks, in this process.

TEST(InkoraDebugLevelName, EveryLevelAndUnknownValues) {
    // Every defined value from 0 to 700 in steps of 100 maps to its name. Values between or beyond
    // them, such as 1, 350, 701 and the largest 32-bit value, must give "UNKNOWN" rather than a
    // nearby level.
    const std::vector<std::pair<uint32_t, std::string>> cases{
        {0, "ALL"},      {100, "FINEST"},  {200, "FINER"},   {300, "FINE"},      {400, "INFO"},
        {500, "WARNING"}, {600, "SEVERE"}, {700, "NONE"},    {1, "UNKNOWN"},     {350, "UNKNOWN"},
        {701, "UNKNOWN"}, {UINT32_MAX, "UNKNOWN"}};
    for (const auto& [value, name] : cases) {
        // The cast puts arbitrary numbers into the enum, which is how the unknown branch gets
        // reached.
        EXPECT_STREQ(inkora_debug_get_level_name(static_cast<inkora_debug_level>(value)), name.c_str()) << value;
    }
}

// Only the first occurrence is replaced; an empty replacement deletes the token, partial tokens
// stay as they are, and an empty token leaves the text alone.
TEST(InkoraDebugReplaceToken, ReplacesTheFirstOccurrenceOnly) {
    struct replace_case {
        const char* text;
        const char* token;
        const char* replacement;
        const char* expected;
    };
    const std::array<replace_case, 7> cases{{
        {"a-${pid}-${pid}.log", "${pid}", "4242", "a-4242-${pid}.log"},
        {"${label}", "${label}", "remote", "remote"},
        {"x${random}", "${random}", "", "x"},
        {"no token here", "${pid}", "1", "no token here"},
        {"${pi}d ${pid", "${pid}", "1", "${pi}d ${pid"},
        {"", "${pid}", "1", ""},
        {"keep", "", "1", "keep"},
    }};
    for (const auto& c : cases) {
        // replace_token takes the address of the pointer, and the loop frees whatever pointer is
        // left, so the input is heap memory from strdup.
        char* text = strdup(c.text);
        replace_token(&text, c.token, c.replacement);
        EXPECT_STREQ(text, c.expected) << c.text;
        free(text);
    }
    // A null text stays null and nothing is allocated.
    char* nothing = nullptr;
    replace_token(&nothing, "${pid}", "1");
    EXPECT_EQ(nothing, nullptr);
}

// INKORA_PRINTF(6, 7) lets the compiler check each test's format against its arguments. The helper
// fixes process 7 and thread 9, so the formatted header is predictable.
inkora_debug_message* make_message(const char* function, const char* file, int32_t line, time_t when,
                                   inkora_debug_level level, const char* format, ...) INKORA_PRINTF(6, 7);
inkora_debug_message* make_message(const char* function, const char* file, int32_t line, time_t when,
                                   inkora_debug_level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The 7 and 9 here come back as "process: 7, thread: 9" in the expected formatter text.
    inkora_debug_message* m = inkora_debug_create_message(function, file, line, when, 7, 9, level, format, args);
    va_end(args);
    return m;
}

// The formatter prints local time, so the expected text is built the same way and the test holds
// in any time zone. The 30-byte buffer fits the 19 formatted characters plus the terminator.
std::string local_time_text(time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    std::array<char, 30> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &local);
    return text.data();
}

TEST(InkoraDebugFormatter, RendersTheTwoLineRecord) {
    const time_t when = 1700000000;
    // The fixed timestamp gives a deterministic time field once local_time_text renders it.
    inkora_debug_message* m = make_message("fn", "src/a.cpp", 12, when, INKORA_DEBUG_LEVEL_WARNING, "hello %d", 5);
    ASSERT_NE(m, nullptr);
    size_t length = 0;
    // The formatter returns heap text, released below with free, and passes its length back
    // through the last argument.
    char* text = inkora_debug_default_formatter(&inkora_debug_file_handler, m, &length);
    const std::string expected = "fn() [level: WARNING, time: " + local_time_text(when) +
                                 ", process: 7, thread: 9, location: src/a.cpp:12]\n   hello 5\n";
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(length, expected.size());
    // The default filter passes this message, returning 1.
    EXPECT_EQ(inkora_debug_default_filter(&inkora_debug_file_handler, m), 1);
    free(text);
    inkora_debug_free_message(m);
    // Freeing a null message must be a harmless no-op.
    inkora_debug_free_message(nullptr);
}

// Three text lengths straddle the cut: 8190 (at the text limit), 8191 (one over) and 9000 (well
// over).
TEST(InkoraDebugFormatter, LongTextIsCutAt8190AndTheRecordAt8191) {
    const std::string longText(9000, 'x');
    for (const size_t textLen : {size_t{8190}, size_t{8191}, size_t{9000}}) {
        SCOPED_TRACE(textLen);
        inkora_debug_message* m = make_message("fn", "f.c", 1, 0, INKORA_DEBUG_LEVEL_INFO, "%.*s",
                                               static_cast<int>(textLen), longText.c_str());
        ASSERT_NE(m, nullptr);
        // The stored text keeps at most 8190 characters: 8190 stays 8190, while 8191 and 9000 both
        // drop to 8190.
        EXPECT_EQ(std::strlen(m->message), std::min<size_t>(textLen, 8190));
        size_t length = 0;
        char* text = inkora_debug_default_formatter(&inkora_debug_file_handler, m, &length);
        // Header plus 8190 characters is longer than 8191, so all three cases end at exactly 8191
        // bytes, and the record keeps its header start but loses its closing newline.
        EXPECT_EQ(length, 8191u);
        EXPECT_EQ(std::strlen(text), 8191u);
        EXPECT_EQ(std::string(text, 4), "fn()");
        free(text);
        inkora_debug_free_message(m);
    }
}

// ---------------------------------------------------------------------------
// Key-value files and the distribution.

struct kv_case {
    // The name feeds SCOPED_TRACE; pairs are the expected key and value in file order.
    const char* name;
    std::string content;
    std::vector<std::pair<std::string, std::string>> pairs;
};

TEST(InkoraDebugKeyValueFile, ParsesLinesAsTheReleaseFilesHoldThem) {
    // "K=" plus 2045 bytes is exactly the 2047-byte first piece, so the second piece starts with
    // "X=". The whole line is 2 + 2045 + 2 + 951 = 3000 bytes before its newline.
    const std::string longValue1(2045, 'v');
    const std::string longValue2(951, 'w');
    // A value that starts with a quote loses its first and last character even when the last one
    // is no quote, so "\"abc" becomes "ab" and a lone quote gives an empty value. Keys and values
    // keep their spaces, only the first equals sign splits, lines with no equals sign are skipped,
    // and lines starting with a hash are parsed like any other.
    const std::vector<kv_case> cases{
        {"quoted after unquoted", "NAME=Example\nPRETTY_NAME=\"Example Linux 1.0\"\n",
         {{"NAME", "Example"}, {"PRETTY_NAME", "Example Linux 1.0"}}},
        {"last line without newline", "ID=x\nPRETTY_NAME=\"Example Linux 1.0\"",
         {{"ID", "x"}, {"PRETTY_NAME", "Example Linux 1.0"}}},
        {"lone quote", "KEY=\"\n", {{"KEY", ""}}},
        {"empty value", "KEY=\n", {{"KEY", ""}}},
        {"line without equals skipped", "junk\n\nA=1\n", {{"A", "1"}}},
        {"key and value untrimmed", " K = v \n", {{" K ", " v "}}},
        {"only the first equals splits", "A=b=c\n", {{"A", "b=c"}}},
        {"comment lines take part", "#C=1\n", {{"#C", "1"}}},
        {"quote only at the end stays", "A=x\"\n", {{"A", "x\""}}},
        {"opening quote drops the last character", "A=\"abc\n", {{"A", "ab"}}},
        // A 3000-byte line arrives as a piece of 2047 bytes and the rest, each
        // handled as a line of its own.
        {"3000-byte line in two pieces", "K=" + longValue1 + "X=" + longValue2 + "\n",
         {{"K", longValue1}, {"X", longValue2}}},
        {"empty file", "", {}},
    };
    const scratch_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, so no state carries over from the case before.
        const fs::path file = dir / "kv";
        write_file(file, c.content);
        inkora_list* list = inkora_create_list();
        // Any file that exists, even an empty one, returns 1; a missing file returns 0 and adds
        // nothing.
        ASSERT_EQ(read_key_value_pair_file(file.c_str(), list), 1);
        std::vector<std::pair<std::string, std::string>> got;
        for (inkora_list_item* item = list->first; item != nullptr; item = item->next) {
            // Each list item's ptr holds a key_value_pair; reading it in list order gives the file
            // order.
            const auto* pair = static_cast<const key_value_pair*>(item->ptr);
            got.emplace_back(pair->key, pair->value);
        }
        EXPECT_EQ(got, c.pairs);
        // Frees the pairs along with the list; a null list is accepted as well.
        free_keypair_list(list);
    }
    inkora_list* list = inkora_create_list();
    EXPECT_EQ(read_key_value_pair_file((dir / "missing").c_str(), list), 0);
    EXPECT_EQ(inkora_list_count(list), 0u);
    free_keypair_list(list);
    free_keypair_list(nullptr);
}

// Points the distribution files at a scratch root for the length of a scope.
struct distribution_root_guard {
    // Points linux_get_distribution at a scratch root for this scope; the destructor passes
    // nullptr to go back to the default. Copying is deleted, so the reset runs exactly once.
    explicit distribution_root_guard(const std::string& root) {
        inkora::debug_detail::set_distribution_root(root.c_str());
    }
    ~distribution_root_guard() { inkora::debug_detail::set_distribution_root(nullptr); }
    distribution_root_guard(const distribution_root_guard&) = delete;
    distribution_root_guard& operator=(const distribution_root_guard&) = delete;
};

struct distro_case {
    const char* name;
    // Paths are relative to the scratch root, for example "etc/os-release".
    std::map<std::string, std::string> files; // path under the root -> content
    const char* expected;
};

TEST(InkoraDebugDistribution, FallsBackThroughTheReleaseFiles) {
    // Lookup order: etc/os-release, usr/lib/os-release, etc/lsb-release, then the first line of
    // etc/redhat-release, and finally "Linux (Unknown)". Within one file, whichever of PRETTY_NAME
    // and DISTRIB_DESCRIPTION comes first wins, and an empty redhat-release counts as no source.
    const std::vector<distro_case> cases{
        {"os-release pretty name",
         {{"etc/os-release", "NAME=\"Example\"\nPRETTY_NAME=\"Example Linux 1.0\"\n"}},
         "Example Linux 1.0"},
        {"first of the two keys in the file wins",
         {{"etc/os-release", "DISTRIB_DESCRIPTION=First\nPRETTY_NAME=Second\n"}},
         "First"},
        {"etc os-release without the keys, usr lib one with",
         {{"etc/os-release", "NAME=Example\n"}, {"usr/lib/os-release", "PRETTY_NAME=\"From usr lib\"\n"}},
         "From usr lib"},
        {"lsb-release when both os-release files give nothing",
         {{"etc/os-release", "ID=x\n"}, {"etc/lsb-release", "DISTRIB_ID=Ex\nDISTRIB_DESCRIPTION=\"Ex 22.04\"\n"}},
         "Ex 22.04"},
        {"etc os-release wins over lsb-release",
         {{"etc/os-release", "PRETTY_NAME=A\n"}, {"etc/lsb-release", "DISTRIB_DESCRIPTION=B\n"}},
         "A"},
        {"redhat-release first line without newline",
         {{"etc/redhat-release", "Example Enterprise release 9.3 (Plow)\nsecond line\n"}},
         "Example Enterprise release 9.3 (Plow)"},
        {"redhat-release used after key-less release files",
         {{"etc/os-release", "NAME=x\n"}, {"etc/redhat-release", "Red\n"}},
         "Red"},
        {"empty redhat-release", {{"etc/redhat-release", ""}}, "Linux (Unknown)"},
        {"no source at all", {}, "Linux (Unknown)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root per case keeps files of earlier cases out of later ones.
        const scratch_dir root;
        for (const auto& [path, content] : c.files) {
            write_file(root / path, content);
        }
        const distribution_root_guard guard(root.str());
        // The result is heap text released with free, never null in these cases, even when nothing
        // is found.
        char* distro = linux_get_distribution();
        ASSERT_NE(distro, nullptr);
        EXPECT_STREQ(distro, c.expected);
        free(distro);
    }
}

TEST(InkoraDebugDistribution, RedHatReleaseAloneOrMissing) {
    const scratch_dir root;
    const distribution_root_guard guard(root.str());
    // With no file under the root the lookup returns null, which is where the fallback text comes
    // from.
    EXPECT_EQ(linux_get_redhat_distribution(), nullptr);
    write_file(root / "etc/redhat-release", "Example release 8\n");
    char* text = linux_get_redhat_distribution();
    // Only the first line is kept, without its newline.
    EXPECT_STREQ(text, "Example release 8");
    free(text);
}

// ---------------------------------------------------------------------------
// The log in child processes.

// Reports one line at each level the system uses and the two others.
void report_probes() {
    // One report per level from FINEST to SEVERE. The text after "probe " names the level, so
    // probes_of can check each record was logged at the level it claims.
    INKORA_DEBUG_REPORT(INKORA_DEBUG_LEVEL_FINEST, "probe FINEST");
    INKORA_DEBUG_REPORT(INKORA_DEBUG_LEVEL_FINER, "probe FINER");
    INKORA_DEBUG_REPORT(INKORA_DEBUG_LEVEL_FINE, "probe FINE");
    INKORA_DEBUG_REPORT(INKORA_DEBUG_LEVEL_INFO, "probe INFO");
    INKORA_DEBUG_REPORT(INKORA_DEBUG_LEVEL_WARNING, "probe WARNING");
    INKORA_DEBUG_REPORT(INKORA_DEBUG_LEVEL_SEVERE, "probe SEVERE");
}

// Picks the level names out of "probe X" texts in file order; any record whose level differs from
// the name in its text fails the test.
std::vector<std::string> probes_of(const std::vector<log_record>& records) {
    std::vector<std::string> probes;
    for (const auto& r : records) {
        if (r.text.rfind("probe ", 0) == 0) {
            probes.push_back(r.text.substr(6));
            EXPECT_EQ(r.level, r.text.substr(6));
        }
    }
    return probes;
}

TEST(InkoraDebugLog, SwitchValues) {
    struct switch_case {
        std::optional<std::string> value;
        bool on;
    };
    // Only exact lowercase or uppercase "true", "yes" and "on", or "1", switch the log on. Mixed
    // case, leading spaces, other words, the empty text and an unset variable all leave it off.
    const std::vector<switch_case> cases{
        {"true", true},   {"TRUE", true},    {"1", true},      {"yes", true},   {"YES", true},
        {"on", true},     {"ON", true},      {"True", false},  {"enabled", false}, {"0", false},
        {"", false},      {" on", false},    {"Yes", false},   {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const scratch_dir dir;
        // Switching the trace off keeps a capture file out of the directory, so the entry count
        // concerns the log alone.
        environment env{{"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_TRACE", "0"}};
        if (c.value) {
            env.emplace_back("INKORA_DEBUG", *c.value);
        }
        // The lambda runs in the child with env applied, and its return value becomes the exit
        // code.
        const auto result = run_in_child(env, [] {
            inkora_debug_init("remote");
            report_probes();
            inkora_debug_destroy();
            return 0;
        });
        ASSERT_EQ(result.exit_code, 0);
        if (c.on) {
            // The default name is inkora-debug-<label>-<pid>.log, and the pid is known only after
            // the child has run.
            const std::string name = "inkora-debug-remote-" + pid_text(result.pid) + ".log";
            ASSERT_EQ(dir.entries(), std::vector<std::string>{name});
            const auto records = parse_log(read_file(dir / name).value_or(""));
            ASSERT_TRUE(records.has_value());
            // The gate defaults to ALL, so all six probes get through.
            EXPECT_EQ(probes_of(*records).size(), 6u);
        } else {
            EXPECT_TRUE(dir.entries().empty());
        }
    }
}

TEST(InkoraDebugLog, LevelNamesSetTheGate) {
    struct level_case {
        std::optional<std::string> value;
        uint32_t gate;
    };
    // Level names are accepted fully uppercase or fully lowercase. "Info", "bogus" and the empty
    // text fall back to 0, which is ALL, the same as an unset variable.
    const std::vector<level_case> cases{
        {std::nullopt, 0}, {"ALL", 0},       {"all", 0},       {"FINEST", 100}, {"finest", 100},
        {"FINER", 200},    {"finer", 200},   {"FINE", 300},    {"fine", 300},   {"INFO", 400},
        {"info", 400},     {"Info", 0},      {"WARNING", 500}, {"warning", 500}, {"SEVERE", 600},
        {"severe", 600},   {"NONE", 700},    {"none", 700},    {"bogus", 0},    {"", 0},
    };
    const std::vector<std::pair<std::string, uint32_t>> probeLevels{
        {"FINEST", 100}, {"FINER", 200}, {"FINE", 300}, {"INFO", 400}, {"WARNING", 500}, {"SEVERE", 600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const scratch_dir dir;
        environment env{{"INKORA_DEBUG", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_DEBUG_FILE", "log"}};
        if (c.value) {
            env.emplace_back("INKORA_DEBUG_LEVEL", *c.value);
        }
        // Copied into a local so the child lambda can capture it by value.
        const uint32_t gate = c.gate;
        const auto result = run_in_child(env, [gate] {
            // The gate is the largest 32-bit value before init and after destroy; return codes 1
            // to 3 tell which of the three checks failed.
            if (inkora_debug_gate != UINT32_MAX) {
                return 1;
            }
            inkora_debug_init("remote");
            if (inkora_debug_gate != gate) {
                return 2;
            }
            report_probes();
            inkora_debug_destroy();
            return inkora_debug_gate == UINT32_MAX ? 0 : 3;
        });
        ASSERT_EQ(result.exit_code, 0);
        const auto content = read_file(dir / "log");
        ASSERT_TRUE(content.has_value()) << "the log file is created at every level";
        const auto records = parse_log(*content);
        ASSERT_TRUE(records.has_value());
        std::vector<std::string> expected;
        for (const auto& [name, value] : probeLevels) {
            // A probe passes when its level is at least the gate; for example, gate 500 keeps
            // WARNING and SEVERE.
            if (value >= gate) {
                expected.push_back(name);
            }
        }
        EXPECT_EQ(probes_of(*records), expected);
        // The fingerprint's two INFO lines come first when INFO passes.
        const size_t fingerprintLines = gate <= 400 ? 2 : 0;
        // For gate 400 this expects 2 fingerprint lines plus 3 probes, 5 records; for gate 500
        // only the 2 probes.
        EXPECT_EQ(records->size(), fingerprintLines + expected.size());
        // At NONE the file is still created but stays empty.
        if (gate == 700) {
            EXPECT_TRUE(content->empty());
        }
    }
}

TEST(InkoraDebugLog, HandlerSelection) {
    struct handler_case {
        std::optional<std::string> value;
        bool file;
    };
    // The cases show that "file" selects the file handler anywhere in the value, as in "logfile"
    // or "console,file", and that an unset or empty value selects it too; "FILE" and "fil" do not.
    const std::vector<handler_case> cases{
        {std::nullopt, true}, {"", true}, {"file", true}, {"logfile", true}, {"console,file", true},
        {"console", false},   {"FILE", false}, {"fil", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const scratch_dir dir;
        environment env{{"INKORA_DEBUG", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_TRACE", "0"}};
        if (c.value) {
            env.emplace_back("INKORA_DEBUG_HANDLERS", *c.value);
        }
        // Either zero or one handler is expected, and it decides how many files should appear.
        const uint32_t expectedHandlers = c.file ? 1 : 0;
        const auto result = run_in_child(env, [expectedHandlers] {
            inkora_debug_init("remote");
            const inkora_list* handlers = inkora_debug_get_handlers();
            if (inkora_list_count(handlers) != expectedHandlers) {
                return 1;
            }
            // The only handler must be the global file handler object itself, not a copy.
            if (expectedHandlers == 1 && handlers->first->ptr != &inkora_debug_file_handler) {
                return 2;
            }
            INKORA_LOG_WARNING("one record");
            inkora_debug_destroy();
            // Destroy must clear the file handler's handlerData; return code 3 reports that it did
            // not.
            return inkora_debug_file_handler.handlerData == nullptr ? 0 : 3;
        });
        ASSERT_EQ(result.exit_code, 0);
        EXPECT_EQ(dir.entries().size(), expectedHandlers);
    }
}

TEST(InkoraDebugLog, LocationFallbacks) {
    // Four sibling directories let each case show that exactly one fallback received the file.
    const scratch_dir dir;
    for (const char* sub : {"loc", "tmpdir", "temp", "tmp"}) {
        fs::create_directories(dir / sub);
    }
    const std::string loc = (dir / "loc").string();
    const std::string tmpdir = (dir / "tmpdir").string();
    const std::string temp = (dir / "temp").string();
    const std::string tmp = (dir / "tmp").string();
    // A name that, put after an empty location and the separator, lands in
    // the scratch directory: proof that the path starts at the root.
    const std::string underRoot = dir.str().substr(1) + "/root.log";
    struct location_case {
        const char* name;
        environment env;
        fs::path expected;
    };
    // Priority is INKORA_DEBUG_LOCATION, then TMPDIR, TEMP and TMP. A variable that is set but
    // empty is still chosen and yields a path starting at the root, and a trailing slash on the
    // location makes no difference.
    const std::vector<location_case> cases{
        {"location wins",
         {{"INKORA_DEBUG_LOCATION", loc}, {"TMPDIR", tmpdir}, {"TEMP", temp}, {"TMP", tmp}},
         dir / "loc/x.log"},
        {"TMPDIR next", {{"TMPDIR", tmpdir}, {"TEMP", temp}, {"TMP", tmp}}, dir / "tmpdir/x.log"},
        {"TEMP next", {{"TEMP", temp}, {"TMP", tmp}}, dir / "temp/x.log"},
        {"TMP last", {{"TMP", tmp}}, dir / "tmp/x.log"},
        {"location with a trailing slash", {{"INKORA_DEBUG_LOCATION", loc + "/"}}, dir / "loc/x.log"},
        {"empty TMPDIR is a location at the root", {{"TMPDIR", ""}, {"TEMP", temp}}, dir / "root.log"},
        {"empty location wins too", {{"INKORA_DEBUG_LOCATION", ""}, {"TMPDIR", tmpdir}}, dir / "root.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment env = c.env;
        env.emplace_back("INKORA_DEBUG", "1");
        env.emplace_back("INKORA_TRACE", "0");
        // Only the two empty-location cases use the root-relative name; all the others write
        // x.log.
        env.emplace_back("INKORA_DEBUG_FILE", c.expected.filename() == "root.log" ? underRoot : "x.log");
        const auto result = run_in_child(env, [] {
            inkora_debug_init("remote");
            INKORA_LOG_WARNING("located");
            inkora_debug_destroy();
            return 0;
        });
        ASSERT_EQ(result.exit_code, 0);
        const auto content = read_file(c.expected);
        ASSERT_TRUE(content.has_value());
        EXPECT_NE(content->find("   located\n"), std::string::npos);
        // The file is removed before the emptiness check, so an empty directory proves no other
        // fallback got a second copy.
        fs::remove(c.expected);
        for (const char* sub : {"loc", "tmpdir", "temp", "tmp"}) {
            EXPECT_TRUE(fs::is_empty(dir / sub)) << sub;
        }
    }
}

TEST(InkoraDebugLog, NoLocationVariableMeansTmp) {
    // Without any location variable the file goes to /tmp under its default name.
    const auto result = run_in_child({{"INKORA_DEBUG", "1"}, {"INKORA_TRACE", "0"}}, [] {
        inkora_debug_init("remote");
        INKORA_LOG_WARNING("in tmp");
        inkora_debug_destroy();
        return 0;
    });
    ASSERT_EQ(result.exit_code, 0);
    const fs::path expected = "/tmp/inkora-debug-remote-" + pid_text(result.pid) + ".log";
    const auto content = read_file(expected);
    // Removed before the assertions, so a failing check does not leave a stray file in /tmp.
    fs::remove(expected);
    ASSERT_TRUE(content.has_value());
    EXPECT_NE(content->find("   in tmp\n"), std::string::npos);
}

TEST(InkoraDebugLog, FileNameTokens) {
    struct name_case {
        std::optional<std::string> value;
        std::string pattern; // regex; @ stands for the child's pid
    };
    // Each token is replaced at its first occurrence only: ${pid} by the pid, ${label} by the init
    // label, ${random} by nine digits. A leading slash does not take the file out of the location.
    const std::vector<name_case> cases{
        {std::nullopt, "inkora-debug-remote-@\\.log"},
        {"a-${pid}-${pid}.log", "a-@-\\$\\{pid\\}\\.log"},
        {"${label}-${label}.log", "remote-\\$\\{label\\}\\.log"},
        {"r-${random}.log", "r-[0-9]{9}\\.log"},
        {"${random}${random}", "[0-9]{9}\\$\\{random\\}"},
        {"${pid}${label}${random}", "@remote[0-9]{9}"},
        {"plain.log", "plain\\.log"},
        {"/abs.log", "abs\\.log"}, // an absolute name still lies under the location
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const scratch_dir dir;
        environment env{{"INKORA_DEBUG", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_TRACE", "0"}};
        if (c.value) {
            env.emplace_back("INKORA_DEBUG_FILE", *c.value);
        }
        const auto result = run_in_child(env, [] {
            inkora_debug_init("remote");
            inkora_debug_destroy();
            return 0;
        });
        ASSERT_EQ(result.exit_code, 0);
        // Exactly one entry: the log alone, since the trace is switched off.
        const auto names = dir.entries();
        ASSERT_EQ(names.size(), 1u);
        // Swaps the "@" placeholder for the child's pid before the pattern is compiled.
        const std::string pattern = std::regex_replace(c.pattern, std::regex("@"), pid_text(result.pid));
        EXPECT_TRUE(std::regex_match(names[0], std::regex(pattern))) << names[0] << " !~ " << pattern;
    }
}

TEST(InkoraDebugLog, ExistingFileIsTruncatedAtInit) {
    const scratch_dir dir;
    // Leftover content from an earlier run that init must discard.
    write_file(dir / "log", "an old record\nfrom an earlier run\n");
    const auto result = run_in_child({{"INKORA_DEBUG", "1"},
                                      {"INKORA_DEBUG_LOCATION", dir.str()},
                                      {"INKORA_DEBUG_FILE", "log"},
                                      {"INKORA_DEBUG_LEVEL", "WARNING"}},
                                     [] {
                                         inkora_debug_init("remote");
                                         INKORA_LOG_WARNING("fresh");
                                         inkora_debug_destroy();
                                         return 0;
                                     });
    ASSERT_EQ(result.exit_code, 0);
    // A missing file reads as "x", which fails to parse, so the test cannot pass when no file was
    // written.
    const auto records = parse_log(read_file(dir / "log").value_or("x"));
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(texts_of(*records), std::vector<std::string>{"fresh"});
}

// The log and the trace live in shared directories such as /tmp under names
// anyone can predict (the label and the pid). Whatever another user planted
// under those names is left exactly as it was, and the files go to fresh
// private names beside them, which the log names.
TEST(InkoraDebugFiles, PlantedNamesAreLeftAloneAndTheFilesGoBeside) {
    // Six ways a predictable name can already be occupied: links to an existing or a
    // not-yet-existing path, a hard link, a directory, a FIFO and a file owned by another user.
    enum class plant { link_to_victim, dangling_link, hard_link_to_victim, directory, fifo, foreign_file };
    struct plant_case {
        const char* name;
        plant what;
    };
    const std::vector<plant_case> cases{
        {"symbolic link to a file of ours", plant::link_to_victim},
        {"symbolic link to a name that does not exist yet", plant::dangling_link},
        {"hard link to a file of ours", plant::hard_link_to_victim},
        {"directory", plant::directory},
        {"FIFO without a reader", plant::fifo},
        {"file of another user, writable by all", plant::foreign_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can chown a file to another uid; without root this row is skipped rather than
        // failed.
        if (c.what == plant::foreign_file && geteuid() != 0) {
            std::printf("SKIP row \"%s\": needs root to plant a file of another user\n", c.name);
            continue;
        }
        const scratch_dir dir;
        // A file of this user that the planted links point at; its content and mode must survive.
        const fs::path victim = dir / "victim";
        write_file(victim, "precious\n");
        fs::permissions(victim, fs::perms(0644));
        const std::string location = dir.str();
        // The child plants under its own pid's names, as an attacker who
        // guessed the pid would, then starts the log and the trace.
        const auto result =
            run_in_child({{"INKORA_DEBUG", "1"}, {"INKORA_TRACE", "1"}, {"INKORA_DEBUG_LOCATION", location},
                          {"INKORA_DEBUG_LEVEL", "WARNING"}},
                         [&] {
                             // The default names embed the pid, so only the child knows them
                             // before init runs.
                             const std::string pid = std::to_string(getpid());
                             for (const std::string& name :
                                  {"inkora-debug-remote-" + pid + ".log", "inkora-trace-remote-" + pid + ".pcap"}) {
                                 const std::string at = location + "/" + name;
                                 int planted = -1;
                                 switch (c.what) {
                                 case plant::link_to_victim: planted = symlink(victim.c_str(), at.c_str()); break;
                                 case plant::dangling_link:
                                     // The dangling link points at a name under the location; if
                                     // anything opened through the link, that name would appear,
                                     // which the parent checks later.
                                     planted = symlink((location + "/created-" + name).c_str(), at.c_str());
                                     break;
                                 case plant::hard_link_to_victim: planted = link(victim.c_str(), at.c_str()); break;
                                 case plant::directory: planted = mkdir(at.c_str(), 0777); break;
                                 case plant::fifo: planted = mkfifo(at.c_str(), 0666); break;
                                 case plant::foreign_file: {
                                     std::FILE* f = std::fopen(at.c_str(), "w");
                                     planted = f != nullptr && std::fputs("theirs\n", f) >= 0 ? 0 : -1;
                                     if (f != nullptr) std::fclose(f);
                                     // Results of chmod and chown are combined with bitwise OR, so
                                     // a failure of either leaves planted nonzero and the child
                                     // exits with 2.
                                     if (planted == 0) planted = chmod(at.c_str(), 0666) | chown(at.c_str(), 65534, 65534);
                                     break;
                                 }
                                 }
                                 if (planted != 0) return 2;
                             }
                             // With umask 0, any restriction on the new files' permission bits
                             // must come from the code itself.
                             umask(0);
                             inkora_debug_init("remote");
                             inkora_debug_write_trace_header();
                             INKORA_LOG_WARNING("a pen stroke");
                             inkora_debug_destroy();
                             return 0;
                         });
        ASSERT_EQ(result.exit_code, 0);
        const std::string pid = pid_text(result.pid);

        EXPECT_EQ(read_file(victim), "precious\n");
        // The victim's permission bits stay 0644, so nothing went through a link to change its
        // mode.
        EXPECT_EQ(fs::status(victim).permissions() & fs::perms::mask, fs::perms(0644));
        for (const std::string& name : {"inkora-debug-remote-" + pid + ".log", "inkora-trace-remote-" + pid + ".pcap"}) {
            SCOPED_TRACE(name);
            const fs::path at = dir / name;
            struct stat st {};
            // lstat inspects the planted name itself and does not follow links.
            ASSERT_EQ(lstat(at.c_str(), &st), 0);
            switch (c.what) {
            case plant::link_to_victim: EXPECT_EQ(fs::read_symlink(at), victim); break;
            case plant::dangling_link:
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                // No file appears at the dangling link's target.
                EXPECT_FALSE(fs::exists(dir / ("created-" + name))) << "nothing is created through a link";
                break;
            case plant::hard_link_to_victim: EXPECT_TRUE(fs::equivalent(at, victim)); break;
            // Nothing was written into the planted directory.
            case plant::directory: EXPECT_TRUE(fs::is_empty(at)); break;
            case plant::fifo: EXPECT_TRUE(S_ISFIFO(st.st_mode)); break;
            case plant::foreign_file:
                EXPECT_EQ(read_file(at), "theirs\n");
                EXPECT_EQ(st.st_uid, 65534u);
                break;
            }
        }

        // The fresh names: the planted name with six characters before the
        // extension, private to this user.
        const std::regex logName("inkora-debug-remote-" + pid + "-[A-Za-z0-9]{6}\\.log");
        const std::regex traceName("inkora-trace-remote-" + pid + "-[A-Za-z0-9]{6}\\.pcap");
        std::optional<fs::path> log;
        std::optional<fs::path> trace;
        for (const auto& entry : dir.entries()) {
            if (std::regex_match(entry, logName)) log = dir / entry;
            if (std::regex_match(entry, traceName)) trace = dir / entry;
        }
        ASSERT_TRUE(log && trace) << "entries: " << ::testing::PrintToString(dir.entries());
        for (const auto& path : {*log, *trace}) {
            struct stat st {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // The fresh files are regular files with mode 0600 and owned by this user, even with
            // umask 0.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
            EXPECT_EQ(st.st_uid, geteuid());
        }
        // 24 bytes is the global header alone, since no traffic was traced.
        EXPECT_EQ(fs::file_size(*trace), 24u);
        const auto records = parse_log(read_file(*log).value_or("x"));
        ASSERT_TRUE(records.has_value());
        const auto texts = texts_of(*records);
        EXPECT_NE(std::find(texts.begin(), texts.end(), "a pen stroke"), texts.end());
        // The log records where the trace went, with both the taken name and the new path; the
        // matching log line names only the new log path.
        const std::string traceNote = "The trace's name " + (dir / ("inkora-trace-remote-" + pid + ".pcap")).string() +
                                      " was taken by a file that is not this user's own; the trace is " +
                                      trace->string() + ".";
        EXPECT_NE(std::find(texts.begin(), texts.end(), traceNote), texts.end());
        EXPECT_NE(std::find(texts.begin(), texts.end(),
                            "The log's name was taken by a file that is not this user's own; the log is " +
                                log->string() + "."),
                  texts.end());
    }
}

// The files hold pen strokes, that is signatures: they are readable by their
// owner only, whatever the umask, including a stale file of ours that is
// reused under the same name.
TEST(InkoraDebugFiles, LogAndTraceArePrivateWhateverTheUmask) {
    // Run once with fresh names and once over files of this user left world-readable and
    // world-writable by an earlier run.
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale files of ours under the names" : "fresh names");
        const scratch_dir dir;
        if (stale) {
            for (const char* name : {"log", "trace.pcap"}) {
                write_file(dir / name, "an earlier run\n");
                fs::permissions(dir / name, fs::perms(0666));
            }
        }
        const auto result = run_in_child({{"INKORA_DEBUG", "1"},
                                           {"INKORA_TRACE", "1"},
                                           {"INKORA_DEBUG_LOCATION", dir.str()},
                                           {"INKORA_DEBUG_FILE", "log"},
                                           {"INKORA_TRACE_FILE", "trace.pcap"},
                                           {"INKORA_DEBUG_LEVEL", "WARNING"}},
                                          [] {
                                              umask(0);
                                              inkora_debug_init("remote");
                                              inkora_debug_write_trace_header();
                                              INKORA_LOG_WARNING("fresh");
                                              inkora_debug_destroy();
                                              return 0;
                                          });
        ASSERT_EQ(result.exit_code, 0);
        // Files of this user are reused under their configured names; no names with random
        // suffixes appear.
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"log", "trace.pcap"}));
        for (const char* name : {"log", "trace.pcap"}) {
            struct stat st {};
            ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
            // Even reused files end up with mode 0600.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        }
        // The stale content was dropped; only the 24-byte global header remains.
        EXPECT_EQ(fs::file_size(dir / "trace.pcap"), 24u);
        const auto records = parse_log(read_file(dir / "log").value_or("x"));
        ASSERT_TRUE(records.has_value());
        EXPECT_EQ(texts_of(*records), std::vector<std::string>{"fresh"});
    }
}

TEST(InkoraDebugLog, LongReportIsCutAndTheNextRecordStaysWhole) {
    const scratch_dir dir;
    const auto result = run_in_child({{"INKORA_DEBUG", "1"},
                                      {"INKORA_DEBUG_LOCATION", dir.str()},
                                      {"INKORA_DEBUG_FILE", "log"},
                                      {"INKORA_DEBUG_LEVEL", "WARNING"}},
                                     [] {
                                         inkora_debug_init("remote");
                                         const std::string text(9000, 'x');
                                         // 9000 characters go past the 8190 text limit, so this
                                         // record gets cut.
                                         INKORA_LOG_WARNING("%s", text.c_str());
                                         INKORA_LOG_WARNING("after");
                                         inkora_debug_destroy();
                                         return 0;
                                     });
    ASSERT_EQ(result.exit_code, 0);
    const std::string content = read_file(dir / "log").value_or("");
    ASSERT_GT(content.size(), 8191u);
    // The cut record fills exactly the first 8191 bytes of the file.
    const std::string first = content.substr(0, 8191);
    // The first newline is the one right after the header's closing bracket, so the cut text line
    // contains none.
    EXPECT_EQ(first.find('\n'), first.find("]\n   ") + 1);
    EXPECT_EQ(first.back(), 'x'); // cut inside the text: no closing newline
    // The next record starts right at byte 8191 and parses as a whole record.
    const auto rest = parse_log(content.substr(8191));
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(texts_of(*rest), std::vector<std::string>{"after"});
}

TEST(InkoraDebugLog, SecondInitKeepsTheFirstLabelAndConfiguration) {
    const scratch_dir dir;
    const auto result = run_in_child({{"INKORA_DEBUG", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_TRACE", "0"}},
                                     [] {
                                         // The first init fixes the label "remote" and reads the
                                         // environment once.
                                         inkora_debug_init("remote");
                                         // Changing the environment does not reach an initialised log.
                                         setenv("INKORA_DEBUG_LEVEL", "SEVERE", 1);
                                         // Ignored while the log is initialised: the label stays
                                         // "remote" and the level stays ALL, so the INFO line
                                         // below still passes.
                                         inkora_debug_init("nibline");
                                         INKORA_LOG_INFO("after second init");
                                         inkora_debug_destroy();
                                         setenv("INKORA_DEBUG_LEVEL", "ALL", 1);
                                         // After destroy, init starts afresh and reads the environment again.
                                         inkora_debug_init("nibline");
                                         INKORA_LOG_INFO("after reinit");
                                         inkora_debug_destroy();
                                         return 0;
                                     });
    ASSERT_EQ(result.exit_code, 0);
    const std::string pid = pid_text(result.pid);
    // Entries come back sorted, which is why "nibline" comes before "remote".
    ASSERT_EQ(dir.entries(),
              (std::vector<std::string>{"inkora-debug-nibline-" + pid + ".log", "inkora-debug-remote-" + pid + ".log"}));
    const auto first = parse_log(read_file(dir / ("inkora-debug-remote-" + pid + ".log")).value_or("x"));
    const auto second = parse_log(read_file(dir / ("inkora-debug-nibline-" + pid + ".log")).value_or("x"));
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    // Three records: the kernel line, the process line, and the INFO report made after the ignored
    // second init.
    ASSERT_EQ(first->size(), 3u);
    EXPECT_EQ(first->at(0).text.rfind("Linux kernel version is ", 0), 0u);
    EXPECT_EQ(first->at(1).text.rfind("Process starting", 0), 0u);
    EXPECT_EQ(first->at(2).text, "after second init");
    // The caches answer the second fingerprint: no kernel line, same texts.
    ASSERT_EQ(second->size(), 2u);
    // The second log repeats the first log's process line word for word, with no kernel line
    // before it.
    EXPECT_EQ(second->at(0).text, first->at(1).text);
    EXPECT_EQ(second->at(1).text, "after reinit");
}

TEST(InkoraDebugLog, ReportsBeforeInitAndAfterDestroyAreDropped) {
    const scratch_dir dir;
    const auto result = run_in_child(
        {{"INKORA_DEBUG", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_DEBUG_FILE", "log"},
         {"INKORA_DEBUG_LEVEL", "WARNING"}},
        [] {
            // The direct call applies the checks of its own, without the gate.
            inkora_debug_report_message("f", "x.c", 1, INKORA_DEBUG_LEVEL_SEVERE, "before init");
            inkora_debug_destroy(); // not initialised: nothing
            inkora_debug_init("remote");
            inkora_debug_report_message("f", "x.c", 2, INKORA_DEBUG_LEVEL_WARNING, "while initialised");
            // Below the configured WARNING level, the direct call drops the record even though it
            // bypasses the gate.
            inkora_debug_report_message("f", "x.c", 3, INKORA_DEBUG_LEVEL_INFO, "below the gate");
            inkora_debug_destroy();
            inkora_debug_report_message("f", "x.c", 4, INKORA_DEBUG_LEVEL_SEVERE, "after destroy");
            INKORA_LOG_WARNING("after destroy through the gate");
            // After destroy the handler list is gone and reads as null; return code 1 reports
            // otherwise.
            return inkora_debug_get_handlers() == nullptr ? 0 : 1;
        });
    ASSERT_EQ(result.exit_code, 0);
    const auto records = parse_log(read_file(dir / "log").value_or("x"));
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(texts_of(*records), std::vector<std::string>{"while initialised"});
}

// A handler that records what the log hands it.
struct recording_handler {
    // The handler's callbacks find this object through handlerData, which the constructor sets to
    // this, so the object must stay where it was built while registered.
    inkora_debug_handler handler{};
    // A shallow copy of each published message; its pointer fields stay as the log handed them
    // over.
    std::vector<inkora_debug_message> records; // texts copied into texts
    std::vector<std::string> texts;
    int published = 0;
    int flushed = 0;
    int opened = 0;
    int closed = 0;

    explicit recording_handler(inkora_debug_level level) {
        // Capture-free lambdas convert to the plain function pointers the handler struct holds;
        // self recovers the object.
        handler.open = [](inkora_debug_handler* h) { self(h)->opened++; };
        handler.close = [](inkora_debug_handler* h) { self(h)->closed++; };
        handler.flush = [](inkora_debug_handler* h) { self(h)->flushed++; };
        handler.publish = [](inkora_debug_handler* h, inkora_debug_message* m) {
            self(h)->published++;
            self(h)->records.push_back(*m);
            self(h)->texts.emplace_back(m->message);
        };
        handler.formatter = inkora_debug_default_formatter;
        // Messages whose text starts with "drop" are rejected, so the filter's effect shows in
        // published.
        handler.filter = [](inkora_debug_handler*, inkora_debug_message* m) -> uint8_t {
            return std::strncmp(m->message, "drop", 4) == 0 ? 0 : 1;
        };
        handler.level = level;
        handler.handlerData = this;
    }
    static recording_handler* self(inkora_debug_handler* h) { return static_cast<recording_handler*>(h->handlerData); }
};

TEST(InkoraDebugLog, HandlersLevelsFiltersAndTheGate) {
    const scratch_dir dir;
    const auto result = run_in_child(
        {{"INKORA_DEBUG", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_DEBUG_HANDLERS", "console"}},
        [] {
            recording_handler warning(INKORA_DEBUG_LEVEL_WARNING);
            recording_handler severe(INKORA_DEBUG_LEVEL_SEVERE);
            // Before init there is no list to join: the gate stays shut.
            inkora_debug_add_handler(&warning.handler);
            if (inkora_debug_gate != UINT32_MAX) {
                return 1;
            }
            inkora_debug_init("remote");
            // No handler selected, yet init sets the gate to the configured level.
            if (inkora_list_count(inkora_debug_get_handlers()) != 0 || inkora_debug_gate != 0) {
                return 2;
            }
            inkora_debug_add_handler(&warning.handler);
            // Adding a handler sets the gate to that handler's level, here WARNING at 500.
            if (inkora_debug_gate != 500) {
                return 3;
            }
            const time_t before = time(nullptr);
            INKORA_LOG_INFO("below through the macro");
            // INFO is below 500, so both the macro and the direct call are dropped.
            inkora_debug_report_message("direct", "d.c", 5, INKORA_DEBUG_LEVEL_INFO, "below through the call");
            // Set on the line before the report so it equals the line the macro records.
            const int32_t line = __LINE__ + 1;
            INKORA_LOG_WARNING("warn %s", "one");
            INKORA_LOG_WARNING("drop me");
            const time_t after = time(nullptr);
            // Only "warn one" arrives: the INFO reports were below the level and "drop me" was
            // filtered. Each published record is flushed once.
            if (warning.texts != std::vector<std::string>{"warn one"} || warning.published != 1 ||
                warning.flushed != 1) {
                return 4;
            }
            const inkora_debug_message& m = warning.records[0];
            // The function name is "operator()" because the report is made inside the lambda.
            // File, line, pid, thread id and time must all match what the child sees.
            if (m.level != INKORA_DEBUG_LEVEL_WARNING || std::string(m.function) != "operator()" ||
                std::string(m.file) != __FILE__ || m.line_num != line || m.process_id != static_cast<uint32_t>(getpid()) ||
                m.thread_id != static_cast<uint32_t>(gettid()) || m.time < before || m.time > after) {
                return 5;
            }
            inkora_debug_add_handler(&severe.handler);
            // The gate keeps the lowest level among the handlers, 500 rather than 600.
            if (inkora_debug_gate != 500) { // the lowest handler level
                return 6;
            }
            INKORA_LOG_WARNING("second warning");
            INKORA_DEBUG_REPORT(INKORA_DEBUG_LEVEL_SEVERE, "severe");
            // The WARNING goes only to the WARNING handler, while the SEVERE report reaches both.
            if (warning.texts != std::vector<std::string>{"warn one", "second warning", "severe"} ||
                severe.texts != std::vector<std::string>{"severe"}) {
                return 7;
            }
            inkora_debug_remove_handler(&warning.handler);
            // Removing a handler leaves the gate alone until it is recalculated explicitly.
            if (inkora_debug_gate != 500) { // removing does not recalculate
                return 8;
            }
            inkora_debug_recalculate_debug_level();
            if (inkora_debug_gate != 600) {
                return 9;
            }
            inkora_debug_remove_handler(&severe.handler);
            inkora_debug_recalculate_debug_level();
            // With no handler left, the recalculated gate is NONE, 700.
            if (inkora_debug_gate != 700) { // no handler: NONE
                return 10;
            }
            inkora_debug_add_handler(&severe.handler);
            // Destroy closes the handlers still in the list, here only severe, and opens none; the
            // removed warning handler is neither opened nor closed.
            inkora_debug_destroy();
            if (inkora_debug_gate != UINT32_MAX || warning.opened != 0 || severe.opened != 0 || warning.closed != 0 ||
                severe.closed != 1) {
                return 11;
            }
            return 0;
        });
    EXPECT_EQ(result.exit_code, 0);
    // Console-only handlers write no file to the location.
    EXPECT_TRUE(dir.entries().empty());
}

TEST(InkoraDebugLog, FingerprintIsTheFirstTwoRecords) {
    struct fingerprint_case {
        const char* name;
        bool exeReadable;
    };
    const std::vector<fingerprint_case> cases{{"readable executable link", true}, {"unreadable link", false}};
    struct utsname info {};
    // uname gives the kernel release, version and machine that the expected fingerprint text is
    // built from.
    ASSERT_EQ(uname(&info), 0);
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch_dir dir;
        write_file(dir / "root/etc/os-release", "NAME=Example\nPRETTY_NAME=\"Example Linux 1.0\"\n");
        const std::string root = (dir / "root").string();
        // For the unreadable case the link path points at a name that does not exist.
        const std::string link = c.exeReadable ? std::string("/proc/self/exe") : (dir / "no-such-link").string();
        const auto result = run_in_child(
            {{"INKORA_DEBUG", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_DEBUG_FILE", "log"}},
            [&root, &link] {
                // These test hooks are set in the child before init, so the fingerprint reads the
                // scratch release file and the chosen link.
                inkora::debug_detail::set_distribution_root(root.c_str());
                inkora::debug_detail::set_exe_link_path(link.c_str());
                inkora_debug_init("remote");
                const bool cached = std::string(inkora_debug_get_operating_system()) == "Example Linux 1.0" &&
                                    inkora_debug_get_native_architecture() == inkora_debug_get_native_architecture();
                inkora_debug_destroy();
                return cached ? 0 : 1;
            });
        ASSERT_EQ(result.exit_code, 0);
        const auto records = parse_log(read_file(dir / "log").value_or("x"));
        ASSERT_TRUE(records.has_value());
        // With the default level ALL, the fingerprint's two INFO records are all the log holds.
        ASSERT_EQ(records->size(), 2u);
        EXPECT_EQ(records->at(0).level, "INFO");
        EXPECT_EQ(records->at(0).text, std::string("Linux kernel version is ") + info.release + " - " + info.version);
        EXPECT_EQ(records->at(1).level, "INFO");
        EXPECT_EQ(records->at(1).function, "inkora_debug_print_fingerprint");
        // An unreadable executable link leaves the process name empty between its quotes. The
        // architecture field is expected to be x64, which assumes a 64-bit build.
        EXPECT_EQ(records->at(1).text, "Process starting, proccess name: '" + (c.exeReadable ? exe : std::string()) +
                                           "', process architecture: x64, os version: Example Linux 1.0, "
                                           "os architecture: " +
                                           info.machine);
        // The fingerprint reports the child's own pid.
        EXPECT_EQ(records->at(1).process, static_cast<uint32_t>(result.pid));
    }
}

TEST(InkoraDebugLog, ProcessAndThreadIdentity) {
    EXPECT_EQ(inkora_debug_get_current_process_id(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(inkora_debug_get_current_thread_id(), static_cast<uint32_t>(gettid()));
    uint32_t other = 0;
    // A second thread must get a thread id different from the main thread's.
    std::thread t([&other] { other = inkora_debug_get_current_thread_id(); });
    t.join();
    EXPECT_NE(other, inkora_debug_get_current_thread_id());
    // The architecture name follows the pointer size: 8 bytes give "x64", anything else "x32".
    EXPECT_STREQ(inkora_debug_get_process_architecture(), sizeof(void*) == 8 ? "x64" : "x32");
    // Returns heap text, released with free; it must match the target of /proc/self/exe.
    char* name = inkora_debug_get_current_process_name();
    EXPECT_EQ(std::string(name), fs::read_symlink("/proc/self/exe").string());
    free(name);
}

TEST(InkoraDebugLog, RecordsOfConcurrentThreadsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kReports = 250;
    const scratch_dir dir;
    const auto result = run_in_child(
        {{"INKORA_DEBUG", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_DEBUG_FILE", "log"}, {"INKORA_TRACE", "0"}},
        [] {
            inkora_debug_init("remote");
            // The latch holds all four threads until each is ready, so their reports overlap in
            // time.
            std::latch start(kThreads);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([t, &start] {
                    // 300 letters of the thread's own letter make each record long enough that
                    // unsynchronised writes would split it, and a mixed record would fail the
                    // parse.
                    const std::string padding(300, static_cast<char>('a' + t));
                    start.arrive_and_wait();
                    for (int i = 0; i < kReports; ++i) {
                        INKORA_LOG_FINE("thread %d report %d %s", t, i, padding.c_str());
                    }
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            inkora_debug_destroy();
            return 0;
        });
    ASSERT_EQ(result.exit_code, 0);
    // parse_log returns nullopt on the first malformed record, so any interleaving fails here.
    const auto records = parse_log(read_file(dir / "log").value_or("x"));
    ASSERT_TRUE(records.has_value()) << "a record was interleaved with another";
    // operator[] starts a missing thread at report 0.
    std::map<int, int> next;               // thread -> next report number
    std::map<int, uint32_t> threadIds;     // thread -> kernel thread id
    // Ignores records of other shapes, such as the fingerprint lines.
    static const std::regex text(R"(thread (\d) report (\d+) ([a-z]+))");
    for (const auto& r : *records) {
        std::smatch m;
        if (!std::regex_match(r.text, m, text)) {
            continue;
        }
        const int t = std::stoi(m[1]);
        // Each thread's reports appear in the order it made them: 0, 1, 2 and so on.
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << "reports of one thread keep their order";
        EXPECT_EQ(m[3].str(), std::string(300, static_cast<char>('a' + t)));
        EXPECT_EQ(r.process, static_cast<uint32_t>(result.pid));
        if (!threadIds.contains(t)) {
            threadIds[t] = r.thread;
        }
        // Each thread keeps one kernel thread id across all its records.
        EXPECT_EQ(threadIds[t], r.thread);
    }
    for (int t = 0; t < kThreads; ++t) {
        // All 250 reports of each thread arrived.
        EXPECT_EQ(next[t], kReports) << t;
    }
    std::set<uint32_t> distinct;
    for (const auto& [t, id] : threadIds) {
        distinct.insert(id);
    }
    // Four threads give four distinct thread ids.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

// ---------------------------------------------------------------------------
// The entering/leaving scope helper and the C view of the header.

int scopeLine = 0;

int scoped_function(bool early) {
    // Recording the line and placing the scope macro on one line lets the entering and leaving
    // records be compared with scopeLine.
    scopeLine = __LINE__; INKORA_FUNCTION_SCOPE(); // one line: the scope reports this line
    if (early) {
        // The early return must still produce the leaving record.
        return 1;
    }
    INKORA_LOG_INFO("late exit");
    return 2;
}

TEST(InkoraDebugScope, EnteringAndLeavingAtEveryExit) {
    struct scope_case {
        std::string level;
        std::vector<std::string> expected;
    };
    // At ALL both calls give an entering and a leaving record, with "late exit" between the second
    // pair. At INFO only "late exit" remains, since the scope records are FINEST.
    const std::vector<scope_case> cases{
        {"ALL",
         {"==> Entering Function", "<== Leaving Function", "==> Entering Function", "late exit",
          "<== Leaving Function"}},
        {"INFO", {"late exit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const scratch_dir dir;
        const auto result = run_in_child({{"INKORA_DEBUG", "1"},
                                          {"INKORA_DEBUG_LOCATION", dir.str()},
                                          {"INKORA_DEBUG_FILE", "log"},
                                          {"INKORA_DEBUG_LEVEL", c.level}},
                                         [] {
                                             inkora_debug_init("remote");
                                             // Returns 1 + 2 = 3 when both paths ran; any other
                                             // sum fails the child.
                                             const int sum = scoped_function(true) + scoped_function(false);
                                             inkora_debug_destroy();
                                             return sum == 3 ? 0 : 1;
                                         });
        ASSERT_EQ(result.exit_code, 0);
        // The child's assignment to scopeLine does not reach this process, so the function runs
        // once more here; with no log initialised it only sets the line.
        scoped_function(true); // here, with the log off, only to learn the line
        const auto records = parse_log(read_file(dir / "log").value_or("x"));
        ASSERT_TRUE(records.has_value());
        std::vector<log_record> own;
        for (const auto& r : *records) {
            // Only records from scoped_function are compared; the fingerprint lines come from
            // other functions.
            if (r.function == "scoped_function") {
                own.push_back(r);
            }
        }
        EXPECT_EQ(texts_of(own), c.expected);
        for (const auto& r : own) {
            if (r.text != "late exit") {
                EXPECT_EQ(r.level, "FINEST");
                // Scope records report this file and the macro's line, not the place of the
                // return.
                EXPECT_EQ(r.file, __FILE__);
                EXPECT_EQ(r.line, scopeLine);
            }
        }
    }
}

TEST(InkoraDebugScope, CReportThroughTheMacro) {
    const scratch_dir dir;
    const auto result = run_in_child(
        {{"INKORA_DEBUG", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_DEBUG_FILE", "log"},
         {"INKORA_DEBUG_LEVEL", "WARNING"}},
        [] {
            // Before init the macro's gate is shut, so this call writes nothing.
            inkora_test_c_report(); // before init: gated, nothing
            inkora_debug_init("remote");
            inkora_test_c_report();
            inkora_debug_destroy();
            return 0;
        });
    ASSERT_EQ(result.exit_code, 0);
    const auto records = parse_log(read_file(dir / "log").value_or("x"));
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->at(0).function, "inkora_test_c_report");
    EXPECT_EQ(records->at(0).text, "from C 42");
    // The record's location is the C source file, showing the macro works from a C translation
    // unit.
    EXPECT_TRUE(records->at(0).file.ends_with("test-inkora-debug-c.c"));
}

// ---------------------------------------------------------------------------
// The trace.

// Output side of a dispatch under test: remembers what went out and how big
// the capture file was at that moment.
struct sink_state {
    // Path of the capture file, stat'ed at each send to record how large it was at that moment.
    std::string tracePath;
    std::vector<std::string> sent;
    // One size per send; a size that already includes the record proves the record was written
    // before the bytes went out.
    std::vector<uintmax_t> traceSizeAtSend;
    // Returned by every sink_write call; the test flips it to show that the wrapper passes the
    // write's own result back.
    inkora_error_code result = INKORA_CODE_SUCCESS;
};
// A global, because the dispatch functions are plain function pointers with no context argument.
sink_state sink;

inkora_error_code sink_write(const uint8_t* buffer, uint32_t len) {
    sink.sent.emplace_back(reinterpret_cast<const char*>(buffer), len);
    struct stat st {};
    // A failed stat records 0 instead of a size.
    sink.traceSizeAtSend.push_back(stat(sink.tracePath.c_str(), &st) == 0 ? static_cast<uintmax_t>(st.st_size) : 0);
    return sink.result;
}

inkora_error_code source_read(uint8_t* buffer, uint32_t len, uint32_t* readLen) {
    // Fills at most 7 bytes with 0xa0, 0xa1 and onward, so a 16-byte read comes back short with 7.
    const uint32_t n = std::min<uint32_t>(len, 7);
    for (uint32_t i = 0; i < n; ++i) {
        buffer[i] = static_cast<uint8_t>(0xa0 + i);
    }
    *readLen = n;
    return INKORA_CODE_SUCCESS;
}

// A reader that fails and claims more bytes than the buffer holds.
inkora_error_code lying_read(uint8_t* /*buffer*/, uint32_t /*len*/, uint32_t* readLen) {
    *readLen = 5000;
    // Fails while claiming 5000 bytes, more than the 16-byte buffer holds.
    return INKORA_CODE_ERROR;
}

TEST(InkoraDebugTrace, ByteLayoutOfEveryRecordKind) {
    const scratch_dir dir;
    const std::string tracePath = (dir / "t.pcap").string();
    const auto result = run_in_child(
        {{"INKORA_TRACE", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_TRACE_FILE", "t.pcap"}},
        [&tracePath] {
            sink.tracePath = tracePath;
            inkora_debug_init("remote");
            inkora_debug_write_trace_header();
            // Must not add a second header; the six records parsed after 24 bytes show it did not.
            inkora_debug_write_trace_header(); // the file already has its header
            std::array<uint8_t, 100> chunk{};
            for (size_t i = 0; i < chunk.size(); ++i) {
                chunk[i] = static_cast<uint8_t>(i);
            }
            inkora_debug_write_trace(chunk.data(), 100, INKORA_TRACE_DIRECTION_INCOMING);

            inkora_serial_dispatch dispatch{};
            dispatch.write_func = sink_write;
            dispatch.read_func = source_read;
            inkora_debug_trace_wrap_dispatch(&dispatch);
            // Wrapping swaps both functions for the trace wrappers and keeps the originals for
            // forwarding.
            if (dispatch.write_func != inkora_debug_trace_write_wrapper ||
                dispatch.read_func != inkora_debug_trace_reader_wrapper) {
                return 1;
            }
            std::array<uint8_t, 20> message{};
            message.fill(0xc5);
            if (dispatch.write_func(message.data(), 20) != INKORA_CODE_SUCCESS) {
                return 2;
            }
            sink.result = INKORA_CODE_ERROR; // the write's own result comes back
            // A zero-length write still gives a record with payload 0, and the sink's error comes
            // back unchanged.
            if (dispatch.write_func(message.data(), 0) != INKORA_CODE_ERROR) {
                return 3;
            }
            std::array<uint8_t, 16> in{};
            uint32_t got = 0;
            // The read wrapper forwards to source_read and returns its 7 bytes.
            if (dispatch.read_func(in.data(), 16, &got) != INKORA_CODE_SUCCESS || got != 7) {
                return 4;
            }
            inkora_debug_write_trace(message.data(), 3, 77); // any direction but 1 is outgoing

            // A second dispatch replaces the saved functions; a failed read
            // claiming 5000 bytes records no more than the 16 of the buffer.
            inkora_serial_dispatch other{};
            other.read_func = lying_read;
            inkora_debug_trace_wrap_dispatch(&other);
            // A null write function stays null after wrapping. The lying read's 16 recorded bytes
            // are the buffer's contents: the 7 bytes from the earlier read followed by 9 zeros.
            if (other.write_func != nullptr || other.read_func(in.data(), 16, &got) != INKORA_CODE_ERROR) {
                return 5;
            }
            // The write function was saved as null: the wrapper refuses.
            if (dispatch.write_func(message.data(), 20) != INKORA_CODE_ERROR || sink.sent.size() != 2) {
                return 6;
            }
            inkora_debug_destroy();
            // After destroy the wrappers still pass traffic, without records.
            inkora_debug_write_trace(chunk.data(), 100, INKORA_TRACE_DIRECTION_INCOMING);
            if (other.read_func(in.data(), 16, &got) != INKORA_CODE_ERROR) {
                return 7;
            }
            // The record was in the file before the message went out.
            if (sink.traceSizeAtSend != std::vector<uintmax_t>{24 + 16 + 142 + 16 + 62, 24 + 16 + 142 + 16 + 62 + 16 + 42}) {
                return 8;
            }
            return 0;
        });
    ASSERT_EQ(result.exit_code, 0);
    // Only the trace is switched on, so no log file appears.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.pcap"}) << "the trace alone writes no log file";
    const std::string content = read_file(dir / "t.pcap").value_or("");
    ASSERT_GE(content.size(), 24u);
    // The 24-byte global header is compared byte for byte.
    EXPECT_EQ(content.substr(0, 24), bytes({0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0,
                                            1, 0, 0, 0}));
    const auto records = parse_pcap(content);
    ASSERT_TRUE(records.has_value());
    // Six records: the chunk, the two writes, the read, the direction-77 write, and the failed
    // lying read. Nothing after destroy was recorded.
    ASSERT_EQ(records->size(), 6u);
    struct expected_record {
        uint32_t payload;
        bool incoming;
        std::string data;
    };
    std::string chunk;
    for (int i = 0; i < 100; ++i) {
        chunk.push_back(static_cast<char>(i));
    }
    std::string readBytes;
    for (int i = 0; i < 7; ++i) {
        readBytes.push_back(static_cast<char>(0xa0 + i));
    }
    const std::vector<expected_record> expected{
        {100, true, chunk},
        {20, false, std::string(20, '\xc5')},
        {0, false, ""},
        {7, true, readBytes},
        {3, false, std::string(3, '\xc5')},
        {16, true, readBytes + std::string(9, '\0')},
    };
    const time_t now = time(nullptr);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = records->at(i);
        // Payloads here are below the cut, so both lengths equal payload plus 42.
        EXPECT_EQ(r.incl_len, expected[i].payload + 42);
        EXPECT_EQ(r.orig_len, expected[i].payload + 42);
        EXPECT_LT(r.ts_usec, 1000000u);
        // Timestamps must lie within 60 seconds of the parent's clock, and the microseconds part
        // stays below one million.
        EXPECT_LE(std::abs(static_cast<long long>(r.ts_sec) - static_cast<long long>(now)), 60);
        expect_frame_header(r, expected[i].payload, expected[i].incoming);
        EXPECT_EQ(r.frame.substr(42), expected[i].data);
    }
    EXPECT_EQ(records->at(0).frame.size(), 142u);
    EXPECT_EQ(be16(records->at(0).frame, 16), 128);
    EXPECT_EQ(be16(records->at(0).frame, 38), 108);
}

TEST(InkoraDebugTrace, SwitchesNamesAndLocation) {
    struct trace_case {
        const char* name;
        environment env;
        bool log;
        std::optional<std::string> trace; // file name; @ = pid
    };
    // The trace follows the log switch unless INKORA_TRACE is set. An explicit value, empty or in
    // mixed case, decides by itself, and name tokens are replaced at first occurrence only.
    const std::vector<trace_case> cases{
        {"the trace follows the log switch", {{"INKORA_DEBUG", "1"}}, true, "inkora-trace-remote-@.pcap"},
        {"trace switched off", {{"INKORA_DEBUG", "1"}, {"INKORA_TRACE", "0"}}, true, std::nullopt},
        {"set to the empty text is off", {{"INKORA_DEBUG", "1"}, {"INKORA_TRACE", ""}}, true, std::nullopt},
        {"trace without log", {{"INKORA_TRACE", "1"}}, false, "inkora-trace-remote-@.pcap"},
        {"trace on, log off", {{"INKORA_DEBUG", "0"}, {"INKORA_TRACE", "ON"}}, false, "inkora-trace-remote-@.pcap"},
        {"mixed case is off", {{"INKORA_TRACE", "True"}}, false, std::nullopt},
        {"name tokens", {{"INKORA_TRACE", "yes"}, {"INKORA_TRACE_FILE", "x-${pid}-${label}-${pid}.pcap"}}, false,
         "x-@-remote-${pid}.pcap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch_dir dir;
        environment env = c.env;
        env.emplace_back("INKORA_DEBUG_LOCATION", dir.str());
        const auto result = run_in_child(env, [] {
            inkora_debug_init("remote");
            inkora_debug_write_trace_header();
            inkora_debug_destroy();
            return 0;
        });
        ASSERT_EQ(result.exit_code, 0);
        const std::string pid = pid_text(result.pid);
        std::vector<std::string> expected;
        if (c.log) {
            expected.push_back("inkora-debug-remote-" + pid + ".log");
        }
        std::string traceName;
        if (c.trace) {
            traceName = std::regex_replace(*c.trace, std::regex("@"), pid);
            expected.push_back(traceName);
        }
        // dir.entries() is sorted, so the expected names are sorted the same way.
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(dir.entries(), expected);
        if (c.trace) {
            EXPECT_EQ(fs::file_size(dir / traceName), 24u) << "no traffic: the global header alone";
        }
    }
    // With the log off the trace still finds its location through the fallbacks.
    const scratch_dir dir;
    // With the log off, TMP still supplies the trace's location.
    const auto result = run_in_child({{"INKORA_TRACE", "1"}, {"TMP", dir.str()}}, [] {
        inkora_debug_init("remote");
        inkora_debug_write_trace_header();
        inkora_debug_destroy();
        return 0;
    });
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"inkora-trace-remote-" + pid_text(result.pid) + ".pcap"});
}

TEST(InkoraDebugTrace, MissingDirectoryLeavesTrafficUntouched) {
    const scratch_dir dir;
    const std::string missing = (dir / "missing").string();
    // The location does not exist, so neither file can be created.
    const auto result = run_in_child({{"INKORA_DEBUG", "1"}, {"INKORA_DEBUG_LOCATION", missing}}, [] {
        inkora_debug_init("remote");
        inkora_debug_write_trace_header();
        INKORA_LOG_WARNING("nowhere to go");
        inkora_serial_dispatch dispatch{};
        dispatch.write_func = sink_write;
        inkora_debug_trace_wrap_dispatch(&dispatch);
        const uint8_t message[5] = {1, 2, 3, 4, 5};
        // The write still reaches the sink with its five bytes unchanged.
        const bool sent = dispatch.write_func(message, 5) == INKORA_CODE_SUCCESS && sink.sent.size() == 1 &&
                          sink.sent[0] == std::string("\1\2\3\4\5", 5);
        inkora_debug_write_trace(message, 5, INKORA_TRACE_DIRECTION_INCOMING);
        inkora_debug_destroy();
        return sent ? 0 : 1;
    });
    ASSERT_EQ(result.exit_code, 0);
    // No file anywhere in the scratch dir, not even the missing directory.
    EXPECT_TRUE(dir.entries().empty());
}

TEST(InkoraDebugTrace, WrappersWithoutSavedFunctionsRefuse) {
    const auto result = run_in_child({}, [] {
        uint8_t buffer[4] = {};
        uint32_t got = 0;
        // With nothing wrapped yet, both wrappers have no saved function and return an error.
        if (inkora_debug_trace_write_wrapper(buffer, 4) != INKORA_CODE_ERROR ||
            inkora_debug_trace_reader_wrapper(buffer, 4, &got) != INKORA_CODE_ERROR) {
            return 1;
        }
        // With the trace off, wrapping leaves the dispatch as it is.
        inkora_debug_init("remote");
        inkora_serial_dispatch dispatch{};
        dispatch.write_func = sink_write;
        inkora_debug_trace_wrap_dispatch(&dispatch);
        // A null dispatch is accepted without effect.
        inkora_debug_trace_wrap_dispatch(nullptr);
        inkora_debug_destroy();
        // The trace is off in this child, so wrapping left the original write function in place.
        return dispatch.write_func == sink_write ? 0 : 2;
    });
    EXPECT_EQ(result.exit_code, 0);
}

TEST(InkoraDebugTrace, WrappedDispatchKeepsWritingAcrossDestroyAndInit) {
    const scratch_dir dir;
    const auto result = run_in_child({{"INKORA_TRACE", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}}, [] {
        inkora_debug_init("remote");
        inkora_debug_write_trace_header();
        inkora_serial_dispatch dispatch{};
        dispatch.write_func = sink_write;
        inkora_debug_trace_wrap_dispatch(&dispatch);
        inkora_debug_destroy();
        // The trace is off for the second init, yet the wrapper installed earlier still forwards
        // writes.
        unsetenv("INKORA_TRACE");
        inkora_debug_init("nibline");
        const uint8_t message[3] = {7, 8, 9};
        const bool sent = dispatch.write_func(message, 3) == INKORA_CODE_SUCCESS && sink.sent.size() == 1;
        inkora_debug_destroy();
        return sent ? 0 : 1;
    });
    EXPECT_EQ(result.exit_code, 0);
}

TEST(InkoraDebugTrace, OversizedChunkIsCutToWhatTheLengthFieldsHold) {
    const scratch_dir dir;
    const auto result = run_in_child(
        {{"INKORA_TRACE", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_TRACE_FILE", "t.pcap"}}, [] {
            inkora_debug_init("remote");
            inkora_debug_write_trace_header();
            // 70000 bytes go past what the 16-bit length fields can describe.
            std::vector<uint8_t> big(70000, 0x5a);
            inkora_debug_write_trace(big.data(), static_cast<uint32_t>(big.size()), INKORA_TRACE_DIRECTION_INCOMING);
            // With null data only the 42-byte header is recorded, payload 0.
            inkora_debug_write_trace(nullptr, 10, INKORA_TRACE_DIRECTION_OUTGOING); // no bytes to read
            inkora_debug_destroy();
            return 0;
        });
    ASSERT_EQ(result.exit_code, 0);
    const auto records = parse_pcap(read_file(dir / "t.pcap").value_or(""));
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2u);
    // 65507 + 28 = 65535, the largest value the 16-bit length at offset 16 holds, so the recorded
    // payload is cut to 65507 bytes.
    EXPECT_EQ(records->at(0).incl_len, 42u + 65507u);
    // orig_len keeps the full 70000 plus 42, so the record shows how much was cut.
    EXPECT_EQ(records->at(0).orig_len, 42u + 70000u);
    expect_frame_header(records->at(0), 65507, true);
    EXPECT_EQ(records->at(0).frame.substr(42), std::string(65507, '\x5a'));
    EXPECT_EQ(records->at(1).incl_len, 42u);
    expect_frame_header(records->at(1), 0, false);
}

TEST(InkoraDebugTrace, RecordsOfConcurrentThreadsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 1000;
    const scratch_dir dir;
    const auto result = run_in_child(
        {{"INKORA_TRACE", "1"}, {"INKORA_DEBUG_LOCATION", dir.str()}, {"INKORA_TRACE_FILE", "t.pcap"}}, [] {
            inkora_debug_init("remote");
            inkora_debug_write_trace_header();
            std::latch start(kThreads);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([t, &start] {
                    // Every byte of the payload is t + 1, so the first payload byte tells which
                    // thread wrote a record.
                    std::vector<uint8_t> payload(600, static_cast<uint8_t>(t + 1));
                    start.arrive_and_wait();
                    for (int i = 0; i < kRecords; ++i) {
                        // Lengths cycle through 1 to 600: i = 0 gives 1, i = 1 gives 38, and i =
                        // 17 gives 17 × 37 = 629, 629 mod 600 = 29, plus 1 = 30.
                        const auto len = static_cast<uint32_t>(1 + (i * 37) % 600);
                        // Even threads trace incoming, direction 1, and odd threads outgoing,
                        // direction 2.
                        inkora_debug_write_trace(payload.data(), len, t % 2 == 0 ? 1u : 2u);
                    }
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            inkora_debug_destroy();
            return 0;
        });
    ASSERT_EQ(result.exit_code, 0);
    const auto records = parse_pcap(read_file(dir / "t.pcap").value_or(""));
    ASSERT_TRUE(records.has_value()) << "records do not split the file";
    // All 4000 records are present and tile the file with no leftover bytes.
    ASSERT_EQ(records->size(), static_cast<size_t>(kThreads * kRecords));
    std::map<int, int> perThread;
    for (const auto& r : *records) {
        ASSERT_GT(r.frame.size(), 42u);
        // A payload byte outside 1 to 4 would mean bytes of different records were mixed.
        const int t = static_cast<uint8_t>(r.frame[42]) - 1;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        const uint32_t payload = r.incl_len - 42;
        // Each thread's records appear in its own order, following the same length formula.
        EXPECT_EQ(payload, static_cast<uint32_t>(1 + (perThread[t] * 37) % 600));
        EXPECT_EQ(r.frame.substr(42), std::string(payload, static_cast<char>(t + 1)));
        expect_frame_header(r, payload, t % 2 == 0);
        perThread[t]++;
    }
}

} // namespace

// A repeating warning is logged once per interval; the first one logged after
// a burst carries the number held back, and the count starts again from there.
TEST(DebugRateLimit, LogsOncePerIntervalAndCountsWhatItHeldBack) {
    // The interval is 1000, in the same units as the allow_at time argument.
    inkora::debug::RateLimit limit(1000);
    // Starts at 99, so the assertion below shows the first allowed call writes 0.
    uint32_t repeated = 99;
    ASSERT_TRUE(limit.allow_at(5000, &repeated));
    EXPECT_EQ(repeated, 0u);
    // Calls at 5001, 5101 and onward up to 5901, ten in all, fall inside the interval and are held
    // back.
    for (uint64_t t = 5001; t < 6000; t += 100)
        EXPECT_FALSE(limit.allow_at(t, &repeated)) << t;
    ASSERT_TRUE(limit.allow_at(6000, &repeated));
    // 6000 is a full interval after 5000, so this call is allowed and reports the ten held back.
    EXPECT_EQ(repeated, 10u);
    // Held back and counted, which starts a new count of one.
    EXPECT_FALSE(limit.allow_at(6500, &repeated));
    // A quiet spell: the one held back is reported with the next occurrence.
    ASSERT_TRUE(limit.allow_at(60000, &repeated));
    // The one held back at 6500 is reported however long the pause before the next allowed call.
    EXPECT_EQ(repeated, 1u);
}
