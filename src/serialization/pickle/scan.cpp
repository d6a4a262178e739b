// The pre-scan of an untrusted pickle: the stream is run on a model of the
// unpickler's stack and memo that builds nothing, to refuse what would hurt
// before any object exists.
//
// Numbers in the stream must not claim memory: CPython's unpickler grows its
// memo table to twice a memo index and allocates a BINBYTES8 or BYTEARRAY8
// item at its announced length before reading it, so indices and lengths the
// data cannot back are refused here. Building is cheap in stream bytes, but
// walking what was built need not be: a memo reference repeats a whole
// subtree, so a few hundred bytes can describe a tuple whose hash walks 2^64
// nodes, and a tuple nested 200,000 deep overflows the C stack when hashed.
// The model records which object holds which; graph.cpp then measures every
// object as the tree such a walk would visit, and refuses depth and expansion
// past the limits of loader.hpp.
//
// Objects whose contents cannot change (numbers, texts, tuples and frozensets
// of such) are folded into a weight and a depth on the stack; containers and
// the results of calls become graph nodes, since APPEND, SETITEM and BUILD
// may add to them after they are referenced.
//
// The model may hold more than the built objects do, never less: an edge
// between two objects that the built ones lack only adds to what a walk
// meets. But an object the built ones skip must not stand in a path of the
// model: set(L) holds L's items, not L, and an edge through L would let the
// walk cut, at L, paths that the built set has. So what a call's result holds
// follows what the call keeps of its arguments (callable_holds()), and copies
// of arguments are made when the call happens, not linked to what may still
// change.
#include "serialization/pickle/internal.hpp"

#include "support/text.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tolvar::serialization::pickle_loader {
namespace {

constexpr std::uint8_t kTrustedGlobal = 0xff;  // Item::aux of a global of a trusted module

// Opcodes that push one number, text or bytes: most of any stream.
constexpr std::array<bool, 256> make_scalars() {
    std::array<bool, 256> s{};
    for (unsigned char c : {op::NONE, op::NEWTRUE, op::NEWFALSE, op::INT, op::BININT, op::BININT1,
                            op::BININT2, op::LONG, op::LONG1, op::LONG4, op::FLOAT, op::BINFLOAT,
                            op::STRING, op::UNICODE, op::SHORT_BINUNICODE, op::BINUNICODE,
                            op::BINUNICODE8, op::SHORT_BINSTRING, op::BINSTRING, op::BINBYTES,
                            op::SHORT_BINBYTES, op::BINBYTES8, op::BYTEARRAY8, op::EMPTY_TUPLE})
        s[c] = true;
    return s;
}

constexpr std::array<bool, 256> kScalars = make_scalars();

// What a scalar weighs (see kObjectWeight): the bytes of its opcode, which
// cover the characters of a text or bytes, and what printing it takes beyond
// them.
std::uint64_t scalar_weight(unsigned char code, std::size_t len, std::size_t size) {
    switch (code) {
        case op::BINFLOAT: case op::FLOAT: return size + kFloatWeight;
        case op::INT: case op::LONG: case op::LONG1: case op::LONG4: {
            const std::uint64_t printed = std::min<std::uint64_t>(len, kIntPrintedBytes);
            return size + kObjectWeight + printed * printed / kIntSquareDivisor;
        }
        default: return size + kObjectWeight;
    }
}

// Scalars whose argument is the text itself: they may name a global.
constexpr bool is_text(unsigned char code) {
    return code == op::SHORT_BINUNICODE || code == op::BINUNICODE || code == op::BINUNICODE8 ||
           code == op::SHORT_BINSTRING || code == op::BINSTRING;
}

// Opcodes that gather everything above the mark into one container, whatever
// the count.
constexpr std::array<bool, 256> make_gathers() {
    std::array<bool, 256> g{};
    for (unsigned char c : {op::APPENDS, op::ADDITEMS, op::TUPLE, op::LIST, op::FROZENSET})
        g[c] = true;
    return g;
}

constexpr std::array<bool, 256> kGathers = make_gathers();

enum class Kind : std::uint8_t { Folded, Node, Text, Global, Unset };

// One stack or memo entry.
struct Item {
    std::uint64_t weight = 0;   // all but nodes: expanded size
    std::uint32_t ref = 0;      // Node: the node; Text: where its characters start
    std::uint16_t depth = 0;    // all but nodes: nesting depth
    Kind kind = Kind::Folded;
    std::uint8_t aux = 0;       // Text: its length; Global: its allow-list entry, or kTrustedGlobal

