// The unpickler for untrusted pickles, run once the pre-scan has passed
// them: CPython's semantics for every opcode (its stack, marks, memo,
// protocol-dependent names and error messages), except that what the stream
// names is never simply called. Calls and states of allow-list objects go to
// the rebuilders; only the globals of trusted modules, and what they return,
// are called and given their state as pickle.loads would.
//
// NumPy's dtypes and arrays and uuid.UUID are pickled as a call followed,
// later in the stream, by BUILD with their state. Until then the call's
// result is held back: the stack and memo carry a placeholder, which BUILD
// replaces by the object rebuilt from call and state together. A placeholder
// used in any other way before its BUILD (put in a container, passed to a
// call) is refused, as is one still waiting at STOP.
#include "serialization/pickle/internal.hpp"

#include "support/capi.hpp"
#include "support/exit.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace tolvar::serialization::pickle_loader {
namespace {

using support::checked;

// A call into a trusted module's code: a thread that the exiting interpreter
// ends inside it stops here, before the machine's frames unwind.
nb::object call_trusted(PyObject *callable, PyObject *args) {
    // The guard lives only for the call. A null result, which carries the Python error the callee
    // raised, is handed to checked before any machine frame resumes.
    support::UnwindStop stop;
    return checked(PyObject_CallObject(callable, args));
}

// The memo: owned references.
class Memo {
public:
    Memo() = default;
    Memo(const Memo &) = delete;
    Memo &operator=(const Memo &) = delete;
    // Every slot that put() filled holds one owned reference. They are released here whether the
    // load ended at STOP or by an exception partway through.
    ~Memo() {
        table_.for_each([](PyObject *o) { Py_XDECREF(o); });
    }

    // Returns a borrowed reference, or null for an index never stored. memo_get turns that null
    // into CPython's "Memo value not found" error.
    PyObject *get(std::uint64_t index) {
        PyObject **slot = table_.find(index);
        return slot ? *slot : nullptr;
    }

    // The new reference is taken before the old one is dropped. This order keeps an object alive
    // when PUT stores it again in the slot that already holds it, where dropping first could free
    // it.
    void put(std::uint64_t index, PyObject *value) {
        PyObject *&slot = table_.slot(index);
        PyObject *old = slot;
        slot = Py_NewRef(value);
        Py_XDECREF(old);
    }

    // The number of filled slots, which MEMOIZE uses as the next index, as CPython's unpickler
    // uses the length of its memo.
    std::uint64_t count() const { return table_.count(); }

private:
    // Tells MemoTable that a null pointer marks an empty slot, which is what get() reports for an
    // index never put.
    struct Null {
        static bool is(PyObject *o) { return o == nullptr; }
        static PyObject *value() { return nullptr; }
    };
    MemoTable<PyObject *, Null> table_;
};

// A call whose object waits for its BUILD.
struct Held {
    // A fresh object() whose identity stands for the result on the stack and in the memo until
    // BUILD, and whose reference count finish() inspects.
    nb::object placeholder;
    // Which rebuilder completes the object once its state arrives.
    Pending kind;
    nb::object saved;                    // what rebuild_call kept of the call
    std::vector<std::uint64_t> slots;    // memo slots it was stored in (repeats possible)
    std::uint32_t call;                  // the REDUCE that made it, counted from 0
};

std::string describe(PyObject *o) {
    std::string text = support::text_of(nb::repr(nb::handle(o)));
    if (text.size() > 200)
        text = text.substr(0, 200) + "...";
    return text;
}

nb::str decode_utf8(const unsigned char *p, std::size_t n) {
    return nb::borrow<nb::str>(checked(
        PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(p), static_cast<Py_ssize_t>(n), "strict")));
}

nb::str decode_ascii(const unsigned char *p, std::size_t n) {
    return nb::borrow<nb::str>(checked(
        PyUnicode_DecodeASCII(reinterpret_cast<const char *>(p), static_cast<Py_ssize_t>(n), "strict")));
}

class Machine {
public:
    // The payload size serves twice: n_ bounds memo indices, and spending_ scales every per-byte
    // budget from it, so a longer pickle earns proportionally more work.
    Machine(const unsigned char *data, std::size_t size, const Policy &policy, IntLimit &ints,
            std::vector<CallPrice> &prices)
        : reader_(data, size), n_(size), policy_(policy), spending_(size, ints), prices_(prices) {}

    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // Releases what an exception left on the stack, and the trusted objects. The memo, held_ and
    // the key checks release their references through their own destructors.
    ~Machine() {
        for (PyObject *o : stack_)
            Py_DECREF(o);
        for (PyObject *o : trusted_)
            Py_DECREF(o);
    }

    nb::object run() {
        // Sixty-four slots cover the stack depth of most pickles without any regrowth.
        stack_.reserve(64);
        Op o;
        for (;;) {
            // Opcodes whose argument is their value are pushed through this callback. A null from
            // simple_value reaches push_new, which throws the Python error set by the failing C
            // API call.
            reader_.scalars([this](unsigned char code, const unsigned char *arg, std::size_t len, std::size_t) {
                push_new(simple_value(code, arg, len));
            });
            // End gives CPython's EOFError for a stream that stops before STOP. Bad goes to
            // bad_opcode, which never returns.
            switch (reader_.next(o)) {
                case OpReader::Ok: break;
                case OpReader::End: support::raise(PyExc_EOFError, "Ran out of input");
                case OpReader::Bad: bad_opcode(o);
            }
            // STOP ends the loop; its result is whatever stop() pops.
            if (o.code == op::STOP)
                return stop();
            step(o);
        }
    }

private:
    // ------------------------------------------------------------- stack

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

