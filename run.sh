#!/usr/bin/env bash
# Installs what is missing, builds encoderd (incrementally, as build/encoderd) and starts
# the simulated unit in its sandbox. Once the unit is up it prints one "web: URL" line
# and one "rtsp: URL" line, reachable from this machine; it stays in the foreground
# until SIGINT (Ctrl-C) or SIGTERM, which stop the unit and its sandbox cleanly. When
# the unit reboots, the sandbox restarts it and the two lines come again (sandbox/boot).
# Needs root. Host ports: ENCODERD_WEB_PORT (default 8080), ENCODERD_RTSP_PORT (8554).
# A recording disk: ENCODERD_DISK=FOLDER[:TYPE[:SIZE_MB[:ro]]] (see sandbox/unit).
set -euo pipefail
# Files and folders named relative to the caller's folder stay those files once the
# script has moved to the project folder.
case ${ENCODERD_SIM_INPUTS:-} in @[!/]*) export ENCODERD_SIM_INPUTS="@$PWD/${ENCODERD_SIM_INPUTS#@}" ;; esac
case ${ENCODERD_DISK:-} in [!/]*) export ENCODERD_DISK="$PWD/$ENCODERD_DISK" ;; esac
cd "$(dirname "$0")"
./scripts/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENCODERD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
# A shell that starts run.sh in the background ignores SIGINT for it; give the unit's
# launcher the default action back so that SIGINT stops it there too.
exec env --default-signal=INT ./sandbox/unit "$@"
