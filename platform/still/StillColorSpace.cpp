/*
 * Builds ICC profiles with Little CMS for the named colour spaces, reads facts from existing
 * profiles and picks the space for output. Profiles travel in owning handles that close them, and
 * an empty handle means there is none. outputColorSpace() tests its candidates by building each
 * profile and asking Little CMS whether it can serve as an output.
 */
#include "platform/still/StillColorSpace.hpp"

#include <lcms2.h>

#include "platform/still/StillIccProfile.hpp"

namespace quarvane::still {
namespace {

constexpr cmsCIExyY kD65{0.3127, 0.3290, 1.0};
constexpr cmsCIExyYTRIPLE kRec709Primaries{{0.640, 0.330, 1.0}, {0.300, 0.600, 1.0}, {0.150, 0.060, 1.0}};
constexpr cmsCIExyYTRIPLE kP3Primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};

// ICC parametric curve type 4: Y = (aX + b)^g for X ≥ d, else cX.
cmsToneCurve* srgbCurve()
{
    // In the order g, a, b, c, d. At the threshold, 0.04045 / 12.92 gives about 0.00313.
    const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(nullptr, 4, p);
}

// The inverse of the BT.709 OETF: V ≥ 0.081 → ((V + 0.099)/1.099)^(1/0.45), else V/4.5.
cmsToneCurve* bt709Curve()
{
    // Same order. At V = 0.081 both branches give about 0.018, so the curve has no visible step.
    const cmsFloat64Number p[5] = {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081};
    return cmsBuildParametricToneCurve(nullptr, 4, p);
}

// Takes over `curve` and frees it whether or not the profile is created, so callers can pass a
// fresh curve directly. A null curve gives an empty handle.
IccProfileHandle makeRgbProfile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve, std::string_view description)
{
    if (!curve)
        return {};
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&kD65, &primaries, curves);
    cmsFreeToneCurve(curve);
    if (!profile)
        return {};
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    // If this allocation fails, the profile is still returned, just without this description.
    if (text) {
        // A string_view needn't end in a NUL, which the C function requires.
        const std::string d(description);
        cmsMLUsetASCII(text, "en", "US", d.c_str());
        cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
        cmsMLUfree(text);
    }
    return IccProfileHandle(profile);
}

} // namespace

void IccProfileDeleter::operator()(void* profile) const
{
    if (profile)
        cmsCloseProfile(static_cast<cmsHPROFILE>(profile));
}

IccProfileHandle openIccProfile(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return {};
    return IccProfileHandle(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
}

IccProfileHandle makeIccProfile(ColorSpace space)
{
    switch (space) {
    case ColorSpace::itur709:
        return makeRgbProfile(kRec709Primaries, bt709Curve(), name(space));
    case ColorSpace::sRGB:
        return makeRgbProfile(kRec709Primaries, srgbCurve(), name(space));
    case ColorSpace::displayP3:
        return makeRgbProfile(kP3Primaries, srgbCurve(), name(space));
    // Device RGB has no defined primaries or curve, hence no profile.
    case ColorSpace::deviceRGB:
        break;
    }
    return {};
}

IccProfileHandle makeLinearRec709Profile()
{
    // A gamma of 1.0 leaves values unchanged, which makes the profile linear.
    return makeRgbProfile(kRec709Primaries, cmsBuildGamma(nullptr, 1.0), "Linear Rec.709");
}

std::optional<std::string> iccDescription(void* profile)
{
    if (!profile)
        return std::nullopt;
    auto h = static_cast<cmsHPROFILE>(profile);
    // The first call only measures, including the terminating NUL; the second fills the buffer.
    // The NULs are then stripped, so the result can be an empty string.
    const cmsUInt32Number size = cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::string text(size, '\0');
    cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", text.data(), size);
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

std::optional<std::string> iccColorModel(void* profile)
{
    if (!profile)
        return std::nullopt;
    switch (cmsGetColorSpace(static_cast<cmsHPROFILE>(profile))) {
    case cmsSigRgbData:
        return "RGB";
    case cmsSigGrayData:
        return "Gray";
    case cmsSigCmykData:
        return "CMYK";
    case cmsSigLabData:
        return "Lab";
    default:
        return std::nullopt;
    }
}

std::string_view name(ColorSpace space)
{
    switch (space) {
    case ColorSpace::itur709:
        return "ITU-R BT.709";
    case ColorSpace::sRGB:
        return "sRGB IEC61966-2.1";
    case ColorSpace::displayP3:
        return "Display P3";
    case ColorSpace::deviceRGB:
        break;
    }
    return "Device RGB";
}

std::vector<std::uint8_t> iccProfileBytes(ColorSpace space)
{
    const auto profile = makeIccProfile(space);
    if (!profile)
        return {};
    cmsUInt32Number size = 0;
    // A null buffer asks for the size alone. Any failure returns an empty vector, as does a space
    // without a profile.
    if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0)
        return {};
    std::vector<std::uint8_t> bytes(size);
    if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size))
        return {};
    bytes.resize(size);
    return bytes;
}

bool supportsOutput(ColorSpace space)
{
    const auto profile = makeIccProfile(space);
    return profile && cmsIsIntentSupported(profile.get(), INTENT_PERCEPTUAL, LCMS_USED_AS_OUTPUT);
}

ColorSpace outputColorSpace()
{
    // Decided once per process, BT.709 before sRGB. The Device RGB fallback has no profile, so
    // iccProfileBytes() returns nothing for it.
    static const ColorSpace chosen = [] {
        if (supportsOutput(ColorSpace::itur709))
            return ColorSpace::itur709;
        if (supportsOutput(ColorSpace::sRGB))
            return ColorSpace::sRGB;
        return ColorSpace::deviceRGB;
    }();
    return chosen;
}

} // namespace quarvane::still
