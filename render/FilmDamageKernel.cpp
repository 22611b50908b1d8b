/*
 * Paints film wear over RGB rows: gate wear, edge soil, dirt, debris, specks, stains, scratches
 * and fibres, all drawn from hashes of position, time and seed. makeFilmDamageSetup resolves the
 * constants of one moment, and filmDamagePixel blends the defects in a fixed order, taking its
 * masks either from direct evaluation or from per-row caches. FilmDamageRowRenderer prepares the
 * caches for a row, finds the pixel ranges a defect can reach and gives the rest only the flicker.
 * The cached and direct routes are meant to agree, so a change to a defect's size or threshold
 * must also reach the bounds used for skipping.
 */
#include "render/FilmDamageKernel.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>
#include <bit>
#include <cstdint>

#include "platform/image/ImageParallel.hpp"
#include "platform/image/SimdLanes.hpp"

namespace quarvane {

using namespace filmmath;

// Computes the part of a spot that is the same for all pixels, so that it can be cached per cell.
// The stain weight slides the ranges from small, short-lived specks to large, slow stains: minimum
// life goes from 8 to 58 frames and maximum life from 52 to 260. An early return leaves the event
// not alive.
DamageSpotEvent damageSpotEvent(FilmVec2 cell, const DamageSpotParams& q) {
    DamageSpotEvent e;
    const float stain = q.stain;
    const float amount = q.amount;
    const float seed = q.seed;
    const float frame = q.frame;
    const float cellSize = q.cellSize;
    const float minLife = mix(8.0f, 58.0f, stain);
    const float maxLife = mix(52.0f, 260.0f, stain);
    const float fadeInFrames = mix(0.55f, 1.75f, stain);
    const float fadeOutFrames = mix(0.95f, 2.80f, stain);
    const float variation = mix(0.55f, 0.22f, stain);
    const DamageEventTiming t =
        damageEventTiming(cell, seed, minLife, maxLife, fadeInFrames, fadeOutFrames, variation, q.periodBase, frame);
    if (!t.visible) {
        return e;
    }
    // The cycle number enters the id, so the next event in the same cell gets new hashes and
    // appears elsewhere with another shape. Cell (2, 3) in cycle 1 hashes as (15, 34).
    const FilmVec2 eventId = cell + FilmVec2{13.0f * t.cycle, 31.0f * t.cycle};
    // Each offset n selects a separate random draw. Reusing an offset for a second property would
    // tie the two together, and changing one alters the look of existing seeds.
    const auto h = [&](float n) { return damageHash(eventId, seed + n); };
    e.presenceHash = h(31.0f);
    // Presence is not settled here because the edge boost differs per pixel. The scale and the
    // hash are stored, and the threshold test combines them later.
    e.presenceScale = amount * mix(0.34f, 0.22f, stain);
    e.fade = damageHeldVisibility(t.fadeIn * t.fadeOut, stain);
    if (e.fade <= 0.0f) {
        return e;
    }
    const float tb = filmPow(t.transition, 0.55f);
    e.transitionBlur = tb;
    e.eventId = eventId;

    // The centre can land anywhere in its cell and then drifts, so a spot may spill over the cell
    // border. That is why the lookups also test the four axis neighbours.
    FilmVec2 center = (cell + FilmVec2{h(37.0f), h(41.0f)}) * cellSize;
    const FilmVec2 stableDrift =
        FilmVec2{h(43.0f) - 0.5f, h(44.0f) - 0.5f} * cellSize * mix(0.035f, 0.012f, stain) * mix(0.25f, 0.78f, amount);
    FilmVec2 transitionDrift{0.0f, 0.0f};
    // The noise drift is multiplied by the transition strength, so leaving it out below 0.001
    // saves two noise lookups with hardly any change in position.
    if (tb > 0.001f) {
        transitionDrift = FilmVec2{damageValueNoise(0.19f * eventId + FilmVec2{0.46f * frame, 0.0f}, seed + 45.0f) - 0.5f,
                                   damageValueNoise(0.23f * eventId + FilmVec2{0.0f, 0.39f * frame}, seed + 46.0f) - 0.5f} *
                          cellSize * mix(0.30f, 0.075f, stain) * mix(0.45f, 1.0f, amount) * tb;
    }
    const FilmVec2 morphDrift =
        FilmVec2{h(47.0f) - 0.5f, h(48.0f) - 0.5f} * cellSize * mix(0.16f, 0.035f, stain) * tb;
    center = center + stableDrift + transitionDrift + morphDrift;
    e.center = center;

    const float baseRadius = mix(0.42f, 2.55f, amount) * mix(0.72f, 1.38f, h(49.0f)) * q.profileScale;
    const float stainRadius =
        mix(baseRadius, baseRadius * mix(3.4f, 6.8f, h(53.0f)), stain) * mix(0.38f, 0.62f, stain);
    const float morphRadius = mix(0.72f, 1.42f, h(55.0f));
    // During a transition the radius moves part of the way towards a second hashed size and swells
    // slightly. With no transition it is the stable radius.
    e.radius = mix(stainRadius, stainRadius * morphRadius, tb * mix(0.60f, 0.36f, stain)) *
               (1.0f + tb * mix(0.12f, 0.08f, stain));
    e.softness = mix(0.84f, 2.20f, stain) + tb * mix(0.55f, 1.05f, stain);
    // Half the side of the box outside which the spot counts as zero. It grows with radius and
    // softness, so widening the falloff means widening this too, or SpotCache will cut spots off.
    // With radius 1, softness 0.84 and stain 0 it is 1 × (4.368 + 4) + 3 = 11.368 pixels.
    e.reach = e.radius * (5.2f * e.softness + mix(4.0f, 8.5f, stain)) + 3.0f;

    // A hashed full-turn angle, plus a wobble of at most 0.425 radians either way at full
    // transition.
    const float angle = 6.2831853f * h(57.0f) + (h(58.0f) - 0.5f) * 0.85f * tb;
    e.cosA = std::cos(angle);
    e.sinA = std::sin(angle);
    const float stable = mix(mix(0.78f, 1.18f, h(59.0f)), mix(0.35f, 0.82f, h(61.0f)), stain);
    const float morph = mix(mix(0.60f, 1.42f, h(62.0f)), mix(0.28f, 0.94f, h(64.0f)), stain);
    e.anisotropy = mix(stable, morph, tb * mix(0.55f, 0.34f, stain));
    if (tb > 0.001f) {
        e.contourJitter = FilmVec2{damageValueNoise(eventId + FilmVec2{0.41f * frame, 0.0f}, seed + 66.0f) - 0.5f,
                                   damageValueNoise(eventId + FilmVec2{0.0f, 0.37f * frame}, seed + 67.0f) - 0.5f} *
                          tb * mix(3.0f, 8.0f, stain);
    }
    // The chip's offset scales with the final radius, so this must follow the radius computation.
    // SpotCache::halfWidth adds its length when it bounds the spot.
    e.chipOffset = FilmVec2{h(69.0f) - 0.5f, h(70.0f) - 0.5f} * e.radius * mix(0.70f, 1.35f, stain) *
                   (1.0f + tb * mix(0.55f, 0.25f, stain));
    // Set last, so a spot that is invisible or fully faded never reaches the candidate lists.
    e.alive = true;
    return e;
}

// The pixel-independent part of a piece of debris, cached per cell like a spot. The id multipliers
// and hash offsets differ from those of spots, which keeps the two patterns from repeating each
// other.
DamageDebrisEvent damageDebrisEvent(FilmVec2 cell, const DamageDebrisParams& q) {
    DamageDebrisEvent e;
    const float amount = q.amount;
    const float seed = q.seed;
    const float frame = q.frame;
    const float cellSize = q.cellSize;
    const float fadeInFrames = 0.45f;
    const DamageEventTiming t =
        damageEventTiming(cell, seed, 10.0f, 118.0f, fadeInFrames, 1.80f, 0.42f, q.periodBase, frame);
    if (!t.visible) {
        return e;
    }
    const FilmVec2 eventId = cell + FilmVec2{19.0f * t.cycle, 37.0f * t.cycle};
    const auto h = [&](float n) { return damageHash(eventId, seed + n); };
    e.presenceHash = h(181.0f);
    e.fade = damageHeldVisibility(t.fadeIn * t.fadeOut, 0.36f);
    if (e.fade <= 0.0f) {
        return e;
    }
    // The transition phase is worked out here from the age, the life and the resolved fade-out
    // length instead of being taken from the timing result as it is for spots.
    const float tb =
        filmPow(damageTransitionPhase(cell, t.age, t.life, fadeInFrames, t.fadeOutResolved, seed), 0.60f);
    e.transitionBlur = tb;
    e.eventId = eventId;
    FilmVec2 center = (cell + FilmVec2{h(183.0f), h(185.0f)}) * cellSize +
                      FilmVec2{h(187.0f) - 0.5f, h(189.0f) - 0.5f} * cellSize * mix(0.045f, 0.018f, amount);
    if (tb > 0.001f) {
        center = center +
                 FilmVec2{damageValueNoise(0.29f * eventId + FilmVec2{0.34f * frame, 0.0f}, seed + 191.0f) - 0.5f,
                          damageValueNoise(0.31f * eventId + FilmVec2{0.0f, 0.28f * frame}, seed + 193.0f) - 0.5f} *
                     cellSize * mix(0.20f, 0.055f, amount) * tb;
    }
    e.center = center;
    // Length and width are fixed before the reach, curl and chip values below, which are all
    // derived from them.
    e.lengthPx = mix(8.0f, 38.0f, h(199.0f)) * q.profileScale * mix(0.90f, 1.30f, amount);
    e.widthPx = mix(0.62f, 1.58f, amount) * mix(0.78f, 1.42f, h(201.0f)) * q.profileScale;
    // Radius of the box that the row cache and the skip ranges rely on. A piece 20 pixels long and
    // 1 wide reaches 17.2 + 8 + 2 = 27.2 pixels, and longer curls or larger chips would need more.
    e.reach = 0.86f * e.lengthPx + 8.0f * e.widthPx + 2.0f;
    const float angle = 6.2831853f * h(195.0f) + (h(197.0f) - 0.5f) * 0.72f * tb;
    e.cosA = std::cos(angle);
    e.sinA = std::sin(angle);
    e.curlPhase = 6.2831853f * h(203.0f);
    e.curlAmplitude = e.lengthPx * mix(0.012f, 0.080f, h(205.0f)) * (1.0f + 0.50f * tb);
    // The chip sits at most 0.23 of the length from the centre on one axis and 0.09 on the other.
    e.chipShift = FilmVec2{(h(211.0f) - 0.5f) * 0.46f * e.lengthPx, (h(213.0f) - 0.5f) * 0.18f * e.lengthPx};
    e.chipRadius = mix(1.2f * e.widthPx, 3.8f * e.widthPx, h(215.0f));
    e.alive = true;
    return e;
}

// Derives the lane layout of one scratch layer. The image is divided into vertical lanes, and each
// lane holds at most one line at a time.
DamageScratchParams damageScratchParams(FilmVec2 size, float amount, float frame, float seed, float fiber,
                                        float profileScale, float profileDensity, float periodBase) {
    DamageScratchParams q;
    q.size = size;
    q.amount = amount;
    q.frame = frame;
    q.seed = seed;
    q.fiber = fiber;
    q.profileScale = profileScale;
    q.profileDensity = profileDensity;
    q.periodBase = periodBase;
    // The density profile can push the amount past 1, for example 0.9 × 1.22 = 1.098, so it is
    // clamped before it serves as a mixing weight.
    q.effectiveAmount = clamp(amount * profileDensity, 0.0f, 1.0f);
    // More damage gives narrower lanes and so more lines: 230 pixels at amount 0 and 64 at 1, with
    // fibre lanes 2.15 times as wide. The density minus 1 is used as a weight, which expects a
    // density between 1 and 2.
    q.laneWidth = mix(230.0f, 64.0f, q.effectiveAmount) * mix(1.0f, 2.15f, fiber) /
                  mix(1.0f, 1.14f, profileDensity - 1.0f);
    // Shifts the lane grid by a seeded 0.37 to 0.91 of a lane, so that layers with different seeds
    // do not share their lane borders.
    q.laneOffset = q.laneWidth * mix(0.37f, 0.91f, damageHash(FilmVec2{fiber, 17.0f}, seed + 103.0f));
    return q;
}

// The part of a scratch that depends on the lane and the time but not on the row. One event serves
// every row of the frame, and its hashes are stored so that damageScratchRow need not repeat them.
DamageScratchLaneEvent damageScratchLaneEvent(float lane, const DamageScratchParams& q) {
    DamageScratchLaneEvent e;
    const float fiber = q.fiber;
    const float seed = q.seed;
    // The second coordinate keeps scratches and fibres in the same lane apart: it is 0 for a
    // scratch and 733 for a fibre.
    const FilmVec2 id{lane, 733.0f * fiber};
    const float minLife = mix(48.0f, 140.0f, fiber);
    const float maxLife = mix(220.0f, 460.0f, fiber);
    const float fadeInFrames = mix(0.85f, 1.65f, fiber);
    const float fadeOutFrames = mix(1.25f, 3.10f, fiber);
    const float variation = mix(0.34f, 0.16f, fiber);
    const float scratchSeed = seed + mix(101.0f, 401.0f, fiber);
    const DamageEventTiming t = damageEventTiming(id, scratchSeed, minLife, maxLife, fadeInFrames, fadeOutFrames,
                                                  variation, q.periodBase, q.frame);
    e.lane = lane;
    if (!t.visible) {
        return e;
    }
    e.cycle = t.cycle;
    e.eventId = id + FilmVec2{17.0f * t.cycle, 29.0f * t.cycle};
    // The shape draws use the plain layer seed, while the timing above uses the shifted one, so a
    // line's life span and its shape come from different hashes.
    const auto h = [&](float n) { return damageHash(e.eventId, seed + n); };
    e.hs109 = h(109.0f);
    e.fade = damageHeldVisibility(t.fadeIn * t.fadeOut, mix(0.45f, 0.88f, fiber));
    if (e.fade <= 0.0f) {
        return e;
    }
    e.transitionBlur = filmPow(t.transition, 0.58f);
    e.hs113 = h(113.0f);
    e.hs115 = h(115.0f);
    e.hs127 = h(127.0f);
    e.hs128 = h(128.0f);
    e.hs131 = h(131.0f);
    e.hs135 = h(135.0f);
    e.alive = true;
    return e;
}

// Resolves a lane's line for one pixel row: its centre, edge widths and strength factors. Nothing
// here depends on the pixel's x, which leaves damageScratchPixel with the comparison across the
// line. The result stays not alive when the lane is empty or the line is absent on this row.
DamageScratchRow damageScratchRow(const DamageScratchLaneEvent& e, float pixelY, const DamageScratchParams& q) {
    DamageScratchRow r;
    if (!e.alive) {
        return r;
    }
    const float fiber = q.fiber;
    const float seed = q.seed;
    const float frame = q.frame;
    const float ea = q.effectiveAmount;
    const float laneWidth = q.laneWidth;
    const float lane = e.lane;
    const FilmVec2 size = q.size;
    const FilmVec2 eventId = e.eventId;
    const float tb = e.transitionBlur;

    // The line is wrapped into the image width. The eight widths added first lift the leftmost
    // lanes, whose position can be negative, and the lower limit of 1 keeps an empty extent from
    // giving a zero divisor.
    float baseX = mod((lane + e.hs113) * laneWidth - q.laneOffset + 8.0f * size.x, max(size.x, 1.0f));
    float gateEdge = damageEdge(FilmVec2{clamp(baseX, 0.0f, size.x - 1.0f), pixelY}, size);
    const float interiorX = size.x * mix(0.12f, 0.88f, e.hs115);
    // Lines close to the border are pulled towards a hashed place between 12% and 88% of the
    // width, which for 1920 pixels means 230.4 to 1689.6.
    baseX = mix(baseX, interiorX, smoothstep(0.78f, 1.0f, gateEdge));
    // The line may just have moved, so its edge value is measured again before the penalty is
    // taken from it.
    gateEdge = damageEdge(FilmVec2{clamp(baseX, 0.0f, size.x - 1.0f), pixelY}, size);
    const float edgePenalty = mix(1.0f, 0.64f, smoothstep(0.62f, 1.0f, gateEdge));
    // The line exists when its hash reaches the threshold. With full amount, no fibre and no edge
    // penalty the threshold is 1 − 0.72 = 0.28, and a penalty raises it.
    const float presence = step(1.0f - clamp(ea * mix(0.72f, 0.52f, fiber) * edgePenalty, 0.0f, 0.94f), e.hs109);
    if (presence == 0.0f) {
        return r;
    }

    // A slow bend of 0.55 to 2.15 periods over the image height, with a hashed phase. The hashed
    // step added to it below gives small offsets between stretches of rows.
    float wave = filmSin((pixelY / max(size.y, 1.0f)) * mix(0.55f, 2.15f, e.hs127) * 6.2831853f +
                         6.2831853f * e.hs128 + 0.002f * seed);
    const float heldScratchTime = frame / mix(26.0f, 42.0f, fiber);
    wave += (damageHash(floor(FilmVec2{0.006f * pixelY + 0.090f * frame * tb + 0.045f * heldScratchTime, 0.21f * lane}),
                        seed + 129.0f) -
             0.5f) *
            mix(0.55f, 1.35f, fiber);
    const float waviness = laneWidth * mix(0.008f, 0.042f, ea) * mix(0.72f, 1.18f, fiber);
    // Because of the floor this drift holds still for 26 frames on a scratch or 42 on a fibre,
    // then steps. Adding the event id before the floor makes lanes step at different moments.
    const float heldDrift =
        (damageHash(floor(FilmVec2{heldScratchTime, 0.49f * lane} + 0.031f * eventId), seed + 133.0f) - 0.5f) *
        laneWidth * mix(0.006f, 0.018f, ea) * mix(1.0f, 0.58f, fiber);
    // A faster step, every 5 to 9 frames, moves the line by at most 0.34 pixel either way.
    const float tickFrame = std::floor(frame / mix(5.0f, 9.0f, fiber));
    const float microJump = (damageHash(FilmVec2{lane, tickFrame} + 0.019f * eventId, seed + 134.0f) - 0.5f) *
                            mix(0.26f, 0.68f, ea) * mix(1.0f, 0.52f, fiber);
    float smear = 0.0f;
    float morphBend = 0.0f;
    // Smear and bend belong to appearing and vanishing lines. Both are scaled by the transition
    // strength, so a settled line goes without them.
    if (tb > 0.001f) {
        smear = (damageHash(floor(FilmVec2{0.72f * frame, 0.33f * lane}), seed + 130.0f) - 0.5f) * laneWidth *
                mix(0.016f, 0.036f, ea) * tb;
        morphBend = (damageHash(floor(FilmVec2{0.022f * pixelY + 0.31f * frame, 0.57f * lane}), seed + 132.0f) - 0.5f) *
                    laneWidth * mix(0.010f, 0.030f, ea) * tb;
    }
    r.centerX = baseX + wave * waviness + heldDrift + microJump + smear + morphBend;

    // Lines widen on large images so that they do not look too thin: no change up to a longer side
    // of 1600 pixels, 1.46 times from 3840. At 1920 the factor is about 1.03.
    const float exportSoftScale = smoothstep(1600.0f, 3840.0f, max(size.x, size.y));
    const float widthPx = mix(0.62f, 1.64f, ea) * mix(1.0f, 0.52f, fiber) * mix(0.76f, 1.42f, e.hs131) *
                          q.profileScale * mix(1.0f, 1.46f, exportSoftScale) * (1.0f + tb * mix(0.38f, 0.25f, fiber));

    float roughEdge =
        mix(0.52f, 1.0f, damageHash(floor(FilmVec2{pixelY * mix(0.046f, 0.15f, ea), 0.37f * lane}), seed + 147.0f));
    if (tb > 0.001f) {
        roughEdge = mix(roughEdge,
                        mix(0.42f, 1.0f,
                            damageHash(floor(FilmVec2{pixelY * mix(0.060f, 0.18f, ea) + 0.27f * frame, 0.51f * lane}),
                                       seed + 148.0f)),
                        0.45f * tb);
    }
    // All edges are distances from the centre in multiples of the line width. At full amount the
    // core ends at 1.95 widths and the scuff at 3.80. CachedMasks::reach takes the larger of the
    // two outer edges, so a new, wider part of the line has to be included there.
    r.coreEdge0 = widthPx * (0.12f + 0.10f * roughEdge);
    r.coreEdge1 = widthPx * mix(1.28f, 1.95f, ea);
    r.scuffEdge0 = 0.72f * widthPx;
    r.scuffEdge1 = widthPx * mix(2.25f, 3.80f, ea);
    r.scuffScale = mix(0.10f, 0.24f, ea);
    r.coreScale = mix(0.48f, 0.72f, ea);
    r.pore = mix(0.46f, 1.0f, damageHash(floor(FilmVec2{0.48f * pixelY, 3.1f * lane} + 0.09f * eventId), seed + 144.0f));
    r.scuffHash = damageHash(floor(FilmVec2{0.021f * pixelY, 2.7f * lane}), seed + 145.0f);

    // Travel slides the plates along the line. The long plates and the gaps add it while the mid
    // plates subtract 0.7 of it, so the patterns move against each other.
    float travel = (e.hs135 - 0.5f) * size.y * mix(0.12f, 0.06f, fiber);
    if (tb > 0.001f) {
        travel += (damageHash(floor(FilmVec2{0.37f * frame, 0.61f * lane}), seed + 136.0f) - 0.5f) * size.y *
                  mix(0.08f, 0.035f, fiber) * tb;
    }
    const float longPlate = damageHash(
        floor(FilmVec2{0.19f * lane + 0.07f * e.cycle, (pixelY + travel) / mix(220.0f, 84.0f, ea)}), seed + 137.0f);
    const float midPlate =
        damageHash(floor(FilmVec2{0.41f * lane, (pixelY - 0.7f * travel) / mix(76.0f, 24.0f, ea)}), seed + 139.0f);
    r.densityBreath = mix(
        0.78f, 1.18f,
        damageHash(floor(FilmVec2{frame / mix(9.0f, 18.0f, fiber), 0.29f * lane} + 0.043f * eventId), seed + 167.0f));
    // The two plate patterns multiply, with floors of 0.40 and 0.58. A segment therefore weakens
    // the line to 0.232 at the lowest and does not cut it.
    r.segment = mix(0.40f, 1.0f, smoothstep(0.18f, 0.78f, longPlate)) * mix(0.58f, 1.0f, smoothstep(0.14f, 0.86f, midPlate));

    const float gapDensity = clamp(ea * mix(0.32f, 0.18f, fiber) + 0.05f * (1.0f - fiber), 0.0f, 0.52f);
    // The line is divided into stretches whose length shrinks with the gap density, from 70 pixels
    // towards 20, but stays at 9 or more.
    const float gapCell = std::floor((pixelY + travel) /
                                     max(9.0f, mix(70.0f, 20.0f, gapDensity) * mix(1.0f, 0.82f, q.profileScale - 1.0f)));
    const float gapHash = damageHash(FilmVec2{lane, gapCell} + 0.013f * eventId, seed + 149.0f);
    // A stretch becomes a gap when its hash is no greater than the scaled density. For a scratch
    // at full amount the density is 0.32 + 0.05 = 0.37 and the limit 0.37 × 0.46 = 0.17. A gap
    // dims the line to between 0.28 and 0.78; elsewhere the factor is 1.
    float gap = mix(1.0f, mix(0.28f, 0.78f, damageHash(FilmVec2{gapHash, lane}, seed + 151.0f)),
                    step(gapHash, gapDensity * mix(0.46f, 0.28f, fiber)));
    const float gapFlutter = mix(
        0.58f, 1.0f,
        damageHash(floor(FilmVec2{0.43f * gapCell, frame / mix(6.0f, 14.0f, fiber)} + 0.037f * eventId), seed + 155.0f));
    r.gap = mix(gap, gap * gapFlutter, mix(0.42f, 0.22f, fiber));
    r.breakup = mix(
        0.50f, 1.0f,
        smoothstep(0.20f + 0.12f * gapDensity, 0.86f,
                   damageHash(floor(FilmVec2{0.43f * lane, (pixelY + travel) / mix(14.0f, 4.8f, gapDensity)} +
                                    0.07f * eventId),
                              seed + 157.0f)));
    r.abrasion =
        mix(0.50f, 1.0f, damageHash(floor(FilmVec2{0.27f * pixelY, 1.7f * lane} + 0.11f * eventId), seed + 163.0f));
    r.roughEdge = roughEdge;
    r.presence = presence;
    r.fade = e.fade;
    r.alive = true;
    return r;
}

// The uncached route from a pixel to its scratch value. CachedMasks splits the same calls by lane
// and by row, so a change in these helpers reaches both routes.
float damageScratch(FilmVec2 pixel, FilmVec2 size, float amount, float frame, float seed, float fiber,
                    float profileScale, float profileDensity, float periodBase) {
    const DamageScratchParams q =
        damageScratchParams(size, amount, frame, seed, fiber, profileScale, profileDensity, periodBase);
    const float lane = damageScratchLane(pixel.x, q);
    const DamageScratchLaneEvent e = damageScratchLaneEvent(lane, q);
    return damageScratchPixel(damageScratchRow(e, pixel.y, q), pixel.x);
}

// Turns the user settings into the constants of one moment in time. When both amounts are at most
// 0.0001 the setup stays inactive, and the renderers then pass the image through unchanged.
FilmDamageSetup makeFilmDamageSetup(const FilmDamageArguments& args) {
    FilmDamageSetup s;
    s.args = args;
    float dust = clamp(args.dustAmount, 0.0f, 1.0f);
    float scratch = clamp(args.scratchAmount, 0.0f, 1.0f);
    if (dust <= 0.0001f && scratch <= 0.0001f) {
        return s;
    }
    s.active = true;
    // Exponents below 1 lift low settings so that the lower part of each slider already shows: an
    // amount of 0.25 becomes 0.5 for dust and about 0.53 for scratches.
    dust = std::pow(dust, 0.50f);
    scratch = std::pow(scratch, 0.46f);
    s.dust = dust;
    s.scratch = scratch;
    // Animation runs at 24 film frames per second, so 2 seconds is frame 48. The value keeps its
    // fraction, and negative times are held at frame 0.
    s.frame = max(args.timeSeconds, 0.0f) * 24.0f;
    s.seed = 19.0f * args.sourceSeed;
    const float frame = s.frame;
    const float seed = s.seed;

    // The stronger of the two settings drives the shared profile. Up to 0.18 the profile stays at
    // its starting values, and at 1 sizes are 1.36 times and density 1.22 times as large.
    s.driver = max(dust, scratch);
    s.profileT = smoothstep(0.18f, 1.0f, s.driver);
    s.profileScale = mix(1.0f, 1.36f, s.profileT);
    s.profileDensity = mix(1.0f, 1.22f, s.profileT);
    s.periodBase = mix(72.0f, 46.0f, s.profileT);
    s.globalOpacity = mix(0.82f, 0.94f, s.profileT);
    s.globalChroma = mix(0.22f, 0.42f, s.profileT);
    s.globalEdgeBias = mix(0.22f, 0.48f, s.profileT);

    // A frame counter that advances only every 10 to 6 frames. Gate wear, edge soil and coarse
    // grain use it so that they linger instead of changing on each frame.
    s.heldFrame = std::floor(frame / mix(10.0f, 6.0f, s.profileT));
    const float flickerNoise =
        damageHash(floor(FilmVec2{frame / mix(18.0f, 10.0f, s.profileT), 17.0f * args.sourceSeed}), seed + 701.0f) - 0.5f;
    const float flickerSlow = damageHash(floor(FilmVec2{frame / 96.0f, 23.0f * args.sourceSeed}), seed + 707.0f) - 0.5f;
    // Overall brightness flicker. The bracket lies between −0.023 and 0.011, so at full dust, with
    // opacity 0.94, the gain stays between about 0.978 and 1.010.
    s.flickerGain =
        1.0f + max(dust, 0.55f * scratch) * s.globalOpacity * (-0.006f + 0.020f * flickerNoise + 0.014f * flickerSlow);

    const float gateDriver = max(dust, 0.55f * scratch);
    // Width in pixels of the worn band at the left and right sides. With both settings at full it
    // is 36 × 1.36 × 1.34, about 65.6.
    s.gateWearWidth = mix(9.0f, 36.0f, gateDriver) * s.profileScale * (1.0f + 0.34f * scratch);
    // The weight can reach 1.35, which would take the size from 28 down to 2.35; the lower limit
    // keeps the cells at 4 pixels or more.
    s.gateCellSize = max(4.0f, mix(28.0f, 9.0f, dust + 0.35f * scratch));

    // These lists fill the structures by position, so they depend on the field order. The fifth
    // value of a spot layer is its stain weight: 0.72 for dirt, 0 for specks and 1 for stains.
    // Each layer has its own seed offset, so that their patterns differ.
    s.dirt = {mix(128.0f, 68.0f, dust) * s.profileScale, clamp(1.05f * dust + 0.06f, 0.0f, 1.0f), frame, seed + 331.0f,
              0.72f, s.profileScale, s.periodBase};
    s.debris = {mix(96.0f, 42.0f, dust) * s.profileScale, clamp(1.05f * dust + 0.18f, 0.0f, 1.0f), frame,
                seed + 601.0f, s.profileScale, s.periodBase};
    s.specks = {mix(28.0f, 10.5f, dust) * s.profileScale,
                clamp(dust * mix(1.02f, 1.24f, dust) * s.profileDensity + 0.035f * dust, 0.0f, 1.0f),
                frame,
                seed + 1.0f,
                0.0f,
                s.profileScale,
                s.periodBase};
    s.stains = {mix(180.0f, 86.0f, dust) * s.profileScale, dust, frame, seed + 503.0f, 1.0f, s.profileScale,
                s.periodBase};

    const float slow = damageHash(floor(FilmVec2{frame / 19.0f, 31.0f * args.sourceSeed}), seed + 761.0f) - 0.5f;
    const float fast = damageHash(floor(FilmVec2{frame / 4.5f, 37.0f * args.sourceSeed}), seed + 763.0f) - 0.5f;
    // Weave of the scratch layers, at most 1.7 pixels sideways and 0.525 up or down at full
    // strength. It is added to the sampling position, so the lines themselves move the opposite
    // way.
    s.scratchShift = {(2.60f * slow + 0.80f * fast) * scratch,
                      (damageHash(floor(FilmVec2{frame / 23.0f, 41.0f * args.sourceSeed}), seed + 765.0f) - 0.5f) *
                          scratch * 1.05f};
    const float seeds[4] = {seed + 211.0f, seed + 279.0f, seed + 733.0f, seed + 877.0f};
    for (int k = 0; k < 4; ++k) {
        // The first two layers are scratches and the last two fibres. filmDamagePixel relies on
        // this order.
        s.scratches[k] = damageScratchParams(args.extentSize, scratch, frame, seeds[k], k < 2 ? 0.0f : 1.0f,
                                             s.profileScale, s.profileDensity, s.periodBase);
    }
    return s;
}

namespace {

struct Rgb {
    float r, g, b;
};

Rgb mixGrey(Rgb c, float v, float t) {
    if (t == 0.0f) {
        return c; // mix(c, v, 0) is c exactly; skip the work
    }
    return {mix(c.r, v, t), mix(c.g, v, t), mix(c.b, v, t)};
}

// The defect masks straight from their definitions.
struct ReferenceMasks {
    const FilmDamageSetup& s;

