#!/usr/bin/env bash
# Signs the same e-invoice with the same RSA-2048 key through our code
# (canonical form, two digests, RSA-SHA256, signature inserted by text, the
# diagnostic copies) and with xmlsec1 --sign (one enveloped reference),
# alternately, ROUNDS times at each size; every output of both is checked with
# xmlsec1 --verify after its run (outside the time). See
# bench/xml_signature_bench.cpp for what is timed.
# Usage: bench/xml_signature.sh [build folder] [ROUNDS] [MiB...]
#   (default build, 10 rounds, 0.2 2 8 32 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
rounds=${2:-10}
shift $(($# > 2 ? 2 : $#))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(0.2 2 8 32)
bench="$build/bin/xml_signature_bench"
[ -x "$bench" ] || { echo "build $bench first"; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -sha256 -nodes -subj "/CN=Bench/O=Quilla" -days 2 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" run "$work/key.pem" "$work/cert.pem" "$work" "$rounds" "${sizes[@]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
