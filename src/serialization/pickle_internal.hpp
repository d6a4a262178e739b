// Shared between the parts of the untrusted pickle loader: the opcode reader,
// the allow-list, the pre-scan, the unpickler for rebuilt values and the
// rebuilders themselves. Everything here needs the GIL.
#pragma once

#include "serialization/pickle_loader.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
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
    const unsigned char *arg = nullptr;   // data, or the first text line without its newline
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
            if (frame_end_ && i == frame_end_)
                frame_end_ = 0;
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
                case ArgForm::Fixed1: error = fixed(i, 1, num); break;
                case ArgForm::Fixed2: error = fixed(i, 2, num); break;
                case ArgForm::Fixed4: error = fixed(i, 4, num); break;
                case ArgForm::Float8: error = counted(i, 8, arg, len); break;
                case ArgForm::Frame:
                    if ((error = fixed(i, 8, num)))
                        break;
                    if (frame_end_)
                        error = "beginning of a new frame before end of current frame";
                    else if (num > n_ - i)
                        error = kTruncated;
                    else {
                        frame_end_ = num ? i + static_cast<std::size_t>(num) : 0;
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
            if (!error && frame_end_ && i > frame_end_)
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

    // Why next() returned Bad; null for an unknown opcode (Op::code).
    const char *error() const { return error_; }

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
    std::size_t frame_end_ = 0;  // end of the current frame, 0 outside frames
    const char *error_ = nullptr;
};

// -------------------------------------------------------------- allow-list

// How a global of the allow-list is rebuilt (pickle_rebuild.cpp).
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

// The object of allow-list entry `entry` (borrowed; its module is imported on
// first use) and how it is rebuilt.
PyObject *admitted_object(int entry);
Rebuild admitted_rebuild(int entry);

// The allow-list entry whose object is `callable`, or -1.
int admitted_entry_of(PyObject *callable);

// Trusted globals: what pickle.Unpickler.find_class returns for them.
nb::object find_trusted(nb::handle module, nb::handle name, int proto);

// ------------------------------------------------------------------ scan

// Walks the stream without building anything, and refuses globals the policy
// refuses, memo indices past anything the data could number, nesting deeper
// than kMaxDepth and expansion past the limit. Where the stream is malformed it
// stops; the unpickler fails at that point or before.
void scan(const unsigned char *data, std::size_t size, const Policy &policy);

// ------------------------------------------------------------- rebuilding

// The objects whose pickles finish them with BUILD: the callable's result is
// held back until its state arrives.
enum class Pending : std::uint8_t { None, Dtype, Array, Uuid };

// `callable` of the allow-list (rebuilt as `r`) called with `args` by REDUCE.
// Returns the object; or, for a Pending kind, sets `pending` and returns what
// rebuild_finish needs later.
nb::object rebuild_call(Rebuild r, PyObject *callable, PyObject *args, Pending &pending);

// NEWOBJ of allow-list class `callable` (rebuilt as `r`) with `args`: the
// same contract.
nb::object rebuild_new(Rebuild r, PyObject *callable, PyObject *args, Pending &pending);

// Whether APPENDS, SETITEMS and their kin may add to `target`, a rebuilt
// container (deque, OrderedDict, Counter).
bool accepts_items(PyObject *target);

// The object a pending call and its BUILD state describe.
nb::object rebuild_finish(Pending kind, nb::handle saved, PyObject *state);

// Loads every module and object the rebuilders use.
void init_rebuilders();

// ------------------------------------------------------------ the machine

// Loads a scanned pickle: CPython's unpickler semantics for every opcode;
// allow-list callables rebuilt, trusted ones called.
nb::object run_machine(const unsigned char *data, std::size_t size, const Policy &policy);

}  // namespace tolvar::serialization::pickle_loader