    // The site number is ignored here; it is present so that filmDamagePixel can call either kind
    // of mask in the same way.
    static float hash(int /*site*/, FilmVec2 p, float seed) { return damageHash(p, seed); }

    // Tests the pixel's own cell and its four axis neighbours and keeps the strongest value, so
    // overlapping spots do not add up.
    float spots(const DamageSpotParams& q, FilmVec2 pc, FilmVec2 cell, float edgeBoost) const {
        static constexpr FilmVec2 kOffsets[5] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        float m = 0.0f;
        for (const FilmVec2 o : kOffsets) {
            m = max(m, damageSpot(pc, cell + o, q.cellSize, q.amount, q.frame, q.seed, edgeBoost, q.stain,
                                  q.profileScale, q.periodBase));
        }
        return m;
    }
    // Debris is looked up in the pixel's own cell only, unlike spots, and the cached version does
    // the same.
    float debris(FilmVec2 pc, FilmVec2 cell, float edgeBoost) const {
        const DamageDebrisParams& q = s.debris;
        return damageDebris(pc, cell, q.cellSize, q.amount, q.frame, q.seed, edgeBoost, q.profileScale, q.periodBase);
    }
    float scratch(int k, FilmVec2 sc) const {
        const DamageScratchParams& q = s.scratches[k];
        return damageScratch(sc, q.size, q.amount, q.frame, q.seed, q.fiber, q.profileScale, q.profileDensity,
                             q.periodBase);
    }
};

// Spot events of three consecutive cell rows, reused while the pixel rows
// stay inside them, and for the current pixel row the few events per cell
// column that can reach it at all (alive, and the row inside their bounding
// box, and present for the largest edge boost any pixel can have); every other
// pixel of the row skips the spots with one lookup.
class SpotCache {
public:
    SpotCache(const DamageSpotParams& q, float width, float maxEdgeBoost) : q_(q), maxEdgeBoost_(maxEdgeBoost) {
        // Index 0 holds cell −1, so that the first cell has a left neighbour, and the count leaves
        // room for one on the right. A width of 1920 with cells of 100 gives 19 + 3 = 22 columns,
        // for cells −1 to 20.
        columns_ = static_cast<int>(std::floor(width / q.cellSize)) + 3;
        for (auto& r : rows_) {
            r.assign(static_cast<std::size_t>(columns_), DamageSpotEvent{});
        }
        candidates_.resize(static_cast<std::size_t>(columns_));
    }

