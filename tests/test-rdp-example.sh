#!/bin/sh
# The RDP example (docs/examples/rdp-example.c), built in the tree against
# the shared library, run as inside an xrdp session: the stand-in of xrdp's
# libxrdpapi (tests/support/xrdpapi-standin.c) plays the channel INKR_VC and
# relays it to the agent with one simulated pad. The example lists the pads,
# opens the first, reads its version report and closes it; none of the
# library's log lines may reach its standard output. Then the failures a
# developer meets first: no xrdp library, a channel that never opens.
#
#   test-rdp-example.sh EXAMPLE STANDIN AGENT
set -u
example=$1
standin=$2
agent=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The pad through the channel.
INKORA_XRDPAPI_LIBRARY=$standin INKORA_STANDIN_AGENT=$agent INKORA_SIMULATED_PADS=1 DISPLAY=:99 \
    "$example" > "$scratch/out" 2> "$scratch/err"
status=$?
cat "$scratch/out" "$scratch/err"
[ "$status" -eq 0 ] || fail "the example exited with $status"
for line in 'pad 1: Simulated Pad (Inkora), USB 18fb:0100' \
            'version report: 16 01 02 03 04 05 06 34 12' \
            'kernel 1.2.3, firmware 4.5.6' \
            'closed pad 1'; do
    grep -qxF "$line" "$scratch/out" || fail "no line: $line"
done
if grep -q 'log reference' "$scratch/out"; then
    fail "the channel library's log lines reached standard output"
fi

# Failures: the case, the arguments, the environment, a text the error must hold.
check_failure() {
    name=$1 expected=$2
    shift 2
    env "$@" > "$scratch/out" 2> "$scratch/err"
    status=$?
    [ "$status" -eq 1 ] || fail "$name: exit $status, not 1"
    grep -qF "$expected" "$scratch/err" || { cat "$scratch/err"; fail "$name: the error does not say: $expected"; }
}
check_failure "no xrdp library" "libxrdpapi.so.0 (is xrdp installed?)" \
    INKORA_XRDPAPI_LIBRARY=/nonexistent/libxrdpapi.so.0 DISPLAY=:99 "$example" INKR_VC 300
check_failure "a channel that never opens" "is the client's add-in \"inkrpipe\" loaded" \
    INKORA_XRDPAPI_LIBRARY=$standin INKORA_STANDIN_AGENT=/nonexistent/agent DISPLAY=:99 "$example" INKR_VC 300
check_failure "a name no static channel has" "1 to 7 characters" \
    INKORA_XRDPAPI_LIBRARY=$standin DISPLAY=:99 "$example" INKR_VC_TOO_LONG 300

[ "$failures" -eq 0 ] || exit 1
echo "PASS: the RDP example lists, opens, reads a feature report from and closes the agent's pad"
