// tolvar.serialization.basic: JSON, pickle, 8-byte integer and float, and text
// payloads.
//
// JSON text is produced natively, character for character what json.dumps
// writes with its default options (", " and ": " separators, ASCII escapes,
// float repr, NaN/Infinity); parsing goes through the json module's own C
// scanner. Pickles are written by the pickle module and read back through a
// restricted unpickler: payloads come from the network, and a plain
// pickle.loads of a stranger's bytes runs whatever callable they name.
#include "serialization/basic.hpp"

#include "support/module_tree.hpp"
#include "support/record.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tolvar::serialization {
namespace basic {
namespace {

Kept g_functions[FnCount];
Kept g_json_scan_once;      // json._default_decoder.scan_once
Kept g_json_decode_error;   // json.JSONDecodeError
Kept g_json_loads;          // json.loads
Kept g_pickle;              // the pickle module
Kept g_pickle_dumps;        // pickle.dumps
Kept g_pickle_loads;        // pickle.loads
Kept g_unpickling_error;    // pickle.UnpicklingError
Kept g_unpickler_find_class;// pickle.Unpickler.find_class
Kept g_restricted_unpickler;// the Unpickler subclass below
Kept g_py_find_class;       // pickle._Unpickler.find_class
Kept g_py_load_build;       // pickle._Unpickler.load_build
Kept g_checked_unpickler;   // the pure-Python Unpickler subclass for NumPy pickles
Kept g_numpy_pickle;        // raised to move a pickle to the checked unpickler
Kept g_dtype_type;          // numpy.dtype
Kept g_ndarray_type;        // numpy.ndarray
Kept g_reconstruct;         // numpy._core.multiarray._reconstruct
Kept g_ndarray_token;       // what untrusted pickles get for numpy.ndarray
Kept g_guarded_reconstruct; // what they get for _reconstruct
Kept g_guarded_bytearray;   // see guarded_bytearray
Kept g_bytes_io;            // io.BytesIO
Kept g_struct_error;        // struct.error
Kept g_struct_pack;         // struct.pack

// ---------------------------------------------------------------- JSON text

constexpr char kHex[] = "0123456789abcdef";

class JsonWriter {
public:
    explicit JsonWriter(std::string &out) : out_(out) {}

    void value(PyObject *o) {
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
        for (PyObject *p : path_)
            if (p == container)
                raise(PyExc_ValueError, "Circular reference detected");
        path_.push_back(container);
    }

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
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred())
                throw nb::python_error();
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out_.append(buf, r.ptr - buf);
            return;
        }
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
        char *text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text)
            throw nb::python_error();
        out_ += text;
        PyMem_Free(text);
    }

    void floating(PyObject *o) { float_text(PyFloat_AS_DOUBLE(o)); }

    void append_ascii(PyObject *text) {
        Py_ssize_t size = 0;
        const char *p = PyUnicode_AsUTF8AndSize(text, &size);
        if (!p)
            throw nb::python_error();
        out_.append(p, static_cast<std::size_t>(size));
    }

    void array(PyObject *seq) {
        // Exact lists and tuples are read directly; subclasses are iterated,
        // as PySequence_Fast does for the json module.
        nb::object fast = (PyList_CheckExact(seq) || PyTuple_CheckExact(seq))
                              ? nb::borrow(seq)
                              : nb::steal(PySequence_Fast(seq, "_iterencode_list needs a sequence"));
        if (!fast.is_valid())
            throw nb::python_error();
        if (PySequence_Fast_GET_SIZE(fast.ptr()) == 0) {
            out_ += "[]";
            return;
        }
        enter(seq);
        out_ += '[';
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
            if (i)
                out_ += ", ";
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i));
            value(item.ptr());
        }
        out_ += ']';
        path_.pop_back();
    }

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
            text += std::string(Py_TYPE(k)->tp_name).substr(0, 100);
            raise(PyExc_TypeError, text);
        }
        out_ += '"';
    }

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
                if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
                    raise(PyExc_ValueError, "items must return 2-tuples");
                member(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1), first);
            }
        }
        out_ += '}';
        path_.pop_back();
    }

    std::string &out_;
    std::vector<PyObject *> path_;
};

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

[[noreturn]] void raise_json_error(const char *message, PyObject *doc, Py_ssize_t pos) {
    nb::object error = g_json_decode_error.get()(message, nb::handle(doc), pos);
    PyErr_SetObject(g_json_decode_error.ptr, error.ptr());
    throw nb::python_error();
}

