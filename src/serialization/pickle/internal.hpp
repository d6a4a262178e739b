// Shared between the parts of the untrusted pickle loader: the opcode reader,
// the allow-list, the pre-scan and the measurement of its graph, the
// unpickler for rebuilt values and the rebuilders themselves. Everything here needs the GIL. A part of the loader
// (loader.hpp), not a module.
#pragma once

#include "serialization/pickle/loader.hpp"
#include "serialization/pickle/prices.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvar::serialization::pickle_loader {

// ----------------------------------------------------------------- opcodes

namespace op {
enum : unsigned char {
    MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2', FLOAT = 'F', INT = 'I',
    BININT = 'J', BININT1 = 'K', LONG = 'L', BININT2 = 'M', NONE = 'N', PERSID = 'P',
    BINPERSID = 'Q', REDUCE = 'R', STRING = 'S', BINSTRING = 'T', SHORT_BINSTRING = 'U',
    UNICODE = 'V', BINUNICODE = 'X', APPEND = 'a', BUILD = 'b', GLOBAL = 'c', DICT = 'd',
    EMPTY_DICT = '}', APPENDS = 'e', GET = 'g', BINGET = 'h', INST = 'i', LONG_BINGET = 'j',
    LIST = 'l', EMPTY_LIST = ']', OBJ = 'o', PUT = 'p', BINPUT = 'q', LONG_BINPUT = 'r',
    SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G',
    BINBYTES = 'B', SHORT_BINBYTES = 'C',
    PROTO = 0x80, NEWOBJ = 0x81, EXT1 = 0x82, EXT2 = 0x83, EXT4 = 0x84, TUPLE1 = 0x85,
    TUPLE2 = 0x86, TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b,
    SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e, EMPTY_SET = 0x8f,
    ADDITEMS = 0x90, FROZENSET = 0x91, NEWOBJ_EX = 0x92, STACK_GLOBAL = 0x93, MEMOIZE = 0x94,
    FRAME = 0x95, BYTEARRAY8 = 0x96, NEXT_BUFFER = 0x97, READONLY_BUFFER = 0x98,
};
}  // namespace op

// One opcode and its argument, as they stand in the stream.
struct Op {
    unsigned char code = 0;
    const unsigned char *arg = nullptr;   // data, fixed-width argument, or first text line without its newline
    std::size_t len = 0;
    const unsigned char *arg2 = nullptr;  // second line of GLOBAL and INST
    std::size_t len2 = 0;
    std::uint64_t num = 0;                // fixed-width argument (little-endian)
    std::size_t size = 0;                 // bytes taken by the opcode and its argument
};

// How each opcode's argument is written.
enum class ArgForm : std::uint8_t {
    Unknown, None, Fixed1, Fixed2, Fixed4, Float8, Frame, Counted1, Counted4, SignedCounted4,
    Counted8, Line, TwoLines,
};

