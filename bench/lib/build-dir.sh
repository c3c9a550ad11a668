# shellcheck shell=bash
# Sourced by the whole-program benches' launchers (bash). bench_build_dir DIR: sets
# `build` to DIR's real path and shows it inside the sandbox at that path
# (SANDBOX_BIND), or stops at once with the reason: no such folder, or one that the
# sandbox cannot show (it lies below /run or is one of the folders the sandbox makes
# its own: /, /tmp, /run, /nodu, /sdcard, /root, /home, /mnt, /usr, /etc, /var, /proc,
# /sys, /dev or below the last six).
bench_build_dir() {
  local given=$1
  build=$(cd "$given" 2>/dev/null && pwd -P) || { echo "BUILD_DIR $given: no such folder" >&2; exit 2; }
  case $build in
    / | /tmp | /run | /run/* | /nodu | /sdcard | /root | /home | /mnt | /usr | /usr/* | /etc | /etc/* | /var | /var/* | \
      /proc | /proc/* | /sys | /sys/* | /dev | /dev/*)
      echo "BUILD_DIR $build cannot be shown inside the sandbox (it is, or lies in, one of the sandbox's own" \
        "folders): build in the project tree or in a folder such as /work/build-rel" >&2
      exit 2 ;;
  esac
  [ -x "$build/encoderd" ] || { echo "BUILD_DIR $build: no encoderd there (build it first, see bench/README.md)" >&2; exit 2; }
  export SANDBOX_BIND="$build${SANDBOX_BIND:+:$SANDBOX_BIND}"
}

# Inside the sandbox: stops at once when the build folder is not there.
bench_build_visible() {
  [ -x "$1/encoderd" ] || {
    echo "BUILD_DIR $1: no encoderd there inside the sandbox (not shown, or not built)" >&2
    exit 2
  }
}

# bench_count NAME VALUE: stops at once unless VALUE is a whole number above 0 of at
# most nine digits (a duration or count of 0 would measure nothing; leading zeros
# are decimal).
bench_count() {
  [[ $2 =~ ^[0-9]{1,9}$ ]] && [ "$((10#$2))" -gt 0 ] || { echo "$1 must be a whole number above 0, not '$2'" >&2; exit 2; }
}

# bench_at_most MOST ARGS...: stops at once when more than MOST arguments were given
# (a mistyped call would otherwise run with what it did not mean).
bench_at_most() {
  local most=$1
  shift
  [ $# -le "$most" ] || { echo "too many arguments (from '$(eval echo "\${$((most + 1))}")' on): at most $most" >&2; exit 2; }
}

# bench_bounded SECONDS CMD...: runs CMD (a sandbox) and ends it, with everything in
# it, when it is still running SECONDS later, saying so; the status is CMD's, or 124
# when it had to be ended.
bench_bounded() {
  local bound=$1 rc
  shift
  timeout -k 15 "$bound" "$@"
  rc=$?
  [ $rc = 124 ] || [ $rc = 137 ] && { echo "BENCH ENDED: still running after its bound of $bound s" >&2; return 124; }
  return $rc
}
