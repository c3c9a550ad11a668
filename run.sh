#!/usr/bin/env bash
# Installs what is missing, builds encoderd and starts the simulated unit in its
# sandbox, with its web and RTSP servers reachable from this machine.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENCODERD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
exec ./sandbox/unit "$@"