// json.loads(text) for a str, through the json module's default scanner.
nb::object load_json_text(PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n > 0 && PyUnicode_READ_CHAR(text, 0) == 0xfeff)
        raise_json_error("Unexpected UTF-8 BOM (decode using utf-8-sig)", text, 0);
    Py_ssize_t start = skip_json_whitespace(text, 0);
    nb::object index = nb::steal(PyLong_FromSsize_t(start));
    PyObject *args[] = {text, index.ptr()};
    nb::object result = nb::steal(PyObject_Vectorcall(g_json_scan_once.ptr, args, 2, nullptr));
    if (!result.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration))
            throw nb::python_error();
        nb::python_error stop;
        nb::object at = nb::borrow(stop.value()).attr("value");
        Py_ssize_t pos = PyLong_AsSsize_t(at.ptr());
        if (pos == -1 && PyErr_Occurred())
            throw nb::python_error();
        raise_json_error("Expecting value", text, pos);
    }
    nb::object obj = nb::borrow(PyTuple_GET_ITEM(result.ptr(), 0));
    Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(result.ptr(), 1));
    if (end == -1 && PyErr_Occurred())
        throw nb::python_error();
    end = skip_json_whitespace(text, end);
    if (end != n)
        raise_json_error("Extra data", text, end);
    return obj;
}

// ------------------------------------------------------------------ pickles

struct AllowedGlobal {
    const char *module;
    const char *name;
};

