#!/usr/bin/env bash
# Runs one fwpost binary over a set of ELF images with every command and a choice of options,
# and keeps every output file and console transcript in OUTDIR. Two such directories made by
# two builds must be identical (diff -r) when a change is meant to keep the outputs.
# Usage: bench/compare.sh FWPOST OUTDIR IMAGE.elf...
set -uo pipefail
fw=$(readlink -f "$1"); out=$2; shift 2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
out=$(readlink -f "$out")
printf '%s' 00112233445566778899AABBCCDDEEFF > "$out/key.txt"
printf '%s' 0F0E0D0C0B0A09080706050403020100 > "$out/iv.txt"
printf '%s' 00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF > "$out/key32.txt"
second=""
for img in "$@"; do [ "$(basename "$img")" = second.elf ] && second=$(readlink -f "$img"); done
for img in "$@"; do
  name=$(basename "$img" .elf)
  d="$out/$name"; mkdir -p "$d"; cp "$img" "$d/in.elf"
  cp "$here/../tests/fixtures/sample_symbols.txt" "$d/syms.txt"
  # Every symbol the image has, for the code-share run.
  arm-none-eabi-nm "$img" 2>/dev/null | awk '{print $NF}' > "$d/allsyms.txt"
  (
    cd "$d"
    k=../key.txt; v=../iv.txt
    run() { local tag=$1; shift; "$fw" "$@" > "$tag.log" 2>&1; echo "rc=$?" >> "$tag.log"; }
    run A -A in.elf
    run S -S in.elf --output S.elf --hex S.hex
    run SCRC -S in.elf CRC --output SCRC.elf
    run SSHA -S in.elf SHA256 --output SSHA.elf --hex SSHA.hex
    run SENC -S in.elf SHA256 --encrypt AES-128-CBC --key $k --iv $v --output SENC.elf
    run SHMAC -S in.elf HMAC SHA256 --key $k --output SHMAC.elf
    run P -P in.elf --output P.kvacd2
    run PCBC -P in.elf --encrypt AES-128-CBC --key $k --iv $v --output PCBC.kvacd2
    run PECB -P in.elf --encrypt AES-128-ECB --key $k --output PECB.kvacd2
    run PS -P S.elf --output PS.kvacd2
    run PSCBC -P S.elf --encrypt AES-128-CBC --key $k --iv $v --output PSCBC.kvacd2
    run PSCFB -P S.elf --encrypt AES-256-CFB --key ../key32.txt --iv $v --output PSCFB.kvacd2
    run MSELF -M in.elf in.elf --output MSELF.elf --hex MSELF.hex
    [ -n "$second" ] && run M2 -M in.elf "$second" --output M2.elf --hex M2.hex
    run RGCC -R in.elf syms.txt GCC --output RGCC.s
    run RARM -R in.elf allsyms.txt ARMCC --output RARM.s
    run RIAR -R in.elf allsyms.txt IAR --output RIAR.s
    sed -i "s#$second#SECOND#g" *.log
  )
done
