#!/usr/bin/env python3
"""Prints the default bit tables I, P and B (50 classes x 31 codes each, one
line per class), computed from the power-law model on its own."""
import math

MODELS = {"I": (140, 2500, 70, 332), "P": (25, 2500, 22, 160), "B": (32, 2250, 27, 160)}

for name in ("I", "P", "B"):
    a, b, c, d = MODELS[name]
    for cls in range(50):
        m = a * math.exp(cls * (math.log(b) - math.log(a)) / 49)
        n = c * math.exp(cls * (math.log(d) - math.log(c)) / 49)
        p = (math.log(n) - math.log(m)) / math.log(31)
        row = [math.trunc(m * q ** p + 0.5) for q in range(1, 32)]
        print(name, cls, " ".join(str(v) for v in row))
