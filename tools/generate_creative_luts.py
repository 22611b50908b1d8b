#!/usr/bin/env python3
"""Writes the six creative-pack cube files (standard and Rec.709-safe variant
of Stone, Urban and Noir) into resources/luts and prints their SHA-256 digests.

Every look works on display-referred Rec.709 code values in [0, 1]: a per-channel
tone curve first, then colour work around Rec.709 luma (saturation, hue-aware
trims, split toning). The output is fully determined by the numbers below, so
running this again reproduces the shipped files byte for byte.

    python3 tools/generate_creative_luts.py [--out DIR] [--check]

--check also verifies the Rec.709-safe promise on the written tables: every
output channel is non-decreasing along every input axis, and ordinary SDR input
never lands on 0 or 1.
"""

import argparse
import hashlib
import math
import os
import sys

SIZE = 33
WR, WG, WB = 0.2126, 0.7152, 0.0722


def clamp(x, lo=0.0, hi=1.0):
    return lo if x < lo else hi if x > hi else x


def smoothstep(e0, e1, x):
    t = clamp((x - e0) / (e1 - e0))
    return t * t * (3 - 2 * t)


def s_curve(x, pivot, power, amount):
    """Contrast around `pivot`: a power toe below it and a mirrored power
    shoulder above it, mixed with the straight line by `amount`. The slope at
    both ends stays at 1 − amount, so amount < 1 never crushes or clips."""
    x = clamp(x)
    if x < pivot:
        s = pivot * (x / pivot) ** power
    else:
        s = 1 - (1 - pivot) * ((1 - x) / (1 - pivot)) ** power
    return (1 - amount) * x + amount * s


def tone(x, t):
    y = s_curve(x, t["pivot"], t["power"], t["amount"])
    # Highlight shoulder: ease the top into `white` instead of meeting it
    # with a corner.
    knee = t.get("knee", 1.0)
    if y > knee:
        span = 1 - knee
        u = (y - knee) / span
        y = knee + span * (u - t.get("shoulder", 0.0) * u * u / 2) / (1 - t.get("shoulder", 0.0) / 2)
    return t["black"] + (t["white"] - t["black"]) * y


def luma(r, g, b):
    return WR * r + WG * g + WB * b


def hue_weight(cb, cr, centre_deg, width_deg):
    """Smooth bump around a hue (angle in the Cb/Cr plane), scaled by chroma so
    that neutrals are never touched."""
    chroma = math.hypot(cb, cr)
    if chroma < 1e-9:
        return 0.0
    angle = math.degrees(math.atan2(cr, cb))
    d = abs((angle - centre_deg + 180) % 360 - 180)
    bump = 0.5 * (1 + math.cos(math.pi * min(d / width_deg, 1.0)))
    return bump * smoothstep(0.0, 0.08, chroma)


def rgb_from_luma_chroma(y, cb, cr):
    r = y + cr
    b = y + cb
    g = (y - WR * r - WB * b) / WG
    return r, g, b


# Hue angles (degrees) in the plane (cb = B − Y, cr = R − Y) for the Rec.709
# primaries and secondaries of a mid-grey-ish swatch.
HUE_RED, HUE_YELLOW, HUE_GREEN = 100.0, 170.0, -150.0
HUE_CYAN, HUE_BLUE, HUE_MAGENTA = -80.0, 10.0, 60.0
HUE_SKIN = 130.0


def grade(rgb, look):
    t = look["tone"]
    r, g, b = (tone(c, t) for c in rgb)
    y = luma(r, g, b)
    cb, cr = b - y, r - y

    if look.get("mono"):
        cb = cr = 0.0
    else:
        sat = look["saturation"]
        for centre, width, scale in look.get("hue_saturation", []):
            sat *= 1 + (scale - 1) * hue_weight(cb, cr, centre, width)
        # Less colour at both ends of the scale keeps shadows and highlights clean.
        ends = look.get("end_desaturation", 0.0)
        sat *= 1 - ends * (smoothstep(0.6, 1.0, y) + smoothstep(0.35, 0.0, y)) * 0.5
        rot = 0.0
        for centre, width, degrees in look.get("hue_rotation", []):
            rot += degrees * hue_weight(cb, cr, centre, width)
        if rot:
            a = math.radians(rot)
            cb, cr = cb * math.cos(a) - cr * math.sin(a), cb * math.sin(a) + cr * math.cos(a)
        cb, cr = cb * sat, cr * sat

    shadow = smoothstep(0.55, 0.0, y)
    highlight = smoothstep(0.4, 1.0, y)
    scb, scr = look.get("shadow_tint", (0.0, 0.0))
    hcb, hcr = look.get("highlight_tint", (0.0, 0.0))
    cb += scb * shadow + hcb * highlight
    cr += scr * shadow + hcr * highlight
    return tuple(clamp(c) for c in rgb_from_luma_chroma(y, cb, cr))


