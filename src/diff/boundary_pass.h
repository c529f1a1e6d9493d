#pragma once
// The boundary part of the backward pass. Coverage jumps where a boundary crosses a
// pixel, and the interior samples cannot see how that jump moves with the scene's
// parameters. This pass draws points on shape boundaries (one per pixel sample),
// composites the scene on both sides of each, and turns the colour jump, weighted by
// the filtered pixel derivative and divided by the sample's density, into shape,
// stroke, transform and screen-translation derivatives.
//
// Densities are per unit length in canvas space: the boundary samplers work per unit
// length in shape space, and the sampling kernel divides by the transform's length
// scale along the boundary (|J tau| for the unit shape-space tangent tau), so the
// estimate integrates the jump over the canvas boundary whatever the group transform.
#include <cstdint>

#include "diff/sample_boundary.h"
#include "scene/scene.h"
#include "core/vector.h"

// One point on a shape boundary.
struct BoundarySample {
    Vector2f pt;        // normalised screen coordinates: canvas position / canvas size
    Vector2f local_pt;  // shape space, as the sampler returned it
    Vector2f normal;    // unit canvas normal
    int shape_group_id;
    int shape_id;       // -1: no sample was drawn
    float t;            // the random number that chose the position along the boundary
    BoundaryData data;
    float pdf;          // (group, shape) probability x density per unit canvas length
};

struct sample_boundary_kernel {
    SceneData scene;
    uint64_t seed;
    BoundarySample* boundary_samples;
    int* boundary_ids;

    void operator()(int idx) const;
};

struct render_edge_kernel {
    SceneData scene;
    const float* background_image;
    const BoundarySample* boundary_samples;
    const int* boundary_ids;
    float* weight_image;
    float* d_render_image;
    float* d_translation;
    int width;
    int height;
    int num_samples_x;
    int num_samples_y;

    void operator()(int idx) const;
};

// Runs both kernels over width x height x num_samples_x x num_samples_y samples.
// `weight_image` is the render pass's; `d_translation` may be null. Conditions met
// inside the workers (non-finite values) are reported through render_status().
void run_boundary_pass(const SceneData& scene, const float* background_image, float* weight_image,
                       float* d_render_image, float* d_translation, int width, int height, int num_samples_x,
                       int num_samples_y, uint64_t seed);
