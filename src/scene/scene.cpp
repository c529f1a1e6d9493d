/*
 * Builds a Scene by packing the caller's shapes, groups, paints and opacity layers, with their
 * zeroed derivative twins, into one aligned buffer. The constructor validates the input, runs
 * allocate_buffers once to measure and once to hand out addresses, then copies values into the
 * placed records and fills the tables derived from them. Opacity layers go into a tail behind that
 * layout. The getters return derivative records by value, and get_scene_data gathers the buffer's
 * pointers and counts into one plain struct that borrows from the Scene.
 */
#include "scene/scene.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "core/invariant.h"

namespace {

// Walks the buffer layout region by region. With a null base it only counts;
// otherwise it hands out the region addresses, each aligned to 16 bytes.
class RegionCursor {
   public:
    explicit RegionCursor(uint8_t* base) : base_(base) {}

    // Reserves raw memory for `count` elements without constructing them, so callers must
    // placement-new records before using them. Regions follow one another in call order.
    template <typename T>
    T* take(size_t count) {
        // The offset advances the same way with or without a base, which is what lets a counting
        // pass predict an assigning pass. Three floats take 12 bytes and advance the offset by 16,
        // so the next region starts aligned.
        T* region = base_ != nullptr ? reinterpret_cast<T*>(base_ + offset_) : nullptr;
        offset_ += align(sizeof(T) * count);
        return region;
    }

    // After the last take this is the size of the whole layout, padding included.
    size_t offset() const { return offset_; }

