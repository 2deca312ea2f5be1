#!/usr/bin/env bash
# Footprint of the daemon, x86_64 next to 32-bit mipsel: stripped binary
# size, resident and private memory once start-up is done and the console
# listens.
# Uses existing builds (build/ and build-mipsel/); see bench/README.md.
#
# Usage: bench/footprint.sh
#   X86_BIN, MIPSEL_BIN, MIPSEL_SYSROOT override the default paths.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

x86_bin=${X86_BIN:-build/zarn-helper}
mipsel_bin=${MIPSEL_BIN:-build-mipsel/zarn-helper}
mipsel_sysroot=${MIPSEL_SYSROOT:-build-mipsel/sysroot}

ready_line="内嵌 Web 控制台已启动"
ready_timeout_s=30          # qemu start-up is slow; a native start takes ms
settle_s=1                  # idle time after the ready line before reading RSS
target_private_x86_kib=$((2 * 1024))
target_size_mipsel_bytes=$((1536 * 1024))

scratch=$(mktemp -d)
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Bytes of a stripped copy of $2, stripped with $1; empty when not possible.
stripped_size() {
  local strip_tool=$1 bin=$2 copy=$scratch/stripped
  [ -f "$bin" ] && command -v "$strip_tool" >/dev/null || return 0
  "$strip_tool" --strip-all -o "$copy" "$bin" 2>/dev/null || return 0
  stat -c %s "$copy"
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts the daemon (command line in "$@"), waits for the ready line, idles
# settle_s and sets rss_kib to its VmRSS and private_kib to Private_Clean +
# Private_Dirty of its smaps_rollup; on failure both stay empty and stderr
# says why. Runs in this shell so the EXIT trap can stop it.
rss_kib=""
private_kib=""
idle_rss_kib() {
  local name=$1
  shift
  local config_dir=$scratch/config-$name out=$scratch/out-$name port
  mkdir -p "$config_dir"
  rss_kib=""
  private_kib=""
  port=$(free_port) || return 0
  "$@" --config-dir "$config_dir" --bind "127.0.0.1:$port" >"$out" 2>&1 &
  daemon_pid=$!
  local waited=0
  until grep -qF "$ready_line" "$out" 2>/dev/null; do
    if ! kill -0 "$daemon_pid" 2>/dev/null; then
      wait "$daemon_pid"
      echo "$name: daemon exited ($?) before it was ready; its output:" >&2
      tail -n 5 "$out" >&2
      daemon_pid=""
      return 0
    fi
    if [ "$waited" -ge $((ready_timeout_s * 10)) ]; then
      echo "$name: not ready after ${ready_timeout_s}s; its output:" >&2
      tail -n 5 "$out" >&2
      kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null
      daemon_pid=""
      return 0
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  sleep "$settle_s"
  rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon_pid/status" 2>/dev/null)
  private_kib=$(awk '/^Private_(Clean|Dirty):/ { s += $2 } END { if (NR) print s }' \
    "/proc/$daemon_pid/smaps_rollup" 2>/dev/null)
  cp "/proc/$daemon_pid/smaps" "$scratch/smaps-$name" 2>/dev/null
  kill "$daemon_pid" 2>/dev/null
  wait "$daemon_pid" 2>/dev/null
  daemon_pid=""
}

# KiB resident inside qemu's guest address space, i.e. what the mipsel
# process itself holds, without the emulator's code cache and heap. The
# range comes from qemu's own page log (-d page).
guest_rss_kib() {
  local page_log=$1 smaps=$2
  [ -f "$page_log" ] && [ -f "$smaps" ] || return 0
  python3 - "$page_log" "$smaps" <<'PY'
import re, sys
log = open(sys.argv[1]).read()
base = re.search(r"guest_base\s+(0x[0-9a-f]+)", log)
size = re.search(r"pgb_reserved_va: base @ \S+ for (\d+) bytes", log)
if not base or not size:
    sys.exit(0)
lo = int(base.group(1), 16)
hi = lo + int(size.group(1))
total, inside = 0, False
for line in open(sys.argv[2]):
    head = line.split(None, 1)[0]
    if re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", head):
        start, end = (int(x, 16) for x in head.split("-"))
        inside = lo <= start and end <= hi
    elif head == "Rss:" and inside:
        total += int(line.split()[1])
print(total)
PY
}

mib() {  # bytes -> "1.23 MiB", or "n/a"
  [ -n "$1" ] && awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }' || echo "n/a"
}
verdict() {  # value limit -> "ok" / "OVER" / "?"
  [ -z "$1" ] && { echo "?"; return; }
  [ "$1" -lt "$2" ] && echo "ok" || echo "OVER"
}

x86_size=$(stripped_size strip "$x86_bin")
mipsel_size=$(stripped_size mipsel-linux-gnu-strip "$mipsel_bin")

x86_rss=""
x86_private=""
if [ -x "$x86_bin" ]; then
  idle_rss_kib x86_64 "$x86_bin"
  x86_rss=$rss_kib
  x86_private=$private_kib
else
  echo "x86_64: $x86_bin missing (cmake --build build)" >&2
fi

mipsel_rss=""
qemu_rss=""
qemu=$(command -v qemu-mipsel || command -v qemu-mipsel-static || true)
if [ ! -f "$mipsel_bin" ]; then
  echo "mipsel: $mipsel_bin missing (bash scripts/test-mipsel.sh)" >&2
elif [ -z "$qemu" ]; then
  echo "mipsel: qemu-mipsel not installed (apt-get install qemu-user)" >&2
else
  idle_rss_kib mipsel "$qemu" -L "$mipsel_sysroot" -d page -D "$scratch/qemu-page.log" "$mipsel_bin"
  qemu_rss=$rss_kib
  [ -n "$qemu_rss" ] && mipsel_rss=$(guest_rss_kib "$scratch/qemu-page.log" "$scratch/smaps-mipsel")
fi

x86_rss_b=${x86_rss:+$((x86_rss * 1024))}
mipsel_rss_b=${mipsel_rss:+$((mipsel_rss * 1024))}
x86_private_b=${x86_private:+$((x86_private * 1024))}
qemu_rss_b=${qemu_rss:+$((qemu_rss * 1024))}

row() { printf '%-22s %-12s %-12s %s\n' "$@"; }
row "" "x86_64" "mipsel" "target"
row "stripped size" "$(mib "$x86_size")" "$(mib "$mipsel_size")" \
  "mipsel < 1.50 MiB: $(verdict "$mipsel_size" "$target_size_mipsel_bytes")"
row "idle RSS" "$(mib "$x86_rss_b")" "$(mib "$mipsel_rss_b")" "(shared library pages included)"
# Under qemu every guest page, libraries too, is mapped by that one process:
# its "private" figure is the guest RSS again and says nothing of a router.
row "idle private memory" "$(mib "$x86_private_b")" "(see RSS)" \
  "x86_64 < 2.00 MiB: $(verdict "$x86_private" "$target_private_x86_kib")"
row "  qemu process RSS" "" "$(mib "$qemu_rss_b")" "(emulator included; not a router figure)"

# The libraries each build loads at run time: on a router they count too.
for pair in "x86_64:$x86_bin" "mipsel:$mipsel_bin"; do
  bin=${pair#*:}
  [ -f "$bin" ] || continue
  needed=$(readelf -d "$bin" 2>/dev/null | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
  printf '%-22s %s\n' "${pair%%:*} needs" "${needed:-?}"
done
