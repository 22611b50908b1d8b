/*
 * Locates the OpenImageIO module at run time and hands out its function table. The first call of
 * oiioStillBackend() tries the candidate paths in order, and its result is kept, so a failed
 * search isn't repeated either.
 */
#include "platform/still/OiioStillBackend.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace quarvane::still {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleName = "libquarvane_still_oiio.so";

// Beside the executable (the build tree), in ../lib/quarvane (an install),
// else where this build put it.
const OiioStillBackend* loadBackend()
{
    std::vector<fs::path> candidates;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        candidates.push_back(exe.parent_path() / kModuleName);
        candidates.push_back(exe.parent_path().parent_path() / "lib" / "quarvane" / kModuleName);
    }
#ifdef QUARVANE_STILL_OIIO_MODULE
    candidates.emplace_back(QUARVANE_STILL_OIIO_MODULE);
#endif
    for (const auto& path : candidates) {
        // With an error code a missing path doesn't throw; the next candidate is tried.
        if (!fs::is_regular_file(path, ec))
            continue;
        // RTLD_NOW makes unresolved functions fail here, while another candidate can still be
        // tried.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            continue;
        using Entry = const OiioStillBackend* (*)();
        if (const auto entry = reinterpret_cast<Entry>(dlsym(handle, "quarvaneOiioStillBackend")))
            return entry(); // the module stays loaded for the process
        dlclose(handle);
    }
    return nullptr;
}

} // namespace

const OiioStillBackend* oiioStillBackend()
{
    // Initialised once, even if several threads arrive together.
    static const OiioStillBackend* const backend = loadBackend();
    return backend;
}

} // namespace quarvane::still
