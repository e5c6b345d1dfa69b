#!/usr/bin/env bash
# Tables of curl calls against a running vestamar: the guard on every guarded route, the
# message of every refused field, a save that rewrites the ini in template order, the
# album report, and restarts seen through the status instance. usage: curl_tables.sh <vestamar>
set -u
VESTAMAR=$1
PORT=19630
BASE="http://127.0.0.1:$PORT"
WORK=$(mktemp -d /tmp/orvane-test-XXXXXX)
# Never the machine's data folders: what the server keeps outside its ini's folder goes here.
export ProgramData="$WORK/data"
mkdir "$ProgramData"
FAILS=0
cleanup() {
  for pid in $(server_pids); do kill -INT "$pid" 2>/dev/null; done
  case "$WORK" in /tmp/orvane-test-*) rm -rf -- "$WORK" ;; esac
}
trap cleanup EXIT
# The servers started from this folder (a restart replaces the first one).
server_pids() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$WORK/vestamar" ] && echo "${p#/proc/}"
  done
}
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
expect() {  # expect <what> <wanted> <got>
  [ "$2" = "$3" ] || fail "$1: wanted [$2] got [$3]"
}
wait_for() {  # wait_for <what> <seconds> <command...>
  local what=$1 until=$(($(date +%s) + $2)); shift 2
  until "$@"; do
    [ "$(date +%s)" -ge "$until" ] && { fail "timed out waiting for $what"; return 1; }
    sleep 0.1
  done
}
status_json() { curl -s "$BASE/api/status"; }
json_field() { sed -n "s/.*\"$1\":\\(\"[^\"]*\"\\|[a-z0-9.]*\\).*/\\1/p"; }
scan_done() { local s; s=$(status_json); [[ "$s" == *'"scanning":false'* && "$s" == *'"lastScan":"2'* ]]; }

# Music: one album ripped into two folders, and one folder whose tracks carry two album tags.
mkdir -p "$WORK/music/Rip A/Blue" "$WORK/music/Rip B/Blue" "$WORK/music/Mixed" "$WORK/more"
sox -n -r 44100 -b 16 -c 2 "$WORK/t.wav" synth 0.05 sine 440
tag() { flac -s -f -T "ALBUM=$2" -T "ARTIST=Tester" -T "TITLE=$3" -o "$1" "$WORK/t.wav"; }
tag "$WORK/music/Rip A/Blue/01 One.flac" Blue One
tag "$WORK/music/Rip B/Blue/01 One.flac" Blue One
tag "$WORK/music/Mixed/01 One.flac" First One
tag "$WORK/music/Mixed/02 Two.flac" Second Two
cp "$VESTAMAR" "$WORK/vestamar"
cat >"$WORK/Vestamar.ini" <<INI
[UPnP]
friendlyName=Curl Test
udn=uuid:11111111-2222-4333-8444-555555555555
httpPort=$PORT
eventPort=$((PORT + 1))
folder=$WORK/music
logFile=$WORK/Vestamar.log
logLevel=1
INI
(cd "$WORK" && exec ./vestamar >/dev/null 2>&1) &
wait_for "the server" 20 curl -sf -o /dev/null "$BASE/api/status" || exit 1
wait_for "the first scan" 30 scan_done

# --- the guard: every guarded route, without X-Setup, with another value, from another site
FORBIDDEN='403 {"ok":false,"error":"forbidden"}'
routes=(
  "POST /api/updates/refresh" "POST /api/updates/install" "POST /api/updates/later" "POST /api/updates/mode"
  "POST /api/untagged/savecover" "POST /api/untagged/lookup" "POST /api/untagged/write"
  "GET /api/folders" "GET /api/folders?path=/" "POST /api/settings" "POST /api/rescan"
  "POST /api/new-identity" "POST /api/restart"
)
headers=("X-Nothing: 1" "X-Setup: 0" "X-Setup: true" "X-Setup: 01" "X-Setup: 2" "X-Setup:"
         "X-Setup: 1|Origin: http://evil.example" "X-Setup: 1|Referer: http://evil.example/x")