    bool is_node() const { return kind == Kind::Node; }
};
static_assert(sizeof(Item) == 16);

// What the result of a call holds of its arguments.
enum class Holds : std::uint8_t {
    Arguments,     // trusted code, or a call the unpickler refuses: the arguments themselves
    Items,         // values rebuilt from their arguments: the items of the argument tuple
    ItemsOfItems,  // set, frozenset, deque, Counter: the items of each argument
    PairItems,     // OrderedDict: the keys and values of the pairs in its argument
};

struct CallKind {
    Holds holds = Holds::Arguments;
    bool changes = true;       // the result takes items later
    bool takes_state = false;  // its BUILD state is to come
    bool hashes = false;       // it hashes the items it takes
    bool priced = false;       // a NumPy array: priced once it is built
    bool sorts = false;        // a Counter: printing it sorts its values
    std::uint64_t weight = kCallWeight;
};

CallKind callable_holds(const Item &callable) {
    if (callable.kind != Kind::Global || callable.aux == kTrustedGlobal)
        return {};
    CallKind kind;
    kind.weight = admitted_weight(callable.aux);
    switch (admitted_rebuild(callable.aux)) {
        case Rebuild::Counter: kind.sorts = true; [[fallthrough]];
        case Rebuild::Set: kind.hashes = true; [[fallthrough]];
        case Rebuild::Deque: kind.holds = Holds::ItemsOfItems; return kind;
        case Rebuild::FrozenSet:
            kind.holds = Holds::ItemsOfItems, kind.changes = false, kind.hashes = true;
            return kind;
        case Rebuild::OrderedDict: kind.holds = Holds::PairItems, kind.hashes = true; return kind;
        case Rebuild::Reconstruct: kind.priced = true; [[fallthrough]];
        case Rebuild::Dtype: kind.holds = Holds::Items, kind.changes = false, kind.takes_state = true; return kind;
        case Rebuild::FromBuffer: kind.priced = true; [[fallthrough]];
        case Rebuild::Complex: case Rebuild::Bytes: case Rebuild::ByteArray: case Rebuild::Encode:
        case Rebuild::Scalar: case Rebuild::Date: case Rebuild::Time: case Rebuild::DateTime:
        case Rebuild::TimeDelta: case Rebuild::TimeZone: case Rebuild::Decimal: case Rebuild::Fraction:
        case Rebuild::Path:
            kind.holds = Holds::Items, kind.changes = false;
            return kind;
        case Rebuild::Ndarray: case Rebuild::Uuid: case Rebuild::Object: case Rebuild::Reconstructor:
            break;  // refused, or given its state as a trusted object would be
    }
    return {};
}

class Scan {
public:
    Scan(const unsigned char *data, std::size_t size, const Policy &policy)
        : data_(data), n_(size), policy_(policy),
          limit_(add(kExpansionAllowance,
                     size > kSaturated / kExpansionFactor ? kSaturated : size * kExpansionFactor)),
          hash_limit_(add(kHashWorkAllowance,
                          size > kSaturated / kHashWorkFactor ? kSaturated : size * kHashWorkFactor)),
          copy_limit_(add(size, kCopyAllowance)) {}

