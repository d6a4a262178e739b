// What one untrusted load may spend beyond what its objects measure: work on
// big numbers, and comparisons of keys that share a hash.
//
// Building a Fraction reduces it by a gcd, quadratic in its terms, and
// comparing a Decimal or Fraction with an int converts one to the other, also
// quadratic; the memo lets a pickle do either as often as it likes with the
// same numbers. So each Fraction built and each comparison of keys that share
// a hash is charged the bits of its numbers, and a load may spend as many bits
// as its pickle could spell out, plus an allowance.
//
// CPython's hashes of numbers (and of tuples and frozensets of numbers) are
// not randomised: an int and every int that differs from it by a multiple of
// 2^61 - 1 share its hash, and a dict or set compares a new key with every key
// of its hash. Texts and bytes hash with a per-process key, small ints to
// themselves, so only other keys are counted (KeyCheck::forgeable).
//
// A Counter's repr sorts its values, comparing them: a Decimal or a Fraction
// compared with another number converts or multiplies the two, in the
// square of their size, however often the memo repeats them in the values
// (counter_sort_price).
#include "serialization/pickle/internal.hpp"

#include "support/capi.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tolvar::serialization::pickle_loader {
namespace {

using support::ProcessLifetimeRef;

ProcessLifetimeRef g_decimal;      // decimal.Decimal, once loaded
ProcessLifetimeRef g_fraction;     // fractions.Fraction, once loaded
ProcessLifetimeRef g_longdouble;   // numpy.longdouble, once loaded
ProcessLifetimeRef g_clongdouble;  // numpy.clongdouble, once loaded
ProcessLifetimeRef g_ndarray;      // numpy.ndarray, once loaded
ProcessLifetimeRef g_deque;        // collections.deque, once loaded
const support::InternedName kDecimalModule("decimal");
const support::InternedName kFractionsModule("fractions");
const support::InternedName kNumpyModule("numpy");
const support::InternedName kCollectionsModule("collections");

// `cached` once module.name is loaded (before, no object of it exists).
PyTypeObject *loaded_class(ProcessLifetimeRef &cached, const support::InternedName &module, const char *name) {
    if (cached.ptr)
        return reinterpret_cast<PyTypeObject *>(cached.ptr);
    nb::object m = nb::steal(PyImport_GetModule(module.ptr()));
    if (!m.is_valid()) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return nullptr;
    }
    cached.set(m.attr(name));
    return reinterpret_cast<PyTypeObject *>(cached.ptr);
}

std::uint64_t bits_of_int(PyObject *o) {
    const std::size_t bits = _PyLong_NumBits(o);
    if (bits == static_cast<std::size_t>(-1) && PyErr_Occurred())
        throw nb::python_error();
    return bits;
}

bool is_a(PyObject *o, ProcessLifetimeRef &cached, const support::InternedName &module, const char *name) {
    PyTypeObject *type = loaded_class(cached, module, name);
    return type && PyObject_TypeCheck(o, type);
}

// What the numbers a value holds are, for the comparisons of a Counter's
// sort: each number counted as often as the value holds it.
struct Numbers {
    std::uint64_t bytes = 0;    // of its largest int or Fraction term
    std::uint64_t count = 0;    // numbers it holds, held at kSaturated
    bool decimal = false;       // a Decimal among them
    bool fraction = false;      // a Fraction among them
    bool others = false;        // a number that is neither
    bool floats = false;        // a float among them
    bool long_double = false;   // a NumPy long double among them, which converts an int through its text

    void take(const Numbers &o) {
        bytes = std::max(bytes, o.bytes);
        count = add(count, o.count);
        decimal |= o.decimal, fraction |= o.fraction, others |= o.others, floats |= o.floats;
        long_double |= o.long_double;
    }
};

