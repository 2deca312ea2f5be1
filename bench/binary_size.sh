#!/usr/bin/env bash
# Size of the stripped daemon, x86_64 next to mipsel, section by section,
# with the console and without it (the builds bench/console_cost.sh makes),
# against an earlier set of binaries; optionally what each library and
# module of ours takes in the mipsel binary. Uses existing builds; see
# bench/README.md.
#
# Usage: bench/binary_size.sh [--save DIR] [--before DIR] [--symbols]
#   --save DIR    copy the current binaries to DIR (zarn-helper.x86_64,
#                 zarn-helper.mipsel, and .none for the builds without the
#                 console) to compare later builds against
#   --before DIR  the binaries to compare with (saved by --save)
#   --symbols     also group the mipsel binary's symbols by library/module
#   X86_BIN, MIPSEL_BIN (with the console; build/ and build-mipsel/) and
#   X86_NONE_BIN, MIPSEL_NONE_BIN (without; build-console-none/ and
#   build-mipsel-console-none/) override the default paths.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

x86_bin=${X86_BIN:-build/zarn-helper}
mipsel_bin=${MIPSEL_BIN:-build-mipsel/zarn-helper}
x86_none_bin=${X86_NONE_BIN:-build-console-none/zarn-helper}
mipsel_none_bin=${MIPSEL_NONE_BIN:-build-mipsel-console-none/zarn-helper}
save="" before="" symbols=0
while [ "$#" -gt 0 ]; do
  case $1 in
    --save) save=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --symbols) symbols=1; shift ;;
    *) echo "usage: $0 [--save DIR] [--before DIR] [--symbols]" >&2; exit 2 ;;
  esac
done

# Flash is what the router is short of: the mipsel file, console included,
# and without it far enough below to leave the console its room.
target_mipsel_bytes=$((1536 * 1024))
target_mipsel_none_bytes=1415577  # 1.35 MiB

if [ -n "$save" ]; then
  mkdir -p "$save" || exit 1
  [ -f "$x86_bin" ] && cp "$x86_bin" "$save/zarn-helper.x86_64"
  [ -f "$mipsel_bin" ] && cp "$mipsel_bin" "$save/zarn-helper.mipsel"
  [ -f "$x86_none_bin" ] && cp "$x86_none_bin" "$save/zarn-helper.x86_64.none"
  [ -f "$mipsel_none_bin" ] && cp "$mipsel_none_bin" "$save/zarn-helper.mipsel.none"
  echo "saved to $save"
  exit 0
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Prints "file text rodata data eh" in bytes for binary $2 stripped with
# tool prefix $1 ("" or "mipsel-linux-gnu-"); nothing when it can't.
#   data: .data, .data.rel.ro, .got, .got.plt, .sdata (written at start-up)
#   eh:   .eh_frame, .eh_frame_hdr, .gcc_except_table (exception tables)
figures() {
  local prefix=$1 bin=$2 copy
  [ -f "$bin" ] && command -v "${prefix}strip" >/dev/null || return 0
  copy=$scratch/$(basename "$bin").$RANDOM
  "${prefix}strip" --strip-all -o "$copy" "$bin" 2>/dev/null || return 0
  "${prefix}size" -A "$copy" | awk -v file="$(stat -c %s "$copy")" '
    $1 == ".text" { text += $2 }
    $1 == ".rodata" { rodata += $2 }
    $1 == ".data" || $1 == ".data.rel.ro" || $1 == ".got" || $1 == ".got.plt" || $1 == ".sdata" { data += $2 }
    $1 == ".eh_frame" || $1 == ".eh_frame_hdr" || $1 == ".gcc_except_table" { eh += $2 }
    END { print file, text + 0, rodata + 0, data + 0, eh + 0 }'
}

kib() { [ -n "${1:-}" ] && awk -v b="$1" 'BEGIN { printf "%.1f", b / 1024 }' || echo "-"; }
change() {  # before after -> "-12.3 %" or "-"
  [ -n "${1:-}" ] && [ -n "${2:-}" ] && [ "$1" -gt 0 ] &&
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f %%", (b - a) * 100 / a }' || echo "-"
}
verdict() {  # bytes limit -> ok / OVER
  if [ "$1" -le "$2" ]; then echo ok; else echo OVER; fi
}

