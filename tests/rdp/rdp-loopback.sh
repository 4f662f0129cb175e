#!/bin/sh
# A real RDP loopback on this machine, for the end-to-end test and the
# latency benchmark: xrdp and xrdp-sesman with xorgxrdp (configuration
# copies, ports, pid and log files of their own), a user made for the run, an
# Xvfb display for the client, and xfreerdp connecting over 127.0.0.1 with
# the client add-in loaded (/vc:inkrpipe). For each phase, xfreerdp connects
# with the phase's environment (the agent's settings: INKORA_ICA_PIPE_EXEC,
# INKORA_SIMULATED_PADS, ...), the phase's command runs inside the RDP session
# as the user (DISPLAY of the session; working directory holding the files
# given with --session-file), then the session is ended from the server side
# so that the client unloads the add-in properly.
#
# Usage: rdp-loopback.sh [--addin FILE] [--session-file FILE]...
#                        --phase 'NAME=VALUE ...' 'COMMAND' [--phase ...]
# Exit status: 0 when every phase's command succeeded, 77 (after a line
# "SKIP: reason") when something this needs is missing, otherwise the
# failing command's status (or 1), after the servers' logs.
#
# Needs root (it adds and removes a user). It runs in a private mount
# namespace when it can (unshare): there xrdp's run directory is a private
# tmpfs and xrdp reads this run's sesman.ini, so a system xrdp on the usual
# ports is left alone. Without a namespace it needs the sesman port of
# /etc/xrdp/sesman.ini to be free and no system xrdp running.
#
# Everything started here is ended by its own pid; the user, its home, the
# add-in copy and the configuration are removed at the end, also on failure
# or interruption. (In a private namespace the add-in copy lives in a tmpfs
# that ends with it; FreeRDP's add-in directory is made if missing and left.)
set -u

SKIP=77
say() { printf 'rdp-loopback: %s\n' "$*" >&2; }
skip() {
    printf 'SKIP: %s\n' "$*"
    exit "$SKIP"
}

[ "$(id -u)" -eq 0 ] || skip "needs root to add a test user (run as root, as CI does)"

# A private mount namespace, when the kernel lets us make one.
if [ -z "${RDP_LOOPBACK_NAMESPACE:-}" ] && command -v unshare >/dev/null 2>&1 &&
    unshare --mount --propagation private mount -t tmpfs inkora-rdp-probe /tmp 2>/dev/null; then
    RDP_LOOPBACK_NAMESPACE=private exec unshare --mount --propagation private -- "$0" "$@"
fi
NAMESPACE=${RDP_LOOPBACK_NAMESPACE:-none}

ADDIN_NAME=inkrpipe
CHANNEL=INKR_VC

# ---- arguments
ADDIN=
SESSION_FILES=
PHASES=0
while [ $# -gt 0 ]; do
    case "$1" in
    --addin) ADDIN=$2; shift 2 ;;
    --session-file) SESSION_FILES="$SESSION_FILES $2"; shift 2 ;;
    --phase)
        PHASES=$((PHASES + 1))
        eval "PHASE_ENV_$PHASES=\$2"
        eval "PHASE_CMD_$PHASES=\$3"
        shift 3 ;;
    *) say "unknown argument: $1"; exit 2 ;;
    esac
done
[ "$PHASES" -gt 0 ] || { say "no --phase given"; exit 2; }

