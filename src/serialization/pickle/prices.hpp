// What printing each kind of value an untrusted pickle may build costs: the
// loader's one table of prices, which the expanded size (loader.hpp) adds
// up. Every kind the loader admits has its row, set by the slowest value of
// that kind the search in bench/printing_prices.py found, with a margin; the
// note above each row is the measurement that set it (CPython 3.12 and 3.13,
// NumPy 2, the repr() or str() of the value in a list, whichever was slower).
//
// A value's place adds to its price. repr() of a container writes its
// items' texts into its own, so each character is copied again at every
// level above it, and each container it passes through is looked up in the
// list of containers being printed (Py_ReprEnter), as long as the path to
// it: a value printed `d` levels below the top costs its weight plus `d`
// times its slope. A row's `levels` is how many levels below a container
// its items print (a set prints through a list and two texts made of it).
// The slopes were set by ['a' * 1000] and [[0]] in lists nested up to 970
// deep: each level copies a character again in 0.17 ns, 0.66 ns once one
// character of four bytes makes the whole text four bytes a character, and
// looks a container up in 0.75 ns; a row's `deeper` prices the longest text
// of its kind at 1 ns a character (up to 2 ns for the escapes of texts and
// bytes, which large outputs copy at the pace of memory) and 1 ns a
// container.
//
// Prices are in picoseconds of printing on the machine that set them. A part
// of the loader for untrusted pickles (loader.hpp), not a module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvar::serialization::pickle_loader {

using Cost = std::uint64_t;

consteval Cost ns(double v) { return static_cast<Cost>(v * 1000.0 + 0.5); }

enum class Printed : std::uint8_t {
    // builtin values
    None, Bool, Int, Float, Complex, Text, Bytes, ByteArray, Buffer, List, Tuple, Dict, Set, FrozenSet,
    Repeated,
    // NumPy: dtypes, arrays (their frame, each dimension, and their elements
    // by type), scalars by type
    Dtype, Built, EmptyArray, Subarray,
    ArrayBool, ArrayInt1, ArrayInt2, ArrayInt4, ArrayInt8, ArrayUInt1, ArrayUInt2, ArrayUInt4, ArrayUInt8,
    ArrayFloat2, ArrayFloat4, ArrayFloat8, ArrayFloat16, ArrayComplex8, ArrayComplex16, ArrayComplex32,
    ArrayDatetime, ArrayTimedelta, ArrayBytes, ArrayText,
    ScalarBool, ScalarInt1, ScalarInt2, ScalarInt4, ScalarInt8, ScalarUInt1, ScalarUInt2, ScalarUInt4,
    ScalarUInt8, ScalarFloat2, ScalarFloat4, ScalarFloat8, ScalarFloat16, ScalarComplex8, ScalarComplex16,
    ScalarComplex32, ScalarDatetime, ScalarTimedelta, ScalarBytes, ScalarText,
    // the standard library's value types
    Date, Time, DateTime, TimeDelta, TimeZone, Decimal, Fraction, Uuid, OrderedDict, Deque, Counter, Path,
    NumberComparison,
    Count
};

// What printing a value of one kind costs. Sizes are the kind's own: an
// int's bytes, a text's bytes in the pickle, an array's elements shown and
// the bytes of each.
struct Price {
    Cost each = 0;         // one value at the top of what is printed, with the separator after it
    Cost item = 0;         // each item it holds, or element it prints
    Cost byte = 0;         // each byte of its text, digits or elements
    Cost square = 0;       // each square byte of its digits (an int's conversion to decimal)
    Cost deeper = 0;       // each level below the top it prints at
    Cost deeper_item = 0;  // the same, for each item or element
    Cost deeper_byte = 0;  // the same, for each byte
    std::uint8_t levels = 0;  // how many levels below it its items print
};

struct PriceRow {
    Printed kind;
    Price price;
};