    // True when the stream reached STOP; false where the unpickler fails.
    bool run() {
        stack_.reserve(64);
        OpReader reader(data_, n_);
        Op o;
        bool complete = false;
        for (;;) {
            scalars(reader);
            const OpReader::Status status = reader.next(o);
            if (status != OpReader::Ok) {
                // The unpickler fails here too, with an EOFError at the end of
                // the data or on an unknown opcode.
                if (status == OpReader::Bad && reader.error())
                    unpickling_error(reader.error());
                break;
            }
            if (kScalars[o.code]) {
                push_scalar(o.code, o.arg, o.len, o.size);
                continue;
            }
            if (o.code == op::STOP) {
                if (above_fence() >= 1) {
                    if (stack_.back().is_node())
                        result_node_ = stack_.back().ref;
                    else
                        result_weight_ = stack_.back().weight;
                }
                complete = above_fence() >= 1;
                break;
            }
            if (!step(o))
                break;
        }
        measure(nodes_, edges_, result_node_, result_weight_, limit_, n_);
        return complete;
    }

    // What the measure taken once the objects are built needs.
    void keep(Model &model) {
        model.nodes = std::move(nodes_);
        model.edges = std::move(edges_);
        model.calls = std::move(calls_);
        model.result_node = result_node_;
        model.result_weight = result_weight_;
        model.limit = limit_;
        model.size = n_;
    }

private:
    // The run of simple scalars that comes next. Their weight is their size,
    // within the limits by itself. A run that opens a mark and that the next
    // opcode gathers into one container whatever their number (a batch of
    // APPENDS, a tuple, a list, a set) stands as one entry of their total
    // weight: the container measures the same.
    void scalars(OpReader &reader) {
        const int next = reader.peek();
        if (next < 0 || !kScalarForms[next])
            return;
        const bool gathered_next = !marks_.empty() && marks_.back() == stack_.size();
        auto each = [this](unsigned char code, const unsigned char *arg, std::size_t len, std::size_t size) {
            push_scalar(code, arg, len, size);
        };
        if (!gathered_next) {
            reader.scalars(each);
            return;
        }
        const std::size_t start = reader.offset();
        std::uint64_t weight = 0;
        reader.scalars([&weight](unsigned char code, const unsigned char *, std::size_t len, std::size_t size) {
            weight += scalar_weight(code, len, size);  // at most some 20 times the data's length
        });
        if (reader.offset() == start)
            return;
        if (const int after = reader.peek(); after >= 0 && kGathers[after]) {
            stack_.push_back({weight, 0, 0, Kind::Folded, 0});
            return;
        }
        OpReader again(data_ + start, reader.offset() - start);
        again.scalars(each);
    }

    // A scalar; a short text keeps where it is, in case STACK_GLOBAL names
    // a global by it.
    [[gnu::always_inline]] void push_scalar(unsigned char code, const unsigned char *arg, std::size_t len,
                                            std::size_t size) {
        Item item{scalar_weight(code, len, size), 0, 0, Kind::Folded, 0};
        const std::size_t at = static_cast<std::size_t>(arg - data_);
        if (is_text(code) && len <= 0xff && at <= 0xffffffffu) {
            item.kind = Kind::Text;
            item.ref = static_cast<std::uint32_t>(at);
            item.aux = static_cast<std::uint8_t>(len);
        }
        stack_.push_back(item);
    }

    // ----------------------------------------------------------- the stack

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    std::size_t above_fence() const { return stack_.size() - fence(); }

    void push_atom(std::uint64_t weight, std::uint32_t depth = 0) {
        check(weight, depth);
        stack_.push_back({weight, 0, static_cast<std::uint16_t>(depth), Kind::Folded, 0});
    }

    void push_node(std::uint32_t node) { stack_.push_back({0, node, 0, Kind::Node, 0}); }