constexpr std::array<ArgForm, 256> make_arg_forms() {
    std::array<ArgForm, 256> f{};
    for (unsigned char c : {op::MARK, op::STOP, op::POP, op::POP_MARK, op::DUP, op::NONE, op::BINPERSID,
                            op::REDUCE, op::APPEND, op::BUILD, op::DICT, op::EMPTY_DICT, op::APPENDS,
                            op::LIST, op::EMPTY_LIST, op::OBJ, op::SETITEM, op::TUPLE, op::EMPTY_TUPLE,
                            op::SETITEMS, op::NEWOBJ, op::TUPLE1, op::TUPLE2, op::TUPLE3, op::NEWTRUE,
                            op::NEWFALSE, op::EMPTY_SET, op::ADDITEMS, op::FROZENSET, op::NEWOBJ_EX,
                            op::STACK_GLOBAL, op::MEMOIZE, op::NEXT_BUFFER, op::READONLY_BUFFER})
        f[c] = ArgForm::None;
    for (unsigned char c : {op::BININT1, op::BINGET, op::BINPUT, op::EXT1, op::PROTO})
        f[c] = ArgForm::Fixed1;
    for (unsigned char c : {op::BININT2, op::EXT2})
        f[c] = ArgForm::Fixed2;
    for (unsigned char c : {op::BININT, op::LONG_BINGET, op::LONG_BINPUT, op::EXT4})
        f[c] = ArgForm::Fixed4;
    f[op::BINFLOAT] = ArgForm::Float8;
    f[op::FRAME] = ArgForm::Frame;
    for (unsigned char c : {op::SHORT_BINSTRING, op::SHORT_BINBYTES, op::SHORT_BINUNICODE, op::LONG1})
        f[c] = ArgForm::Counted1;
    for (unsigned char c : {op::BINUNICODE, op::BINBYTES})
        f[c] = ArgForm::Counted4;
    for (unsigned char c : {op::BINSTRING, op::LONG4})
        f[c] = ArgForm::SignedCounted4;
    for (unsigned char c : {op::BINUNICODE8, op::BINBYTES8, op::BYTEARRAY8})
        f[c] = ArgForm::Counted8;
    for (unsigned char c : {op::FLOAT, op::INT, op::LONG, op::PERSID, op::STRING, op::UNICODE, op::GET, op::PUT})
        f[c] = ArgForm::Line;
    for (unsigned char c : {op::GLOBAL, op::INST})
        f[c] = ArgForm::TwoLines;
    return f;
}

inline constexpr std::array<ArgForm, 256> kArgForms = make_arg_forms();

// For OpReader::scalars: the argument length of each simple scalar opcode
// (+1, so that 0 means "not one"), or kCounted for a one-byte length.
inline constexpr std::uint8_t kCounted = 0x80;

constexpr std::array<std::uint8_t, 256> make_scalar_forms() {
    std::array<std::uint8_t, 256> f{};
    for (unsigned char c : {op::NONE, op::NEWTRUE, op::NEWFALSE, op::EMPTY_TUPLE})
        f[c] = 0x10;  // no argument
    f[op::BININT1] = 0x10 | 1;
    f[op::BININT2] = 0x10 | 2;
    f[op::BININT] = 0x10 | 4;
    f[op::BINFLOAT] = 0x10 | 8;
    for (unsigned char c : {op::SHORT_BINUNICODE, op::SHORT_BINBYTES, op::SHORT_BINSTRING})
        f[c] = kCounted;
    return f;
}

inline constexpr std::array<std::uint8_t, 256> kScalarForms = make_scalar_forms();

// Reads opcodes and their arguments, checking every length against the data
// and every opcode against the frame it sits in. FRAME itself is consumed
// here. CPython's messages, so that both passes fail alike.
class OpReader {
public:
    enum Status { Ok, End, Bad };

    OpReader(const unsigned char *data, std::size_t size) : p_(data), n_(size) {}

