// The measurement of the graph that the pre-scan of an untrusted pickle
// builds of the objects it would make (scan.cpp): the expanded size and depth
// of what hashing, comparing or printing those objects walks, refused past the
// limits of loader.hpp.
//
// The walk is a tree in which a shared object counts again wherever it is met
// and an object met again on the path that leads to it (a cycle, only
// possible through a mutable container) counts once, as repr() shows it.
// Each object weighs its price at the top and its slope for each level
// below the top it prints at (prices.hpp); a node is measured as printed at
// the top, and what it holds as printed the levels of its kind below it.
// Without cycles every node is measured once, from the measures of the nodes
// it holds. With them, the graph is split into its strongly connected parts:
// a part of one node is measured as before, a cycle by walking every path
// through it, which the expansion limit bounds.
#include "serialization/pickle/internal.hpp"

#include "support/capi.hpp"

#include <algorithm>
#include <bit>
#include <string>

namespace tolvar::serialization::pickle_loader {
namespace {

class Measure {
public:
    Measure(const std::vector<Node> &nodes, const std::vector<Edge> &edges, std::uint64_t limit, std::size_t size)
        : nodes_(nodes), edges_(edges), limit_(limit), n_(size),
          walk_limit_(add(kWalkAllowance, mul(size, kWalkStepsPerByte))) {}

    // Every node measured, the objects nothing else holds summed: what
    // building, hashing and comparing them may walk.
    void run(std::uint32_t result_node, std::uint64_t result_weight) {
        result_node_ = result_node;
        std::uint64_t total = result_weight;
        if (total > limit_)
            refuse_expansion(limit_, n_);
        if (nodes_.empty())
            return;
        size_.assign(nodes_.size(), 0);
        slope_.assign(nodes_.size(), 0);
        depth_.assign(nodes_.size(), 0);
        if (!measure_acyclic(total))
            measure_cycles(total);
    }

    // Real data rarely holds a cycle: one walk with every node measured once
    // is then exact. False, with nothing refused, when it meets a cycle.
    bool measure_acyclic(std::uint64_t total) {
        state_.assign(nodes_.size(), 0);
        for (std::uint32_t v = 0; v < nodes_.size(); ++v) {
            if (nodes_[v].parents != 0)
                continue;
            if (!walk_acyclic(v))
                return false;
            total = add(total, size_[v]);
        }
        for (std::uint32_t v = 0; v < nodes_.size(); ++v)
            if (state_[v] == 0)  // reached only from a cycle
                return false;
        if (total > limit_)
            refuse_expansion(limit_, n_);
        return true;
    }

    bool walk_acyclic(std::uint32_t root) {
        std::vector<Frame> &path = path_;
        path.assign(1, {root, nodes_[root].first_edge});
        state_[root] = 1;
        while (!path.empty()) {
            Frame &top = path.back();
            if (top.edge != kNoEdge) {
                const std::uint32_t child = edges_[top.edge].child;
                top.edge = edges_[top.edge].next;
                if (state_[child] == 1)
                    return false;
                if (state_[child] == 0) {
                    state_[child] = 1;
                    path.push_back({child, nodes_[child].first_edge});
                }
                continue;
            }
            const std::uint32_t v = top.node;
            path.pop_back();
            measure_from_children(v);
            state_[v] = 2;
        }
        return true;
    }

    // A node from the measures of the nodes it holds.
    void measure_from_children(std::uint32_t v) {
        const Printing own = nodes_[v].own();
        const unsigned levels = price_of(nodes_[v].printed).levels;
        Cost size = own.weight, slope = own.slope;
        std::uint32_t depth = nodes_[v].depth;
        for (std::uint32_t e = nodes_[v].first_edge; e != kNoEdge; e = edges_[e].next) {
            const std::uint32_t child = edges_[e].child;
            size = add(size, held_weight({size_[child], slope_[child]}, levels));
            slope = add(slope, slope_[child]);
            depth = std::max(depth, depth_[child] + 1);
        }
        if (nodes_[v].sorts)
            size = counter_weight(size, nodes_[v].items);
        size = add(size, nodes_[v].late);
        if (size > limit_)
            refuse_expansion(limit_, n_);
        if (depth > kMaxDepth)
            refuse_depth();
        size_[v] = size;
        slope_[v] = slope;
        depth_[v] = depth;
    }