// Each note names the slowest value of its kind found and what printing it
// took, in a list (where each value prints with the separator after it).
inline constexpr PriceRow kPrices[] = {
    // ---------------------------------------------------------- builtins
    // [None] * 10^5: 72 ns each
    {Printed::None, {.each = ns(110), .deeper = ns(6)}},
    // [False] * 10^5: 34 ns each
    {Printed::Bool, {.each = ns(60), .deeper = ns(7)}},
    // the widest of each length, 1 to 1,800 bytes (the most Python converts
    // to decimal by default): 156 ns for 4 bytes, 844 ns for 64, 272 us for
    // 1,800 (0.084 ns a square byte); past the interpreter's limit a
    // ValueError in 0.6 us
    {Printed::Int, {.each = ns(240), .byte = ns(25), .square = ns(0.13), .deeper = ns(4), .deeper_byte = ns(2.5)}},
    // 1.2665198389453575e-308 (subnormal, 17 digits): 3.0 us; 24 characters
    {Printed::Float, {.each = ns(4500), .deeper = ns(26)}},
    // complex(x, x) of that float: 3.9 us, priced with its two floats
    {Printed::Complex, {.each = ns(1000), .deeper = ns(6), .levels = 1}},
    // '\U000e0000' * 1000 (ten characters for four bytes): 4.1 ns a byte;
    // '\x00' * 1000: four characters for one byte
    {Printed::Text, {.each = ns(80), .byte = ns(8), .deeper = ns(4), .deeper_byte = ns(8)}},
    // b'\x00' * 1000: 2.7 ns a byte, four characters each
    {Printed::Bytes, {.each = ns(80), .byte = ns(4), .deeper = ns(5), .deeper_byte = ns(6)}},
    // bytearray(b'\x00' * 1000): 1.9 ns a byte
    {Printed::ByteArray, {.each = ns(250), .byte = ns(4), .deeper = ns(15), .deeper_byte = ns(6)}},
    // memoryview(b'ab'): 174 ns, 26 characters
    {Printed::Buffer, {.each = ns(300), .deeper = ns(30)}},
    // [[]] * 10^5, [[0]] * 10^5: 50 ns, 164 ns with its int
    {Printed::List, {.each = ns(150), .deeper = ns(4), .levels = 1}},
    // (0,): 169 ns with its int
    {Printed::Tuple, {.each = ns(150), .deeper = ns(5), .levels = 1}},
    // {0: 0}: 249 ns with its ints
    {Printed::Dict, {.each = ns(250), .deeper = ns(4), .levels = 1}},
    // {0}: 428 ns with its int; printed through a list of its items
    {Printed::Set, {.each = ns(600), .deeper = ns(6), .levels = 3}},
    // frozenset({0}): 486 ns with its int
    {Printed::FrozenSet, {.each = ns(700), .deeper = ns(18), .levels = 3}},
    // a container met again on its own path, printed as "[...]"
    {Printed::Repeated, {.each = ns(100), .deeper = ns(8)}},

    // ------------------------------------------------------------- NumPy
    // dtype(('>f4', (2, 2))): 3.5 us
    {Printed::Dtype, {.each = ns(4500), .deeper = ns(40)}},
    // arrays and scalars, priced once built by the rows of their elements
    {Printed::Built, {}},
    // zeros((0,) + (1,) * 63): 13 us, 230 characters
    {Printed::EmptyArray, {.each = ns(20000), .deeper = ns(240)}},
    // each sub-array of a dimension (63,000 in an array of shape (1000,) +
    // (1,) * 63): 2.0 us with the slowest elements, its brackets, and
    // between two the line breaks and indent of the dimensions
    {Printed::Subarray, {.item = ns(3000), .deeper_item = ns(12), .deeper_byte = ns(2)}},
    // Elements: the first of an array with its frame, then each further
    // one shown (NumPy shows every element of an array of up to 1,000, else
    // the first and last three along each dimension). The slowest elements
    // of each type, one alone and 1,000 in an array:
    // [True, False]: 13 us, 0.76 us
    {Printed::ArrayBool, {.each = ns(15000), .item = ns(1100), .deeper = ns(30), .deeper_item = ns(7)}},
    // iinfo(int8).min: 26 us, 1.9 us
    {Printed::ArrayInt1, {.each = ns(40000), .item = ns(2600), .deeper = ns(30), .deeper_item = ns(6)}},
    // iinfo(int16).min: 28 us, 2.0 us
    {Printed::ArrayInt2, {.each = ns(40000), .item = ns(2400), .deeper = ns(30), .deeper_item = ns(8)}},
    // iinfo(int32).min: 23 us, 1.5 us
    {Printed::ArrayInt4, {.each = ns(40000), .item = ns(2400), .deeper = ns(30), .deeper_item = ns(13)}},
    // iinfo(int64).min: 18 us, 2.2 us
    {Printed::ArrayInt8, {.each = ns(40000), .item = ns(2600), .deeper = ns(30), .deeper_item = ns(22)}},
    // iinfo(uint8).max: 30 us, 1.4 us
    {Printed::ArrayUInt1, {.each = ns(40000), .item = ns(1800), .deeper = ns(30), .deeper_item = ns(5)}},
    // iinfo(uint16).max: 34 us, 1.5 us
    {Printed::ArrayUInt2, {.each = ns(40000), .item = ns(2400), .deeper = ns(30), .deeper_item = ns(7)}},
    // iinfo(uint32).max: 30 us, 1.9 us
    {Printed::ArrayUInt4, {.each = ns(40000), .item = ns(2400), .deeper = ns(30), .deeper_item = ns(12)}},
    // iinfo(uint64).max: 30 us, 1.9 us
    {Printed::ArrayUInt8, {.each = ns(40000), .item = ns(2600), .deeper = ns(30), .deeper_item = ns(22)}},
    // subnormal float16: 55 us, 4.4 us
    {Printed::ArrayFloat2, {.each = ns(70000), .item = ns(5600), .deeper = ns(30), .deeper_item = ns(14)}},
    // subnormal float32: 41 us, 5.8 us
    {Printed::ArrayFloat4, {.each = ns(70000), .item = ns(8300), .deeper = ns(30), .deeper_item = ns(18)}},
    // subnormal float64: 37 us, 6.5 us
    {Printed::ArrayFloat8, {.each = ns(70000), .item = ns(9000), .deeper = ns(30), .deeper_item = ns(18)}},
    // subnormal long double (Dragon4 on numbers of 16,000 bits): 238 us, 124 us
    {Printed::ArrayFloat16, {.each = ns(360000), .item = ns(190000), .deeper = ns(30), .deeper_item = ns(20)}},
    // complex64 of two subnormals: 81 us, 8.7 us (11 us with 15 processes on 8 cores)
    {Printed::ArrayComplex8, {.each = ns(120000), .item = ns(13000), .deeper = ns(30), .deeper_item = ns(36)}},
    // complex128 of two subnormals: 57 us, 12.2 us (18 us with 15 processes on 8 cores)
    {Printed::ArrayComplex16, {.each = ns(130000), .item = ns(21000), .deeper = ns(30), .deeper_item = ns(36)}},
    // clongdouble of two subnormals: 316 us, 199 us
    {Printed::ArrayComplex32, {.each = ns(500000), .item = ns(280000), .deeper = ns(30), .deeper_item = ns(40)}},
    // random datetime64[as]: 94 us, 5.6 us
    {Printed::ArrayDatetime, {.each = ns(110000), .item = ns(7800), .deeper = ns(30), .deeper_item = ns(44)}},
    // random timedelta64[D] (six shown of 1,001): 49 us and 73 us, 4.5 us
    {Printed::ArrayTimedelta, {.each = ns(90000), .item = ns(5200), .deeper = ns(30), .deeper_item = ns(22)}},
    // b'\x01' * 64: 19 us, 6.1 us (1.4 us of one byte)
    {Printed::ArrayBytes, {.each = ns(20000), .item = ns(2000), .byte = ns(150), .deeper = ns(30),
                           .deeper_item = ns(5), .deeper_byte = ns(4)}},
    // '\U000e0000' * 64: 24 us, 17 us (1.5 us of one character)
    {Printed::ArrayText, {.each = ns(25000), .item = ns(2200), .byte = ns(80), .deeper = ns(30),
                          .deeper_item = ns(5), .deeper_byte = ns(3)}},
    // Scalars, as np.float64(x) prints, their slowest values:
    // np.True_: 0.29 us
    {Printed::ScalarBool, {.each = ns(400), .deeper = ns(16)}},
    // int8 to uint64: 0.56 to 0.92 us
    {Printed::ScalarInt1, {.each = ns(1200), .deeper = ns(16)}},
    {Printed::ScalarInt2, {.each = ns(1200), .deeper = ns(18)}},
    {Printed::ScalarInt4, {.each = ns(1200), .deeper = ns(24)}},
    {Printed::ScalarInt8, {.each = ns(1200), .deeper = ns(33)}},
    {Printed::ScalarUInt1, {.each = ns(1200), .deeper = ns(16)}},
    {Printed::ScalarUInt2, {.each = ns(1200), .deeper = ns(18)}},
    {Printed::ScalarUInt4, {.each = ns(1200), .deeper = ns(24)}},
    {Printed::ScalarUInt8, {.each = ns(1200), .deeper = ns(33)}},
    // subnormal float16, float32, float64 and long double: 0.77, 1.0, 3.1 and 54 us
    {Printed::ScalarFloat2, {.each = ns(1200), .deeper = ns(30)}},
    {Printed::ScalarFloat4, {.each = ns(1500), .deeper = ns(35)}},
    {Printed::ScalarFloat8, {.each = ns(6500), .deeper = ns(40)}},
    {Printed::ScalarFloat16, {.each = ns(85000), .deeper = ns(45)}},
    // complex64, complex128 and clongdouble of two subnormals: 1.7, 5.8 and 106 us
    {Printed::ScalarComplex8, {.each = ns(2500), .deeper = ns(60)}},
    {Printed::ScalarComplex16, {.each = ns(8500), .deeper = ns(70)}},
    {Printed::ScalarComplex32, {.each = ns(180000), .deeper = ns(80)}},
    // datetime64 and timedelta64 in attoseconds: 0.63 and 0.92 us
    {Printed::ScalarDatetime, {.each = ns(1200), .deeper = ns(60)}},
    {Printed::ScalarTimedelta, {.each = ns(1200), .deeper = ns(45)}},
    // np.bytes_(b'\x01' * 64), np.str_('\U000e0000' * 64): 1.3 and 2.6 us
    {Printed::ScalarBytes, {.each = ns(800), .byte = ns(4), .deeper = ns(16), .deeper_byte = ns(4)}},
    {Printed::ScalarText, {.each = ns(800), .byte = ns(4), .deeper = ns(16), .deeper_byte = ns(3)}},

    // ---------------------------------------------- the standard library
    // date(9999, 12, 31): 0.30 us
    {Printed::Date, {.each = ns(500), .deeper = ns(30)}},
    // time(23, 59, 59, 999999, fold=1): 0.51 us; with a timezone 0.81 us more than it
    {Printed::Time, {.each = ns(1300), .deeper = ns(50), .levels = 1}},
    // datetime(9999, ..., fold=1) with a timezone: 0.98 us more than it
    {Printed::DateTime, {.each = ns(1600), .deeper = ns(75), .levels = 1}},
    // timedelta(days=-999999999, seconds=86399, microseconds=999999): 0.66 us
    {Printed::TimeDelta, {.each = ns(1000), .deeper = ns(75)}},
    // timezone(-timedelta(hours=5, ...), 'EEEEEEEEEE'): 0.87 us with its
    // name and offset
    {Printed::TimeZone, {.each = ns(1300), .deeper = ns(40), .levels = 1}},
    // Decimal('-1.234567890123456789E-999999999'): 0.19 us with its text
    {Printed::Decimal, {.each = ns(500), .deeper = ns(12), .levels = 1}},
    // Fraction(-(2**62 - 1), 2**62 + 1): 0.37 us with its ints
    {Printed::Fraction, {.each = ns(800), .deeper = ns(14), .levels = 1}},
    // UUID(int=2**128 - 1, is_safe=SafeUUID.safe): 1.0 us
    {Printed::Uuid, {.each = ns(1600), .deeper = ns(48)}},
    // OrderedDict({0: 0}): 0.78 us; 0.22 us an entry of ints
    {Printed::OrderedDict, {.each = ns(1200), .item = ns(100), .deeper = ns(17), .levels = 2}},
    // deque([0], maxlen=2**62): 0.58 us
    {Printed::Deque, {.each = ns(800), .deeper = ns(40), .levels = 2}},
    // Counter({0: 0}): 1.1 us; 0.34 us an entry of ints among 10^5
    {Printed::Counter, {.each = ns(3500), .item = ns(150), .deeper = ns(12), .levels = 2}},
    // PurePosixPath('\x01\x01\x01'), printed first: 6.4 us; 0.6 us a part
    // of a PureWindowsPath, with its texts
    {Printed::Path, {.each = ns(10000), .item = ns(1000), .deeper = ns(30), .levels = 2}},
    // Each comparison of a Counter's sort, for each pair of numbers two of
    // its values hold, when they hold a Fraction, or a Decimal and other
    // numbers: converting or multiplying them takes the square of the
    // largest int, Fraction term or float (2^1074) they hold.
    // Decimal('1') < an int of 40,000 bytes: 138 ms (0.086 ns a square
    // byte); Decimal('1') < a Fraction of 8,192-byte terms: 12 ms (0.18);
    // Fraction(3**20000, 7) < 5e-324: 42 us
    {Printed::NumberComparison, {.each = ns(10000), .square = ns(0.22)}},
};

constexpr bool prices_in_order() {
    std::size_t k = 0;
    for (const PriceRow &row : kPrices)
        if (row.kind != static_cast<Printed>(k++))
            return false;
    return k == static_cast<std::size_t>(Printed::Count);
}
static_assert(prices_in_order(), "every kind has its row, in the order of Printed");

constexpr const Price &price_of(Printed kind) { return kPrices[static_cast<std::size_t>(kind)].price; }

}  // namespace tolvar::serialization::pickle_loader
