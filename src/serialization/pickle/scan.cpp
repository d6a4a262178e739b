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

// What printing the scalars of fixed size costs, with their opcodes: most
// of any stream.
constexpr std::array<Printing, 256> make_fixed_scalars() {
    std::array<Printing, 256> f{};
    auto set = [&f](unsigned char code, Printing p, std::size_t size) {
        f[code] = {add(p.weight, mul(size, kStreamByte)), p.slope};
    };
    set(op::NONE, priced(Printed::None), 1);
    set(op::NEWTRUE, priced(Printed::Bool), 1);
    set(op::NEWFALSE, priced(Printed::Bool), 1);
    set(op::EMPTY_TUPLE, priced(Printed::Tuple), 1);
    set(op::BINFLOAT, priced(Printed::Float), 9);
    set(op::BININT1, int_printing(1), 2);
    set(op::BININT2, int_printing(2), 3);
    set(op::BININT, int_printing(4), 5);
    return f;
}

constexpr std::array<Printing, 256> kFixedScalars = make_fixed_scalars();

// What printing a scalar costs (prices.hpp), and the bytes of its opcode at
// kStreamByte each. `len` is its argument's length: an int's bytes (or
// digits), a text's or bytes' bytes.
[[gnu::always_inline]] inline Printing scalar_printing(unsigned char code, std::size_t len, std::size_t size,
                                                       IntLimit &ints) {
    if (kFixedScalars[code].weight)
        return kFixedScalars[code];
    Printing p;
    switch (code) {
        case op::FLOAT: p = priced(Printed::Float); break;
        case op::INT: case op::LONG: case op::LONG1: case op::LONG4: p = int_printing(len, ints); break;
        case op::BINBYTES: case op::SHORT_BINBYTES: case op::BINBYTES8: p = priced(Printed::Bytes, 0, len); break;
        case op::BYTEARRAY8: p = priced(Printed::ByteArray, 0, len); break;
        default: p = priced(Printed::Text, 0, len); break;  // texts, and Python 2's strings
    }
    p.weight = add(p.weight, mul(size, kStreamByte));
    return p;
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
    Cost weight = 0;            // all but nodes: expanded size
    Cost slope = 0;             // all but nodes: what each level below the top adds to it
    std::uint32_t ref = 0;      // Node: the node; Text: where its characters start
    std::uint16_t depth = 0;    // all but nodes: nesting depth
    Kind kind = Kind::Folded;
    std::uint8_t aux = 0;       // Text: its length; Global: its allow-list entry, or kTrustedGlobal

    bool is_node() const { return kind == Kind::Node; }
    Printing printing() const { return {weight, slope}; }
};
static_assert(sizeof(Item) == 24);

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
    bool priced = false;       // priced once it is built (an array, a scalar, a Fraction, a path, a Counter)
    bool sorts = false;        // a Counter: printing it sorts its values
    Printed printed = Printed::List;  // trusted objects print as their code decides
};

CallKind callable_holds(const Item &callable) {
    if (callable.kind != Kind::Global || callable.aux == kTrustedGlobal)
        return {};
    CallKind kind;
    kind.printed = admitted_printed(callable.aux);
    switch (admitted_rebuild(callable.aux)) {
        case Rebuild::Counter: kind.sorts = true, kind.priced = true; [[fallthrough]];
        case Rebuild::Set: kind.hashes = true; [[fallthrough]];
        case Rebuild::Deque: kind.holds = Holds::ItemsOfItems; return kind;
        case Rebuild::FrozenSet:
            kind.holds = Holds::ItemsOfItems, kind.changes = false, kind.hashes = true;
            return kind;
        case Rebuild::OrderedDict: kind.holds = Holds::PairItems, kind.hashes = true; return kind;
        case Rebuild::Reconstruct: kind.priced = true; [[fallthrough]];
        case Rebuild::Dtype: kind.holds = Holds::Items, kind.changes = false, kind.takes_state = true; return kind;
        case Rebuild::FromBuffer: case Rebuild::Scalar: case Rebuild::Fraction: case Rebuild::Path:
            kind.priced = true;
            [[fallthrough]];
        case Rebuild::Complex: case Rebuild::Bytes: case Rebuild::ByteArray: case Rebuild::Encode:
        case Rebuild::Date: case Rebuild::Time: case Rebuild::DateTime: case Rebuild::TimeDelta:
        case Rebuild::TimeZone: case Rebuild::Decimal:
            kind.holds = Holds::Items, kind.changes = false;
            return kind;
        case Rebuild::Ndarray: case Rebuild::Uuid: case Rebuild::Object: case Rebuild::Reconstructor:
            break;  // refused, or given its state as a trusted object would be
    }
    return {};
}

