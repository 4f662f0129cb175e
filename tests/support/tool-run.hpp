// Test support: run a command-line program as a user runs it, through the
// shell, in a fresh directory of the test's own, and capture its exit code,
// standard output and standard error.
#ifndef INKORA_TEST_TOOL_RUN_HPP
#define INKORA_TEST_TOOL_RUN_HPP

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace inkora::test {

struct tool_outcome {
    int code = -1; // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// The whole file (empty when it cannot be read).
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// text as one word for the shell, whatever it holds.
inline std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A fixture with a fresh directory per test, named after the test (prefix,
// process id, suite and test name), kept when the test failed so that what
// the program wrote can be looked at.
class ToolRunTest : public ::testing::Test {
protected:
    explicit ToolRunTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name)
            if (c == '/')
                c = '-';
        dir_ = std::filesystem::temp_directory_path() / (prefix_ + std::to_string(getpid()) + "-" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure())
            std::filesystem::remove_all(dir_);
    }

    // Runs command (a shell command line, quoted where needed) in the test's
    // directory with no input; its output goes to files there and is read back.
    tool_outcome run_shell(const std::string& command) const {
        const std::filesystem::path out = dir_ / "stdout", err = dir_ / "stderr";
        const std::string line = "cd " + shell_quote(dir_.string()) + " && " + command + " >" +
                                 shell_quote(out.string()) + " 2>" + shell_quote(err.string()) + " </dev/null";
        const int status = std::system(line.c_str());
        tool_outcome result;
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = read_text(out);
        result.err = read_text(err);
        return result;
    }

    // Writes a file of the given content into the test's directory.
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::filesystem::path dir_;

private:
    std::string prefix_;
};

} // namespace inkora::test

#endif // INKORA_TEST_TOOL_RUN_HPP
