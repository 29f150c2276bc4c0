# Shared start of the benchmark scripts: sourced after `build` is set.
# Defines die, median, ratio and settle, makes `build` absolute and checks
# that the three programs of the benchmarks and /usr/bin/time are there.

die() {
  echo "bench: $*" >&2
  exit 2
}

[[ -d $build ]] || die "no build directory '$build'"
build=$(cd "$build" && pwd)
for tool in tools/mkldapext app/ldapmaint bench/maint_bench; do
  [[ -x $build/$tool ]] || die "missing $build/$tool (build the target ${tool##*/})"
done
[[ -x /usr/bin/time ]] || die "missing /usr/bin/time (install the package 'time')"
mkldapext=$build/tools/mkldapext
ldapmaint=$build/app/ldapmaint
maint_bench=$build/bench/maint_bench

# settle BYTES: writes a scratch file of BYTES under /dev/shm and deletes it.
# On a virtual machine that hands memory left free for a moment back to its
# host, the next program to take that memory pays to get it back. Settling
# before every timed step gives each step memory that was in use a moment
# ago, so that no step pays for the machine's memory instead of its own
# work. SETTLE=0 turns it off; without /dev/shm it does nothing.
settle() {
  [[ ${SETTLE:-1} == 1 && -d /dev/shm && -w /dev/shm ]] || return 0
  local scratch
  scratch=$(mktemp /dev/shm/tessaly-settle-XXXXXX) || return 0
  head -c "$1" /dev/zero >"$scratch" || true
  rm -f "$scratch"
}

# median FORMAT VALUES...: the middle value (the mean of the middle two).
median() {
  local format=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v f="$format" '{v[NR] = $1} END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf f, m }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "inf"}'; }
