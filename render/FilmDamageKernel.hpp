#pragma once

// Procedural film damage: dust specks, dirt, debris, stains, gate wear, edge
// soil, scratches and fibres that come and go on a 24 fps clock, with a slight
// exposure flicker. Every defect is a hash function of its cell or lane, the
// frame and the seed, so a defect's timing, position and shape are the same
// for every pixel of it. The spot, debris and scratch functions are split into
// an "event" part (per cell or lane, per frame) and a pixel part; the plain
// functions combine the two, the fast kernel caches the event parts per row.

#include "platform/image/Image.hpp"
#include "render/FilmNoise.hpp"

#include <memory>
#include <vector>

namespace quarvane {

QUARVANE_FILM_INLINE float damageHash(FilmVec2 p, float seed) {
    const FilmVec2 q = p + FilmVec2{0.137f * seed, 0.271f * seed};
    const float d = q.x * 12.9898f + q.y * 78.233f;
    return filmmath::fract(filmmath::filmSin(d) * 43758.5453f);
}

QUARVANE_FILM_INLINE float damageValueNoise(FilmVec2 p, float seed) {
    using namespace filmmath;
    const FilmVec2 i = floor(p);
    FilmVec2 f = p - i;
    f = {f.x * f.x * (3.0f - 2.0f * f.x), f.y * f.y * (3.0f - 2.0f * f.y)};
    const float a = damageHash(i, seed);
    const float b = damageHash(i + FilmVec2{1, 0}, seed);
    const float c = damageHash(i + FilmVec2{0, 1}, seed);
    const float d = damageHash(i + FilmVec2{1, 1}, seed);
    return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

QUARVANE_FILM_INLINE float damageEdge(FilmVec2 p, FilmVec2 size) {
    using namespace filmmath;
    const float distanceToEdge = min(min(p.x, p.y), min(size.x - 1.0f - p.x, size.y - 1.0f - p.y));
    return 1.0f - clamp(distanceToEdge / max(1.0f, 0.48f * min(size.x, size.y)), 0.0f, 1.0f);
}

QUARVANE_FILM_INLINE float damageTemporalLife(FilmVec2 id, float seed, float minLife, float maxLife) {
    return filmmath::mix(minLife, maxLife, damageHash(id, seed + 11.0f));
}

QUARVANE_FILM_INLINE float damageTemporalPeriod(FilmVec2 id, float seed, float life, float variation,
                                                float periodBase) {
    using namespace filmmath;
    const float jitter = mix(1.15f, 3.40f, damageHash(id, seed + 17.0f));
    return max(life + 8.0f, periodBase * jitter + life * mix(1.90f, 3.40f, variation));
}

QUARVANE_FILM_INLINE float damageHeldVisibility(float fade, float stain) {
    using namespace filmmath;
    if (fade <= 0.0f) {
        return 0.0f;
    }
    return smoothstep(0.01f, 0.30f, fade) *
           mix(mix(0.55f, 0.74f, stain), 1.0f, filmPow(clamp(fade, 0.0f, 1.0f), 0.22f));
}

QUARVANE_FILM_INLINE float damageTransitionPhase(FilmVec2 id, float age, float life, float fadeInFrames,
                                                 float fadeOutFrames, float seed) {
    using namespace filmmath;
    if (age >= life) {
        return 0.0f;
    }
    const float attack = 1.0f - smoothstep(0.0f, max(0.35f, 1.25f * fadeInFrames), age);
    const float releaseFrames =
        max(0.35f, min(life, fadeOutFrames) * mix(0.78f, 1.18f, damageHash(id, seed + 29.0f)) * 1.22f);
    const float release = smoothstep(max(fadeInFrames, life - releaseFrames), life, age);
    return clamp(max(attack, release), 0.0f, 1.0f);
}

// The recurring life cycle of one defect.
struct DamageEventTiming {
    float life = 0;
    float period = 0;
    float cycle = 0;
    float age = 0;
    float fadeIn = 0;
    float fadeOut = 0;
    float fadeOutResolved = 0;
    float transition = 0; // before the per-kind power
    bool visible = false; // age < life
};

QUARVANE_FILM_INLINE DamageEventTiming damageEventTiming(FilmVec2 id, float seed, float minLife, float maxLife,
                                                         float fadeInFrames, float fadeOutFrames, float variation,
                                                         float periodBase, float frame) {
    using namespace filmmath;
    DamageEventTiming t;
    t.life = damageTemporalLife(id, seed, minLife, maxLife);
    t.period = damageTemporalPeriod(id, seed, t.life, variation, periodBase);
    const float offset = std::floor(damageHash(id, seed + 23.0f) * t.period * max(0.25f, variation));
    const float eventClock = frame + offset;
    t.cycle = std::floor(eventClock / t.period);
    t.age = mod(eventClock, t.period);
    t.visible = t.age < t.life;
    if (!t.visible) {
        return t;
    }
    t.fadeIn = smoothstep(0.0f, max(1.0f, min(t.life, fadeInFrames)), t.age + 1.0f);
    t.fadeOutResolved = min(t.life, fadeOutFrames) * mix(0.78f, 1.18f, damageHash(id, seed + 29.0f));
    t.fadeOut = 1.0f - smoothstep(max(fadeInFrames, t.life - t.fadeOutResolved), t.life, t.age);
    const float attack = 1.0f - smoothstep(0.0f, max(0.35f, 1.25f * fadeInFrames), t.age);
    const float release =
        smoothstep(max(fadeInFrames, t.life - max(0.35f, 1.22f * t.fadeOutResolved)), t.life, t.age);
    t.transition = clamp(max(attack, release), 0.0f, 1.0f);
    return t;
}

// ---- Spots: dust specks (stain 0), dirt (0.72) and stains (1) -------------

// The part of a spot shared by all its pixels. `alive` is false when the spot
// cannot show this frame whatever the pixel (too old or faded out).
struct DamageSpotEvent {
    bool alive = false;
    float presenceHash = 0;
    float presenceScale = 0; // amount·mix(0.34, 0.22, stain), times edgeBoost per pixel
    float fade = 0;
    float transitionBlur = 0;
    FilmVec2 eventId;
    FilmVec2 center;
    float radius = 0;
    float softness = 0;
    float reach = 0;
    float cosA = 1;
    float sinA = 0;
    float anisotropy = 1;
    FilmVec2 contourJitter;
    FilmVec2 chipOffset;
};

struct DamageSpotParams {
    float cellSize = 0;
    float amount = 0;
    float frame = 0;
    float seed = 0;
    float stain = 0;
    float profileScale = 1;
    float periodBase = 72;
};

DamageSpotEvent damageSpotEvent(FilmVec2 cell, const DamageSpotParams& q);

QUARVANE_FILM_INLINE float damageSpotPixel(const DamageSpotEvent& e, FilmVec2 pixel, FilmVec2 cell, float edgeBoost,
                                           const DamageSpotParams& q) {
    using namespace filmmath;
    if (!e.alive) {
        return 0.0f;
    }
    const float presence = step(1.0f - clamp(e.presenceScale * edgeBoost, 0.0f, 0.88f), e.presenceHash);
    if (presence == 0.0f) {
        return 0.0f;
    }
    const FilmVec2 delta = pixel - e.center;
    if (max(std::fabs(delta.x), std::fabs(delta.y)) > e.reach) {
        return 0.0f;
    }
    const float stain = q.stain;
    const FilmVec2 rotated{delta.x * e.cosA - delta.y * e.sinA, delta.x * e.sinA + delta.y * e.cosA};
    const float aniso = e.anisotropy;
    const float shapedDistance = length(FilmVec2{rotated.x * aniso, rotated.y / max(0.35f, aniso)});
    const float chipDistance = length(
        FilmVec2{(rotated.x + e.chipOffset.x) * aniso, (rotated.y + e.chipOffset.y) / max(0.35f, aniso)});
    const float chipEdge = e.radius * e.softness * mix(0.62f, 0.92f, stain);
    // Beyond the widest contour (≤ 1.26) and the chip, the shape is 0 without
    // looking at the contour hash; most pixels of the bounding box end here.
    if (shapedDistance >= e.radius * e.softness * 1.2601f && chipDistance >= chipEdge) {
        return 0.0f;
    }
    const float contour = mix(
        0.74f, 1.26f,
        damageHash(floor((pixel + e.contourJitter) / mix(6.5f, 25.0f, stain) + 0.17f * cell), q.seed + 68.0f));
    float shape = 1.0f - smoothstep(0.10f * e.radius * contour, e.radius * e.softness * contour, shapedDistance);

    const float chip = 1.0f - smoothstep(0.08f * e.radius, chipEdge, chipDistance);
    shape = max(max(0.0f, shape), max(0.0f, chip) * mix(0.20f, 0.55f, stain));
    if (shape <= 0.0f) {
        return 0.0f;
    }
    const float tb = e.transitionBlur;
    const FilmVec2 raggedCell = floor(rotated * mix(0.16f, 0.045f, stain) + 0.13f * e.eventId +
                                      FilmVec2{0.18f * q.frame, -0.11f * q.frame} * tb);
    const float ragged = mix(0.52f, 1.0f, smoothstep(0.12f, 0.94f, damageHash(raggedCell, q.seed + 73.0f)));
    const float mottled = mix(0.48f, 1.0f, damageHash(floor(pixel * mix(0.11f, 0.038f, stain) + cell), q.seed + 71.0f));
    return shape * presence * e.fade * ragged * (mottled * mottled);
}

inline float damageSpot(FilmVec2 pixel, FilmVec2 cell, float cellSize, float amount, float frame, float seed,
                        float edgeBoost, float stain, float profileScale, float periodBase) {
    const DamageSpotParams q{cellSize, amount, frame, seed, stain, profileScale, periodBase};
    return damageSpotPixel(damageSpotEvent(cell, q), pixel, cell, edgeBoost, q);
}

// ---- Debris: hair-like curled fragments -----------------------------------

struct DamageDebrisEvent {
    bool alive = false;
    float presenceHash = 0;
    float fade = 0;
    float transitionBlur = 0;
    FilmVec2 eventId;
    FilmVec2 center;
    float lengthPx = 0;
    float widthPx = 0;
    float reach = 0;
    float cosA = 1;
    float sinA = 0;
    float curlPhase = 0;
    float curlAmplitude = 0;
    FilmVec2 chipShift;
    float chipRadius = 0;
};

struct DamageDebrisParams {
    float cellSize = 0;
    float amount = 0;
    float frame = 0;
    float seed = 0;
    float profileScale = 1;
    float periodBase = 72;
};

DamageDebrisEvent damageDebrisEvent(FilmVec2 cell, const DamageDebrisParams& q);

QUARVANE_FILM_INLINE float damageDebrisPixel(const DamageDebrisEvent& e, FilmVec2 pixel, float edgeBoost,
                                             const DamageDebrisParams& q) {
    using namespace filmmath;
    if (!e.alive) {
        return 0.0f;
    }
    const float presence = step(1.0f - clamp(0.43f * q.amount * edgeBoost, 0.0f, 0.86f), e.presenceHash);
    if (presence == 0.0f) {
        return 0.0f;
    }
    const FilmVec2 delta = pixel - e.center;
    if (max(std::fabs(delta.x), std::fabs(delta.y)) > e.reach) {
        return 0.0f;
    }
    const float lengthPx = e.lengthPx;
    const float widthPx = e.widthPx;
    const FilmVec2 rotated{delta.x * e.cosA - delta.y * e.sinA, delta.x * e.sinA + delta.y * e.cosA};
    const float curl = filmSin(3.1415927f * rotated.x / max(1.0f, lengthPx) + e.curlPhase) * e.curlAmplitude;
    const float lineDistance = std::fabs(rotated.y + curl);
    const float segment = 1.0f - smoothstep(0.42f * lengthPx, lengthPx * mix(0.54f, 0.72f, q.amount), std::fabs(rotated.x));
    const float core = 1.0f - smoothstep(0.18f * widthPx, widthPx * mix(1.52f, 2.36f, q.amount), lineDistance);
    const FilmVec2 chipDelta = rotated + e.chipShift;
    const float chip = 1.0f - smoothstep(0.35f * e.chipRadius, 1.65f * e.chipRadius, length(chipDelta));
    if (core * segment == 0.0f && chip == 0.0f) {
        return 0.0f; // off the fibre and its chip: skip the texture hashes
    }
    const float pore = mix(
        0.44f, 1.0f, damageHash(floor(FilmVec2{0.42f * rotated.x, 2.1f * rotated.y} + 0.17f * e.eventId), q.seed + 207.0f));
    const float gap = mix(
        0.38f, 1.0f,
        smoothstep(0.18f, 0.86f,
                   damageHash(floor(FilmVec2{rotated.x / max(3.0f, 4.2f * widthPx), 0.19f * e.eventId.y}),
                              q.seed + 209.0f)));
    return max(core * segment * pore * gap, chip * mix(0.18f, 0.44f, q.amount)) * presence * e.fade;
}

inline float damageDebris(FilmVec2 pixel, FilmVec2 cell, float cellSize, float amount, float frame, float seed,
                          float edgeBoost, float profileScale, float periodBase) {
    const DamageDebrisParams q{cellSize, amount, frame, seed, profileScale, periodBase};
    return damageDebrisPixel(damageDebrisEvent(cell, q), pixel, edgeBoost, q);
}

// ---- Scratches (fiber 0) and fibres (fiber 1) ------------------------------

struct DamageScratchParams {
    FilmVec2 size;
    float amount = 0;
    float frame = 0;
    float seed = 0;
    float fiber = 0;
    float profileScale = 1;
    float profileDensity = 1;
    float periodBase = 72;
    // Derived once per call.
    float effectiveAmount = 0;
    float laneWidth = 0;
    float laneOffset = 0;
};

DamageScratchParams damageScratchParams(FilmVec2 size, float amount, float frame, float seed, float fiber,
                                        float profileScale, float profileDensity, float periodBase);

QUARVANE_FILM_INLINE float damageScratchLane(float pixelX, const DamageScratchParams& q) {
    return std::floor((pixelX + q.laneOffset) / q.laneWidth);
}

// Everything of one lane at one row y (pixel.y): the line's centre, width
// and every factor along it. Only the distance to the line is left per pixel.
struct DamageScratchRow {
    bool alive = false;
    float centerX = 0;
    float coreEdge0 = 0;
    float coreEdge1 = 0;
    float scuffEdge0 = 0;
    float scuffEdge1 = 0;
    float scuffScale = 0;
    float coreScale = 0; // mix(0.48, 0.72, ea)
    float pore = 0;
    float scuffHash = 0;
    float roughEdge = 0;
    float segment = 0;
    float gap = 0;
    float breakup = 0;
    float abrasion = 0;
    float densityBreath = 0;
    float presence = 0;
    float fade = 0;
};

// Per lane and frame (independent of the row).
struct DamageScratchLaneEvent {
    bool alive = false;
    float lane = 0;
    FilmVec2 eventId;
    float cycle = 0;
    float fade = 0;
    float transitionBlur = 0;
    float hs109 = 0, hs113 = 0, hs115 = 0, hs127 = 0, hs128 = 0, hs131 = 0, hs135 = 0;
};

DamageScratchLaneEvent damageScratchLaneEvent(float lane, const DamageScratchParams& q);
DamageScratchRow damageScratchRow(const DamageScratchLaneEvent& e, float pixelY, const DamageScratchParams& q);

QUARVANE_FILM_INLINE float damageScratchPixel(const DamageScratchRow& r, float pixelX) {
    using namespace filmmath;
    if (!r.alive) {
        return 0.0f;
    }
    const float lineDistance = std::fabs(pixelX - r.centerX);
    const float lineCore = 1.0f - smoothstep(r.coreEdge0, r.coreEdge1, lineDistance);
    const float lineScuff = (1.0f - smoothstep(r.scuffEdge0, r.scuffEdge1, lineDistance)) * r.scuffScale;
    const float line = clamp(lineCore * r.coreScale * r.pore + lineScuff * r.scuffHash, 0.0f, 1.0f);
    return max(0.0f, line) * r.roughEdge * r.segment * r.gap * r.breakup * r.abrasion * r.densityBreath *
           r.presence * r.fade;
}

float damageScratch(FilmVec2 pixel, FilmVec2 size, float amount, float frame, float seed, float fiber,
                    float profileScale, float profileDensity, float periodBase);

// ---- The kernel ------------------------------------------------------------

struct FilmDamageArguments {
    float dustAmount = 0;
    float scratchAmount = 0;
    float timeSeconds = 0;
    float sourceSeed = 0;
    FilmVec2 extentOrigin;
    FilmVec2 extentSize;
};

// Per-frame constants of filmDamage.
struct FilmDamageSetup {
    FilmDamageArguments args;
    bool active = false; // false: the input passes through untouched
    float dust = 0;
    float scratch = 0;
    float frame = 0;
    float seed = 0;
    float profileT = 0;
    float profileScale = 1;
    float profileDensity = 1;
    float periodBase = 72;
    float globalOpacity = 0;
    float globalChroma = 0;
    float globalEdgeBias = 0;
    float driver = 0;
    float heldFrame = 0;
    float flickerGain = 1;
    float gateWearWidth = 0;
    float gateCellSize = 0;
    DamageSpotParams dirt;
    DamageDebrisParams debris;
    DamageSpotParams specks;
    DamageSpotParams stains;
    FilmVec2 scratchShift;
    DamageScratchParams scratches[4]; // scratch, scratch, fibre, fibre
};

FilmDamageSetup makeFilmDamageSetup(const FilmDamageArguments& args);

// Renders rows of one band. Defect events are cached per cell row and per
// scratch lane, so keep one renderer per band (per thread) and feed it the
// band's rows top to bottom. Planar RGB; alpha is not touched. y is the row's
// destination y, x0 the first pixel's left edge; in and out may coincide.
class FilmDamageRowRenderer {
public:
    explicit FilmDamageRowRenderer(const FilmDamageSetup& setup);
    ~FilmDamageRowRenderer();
    FilmDamageRowRenderer(const FilmDamageRowRenderer&) = delete;
    FilmDamageRowRenderer& operator=(const FilmDamageRowRenderer&) = delete;

    void row(float y, float x0, const float* inR, const float* inG, const float* inB, float* outR, float* outG,
             float* outB, int count);

private:
    struct State;
    const FilmDamageSetup& setup_;
    std::unique_ptr<State> state_;
};

// A single row with a fresh renderer (tests, one-off rows).
void filmDamageRow(const FilmDamageSetup& s, float y, float x0, const float* inR, const float* inG, const float* inB,
                   float* outR, float* outG, float* outB, int count);

// The plain version: every pixel evaluates every defect from scratch.
void filmDamageRowScalarReference(const FilmDamageSetup& s, float y, float x0, const float* inR, const float* inG,
                                  const float* inB, float* outR, float* outG, float* outB, int count);

// One pixel, plain version (for tests and the reference row).
void filmDamagePixelReference(const FilmDamageSetup& s, FilmVec2 p, float& r, float& g, float& b);

// The kernel over a whole image (bands in parallel, one renderer per band):
// RGB as stored, alpha unchanged. Arguments in the kernel's order.
image::Image filmDamage(const image::Image& input, float dustAmount, float scratchAmount, float timeSeconds,
                        float sourceSeed, FilmVec2 extentOrigin, FilmVec2 extentSize);

} // namespace quarvane
