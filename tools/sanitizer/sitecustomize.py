"""Imported by every Python process that `make sanitize` starts (this folder
is on PYTHONPATH there).

AddressSanitizer reserves terabytes of address space for its shadow memory
when the process starts. A cap on the address space (RLIMIT_AS), which the
fuzzers set so that a runaway allocation ends in MemoryError, would then make
every later allocation fail: such caps are ignored here, and ASan's own limits
(allocator_may_return_null with max_allocation_size_mb, in tools/sanitize.sh)
turn an oversized allocation into MemoryError instead."""

import resource

_setrlimit = resource.setrlimit


def setrlimit(which, limits):
    if which != resource.RLIMIT_AS:
        _setrlimit(which, limits)


resource.setrlimit = setrlimit
