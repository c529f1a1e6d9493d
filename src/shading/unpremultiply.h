#pragma once
// The last step of compositing: the premultiplied colour a stack of layers leaves turned
// into the straight colour the image stores, and its backward pass. Where hardly anything
// covers the point (alpha at most 1e-6) the colour is left as it is rather than blown up.
#include "core/vector.h"

inline Vector3f unpremultiplied(const Vector3f& premultiplied_color, float alpha) {
    return alpha > 1e-6f ? premultiplied_color * (1.f / alpha) : premultiplied_color;
}
// The same with 1 / alpha already found (for batches that divide several at once).
inline Vector3f unpremultiplied_by(const Vector3f& premultiplied_color, float alpha, float inverse_alpha) {
    return alpha > 1e-6f ? premultiplied_color * inverse_alpha : premultiplied_color;
}

// Given the derivative of the straight (colour, alpha) at the end of compositing, the
// derivative of the premultiplied colour and of the alpha before the division:
// final = accum / alpha gives d_accum = d_final / alpha, d_alpha -= d_final . final / alpha.
inline void unpremultiplied_backward(const Vector3f& final_color, float final_alpha, const Vector4f& d_color,
                                     Vector3f& d_premultiplied_color, float& d_alpha) {
    const Vector3f d_final_color(d_color.x, d_color.y, d_color.z);
    d_premultiplied_color = d_final_color;
    d_alpha = d_color.w;
    if (final_alpha > 1e-6f) {
        d_premultiplied_color = d_final_color * (1.f / final_alpha);
        d_alpha = d_color.w - dot(d_final_color, final_color) / final_alpha;
    }
}
