#!/usr/bin/env bash
# Fuzzes the XML tokenizer, the canonical form and the tax-declaration checks
# with libFuzzer (clang 16 with AddressSanitizer and UndefinedBehaviorSanitizer).
# Usage: bench/fuzz_xml.sh [seconds] (default 120). Crashing inputs are left in
# build-fuzz/findings/; turn each into a unit case in tests/unit/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
cxx=$(command -v clang++-16 || true)
[ -n "$cxx" ] || { echo "fuzz_xml: clang++-16 is missing (scripts/setup installs it)"; exit 1; }
src=integration/main-app/source
out=build-fuzz
mkdir -p "$out/corpus" "$out/findings"
cp -n bench/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
# libstdc++ 12 offers std::expected only when the compiler claims C++20
# concepts in full; clang 16 implements what it needs but still reports the
# older value.
"$cxx" -std=c++2b -O1 -g -Wno-macro-redefined -D__cpp_concepts=202002L \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" $(pkg-config --cflags libxml-2.0) \
  bench/fuzz/xml_fuzz.cpp "$src/service/xml_tree.cpp" "$src/bridges/esigner_xml.cpp" \
  "$src/support/strings.cpp" "$src/support/error.cpp" "$src/support/codec.cpp" \
  $(pkg-config --libs libxml-2.0) -lcrypto -o "$out/xml_fuzz"
"$out/xml_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/findings/" -print_final_stats=1 "$out/corpus" 2>&1 | tail -25
