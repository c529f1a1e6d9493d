#pragma once
// One fuzz case: a random raw scene and a random set of render arguments, determined
// entirely by (seed, index), so that any case can be rebuilt alone from its two numbers.
//
// Each case draws a `wildness`: most values are ordinary (shapes on the canvas, colours in
// [0, 1], filter radii of at least half a pixel, a few samples), and with probability
// `wildness` a value is replaced by an extreme one (0, -0, denormals, 1e-30, 1e20, 3.4e38,
// negative radii, coincident points, degree-dropping curves, near-singular transforms,
// invalid kinds and counts). The case also records what it knows about itself that a
// correct renderer must honour: arguments that the size rules must refuse, colours that
// stay in [0, 1], an opaque background.
//
// Arrays are always as long as the counts the case claims (the raw API trusts the
// caller for that); only image sizes the size rules refuse point at a short buffer.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "../cpp/scene_builder.h"

// splitmix64: tiny, fast and identical on every platform.
class FuzzRandom {
   public:
    FuzzRandom(uint64_t seed, uint64_t index) : state_(seed) {
        state_ = next() ^ (index * 0xD1B54A32D192ED03ull);
        next();
    }
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return double(next() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Inclusive range.
    int range(int lo, int hi) { return lo + int(next() % uint64_t(int64_t(hi) - lo + 1)); }
    bool chance(double p) { return uniform() < p; }
    template <typename T>
    T pick(const std::vector<T>& values) {
        return values[next() % values.size()];
    }

   private:
    uint64_t state_;
};

struct FuzzCase {
    SceneBuilder builder;

    // render() arguments; an empty vector is passed as a null pointer.
    int width = 0, height = 0, num_samples_x = 1, num_samples_y = 1;
    uint64_t render_seed = 0;
    bool prefiltered = false;
    std::vector<float> background, d_image, d_sdf, eval_positions;
    int num_eval_positions = 0;
    bool eval_mode = false;
    bool want_image = false, want_sdf = false, want_d_background = false, want_d_translation = false;

    // What a correct renderer must honour.
    bool oversized = false;          // the size rules must refuse these arguments
    bool tame_colors = true;         // every paint and background component lies in [0, 1]
    bool opaque_background = false;  // a background image of alpha 1 everywhere is given

    // A readable account of the case, filled only when asked for.
    bool verbose = false;
    std::ostringstream log;

    int64_t num_pixels() const { return int64_t(width) * height; }
};

class FuzzCaseMaker {
   public:
    FuzzCaseMaker(uint64_t seed, uint64_t index, FuzzCase& out)
        : rng_(seed, index),
          layer_rng_(seed ^ 0x6F7061636974794Cull, index),
          c_(out),
          wild_(rng_.pick<double>({0.0, 0.0, 0.01, 0.03, 0.1, 0.3})) {}

    void make() {
        note("wildness ", wild_);
        if (rng_.chance(0.05)) {
            make_distance_probe();
            return;
        }
        make_canvas();
        make_shapes();
        make_groups();
        make_opacity_layers();
        make_filter();
        make_render_arguments();
    }

   private:
    FuzzRandom rng_;
    // Opacity layers draw from their own stream, so that every other part of a case is
    // what it was before layers existed (old reproduction lines stay valid).
    FuzzRandom layer_rng_;
    FuzzCase& c_;
    double wild_;
    float extent_ = 64.f;  // canvas size the coordinates are drawn against

    template <typename... Parts>
    void note(const Parts&... parts) {
        if (c_.verbose) {
            (c_.log << ... << parts);
            c_.log << '\n';
        }
    }
    bool wild() { return rng_.chance(wild_); }

    float extreme() {
        return rng_.pick<float>({0.f, -0.f, 1e-45f, -1e-45f, 1e-30f, -1e-30f, 1e-7f, 0.5f, 1e6f, -1e6f, 16777217.f,
                                 1e20f, -1e20f, 1e36f, -1e36f, 3e38f, -3e38f, FLT_MAX, -FLT_MAX});
    }
    float coordinate() {
        if (wild()) return extreme();
        return float(rng_.uniform(-0.25, 1.25) * extent_);
    }
    Vector2f point() { return Vector2f{coordinate(), coordinate()}; }
    // A radius or width: usually positive and on the scale of the canvas.
    float length(float scale) {
        if (wild()) return rng_.chance(0.3) ? -float(rng_.uniform(0, scale)) : extreme();
        return float(rng_.uniform(0.0, scale));
    }
    float unit_value() {
        if (wild()) {
            c_.tame_colors = false;
            return rng_.pick<float>({-1.f, 2.f, 1e-30f, 1e30f, -1e30f, 3e38f, -3e38f, FLT_MAX});
        }
        return float(rng_.uniform());
    }
    Vector4f color() { return Vector4f(unit_value(), unit_value(), unit_value(), unit_value()); }