    std::uint32_t new_node(std::uint64_t own, std::uint32_t depth, bool changes) {
        if (nodes_.size() >= kNoNode - 1)
            refuse("a pickle of more objects than this loader counts");
        Node node;
        node.own = own;
        node.depth = depth;
        node.changes = changes;
        nodes_.push_back(node);
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    // `node` holds, folded, what weighs `own` and reaches `depth` below it.
    void absorb(std::uint32_t node, std::uint64_t own, std::uint32_t depth) {
        Node &n = nodes_[node];
        n.own = add(n.own, own);
        n.depth = std::max(n.depth, depth);
    }

    // `child` becomes part of `node`.
    void attach(std::uint32_t node, const Item &child) {
        if (!child.is_node()) {
            absorb(node, child.weight, child.depth + 1u);
            return;
        }
        link(node, child.ref);
    }

    // The entries from `from` up become part of `node`.
    void attach_from(std::uint32_t node, std::size_t from) {
        std::uint64_t weight = 0;
        std::uint32_t depth = 0;
        for (std::size_t k = from; k < stack_.size(); ++k) {
            const Item &child = stack_[k];
            if (!child.is_node()) {
                // Both at most kSaturated: the sum cannot wrap.
                weight = std::min(weight + child.weight, kSaturated);
                depth = std::max<std::uint32_t>(depth, child.depth);
            } else {
                link(node, child.ref);
            }
        }
        absorb(node, weight, depth + 1);
    }

    void link(std::uint32_t node, std::uint32_t child) {
        if (edges_.size() >= kNoEdge - 1)
            refuse("a pickle of more references than this loader counts");
        edges_.push_back({child, nodes_[node].first_edge});
        nodes_[node].first_edge = static_cast<std::uint32_t>(edges_.size() - 1);
        ++nodes_[child].parents;
    }

    // A link made by copying a container for a call, counted against what
    // the stream may have copied.
    void copy_link(std::uint32_t node, std::uint32_t child) {
        if (++copied_ > copy_limit_)
            refuse_copies(copy_limit_, n_);
        link(node, child);
    }

    // A new node holding what `from` holds now.
    std::uint32_t copy_of(std::uint32_t from) {
        const std::uint32_t node = new_node(nodes_[from].own, nodes_[from].depth, false);
        for (std::uint32_t e = nodes_[from].first_edge; e != kNoEdge; e = edges_[e].next)
            copy_link(node, edges_[e].child);
        return node;
    }

    // `node` takes what `from` holds: its folded weight, and its nodes, as
    // they are now for those that change (copied), as they will be for those
    // that do not.
    void hold_items(std::uint32_t node, const Item &from) {
        if (!from.is_node()) {
            absorb(node, from.weight, from.depth);
            return;
        }
        absorb(node, nodes_[from.ref].own, nodes_[from.ref].depth);
        for (std::uint32_t e = nodes_[from.ref].first_edge; e != kNoEdge; e = edges_[e].next) {
            const std::uint32_t child = edges_[e].child;
            copy_link(node, nodes_[child].changes ? copy_of(child) : child);
        }
    }

    // `node` takes the items of what `from` holds, `levels` below it (1: the
    // items of its items, 2: of the items of its items); `hashes`: hashing
    // each as it does.
    void hold_items_below(std::uint32_t node, std::uint32_t from, int levels, bool hashes) {
        for (std::uint32_t e = nodes_[from].first_edge; e != kNoEdge; e = edges_[e].next) {
            const std::uint32_t child = edges_[e].child;
            absorb(node, nodes_[child].own, nodes_[child].depth);
            if (levels > 1) {
                hold_items_below(node, child, levels - 1, hashes);
                continue;
            }
            if (hashes)
                charge_hash(nodes_[child].own, nodes_[child].depth);
            for (std::uint32_t g = nodes_[child].first_edge; g != kNoEdge; g = edges_[g].next) {
                copy_link(node, edges_[g].child);
                if (hashes)
                    charge_key_node(edges_[g].child);
            }
        }
    }

    // ------------------------------------------------------------- hashing

    // A dict, set or frozenset hashes a key as it takes it: every tuple of
    // the key is walked again each time. Charged to the hash work.
    void charge_key(const Item &key) { charge_keys(&key, 1, 1); }

    // The keys among `count` entries from `first`, every `step`-th.
    void charge_keys(const Item *first, std::size_t count, std::size_t step) {
        std::uint64_t cost = 0;
        std::uint32_t depth = 0;
        for (std::size_t k = 0; k < count; k += step) {
            const Item &key = first[k];
            if (key.is_node()) {
                hash_measure(key.ref);
                cost = add(cost, hash_cost_[key.ref]);
                depth = std::max(depth, hash_depth_[key.ref]);
            } else {
                cost = add(cost, key.weight);
                depth = std::max<std::uint32_t>(depth, key.depth);
            }
        }
        charge_hash(cost, depth);
    }

    void charge_key_node(std::uint32_t node) {
        hash_measure(node);
        charge_hash(hash_cost_[node], hash_depth_[node]);
    }

    void charge_keys_from(std::size_t from, std::size_t step) {
        if (from < stack_.size())
            charge_keys(stack_.data() + from, stack_.size() - from, step);
    }

    void charge_hash(std::uint64_t cost, std::uint32_t depth) {
        hash_work_ = add(hash_work_, cost);
        if (hash_work_ > hash_limit_)
            refuse("a pickle whose keys take more than " + std::to_string(hash_limit_) +
                   " to hash as it is built (the limit for " + std::to_string(n_) + " bytes)");
        if (depth > kMaxDepth)
            refuse_depth();
    }

    // What hashing `root` walks: the tuples it holds (which do not change
    // once made), each time they are met; any other object stops the walk
    // (a frozenset keeps its items' hashes, a call's result hashes itself,
    // and a list, dict or set cannot be hashed).
    void hash_measure(std::uint32_t root) {
        if (hash_cost_.size() < nodes_.size()) {
            hash_cost_.resize(nodes_.size(), kUnknownCost);
            hash_depth_.resize(nodes_.size(), 0);
        }
        if (hash_cost_[root] != kUnknownCost)
            return;
        std::vector<Frame> &path = hash_path_;
        path.assign(1, {root, nodes_[root].tuple ? nodes_[root].first_edge : kNoEdge});
        hash_cost_[root] = kVisiting;
        while (!path.empty()) {
            Frame &top = path.back();
            if (top.edge != kNoEdge) {
                const std::uint32_t child = edges_[top.edge].child;
                top.edge = edges_[top.edge].next;
                if (hash_cost_[child] == kUnknownCost) {
                    hash_cost_[child] = kVisiting;
                    path.push_back({child, nodes_[child].tuple ? nodes_[child].first_edge : kNoEdge});
                }
                continue;
            }
            const std::uint32_t v = top.node;
            path.pop_back();
            std::uint64_t cost = nodes_[v].own;
            std::uint32_t depth = nodes_[v].depth;
            if (nodes_[v].tuple)
                for (std::uint32_t e = nodes_[v].first_edge; e != kNoEdge; e = edges_[e].next) {
                    const std::uint32_t child = edges_[e].child;
                    // a tuple never holds what holds it, unless the unpickler refuses the stream
                    const bool known = hash_cost_[child] != kVisiting;
                    cost = add(cost, known ? hash_cost_[child] : 1);
                    depth = std::max(depth, (known ? hash_depth_[child] : 0) + 1);
                }
            hash_cost_[v] = cost;
            hash_depth_[v] = std::min<std::uint32_t>(depth, kMaxDepth + 1);
        }
    }

    // The node behind stack entry `at`, made one if it was folded: a later
    // opcode adds to it, which the unpickler refuses for every folded value
    // but an object of a trusted module.
    std::uint32_t node_at(std::size_t at) {
        Item &item = stack_[at];
        if (!item.is_node()) {
            const std::uint32_t node = new_node(item.weight, item.depth + 1u, true);
            item = {0, node, 0, Kind::Node, 0};
        }
        return item.ref;
    }

    // Replaces the `count` entries at the top by one container holding them.
    // `hashed`: the container hashes them as it is made (a frozenset).
    // `own`: what the container itself weighs.
    void collapse(std::size_t count, bool changes, bool hashed, std::uint64_t own) {
        const std::size_t from = stack_.size() - count;
        if (hashed)
            charge_keys_from(from, 1);
        if (!changes) {
            std::uint64_t weight = own;
            std::uint32_t depth = 0;
            std::size_t k = from;
            for (; k < stack_.size() && !stack_[k].is_node(); ++k) {
                weight = std::min(weight + stack_[k].weight, kSaturated);  // both at most kSaturated
                depth = std::max<std::uint32_t>(depth, stack_[k].depth);
            }
            if (k == stack_.size()) {  // all folded: so is the container
                shrink_to(from);
                push_atom(weight, depth + 1);
                return;
            }
        }
        const std::uint32_t node = new_node(own, 1, changes);
        nodes_[node].tuple = !changes && !hashed;
        attach_from(node, from);
        shrink_to(from);
        push_node(node);
    }

    // REDUCE: the callable and its argument tuple at the top become what the
    // call returns.
    void call(std::size_t size) {
        reduced(size);
        // The machine prices what some calls make by this node.
        calls_.push_back(stack_.back().is_node() ? stack_.back().ref : kNoNode);
    }

    void reduced(std::size_t size) {
        const Item callable = stack_[stack_.size() - 2], args = stack_.back();
        const CallKind kind = callable_holds(callable);
        if (kind.holds == Holds::Arguments) {
            collapse(2, true, false, kCallWeight);
            return;
        }
        const std::uint64_t own = add(add(size, kind.weight), callable.weight);
        if (kind.holds == Holds::Items && !kind.takes_state && !kind.priced && !args.is_node()) {
            shrink_to(stack_.size() - 2);
            push_atom(add(own, args.weight), args.depth);
            return;
        }
        const std::uint32_t node = new_node(own, 1, kind.changes);
        nodes_[node].takes_state_items = kind.takes_state;
        nodes_[node].sorts = kind.sorts;
        if (kind.holds == Holds::Items || !args.is_node()) {
            if (kind.hashes)
                charge_key(args);
            hold_items(node, args);
        } else {
            absorb(node, nodes_[args.ref].own, nodes_[args.ref].depth);
            if (kind.hashes)
                charge_hash(nodes_[args.ref].own, nodes_[args.ref].depth);
            hold_items_below(node, args.ref, kind.holds == Holds::PairItems ? 2 : 1, kind.hashes);
        }
        shrink_to(stack_.size() - 2);
        push_node(node);
    }

    void shrink_to(std::size_t size) { stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(size), stack_.end()); }

