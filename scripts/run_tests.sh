#!/usr/bin/env bash
# Runs a build's tests once and what failed once more; a test that passes only on its
# rerun is named as flaky, a test that fails twice fails the run. The last line is the
# summary in ctest's own form, over the whole suite. Anything that appeared meanwhile in the
# build's program folder (bin/) fails the run too, named just before that last line.
# usage: run_tests.sh <build dir> [more ctest arguments, e.g. -R regex]
set -uo pipefail
build=${1:?usage: run_tests.sh <build dir> [ctest arguments]}
shift
scripts=$(cd "$(dirname "$0")" && pwd)
cd "$build" || exit 1
jobs=${TEST_JOBS:-$(nproc)}
failed_log=Testing/Temporary/LastTestsFailed.log
first_failed=$(mktemp)
first_out=$(mktemp)
extras_before=$(mktemp)
trap 'rm -f "$first_failed" "$first_out" "$extras_before"' EXIT

# A lock or an ini a program left beside itself changes every later run of it, so what
# appeared there is removed as well as named; what was there before is left alone.
bash "$scripts/program_folder_extras.sh" . >"$extras_before"
program_folder_clean() {
  local f left=()
  mapfile -t left < <(bash "$scripts/program_folder_extras.sh" . | comm -13 "$extras_before" -)
  [ ${#left[@]} -eq 0 ] && return 0
  echo
  echo "The program folder $build/bin gained ${#left[@]} file(s) during the run: a program a test" \
       "started kept its data there, not in the test's own ProgramData folder (removed now):"
  for f in "${left[@]}"; do
    printf '\t%s\n' "$f"
    rm -f -- "bin/$f"
  done
  return 1
}

rm -f "$failed_log"
ctest --output-on-failure -j "$jobs" --timeout 600 "$@" 2>&1 | tee "$first_out"
rc=${PIPESTATUS[0]}
total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$first_out" | tail -1)
if [ "$rc" -eq 0 ]; then
  clean=0
  program_folder_clean || clean=1
  # ctest's lists of tests not run come after its summary: close with the summary again.
  grep 'tests passed, ' "$first_out" | tail -1
  exit "$clean"
fi
if [ ! -s "$failed_log" ] || [ -z "$total" ]; then
  program_folder_clean
  echo "ctest failed without naming a failed test"
  exit "$rc"
fi
cut -d: -f2- "$failed_log" | sort >"$first_failed"

echo
echo "Running the $(wc -l <"$first_failed") failed test(s) once more"
ctest --output-on-failure -j "$jobs" --timeout 600 --rerun-failed "$@" 2>&1
rerun_rc=$?
twice=()
if [ "$rerun_rc" -ne 0 ]; then
  if [ -s "$failed_log" ]; then
    mapfile -t twice < <(cut -d: -f2- "$failed_log" | sort)
  else
    mapfile -t twice <"$first_failed"
  fi
fi
mapfile -t flaky < <(printf '%s\n' "${twice[@]}" | comm -23 "$first_failed" -)

echo
if [ ${#flaky[@]} -gt 0 ]; then
  echo "Flaky: ${#flaky[@]} test(s) failed once and passed on the rerun:"
  printf '\t%s\n' "${flaky[@]}"
fi
if [ ${#twice[@]} -gt 0 ]; then
  echo "Failed twice: ${#twice[@]} test(s):"
  printf '\t%s\n' "${twice[@]}"
fi
passed=$((total - ${#twice[@]}))
percent=$(( (passed * 100 + total / 2) / total ))
if [ ${#twice[@]} -gt 0 ] && [ "$percent" -gt 99 ]; then percent=99; fi
clean=0
program_folder_clean || clean=1
echo "${percent}% tests passed, ${#twice[@]} tests failed out of ${total}"
[ ${#twice[@]} -eq 0 ] && [ "$clean" -eq 0 ]