    // Rebuilds the candidate lists for one pixel row. They point into the cached cell rows, which
    // a later call may refill, so spots and reach must be used with the row prepared last.
    void prepareRow(float pixelY) {
        static constexpr int kOffsets[5][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        const float cellY = std::floor(pixelY / q_.cellSize);
        const int cy = static_cast<int>(cellY);
        for (int cx = 0; cx + 1 < columns_; ++cx) {
            Candidates& c = candidates_[static_cast<std::size_t>(cx)];
            c.n = 0;
            for (const auto& o : kOffsets) {
                const DamageSpotEvent& e = at(cx + o[0], cy + o[1]);
                // The distance test is written as a negated comparison so that a NaN keeps the
                // spot as a candidate instead of dropping it.
                if (e.alive && present(e) && !(std::fabs(pixelY - e.center.y) > e.reach)) {
                    c.e[c.n] = &e;
                    // The spot's own cell is kept with it, since it can be a neighbour of the cell
                    // the pixel lies in.
                    c.cell[c.n] = FilmVec2{static_cast<float>(cx) + static_cast<float>(o[0]),
                                           cellY + static_cast<float>(o[1])};
                    ++c.n;
                }
            }
        }
    }

    // Max over the pixel's cell and its four axis neighbours; prepareRow must
    // have been called for the pixel's row.
    float spots(FilmVec2 pc, FilmVec2 cell, float edgeBoost) const {
        const int cx = static_cast<int>(cell.x);
        if (cx < 0 || cx + 1 >= columns_) {
            return 0.0f;
        }
        const Candidates& c = candidates_[static_cast<std::size_t>(cx)];
        float m = 0.0f;
        for (int i = 0; i < c.n; ++i) {
            m = max(m, damageSpotPixel(*c.e[i], pc, c.cell[i], edgeBoost, q_));
        }
        return m;
    }

    // The x ranges (pixelCoord.x) outside which every candidate of the row
    // gives 0, appended to `out`; prepareRow must have been called.
    template <class Out>
    void reach(float pixelY, Out& out) const {
        for (int cx = 0; cx + 1 < columns_; ++cx) {
            const Candidates& c = candidates_[static_cast<std::size_t>(cx)];
            // A spot can be listed under several columns and is then reported more than once. The
            // row renderer copes with overlapping ranges, so they are not filtered here.
            for (int i = 0; i < c.n; ++i) {
                const DamageSpotEvent& e = *c.e[i];
                const double h = halfWidth(e, pixelY);
                out(static_cast<double>(e.center.x) - h, static_cast<double>(e.center.x) + h);
            }
        }
    }

private:
    // Half the x extent of a spot on the row at pixelY. Outside the
    // bounding box (reach) a spot is 0; inside it the shape is 0 beyond
    // radius·softness·1.2601 of shaped distance and the chip beyond its edge
    // of chip distance. Both distances are at least m·|delta| (m the smaller
    // scale of the anisotropic metric), the chip's offset by |chipOffset|
    // less, which bounds |delta| for any non-zero pixel. A relative slack of
    // 1e-3 and a pixel cover the float rounding of those distances.
    double halfWidth(const DamageSpotEvent& e, float pixelY) const {
        const double reachBox = static_cast<double>(e.reach) + 1.0;
        const double a = e.anisotropy;
        // The smaller scale of the stretched metric: an anisotropy of 0.5 gives 0.5, and 1.25
        // gives 1 / 1.25 = 0.8.
        const double m = std::fmin(a, 1.0 / std::fmax(0.35, a));
        // A tiny or NaN scale would make the bound below useless, so the whole box is used
        // instead.
        if (!(m > 0.05)) {
            return reachBox;
        }
        const double chipEdge = static_cast<double>(e.radius) * e.softness * mix(0.62f, 0.92f, q_.stain);
        const double chipOffset = std::hypot(static_cast<double>(e.chipOffset.x), static_cast<double>(e.chipOffset.y));
        const double shapeReach = static_cast<double>(e.radius) * e.softness * 1.2601 / m;
        const double bound = std::fmax(shapeReach, chipEdge / m + chipOffset) * 1.001 + 1.0;
        const double dy = static_cast<double>(pixelY) - e.center.y;
        const double h = bound * bound - dy * dy;
        if (!(h > 0.0)) {
            return h <= 0.0 ? 0.0 : reachBox; // NaN: the box
        }
        // The bound is a circle, and the row cuts a chord through it. With a bound of 10 and a row
        // 6 pixels from the centre, half the chord is 8, and 1 more is added. The box still caps
        // the result.
        return std::fmin(std::sqrt(h) + 1.0, reachBox);
    }

    // Room for five entries: the cell itself and its four axis neighbours.
    struct Candidates {
        const DamageSpotEvent* e[5] = {};
        FilmVec2 cell[5];
        int n = 0;
    };

    // The presence threshold only falls as the edge boost grows, so a spot
    // absent at the largest boost is absent for every pixel.
    bool present(const DamageSpotEvent& e) const {
        return step(1.0f - clamp(e.presenceScale * maxEdgeBoost_, 0.0f, 0.88f), e.presenceHash) != 0.0f;
    }

    // Returns a cached event and fills its cell row first when the slot holds another one. The
    // reference is good until that slot is refilled.
    const DamageSpotEvent& at(int cx, int cy) {
        // Any three consecutive rows fall into different slots, so preparing a row cannot
        // overwrite an event it has just listed. The second remainder handles negative rows: −1
        // goes to slot 2.
        const int slot = ((cy % 3) + 3) % 3;
        if (cached_[slot] != cy) {
            for (int i = 0; i < columns_; ++i) {
                rows_[slot][static_cast<std::size_t>(i)] =
                    damageSpotEvent(FilmVec2{static_cast<float>(i - 1), static_cast<float>(cy)}, q_);
            }
            cached_[slot] = cy;
        }
        const int i = cx + 1;
        // Neighbours beyond the stored columns get a default event that is not alive, which the
        // candidate test rejects.
        if (i < 0 || i >= columns_) {
            return outside_;
        }
        return rows_[slot][static_cast<std::size_t>(i)];
    }

    DamageSpotParams q_;
    float maxEdgeBoost_ = 1;
    int columns_ = 0;
    std::vector<DamageSpotEvent> rows_[3];
    // A row number that stands for an empty slot, so the first request fills it.
    int cached_[3] = {INT_MIN, INT_MIN, INT_MIN};
    DamageSpotEvent outside_;
    std::vector<Candidates> candidates_;
};

// The same masks with every per-cell and per-lane quantity computed once per
// cell row or pixel row instead of once per pixel.
struct CachedMasks {
    // Held by reference, so the setup must outlive the masks.
    const FilmDamageSetup& s;
    SpotCache dirt;
    SpotCache specks;
    SpotCache stains;
    std::vector<DamageDebrisEvent> debrisRow;
    // Pointers into debrisRow, or null where the column's piece cannot touch the row. debrisRow
    // keeps its size after construction, so they stay in place while its contents are replaced.
    std::vector<const DamageDebrisEvent*> debrisCandidates;
    int debrisCy = INT_MIN;
    int debrisColumns = 0;
    std::vector<DamageScratchLaneEvent> laneEvents[4];
    std::vector<DamageScratchRow> laneRows[4];
    float laneFirst[4] = {0, 0, 0, 0};
    float rowY = -1.0f;

