#pragma once
// The Scene: one heap block holding copies of every record and array the caller
// passed, a zeroed derivative twin of each record, the boundary sampling tables and
// three levels of bounding volume hierarchy. Kernels see it through SceneData.
//
// Buffer layout (every region starts at a 16-byte-aligned offset):
//   fixed regions: shapes, d_shapes, shape_groups, d_shape_groups,
//     sample_shapes_cdf, sample_shapes_pmf, sample_shape_id, sample_group_id,
//     shapes_length, path_length_cdf, path_length_pmf, path_point_id_map,
//     filter, d_filter, shapes_bbox, path_bvhs, shape_groups_bvh_nodes, bvh_nodes;
//   per shape: record, derivative record, and for a path its control-point kinds,
//     points, derivative points, [thickness, derivative thickness], segment cdf,
//     segment pmf, segment first-point map and segment hierarchy;
//   per group: [fill paint block], [stroke paint block], shape ids, hierarchy;
//   then, with opacity layers: the layers, their derivative twins, the innermost layer
//   of every group and the parent of every layer (derivatives live in the buffer so
//   that the passes' deterministic accumulation lanes mirror them).
// The size is counted by walking this layout once and the pointers assigned by
// walking it again, so the scene costs exactly one allocation.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/aabb.h"
#include "scene/color.h"
#include "scene/opacity_layer.h"
#include "shading/filter.h"
#include "scene/shape.h"

// Hierarchy node. A hierarchy over n primitives has 2n - 1 nodes: leaves at
// 0 .. n-1, internal nodes above them, the root at 2n - 2. A node is a leaf exactly
// when child1 < 0. `max_radius` bounds the stroke radius of everything below the
// node, in the space of `box`; stroke queries grow `box` by it.
//   path segments: leaf child0 = segment index, child1 = -(first point index + 1)
//   shapes of a group / groups of the scene: leaf child0 = shape / group id, child1 = -1
struct BVHNode {
    int child0;
    int child1;
    AABB box;
    float max_radius;
};

struct Scene {
    Scene(int canvas_width, int canvas_height, const std::vector<const Shape*>& shape_list,
          const std::vector<const ShapeGroup*>& shape_group_list, const Filter& filter, bool use_gpu,
          int gpu_index, const std::vector<OpacityLayer>& opacity_layer_list = {});
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Copies of the derivative records; they point into the buffer and are valid
    // only while the Scene lives. Indices are not checked.
    Shape get_d_shape(int shape_id) const;
    ShapeGroup get_d_shape_group(int group_id) const;
    float get_d_filter_radius() const;
    OpacityLayer get_d_opacity_layer(int layer_id) const;

    int canvas_width = 0;
    int canvas_height = 0;
    uint8_t* buffer = nullptr;
    Shape* shapes = nullptr;
    Shape* d_shapes = nullptr;
    ShapeGroup* shape_groups = nullptr;
    ShapeGroup* d_shape_groups = nullptr;
    Filter* filter = nullptr;
    DFilter* d_filter = nullptr;
    AABB* shapes_bbox = nullptr;
    BVHNode** path_bvhs = nullptr;
    BVHNode** shape_groups_bvh_nodes = nullptr;
    BVHNode* bvh_nodes = nullptr;
    int num_shapes = 0;
    int num_shape_groups = 0;
    int num_total_shapes = 0;
    bool use_gpu = false;
    int gpu_index = 0;
    float* shapes_length = nullptr;
    float* sample_shapes_cdf = nullptr;
    float* sample_shapes_pmf = nullptr;
    int* sample_shape_id = nullptr;
    int* sample_group_id = nullptr;
    float** path_length_cdf = nullptr;
    float** path_length_pmf = nullptr;
    int** path_point_id_map = nullptr;
    // Opacity layers in the caller's order, their derivative twins and their nesting.
    OpacityLayer* opacity_layers = nullptr;
    OpacityLayer* d_opacity_layers = nullptr;
    int* group_opacity_layer = nullptr;   // per group: the innermost layer holding it, or -1
    int* opacity_layer_parent = nullptr;  // per layer: the innermost layer holding it, or -1
    int num_opacity_layers = 0;

    // Size of `buffer` in bytes (0 for an empty scene).
    size_t buffer_size = 0;

    // Renders reading this scene right now: the bindings refuse to change a scene's
    // values under a render that another Python thread started.
    std::atomic<int> renders_in_progress{0};

