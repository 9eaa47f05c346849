#!/usr/bin/env bash
# Runs every command of the README as a user would after the quick start: in
# a scratch directory that looks like the checkout (its entries linked, build/
# the build tree under test), with HOME there too, so that installing goes
# nowhere else. Every ```sh block runs in its own bash -e, every ```python
# block in Debian's python3 with PYTHONPATH=build/python, and every
# `build/bin/...` example of a table as one command, in the README's order. A
# block preceded by a "<!-- not run: why -->" line is left out.
#
# The photographs the commands name: clean.png (a test photograph from the
# shared data, else a generated picture), photo.png and photo.jpg (it with
# noise added).
#   readme_commands.sh SOURCE_DIR BUILD_DIR SHARED_DIR SCRATCH
set -euo pipefail
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd) scratch=$4
shared=$(cd "$3" 2>/dev/null && pwd || echo "$3")

rm -rf "$scratch"
mkdir -p "$scratch/run" "$scratch/home" "$scratch/snippets"
run=$scratch/run
for entry in "$src"/* "$src"/.[!.]*; do
  case ${entry##*/} in build* | out | .git | '.[!.]*') continue ;; esac
  ln -s "$entry" "$run/${entry##*/}"
done
ln -s "$build" "$run/build"
export HOME=$scratch/home PATH=/usr/bin:/bin:$PATH PYTHONPATH=build/python
unset DCTSUITE_THREADS

cd "$run"
if [ -f "$shared/photos/coffee_rgb.png" ]; then
  cp "$shared/photos/coffee_rgb.png" clean.png
else
  echo "($shared/photos absent: a generated picture stands in for the photograph)"
  build/bin/mksample clean.png 384 256 3 1
fi
build/bin/dctdenoise clean.png 15 1 photo.png /dev/null
# Without it, the commands that read it fail and say so.
build/bin/dctsuite add-noise --quiet --sigma 15 --seed 3 clean.png photo.jpg ||
  echo "(photo.jpg could not be made)"

# One file per snippet, named by its line: NNNN.sh or NNNN.py.
awk -v dir="$scratch/snippets" '
  /^<!-- not run/ { skip = 1; next }
  !inblock && /^```(sh|python)$/ {
    inblock = 1; ext = ($0 ~ /python/) ? "py" : "sh"
    file = sprintf("%s/%04d.%s", dir, NR, ext); ignore = skip; skip = 0; next
  }
  inblock && /^```$/ { inblock = 0; if (!ignore) close(file); next }
  inblock { if (!ignore) print > file; next }
  /^\|/ {
    line = $0
    while (match(line, /`build\/bin\/[^`]*`/)) {
      file = sprintf("%s/%04d.sh", dir, NR)
      print substr(line, RSTART + 1, RLENGTH - 2) >> file
      line = substr(line, RSTART + RLENGTH)
    }
    close(file)
  }
  { skip = 0 }
' "$src/README.md"

count=0 failed=0
for snippet in "$scratch"/snippets/*; do
  count=$((count + 1))
  name=${snippet##*/}
  line=$((10#${name%.*}))
  case $snippet in
    *.py)
      if [ ! -d build/python/dctsuite ]; then
        echo "SKIP README line $line: the Python package is not built"
        continue
      fi
      cmd=(/usr/bin/python3 "$snippet") ;;
    *) cmd=(bash -euo pipefail "$snippet") ;;
  esac
  if "${cmd[@]}" >"$snippet.log" 2>&1; then
    echo "ok   README line $line"
  else
    failed=$((failed + 1))
    echo "FAIL README line $line:"
    sed 's/^/  | /' "$snippet"
    sed 's/^/  > /' "$snippet.log"
  fi
done
[ "$count" -gt 0 ] || { echo "no commands found in README.md"; exit 1; }
echo "$((count - failed)) of $count README snippets ran"
[ "$failed" -eq 0 ]
