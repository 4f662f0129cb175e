// Rate limiting for warnings that can repeat without end: a send that fails
// on every message while the channel is stalled, a queue that stays full.
// Each call site gets its own limiter. The first occurrence is logged as it
// stands; further ones within the interval are counted, not logged; the
// first one logged after the interval carries the count, as
//   "<text> (repeated N times)".
// A burst that ends inside an interval reports its count with the next
// occurrence, however much later that comes.
//
// Thread-safe (lock-free); with the log off a limited report costs one
// comparison, like any other, and touches no state.
#ifndef INKORA_DEBUG_RATELIMIT_HPP
#define INKORA_DEBUG_RATELIMIT_HPP

#include "inkora-debug.h"

#include <atomic>
#include <cstdint>
#include <ctime>

namespace inkora::debug {

// Default interval between two logged occurrences of one warning.
inline constexpr uint32_t rate_limit_interval_ms = 5000;

class RateLimit {
public:
    explicit constexpr RateLimit(uint32_t interval_ms = rate_limit_interval_ms) noexcept : interval_ms_(interval_ms) {}

    // True when this occurrence is to be logged; *repeated then holds how
    // many were held back since the last logged one. False: counted only.
    bool allow(uint32_t* repeated) noexcept { return allow_at(now_ms(), repeated); }

    // The same with the time given, for tests.
    bool allow_at(uint64_t now_ms, uint32_t* repeated) noexcept {
        uint64_t next = next_ms_.load(std::memory_order_relaxed);
        while (now_ms >= next) {
            // One thread wins the slot; the others count themselves held back.
            if (next_ms_.compare_exchange_weak(next, now_ms + interval_ms_, std::memory_order_relaxed)) {
                *repeated = held_back_.exchange(0, std::memory_order_relaxed);
                return true;
            }
        }
        held_back_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

private:
    static uint64_t now_ms() noexcept {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    }

    uint32_t interval_ms_;
    std::atomic<uint64_t> next_ms_{0};
    std::atomic<uint32_t> held_back_{0};
};

} // namespace inkora::debug

// A WARNING from a call site that may repeat without end. The format must be
// a string literal (it is extended with the repeat count).
#define INKORA_LOG_WARNING_LIMITED(format, ...)                                                            \
    do {                                                                                                   \
        if ((uint32_t)(INKORA_DEBUG_LEVEL_WARNING) >= INKORA_DEBUG_GATE_VALUE()) {                         \
            static ::inkora::debug::RateLimit inkora_rate_limit_;                                          \
            uint32_t inkora_repeated_ = 0;                                                                 \
            if (inkora_rate_limit_.allow(&inkora_repeated_)) {                                             \
                if (inkora_repeated_ == 0)                                                                 \
                    inkora_debug_report_message(__func__, __FILE__, __LINE__, INKORA_DEBUG_LEVEL_WARNING,  \
                                                format __VA_OPT__(, ) __VA_ARGS__);                        \
                else                                                                                       \
                    inkora_debug_report_message(__func__, __FILE__, __LINE__, INKORA_DEBUG_LEVEL_WARNING,  \
                                                format " (repeated %u times)" __VA_OPT__(, ) __VA_ARGS__, \
                                                inkora_repeated_);                                         \
            }                                                                                              \
        }                                                                                                  \
    } while (0)

#endif