def noir_mix(rgb):
    # A panchromatic stock seen through a faint yellow filter: skies a touch
    # darker, skin a touch lighter than plain luma.
    r, g, b = rgb
    y = 0.30 * r + 0.60 * g + 0.10 * b
    return (y, y, y)


LOOKS = {
    # Soft, muted mineral palette: lifted blacks, a gentle S, greens pulled
    # toward olive and sage, blues toward slate, warm sand in the highlights.
    "stone": {
        "title": "Stone",
        "tone": {"black": 0.055, "white": 0.94, "pivot": 0.45, "power": 1.45, "amount": 0.55,
                 "knee": 0.8, "shoulder": 0.6},
        "saturation": 0.72,
        "hue_saturation": [(HUE_GREEN, 70, 0.62), (HUE_BLUE, 60, 0.7), (HUE_CYAN, 50, 0.7),
                           (HUE_SKIN, 40, 1.12), (HUE_MAGENTA, 50, 0.75)],
        "hue_rotation": [(HUE_GREEN, 60, -14), (HUE_BLUE, 50, -10)],
        "end_desaturation": 0.35,
        "shadow_tint": (0.016, -0.010),
        "highlight_tint": (-0.018, 0.010),
    },
    "stone-rec709-safe": {
        "title": "Stone",
        "tone": {"black": 0.035, "white": 0.955, "pivot": 0.45, "power": 1.3, "amount": 0.4,
                 "knee": 0.82, "shoulder": 0.45},
        "saturation": 0.8,
        "end_desaturation": 0.2,
        "shadow_tint": (0.010, -0.006),
        "highlight_tint": (-0.011, 0.006),
    },
    # Cool shadows, clean warm-neutral highlights, crisp contrast; skin kept
    # out of the cool push.
    "urban": {
        "title": "Urban",
        "tone": {"black": 0.012, "white": 0.975, "pivot": 0.42, "power": 1.8, "amount": 0.8,
                 "knee": 0.85, "shoulder": 0.5},
        "saturation": 0.74,
        "hue_saturation": [(HUE_SKIN, 45, 1.06), (HUE_RED, 40, 0.88), (HUE_GREEN, 60, 0.8), (HUE_CYAN, 50, 1.1)],
        "hue_rotation": [(HUE_GREEN, 60, 16), (HUE_YELLOW, 30, -6)],
        "end_desaturation": 0.3,
        "shadow_tint": (0.055, -0.032),
        "highlight_tint": (-0.016, 0.010),
    },
    "urban-rec709-safe": {
        "title": "Urban",
        "tone": {"black": 0.025, "white": 0.965, "pivot": 0.42, "power": 1.5, "amount": 0.55,
                 "knee": 0.85, "shoulder": 0.4},
        "saturation": 0.85,
        "end_desaturation": 0.2,
        "shadow_tint": (0.018, -0.011),
        "highlight_tint": (-0.010, 0.006),
    },
    # Black and white: deep blacks, a long silvery shoulder, a whisper of cool
    # in the top end.
    "noir": {
        "title": "Noir",
        "mix": noir_mix,
        "mono": True,
        "tone": {"black": 0.004, "white": 0.955, "pivot": 0.36, "power": 1.9, "amount": 0.85,
                 "knee": 0.72, "shoulder": 0.75},
        "highlight_tint": (0.006, -0.003),
    },
    "noir-rec709-safe": {
        "title": "Noir",
        "mix": noir_mix,
        "mono": True,
        "tone": {"black": 0.022, "white": 0.965, "pivot": 0.36, "power": 1.5, "amount": 0.55,
                 "knee": 0.78, "shoulder": 0.55},
        "highlight_tint": (0.004, -0.002),
    },
}


