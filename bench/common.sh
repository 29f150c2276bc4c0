# Shared start of the benchmark scripts: sourced after `build` is set.
# Defines die, makes `build` absolute and checks that the three programs of
# the benchmarks and /usr/bin/time are there.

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
