#!/bin/sh
# Makes the README's pictures of a simulated pad's display: what the pad
# shows after `display image` and after `display text`, read back from the
# pad with --screenshot. Run from the source tree after a build:
#   sh docs/images/make-pictures.sh build/default
set -eu
build=${1:-build/default}
here=$(dirname "$0")
tool="$build/inkora-remote --agent $build/penlark-remote-standalone --simulated 1"
$tool display image "$here/logo.png" --screenshot "$here/display-image.png"
$tool display text "Please sign below - Bitte unterschreiben" --font mono-12 --y 40 \
    --screenshot "$here/display-text.png"
