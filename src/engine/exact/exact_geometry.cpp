/*
 * Traces each fill, stroke and clip region of a scene into image-space polygon edges, and carries
 * vertex derivatives back to the scene's parameters. The forward build traces and folds the layers
 * in parallel, then joins them serially in key order, so offsets do not depend on threads. The
 * adjoint needs that build's geometry and the same scene and image size: it traces a layer's
 * outline again on a tape, seeds it with the unfolded vertex derivatives and sweeps it. Both
 * directions share one outline template, which is given either plain floats or tape variables.
 */
#include "engine/exact/exact_geometry.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/invariant.h"
#include "core/parallel.h"
#include "engine/exact/layer_outline.h"
#include "engine/exact/work_blocks.h"
#include "engine/render_status.h"

namespace {

// Names one layer to trace. A group can yield up to three keys, since a clipping group may also
// have a stroke and a fill of its own.
struct LayerKey {
    int group_id;
    bool is_stroke;
    bool is_clip_region;
};

// The order of the keys becomes the order of the geometry's layers. A null paint yields no layer,
// but a clip region is queued even when its group has no paint. With group 0 stroked and filled
// and group 1 filled and clipping, the keys are stroke 0, fill 0, fill 1, clip 1.
std::vector<LayerKey> layer_order(const SceneData& scene) {
    std::vector<LayerKey> keys;
    for (int g = 0; g < scene.num_shape_groups; g++) {
        const ShapeGroup& group = scene.shape_groups[g];
        if (group.stroke_color != nullptr) {
            keys.push_back({g, true, false});
        }
        if (group.fill_color != nullptr) {
            keys.push_back({g, false, false});
        }
    }
    for (int g = 0; g < scene.num_shape_groups; g++) {
        if (scene.shape_groups[g].is_clip) {
            keys.push_back({g, false, true});
        }
    }
    return keys;
}

// Parameter source of the forward build: it passes values through and ignores the derivative slot,
// so the outline template runs on plain floats and records nothing.
struct ValueParams {
    float operator()(float value, float*) const { return value; }
};

// Leaves of the tape and where their adjoints go.
struct TapeParams {
    // Pairs of tape node id and derivative address, in the order the outline reads its parameters.
    // The address is only stored here; the sums are added after all tapes are swept.
    std::vector<std::pair<int, float*>> leaves;
    TapeVar operator()(float value, float* slot) {
        const TapeVar v = TapeVar::leaf(value);
        leaves.emplace_back(v.id, slot);
        return v;
    }
};

// Turns a float pixel bound into an integer in [0, limit]. The negated test sends NaN to 0 as well
// as negatives, and the limit is compared before the cast so that a huge float never overflows
// int. With limit 100, -2 gives 0, 37 gives 37 and 102 gives 100.
int clamp_pixel(float v, int limit) {
    if (!(v > 0.f)) {
        return 0;
    }
    return v >= float(limit) ? limit : int(v);
}

// Estimated cost of a layer's outline, in outline points (flattening takes a few per
// control point; a circle or ellipse its polygon's vertices at the canvas scale, a
// rectangle a few).
double outline_work(const SceneData& scene, const LayerKey& key) {
    // The result only steers how layers are grouped into blocks, so an inexact estimate costs time
    // and not correctness. A path of 10 points counts 4 * 10 + 8 = 48, and 144 as a stroke.
    const ShapeGroup& group = scene.shape_groups[key.group_id];
    double work = 0.0;
    for (int k = 0; k < group.num_shapes; k++) {
        const Shape& shape = scene.shapes[group.shape_ids[k]];
        switch (shape.type) {
            case ShapeType::Path:
                work += 4.0 * static_cast<const Path*>(shape.ptr)->num_points + 8.0;
                break;
            case ShapeType::Circle:
                work += outline_detail::circle_vertex_count(static_cast<const Circle*>(shape.ptr)->radius);
                break;
            case ShapeType::Ellipse: {
                const Vector2f r = static_cast<const Ellipse*>(shape.ptr)->radius;
                // Absolute values, because a radius may carry a negative sign; the longer axis
                // sets the count.
                work += outline_detail::circle_vertex_count(std::max(std::fabs(r.x), std::fabs(r.y)));
                break;
            }
            default:
                work += 8.0;
        }
    }
    return key.is_stroke ? 3.0 * work : work;
}

// Layers per block of the outline passes: at least this many estimated outline points
// (some 20 us of tracing, a few times a worker's wake-up), so that a small scene is
// traced on the calling thread and a scene of many small shapes still spreads.
constexpr double min_outline_block_work = 250.0;
// Below this many in all (about 0.5 ms) the layers are traced on the calling thread alone.
constexpr double serial_outline_work = 6000.0;

struct FoldedLayer {
    std::vector<Vector2f> points;
    std::vector<FoldSource> sources;  // empty when nothing had to be folded
    std::vector<int> contour_end;
    std::vector<ExactEdge> edges;  // vertex indices local to `points`
    // Inverted start values, so the first point sets all four bounds. They stay inverted for a
    // layer without points, which has no edges and so never has its bounds read.
    float min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    int outline_verts = 0;
    bool finite = true;
};

// The layer's edges (zero-length ones dropped) and its box, on the layer's own thread.
void index_edges(FoldedLayer& layer) {
    for (const Vector2f& p : layer.points) {
        layer.min_x = std::min(layer.min_x, p.x);
        layer.max_x = std::max(layer.max_x, p.x);
        layer.min_y = std::min(layer.min_y, p.y);
        layer.max_y = std::max(layer.max_y, p.y);
    }
    layer.edges.reserve(layer.points.size());
    int begin = 0;
    for (int end : layer.contour_end) {
        for (int k = begin; k < end; k++) {
            // The last point of a contour connects back to its first: with begin 3 and end 6, k =
            // 5 gives the edge 5 to 3.
            const int a = k, b = k + 1 < end ? k + 1 : begin;
            const Vector2f pa = layer.points[size_t(a)], pb = layer.points[size_t(b)];
            // Only the edge is dropped. The point stays in the list, because edge indices, fold
            // sources and vertex derivatives all count positions in it.
            if (pa.x == pb.x && pa.y == pb.y) {
                continue;
            }
            layer.edges.push_back(ExactEdge{a, b, std::min(pa.y, pb.y), std::max(pa.y, pb.y)});
        }
        begin = end;
    }
}

}  // namespace

