#pragma once
// A minimal reverse-mode tape for the geometry stage of exact coverage.
//
// The outline builder (outline.h) is written once over a scalar type T. With T = float
// it produces the image-space polygons of a layer; with T = TapeVar the same code also
// records every arithmetic step, so that the derivative of each polygon vertex can be
// pulled back through the stroke construction, the curve flattening and the transform
// to the scene's parameters. Every step has at most two operands, which is all the
// builder needs; branch decisions read the values, so both builds take the same path.
//
// The tape is used by one thread at a time (the geometry adjoint runs layer by layer on
// the submitting thread), and the sweep visits nodes in a fixed order, so the result is
// the same bits on every call.
#include <cmath>
#include <vector>

struct Tape {
    struct Node {
        int a, b;      // operand node ids, or -1 for constants
        float da, db;  // partial derivatives with respect to them
    };
    std::vector<Node> nodes;

    int push(int a, float da, int b, float db) {
        nodes.push_back(Node{a, b, da, db});
        return int(nodes.size()) - 1;
    }

    // Adjoints of every node, given the seeded ones (adjoint.size() == nodes.size()).
    void sweep(std::vector<float>& adjoint) const {
        for (int i = int(nodes.size()) - 1; i >= 0; i--) {
            const float g = adjoint[size_t(i)];
            if (g == 0.f) {
                continue;
            }
            const Node& n = nodes[size_t(i)];
            if (n.a >= 0) {
                adjoint[size_t(n.a)] += n.da * g;
            }
            if (n.b >= 0) {
                adjoint[size_t(n.b)] += n.db * g;
            }
        }
    }
};

// The tape that TapeVar arithmetic records into; set by TapeScope on the building thread.
// (initial-exec: every arithmetic step reads it, and the general model would call into
// the dynamic loader each time inside the extension module.)
inline Tape*& active_tape() {
    static thread_local Tape* tape __attribute__((tls_model("initial-exec"))) = nullptr;
    return tape;
}

struct TapeScope {
    explicit TapeScope(Tape& tape) : previous(active_tape()) { active_tape() = &tape; }
    ~TapeScope() { active_tape() = previous; }
    TapeScope(const TapeScope&) = delete;
    TapeScope& operator=(const TapeScope&) = delete;
    Tape* previous;
};

// A value and the node that produced it (-1: a constant, which records nothing).
struct TapeVar {
    float v = 0.f;
    int id = -1;

    TapeVar() = default;
    TapeVar(float value) : v(value) {}  // NOLINT: constants mix freely with variables
    TapeVar(float value, int node) : v(value), id(node) {}

    static TapeVar leaf(float value) { return TapeVar(value, active_tape()->push(-1, 0.f, -1, 0.f)); }
};

namespace tape_detail {
inline TapeVar record(float v, int a, float da, int b, float db) {
    if (a < 0 && b < 0) {
        return TapeVar(v);
    }
    return TapeVar(v, active_tape()->push(a, da, b, db));
}
}  // namespace tape_detail

inline TapeVar operator+(TapeVar x, TapeVar y) { return tape_detail::record(x.v + y.v, x.id, 1.f, y.id, 1.f); }
inline TapeVar operator-(TapeVar x, TapeVar y) { return tape_detail::record(x.v - y.v, x.id, 1.f, y.id, -1.f); }
inline TapeVar operator-(TapeVar x) { return tape_detail::record(-x.v, x.id, -1.f, -1, 0.f); }
inline TapeVar operator*(TapeVar x, TapeVar y) { return tape_detail::record(x.v * y.v, x.id, y.v, y.id, x.v); }
inline TapeVar operator/(TapeVar x, TapeVar y) {
    const float q = x.v / y.v;
    return tape_detail::record(q, x.id, 1.f / y.v, y.id, -q / y.v);
}
inline TapeVar sqrt(TapeVar x) {
    const float s = std::sqrt(x.v);
    return tape_detail::record(s, x.id, s > 0.f ? 0.5f / s : 0.f, -1, 0.f);
}

inline float value_of(float x) { return x; }
inline float value_of(const TapeVar& x) { return x.v; }
