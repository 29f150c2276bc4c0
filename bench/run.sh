#!/usr/bin/env bash
# Maintenance-run benchmark.
#
#   bench/run.sh [BUILD_DIR]        (default: build)
#
# Generates a table of 1,000,000 records with a memo field and the five-tag
# production index (mkldapext --memo --index) in a fresh temporary directory
# and runs the job once untimed on a copy. Then, PASSES times (default 3),
# it copies the three files with one cp into a fresh directory, runs
# ldapmaint on that copy (the whole job: rebuild of every tag, pack, second
# rebuild, repair), the same job without the background workers
# (maint_bench) on another and the same job with the syncs to the disk
# turned off (maint_bench --workers --no-sync) on a third, so that what the
# syncs cost shows beside it. The work directory must be on a disk (TMPDIR,
# default /tmp): on a memory file system a sync costs nothing. Each step is measured with /usr/bin/time -v
# (wall, CPU, peak memory) after settling the machine's memory (see settle
# in common.sh). The run is compared with the copy of the same files on the
# same machine, on the medians of the passes; every pass is shown too.
#
# With BASELINE set to the build directory of another commit (say one made
# with `git worktree add`), each pass also runs that build's ldapmaint on a
# copy of its own, in turn with the others, and the job is judged against
# it: the aim is at most 0.9 times the baseline's wall time, so that the
# durable job with its syncs beats the job it replaces.
#
# Environment: RECORDS overrides the record count, PASSES the number of
# passes, BASELINE names a build to compare with; STRICT=1 makes a missed
# aim fail the script (exit status 3).
set -euo pipefail

build=${1:-build}
records=${RECORDS:-1000000}
passes=${PASSES:-3}
baseline_aim=0.9
baseline=${BASELINE:-}
memory_aim_kb=$((16 * 1024))

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
[[ $passes =~ ^[1-9][0-9]*$ ]] || die "PASSES must be a positive number"
[[ -z $baseline || -x $baseline/app/ldapmaint ]] || die "BASELINE: no $baseline/app/ldapmaint"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/source" "$work/run" "$work/noworkers" "$work/nosync" "$work/baseline"
fstype=$(stat -f -c %T "$work")
[[ $fstype != tmpfs && $fstype != ramfs ]] ||
  echo "bench: $work is on a memory file system ($fstype): the syncs cost nothing there; set TMPDIR to a disk" >&2

# Seconds since the epoch with nanoseconds, for wall times finer than time's.
now() { date +%s.%N; }

# Figures of each measured command, by name.
declare -A wall user sys peak_kb status

# measure NAME DIR COMMAND...: runs the command in DIR under /usr/bin/time -v,
# keeps its standard output in $work/NAME.out and its figures under NAME.
measure() {
  local name=$1 dir=$2
  shift 2
  local start end rc=0
  start=$(now)
  (cd "$dir" && /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out") || rc=$?
  end=$(now)
  wall[$name]=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
  user[$name]=$(awk -F': ' '/User time \(seconds\)/ {print $2}' "$work/$name.time")
  sys[$name]=$(awk -F': ' '/System time \(seconds\)/ {print $2}' "$work/$name.time")
  peak_kb[$name]=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/$name.time")
  status[$name]=$rc
}

mb() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
cpu() { awk -v u="$1" -v s="$2" 'BEGIN {printf "%.2f", u + s}'; }

echo "Generating $records records with mkldapext ..."
gen_start=$(now)
"$mkldapext" --dir "$work/source" --records "$records" --memo --index >/dev/null
gen_end=$(now)
files=("$work/source/ldapext.dbf" "$work/source/ldapext.fpt" "$work/source/ldapext.cdx")
printf 'table: %s records, files %s / %s / %s bytes (dbf / fpt / cdx), generated in %.2f s\n' \
  "$records" "$(stat -c %s "${files[0]}")" "$(stat -c %s "${files[1]}")" "$(stat -c %s "${files[2]}")" \
  "$(awk -v a="$gen_start" -v b="$gen_end" 'BEGIN {print b - a}')"

# One job first, untimed: here the first copy or job after a table was made
# pays for memory the system had not touched yet, which would fall on
# whatever came first.
cp "${files[@]}" "$work/run/"
(cd "$work/run" && "$ldapmaint" >/dev/null) || die "the untimed first run failed"
rm -f "$work/run/"*
# PASSES passes (default 3), each on fresh copies: cp of the three files,
# the job, and the job without workers, the last two taking turns to go
# first, every timed step after settling the memory (see settle in
# common.sh). The figures are the medians of the passes, so that one slow
# moment of the machine does not decide the ratio; every pass is shown.
table_bytes=$(cat "${files[@]}" | wc -c)
for ((pass = 1; pass <= passes; pass++)); do
  rm -f "$work/run/"* "$work/noworkers/"* "$work/nosync/"* "$work/baseline/"*
  settle $((2 * table_bytes))
  measure "copy.$pass" "$work" cp "${files[@]}" "$work/run/"
  [[ ${status[copy.$pass]} -eq 0 ]] || die "cp failed with status ${status[copy.$pass]}"
  cp "${files[@]}" "$work/noworkers/"
  cp "${files[@]}" "$work/nosync/"
  [[ -z $baseline ]] || cp "${files[@]}" "$work/baseline/"
  # The copies go to the disk before anything is timed, so that no job
  # pays for writing back another's files.
  sync
  order=(maint noworkers nosync)
  ((pass % 3 == 2)) && order=(noworkers nosync maint)
  ((pass % 3 == 0)) && order=(nosync maint noworkers)
  # The baseline goes first and last in turn.
  [[ -z $baseline ]] || { ((pass % 2 == 1)) && order=(baseline "${order[@]}") || order+=(baseline); }
  for job in "${order[@]}"; do
    settle $((2 * table_bytes))
    case $job in
      maint) measure "maint.$pass" "$work/run" "$ldapmaint" ;;
      # The same job on a context without the background workers.
      noworkers) measure "noworkers.$pass" "$work/noworkers" "$maint_bench" ;;
      # The same job as ldapmaint's with the syncs turned off.
      nosync) measure "nosync.$pass" "$work/nosync" "$maint_bench" --workers --no-sync ;;
      # Another build's job, as that build does it.
      baseline) measure "baseline.$pass" "$work/baseline" "$baseline/app/ldapmaint" ;;
    esac
    # What a job left for the system to write back is written before the
    # next one starts.
    sync
  done