# table TITLE X86_BIN MIPSEL_BIN SUFFIX: one table; leaves the stripped
# sizes in x86_size and mipsel_size ("" when missing).
table() {
  local title=$1 x86=$2 mipsel=$3 suffix=$4 i
  local -a xn mn xt=() mt=()
  read -r -a xn <<<"$(figures "" "$x86")"
  read -r -a mn <<<"$(figures mipsel-linux-gnu- "$mipsel")"
  if [ -n "$before" ]; then
    read -r -a xt <<<"$(figures "" "$before/zarn-helper.x86_64$suffix")"
    read -r -a mt <<<"$(figures mipsel-linux-gnu- "$before/zarn-helper.mipsel$suffix")"
  fi
  [ "${#xn[@]}" -gt 0 ] || echo "x86_64: $x86 missing" >&2
  [ "${#mn[@]}" -gt 0 ] || echo "mipsel: $mipsel missing or no mipsel binutils" >&2
  echo "$title"
  printf '%-18s %27s   %27s\n' "KiB" "x86_64" "mipsel"
  printf '%-18s %9s %9s %9s   %9s %9s %9s\n' "" before after change before after change
  for i in 0 1 2 3 4; do
    printf '%-18s %9s %9s %9s   %9s %9s %9s\n' "${names[$i]}" \
      "$(kib "${xt[$i]:-}")" "$(kib "${xn[$i]:-}")" "$(change "${xt[$i]:-}" "${xn[$i]:-}")" \
      "$(kib "${mt[$i]:-}")" "$(kib "${mn[$i]:-}")" "$(change "${mt[$i]:-}" "${mn[$i]:-}")"
  done
  x86_size=${xn[0]:-} mipsel_size=${mn[0]:-} x86_then=${xt[0]:-} mipsel_then=${mt[0]:-}
  echo
}

names=("stripped file" ".text" ".rodata" "data, got" "exception tables")
table "with the console" "$x86_bin" "$mipsel_bin" ""
x86_with=$x86_size mipsel_with=$mipsel_size x86_with_then=$x86_then mipsel_with_then=$mipsel_then
table "without the console (ZARN_CONSOLE=none)" "$x86_none_bin" "$mipsel_none_bin" .none
x86_none=$x86_size mipsel_none=$mipsel_size x86_none_then=$x86_then mipsel_none_then=$mipsel_then

cost() {  # with none -> bytes or "-"
  [ -n "${1:-}" ] && [ -n "${2:-}" ] && echo $(($1 - $2)) || echo "-"
}
printf '%-18s %9s %9s   %9s %9s   (bytes)\n' "console's cost" "x86 then" "x86 now" "mipsel then" "mipsel now"
printf '%-18s %9s %9s   %9s %9s\n' "" "$(cost "$x86_with_then" "$x86_none_then")" "$(cost "$x86_with" "$x86_none")" \
  "$(cost "$mipsel_with_then" "$mipsel_none_then")" "$(cost "$mipsel_with" "$mipsel_none")"
if [ -n "$mipsel_with" ]; then
  awk -v b="$mipsel_with" -v v="$(verdict "$mipsel_with" "$target_mipsel_bytes")" \
    'BEGIN { printf "mipsel stripped with the console %.3f MiB (%d bytes); target <= 1.50 MiB: %s\n", b / 1048576, b, v }'
fi
if [ -n "$mipsel_none" ]; then
  awk -v b="$mipsel_none" -v v="$(verdict "$mipsel_none" "$target_mipsel_none_bytes")" \
    'BEGIN { printf "mipsel stripped without the console %.3f MiB (%d bytes); aim <= 1.35 MiB: %s\n", b / 1048576, b, v }'
fi

[ "$symbols" = 1 ] && [ -f "$mipsel_bin" ] || exit 0
# Symbol bytes by owner: the library a template or function comes from, or
# our module (zarn::<module>). Read from the unstripped binary's symbols.
echo
echo "mipsel symbol bytes by owner (code and data with a symbol; string literals are not in here)"
mipsel-linux-gnu-nm -S --size-sort "$mipsel_bin" | python3 -c '
import collections, re, subprocess, sys

def owner(mangled):
    """The first one or two name components of a mangled C++ name."""
    s = mangled
    if not s.startswith("_Z"):
        return "C / unnamed"
    s = s[2:]
    # vtable, typeinfo, guard variable, thunk, local static: look at the entity
    while True:
        if s[:2] in ("TV", "TI", "TS", "GV", "GR"):
            s = s[2:]
        elif s[:2] in ("Th", "Tv"):
            s = re.sub(r"^T[hv]n?\d+_(n?\d+_)?", "", s)
        elif s.startswith("Z"):
            s = s[1:]
        else:
            break
    s = s[1:] if s.startswith("N") else s
    s = s.lstrip("rVKO")
    if s[:2] in ("St", "Sa", "Sb", "Ss", "Si", "So", "Sd"):
        return "std"
    parts = []
    while len(parts) < 2:
        m = re.match(r"L?(\d+)", s)
        if not m:
            break
        n = int(m.group(1))
        start = m.end()
        parts.append(s[start:start + n])
        s = s[start + n:]
    if not parts:
        return "other"
    if parts[0] in ("zarn", "boost") and len(parts) > 1:
        return parts[0] + "::" + parts[1]
    return parts[0]

sizes, counts = collections.Counter(), collections.Counter()
for line in sys.stdin:
    f = line.split()
    if len(f) == 4:
        sizes[owner(f[3])] += int(f[1], 16)
        counts[owner(f[3])] += 1
total = sum(sizes.values())
for name, size in sizes.most_common(25):
    print(f"{size / 1024:9.1f} KiB {100 * size / total:5.1f} %  {counts[name]:5d} symbols  {name}")
print(f"{total / 1024:9.1f} KiB in all")
'