    // The entries above the last mark, dropping the mark; false without one.
    bool pop_mark(std::size_t &from) {
        if (marks_.empty())
            return false;
        from = marks_.back();
        marks_.pop_back();
        return true;
    }

    // ------------------------------------------------------------- the memo

    void memo_put(std::uint64_t index, const Item &item) {
        // Picklers number memo entries from 0, one per entry stored, and each
        // costs at least one byte of stream.
        if (index >= n_)
            refuse_index(std::to_string(index));
        memo_.slot(index) = item;
    }

    // PUT and GET take their index as decimal text. Picklers write plain
    // digits only; the unpickler would also take signs, blanks and
    // underscores ("2_000_000_000"), which would slip past the bound.
    std::uint64_t text_index(const Op &o) {
        std::uint64_t v = 0;
        const std::string text(reinterpret_cast<const char *>(o.arg), o.len);
        if (o.len == 0)
            refuse_index(text);
        for (std::size_t k = 0; k < o.len; ++k) {
            if (o.arg[k] < '0' || o.arg[k] > '9')
                refuse_index(text);
            v = v * 10 + (o.arg[k] - '0');
            if (v >= n_)
                refuse_index(text);
        }
        return v;
    }

    [[noreturn]] void refuse_index(const std::string &index) {
        unpickling_error("memo index " + index + " is out of range for a pickle of " +
                         std::to_string(n_) + " bytes");
    }

