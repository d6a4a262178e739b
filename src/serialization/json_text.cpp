/*
 * Writes Python values as JSON text, matching what json.dumps writes with its default options, and
 * reads JSON text through the json module's scanner. JsonWriter walks None, bools, str, int,
 * float, lists, tuples and dicts recursively into a string the caller owns. path_ holds the open
 * containers for cycle detection, and Nested holds the interpreter's recursion guard at each
 * nesting level. Reading rejects a leading BOM, skips whitespace and calls scan_once. It turns
 * StopIteration into "Expecting value" and any trailing text into "Extra data". init must run
 * before parse or parse_text, because both globals stay empty until then.
 */
#include "serialization/json_text.hpp"

#include "support/capi.hpp"
#include "support/text.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace tolvar::serialization::json_text {
namespace {

using support::ProcessLifetimeRef;
using support::raise;
using support::text_of;

// Called as scan_once(text, index); returns (object, end index) or raises StopIteration whose
// value is the failing position.
ProcessLifetimeRef g_scan_once;     // json._default_decoder.scan_once
ProcessLifetimeRef g_decode_error;  // json.JSONDecodeError

constexpr char kHex[] = "0123456789abcdef";

// Appends to a caller-owned string; a writer serves one append call and is discarded afterwards,
// so path_ needs no cleanup when a write throws.
class JsonWriter {
public:
    explicit JsonWriter(std::string &out) : out_(out) {}

    void value(PyObject *o) {
        // None, True and False are matched by identity before PyLong_Check because bool is an int
        // subclass; otherwise True would be written as 1.
        if (o == Py_None) {
            out_ += "null";
        } else if (o == Py_True) {
            out_ += "true";
        } else if (o == Py_False) {
            out_ += "false";
        } else if (PyUnicode_Check(o)) {
            string(o);
        } else if (PyLong_Check(o)) {
            integer(o);
        } else if (PyFloat_Check(o)) {
            floating(o);
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            // The guard lives for the whole nested write, and its destructor leaves the recursion
            // level even when the write throws.
            Nested nested;
            array(o);
        } else if (PyDict_Check(o)) {
            Nested nested;
            object(o);
        } else {
            unsupported(o);
        }
    }

private:
    // The json module's C encoder guards each nesting level the same way, so
    // deep structures end in the same RecursionError.
    struct Nested {
        Nested() {
            if (Py_EnterRecursiveCall(" while encoding a JSON object"))
                throw nb::python_error();
        }
        ~Nested() { Py_LeaveRecursiveCall(); }
    };

    // Containers being written, outermost first: meeting one again is a cycle.
    void enter(PyObject *container) {
        // A linear search of the open containers, whose depth the recursion guard bounds; array
        // and object pop their entry when they finish.
        for (PyObject *p : path_)
            if (p == container)
                raise(PyExc_ValueError, "Circular reference detected");
        path_.push_back(container);
    }

    // Uses the object's __class__.__name__, e.g. "Object of type set is not JSON serializable".
    [[noreturn]] static void unsupported(PyObject *o) {
        nb::object name = nb::borrow(o).attr("__class__").attr("__name__");
        std::string text = "Object of type ";
        text += text_of(name);
        text += " is not JSON serializable";
        raise(PyExc_TypeError, text);
    }

    void escape(Py_UCS4 c) {
        char buf[6] = {'\\', 'u', '0', '0', '0', '0'};
        buf[2] = kHex[(c >> 12) & 0xf];
        buf[3] = kHex[(c >> 8) & 0xf];
        buf[4] = kHex[(c >> 4) & 0xf];
        buf[5] = kHex[c & 0xf];
        out_.append(buf, 6);
    }

    void string(PyObject *s) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        const int kind = PyUnicode_KIND(s);
        const void *data = PyUnicode_DATA(s);
        out_ += '"';
        // One-byte strings hold code points up to 0xff; printable ASCII is copied in runs, so
        // "a\"b" appends "a", then \", then "b".
        if (kind == PyUnicode_1BYTE_KIND) {
            // Copy runs of printable ASCII at once.
            const unsigned char *p = static_cast<const unsigned char *>(data);
            Py_ssize_t run = 0;
            for (Py_ssize_t i = 0; i < n; ++i) {
                unsigned char c = p[i];
                if (c >= ' ' && c <= '~' && c != '\\' && c != '"')
                    continue;
                out_.append(reinterpret_cast<const char *>(p + run), i - run);
                special(c);
                run = i + 1;
            }
            out_.append(reinterpret_cast<const char *>(p + run), n - run);
        } else {
            for (Py_ssize_t i = 0; i < n; ++i) {
                Py_UCS4 c = PyUnicode_READ(kind, data, i);
                if (c >= ' ' && c <= '~' && c != '\\' && c != '"')
                    out_ += static_cast<char>(c);
                else
                    special(c);
            }
        }
        out_ += '"';
    }