// What pickles of builtin scalars and containers and of NumPy arrays, scalars
// and dtypes name (protocols 2 to 5; the other builtin values have opcodes of
// their own). Each of these only rebuilds a value of its own type; none runs
// code chosen by the sender. bytearray is handed out guarded (see below).
constexpr AllowedGlobal kAllowedGlobals[] = {
    {"builtins", "set"}, {"builtins", "frozenset"}, {"builtins", "complex"},
    {"builtins", "bytearray"},
    // protocol 2 writes bytes as _codecs.encode(text, "latin1")
    {"_codecs", "encode"},
    {"numpy", "ndarray"}, {"numpy", "dtype"},
    {"numpy._core.multiarray", "_reconstruct"}, {"numpy._core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"},
    {"numpy._core._internal", "_convert_to_stringdtype_kwargs"},
    // the module names NumPy 1.x writes
    {"numpy.core.multiarray", "_reconstruct"}, {"numpy.core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},
};

bool allowed_by_default(std::string_view module, std::string_view name) {
    if (module == "__builtin__")  // protocol 2 spelling of builtins
        module = "builtins";
    for (const AllowedGlobal &g : kAllowedGlobals)
        if (module == g.module && name == g.name)
            return true;
    return false;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Calls `f` on each entry of TOLVAR_PICKLE_ALLOW until it returns true.
template <class F>
bool any_trusted_entry(F &&f) {
    const char *env = std::getenv("TOLVAR_PICKLE_ALLOW");
    if (!env)
        return false;
    std::string_view rest(env);
    while (true) {
        std::size_t comma = rest.find(',');
        std::string_view entry = trim(rest.substr(0, comma));
        if (!entry.empty() && f(entry))
            return true;
        if (comma == std::string_view::npos)
            return false;
        rest.remove_prefix(comma + 1);
    }
}

bool trust_everything() {
    return any_trusted_entry([](std::string_view e) { return e == "*"; });
}

bool trusted_module(std::string_view module) {
    return any_trusted_entry([module](std::string_view e) {
        return e == "*" || module == e ||
               (module.size() > e.size() && module.substr(0, e.size()) == e && module[e.size()] == '.');
    });
}

// bytearray as pickles call it (from bytes, or from text and an encoding),
// never bytearray(n): that would let a few bytes of pickle claim any amount of
// zeroed memory.
nb::object guarded_bytearray(nb::args args) {
    if (args.size() > 0 && !PyBytes_Check(args[0].ptr()) && !PyUnicode_Check(args[0].ptr()) &&
        !PyByteArray_Check(args[0].ptr()))
        raise(g_unpickling_error.ptr,
              "refusing to build a bytearray from a " +
                  std::string(Py_TYPE(args[0].ptr())->tp_name) + " in an untrusted pickle");
    return checked(PyObject_Call(reinterpret_cast<PyObject *>(&PyByteArray_Type), args.ptr(), nullptr));
}

// The allowed globals for either unpickler. NumPy's dtypes are rebuilt from
// a state tuple that can set their internal flags (claiming, say, that float64
// elements are object references, which ends in a crash), so pickles naming
// NumPy are loaded by the pure-Python unpickler, whose BUILD step is checked
// (checked_build). The C unpickler raises g_numpy_pickle to hand them over.
nb::object find_allowed_class(nb::handle self, nb::handle module, nb::handle name, bool checked) {
    const std::string module_text = text_of(module), name_text = text_of(name);
    if (PyUnicode_Check(module.ptr()) && PyUnicode_Check(name.ptr())) {
        const Kept &base = checked ? g_py_find_class : g_unpickler_find_class;
        if (trusted_module(module_text))
            return base.get()(self, module, name);
        if (allowed_by_default(module_text, name_text)) {
            if (name_text == "bytearray")
                return nb::borrow(g_guarded_bytearray.get());
            if (!checked && module_text.compare(0, 5, "numpy") == 0)
                raise(g_numpy_pickle.ptr, module_text);
            if (name_text == "ndarray")
                return nb::borrow(g_ndarray_token.get());
            if (name_text == "_reconstruct")
                return nb::borrow(g_guarded_reconstruct.get());
            return base.get()(self, module, name);
        }
    }
    raise(g_unpickling_error.ptr,
          "refusing to load global '" + module_text + "." + name_text +
              "' from an untrusted pickle (builtin values and NumPy arrays are allowed; list "
              "trusted module prefixes in TOLVAR_PICKLE_ALLOW, or set it to \"*\" to trust "
              "every pickle)");
}

[[noreturn]] void refuse_dtype(const std::string &why) {
    raise(g_unpickling_error.ptr, "refusing a NumPy dtype state from an untrusted pickle: " + why);
}

nb::object dtype_of(nb::handle description) { return g_dtype_type.get()(description); }

// The dtype a pickled state describes, built through NumPy's public
// constructors only: dtype.__setstate__ trusts its state (a datetime dtype
// given a state without units crashes in it; flags in the state can claim
// that float64 elements are object references).
nb::object dtype_from_state(nb::handle original, nb::handle state) {
    if (!PyTuple_Check(state.ptr()) || (PyTuple_GET_SIZE(state.ptr()) != 8 && PyTuple_GET_SIZE(state.ptr()) != 9))
        refuse_dtype("not a tuple of 8 or 9 items");
    nb::tuple st = nb::borrow<nb::tuple>(state);
    const std::string endian = text_of(st[1]);
    nb::handle subarray = st[2], names = st[3], fields = st[4];
    const long elsize = nb::cast<long>(st[5]);
    const long flags = nb::cast<long>(st[7]);
    nb::object extra = st.size() == 9 ? nb::borrow(st[8]) : nb::none();
    const std::string kind = text_of(original.attr("kind"));
    nb::object metadata = nb::none();
    nb::object result;
    if (!subarray.is_none()) {
        if (!PyTuple_Check(subarray.ptr()) || PyTuple_GET_SIZE(subarray.ptr()) != 2 ||
            !PyObject_TypeCheck(PyTuple_GET_ITEM(subarray.ptr(), 0),
                                reinterpret_cast<PyTypeObject *>(g_dtype_type.ptr)))
            refuse_dtype("malformed subarray");
        result = dtype_of(subarray);
    } else if (!names.is_none()) {
        nb::list name_list, formats, offsets, titles;
        bool titled = false;
        for (nb::handle name : names) {
            nb::object entry = fields[name];
            if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) < 2 ||
                PyTuple_GET_SIZE(entry.ptr()) > 3 ||
                !PyObject_TypeCheck(PyTuple_GET_ITEM(entry.ptr(), 0),
                                    reinterpret_cast<PyTypeObject *>(g_dtype_type.ptr)))
                refuse_dtype("malformed field");
            name_list.append(name);
            formats.append(nb::handle(PyTuple_GET_ITEM(entry.ptr(), 0)));
            offsets.append(nb::handle(PyTuple_GET_ITEM(entry.ptr(), 1)));
            if (PyTuple_GET_SIZE(entry.ptr()) == 3) {
                titled = true;
                titles.append(nb::handle(PyTuple_GET_ITEM(entry.ptr(), 2)));
            } else {
                titles.append(nb::none());
            }
        }
        nb::dict layout;
        layout["names"] = name_list;
        layout["formats"] = formats;
        layout["offsets"] = offsets;
        layout["itemsize"] = elsize;
        if (titled)
            layout["titles"] = titles;
        result = g_dtype_type.get()(layout, "align"_a = (flags & 0x80) != 0);
    } else if (kind == "M" || kind == "m") {
        // (metadata, (unit, multiplier, 1, 1))
        if (!extra.is_valid() || !PyTuple_Check(extra.ptr()) || PyTuple_GET_SIZE(extra.ptr()) != 2 ||
            !PyTuple_Check(PyTuple_GET_ITEM(extra.ptr(), 1)) ||
            PyTuple_GET_SIZE(PyTuple_GET_ITEM(extra.ptr(), 1)) != 4)
            refuse_dtype("datetime without its unit");
        metadata = nb::borrow(PyTuple_GET_ITEM(extra.ptr(), 0));
        nb::handle unit_info = PyTuple_GET_ITEM(extra.ptr(), 1);
        nb::handle unit = PyTuple_GET_ITEM(unit_info.ptr(), 0);
        if (!PyBytes_Check(unit.ptr()))
            refuse_dtype("datetime unit is not bytes");
        const std::string unit_text(PyBytes_AS_STRING(unit.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(unit.ptr())));
        const long multiplier = nb::cast<long>(nb::handle(PyTuple_GET_ITEM(unit_info.ptr(), 1)));
        std::string text = kind + "8";
        if (unit_text != "generic")
            text += "[" + (multiplier == 1 ? std::string() : std::to_string(multiplier)) + unit_text + "]";
        result = dtype_of(nb::str(text.c_str()));
    } else if ((kind == "U" || kind == "S" || kind == "V") && elsize >= 0) {
        if (kind == "U" && elsize % 4 != 0)
            refuse_dtype("text item size not a multiple of 4");
        result = dtype_of(nb::str((kind + std::to_string(kind == "U" ? elsize / 4 : elsize)).c_str()));
    } else {
        result = nb::borrow(original);
    }
    if (st.size() == 9 && kind != "M" && kind != "m")
        metadata = extra;
    // NumPy writes the native order as "<" or ">" and reads it back as "=".
    const char *native = std::endian::native == std::endian::little ? "<" : ">";
    if ((endian == "<" || endian == ">") && endian != native &&
        text_of(result.attr("byteorder")) != "|")
        result = result.attr("newbyteorder")(endian.c_str());
    if (!metadata.is_none())
        result = g_dtype_type.get()(result, "metadata"_a = metadata);
    return result;
}