    [[gnu::always_inline]] Status next(Op &op) {
        // Locals, not members: the compiler cannot tell them apart from the
        // fields of `op` it writes.
        std::size_t i = i_;
        for (;;) {
            if (i == frame_end_)
                frame_end_ = kNoFrame;
            if (i >= n_) {
                i_ = i;
                return End;
            }
            const std::size_t start = i;
            const unsigned char code = p_[i++];
            std::uint64_t num = 0;
            const unsigned char *arg = nullptr;
            std::size_t len = 0;
            const char *error = nullptr;
            switch (kArgForms[code]) {
                case ArgForm::None: break;
                case ArgForm::Fixed1: arg = p_ + i, len = 1, error = fixed(i, 1, num); break;
                case ArgForm::Fixed2: arg = p_ + i, len = 2, error = fixed(i, 2, num); break;
                case ArgForm::Fixed4: arg = p_ + i, len = 4, error = fixed(i, 4, num); break;
                case ArgForm::Float8: error = counted(i, 8, arg, len); break;
                case ArgForm::Frame:
                    if ((error = fixed(i, 8, num)))
                        break;
                    if (frame_end_ != kNoFrame)
                        error = "beginning of a new frame before end of current frame";
                    else if (num > n_ - i)
                        error = kTruncated;
                    else {
                        frame_end_ = num ? i + static_cast<std::size_t>(num) : kNoFrame;
                        continue;
                    }
                    break;
                case ArgForm::Counted1:
                    if (!(error = fixed(i, 1, num)))
                        error = counted(i, num, arg, len);
                    break;
                case ArgForm::Counted4:
                    if (!(error = fixed(i, 4, num)))
                        error = counted(i, num, arg, len);
                    break;
                case ArgForm::SignedCounted4:
                    if ((error = fixed(i, 4, num)))
                        break;
                    if (num & 0x80000000u)
                        error = code == op::LONG4 ? "LONG pickle has negative byte count"
                                                  : "BINSTRING pickle has negative byte count";
                    else
                        error = counted(i, num, arg, len);
                    break;
                case ArgForm::Counted8:
                    if (!(error = fixed(i, 8, num)))
                        error = counted(i, num, arg, len);
                    break;
                case ArgForm::Line: error = line(i, arg, len); break;
                case ArgForm::TwoLines:
                    if (!(error = line(i, arg, len)))
                        error = line(i, op.arg2, op.len2);
                    break;
                case ArgForm::Unknown:
                    op.code = code;
                    error_ = nullptr;  // see Op::code
                    return Bad;
            }
            if (!error && i > frame_end_)
                error = "pickle exhausted before end of frame";
            if (error) {
                error_ = error;
                return Bad;
            }
            i_ = i;
            op.code = code;
            op.num = num;
            op.arg = arg;
            op.len = len;
            op.size = i - start;
            return Ok;
        }
    }

    // Reads the run of simple scalar opcodes that comes next (numbers,
    // None and booleans, short texts and bytes: most of any stream) and calls
    // each(code, argument, argument length, size) for each; stops before
    // anything else, which next() then reads. The common case, without
    // next()'s dispatch.
    template <class Each>
    [[gnu::always_inline]] void scalars(Each &&each) {
        std::size_t i = i_;
        while (i < n_ && i != frame_end_) {
            const unsigned char code = p_[i];
            const std::uint8_t form = kScalarForms[code];
            if (!form)
                break;
            std::size_t arg = i + 1, len = form & 0x0f, end = arg + len;
            if (form & kCounted) {  // one length byte, then the bytes
                if (arg >= n_)
                    break;
                len = p_[arg];
                arg += 1;
                end = arg + len;
            }
            if (end > n_ || end > frame_end_)
                break;  // next() reports it
            each(code, p_ + arg, len, end - i);
            i = end;
        }
        i_ = i;
    }

    // Why next() returned Bad; null for an unknown opcode (Op::code).
    const char *error() const { return error_; }

    // Where the next opcode starts, and that opcode (-1 at the end of the data).
    std::size_t offset() const { return i_; }
    int peek() const { return i_ < n_ ? p_[i_] : -1; }

    static constexpr const char *kTruncated = "pickle data was truncated";

private:
    const char *fixed(std::size_t &i, std::size_t width, std::uint64_t &v) const {
        if (width > n_ - i)
            return kTruncated;
        v = 0;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&v, p_ + i, width);
        } else {
            for (std::size_t k = 0; k < width; ++k)
                v |= static_cast<std::uint64_t>(p_[i + k]) << (8 * k);
        }
        i += width;
        return nullptr;
    }

    const char *counted(std::size_t &i, std::uint64_t count, const unsigned char *&arg, std::size_t &len) const {
        if (count > n_ - i)
            return kTruncated;
        arg = p_ + i;
        len = static_cast<std::size_t>(count);
        i += len;
        return nullptr;
    }

    const char *line(std::size_t &i, const unsigned char *&text, std::size_t &len) const {
        const void *nl = std::memchr(p_ + i, '\n', n_ - i);
        if (!nl)
            return kTruncated;
        text = p_ + i;
        len = static_cast<std::size_t>(static_cast<const unsigned char *>(nl) - text);
        i += len + 1;
        return nullptr;
    }

    const unsigned char *p_;
    std::size_t n_;
    std::size_t i_ = 0;
    static constexpr std::size_t kNoFrame = ~std::size_t(0);
    std::size_t frame_end_ = kNoFrame;  // end of the current frame
    const char *error_ = nullptr;
};

