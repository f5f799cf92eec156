#!/usr/bin/env bash
# The include check of cmake/CheckLayout.cmake: the real tree passes, and each kind of arrow the
# table forbids fails, on a scratch tree of one file per case.
# Usage: layout_test.sh CMAKE SOURCE_DIR
set -uo pipefail
cmake=$1; src=$2
script="$src/cmake/CheckLayout.cmake"
work=$(mktemp -d "${TMPDIR:-/tmp}/fwpost-layout.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
fail=0

out=$("$cmake" -DSOURCE_DIR="$src" -P "$script" 2>&1) || { echo "real tree refused:"; echo "$out"; fail=1; }

# file | include line | expected: ok, or a piece of the message
cases=(
  "verify/a.cpp|#include \"sign/kvsign.h\"|verify/a.cpp: includes \"sign/kvsign.h\"; verify/ may include only"
  "verify/b.cpp|#include \"convert/kvelf2hex.h\"|verify/b.cpp: includes \"convert/kvelf2hex.h\""
  "verify/c.h|#include \"hex/kvhexfile.h\"|verify/c.h: includes \"hex/kvhexfile.h\""
  "verify/d.cpp|#include \"support/outputfile.h\"|verify/d.cpp: includes \"support/outputfile.h\", which verify/ must not use"
  "verify/e.cpp|  #  include \"cli/commandline.h\"|verify/e.cpp: includes \"cli/commandline.h\""
  "cmd/f.cpp|#include \"app/main.h\"|cmd/f.cpp: includes \"app/main.h\""
  "cli/g.cpp|#include \"cmd/commands.h\"|cli/g.cpp: includes \"cmd/commands.h\""
  "elf/h.cpp|#include \"crypto/kvcrypto.h\"|elf/h.cpp: includes \"crypto/kvcrypto.h\""
  "sign/i.cpp|#include \"kvsign.h\"|sign/i.cpp: \"kvsign.h\" names no room"
  "verify/j.cpp|#include \"support/fileutil.h\"|ok"
  "verify/k.cpp|#include \"crypto/kvcrypto.h\"|ok"
  "sign/l.cpp|#include \"convert/kvmemorymap.h\"|ok"
  "cmd/m.cpp|#include \"verify/kvverify.h\"|ok"
  "app/n.cpp|#include <string>|ok"
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line want <<<"$c"
  tree="$work/tree"
  rm -rf "$tree"; mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "$line" > "$tree/$file"
  out=$("$cmake" -DSOURCE_DIR="$tree" -P "$script" 2>&1); rc=$?
  if [ "$want" = ok ]; then
    [ $rc -eq 0 ] || { echo "FAIL $file: '$line' refused: $out"; fail=1; }
  elif [ $rc -eq 0 ]; then
    echo "FAIL $file: '$line' accepted"; fail=1
  elif ! grep -qF -- "$want" <<<"$out"; then
    echo "FAIL $file: message lacks '$want': $out"; fail=1
  fi
done
exit $fail