    // Only entries above the last mark count. With five entries and a mark at height 4, need(2)
    // fails, because a MARK sits where the operand should be.
    void need(std::size_t count) {
        if (stack_.size() - fence() < count)
            underflow();
    }

    [[noreturn]] void underflow() {
        // The message depends on whether a mark caused the shortage, as in CPython's unpickler.
        unpickling_error(marks_.empty() ? "unpickling stack underflow" : "unexpected MARK found");
    }

    [[gnu::always_inline]] void push(nb::object o) { push_new(o.release().ptr()); }

    // Takes over a new reference; a null one is the Python error raised.
    [[gnu::always_inline]] void push_new(PyObject *o) {
        // A null here is the failure of the C API call that should have made the object, with its
        // Python error already set.
        if (!o) [[unlikely]]
            throw nb::python_error();
        // Growth is done apart from push_back, so push_back never throws and never loses the
        // reference it was given.
        if (stack_.size() == stack_.capacity()) [[unlikely]]
            grow_keeping(o);
        stack_.push_back(o);  // cannot throw: there is room
    }

    [[gnu::noinline]] void grow_keeping(PyObject *o) {
        try {
            // Capacity grows from c to 2c + 64. If the reserve throws, `o` is not yet owned by the
            // stack, so it is released here before the exception goes on.
            stack_.reserve(2 * stack_.capacity() + 64);
        } catch (...) {
            Py_DECREF(o);
            throw;
        }
    }



    // Callers check with need() first. The stack's reference passes to the returned object.
    nb::object pop() {
        PyObject *o = stack_.back();
        stack_.pop_back();
        return nb::steal(o);
    }

    // The new object takes the slot before the old reference is dropped, so the slot never points
    // at freed memory, even if the drop runs a destructor.
    void replace_top(nb::object o) {
        PyObject *old = stack_.back();
        stack_.back() = o.release().ptr();
        Py_DECREF(old);
    }

    // Returns the stack height the mark recorded, which is where the entries it opened begin.
    std::size_t pop_mark() {
        if (marks_.empty())
            unpickling_error("could not find MARK");
        const std::size_t from = marks_.back();
        marks_.pop_back();
        return from;
    }

