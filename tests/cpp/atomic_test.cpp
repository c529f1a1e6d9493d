// Lock-free float accumulation: no lost updates under contention, bit-pattern
// compare-and-swap semantics (NaN, signed zero), and the component order of the
// vector and matrix forms, with and without a derivative lane installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "core/accumulation.h"
#include "core/atomic.h"

namespace {

TEST(AtomicAdd, NoLostUpdatesUnderContention) {
    float target = 0.f;
    float target_array[2] = {0.f, 0.f};
    auto worker = [&] {
        for (int k = 0; k < 1000000; k++) {
            atomic_add(target, 1.f);
            atomic_add(target_array, Vector2f(1.f, -1.f));
        }
    };
    std::thread t0(worker), t1(worker);
    t0.join();
    t1.join();
    // Every partial sum is an integer below 2^24, so float addition is exact.
    EXPECT_EQ(target, 2000000.f);
    EXPECT_EQ(target_array[0], 2000000.f);
    EXPECT_EQ(target_array[1], -2000000.f);
}

TEST(AtomicAdd, BitPatternCompareHandlesNaNAndSignedZero) {
    // A float compare of NaN with itself never succeeds; the bit compare does.
    float target = std::numeric_limits<float>::quiet_NaN();
    atomic_add(target, 1.f);
    EXPECT_TRUE(std::isnan(target));
    // Adding 0.0 still rewrites the target: -0.0 + 0.0 = +0.0.
    float neg_zero = -0.f;
    atomic_add(&neg_zero, 0.f);
    EXPECT_EQ(neg_zero, 0.f);
    EXPECT_FALSE(std::signbit(neg_zero));
    // The primitive returns the value seen just before the swap.
    float x = 2.f;
    EXPECT_EQ(atomic_add_(x, 0.5f), 2.f);
    EXPECT_EQ(x, 2.5f);
}

TEST(AtomicAdd, VectorAndMatrixFormsFollowStorageOrder) {
    float buffer[9] = {};
    atomic_add(buffer, Matrix3x3f::identity());
    for (int k = 0; k < 9; k++) {
        EXPECT_EQ(buffer[k], (k == 0 || k == 4 || k == 8) ? 1.f : 0.f) << "entry " << k;
    }
    Matrix3x3f m(1, 2, 3, 4, 5, 6, 7, 8, 9);
    Matrix3x3f d_m;
    atomic_add(&d_m.data[0][0], m);
    atomic_add(d_m, m);
    EXPECT_EQ(d_m, m * 2.f);
    float rgba[4] = {1, 1, 1, 1};
    atomic_add(rgba, Vector4f(1, 2, 3, 4));
    EXPECT_EQ(Vector4f(rgba[0], rgba[1], rgba[2], rgba[3]), Vector4f(2, 3, 4, 5));
    Vector2f v(1, 1);
    atomic_add(v, Vector2f(0.5f, -2.f));
    EXPECT_EQ(v, Vector2f(1.5f, -1.f));
}

// Under a lane that mirrors part of a buffer, every form adds each component where its
// single-float addition would: into the lane inside the mirrored range, into the target
// outside it (also for a record that straddles the range's end), plainly when the block
// is exclusive. The reference adds the components one by one with atomic_add_.
TEST(AtomicAdd, FormsUnderALaneAddEachComponentWhereOneFloatWould) {
    const Matrix3x3f m(1.5f, -2.f, 3.25f, 4.f, -5.5f, 6.f, 7.75f, 8.f, -9.f);
    const Vector4f v4(0.5f, -0.25f, 2.f, 1e-3f);
    for (const bool exclusive : {false, true}) {
        // The lane mirrors floats [4, 12) of a 24-float buffer; records start at 0..14.
        for (int start = 0; start < 15; start++) {
            float buffer[24], reference[24];
            for (int k = 0; k < 24; k++) {
                buffer[k] = reference[k] = 0.1f * float(k);
            }
            DerivativeLanes lanes(buffer + 4, 8 * sizeof(float), 1);
            DerivativeLanes reference_lanes(reference + 4, 8 * sizeof(float), 1);
            {
                AccumulationScope scope(AccumulationMode{lanes.lane(0), exclusive});
                atomic_add(buffer + start, m);
                atomic_add(buffer + start, v4);
                atomic_add(buffer + start, Vector3f(v4.x, v4.y, v4.z));
                atomic_add(buffer + start, Vector2f(v4.z, v4.w));
                atomic_add(*reinterpret_cast<TVector4<float>*>(buffer + start), v4);
            }
            {
                AccumulationScope scope(AccumulationMode{reference_lanes.lane(0), exclusive});
                for (int k = 0; k < 9; k++) {
                    atomic_add_(reference[start + k], m(k / 3, k % 3));
                }
                for (int k = 0; k < 4; k++) {
                    atomic_add_(reference[start + k], v4[k]);
                }
                for (int k = 0; k < 3; k++) {
                    atomic_add_(reference[start + k], v4[k]);
                }
                atomic_add_(reference[start], v4.z);
                atomic_add_(reference[start + 1], v4.w);
                for (int k = 0; k < 4; k++) {
                    atomic_add_(reference[start + k], v4[k]);
                }
            }
            lanes.reduce_into_targets();
            reference_lanes.reduce_into_targets();
            for (int k = 0; k < 24; k++) {
                EXPECT_EQ(buffer[k], reference[k]) << "start " << start << " float " << k;
            }
        }
    }
}

// The reduce adds, for every float, the lanes in lane order from +0 and adds a non-zero
// sum to the target. Checked bit for bit against that sum taken directly over every lane
// (a lane nobody asked for counted as zeros), for sets of requested lanes, on memory that
// held NaNs before (lanes of an earlier set, freed), over a range of several reduce chunks
// with a partial last one. Values cancel and differ in scale, so any other order of
// additions shows; -0 targets must stay -0 where nothing was added.
TEST(DerivativeLanes, ReduceMatchesTheLaneOrderSumOverEveryLane) {
    constexpr int kFloats = 2500, kLanes = 5;
    const float values[] = {1e8f, 1.f, -1e8f, -0.f, 3e-3f, 0.1f, -0.1f, 7.5f, -2.5e-7f, 0.f};
    const std::vector<std::vector<int>> requested_sets = {{0, 1, 2, 3, 4}, {}, {0, 3}, {4}, {1, 2, 4}};
    const auto value_at = [&](int lane, int i) { return values[(7 * i + 3 * lane + i / 11) % 10]; };
    // Whether a requested lane writes float i (the rest must read as zero).
    const auto writes = [](int lane, int i) { return (i + lane) % 3 != 0; };
    for (const std::vector<int>& requested : requested_sets) {
        std::vector<float> buffer(kFloats), reference(kFloats);
        for (int i = 0; i < kFloats; i++) {
            buffer[i] = reference[i] = (i % 4 == 0) ? -0.f : 0.01f * float(i % 17);
        }
        {
            DerivativeLanes poison(buffer.data(), kFloats * sizeof(float), kLanes);
            for (int l = 0; l < kLanes; l++) {
                std::fill(poison.lane(l)->data, poison.lane(l)->data + kFloats, std::nanf(""));
            }
        }
        DerivativeLanes lanes(buffer.data(), kFloats * sizeof(float), kLanes);
        for (const int l : requested) {
            for (int i = 0; i < kFloats; i++) {
                if (writes(l, i)) {
                    lanes.lane(l)->data[i] = value_at(l, i);
                }
            }
        }
        lanes.reduce_into_targets();
        for (int i = 0; i < kFloats; i++) {
            float sum = 0.f;
            for (int l = 0; l < kLanes; l++) {
                const bool is_requested = std::find(requested.begin(), requested.end(), l) != requested.end();
                sum += (is_requested && writes(l, i)) ? value_at(l, i) : 0.f;
            }
            uint32_t bits;
            std::memcpy(&bits, &sum, sizeof(bits));
            if (bits != 0) {
                reference[i] += sum;
            }
            ASSERT_EQ(std::memcmp(&buffer[i], &reference[i], sizeof(float)), 0)
                << "float " << i << " of " << requested.size() << " requested lanes: " << buffer[i] << " vs "
                << reference[i];
        }
    }
}

}  // namespace
