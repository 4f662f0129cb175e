#!/bin/sh
# Input latency through the real RDP loopback, in one run (not a test; needs
# root and the RDP packages, as the rdp test does):
#   1. the add-in's agent offers a simulated pad: from the set-feature request
#      that makes the pad emit a pen report to that report's arrival in the
#      program inside the RDP session;
#   2. the add-in's agent is /bin/cat: the round trip of the same bytes
#      through the bare channel.
# p50 and p99 of both and their ratio. The loopback is tests/rdp/rdp-loopback.sh;
# the client is xfreerdp or Remmina (a new Remmina for each of the two runs).
#
# Usage: bench/bench-rdp.sh [BUILD_DIR] [SAMPLES] [CLIENT]
#        (defaults: build/default, 1000, xfreerdp; CLIENT is xfreerdp or remmina)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/default}
SAMPLES=${2:-1000}
CLIENT=${3:-xfreerdp}
ADDIN=$BUILD/src/rdp-pipe-client/libinkrpipe-client.so
PROGRAM=$BUILD/bench-rdp
AGENT=$BUILD/penlark-remote-standalone
for file in "$ADDIN" "$PROGRAM" "$AGENT"; do
    [ -e "$file" ] || { echo "missing $file: build the targets inkrpipe-client bench-rdp penlark-remote-standalone" >&2; exit 1; }
done
# The client of the FreeRDP the add-in is built for, as the rdp tests pick it.
FREERDP=$(sed -n 's/^INKORA_FREERDP_BUILT_FOR:INTERNAL=//p' "$BUILD/CMakeCache.txt" 2>/dev/null)
case "$FREERDP" in
    2|3) ;;
    *) echo "cannot tell which FreeRDP the add-in in $BUILD is built for (reconfigure the build tree)" >&2; exit 1 ;;
esac

OUT=$(mktemp)
trap 'rm -f "$OUT"' EXIT
status=0
"$ROOT/tests/rdp/rdp-loopback.sh" --client "$CLIENT" --freerdp "$FREERDP" --addin "$ADDIN" --session-file "$PROGRAM" \
    --phase "INKORA_ICA_PIPE_EXEC=$AGENT INKORA_SIMULATED_PADS=1" "./bench-rdp agent $SAMPLES" \
    --phase "INKORA_ICA_PIPE_EXEC=/bin/cat" "./bench-rdp echo $SAMPLES" > "$OUT" || status=$?
grep -v '^RESULT' "$OUT" >&2 || true
[ "$status" -eq 0 ] || { echo "the loopback run failed (status $status)" >&2; exit "$status"; }

awk '
    $1 == "RESULT" {
        for (i = 3; i <= NF; ++i) { split($i, kv, "="); v[$2, kv[1]] = kv[2] }
    }
    END {
        printf "RDP loopback input latency through %s (%s samples each)\n", client, v["agent", "samples"]
        printf "  %-44s p50 %9.1f us   p99 %9.1f us\n", "pen report, client-side agent -> session:", v["agent", "p50_us"], v["agent", "p99_us"]
        printf "  %-44s p50 %9.1f us   p99 %9.1f us\n", "same bytes, bare channel echo (cat):", v["echo", "p50_us"], v["echo", "p99_us"]
        if (v["echo", "p50_us"] > 0 && v["echo", "p99_us"] > 0)
            printf "  ratio agent/echo: p50 %.2f   p99 %.2f\n", v["agent", "p50_us"] / v["echo", "p50_us"], v["agent", "p99_us"] / v["echo", "p99_us"]
    }' client="$CLIENT" "$OUT"
