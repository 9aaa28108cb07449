#!/usr/bin/env bash
# Runs the first test of a test program (or those a gtest filter names) with a temporary folder
# of its own and fails when the program leaves anything in it: a test writes nothing that
# outlives its run.
set -u
program=$1
filter=${2:-}
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
first=$filter
# The listing runs in the folder too, and is read to its end: a reader that stopped early would
# end the program by SIGPIPE before it removes its own temporary folders.
[ -n "$first" ] || first=$(TMPDIR="$folder" "$program" --gtest_list_tests |
  awk '/^[^ ]/ {suite=$1} /^  / && !found {print suite $1; found=1}')
if [ -z "$first" ]; then
  echo "no test listed by $program" >&2
  exit 1
fi
TMPDIR="$folder" "$program" --gtest_filter="$first" > "$folder.out" 2>&1 || { cat "$folder.out"; rm -f "$folder.out"; exit 1; }
rm -f "$folder.out"
left=$(find "$folder" -mindepth 1 -maxdepth 2 | head -20)
if [ -n "$left" ]; then
  echo "$first left behind:" >&2
  echo "$left" >&2
  exit 1
fi
echo "$first left nothing behind"