   private:
    uint8_t* base_;
    size_t offset_ = 0;
};

// A gradient's block: the record, its derivative, then the stop offsets and colours of
// both. Once there is a buffer the records are constructed pointing at their stops.
template <typename GradientT>
void take_gradient(RegionCursor& cursor, const void* caller_paint, void** paint, void** d_paint) {
    // The stop count has to come from the caller's record: the scene's own record is still
    // unconstructed here, and while counting it has no address.
    const size_t n = static_cast<size_t>(static_cast<const GradientT*>(caller_paint)->num_stops);
    *paint = cursor.take<GradientT>(1);
    *d_paint = cursor.take<GradientT>(1);
    // The four arrays are separate regions with their own padding. With 3 stops the offsets need
    // 12 bytes, padded to 16, and the colours 48, so the two pairs take 128 bytes together.
    float* offsets = cursor.take<float>(n);
    float* colors = cursor.take<float>(4 * n);
    float* d_offsets = cursor.take<float>(n);
    float* d_colors = cursor.take<float>(4 * n);
    // The default constructor leaves the stop pointers null, so they are set after it. num_stops
    // stays 0 until copy_gradient_stops fills in the values.
    if (*paint != nullptr) {
        auto* g = new (*paint) GradientT();
        auto* d = new (*d_paint) GradientT();
        g->stop_offsets = offsets;
        g->stop_colors = colors;
        d->stop_offsets = d_offsets;
        d->stop_colors = d_colors;
    }
}

// A paint block: the record, its derivative, and for gradients the stop arrays of
// both. Returns the two record addresses (null while counting).
void take_paint(RegionCursor& cursor, ColorType type, const void* caller_paint, void** paint, void** d_paint) {
    // The caller's paint is an untyped pointer, so the type tag alone decides how it is read and
    // how much is reserved. A tag that does not match the record would make take_gradient read a
    // stop count from the wrong place.
    switch (type) {
        case ColorType::Constant:
            *paint = cursor.take<Constant>(1);
            *d_paint = cursor.take<Constant>(1);
            return;
        case ColorType::LinearGradient:
            take_gradient<LinearGradient>(cursor, caller_paint, paint, d_paint);
            return;
        case ColorType::RadialGradient:
            take_gradient<RadialGradient>(cursor, caller_paint, paint, d_paint);
            return;
        default:
            PELMORA_ASSERT(false);
    }
}

// Copies a gradient's stops into its scene record and zeroes those of its derivative.
template <typename GradientT>
void copy_gradient_stops(const GradientT& src, GradientT& dst, GradientT& d_dst) {
    // Relies on the stop pointers of both destination records having been set by take_gradient.
    // Only the contents are copied, never the pointers, so the scene does not depend on the
    // caller's arrays afterwards.
    const size_t n = static_cast<size_t>(src.num_stops);
    dst.num_stops = src.num_stops;
    std::memcpy(dst.stop_offsets, src.stop_offsets, sizeof(float) * n);
    std::memcpy(dst.stop_colors, src.stop_colors, sizeof(float) * 4 * n);
    // The derivative record carries the same count, so its stop arrays can be walked with the same
    // bounds as the primal ones.
    d_dst.num_stops = src.num_stops;
    std::memset(d_dst.stop_offsets, 0, sizeof(float) * n);
    std::memset(d_dst.stop_colors, 0, sizeof(float) * 4 * n);
}

// Fills paint records that take_paint has placed. Constants are constructed here, because only raw
// memory was reserved for them. Gradients already exist and are assigned field by field: copying a
// whole gradient record would replace its stop pointers with the caller's.
void copy_paint(ColorType type, const void* caller_paint, void* paint, void* d_paint) {
    switch (type) {
        case ColorType::Constant: {
            const auto* src = static_cast<const Constant*>(caller_paint);
            new (paint) Constant{src->color};
            new (d_paint) Constant{Vector4f(0.f, 0.f, 0.f, 0.f)};
            return;
        }
        case ColorType::LinearGradient: {
            const auto* src = static_cast<const LinearGradient*>(caller_paint);
            auto* dst = static_cast<LinearGradient*>(paint);
            auto* d_dst = static_cast<LinearGradient*>(d_paint);
            dst->begin = src->begin;
            dst->end = src->end;
            dst->spread = src->spread;
            d_dst->begin = Vector2f(0.f, 0.f);
            d_dst->end = Vector2f(0.f, 0.f);
            copy_gradient_stops(*src, *dst, *d_dst);
            return;
        }
        case ColorType::RadialGradient: {
            const auto* src = static_cast<const RadialGradient*>(caller_paint);
            auto* dst = static_cast<RadialGradient*>(paint);
            auto* d_dst = static_cast<RadialGradient*>(d_paint);
            dst->center = src->center;
            dst->radius = src->radius;
            dst->focal_offset = src->focal_offset;
            dst->focal_radius = src->focal_radius;
            dst->spread = src->spread;
            d_dst->center = Vector2f(0.f, 0.f);
            d_dst->radius = Vector2f(0.f, 0.f);
            d_dst->focal_offset = Vector2f(0.f, 0.f);
            d_dst->focal_radius = 0.f;
            // A default-built gradient has the identity as its transform, so the derivative
            // entries must be zeroed explicitly. Otherwise the two diagonal entries would begin
            // with a derivative of 1.
            for (int k = 0; k < 4; k++) {
                dst->transform[k] = src->transform[k];
                d_dst->transform[k] = 0.f;
            }
            copy_gradient_stops(*src, *dst, *d_dst);
            return;
        }
        default:
            PELMORA_ASSERT(false);
    }
}

// The buffer comes from aligned_alloc with indeterminate contents, so records need their member
// defaults before single fields are assigned.
template <typename T>
void construct_records(T* records, size_t count) {
    for (size_t i = 0; i < count; i++) {
        new (records + i) T();
    }
}

// Copies shape values into the records that the assigning pass of allocate_buffers has attached to
// scene.shapes and scene.d_shapes. It must run after that pass, since it writes through their
// `ptr` members.
void copy_and_init_shapes(Scene& scene, const std::vector<const Shape*>& shape_list) {
    for (int i = 0; i < scene.num_shapes; i++) {
        const Shape& src = *shape_list[i];
        Shape& shape = scene.shapes[i];
        Shape& d_shape = scene.d_shapes[i];
        switch (src.type) {
            case ShapeType::Circle: {
                // Circle, Ellipse and Rect hold plain values and were only reserved, so they are
                // constructed in place. Path records were constructed earlier, because their array
                // pointers had to be stored in them.
                const auto* c = static_cast<const Circle*>(src.ptr);
                new (shape.ptr) Circle{c->radius, c->center};
                new (d_shape.ptr) Circle{0.f, Vector2f(0.f, 0.f)};
                break;
            }
            case ShapeType::Ellipse: {
                const auto* e = static_cast<const Ellipse*>(src.ptr);
                new (shape.ptr) Ellipse{e->radius, e->center};
                new (d_shape.ptr) Ellipse{Vector2f(0.f, 0.f), Vector2f(0.f, 0.f)};
                break;
            }
            case ShapeType::Rect: {
                const auto* r = static_cast<const Rect*>(src.ptr);
                new (shape.ptr) Rect{r->p_min, r->p_max};
                new (d_shape.ptr) Rect{Vector2f(0.f, 0.f), Vector2f(0.f, 0.f)};
                break;
            }
            case ShapeType::Path: {
                const auto* p = static_cast<const Path*>(src.ptr);
                auto* path = static_cast<Path*>(shape.ptr);
                auto* d_path = static_cast<Path*>(d_shape.ptr);
                // The points array holds x and y per point, hence twice this many floats, while
                // thickness holds one float per point.
                const size_t num_points = static_cast<size_t>(p->num_points);
                path->num_base_points = p->num_base_points;
                path->num_points = p->num_points;
                path->is_closed = p->is_closed;
                path->use_distance_approx = p->use_distance_approx;
                std::memcpy(path->num_control_points, p->num_control_points,
                            sizeof(int) * static_cast<size_t>(p->num_base_points));
                std::memcpy(path->points, p->points, sizeof(float) * 2 * num_points);
                // The layout reserved thickness arrays under this same condition, so
                // path->thickness is null exactly when there is nothing to copy.
                if (p->thickness != nullptr) {
                    std::memcpy(path->thickness, p->thickness, sizeof(float) * num_points);
                }
                d_path->num_base_points = p->num_base_points;
                d_path->num_points = p->num_points;
                d_path->is_closed = p->is_closed;
                d_path->use_distance_approx = p->use_distance_approx;
                // Only the arrays the derivative path owns are cleared. Its num_control_points is
                // the primal array, so clearing that too would wipe the segment kinds just copied.
                std::memset(d_path->points, 0, sizeof(float) * 2 * num_points);
                if (p->thickness != nullptr) {
                    std::memset(d_path->thickness, 0, sizeof(float) * num_points);
                }
                break;
            }
            default:
                PELMORA_ASSERT(false);
        }
        // The common fields are assigned one at a time because `ptr` must keep its buffer address;
        // assigning the whole Shape would bring in the caller's pointer.
        shape.type = src.type;
        shape.stroke_width = src.stroke_width;
        // The twin keeps the type tag, since its untyped `ptr` has to be cast to the same record
        // kind as the primal one.
        d_shape.type = src.type;
        d_shape.stroke_width = 0.f;
    }
}

// Copies group fields and paints into the placed records, then derives the is_clip flags in a
// second loop. The shape id arrays and paint records must already be attached by allocate_buffers.
void copy_and_init_shape_groups(Scene& scene, const std::vector<const ShapeGroup*>& shape_group_list) {
    for (int g = 0; g < scene.num_shape_groups; g++) {
        const ShapeGroup& src = *shape_group_list[g];
        ShapeGroup& group = scene.shape_groups[g];
        ShapeGroup& d_group = scene.d_shape_groups[g];
        std::memcpy(group.shape_ids, src.shape_ids, sizeof(int) * static_cast<size_t>(src.num_shapes));
        group.num_shapes = src.num_shapes;
        group.use_even_odd_rule = src.use_even_odd_rule;
        group.canvas_to_shape = src.canvas_to_shape;
        group.shape_to_canvas = src.shape_to_canvas;
        group.fill_color_type = src.fill_color_type;
        group.stroke_color_type = src.stroke_color_type;
        group.stroke_cap = src.stroke_cap;
        group.stroke_join = src.stroke_join;
        group.miter_limit = src.miter_limit;
        group.clip_group_id = src.clip_group_id;
        group.is_clip = false;

        // The derivative group keeps the shape count but no id list, so code that needs the ids
        // has to take them from the primal group.
        d_group.shape_ids = nullptr;
        d_group.num_shapes = src.num_shapes;
        d_group.use_even_odd_rule = src.use_even_odd_rule;
        d_group.fill_color_type = src.fill_color_type;
        d_group.stroke_color_type = src.stroke_color_type;
        d_group.stroke_cap = src.stroke_cap;
        d_group.stroke_join = src.stroke_join;
        // The limit only switches between miter and bevel: its derivative is zero.
        d_group.miter_limit = 0.f;
        d_group.clip_group_id = src.clip_group_id;
        d_group.is_clip = false;
        d_group.canvas_to_shape = Matrix3x3f();
        d_group.shape_to_canvas = Matrix3x3f();

        // A missing fill had no block reserved and its record pointers are null, so the copy is
        // skipped under the same test that the layout used. The stroke follows the same rule.
        if (src.fill_color != nullptr) {
            copy_paint(src.fill_color_type, src.fill_color, group.fill_color, d_group.fill_color);
        }
        if (src.stroke_color != nullptr) {
            copy_paint(src.stroke_color_type, src.stroke_color, group.stroke_color, d_group.stroke_color);
        }
    }
    // The marks need a loop of their own because the first one resets is_clip group by group. If
    // group 0 is clipped by group 2, a mark set while handling group 0 would be cleared again when
    // group 2 is copied.
    for (int g = 0; g < scene.num_shape_groups; g++) {
        const int clip = scene.shape_groups[g].clip_group_id;
        // A negative clip_group_id means the group is not clipped.
        if (clip >= 0) {
            scene.shape_groups[clip].is_clip = true;
        }
    }
}

}  // namespace

