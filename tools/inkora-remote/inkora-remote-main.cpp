// inkora-remote: the reference remote-side client. It starts the agent
// (directly or through the ica-pipe plug-in) or reaches it over the RDP
// channel of the session it runs in, speaks the wire protocol with it and
// answers "does the pad work here?".
//
//   inkora-remote [GLOBAL OPTIONS] COMMAND [ARGUMENTS]
//   inkora-remote COMMAND --help
//   inkora-remote --version
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "inkora-remote.h"

namespace {

void on_signal(int) { inkora::tool::request_stop(); }

std::string self_path(const char* argv0) {
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
}

} // namespace

int main(int argc, char** argv) {
    using namespace inkora::tool;
    if (const auto relayed = run_relay_if_asked())
        return *relayed;

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    GlobalOptions options;
    options.self = self_path(argv[0]);
    // Global options up to the command's name ("+": the first word that is
    // not an option ends them), GNU style: --name VALUE or --name=VALUE, and
    // -- ends the options.
    enum : int { kAgent = 1000, kPlugin, kSimulated, kTrace, kChannel, kVersion };
    static const option table[] = {
        {"agent", required_argument, nullptr, kAgent},     {"plugin", required_argument, nullptr, kPlugin},
        {"simulated", required_argument, nullptr, kSimulated}, {"trace", required_argument, nullptr, kTrace},
        {"channel", required_argument, nullptr, kChannel}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},       {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    while (true) {
        const int c = getopt_long(argc, argv, "+:h", table, nullptr);
        if (c == -1)
            break;
        const char* given = argv[optind - 1];
        if (c == ':' || ((c >= kAgent && c <= kChannel) && *optarg == '\0')) {
            const char* name = nullptr;
            for (const option& o : table)
                if (o.name != nullptr && o.val == (c == ':' ? optopt : c))
                    name = o.name;
            std::fprintf(stderr, "inkora-remote: --%s needs a value\n", name != nullptr ? name : "?");
            return kExitUsage;
        }
        if (c == '?') {
            std::string shown = given;
            if (optopt == 'h' || optopt == kVersion)
                shown = optopt == 'h' ? "--help" : "--version";
            if (optopt == 'h' || optopt == kVersion) {
                std::fprintf(stderr, "inkora-remote: %s takes no value\n", shown.c_str());
                return kExitUsage;
            }
            if (optopt != 0 && shown.size() >= 2 && shown[1] != '-')
                shown = std::string("-") + static_cast<char>(optopt);
            std::fprintf(stderr, "inkora-remote: unknown option %s\n", shown.substr(0, shown.find('=')).c_str());
            print_overview(stderr);
            return kExitUsage;
        }
        switch (c) {
        case kAgent:
            options.agent = optarg;
            options.agent_given = true;
            break;
        case kPlugin: options.plugin = optarg; break;
        case kSimulated: {
            // The agent takes 1 to 8 simulated pads, written as one digit.
            const auto pads = parse_whole_number(optarg, 1, 8);
            if (!pads) {
                std::fprintf(stderr, "inkora-remote: --simulated takes a number of pads from 1 to 8, not \"%s\"\n",
                             optarg);
                return kExitUsage;
            }
            options.simulated = std::to_string(*pads);
            break;
        }
        case kTrace: options.trace = optarg; break;
        case kChannel: options.channel = optarg; break;
        case kVersion:
            std::printf("inkora-remote %s\n", INKORA_REMOTE_VERSION);
            return kExitOk;
        default: // 'h'
            print_overview(stdout);
            return kExitOk;
        }
    }
    int i = optind;
    if (i < argc && std::strcmp(argv[i], "help") == 0) {
        if (i + 1 < argc) {
            if (const Command* command = find_command(argv[i + 1])) {
                print_command_help(*command, stdout);
                return kExitOk;
            }
            std::fprintf(stderr, "inkora-remote: no command %s\n", argv[i + 1]);
            return kExitUsage;
        }
        print_overview(stdout);
        return kExitOk;
    }
    if (i >= argc) {
        print_overview(stderr);
        return kExitUsage;
    }
    if (const auto conflict = channel_conflict(options)) {
        std::fprintf(stderr,
                     "inkora-remote: --channel cannot be combined with %s: over a channel no agent is started here "
                     "(the RDP client's add-in starts it on the user's computer)\n",
                     conflict->c_str());
        return kExitUsage;
    }
    const Command* command = find_command(argv[i]);
    if (command == nullptr) {
        std::fprintf(stderr, "inkora-remote: no command %s (see inkora-remote --help)\n", argv[i]);
        return kExitUsage;
    }
    std::span<char*> args(argv + i + 1, static_cast<size_t>(argc - i - 1));
    // --help anywhere among the command's options, but not after "--",
    // which makes everything after it an argument ("display text -- -h").
    for (char* arg : args) {
        if (std::strcmp(arg, "--") == 0)
            break;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            print_command_help(*command, stdout);
            return kExitOk;
        }
    }
    CommandContext context{options, args};
    return command->run(context);
}
