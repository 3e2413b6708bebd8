#!/usr/bin/env bash
# Builds one libFuzzer target with clang and runs it for a bounded time.
# fuzz.sh NAME SECONDS OUTDIR SOURCES(:) INCLUDES(:) LIBS(:)
set -euo pipefail
name=$1 seconds=$2 out=$3
IFS=: read -r -a sources <<< "$4"
IFS=: read -r -a includes <<< "$5"
IFS=: read -r -a libs <<< "${6:-}"
command -v clang++ >/dev/null || { echo "clang++ not installed"; exit 1; }
mkdir -p "$out/$name.corpus"
incflags=()
for i in "${includes[@]}"; do incflags+=("-I$i"); done
libflags=()
for l in "${libs[@]}"; do [ -n "$l" ] && libflags+=("-l$l"); done
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${incflags[@]}" "${sources[@]}" "${libflags[@]}" -DFMT_HEADER_ONLY -lpthread -o "$out/$name"
# A crash leaves its input in OUTDIR and fails the test.
"$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/$name-" "$out/$name.corpus"