class NumberWalk {
public:
    // The numbers `o` holds, containers followed (a container met again on
    // its own path holds nothing more: comparing it stops at the
    // interpreter's recursion limit).
    Numbers of(PyObject *o) {
        Numbers n;
        if (PyLong_Check(o)) {
            n.bytes = (bits_of_int(o) + 7) / 8, n.count = 1, n.others = true;
        } else if (PyFloat_Check(o)) {
            n.count = 1, n.others = true, n.floats = true;
        } else if (PyTuple_Check(o) || PyList_Check(o) || PyAnySet_Check(o) || PyDict_Check(o) ||
                   is_a(o, g_deque, kCollectionsModule, "deque")) {  // a deque compares as a list does
            if (auto done = done_.find(o); done != done_.end())
                return done->second;
            if (!visiting_.insert(o).second)
                return n;
            nb::object hold = nb::borrow(o);
            if (PyDict_Check(o)) {
                Py_ssize_t pos = 0;
                PyObject *key, *value;
                while (PyDict_Next(o, &pos, &key, &value)) {
                    n.take(of(key));
                    n.take(of(value));
                }
            } else {
                for (nb::handle item : support::list_of(o))
                    n.take(of(item.ptr()));
            }
            visiting_.erase(o);
            done_.emplace(o, n);
            held_.push_back(std::move(hold));
        } else if (is_a(o, g_decimal, kDecimalModule, "Decimal")) {
            n.count = 1, n.decimal = true;
        } else if (is_a(o, g_fraction, kFractionsModule, "Fraction")) {
            n.count = 1, n.fraction = true;
            for (const char *term : {"numerator", "denominator"}) {
                nb::object value = support::checked(PyObject_GetAttrString(o, term));
                if (PyLong_Check(value.ptr()))
                    n.bytes = std::max(n.bytes, (bits_of_int(value.ptr()) + 7) / 8);
            }
        } else if (is_a(o, g_longdouble, kNumpyModule, "longdouble") ||
                   is_a(o, g_clongdouble, kNumpyModule, "clongdouble")) {
            n.count = 1, n.others = true, n.long_double = true;
        } else if (is_a(o, g_ndarray, kNumpyModule, "ndarray")) {
            // compared element by element; only an array of one element
            // compares, as its element would
            nb::object kind = nb::borrow(o).attr("dtype").attr("char");
            n.count = 1, n.others = true;
            n.long_double = PyUnicode_Check(kind.ptr()) && (PyUnicode_CompareWithASCIIString(kind.ptr(), "g") == 0 ||
                                                            PyUnicode_CompareWithASCIIString(kind.ptr(), "G") == 0);
        } else if (PyComplex_Check(o) || PyNumber_Check(o)) {
            n.count = 1, n.others = true;
        }
        return n;
    }

private:
    std::unordered_map<PyObject *, Numbers> done_;
    std::unordered_set<PyObject *> visiting_;
    std::vector<nb::object> held_;
};

}  // namespace

Cost counter_sort_price(PyObject *counter, IntLimit &ints) {
    NumberWalk walk;
    Numbers all;
    std::uint64_t most = 0;  // numbers in one value
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(counter, &pos, &key, &value)) {
        const Numbers n = walk.of(value);
        most = std::max(most, n.count);
        all.take(n);
    }
    Cost pair = 0;  // comparing two numbers of the values
    if (all.fraction || (all.decimal && all.others)) {
        // a float converts to a Fraction or Decimal of up to 2^1074
        const std::uint64_t bytes = std::max<std::uint64_t>(all.bytes, all.floats ? 135 : 0);
        const Price &p = price_of(Printed::NumberComparison);
        pair = add(p.each, mul(mul(bytes, bytes), p.square));
    } else if (all.long_double && all.bytes) {
        pair = int_printing(all.bytes, ints).weight;
    }
    if (pair == 0)
        return 0;
    const std::uint64_t entries = static_cast<std::uint64_t>(PyDict_GET_SIZE(counter));
    const std::uint64_t comparisons = mul(entries, static_cast<std::uint64_t>(std::bit_width(entries)) + 1);
    return mul(mul(comparisons, most), pair);
}

std::uint32_t KeyCheck::number_bits(PyObject *key) {
    std::uint64_t total = 0;
    bool too_big = false;
    auto count = [&](std::uint64_t bits) {
        too_big = too_big || bits > kMaxSharedHashNumberBits;
        total += bits;
    };
    pending_.assign(1, key);
    held_.clear();
    for (std::size_t walked = 0; !pending_.empty() && !too_big; ++walked) {
        too_big = walked == kMaxSharedHashKeyObjects;
        PyObject *o = pending_.back();
        pending_.pop_back();
        if (PyFloat_CheckExact(o) || PyUnicode_CheckExact(o)) {
            continue;
        } else if (PyLong_Check(o)) {
            count(bits_of_int(o));
        } else if (PyTuple_Check(o)) {
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(o); ++k)
                pending_.push_back(PyTuple_GET_ITEM(o, k));
        } else if (PyFrozenSet_Check(o)) {
            held_.push_back(support::checked(PySequence_Tuple(o)));
            PyObject *items = held_.back().ptr();
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items); ++k)
                pending_.push_back(PyTuple_GET_ITEM(items, k));
        } else if (PyTypeObject *fraction = loaded_class(g_fraction, kFractionsModule, "Fraction");
                   fraction && PyObject_TypeCheck(o, fraction)) {
            for (const char *term : {"numerator", "denominator"}) {
                nb::object value = support::checked(PyObject_GetAttrString(o, term));
                if (PyLong_Check(value.ptr()))
                    count(bits_of_int(value.ptr()));
            }
        } else if (PyTypeObject *decimal = loaded_class(g_decimal, kDecimalModule, "Decimal");
                   decimal && PyObject_TypeCheck(o, decimal)) {
            nb::object digits = nb::borrow(o).attr("as_tuple")().attr("digits");
            const Py_ssize_t n = PyObject_Length(digits.ptr());
            if (n < 0)
                throw nb::python_error();
            count((static_cast<std::uint64_t>(n) * 10 + 2) / 3);  // log2(10) bits a digit, rounded up
        }
    }
    held_.clear();
    return too_big ? kTooBig : static_cast<std::uint32_t>(total);  // at most 1024 numbers of 4096 bits
}

