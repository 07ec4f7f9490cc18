#!/usr/bin/env bash
# Writes the benchmark payloads, compressed as the image build does (ARM
# filter, LZMA2 preset 6, CRC32): the u-boot binary; one with long runs; and
# a kernel-sized one of real ARM code (the u-boot image, the shared objects of
# a few Debian armel library packages and the UEFI firmware, about 20 MB; it
# starts with u-boot's code so that the image tools take it for a raw kernel).
#   usage: bench/make_payloads.sh OUT_DIR PACKAGE_CACHE_DIR
# The armel packages are downloaded once into PACKAGE_CACHE_DIR. When they
# cannot be had, the kernel-sized payload is left out with a warning.
set -euo pipefail
out=$1
cache=$2
mkdir -p "$out" "$cache"
arm_binary=/usr/lib/u-boot/qemu_arm/u-boot.bin
uefi_code=/usr/share/AAVMF/AAVMF32_CODE.fd   # 64 MiB, of which the first 2 MiB hold the firmware
armel_packages=(libc6:armel libstdc++6:armel libssl3:armel libglib2.0-0:armel)
encode() { xz --format=xz --check=crc32 --arm --lzma2=preset=6 -T1 -c "$1" > "$2"; }

encode "$arm_binary" "$out/arm-binary.xz"
python3 - "$out/long-runs.bin" <<'PY'
import random, sys
rng = random.Random(1)
parts = []
for i in range(64):
    parts.append(bytes([rng.randrange(256)]) * rng.randrange(20000, 200000))
    parts.append(rng.randbytes(rng.randrange(100, 4000)))
open(sys.argv[1], "wb").write(b"".join(parts))
PY
encode "$out/long-runs.bin" "$out/long-runs.xz"
rm -f "$out/long-runs.bin"

fetch() {
  chmod 777 "$cache"   # apt's download user must be able to write here
  (cd "$cache" && apt-get download -qq "${armel_packages[@]}" >/dev/null 2>&1)
}
if [ "$(find "$cache" -name '*_armel.deb' | wc -l)" -lt ${#armel_packages[@]} ]; then
  # An old package list may name versions the archive no longer has.
  fetch || { apt-get update -qq >/dev/null 2>&1 && fetch; } || {
    echo "make_payloads: armel packages not available; kernel-sized payload left out" >&2
    rm -f "$out/kernel-sized-arm.xz"
    exit 0
  }
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for deb in "$cache"/*_armel.deb; do dpkg -x "$deb" "$work/tree"; done
cat "$arm_binary" > "$work/kernel.bin"
find "$work/tree" -type f | LC_ALL=C sort | while read -r f; do
  if [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then cat "$f"; fi
done >> "$work/kernel.bin"
head -c $((2 << 20)) "$uefi_code" >> "$work/kernel.bin"
encode "$work/kernel.bin" "$out/kernel-sized-arm.xz"