def table(look):
    mix = look.get("mix", lambda rgb: rgb)
    out = []
    for bi in range(SIZE):
        for gi in range(SIZE):
            for ri in range(SIZE):
                rgb = (ri / (SIZE - 1), gi / (SIZE - 1), bi / (SIZE - 1))
                out.append(grade(mix(rgb), look))
    return out


def cube_text(name, look, entries):
    lines = [
        "# Quarvane creative pack 01, look %s." % name,
        "# Written by tools/generate_creative_luts.py; edit the generator, not this file.",
        "# Input: display-referred Rec.709 code values.",
        'TITLE "%s"' % look["title"],
        "LUT_3D_SIZE %d" % SIZE,
        "DOMAIN_MIN 0.0 0.0 0.0",
        "DOMAIN_MAX 1.0 1.0 1.0",
    ]
    lines += ["%.6f %.6f %.6f" % e for e in entries]
    return "\n".join(lines) + "\n"


def check_safe(name, entries):
    """Non-decreasing along each axis for each channel; nothing on 0 or 1."""
    problems = []
    idx = lambda r, g, b: (b * SIZE + g) * SIZE + r
    for b in range(SIZE):
        for g in range(SIZE):
            for r in range(SIZE):
                e = entries[idx(r, g, b)]
                if min(e) <= 0.005 or max(e) >= 0.995:
                    problems.append("range at %s: %s" % ((r, g, b), e))
                for axis, nxt in ((0, (r + 1, g, b)), (1, (r, g + 1, b)), (2, (r, g, b + 1))):
                    if max(nxt) >= SIZE:
                        continue
                    f = entries[idx(*nxt)]
                    for c in range(3):
                        if f[c] < e[c] - 1e-9:
                            problems.append("not monotone at %s axis %d channel %d: %.6f -> %.6f"
                                            % ((r, g, b), axis, c, e[c], f[c]))
    for p in problems[:10]:
        print("  %s: %s" % (name, p), file=sys.stderr)
    return not problems


def write_chart(path):
    """A test chart as binary PPM: hue sweeps at three saturations, a grey
    ramp, and skin, sky and foliage patches."""
    w, h = 720, 300
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            u = x / (w - 1)
            if y < 180:
                band = y // 60
                sat = (1.0, 0.6, 0.3)[band]
                val = 0.85
                hh = u * 6
                k = lambda n: (n + hh) % 6
                f = lambda n: val - val * sat * max(0, min(k(n), 4 - k(n), 1))
                rgb = (f(5), f(3), f(1))
            elif y < 240:
                rgb = (u, u, u)
            else:
                patches = [(0.86, 0.62, 0.50), (0.76, 0.53, 0.40), (0.55, 0.36, 0.26), (0.36, 0.24, 0.17),
                           (0.38, 0.55, 0.78), (0.30, 0.42, 0.22), (0.50, 0.60, 0.32), (0.92, 0.90, 0.86),
                           (0.05, 0.05, 0.06)]
                rgb = patches[min(int(u * len(patches)), len(patches) - 1)]
            row.append(bytes(int(round(clamp(c) * 255)) for c in rgb))
        rows.append(b"".join(row))
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (w, h))
        f.write(b"".join(rows))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(here, "..", "resources", "luts"))
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--chart", help="also write a test chart (binary PPM) to this path")
    args = parser.parse_args()
    if args.chart:
        write_chart(args.chart)
    os.makedirs(args.out, exist_ok=True)
    ok = True
    for name, look in LOOKS.items():
        entries = table(look)
        text = cube_text(name, look, entries).encode("ascii")
        path = os.path.join(args.out, "quarvane-creative-pack-01-%s.cube" % name)
        with open(path, "wb") as f:
            f.write(text)
        print("%s  %s" % (hashlib.sha256(text).hexdigest(), os.path.basename(path)))
        if args.check and name.endswith("rec709-safe"):
            ok = check_safe(name, entries) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