ini_before=$(cat "$WORK/Vestamar.ini")
for r in "${routes[@]}"; do
  method=${r%% *} path=${r#* }
  for h in "${headers[@]}"; do
    args=()
    IFS='|' read -ra hs <<<"$h"
    for one in "${hs[@]}"; do args+=(-H "$one"); done
    got=$(curl -s -X "$method" "${args[@]}" -d 'httpPort=2000&mode=all' -w ' %{http_code}' "$BASE$path")
    expect "$method $path [$h]" "$FORBIDDEN" "${got##* } ${got% *}"
  done
done
got=$(curl -s -X POST -d "" -w ' %{http_code}' "$BASE/api/log/clear")
expect "log clear without X-Setup" '403 {"ok":false,"error":"Refused: not from the setup page."}' "${got##* } ${got% *}"
expect "the ini after refused requests" "$ini_before" "$(cat "$WORK/Vestamar.ini")"
expect "still the first run" 1 "$(server_pids | wc -l)"

# --- every refused field gets its message (field=value | errors)
while IFS='|' read -r form errors; do
  got=$(curl -s -H 'X-Setup: 1' -w ' %{http_code}' --data "$form" "$BASE/api/settings")
  expect "save $form" "400 {\"ok\":false,\"errors\":$errors}" "${got##* } ${got% *}"
done <<TABLE
httpPort=80|{"httpPort":"use a port from 1024 to 65535"}
httpPort=|{"httpPort":"use a port from 1024 to 65535"}
httpPort=70000|{"httpPort":"use a port from 1024 to 65535"}
eventPort=x|{"eventPort":"use a port from 1024 to 65535"}
eventPort=$PORT|{"eventPort":"must differ from the HTTP port"}
httpPort=2000&eventPort=2000abc|{"eventPort":"must differ from the HTTP port"}
bindIp=192.168.1.300|{"bindIp":"not an IPv4 address"}
bindIp=nas.local|{"bindIp":"not an IPv4 address"}
logLevel=3|{"logLevel":"0, 1 or 2"}
logLevel=-1|{"logLevel":"0, 1 or 2"}
folders=music|{"folders":"music (not a local path)"}
folders=$WORK/none|{"folders":"$WORK/none (not found)"}
folders=$WORK/Vestamar.ini|{"folders":"$WORK/Vestamar.ini (not found)"}
folders=$WORK/music%0Dx|{"folders":"$WORK/music\\rx (not a local path)"}
folders=a%0A$WORK/none|{"folders":"a (not a local path), $WORK/none (not found)"}
httpPort=1&logLevel=9&bindIp=x|{"bindIp":"not an IPv4 address","httpPort":"use a port from 1024 to 65535","logLevel":"0, 1 or 2"}
TABLE
big=$(head -c 10000 /dev/zero | tr '\0' 'a')
expect "a 10,000-byte folder line" 413 "$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Setup: 1' --data "folders=/$big" "$BASE/api/settings")"
expect "the ini after refused saves" "$ini_before" "$(cat "$WORK/Vestamar.ini")"

# --- a valid save: rewritten in template order, applied at once with a rescan
got=$(curl -s -H 'X-Setup: 1' --data-urlencode "folders=$WORK/music
$WORK/more" --data 'tagsOn=conductor,composer,nonsense,composer' "$BASE/api/settings")
expect "a live save" '{"ok":true,"rescan":true}' "$got"
keys=$(grep -o '^[A-Za-z]*=' "$WORK/Vestamar.ini" | tr -d '=' | tr '\n' ' ')
expect "ini keys in template order" \
  "friendlyName udn httpPort eventPort bindIp folder folder localFiles tagViews tagsFromNames musicBrainzUrl updateMode pinCores tagsOn logFile logLevel " "$keys"
expect "sections kept" "[UPnP] [Library] [Logging] " "$(grep '^\[' "$WORK/Vestamar.ini" | tr '\n' ' ')"
expect "the tag list" "tagsOn=conductor,composer" "$(grep '^tagsOn=' "$WORK/Vestamar.ini")"
wait_for "the rescan" 30 scan_done
expect "the settings view" "[\"$WORK/music\",\"$WORK/more\"]" "$(curl -s "$BASE/api/settings" | sed -n 's/.*"folders":\(\[[^]]*\]\).*/\1/p')"

# --- the album report
report=$(curl -s "$BASE/api/albumreport")
head_line=$(echo "$report" | sed -n 2p)
expect "report head" "4 tracks, 4 albums" "$head_line"
[[ "$report" == *$'== Titles shown more than once: 1\n\n"Blue" - 2 albums\n  Blue [Rip A]  |  Tester  |  1 tracks, FLAC 16/44.1\n    folder: '"$WORK/music/Rip A/Blue"* ]] ||
  fail "report titles: $report"
[[ "$report" == *$'(shown as one album per tag): 1\n\n'"$WORK/music/Mixed"$'\n    album tag: First\n    album tag: Second' ]] ||
  fail "report folders: $report"

# --- the folder browser
expect "folders with .." 404 "$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Setup: 1' "$BASE/api/folders?path=$WORK/music/..")"
expect "a folder listing" "{\"path\":\"$WORK/music\",\"parent\":\"$WORK\",\"dirs\":[\"Mixed\",\"Rip A\",\"Rip B\"]}" \
  "$(curl -s -H 'X-Setup: 1' --get --data-urlencode "path=$WORK/music/" "$BASE/api/folders")"

# --- the log: cleared from the setup page, its first line then says by whom
expect "log clear" '{"ok":true}' "$(curl -s -d '' -H 'X-Setup: 1' -A 'tables/1' "$BASE/api/log/clear")"
first_line=$(curl -s "$BASE/api/log" | head -1)
[[ "$first_line" == *"[setup] Orvane Lumetra Media Server 0.3.5 - log cleared from the setup page by 127.0.0.1 (tables/1)" ]] ||
  fail "first line after clearing: $first_line"

# --- a restart asked for twice at once: one new run, and it serves
first=$(status_json | json_field instance)
old_pid=$(server_pids)
curl -s -d "" -H 'X-Setup: 1' "$BASE/api/restart" >"$WORK/r1" &
second=$!
curl -s -d "" -H 'X-Setup: 1' "$BASE/api/restart" >"$WORK/r2"
wait "$second"
expect "restart answer" "{\"ok\":true,\"restartUrl\":\"http://127.0.0.1:$PORT/setup\"}" "$(cat "$WORK/r1")"
new_run() { local i; i=$(status_json | json_field instance); [ -n "$i" ] && [ "$i" != "$first" ]; }
wait_for "the new run" 30 new_run
wait_for "the old run to end" 10 bash -c "! kill -0 $old_pid 2>/dev/null"
sleep 1  # a second restart thread would have started its instance by now
expect "one server after two restarts" 1 "$(server_pids | wc -l)"
expect "the new run's pid" "$(server_pids)" "$(status_json | json_field instance | tr -d '"' | cut -d- -f1)"

# --- a new identity: a new udn in the file, and a restart
first=$(status_json | json_field instance)
got=$(curl -s -d "" -H 'X-Setup: 1' "$BASE/api/new-identity")
udn=$(echo "$got" | json_field udn | tr -d '"')
[[ "$udn" == uuid:* && "$udn" != "uuid:11111111-2222-4333-8444-555555555555" ]] || fail "new identity: $got"
expect "udn in the file" "udn=$udn" "$(grep '^udn=' "$WORK/Vestamar.ini")"
wait_for "the run with the new identity" 30 new_run
expect "the new identity in the settings" "\"$udn\"" "$(curl -s "$BASE/api/settings" | json_field udn)"

# --- a restart whose program cannot be started: logged, and the same run goes on serving
first=$(status_json | json_field instance)
chmod 0644 "$WORK/vestamar"
curl -s -d '' -H 'X-Setup: 1' "$BASE/api/restart" >/dev/null
logged() { grep -q 'restart failed: could not start a new instance (error 13)' "$WORK/Vestamar.log"; }
wait_for "the failed restart in the log" 10 logged
expect "the same run after a failed restart" "$first" "$(status_json | json_field instance)"
chmod 0755 "$WORK/vestamar"

[ "$FAILS" -eq 0 ] && echo "setup curl tables passed" || { echo "$FAILS failures"; exit 1; }
