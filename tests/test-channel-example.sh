#!/bin/sh
# The C example of the channel driver (docs/examples/channel-example.c),
# built as an application developer builds it: against a staged install of
# the library (cmake --install into a scratch prefix) with pkg-config, then
# run against the build's agent with one simulated pad. The staged install
# also holds the server-side kit (protocol, guide, examples); its RDP example
# must build the same way.
#
#   test-channel-example.sh BUILD_DIR SOURCE_DIR AGENT [CONSUMER_CFLAGS]
# Exit: 0 passed, 1 failed, 77 skipped (no compiler, no pkg-config, or a
# library that does not ship the channel driver's or the display's header).
set -u
build=$1
source=$2
agent=$3
consumer_flags=${4:-}

for tool in cc pkg-config; do
    command -v "$tool" > /dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
for component in library development; do
    if ! cmake --install "$build" --prefix "$prefix" --component "$component" > "$scratch/install.log" 2>&1; then
        cat "$scratch/install.log"
        echo "FAIL: cmake --install of the $component component"
        exit 1
    fi
done
pc=$(find "$prefix" -name inkora-nibline.pc | head -n 1)
[ -n "$pc" ] || { echo "FAIL: no inkora-nibline.pc installed"; exit 1; }
for header in inkora-nibline-channel.h inkora-nibline-display.h; do
    if [ -z "$(find "$prefix" -name "$header" | head -n 1)" ]; then
        echo "SKIP: the installed library does not ship $header"
        exit 77
    fi
done
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
# The kit for server-side developers comes with the development package.
kit=$(find "$prefix" -type d -path '*/doc/libinkora-nibline-dev' | head -n 1)
for file in protocol.md server-side-guide.md examples/channel-example.c examples/rdp-example.c; do
    [ -n "$kit" ] && [ -f "$kit/$file" ] || { echo "FAIL: the development package does not install $file"; exit 1; }
done
# The installed RDP example builds with pkg-config (it runs in an RDP
# session: test-rdp-example.sh runs it against a stand-in of xrdp's library).
# shellcheck disable=SC2046,SC2086
if ! cc -std=c11 -Wall -Wextra -Werror $consumer_flags -o "$scratch/rdp-example" \
        "$kit/examples/rdp-example.c" $(pkg-config --cflags --libs inkora-nibline) 2> "$scratch/cc.log"; then
    cat "$scratch/cc.log"
    echo "FAIL: the installed RDP example does not build with pkg-config"
    exit 1
fi
# shellcheck disable=SC2046,SC2086
if ! cc -std=c11 -Wall -Wextra -Werror $consumer_flags -o "$scratch/channel-example" \
        "$source/docs/examples/channel-example.c" $(pkg-config --cflags --libs inkora-nibline) 2> "$scratch/cc.log"; then
    cat "$scratch/cc.log"
    echo "FAIL: the example does not build with pkg-config"
    exit 1
fi
LD_LIBRARY_PATH=$(pkg-config --variable=libdir inkora-nibline) INKORA_SIMULATED_PADS=1 \
    "$scratch/channel-example" "$agent" > "$scratch/out" 2>&1
status=$?
cat "$scratch/out"
[ "$status" -eq 0 ] || { echo "FAIL: the example exited with $status"; exit 1; }
for line in 'pad 1: Simulated Pad (Inkora), USB 18fb:0100' \
            'display: 320 x 192 pixels, colour depth 8, text 30 x 8, 5 regions' \
            'drew "Hello from C" at (10, 10)'; do
    grep -qxF "$line" "$scratch/out" || { echo "FAIL: no line: $line"; exit 1; }
done
echo "PASS: the example built with pkg-config lists, opens and draws on the agent's pad"
