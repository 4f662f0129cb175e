#!/bin/sh
# Installs every Debian 12 package needed to build, test, fuzz and benchmark
# the project. Safe to run again: apt-get skips what is already installed.
# (libspng-dev, the PNG library of inkora-remote, is in Debian 12 and 13.)
#
# The RDP work: freerdp2-dev and libwinpr2-dev build the FreeRDP add-in
# (install them before configuring, or the add-in is not built); xrdp,
# xorgxrdp (with the Xorg server and xauth, which sesman needs to start a
# session; both are only recommended), xvfb and freerdp2-x11 (xfreerdp) run
# the rdp test's loopback; passwd (useradd, chpasswd) and util-linux (su,
# unshare) serve its set-up. On a machine with systemd, installing xrdp
# starts the system's xrdp and xrdp-sesman (ports 3389 and 3350); the rdp
# test runs its own pair beside them on ports of its own, in a private mount
# namespace. remmina and remmina-plugin-rdp (Remmina 1.4 on FreeRDP 2, which
# loads the same add-in) and dbus-daemon (Remmina's private session bus) run
# the same test through Remmina; they need none of their recommended
# packages (the keyring and VNC plug-ins, GTK's tools).
set -eu

if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi

PACKAGES="
    build-essential
    cmake
    ninja-build
    pkg-config
    git
    clang
    libclang-rt-14-dev
    googletest
    libgtest-dev
    libgmock-dev
    libbenchmark-dev
    libudev-dev
    libssl-dev
    libicu-dev
    umockdev
    libumockdev-dev
    tshark
    udev
    lintian
    zlib1g-dev
    libspng-dev
"

# The RDP loopback runs a real Xorg session (xorgxrdp) and a real client:
# these are installed with their recommended packages (the Xorg server,
# xauth, the X fonts and tools the session start relies on), the set the
# rdp test was verified with.
RDP_PACKAGES="
    freerdp2-dev
    libwinpr2-dev
    freerdp2-x11
    xrdp
    xorgxrdp
    xserver-xorg-core
    xauth
    xvfb
    ssl-cert
    passwd
    util-linux
"

REMMINA_PACKAGES="
    remmina
    remmina-plugin-rdp
    dbus-daemon
"

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $PACKAGES
# shellcheck disable=SC2086
$SUDO apt-get install -y $RDP_PACKAGES
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $REMMINA_PACKAGES
