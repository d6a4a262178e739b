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
#include "serialization/pickle_internal.hpp"

#include "support/capi.hpp"

#include <string>
#include <vector>

namespace tolvar::serialization::pickle_loader {
namespace {

// The class `name` of module `module` if the module is loaded (else no
// object of it exists); borrowed from the module.
PyObject *loaded_class(const char *module, const char *name) {
    nb::object m = nb::steal(PyImport_GetModule(nb::str(module).ptr()));
    if (!m.is_valid()) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return nullptr;
    }
    nb::object cls = nb::steal(PyObject_GetAttrString(m.ptr(), name));
    if (!cls.is_valid())
        throw nb::python_error();
    return cls.ptr();  // the module keeps it
}

std::uint64_t bits_of_int(PyObject *o) {
    const std::size_t bits = _PyLong_NumBits(o);
    if (bits == static_cast<std::size_t>(-1) && PyErr_Occurred())
        throw nb::python_error();
    return bits;
}

[[noreturn]] void refuse_big_key(const std::string &what) {
    refuse("a dict or set key that shares its hash with another and holds " + what + " (at most " +
           std::to_string(kMaxSharedHashKeyObjects) + " objects and numbers of " +
           std::to_string(kMaxSharedHashNumberBits) + " bits are allowed), from an untrusted pickle");
}

// The bits of the numbers `key` holds (ints, Fractions' terms, Decimals'
// digits, in its tuples and frozensets too); refuses a key of more than
// kMaxSharedHashKeyObjects objects or a number past kMaxSharedHashNumberBits.
std::uint64_t number_bits(PyObject *key) {
    PyObject *decimal = loaded_class("decimal", "Decimal");
    PyObject *fraction = loaded_class("fractions", "Fraction");
    std::uint64_t total = 0;
    auto count = [&total](std::uint64_t bits) {
        if (bits > kMaxSharedHashNumberBits)
            refuse_big_key("a number of " + std::to_string(bits) + " bits");
        total += bits;
    };
    std::vector<PyObject *> pending{key};
    std::vector<nb::object> held;  // the items of frozensets, while they are walked
    for (std::size_t walked = 0; !pending.empty(); ++walked) {
        if (walked == kMaxSharedHashKeyObjects)
            refuse_big_key("more objects");
        PyObject *o = pending.back();
        pending.pop_back();
        if (PyLong_Check(o)) {
            count(bits_of_int(o));
        } else if (PyTuple_Check(o)) {
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(o); ++k)
                pending.push_back(PyTuple_GET_ITEM(o, k));
        } else if (PyFrozenSet_Check(o)) {
            nb::object items = support::checked(PySequence_Tuple(o));
            held.push_back(items);
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items.ptr()); ++k)
                pending.push_back(PyTuple_GET_ITEM(items.ptr(), k));
        } else if (fraction && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(fraction))) {
            for (const char *term : {"numerator", "denominator"}) {
                nb::object value = support::checked(PyObject_GetAttrString(o, term));
                if (PyLong_Check(value.ptr()))
                    count(bits_of_int(value.ptr()));
            }
        } else if (decimal && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(decimal))) {
            nb::object digits = nb::borrow(o).attr("as_tuple")().attr("digits");
            const Py_ssize_t n = PyObject_Length(digits.ptr());
            if (n < 0)
                throw nb::python_error();
            count((static_cast<std::uint64_t>(n) * 10 + 2) / 3);  // log2(10) bits a digit, rounded up
        }
    }
    return total;
}

}  // namespace

NumberWork::NumberWork(std::size_t size) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(size);
    left_ = bytes > (UINT64_MAX - kNumberWorkAllowance) / kNumberWorkBitsPerByte
                ? UINT64_MAX
                : bytes * kNumberWorkBitsPerByte + kNumberWorkAllowance;
    budget_ = left_;
}

void NumberWork::charge(std::uint64_t bits) {
    if (bits <= left_) {
        left_ -= bits;
        return;
    }
    refuse("a pickle whose big numbers take more than " + std::to_string(budget_) +
           " bits of work to build and compare (the limit for its size)");
}

void KeyCheck::add_forgeable(PyObject *key) {
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1)
        throw nb::python_error();
    Bucket &bucket = buckets_[hash];
    if (bucket.keys == 0) {
        bucket.first = nb::borrow(key);
        bucket.keys = 1;
        return;
    }
    if (bucket.keys >= kMaxKeysPerHash)
        refuse("a dict or set of more than " + std::to_string(kMaxKeysPerHash) +
               " keys that share one hash, from an untrusted pickle");
    if (bucket.keys == 1)
        bucket.bits = number_bits(bucket.first.ptr());
    // The new key is compared with each key of its hash before it.
    const std::uint64_t bits = number_bits(key);
    work_->charge(bucket.keys * bits + bucket.bits);
    bucket.bits += bits;
    ++bucket.keys;
}

}  // namespace tolvar::serialization::pickle_loader
