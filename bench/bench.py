#!/usr/bin/env python3
"""Side-by-side benchmark of fwpost against the standard tools that do comparable work.

Builds its images with the ARM cross assembler and linker in a scratch directory, then runs
every row's fwpost command, its peer and the peer followed by `sync` alternately, and prints per
row the median wall times, the ratios (fwpost / peer, fwpost / peer + sync), the CPU times, the
peak resident memory of each, divided by the image size, and the load average. A load above
0.5 is warned about: CPU-bound peers slow down under load, a sync does not.

Run through bench/run.sh; see the README. Nothing here is part of the test suite.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")

AS = "arm-none-eabi-as"
LD = "arm-none-eabi-ld"
OBJCOPY = "arm-none-eabi-objcopy"
SIZE = "arm-none-eabi-size"
NM = "arm-none-eabi-nm"

KEY = "00112233445566778899AABBCCDDEEFF"
# Every file a row writes in the scratch directory.
OUTPUTS = ("o.elf", "o.hex", "m.elf", "m.hex", "o.kvacd2", "o.s", "peer.hex", "peer.txt",
           "peer.elf", "a.hex", "b.hex", "j.hex", "in.elf")
IV = "0F0E0D0C0B0A09080706050403020100"


def run(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def sh(script, cwd):
    subprocess.run(["bash", "-c", "set -eo pipefail; " + script], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL)


def random_bytes(path, size, seed):
    """Reproducible incompressible bytes: AES-CTR of zeros under a key made from the seed."""
    key = "%032x" % seed
    with open(path, "wb") as out:
        proc = subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv",
                                 "0" * 32, "-in", "/dev/zero"], stdout=subprocess.PIPE)
        left = size
        while left:
            chunk = proc.stdout.read(min(left, 4 * MIB))
            out.write(chunk)
            left -= len(chunk)
        proc.kill()
        proc.wait()


def memories(extra=""):
    return ("__kv_memory_0_start = 0x10000000;\n"
            "__kv_memory_0_length = 0x20000000;\n"
            "__kv_memory_0_row_size = 0x200;\n"
            "__kv_memory_1_start = 0x90200000;\n"
            "__kv_memory_1_length = 0x00008000;\n"
            "__kv_memory_1_row_size = 0x40;\n" + extra)


def app_image(work, name, mib):
    """The sample application of the tests with `mib` MiB of bytes in its flash, inside the
    verify range, so that signing digests and the patch file covers all of them."""
    d = os.path.join(work, name + ".d")
    os.makedirs(d)
    # The code, metadata and table sections take the first 16 KiB, so the flash image is
    # exactly `mib` MiB.
    random_bytes(os.path.join(d, "bulk.bin"), mib * MIB - 0x4000, mib)
    with open(os.path.join(d, "bulk.s"), "w") as f:
        f.write('    .section .bulk, "a", %progbits\n    .incbin "bulk.bin"\n')
    flash = mib * MIB - 0x800
    meta = 0x10000000 + flash
    with open(os.path.join(d, "layout.ld"), "w") as f:
        f.write("MEMORY\n{\n"
                "  FLASH (rx) : ORIGIN = 0x10000000, LENGTH = 0x%X\n"
                "  BOOTMETA (r) : ORIGIN = 0x%X, LENGTH = 0x200\n"
                "  SIGNATURE (r) : ORIGIN = 0x%X, LENGTH = 0x200\n"
                "  TOC (r) : ORIGIN = 0x%X, LENGTH = 0x200\n"
                "  RTOC (r) : ORIGIN = 0x%X, LENGTH = 0x200\n"
                "  RAM (rwx) : ORIGIN = 0x08000000, LENGTH = 0x8000\n"
                "  CUSTNVL (r) : ORIGIN = 0x90000000, LENGTH = 0x100000\n"
                "  EEPROM (r) : ORIGIN = 0x90200000, LENGTH = 0x8000\n"
                "  CHECKSUM (r) : ORIGIN = 0x90300000, LENGTH = 0x100000\n"
                "  FLASHPROT (r) : ORIGIN = 0x90400000, LENGTH = 0x100000\n"
                "  META (r) : ORIGIN = 0x90500000, LENGTH = 0x100000\n"
                "  CHIPPROT (r) : ORIGIN = 0x90600000, LENGTH = 0x100000\n"
                "}\n" % (flash, meta, meta + 0x200, meta + 0x400, meta + 0x600))
        f.write(memories())
        f.write("__kv_app_id = 0x01;\n__kv_product_id = 0x4B560001;\n"
                "__kv_checksum_type = 0x01;\n__kv_app_verify_start = ORIGIN(FLASH);\n"
                "__kv_app_verify_length = ABSOLUTE(ORIGIN(SIGNATURE) - ORIGIN(FLASH));\n"
                "__stack_top = ORIGIN(RAM) + LENGTH(RAM);\n")
    with open(os.path.join(d, "app.ld"), "w") as f:
        f.write("ENTRY(Reset_Handler)\nINCLUDE layout.ld\n"
                "PHDRS\n{\n  text PT_LOAD;\n  exidx 0x70000001;\n  data PT_LOAD;\n"
                "  bss PT_LOAD;\n  bulk PT_LOAD;\n  bootmeta PT_LOAD;\n  signature PT_LOAD;\n"
                "  toc PT_LOAD;\n  rtoc PT_LOAD;\n  custnvl PT_LOAD;\n  eeprom PT_LOAD;\n"
                "  checksum PT_LOAD;\n  flashprot PT_LOAD;\n  meta PT_LOAD;\n  chipprot PT_LOAD;\n}\n"
                "SECTIONS\n{\n  INCLUDE kv_sections.ld\n"
                "  .bulk : ALIGN(4) { KEEP(*(.bulk)) } > FLASH :bulk\n"
                # The stored checksum and metadata go to their device regions, outside the
                # checksum window, as a product build places them.
                "  .kvchecksum : { KEEP(*(.kvchecksum)) } > CHECKSUM :checksum\n"
                "  .kvmeta : { KEEP(*(.kvmeta)) } > META :meta\n"
                "  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }\n"
                "  /DISCARD/ : { *(.ARM.extab*) }\n}\n")
    objs = []
    for src in ["startup.s", "app.s", "kvsections.s", "kvmeta.s"]:
        obj = os.path.join(d, src + ".o")
        run([AS, "-mcpu=cortex-m4", "-mthumb", "-o", obj, os.path.join(FIXTURES, src)], d)
        objs.append(obj)
    run([AS, "-mcpu=cortex-m4", "-mthumb", "-o", "bulk.o", "bulk.s"], d)
    out = os.path.join(work, name + ".elf")
    run([LD, "-L", FIXTURES, "-T", "app.ld", "-o", out] + objs + ["bulk.o"], d)
    return out, os.path.join(d, "bulk.bin")


def second_image(work, name, mib, bulk):
    """A plain image that holds `bulk` in flash past the sample application of the same size."""
    d = os.path.join(work, name + ".d")
    os.makedirs(d)
    start = 0x10000000 + ((mib * MIB + 0x2000 + 0xFFFFF) & ~0xFFFFF) + MIB
    with open(os.path.join(d, "bulk.s"), "w") as f:
        f.write('    .section .bulk2, "a", %%progbits\n    .incbin "%s"\n' % bulk)
    with open(os.path.join(d, "second.ld"), "w") as f:
        f.write("MEMORY { FLASH2 (rx) : ORIGIN = 0x%X, LENGTH = 0x%X }\n" % (start, mib * MIB)
                + memories() + "SECTIONS { .bulk2 : { KEEP(*(.bulk2)) } > FLASH2 }\n")
    run([AS, "-o", "bulk.o", "bulk.s"], d)
    out = os.path.join(work, name + ".elf")
    run([LD, "-T", "second.ld", "-o", out, "bulk.o"], d)
    return out


def many_sections_image(work, name, count, base):
    """`count` small allocated sections, each its own output section."""
    d = os.path.join(work, name + ".d")
    os.makedirs(d)
    with open(os.path.join(d, "many.s"), "w") as f:
        for i in range(count):
            f.write('    .section .s%d, "a", %%progbits\n    .word 0x%08X, %d\n' % (i, i, count))
    with open(os.path.join(d, "many.ld"), "w") as f:
        f.write("MEMORY { FLASH (rx) : ORIGIN = 0x%X, LENGTH = 0x1000000 }\n" % base + memories()
                + "SECTIONS {\n")
        for i in range(count):
            f.write("  .s%d : { KEEP(*(.s%d)) } > FLASH\n" % (i, i))
        f.write("}\n")
    run([AS, "-o", "many.o", "many.s"], d)
    out = os.path.join(work, name + ".elf")
    run([LD, "-T", "many.ld", "-o", out, "many.o"], d)
    return out


def many_symbols_image(work, name, count):
    """`count` global symbols; the symbols file names every other one."""
    d = os.path.join(work, name + ".d")
    os.makedirs(d)
    with open(os.path.join(d, "syms.s"), "w") as f:
        f.write('    .section .text, "ax", %progbits\n')
        for i in range(count):
            f.write("    .global sym_%d\nsym_%d:\n    .word %d\n" % (i, i, i))
    with open(os.path.join(d, "syms.ld"), "w") as f:
        f.write("MEMORY { FLASH (rx) : ORIGIN = 0x10000000, LENGTH = 0x1000000 }\n"
                + memories() + "SECTIONS { .text : { *(.text) } > FLASH }\n")
    run([AS, "-o", "syms.o", "syms.s"], d)
    out = os.path.join(work, name + ".elf")
    run([LD, "-T", "syms.ld", "-o", out, "syms.o"], d)
    names = os.path.join(work, name + ".txt")
    with open(names, "w") as f:
        for i in range(0, count, 2):
            f.write("sym_%d\n" % i)
    return out, names


def measure(script, cwd):
    """Wall time and peak resident size (bytes) of one bash run of `script`. The peak comes
    from GNU time, whose small process is what bash starts as; a child forked from this Python
    process would report Python's own size as its peak."""
    rss = os.path.join(cwd, ".rss")
    # Every command starts with no outputs of the one before and no dirty pages: freeing a file
    # of hundreds of MiB and writing pages back would otherwise fall on whichever command runs
    # next, whatever it is.
    for name in OUTPUTS:
        if os.path.exists(os.path.join(cwd, name)):
            os.unlink(os.path.join(cwd, name))
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", rss, "bash", "-c",
                           "set -eo pipefail; " + script], cwd=cwd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        err = proc.stderr.decode(errors="replace").strip()
        return None, None, err.splitlines()[-1:] if err else ["exit %d" % proc.returncode]
    with open(rss) as f:
        fields = f.read().split()[-3:]
    return elapsed, int(fields[0]) * 1024, float(fields[1]) + float(fields[2])


