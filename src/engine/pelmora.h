#pragma once
// render(): the one call that renders a scene and runs its backward pass.
//
// Every ptr<float> may be null (not given). Images are row-major, W x H pixels:
// background_image, render_image, d_background_image and d_render_image hold RGBA
// (4 floats per pixel), d_translation 2, render_sdf and d_render_sdf 1 (one per
// position in evaluation mode, selected by a non-null eval_positions holding
// num_eval_positions (x, y) pairs in pixel units). Outputs and the scene's derivative
// records are accumulated, never cleared.
//
// Caller data is checked before any pass runs and refused with std::runtime_error;
// problems met while the passes run (more layers at one point than the compositing
// holds, non-finite intermediate values) are reported the same way after the passes.
// The worker pool is started on the first call and kept for later ones; a call uses
// one thread per CPU of the affinity mask, at most PELMORA_NUM_THREADS.
//
// `coverage` chooses how colours are formed: Sampled averages jittered point samples
// (num_samples_x x num_samples_y per pixel, any filter); Exact uses each layer's area in
// the pixel and analytic derivatives (engine/exact/exact_render.h; box filter of radius
// 0.5 only, not with prefiltering). Signed distances are sampled in both.
//
// Calls from several threads are safe and take turns (one render runs at a time). A
// thread that installed a cancel poll (core/cancel.h) has it asked about every 50 ms
// while it waits for its turn and while the passes run; on a yes the call stops after
// the running blocks and throws Cancelled, leaving outputs and derivative records
// partly accumulated.
#include <cstdint>
#include <memory>

#include "core/ptr.h"
#include "scene/scene.h"

enum class RenderCoverage : int32_t { Sampled = 0, Exact = 1 };

void render(std::shared_ptr<Scene> scene, ptr<float> background_image, ptr<float> render_image,
            ptr<float> render_sdf, int width, int height, int num_samples_x, int num_samples_y, uint64_t seed,
            ptr<float> d_background_image, ptr<float> d_render_image, ptr<float> d_render_sdf,
            ptr<float> d_translation, bool use_prefiltering, ptr<float> eval_positions, int num_eval_positions,
            RenderCoverage coverage = RenderCoverage::Sampled);
