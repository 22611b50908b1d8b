/*
 * Builds the fixed list of looks on first use and answers lookups by scanning it in order. Each
 * entry comes from makeLook, which derives the slug and both file names from one short name, and
 * from patch, which lays the look's own values over a neutral baseline. The digests are what the
 * loader later compares files with, so a regenerated cube needs its new digest here or it is
 * refused.
 */
#include "lut/QuarvaneCreativePackCatalog.hpp"

#include <algorithm>
#include <cctype>

namespace quarvane {

namespace {

using BuiltInLook = QuarvaneCreativePackCatalog::BuiltInLook;

// Per-look optics tuned to sit under the LUT: every look resets the tone and
// colour controls so the cube alone carries the grade.
QuarvanePhase0ParamsPatch patch(std::initializer_list<std::pair<const char*, double>> own) {
    QuarvanePhase0ParamsPatch p;
    // The baseline is written out in full, so a patch carries these values even where a look does
    // not mention them.
    p.values = {
        {"exposure", 0},      {"contrast", 1.0},         {"saturation", 1.0},        {"temperature", 0},
        {"tint", 0},          {"toeContrast", 0},        {"blackPoint", 0},          {"fade", 0},
        {"compressionAmount", 0}, {"compressionRange", 0.5}, {"printContrast", 0},   {"cyan", 0},
        {"magenta", 0},       {"yellow", 0},             {"shadowTone", 0},          {"highlightTone", 0},
    };
    // Runs after the baseline so that a look's own value wins for a name in both. Names missing
    // from the baseline, such as bloomRadius, are added.
    for (const auto& [key, value] : own) p.values[key] = value;
    return p;
}

// The standard digest comes before the Rec.709-safe one. Both are plain strings, so swapping them
// still compiles and shows up only as a digest mismatch when the look is prepared.
BuiltInLook makeLook(const char* name, const char* uuid, const char* englishName, double ceiling,
                     const char* digest, const char* safeDigest, QuarvanePhase0ParamsPatch overrides) {
    // The slug is also the stem of both files: "noir" leads to quarvane-creative-pack-01-noir.cube
    // and quarvane-creative-pack-01-noir-rec709-safe.cube. Changing the prefix means renaming the
    // files too.
    const std::string slug = std::string("quarvane-creative-pack-01-") + name;
    // Filled by position, so the order must follow the members of BuiltInLook; two neighbouring
    // strings in the wrong order would go unnoticed by the compiler.
    return BuiltInLook{slug,
                       uuid,
                       englishName,
                       "display-rec709-normalized",
                       ceiling,
                       slug + ".cube",
                       digest,
                       slug + "-rec709-safe.cube",
                       safeDigest,
                       1.0,
                       "creative-pack-01",
                       std::move(overrides)};
}

// Digests of the files in resources/luts, written by tools/generate_creative_luts.py.
std::vector<BuiltInLook> buildLooks() {
    // The order here is the order looks() exposes. The fourth argument becomes
    // rec709SafeIntensityCeiling, not intensity, which makeLook sets to 1.0 for every look.
    return {
        makeLook("stone", "FB1A0001-0000-4000-8000-000000000006", "Stone", 0.86,
                 "f0f0d3c0e21fd50e9c3b635d09989820d2cf353b88b54add5988438faafc268d",
                 "e1dd39354493725aa2270053806fd8b0380b2eae40f72253fc34dee3473f558a",
                 patch({{"rgbShift", 0.0032},
                        {"bloomThreshold", 0.64},
                        {"bloomStrength", 0.2},
                        {"bloomRadius", 0.62},
                        {"halationIntensity", 0.07},
                        {"halationHue", 24},
                        {"diffusion", 0.06},
                        {"lensSoftness", 0.095},
                        {"grainIntensity", 0.0045},
                        {"grainSize", 0.13},
                        {"vignette", 0.055}})),
        makeLook("urban", "FB1A0001-0000-4000-8000-000000000007", "Urban", 0.84,
                 "af2474586d4c5fd49349c34e28ed94ebcde8c036a87995fef4a256faf5ab6ae3",
                 "90e11e4d5767164d4688b5e9189bf8a4b488a677977283537c74f00abc7db23a",
                 patch({{"rgbShift", 0.0028},
                        {"bloomThreshold", 0.66},
                        {"bloomStrength", 0.18},
                        {"bloomRadius", 0.58},
                        {"halationIntensity", 0.055},
                        {"halationHue", 20},
                        {"diffusion", 0.065},
                        {"lensSoftness", 0.095},
                        {"grainIntensity", 0.0045},
                        {"grainSize", 0.13},
                        {"vignette", 0.06}})),
        makeLook("noir", "FB1A0001-0000-4000-8000-000000000010", "Noir", 0.92,
                 "d1802baad38bd1a889ce5dbce23b5ac31cbaeb629ede9ad270b689b24d769464",
                 "d2e580ac5e8803f073e1c3b26e312a4453422854678bcc3c557a667422cf732b",
                 patch({{"rgbShift", 0},
                        {"bloomThreshold", 0.56},
                        {"bloomStrength", 0.2},
                        {"bloomRadius", 0.64},
                        {"halationIntensity", 0.028},
                        {"halationHue", 36},
                        {"diffusion", 0.13},
                        {"lensSoftness", 0.16},
                        {"grainRadialMix", 0.9},
                        {"grainIntensity", 0.075},
                        {"grainSize", 0.48},
                        {"vignette", 0.16}})),
    };
}

// The size test must come first, because std::equal reads as many characters from b as a has. The
// casts matter since toupper is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

const std::vector<BuiltInLook>& QuarvaneCreativePackCatalog::looks() {
    // Initialised once even if several threads arrive together; the returned reference stays
    // usable for the rest of the program's normal run.
    static const std::vector<BuiltInLook> all = buildLooks();
    return all;
}

// Returns a copy, so callers may change the result without touching the shared list.
std::optional<BuiltInLook> QuarvaneCreativePackCatalog::look(std::string_view slug) {
    for (const auto& l : looks())
        if (l.slug == slug) return l;
    return std::nullopt;
}

std::optional<BuiltInLook> QuarvaneCreativePackCatalog::lookByUUID(std::string_view canonicalUUID) {
    for (const auto& l : looks())
        if (equalsIgnoringCase(l.canonicalUUID, canonicalUUID)) return l;
    return std::nullopt;
}

}  // namespace quarvane
