#!/usr/bin/env bash
# Include arrows in src/ point down only. Every folder under src/ has a
# layer; a file may include from its own folder and from folders of lower
# layers, never from its own layer or above:
#
#   7  main.cpp
#   6  web
#   5  app
#   4  auth, monitor
#   3  v2board, core, proxy, service_probe
#   2  config, crypto, net
#   1  text
#   0  sys
#
# A folder (or a file directly under src/ other than main.cpp) without a
# layer fails the check, so a new one can't be forgotten. Prints each
# include that points up or sideways and exits 1 when there is one.
set -uo pipefail
cd "$(dirname "$0")/.."

declare -A layer=(
  [sys]=0
  [text]=1
  [config]=2 [crypto]=2 [net]=2
  [v2board]=3 [core]=3 [proxy]=3 [service_probe]=3
  [auth]=4 [monitor]=4
  [app]=5
  [web]=6
)
top=7  # main.cpp

status=0
for entry in src/*; do
  name=${entry#src/}
  if [ -f "$entry" ]; then
    [ "$name" = main.cpp ] && continue
    echo "$entry: a file directly under src/ has no layer; put it in a folder" >&2
    status=1
  elif [ -z "${layer[$name]+set}" ]; then
    echo "$entry/: no layer for this folder: add it to scripts/check-layers.sh and the Layers section of docs/architecture.md" >&2
    status=1
  fi
done

# Prints "file:line: #include ..." for each include of `file` whose folder
# is not below `own` (the including file's layer); `self` is its own folder.
check_file() {
  local file=$1 own=$2 self=$3 line number target
  while IFS=: read -r number line; do
    target=${line#*\"}
    target=${target%%/*}
    [ "$target" = "$self" ] && continue
    [ -d "src/$target" ] || continue  # not one of ours (a library header)
    if [ -z "${layer[$target]+set}" ] || [ "${layer[$target]}" -ge "$own" ]; then
      echo "$file:$number: $line"
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$file")
}

for folder in "${!layer[@]}"; do
  [ -d "src/$folder" ] || continue
  while IFS= read -r -d '' file; do
    check_file "$file" "${layer[$folder]}" "$folder"
  done < <(find "src/$folder" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) -print0)
done
[ -f src/main.cpp ] && check_file src/main.cpp "$top" ""

[ "$status" -eq 0 ] || echo "includes above point up or sideways: move the shared part down" >&2
exit "$status"