    // The entries from `from` up, moved into a new tuple.
    nb::object take_tuple(std::size_t from) {
        // The references move without new counts: PyTuple_SET_ITEM steals them, and resize forgets
        // them without a decref. With seven entries and from = 4, a 3-tuple is made. If
        // PyTuple_New fails, nothing has moved yet and the stack still owns everything.
        const std::size_t count = stack_.size() - from;
        PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
        if (!tuple)
            throw nb::python_error();
        for (std::size_t k = 0; k < count; ++k)
            PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(k), stack_[from + k]);
        stack_.resize(from);
        return nb::steal(tuple);
    }

    nb::object take_list(std::size_t from) {
        const std::size_t count = stack_.size() - from;
        // The same move as take_tuple: PyList_SET_ITEM steals each reference, so nothing is
        // counted twice.
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(count));
        if (!list)
            throw nb::python_error();
        for (std::size_t k = 0; k < count; ++k)
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), stack_[from + k]);
        stack_.resize(from);
        return nb::steal(list);
    }

    void drop_from(std::size_t from) {
        // Each entry owns one reference, which is dropped as it leaves.
        while (stack_.size() > from) {
            Py_DECREF(stack_.back());
            stack_.pop_back();
        }
    }

    // ----------------------------------------------------------- trust

    bool is_trusted(PyObject *o) const { return !trusted_.empty() && trusted_.count(o) != 0; }

    // Objects from trusted modules, and what their calls return, are used as
    // pickle.loads uses them. Held until the end, so that no other object
    // takes their address.
    void trust(PyObject *o) {
        // The count is incremented only on first insertion, so an object trusted many times is
        // owned exactly once.
        if (trusted_.insert(o).second)
            Py_INCREF(o);
    }

    nb::object find_global(nb::handle module, nb::handle name) {
        // The policy judges names as text. `entry` is filled only when it admits the name.
        const std::string module_text = support::text_of(module), name_text = support::text_of(name);
        int entry = -1;
        switch (policy_.judge(module_text, name_text, proto_, &entry)) {
            case Admission::Trusted: {
                nb::object found = find_trusted(module, name, proto_, policy_);
                trust(found.ptr());
                return found;
            }
            case Admission::Admitted:
                // Allow-list objects are shared, prebuilt values; the stack gets its own reference
                // to one.
                return nb::borrow(admitted_object(entry));
            case Admission::Refused:
                break;
        }
        // A refused name raises here, so the function returns only through the cases above.
        refuse_global(module_text, name_text);
    }

    // ------------------------------------------------------- held objects

    // Few objects wait at once in real pickles: a search of held_ then, and
    // past kHeldSearched an index of it.
    static constexpr std::size_t kHeldSearched = 8;

    // With up to kHeldSearched waiting objects, a linear scan by placeholder identity is used;
    // past that, the hash index is used.
    Held *held_of(PyObject *o) {
        if (held_.size() <= kHeldSearched) {
            for (Held &h : held_)
                if (h.placeholder.ptr() == o)
                    return &h;
            return nullptr;
        }
        auto it = held_index_.find(o);
        return it == held_index_.end() ? nullptr : &held_[it->second];
    }

    nb::object hold(Pending kind, nb::object saved, std::uint32_t call) {
        // A bare object() nothing else can refer to, so held_of recognises it by address and
        // finish() can count its references.
        nb::object placeholder = checked(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
        held_.push_back({placeholder, kind, std::move(saved), {}, call});
        // The index is built in one pass when the ninth object is held, with all nine in it. After
        // that, each new placeholder is added as it comes.
        if (held_.size() > kHeldSearched) {
            if (held_index_.empty())
                for (std::size_t k = 0; k < held_.size(); ++k)
                    held_index_.emplace(held_[k].placeholder.ptr(), k);
            else
                held_index_.emplace(placeholder.ptr(), held_.size() - 1);
        }
        return placeholder;
    }

    // Drops `h` from held_: the last one takes its place.
    void release(Held &h) {
        // `h` must be an element of held_. Its position is recovered from its address.
        const std::size_t at = static_cast<std::size_t>(&h - held_.data());
        // Once an index exists it stays in step. The entry of the removed placeholder goes, and
        // the last entry, which moves into the gap, is recorded at its new position.
        if (!held_index_.empty()) {
            held_index_.erase(h.placeholder.ptr());
            if (at + 1 != held_.size())
                held_index_[held_.back().placeholder.ptr()] = at;
        }
        // Moving over `h` drops h's own placeholder reference.
        if (at + 1 != held_.size())
            h = std::move(held_.back());
        held_.pop_back();
    }

    void finish(Held &h, nb::object state) {
        // The stack holds it once, held_ once, and the memo in its slots;
        // any other reference is a use before the object exists.
        PyObject *placeholder = h.placeholder.ptr();
        // A slot stored twice must count once, so the list is sorted and deduplicated.
        std::sort(h.slots.begin(), h.slots.end());
        h.slots.erase(std::unique(h.slots.begin(), h.slots.end()), h.slots.end());
        Py_ssize_t expected = 2;
        // Only slots that still hold the placeholder count; a later PUT may have overwritten one.
        // Stored at slot 3 by two PUTs and still there, it expects 3 references. A DUP or a place
        // in a list would make 4.
        for (std::uint64_t slot : h.slots)
            expected += memo_.get(slot) == placeholder;
        if (Py_REFCNT(placeholder) != expected)
            refuse("a NumPy or uuid object used before its state was set, from an untrusted pickle");
        // The object is rebuilt from the call's saved parts and the state, and its printing price
        // is recorded under the REDUCE that made it.
        nb::object built = rebuild_finish(h.kind, h.saved, state.ptr(), spending_);
        collect_price(h.call);
        // Every memo slot that held the placeholder now holds the built object, so later GETs see
        // the real value.
        for (std::uint64_t slot : h.slots)
            if (memo_.get(slot) == placeholder)
                memo_.put(slot, built.ptr());
        // BUILD found the placeholder at the top of the stack; the built object takes its place
        // there.
        replace_top(std::move(built));
        // Last, because release() may move another Held into `h`.
        release(h);
    }

    void memo_put(std::uint64_t index) {
        // PUT stores the top without popping it, so an empty stack above the mark is an underflow.
        need(1);
        // Indices at or past the payload's byte count are refused, which keeps the memo table
        // bounded by the size of the data.
        if (index >= n_)
            unpickling_error("memo index " + std::to_string(index) + " is out of range");
        memo_.put(index, stack_.back());
        // A placeholder stored in the memo records its slot, so finish() can count that reference
        // and later replace it.
        if (!held_.empty())
            if (Held *h = held_of(stack_.back()))
                h->slots.push_back(index);
    }

    void memo_get(std::uint64_t index) {
        PyObject *o = memo_.get(index);
        if (!o)
            unpickling_error("Memo value not found at index " + std::to_string(index));
        // The memo keeps its reference; the stack gets a new one.
        push(nb::borrow(o));
    }

    static std::uint64_t text_index(const Op &o) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < o.len; ++k) {
            // Only decimal digits are read. Refusing once v passes 2^56 keeps v * 10 + 9 below
            // 2^64, so the index never wraps around.
            if (o.arg[k] < '0' || o.arg[k] > '9' || v > (std::uint64_t(1) << 56))
                unpickling_error("memo index '" + std::string(reinterpret_cast<const char *>(o.arg), o.len) +
                                 "' is not a number");
            v = v * 10 + static_cast<std::uint64_t>(o.arg[k] - '0');
        }
        return v;
    }

    // --------------------------------------------------- calls and states

    // What printing the value just rebuilt by REDUCE number `call` costs.
    void collect_price(std::uint32_t call) {
        // rebuild_call and rebuild_finish add to spending_.printing. The total is recorded under
        // `call` and cleared, so the next rebuild starts from zero; a zero price records nothing.
        if (spending_.printing.weight || spending_.printing.slope) {
            prices_.push_back({call, spending_.printing});
            spending_.printing = {};
        }
    }

    void reduce() {
        need(2);
        // Every REDUCE is numbered, trusted or not, so `call` matches the pre-scan's numbering of
        // the same opcodes.
        const std::uint32_t call = reduces_++;  // as the pre-scan counts them
        nb::object args = pop();
        // The callable stays on the stack: replace_top puts the result in its place, as REDUCE
        // requires.
        PyObject *callable = stack_.back();
        nb::object result;
        if (is_trusted(callable)) {
            result = call_trusted(callable, args.ptr());
            trust(result.ptr());
        } else {
            const int entry = admitted_entry_of(callable);
            if (entry < 0)
                refuse("to call " + describe(callable) + " from an untrusted pickle");
            if (!PyTuple_Check(args.ptr()))
                support::raise(PyExc_TypeError, "argument list must be a tuple");
            const Rebuild rebuild = admitted_rebuild(entry);
            // A reconstructor given three arguments whose class is trusted is called as
            // pickle.loads would call it, because the instance belongs to trusted code.
            if (rebuild == Rebuild::Reconstructor && PyTuple_GET_SIZE(args.ptr()) == 3 &&
                is_trusted(PyTuple_GET_ITEM(args.ptr(), 0))) {
                // how protocols 0 and 1 write an instance of a trusted class
                result = call_trusted(callable, args.ptr());
                trust(result.ptr());
            } else {
                Pending pending = Pending::None;
                result = rebuild_call(rebuild, callable, args.ptr(), pending, spending_);
                collect_price(call);
                // A rebuild that waits for BUILD yields a placeholder in place of the result. A
                // Counter is remembered, so its sort can be priced at STOP, once its items are all
                // in.
                if (pending != Pending::None)
                    result = hold(pending, std::move(result), call);
                else if (rebuild == Rebuild::Counter)
                    counters_.push_back({call, result});
            }
        }
        replace_top(std::move(result));
    }

    void new_object(bool with_kwargs) {
        const char *opname = with_kwargs ? "NEWOBJ_EX" : "NEWOBJ";
        // Operands come off in the reverse of their push order: kwargs (NEWOBJ_EX only), then
        // args, then cls.
        need(with_kwargs ? 3 : 2);
        nb::object kwargs = with_kwargs ? pop() : nb::object();
        nb::object args = pop();
        nb::object cls = pop();
        if (!PyTuple_Check(args.ptr()))
            unpickling_error(std::string(opname) + " args argument must be a tuple");
        if (with_kwargs && !PyDict_Check(kwargs.ptr()))
            unpickling_error("NEWOBJ_EX kwargs argument must be a dict");
        // A trusted class gets cls.__new__(cls, *args), called through tp_new directly, as
        // pickle's NEWOBJ does, under the same unwind guard as other trusted calls.
        if (is_trusted(cls.ptr())) {
            if (!PyType_Check(cls.ptr()))
                unpickling_error(std::string(opname) + " class argument must be a type");
            PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
            if (!type->tp_new)
                unpickling_error(std::string(opname) + " class argument doesn't have __new__");
            nb::object made;
            {
                support::UnwindStop stop;
                made = checked(type->tp_new(type, args.ptr(), with_kwargs ? kwargs.ptr() : nullptr));
            }
            trust(made.ptr());
            push(std::move(made));
            return;
        }
        // NEWOBJ_EX has no admitted form, so for an untrusted class it is always refused.
        const int entry = with_kwargs ? -1 : admitted_entry_of(cls.ptr());
        if (entry < 0)
            refuse("to create " + describe(cls.ptr()) + " from an untrusted pickle");
        Pending pending = Pending::None;
        nb::object made = rebuild_new(admitted_rebuild(entry), cls.ptr(), args.ptr(), pending);
        // NEWOBJ is not a REDUCE, so no price is collected here, and a held object gets kNoCall.
        push(pending != Pending::None ? hold(pending, std::move(made), kNoCall) : std::move(made));
    }

    // INST and OBJ: old-style class instances, for trusted classes only.
    void instantiate(nb::object cls, nb::object args) {
        if (!is_trusted(cls.ptr()))
            refuse("to create " + describe(cls.ptr()) + " from an untrusted pickle");
        nb::object made;
        // As pickle's _instantiate: empty arguments to a class without __getinitargs__ make the
        // instance with __new__ alone, skipping __init__.
        if (PyTuple_GET_SIZE(args.ptr()) == 0 && PyType_Check(cls.ptr()) &&
            !getattr_optional(cls.ptr(), "__getinitargs__").is_valid())
            made = cls.attr("__new__")(cls);
        else
            made = call_trusted(cls.ptr(), args.ptr());
        trust(made.ptr());
        push(std::move(made));
    }

    void build() {
        // BUILD pops only the state; the instance stays on the stack.
        need(2);
        nb::object state = pop();
        PyObject *inst = stack_.back();
        // A placeholder is completed by its rebuilder and goes no further down this path.
        if (!held_.empty())
            if (Held *h = held_of(inst)) {
                finish(*h, std::move(state));
                return;
            }
        if (!is_trusted(inst))
            refuse("to set the state of a " + std::string(Py_TYPE(inst)->tp_name) + " from an untrusted pickle");
        // pickle.Unpickler's BUILD
        nb::object setstate = getattr_optional(inst, "__setstate__");
        // An instance with __setstate__ is given the whole state. Otherwise a 2-tuple is split
        // into a dict state and a slot state, as the default protocol writes them.
        if (setstate.is_valid()) {
            support::call_user(setstate, state);
            return;
        }
        PyObject *dict_state = state.ptr(), *slot_state = nullptr;
        if (PyTuple_Check(dict_state) && PyTuple_GET_SIZE(dict_state) == 2) {
            slot_state = PyTuple_GET_ITEM(dict_state, 1);
            dict_state = PyTuple_GET_ITEM(dict_state, 0);
        }
        if (dict_state != Py_None) {
            if (!PyDict_Check(dict_state))
                unpickling_error("state is not a dictionary");
            nb::object dict = nb::borrow(inst).attr("__dict__");
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(dict_state, &pos, &key, &value)) {
                nb::object k = nb::borrow(key), v = nb::borrow(value);
                // Exact str keys are interned as CPython's BUILD does. InternInPlace may swap the
                // pointer for the interned string, taking over the reference passed to it, so
                // ownership goes back into `k` by steal.
                if (PyUnicode_CheckExact(key)) {
                    PyObject *interned = k.release().ptr();
                    PyUnicode_InternInPlace(&interned);
                    k = nb::steal(interned);
                }
                if (PyObject_SetItem(dict.ptr(), k.ptr(), v.ptr()) < 0)
                    throw nb::python_error();
            }
        }
        if (slot_state && slot_state != Py_None) {
            if (!PyDict_Check(slot_state))
                unpickling_error("slot state is not a dictionary");
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(slot_state, &pos, &key, &value)) {
                nb::object k = nb::borrow(key), v = nb::borrow(value);
                // Slot state is applied by setattr, so descriptors on the class take the values.
                if (PyObject_SetAttr(inst, k.ptr(), v.ptr()) < 0)
                    throw nb::python_error();
            }
        }
    }

    // ------------------------------------------------------ adding items

    void check_target(PyObject *target, bool keyed) {
        // `keyed` tells accepts_items whether the items arrive by SETITEMS (keys and values) or by
        // APPENDS.
        if (!is_trusted(target) && !accepts_items(target, keyed))
            refuse_target(target);
    }

    // The check of the keys going into `container`, a dict or set that may
    // take keys in several batches: made with the keys it already has.
    KeyCheck &keys_of(PyObject *container) {
        // A check is made only when a container first needs one. It is seeded with the container's
        // present keys, so keys that arrive in a later batch are weighed against all earlier ones.
        auto [it, made] = key_checks_.try_emplace(container, spending_.numbers);
        if (made) {
            // The container is kept alive while its check exists, so its address, the map key,
            // cannot pass to a new object.
            checked_containers_.push_back(nb::borrow(container));
            for (nb::handle key : support::list_of(container))
                it->second.add(key.ptr());
        }
        return it->second;
    }

    [[noreturn]] static void refuse_target(PyObject *target) {
        refuse("to add items to a " + std::string(Py_TYPE(target)->tp_name) + " from an untrusted pickle");
    }

    // APPEND and APPENDS: the entries from `from` up join the list below them.
    void append_from(std::size_t from) {
        // The target must lie above the mark. APPEND's need(2) puts `from` one above it; APPENDS
        // has it from the mark.
        if (from <= fence())
            underflow();
        if (from == stack_.size())  // nothing to add: CPython never looks at the target
            return;
        PyObject *target = stack_[from - 1];
        nb::object items = take_list(from);
        // An exact list takes the items by slice assignment at its end, without any method lookup.
        if (PyList_CheckExact(target)) {
            const Py_ssize_t end = PyList_GET_SIZE(target);
            if (PyList_SetSlice(target, end, end, items.ptr()) < 0)
                throw nb::python_error();
            return;
        }
        check_target(target, false);
        nb::object extend = getattr_optional(target, "extend");
        // Other targets use extend when they have it, else append item by item, as pickle's
        // APPENDS does.
        if (extend.is_valid()) {
            extend(items);
            return;
        }
        nb::object append = nb::borrow(target).attr("append");
        for (nb::handle item : items)
            append(item);
    }

    void set_items_from(std::size_t from) {
        if (from <= fence())
            underflow();
        if (from == stack_.size())  // nothing to add: CPython never looks at the target
            return;
        // Pairs are key then value, so an odd count is refused before anything is stored.
        if ((stack_.size() - from) % 2)
            unpickling_error("odd number of items for SETITEMS");
        PyObject *target = stack_[from - 1];
        const bool plain = PyDict_CheckExact(target);
        if (!plain)
            check_target(target, true);
        // Key checks apply to exact dicts and to untrusted targets; a trusted container's own code
        // handles its keys.
        const bool checked = plain || !is_trusted(target);
        KeyCheck *keys = nullptr;  // looked up once a key needs it
        for (std::size_t k = from; k < stack_.size(); k += 2) {
            // Only keys that KeyCheck::forgeable marks are weighed. The check is fetched at the
            // first such key and sized for the pairs that remain.
            if (checked && KeyCheck::forgeable(stack_[k])) {
                if (!keys) {
                    keys = &keys_of(target);
                    keys->reserve((stack_.size() - k) / 2);
                }
                keys->add_forgeable(stack_[k]);
            }
            const int failed = plain ? PyDict_SetItem(target, stack_[k], stack_[k + 1])
                                     : PyObject_SetItem(target, stack_[k], stack_[k + 1]);
            if (failed < 0)
                throw nb::python_error();
        }
        // The entries are dropped only after all are stored, so a failure leaves them owned by the
        // stack for the destructor to release.
        drop_from(from);
    }

    void add_items_from(std::size_t from) {
        if (from <= fence())
            underflow();
        if (from == stack_.size())  // nothing to add: CPython never looks at the target
            return;
        PyObject *target = stack_[from - 1];
        // An exact set gets the same lazy key check as a dict, one key per entry.
        if (PySet_CheckExact(target)) {
            KeyCheck *keys = nullptr;  // looked up once a key needs it
            for (std::size_t k = from; k < stack_.size(); ++k) {
                if (KeyCheck::forgeable(stack_[k])) {
                    if (!keys) {
                        keys = &keys_of(target);
                        keys->reserve(stack_.size() - k);
                    }
                    keys->add_forgeable(stack_[k]);
                }
                if (PySet_Add(target, stack_[k]) < 0)
                    throw nb::python_error();
            }
            drop_from(from);
            return;
        }
        if (!is_trusted(target))  // no rebuilt value takes items this way
            refuse_target(target);
        // A trusted target's own add method takes each item.
        nb::object items = take_list(from);
        nb::object add = nb::borrow(target).attr("add");
        for (nb::handle item : items)
            add(item);
    }

    // ------------------------------------------------------------ values

    // The numbers, constants, texts and bytes whose argument is their value:
    // a new reference, or null with the Python error set.
    [[gnu::always_inline]] static PyObject *simple_value(unsigned char code, const unsigned char *arg,
                                                         std::size_t len) {
        const char *text = reinterpret_cast<const char *>(arg);
        switch (code) {
            case op::NONE: return Py_NewRef(Py_None);
            case op::NEWTRUE: return Py_NewRef(Py_True);
            case op::NEWFALSE: return Py_NewRef(Py_False);
            case op::EMPTY_TUPLE: return PyTuple_New(0);
            // An unsigned byte, 0 to 255.
            case op::BININT1: return PyLong_FromLong(arg[0]);
            // Little-endian unsigned 16 bits: bytes 0x34 0x12 give 0x1234 = 4660.
            case op::BININT2: return PyLong_FromLong(arg[0] | (arg[1] << 8));
            // Little-endian signed 32 bits, byte-swapped on big-endian hosts. The cast makes
            // 0xFFFFFFFF read as -1.
            case op::BININT: {
                std::uint32_t v;
                std::memcpy(&v, arg, 4);
                if constexpr (std::endian::native == std::endian::big)
                    v = __builtin_bswap32(v);
                return PyLong_FromLong(static_cast<std::int32_t>(v));
            }
            case op::BINFLOAT: {
                // Eight big-endian bytes (le = 0). -1.0 signals failure only with an error set,
                // since it is also a valid value.
                const double d = PyFloat_Unpack8(text, 0);
                return d == -1.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(d);
            }
            case op::BINSTRING: case op::SHORT_BINSTRING:
                // Python 2 byte strings decode as ASCII, the unpickler's default encoding, and
                // non-ASCII bytes raise.
                return PyUnicode_DecodeASCII(text, static_cast<Py_ssize_t>(len), "strict");
            case op::BINUNICODE: case op::SHORT_BINUNICODE: case op::BINUNICODE8:
                // surrogatepass lets the lone surrogates Python's pickler writes come back as they
                // were.
                return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(len), "surrogatepass");
            default:  // BINBYTES, SHORT_BINBYTES, BINBYTES8
                return PyBytes_FromStringAndSize(text, static_cast<Py_ssize_t>(len));
        }
    }

    // The text of INT, LONG and FLOAT as CPython's unpickler reads it: the
    // line with its newline, and refused as cut short without one character
    // before it.
    static std::string line_of(const Op &o) {
        // `len` excludes the newline, and the string is built with it included.
        if (o.len == 0)
            unpickling_error(OpReader::kTruncated);
        return std::string(reinterpret_cast<const char *>(o.arg), o.len + 1);
    }

    // strtol's reading when it takes the whole line, else Python's; and two
    // characters that strtol reads as 0 or 1 are a bool, as protocol 0 writes
    // True and False ("01", "00"; "+1", " 0" and "0\0" read alike).
    static nb::object int_from_text(const Op &o) {
        const std::string text = line_of(o);
        // errno is cleared so ERANGE from strtol shows an overflow. A value such as
        // 99999999999999999999 overflows a 64-bit long and is read again by PyLong_FromString.
        errno = 0;
        char *end = nullptr;
        // Base 0 reads prefixes the way the Python fallback does, for example "0x10" as 16.
        const long v = std::strtol(text.c_str(), &end, 0);
        if (!errno && (*end == '\n' || *end == '\0')) {
            if (o.len == 2 && (v == 0 || v == 1))
                return nb::bool_(v == 1);
            return checked(PyLong_FromLong(v));
        }
        PyObject *big = PyLong_FromString(text.c_str(), nullptr, 0);
        if (!big) {
            // Any parse error is replaced by one ValueError text, whatever the C API raised.
            PyErr_Clear();
            support::raise(PyExc_ValueError, "could not convert string to int");
        }
        return nb::steal(big);
    }

    static nb::object long_from_text(const Op &o) {
        std::string text = line_of(o);
        // Python 2 writes long integers with a trailing L, as in "123L". Writing a NUL there ends
        // the C string before it.
        if (text[o.len - 1] == 'L')
            text[o.len - 1] = '\0';
        return checked(PyLong_FromString(text.c_str(), nullptr, 0));
    }

    static nb::object long_from_bytes(const Op &o) {
        // An empty LONG1 or LONG4 argument stands for 0.
        if (o.len == 0)
            return checked(PyLong_FromLong(0));
#if PY_VERSION_HEX >= 0x030D0000
        // The bytes are read as little-endian two's complement: ff gives -1, while ff 00 gives
        // 255.
        return checked(PyLong_FromNativeBytes(o.arg, o.len, Py_ASNATIVEBYTES_LITTLE_ENDIAN));
#else
        return checked(_PyLong_FromByteArray(o.arg, o.len, 1, 1));
#endif
    }

    static nb::object float_from_text(const Op &o) {
        const std::string text = line_of(o);
        char *end = nullptr;
        // Too large a value raises OverflowError. Text left after the number, other than the
        // newline, raises ValueError below.
        const double d = PyOS_string_to_double(text.c_str(), &end, PyExc_OverflowError);
        if (d == -1.0 && PyErr_Occurred())
            throw nb::python_error();
        if (*end != '\n' && *end != '\0')
            support::raise(PyExc_ValueError, "could not convert string to float");
        return checked(PyFloat_FromDouble(d));
    }

    // STRING: a quoted, backslash-escaped Python 2 string, decoded as ASCII.
    static nb::object string_from_text(const Op &o) {
        const char *s = reinterpret_cast<const char *>(o.arg);
        // Both ends must carry the same quote, ' or ". A single character or mismatched quotes are
        // refused.
        if (o.len < 2 || s[0] != s[o.len - 1] || (s[0] != '\'' && s[0] != '"'))
            unpickling_error("the STRING opcode argument must be quoted");
        nb::object raw = checked(PyBytes_DecodeEscape(s + 1, static_cast<Py_ssize_t>(o.len - 2), nullptr, 0, nullptr));
        // The escapes are decoded first; a byte above 127 that results, such as one from \xff,
        // then fails the ASCII decode.
        return checked(PyUnicode_FromEncodedObject(raw.ptr(), "ASCII", "strict"));
    }

    [[noreturn]] void bad_opcode(const Op &o) {
        // A reader error, such as a cut-short argument, takes precedence over the generic
        // invalid-key message.
        if (reader_.error())
            unpickling_error(reader_.error());
        char text[40];
        // A printable opcode shows as itself, anything else as \x with two hex digits. The longest
        // message fits the 40-byte buffer.
        if (std::isprint(o.code))
            std::snprintf(text, sizeof text, "invalid load key, '%c'.", o.code);
        else
            std::snprintf(text, sizeof text, "invalid load key, '\\x%02x'.", o.code);
        unpickling_error(text);
    }

    void extension(const Op &o) {
        // The extension code gives module and name, which then pass the same judgment as GLOBAL.
        auto [module, name] = extension_names(o);
        push(find_global(module, name));
    }

    nb::object stop() {
        need(1);
        nb::object result = pop();
        // An object still waiting for its state cannot be returned.
        if (!held_.empty())
            refuse("a NumPy or uuid object whose state never came, from an untrusted pickle");
        // Counters are priced only now, once later SETITEMS can no longer change them. A zero sort
        // price records nothing.
        for (const auto &[call, counter] : counters_)
            if (const Cost sort = counter_sort_price(counter.ptr(), spending_.ints))
                prices_.push_back({call, {sort, 0}});
        return result;
    }

    // ------------------------------------------------------------- opcodes

    [[gnu::always_inline]] void step(const Op &o) {
        switch (o.code) {
            // A mark is the stack height at which its entries will begin.
            case op::MARK: marks_.push_back(stack_.size()); return;
            case op::POP:
                // With nothing above the last mark, POP removes the mark itself, as pickle's
                // load_pop does.
                if (!marks_.empty() && marks_.back() == stack_.size()) {
                    marks_.pop_back();
                    return;
                }
                need(1);
                Py_DECREF(stack_.back());
                stack_.pop_back();
                return;
            case op::POP_MARK: drop_from(pop_mark()); return;
            case op::DUP: need(1); push(nb::borrow(stack_.back())); return;

            // These push the same values as the scalar pass in run().
            case op::NONE: case op::NEWTRUE: case op::NEWFALSE: case op::EMPTY_TUPLE:
            case op::BININT: case op::BININT1: case op::BININT2: case op::BINFLOAT:
            case op::BINSTRING: case op::SHORT_BINSTRING: case op::BINUNICODE: case op::SHORT_BINUNICODE:
            case op::BINUNICODE8: case op::BINBYTES: case op::SHORT_BINBYTES: case op::BINBYTES8:
                push_new(simple_value(o.code, o.arg, o.len));
                return;
            case op::INT: push(int_from_text(o)); return;
            case op::LONG: push(long_from_text(o)); return;
            case op::LONG1: case op::LONG4: push(long_from_bytes(o)); return;
            case op::FLOAT: push(float_from_text(o)); return;
            case op::STRING: push(string_from_text(o)); return;
            case op::UNICODE:
                push(checked(PyUnicode_DecodeRawUnicodeEscape(reinterpret_cast<const char *>(o.arg),
                                                              static_cast<Py_ssize_t>(o.len), nullptr)));
                return;
            case op::BYTEARRAY8:
                push(checked(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(o.arg),
                                                           static_cast<Py_ssize_t>(o.len))));
                return;

            case op::TUPLE: push(take_tuple(pop_mark())); return;
            case op::TUPLE1: case op::TUPLE2: case op::TUPLE3: {
                // TUPLE1, TUPLE2 and TUPLE3 are consecutive opcodes, so TUPLE2 gives a count of 2.
                const std::size_t count = o.code - op::TUPLE1 + 1;
                need(count);
                push(take_tuple(stack_.size() - count));
                return;
            }
            case op::EMPTY_LIST: push(checked(PyList_New(0))); return;
            case op::LIST: push(take_list(pop_mark())); return;
            case op::EMPTY_DICT: push(checked(PyDict_New())); return;
            case op::DICT: {
                const std::size_t from = pop_mark();
                if ((stack_.size() - from) % 2)
                    unpickling_error("odd number of items for DICT");
                nb::object dict = checked(PyDict_New());
                // A dict from DICT receives all its keys in one batch, so a local check suffices.
                // Each key is weighed before it is inserted.
                KeyCheck keys(spending_.numbers);
                for (std::size_t k = from; k < stack_.size(); k += 2) {
                    keys.add(stack_[k]);
                    if (PyDict_SetItem(dict.ptr(), stack_[k], stack_[k + 1]) < 0)
                        throw nb::python_error();
                }
                drop_from(from);
                push(std::move(dict));
                return;
            }
            case op::EMPTY_SET: push(checked(PySet_New(nullptr))); return;
            case op::FROZENSET: {
                nb::object items = take_list(pop_mark());
                // Each item is weighed as a key before the frozenset hashes them all.
                KeyCheck keys(spending_.numbers);
                for (nb::handle item : items)
                    keys.add(item.ptr());
                push(checked(PyFrozenSet_New(items.ptr())));
                return;
            }

            case op::APPEND: need(2); append_from(stack_.size() - 1); return;
            case op::APPENDS: append_from(pop_mark()); return;
            // SETITEM needs the target, a key and a value.
            case op::SETITEM: need(3); set_items_from(stack_.size() - 2); return;
            case op::SETITEMS: set_items_from(pop_mark()); return;
            case op::ADDITEMS: add_items_from(pop_mark()); return;

            case op::GLOBAL: push(find_global(decode_utf8(o.arg, o.len), decode_utf8(o.arg2, o.len2))); return;
            case op::STACK_GLOBAL: {
                need(2);
                // The name is above the module. Both must be exact str.
                nb::object name = pop(), module = pop();
                if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_CheckExact(module.ptr()))
                    unpickling_error("STACK_GLOBAL requires str");
                push(find_global(module, name));
                return;
            }
            case op::INST: {
                // INST names are decoded as ASCII, and the arguments above the mark become the
                // tuple.
                nb::str module = decode_ascii(o.arg, o.len), name = decode_ascii(o.arg2, o.len2);
                nb::object args = take_tuple(pop_mark());
                instantiate(find_global(module, name), std::move(args));
                return;
            }
            case op::OBJ: {
                const std::size_t from = pop_mark();
                // OBJ's class is the first entry above the mark and the rest are arguments, so at
                // least one entry must be there.
                if (stack_.size() - from < 1)
                    underflow();
                // The arguments are taken first, leaving the class on top for pop().
                nb::object args = take_tuple(from + 1);
                instantiate(pop(), std::move(args));
                return;
            }
            case op::EXT1: case op::EXT2: case op::EXT4: extension(o); return;
            case op::REDUCE: reduce(); return;
            case op::NEWOBJ: new_object(false); return;
            case op::NEWOBJ_EX: new_object(true); return;
            case op::BUILD: build(); return;

            case op::GET: memo_get(text_index(o)); return;
            case op::BINGET: case op::LONG_BINGET: memo_get(o.num); return;
            case op::PUT: memo_put(text_index(o)); return;
            case op::BINPUT: case op::LONG_BINPUT: memo_put(o.num); return;
            // Each MEMOIZE stores at the next free index, counting every slot filled so far.
            case op::MEMOIZE: memo_put(memo_.count()); return;

            case op::PROTO:
                if (o.num > 5)
                    support::raise(PyExc_ValueError, "unsupported pickle protocol: " + std::to_string(o.num));
                // proto_ reaches the policy and find_trusted, which judge names by the protocol in
                // force.
                proto_ = static_cast<int>(o.num);
                return;
            case op::PERSID: case op::BINPERSID:
                // No persistent_load exists here, so any persistent id is refused with CPython's
                // message.
                unpickling_error("A load persistent id instruction was encountered, but no "
                                 "persistent_load function was specified.");
            case op::NEXT_BUFFER:
                unpickling_error("pickle stream refers to out-of-band data but no *buffers* argument was given");
            case op::READONLY_BUFFER: {
                need(1);
                // A writable buffer is replaced by a read-only view of it. An object already
                // read-only stays on the stack as it is, as in pickle's unpickler.
                nb::object view = checked(PyMemoryView_FromObject(stack_.back()));
                Py_buffer *buffer = PyMemoryView_GET_BUFFER(view.ptr());
                if (!buffer->readonly) {
                    buffer->readonly = 1;
                    replace_top(std::move(view));
                }
                return;
            }
            default:
                bad_opcode(o);
        }
    }

    OpReader reader_;
    // The payload size, the bound on memo indices.
    std::size_t n_;
    const Policy &policy_;
    // 0 until a PROTO opcode sets it, as for protocol 0 streams that carry none.
    int proto_ = 0;
    std::vector<PyObject *> stack_;  // owned references
    // The stack heights that the open marks recorded, innermost last.
    std::vector<std::size_t> marks_;
    Memo memo_;
    // In no particular order: release() fills a gap with the last entry.
    std::vector<Held> held_;
    std::unordered_map<PyObject *, std::size_t> held_index_;  // placeholder -> place in held_, once many wait
    std::unordered_set<PyObject *> trusted_;  // owned references
    Spending spending_;
    std::vector<CallPrice> &prices_;
    std::vector<std::pair<std::uint32_t, nb::object>> counters_;  // each Counter rebuilt, by its REDUCE
    // REDUCE opcodes met so far, the numbering that prices_ entries carry.
    std::uint32_t reduces_ = 0;
    static constexpr std::uint32_t kNoCall = ~std::uint32_t(0);  // Held::call of an object NEWOBJ made
    std::unordered_map<PyObject *, KeyCheck> key_checks_;  // dicts and sets taking keys in batches
    std::vector<nb::object> checked_containers_;          // held while their checks are
};

}  // namespace

nb::object run_machine(const unsigned char *data, std::size_t size, const Policy &policy, IntLimit &ints,
                       std::vector<CallPrice> &prices) {
    // The Machine is a temporary, so its destructor releases what is left whether run() returns or
    // throws.
    return Machine(data, size, policy, ints, prices).run();
}

}  // namespace tolvar::serialization::pickle_loader
