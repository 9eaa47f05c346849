#!/usr/bin/env bash
# Installs a built tree into a scratch prefix, moves the prefix (the package
# must not depend on where it was installed), then builds examples/link_modules
# against it and runs its programs.
#   install_example.sh CMAKE BUILD_DIR SOURCE_DIR SCRATCH CXX SANITIZE [TOOLCHAIN [EMULATOR...]]
# A cross build gives its toolchain file and the emulator its programs run under.
set -euo pipefail
cmake=$1 build=$2 src=$3 scratch=$4 cxx=$5 sanitize=${6:-} toolchain=${7:-}
emulator=("${@:8}")

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
"$cmake" --install "$build" --prefix "$scratch/staged" >"$scratch/install.log" ||
  { cat "$scratch/install.log"; fail "cmake --install"; }
mv "$scratch/staged" "$scratch/prefix"
p=$scratch/prefix

programs=(dctdenoise)
[ -x "$build/bin/tarnel" ] && programs+=(tarnel)
for f in lib/libdctsuite.a lib/cmake/dctsuite/dctsuiteConfig.cmake \
         lib/cmake/dctsuite/dctsuiteConfigVersion.cmake \
         lib/dctsuite/obj/denoise_core.o lib/dctsuite/obj/dct16.o lib/dctsuite/obj/dct8.o \
         lib/dctsuite/obj/transforms.o include/dctsuite/io/io_png.h \
         include/dctsuite/noise/mt19937ar.h include/dctsuite/noise/gaussian_noise.h \
         include/dctsuite/denoise/DCT2D.h \
         include/dctsuite/denoise/DCT2D16x16.h include/dctsuite/denoise/DCTdenoising.h \
         include/dctsuite/transforms/lib_transforms.h; do
  [ -f "$p/$f" ] || fail "not installed: $f"
done
for prog in "${programs[@]}"; do
  [ -x "$p/bin/$prog" ] || fail "program not installed: $prog"
  [ -f "$p/share/man/man1/$prog.1" ] || fail "manual page not installed: $prog.1"
  # Its usage, and status 1, with no arguments.
  status=0
  "${emulator[@]}" "$p/bin/$prog" >"$scratch/usage.txt" 2>&1 || status=$?
  [ "$status" -eq 1 ] && grep -qi usage "$scratch/usage.txt" || fail "$prog without arguments"
  # The page renders without a single formatter warning.
  if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$p/share/man/man1/$prog.1" 2>&1)
    [ -z "$warnings" ] || fail "$prog.1: $warnings"
  fi
done

flags=()
[ -n "$toolchain" ] && flags+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
if [ -n "$sanitize" ]; then
  # The modules were compiled with the sanitizers, so their runtime must be linked.
  flags+=(-DCMAKE_CXX_FLAGS="-fsanitize=$sanitize" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitize")
fi
"$cmake" -S "$src/examples/link_modules" -B "$scratch/example" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$p" "${flags[@]}" >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "configuring the example"; }
"$cmake" --build "$scratch/example" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "building the example"; }
grep -q warning "$scratch/build.log" && { cat "$scratch/build.log"; fail "warnings in the example"; }

# The core alone must not pull in libpng.
if command -v readelf >/dev/null && readelf -d "$scratch/example/link_modules" | grep -q libpng; then
  fail "link_modules depends on libpng"
fi

"${emulator[@]}" "$scratch/example/link_modules" | tee "$scratch/modules.txt"
grep -q "^all figures as expected$" "$scratch/modules.txt" || fail "link_modules output"
"${emulator[@]}" "$scratch/example/link_library" "$scratch/roundtrip.png" | tee "$scratch/library.txt"
grep -q ", read back unchanged$" "$scratch/library.txt" || fail "link_library output"
echo "install example: ok"
