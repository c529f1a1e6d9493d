"""Adam in numpy, over any dict of parameter arrays."""

from __future__ import annotations

from typing import Dict, Hashable, Optional

import numpy as np

__all__ = ["Adam"]


class Adam:
    """Adam (Kingma and Ba, 2015) with per-parameter learning rates.

    ``lr`` is a float or a callable key -> float, so that positions (pixels) and colours
    (unit range) can move at their own pace."""

    def __init__(self, lr=0.01, beta1: float = 0.9, beta2: float = 0.999, eps: float = 1e-8):
        self.lr, self.beta1, self.beta2, self.eps = lr, beta1, beta2, eps
        self.m: Dict[Hashable, np.ndarray] = {}
        self.v: Dict[Hashable, np.ndarray] = {}
        self.t = 0

    def step(self, params: Dict[Hashable, np.ndarray], grads: Dict[Hashable, np.ndarray]):
        """Returns the updated parameters (new arrays); keys without a gradient stay."""
        self.t += 1
        out = dict(params)
        c1 = 1.0 - self.beta1 ** self.t
        c2 = 1.0 - self.beta2 ** self.t
        for key, value in params.items():
            g = grads.get(key)
            if g is None:
                continue
            g = np.asarray(g, dtype=np.float64)
            m = self.m.get(key, np.zeros_like(g))
            v = self.v.get(key, np.zeros_like(g))
            m = self.beta1 * m + (1.0 - self.beta1) * g
            v = self.beta2 * v + (1.0 - self.beta2) * g * g
            self.m[key], self.v[key] = m, v
            lr = self.lr(key) if callable(self.lr) else self.lr
            out[key] = np.asarray(value, dtype=np.float64) - lr * (m / c1) / (np.sqrt(v / c2) + self.eps)
        return out