ExactGeometry build_exact_geometry(const SceneData& scene, int width, int height) {
    const std::vector<LayerKey> keys = layer_order(scene);
    std::vector<FoldedLayer> polygons(keys.size());
    const ClipBox box = image_fold_box(width, height);
    std::vector<double> work(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
        work[i] = outline_work(scene, keys[i]);
    }
    // Each call writes only its own entry of `polygons`, so the workers need no lock.
    for_each_in_work_blocks(work, min_outline_block_work, serial_outline_work, [&](int i) {
        ValueParams params;
        LayerPolygons<float> outline =
            layer_outline<float>(scene, keys[size_t(i)].group_id, keys[size_t(i)].is_stroke, width, height, params);
        FoldedLayer& folded = polygons[size_t(i)];
        // Taken before folding, which can add or remove vertices. The adjoint checks its second
        // trace against this count.
        folded.outline_verts = int(outline.points.size());
        bool inside = true;
        for (const Vector2f& p : outline.points) {
            folded.finite = folded.finite && std::isfinite(p.x) && std::isfinite(p.y);
            inside = inside && box.contains(p);
        }
        // Leaves the layer without points or edges, before a NaN or infinity can reach the fold or
        // the bounds.
        if (!folded.finite) {
            return;
        }
        if (inside) {  // the usual case: taken as it is
            folded.points = std::move(outline.points);
            folded.contour_end = std::move(outline.contour_end);
        } else {
            fold_contours_onto_box(outline.points, outline.contour_end, box, folded.points, folded.sources,
                                   folded.contour_end);
        }
        index_edges(folded);
    });
    size_t total_verts = 0, total_edges = 0, total_sources = 0;
    for (const FoldedLayer& poly : polygons) {
        total_verts += poly.points.size();
        total_edges += poly.edges.size();
        total_sources += poly.sources.size();
    }

    ExactGeometry geometry;
    geometry.verts.reserve(total_verts);
    geometry.edges.reserve(total_edges);
    geometry.sources.reserve(total_sources);
    geometry.layers.reserve(keys.size());
    // Clamped at zero because a negative group count would turn into a huge size.
    geometry.clip_region_layer.assign(size_t(std::max(scene.num_shape_groups, 0)), -1);
    for (size_t i = 0; i < keys.size(); i++) {
        const ShapeGroup& group = scene.shape_groups[keys[i].group_id];
        const ShapeGroup& d_group = scene.d_shape_groups[keys[i].group_id];
        // Value initialisation zeroes the pixel box, so a layer that ends up without edges keeps
        // the empty box 0 to 0.
        ExactLayer layer{};
        layer.group_id = keys[i].group_id;
        layer.is_stroke = keys[i].is_stroke;
        layer.is_clip_region = keys[i].is_clip_region;
        // Strokes use the nonzero rule whatever the group's fill rule says; clip regions follow
        // the group's rule, as its fill does.
        layer.even_odd = !layer.is_stroke && group.use_even_odd_rule;
        layer.paint_type = layer.is_stroke ? group.stroke_color_type : group.fill_color_type;
        layer.paint = layer.is_clip_region ? nullptr : layer.is_stroke ? group.stroke_color : group.fill_color;
        layer.d_paint = layer.is_clip_region ? nullptr : layer.is_stroke ? d_group.stroke_color : d_group.fill_color;
        if (layer.is_clip_region) {
            // The size before this layer is appended is the index it will get.
            geometry.clip_region_layer[size_t(layer.group_id)] = int(geometry.layers.size());
        }
        layer.vert_begin = int(geometry.verts.size());
        layer.edge_begin = int(geometry.edges.size());
        const FoldedLayer& poly = polygons[i];
        layer.outline_verts = poly.outline_verts;
        // When set, the source of vertex v is at source_begin + (v - vert_begin). A layer folded
        // away entirely also gets -1, which is harmless because its vertex range is empty and the
        // adjoint skips it.
        layer.source_begin = poly.sources.empty() ? -1 : int(geometry.sources.size());
        if (!poly.finite) {
            render_status().non_finite.store(true, std::memory_order_relaxed);
        } else {
            geometry.verts.insert(geometry.verts.end(), poly.points.begin(), poly.points.end());
            geometry.sources.insert(geometry.sources.end(), poly.sources.begin(), poly.sources.end());
            for (const ExactEdge& e : poly.edges) {
                // Edge indices were local to the layer and are shifted to the joined vertex array.
                // A layer starting at vertex 40 turns the edge 2 to 3 into 42 to 43.
                geometry.edges.push_back(ExactEdge{layer.vert_begin + e.a, layer.vert_begin + e.b, e.y_lo, e.y_hi});
            }
        }
        layer.vert_end = int(geometry.verts.size());
        layer.edge_end = int(geometry.edges.size());
        if (layer.edge_end > layer.edge_begin) {
            // The upper bounds are exclusive, hence floor plus one: x from 3.2 to 7.5 gives
            // columns 3 to 8. Folded points may lie up to the fold margin outside the image, and
            // the clamp then trims the box, leaving it empty when the layer is wholly to one side.
            layer.x0 = clamp_pixel(std::floor(poly.min_x), width);
            layer.x1 = clamp_pixel(std::floor(poly.max_x) + 1.f, width);
            layer.y0 = clamp_pixel(std::floor(poly.min_y), height);
            layer.y1 = clamp_pixel(std::floor(poly.max_y) + 1.f, height);
        }
        geometry.layers.push_back(layer);
    }
    return geometry;
}

