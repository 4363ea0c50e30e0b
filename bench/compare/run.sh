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
# Each timing is the fastest of REPEAT runs (default 3); the engine's time
# leaves out the run's fixed waits (see encode_pushed.cpp).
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

# Seconds of the fastest of REPEAT runs of a command that prints its own time
# ("encode S s") or, without that, of its wall time.
engine_time() {  # cpus lib w h count std rate vbv set
    best=""
    i=0
    while [ $i -lt "$REPEAT" ]; do
        line=$(KV_SET="$9" taskset -c "$1" "$T/encode_pushed" "$BUILD/out/$2" "$T/up.bgr" "$3" "$4" "$5" "$6" "$7" "$8" \
            "$T/engine.mpv")
        s=$(echo "$line" | sed -n 's/.* encode \([0-9.]*\) s .*/\1/p')
        [ -n "$s" ] || { echo "engine run failed: $line" >&2; exit 1; }
        if [ -z "$best" ] || [ "$(echo "$s < $best" | bc -l)" = 1 ]; then best=$s; fi
        i=$((i + 1))
    done
    echo "$best"
}
ffmpeg_time() {  # cpus codec w h rate vbv
    best=""
    i=0
    while [ $i -lt "$REPEAT" ]; do
        a=$(date +%s.%N)
        taskset -c "$1" ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt bgr24 -s "$3x$4" -r 25 -i "$T/src.bgr" \
            -c:v "$2" -bf 2 -g 15 -b:v "$5" -minrate "$5" -maxrate "$5" -bufsize "$6" -f "$2" "$T/ffmpeg.mpv"
        e=$(date +%s.%N)
        s=$(echo "$e - $a" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$s < $best" | bc -l)" = 1 ]; then best=$s; fi
        i=$((i + 1))
    done
    echo "$best"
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
        e=$(engine_time "$cpus" libVelacore2.so "$w" "$h" "$n" "$std" "$rate" "$vbv" "")
        f=$(ffmpeg_time "$cpus" "$codec" "$w" "$h" "$rate" "$vbv")
        printf "processors %-5s Velacore2 %7.1f fps  ffmpeg %7.1f fps  ratio %.2f\n" "$cpus" \
            "$(echo "$n / $e" | bc -l)" "$(echo "$n / $f" | bc -l)" "$(echo "$f / $e" | bc -l)"
    done
    p2=$(psnr_y "$T/engine.mpv" "$w" "$h" "$n")
    pf=$(psnr_y "$T/ffmpeg.mpv" "$w" "$h" "$n")
    e2=$(engine_time 0 libVelacore2.so "$w" "$h" "$n" "$std" "$rate" "$vbv" "")
    e1=$(engine_time 0 libVelacore1.so "$w" "$h" "$n" "$std" "$rate" "$vbv" "")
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