// ------------------------------------------------------------------- memo

// The memo's slots, numbered as the stream numbers them: a table for the
// numbers picklers use (0, 1, 2, ... in order) and a map for stray large
// ones, so that one index does not size the table. A slot is in one of the
// two, never both. `Empty::is(v)` tells an unset slot, `Empty::value()` makes
// one.
template <class T, class Empty>
class MemoTable {
public:
    // The slot `index` if it is set, else null.
    T *find(std::uint64_t index) {
        if (index < dense_.size())
            return Empty::is(dense_[index]) ? nullptr : &dense_[index];
        if (sparse_.empty())
            return nullptr;
        auto it = sparse_.find(index);
        return it == sparse_.end() ? nullptr : &it->second;
    }

    // The slot `index`, made if need be, for the caller to set.
    T &slot(std::uint64_t index) {
        if (index == dense_.size() && sparse_.empty()) {  // the usual case
            dense_.push_back(Empty::value());
            ++count_;
            return dense_.back();
        }
        if (index < dense_.size()) {
            count_ += Empty::is(dense_[index]);
            return dense_[index];
        }
        if (index <= dense_.size() + 1024 + dense_.size() / 2) {
            const std::size_t old = dense_.size();
            dense_.resize(static_cast<std::size_t>(index) + 1, Empty::value());
            for (std::size_t k = old; !sparse_.empty() && k < dense_.size(); ++k)
                if (auto it = sparse_.find(k); it != sparse_.end()) {
                    dense_[k] = std::move(it->second);
                    sparse_.erase(it);
                }
            count_ += Empty::is(dense_[index]);
            return dense_[index];
        }
        auto [it, made] = sparse_.try_emplace(index, Empty::value());
        count_ += made;
        return it->second;
    }

    // How many slots are set: where MEMOIZE stores.
    std::uint64_t count() const { return count_; }

    template <class F>
    void for_each(F &&f) {
        for (T &v : dense_)
            f(v);
        for (auto &entry : sparse_)
            f(entry.second);
    }

private:
    std::vector<T> dense_;
    std::unordered_map<std::uint64_t, T> sparse_;
    std::uint64_t count_ = 0;
};

// -------------------------------------------------------------- allow-list

// How a global of the allow-list is rebuilt (rebuild.cpp).
enum class Rebuild : std::uint8_t {
    // builtin values without an opcode of their own
    Set, FrozenSet, Complex, Bytes, ByteArray, Encode,
    // NumPy
    Dtype, Ndarray, Reconstruct, Scalar, FromBuffer,
    // the standard library's value types
    Date, Time, DateTime, TimeDelta, TimeZone, Decimal, Fraction, Uuid, OrderedDict, Deque,
    Counter, Path, Reconstructor, Object,
};

enum class Admission : std::uint8_t { Refused, Admitted, Trusted };

// The allow-list and TOLVAR_PICKLE_ALLOW, read once per load.
class Policy {
public:
    Policy();

    bool trusts_everything() const { return everything_; }

    // What may be loaded for module.name; *entry is its place in the
    // allow-list when it is admitted. `proto` is the stream's protocol, or
    // -1 when unknown (then trust needs both spellings of a renamed module).
    Admission judge(std::string_view module, std::string_view name, int proto, int *entry) const;