    void make_canvas() {
        int w = rng_.range(1, 64), h = rng_.range(1, 64);
        if (wild()) w = rng_.pick<int>({0, -3, 1, 46341, 65536, 1 << 20, INT_MAX});
        if (wild()) h = rng_.pick<int>({0, -3, 1, 46341, 65536, 1 << 20, INT_MAX});
        c_.builder.canvas_width = w;
        c_.builder.canvas_height = h;
        c_.builder.use_gpu = rng_.chance(wild_ * 0.1);  // no GPU build: must be refused
        extent_ = float(std::min(std::max(std::max(w, h), 1), 1 << 20));
        note("canvas ", w, " x ", h, c_.builder.use_gpu ? " use_gpu" : "");
    }

    // ---- shapes ----
    void make_shapes() {
        if (rng_.chance(0.01)) {
            make_layer_stack();
            return;
        }
        int n = rng_.range(1, 5);
        if (wild()) n = rng_.range(0, 12);
        for (int i = 0; i < n; i++) {
            const float stroke = rng_.chance(0.6) ? 0.f : length(4.f);
            switch (rng_.range(0, 3)) {
                case 0: {
                    const float r = length(0.5f * extent_);
                    const Vector2f c = point();
                    note("shape ", i, ": circle r=", r, " c=(", c.x, ", ", c.y, ") stroke ", stroke);
                    c_.builder.add_circle(r, c, stroke);
                    break;
                }
                case 1: {
                    const Vector2f r{length(0.5f * extent_), length(0.5f * extent_)};
                    const Vector2f c = point();
                    note("shape ", i, ": ellipse r=(", r.x, ", ", r.y, ") c=(", c.x, ", ", c.y, ") stroke ", stroke);
                    c_.builder.add_ellipse(r, c, stroke);
                    break;
                }
                case 2: {
                    Vector2f a = point(), b = point();
                    if (!rng_.chance(0.05)) {  // else possibly reversed, which must be refused
                        if (b.x < a.x) std::swap(a.x, b.x);
                        if (b.y < a.y) std::swap(a.y, b.y);
                    }
                    if (wild()) b.y = a.y;  // zero height
                    if (wild()) b.x = a.x;  // zero width
                    note("shape ", i, ": rect (", a.x, ", ", a.y, ") - (", b.x, ", ", b.y, ") stroke ", stroke);
                    c_.builder.add_rect(a, b, stroke);
                    break;
                }
                default:
                    make_path(i, stroke);
            }
        }
    }

    // More full-canvas layers at every point than the compositing holds: must be refused.
    void make_layer_stack() {
        const int n = rng_.range(60, 300);
        note(n, " full-canvas rects, one group each");
        for (int i = 0; i < n; i++) {
            const int s = c_.builder.add_rect({-1.f, -1.f}, {extent_ + 1, extent_ + 1});
            c_.builder.add_group({s}, c_.builder.constant(Vector4f(0.5f, 0.5f, 0.5f, 0.5f)));
        }
    }

    // One plain path of degenerate segments, its distances asked at many positions:
    // the case the brute-force distance check sees best.
    void make_distance_probe() {
        wild_ = 0;
        c_.builder.canvas_width = c_.builder.canvas_height = 32;
        extent_ = 32.f;
        note("distance probe, canvas 32 x 32");
        make_path(0, 0.f, rng_.pick<int>({0, 2, 3, 3, 3}));
        make_group_of({0}, true);
        c_.width = c_.height = 32;
        c_.eval_mode = c_.want_sdf = true;
        c_.num_eval_positions = 16;
        for (int i = 0; i < 2 * c_.num_eval_positions; i++) c_.eval_positions.push_back(coordinate());
        note("eval positions at 16 random canvas points");
    }