void exact_geometry_adjoint(const SceneData& scene, int width, int height, const ExactGeometry& geometry,
                            const std::vector<Vector2f>& d_verts) {
    // Each layer's tape is built and swept on its own (in parallel); the parameter
    // derivatives are then added in layer order, so the sums do not depend on threads.
    const size_t num_layers = geometry.layers.size();
    // One list per layer, filled by whichever thread runs it. Nothing is written to the scene's
    // derivative records until all layers are done.
    std::vector<std::vector<std::pair<float*, float>>> contributions(num_layers);
    // Recording and sweeping a tape costs a few times tracing the outline.
    std::vector<double> work(num_layers);
    for (size_t i = 0; i < num_layers; i++) {
        // Uses the unfolded vertex count, since the tape records the whole outline however little
        // of it survived the fold.
        work[i] = 3.0 * geometry.layers[i].outline_verts;
    }
    for_each_in_work_blocks(work, min_outline_block_work, serial_outline_work, [&](int index) {
            const ExactLayer& layer = geometry.layers[size_t(index)];
            bool any = false;
            for (int v = layer.vert_begin; v < layer.vert_end && !any; v++) {
                // A layer whose vertices all have zero derivative skips the costly second trace.
                // Layers left empty by the build also stop here, as their range holds no vertex.
                any = d_verts[size_t(v)].x != 0.f || d_verts[size_t(v)].y != 0.f;
            }
            if (!any) {
                return;
            }
            // Kept per thread between layers and calls: a stroke's tape takes dozens of
            // steps per vertex, and growing a fresh one cost a tenth of the adjoint in copies.
            thread_local Tape tape_kept;
            Tape& tape = tape_kept;
            tape.nodes.clear();
            TapeScope scope(tape);
            TapeParams params;
            const LayerPolygons<TapeVar> poly =
                layer_outline<TapeVar>(scene, layer.group_id, layer.is_stroke, width, height, params);
            // The fold sources and derivatives index the vertices of the build's trace, so this
            // trace must give the same points in the same order.
            PELMORA_ASSERT(int(poly.points.size()) == layer.outline_verts);
            thread_local std::vector<Vector2f> d_outline_kept;
            std::vector<Vector2f>& d_outline = d_outline_kept;
            d_outline.assign(poly.points.size(), Vector2f(0.f, 0.f));
            if (layer.source_begin < 0) {
                // An unfolded layer's vertices are the outline's own, so the derivatives match one
                // to one.
                std::copy(d_verts.begin() + layer.vert_begin, d_verts.begin() + layer.vert_end, d_outline.begin());
            } else {
                unfold_derivatives(geometry.sources.data() + layer.source_begin,
                                   size_t(layer.vert_end - layer.vert_begin), d_verts.data() + layer.vert_begin,
                                   d_outline.data());
            }
            // The transform step by hand: image = S xform(M, q) with S the image scale.
            const ShapeGroup& group = scene.shape_groups[layer.group_id];
            // Scale from canvas units to pixels, which multiplies derivatives on the way back. For
            // a canvas 100 wide drawn 200 wide, sx is 2, and 0.5 per pixel becomes 1 per canvas
            // unit.
            const float sx = float(width) / float(scene.canvas_width), sy = float(height) / float(scene.canvas_height);
            Matrix3x3f d_m;
            thread_local std::vector<float> adjoint_kept;
            std::vector<float>& adjoint = adjoint_kept;
            adjoint.assign(tape.nodes.size(), 0.f);
            for (size_t k = 0; k < poly.points.size(); k++) {
                const Vector2f d = d_outline[k];
                if (d.x == 0.f && d.y == 0.f) {
                    continue;
                }
                const P2<float> q = values(poly.shape_points[k]);
                Vector2f d_q(0.f, 0.f);
                // `d_m` is shared by all of the layer's vertices, while `d_q` starts at zero for
                // each and goes to that point's tape nodes.
                d_xform_pt(group.shape_to_canvas, Vector2f(q.x, q.y), Vector2f(sx * d.x, sy * d.y), d_m, d_q);
                // A coordinate with a negative id has no place on the tape and takes no adjoint.
                // Adding, not assigning, lets coordinates that share a node sum up.
                if (poly.shape_points[k].x.id >= 0) {
                    adjoint[size_t(poly.shape_points[k].x.id)] += d_q.x;
                }
                if (poly.shape_points[k].y.id >= 0) {
                    adjoint[size_t(poly.shape_points[k].y.id)] += d_q.y;
                }
            }
            // Must follow the seeding of every vertex and precede the reading of the leaves, whose
            // adjoints it fills in.
            tape.sweep(adjoint);
            std::vector<std::pair<float*, float>>& out = contributions[size_t(index)];
            ShapeGroup& d_group = scene.d_shape_groups[layer.group_id];
            for (int i = 0; i < 3; i++) {
                for (int j = 0; j < 3; j++) {
                    out.emplace_back(&d_group.shape_to_canvas(i, j), d_m(i, j));
                }
            }
            for (const auto& leaf : params.leaves) {
                const float g = adjoint[size_t(leaf.first)];
                if (!std::isfinite(g) || !isfinite(d_m)) {
                    render_status().non_finite.store(true, std::memory_order_relaxed);
                    // Also discards the matrix entries queued above, so a layer with a non-finite
                    // derivative contributes nothing at all.
                    out.clear();
                    return;
                }
                if (g != 0.f) {
                    out.emplace_back(leaf.second, g);
                }
            }
        });
    // Serial, because several layers can target one address: a group's stroke and fill share its
    // matrix and shapes.
    for (const auto& layer_contributions : contributions) {
        for (const auto& c : layer_contributions) {
            *c.first += c.second;
        }
    }
}
