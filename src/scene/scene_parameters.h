#pragma once
// A built Scene's parameter values as one flat float array, so that an optimiser can
// read, change and write them back in one call each instead of rebuilding the scene.
//
// Order (the derivatives use the same one, read from the derivative twins):
//   per shape: stroke_width, then
//     circle: radius, center.x, center.y
//     ellipse: radius.x, radius.y, center.x, center.y
//     rect: p_min.x, p_min.y, p_max.x, p_max.y
//     path: points (2 per point), then thickness (1 per point) when it has one
//   per group: shape_to_canvas (9, row-major), then the fill paint and the stroke
//   paint, each when present:
//     constant: color (4)
//     linear gradient: begin (2), end (2), stop offsets (n), stop colors (4n)
//     radial gradient: center (2), radius (2), focal_offset (2), focal_radius,
//       transform (4), stop offsets (n), stop colors (4n)
//   per opacity layer: opacity.
// Everything else (segment kinds, shape ids, paint and stroke kinds, fill rules, clips,
// spread methods, layer ranges) is structure and cannot change here.
#include <cstddef>

#include "scene/scene.h"

size_t scene_parameter_count(const Scene& scene);

void read_scene_parameters(const Scene& scene, float* out);
void read_scene_derivatives(const Scene& scene, float* out);

// Writes `values` (scene_parameter_count floats) into the scene and rebuilds what the
// constructor derives from them (outline lengths, sampling tables, boxes and
// hierarchies), so that the scene is the one construction from these values gives,
// and zeroes every derivative. The values pass the constructor's checks first: on a
// refusal (std::runtime_error naming the shape, group or layer) the scene is left as
// it was.
void update_scene_parameters(Scene& scene, const float* values);

// Zeroes every derivative the backward pass accumulates into.
void clear_scene_derivatives(Scene& scene);