    void make_path(int index, float stroke, int forced_style = -1) {
        PathDesc path;
        int segments = rng_.range(1, 6);
        if (wild()) segments = rng_.range(0, 40);
        int needed = 0;
        for (int s = 0; s < segments; s++) path.kinds.push_back(rng_.range(0, 2));
        if (segments > 0 && wild()) {
            path.kinds[size_t(rng_.range(0, segments - 1))] = rng_.pick<int>({-1, 3, 7, INT_MIN, INT_MAX});
        }
        for (int kind : path.kinds) needed += 1 + std::max(0, std::min(kind, 2));
        path.closed = rng_.chance(0.6);
        int num_points = needed + (path.closed ? 0 : 1);
        if (wild()) num_points = std::max(1, num_points + rng_.range(-2, 2));
        const int style = forced_style >= 0 ? forced_style : rng_.range(0, 9);
        const Vector2f anchor = point();
        for (int p = 0; p < num_points; p++) {
            Vector2f q = point();
            if (style == 0) q = anchor;                                  // every point the same
            if (style == 1) q = anchor + float(p) * Vector2f{1.f, 2.f};  // collinear
            if (style == 2 && p % 2 == 1) q = Vector2f{path.points[2 * (p - 1)], path.points[2 * (p - 1) + 1]};
            path.points.push_back(q.x);
            path.points.push_back(q.y);
        }
        if (style == 3) drop_degrees(path);
        if (rng_.chance(0.3)) {
            for (int p = 0; p < num_points; p++) path.thickness.push_back(length(3.f));
        }
        path.use_distance_approx = rng_.chance(0.2);
        if (c_.verbose) {
            std::ostringstream kinds, points;
            for (int k : path.kinds) kinds << k << ' ';
            for (float v : path.points) points << v << ' ';
            note("shape ", index, ": path kinds [ ", kinds.str(), "] points [ ", points.str(), "] ",
                 path.closed ? "closed" : "open", path.thickness.empty() ? "" : " with thickness",
                 path.use_distance_approx ? " distance-approx" : "", " stroke ", stroke);
        }
        c_.builder.add_path(path, stroke);
    }

    // Curves whose stated degree exceeds their real one: a cubic with the control points
    // of an elevated quadratic, a quadratic whose control point is the chord's midpoint.
    static void drop_degrees(PathDesc& path) {
        const int n = path.num_points();
        auto at = [&](int i) { return Vector2f{path.points[2 * (i % n)], path.points[2 * (i % n) + 1]}; };
        auto set = [&](int i, Vector2f v) {
            path.points[2 * i] = v.x;
            path.points[2 * i + 1] = v.y;
        };
        int id = 0;
        for (int kind : path.kinds) {
            if (kind < 0 || kind > 2 || id + kind >= n) break;
            const Vector2f p0 = at(id), end = at(id + kind + 1);
            if (kind == 1) set(id + 1, 0.5f * (p0 + end));
            if (kind == 2) {
                const Vector2f q = at(id + 1);
                set(id + 1, p0 + (2.f / 3.f) * (q - p0));
                set(id + 2, end + (2.f / 3.f) * (q - end));
            }
            id += 1 + kind;
        }
    }

    // ---- groups and paints ----
    void make_groups() {
        const int num_shapes = int(c_.builder.shapes.size());
        if (!c_.builder.groups.empty() || num_shapes == 0) {
            if (num_shapes == 0 && wild()) make_group_of({0});  // a group without shapes
            return;
        }
        int n = rng_.range(1, std::min(4, num_shapes));
        if (wild()) n = rng_.range(0, 6);
        for (int g = 0; g < n; g++) {
            std::vector<int> ids;
            const int k = rng_.range(1, 3);
            for (int j = 0; j < k; j++) ids.push_back(rng_.range(0, num_shapes - 1));
            if (wild()) ids[size_t(rng_.range(0, k - 1))] = rng_.pick<int>({-1, num_shapes, INT_MIN});
            if (wild()) ids.clear();
            make_group_of(ids);
        }
        // Clips name earlier groups (chains without cycles); wild ones name anything.
        const int num_groups = int(c_.builder.groups.size());
        for (int g = 1; g < num_groups; g++) {
            int32_t clip = -1;
            if (rng_.chance(0.3)) clip = rng_.range(0, g - 1);
            if (wild()) clip = rng_.pick<int32_t>({g, -2, num_groups, INT_MIN, INT_MAX, (g + 1) % num_groups});
            if (clip != -1) {
                note("group ", g, ": clip_group_id ", clip);
                c_.builder.groups[size_t(g)].clip_group_id = clip;
            }
        }
    }