// numpy.ndarray called from a pickle could view the pickle's own bytes as an
// array of object pointers. NumPy's pickles only hand the class to
// _reconstruct, so untrusted ones get a token that _reconstruct (guarded)
// turns back into the class, and that refuses to be called itself.
nb::object ndarray_token(nb::args) {
    raise(g_unpickling_error.ptr, "refusing to call numpy.ndarray from an untrusted pickle");
}

nb::object guarded_reconstruct(nb::handle subtype, nb::handle shape, nb::handle dtype) {
    if (!subtype.is(g_ndarray_token.get()))
        raise(g_unpickling_error.ptr,
              "refusing numpy _reconstruct of anything but numpy.ndarray in an untrusted pickle");
    // NumPy's pickles reconstruct an empty array and fill it through
    // __setstate__; a shape with elements would let a few bytes of pickle
    // allocate and fill gigabytes.
    nb::object count = nb::module_::import_("math").attr("prod")(shape);
    if (!count.equal(nb::int_(0)))
        raise(g_unpickling_error.ptr,
              "refusing numpy _reconstruct of a non-empty shape in an untrusted pickle");
    return g_reconstruct.get()(g_ndarray_type.get(), shape, dtype);
}

// ndarray.__setstate__ fills an array of Python objects from a list without
// checking that the list is long enough, and crashes when it is not.
void check_array_state(nb::handle state) {
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) < 4)
        return;  // NumPy refuses it
    const Py_ssize_t n = PyTuple_GET_SIZE(state.ptr());
    nb::handle shape = PyTuple_GET_ITEM(state.ptr(), n - 4);
    nb::handle dtype = PyTuple_GET_ITEM(state.ptr(), n - 3);
    nb::handle data = PyTuple_GET_ITEM(state.ptr(), n - 1);
    if (!PyObject_TypeCheck(dtype.ptr(), reinterpret_cast<PyTypeObject *>(g_dtype_type.ptr)) ||
        !is_true(dtype.attr("hasobject")))
        return;
    nb::object count = nb::int_(1);
    for (nb::handle size : shape)
        count = checked(PyNumber_Multiply(count.ptr(), size.ptr()));
    if (!PyList_Check(data.ptr()) || !nb::int_(PyList_GET_SIZE(data.ptr())).equal(count))
        raise(g_unpickling_error.ptr,
              "refusing a NumPy object array from an untrusted pickle: its data does not hold "
              "one item per element");
}

// BYTEARRAY8 for the checked unpickler: the pure-Python one copies the
// item through a slow path of its frame reader; this reads it in one piece.
void checked_bytearray8(nb::handle self) {
    nb::object head = self.attr("read")(8);
    ByteView size_bytes(head);
    if (size_bytes.size() != 8)
        raise(g_unpickling_error.ptr, "pickle data was truncated");
    std::uint64_t size = 0;
    for (int k = 7; k >= 0; --k)
        size = (size << 8) | static_cast<unsigned char>(size_bytes.data()[k]);
    nb::object body = self.attr("read")(size);
    ByteView item(body);
    if (item.size() != size)
        raise(g_unpickling_error.ptr, "pickle data was truncated");
    self.attr("append")(checked(PyByteArray_FromStringAndSize(item.data(), static_cast<Py_ssize_t>(size))));
}

