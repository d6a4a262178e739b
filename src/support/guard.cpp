/*
 * Sorts and converts the exception in flight. Each function rethrows it with a bare throw and
 * tells it apart by catch clauses, so each must be called inside a catch block. Every function
 * rethrows an abi::__forced_unwind, so an ending thread keeps unwinding. report_unraisable uses
 * set_error_from_current to set the Python error, then hands it to PyErr_WriteUnraisable.
 */
#include "support/guard.hpp"

#include "support/text.hpp"

#include <cxxabi.h>
#include <new>

namespace tolvar::support {

std::string current_error_text() {
    try {
        throw;
    } catch (nb::python_error &e) {
        return error_text_of(e.value());
    } catch (std::exception &e) {
        return e.what();
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended by the exiting interpreter: let it unwind
    } catch (...) {
        return "unknown error";
    }
}

bool current_is_ordinary() {
    try {
        throw;
    } catch (nb::python_error &e) {
        // A Python error is ordinary only if it matches Exception, so KeyboardInterrupt or
        // SystemExit give false.
        return e.matches(PyExc_Exception);
    } catch (std::exception &) {
        // nanobind maps C++ exceptions (value_error, type_error, bad_alloc,
        // runtime_error, ...) to subclasses of Exception.
        return true;
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended by the exiting interpreter: let it unwind
    } catch (...) {
        return false;
    }
}

void pass_forced_unwind() {
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        // Every other exception ends here, swallowed.
        throw;
    } catch (...) {
    }
}

void set_error_from_current() {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        // A builtin type with no case below keeps RuntimeError.
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (std::bad_alloc &e) {
        // Caught before std::exception, from which bad_alloc derives, so that it maps to
        // MemoryError.
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (abi::__forced_unwind &) {
        throw;  // a thread ended by the exiting interpreter: let it unwind
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void report_unraisable(const char *where) {
    set_error_from_current();
    // PyErr_WriteUnraisable shows this context string with the error and clears the indicator.
    nb::str context(where);
    PyErr_WriteUnraisable(context.ptr());
}

}  // namespace tolvar::support