    // With cycles: the strongly connected parts of the graph (Tarjan), the
    // ones nothing reaches into first. A part of one node is measured from
    // the parts it reaches; a cycle by walking every path from each node the
    // rest of the graph enters it by (and from the result), as repr() would
    // walk them, within the expansion limit (the walks of all such parts
    // together are within it too: each is part of what the whole measures).
    // A Counter prints a new dict of itself, which Python's guard against
    // printing an object inside itself never meets: one on a cycle would
    // print itself until the interpreter's recursion limit, sorting its
    // values each time, and is refused.
    void measure_cycles(std::uint64_t total) {
        const std::uint32_t count = static_cast<std::uint32_t>(nodes_.size());
        find_parts();
        std::vector<std::uint8_t> entered(count, 0);
        for (std::uint32_t u = 0; u < count; ++u)
            for (std::uint32_t e = nodes_[u].first_edge; e != kNoEdge; e = edges_[e].next)
                if (part_[edges_[e].child] != part_[u])
                    entered[edges_[e].child] = 1;
        on_path_.assign(count, 0);
        for (std::size_t p = 0; p + 1 < part_start_.size(); ++p) {
            const std::uint32_t *first = members_.data() + part_start_[p];
            const std::uint32_t *last = members_.data() + part_start_[p + 1];
            const std::uint32_t part = part_[*first];
            bool source = true, loop = false;
            for (const std::uint32_t *m = first; m != last; ++m)
                source = source && !entered[*m];
            for (std::uint32_t e = nodes_[*first].first_edge; e != kNoEdge; e = edges_[e].next)
                loop = loop || edges_[e].child == *first;
            // Where a walk of the part may start: the result, or any node if
            // nothing leads into the part.
            const std::uint32_t start =
                result_node_ != kNoNode && part_[result_node_] == part ? result_node_ : *first;
            if (last - first == 1 && !loop) {
                measure_from_children(*first);
            } else {
                for (const std::uint32_t *m = first; m != last; ++m)
                    if (nodes_[*m].sorts)
                        refuse("a Counter that holds itself, from an untrusted pickle");
                for (const std::uint32_t *m = first; m != last; ++m)
                    if (entered[*m] || *m == start)
                        walk_paths(*m, part);
            }
            if (source)
                total = add(total, size_[start]);
        }
        if (total > limit_)
            refuse_expansion(limit_, n_);
    }

    // Every path from `entry` that stays in `part`, each node counted where
    // it is met, a node already on the path counted once, and what the path
    // leaves the part for by its measure: the size, slope and depth of
    // `entry`.
    void walk_paths(std::uint32_t entry, std::uint32_t part) {
        std::vector<Frame> &path = path_;
        path.assign(1, {entry, nodes_[entry].first_edge, 0});
        on_path_[entry] = 1;
        const Printing own = nodes_[entry].own();
        const Price &repeated = price_of(Printed::Repeated);
        Cost total = add(own.weight, nodes_[entry].late), slope = own.slope;
        std::uint64_t depth = nodes_[entry].depth;
        while (!path.empty()) {
            Frame &top = path.back();
            if (top.edge == kNoEdge) {
                on_path_[top.node] = 0;
                path.pop_back();
                continue;
            }
            const std::uint32_t child = edges_[top.edge].child;
            top.edge = edges_[top.edge].next;
            if (++path_work_ > walk_limit_)
                refuse_expansion(limit_, n_);
            const std::uint64_t level = path.size();  // of the child
            const std::uint32_t below = top.level + price_of(nodes_[top.node].printed).levels;
            if (part_[child] != part) {
                total = add(total, held_weight({size_[child], slope_[child]}, below));
                slope = add(slope, slope_[child]);
                depth = std::max<std::uint64_t>(depth, level + depth_[child]);
            } else if (on_path_[child]) {
                total = add(total, held_weight({repeated.each, repeated.deeper}, below));
                slope = add(slope, repeated.deeper);
                depth = std::max(depth, level);
            } else {
                on_path_[child] = 1;
                const Printing met = nodes_[child].own();
                total = add(add(total, held_weight(met, below)), nodes_[child].late);
                slope = add(slope, met.slope);
                depth = std::max<std::uint64_t>(depth, level + nodes_[child].depth);
                path.push_back({child, nodes_[child].first_edge, below});
            }
            if (total > limit_)
                refuse_expansion(limit_, n_);
            if (depth > kMaxDepth)
                refuse_depth();
        }
        size_[entry] = total;
        slope_[entry] = slope;
        depth_[entry] = static_cast<std::uint32_t>(depth);
    }