    // Whether `object` is defined by a trusted module: a module by its own
    // name, anything else by its __module__, which `module` receives.
    bool defines(nb::handle object, std::string &module) const;

private:
    bool trusts(std::string_view module) const;

    std::string setting_;
    std::vector<std::string_view> prefixes_;
    bool everything_ = false;
};

// Raises pickle.UnpicklingError refusing module.name.
[[noreturn]] void refuse_global(std::string_view module, std::string_view name);

// Raises pickle.UnpicklingError("refusing ..." + why).
[[noreturn]] void refuse(std::string_view why);

// Raises pickle.UnpicklingError(text).
[[noreturn]] void unpickling_error(std::string_view text);

// getattr(o, name), or an invalid object when it has no such attribute.
nb::object getattr_optional(PyObject *o, const char *name);

// The object of allow-list entry `entry` (borrowed; its module is imported on
// first use) and how it is rebuilt.
PyObject *admitted_object(int entry);
Rebuild admitted_rebuild(int entry);

// The row of prices.hpp of what allow-list entry `entry` makes.
Printed admitted_printed(int entry);

// The allow-list entry whose object is `callable`, or -1.
int admitted_entry_of(PyObject *callable);

// The module and name copyreg's extension registry gives the code of the
// EXT1, EXT2 or EXT4 `o`, with the unpickler's errors for a code it has not.
std::pair<nb::object, nb::object> extension_names(const Op &o);

// Trusted globals: what pickle.Unpickler.find_class returns for them, when
// `policy` trusts the module that defines it and every object a dotted name
// passes through on the way; refused otherwise.
nb::object find_trusted(nb::handle module, nb::handle name, int proto, const Policy &policy);

// ---------------------------------------------------------------- prices

inline constexpr std::uint64_t kSaturated = std::uint64_t(1) << 62;

// a + b, held at kSaturated.
constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return (s > kSaturated || s < a) ? kSaturated : s;
}

// a * b, held at kSaturated.
constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p = 0;
    return __builtin_mul_overflow(a, b, &p) || p > kSaturated ? kSaturated : p;
}

// What printing a value costs (prices.hpp): `weight` at the top of what is
// printed, and `slope` more for each level below the top it prints at.
struct Printing {
    Cost weight = 0;
    Cost slope = 0;
};

// What `child` adds to what holds it, its items printing `levels` below it.
constexpr Cost held_weight(Printing child, unsigned levels) { return add(child.weight, mul(levels, child.slope)); }

// What printing a value of kind `kind` costs, as its row prices it, for
// `items` items and `bytes` bytes (prices.hpp).
constexpr Printing priced(Printed kind, std::uint64_t items = 0, std::uint64_t bytes = 0) {
    const Price &p = price_of(kind);
    return {add(add(p.each, mul(items, p.item)), mul(bytes, p.byte)),
            add(add(p.deeper, mul(items, p.deeper_item)), mul(bytes, p.deeper_byte))};
}

// The expanded size allowed for a pickle of `size` bytes.
inline Cost expansion_limit(std::size_t size) { return add(kPrintingAllowance, mul(size, kPrintingPerByte)); }

// The bytes of the largest int the interpreter converts to decimal when it
// converts at most `digits` decimal digits (0: any), as
// sys.set_int_max_str_digits() sets them: it refuses an int of 10 * (digits
// / 90) + 11 digits of 30 bits or more before converting it.
constexpr std::uint64_t printed_int_bytes(std::uint64_t digits) {
    return digits == 0 ? kSaturated : (10 * (digits / 90) + 10) * 30 / 8;
}