// Lays out the main regions and returns their total size in bytes. With a null scene.buffer it
// only measures and leaves the scene untouched; with a buffer it also constructs records and
// stores addresses. Both passes must take the same regions in the same order, so sizes and
// conditions may depend only on the counts and the caller's lists, not on scene records that do
// not exist while measuring.
size_t allocate_buffers(Scene& scene, const std::vector<const Shape*>& shape_list,
                        const std::vector<const ShapeGroup*>& shape_group_list) {
    const bool assign = scene.buffer != nullptr;
    const size_t S = static_cast<size_t>(scene.num_shapes);
    const size_t G = static_cast<size_t>(scene.num_shape_groups);
    const size_t T = static_cast<size_t>(scene.num_total_shapes);
    RegionCursor cursor(scene.buffer);

    Shape* shapes = cursor.take<Shape>(S);
    Shape* d_shapes = cursor.take<Shape>(S);
    ShapeGroup* shape_groups = cursor.take<ShapeGroup>(G);
    ShapeGroup* d_shape_groups = cursor.take<ShapeGroup>(G);
    // The sampling tables have one entry per shape listed in a group, so they use T rather than S.
    float* sample_shapes_cdf = cursor.take<float>(T);
    float* sample_shapes_pmf = cursor.take<float>(T);
    int* sample_shape_id = cursor.take<int>(T);
    int* sample_group_id = cursor.take<int>(T);
    float* shapes_length = cursor.take<float>(S);
    float** path_length_cdf = cursor.take<float*>(S);
    float** path_length_pmf = cursor.take<float*>(S);
    int** path_point_id_map = cursor.take<int*>(S);
    Filter* filter = cursor.take<Filter>(1);
    DFilter* d_filter = cursor.take<DFilter>(1);
    AABB* shapes_bbox = cursor.take<AABB>(S);
    BVHNode** path_bvhs = cursor.take<BVHNode*>(S);
    BVHNode** shape_groups_bvh_nodes = cursor.take<BVHNode*>(G);
    // A binary hierarchy with G leaves has G - 1 internal nodes: 4 groups need 7 nodes.
    BVHNode* bvh_nodes = cursor.take<BVHNode>(2 * G - 1);

    // Construction has to come before the loops below, which store record, paint and id pointers
    // in these structs; constructing them later would reset those pointers.
    if (assign) {
        construct_records(shapes, S);
        construct_records(d_shapes, S);
        construct_records(shape_groups, G);
        construct_records(d_shape_groups, G);
        scene.shapes = shapes;
        scene.d_shapes = d_shapes;
        scene.shape_groups = shape_groups;
        scene.d_shape_groups = d_shape_groups;
        scene.sample_shapes_cdf = sample_shapes_cdf;
        scene.sample_shapes_pmf = sample_shapes_pmf;
        scene.sample_shape_id = sample_shape_id;
        scene.sample_group_id = sample_group_id;
        scene.shapes_length = shapes_length;
        scene.path_length_cdf = path_length_cdf;
        scene.path_length_pmf = path_length_pmf;
        scene.path_point_id_map = path_point_id_map;
        scene.filter = filter;
        scene.d_filter = d_filter;
        scene.shapes_bbox = shapes_bbox;
        scene.path_bvhs = path_bvhs;
        scene.shape_groups_bvh_nodes = shape_groups_bvh_nodes;
        scene.bvh_nodes = bvh_nodes;
        // These tables have one slot per shape, but only paths get arrays. The slots of other
        // shapes stay null, and the Path case below fills in the rest.
        for (size_t i = 0; i < S; i++) {
            path_length_cdf[i] = nullptr;
            path_length_pmf[i] = nullptr;
            path_point_id_map[i] = nullptr;
            path_bvhs[i] = nullptr;
        }
    }

    // Reserves the type-specific record pair of each shape. The type and the sizes are read from
    // the caller's shapes, which are available in both passes.
    for (size_t i = 0; i < S; i++) {
        const Shape& src = *shape_list[i];
        void* record = nullptr;
        void* d_record = nullptr;
        switch (src.type) {
            case ShapeType::Circle:
                record = cursor.take<Circle>(1);
                d_record = cursor.take<Circle>(1);
                break;
            case ShapeType::Ellipse:
                record = cursor.take<Ellipse>(1);
                d_record = cursor.take<Ellipse>(1);
                break;
            case ShapeType::Rect:
                record = cursor.take<Rect>(1);
                d_record = cursor.take<Rect>(1);
                break;
            case ShapeType::Path: {
                const auto* p = static_cast<const Path*>(src.ptr);
                const size_t B = static_cast<size_t>(p->num_base_points);
                const size_t P = static_cast<size_t>(p->num_points);
                Path* path = cursor.take<Path>(1);
                Path* d_path = cursor.take<Path>(1);
                int* num_control_points = cursor.take<int>(B);
                float* points = cursor.take<float>(2 * P);
                float* d_points = cursor.take<float>(2 * P);
                float* thickness = nullptr;
                float* d_thickness = nullptr;
                // Paths without per-point thickness take no space for it. The later copy tests the
                // same caller pointer, so the two must stay in step.
                if (p->thickness != nullptr) {
                    thickness = cursor.take<float>(P);
                    d_thickness = cursor.take<float>(P);
                }
                float* cdf = cursor.take<float>(B);
                float* pmf = cursor.take<float>(B);
                int* point_id_map = cursor.take<int>(B);
                // The traversal starts a path's hierarchy at node 2 * B - 2, the last one reserved
                // here: 3 segments give 5 nodes with the root at index 4.
                BVHNode* bvh = cursor.take<BVHNode>(2 * B - 1);
                if (assign) {
                    // Construct first and attach the arrays second, so that the constructor cannot
                    // overwrite the pointers.
                    new (path) Path();
                    new (d_path) Path();
                    path->num_control_points = num_control_points;
                    path->points = points;
                    path->thickness = thickness;
                    // The segment kinds are not differentiable and have no twin; the
                    // derivative path shares the primal kinds so that walking its
                    // segments reads valid memory.
                    d_path->num_control_points = num_control_points;
                    d_path->points = d_points;
                    d_path->thickness = d_thickness;
                    path_length_cdf[i] = cdf;
                    path_length_pmf[i] = pmf;
                    path_point_id_map[i] = point_id_map;
                    path_bvhs[i] = bvh;
                }
                record = path;
                d_record = d_path;
                break;
            }
            default:
                PELMORA_ASSERT(false);
        }
        // While counting, shapes and d_shapes are null and must not be indexed.
        if (assign) {
            shapes[i].ptr = record;
            d_shapes[i].ptr = d_record;
        }
    }

    for (size_t g = 0; g < G; g++) {
        const ShapeGroup& src = *shape_group_list[g];
        void* fill = nullptr;
        void* d_fill = nullptr;
        void* stroke = nullptr;
        void* d_stroke = nullptr;
        // An absent paint takes no bytes and leaves both of its record pointers null, which is how
        // the scene represents a group without that paint.
        if (src.fill_color != nullptr) {
            take_paint(cursor, src.fill_color_type, src.fill_color, &fill, &d_fill);
        }
        if (src.stroke_color != nullptr) {
            take_paint(cursor, src.stroke_color_type, src.stroke_color, &stroke, &d_stroke);
        }
        // The group's own hierarchy has one leaf per listed shape, hence 2 * n - 1 nodes. The
        // derivative group gets neither ids nor a hierarchy.
        const size_t n = static_cast<size_t>(src.num_shapes);
        int* shape_ids = cursor.take<int>(n);
        BVHNode* group_bvh = cursor.take<BVHNode>(2 * n - 1);
        if (assign) {
            shape_groups[g].fill_color = fill;
            shape_groups[g].stroke_color = stroke;
            shape_groups[g].shape_ids = shape_ids;
            d_shape_groups[g].fill_color = d_fill;
            d_shape_groups[g].stroke_color = d_stroke;
            d_shape_groups[g].shape_ids = nullptr;
            shape_groups_bvh_nodes[g] = group_bvh;
        }
    }
    return cursor.offset();
}

