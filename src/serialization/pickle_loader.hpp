// The loader for pickles that come from outside the process (the PICKLE kind
// and its siblings of the automatic codec, deserialize_pickle, the metadata of
// the numeric-array record).
//
// A plain pickle.loads of a stranger's bytes runs whatever callable they name
// and trusts every length and state in the stream. This loader:
//   1. scans the stream first, without building anything, and refuses globals
//      outside the allow-list, lengths and memo indices the data cannot back,
//      nesting deeper than kMaxDepth and shared references that expand past
//      the limit below (pickle_scan.cpp);
//   2. then loads it with its own unpickler (pickle_machine.cpp), which follows
//      CPython's for every opcode but never calls what the stream names:
//      allow-list objects are rebuilt from their validated parts through
//      public constructors (pickle_rebuild.cpp). No state from the stream
//      reaches NumPy's _reconstruct, __setstate__, scalar or _frombuffer, or
//      any other __setstate__.
// The allow-list itself is at the top of pickle_loader.cpp.
#pragma once

#include "support/python.hpp"

#include <cstddef>
#include <cstdint>

namespace tolvar::serialization::pickle_loader {

// ------------------------------------------------------------------ limits
//
// Chosen so that no payload a robot sends meets them; each bounds what a
// hostile one can make the receiver do per byte received.

// Nesting depth of the objects a pickle builds. Python's own recursion limit
// is 1000, so deeper data cannot be printed or compared anyway; hashing a
// deeper tuple recurses in C without a guard and ends in a stack overflow.
inline constexpr std::uint32_t kMaxDepth = 1000;

// Expanded size: every object a pickle builds, measured as the tree that
// hashing, comparing or printing it walks, with each memo reference counting
// the whole subtree it names again. The unit is one byte of pickle stream, so
// data without shared references measures at most its own length. Allowed:
// kExpansionFactor times the payload length plus kExpansionAllowance. Sharing
// in real data (the same tuple or dtype referenced many times) stays far below;
// a hostile pickle that doubles a tuple at each level is refused from the
// twenty-third level on (a few hundred bytes), instead of walking 2^64 nodes.
inline constexpr std::uint64_t kExpansionFactor = 256;
inline constexpr std::uint64_t kExpansionAllowance = std::uint64_t(1) << 24;

// NumPy: the item size of a bytes or text dtype (1 GiB; a dtype arrives
// without data and the receiver may allocate by it), and the dimensions of an
// array (NumPy 2's own maximum).
inline constexpr std::uint64_t kMaxItemSize = std::uint64_t(1) << 30;
inline constexpr std::size_t kMaxDimensions = 64;

// fractions.Fraction: bits of numerator and denominator (about 19,700 decimal
// digits; their gcd takes some 6 ms). Building a fraction reduces it by that
// gcd, quadratic in their size: a pair of megabyte-long terms takes a minute.
inline constexpr std::uint64_t kMaxFractionBits = std::uint64_t(1) << 16;

// ------------------------------------------------------------------ entry

// The value of the pickle in `data` (any bytes-like object). Globals outside
// the allow-list raise pickle.UnpicklingError naming them, unless
// TOLVAR_PICKLE_ALLOW (read at each call) trusts their module: a
// comma-separated list of module prefixes ("pkg" trusts pkg and pkg.*), whose
// globals are then loaded and called as pickle.loads would, or "*" for a plain
// pickle.loads of everything.
nb::object load(nb::handle data);

// The same for `size` bytes at `data`, which must not change during the call
// (the inside of a bytes object).
nb::object load_bytes(const char *data, std::size_t size);

// Takes what the loader uses from the pickle module, NumPy and datetime; run
// as tolvar.serialization.basic loads.
void init();

}  // namespace tolvar::serialization::pickle_loader