// BUILD for the checked unpickler: a dtype's state never reaches
// dtype.__setstate__; the dtype it describes is built anew and takes the
// original's place on the stack and in the memo.
void checked_build(nb::handle self) {
    nb::object stack = self.attr("stack");
    const Py_ssize_t n = PyList_Check(stack.ptr()) ? PyList_GET_SIZE(stack.ptr()) : 0;
    if (n >= 2 && PyObject_TypeCheck(PyList_GET_ITEM(stack.ptr(), n - 2),
                                     reinterpret_cast<PyTypeObject *>(g_ndarray_type.ptr)))
        check_array_state(nb::handle(PyList_GET_ITEM(stack.ptr(), n - 1)));
    if (n < 2 || !PyObject_TypeCheck(PyList_GET_ITEM(stack.ptr(), n - 2),
                                     reinterpret_cast<PyTypeObject *>(g_dtype_type.ptr))) {
        g_py_load_build.get()(self);
        return;
    }
    nb::object state = nb::borrow(PyList_GET_ITEM(stack.ptr(), n - 1));
    nb::object original = nb::borrow(PyList_GET_ITEM(stack.ptr(), n - 2));
    nb::object fresh;
    try {
        fresh = dtype_from_state(original, state);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) || e.matches(g_unpickling_error.ptr))
            throw;
        refuse_dtype(text_of(e.value()));
    } catch (std::exception &e) {  // a cast of the state's numbers
        refuse_dtype(e.what());
    }
    if (PyList_SetSlice(stack.ptr(), n - 2, n, nullptr) != 0 || PyList_Append(stack.ptr(), fresh.ptr()) != 0)
        throw nb::python_error();
    nb::object memo = self.attr("memo");
    if (PyDict_Check(memo.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(memo.ptr(), &pos, &key, &value))
            if (value == original.ptr() && PyDict_SetItem(memo.ptr(), key, fresh.ptr()) != 0)
                throw nb::python_error();
    }
}

// CPython's unpickler trusts some numbers in the stream with memory: a memo
// index (PUT, BINPUT, LONG_BINPUT) grows its memo table to twice that index,
// zero-filled, and a BINBYTES/BINBYTES8/BYTEARRAY8 item is allocated at its
// announced length before it is read. A few bytes could thus claim gigabytes.
// This pass walks the opcodes first and refuses lengths beyond the end of the
// data and memo indices beyond anything the data could number. It stops at
// STOP, and at anything it does not know, leaving that to the unpickler.
class PickleScan {
public:
    PickleScan(const unsigned char *data, std::size_t size) : p_(data), n_(size) {}

    void run() {
        while (i_ < n_) {
            if (frame_end_ && i_ == frame_end_)
                frame_end_ = 0;
            if (!step())
                return;
            // CPython reads an opcode that runs past the end of its frame
            // from the wrong place.
            if (frame_end_ && i_ > frame_end_)
                raise(g_unpickling_error.ptr, "pickle exhausted before end of frame");
        }
    }

private:
    // Moves past one opcode and its argument; false where the scan ends.
    bool step() {
        const unsigned char op = p_[i_++];
        switch (op) {
            case '.': return false;  // STOP
            // no argument
            case '(': case '0': case '1': case '2': case 'N': case 'Q': case 'R':
            case 'a': case 'b': case 'd': case '}': case 'e': case 'l': case ']':
            case 'o': case 's': case 't': case ')': case 'u': case 0x81: case 0x85:
            case 0x86: case 0x87: case 0x88: case 0x89: case 0x8f: case 0x90:
            case 0x91: case 0x92: case 0x93: case 0x94: case 0x97: case 0x98:
                break;
            // fixed-size argument
            case 'K': case 'h': case 0x80: case 0x82: skip(1); break;
            case 'M': case 0x83: skip(2); break;
            case 'J': case 'j': case 0x84: skip(4); break;
            case 'G': skip(8); break;
            case 0x95: {  // FRAME
                if (frame_end_)
                    raise(g_unpickling_error.ptr,
                          "beginning of a new frame before end of current frame");
                const std::uint64_t length = fixed(8);
                if (length > n_ - i_)
                    truncated();
                frame_end_ = i_ + static_cast<std::size_t>(length);
                if (frame_end_ == i_)
                    frame_end_ = 0;
                break;
            }
            case 'q': memo(fixed(1)); break;
            case 'r': memo(fixed(4)); break;
            // length-prefixed argument
            case 'U': case 'C': case 0x8a: case 0x8c: skip(fixed(1)); break;
            case 'T': case 'X': case 'B': case 0x8b: skip(fixed(4)); break;
            case 0x8d: case 0x8e: case 0x96: skip(fixed(8)); break;
            // newline-terminated arguments
            case 'F': case 'I': case 'L': case 'P': case 'S': case 'V': case 'g':
                if (!line()) return false;
                break;
            case 'c': case 'i':
                if (!line() || !line()) return false;
                break;
            case 'p': {
                std::size_t start = i_;
                if (!line()) return false;
                memo_text(start, i_ - 1);
                break;
            }
            default: return false;
        }
        return true;
    }

