// The loader for pickles that come from outside the process (the PICKLE kind
// and its siblings of the automatic codec, deserialize_pickle, the metadata of
// the numeric-array record).
//
// A plain pickle.loads of a stranger's bytes runs whatever callable they name
// and trusts every length and state in the stream. This loader:
//   1. scans the stream first, without building anything, and refuses globals
//      outside the allow-list, lengths and memo indices the data cannot back,
//      nesting deeper than kMaxDepth and shared references that expand past
//      the limit below (scan.cpp, which models the objects as a graph, and
//      graph.cpp, which measures it);
//   2. then loads it with its own unpickler (machine.cpp), which follows
//      CPython's for every opcode but never calls what the stream names:
//      allow-list objects are rebuilt from their validated parts through
//      public constructors (rebuild.cpp). No state from the stream
//      reaches NumPy's _reconstruct, __setstate__, scalar or _frombuffer, or
//      any other __setstate__. As it builds, it checks the keys of dicts and
//      sets and charges work on big numbers and the copies calls make
//      (budget.cpp);
//   3. measures the scan's graph again with what printing the values it
//      built costs where their parts decide it (graph.cpp): NumPy arrays and
//      scalars by their element type and shape, Fractions by their digits,
//      paths by their parts, Counters by the comparisons of their sort.
// What printing each kind costs is in one table, prices.hpp.
// The allow-list itself is at the top of loader.cpp, what the parts share in
// internal.hpp.
//
// A helper of tolvar.serialization's basic, base and numpy_serializer
// modules, not a module: this folder holds the loader's parts only.
#pragma once

#include "serialization/pickle/prices.hpp"
#include "support/python.hpp"

#include <cstddef>
#include <cstdint>

