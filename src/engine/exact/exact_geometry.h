#pragma once
// Every layer of a scene as image-space polygon edges (the forward build), and the
// pull-back of vertex derivatives to the scene's parameters (the geometry adjoint).
//
// Layers come in compositing order: for each group, its stroke, then its fill on top
// (the sampled compositing's order); after them, the fill region of every group that
// clips another. Each layer keeps its vertices and edges as one
// contiguous range, a pixel box clipped to the image (columns [x0, x1), rows [y0, y1);
// a polygon reaching left of the image starts at column 0, where the accumulation
// counts what lies left of it), and its paint. Outlines are folded onto a box a little
// larger than the image (clip_to_box.h); `sources` maps every vertex back to the
// outline's own vertices for the derivatives.
#include <vector>

#include "core/vector.h"
#include "engine/exact/clip_to_box.h"
#include "scene/color.h"
#include "scene/scene.h"

struct ExactEdge {
    int a, b;          // vertex indices
    float y_lo, y_hi;  // rows the edge spans
};

struct ExactLayer {
    int group_id;
    bool is_stroke;
    // The fill region of a group that clips others: never composited, its coverage
    // scales the coverage of the layers it clips (paint null).
    bool is_clip_region;
    bool even_odd;
    ColorType paint_type;
    void* paint;
    void* d_paint;  // the scene's derivative record of the paint
    int vert_begin, vert_end;
    int outline_verts;  // vertices of the unfolded outline (the tape's points)
    int source_begin;   // first of its `sources`, or -1: the outline lies in the box as it is
    int edge_begin, edge_end;
    int x0, x1, y0, y1;  // pixel box; empty when x0 >= x1 or y0 >= y1
};

struct ExactGeometry {
    std::vector<Vector2f> verts;
    std::vector<FoldSource> sources;  // per vertex of folded layers, indices local to the outline
    std::vector<ExactEdge> edges;
    std::vector<ExactLayer> layers;  // the painted layers in order, then the clip regions
    std::vector<int> clip_region_layer;  // per group: its clip region layer, or -1
};

// Runs in parallel over layers on the worker pool (if running); the result does not
// depend on the number of threads. A layer with a non-finite vertex raises
// render_status().non_finite and is left empty.
ExactGeometry build_exact_geometry(const SceneData& scene, int width, int height);

// Adds d loss / d (scene parameters) into the scene's derivative records, given
// d loss / d (every vertex of `geometry`). Layer by layer on the calling thread.
void exact_geometry_adjoint(const SceneData& scene, int width, int height, const ExactGeometry& geometry,
                            const std::vector<Vector2f>& d_verts);