class Scan {
public:
    Scan(const unsigned char *data, std::size_t size, const Policy &policy, IntLimit &ints)
        : data_(data), n_(size), policy_(policy), ints_(ints), limit_(expansion_limit(size)),
          hash_limit_(add(kHashWorkAllowance, mul(size, kHashWorkPerByte))), copy_limit_(add(size, kCopyAllowance)) {}

    // True when the stream reached STOP; false where the unpickler fails.
    bool run() {
        stack_.reserve(40);  // within what malloc keeps at hand for its smallest blocks (1,032 bytes)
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
    // The run of simple scalars that comes next. A run that opens a mark
    // and that the next opcode gathers into one container whatever their
    // number (a batch of APPENDS, a tuple, a list, a set) stands as one entry
    // of their total weight: the container measures the same.
    [[gnu::always_inline]] void scalars(OpReader &reader) {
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
        Printing total;
        reader.scalars([&total, this](unsigned char code, const unsigned char *, std::size_t len, std::size_t size) {
            const Printing p = scalar_printing(code, len, size, ints_);
            total = {add(total.weight, p.weight), add(total.slope, p.slope)};
        });
        if (reader.offset() == start)
            return;
        if (const int after = reader.peek(); after >= 0 && kGathers[after]) {
            stack_.push_back({total.weight, total.slope, 0, 0, Kind::Folded, 0});
            return;
        }
        OpReader again(data_ + start, reader.offset() - start);
        again.scalars(each);
    }

    // A scalar; a short text keeps where it is, in case STACK_GLOBAL names
    // a global by it.
    [[gnu::always_inline]] void push_scalar(unsigned char code, const unsigned char *arg, std::size_t len,
                                            std::size_t size) {
        const Printing p = scalar_printing(code, len, size, ints_);
        // written in place: an entry made aside and copied in stalls the
        // copy on stores it has not finished
        Item &item = stack_.emplace_back();
        item.weight = p.weight;
        item.slope = p.slope;
        const std::size_t at = static_cast<std::size_t>(arg - data_);
        if (is_text(code) && len <= 0xff && at <= 0xffffffffu) {
            item.kind = Kind::Text;
            item.ref = static_cast<std::uint32_t>(at);
            item.aux = static_cast<std::uint8_t>(len);
        }
    }

    // ----------------------------------------------------------- the stack

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    std::size_t above_fence() const { return stack_.size() - fence(); }

    void push_atom(Printing p, std::uint32_t depth = 0) {
        check(p.weight, depth);
        stack_.push_back({p.weight, p.slope, 0, static_cast<std::uint16_t>(depth), Kind::Folded, 0});
    }

    void push_node(std::uint32_t node) { stack_.push_back({0, 0, node, 0, Kind::Node, 0}); }

    std::uint32_t new_node(Printed printed, std::uint32_t depth, bool changes) {
        if (nodes_.size() >= kNoNode - 1)
            refuse("a pickle of more objects than this loader counts");
        Node node;
        node.printed = printed;
        node.depth = depth;
        node.changes = changes;
        nodes_.push_back(node);
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    // `node` holds, folded, what costs `folded` to print at its top and
    // reaches `depth` below it, `items` items.
    void absorb(std::uint32_t node, Printing folded, std::uint32_t depth, std::uint64_t items) {
        Node &n = nodes_[node];
        n.folded = add(n.folded, folded.weight);
        n.folded_slope = add(n.folded_slope, folded.slope);
        n.depth = std::max(n.depth, depth);
        n.items = static_cast<std::uint32_t>(std::min<std::uint64_t>(n.items + items, 0xffffffffu));
    }

    // What `node` holds folded.
    Printing folded_of(std::uint32_t node) const { return {nodes_[node].folded, nodes_[node].folded_slope}; }

    // `child` becomes part of `node`.
    void attach(std::uint32_t node, const Item &child) {
        if (!child.is_node()) {
            absorb(node, child.printing(), child.depth + 1u, 1);
            return;
        }
        link(node, child.ref);
        absorb(node, {}, 0, 1);
    }

    // The entries from `from` up become part of `node`.
    void attach_from(std::uint32_t node, std::size_t from) {
        Printing folded;
        std::uint32_t depth = 0;
        for (std::size_t k = from; k < stack_.size(); ++k) {
            const Item &child = stack_[k];
            if (!child.is_node()) {
                // Both at most kSaturated: the sums cannot wrap.
                folded.weight = std::min(folded.weight + child.weight, kSaturated);
                folded.slope = std::min(folded.slope + child.slope, kSaturated);
                depth = std::max<std::uint32_t>(depth, child.depth);
            } else {
                link(node, child.ref);
            }
        }
        absorb(node, folded, depth + 1, stack_.size() - from);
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
        const std::uint32_t node = new_node(nodes_[from].printed, 1, false);
        absorb(node, folded_of(from), nodes_[from].depth, nodes_[from].items);
        for (std::uint32_t e = nodes_[from].first_edge; e != kNoEdge; e = edges_[e].next)
            copy_link(node, edges_[e].child);
        return node;
    }

    // `node` takes what `from` holds: its folded weight (unless `printed` is
    // false), and its nodes, as they are now for those that change (copied),
    // as they will be for those that do not.
    void hold_items(std::uint32_t node, const Item &from, bool printed = true) {
        if (!from.is_node()) {
            absorb(node, printed ? from.printing() : Printing{}, from.depth, 1);
            return;
        }
        absorb(node, printed ? folded_of(from.ref) : Printing{}, nodes_[from.ref].depth, nodes_[from.ref].items);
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
            absorb(node, folded_of(child), nodes_[child].depth, levels > 1 ? 0 : nodes_[child].items);
            if (levels > 1) {
                hold_items_below(node, child, levels - 1, hashes);
                continue;
            }
            if (hashes)
                charge_hash(nodes_[child].folded, nodes_[child].depth);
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
            refuse("a pickle whose keys take more than " + std::to_string(hash_limit_ / ns(1)) +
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
            std::uint64_t cost = nodes_[v].folded;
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
            const std::uint32_t node = new_node(Printed::List, item.depth + 1u, true);
            absorb(node, item.printing(), 0, 0);
            item = {0, 0, node, 0, Kind::Node, 0};
        }
        return item.ref;
    }

    // Replaces the `count` entries at the top by one container of kind
    // `printed` holding them. `hashed`: the container hashes them as it is
    // made (a frozenset). `stream`: what its opcode weighs.
    void collapse(std::size_t count, bool changes, bool hashed, Printed printed, Cost stream = 0) {
        const std::size_t from = stack_.size() - count;
        if (hashed)
            charge_keys_from(from, 1);
        if (!changes) {
            Printing folded{stream, 0};
            std::uint32_t depth = 0;
            std::size_t k = from;
            for (; k < stack_.size() && !stack_[k].is_node(); ++k) {
                // all at most kSaturated: the sums cannot wrap
                folded.weight = std::min(folded.weight + stack_[k].weight, kSaturated);
                folded.slope = std::min(folded.slope + stack_[k].slope, kSaturated);
                depth = std::max<std::uint32_t>(depth, stack_[k].depth);
            }
            if (k == stack_.size()) {  // all folded: so is the container
                const Price &p = price_of(printed);
                shrink_to(from);
                push_atom({add(add(p.each, folded.weight), mul(p.levels, folded.slope)), add(p.deeper, folded.slope)},
                          depth + 1);
                return;
            }
        }
        const std::uint32_t node = new_node(printed, 1, changes);
        nodes_[node].tuple = !changes && !hashed;
        absorb(node, {stream, 0}, 0, 0);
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
        const Cost stream = add(mul(size, kStreamByte), callable.weight);
        if (kind.holds == Holds::Arguments) {
            collapse(2, true, false, kind.printed, stream);
            return;
        }
        if (kind.holds == Holds::Items && !kind.takes_state && !kind.priced && !args.is_node()) {
            // a value of its arguments, printed below it
            const Price &p = price_of(kind.printed);
            shrink_to(stack_.size() - 2);
            push_atom({add(add(p.each, stream), held_weight(args.printing(), p.levels)), add(p.deeper, args.slope)},
                      args.depth);
            return;
        }
        const std::uint32_t node = new_node(kind.printed, 1, kind.changes);
        absorb(node, {stream, 0}, 0, 0);
        nodes_[node].takes_state_items = kind.takes_state;
        nodes_[node].sorts = kind.sorts;
        if (kind.holds == Holds::Items || !args.is_node()) {
            if (kind.hashes)
                charge_key(args);
            hold_items(node, args);
        } else {
            absorb(node, folded_of(args.ref), nodes_[args.ref].depth, 0);
            if (kind.hashes)
                charge_hash(nodes_[args.ref].folded, nodes_[args.ref].depth);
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
        stack_.push_back({mul(size, kStreamByte), 0, 0, 0, Kind::Global, judge(module, name)});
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
                collapse(stack_.size() - from, true, false, Printed::List, mul(o.size, kStreamByte));
                return true;
            }
            case op::PERSID:
                push_atom({mul(o.size, kStreamByte), 0});
                return true;

            case op::EMPTY_LIST: case op::EMPTY_DICT: case op::EMPTY_SET:
                push_node(new_node(o.code == op::EMPTY_LIST ? Printed::List
                                   : o.code == op::EMPTY_DICT ? Printed::Dict : Printed::Set, 1, true));
                return true;
            case op::TUPLE1: case op::TUPLE2: case op::TUPLE3: {
                const std::size_t count = o.code - op::TUPLE1 + 1;
                if (above_fence() < count)
                    return false;
                collapse(count, false, false, Printed::Tuple);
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
                         o.code == op::LIST || o.code == op::OBJ ? Printed::List
                         : o.code == op::DICT                    ? Printed::Dict
                         : o.code == op::FROZENSET               ? Printed::FrozenSet
                                                                 : Printed::Tuple);
                return true;
            }

            case op::APPEND: case op::BUILD: {
                if (above_fence() < 2)
                    return false;
                const Item &target = stack_[stack_.size() - 2];
                if (o.code == op::BUILD && target.is_node() && nodes_[target.ref].takes_state_items) {
                    // NumPy's dtype and array: rebuilt from the items of their state
                    // (a dtype copies its metadata dict), of which they print
                    // only their metadata (numbers and texts that size them,
                    // checked before they are used; an array's elements are
                    // priced once it is built).
                    nodes_[target.ref].takes_state_items = false;
                    hold_items(target.ref, stack_.back(), false);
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
                collapse(2, true, false, callable_holds(stack_[stack_.size() - 2]).printed);  // a UUID's
                return true;
            }
            case op::NEWOBJ_EX:
                if (above_fence() < 3)
                    return false;
                collapse(3, true, false, Printed::List);
                return true;
            case op::BINPERSID:
                if (above_fence() < 1)
                    return false;
                stack_.pop_back();
                push_atom({mul(o.size, kStreamByte), 0});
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
    IntLimit &ints_;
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
        static Item value() { return {0, 0, 0, 0, Kind::Unset, 0}; }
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

bool scan(const unsigned char *data, std::size_t size, const Policy &policy, IntLimit &ints, Model &model) {
    Scan scan(data, size, policy, ints);
    const bool complete = scan.run();
    scan.keep(model);
    return complete;
}

}  // namespace tolvar::serialization::pickle_loader