    // The flag is needed because a key of zeros can be a real request and must not match an entry
    // that was never filled.
    struct HashMemo {
        std::uint32_t x = 0, y = 0, seed = 0;
        float value = 0;
        bool valid = false;
    };
    HashMemo memo[14]; // one per damageHash call site of filmDamagePixel

    explicit CachedMasks(const FilmDamageSetup& setup)
        : s(setup),
          dirt(setup.dirt, setup.args.extentSize.x, edgeBoostAtBorder(setup, 0.72f)),
          specks(setup.specks, setup.args.extentSize.x, edgeBoostAtBorder(setup, 0.34f)),
          stains(setup.stains, setup.args.extentSize.x, edgeBoostAtBorder(setup, 1.15f)) {
        // Debris needs no neighbour columns, so index 0 is cell 0 here, whereas SpotCache starts
        // at −1.
        debrisColumns = static_cast<int>(std::floor(setup.args.extentSize.x / setup.debris.cellSize)) + 2;
        debrisRow.resize(static_cast<std::size_t>(debrisColumns));
        debrisCandidates.assign(static_cast<std::size_t>(debrisColumns), nullptr);
        if (setup.scratch > 0.0001f) {
            // Lanes are indexed from the one holding the leftmost shifted x.
            const float w = setup.args.extentSize.x;
            for (int k = 0; k < 4; ++k) {
                const DamageScratchParams& q = setup.scratches[k];
                // The lane range covers the width after the weave, with a pixel to spare at both
                // ends, so that pixels inside the extent find their lane in the cache.
                const float first = damageScratchLane(std::fmin(0.0f, setup.scratchShift.x) - 1.0f, q);
                const float last = damageScratchLane(w + std::fmax(0.0f, setup.scratchShift.x) + 1.0f, q);
                laneFirst[k] = first;
                // Both end lanes are included: lanes −1 to 6 make 8 entries.
                const int n = static_cast<int>(last - first) + 1;
                laneEvents[k].reserve(static_cast<std::size_t>(n));
                for (int i = 0; i < n; ++i) {
                    laneEvents[k].push_back(damageScratchLaneEvent(first + static_cast<float>(i), q));
                }
                // The row values are only given room here; beginRow computes them.
                laneRows[k].resize(static_cast<std::size_t>(n));
            }
        }
    }