    [[noreturn]] void truncated() { raise(g_unpickling_error.ptr, "pickle data was truncated"); }

    void skip(std::uint64_t count) {
        if (count > n_ - i_)
            truncated();
        i_ += static_cast<std::size_t>(count);
    }

    std::uint64_t fixed(std::size_t width) {
        if (width > n_ - i_)
            truncated();
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < width; ++k)
            v |= static_cast<std::uint64_t>(p_[i_ + k]) << (8 * k);
        i_ += width;
        return v;
    }

    // Moves past the next newline; false when there is none.
    bool line() {
        const void *nl = std::memchr(p_ + i_, '\n', n_ - i_);
        if (!nl)
            return false;
        i_ = static_cast<std::size_t>(static_cast<const unsigned char *>(nl) - p_) + 1;
        return true;
    }

    void memo(std::uint64_t index) {
        // Picklers number memo entries from 0, one per entry stored, and each
        // costs at least one byte of stream.
        if (index >= n_)
            refuse_index(std::to_string(index));
    }

    // PUT's index is decimal text. Picklers write plain digits only; the
    // unpickler would also take signs, blanks and underscores ("2_000_000_000"),
    // which would slip past the bound, so anything but digits is refused.
    void memo_text(std::size_t from, std::size_t to) {
        std::uint64_t v = 0;
        for (std::size_t k = from; k < to; ++k) {
            if (p_[k] < '0' || p_[k] > '9')
                refuse_index(std::string(reinterpret_cast<const char *>(p_ + from), to - from));
            v = v * 10 + (p_[k] - '0');
            if (v >= n_)
                refuse_index(std::string(reinterpret_cast<const char *>(p_ + from), to - from));
        }
    }

    [[noreturn]] void refuse_index(const std::string &index) {
        raise(g_unpickling_error.ptr, "memo index " + index + " is out of range for a pickle of " +
                                          std::to_string(n_) + " bytes");
    }

    const unsigned char *p_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::size_t frame_end_ = 0;  // end of the current frame, 0 outside frames
};

// -------------------------------------------------------------- byte inputs

bool is_default_encoding(nb::handle encoding) {
    return PyUnicode_CheckExact(encoding.ptr()) &&
           PyUnicode_CompareWithASCIIString(encoding.ptr(), "utf-8") == 0;
}

// struct.pack(format, value) for the values the native path does not take:
// the struct module converts them, or raises its own error.
void pack_through_struct(const char *format, nb::handle value, char *out) {
    nb::object packed = g_struct_pack.get()(format, value);
    std::memcpy(out, PyBytes_AS_STRING(packed.ptr()), 8);
}

}  // namespace

PyObject *function(Fn fn) noexcept { return g_functions[fn].ptr; }

const char *name(Fn fn) noexcept {
    static const char *const names[FnCount] = {
        "serialize_json",  "deserialize_json",  "serialize_pickle", "deserialize_pickle",
        "serialize_float", "deserialize_float", "serialize_int",    "deserialize_int",
        "serialize_string", "deserialize_string"};
    return names[fn];
}


nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

ByteView::ByteView(nb::handle o) {
    if (PyObject_GetBuffer(o.ptr(), &view_, PyBUF_SIMPLE) != 0)
        throw nb::python_error();
}

nb::object bytes_from(const char *data, std::size_t size) {
    return checked(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
}

void raise(PyObject *type, std::string_view text) {
    nb::object message = nb::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message.is_valid())
        throw nb::python_error();
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

void append_json(std::string &out, nb::handle value) {
    JsonWriter(out).value(value.ptr());
}

nb::object parse_json(const char *data, std::size_t size) {
    nb::object text = checked(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict"));
    return load_json_text(text.ptr());
}

nb::object dump_pickle(nb::handle value) {
    nb::object protocol = g_pickle.get().attr("HIGHEST_PROTOCOL");
    support::UnwindStop stop;  // pickling runs the value's own methods
    return g_pickle_dumps.get()(value, "protocol"_a = protocol);
}

nb::object load_pickle(nb::handle data) {
    if (trust_everything())
        return g_pickle_loads.get()(data);
    {
        ByteView view(data);
        PickleScan(reinterpret_cast<const unsigned char *>(view.data()), view.size()).run();
    }
    try {
        return g_restricted_unpickler.get()(g_bytes_io.get()(data)).attr("load")();
    } catch (nb::python_error &e) {
        if (!e.matches(g_numpy_pickle.ptr))
            throw;
    }
    return g_checked_unpickler.get()(g_bytes_io.get()(data)).attr("load")();
}

void pack_int(nb::handle value, char *out) {
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            std::int64_t x = v;
            std::memcpy(out, &x, 8);
            return;
        }
        PyErr_Clear();
    }
    pack_through_struct("=q", value, out);
}