Allowance::Allowance(std::size_t size, std::uint64_t per_byte, std::uint64_t allowance, Refusal refuse)
    : size_(size), refuse_(refuse) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(size);
    left_ = total_ = bytes > (UINT64_MAX - allowance) / per_byte ? UINT64_MAX : bytes * per_byte + allowance;
}

NumberWork::NumberWork(std::size_t size)
    : Allowance(size, kNumberWorkBitsPerByte, kNumberWorkAllowance, [](std::uint64_t total, std::size_t) {
          refuse("a pickle whose big numbers take more than " + std::to_string(total) +
                 " bits of work to build and compare (the limit for its size)");
      }) {}

Copies::Copies(std::size_t size) : Allowance(size, 1, kCopyAllowance, refuse_copies) {}

void refuse_copies(std::uint64_t limit, std::size_t size) {
    refuse("a pickle that copies its containers past " + std::to_string(limit) + " references (the limit for " +
           std::to_string(size) + " bytes)");
}

KeyCheck::Slot &KeyCheck::slot_of(std::uint32_t hash) {
    if (4 * (used_ + 1) > 3 * slots_.size())
        grow(std::max<std::size_t>(64, 2 * slots_.size()));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (hash * std::uint64_t(0x9e3779b97f4a7c15u)) >> 32 & mask;; i = (i + 1) & mask) {
        Slot &slot = slots_[i];
        if (slot.bits == kFree) {
            slot.hash = hash;
            ++used_;
            return slot;
        }
        if (slot.hash == hash)
            return slot;
    }
}

void KeyCheck::reserve(std::size_t keys) {
    std::size_t size = std::max<std::size_t>(64, slots_.size());
    while (3 * size < 4 * (used_ + keys))
        size *= 2;
    if (size > slots_.size())
        grow(size);
}

void KeyCheck::grow(std::size_t size) {
    std::vector<Slot> old(size);
    old.swap(slots_);
    used_ = 0;
    for (Slot &slot : old)
        if (slot.bits != kFree)
            slot_of(slot.hash) = slot;
}

void KeyCheck::add_forgeable(PyObject *key) {
    const Py_hash_t full = PyObject_Hash(key);
    if (full == -1)
        throw nb::python_error();
    const auto hash = static_cast<std::uint32_t>(static_cast<std::uint64_t>(full) ^ static_cast<std::uint64_t>(full) >> 32);
    const std::uint32_t bits = number_bits(key);
    Slot &slot = slot_of(hash);
    if (slot.bits == kFree) {
        slot.bits = bits;
        return;
    }
    Shared &shared = shared_[hash];
    if (shared.keys == 0) {
        shared.keys = 1;
        shared.bits = slot.bits;
    }
    if (shared.keys >= kMaxKeysPerHash)
        refuse("a dict or set of more than " + std::to_string(kMaxKeysPerHash) +
               " keys that share one hash, from an untrusted pickle");
    if (bits == kTooBig || shared.bits >= kTooBig)
        refuse("a dict or set key that shares its hash with another and holds more than " +
               std::to_string(kMaxSharedHashKeyObjects) + " objects or a number of more than " +
               std::to_string(kMaxSharedHashNumberBits) + " bits, from an untrusted pickle");
    // The new key is compared with each key of its hash before it.
    work_->charge(shared.keys * bits + shared.bits);
    shared.bits += bits;
    ++shared.keys;
}

}  // namespace tolvar::serialization::pickle_loader
