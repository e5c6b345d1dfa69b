#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again:
# it only calls apt-get when something on the list is missing.
set -euo pipefail

packages=(
  # stream reader tests
  openssl ca-certificates
  # build
  build-essential cmake ninja-build pkg-config git
  # libraries
  libssl-dev libcpp-httplib-dev
  libflac-dev libsoxr-dev libfaad-dev
  libmpg123-dev libvorbis-dev libogg-dev
  # tests
  libgtest-dev libgmock-dev
  flac sox libsox-fmt-all ffmpeg vorbis-tools lame python3
  gupnp-tools libxml2-utils iproute2 curl python3-gi gir1.2-gupnp-1.6
  # media library: lower-casing, tag fixtures, fuzzing
  libicu-dev id3v2 clang libclang-rt-14-dev
  # cover pictures: decoding, scaling and JPEG encoding; test pictures made by ImageMagick
  libturbojpeg0-dev libpng-dev libstb-dev imagemagick
  # real DACs through ALSA, and the hot-plug monitor
  libasound2-dev libudev-dev
  # setup page tests in a real browser
  chromium nodejs
  # the Browse/Search benchmark's reference server (its program is unpacked, not installed)
  libexif12
  # the play latency benchmark's reference renderer (likewise unpacked): its libraries and
  # the GStreamer elements its pipeline uses
  libupnp13 libixml10 libgstreamer1.0-0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tests' driver comes from npm (Debian has none); it never downloads a browser. Its
# pinned release must accept the node Debian ships: engine-strict makes a mismatch fail here
# rather than in every page test. A driver of another release than the pinned one is replaced.
browser_dir=$(dirname "$0")/../tests/support/browser
pinned=$(sed -n 's/.*"playwright-core": "\(.*\)".*/\1/p' "$browser_dir/package.json")
installed=$(sed -n 's/^  "version": "\(.*\)".*/\1/p' "$browser_dir/node_modules/playwright-core/package.json" 2>/dev/null || true)
if [ "$installed" != "$pinned" ]; then
  command -v npm >/dev/null || { export DEBIAN_FRONTEND=noninteractive; apt-get install -y -qq --no-install-recommends npm; }
  # npm's cache (and its logs) stay in the tree too.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$browser_dir" --cache "$browser_dir/.npm" --engine-strict \
    --no-audit --no-fund --loglevel=error
fi
