#!/usr/bin/env bash
# Runs the serialization and codec tests, the programs that end with their
# endpoints alive or with threads inside tolvar, Ctrl-C in a storm of threads
# declaring, publishing and calling among them (each a process of its own,
# instrumented too), then a short pass of every fuzzer in tests/fuzz/, against
# the module built with AddressSanitizer and UndefinedBehaviorSanitizer into
# <site> (`make sanitize`), which comes before the venv's own install on
# PYTHONPATH.
#
# CPython, NumPy and OpenCV are not instrumented, so:
# - the sanitizer runtimes are preloaded (ASan must come first in the process);
# - leak detection is off: the interpreter keeps objects alive at exit;
# - Python allocates with malloc (PYTHONMALLOC), so that a read or write past
#   the buffer of a bytes object or an array is caught, not lost in pymalloc's
#   arenas;
# - oversized allocations return NULL (MemoryError) as the fuzzers' address
#   space cap would have made them (see tools/sanitizer/sitecustomize.py).
# No suppressions: every report fails the run; the whole standard error of
# each run is kept in build/sanitize-logs.
#
#   tools/sanitize.sh <venv python> <site> [seconds per fuzzer]
set -euo pipefail
py="$1"; site="$2"; seconds="${3:-20}"
cd "$(dirname "$0")/.."
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
if [ ! -e "$asan" ] || [ ! -e "$ubsan" ]; then
  echo "the sanitizer runtimes (libasan, libubsan of gcc) are missing" >&2
  exit 1
fi
logs="$(pwd)/build/sanitize-logs"
rm -rf "$logs" && mkdir -p "$logs"
export LD_PRELOAD="$asan $ubsan"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=6144:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1"
export PYTHONMALLOC=malloc
export PYTHONPATH="$site:$(pwd)/tools/sanitizer"
export PYTHONFAULTHANDLER=1

where=$("$py" -c 'import tolvar; print(tolvar.__file__)')
case "$where" in
  "$site"/*) ;;
  *) echo "the instrumented module is not the one imported: $where" >&2; exit 1 ;;
esac

# Reports go to the standard error of the process at fault, which is kept
# whole in $logs (pytest captures only Python's sys.stderr here: a capture of
# the descriptor would be lost with a process that the sanitizer ends).
status=0
echo "== serialization and codec tests"
tools/run-tests.sh "$py" tests/test_serialization_*.py tests/test_codecs_*.py -q -p no:cacheprovider \
  --capture=sys -k "not fuzz" 2>"$logs/tests.stderr" || status=1
echo "== programs that end with their endpoints alive or threads inside tolvar"
tools/run-tests.sh "$py" tests/test_exit_programs.py -q -p no:cacheprovider --capture=sys \
  -k "simplest or threads_in_tolvar or storm" 2>"$logs/exit-programs.stderr" || status=1
for fuzzer in tests/fuzz/fuzz_*.py; do
  echo "== $fuzzer, $seconds s"
  "$py" "$fuzzer" --seconds "$seconds" --seed 1 2>"$logs/$(basename "$fuzzer" .py).stderr" | tail -n 2 || status=1
done
if grep -l -E "runtime error:|ERROR: AddressSanitizer" "$logs"/* >/dev/null; then
  echo "sanitizer reports:" >&2
  grep -h -A40 -E "runtime error:|ERROR: AddressSanitizer" "$logs"/* >&2
  status=1
fi
[ $status -eq 0 ] && echo "sanitizers: no report" || echo "sanitizers: failed (logs in $logs)" >&2
exit $status