    // Nested opacity layers over the groups (sometimes), and now and then an invalid list:
    // an empty or out-of-range run, a crossing, an opacity outside [0, 1] or not finite.
    void make_opacity_layers() {
        const int num_groups = int(c_.builder.groups.size());
        if (num_groups == 0 || !layer_rng_.chance(0.3)) {
            return;
        }
        std::vector<OpacityLayer>& layers = c_.builder.opacity_layers;
        const int count = layer_rng_.range(1, 4);
        auto opacity = [&] {
            return layer_rng_.chance(0.2) ? layer_rng_.pick<float>({0.f, 1.f}) : float(layer_rng_.uniform());
        };
        // Nested by construction: a chain, each run inside (or equal to) the previous one,
        // and maybe one run beside the outermost.
        int first = 0, end = num_groups;
        for (int k = 0; k < count; k++) {
            const int a = layer_rng_.range(first, end - 1);
            const int b = layer_rng_.range(a + 1, end);
            layers.emplace_back(a, b - a, opacity());
            first = a;
            end = b;
        }
        if (layers.front().end_group() < num_groups && layer_rng_.chance(0.5)) {
            const int a = layer_rng_.range(layers.front().end_group(), num_groups - 1);
            layers.emplace_back(a, layer_rng_.range(1, num_groups - a), opacity());
        }
        if (layer_rng_.chance(wild_)) {
            OpacityLayer& victim = layers[size_t(layer_rng_.range(0, int(layers.size()) - 1))];
            switch (layer_rng_.range(0, 4)) {
                case 0: victim.num_groups = layer_rng_.pick<int>({0, -1, INT_MAX}); break;
                case 1: victim.first_group = layer_rng_.pick<int>({-1, num_groups, INT_MAX, INT_MIN}); break;
                case 2: victim.opacity = layer_rng_.pick<float>({NAN, INFINITY, -0.5f, 1.0001f, -1e-30f}); break;
                case 3:  // a run crossing another (or reaching past the groups)
                    layers.emplace_back(0, num_groups, 0.5f);
                    layers.emplace_back(num_groups > 1 ? 1 : 0, num_groups, 0.5f);
                    break;
                default: layers.assign(65, OpacityLayer(0, 1, 0.9f)); break;
            }
        }
        if (c_.verbose) {
            for (const OpacityLayer& l : layers) {
                note("opacity layer groups ", l.first_group, " + ", l.num_groups, " opacity ", l.opacity);
            }
        }
    }

    void make_group_of(const std::vector<int>& ids, bool identity = false) {
        const int g = int(c_.builder.groups.size());
        const PaintRef fill = rng_.chance(0.75) ? paint(g, "fill") : PaintRef{};
        const PaintRef stroke = rng_.chance(0.4) ? paint(g, "stroke") : PaintRef{};
        const bool even_odd = rng_.chance(0.3);
        const Matrix3x3f m = identity ? Matrix3x3f::identity() : transform();
        if (c_.verbose) {
            std::ostringstream text;
            for (int id : ids) text << id << ' ';
            text << "] transform [";
            for (int i = 0; i < 9; i++) text << ' ' << m(i / 3, i % 3);
            note("group ", g, ": shapes [ ", text.str(), " ]", even_odd ? " even-odd" : "");
        }
        c_.builder.add_group(ids, fill, stroke, even_odd, m);
    }