    void special(Py_UCS4 c) {
        switch (c) {
            case '\\': out_ += "\\\\"; return;
            case '"': out_ += "\\\""; return;
            case '\b': out_ += "\\b"; return;
            case '\f': out_ += "\\f"; return;
            case '\n': out_ += "\\n"; return;
            case '\r': out_ += "\\r"; return;
            case '\t': out_ += "\\t"; return;
            default: break;
        }
        if (c >= 0x10000) {
            Py_UCS4 v = c - 0x10000;
            escape(0xd800 | ((v >> 10) & 0x3ff));
            escape(0xdc00 | (v & 0x3ff));
        } else {
            escape(c);
        }
    }

    // int.__repr__, whatever a subclass says about itself.
    void integer(PyObject *o) {
        // Values that fit in long long are formatted with to_chars; 24 bytes hold the 20
        // characters of the most negative one.
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            // -1 is a valid value, so only a pending exception marks a failure.
            if (v == -1 && PyErr_Occurred())
                throw nb::python_error();
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out_.append(buf, r.ptr - buf);
            return;
        }
        // On overflow, int's own repr is called, which yields ASCII digits for any size.
        nb::object text = nb::steal(PyLong_Type.tp_repr(o));
        if (!text.is_valid())
            throw nb::python_error();
        append_ascii(text.ptr());
    }

    // float.__repr__ for finite values; the bare words json writes otherwise.
    void float_text(double d) {
        if (!std::isfinite(d)) {
            out_ += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
            return;
        }
        // Mode 'r' gives the shortest text that reads back the same, and ADD_DOT_0 turns 1.0 into
        // "1.0" rather than "1"; the buffer must be freed with PyMem_Free.
        char *text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text)
            throw nb::python_error();
        out_ += text;
        PyMem_Free(text);
    }

    void floating(PyObject *o) { float_text(PyFloat_AS_DOUBLE(o)); }

    void append_ascii(PyObject *text) {
        out_.append(support::utf8_of(text));
    }

    void array(PyObject *seq) {
        // Exact lists and tuples are read directly; subclasses are iterated,
        // as PySequence_Fast does for the json module.
        nb::object fast = (PyList_CheckExact(seq) || PyTuple_CheckExact(seq))
                              ? nb::borrow(seq)
                              : nb::steal(PySequence_Fast(seq, "_iterencode_list needs a sequence"));
        if (!fast.is_valid())
            throw nb::python_error();
        // Empty containers are written before enter, so they never join path_ or the cycle check.
        if (PySequence_Fast_GET_SIZE(fast.ptr()) == 0) {
            out_ += "[]";
            return;
        }
        enter(seq);
        out_ += '[';
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
            if (i)
                out_ += ", ";
            // Holds its own reference to the item while it is written.
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i));
            value(item.ptr());
        }
        out_ += ']';
        path_.pop_back();
    }

    // Non-str keys are quoted: a NaN float key becomes "NaN", True becomes "true" and 3 becomes
    // "3"; True and False are tested before PyLong_Check for the same bool-is-int reason as in
    // value.
    void key(PyObject *k) {
        if (PyUnicode_Check(k)) {
            string(k);
            return;
        }
        out_ += '"';
        if (PyFloat_Check(k))
            float_text(PyFloat_AS_DOUBLE(k));
        else if (k == Py_True)
            out_ += "true";
        else if (k == Py_False)
            out_ += "false";
        else if (k == Py_None)
            out_ += "null";
        else if (PyLong_Check(k))
            integer(k);
        else {
            std::string text = "keys must be str, int, float, bool or None, not ";
            // The type name is cut to 100 characters.
            text += std::string(Py_TYPE(k)->tp_name).substr(0, 100);
            raise(PyExc_TypeError, text);
        }
        out_ += '"';
    }

    // `first` is shared by one object's members so that ", " goes only between them.
    void member(PyObject *k, PyObject *v, bool &first) {
        if (!first)
            out_ += ", ";
        first = false;
        key(k);
        out_ += ": ";
        value(v);
    }

    void object(PyObject *d) {
        if (PyDict_GET_SIZE(d) == 0) {
            out_ += "{}";
            return;
        }
        enter(d);
        out_ += '{';
        bool first = true;
        // Exact dicts are read in insertion order through PyDict_Next; key_ref and value_ref keep
        // the borrowed pair alive while nested writes run.
        if (PyDict_CheckExact(d)) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(d, &pos, &k, &v)) {
                nb::object key_ref = nb::borrow(k), value_ref = nb::borrow(v);
                member(k, v, first);
            }
        } else {
            // A subclass speaks through its items(), as with the json module.
            nb::object items = nb::steal(PyMapping_Items(d));
            if (!items.is_valid())
                throw nb::python_error();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
                // items() must yield exact pairs; any other item shape raises ValueError.
                if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
                    raise(PyExc_ValueError, "items must return 2-tuples");
                member(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1), first);
            }
        }
        out_ += '}';
        path_.pop_back();
    }

    // Borrowed: the string must outlive the writer, and the objects in path_ are kept alive by the
    // references further up the write.
    std::string &out_;
    std::vector<PyObject *> path_;
};

