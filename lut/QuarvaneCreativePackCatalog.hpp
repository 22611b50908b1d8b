#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/QuarvanePhase0Params.hpp"

namespace quarvane {

// The fixed creative pack: three looks, each a pinned 33-point cube file in a
// standard and a Rec.709-safe variant plus the parameter patch that suits it.
class QuarvaneCreativePackCatalog {
public:
    struct BuiltInLook {
        std::string slug;
        // Upper-case canonical text form of the look's UUID.
        std::string canonicalUUID;
        std::string englishName;
        std::string expectedProcessSpace;
        double rec709SafeIntensityCeiling = 1.0;
        std::string bundledFilename;
        std::string pinnedSha256;
        std::string rec709SafeBundledFilename;
        std::string rec709SafePinnedSha256;
        double intensity = 1.0;
        std::string packId;
        QuarvanePhase0ParamsPatch paramOverridesPatch;

        bool operator==(const BuiltInLook&) const = default;
    };

    // Stone, Urban, Noir in that order; built once on first use.
    static const std::vector<BuiltInLook>& looks();
    // Exact, case-sensitive slug match.
    static std::optional<BuiltInLook> look(std::string_view slug);
    // UUID match; the text may be in either letter case.
    static std::optional<BuiltInLook> lookByUUID(std::string_view canonicalUUID);
};

}  // namespace quarvane