void pack_float(nb::handle value, char *out) {
    double d;
    if (PyFloat_Check(value.ptr())) {
        d = PyFloat_AS_DOUBLE(value.ptr());
    } else if (PyLong_CheckExact(value.ptr()) || PyBool_Check(value.ptr())) {
        d = PyLong_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            pack_through_struct("=d", value, out);
            return;
        }
    } else {
        pack_through_struct("=d", value, out);
        return;
    }
    std::memcpy(out, &d, 8);
}

nb::object unpack_int(const char *data, std::size_t size) {
    if (size != 8)
        raise(g_struct_error.ptr, "unpack requires a buffer of 8 bytes");
    std::int64_t v;
    std::memcpy(&v, data, 8);
    return checked(PyLong_FromLongLong(v));
}

nb::object unpack_float(const char *data, std::size_t size) {
    if (size != 8)
        raise(g_struct_error.ptr, "unpack requires a buffer of 8 bytes");
    double d;
    std::memcpy(&d, data, 8);
    return checked(PyFloat_FromDouble(d));
}

nb::object encode_text(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr()))
        return checked(PyUnicode_AsUTF8String(value.ptr()));
    return value.attr("encode")("utf-8");
}

}  // namespace basic

void define_basic(nb::module_ &m) {
    using namespace basic;
    nb::module_ json = nb::module_::import_("json");
    nb::module_ pickle = nb::module_::import_("pickle");
    nb::module_ struct_ = nb::module_::import_("struct");
    m.attr("json") = json;
    m.attr("pickle") = pickle;
    m.attr("struct") = struct_;
    m.attr("Any") = nb::module_::import_("typing").attr("Any");

    g_json_scan_once.set(json.attr("_default_decoder").attr("scan_once"));
    g_json_decode_error.set(json.attr("JSONDecodeError"));
    g_json_loads.set(json.attr("loads"));
    g_pickle.set(pickle);
    g_pickle_dumps.set(pickle.attr("dumps"));
    g_pickle_loads.set(pickle.attr("loads"));
    g_unpickling_error.set(pickle.attr("UnpicklingError"));
    g_unpickler_find_class.set(pickle.attr("Unpickler").attr("find_class"));
    g_bytes_io.set(nb::module_::import_("io").attr("BytesIO"));
    g_struct_error.set(struct_.attr("error"));
    g_struct_pack.set(struct_.attr("pack"));

    g_guarded_bytearray.set(nb::cpp_function(&guarded_bytearray, nb::name("bytearray")));
    g_dtype_type.set(nb::module_::import_("numpy").attr("dtype"));
    g_ndarray_type.set(nb::module_::import_("numpy").attr("ndarray"));
    g_reconstruct.set(nb::module_::import_("numpy._core.multiarray").attr("_reconstruct"));
    g_ndarray_token.set(nb::cpp_function(&ndarray_token, nb::name("ndarray")));
    g_guarded_reconstruct.set(nb::cpp_function(&guarded_reconstruct, nb::name("_reconstruct"),
                                               nb::arg("subtype").none(), nb::arg("shape").none(),
                                               nb::arg("dtype").none()));
    g_numpy_pickle.set(support::make_class(m, "_NumpyPickle", nb::dict(),
                                           nb::make_tuple(nb::handle(PyExc_Exception))));
    nb::dict ns;
    ns["__doc__"] = "Unpickler that rebuilds only builtin values, plus the modules trusted in "
                    "TOLVAR_PICKLE_ALLOW; pickles naming NumPy go to _CheckedUnpickler.";
    ns["find_class"] = support::method(
        "find_class",
        [](nb::handle self, nb::handle module, nb::handle name) {
            return find_allowed_class(self, module, name, false);
        },
        nb::arg("module").none(), nb::arg("name").none());
    g_restricted_unpickler.set(support::make_class(
        m, "_RestrictedUnpickler", ns, nb::make_tuple(pickle.attr("Unpickler"))));

    nb::object py_unpickler = pickle.attr("_Unpickler");
    g_py_find_class.set(py_unpickler.attr("find_class"));
    g_py_load_build.set(py_unpickler.attr("load_build"));
    nb::dict dispatch = nb::borrow<nb::dict>(checked(PyDict_Copy(py_unpickler.attr("dispatch").ptr())));
    dispatch[nb::int_('b')] = nb::cpp_function(&checked_build, nb::name("load_build"));
    dispatch[nb::int_(0x96)] = nb::cpp_function(&checked_bytearray8, nb::name("load_bytearray8"));
    nb::dict checked_ns;
    checked_ns["__doc__"] = "Unpickler for pickles naming NumPy: the allowed globals of "
                            "_RestrictedUnpickler, and NumPy dtypes checked as they are rebuilt.";
    checked_ns["dispatch"] = dispatch;
    checked_ns["find_class"] = support::method(
        "find_class",
        [](nb::handle self, nb::handle module, nb::handle name) {
            return find_allowed_class(self, module, name, true);
        },
        nb::arg("module").none(), nb::arg("name").none());
    g_checked_unpickler.set(support::make_class(m, "_CheckedUnpickler", checked_ns,
                                                nb::make_tuple(py_unpickler)));

    m.def("serialize_json",
          [](nb::handle data) {
              std::string out;
              append_json(out, data);
              return bytes_from(out.data(), out.size());
          },
          support::exit_safe,
          nb::arg("data").none(), "JSON text of `data` (json.dumps defaults), encoded as UTF-8.");
    m.def("deserialize_json",
          [](nb::handle data) -> nb::object {
              if (PyBytes_CheckExact(data.ptr()))
                  return parse_json(PyBytes_AS_STRING(data.ptr()),
                                    static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
              nb::object text = data.attr("decode")("utf-8");
              if (PyUnicode_Check(text.ptr()))
                  return load_json_text(text.ptr());
              return g_json_loads.get()(text);
          },
          support::exit_safe, nb::arg("data").none(), "The value of UTF-8 JSON text.");
    m.def("serialize_pickle", [](nb::handle data) { return dump_pickle(data); }, support::exit_safe,
          nb::arg("data").none(),
          "Pickle of `data` at pickle.HIGHEST_PROTOCOL.");
    m.def("deserialize_pickle", [](nb::handle data) { return load_pickle(data); }, support::exit_safe,
          nb::arg("data").none(),
          "The value of a pickle. Only builtin values and NumPy arrays, scalars and dtypes are "
          "rebuilt unless TOLVAR_PICKLE_ALLOW trusts more modules (comma-separated prefixes, "
          "or \"*\" for all); any other global raises pickle.UnpicklingError.");
    m.def("serialize_float",
          [](nb::handle value) {
              char out[8];
              pack_float(value, out);
              return bytes_from(out, 8);
          },
          support::exit_safe,
          nb::arg("value").none(), "The value as an 8-byte double in host byte order (struct format \"=d\").");
    m.def("deserialize_float",
          [](nb::handle data) {
              ByteView view(data);
              return unpack_float(view.data(), view.size());
          },
          support::exit_safe, nb::arg("data").none(), "The float of exactly 8 bytes (struct format \"=d\").");
    m.def("serialize_int",
          [](nb::handle value) {
              char out[8];
              pack_int(value, out);
              return bytes_from(out, 8);
          },
          support::exit_safe,
          nb::arg("value").none(), "The value as an 8-byte signed integer in host byte order (struct format \"=q\").");
    m.def("deserialize_int",
          [](nb::handle data) {
              ByteView view(data);
              return unpack_int(view.data(), view.size());
          },
          support::exit_safe, nb::arg("data").none(),
          "The integer of exactly 8 bytes (struct format \"=q\").");
    m.def("serialize_string",
          [](nb::handle value, nb::handle encoding) -> nb::object {
              if (is_default_encoding(encoding))
                  return encode_text(value);
              return value.attr("encode")(encoding);
          },
          support::exit_safe,
          nb::arg("value").none(), nb::arg("encoding").none() = "utf-8", "The text encoded in `encoding` (strict).");
    m.def("deserialize_string",
          [](nb::handle data, nb::handle encoding) -> nb::object {
              if (PyBytes_CheckExact(data.ptr()) && is_default_encoding(encoding))
                  return checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()),
                                                      PyBytes_GET_SIZE(data.ptr()), "strict"));
              return data.attr("decode")(encoding);
          },
          support::exit_safe,
          nb::arg("data").none(), nb::arg("encoding").none() = "utf-8", "The bytes decoded in `encoding` (strict).");

    for (int i = 0; i < FnCount; ++i)
        g_functions[i].set(m.attr(name(static_cast<Fn>(i))));
}

}  // namespace tolvar::serialization
