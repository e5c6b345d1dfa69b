#!/usr/bin/env bash
# Runs the media server and the renderer on the demo data folder inside a private network
# namespace of their own, so their discovery never reaches the machine's network; plays the
# demo album once through our own control point and checks the capture, then keeps both
# running until Ctrl+C, which stops them and removes the namespace.
set -euo pipefail
cd "$(dirname "$0")/../.."
ns=orvane-demo
address=10.77.0.1
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: FAIL: the demo's private network namespace needs root" >&2
  exit 1
fi
export ProgramData="$PWD/demo/data"
# The audio hardware the renderer plays to.
export VIRTUAL_DAC_FILE="$PWD/scripts/demo/virtual-dac.conf"

# Stops whatever still runs in the namespace (only the demo's programs ever do) and removes it.
remove_namespace() {
  ip netns list | grep -q "^$ns\b" || return 0
  local pids
  pids=$(ip netns pids "$ns" || true)
  if [ -n "$pids" ]; then
    kill $pids 2>/dev/null || true
    for _ in $(seq 50); do
      pids=$(ip netns pids "$ns" || true)
      [ -z "$pids" ] && break
      sleep 0.1
    done
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
  fi
  ip netns del "$ns"
}
# Set once the album has passed its check; any other way out says FAIL, whatever stopped it.
passed=
failed=
fail() {
  failed=1
  echo "demo: FAIL: $*" >&2
  exit 1
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  remove_namespace && echo "demo: stopped; namespace $ns removed"
  if [ -z "$passed" ] && [ -z "$failed" ]; then
    echo "demo: FAIL: stopped with status $status before the album was checked" >&2
  fi
}

trap cleanup EXIT
trap 'exit 130' INT TERM
if ip netns list | grep -q "^$ns\b"; then
  echo "demo: removing the namespace $ns left from an earlier run"
  remove_namespace
fi
ip netns add "$ns"
ip netns exec "$ns" bash tests/support/private_lan_links.sh "$address"

# Both programs' console lines go to files, so this console shows the demo's own lines.
server_console=demo/data/Vestamar/console.txt
renderer_console=demo/data/Quenrick/console.txt
: >"$server_console"
: >"$renderer_console"
ip netns exec "$ns" build/bin/vestamar >"$server_console" 2>&1 &
server=$!
ip netns exec "$ns" build/bin/quenrick >"$renderer_console" 2>&1 &
renderer=$!

# Each banner names its program and its setup page once it has found the network.
wait_banner() {
  for _ in $(seq 300); do
    grep -q '^Setup page:' "$1" && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  cat "$1" >&2
  fail "$3 did not start (its console: $1)"
}
wait_banner "$server_console" "$server" "the media server"
wait_banner "$renderer_console" "$renderer" "the renderer"
server_name=$(sed -n '1s/.* - "\(.*\)"$/\1/p' "$server_console")
renderer_name=$(sed -n '1s/.* - "\(.*\)"$/\1/p' "$renderer_console")
cat <<TEXT
demo: two programs on the data folder demo/data, in the private network namespace $ns
  ($address on a link of its own: nothing they send reaches this machine's network).
  Media server "$server_name" (vestamar) serves demo/music.
    Console: $server_console; log: demo/data/Vestamar/Vestamar.log
  Renderer "$renderer_name" (quenrick) plays to a virtual DAC, which writes every
    play to demo/captures/ as a WAV file holding exactly the samples it received.
    Console: $renderer_console; log: demo/data/Quenrick/Quenrick.log

demo: playing the album "Test Tones" gapless and checking what the DAC received
TEXT
if ! bash scripts/demo/play.sh; then
  fail "the demo album did not arrive bit-perfect and gapless"
fi
passed=1
cat <<TEXT

demo: both programs keep running. Control points have to run inside the namespace:
  play the album again and check it:  bash scripts/demo/play.sh
  an interactive control point:       ip netns exec $ns gupnp-av-cp
    (it needs a display: run it from a desktop session as root)
  check the captures:                 bash scripts/demo/check-capture.sh
Ctrl+C stops both programs and removes the namespace.
TEXT
# Returns when a program ends by itself; Ctrl+C interrupts the wait.
set +e
wait -n "$server" "$renderer"
status=$?
set -e
if kill -0 "$server" 2>/dev/null; then gone="the renderer"; else gone="the media server"; fi
fail "$gone stopped by itself (status $status); see its console and log"