    // --------------------------------------------------------------- globals

    // Which allow-list entry module.name is, or kTrustedGlobal for a global
    // of a trusted module; refuses the others.
    std::uint8_t judge(std::string_view module, std::string_view name) {
        int entry = -1;
        switch (policy_.judge(module, name, proto_, &entry)) {
            case Admission::Refused: refuse_global(module, name);
            case Admission::Admitted: return static_cast<std::uint8_t>(entry);
            case Admission::Trusted: break;
        }
        return kTrustedGlobal;
    }

    void push_global(std::string_view module, std::string_view name, std::size_t size) {
        stack_.push_back({size, 0, 0, Kind::Global, judge(module, name)});
    }

    std::string_view text_at(const Item &item) const {
        return {reinterpret_cast<const char *>(data_ + item.ref), item.aux};
    }

    static std::string_view view(const unsigned char *p, std::size_t n) {
        return {reinterpret_cast<const char *>(p), n};
    }

    // ------------------------------------------------------------- opcodes

    // One opcode; false where the unpickler fails.
    [[gnu::always_inline]] bool step(const Op &o) {
        switch (o.code) {
            case op::MARK:
                marks_.push_back(stack_.size());
                return true;
            case op::POP:
                if (!marks_.empty() && marks_.back() == stack_.size()) {
                    marks_.pop_back();
                    return true;
                }
                if (above_fence() < 1)
                    return false;
                stack_.pop_back();
                return true;
            case op::POP_MARK: {
                std::size_t from;
                if (!pop_mark(from))
                    return false;
                shrink_to(from);
                return true;
            }
            case op::DUP:
                if (above_fence() < 1)
                    return false;
                stack_.push_back(stack_.back());
                return true;

            case op::PROTO:
                if (o.num > 5)
                    return false;
                proto_ = static_cast<int>(o.num);
                return true;

            case op::GLOBAL:
                push_global(view(o.arg, o.len), view(o.arg2, o.len2), o.size);
                return true;
            case op::STACK_GLOBAL: {
                if (above_fence() < 2)
                    return false;
                const Item module = stack_[stack_.size() - 2], name = stack_.back();
                if (module.kind != Kind::Text || name.kind != Kind::Text)
                    refuse("a global whose name is not a text of the pickle itself, from an untrusted pickle");
                shrink_to(stack_.size() - 2);
                push_global(text_at(module), text_at(name), o.size);
                return true;
            }
            case op::EXT1: case op::EXT2: case op::EXT4: {
                auto [module, name] = extension_names(o);
                push_global(support::text_of(module), support::text_of(name), o.size);
                return true;
            }
            case op::INST: {
                judge(view(o.arg, o.len), view(o.arg2, o.len2));
                std::size_t from;
                if (!pop_mark(from))
                    return false;
                collapse(stack_.size() - from, true, false, kCallWeight);
                return true;
            }
            case op::PERSID:
                push_atom(o.size);
                return true;

            case op::EMPTY_LIST: case op::EMPTY_DICT: case op::EMPTY_SET:
                push_node(new_node(o.code == op::EMPTY_LIST ? kTupleWeight
                                   : o.code == op::EMPTY_DICT ? kDictWeight : kSetWeight, 1, true));
                return true;
            case op::TUPLE1: case op::TUPLE2: case op::TUPLE3: {
                const std::size_t count = o.code - op::TUPLE1 + 1;
                if (above_fence() < count)
                    return false;
                collapse(count, false, false, kTupleWeight);
                return true;
            }
            case op::TUPLE: case op::FROZENSET: case op::LIST: case op::DICT: case op::OBJ: {
                std::size_t from;
                if (!pop_mark(from))
                    return false;
                const std::size_t count = stack_.size() - from;
                if ((o.code == op::DICT && count % 2) || (o.code == op::OBJ && count == 0))
                    return false;
                if (o.code == op::DICT)
                    charge_keys_from(from, 2);
                collapse(count, o.code == op::LIST || o.code == op::DICT || o.code == op::OBJ,
                         o.code == op::FROZENSET,
                         o.code == op::OBJ ? kCallWeight : o.code == op::DICT ? kDictWeight
                                                         : o.code == op::FROZENSET ? kSetWeight : kTupleWeight);
                return true;
            }

            case op::APPEND: case op::BUILD: {
                if (above_fence() < 2)
                    return false;
                const Item &target = stack_[stack_.size() - 2];
                if (o.code == op::BUILD && target.is_node() && nodes_[target.ref].takes_state_items) {
                    // NumPy's dtype and array: rebuilt from the items of their state
                    // (a dtype copies its metadata dict).
                    nodes_[target.ref].takes_state_items = false;
                    hold_items(target.ref, stack_.back());
                } else {
                    attach(node_at(stack_.size() - 2), stack_.back());
                }
                stack_.pop_back();
                return true;
            }
            case op::SETITEM: {
                if (above_fence() < 3)
                    return false;
                charge_key(stack_[stack_.size() - 2]);
                const std::uint32_t node = node_at(stack_.size() - 3);
                attach(node, stack_[stack_.size() - 2]);
                attach(node, stack_.back());
                shrink_to(stack_.size() - 2);
                return true;
            }
            case op::APPENDS: case op::SETITEMS: case op::ADDITEMS: {
                std::size_t from;
                if (!pop_mark(from) || from == 0 || from - 1 < fence() ||
                    (o.code == op::SETITEMS && (stack_.size() - from) % 2))
                    return false;
                if (o.code != op::APPENDS)
                    charge_keys_from(from, o.code == op::SETITEMS ? 2 : 1);
                attach_from(node_at(from - 1), from);
                shrink_to(from);
                return true;
            }

            case op::REDUCE:
                if (above_fence() < 2)
                    return false;
                call(o.size);
                return true;
            case op::NEWOBJ: {
                if (above_fence() < 2)
                    return false;
                collapse(2, true, false, callable_holds(stack_[stack_.size() - 2]).weight);  // a UUID's
                return true;
            }
            case op::NEWOBJ_EX:
                if (above_fence() < 3)
                    return false;
                collapse(3, true, false, kCallWeight);
                return true;
            case op::BINPERSID:
                if (above_fence() < 1)
                    return false;
                stack_.pop_back();
                push_atom(o.size);
                return true;

            case op::GET: case op::BINGET: case op::LONG_BINGET: {
                const std::uint64_t index = o.code == op::GET ? text_index(o) : o.num;
                const Item *item = memo_.find(index);
                if (!item)
                    return false;
                stack_.push_back(*item);
                return true;
            }
            case op::PUT: case op::BINPUT: case op::LONG_BINPUT: {
                const std::uint64_t index = o.code == op::PUT ? text_index(o) : o.num;
                if (above_fence() < 1)
                    return false;
                memo_put(index, stack_.back());
                return true;
            }
            case op::MEMOIZE:
                if (above_fence() < 1)
                    return false;
                memo_put(memo_.count(), stack_.back());
                return true;

            case op::READONLY_BUFFER:
                return above_fence() >= 1;
            default:  // NEXT_BUFFER: no out-of-band buffers are given
                return false;
        }
    }

