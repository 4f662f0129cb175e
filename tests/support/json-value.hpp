// Test support: a strict JSON parser (RFC 8259) for checking what programs
// print. One value, optionally surrounded by white space, and nothing else;
// no trailing commas, no comments, no leading zeros, strings checked for
// control characters and valid escapes (a \u escape of a surrogate must come
// as a pair). Duplicate keys in an object are refused: a script reading the
// output would keep only one of them.
#ifndef INKORA_TEST_JSON_VALUE_HPP
#define INKORA_TEST_JSON_VALUE_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inkora::test {

// A parsed JSON value: kind says which fields hold it, and the other fields keep their defaults.
struct JsonValue {
    enum class Kind { kNull, kBoolean, kInteger, kNumber, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    bool boolean = false;
    // For example "42" is kInteger with integer 42, while "1.0", "1e2" and "18446744073709551616"
    // are kNumber and keep only text.
    int64_t integer = 0; // kInteger: a number without fraction or exponent that fits
    std::string text;    // kString; kNumber and kInteger: the number as written
    std::vector<JsonValue> items;
    // Pairs in a vector instead of a map, so lookups are linear but the written order survives.
    std::vector<std::pair<std::string, JsonValue>> members; // in the order written

    // Linear search by name; because the parser refuses duplicate keys, the first match is the
    // only one.
    const JsonValue* find(std::string_view key) const {
        for (const auto& [name, value] : members)
            if (name == key)
                return &value;
        return nullptr;
    }
    // Returns a static null value for a missing key or for a value that is not an object, so
    // chains like v["a"]["b"] never dereference null. It cannot tell a missing key from an
    // explicit null; use find for that.
    const JsonValue& operator[](std::string_view key) const {
        static const JsonValue missing;
        const JsonValue* value = find(key);
        return value != nullptr ? *value : missing;
    }
    // The type's name as the JSON documentation writes it.
    std::string type_name() const {
        switch (kind) {
        case Kind::kNull: return "null";
        case Kind::kBoolean: return "boolean";
        case Kind::kInteger: return "integer";
        case Kind::kNumber: return "number";
        case Kind::kString: return "string";
        case Kind::kArray: return "array";
        case Kind::kObject: return "object";
        }
        // Reached only if kind holds a value outside the enumerators.
        return "?";
    }
};

namespace json_detail {

// A recursive-descent parser over a string_view it does not own. at_ is the read offset, and
// error_ holds the message of the first failure, which every parse routine signals by returning
// false.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // White space is skipped before and after the single value, and any other byte left over fails
    // the document; for example "1 2" fails at offset 2.
    std::optional<JsonValue> document(std::string* error) {
        JsonValue value;
        skip_space();
        // On failure, error_ holds the reason given to fail, and at_ is the offset where parsing
        // stopped.
        if (!parse_value(value, 0)) {
            if (error != nullptr)
                *error = error_ + " at offset " + std::to_string(at_);
            return std::nullopt;
        }
        skip_space();
        if (at_ != text_.size()) {
            if (error != nullptr)
                *error = "text after the value at offset " + std::to_string(at_);
            return std::nullopt;
        }
        return value;
    }

private:
    bool fail(const char* why) {
        error_ = why;
        return false;
    }
    // Only the four JSON white-space bytes are skipped; a form feed is left for parse_value, which
    // refuses it.
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    // substr clamps at the end of the text, so a truncated "tru" compares unequal instead of
    // reading past the end.
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word)
            return fail("unknown literal");
        at_ += word.size();
        return true;
    }
    bool parse_value(JsonValue& value, int depth) {
        // depth counts the containers entered. With 65 nested brackets the innermost array sits at
        // depth 64 and passes; with 66 it sits at depth 65 and fails.
        if (depth > 64)
            return fail("nesting too deep");
        if (at_ >= text_.size())
            return fail("value expected");
        switch (text_[at_]) {
        case '{': return parse_object(value, depth);
        case '[': return parse_array(value, depth);
        case '"':
            value.kind = JsonValue::Kind::kString;
            return parse_string(value.text);
        case 't':
            // kind and boolean are set before literal checks the word; if the check fails, the
            // whole parse fails and this value is discarded.
            value.kind = JsonValue::Kind::kBoolean;
            value.boolean = true;
            return literal("true");
        case 'f':
            value.kind = JsonValue::Kind::kBoolean;
            return literal("false");
        case 'n':
            value.kind = JsonValue::Kind::kNull;
            return literal("null");
        // Anything else, such as a stray '}' or a letter, goes to parse_number, which fails with
        // "value expected" unless it starts with '-' or a digit.
        default: return parse_number(value);
        }
    }
    bool parse_object(JsonValue& value, int depth) {
        value.kind = JsonValue::Kind::kObject;
        ++at_;
        skip_space();
        // The empty object is handled before the loop, because the loop demands a key after each
        // '{' or ','; so {"a":1,} fails with "key expected".
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            skip_space();
            if (at_ >= text_.size() || text_[at_] != '"')
                return fail("key expected");
            std::string key;
            if (!parse_string(key))
                return false;
            // Checked against the members already stored, before the value is parsed, so the
            // reported offset is just past the repeated key.
            if (value.find(key) != nullptr)
                return fail("duplicate key");
            skip_space();
            if (at_ >= text_.size() || text_[at_] != ':')
                return fail("':' expected");
            ++at_;
            skip_space();
            JsonValue member;
            if (!parse_value(member, depth + 1))
                return false;
            value.members.emplace_back(std::move(key), std::move(member));
            skip_space();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == '}') {
                ++at_;
                return true;
            }
            return fail("',' or '}' expected");
        }
    }
    bool parse_array(JsonValue& value, int depth) {
        value.kind = JsonValue::Kind::kArray;
        ++at_;
        skip_space();
        // Same shape as parse_object: the empty array is accepted here, and after a comma the loop
        // needs a value, so [1,] fails with "value expected".
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            skip_space();
            JsonValue item;
            if (!parse_value(item, depth + 1))
                return false;
            value.items.push_back(std::move(item));
            skip_space();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == ']') {
                ++at_;
                return true;
            }
            return fail("',' or ']' expected");
        }
    }
    // Encodes one code point as UTF-8, for example U+00E9 as 0xC3 0xA9. Callers pass at most
    // 0x10FFFF, so four bytes suffice.
    static void put_utf8(std::string& out, uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    bool hex4(uint32_t& code) {
        // Checks that four bytes remain before reading them, so the loop never indexes past the
        // end.
        if (text_.size() - at_ < 4)
            return fail("short \\u escape");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            // Each digit shifts the earlier ones up one hex place, so "00e9" gives 0xE9.
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return fail("bad hex digit in \\u escape");
        }
        return true;
    }
    // Length of the UTF-8 sequence at at_, 0 when invalid.
    size_t utf8_length() const {
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(text_[i]); };
        const uint8_t lead = byte(at_);
        size_t length = 0;
        uint32_t code = 0;
        if (lead < 0x80)
            return 1;
        // 0xC0 and 0xC1 are excluded because they could only begin overlong two-byte forms of
        // ASCII; leads above 0xF4 would exceed U+10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return 0;
        }
        if (text_.size() - at_ < length)
            return 0;
        for (size_t i = 1; i < length; ++i) {
            if ((byte(at_ + i) & 0xC0) != 0x80)
                return 0;
            code = (code << 6) | (byte(at_ + i) & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, code points past U+10FFFF, and encoded
        // surrogates; for example 0xE0 0x80 0x80 decodes to 0 and is refused.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return 0;
        return length;
    }
    bool parse_string(std::string& out) {
        ++at_; // the opening quote
        for (;;) {
            if (at_ >= text_.size())
                return fail("unterminated string");
            const auto c = static_cast<uint8_t>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            // JSON requires raw bytes below 0x20 to be escaped, so a literal newline inside quotes
            // fails.
            if (c < 0x20)
                return fail("control character in a string");
            if (c != '\\') {
                const size_t length = utf8_length();
                if (length == 0)
                    return fail("invalid UTF-8 in a string");
                // Valid multi-byte sequences are copied unchanged; only escapes are translated.
                out.append(text_.substr(at_, length));
                at_ += length;
                continue;
            }
            if (++at_ >= text_.size())
                return fail("unterminated escape");
            const char e = text_[at_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t code = 0;
                if (!hex4(code))
                    return false;
                // A low surrogate is valid only right after a high one, and the branch below
                // consumes that pair together.
                if (code >= 0xDC00 && code <= 0xDFFF)
                    return fail("lone low surrogate");
                if (code >= 0xD800 && code <= 0xDBFF) {
                    uint32_t low = 0;
                    if (text_.substr(at_, 2) != "\\u")
                        return fail("high surrogate without its pair");
                    at_ += 2;
                    if (!hex4(low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail("high surrogate without its pair");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                put_utf8(out, code);
                break;
            }
            default: return fail("unknown escape");
            }
        }
    }
    bool parse_number(JsonValue& value) {
        const size_t begin = at_;
        const auto digit = [&] { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; };
        if (at_ < text_.size() && text_[at_] == '-')
            ++at_;
        if (!digit())
            return fail("value expected");
        // A zero integer part must stand alone, so "0" and "0.5" pass but "012" fails; a lone "-"
        // fails earlier with "value expected".
        if (text_[at_] == '0') {
            ++at_;
            if (digit())
                return fail("leading zero");
        } else {
            while (digit())
                ++at_;
        }
        bool integral = true;
        if (at_ < text_.size() && text_[at_] == '.') {
            integral = false;
            ++at_;
            if (!digit())
                return fail("digit expected after '.'");
            while (digit())
                ++at_;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            integral = false;
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
                ++at_;
            if (!digit())
                return fail("digit expected in the exponent");
            while (digit())
                ++at_;
        }
        // text keeps the exact spelling, so callers can still compare or reparse numbers that do
        // not fit in int64.
        value.text = std::string(text_.substr(begin, at_ - begin));
        value.kind = JsonValue::Kind::kNumber;
        if (integral) {
            // Fits in 64 bits: checked digit by digit.
            const bool negative = value.text[0] == '-';
            uint64_t magnitude = 0;
            bool fits = true;
            // Overflow is caught before it happens: magnitude*10+d is computed only when the
            // result cannot exceed UINT64_MAX.
            for (size_t i = negative ? 1 : 0; i < value.text.size() && fits; ++i) {
                const auto d = static_cast<uint64_t>(value.text[i] - '0');
                if (magnitude > (UINT64_MAX - d) / 10)
                    fits = false;
                else
                    magnitude = magnitude * 10 + d;
            }
            // The negative limit is one larger, because int64 reaches -9223372036854775808 but
            // only +9223372036854775807.
            const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
            if (fits && magnitude <= limit) {
                value.kind = JsonValue::Kind::kInteger;
                // The negation is done on the unsigned magnitude, so the minimum, 2^63, needs no
                // signed negation.
                value.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
            }
        }
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
    std::string error_;
};

} // namespace json_detail

// The value the text holds; nothing (and why, with the offset) when the text
// is not exactly one JSON value.
inline std::optional<JsonValue> parse_json(std::string_view text, std::string* error = nullptr) {
    // Each call builds a fresh parser, so no state carries over between calls; the returned value
    // owns copies of all its strings.
    return json_detail::Parser(text).document(error);
}

} // namespace inkora::test

#endif
