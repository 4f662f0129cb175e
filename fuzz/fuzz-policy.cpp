// Fuzzes the operation policy's parser and the classes of report writes.
// Whatever the bytes, the parser either gives rules that read the same when
// written out again in the file's own format, or an error that names a line
// of the text; every report gets one of the known classes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "inkora-remote-policy.h"

namespace policy = inkora::remote::policy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const policy::ParseResult parsed = policy::parse(text);
    if (parsed.ok) {
        if (parsed.rules.products_limited && parsed.rules.products.empty())
            std::abort();
        // Written out again and read back: the same rules.
        std::string again;
        for (size_t i = 0; i < policy::configurable_classes; ++i)
            again += std::string(policy::class_name(static_cast<policy::OperationClass>(i))) + " = " +
                     (parsed.rules.allowed[i] ? "allow" : "deny") + "\n";
        if (parsed.rules.products_limited) {
            again += "products =";
            for (uint16_t id : parsed.rules.products) {
                char word[16];
                std::snprintf(word, sizeof word, " 0x%04x", static_cast<unsigned>(id));
                again += word;
            }
            again += "\n";
        }
        const policy::ParseResult reread = policy::parse(again);
        if (!reread.ok || reread.rules.allowed != parsed.rules.allowed ||
            reread.rules.products_limited != parsed.rules.products_limited ||
            reread.rules.products != parsed.rules.products)
            std::abort();
    } else {
        size_t lines = 1;
        for (char c : text)
            lines += c == '\n' ? 1 : 0;
        if (parsed.line > lines || parsed.error.empty() ||
            parsed.error.rfind(std::to_string(parsed.line) + ": ", 0) != 0)
            std::abort();
    }
    const policy::OperationClass operation = policy::classify(std::span<const uint8_t>(data, size));
    if (static_cast<size_t>(operation) > policy::configurable_classes)
        std::abort();
    return 0;
}
