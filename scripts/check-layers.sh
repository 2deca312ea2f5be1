#!/usr/bin/env bash
# Include arrows in src/ point down only:
#   main.cpp -> web -> app -> config, crypto, core, proxy, monitor, service_probe -> sys, text, net
# Prints each include that points up and exits 1 when there is one.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
# folder: the folders it must not include from
rules=(
  "app:web"
  "config:app web"
  "crypto:app web"
  "core:app web"
  "proxy:app web"
  "monitor:app web"
  "service_probe:app web"
  "sys:app web config crypto core proxy monitor service_probe"
  "text:app web config crypto core proxy monitor service_probe"
  "net:app web config crypto core proxy monitor service_probe"
)
for rule in "${rules[@]}"; do
  folder=${rule%%:*}
  [ -d "src/$folder" ] || continue
  for above in ${rule#*:}; do
    if grep -rn "#include \"$above/" "src/$folder"; then
      status=1
    fi
  done
done
[ "$status" -eq 0 ] || echo "includes above point up: move the shared part down" >&2
exit "$status"