    // ------------------------------------------------------------ limits

    void check(std::uint64_t size, std::uint32_t depth) {
        if (size > limit_)
            refuse_expansion(limit_, n_);
        if (depth > kMaxDepth)
            refuse_depth();
    }

    const unsigned char *data_;
    std::size_t n_;
    const Policy &policy_;
    const std::uint64_t limit_;
    const std::uint64_t hash_limit_;
    const std::uint64_t copy_limit_;
    int proto_ = 0;
    std::uint64_t result_weight_ = 0;
    std::uint32_t result_node_ = kNoNode;
    std::uint64_t hash_work_ = 0;   // what hashing keys as they are taken walks
    std::uint64_t copied_ = 0;      // links made by copying for calls

    std::vector<Item> stack_;
    std::vector<std::size_t> marks_;
    struct Unset {
        static bool is(const Item &item) { return item.kind == Kind::Unset; }
        static Item value() { return {0, 0, 0, Kind::Unset, 0}; }
    };
    MemoTable<Item, Unset> memo_;

    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::vector<std::uint32_t> calls_;  // the node each REDUCE made, or kNoNode
    static constexpr std::uint64_t kUnknownCost = ~std::uint64_t(0);
    static constexpr std::uint64_t kVisiting = kUnknownCost - 1;
    std::vector<std::uint64_t> hash_cost_;
    std::vector<std::uint32_t> hash_depth_;
    std::vector<Frame> hash_path_;
};

}  // namespace

bool scan(const unsigned char *data, std::size_t size, const Policy &policy, Model &model) {
    Scan scan(data, size, policy);
    const bool complete = scan.run();
    scan.keep(model);
    return complete;
}

}  // namespace tolvar::serialization::pickle_loader