    // The pixel's edgeBoost expression at edge = 1, its largest value.
    static float edgeBoostAtBorder(const FilmDamageSetup& setup, float k) {
        const float edge = 1.0f;
        return 1.0f + edge * setup.dust * k * setup.globalEdgeBias;
    }

    float spots(const DamageSpotParams& q, FilmVec2 pc, FilmVec2 cell, float edgeBoost) const {
        // The layers are told apart by address, so q must be a member of the very setup that s
        // refers to, not a copy of it.
        if (&q == &s.dirt) {
            return dirt.spots(pc, cell, edgeBoost);
        }
        if (&q == &s.specks) {
            return specks.spots(pc, cell, edgeBoost);
        }
        return stains.spots(pc, cell, edgeBoost);
    }
    float debris(FilmVec2 pc, FilmVec2 cell, float edgeBoost) const {
        const int cx = static_cast<int>(cell.x);
        // Cells beyond the cached columns are evaluated directly, without the cache.
        if (cx < 0 || cx >= debrisColumns) {
            const DamageDebrisParams& q = s.debris;
            return damageDebris(pc, cell, q.cellSize, q.amount, q.frame, q.seed, edgeBoost, q.profileScale,
                                q.periodBase);
        }
        const DamageDebrisEvent* e = debrisCandidates[static_cast<std::size_t>(cx)];
        return e ? damageDebrisPixel(*e, pc, edgeBoost, s.debris) : 0.0f;
    }
    // Called once per pixel row before its pixels. pixelY is the row's
    // y relative to the extent origin, scratchY the same after the weave.
    void beginRow(float pixelY, float scratchY) {
        if (s.dust > 0.0001f) {
            dirt.prepareRow(pixelY);
            specks.prepareRow(pixelY);
            stains.prepareRow(pixelY);
            const float cellY = std::floor(pixelY / s.debris.cellSize);
            const int cy = static_cast<int>(cellY);
            // Debris events change only when the pixel row enters another cell row, so they are
            // reused until then. The candidate test below runs for each pixel row.
            if (cy != debrisCy) {
                for (int i = 0; i < debrisColumns; ++i) {
                    debrisRow[static_cast<std::size_t>(i)] =
                        damageDebrisEvent(FilmVec2{static_cast<float>(i), cellY}, s.debris);
                }
                debrisCy = cy;
            }
            for (int i = 0; i < debrisColumns; ++i) {
                const DamageDebrisEvent& e = debrisRow[static_cast<std::size_t>(i)];
                // Presence is tested at the largest edge boost, so this can only reject pieces
                // that are absent for all pixels. At full dust the boost is 1 + 0.58 × 0.48 =
                // 1.2784, and hashes from about 0.45 up pass.
                const bool present =
                    step(1.0f - clamp(0.43f * s.debris.amount * edgeBoostAtBorder(s, 0.58f), 0.0f, 0.86f),
                         e.presenceHash) != 0.0f;
                const bool reaches = e.alive && present && !(std::fabs(pixelY - e.center.y) > e.reach);
                debrisCandidates[static_cast<std::size_t>(i)] = reaches ? &e : nullptr;
            }
        }
        // Scratch rows depend on the woven y alone, so a repeated row keeps its values.
        if (s.scratch <= 0.0001f || scratchY == rowY) {
            return;
        }
        rowY = scratchY;
        for (int k = 0; k < 4; ++k) {
            for (std::size_t i = 0; i < laneEvents[k].size(); ++i) {
                laneRows[k][i] = damageScratchRow(laneEvents[k][i], scratchY, s.scratches[k]);
            }
        }
    }
    // Every x range (pixelCoord.x) of the current row where a dust defect or
    // a scratch can be non-zero; beginRow must have been called.
    template <class Out>
    void reach(float pixelY, Out& out) const {
        if (s.dust > 0.0001f) {
            dirt.reach(pixelY, out);
            specks.reach(pixelY, out);
            stains.reach(pixelY, out);
            for (const DamageDebrisEvent* e : debrisCandidates) {
                if (e) {
                    // The box is widened by a pixel on both sides to cover rounding.
                    out(static_cast<double>(e->center.x) - e->reach - 1.0, static_cast<double>(e->center.x) + e->reach + 1.0);
                }
            }
        }
        if (s.scratch > 0.0001f) {
            // A line is 0 beyond the larger of its core and scuff edges.
            for (int k = 0; k < 4; ++k) {
                for (const DamageScratchRow& r : laneRows[k]) {
                    if (r.alive) {
                        const double h = std::fmax(r.coreEdge1, r.scuffEdge1) * 1.001 + 0.5;
                        // Scratches are sampled at the pixel position plus the weave, so the weave
                        // is taken off again here: a line centred at 100 with a shift of 1.5 lies
                        // at 98.5 in the image.
                        const double x = static_cast<double>(r.centerX) - s.scratchShift.x;
                        out(x - h, x + h);
                    }
                }
            }
        }
    }

