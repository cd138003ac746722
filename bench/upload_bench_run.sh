#!/usr/bin/env bash
# Times `opforge upload-optimize` of a generated 1 GB workspace (and of a
# 100 MB one) to a loopback server that discards the body, against
# `tar -cf - <same files> | gzip -6 > /dev/null`, and reports peak memory.
# Targets: wall time at most 1.15x the tar|gzip pipeline; peak resident
# memory at most 64 MiB and no more than 8 MiB above the 100 MB upload.
#
# usage: bench/upload_bench_run.sh [BUILD_DIR] [MEGABYTES]   (default: build, 1000)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
megabytes=${2:-1000}
opforge=$build/opforge
[ -x "$opforge" ] || { echo "no opforge binary in $build" >&2; exit 1; }
export OPFORGE_PYTHON=${OPFORGE_PYTHON:-$(python3 -c 'import sys; print(sys.executable)')}
work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

python3 "$here/upload_bench_generate.py" "$work/large" --megabytes "$megabytes"
python3 "$here/upload_bench_generate.py" "$work/small" --megabytes $((megabytes / 10))
python3 "$here/upload_bench_server.py" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -n 1 "$work/port")"

# The files the upload sends, as its dry run lists them.
included() {
  "$opforge" upload-optimize -i "$1" --dry-run |
    awk '/^Included files/ {on=1; next} /^Excluded entries/ {on=0} on {sub(/^  /, ""); sub(/ \([0-9]+ bytes\)$/, ""); print}'
}
included "$work/large" >"$work/large.list"
echo "files: $(wc -l <"$work/large.list") included, $("$opforge" upload-optimize -i "$work/large" --dry-run | sed -n 's/^Excluded entries (\([0-9]*\)).*/\1/p') excluded"

# Each measurement: wall seconds and peak resident KiB.
measure() { /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null; cat "$work/time"; }
cat "$work/large.list" >/dev/null  # warm the page cache for both sides alike
tar -C "$work/large" -cf - -T "$work/large.list" >/dev/null

echo "load average before timing: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
read -r tar_seconds _ < <(measure sh -c 'tar -C "$1" -cf - -T "$2" | gzip -6 >/dev/null' sh "$work/large" "$work/large.list")
read -r large_seconds large_kib < <(measure "$opforge" upload-optimize -i "$work/large" --url "$url")
read -r _ small_kib < <(measure "$opforge" upload-optimize -i "$work/small" --url "$url")

echo "tar | gzip -6:            ${tar_seconds} s"
echo "upload-optimize ${megabytes} MB:  ${large_seconds} s, peak $((large_kib / 1024)) MiB"
echo "upload-optimize $((megabytes / 10)) MB:   peak $((small_kib / 1024)) MiB"
echo "time ratio: $(echo "scale=3; $large_seconds / $tar_seconds" | bc) (target <= 1.15)"
echo "memory: $((large_kib / 1024)) MiB (target <= 64), $(((large_kib - small_kib) / 1024)) MiB above 100 MB (target <= 8)"
