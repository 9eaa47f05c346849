# Sourced by the scripts, not run: the build directory that every script
# takes as -b BUILD_DIR, and the building of what a script needs there.
# JOBS sets the build's parallel jobs (default: the CPUs).

# suite_args DEFAULT "$@": sets $build from -b DIR among the arguments, else
# from $BUILD_DIR (an older spelling, still honoured), else DEFAULT; the
# other arguments stay, in order, in the array $args.
suite_args() {
  build=${BUILD_DIR:-$1}
  shift
  args=()
  while [ $# -gt 0 ]; do
    case $1 in
      -b)
        [ $# -ge 2 ] || { echo "$(basename "$0"): -b needs a build directory" >&2; exit 2; }
        build=$2
        shift 2 ;;
      *) args+=("$1"); shift ;;
    esac
  done
}

# suite_build [CMAKE_ARG...] [-- TARGET...]: configures $build (Release
# unless the arguments say otherwise) and builds the targets, every target
# when none is named. The output goes to $build/build.log, whose end is
# shown when the build fails.
suite_build() {
  local configure=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  mkdir -p "$build"
  local log=$build/build.log
  local which=()
  [ ${#targets[@]} -eq 0 ] || which=(--target "${targets[@]}")
  if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "${configure[@]}" &&
         cmake --build "$build" -j "${JOBS:-$(nproc)}" "${which[@]}"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "$(basename "$0"): the build in $build failed (whole log: $log)" >&2
    exit 1
  fi
}
