#!/bin/sh
# Usage: run.sh TEST_PROGRAM FILTER
# Runs each test in a process of its own, several at once, so a crash fails just that test.
set -eu
logs=build/tests/logs
rm -rf $logs
mkdir -p $logs
listing=$("$1" --gtest_list_tests --gtest_filter="$2") # in a pipe, its failure would be lost
tests=$(echo "$listing" | awk '/^[^ ]*\.$/ { suite = $1 } /^  / { print suite $1 }')

echo "$tests" | xargs -P "$(nproc)" -n 1 sh -c '
  if timeout 600 "$1" --gtest_filter="$2" >"$0/$2" 2>&1 && grep -qF "[       OK ] $2 " "$0/$2"; then
    echo "ok      $2" | tee -a "$0/passed"
  else
    echo "$(cat "$0/$2")
FAILED  $2"
  fi' $logs "$1"

touch $logs/passed
passed=$(wc -l <$logs/passed)
failed=$(($(echo "$tests" | wc -l) - passed))
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
