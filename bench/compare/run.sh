#!/bin/sh
# Encodes the same clip, from the same RGB pictures, with the engine and with
# ffmpeg at the same bit rate and VBV size; prints frames per second and
# PSNR-Y against the source for both, at 352x288 MPEG-1 and 720x576 MPEG-2.
#   bench/compare/run.sh BUILD_DIR [MEDIA] [PICTURES]
set -e
BUILD=${1:?build directory}
MEDIA=${2:-$(dirname "$0")/../../tests/media/vtest.avi}
N=${3:-150}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
g++ -O2 -std=c++20 -I"$ROOT/engine/include" "$ROOT/bench/compare/encode_pushed.cpp" -o "$T/encode_pushed" -ldl -pthread

psnr_y() {  # decoded file, source yuv, w, h
    ffmpeg -nostdin -v info -i "$1" -f rawvideo -pix_fmt yuv420p -s "$3x$4" -i "$2" \
        -lavfi "[0:v][1:v]psnr" -f null - 2>&1 | sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' | tail -1
}

run() {  # standard w h bitrate vbv_bits codec
    std=$1; w=$2; h=$3; rate=$4; vbv=$5; codec=$6
    ffmpeg -nostdin -y -v error -i "$MEDIA" -vf "scale=$w:$h" -frames:v "$N" -pix_fmt bgr24 -f rawvideo "$T/src.bgr"
    ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt bgr24 -s "${w}x$h" -i "$T/src.bgr" -pix_fmt yuv420p -f rawvideo "$T/src.yuv"
    ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt bgr24 -s "${w}x$h" -i "$T/src.bgr" -vf vflip -pix_fmt bgr24 -f rawvideo "$T/up.bgr"
    count=$(( $(stat -c %s "$T/src.bgr") / (w * h * 3) ))
    for lib in libVelacore1.so libVelacore2.so; do
        line=$("$T/encode_pushed" "$BUILD/out/$lib" "$T/up.bgr" "$w" "$h" "$count" "$std" "$rate" "$vbv" "$T/engine.mpv")
        echo "engine $lib ${w}x$h MPEG-$std: $line PSNR-Y $(psnr_y "$T/engine.mpv" "$T/src.yuv" "$w" "$h")"
    done
    s=$(date +%s.%N)
    ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt bgr24 -s "${w}x$h" -r 25 -i "$T/src.bgr" -c:v "$codec" -bf 2 \
        -b:v "$rate" -minrate "$rate" -maxrate "$rate" -bufsize "$vbv" -f "$codec" "$T/ffmpeg.mpv"
    e=$(date +%s.%N)
    fps=$(echo "$count / ($e - $s)" | bc -l)
    printf "ffmpeg %s %sx%s: pictures %s encode %.3f s fps %.2f PSNR-Y %s\n" "$codec" "$w" "$h" "$count" \
        "$(echo "$e - $s" | bc -l)" "$fps" "$(psnr_y "$T/ffmpeg.mpv" "$T/src.yuv" "$w" "$h")"
}

run 1 352 288 1150000 327680 mpeg1video
run 2 720 576 5000000 1835008 mpeg2video
