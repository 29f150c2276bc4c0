#!/usr/bin/env bash
# Scaling benchmark: the tool's job as the table grows.
#
#   bench/scale.sh [BUILD_DIR]        (default: build)
#
# First the job on tables without memo or index: for each size in SIZES
# (default "1000000 10000000") generates a table (mkldapext), runs the job
# once untimed, copies its data file with cp, runs ldapmaint and the same
# job without the background workers (maint_bench) PASSES times each
# (default 4), on fresh copies and taking turns to go first, each under
# /usr/bin/time -v after settling the machine's memory (see settle in
# common.sh), and takes the medians (every pass, and the best of each, are
# shown beside them). Reports wall, CPU and peak memory, the run against the
# copy (aim: at most 15x), the run with workers against the one without
# (aim: at most 1.1x) and, with two sizes, how the time grows against the
# size (10x the records: aim at most 11x the time).
#
# Then the indexed job (mkldapext --memo --index --seed 5: a memo field and
# the five-tag production index) at the same sizes, in a directory under
# each of PLACES (default "/dev/shm TMPDIR": a memory file system and, with
# TMPDIR on one, the disk), PASSES times each through maint_bench --workers
# --phases (ldapmaint's job, with the time of each phase: the open, the
# first rebuild, the pack's copy, the rebuild after it, and the repair pass
# with the close). Reports the median and best wall, CPU, peak memory and the
# median of each phase, and how the best pass grows with the size (aim on
# the memory file system: at most 12x the time for 10x the records).
#
# The tables need about 170 bytes a record of free space without an index,
# about 600 with one, four times over. STRICT=1 makes a missed aim fail the
# script (exit 3).
set -euo pipefail

build=${1:-build}
sizes=${SIZES:-"1000000 10000000"}
places=${PLACES:-"/dev/shm ${TMPDIR:-/tmp}"}
copy_aim=15
indexed_growth_aim=12
workers_aim=1.10
growth_aim=11
memory_aim_kb=$((16 * 1024))

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-scale-XXXXXX")
here=""
trap 'rm -rf "$work" ${here:+"$here"}' EXIT

now() { date +%s.%N; }
declare -A wall cpu peak_kb best passes_of
passes=${PASSES:-4}
[[ $passes =~ ^[1-9][0-9]*$ ]] || die "PASSES must be a positive number"

