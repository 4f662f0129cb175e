#!/bin/sh
# Runs inside the RDP session of the loopback test, after rdp-session-check:
# the real inkora-remote (copied beside this script) over the static channel,
# against the agent behind the client's add-in with one simulated pad. Each
# command's exit status and output are checked; one line per step, exit
# status 0 when every step passed.
#
#   rdp-session-tool.sh [CHANNEL]
#
# Every command runs in the foreground under `timeout`, which ends it by its
# own pid should it hang; nothing is left running.
set -u

CHANNEL=${1:-INKR_VC}
TOOL=./inkora-remote
LIMIT=60 # seconds for one command: it needs a few, the machine may be loaded
FAILURES=0
# Scratch files in the working directory (the session's, removed with the run).
OUT=$(mktemp "$PWD/tool-output.XXXXXX") || exit 1
PEN=$(mktemp "$PWD/pen-script.XXXXXX") || { rm -f "$OUT"; exit 1; }
SVG=$(mktemp "$PWD/signature.XXXXXX") || { rm -f "$OUT" "$PEN"; exit 1; }
trap 'rm -f "$OUT" "$PEN" "$SVG"' EXIT

# The verdict on one command: its exit status and whether its output held
# what it should (0: yes); on a failure the output is shown.
verdict() { # status found what
    if [ "$1" -eq 0 ] && [ "$2" -eq 0 ]; then
        printf 'ok   %s\n' "$3"
    else
        printf 'FAIL %s (status %s)\n' "$3" "$1"
        sed 's/^/     | /' "$OUT"
        FAILURES=$((FAILURES + 1))
    fi
}
# Runs inkora-remote --channel CHANNEL ARGS..., output (both streams) in $OUT.
run() {
    timeout "$LIMIT" "$TOOL" --channel "$CHANNEL" "$@" > "$OUT" 2>&1
}
# Every given text is a line of $OUT (fixed strings).
has() {
    for line in "$@"; do
        grep -qxF -- "$line" "$OUT" || return 1
    done
}

# list: the simulated pad, opened briefly for its identifier and firmware.
run list
status=$?
has "pad 1: Simulated Pad (Inkora), USB 18fb:0100" "  firmware: 4.5.6 (kernel 1.2.3)"
found=$?
verdict "$status" "$found" "inkora-remote --channel $CHANNEL list: the simulated pad"

# info 1: the pad's display, version and its OK button.
run info 1
status=$?
has "pad 1" "display: 320 x 192 pixels, colour depth 8, text 30 x 8, 5 regions, captions of 16" \
    "version: firmware 4.5.6, kernel 1.2.3, ASIC signature 0x1234" \
    '  region 5: button x 214-319 y 160-191 flags accept-touch,visible,in-use,frame caption "OK"'
found=$?
verdict "$status" "$found" "inkora-remote --channel $CHANNEL info 1"

# sign: a pen script draws two strokes through the pad's pen-input
# simulation and lifts the pen on OK; the strokes are read back over the
# channel and written as SVG paths.
printf '%s\n' "down 10 20" "down 11 22" "down 15 30" "up 15 30" "down 200 40" "down 210 41" "up 210 41" \
    "down 266 175" "up 266 175" > "$PEN"
run sign 1 --out "$SVG" --timeout 30 --pen "$PEN"
status=$?
has "Wrote $SVG (2 strokes, 5 points)"
found=$?
paths=$(sed -n 's/.*<path d="\([^"]*\)".*/\1/p' "$SVG" | tr '\n' ';')
[ "$paths" = "M 10 20 L 11 22 L 15 30;M 200 40 L 210 41;" ] || found=1
verdict "$status" "$found" "inkora-remote --channel $CHANNEL sign 1 --pen: two strokes read back (paths $paths)"

# raw: an enumeration request with sequence number 42 as bytes, its answer decoded.
run raw 01 2a000000
status=$?
has "Sent 5 bytes: 01 2a 00 00 00" "INKORA_MESSAGE_DEVICEENUM_RESPONSE (seq: 42)"
found=$?
grep -q "Model: Simulated Pad" "$OUT" || found=1
verdict "$status" "$found" "inkora-remote --channel $CHANNEL raw 01 2a000000: the enumeration answer"

# The device library's own operations over the channel: the configuration
# read as JSON, then text drawn on the pad's display and read back.
run config show --json
status=$?
found=0
grep -q '"display-info":{"id":100' "$OUT" && grep -q '"firmware":"4.5.6"' "$OUT" || found=1
verdict "$status" "$found" "inkora-remote --channel $CHANNEL config show --json: the pad's reports"

SHOT="$PWD/display.png"
run display text "Signed over RDP" --screenshot "$SHOT"
status=$?
has "Drew 66 x 6 pixels of text on pad 1 at (160, 93), aligned center, font default" \
    "Wrote $SHOT (320 x 192 pixels of pad 1)"
found=$?
# The read-back is a PNG file.
[ -f "$SHOT" ] && [ "$(head -c 8 "$SHOT" | od -An -tx1 | tr -d ' ')" = "89504e470d0a1a0a" ] || found=1
rm -f "$SHOT"
verdict "$status" "$found" "inkora-remote --channel $CHANNEL display text --screenshot: drawn and read back"

if [ "$FAILURES" -eq 0 ]; then
    echo "all tool checks passed"
    exit 0
fi
echo "some tool checks FAILED"
exit 1