// Input problems are reported by exceptions before the buffer is allocated. After that the order
// matters: addresses are assigned, values copied into them, and then the derived tables are built.
Scene::Scene(int canvas_width_, int canvas_height_, const std::vector<const Shape*>& shape_list,
             const std::vector<const ShapeGroup*>& shape_group_list, const Filter& filter_, bool use_gpu_,
             int gpu_index_, const std::vector<OpacityLayer>& opacity_layer_list)
    : canvas_width(canvas_width_), canvas_height(canvas_height_), use_gpu(use_gpu_), gpu_index(gpu_index_) {
    // The lists are validated before their lengths are trusted as ints.
    if (shape_list.empty()) {
        // The empty scene (no shapes, no groups) is valid and owns nothing; groups
        // without shapes are rejected here, before any GPU question.
        validate_scene_input(shape_list, shape_group_list);
        // With zero groups any layer is out of range, because it must hold at least one group and
        // so ends past 0. Only an empty layer list gets through.
        validate_opacity_layers(opacity_layer_list, 0);
        return;
    }
    num_shapes = static_cast<int>(shape_list.size());
    num_shape_groups = static_cast<int>(shape_group_list.size());
    if (use_gpu) {
        throw std::runtime_error("pelmora not compiled with GPU");
    }
    // Shading scales normalised screen positions by the canvas size: a zero canvas puts
    // every sample at the origin (a shape there covered every pixel).
    if (canvas_width <= 0 || canvas_height <= 0) {
        throw std::runtime_error("the canvas size " + std::to_string(canvas_width) + " x " +
                                 std::to_string(canvas_height) + " is not positive (canvas_width and "
                                 "canvas_height must be at least 1 when the scene has shapes)");
    }
    validate_scene_input(shape_list, shape_group_list);
    validate_opacity_layers(opacity_layer_list, num_shape_groups);
    // Summed in 64 bits so that the additions do not overflow an int. A shape listed by two groups
    // counts twice: groups with 3 and 2 shapes give 5 sampling entries, however many distinct
    // shapes there are.
    long long total_shapes = 0;
    for (const ShapeGroup* group : shape_group_list) {
        total_shapes += group->num_shapes;
    }
    num_total_shapes = static_cast<int>(total_shapes);

    // The opacity layer regions follow the rest of the layout.
    const size_t layout_size = allocate_buffers(*this, shape_list, shape_group_list);
    const size_t num_layers = opacity_layer_list.size();
    // The primal and derivative layer arrays have the same size, so this padded size also serves
    // as the step from one to the other when the tail is addressed below.
    const size_t layer_bytes = align(sizeof(OpacityLayer) * num_layers);
    if (num_layers > 0) {
        // The tail holds the layers, their derivatives, one int per group and one int per layer.
        // With 4-byte ints and floats, 2 layers over 5 groups take 2 * 32 + 32 + 16 = 112 bytes.
        buffer_size = layout_size + 2 * layer_bytes + align(sizeof(int) * size_t(num_shape_groups)) +
                      align(sizeof(int) * num_layers);
    } else {
        buffer_size = layout_size;
    }
    // Every region size is a multiple of 16, which aligned_alloc requires.
    buffer = static_cast<uint8_t*>(std::aligned_alloc(16, buffer_size));
    // aligned_alloc reports failure by returning null rather than by throwing.
    if (buffer == nullptr) {
        throw std::bad_alloc();
    }
    // Ownership is handed over before the remaining steps, which allocate vectors and can throw.
    // Members already constructed are destroyed when a constructor throws, so the buffer is
    // released then as well.
    buffer_owner_.reset(buffer);
    const size_t assigned = allocate_buffers(*this, shape_list, shape_group_list);
    // A mismatch would mean that the passes took different regions, and the records could then run
    // into the opacity tail or past the end of the buffer.
    PELMORA_ASSERT(assigned == layout_size);

    copy_and_init_shapes(*this, shape_list);
    copy_and_init_shape_groups(*this, shape_group_list);

    // The lengths are computed first because both table builders below take them as input. The
    // copy in the buffer is what remains once this local vector is gone.
    const std::vector<float> shape_length_list = compute_shape_length(shape_list);
    std::memcpy(shapes_length, shape_length_list.data(), sizeof(float) * shape_length_list.size());
    build_shape_cdfs(*this, shape_list, shape_group_list, shape_length_list);
    build_path_cdfs(*this, shape_list, shape_length_list);

    compute_bounding_boxes(*this, shape_list, shape_group_list);

    *filter = filter_;
    // The filter records are not covered by construct_records, so without this line the
    // accumulated radius derivative would start from indeterminate memory.
    d_filter->radius = 0.f;

    // These offsets must add up region by region in the order used for buffer_size above; a region
    // added to one place has to be added to the other.
    if (num_layers > 0) {
        uint8_t* tail = buffer + layout_size;
        opacity_layers = reinterpret_cast<OpacityLayer*>(tail);
        d_opacity_layers = reinterpret_cast<OpacityLayer*>(tail + layer_bytes);
        group_opacity_layer = reinterpret_cast<int*>(tail + 2 * layer_bytes);
        opacity_layer_parent =
            reinterpret_cast<int*>(tail + 2 * layer_bytes + align(sizeof(int) * size_t(num_shape_groups)));
        // The list has passed validate_opacity_layers by now, which the nesting requires: it
        // indexes its per-group table with the layer ranges.
        const OpacityLayerNesting nesting = build_opacity_layer_nesting(opacity_layer_list, num_shape_groups);
        for (size_t l = 0; l < num_layers; l++) {
            new (&opacity_layers[l]) OpacityLayer(opacity_layer_list[l]);
            // The derivative layer keeps the group range so that it lines up with its primal, but
            // its opacity must be given as 0, since the default is 1.
            new (&d_opacity_layers[l]) OpacityLayer(opacity_layer_list[l].first_group,
                                                    opacity_layer_list[l].num_groups, 0.f);
            opacity_layer_parent[l] = nesting.parent[l];
        }
        // Maps each group to the innermost layer holding it, or -1. With layer 0 over groups 0 to
        // 3 and layer 1 over group 1 alone, the entries are 0, 1, 0, 0 and the parents are -1, 0.
        std::memcpy(group_opacity_layer, nesting.innermost.data(), sizeof(int) * size_t(num_shape_groups));
        num_opacity_layers = int(num_layers);
    }
}