    // Tarjan's strongly connected components, without recursion: part_[v]
    // numbers v's part; members_ lists the nodes part by part, in the order
    // the parts are found (a part after every part it reaches).
    void find_parts() {
        const std::uint32_t count = static_cast<std::uint32_t>(nodes_.size());
        std::vector<std::uint32_t> index(count, kNoNode), low(count, 0), stack;
        std::vector<std::uint8_t> stacked(count, 0);
        part_.assign(count, kNoNode);
        members_.clear();
        part_start_.assign(1, 0);
        std::uint32_t next = 0, parts = 0;
        std::vector<Frame> &path = path_;
        for (std::uint32_t root = 0; root < count; ++root) {
            if (index[root] != kNoNode)
                continue;
            path.assign(1, {root, nodes_[root].first_edge});
            index[root] = low[root] = next++;
            stack.push_back(root);
            stacked[root] = 1;
            while (!path.empty()) {
                Frame &top = path.back();
                const std::uint32_t v = top.node;
                if (top.edge != kNoEdge) {
                    const std::uint32_t w = edges_[top.edge].child;
                    top.edge = edges_[top.edge].next;
                    if (index[w] == kNoNode) {
                        index[w] = low[w] = next++;
                        stack.push_back(w);
                        stacked[w] = 1;
                        path.push_back({w, nodes_[w].first_edge});
                    } else if (stacked[w]) {
                        low[v] = std::min(low[v], index[w]);
                    }
                    continue;
                }
                path.pop_back();
                if (!path.empty())
                    low[path.back().node] = std::min(low[path.back().node], low[v]);
                if (low[v] != index[v])
                    continue;
                std::uint32_t w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    stacked[w] = 0;
                    part_[w] = parts;
                    members_.push_back(w);
                } while (w != v);
                ++parts;
                part_start_.push_back(static_cast<std::uint32_t>(members_.size()));
            }
        }
    }

private:
    const std::vector<Node> &nodes_;
    const std::vector<Edge> &edges_;
    const std::uint64_t limit_;
    const std::size_t n_;
    const std::uint64_t walk_limit_;
    std::uint32_t result_node_ = kNoNode;
    std::uint64_t path_work_ = 0;  // steps of the walks through cycles
    std::vector<Cost> size_;
    std::vector<Cost> slope_;
    std::vector<std::uint32_t> depth_;
    std::vector<std::uint8_t> state_;
    std::vector<std::uint8_t> on_path_;
    std::vector<std::uint32_t> part_, members_, part_start_;
    std::vector<Frame> path_;
};

}  // namespace

Cost counter_weight(Cost size, std::uint32_t items) {
    // A Counter's repr sorts its values and builds a dict of them again.
    // Merging two runs compares values until one run is spent, each
    // comparison walking at most the value it takes from its run, which
    // walks no further than printing it does: each of the log2(items)
    // merges of a sort walks at most what the Counter prints once, at a
    // quarter of the cost or less (the comparisons of Decimals and Fractions
    // with numbers they convert are priced once the values are known).
    const std::uint64_t merges = static_cast<std::uint64_t>(std::bit_width(items));
    return add(size, mul(size / 4, merges));
}

void refuse_depth() { refuse("a pickle nested deeper than " + std::to_string(kMaxDepth) + " levels"); }

void refuse_expansion(std::uint64_t limit, std::size_t size) {
    refuse("a pickle whose shared references expand it past " + std::to_string(limit / ns(1)) +
           " ns of printing (the limit for " + std::to_string(size) + " bytes)");
}

void measure(const std::vector<Node> &nodes, const std::vector<Edge> &edges, std::uint32_t result_node,
             Cost result_weight, std::uint64_t limit, std::size_t size) {
    Measure(nodes, edges, limit, size).run(result_node, result_weight);
}

void measure_priced(Model &model, const std::vector<CallPrice> &prices) {
    for (const CallPrice &price : prices) {
        if (price.call >= model.calls.size() || model.calls[price.call] == kNoNode)
            support::raise(PyExc_SystemError, "a pickle's value priced where its pre-scan saw none");
        Node &node = model.nodes[model.calls[price.call]];
        node.late = add(node.late, price.printing.weight);
        node.folded_slope = add(node.folded_slope, price.printing.slope);
    }
    measure(model.nodes, model.edges, model.result_node, model.result_weight, model.limit, model.size);
}

}  // namespace tolvar::serialization::pickle_loader
