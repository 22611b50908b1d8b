#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "lut/PreparedCreativeLut.hpp"
#include "lut/QuarvaneCreativePackCatalog.hpp"

namespace quarvane {

// Turns a creative-pack look into a PreparedCreativeLut: finds the cube file,
// verifies it against the pinned digest (a mismatch is final), parses it and
// keeps the result in one process-wide cache keyed slug|file|digest. Every
// failure prints one "[QuarvaneCreativeLutLoader] …" line on standard output
// and yields no LUT; failures are never cached.
class QuarvaneCreativeLutLoader {
public:
    // Uses the resources of the running executable.
    QuarvaneCreativeLutLoader();
    // Uses `bundledDirectory` as the resource folder (absent: no resources).
    explicit QuarvaneCreativeLutLoader(std::optional<std::filesystem::path> bundledDirectory);

    // Standard variant, or the Rec.709-safe one when `rec709Safe`. Never throws.
    std::optional<PreparedCreativeLut> prepare(const QuarvaneCreativePackCatalog::BuiltInLook& look,
                                               bool rec709Safe) const;

    // The resources first, then $QUARVANE_CREATIVE_LUT_ROOT/<file> and
    // $QUARVANE_CREATIVE_LUT_ROOT/CreativeLuts/<file>. Only a plain file name
    // is looked up; anything with a path separator is not found.
    std::optional<std::filesystem::path> resolveCubeURL(std::string_view filename) const;

    // <directory of the running executable>/../share/quarvane/luts — the same
    // layout in the build tree and after installation.
    static std::filesystem::path bundledLutDirectory();

    // Drops every cached LUT, as the cache may do on its own at any time.
    static void purgeCache();

private:
    std::optional<std::filesystem::path> bundledDirectory_;
};

}  // namespace quarvane