namespace tolvar::serialization::pickle_loader {

// ------------------------------------------------------------------ limits
//
// Chosen so that no payload a robot sends meets them; each bounds what a
// hostile one can make the receiver do per byte received. They hold for the
// objects the loader builds, whatever order the stream builds them in:
// containers filled after they were referenced, calls given memo objects that
// change afterwards, cycles. Objects of trusted modules are built by their
// own code, which no limit here bounds.

// Nesting depth of the objects a pickle builds. Python's own recursion limit
// is 1000, so deeper data cannot be printed or compared anyway; hashing a
// deeper tuple recurses in C without a guard and ends in a stack overflow.
// Through a cycle, a path may pass every object of the cycle once: a cycle
// counts as deep as it has objects.
inline constexpr std::uint32_t kMaxDepth = 1000;

// Expanded size: every object a pickle builds, measured as the tree that
// hashing, comparing or printing it walks, with each memo reference counting
// the whole subtree it names again and an object met again on its own path
// (a cycle) counting once, as repr() shows it. Each object weighs what
// printing it costs, as the price of its kind says (prices.hpp: an upper
// bound for every value of the kind, its place below the top included), and
// the bytes of its opcodes kStreamByte each. Allowed: kPrintingPerByte for
// each byte of the payload plus kPrintingAllowance, which keeps repr() and
// str() of any result within about a second and a second per megabyte.
// Sharing in real data (the same tuple or dtype referenced many times) stays
// far below; a hostile pickle that doubles a tuple at each level is refused
// from the twenty-first level on (a few hundred bytes), instead of walking
// 2^64 nodes. A NumPy array, a NumPy scalar, a Fraction, a path and a
// Counter are priced again once they are built, by what the pre-scan could
// not see of them (an array's shape and element type, a Counter's values).
// Real data without shared references weighs less than kPrintingPerByte a
// byte, but for small NumPy arrays, which NumPy prints element by element:
// arrays of a thousand one-byte items fit the allowance up to a megabyte or
// so.
//
// The copies that calls such as set(list) make of their arguments count too,
// and their references may not exceed one per byte of the pickle plus
// kCopyAllowance: a call repeated on one memo object copies it again each
// time. The walks through cycles that measure a pickle may take
// kWalkStepsPerByte steps a byte plus kWalkAllowance.
inline constexpr Cost kStreamByte = ns(4);
inline constexpr Cost kPrintingPerByte = ns(1024);
inline constexpr Cost kPrintingAllowance = ns(1 << 30);
inline constexpr std::uint64_t kWalkStepsPerByte = 256;
inline constexpr std::uint64_t kWalkAllowance = std::uint64_t(1) << 24;
inline constexpr std::uint64_t kCopyAllowance = std::uint64_t(1) << 20;

// Hashing while loading: a dict, set or frozenset hashes each key it takes,
// walking every tuple in it again (CPython keeps no tuple's hash), the same
// key as often as the memo repeats it. That work is measured as the expanded
// size is, and may not exceed kHashWorkPerByte for each byte of the payload
// plus kHashWorkAllowance, half the expanded size's: hashing a value takes a
// tenth of what printing it does or less, so a megabyte hashes within a
// twentieth of a second.
inline constexpr Cost kHashWorkPerByte = kPrintingPerByte / 2;
inline constexpr Cost kHashWorkAllowance = kPrintingAllowance / 2;

// Keys that share a hash. A dict or set compares a new key with every key of
// its hash, and CPython's hashes of numbers, and of tuples and frozensets of
// them, are not randomised: ints that differ by multiples of 2^61 - 1 all
// share one, so a few hundred kilobytes make a set that takes minutes to
// build. Real data shares a hash only by accident of small numbers (hash(-1)
// == hash(-2)), which tuple keys multiply: five coordinates of -1 or -2 give
// 32 keys of one hash. More than kMaxKeysPerHash keys of one hash in one dict
// or set are refused, and keys that share a hash may hold at most
// kMaxSharedHashKeyObjects objects and numbers of at most
// kMaxSharedHashNumberBits bits: comparing a Decimal with an int converts
// the int each time, in the square of its size.
inline constexpr std::uint32_t kMaxKeysPerHash = 32;
inline constexpr std::uint64_t kMaxSharedHashKeyObjects = 1024;
inline constexpr std::uint64_t kMaxSharedHashNumberBits = 4096;

// Work on big numbers: each Fraction built (its gcd) and each comparison of
// keys that share a hash is charged the bits of its numbers, every time, and
// a load may spend kNumberWorkBitsPerByte bits for each byte of the pickle
// (what its numbers could hold without the memo) plus
// kNumberWorkAllowance: 1,000 Fractions of 65,536-bit terms shared through
// the memo take 24 KB of pickle and seconds of gcds.
inline constexpr std::uint64_t kNumberWorkBitsPerByte = 8;
inline constexpr std::uint64_t kNumberWorkAllowance = std::uint64_t(1) << 20;

// NumPy: the item size of a bytes or text dtype (1 GiB; a dtype arrives
// without data and the receiver may allocate by it), and the dimensions of an
// array (NumPy 2's own maximum).
inline constexpr std::uint64_t kMaxItemSize = std::uint64_t(1) << 30;
inline constexpr std::size_t kMaxDimensions = 64;

// fractions.Fraction: bits of numerator and denominator (about 19,700 decimal
// digits). Building a fraction reduces it by their gcd, quadratic in their
// size: a pair of megabyte-long terms takes a minute.
inline constexpr std::uint64_t kMaxFractionBits = std::uint64_t(1) << 16;

// ------------------------------------------------------------------ entry

// The value of the pickle in `data` (any bytes-like object). Globals outside
// the allow-list raise pickle.UnpicklingError naming them, unless
// TOLVAR_PICKLE_ALLOW (read at each call) trusts their module: a
// comma-separated list of module prefixes ("pkg" trusts pkg and pkg.*), whose
// globals are then loaded and called as pickle.loads would when what they
// name is defined by a trusted module, or "*" for a plain pickle.loads of
// everything.
nb::object load(nb::handle data);

// The same for `size` bytes at `data`, which must not change during the call
// (the inside of a bytes object).
nb::object load_bytes(const char *data, std::size_t size);

// Takes what the loader uses from the pickle module, NumPy and datetime; run
// as tolvar.serialization.basic loads.
void init();

}  // namespace tolvar::serialization::pickle_loader
