#!/usr/bin/env bash
# Signs the same 2 MiB e-invoice with the same RSA-2048 key through our code
# (canonical form, two digests, RSA-SHA256, signature inserted by text) and
# with xmlsec1 --sign (one enveloped reference), and times both with hyperfine.
# Usage: bench/xml_signature.sh [build folder] (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
bench="$build/bin/xml_signature_bench"
[ -x "$bench" ] || { echo "build $bench first"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -sha256 -nodes -subj "/CN=Bench/O=Quilla" -days 2 \
  -keyout key.pem -out cert.pem 2>/dev/null
"$bench" make invoice.xml template.xml
echo "invoice: $(stat -c %s invoice.xml) bytes"
"$bench" sign key.pem cert.pem invoice.xml ours.xml >/dev/null
xmlsec1 --verify --pubkey-cert-pem cert.pem --id-attr:Id DLHDon ours.xml
xmlsec1 --sign --privkey-pem key.pem,cert.pem --id-attr:Id DLHDon --output theirs.xml template.xml
xmlsec1 --verify --pubkey-cert-pem cert.pem --id-attr:Id DLHDon theirs.xml
hyperfine -N --warmup 3 --runs 20 --export-markdown results.md \
  -n ours "$bench sign key.pem cert.pem invoice.xml ours.xml" \
  -n "xmlsec1 --sign" "xmlsec1 --sign --privkey-pem key.pem,cert.pem --id-attr:Id DLHDon --output theirs.xml template.xml"
cat results.md
