/*
 * Holds a fixed table of glow filter profiles and derives from it what rendering and the editor
 * need. Lookups by id go through that one table, and a missing profile means the filter is off.
 * Both the parameter patch and the scatter values pass the requested intensity through
 * effectiveIntensity first, so they agree on when a filter counts as off or full. The editor
 * functions only read the table to produce entries, labels and titles.
 */
#include "look/QuarvaneOpticalFilterCatalog.hpp"

#include <algorithm>
#include <cmath>

namespace quarvane {
namespace {

using Profile = QuarvaneOpticalFilterCatalog::Profile;

Profile makeProfile(std::string id, std::string density, std::string displayName, std::string shortLabel,
                    std::array<double, 12> patch, QuarvaneOpticalScatterParams scatter)
{
    // The names pair by position with the numbers in each profile's patch row, so the second
    // number is always bloomStrength. The compiler cannot catch a swapped order, and a row that is
    // too short is filled up with zeros.
    static constexpr std::array<const char*, 12> kKeys{
        "bloomThreshold",     "bloomStrength",     "bloomRadius",    "bloomSoftKnee",
        "diffusion",          "halationIntensity", "halationThreshold", "halationRadius",
        "halationHue",        "halationSoftKnee",  "lensSoftness",   "rgbShift"};
    Profile p{std::move(id), "backlightVeil", std::move(density), std::move(displayName), std::move(shortLabel), {}, scatter};
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        p.paramPatch.values[kKeys[i]] = patch[i];
    return p;
}

// Japanese short labels, in catalog order.
constexpr std::array<std::string_view, 3> kJapaneseShortLabels{"控えめ", "標準", "強め"};

} // namespace

bool QuarvaneOpticalFilterCatalog::isIntensityScaledKey(std::string_view key)
{
    return std::find(intensityScaledKeys.begin(), intensityScaledKeys.end(), key) != intensityScaledKeys.end();
}

const std::vector<Profile>& QuarvaneOpticalFilterCatalog::profiles()
{
    // Built once and not changed afterwards, which is why profile can hand out pointers into it.
    // The last row of each entry follows the field order of QuarvaneOpticalScatterParams. Denser
    // filters lower the thresholds and raise the strengths: bloomThreshold goes from 0.66 to 0.5
    // while bloomStrength goes from 0.2 to 0.6.
    static const std::vector<Profile> kProfiles{
        makeProfile("backlightVeil-1-8", "1/8", "Deep Glow - Subtle", "Subtle",
                    {0.66, 0.2, 0.7, 0.7, 0.12, 0.07, 0.58, 0.52, 22, 0.48, 0.06, 0.0005},
                    {0.92, 0.78, 0.42, 0.62, 0.1, 0.04}),
        makeProfile("backlightVeil-1-4", "1/4", "Deep Glow - Balanced", "Balanced",
                    {0.56, 0.38, 0.8, 0.76, 0.24, 0.14, 0.52, 0.62, 22, 0.56, 0.08, 0.0007},
                    {0.81, 0.56, 0.66, 0.78, 0.17, 0.07}),
        makeProfile("backlightVeil-1-2", "1/2", "Deep Glow - Strong", "Strong",
                    {0.5, 0.6, 0.88, 0.82, 0.38, 0.22, 0.46, 0.74, 22, 0.64, 0.1, 0.0009},
                    {0.7, 0.36, 0.9, 0.95, 0.24, 0.1}),
    };
    return kProfiles;
}

const Profile* QuarvaneOpticalFilterCatalog::profile(std::optional<std::string_view> id)
{
    if (!id || *id == QuarvaneOpticalFilterEditorCatalog::offId)
        return nullptr;
    for (const auto& p : profiles())
        if (p.id == *id)
            return &p;
    return nullptr;
}

double QuarvaneOpticalFilterCatalog::effectiveIntensity(double intensity)
{
    // NaN needs its own test, since it fails both comparisons and would otherwise end up as 0.
    if (std::isnan(intensity) || intensity >= 1)
        return 1;
    return intensity > 0 ? intensity : 0;
}

QuarvanePhase0ParamsPatch QuarvaneOpticalFilterCatalog::opticalFilterPatch(std::optional<std::string_view> id,
                                                                          const QuarvanePhase0ParamsPatch& overrides,
                                                                          double intensity)
{
    const double x = effectiveIntensity(intensity);
    QuarvanePhase0ParamsPatch result;
    if (x > 0) {
        if (const Profile* p = profile(id)) {
            // For the 1/4 profile at intensity 0.5, bloomStrength becomes 0.38 × 0.5 = 0.19 while
            // bloomThreshold stays 0.56.
            for (const auto& [key, value] : p->paramPatch.values)
                result.values[key] = isIntensityScaledKey(key) ? value * x : value;
        }
    }
    // Runs even when the filter is off, so the result then holds just the overrides. They are
    // copied without clamping or a check of their keys.
    for (const auto& [key, value] : overrides.values)
        result.values[key] = value;
    return result;
}

std::optional<QuarvaneOpticalScatterParams> QuarvaneOpticalFilterCatalog::scatter(std::optional<std::string_view> id,
                                                                                  double intensity)
{
    const double x = effectiveIntensity(intensity);
    if (x <= 0)
        return std::nullopt;
    const Profile* p = profile(id);
    if (!p || !p->opticalScatter)
        return std::nullopt;
    // Full intensity returns the stored numbers exactly, without rounding from the arithmetic
    // below.
    if (x >= 1)
        return p->opticalScatter;
    // A weak filter transmits almost all direct light and scatters little.
    auto s = *p->opticalScatter;
    // The loss is scaled rather than the transmission, so the value tends to 1 as the filter
    // fades. At 0.5, a transmission of 0.81 becomes 1 − 0.19 × 0.5 = 0.905, while a
    // scatterStrength of 0.66 becomes 0.33.
    s.directTransmission = 1 - (1 - s.directTransmission) * x;
    s.blackRetention *= x;
    s.scatterStrength *= x;
    s.highlightReactivity *= x;
    s.warmScatter *= x;
    s.spectralTail *= x;
    return s;
}

std::optional<std::map<std::string, std::string>> QuarvaneOpticalFilterCatalog::describe(
    std::optional<std::string_view> id)
{
    const Profile* p = profile(id);
    if (!p)
        return std::nullopt;
    return std::map<std::string, std::string>{
        {"id", p->id}, {"family", p->family}, {"density", p->density}, {"displayName", p->displayName}};
}

std::vector<QuarvaneOpticalFilterEditorEntry> QuarvaneOpticalFilterEditorCatalog::entries()
{
    // The off choice is not among the entries, because the table has no profile for it.
    std::vector<QuarvaneOpticalFilterEditorEntry> out;
    for (const auto& p : QuarvaneOpticalFilterCatalog::profiles())
        out.push_back({p.id, p.family, p.density, p.displayName, p.shortLabel});
    return out;
}

std::string QuarvaneOpticalFilterEditorCatalog::shortLabel(std::optional<std::string_view> id, bool japanese)
{
    const auto& all = QuarvaneOpticalFilterCatalog::profiles();
    // The index also selects the Japanese label, so that array must keep the order and length of
    // the table. An absent id skips the loop and gets the off label.
    for (std::size_t i = 0; id && i < all.size(); ++i) {
        if (all[i].id == *id)
            return japanese ? std::string(kJapaneseShortLabels[i]) : all[i].shortLabel;
    }
    return japanese ? "オフ" : "Off";
}

std::string QuarvaneOpticalFilterEditorCatalog::title(std::optional<std::string_view> id, bool japanese)
{
    // Checked first so that an unknown or off id gives the bare family title instead of one ending
    // in the off label.
    if (QuarvaneOpticalFilterCatalog::profile(id))
        return std::string(familyTitle) + " - " + shortLabel(id, japanese);
    return std::string(familyTitle);
}

} // namespace quarvane

std::size_t std::hash<quarvane::QuarvaneOpticalScatterParams>::operator()(
    const quarvane::QuarvaneOpticalScatterParams& p) const noexcept
{
    // Folds −0 into +0, because the defaulted equality treats them as equal and equal values must
    // hash alike.
    const auto h = [](double v) { return std::hash<double>{}(v == 0.0 ? 0.0 : v); };
    std::size_t seed = h(p.directTransmission);
    for (double v : {p.blackRetention, p.scatterStrength, p.highlightReactivity, p.warmScatter, p.spectralTail})
        seed ^= h(v) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    return seed;
}
