#!/bin/sh
# The thumbnail of a ~500 MB MP4 (its index at the end) through the program's
# path, against ffmpeg given the file by name. Not a test: it prints figures.
#   scripts/bench/media-thumbnail.sh [build folder]   (default build/test)
# Builds its measuring program there first (tovalo_media_thumbnail_bench,
# which the build makes only when asked for).
#
# The figures of the program: its ffmpeg run on the admitted descriptor; a
# request of the video just after it was linked into the test's project (its
# times prove nothing yet, so its publication hashes it a second time); the
# first thumbnail of the video two seconds later, as of a video written
# before (its SHA-256, which names the rendition, is taken while ffmpeg runs:
# that hash, about 1.5 GB/s with the processor's SHA instructions, is the
# floor); and the same request again (nothing of the video is read).
set -eu

build=${1:-build/test}
cmake --build "$build" --target tovalo_media_thumbnail_bench > /dev/null
bench=$(find "$build" -type f -name tovalo_media_thumbnail_bench -perm -u+x | head -n 1)
if [ -z "$bench" ]; then
    echo "tovalo_media_thumbnail_bench is not built under $build" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tovalo-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Noise keeps the frames from compressing: 34 s of 720p MPEG-4 at the best
# quality is about 500 MB.
ffmpeg -v error -y -f lavfi -i "testsrc=size=1280x720:rate=25,noise=alls=60:allf=t" -t 34 \
    -c:v mpeg4 -q:v 1 "$work/large.mp4"
echo "video: $(stat -c %s "$work/large.mp4") bytes"

now_ms() { date +%s%3N; }
# Read once so that both runs find the file in the page cache.
cat "$work/large.mp4" > /dev/null
start=$(now_ms)
ffmpeg -hide_banner -loglevel error -y -ss 0.1 -i "$work/large.mp4" -map 0:v:0 -frames:v 1 \
    -vf "scale=w=min(480\,iw):h=min(480\,ih):force_original_aspect_ratio=decrease:force_divisible_by=2:flags=lanczos" \
    -f image2 -c:v mjpeg -q:v 5 -pix_fmt yuvj420p "$work/plain.jpg"
echo "ffmpeg given the file: $(($(now_ms) - start)) ms"

# The test's temporary folders in the same file system, so that the video is
# linked into its project rather than copied.
TMPDIR="$work" TOVALO_BENCH_VIDEO="$work/large.mp4" "$bench" 2>/dev/null | grep -E ' ms$|OK|FAILED'
