#!/bin/sh
# Encodes the same clip, from the same RGB pictures, with the engine and with
# ffmpeg (-bf 2 -g 15) at the same bit rate and VBV size, at 352x288 MPEG-1
# and 720x576 MPEG-2, and prints for each size:
#   - frames per second of both encoders and their ratio on every processor,
#     and with both restricted to 4 processors (taskset -c 0-3);
#   - Velacore2 against Velacore1 on one processor (taskset -c 0);
#   - PSNR-Y of both encoders against the source, picture for picture, for
#     the engine's defaults and for the program's (filter_mode 1,
#     filter_offset 0).
# Each timing is the fastest of REPEAT runs (default 3), the two encoders
# (or the two libraries) taking turns; the engine's time leaves out the
# run's fixed waits (see encode_pushed.cpp).
#   bench/compare/run.sh BUILD_DIR [MEDIA] [CIF_PICTURES] [SD_PICTURES]
set -e
BUILD=${1:?build directory}
MEDIA=${2:-$(dirname "$0")/../../tests/media/vtest.avi}
N1=${3:-570}
N2=${4:-190}
REPEAT=${REPEAT:-3}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
g++ -O2 -std=c++20 -I"$ROOT/engine/include" "$ROOT/bench/compare/encode_pushed.cpp" -o "$T/encode_pushed" -ldl -pthread

# PSNR-Y of a stream against the source: every decoded picture against the
# source picture of the same number (passthrough timing, so that the decoder
# neither repeats nor drops a picture).
psnr_y() {  # stream, w, h, count
    ffmpeg -nostdin -y -v error -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$T/dec.yuv"
    got=$(( $(stat -c %s "$T/dec.yuv") / ($2 * $3 * 3 / 2) ))
    [ "$got" -eq "$4" ] || { echo "decoded $got pictures of $4"; return; }
    ffmpeg -nostdin -v info -f rawvideo -pix_fmt yuv420p -s "$2x$3" -i "$T/dec.yuv" \
        -f rawvideo -pix_fmt yuv420p -s "$2x$3" -i "$T/src.yuv" \
        -lavfi "[0:v][1:v]psnr" -f null - 2>&1 | sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' | tail -1
}

# Seconds of one engine run ("encode S s": the run's fixed waits left out).
engine_once() {  # cpus lib w h count std rate vbv set
    line=$(KV_SET="$9" taskset -c "$1" "$T/encode_pushed" "$BUILD/out/$2" "$T/up.bgr" "$3" "$4" "$5" "$6" "$7" "$8" \
        "$T/engine.mpv")
    s=$(echo "$line" | sed -n 's/.* encode \([0-9.]*\) s .*/\1/p')
    [ -n "$s" ] || { echo "engine run failed: $line" >&2; return 1; }
    echo "$s"
}
# Seconds of one ffmpeg run (its wall time).
ffmpeg_once() {  # cpus codec w h rate vbv
    a=$(date +%s.%N)
    taskset -c "$1" ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt bgr24 -s "$3x$4" -r 25 -i "$T/src.bgr" \
        -c:v "$2" -bf 2 -g 15 -b:v "$5" -minrate "$5" -maxrate "$5" -bufsize "$6" -f "$2" "$T/ffmpeg.mpv"
    e=$(date +%s.%N)
    echo "$e - $a" | bc -l
}
lesser() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
# The fastest of REPEAT runs of each of two encoders, run in turns, so that
# a busy spell of the host slows both rather than one: "first second".
engine_and_ffmpeg() {  # cpus w h count std rate vbv codec
    be="" bf="" i=0
    while [ $i -lt "$REPEAT" ]; do
        s=$(engine_once "$1" libVelacore2.so "$2" "$3" "$4" "$5" "$6" "$7" "") || return 1
        be=$(lesser "$be" "$s")
        s=$(ffmpeg_once "$1" "$8" "$2" "$3" "$6" "$7")
        bf=$(lesser "$bf" "$s")
        i=$((i + 1))
    done
    echo "$be $bf"
}
both_libraries() {  # w h count std rate vbv: Velacore2 and Velacore1 on processor 0
    b2="" b1="" i=0
    while [ $i -lt "$REPEAT" ]; do
        s=$(engine_once 0 libVelacore2.so "$@" "") || return 1
        b2=$(lesser "$b2" "$s")
        s=$(engine_once 0 libVelacore1.so "$@" "") || return 1
        b1=$(lesser "$b1" "$s")
        i=$((i + 1))
    done
    echo "$b2 $b1"
}

ALL=0-$(($(nproc) - 1))
run() {  # standard w h bitrate vbv_bits codec pictures
    std=$1; w=$2; h=$3; rate=$4; vbv=$5; codec=$6
    ffmpeg -nostdin -y -v error -i "$MEDIA" -vf "scale=$w:$h" -frames:v "$7" -pix_fmt bgr24 -f rawvideo "$T/src.bgr"
    ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt bgr24 -s "${w}x$h" -i "$T/src.bgr" -pix_fmt yuv420p -f rawvideo "$T/src.yuv"
    ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt bgr24 -s "${w}x$h" -i "$T/src.bgr" -vf vflip -pix_fmt bgr24 -f rawvideo "$T/up.bgr"
    n=$(( $(stat -c %s "$T/src.bgr") / (w * h * 3) ))
    echo "== ${w}x$h MPEG-$std, $rate bit/s, VBV $vbv bits, $n pictures (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
    for cpus in "$ALL" 0-3; do
        times=$(engine_and_ffmpeg "$cpus" "$w" "$h" "$n" "$std" "$rate" "$vbv" "$codec") || exit 1
        e=${times% *} f=${times#* }
        printf "processors %-5s Velacore2 %7.1f fps  ffmpeg %7.1f fps  ratio %.2f\n" "$cpus" \
            "$(echo "$n / $e" | bc -l)" "$(echo "$n / $f" | bc -l)" "$(echo "$f / $e" | bc -l)"
    done
    p2=$(psnr_y "$T/engine.mpv" "$w" "$h" "$n")
    pf=$(psnr_y "$T/ffmpeg.mpv" "$w" "$h" "$n")
    times=$(both_libraries "$w" "$h" "$n" "$std" "$rate" "$vbv") || exit 1
    e2=${times% *} e1=${times#* }
    p1=$(psnr_y "$T/engine.mpv" "$w" "$h" "$n")
    printf "one processor: Velacore2 %.1f fps  Velacore1 %.1f fps  ratio %.2f\n" \
        "$(echo "$n / $e2" | bc -l)" "$(echo "$n / $e1" | bc -l)" "$(echo "$e1 / $e2" | bc -l)"
    KV_SET="filter_mode=1,filter_offset=0" "$T/encode_pushed" "$BUILD/out/libVelacore2.so" "$T/up.bgr" "$w" "$h" "$n" \
        "$std" "$rate" "$vbv" "$T/engine.mpv" >/dev/null
    pp=$(psnr_y "$T/engine.mpv" "$w" "$h" "$n")
    echo "PSNR-Y, engine defaults: Velacore2 $p2 dB  Velacore1 $p1 dB  ffmpeg $pf dB"
    echo "PSNR-Y, program defaults (filter_mode 1, filter_offset 0): Velacore2 $pp dB  ffmpeg $pf dB"
}

run 1 352 288 1150000 327680 mpeg1video "$N1"
run 2 720 576 4000000 1835008 mpeg2video "$N2"
