#!/bin/sh
# Encodes a table of configurations with two builds of the engine libraries
# (both kernel sets each) from the same pictures and says whether every
# stream is byte-identical: a speed change must not change a single bit.
#   bench/compare/identity.sh OLD_BUILD_DIR NEW_BUILD_DIR [MEDIA] [PICTURES]
set -e
OLD=${1:?old build directory}
NEW=${2:?new build directory}
MEDIA=${3:-$(dirname "$0")/../../tests/media/vtest.avi}
N=${4:-40}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
g++ -O2 -std=c++20 -I"$ROOT/engine/include" "$ROOT/bench/compare/encode_pushed.cpp" -o "$T/encode_pushed" -ldl -pthread

frames() {  # w h
    [ -f "$T/up-$1x$2.bgr" ] && return 0
    ffmpeg -nostdin -y -v error -i "$MEDIA" -vf "scale=$1:$2,vflip" -frames:v "$N" -pix_fmt bgr24 -f rawvideo "$T/up-$1x$2.bgr"
}

fail=0
# name std w h bitrate vbv overrides
while read -r name std w h rate vbv set; do
    [ -z "$name" ] && continue
    frames "$w" "$h"
    count=$(( $(stat -c %s "$T/up-${w}x$h.bgr") / (w * h * 3) ))
    [ "$set" = "-" ] && set=""
    for lib in libVelacore1.so libVelacore2.so; do
        for side in OLD NEW; do
            eval dir=\$$side
            KV_SET="$set" "$T/encode_pushed" "$dir/out/$lib" "$T/up-${w}x$h.bgr" "$w" "$h" "$count" "$std" "$rate" "$vbv" \
                "$T/$side.mpv" >/dev/null || { echo "$name $lib $side: encode failed"; fail=1; }
        done
        if cmp -s "$T/OLD.mpv" "$T/NEW.mpv"; then
            echo "same      $name $lib ($(stat -c %s "$T/NEW.mpv") bytes)"
        else
            echo "DIFFERENT $name $lib"; fail=1
        fi
    done
done <<'TABLE'
m1-cif       1 352 288 1150000 327680  -
m1-sif-m1    1 352 240 1150000 327680  gop_m=1,frame_rate_code=4
m1-dummyb    1 352 288 1150000 327680  low_quality=512
m1-lowq      1 352 288 1150000 327680  low_quality=0x5f9
m2-prog      2 720 576 5000000 1835008 -
m2-inter     2 720 576 5000000 1835008 progressive_sequence=0,progressive_frame=0
m2-vbr       2 720 576 4000000 1835008 upper_bitrate=8000000
m2-filter    2 720 576 5000000 1835008 filter_mode=2,noise_reduction=1
m2-inter-m1  2 720 576 5000000 1835008 progressive_sequence=0,progressive_frame=0,gop_m=1
m1-fixed     1 352 288 1150000 327680  filter_mode=1,filter_offset=3
m1-fixed0    1 352 288 1150000 327680  filter_mode=1,filter_offset=0
m1-adapt5    1 352 288 1150000 327680  filter_mode=2,filter_offset=5,low_quality=0x5f9
m2-fixed     2 720 576 5000000 1835008 filter_mode=1,filter_offset=2
m2-adapt4    2 720 576 5000000 1835008 filter_mode=2,filter_offset=4
TABLE
exit $fail