# measure NAME DIR COMMAND...: wall, CPU and peak memory of the command.
measure() {
  local name=$1 dir=$2 start end
  shift 2
  start=$(now)
  (cd "$dir" && /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err") ||
    die "$name failed: $(cat "$work/$name.out" "$work/$name.err")"
  end=$(now)
  wall[$name]=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
  cpu[$name]=$(awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {printf "%.2f", u + s}' "$work/$name.time")
  peak_kb[$name]=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/$name.time")
}

verdict() { awk -v v="$1" -v aim="$2" 'BEGIN {print (v <= aim) ? "met" : "MISSED"}'; }
missed=0
first=""
printf '%-10s %9s %9s %9s %9s %9s %9s %8s %8s\n' records "cp (s)" "run (s)" "cpu (s)" "peak MB" "no wk (s)" "run/cp" "wk/nowk" status
for n in $sizes; do
  mkdir -p "$work/$n/source" "$work/$n/run" "$work/$n/noworkers"
  "$build/tools/mkldapext" --dir "$work/$n/source" --records "$n" >/dev/null
  # One job first, untimed: here the first copy or job after a table of this
  # size was made pays for memory the system had not touched yet, which
  # would fall on whatever came first.
  cp "$work/$n/source/ldapext.dbf" "$work/$n/run/"
  (cd "$work/$n/run" && "$build/app/ldapmaint" >/dev/null) || die "the untimed first run failed"
  rm -f "$work/$n/run/"*
  table_bytes=$(stat -c %s "$work/$n/source/ldapext.dbf")
  settle $((2 * table_bytes))
  measure "copy$n" "$work" cp "$work/$n/source/ldapext.dbf" "$work/$n/run/"
  # Each job runs PASSES times on fresh copies, the two taking turns to go
  # first, each after settling the memory (see settle in common.sh). The
  # figures are the medians of the passes.
  for ((pass = 1; pass <= passes; pass++)); do
    cp "$work/$n/source/ldapext.dbf" "$work/$n/run/"
    cp "$work/$n/source/ldapext.dbf" "$work/$n/noworkers/"
    order=(run nowk)
    ((pass % 2 == 0)) && order=(nowk run)
    for job in "${order[@]}"; do
      settle $((2 * table_bytes))
      if [[ $job == run ]]; then
        measure "run$n.$pass" "$work/$n/run" "$build/app/ldapmaint"
        rm -f "$work/$n/run/"*
      else
        measure "nowk$n.$pass" "$work/$n/noworkers" "$build/bench/maint_bench"
        rm -f "$work/$n/noworkers/"*
      fi
    done
  done
  rm -f "$work/$n/source/"*
  for job in run nowk; do
    walls=() cpus=()
    peak_kb[$job$n]=0
    for ((pass = 1; pass <= passes; pass++)); do
      walls+=("${wall[$job$n.$pass]}")
      cpus+=("${cpu[$job$n.$pass]}")
      ((${peak_kb[$job$n.$pass]} > ${peak_kb[$job$n]})) && peak_kb[$job$n]=${peak_kb[$job$n.$pass]}
      cmp -s "$work/$job$n.1.out" "$work/$job$n.$pass.out" || die "the runs of $job printed different things"
    done
    wall[$job$n]=$(median "%.3f" "${walls[@]}")
    cpu[$job$n]=$(median "%.2f" "${cpus[@]}")
    best[$job$n]=$(printf '%s\n' "${walls[@]}" | sort -n | head -1)
    passes_of[$job$n]="${walls[*]}"
    cp "$work/$job$n.1.out" "$work/$job$n.out"
  done
  cmp -s "$work/run$n.out" "$work/nowk$n.out" || die "the run without workers printed something else"
  copy_ratio=$(ratio "${wall[run$n]}" "${wall[copy$n]}")
  workers_ratio=$(ratio "${wall[run$n]}" "${wall[nowk$n]}")
  status="$(verdict "$copy_ratio" "$copy_aim")/$(verdict "$workers_ratio" "$workers_aim")"
  [[ ${peak_kb[run$n]} -lt $memory_aim_kb ]] || status="$status/memory MISSED"
  [[ $status == met/met ]] || missed=1
  printf '%-10s %9s %9s %9s %9.1f %9s %9s %8s %8s\n' "$n" "${wall[copy$n]}" "${wall[run$n]}" "${cpu[run$n]}" \
    "$(awk -v k="${peak_kb[run$n]}" 'BEGIN {print k / 1024}')" "${wall[nowk$n]}" "$copy_ratio" "$workers_ratio" "$status"
  echo "    passes (s): run ${passes_of[run$n]}; no workers ${passes_of[nowk$n]}"
  echo "    best passes: run ${best[run$n]} s (${wall[copy$n]} s cp: $(ratio "${best[run$n]}" "${wall[copy$n]}")x)," \
    "no workers ${best[nowk$n]} s (workers/no workers $(ratio "${best[run$n]}" "${best[nowk$n]}"))"
  sed 's/^/    /' "$work/run$n.out"
  if [[ -z $first ]]; then
    first=$n
  else
    growth=$(ratio "${wall[run$n]}" "${wall[run$first]}")
    echo "run of $n against $first records: ${growth}x the time for $(ratio "$n" "$first")x the records" \
      "(aim: at most ${growth_aim}x) $(verdict "$growth" "$growth_aim");" \
      "best passes: $(ratio "${best[run$n]}" "${best[run$first]}")x"
    [[ $(verdict "$growth" "$growth_aim") == met ]] || missed=1
  fi
done
echo "aims: run at most ${copy_aim}x cp, workers at most ${workers_aim}x no workers, peak under 16 MB"

# The indexed job, under each place.
echo
printf '%-10s %-10s %9s %9s %9s %9s   %s\n' place records "run (s)" "best (s)" "cpu (s)" "peak MB" "phases (s, medians)"
for place in $places; do
  [[ -d $place && -w $place ]] || die "cannot write in $place"
  here=$(mktemp -d "$place/tessaly-scale-XXXXXX")
  fstype=$(stat -f -c %T "$here")
  fstype=${fstype//\//-}
  firstBest=""
  firstSize=""
  for n in $sizes; do
    mkdir -p "$here/$n/source" "$here/$n/run"
    "$mkldapext" --dir "$here/$n/source" --records "$n" --memo --index --seed 5 >/dev/null
    files=("$here/$n/source/ldapext.dbf" "$here/$n/source/ldapext.fpt" "$here/$n/source/ldapext.cdx")
    table_bytes=$(cat "${files[@]}" | wc -c)
    cp "${files[@]}" "$here/$n/run/"
    (cd "$here/$n/run" && "$ldapmaint" >/dev/null) || die "the untimed first indexed run failed"
    walls=() cpus=()
    peak=0
    declare -A phase_sum=()
    phase_names=()
    for ((pass = 1; pass <= passes; pass++)); do
      rm -f "$here/$n/run/"*
      cp "${files[@]}" "$here/$n/run/"
      settle $((2 * table_bytes))
      name="indexed.$fstype.$n.$pass"
      measure "$name" "$here/$n/run" "$maint_bench" --workers --phases
      walls+=("${wall[$name]}")
      cpus+=("${cpu[$name]}")
      ((${peak_kb[$name]} > peak)) && peak=${peak_kb[$name]}
      cmp -s "$work/indexed.$fstype.$n.1.out" "$work/$name.out" || die "the indexed runs printed different things"
      # One column per phase, in the order the job goes through them.
      k=0
      while read -r _ phase seconds; do
        k=$((k + 1))
        key="$k:$phase"
        ((pass == 1)) && phase_names+=("$key")
        phase_sum[$key]="${phase_sum[$key]:-} $seconds"
      done < <(grep '^phase ' "$work/$name.err")
    done
    rm -rf "${here:?}/$n"
    phases_line=""
    for key in "${phase_names[@]}"; do
      # shellcheck disable=SC2086
      phases_line+="${key#*:} $(median "%.2f" ${phase_sum[$key]}), "
    done
    unset phase_sum
    run=$(median "%.3f" "${walls[@]}")
    bestRun=$(printf '%s\n' "${walls[@]}" | sort -n | head -1)
    status=""
    [[ $peak -lt $memory_aim_kb ]] || { status=" memory MISSED"; missed=1; }
    printf '%-10s %-10s %9s %9s %9s %9.1f   %s%s\n' "$fstype" "$n" "$run" "$bestRun" "$(median "%.2f" "${cpus[@]}")" \
      "$(awk -v k="$peak" 'BEGIN {print k / 1024}')" "${phases_line%, }" "$status"
    echo "    passes (s): ${walls[*]}"
    if [[ -z $firstBest ]]; then
      firstBest=$bestRun
      firstSize=$n
    else
      growth=$(ratio "$bestRun" "$firstBest")
      line="indexed job on $fstype, $n against $firstSize records: ${growth}x the time (best passes) for $(ratio "$n" "$firstSize")x the records"
      if [[ $fstype == tmpfs ]]; then
        line+=" (aim: at most ${indexed_growth_aim}x) $(verdict "$growth" "$indexed_growth_aim")"
        [[ $(verdict "$growth" "$indexed_growth_aim") == met ]] || missed=1
      fi
      echo "$line"
    fi
  done
  rm -rf "$here"
done
echo "aims: indexed job on the memory file system at most ${indexed_growth_aim}x for 10x the records, peak under 16 MB"
if [[ ${STRICT:-0} == 1 && $missed == 1 ]]; then
  exit 3
fi
exit 0