// How much of an int the interpreter converts to decimal when printing it,
// as it is set when a load asks (sys.get_int_max_str_digits()): asked once a
// load meets an int past what the least setting (640 digits) converts.
class IntLimit {
public:
    std::uint64_t converted(std::uint64_t bytes) {
        if (bytes <= kAlwaysConverted)
            return bytes;
        if (!asked_)
            ask();
        return bytes < printed_ ? bytes : printed_;
    }

private:
    static constexpr std::uint64_t kAlwaysConverted = printed_int_bytes(640);
    void ask();
    bool asked_ = false;
    std::uint64_t printed_ = 0;
};

// An int of which `converted` bytes are converted to decimal.
constexpr Printing int_printing(std::uint64_t converted) {
    Printing p = priced(Printed::Int, 0, converted);
    p.weight = add(p.weight, mul(mul(converted, converted), price_of(Printed::Int).square));
    return p;
}

// An int of `bytes` bytes (or digits, for a text), as much of it as the
// interpreter converts to decimal: it refuses larger ones before converting
// them.
inline Printing int_printing(std::uint64_t bytes, IntLimit &limit) { return int_printing(limit.converted(bytes)); }

// ----------------------------------------------------------- one load's work

// What one load may spend of something its objects do not measure, in
// proportion to its size: charge() raises UnpicklingError once it is spent.
class Allowance {
public:
    void charge(std::uint64_t amount) {
        if (amount > left_)
            refuse_(total_, size_);
        left_ -= amount;
    }

protected:
    using Refusal = void (*)(std::uint64_t total, std::size_t size);
    // `per_byte` for each of `size` bytes, plus `allowance`; `refuse` raises.
    Allowance(std::size_t size, std::uint64_t per_byte, std::uint64_t allowance, Refusal refuse);

private:
    std::uint64_t left_ = 0;
    std::uint64_t total_ = 0;
    std::size_t size_ = 0;
    Refusal refuse_;
};

// The work on big numbers one load may do (budget.cpp): each Fraction
// built and each comparison of keys that share a hash is charged the bits of
// its numbers, as often as it happens.
class NumberWork : public Allowance {
public:
    explicit NumberWork(std::size_t size);
};

// What rebuilt values copy of their arguments (budget.cpp): set(L),
// frozenset(L), deque(L), Counter(d), OrderedDict(pairs) and a path take
// each item of their argument, a dtype with metadata a copy of its dict, an
// array, bytes or a Decimal a copy of their data, each time the memo repeats
// the call. Charged before each copy is made, in references of 8 bytes as
// the copy holds them (rebuild.cpp): a load may copy one per byte of its
// pickle plus kCopyAllowance.
class Copies : public Allowance {
public:
    explicit Copies(std::size_t size);
};

// Refuses a pickle of `size` bytes that copies more than `limit` references.
[[noreturn]] void refuse_copies(std::uint64_t limit, std::size_t size);

// What one load spends as it rebuilds values, and what printing the value a
// rebuilder has just made costs beyond what the pre-scan saw of it (a NumPy
// array's elements, a scalar's type, a Fraction's digits, a path's parts),
// for the machine to collect.
struct Spending {
    Spending(std::size_t size, IntLimit &ints) : numbers(size), copies(size), ints(ints) {}
    NumberWork numbers;
    Copies copies;
    IntLimit &ints;
    Printing printing;
};

// The keys that go into one dict, set or frozenset, each passed to add()
// before it goes in: refuses the (kMaxKeysPerHash + 1)-th key of one hash,
// and keys sharing a hash that hold more than kMaxSharedHashKeyObjects
// objects or a number past kMaxSharedHashNumberBits; charges their
// comparisons to the number work.
class KeyCheck {
public:
    explicit KeyCheck(NumberWork &work) : work_(&work) {}
    KeyCheck(const KeyCheck &) = delete;
    KeyCheck &operator=(const KeyCheck &) = delete;

    void add(PyObject *key) {
        if (forgeable(key))
            add_forgeable(key);
    }