done

# Folds the passes of NAME into NAME: median wall, user and system time,
# highest peak memory, first non-zero status, and the walls of every pass.
declare -A passes_of
fold() {
  local name=$1 walls=() users=() syss=() p
  peak_kb[$name]=0
  status[$name]=0
  for ((p = 1; p <= passes; p++)); do
    walls+=("${wall[$name.$p]}")
    users+=("${user[$name.$p]:-0}")
    syss+=("${sys[$name.$p]:-0}")
    ((${peak_kb[$name.$p]:-0} > ${peak_kb[$name]})) && peak_kb[$name]=${peak_kb[$name.$p]}
    [[ ${status[$name]} -ne 0 ]] || status[$name]=${status[$name.$p]}
  done
  wall[$name]=$(median "%.3f" "${walls[@]}")
  user[$name]=$(median "%.2f" "${users[@]}")
  sys[$name]=$(median "%.2f" "${syss[@]}")
  passes_of[$name]="${walls[*]}"
  cp "$work/$name.1.out" "$work/$name.out"
}
fold copy
fold maint
fold noworkers
fold nosync
[[ -z $baseline ]] || fold baseline
for ((p = 2; p <= passes; p++)); do
  cmp -s "$work/maint.1.out" "$work/maint.$p.out" || echo "bench: the passes of the job printed different things" >&2
done

row() {
  printf '%-11s %10s %10s %10s %12s  %s\n' "$1" "${wall[$2]}" "${user[$2]:-?}" "${sys[$2]:-?}" \
    "$(mb "${peak_kb[$2]:-0}")" "${status[$2]}"
}
echo
echo "medians of $passes passes:"
printf '%-10s %10s %10s %10s %12s  %s\n' "" "wall (s)" "user (s)" "sys (s)" "peak (MB)" "status"
row cp copy
row ldapmaint maint
row "no workers" noworkers
row "no sync" nosync
[[ -z $baseline ]] || row baseline baseline
echo "passes (wall s): cp ${passes_of[copy]}; ldapmaint ${passes_of[maint]}; no workers ${passes_of[noworkers]};" \
  "no sync ${passes_of[nosync]}${baseline:+; baseline ${passes_of[baseline]}}"
pass_ratios=()
for ((p = 1; p <= passes; p++)); do pass_ratios+=("$(ratio "${wall[maint.$p]}" "${wall[copy.$p]}")"); done
echo "run/copy of each pass: ${pass_ratios[*]}"
echo
echo "ldapmaint output:"
sed 's/^/  /' "$work/maint.out"
echo

ratio=$(ratio "${wall[maint]}" "${wall[copy]}")
ratio_ok=met
if [[ -n $baseline ]]; then
  ratio_ok=$(awk -v r="${wall[maint]}" -v b="${wall[baseline]}" -v aim="$baseline_aim" \
    'BEGIN {print (b > 0 && r <= aim * b) ? "met" : "MISSED"}')
fi
memory_ok=$([[ ${peak_kb[maint]:-0} -gt 0 && ${peak_kb[maint]} -lt $memory_aim_kb ]] && echo met || echo MISSED)

printf 'run/copy wall ratio: %s\n' "$ratio"
[[ -z $baseline ]] || printf 'run/baseline:        %s   (aim: at most %s)  %s\n' \
  "$(ratio "${wall[maint]}" "${wall[baseline]}")" "$baseline_aim" "$ratio_ok"
printf 'run cpu time:        %s s (cp: %s s)\n' "$(cpu "${user[maint]:-0}" "${sys[maint]:-0}")" \
  "$(cpu "${user[copy]:-0}" "${sys[copy]:-0}")"
printf 'run peak memory:     %s MB   (aim: under 16 MB)  %s\n' "$(mb "${peak_kb[maint]:-0}")" "$memory_ok"
printf 'workers/no workers:  %s   (aim: at most 1)\n' "$(ratio "${wall[maint]}" "${wall[noworkers]}")"
printf 'sync/no sync:        %s   (%s s of the job wait for the disk)\n' "$(ratio "${wall[maint]}" "${wall[nosync]}")" \
  "$(awk -v a="${wall[maint]}" -v b="${wall[nosync]}" 'BEGIN {printf "%.2f", a - b}')"
cmp -s "$work/maint.out" "$work/noworkers.out" || echo "bench: the run without workers printed something else" >&2
cmp -s "$work/maint.out" "$work/nosync.out" || echo "bench: the run without syncs printed something else" >&2

if [[ ${status[maint]} -ne 0 ]]; then
  echo "bench: ldapmaint exited with status ${status[maint]}" >&2
  exit 1
fi
if [[ ${STRICT:-0} == 1 && ($ratio_ok != met || $memory_ok != met) ]]; then
  exit 3
fi
exit 0
