"""mypy's stubtest for the installed module against its installed stubs.

nanobind's function objects are functions that stubtest does not recognise as
such: it would report every module-level function as "not a function" while
still comparing its signature. Here they count as functions, so the report
holds only real differences. Arguments are stubtest's own.
"""

import sys

import mypy.stubtest

# Imported first, so that the process-wide logger writes to the real stderr and
# not to a stream stubtest closes after its import of the module.
import tolvar

_nanobind_function = type(tolvar.publish)
_is_probably_a_function = mypy.stubtest.is_probably_a_function


def _is_function(runtime: object) -> bool:
    return isinstance(runtime, _nanobind_function) or _is_probably_a_function(runtime)


mypy.stubtest.is_probably_a_function = _is_function

if __name__ == "__main__":
    sys.exit(mypy.stubtest.main())
