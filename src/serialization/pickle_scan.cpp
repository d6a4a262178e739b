// The pre-scan of an untrusted pickle: the stream is run on a model of the
// unpickler's stack and memo that builds nothing, to refuse what would hurt
// before any object exists.
//
// Numbers in the stream must not claim memory: CPython's unpickler grows its
// memo table to twice a memo index and allocates a BINBYTES8 or BYTEARRAY8
// item at its announced length before reading it, so indices and lengths the
// data cannot back are refused here. Building is cheap in stream bytes, but
// walking what was built need not be: a memo
// reference repeats a whole subtree, so a few hundred bytes can describe a
// tuple whose hash walks 2^64 nodes, and a tuple nested 200,000 deep
// overflows the C stack when hashed. The model records which object holds
// which, measures every object as the tree such a walk would visit, and
// refuses depth and expansion past the limits of pickle_loader.hpp.
//
// Objects whose contents cannot change (numbers, texts, tuples and frozensets
// of such) are folded into a weight and a depth on the stack; containers and
// the results of calls become graph nodes, since APPEND, SETITEM and BUILD
// may add to them after they are referenced.
#include "serialization/pickle_internal.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tolvar::serialization::pickle_loader {
namespace {

constexpr std::uint32_t kAtom = 0xffffffffu;   // Item::node of a folded object
constexpr std::uint32_t kUnset = 0xfffffffeu;  // an empty memo slot
constexpr std::uint32_t kNoEdge = 0xffffffffu;
constexpr std::uint64_t kSaturated = std::uint64_t(1) << 62;

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return (s > kSaturated || s < a) ? kSaturated : s;
}

// Opcodes that push one number, text or bytes: most of any stream.
constexpr std::array<bool, 256> make_scalars() {
    std::array<bool, 256> s{};
    for (unsigned char c : {op::NONE, op::NEWTRUE, op::NEWFALSE, op::INT, op::BININT, op::BININT1,
                            op::BININT2, op::LONG, op::LONG1, op::LONG4, op::FLOAT, op::BINFLOAT,
                            op::STRING, op::UNICODE, op::SHORT_BINUNICODE, op::BINUNICODE,
                            op::BINUNICODE8, op::SHORT_BINSTRING, op::BINSTRING, op::BINBYTES,
                            op::SHORT_BINBYTES, op::BINBYTES8, op::BYTEARRAY8, op::EMPTY_TUPLE,
                            op::PERSID, op::EXT1, op::EXT2, op::EXT4})
        s[c] = true;
    return s;
}

constexpr std::array<bool, 256> kScalars = make_scalars();

// Opcodes that gather everything above the mark into one container, whatever
// the count.
constexpr std::array<bool, 256> make_gathers() {
    std::array<bool, 256> g{};
    for (unsigned char c : {op::APPENDS, op::ADDITEMS, op::TUPLE, op::LIST, op::FROZENSET})
        g[c] = true;
    return g;
}

constexpr std::array<bool, 256> kGathers = make_gathers();

// One stack or memo entry.
struct Item {
    std::uint64_t weight = 0;    // folded objects: expanded size
    std::uint32_t node = kAtom;  // graph node, or kAtom
    std::uint32_t depth = 0;     // folded objects: nesting depth
};

struct Node {
    std::uint64_t own = 1;        // its opcode and the folded objects it holds
    std::uint32_t depth = 1;      // 1 + depth of the folded objects it holds
    std::uint32_t first_edge = kNoEdge;
    std::uint32_t parents = 0;
};

struct Edge {
    std::uint32_t child;
    std::uint32_t next;
};

