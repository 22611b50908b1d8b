/*
 * Takes a look through a chain of steps, each of which can end in no LUT: cache lookup, path
 * lookup, whole-file read, digest comparison, UTF-8 check, parsing and conversion to RGBA floats.
 * The digest comes before any parsing, so the parser sees only bytes that match the pin. Finished
 * LUTs go into one map shared by all loader instances and guarded by its mutex. The lock is not
 * held during file work, so two threads may prepare the same look at once.
 */
#include "lut/QuarvaneCreativeLutLoader.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lut/QuarvaneCubeParser.hpp"
#include "lut/QuarvaneSha256.hpp"

namespace quarvane {

namespace fs = std::filesystem;

namespace {

// No pinned cube comes near this; refusing larger files keeps a stray huge
// file from being pulled into memory just to fail its digest.
constexpr std::uintmax_t kMaxCubeFileBytes = 256u << 20;

struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, PreparedCreativeLut> entries;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

// The line is built before the lock is taken and written whole under it, so messages from several
// threads do not mix. The flush makes it visible even when output is buffered.
void log(const std::string& message) {
    static std::mutex mutex;
    const std::string line = "[QuarvaneCreativeLutLoader] " + message + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// A NUL is refused because system calls end a path there, so the file opened would differ from the
// name given.
bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The error_code overload turns a failed status query into false instead of an exception.
bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::optional<std::string> readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    // A failed seek or tell gives -1, which the negative check below catches.
    const std::streamoff length = in.tellg();
    if (length < 0 || static_cast<std::uintmax_t>(length) > kMaxCubeFileBytes) return std::nullopt;
    in.seekg(0, std::ios::beg);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    // A file that shrank since it was measured fails here, as fewer than length bytes arrive.
    if (!in.read(bytes.data(), length)) return std::nullopt;
    // The file must end where it did when measured.
    if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return bytes;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        // These bounds apply to the first continuation byte only. E0 80 would start an overlong
        // form, ED A0 a surrogate and F4 90 a value past U+10FFFF, so those lead bytes narrow the
        // range.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // i + extra is the index of the last byte needed: E2 82 at the end of the text gives 0 + 2
        // >= 2 and is rejected.
        if (i + extra >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

QuarvaneCreativeLutLoader::QuarvaneCreativeLutLoader() : bundledDirectory_(bundledLutDirectory()) {}

QuarvaneCreativeLutLoader::QuarvaneCreativeLutLoader(std::optional<fs::path> bundledDirectory)
    : bundledDirectory_(std::move(bundledDirectory)) {}

// An executable at /opt/q/bin/app gives /opt/q/share/quarvane/luts. If the link cannot be read the
// path is empty, which resolveCubeURL treats as having no resources.
fs::path QuarvaneCreativeLutLoader::bundledLutDirectory() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (exe.parent_path() / ".." / "share" / "quarvane" / "luts").lexically_normal();
}

void QuarvaneCreativeLutLoader::purgeCache() {
    std::lock_guard lock(cache().mutex);
    cache().entries.clear();
}

std::optional<fs::path> QuarvaneCreativeLutLoader::resolveCubeURL(std::string_view filename) const {
    if (!isPlainFileName(filename)) return std::nullopt;
    if (bundledDirectory_ && !bundledDirectory_->empty()) {
        // The resource is looked up by its base name with the .cube extension.
        const fs::path resource = (*bundledDirectory_ / fs::path(filename).stem()).concat(".cube");
        if (isRegularFile(resource)) return resource;
    }
    // Read on every call, so a changed variable takes effect for looks that are not cached yet.
    const char* root = std::getenv("QUARVANE_CREATIVE_LUT_ROOT");
    if (root == nullptr || *root == '\0') return std::nullopt;
    const fs::path direct = fs::path(root) / filename;
    if (isRegularFile(direct)) return direct;
    const fs::path nested = fs::path(root) / "CreativeLuts" / filename;
    if (isRegularFile(nested)) return nested;
    return std::nullopt;
}

std::optional<PreparedCreativeLut> QuarvaneCreativeLutLoader::prepare(
    const QuarvaneCreativePackCatalog::BuiltInLook& look, bool rec709Safe) const {
    try {
        const std::string& filename = rec709Safe ? look.rec709SafeBundledFilename : look.bundledFilename;
        const std::string& pinned = rec709Safe ? look.rec709SafePinnedSha256 : look.pinnedSha256;
        const std::string cacheKey = look.slug + "|" + filename + "|" + pinned;
        {
            // The returned copy is made before the lock is released, so a concurrent purge cannot
            // remove the entry under it.
            std::lock_guard lock(cache().mutex);
            if (auto it = cache().entries.find(cacheKey); it != cache().entries.end()) return it->second;
        }

        const auto path = resolveCubeURL(filename);
        if (!path) {
            log("missing bundle resource for slug=" + look.slug + " filename=" + filename);
            return std::nullopt;
        }
        auto bytes = readWholeFile(*path);
        if (!bytes) {
            log("failed to read cube data for slug=" + look.slug + " filename=" + filename);
            return std::nullopt;
        }
        // Hashes the raw bytes, including any byte-order mark, so this must stay ahead of the
        // stripping below.
        const std::string actual = sha256Hex(*bytes);
        if (actual != pinned) {
            log("sha256 mismatch for slug=" + look.slug + " filename=" + filename + " expected=" + pinned +
                " actual=" + actual + " \u2014 fail-closed");
            return std::nullopt;
        }
        if (!isValidUtf8(*bytes)) {
            log("cube is not UTF-8 for slug=" + look.slug);
            return std::nullopt;
        }
        // Only a view: bytes must stay alive and unchanged until parseCube returns.
        std::string_view text = *bytes;
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark is not content

        ParsedCube cube;
        try {
            cube = parseCube(text, look.englishName);
        } catch (const QuarvaneCubeParseError& e) {
            log("parse failed for slug=" + look.slug + ": " + e.description());
            return std::nullopt;
        }

        PreparedCreativeLut prepared{look.slug, cube.size, look.intensity, rgbaCubeData(cube.values, cube.size),
                                     pinned};
        {
            std::lock_guard lock(cache().mutex);
            // Another thread may have stored the same key meanwhile; its entry is simply replaced.
            cache().entries.insert_or_assign(cacheKey, prepared);
        }
        return prepared;
    } catch (const std::exception& e) {
        // Out of memory and the like: still no LUT rather than a crash.
        log("failed to prepare slug=" + look.slug + ": " + e.what());
        return std::nullopt;
    }
}

}  // namespace quarvane