    // damageHash, remembering the last key of each call site: along a row
    // the texture and regrain lattices are several pixels wide, so most
    // pixels ask again for the value their left neighbour got. Keys and
    // seeds compare by bits, so a remembered value is exactly the hash.
    float hash(int site, FilmVec2 p, float seed) {
        // The memo is written during lookups, so one CachedMasks must not be shared between
        // threads.
        HashMemo& m = memo[site];
        const std::uint32_t x = std::bit_cast<std::uint32_t>(p.x);
        const std::uint32_t y = std::bit_cast<std::uint32_t>(p.y);
        const std::uint32_t k = std::bit_cast<std::uint32_t>(seed);
        if (!(m.valid && m.x == x && m.y == y && m.seed == k)) {
            m = {x, y, k, damageHash(p, seed), true};
        }
        return m.value;
    }

    float scratch(int k, FilmVec2 sc) const {
        const DamageScratchParams& q = s.scratches[k];
        const float lane = damageScratchLane(sc.x, q);
        // Lanes are whole numbers held as floats, so the difference is the index. Lanes outside
        // the cached range take the direct route.
        const float i = lane - laneFirst[k];
        if (i < 0.0f || i >= static_cast<float>(laneRows[k].size())) {
            return damageScratch(sc, q.size, q.amount, q.frame, q.seed, q.fiber, q.profileScale, q.profileDensity,
                                 q.periodBase);
        }
        return damageScratchPixel(laneRows[k][static_cast<std::size_t>(i)], sc.x);
    }
};

// Blends all defects into one pixel, in place. The grey targets come from the luma of the
// untouched source, not from the running colour, so an earlier defect does not change what a later
// one aims for. The blend strengths are kept, because the finishing step at the end is driven by
// the strongest of them.
template <class Masks>
void filmDamagePixel(const FilmDamageSetup& s, Masks& masks, FilmVec2 p, float& outR, float& outG, float& outB) {
    if (!s.active) {
        return;
    }
    const float dust = s.dust;
    const float scratch = s.scratch;
    const FilmVec2 size = s.args.extentSize;
    const FilmVec2 pixelCoord = p - s.args.extentOrigin;
    const float frame = s.frame;
    const float seed = s.seed;
    const float luma = filmmath::luma(outR, outG, outB);
    const float sourceLuma = luma;
    const Rgb sourceRgb{outR, outG, outB};
    const float edge = damageEdge(pixelCoord, size);
    const float globalOpacity = s.globalOpacity;

    // The flicker applies to every pixel of an active setup. flickerOnly repeats this product and
    // the final clamp for pixels without defects, so a change here belongs there too.
    Rgb c{outR * s.flickerGain, outG * s.flickerGain, outB * s.flickerGain};

    // Gate wear.
    const float gateWearWidth = s.gateWearWidth;
    // Distance to the nearer side: with a width of 1920, an x of 1900.5 gives 1919 − 1900.5 =
    // 18.5. It is negative outside the extent, where the wear is at full strength.
    const float gateDistance = min(pixelCoord.x, size.x - 1.0f - pixelCoord.x);
    // Wear is full within 0.18 of the width and gone beyond 1.35 of it; a width of 40 gives 7.2
    // and 54 pixels. FilmDamageRowRenderer::row uses the same 1.35 for its side ranges.
    const float gateMask = 1.0f - smoothstep(0.18f * gateWearWidth, 1.35f * gateWearWidth, gateDistance);
    const float gateSide = step(0.5f * size.x, pixelCoord.x);
    float gateBlend = 0.0f;
    if (gateMask > 0.0f) {
        const float gateCell = std::floor(pixelCoord.y / s.gateCellSize);
        // The first argument of hash is the call's memo slot. Each call here has its own number
        // below 14; sharing one would still give the right value but lose most of the reuse.
        const float gateBreak = mix(
            0.54f, 1.0f,
            masks.hash(0, floor(FilmVec2{1.7f * gateSide + 0.19f * std::floor(gateDistance / max(18.0f, 0.72f * gateWearWidth)),
                                      0.33f * std::floor(gateCell / 4.0f)}),
                       seed + 0.11f * s.heldFrame + 713.0f));
        const float gateWear = gateMask * gateBreak * (0.052f * dust + 0.036f * scratch) * globalOpacity;
        gateBlend = 1.45f * gateWear;
        c = mixGrey(c, clamp(0.54f * luma - 0.028f * (0.4f + edge), 0.0f, 1.0f), gateBlend);
    }

    float edgeSoilBlend = 0.0f, dirtBlend = 0.0f, debrisBlend = 0.0f, darkDustBlend = 0.0f, sparkleBlend = 0.0f,
          stainBlend = 0.0f, scratchBlend = 0.0f, fiberBlend = 0.0f, lightScratch = 0.0f;

    if (dust > 0.0001f) {
        if (gateMask > 0.0f) {
            const FilmVec2 soilCoord =
                FilmVec2{gateDistance / max(34.0f, 0.92f * gateWearWidth), pixelCoord.y / mix(170.0f, 74.0f, dust)} +
                FilmVec2{0.010f * seed + 0.13f * gateSide, 0.030f * s.heldFrame};
            // Hashes up to 0.56 give no soil, so it appears in patches within the worn band.
            const float edgeSoil = gateMask * smoothstep(0.56f, 0.98f, masks.hash(1, floor(soilCoord), seed + 719.0f)) *
                                   dust * (0.012f + 0.026f * dust) * globalOpacity;
            edgeSoilBlend = 1.55f * edgeSoil;
            c = mixGrey(c, clamp(0.44f * luma - 0.030f * (0.6f + edge), 0.0f, 1.0f), edgeSoilBlend);
        }

        // Dirt.
        {
            const FilmVec2 cell = floor(pixelCoord / s.dirt.cellSize);
            const float edgeBoost = 1.0f + edge * dust * 0.72f * s.globalEdgeBias;
            const float dirtMask = masks.spots(s.dirt, pixelCoord, cell, edgeBoost);
            // The texture hash and the blend are needed only where there is dirt; a zero mask
            // leaves the colour and the strength alone.
            if (dirtMask > 0.0f) {
                const float dirtTexture = mix(
                    0.62f, 1.0f,
                    masks.hash(2, floor(pixelCoord / mix(22.0f, 9.0f, dust) + FilmVec2{0.013f * seed, 0.0f}), seed + 337.0f));
                dirtBlend = dirtMask * dirtTexture * mix(0.14f, 0.34f, dust) * globalOpacity;
                c = mixGrey(c,
                            clamp(luma * mix(0.50f, 0.26f, dust) - mix(0.035f, 0.070f, dust) * (0.70f + 0.30f * edge),
                                  0.0f, 1.0f),
                            dirtBlend);
            }
        }
        // Debris.
        {
            const FilmVec2 cell = floor(pixelCoord / s.debris.cellSize);
            const float debrisMask = masks.debris(pixelCoord, cell, 1.0f + edge * dust * 0.58f * s.globalEdgeBias);
            if (debrisMask > 0.0f) {
                const float debrisTexture = mix(
                    0.70f, 1.0f, masks.hash(3, floor(pixelCoord / mix(5.5f, 2.4f, dust)) + 0.11f * cell, seed + 607.0f));
                // Debris is made up to 1.4 times as strong on bright areas.
                const float brightPlateBoost = 1.0f + 0.40f * smoothstep(0.58f, 0.93f, sourceLuma);
                debrisBlend = debrisMask * debrisTexture * mix(0.48f, 0.92f, dust) * globalOpacity * brightPlateBoost;
                c = mixGrey(c, clamp(luma * mix(0.28f, 0.10f, dust) - mix(0.018f, 0.050f, dust), 0.0f, 1.0f),
                            debrisBlend);
            }
        }
        // Dust specks, mostly dark, a few bright.
        {
            const FilmVec2 dustCell = floor(pixelCoord / s.specks.cellSize);
            const float edgeBoost = 1.0f + edge * dust * 0.34f * s.globalEdgeBias;
            float dustMask = masks.spots(s.specks, pixelCoord, dustCell, edgeBoost);
            // Tightens the soft mask: values below 0.045 vanish and those above 0.34 count as
            // solid, which gives specks a crisp outline.
            dustMask = smoothstep(0.045f, 0.34f, dustMask);
            if (dustMask > 0.0f) {
                const float dustPolarity = masks.hash(4, dustCell, seed + 79.0f);
                // One hash per cell decides between a dark and a bright speck. At full dust,
                // hashes from 0.94 up are bright; at low dust the limit nears 0.982.
                const float sparkleGate = step(1.0f - mix(0.018f, 0.060f, dust), dustPolarity);
                const float sparkleDust = dustMask * sparkleGate;
                const float darkDust = dustMask * (1.0f - sparkleGate);
                const float speckTexture =
                    mix(0.78f, 1.0f, masks.hash(5, floor(pixelCoord / mix(4.0f, 1.8f, dust)), seed + 83.0f));
                darkDustBlend = darkDust * speckTexture * mix(0.66f, 1.14f, dust) * globalOpacity;
                c = mixGrey(c, clamp(luma * mix(0.34f, 0.12f, dust) - mix(0.020f, 0.055f, dust), 0.0f, 1.0f),
                            darkDustBlend);
                // Bright specks fade out as the source gets lighter and are gone at a luma of
                // 0.98.
                sparkleBlend =
                    sparkleDust * mix(0.30f, 0.56f, dust) * (1.0f - smoothstep(0.70f, 0.98f, luma)) * globalOpacity;
                if (sparkleBlend != 0.0f) {
                    c = mixGrey(c, mix(0.84f, 0.96f, masks.hash(6, dustCell, seed + 86.0f)), sparkleBlend);
                }
            }
        }
        // Stains.
        {
            const FilmVec2 cell = floor(pixelCoord / s.stains.cellSize);
            const float edgeBoost = 1.0f + edge * dust * 1.15f * s.globalEdgeBias;
            const float stainMask = masks.spots(s.stains, pixelCoord, cell, edgeBoost);
            stainBlend = stainMask * mix(0.055f, 0.145f, dust) * globalOpacity;
            c = mixGrey(c, clamp(luma * mix(0.58f, 0.34f, dust) - mix(0.030f, 0.070f, dust), 0.0f, 1.0f), stainBlend);
        }
    }

    if (scratch > 0.0001f) {
        const FilmVec2 sc = pixelCoord + s.scratchShift;
        // The second layer of each pair is weakened, and the maximum is taken so that crossing
        // lines do not add up.
        float scratchMask = max(masks.scratch(0, sc), 0.82f * masks.scratch(1, sc));
        float fiberMask = max(masks.scratch(2, sc), 0.65f * masks.scratch(3, sc));
        if (scratchMask > 0.0f || fiberMask > 0.0f) {
            // The polarity is shared by a vertical strip 180 to 44 pixels wide and does not depend
            // on y, so it does not change down the length of a strip.
            const float scratchPolarity =
                masks.hash(7, FilmVec2{std::floor(sc.x / mix(180.0f, 44.0f, scratch)), 0.0f}, seed + 821.0f);
            scratchMask *=
                mix(0.55f, 1.0f, masks.hash(8, floor(FilmVec2{0.35f * sc.x, 0.07f * sc.y + 0.018f * frame}), seed + 829.0f));
            fiberMask *=
                mix(0.50f, 1.0f, masks.hash(9, floor(FilmVec2{0.08f * sc.x, 0.23f * sc.y + 0.014f * frame}), seed + 839.0f));
            lightScratch = step(0.965f, scratchPolarity);
            const float darkTarget = clamp(0.24f * luma - 0.022f, 0.0f, 1.0f);
            const float lightLift = mix(
                0.14f, 0.30f,
                masks.hash(10, FilmVec2{scratchPolarity, std::floor(pixelCoord.y / 29.0f)}, seed + 847.0f));
            // The cap keeps light scratches below white. Where the source is brighter than the cap
            // the line comes out darker than its surroundings: at full scratch a luma of 0.9 gives
            // a target of 0.82.
            const float lightTarget = clamp(luma + lightLift, 0.0f, mix(0.66f, 0.82f, scratch));
            const float target = mix(darkTarget, lightTarget, lightScratch);
            // Scratches and fibres are held back to 0.72 of their strength in deep shadows.
            const float scratchEmbedGuard = mix(0.72f, 1.0f, smoothstep(0.06f, 0.72f, sourceLuma));
            scratchBlend = scratchMask * mix(0.46f, 0.78f, scratch) * globalOpacity * scratchEmbedGuard;
            fiberBlend = fiberMask * mix(0.34f, 0.62f, scratch) * globalOpacity * scratchEmbedGuard;
            c = mixGrey(c, target, scratchBlend);
            c = mixGrey(c, clamp(0.24f * luma - 0.020f, 0.0f, 1.0f), fiberBlend);
        }
    }

    // The strongest single blend measures how much the pixel was altered. The finishing steps
    // below scale with it, so they fade out towards undamaged areas.
    const float materialMask = clamp(
        max(max(max(gateBlend, edgeSoilBlend), max(dirtBlend, debrisBlend)),
            max(max(stainBlend, darkDustBlend), max(max(sparkleBlend, scratchBlend), fiberBlend))),
        0.0f, 1.0f);
    if (materialMask > 0.003f) {
        const float driver = s.driver;
        const float profileT = s.profileT;
        const float materialFeather = smoothstep(0.018f, 0.50f, materialMask);
        // Fine grain changes with each whole film frame, while the coarse grain below follows the
        // slower held frame.
        const FilmVec2 fineCell =
            floor(pixelCoord * mix(0.62f, 1.15f, profileT) + FilmVec2{0.37f * std::floor(frame), 0.17f * seed});
        const FilmVec2 coarseCell =
            floor(pixelCoord / mix(12.0f, 5.5f, driver) + FilmVec2{0.23f * s.heldFrame, 0.07f * seed});
        const float regrainFine = masks.hash(11, fineCell, seed + 911.0f) - 0.5f;
        const float regrainCoarse = masks.hash(12, coarseCell, seed + 919.0f) - 0.5f;
        const float highlightEmbed = 1.0f - smoothstep(0.86f, 1.0f, sourceLuma);
        // Puts grain back where flat grey covered the picture's own, by at most 0.0225 either way.
        // It fades out above a luma of 0.86 so that highlights stay smooth.
        const float regrain = (0.72f * regrainFine + 0.28f * regrainCoarse) * mix(0.016f, 0.045f, profileT) *
                              materialFeather * highlightEmbed;
        c = {c.r + regrain, c.g + regrain, c.b + regrain};

        const float edgeRagged = mix(
            0.78f, 1.08f,
            masks.hash(13, floor(pixelCoord / mix(5.5f, 2.7f, driver)) + FilmVec2{s.heldFrame, 0.0f}, seed + 929.0f));
        // Only bright specks and light scratches are dulled in this step; dark defects contribute
        // nothing to it.
        const float brightDamageBlend = clamp(max(sparkleBlend, scratchBlend * lightScratch), 0.0f, 1.0f);
        const float soil = brightDamageBlend * mix(0.008f, 0.028f, driver) * edgeRagged *
                           (1.0f - smoothstep(0.92f, 1.0f, sourceLuma));
        c = {c.r - soil, c.g - soil, c.b - soil};

        const float postDamageLuma = filmmath::luma(c.r, c.g, c.b);
        const float sourceToneReturn =
            materialFeather * mix(0.036f, 0.112f, profileT) * smoothstep(0.10f, 0.76f, sourceLuma);
        // The divisor is at least 0.08, so a nearly black source cannot give a huge ratio: a luma
        // of 0.02 on both sides gives 0.25.
        const float lumaRatio = clamp(postDamageLuma / max(sourceLuma, 0.08f), 0.0f, 1.28f);
        const float chromaKeep = mix(0.020f, 0.055f, s.globalChroma);
        const Rgb neutral{sourceLuma + (sourceRgb.r - sourceLuma) * chromaKeep,
                          sourceLuma + (sourceRgb.g - sourceLuma) * chromaKeep,
                          sourceLuma + (sourceRgb.b - sourceLuma) * chromaKeep};
        // Brings back at most 11.2% of the source tone at the damaged brightness, with little of
        // its colour, so that the defect blends with the picture beneath it.
        c = {mix(c.r, clamp(neutral.r * lumaRatio, 0.0f, 1.0f), sourceToneReturn),
             mix(c.g, clamp(neutral.g * lumaRatio, 0.0f, 1.0f), sourceToneReturn),
             mix(c.b, clamp(neutral.b * lumaRatio, 0.0f, 1.0f), sourceToneReturn)};

        // Takes away up to 9.5% of the remaining colour, after the tone return so that it covers
        // that as well.
        c = mixGrey(c, filmmath::luma(c.r, c.g, c.b), materialFeather * mix(0.035f, 0.095f, driver));
    }

    outR = clamp(c.r, 0.0f, 1.0f);
    outG = clamp(c.g, 0.0f, 1.0f);
    outB = clamp(c.b, 0.0f, 1.0f);
}

} // namespace

// Evaluates one pixel without caches. It needs no prepared row, so it can be called for pixels in
// any order.
void filmDamagePixelReference(const FilmDamageSetup& s, FilmVec2 p, float& r, float& g, float& b) {
    ReferenceMasks masks{s};
    filmDamagePixel(s, masks, p, r, g, b);
}

// The spans are kept beside the masks so that their storage is reused from row to row.
struct FilmDamageRowRenderer::State {
    CachedMasks masks;
    std::vector<std::pair<int, int>> spans; // pixel index ranges [begin, end) of the row
    explicit State(const FilmDamageSetup& s) : masks(s) {}
};

namespace {

// A pixel no defect reaches only takes the flicker gain and the final
// clamp: the arithmetic filmDamagePixel does for it.
void flickerOnly(float gain, const float* inR, const float* inG, const float* inB, float* outR, float* outG,
                 float* outB, int begin, int end) {
#ifdef __AVX2__
    // The lanes' max and min are exactly filmmath's (a > b ? a : b,
    // a < b ? a : b), NaN and signed zeros included.
    using L = image::simd::Lanes8;
    const L::V g = L::set(gain);
    const L::V zero = L::set(0.0f);
    const L::V one = L::set(1.0f);
    const auto lanes = [&](const float* in, float* out, int i) {
        const L::V c = L::mul(L::load(in + i), g);
        L::store(out + i, L::min(L::max(c, zero), one));
    };
    // Advances begin in steps of a full vector; the scalar loop below finishes what is left.
    for (; begin + L::kLanes <= end; begin += L::kLanes) {
        lanes(inR, outR, begin);
        lanes(inG, outG, begin);
        lanes(inB, outB, begin);
    }
#endif
    for (int i = begin; i < end; ++i) {
        const float r = inR[i] * gain;
        const float g = inG[i] * gain;
        const float b = inB[i] * gain;
        outR[i] = clamp(r, 0.0f, 1.0f);
        outG[i] = clamp(g, 0.0f, 1.0f);
        outB[i] = clamp(b, 0.0f, 1.0f);
    }
}

} // namespace

// The masks keep a reference to the setup passed in here, so it must live as long as the renderer.
// An inactive setup gets no state, which row takes as the sign to copy.
FilmDamageRowRenderer::FilmDamageRowRenderer(const FilmDamageSetup& setup) : setup_(setup) {
    if (setup.active) {
        state_ = std::make_unique<State>(setup);
    }
}

// Defined here because destroying the state needs its full type, which is declared in this file.
FilmDamageRowRenderer::~FilmDamageRowRenderer() = default;

// Renders count pixels whose left edge starts at x0; y is already the centre of the row.
// Neighbouring rows are cheapest in order, since cell rows are reused while y stays inside them.
void FilmDamageRowRenderer::row(float y, float x0, const float* inR, const float* inG, const float* inB, float* outR,
                                float* outG, float* outB, int count) {
    const FilmDamageSetup& s = setup_;
    if (!state_) {
        for (int i = 0; i < count; ++i) {
            outR[i] = inR[i];
            outG[i] = inG[i];
            outB[i] = inB[i];
        }
        return;
    }
    CachedMasks& masks = state_->masks;
    const float pixelY = y - s.args.extentOrigin.y;
    // Must run before the ranges are collected and before any pixel is evaluated, since both read
    // the values cached for this row.
    masks.beginRow(pixelY, pixelY + s.scratchShift.y);

    // Most pixels of a row are reached by no defect. The ranges that are
    // (gate wear and edge soil at both sides, every defect of the row that can
    // be non-zero on it) take the full pixel; the rest only the flicker. A
    // pixel's index from its pixelCoord.x: p = x0 + i + 0.5, pixelCoord = p −
    // extentOrigin; a pixel of margin each side absorbs the rounding of that
    // while coordinates stay below 2^20 (beyond, every pixel is evaluated).
    std::vector<std::pair<int, int>>& spans = state_->spans;
    spans.clear();
    // Converts a position inside the extent to a pixel index. With origin and x0 at 0 it is −0.5,
    // so x = 10.5 becomes index 10, and the margins in add turn that into the range [9, 12).
    const double shift = static_cast<double>(s.args.extentOrigin.x) - x0 - 0.5;
    bool everywhere = false;
    const auto add = [&](double lo, double hi) {
        if (!(lo <= hi)) {
            everywhere |= !(lo > hi); // NaN
            return;
        }
        const double b = std::floor(lo + shift) - 1.0;
        const double e = std::ceil(hi + shift) + 2.0;
        // Ranges wholly off the row are dropped, and the rest are clipped before the cast to int,
        // which infinite bounds could not survive.
        if (e <= 0.0 || b >= count) {
            return;
        }
        spans.emplace_back(b < 0.0 ? 0 : static_cast<int>(b), e > count ? count : static_cast<int>(e));
    };
    // Must stay at least as wide as the band in filmDamagePixel, which ends at 1.35 times the wear
    // width.
    const double gateReach = 1.35 * static_cast<double>(s.gateWearWidth) + 2.0;
    const double width = s.args.extentSize.x;
    add(-HUGE_VAL, gateReach); // also every pixel left of the extent
    add(width - 1.0 - gateReach, HUGE_VAL);
    masks.reach(pixelY, add);
    const double limit = 1048576.0;
    // The comparisons are negated so that a NaN also selects the whole row.
    if (everywhere || !(std::fabs(shift) < limit) || !(std::fabs(static_cast<double>(x0)) + count < limit) ||
        !(gateReach < limit) || !(std::fabs(width) < limit)) {
        spans.assign(1, {0, count});
    }
    // Sorting by start lets a single pass from left to right deal with overlaps and repeats.
    std::sort(spans.begin(), spans.end());

    const auto full = [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            float r = inR[i];
            float g = inG[i];
            float b = inB[i];
            filmDamagePixel(s, masks, FilmVec2{x0 + static_cast<float>(i) + 0.5f, y}, r, g, b);
            outR[i] = r;
            outG[i] = g;
            outB[i] = b;
        }
    };
    int done = 0;
    // Writes each pixel once. With [2, 5) and [3, 9), the second range resumes at 5, and a range
    // that ends before the finished part is skipped.
    for (const auto& [begin, end] : spans) {
        if (end <= done) {
            continue;
        }
        const int from = begin > done ? begin : done;
        flickerOnly(s.flickerGain, inR, inG, inB, outR, outG, outB, done, from);
        full(from, end);
        done = end;
    }
    // Covers the pixels after the last range, or the whole row when no range was found.
    flickerOnly(s.flickerGain, inR, inG, inB, outR, outG, outB, done, count);
}

// Builds the caches for this one row and then discards them. Code that draws many rows should keep
// a FilmDamageRowRenderer instead.
void filmDamageRow(const FilmDamageSetup& s, float y, float x0, const float* inR, const float* inG, const float* inB,
                   float* outR, float* outG, float* outB, int count) {
    FilmDamageRowRenderer renderer(s);
    renderer.row(y, x0, inR, inG, inB, outR, outG, outB, count);
}

// Evaluates each pixel directly, with no caches and no skipped ranges, and with the loop
// vectoriser turned off, as a baseline for comparing the fast route.
__attribute__((optimize("no-tree-vectorize"), noinline)) void filmDamageRowScalarReference(
    const FilmDamageSetup& s, float y, float x0, const float* inR, const float* inG, const float* inB, float* outR,
    float* outG, float* outB, int count) {
    for (int i = 0; i < count; ++i) {
        float r = inR[i];
        float g = inG[i];
        float b = inB[i];
        if (s.active) {
            filmDamagePixelReference(s, FilmVec2{x0 + static_cast<float>(i) + 0.5f, y}, r, g, b);
        }
        outR[i] = r;
        outG[i] = g;
        outB[i] = b;
    }
}

// Applies the damage to a whole image. The extent arguments place the defects, so they may differ
// from the input's own extent, for instance when only part of a frame is rendered.
image::Image filmDamage(const image::Image& input, float dustAmount, float scratchAmount, float timeSeconds,
                        float sourceSeed, FilmVec2 extentOrigin, FilmVec2 extentSize) {
    const FilmDamageSetup s =
        makeFilmDamageSetup({dustAmount, scratchAmount, timeSeconds, sourceSeed, extentOrigin, extentSize});
    const image::Rect e = input.extent();
    image::Image out(e);
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        // Each band of rows has its own renderer because drawing changes its caches. The shared
        // setup is only read.
        FilmDamageRowRenderer renderer(s);
        for (int row = begin; row < end; ++row) {
            const image::ConstRowPointers in = image::rowPointers(input, row);
            const image::RowPointers o = image::rowPointers(out, row);
            // y is moved to the pixel centre here, while x is passed as the left edge because row
            // adds the half pixel itself.
            renderer.row(static_cast<float>(e.y + row) + 0.5f, static_cast<float>(e.x), in.r, in.g, in.b, o.r, o.g, o.b,
                         e.width);
            // The damage works on colour alone, so alpha is carried over unchanged.
            std::copy(in.a, in.a + e.width, o.a);
        }
    });
    return out;
}

} // namespace quarvane