   private:
    struct BufferDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    // Owns `buffer`, so that a construction step that throws after the allocation
    // (an invalid total length, say) releases it.
    std::unique_ptr<uint8_t, BufferDeleter> buffer_owner_;
};

// Plain view of a Scene's pointers and counts, handed to every kernel.
struct SceneData {
    int canvas_width;
    int canvas_height;
    Shape* shapes;
    Shape* d_shapes;
    ShapeGroup* shape_groups;
    ShapeGroup* d_shape_groups;
    Filter* filter;
    DFilter* d_filter;
    AABB* shapes_bbox;
    BVHNode** path_bvhs;
    BVHNode** shape_groups_bvh_nodes;
    BVHNode* bvh_nodes;
    int num_shapes;
    int num_shape_groups;
    int num_total_shapes;
    float* shapes_length;
    float* sample_shapes_cdf;
    float* sample_shapes_pmf;
    int* sample_shape_id;
    int* sample_group_id;
    float** path_length_cdf;
    float** path_length_pmf;
    int** path_point_id_map;
    OpacityLayer* opacity_layers;
    OpacityLayer* d_opacity_layers;
    int* group_opacity_layer;
    int* opacity_layer_parent;
    int num_opacity_layers;
};

SceneData get_scene_data(const Scene& scene);

// Bound on the stroke radius of a shape in its own space: a path with per-point
// thickness strokes with that thickness instead of its stroke_width (its segment
// hierarchy, once built, bounds it). For a Scene or a SceneData.
template <typename SceneT>
inline float shape_stroke_radius(const SceneT& scene, int shape_id) {
    const Shape& shape = scene.shapes[shape_id];
    if (shape.type == ShapeType::Path && static_cast<const Path*>(shape.ptr)->thickness != nullptr) {
        const Path& path = *static_cast<const Path*>(shape.ptr);
        return scene.path_bvhs[shape_id][2 * path.num_base_points - 2].max_radius;
    }
    return shape.stroke_width;
}

// Every buffer region is rounded up to a multiple of 16 bytes.
inline size_t align(size_t s) { return (s + 15) & ~size_t(15); }

// --- construction steps (scene.cpp, scene_tables.cpp, scene_bvh.cpp, scene_validate.cpp) ---

// Rejects caller data that would make construction read outside the caller's
// arrays, build a hierarchy without a root, or carry non-finite numbers into the
// scene. Throws std::runtime_error naming the shape or group index.
void validate_scene_input(const std::vector<const Shape*>& shape_list,
                          const std::vector<const ShapeGroup*>& shape_group_list);

// Counting mode (scene.buffer == nullptr) returns the buffer size and writes
// nothing; assigning mode sets every pointer field and returns the same size.
size_t allocate_buffers(Scene& scene, const std::vector<const Shape*>& shape_list,
                        const std::vector<const ShapeGroup*>& shape_group_list);

// Outline length of every shape, in its own space.
std::vector<float> compute_shape_length(const std::vector<const Shape*>& shape_list);
// The sum the pair table is normalised by, and its refusal when it is not a positive
// finite number (every outline of zero length, or lengths that overflow together).
float total_boundary_length(const std::vector<const Shape*>& shape_list,
                            const std::vector<const ShapeGroup*>& shape_group_list,
                            const std::vector<float>& shape_length_list);
void check_total_boundary_length(float total);
void build_shape_cdfs(Scene& scene, const std::vector<const Shape*>& shape_list,
                      const std::vector<const ShapeGroup*>& shape_group_list,
                      const std::vector<float>& shape_length_list);
void build_path_cdfs(Scene& scene, const std::vector<const Shape*>& shape_list,
                     const std::vector<float>& shape_length_list);

void compute_bounding_boxes(Scene& scene, const std::vector<const Shape*>& shape_list,
                            const std::vector<const ShapeGroup*>& shape_group_list);

// Turns nodes[0 .. num_primitives) (already filled as leaves) into a hierarchy of
// 2 * num_primitives - 1 nodes; `sort` first orders the leaves by the Morton code
// of their box centres on the scene's canvas.
template <bool sort>
void build_bvh(const Scene& scene, BVHNode* nodes, int num_primitives);
extern template void build_bvh<true>(const Scene&, BVHNode*, int);
extern template void build_bvh<false>(const Scene&, BVHNode*, int);

// 20-bit Morton code: x bits at odd positions, y bits at even ones, each axis
// quantised to 10 bits over the canvas.
uint32_t morton2D(const Vector2f& p, int canvas_width, int canvas_height);
