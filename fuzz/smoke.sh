#!/bin/sh
# Runs one fuzz target briefly: every seed input, then mutations of them from
# a fixed seed. New inputs go to a scratch directory, so the checked-in seeds
# stay as they are; a failing input is saved there as crash-... or timeout-...
#   smoke.sh TARGET SEEDS SCRATCH
set -eu
target=$1 seeds=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch/new"
exec "$target" -runs=20000 -seed=1 -timeout=10 -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$scratch/" "$scratch/new" "$seeds"