    PaintRef paint(int group, const char* which) {
        PaintRef ref;
        const int kind = rng_.range(0, 3);
        if (kind <= 1) {
            const Vector4f c = color();
            note("group ", group, " ", which, ": constant (", c.x, ", ", c.y, ", ", c.z, ", ", c.w, ")");
            ref = c_.builder.constant(c);
        } else {
            int n = rng_.range(1, 5);
            if (wild()) n = rng_.pick<int>({0, -1, 2, 12});
            std::vector<float> offsets, colors;
            float offset = float(rng_.uniform(-0.2, 0.5));
            for (int i = 0; i < std::max(n, 0); i++) {
                offsets.push_back(offset);
                const float gap = wild() ? rng_.pick<float>({0.f, -0.1f, 1e-7f, 1e-30f, 1e30f})
                                         : float(rng_.uniform(0.01, 0.5));
                offset = wild() ? std::nextafter(offset, FLT_MAX) : offset + gap;
                const Vector4f c = color();
                colors.insert(colors.end(), {c.x, c.y, c.z, c.w});
            }
            std::ostringstream stops;
            for (float o : offsets) stops << o << ' ';
            if (kind == 2) {
                Vector2f a = point(), b = point();
                if (wild()) b = a;
                note("group ", group, " ", which, ": linear (", a.x, ", ", a.y, ") - (", b.x, ", ", b.y, ") stops [ ",
                     stops.str(), "]");
                ref = c_.builder.linear(a, b, offsets, colors);
            } else {
                const Vector2f center = point();
                const Vector2f r{length(extent_), length(extent_)};
                note("group ", group, " ", which, ": radial c=(", center.x, ", ", center.y, ") r=(", r.x, ", ", r.y,
                     ") stops [ ", stops.str(), "]");
                ref = c_.builder.radial(center, r, offsets, colors);
            }
            // The stop counts are drawn independently of the arrays only when they are
            // refused anyway (below 1); otherwise the record matches its arrays.
            if (n < 1) {
                if (ref.type == ColorType::LinearGradient) c_.builder.linear_gradients.back().num_stops = n;
                if (ref.type == ColorType::RadialGradient) c_.builder.radial_gradients.back().num_stops = n;
            }
        }
        if (wild()) {
            // A record of one kind labelled as another only when the label is no kind at
            // all (a mislabelled but valid kind would read past the record).
            ref.type = static_cast<ColorType>(rng_.pick<int>({3, 9, -1}));
            note("group ", group, " ", which, ": colour type ", int(ref.type));
        }
        return ref;
    }

    Matrix3x3f transform() {
        switch (wild() ? rng_.range(8, 9) : rng_.range(0, 7)) {
            case 0:
            case 1:
            case 2:
            case 3:
                return Matrix3x3f::identity();
            case 4:
            case 5:
            case 6: {
                const float angle = float(rng_.uniform(0, 6.3));
                const float sx = float(rng_.uniform(0.2, 3)), sy = float(rng_.uniform(0.2, 3));
                const float shear = rng_.chance(0.5) ? float(rng_.uniform(-1, 1)) : 0.f;
                const float ca = std::cos(angle), sa = std::sin(angle);
                return Matrix3x3f(sx * ca, -sy * sa + shear, float(rng_.uniform(-0.5, 0.5) * extent_), sx * sa,
                                  sy * ca, float(rng_.uniform(-0.5, 0.5) * extent_), 0.f, 0.f, 1.f);
            }
            case 7: {  // projective
                const float a = float(rng_.uniform(-0.02, 0.02)), b = float(rng_.uniform(-0.02, 0.02));
                return Matrix3x3f(1, 0, 0, 0, 1, 0, a, b, 1);
            }
            case 8: {  // near-singular or singular (in float32)
                const float e = rng_.pick<float>({0.f, 1e-7f, 1e-20f, 1e-38f, 1e-45f});
                if (rng_.chance(0.3)) return Matrix3x3f(8192, 8191, 0, 8193, 8192, 0, 0, 0, 1);
                return Matrix3x3f(1, 1, 0, 1, 1 + e, 0, 0, 0, 1);
            }
            default: {
                Matrix3x3f m;
                for (int i = 0; i < 9; i++) m(i / 3, i % 3) = rng_.chance(0.5) ? extreme() : float(rng_.uniform(-2, 2));
                return m;
            }
        }
    }

    void make_filter() {
        const int type = wild() ? rng_.pick<int>({4, -1, 100}) : rng_.range(0, 3);
        float radius = float(rng_.chance(0.5) ? 0.5 : rng_.uniform(0.5, 2.5));
        if (wild()) radius = rng_.pick<float>({0.f, -0.5f, 1e-45f, 1e-30f, 0.1f, 0.2f, 0.25f, 0.49f, 1e20f, FLT_MAX});
        c_.builder.filter = Filter{static_cast<FilterType>(type), radius};
        note("filter type ", type, " radius ", radius);
    }