// Releasing the buffer is the owning member's job. The records inside it were created by placement
// new and their destructors are not run, so record types must not own resources themselves.
Scene::~Scene() = default;

// The result is a shallow copy: its `ptr` still leads into this scene's buffer and is valid only
// while the Scene lives. shape_id must lie in [0, num_shapes).
Shape Scene::get_d_shape(int shape_id) const { return d_shapes[shape_id]; }

// Also shallow, so its paint pointers refer to the live derivative records. Its shape_ids is null
// even though num_shapes is set.
ShapeGroup Scene::get_d_shape_group(int group_id) const { return d_shape_groups[group_id]; }

// An empty scene has no filter records and nothing could have been accumulated.
float Scene::get_d_filter_radius() const { return d_filter != nullptr ? d_filter->radius : 0.f; }

// This copy holds no pointers, so it stays usable after the Scene is gone. layer_id must lie in
// [0, num_opacity_layers).
OpacityLayer Scene::get_d_opacity_layer(int layer_id) const { return d_opacity_layers[layer_id]; }

// Copies pointers and counts, not the data behind them. The result must not outlive the Scene, and
// what is written through its derivative pointers is what the get_d_ methods later return.
SceneData get_scene_data(const Scene& scene) {
    SceneData data;
    data.canvas_width = scene.canvas_width;
    data.canvas_height = scene.canvas_height;
    data.shapes = scene.shapes;
    data.d_shapes = scene.d_shapes;
    data.shape_groups = scene.shape_groups;
    data.d_shape_groups = scene.d_shape_groups;
    data.filter = scene.filter;
    data.d_filter = scene.d_filter;
    data.shapes_bbox = scene.shapes_bbox;
    data.path_bvhs = scene.path_bvhs;
    data.shape_groups_bvh_nodes = scene.shape_groups_bvh_nodes;
    data.bvh_nodes = scene.bvh_nodes;
    data.num_shapes = scene.num_shapes;
    data.num_shape_groups = scene.num_shape_groups;
    data.num_total_shapes = scene.num_total_shapes;
    data.shapes_length = scene.shapes_length;
    data.sample_shapes_cdf = scene.sample_shapes_cdf;
    data.sample_shapes_pmf = scene.sample_shapes_pmf;
    data.sample_shape_id = scene.sample_shape_id;
    data.sample_group_id = scene.sample_group_id;
    data.path_length_cdf = scene.path_length_cdf;
    data.path_length_pmf = scene.path_length_pmf;
    data.path_point_id_map = scene.path_point_id_map;
    // The tail is reserved only when there are layers, so num_opacity_layers has to be consulted
    // before these four pointers are used.
    data.opacity_layers = scene.opacity_layers;
    data.d_opacity_layers = scene.d_opacity_layers;
    data.group_opacity_layer = scene.group_opacity_layer;
    data.opacity_layer_parent = scene.opacity_layer_parent;
    data.num_opacity_layers = scene.num_opacity_layers;
    return data;
}