// Skips only the four JSON whitespace characters and returns n when it reaches the end.
Py_ssize_t skip_json_whitespace(PyObject *s, Py_ssize_t i) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    while (i < n) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            break;
        ++i;
    }
    return i;
}

// Builds JSONDecodeError(message, doc, pos) and makes it the pending exception, which
// nb::python_error then captures.
[[noreturn]] void raise_json_error(const char *message, PyObject *doc, Py_ssize_t pos) {
    nb::object error = g_decode_error.get()(message, nb::handle(doc), pos);
    PyErr_SetObject(g_decode_error.ptr, error.ptr());
    throw nb::python_error();
}

// json.loads(text) for a str, through the json module's default scanner.
nb::object load_json_text(PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // The BOM is checked at index 0, before whitespace is skipped.
    if (n > 0 && PyUnicode_READ_CHAR(text, 0) == 0xfeff)
        raise_json_error("Unexpected UTF-8 BOM (decode using utf-8-sig)", text, 0);
    // scan_once does not skip leading whitespace itself, so it is given the first non-blank index:
    // "  " scans from 2.
    Py_ssize_t start = skip_json_whitespace(text, 0);
    nb::object index = nb::steal(PyLong_FromSsize_t(start));
    PyObject *args[] = {text, index.ptr()};
    nb::object result = nb::steal(PyObject_Vectorcall(g_scan_once.ptr, args, 2, nullptr));
    if (!result.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration))
            throw nb::python_error();
        // StopIteration's value is where no value could start, e.g. 0 for "".
        nb::python_error stop;
        nb::object at = nb::borrow(stop.value()).attr("value");
        Py_ssize_t pos = PyLong_AsSsize_t(at.ptr());
        if (pos == -1 && PyErr_Occurred())
            throw nb::python_error();
        raise_json_error("Expecting value", text, pos);
    }
    // Returns (object, end): for "[1] x", end is 3, whitespace moves it to 4, and 4 != 5 raises
    // "Extra data" at 4.
    nb::object obj = nb::borrow(PyTuple_GET_ITEM(result.ptr(), 0));
    Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(result.ptr(), 1));
    if (end == -1 && PyErr_Occurred())
        throw nb::python_error();
    end = skip_json_whitespace(text, end);
    if (end != n)
        raise_json_error("Extra data", text, end);
    return obj;
}

}  // namespace

// Each call makes a fresh writer, so nothing from an earlier failed call remains in path_.
void append(std::string &out, nb::handle value) {
    // json.dumps reaches its C encoder through a call that takes one level of
    // the same guard: without it, one nesting level more would be written.
    if (Py_EnterRecursiveCall(" while calling a Python object"))
        throw nb::python_error();
    // Leaves the guard level on both return and throw.
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    JsonWriter(out).value(value.ptr());
}

nb::object parse(const char *data, std::size_t size) {
    // Strict decoding, so invalid UTF-8 fails here before any JSON is read.
    nb::object text = support::checked(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict"));
    return load_json_text(text.ptr());
}

// `text` must already be a str; load_json_text reads it with the unicode macros without a type
// check.
nb::object parse_text(nb::handle text) { return load_json_text(text.ptr()); }

// Both references come from the json module and are kept for the life of the process.
void init(nb::handle json_module) {
    g_scan_once.set(json_module.attr("_default_decoder").attr("scan_once"));
    g_decode_error.set(json_module.attr("JSONDecodeError"));
}

}  // namespace tolvar::serialization::json_text