def row(label, ours, peer, synced, cwd, reps, image_bytes, results):
    """Alternates fwpost, the peer and the peer followed by `sync` of the files it wrote
    (`synced`, space-separated) `reps` times, after one untimed warm-up of each. The third
    keeps the cost of durability visible: fwpost syncs only an output that replaces its input
    in place, like a peer that syncs."""
    scripts = [ours, peer, "%s && sync %s" % (peer, synced) if synced else None]
    times, cpus, peaks = [[], [], []], [[], [], []], [0, 0, 0]
    failure = None
    for i in range(reps + 1):
        order = [0, 1, 2] if i % 2 == 0 else [2, 1, 0]
        for which in order:
            if scripts[which] is None:
                continue
            elapsed, peak, cpu = measure(scripts[which], cwd)
            if elapsed is None:
                if which == 0:
                    failure = cpu
                    break
                raise SystemExit("peer failed in row %s: %s" % (label, cpu))
            if i == 0:
                continue
            times[which].append(elapsed)
            cpus[which].append(cpu)
            peaks[which] = max(peaks[which], peak)
        if failure:
            break
    if failure:
        line = "| %-34s | fwpost fails: %s |" % (label, " ".join(failure)[:90])
    else:
        a, b = statistics.median(times[0]), statistics.median(times[1])
        if times[2]:
            c = statistics.median(times[2])
            durable = "%7.3f | %5.2f" % (c, a / c)
        else:
            durable = "      - |     -"
        if image_bytes:
            mem = "%.2f (peer %.2f)" % (peaks[0] / image_bytes, peaks[1] / image_bytes)
        else:
            mem = "%.1f MiB (peer %.1f MiB)" % (peaks[0] / MIB, peaks[1] / MIB)
        ca, cb = statistics.median(cpus[0]), statistics.median(cpus[1])
        line = "| %-34s | %7.3f | %7.3f | %5.2f | %s | %6.2f | %6.2f | %5.2f | %s | %4.1f |" % (
            label, a, b, a / b, durable, ca, cb, ca / max(cb, 0.005), mem, os.getloadavg()[0])
    print(line, flush=True)
    results.append(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fwpost", required=True)
    ap.add_argument("--sizes", default="1,8,64,256", help="image sizes in MiB")
    ap.add_argument("--sections", type=int, default=10000)
    ap.add_argument("--symbols", type=int, default=300000)
    ap.add_argument("--reps", type=int, default=0, help="repetitions per row (0: by size)")
    ap.add_argument("--only", default="", help="comma-separated row groups: S,SH,SE,M,P,PE,A,MS,R")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument("--quiet-load", type=float, default=0.5,
                    help="warn when the load average is above this (default 0.5)")
    args = ap.parse_args()

    fw = os.path.abspath(args.fwpost)
    only = set(filter(None, args.only.split(",")))
    want = lambda g: not only or g in only
    work = tempfile.mkdtemp(prefix="fwpost-bench.")
    results = []
    try:
        with open(os.path.join(work, "key.txt"), "w") as f:
            f.write(KEY)
        with open(os.path.join(work, "iv.txt"), "w") as f:
            f.write(IV)
        load = os.getloadavg()[0]
        if load > args.quiet_load:
            print("bench: WARNING: load average %.2f is above %.2f; the ratios of CPU-bound "
                  "peers look better than on a quiet machine (see the load column)"
                  % (load, args.quiet_load), file=sys.stderr)
        print("| operation | fwpost s | peer s | ratio | peer + sync s | ratio vs peer + sync "
              "| fwpost cpu s | peer cpu s | cpu ratio | peak memory / image | load |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for mib in [int(s) for s in args.sizes.split(",") if s]:
            reps = args.reps or (11 if mib <= 1 else 7 if mib <= 8 else 5 if mib <= 64 else 3)
            img, bulk = app_image(work, "app%d" % mib, mib)
            size = os.path.getsize(img)
            two = second_image(work, "second%d" % mib, mib, bulk)
            objcopy = "%s -O ihex %s peer.hex" % (OBJCOPY, img)
            tag = "%d MiB" % mib
            if want("S"):
                row("-S --output --hex, " + tag, "%s -S %s --output o.elf --hex o.hex" % (fw, img),
                    objcopy, "peer.hex", work, reps, size, results)
            if want("SH"):
                row("-S SHA256 --output --hex, " + tag,
                    "%s -S %s SHA256 --output o.elf --hex o.hex" % (fw, img),
                    "openssl dgst -sha256 %s >/dev/null && %s" % (bulk, objcopy), "peer.hex", work,
                    reps, size, results)
            if want("SE"):
                row("-S --output (ELF only), " + tag, "%s -S %s --output o.elf" % (fw, img),
                    "cp %s peer.elf" % img, "peer.elf", work, reps, size, results)
                # In place the output replaces the only unsigned copy: fwpost syncs it.
                row("-S in place (synced), " + tag,
                    "cp %s in.elf && %s -S in.elf" % (img, fw),
                    "cp %s in.elf && cp in.elf peer.elf" % img, "peer.elf", work, reps, size,
                    results)
            if want("M"):
                row("-M a b --output --hex, " + tag,
                    "%s -M %s %s --output m.elf --hex m.hex" % (fw, img, two),
                    "%s -O ihex %s a.hex && %s -O ihex %s b.hex && grep -v '^:00000001FF' a.hex "
                    "> j.hex && cat b.hex >> j.hex" % (OBJCOPY, img, OBJCOPY, two), "j.hex", work,
                    reps, size, results)
            if want("P"):
                row("-P, " + tag, "%s -P %s --output o.kvacd2" % (fw, img),
                    "basenc --base16 -w1024 %s > peer.txt" % bulk, "peer.txt", work, reps, size,
                    results)
            if want("PE"):
                row("-P --encrypt AES-128-CBC, " + tag,
                    "%s -P %s --encrypt AES-128-CBC --key key.txt --iv iv.txt --output o.kvacd2"
                    % (fw, img),
                    "openssl enc -aes-128-cbc -K %s -iv %s -in %s | basenc --base16 -w1024 "
                    "> peer.txt" % (KEY, IV, bulk), "peer.txt", work, reps, size, results)
            if want("A"):
                row("-A, " + tag, "%s -A %s" % (fw, img), "%s %s" % (SIZE, img), None, work, reps,
                    0, results)
            for name in OUTPUTS:
                if os.path.exists(os.path.join(work, name)):
                    os.unlink(os.path.join(work, name))
            shutil.rmtree(os.path.join(work, "app%d.d" % mib))
            shutil.rmtree(os.path.join(work, "second%d.d" % mib))
            os.unlink(img)
            os.unlink(two)
        if want("A"):
            row("--help", "%s --help" % fw, "%s --help" % SIZE, None, work, 21, 0, results)
        if want("MS") and args.sections:
            n = args.sections
            for count in sorted({n // 4, n // 2, n}):
                a = many_sections_image(work, "sa%d" % count, count, 0x10000000)
                b = many_sections_image(work, "sb%d" % count, count, 0x11000000)
                row("-M %d + %d sections" % (count, count),
                    "%s -M %s %s --output m.elf --hex m.hex" % (fw, a, b),
                    "%s -O ihex %s a.hex && %s -O ihex %s b.hex && grep -v '^:00000001FF' a.hex "
                    "> j.hex && cat b.hex >> j.hex" % (OBJCOPY, a, OBJCOPY, b), "j.hex", work, 3,
                    0, results)
        if want("R") and args.symbols:
            n = args.symbols
            for count in sorted({n // 3, n}):
                img, names = many_symbols_image(work, "sym%d" % count, count)
                row("-R %d symbols (GCC)" % count,
                    "%s -R %s %s GCC --output o.s" % (fw, img, names),
                    "%s %s > peer.txt" % (NM, img), "peer.txt", work, 3, 0, results)
    finally:
        if args.keep:
            print("scratch directory kept:", work, file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
