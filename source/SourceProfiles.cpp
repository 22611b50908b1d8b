/*
 * Brings footage recorded in a camera curve to display Rec.709 by building a 3D colour table and
 * running images through it. A selection, together with the probed colour class, resolves to a
 * catalog entry, and the entry's curve picks the table. Each table node is decoded to linear
 * light, moved to Rec.709 primaries, tone-mapped and encoded, in that order, because the matrix is
 * only right on linear values. Finished tables sit in a cache behind a mutex, while the catalog is
 * fixed once built. The JSON functions store curves and selections as text and reject unknown
 * names.
 */
#include "source/SourceProfiles.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/image/Image.hpp"
#include "platform/image/ImageOps.hpp"

namespace quarvane {
namespace {

// Must keep the order of the enumerators and of kAllSourceProfileCurves: rawValue indexes by enum
// value, and sourceProfileCurveFromRaw uses the position found here as an index into that array.
// Swapping two names would make JSON saved earlier load as a different curve.
constexpr std::array<std::string_view, 9> kCurveRawValues{
    "apple-log", "apple-log-2", "arri-logc3", "dji-dlog", "dji-dlog-m",
    "canon-clog", "canon-log3-cinema-gamut", "panasonic-vlog", "sony-slog3",
};

} // namespace

// The index is not checked, so the curve must be one of the nine enumerators. The view points at a
// string literal and stays valid for the life of the program.
std::string_view rawValue(SourceProfileCurve curve)
{
    return kCurveRawValues[static_cast<std::size_t>(curve)];
}

// The match is exact: "apple-log-2" is found at index 1 and gives appleLog2, while "apple-log2"
// gives none.
std::optional<SourceProfileCurve> sourceProfileCurveFromRaw(std::string_view raw)
{
    for (std::size_t i = 0; i < kCurveRawValues.size(); ++i)
        if (kCurveRawValues[i] == raw)
            return kAllSourceProfileCurves[i];
    return std::nullopt;
}

void to_json(nlohmann::json& j, SourceProfileCurve curve)
{
    j = std::string(rawValue(curve));
}

// A value that is not a string throws in get and an unknown name throws below. The target is
// assigned last, so a failed read leaves it as it was.
void from_json(const nlohmann::json& j, SourceProfileCurve& curve)
{
    const auto text = j.get<std::string>();
    const auto parsed = sourceProfileCurveFromRaw(text);
    if (!parsed)
        throw nlohmann::json::type_error::create(302, "unknown source profile curve \"" + text + "\"", &j);
    curve = *parsed;
}

void to_json(nlohmann::json& j, const CameraProfileSelection& selection)
{
    if (const auto* id = selection.builtInCatalogId())
        j = nlohmann::json{{"kind", "builtIn"}, {"catalogId", *id}};
    else
        j = nlohmann::json{{"kind", "auto"}};
}

// The id is not looked up while reading. One that is not in the catalog still loads, and only
// resolveProfile or validatedCatalogId turns it into nothing.
void from_json(const nlohmann::json& j, CameraProfileSelection& selection)
{
    const auto kind = j.at("kind").get<std::string>();
    if (kind == "auto") {
        selection = CameraProfileSelection::automatic();
    } else if (kind == "builtIn") {
        selection = CameraProfileSelection::builtIn(j.at("catalogId").get<std::string>());
    } else {
        throw nlohmann::json::type_error::create(302, "unknown camera profile selection kind \"" + kind + "\"", &j);
    }
}

// --- Catalog -----------------------------------------------------------------

namespace CameraProfileCatalog {

const std::vector<CameraProfileCatalogEntry>& entries()
{
    using C = SourceProfileCurve;
    using K = SourceColorClassDTO;
    // Built on first use and then shared by reference. An entry with no detection hint can be
    // reached only by id. Rec.709 has a hint but no curve, so resolving to it leaves the image
    // unchanged.
    static const std::vector<CameraProfileCatalogEntry> kEntries{
        {"built-in:source-profile.apple-log", "Apple Log", C::appleLog, K::appleLog, true, true},
        {"built-in:source-profile.apple-log-2", "Apple Log 2", C::appleLog2, K::appleLog2, true, true},
        {"built-in:source-profile.arri-logc3", "ARRI LogC3", C::arriLogC3, std::nullopt, true, true},
        {"built-in:source-profile.dji-dlog", "DJI D-Log", C::djiDLog, std::nullopt, true, true},
        {"built-in:source-profile.dji-dlog-m", "DJI D-Log M", C::djiDLogM, std::nullopt, true, true},
        {"built-in:source-profile.canon-clog", "Canon C-Log", C::canonCLog, std::nullopt, true, true},
        {"built-in:source-profile.canon-log3-cinema-gamut", "Canon Log 3 / Cinema Gamut", C::canonLog3CinemaGamut,
         std::nullopt, true, true},
        {"built-in:source-profile.panasonic-vlog", "V-Log", C::panasonicVLog, std::nullopt, true, true},
        {"built-in:source-profile.sony-slog3", "S-Log3", C::sonySLog3, std::nullopt, true, true},
        {std::string(kRec709SourceProfileId), "Rec.709", std::nullopt, K::sdrBt709, true, true},
    };
    return kEntries;
}

std::optional<CameraProfileCatalogEntry> entry(std::string_view id)
{
    for (const auto& e : entries())
        if (e.id == id)
            return e;
    return std::nullopt;
}

std::optional<CameraProfileCatalogEntry> entry(std::optional<SourceColorClassDTO> detectedClass)
{
    // Without this test an absent class would equal the absent hint of ARRI LogC3, the first entry
    // without one, and undetected sources would be decoded as LogC3.
    if (!detectedClass)
        return std::nullopt;
    for (const auto& e : entries())
        if (e.detectionHint == detectedClass)
            return e;
    return std::nullopt;
}

} // namespace CameraProfileCatalog

std::optional<CameraProfileCatalogEntry> resolveProfile(const CameraProfileSelection& selection,
                                                        std::optional<SourceColorClassDTO> detectedClass)
{
    // An explicit id wins over the detected class and does not fall back to it: an unknown id
    // gives no entry even when the class would have matched one.
    if (const auto* id = selection.builtInCatalogId())
        return CameraProfileCatalog::entry(std::string_view(*id));
    return CameraProfileCatalog::entry(detectedClass);
}

std::optional<std::string> validatedCatalogId(const std::optional<std::string>& catalogId,
                                              std::optional<SourceColorClassDTO> detectedClass)
{
    if (!catalogId)
        return std::nullopt;
    const auto e = CameraProfileCatalog::entry(std::string_view(*catalogId));
    if (!e)
        return std::nullopt;
    // No hint means probing cannot contradict the choice, so ARRI LogC3 survives any source. A
    // hinted id needs an equal class: Rec.709 is dropped when Apple Log, or nothing, was detected.
    if (!e->detectionHint)
        return catalogId;
    if (detectedClass && *detectedClass == *e->detectionHint)
        return catalogId;
    return std::nullopt;
}

// --- Curves ------------------------------------------------------------------

double decodeSourceProfileCurve(SourceProfileCurve curve, double t)
{
    // The thresholds are code values on the recorded side, and each picks the piece of the curve
    // to invert. For S-Log3, code 420/1023 (about 0.4106) makes the exponent zero, so the result
    // is 0.19 - 0.01 = 0.18. Results may be negative near black, for example V-Log below 0.125;
    // sourceProfileToneMap later raises them to zero.
    switch (curve) {
    case SourceProfileCurve::appleLog:
    case SourceProfileCurve::appleLog2:
        if (t >= 0.20855531595464202)
            return std::exp2((t - 0.69336945) / 0.08550479) - 0.00964052;
        // Keeps the square root away from negative input, which would give NaN. Lower codes get
        // the value the root has at zero.
        if (t >= 0)
            return std::sqrt(t / 47.28711236) - 0.05641088;
        return -0.05641088;
    case SourceProfileCurve::arriLogC3:
        if (t > 0.149657834105)
            return (std::pow(10.0, (t - 0.385537) / 0.24719) - 0.052272) / 5.555556;
        return (t - 0.092809) / 5.367655;
    case SourceProfileCurve::djiDLog:
        if (t <= 0.14)
            return (t - 0.0929) / 6.025;
        return (std::pow(10.0, 3.89616 * t - 2.27752) - 0.0108) / 0.9892;
    case SourceProfileCurve::djiDLogM:
        if (t <= 0.1113510236)
            return (t - 1.2e-8) / 7.5547639793;
        return (std::pow(10.0, 1.538947658 * t - 1.8459129538) - 0.0165823994) / 0.3103580873;
    // The two pieces mirror each other around 0.0730597, where both give exactly 0; codes below it
    // decode to negative light.
    case SourceProfileCurve::canonCLog:
        if (t < 0.0730597)
            return 0.9 * (std::pow(10.0, (0.0730597 - t) / 0.529136) - 1) / -10.1596;
        return 0.9 * (std::pow(10.0, (t - 0.0730597) / 0.529136) - 1) / 10.1596;
    case SourceProfileCurve::canonLog3CinemaGamut:
        if (t < 0.097465473)
            return 0.9 * (std::pow(10.0, (0.12783901 - t) / 0.36726845) - 1) / -14.98325;
        if (t <= 0.15277891)
            return 0.9 * (t - 0.12512219) / 1.9754798;
        return 0.9 * (std::pow(10.0, (t - 0.12240537) / 0.36726845) - 1) / 14.98325;
    case SourceProfileCurve::panasonicVLog:
        if (t < 0.181)
            return (t - 0.125) / 5.6;
        return std::pow(10.0, (t - 0.598206) / 0.241514) - 0.00873;
    case SourceProfileCurve::sonySLog3:
        if (t < 0.16736099187966763)
            return (1023 * t - 95) * 0.01125 / 76.21029469289999;
        return 0.19 * std::pow(10.0, (1023 * t - 420) / 261.5) - 0.01;
    }
    // Reached only by a value outside the enumerators, which passes through undecoded.
    return t;
}

std::optional<std::array<double, 9>> sourceProfileGamutMatrix(SourceProfileCurve curve)
{
    // Each row sums to 1 within about 0.0003, so equal R, G and B stay practically equal and greys
    // keep their neutrality. A replaced matrix should be checked for the same property.
    switch (curve) {
    case SourceProfileCurve::appleLog:
    case SourceProfileCurve::appleLog2: // both record in BT.2020 primaries
        return std::array<double, 9>{1.6605, -0.5876, -0.0728, -0.1246, 1.1329, -0.0083, -0.0182, -0.1006, 1.1187};
    case SourceProfileCurve::arriLogC3:
        return std::array<double, 9>{1.617523, -0.537287, -0.080237, -0.070573, 1.334613,
                                     -0.26404, -0.021102, -0.226954, 1.248056};
    case SourceProfileCurve::djiDLog:
        return std::array<double, 9>{1.6746, -0.5797, -0.0949, -0.0981, 1.334, -0.2359, -0.041, -0.243, 1.284};
    case SourceProfileCurve::djiDLogM:
        return std::array<double, 9>{1.4312693292,  -0.4338679939, 0.0025986647, -0.0747311522, 1.1578502353,
                                     -0.083119083,  -0.0570111279, -0.2731296886, 1.3301408164};
    case SourceProfileCurve::canonCLog:
        return std::nullopt;
    case SourceProfileCurve::canonLog3CinemaGamut:
        return std::array<double, 9>{1.92355517,  -0.79863353, -0.12508072, -0.20431556, 1.49593305,
                                     -0.2915944,  -0.02369073, -0.42022784, 1.44415855};
    case SourceProfileCurve::panasonicVLog:
        return std::array<double, 9>{1.7398, -0.6727, -0.0671, -0.1956, 1.2473, -0.0518, -0.0114, -0.044, 1.0554};
    case SourceProfileCurve::sonySLog3:
        return std::array<double, 9>{1.6269, -0.5365, -0.0904, -0.1078, 1.1628, -0.055, -0.014, -0.024, 1.0379};
    }
    return std::nullopt;
}

double sourceProfileToneMap(double v)
{
    // The gain of 1.18 comes first, then a divisor that grows only above 0.18. Linear 1.0 becomes
    // 1.18 / (1 + 0.42 * 1.0), about 0.831. The quotient passes 1 at an input near 1.35, so the
    // clamp does cut strong highlights.
    const double x = 1.18 * v;
    const double y = x >= 0 ? x / (1 + 0.42 * std::max(x - 0.18, 0.0)) : 0.0;
    return std::clamp(y, 0.0, 1.0);
}

double encodeRec709(double y)
{
    // The linear piece avoids the steep power curve near black. The two meet at about 0.081 for an
    // input of 0.018.
    return y < 0.018 ? 4.5 * y : 1.099 * std::pow(y, 0.45) - 0.099;
}

PreparedSourceProfileCube generateSourceProfileCube(SourceProfileCurve curve, int size)
{
    // At least two nodes are needed because the code value below divides by n - 1.
    const int n = std::clamp(size, 2, 129);
    PreparedSourceProfileCube cube;
    cube.curve = curve;
    cube.size = n;
    // Four floats per node: size 33 gives 4 * 35937 = 143748 floats, and the upper limit of 129
    // about 34 MB.
    cube.cubeData.resize(std::size_t(4) * n * n * n);

    // The decode depends on one channel only: tabulate it once per code value.
    std::vector<double> decoded(n);
    for (int i = 0; i < n; ++i)
        decoded[i] = decodeSourceProfileCurve(curve, double(i) / double(n - 1));
    const auto matrix = sourceProfileGamutMatrix(curve);

    float* out = cube.cubeData.data();
    // The nesting fixes the layout, with red innermost. Node (r, g, b) starts at float 4 * (r + n
    // * (g + n * b)), and out simply walks through it.
    for (int b = 0; b < n; ++b) {
        for (int g = 0; g < n; ++g) {
            for (int r = 0; r < n; ++r) {
                double lin[3] = {decoded[r], decoded[g], decoded[b]};
                if (matrix) {
                    const auto& m = *matrix;
                    // All three sums are taken before lin is overwritten, since each needs the
                    // original channels.
                    const double R = m[0] * lin[0] + m[1] * lin[1] + m[2] * lin[2];
                    const double G = m[3] * lin[0] + m[4] * lin[1] + m[5] * lin[2];
                    const double B = m[6] * lin[0] + m[7] * lin[1] + m[8] * lin[2];
                    lin[0] = R, lin[1] = G, lin[2] = B;
                }
                for (double v : lin)
                    *out++ = float(encodeRec709(sourceProfileToneMap(v)));
                *out++ = 1.0f;
            }
        }
    }
    return cube;
}

std::shared_ptr<const PreparedSourceProfileCube> sourceProfileCube(SourceProfileCurve curve, int size)
{
    static std::mutex mutex;
    static std::map<SourceProfileCurve, std::shared_ptr<const PreparedSourceProfileCube>> cache;

    // Clamped the same way as in the generator, so that the size test below compares like with
    // like. With a raw 200 the stored 129 would never match, and the table would be rebuilt on
    // every call.
    const int n = std::clamp(size, 2, 129);
    std::lock_guard lock(mutex);
    auto& slot = cache[curve];
    // Replacing the slot does not disturb callers that still hold the earlier table, because they
    // share its ownership.
    if (!slot || slot->size != n)
        slot = std::make_shared<const PreparedSourceProfileCube>(generateSourceProfileCube(curve, n));
    return slot;
}

image::Image applySourceProfile(const image::Image& image, const std::optional<CameraProfileCatalogEntry>& entry)
{
    // Covers both an unresolved profile and Rec.709, which needs no table.
    if (!entry || !entry->curve)
        return image;
    const auto cube = sourceProfileCube(*entry->curve, kSourceProfileCubeSize);
    return image::colorCube(image, cube->size, cube->cubeData);
}

} // namespace quarvane