    // Whether keys of `key`'s type can be made to share a hash at will: not
    // texts and bytes (hashed with a per-process key), ints below 2^60
    // (hashed to themselves), None and the booleans; nor floats, whose hash
    // is their value modulo 2^61 - 1 and which fit a float's mantissa for a
    // few dozen values of one hash at most (3 * 2.0**(61 * k), for instance).
    static bool forgeable(PyObject *key) {
        if (PyUnicode_CheckExact(key) || PyBytes_CheckExact(key) || PyFloat_CheckExact(key) || key == Py_None ||
            key == Py_True || key == Py_False)
            return false;
        if (!PyLong_CheckExact(key))
            return true;
        return !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(key)) && _PyLong_NumBits(key) > 60;
    }

    void add_forgeable(PyObject *key);

    // Makes room for `keys` more at once.
    void reserve(std::size_t keys);

private:
    static constexpr std::uint32_t kFree = ~std::uint32_t(0);       // Slot::bits of a free slot
    static constexpr std::uint32_t kTooBig = ~std::uint32_t(0) - 1;  // of a key past the limits

    // Each hash met, with the bits of its first key, in an open-addressed
    // table: most keys have a hash of their own. A hash is known by 32 of its
    // bits (hashes that differ only in the others count as shared, which
    // data not made to collide meets once in billions). Hashes that more keys
    // share are counted aside.
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t bits = kFree;
    };
    struct Shared {
        std::uint32_t keys = 0;  // how many share the hash
        std::uint64_t bits = 0;  // their numbers' bits
    };
    Slot &slot_of(std::uint32_t hash);
    void grow(std::size_t size);

    // The bits of the numbers `key` holds (ints, Fractions' terms,
    // Decimals' digits, in its tuples and frozensets too), or kTooBig for a
    // key of more than kMaxSharedHashKeyObjects objects or a number past
    // kMaxSharedHashNumberBits.
    std::uint32_t number_bits(PyObject *key);

    NumberWork *work_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::unordered_map<std::uint32_t, Shared> shared_;
    std::vector<PyObject *> pending_;  // number_bits' walk
    std::vector<nb::object> held_;
};

// -------------------------------------------------------------- the graph

// The pre-scan's model of the objects a pickle builds (scan.cpp): containers
// and the results of calls are nodes, what one holds of another an edge;
// numbers, texts and tuples of them are folded into the weight and depth of
// what holds them. graph.cpp measures it.

inline constexpr std::uint32_t kNoEdge = 0xffffffffu;
inline constexpr std::uint32_t kNoNode = 0xffffffffu;

struct Node {
    Cost folded = 0;              // its opcode, and the folded objects it holds as printed at its top
    Cost folded_slope = 0;        // what each level below the top adds to those
    Cost late = 0;                // what the machine priced once it was built, at the top
    std::uint32_t depth = 1;      // 1 + depth of the folded objects it holds
    std::uint32_t first_edge = kNoEdge;
    std::uint32_t parents = 0;
    std::uint32_t items = 0;      // items it holds, folded or not (held at 2^32 - 1)
    Printed printed = Printed::List;  // its own row of prices
    bool changes = false;         // takes items after it is made (a list, dict, set, trusted object)
    bool takes_state_items = false;  // a NumPy dtype or array whose BUILD is to come
    bool tuple = false;           // hashing it hashes what it holds
    bool sorts = false;           // printing it sorts what it holds (a Counter)

    // What it weighs with what it holds folded, but without its nodes and
    // what was priced late.
    Printing own() const {
        const Price &p = price_of(printed);
        return {add(add(add(p.each, folded), mul(p.levels, folded_slope)), mul(items, p.item)),
                add(p.deeper, folded_slope)};
    }
};

struct Edge {
    std::uint32_t child;
    std::uint32_t next;
};

// A node on a walk of the graph, the next of its edges to follow, and the
// level below the walk's start it prints at.
struct Frame {
    std::uint32_t node;
    std::uint32_t edge;
    std::uint32_t level = 0;
};

