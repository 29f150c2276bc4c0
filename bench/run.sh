#!/usr/bin/env bash
# Maintenance-run benchmark.
#
#   bench/run.sh [BUILD_DIR]        (default: build)
#
# Generates a table of 1,000,000 records (no index, no memo) with mkldapext in
# a fresh temporary directory, copies its data file with cp into a second
# directory, and runs ldapmaint once on that fresh copy. Both the copy and the
# run are measured with /usr/bin/time -v (wall, CPU, peak memory); the run is
# then compared with the copy of the same data file on the same machine.
#
# Environment: RECORDS overrides the record count; STRICT=1 makes a missed aim
# fail the script (exit status 3).
set -euo pipefail

build=${1:-build}
records=${RECORDS:-1000000}
ratio_aim=6
memory_aim_kb=$((16 * 1024))

die() {
  echo "bench: $*" >&2
  exit 2
}

[[ -d $build ]] || die "no build directory '$build'"
build=$(cd "$build" && pwd)
mkldapext=$build/tools/mkldapext
ldapmaint=$build/app/ldapmaint
[[ -x $mkldapext ]] || die "missing $mkldapext (build the target mkldapext)"
[[ -x $ldapmaint ]] || die "missing $ldapmaint (build the target ldapmaint)"
[[ -x /usr/bin/time ]] || die "missing /usr/bin/time (install the package 'time')"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/source" "$work/run"

# Seconds since the epoch with nanoseconds, for wall times finer than time's.
now() { date +%s.%N; }

# measure NAME DIR COMMAND...: runs the command in DIR under /usr/bin/time -v,
# keeps its standard output in $work/NAME.out and its figures in
# NAME_wall, NAME_user, NAME_sys, NAME_peak_kb, NAME_status.
measure() {
  local name=$1 dir=$2
  shift 2
  local start end status=0
  start=$(now)
  (cd "$dir" && /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out") || status=$?
  end=$(now)
  local user sys peak
  user=$(awk -F': ' '/User time \(seconds\)/ {print $2}' "$work/$name.time")
  sys=$(awk -F': ' '/System time \(seconds\)/ {print $2}' "$work/$name.time")
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/$name.time")
  printf -v "${name}_wall" '%s' "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')"
  printf -v "${name}_user" '%s' "${user:-0}"
  printf -v "${name}_sys" '%s' "${sys:-0}"
  printf -v "${name}_peak_kb" '%s' "${peak:-0}"
  printf -v "${name}_status" '%s' "$status"
}

# The elapsed time as /usr/bin/time itself reports it ([h:]mm:ss.ss).
reported_wall() {
  awk -F': ' '/Elapsed \(wall clock\) time/ {print $2}' "$work/$1.time"
}

mb() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
cpu() { awk -v u="$1" -v s="$2" 'BEGIN {printf "%.2f", u + s}'; }

echo "Generating $records records with mkldapext ..."
gen_start=$(now)
"$mkldapext" --dir "$work/source" --records "$records" >/dev/null
gen_end=$(now)
data_bytes=$(stat -c %s "$work/source/ldapext.dbf")
printf 'table: %s records, data file %s bytes, generated in %.2f s\n' \
  "$records" "$data_bytes" "$(awk -v a="$gen_start" -v b="$gen_end" 'BEGIN {print b - a}')"

measure copy "$work" cp "$work/source/ldapext.dbf" "$work/run/ldapext.dbf"
[[ $copy_status -eq 0 ]] || die "cp failed with status $copy_status"
measure maint "$work/run" "$ldapmaint"

echo
printf '%-10s %10s %12s %10s %10s %12s  %s\n' "" "wall (s)" "time -v" "user (s)" "sys (s)" "peak (MB)" "status"
printf '%-10s %10s %12s %10s %10s %12s  %s\n' "cp" "$copy_wall" "$(reported_wall copy)" "$copy_user" "$copy_sys" \
  "$(mb "$copy_peak_kb")" "$copy_status"
printf '%-10s %10s %12s %10s %10s %12s  %s\n' "ldapmaint" "$maint_wall" "$(reported_wall maint)" "$maint_user" \
  "$maint_sys" "$(mb "$maint_peak_kb")" "$maint_status"
echo
echo "ldapmaint output:"
sed 's/^/  /' "$work/maint.out"
echo

ratio=$(awk -v r="$maint_wall" -v c="$copy_wall" 'BEGIN {if (c > 0) printf "%.2f", r / c; else print "inf"}')
ratio_ok=$(awk -v r="$maint_wall" -v c="$copy_wall" -v aim="$ratio_aim" 'BEGIN {print (c > 0 && r <= aim * c) ? "met" : "MISSED"}')
memory_ok=$([[ $maint_peak_kb -lt $memory_aim_kb ]] && echo met || echo MISSED)

printf 'run/copy wall ratio: %s   (aim: at most %s)  %s\n' "$ratio" "$ratio_aim" "$ratio_ok"
printf 'run cpu time:        %s s (cp: %s s)\n' "$(cpu "$maint_user" "$maint_sys")" "$(cpu "$copy_user" "$copy_sys")"
printf 'run peak memory:     %s MB   (aim: under 16 MB)  %s\n' "$(mb "$maint_peak_kb")" "$memory_ok"

if [[ $maint_status -ne 0 ]]; then
  echo "bench: ldapmaint exited with status $maint_status" >&2
  exit 1
fi
if [[ ${STRICT:-0} == 1 && ($ratio_ok != met || $memory_ok != met) ]]; then
  exit 3
fi
exit 0