    // ---- render arguments ----
    void make_render_arguments() {
        c_.render_seed = rng_.next();
        c_.prefiltered = rng_.chance(0.3);
        c_.width = rng_.range(1, 16);
        c_.height = rng_.range(1, 16);
        c_.num_samples_x = rng_.range(1, 3);
        c_.num_samples_y = rng_.range(1, 3);
        if (wild()) c_.width = rng_.pick<int>({0, -1, INT_MIN});
        if (wild()) c_.num_samples_y = rng_.pick<int>({0, -2});
        if (rng_.chance(wild_ * 0.2)) make_oversized();

        c_.eval_mode = rng_.chance(0.3);
        const bool pixel_arrays_allowed = !c_.oversized && c_.width > 0 && c_.height > 0;
        const size_t pixels = pixel_arrays_allowed ? size_t(c_.num_pixels()) : 1;
        if (c_.eval_mode) {
            c_.num_eval_positions = wild() ? rng_.pick<int>({0, -1}) : rng_.range(1, 16);
            for (int i = 0; i < std::max(c_.num_eval_positions, 0); i++) {
                float x = float(rng_.uniform(0, std::max(c_.width, 1))), y = float(rng_.uniform(0, std::max(c_.height, 1)));
                if (wild()) x = extreme();
                if (wild()) y = extreme();
                c_.eval_positions.insert(c_.eval_positions.end(), {x, y});
            }
            if (c_.eval_positions.empty()) c_.eval_positions = {0.5f, 0.5f};  // mode selected, no positions
            c_.want_sdf = rng_.chance(0.8);
            if (rng_.chance(0.5) || !c_.want_sdf) c_.d_sdf = derivative_values(size_t(std::max(c_.num_eval_positions, 1)));
        } else {
            c_.want_image = rng_.chance(0.75);
            c_.want_sdf = rng_.chance(0.3);
            if (rng_.chance(0.4)) c_.d_image = derivative_values(4 * pixels);
            if (rng_.chance(0.2)) c_.d_sdf = derivative_values(pixels);
        }
        if (rng_.chance(0.4)) {
            // Extreme values, when at all, in a few pixels of the image.
            const double wild_pixels = wild() ? 0.05 : 0.0;
            c_.opaque_background = rng_.chance(0.5);
            for (size_t i = 0; i < 4 * pixels; i++) {
                float v = float(rng_.uniform());
                if (rng_.chance(wild_pixels)) {
                    v = extreme();
                    c_.tame_colors = false;
                }
                c_.background.push_back(c_.opaque_background && i % 4 == 3 ? 1.f : v);
            }
        }
        c_.want_d_background = rng_.chance(0.3);
        c_.want_d_translation = rng_.chance(0.3);
        note("render ", c_.width, " x ", c_.height, " samples ", c_.num_samples_x, " x ", c_.num_samples_y, " seed ",
             c_.render_seed, c_.prefiltered ? " prefiltered" : "",
             c_.eval_mode ? " eval-positions " + std::to_string(c_.num_eval_positions) : std::string());
        note("outputs: image ", c_.want_image, " sdf ", c_.want_sdf, " d_image ", !c_.d_image.empty(), " d_sdf ",
             !c_.d_sdf.empty(), " background ", !c_.background.empty(), c_.opaque_background ? " (opaque)" : "",
             " d_background ", c_.want_d_background, " d_translation ", c_.want_d_translation);
        if (c_.verbose && !c_.eval_positions.empty()) {
            std::ostringstream text;
            for (float v : c_.eval_positions) text << v << ' ';
            note("eval positions [ ", text.str(), "]");
        }
    }

    // Sizes that must be refused: more than 2^31 image floats or samples.
    void make_oversized() {
        c_.oversized = true;
        switch (rng_.range(0, 2)) {
            case 0:
                c_.width = c_.height = rng_.pick<int>({23171, 46341, 65536, INT_MAX});
                break;
            case 1:
                c_.width = 8;
                c_.height = 1;
                c_.num_samples_x = 1519111591;
                c_.num_samples_y = 1517889155;
                break;
            default:
                c_.width = rng_.range(1, 4);
                c_.height = 1;
                c_.num_samples_x = INT_MAX;
                c_.num_samples_y = rng_.pick<int>({2, 3, INT_MAX});
        }
    }

    std::vector<float> derivative_values(size_t count) {
        std::vector<float> v(count);
        const bool extreme_values = wild();
        const float big = rng_.pick<float>({3.4e38f, 1e36f, -1e30f, 1e-40f, 0.f});
        for (float& x : v) x = extreme_values ? big : float(rng_.uniform(-1, 1));
        return v;
    }
};

inline void make_fuzz_case(uint64_t seed, uint64_t index, FuzzCase& out) { FuzzCaseMaker(seed, index, out).make(); }
