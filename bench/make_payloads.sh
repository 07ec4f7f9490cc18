#!/usr/bin/env bash
# Writes the benchmark payloads: a real ARM binary compressed as the image
# build does (ARM filter, LZMA2 preset 6, CRC32), and one with long runs.
#   usage: bench/make_payloads.sh OUT_DIR
set -euo pipefail
out=$1
mkdir -p "$out"
arm_binary=/usr/lib/u-boot/qemu_arm/u-boot.bin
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