# ---- what this needs
for tool in xrdp xrdp-sesman xrdp-chansrv Xvfb xfreerdp useradd userdel chpasswd su timeout; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps.sh installs the RDP packages)"
done
[ -x /usr/lib/xorg/Xorg ] || skip "the Xorg server (/usr/lib/xorg/Xorg) is not installed"
[ -e /usr/lib/xorg/modules/drivers/xrdpdev_drv.so ] || skip "xorgxrdp is not installed"
XRDP_LIB_DIR=
for dir in /usr/lib/*/xrdp /usr/lib/xrdp; do
    [ -e "$dir/libxrdpapi.so.0" ] && XRDP_LIB_DIR=$dir && break
done
[ -n "$XRDP_LIB_DIR" ] || skip "xrdp's libxrdpapi.so.0 is not installed"
{ [ -r /etc/xrdp/xrdp.ini ] && [ -r /etc/xrdp/sesman.ini ]; } || skip "xrdp's configuration (/etc/xrdp) is missing"
ADDIN_DIR=
ADDIN_FILE=
if [ -n "$ADDIN" ]; then
    [ -r "$ADDIN" ] || skip "the client add-in $ADDIN was not built (needs freerdp2-dev and libwinpr2-dev when configuring)"
    # FreeRDP 2 loads add-ins from one directory only: /usr/lib/<triplet>/freerdp2.
    ADDIN_DIR=$(dirname "$XRDP_LIB_DIR")/freerdp2
    ADDIN_FILE=$ADDIN_DIR/lib$ADDIN_NAME-client.so
fi

# Listening TCP ports, from /proc (no tool needed).
port_busy() {
    hex=$(printf '%04X' "$1")
    cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v p="$hex" '$4 == "0A" && $2 ~ (":" p "$") { f = 1 } END { exit !f }'
}
free_port() {
    candidate=$(( $(od -An -N2 -tu2 /dev/urandom) % 20000 + 20000 ))
    while port_busy "$candidate"; do candidate=$((candidate + 1)); done
    echo "$candidate"
}
ini_value() { # file section key
    awk -F= -v s="[$2]" -v k="$3" '/^\[/ { in_s = ($0 == s) } in_s && $1 == k { print $2; exit }' "$1"
}

# ---- scratch directory and clean-up
SCRATCH=$(mktemp -d /tmp/inkora-rdp.XXXXXX) || exit 1
chmod 755 "$SCRATCH"
USER_NAME=inkrt$(od -An -N3 -tu4 /dev/urandom | tr -d ' ' | cut -c1-6)
PASSWORD=Pw$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
USER_MADE=
ADDIN_COPIED=
ADDIN_DIR_MADE=
SESMAN_PID=
XRDP_PID=
XVFB_PID=
CLIENT_PID=
STATUS=0

# The processes of the test user (the session: Xorg, chansrv, the window
# manager script, anything the phase's command left), by pid.
user_pids() {
    [ -n "$USER_MADE" ] || return 0
    uid=$(id -u "$USER_NAME" 2>/dev/null) || return 0
    for status in /proc/[0-9]*/status; do
        awk -v u="$uid" '$1 == "Uid:" && $2 == u { found = 1 } END { exit !found }' "$status" 2>/dev/null &&
            basename "$(dirname "$status")"
    done
}
children_of() { # pid: its child processes
    for stat in /proc/[0-9]*/stat; do
        # "pid (comm) state ppid ...": read after the last ')'.
        sed -n 's/^\([0-9]*\) .*) [A-Za-z] \([0-9]*\) .*/\1 \2/p' "$stat" 2>/dev/null
    done | awk -v p="$1" '$2 == p { print $1 }'
}
end_pid() { # pid: TERM, then KILL after a few seconds
    [ -n "$1" ] || return 0
    kill -TERM "$1" 2>/dev/null || return 0
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
        kill -0 "$1" 2>/dev/null || { wait "$1" 2>/dev/null; return 0; }
        sleep 0.25
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
end_session() {
    for round in TERM KILL; do
        pids=$(user_pids)
        [ -n "$pids" ] || return 0
        for pid in $pids; do kill "-$round" "$pid" 2>/dev/null; done
        for _ in $(seq 1 20); do
            [ -z "$(user_pids)" ] && return 0
            sleep 0.25
        done
    done
}
show_logs() {
    for log in "$SCRATCH"/xrdp.log "$SCRATCH"/sesman.log "$SCRATCH"/client-*.log \
        /home/"$USER_NAME"/.local/share/xrdp/*.log /home/"$USER_NAME"/.xorgxrdp.*.log; do
        [ -f "$log" ] || continue
        printf '\n----- %s (last lines)\n' "$log"
        tail -n 40 "$log"
    done
}
clean_up() {
    trap - EXIT INT TERM HUP
    [ "$STATUS" -ne 0 ] && [ "$STATUS" -ne "$SKIP" ] && show_logs
    end_pid "$CLIENT_PID"
    end_session
    end_pid "$XRDP_PID"
    end_pid "$SESMAN_PID"
    end_pid "$XVFB_PID"
    end_session
    [ -n "$USER_MADE" ] && userdel -r "$USER_NAME" >/dev/null 2>&1
    [ -n "$ADDIN_COPIED" ] && rm -f "$ADDIN_FILE"
    [ -n "$ADDIN_DIR_MADE" ] && rmdir "$ADDIN_DIR" 2>/dev/null
    rm -rf "$SCRATCH"
    exit "$STATUS"
}
trap clean_up EXIT
trap 'STATUS=130; exit' INT TERM HUP
fail() {
    say "$*"
    STATUS=1
    exit 1
}

# ---- xrdp's run directory and the sesman port
SESMAN_PORT=$(free_port)
if [ "$NAMESPACE" = private ]; then
    mkdir -p /run/xrdp
    mount -t tmpfs -o mode=0755 inkora-rdp /run/xrdp || fail "cannot mount a private /run/xrdp"
    cp /etc/xrdp/sesman.ini "$SCRATCH/sesman.ini"
else
    SESMAN_PORT=$(ini_value /etc/xrdp/sesman.ini Globals ListenPort)
    SESMAN_PORT=${SESMAN_PORT:-3350}
    { [ -e /run/xrdp/xrdp.pid ] || [ -e /run/xrdp/xrdp-sesman.pid ] || port_busy "$SESMAN_PORT"; } &&
        skip "a system xrdp is running and no private mount namespace can be made (unshare) to run beside it"
    mkdir -p /run/xrdp
    cp /etc/xrdp/sesman.ini "$SCRATCH/sesman.ini"
fi
# xrdp's sockets: the session's channel service listens here as the user.
[ -d /run/xrdp/sockdir ] || { mkdir -p /run/xrdp/sockdir && chmod 1777 /run/xrdp/sockdir; }

# ---- configuration copies
XRDP_PORT=$(free_port)
while [ "$XRDP_PORT" = "$SESMAN_PORT" ]; do XRDP_PORT=$(free_port); done
# Sets key=value in [section] of an ini file, adding it when missing.
ini_set() { # file section key value
    awk -v s="[$2]" -v k="$3" -v v="$4" '
        function flush() { if (in_s && !done) { print k "=" v; done = 1 } }
        /^\[/ { flush(); in_s = ($0 == s); seen = seen || in_s }
        in_s && index($0, k "=") == 1 { if (!done) print k "=" v; done = 1; next }
        { print }
        END { flush(); if (!seen) { print s; print k "=" v } }' "$1" > "$1.new" &&
        cat "$1.new" > "$1" && rm -f "$1.new" # same file: it may be bind-mounted
}
cp /etc/xrdp/xrdp.ini "$SCRATCH/xrdp.ini"
X="$SCRATCH/xrdp.ini"
ini_set "$X" Globals port "tcp://.:$XRDP_PORT"
ini_set "$X" Globals fork false
ini_set "$X" Globals autorun Xorg
ini_set "$X" Logging LogFile "$SCRATCH/xrdp.log"
ini_set "$X" Logging LogLevel INFO
ini_set "$X" Logging EnableSyslog false
# xrdp drops static channels missing here without a word.
ini_set "$X" Channels "$CHANNEL" true
S="$SCRATCH/sesman.ini"
ini_set "$S" Globals ListenAddress 127.0.0.1
ini_set "$S" Globals ListenPort "$SESMAN_PORT"
ini_set "$S" Globals EnableUserWindowManager false
ini_set "$S" Globals DefaultWindowManager "$SCRATCH/startwm.sh"
# sesman takes the first display from X11DisplayOffset on that it finds
# free, judging by X's lock files; runs side by side would pick the same one
# before either X server has made its lock. A random offset makes that unlikely.
display_offset=$(( $(od -An -N2 -tu2 /dev/urandom) % 800 + 100 ))
while [ -e "/tmp/.X$display_offset-lock" ] || [ -e "/tmp/.X11-unix/X$display_offset" ]; do
    display_offset=$((display_offset + 1))
done
ini_set "$S" Sessions X11DisplayOffset "$display_offset"
ini_set "$S" Sessions KillDisconnected true
ini_set "$S" Sessions DisconnectedTimeLimit 0
ini_set "$S" Logging LogFile "$SCRATCH/sesman.log"
ini_set "$S" Logging EnableSyslog false
ini_set "$S" Chansrv EnableFuseMount false
ini_set "$S" ChansrvLogging EnableSyslog false
# The session's "window manager": nothing to show, it only keeps the session.
printf '#!/bin/sh\nexec sleep 3600\n' > "$SCRATCH/startwm.sh"
chmod 755 "$SCRATCH/startwm.sh"
if [ "$NAMESPACE" = private ]; then
    # xrdp reads the sesman port from /etc/xrdp/sesman.ini whatever its -c says.
    mount --bind "$S" /etc/xrdp/sesman.ini || fail "cannot bind this run's sesman.ini"
fi

# ---- the add-in, where FreeRDP looks for it
if [ -n "$ADDIN" ]; then
    if [ "$NAMESPACE" = private ]; then
        # A private tmpfs over the add-in directory: an installed add-in stays,
        # and runs side by side each see their own. The directory itself is
        # made when missing and left (empty): it may be another run's mount point.
        mkdir -p "$ADDIN_DIR" || fail "cannot make $ADDIN_DIR"
        mount -t tmpfs -o mode=0755 inkora-rdp-addin "$ADDIN_DIR" || fail "cannot mount a private $ADDIN_DIR"
        cp "$ADDIN" "$ADDIN_FILE" || fail "cannot copy the add-in to $ADDIN_FILE"
    elif [ -e "$ADDIN_FILE" ]; then
        skip "an installed $ADDIN_FILE would be replaced and no private mount namespace can be made"
    else
        if [ ! -d "$ADDIN_DIR" ]; then
            mkdir -p "$ADDIN_DIR" || fail "cannot make $ADDIN_DIR"
            ADDIN_DIR_MADE=1
        fi
        cp "$ADDIN" "$ADDIN_FILE" || fail "cannot copy the add-in to $ADDIN_FILE"
        ADDIN_COPIED=1
    fi
fi

# ---- the test user
useradd --create-home --shell /bin/sh "$USER_NAME" >/dev/null 2>&1 || fail "useradd $USER_NAME failed"
USER_MADE=1
printf '%s:%s\n' "$USER_NAME" "$PASSWORD" | chpasswd || fail "chpasswd failed"
SESSION_DIR=$SCRATCH/session
mkdir -p "$SESSION_DIR"
for file in $SESSION_FILES; do
    cp "$file" "$SESSION_DIR/" || fail "cannot copy $file"
done
chmod -R a+rX "$SESSION_DIR"
chown "$USER_NAME" "$SESSION_DIR"

# ---- servers and the client's display
xrdp-sesman --nodaemon --config "$S" > "$SCRATCH/sesman.out" 2>&1 &
SESMAN_PID=$!
for _ in $(seq 1 80); do port_busy "$SESMAN_PORT" && break; sleep 0.25; done
port_busy "$SESMAN_PORT" || fail "xrdp-sesman did not listen on port $SESMAN_PORT"
xrdp --nodaemon --config "$X" > "$SCRATCH/xrdp.out" 2>&1 &
XRDP_PID=$!
for _ in $(seq 1 80); do port_busy "$XRDP_PORT" && break; sleep 0.25; done
port_busy "$XRDP_PORT" || fail "xrdp did not listen on port $XRDP_PORT"
exec 3> "$SCRATCH/xvfb-display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > "$SCRATCH/xvfb.log" 2>&1 &
XVFB_PID=$!
exec 3>&-
for _ in $(seq 1 80); do [ -s "$SCRATCH/xvfb-display" ] && break; sleep 0.25; done
CLIENT_DISPLAY=:$(head -n 1 "$SCRATCH/xvfb-display")
[ "$CLIENT_DISPLAY" != ":" ] || fail "Xvfb did not start"
say "xrdp on 127.0.0.1:$XRDP_PORT, sesman on $SESMAN_PORT, client display $CLIENT_DISPLAY, user $USER_NAME, namespace $NAMESPACE"

# ---- the phases
mkdir -p "$SCRATCH/client-home"
phase=1
while [ "$phase" -le "$PHASES" ]; do
    client_env=
    session_command=
    eval "client_env=\$PHASE_ENV_$phase"
    eval "session_command=\$PHASE_CMD_$phase"
    vc=
    [ -n "$ADDIN" ] && vc="/vc:$ADDIN_NAME"
    # shellcheck disable=SC2086 # the phase's environment is NAME=VALUE words
    env HOME="$SCRATCH/client-home" DISPLAY="$CLIENT_DISPLAY" $client_env \
        xfreerdp /v:127.0.0.1:"$XRDP_PORT" /u:"$USER_NAME" /p:"$PASSWORD" /cert:ignore /sec:tls \
        /size:800x600 -clipboard /log-level:INFO $vc \
        > "$SCRATCH/client-$phase.log" 2>&1 &
    CLIENT_PID=$!
    # The session is up once its channel service listens for the
    # application side (xrdpapi_<display>, owned by the user).
    api_socket=
    for _ in $(seq 1 240); do
        api_socket=$(find /run/xrdp/sockdir -maxdepth 1 -name 'xrdpapi_*' -user "$USER_NAME" 2>/dev/null | head -n 1)
        [ -n "$api_socket" ] && break
        kill -0 "$CLIENT_PID" 2>/dev/null || break
        sleep 0.25
    done
    [ -n "$api_socket" ] || fail "phase $phase: no session came up (xfreerdp $(kill -0 "$CLIENT_PID" 2>/dev/null && echo running || echo ended))"
    session_display=:${api_socket##*_}
    say "phase $phase: session on display $session_display"
    timeout 120 su -s /bin/sh "$USER_NAME" -c \
        "cd '$SESSION_DIR' && DISPLAY='$session_display' exec sh -c \"\$0\"" "$session_command"
    result=$?
    if [ "$result" -ne 0 ]; then
        say "phase $phase: the session's command failed with status $result"
        STATUS=$result
        exit "$result"
    fi
    # The add-in's agent: the client's children.
    agents=$(children_of "$CLIENT_PID")
    say "phase $phase: the client's children (the agent): ${agents:-none}"
    # End the session from the server side: xrdp drops the connection and
    # xfreerdp unloads the add-in (SIGTERM to xfreerdp would skip that).
    end_session
    for _ in $(seq 1 60); do kill -0 "$CLIENT_PID" 2>/dev/null || break; sleep 0.25; done
    kill -0 "$CLIENT_PID" 2>/dev/null &&
        fail "phase $phase: xfreerdp did not end after the server ended the session (add-in teardown stuck?)"
    wait "$CLIENT_PID" 2>/dev/null
    CLIENT_PID=
    for agent in $agents; do
        for _ in $(seq 1 40); do kill -0 "$agent" 2>/dev/null || break; sleep 0.25; done
        if kill -0 "$agent" 2>/dev/null; then
            kill -KILL "$agent" 2>/dev/null
            fail "phase $phase: the add-in's agent (pid $agent) outlived the client"
        fi
    done
    phase=$((phase + 1))
done
STATUS=0