// What a Counter of `items` items that weighs `size` weighs once printing it
// has sorted its values, each comparison walking them.
Cost counter_weight(Cost size, std::uint32_t items);

// What the sort of `counter`'s values costs beyond walking them (budget.cpp).
Cost counter_sort_price(PyObject *counter, IntLimit &ints);

// Refuses the pickle past kMaxDepth, or past the expansion `limit` (for a
// pickle of `size` bytes).
[[noreturn]] void refuse_depth();
[[noreturn]] void refuse_expansion(std::uint64_t limit, std::size_t size);

// The expanded size and depth of every object of the graph, summed over the
// objects nothing else holds (`result_node`, or the folded result's
// `result_weight`, among them): refuses past `limit` and kMaxDepth.
void measure(const std::vector<Node> &nodes, const std::vector<Edge> &edges, std::uint32_t result_node,
             Cost result_weight, std::uint64_t limit, std::size_t size);

// The graph of one pickle, kept for the measure taken again once its objects
// are built and priced.
struct Model {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    std::vector<std::uint32_t> calls;  // the node each REDUCE made, in stream order, or kNoNode
    std::uint32_t result_node = kNoNode;
    Cost result_weight = 0;
    std::uint64_t limit = 0;
    std::size_t size = 0;
};

// What printing a value rebuilt by the `call`-th REDUCE of the stream costs
// beyond what the pre-scan could see of it (a NumPy array's elements, a
// scalar's type, a Counter's sort).
struct CallPrice {
    std::uint32_t call;
    Printing printing;
};

// `model` measured again with `prices` added to the nodes of their calls.
void measure_priced(Model &model, const std::vector<CallPrice> &prices);

// ------------------------------------------------------------------ scan

// Walks the stream without building anything, and refuses globals the policy
// refuses, memo indices past anything the data could number, nesting deeper
// than kMaxDepth and expansion past the limit. Where the stream is malformed it
// stops and returns false: the unpickler fails at that point or before. The
// graph it measured goes to `model`.
bool scan(const unsigned char *data, std::size_t size, const Policy &policy, IntLimit &ints, Model &model);

// ------------------------------------------------------------- rebuilding

// The objects whose pickles finish them with BUILD: the callable's result is
// held back until its state arrives.
enum class Pending : std::uint8_t { None, Dtype, Array, Uuid };

// `callable` of the allow-list (rebuilt as `r`) called with `args` by REDUCE.
// Returns the object; or, for a Pending kind, sets `pending` and returns what
// rebuild_finish needs later. Numbers, keys and copies are charged to
// `spending`, and a NumPy array's printing set there.
nb::object rebuild_call(Rebuild r, PyObject *callable, PyObject *args, Pending &pending, Spending &spending);

// NEWOBJ of allow-list class `callable` (rebuilt as `r`) with `args`: the
// same contract.
nb::object rebuild_new(Rebuild r, PyObject *callable, PyObject *args, Pending &pending);

// Whether `target`, a rebuilt container, takes items the way its pickles add
// them: a deque by APPEND and APPENDS, an OrderedDict or a Counter by
// SETITEM and SETITEMS (`keyed`).
bool accepts_items(PyObject *target, bool keyed);

// The object a pending call and its BUILD state describe.
nb::object rebuild_finish(Pending kind, nb::handle saved, PyObject *state, Spending &spending);

// Loads every module and object the rebuilders use.
void init_rebuilders();

// ------------------------------------------------------------ the machine

// Loads a scanned pickle: CPython's unpickler semantics for every opcode;
// allow-list callables rebuilt, trusted ones called. What printing the
// values it rebuilt costs beyond what the pre-scan saw goes to `prices`.
nb::object run_machine(const unsigned char *data, std::size_t size, const Policy &policy, IntLimit &ints,
                       std::vector<CallPrice> &prices);

}  // namespace tolvar::serialization::pickle_loader