class Scan {
public:
    Scan(const unsigned char *data, std::size_t size, const Policy &policy)
        : data_(data), n_(size), policy_(policy),
          limit_(add(kExpansionAllowance,
                     size > kSaturated / kExpansionFactor ? kSaturated : size * kExpansionFactor)) {}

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
                stack_.push_back({o.size, kAtom, 0});
                continue;
            }
            if (o.code == op::STOP) {
                if (above_fence() >= 1 && stack_.back().node == kAtom)
                    result_weight_ = stack_.back().weight;
                complete = above_fence() >= 1;
                break;
            }
            if (!step(o))
                break;
        }
        measure();
        return complete;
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
        if (!gathered_next) {
            reader.scalars([this](unsigned char, const unsigned char *, std::size_t, std::size_t size) {
                stack_.push_back({size, kAtom, 0});
            });
            return;
        }
        const std::size_t start = reader.offset();
        std::uint64_t weight = 0;
        reader.scalars([&weight](unsigned char, const unsigned char *, std::size_t, std::size_t size) {
            weight += size;  // at most the data's length
        });
        if (reader.offset() == start)
            return;
        if (const int after = reader.peek(); after >= 0 && kGathers[after]) {
            stack_.push_back({weight, kAtom, 0});
            return;
        }
        OpReader again(data_ + start, reader.offset() - start);
        again.scalars([this](unsigned char, const unsigned char *, std::size_t, std::size_t size) {
            stack_.push_back({size, kAtom, 0});
        });
    }

    // ----------------------------------------------------------- the stack

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    std::size_t above_fence() const { return stack_.size() - fence(); }

    void push_atom(std::uint64_t weight, std::uint32_t depth = 0) {
        if (weight > limit_)
            refuse_expansion();
        if (depth > kMaxDepth)
            refuse_depth();
        Item item;
        item.weight = weight;
        item.depth = depth;
        stack_.push_back(item);
    }

    std::uint32_t new_node(std::uint64_t own, std::uint32_t depth) {
        if (nodes_.size() >= kUnset - 1)
            refuse("a pickle of more objects than this loader counts");
        Node node;
        node.own = own;
        node.depth = depth;
        nodes_.push_back(node);
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    // `child` becomes part of `node`.
    void attach(std::uint32_t node, const Item &child) {
        if (child.node == kAtom) {
            Node &n = nodes_[node];
            n.own = add(n.own, child.weight);
            n.depth = std::max(n.depth, child.depth + 1);
            return;
        }
        link(node, child.node);
    }

    // The entries from `from` up become part of `node`.
    void attach_from(std::uint32_t node, std::size_t from) {
        std::uint64_t weight = 0;
        std::uint32_t depth = 0;
        for (std::size_t k = from; k < stack_.size(); ++k) {
            const Item &child = stack_[k];
            if (child.node == kAtom) {
                // Both at most kSaturated: the sum cannot wrap.
                weight = std::min(weight + child.weight, kSaturated);
                depth = std::max(depth, child.depth);
            } else {
                link(node, child.node);
            }
        }
        Node &n = nodes_[node];
        n.own = add(n.own, weight);
        n.depth = std::max(n.depth, depth + 1);
    }

    void link(std::uint32_t node, std::uint32_t child) {
        edges_.push_back({child, nodes_[node].first_edge});
        nodes_[node].first_edge = static_cast<std::uint32_t>(edges_.size() - 1);
        ++nodes_[child].parents;
    }

    // The node behind stack entry `at`, made one if it was folded: a later
    // opcode adds to it, which the unpickler refuses for every folded value
    // but an object of a trusted module.
    std::uint32_t node_at(std::size_t at) {
        Item &item = stack_[at];
        if (item.node == kAtom) {
            item.node = new_node(item.weight, item.depth + 1);
        }
        return item.node;
    }

    // Replaces the `count` entries at the top by one container holding them.
    void collapse(std::size_t count, bool mutable_container) {
        const std::size_t from = stack_.size() - count;
        if (!mutable_container) {
            std::uint64_t weight = 1;
            std::uint32_t depth = 0;
            std::size_t k = from;
            for (; k < stack_.size() && stack_[k].node == kAtom; ++k) {
                weight = std::min(weight + stack_[k].weight, kSaturated);  // both at most kSaturated
                depth = std::max(depth, stack_[k].depth);
            }
            if (k == stack_.size()) {  // all folded: so is the container
                if (weight > limit_)
                    refuse_expansion();
                if (depth + 1 > kMaxDepth)
                    refuse_depth();
                shrink_to(from);
                stack_.push_back({weight, kAtom, depth + 1});
                return;
            }
        }
        const std::uint32_t node = new_node(1, 1);
        attach_from(node, from);
        shrink_to(from);
        stack_.push_back({0, node, 0});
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

    void judge(std::string_view module, std::string_view name) {
        int entry = -1;
        switch (policy_.judge(module, name, proto_, &entry)) {
            case Admission::Refused: refuse_global(module, name);
            case Admission::Admitted: case Admission::Trusted: break;
        }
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
                judge(view(o.arg, o.len), view(o.arg2, o.len2));
                push_atom(o.size);
                return true;
            case op::STACK_GLOBAL:  // judged by the unpickler, which knows the names
                if (above_fence() < 2)
                    return false;
                shrink_to(stack_.size() - 2);
                push_atom(o.size);
                return true;
            case op::INST: {
                judge(view(o.arg, o.len), view(o.arg2, o.len2));
                std::size_t from;
                if (!pop_mark(from))
                    return false;
                collapse(stack_.size() - from, true);
                return true;
            }

            case op::EMPTY_LIST: case op::EMPTY_DICT: case op::EMPTY_SET: {
                Item item;
                item.node = new_node(1, 1);
                stack_.push_back(item);
                return true;
            }
            case op::TUPLE1: case op::TUPLE2: case op::TUPLE3: {
                const std::size_t count = o.code - op::TUPLE1 + 1;
                if (above_fence() < count)
                    return false;
                collapse(count, false);
                return true;
            }
            case op::TUPLE: case op::FROZENSET: case op::LIST: case op::DICT: case op::OBJ: {
                std::size_t from;
                if (!pop_mark(from))
                    return false;
                const std::size_t count = stack_.size() - from;
                if ((o.code == op::DICT && count % 2) || (o.code == op::OBJ && count == 0))
                    return false;
                collapse(count, o.code == op::LIST || o.code == op::DICT || o.code == op::OBJ);
                return true;
            }

            case op::APPEND: case op::BUILD: {
                if (above_fence() < 2)
                    return false;
                const std::uint32_t node = node_at(stack_.size() - 2);
                attach(node, stack_.back());
                stack_.pop_back();
                return true;
            }
            case op::SETITEM: {
                if (above_fence() < 3)
                    return false;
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
                attach_from(node_at(from - 1), from);
                shrink_to(from);
                return true;
            }

            case op::REDUCE: case op::NEWOBJ: {
                if (above_fence() < 2)
                    return false;
                collapse(2, true);
                return true;
            }
            case op::NEWOBJ_EX:
                if (above_fence() < 3)
                    return false;
                collapse(3, true);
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

    // ------------------------------------------------------------ measuring

    [[noreturn]] void refuse_depth() {
        refuse("a pickle nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }

    [[noreturn]] void refuse_expansion() {
        refuse("a pickle whose shared references expand it past " + std::to_string(limit_) +
               " (the limit for " + std::to_string(n_) + " bytes)");
    }

    // Expanded size and depth of every node, summed over the objects nothing
    // else holds: what building, hashing and comparing them may walk. A
    // reference back to an object still being walked (a cycle, only possible
    // through a mutable container) counts once, as repr() shows it.
    void measure() {
        std::uint64_t total = result_weight_;
        if (total > limit_)
            refuse_expansion();
        if (nodes_.empty())
            return;
        size_.assign(nodes_.size(), 0);
        depth_.assign(nodes_.size(), 0);
        state_.assign(nodes_.size(), 0);
        for (std::uint32_t v = 0; v < nodes_.size(); ++v)
            if (nodes_[v].parents == 0)
                total = add(total, walk(v));
        for (std::uint32_t v = 0; v < nodes_.size(); ++v)  // nodes only cycles reach
            if (state_[v] == 0)
                total = add(total, walk(v));
        if (total > limit_)
            refuse_expansion();
    }

    std::uint64_t walk(std::uint32_t root) {
        if (state_[root] == 2)
            return size_[root];
        std::vector<Frame> &path = path_;
        path.assign(1, {root, nodes_[root].first_edge});
        state_[root] = 1;
        while (!path.empty()) {
            Frame &top = path.back();
            if (top.edge != kNoEdge) {
                const std::uint32_t child = edges_[top.edge].child;
                top.edge = edges_[top.edge].next;
                if (state_[child] == 0) {
                    state_[child] = 1;
                    path.push_back({child, nodes_[child].first_edge});
                }
                continue;
            }
            const std::uint32_t v = top.node;
            path.pop_back();
            std::uint64_t size = nodes_[v].own;
            std::uint32_t depth = nodes_[v].depth;
            for (std::uint32_t e = nodes_[v].first_edge; e != kNoEdge; e = edges_[e].next) {
                const std::uint32_t child = edges_[e].child;
                if (state_[child] == 2) {
                    size = add(size, size_[child]);
                    depth = std::max(depth, depth_[child] + 1);
                } else {
                    size = add(size, 1);
                }
            }
            if (size > limit_)
                refuse_expansion();
            if (depth > kMaxDepth)
                refuse_depth();
            size_[v] = size;
            depth_[v] = depth;
            state_[v] = 2;
        }
        return size_[root];
    }

    const unsigned char *data_;
    std::size_t n_;
    const Policy &policy_;
    const std::uint64_t limit_;
    int proto_ = 0;
    std::uint64_t result_weight_ = 0;

    std::vector<Item> stack_;
    std::vector<std::size_t> marks_;
    struct Unset {
        static bool is(const Item &item) { return item.node == kUnset; }
        static Item value() { return {0, kUnset, 0}; }
    };
    MemoTable<Item, Unset> memo_;

    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::vector<std::uint64_t> size_;
    std::vector<std::uint32_t> depth_;
    std::vector<std::uint8_t> state_;
    struct Frame {
        std::uint32_t node;
        std::uint32_t edge;  // next edge to follow
    };
    std::vector<Frame> path_;
};

}  // namespace

bool scan(const unsigned char *data, std::size_t size, const Policy &policy) {
    return Scan(data, size, policy).run();
}

}  // namespace tolvar::serialization::pickle_loader
