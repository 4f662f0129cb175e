// Test support: what this test process holds right now (open descriptors,
// threads, child processes), so that a test can check that the code under
// test left nothing of its own behind, and a polling wait for a condition
// that another thread or process brings about.
#ifndef INKORA_TEST_PROCESS_CENSUS_HPP
#define INKORA_TEST_PROCESS_CENSUS_HPP

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace inkora::test {

// The entries of a directory, "." and ".." included (0 when it cannot be read).
inline int count_entries(const char* directory) {
    int count = 0;
    if (DIR* dir = opendir(directory)) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

inline int count_descriptors() {
    return count_entries("/proc/self/fd");
}

inline int count_threads() {
    return count_entries("/proc/self/task");
}

// No child at all, running or zombie. The test programs that use this start
// no process of their own, so it means the code under test started none or
// has collected the one it started. WNOWAIT: the check itself must not
// collect a zombie the code under test left behind.
inline bool no_children() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// The children of this process, from /proc (the code under test does not
// say which process it started).
inline std::vector<pid_t> children() {
    std::vector<pid_t> found;
    const pid_t self = getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // "pid (comm) state ppid ...": the command may hold spaces and
        // parentheses, so read after the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long parent = 0;
        if (rest >> state >> parent && parent == self) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// Polls cond until it holds or the (generous) deadline passes; says whether
// it held.
template <typename F>
bool eventually(F&& cond, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace inkora::test

#endif // INKORA_TEST_PROCESS_CENSUS_HPP
