#pragma once
// Exact coverage: the colour image and its derivatives for the box filter of radius 0.5,
// with each layer's coverage of a pixel its area inside the pixel under the fill rule
// (coverage_walk.h) instead of point samples.
//
// Compositing. Per pixel, the layers with coverage c > 0 are composited in order with
// alpha c * (paint alpha), the paint taken at the pixel centre, exactly as one sample
// with those layers would be (a pixel no layer covers keeps the background as given).
// Where several edges share a pixel this differs from averaging point samples: two
// half-covering opaque layers that cover complementary halves give 0.5 * 0.5 of the
// lower one showing through instead of 0, and a gradient is constant across the pixel.
// Opacity layers composite their groups into a band-sized state of their own, blended
// over the band's state when the layer ends (saved for the backward pass, whose opacity
// sums are kept per band like every other).
//
// A clipped layer's coverage is multiplied by the coverage of each of its clip regions
// (the clip groups' fill outlines, never composited themselves): exact where the clip
// covers or misses the pixel, and where both outlines cross one pixel the product of
// the two areas rather than the area of their intersection.
//
// Derivatives are those of this image: reverse through the final division by alpha,
// the compositing, the coverage rule and the area accumulation to the polygon vertices,
// and from there through the outline construction to the parameters (exact_geometry.h),
// plus the paint derivatives at the pixel centres and, per pixel, the derivative with
// respect to translating the scene content under it (canvas units).
//
// The image is processed in bands of rows; each band is one task of the worker pool,
// writes only its own pixels and keeps its own derivative sums, which are added in band
// order afterwards, so the result is the same bits for any number of threads.
#include "scene/scene.h"

// Finiteness of the caller's arrays, checked by each band on the rows it reads
// (background, d_render_image) before it uses them and on the rows it has written
// (render_image, d_background_image, d_translation): a separate scan of every image
// before and after the pass cost a third of a small scene's call. A band whose inputs
// are not finite is skipped, and then no derivative reaches the scene; the caller
// refuses the call with the precise element found by a full scan.
struct ExactPassFaults {
    bool non_finite_input = false;
    bool non_finite_output = false;
};

// Pointers may be null (not wanted / not given); images as in render().
ExactPassFaults render_exact(const SceneData& scene, const float* background_image, float* render_image,
                  float* d_background_image, const float* d_render_image, float* d_translation, int width,
                  int height);
