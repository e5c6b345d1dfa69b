#!/usr/bin/env bash
# Media throughput over loopback: the server's /media/ route beside Debian's nginx
# (sendfile on) serving the same file. nginx is installed here, for this benchmark only.
# Usage: bench/media_serving/run.sh [build folder] [--size-mb N] [--seconds N]
set -euo pipefail
build="${1:-build}"
shift || true
if ! dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q 'install ok installed' &&
   ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "media_serving: run as root to install nginx" >&2
    exit 1
  fi
  # The package must not start a system-wide nginx on port 80.
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light
  [ "$made_policy" = 0 ] || rm -f /usr/sbin/policy-rc.d
fi
exec "$build/bin/bench_media_serving" --nginx /usr/sbin/nginx "$@"
