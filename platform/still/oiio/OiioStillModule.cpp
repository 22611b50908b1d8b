// The OpenImageIO side of still I/O (see platform/still/OiioStillBackend.hpp),
// built as a module that the still library loads on first use.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#include <OpenImageIO/imageio.h>

#include "platform/still/OiioStillBackend.hpp"

namespace quarvane::still {

// Handle for one open reader. openStill passes it out as a raw pointer, and it stays alive until
// closeStill deletes it, so every successful open needs exactly one close.
struct OiioStillInput {
    std::unique_ptr<OIIO::ImageInput> input;
};

namespace {

namespace fs = std::filesystem;

// Fetching the library's global message also clears it, so a later failure cannot report an old
// text. The fallback, usually the reader's or writer's own message, is used only when the global
// one is empty.
std::string takeError(const std::string& fallback)
{
    std::string message = OIIO::geterror();
    return message.empty() ? fallback : message;
}

std::optional<std::string> textAttribute(const OIIO::ImageSpec& spec, const char* name)
{
    const auto* p = spec.find_attribute(name, OIIO::TypeDesc::STRING);
    if (!p)
        return std::nullopt;
    return trimmedCameraText(p->get_string());
}

std::optional<double> numberAttribute(const OIIO::ImageSpec& spec, const char* name)
{
    const auto* p = spec.find_attribute(name);
    // Only a single number passes; vectors and arrays count as missing. The conversion to float
    // below then covers integer and rational tags alike.
    if (!p || p->type().aggregate != OIIO::TypeDesc::SCALAR || p->type().arraylen != 0)
        return std::nullopt;
    const double v = p->get_float();
    // A zero, negative, infinite or NaN value is treated as not recorded.
    if (!std::isfinite(v) || v <= 0)
        return std::nullopt;
    return v;
}

std::vector<std::uint8_t> iccBytes(const OIIO::ImageSpec& spec)
{
    const auto* p = spec.find_attribute("ICCProfile");
    // The profile is taken only as an array of bytes. The type's size is then the byte count of
    // the whole array, and the copy outlives the reader.
    if (!p || p->type().basetype != OIIO::TypeDesc::UINT8)
        return {};
    const auto* data = static_cast<const std::uint8_t*>(p->data());
    return std::vector<std::uint8_t>(data, data + p->type().size());
}

StillCodeType storedType(OIIO::TypeDesc t)
{
    switch (t.basetype) {
    case OIIO::TypeDesc::UINT8:
    case OIIO::TypeDesc::INT8:
        return StillCodeType::u8;
    case OIIO::TypeDesc::HALF:
    case OIIO::TypeDesc::FLOAT:
    case OIIO::TypeDesc::DOUBLE:
        return StillCodeType::f32;
    // The remaining formats, such as 16-bit and 32-bit integers, are read as 16-bit values.
    default:
        return StillCodeType::u16;
    }
}

OIIO::TypeDesc typeDesc(StillCodeType type)
{
    switch (type) {
    case StillCodeType::u8:
        return OIIO::TypeDesc::UINT8;
    case StillCodeType::u16:
        return OIIO::TypeDesc::UINT16;
    case StillCodeType::f32:
        break;
    }
    return OIIO::TypeDesc::FLOAT;
}

// Returns null on any failure, with no message. The header is filled only once the file has
// opened, and the caller owns the returned handle.
OiioStillInput* openStill(const char* path, OiioStillHeader* header)
{
    try {
        std::error_code ec;
        // The error_code form reports a missing or unreachable path without throwing; folders are
        // turned away here as well.
        if (!fs::is_regular_file(path, ec))
            return nullptr;
        OIIO::ImageSpec config;
        // Keep alpha straight: colour conversion works on unassociated values
        // and the engine premultiplies once at the end.
        config.attribute("oiio:UnassociatedAlpha", 1);
        auto input = OIIO::ImageInput::open(path, &config);
        if (!input) {
            OIIO::geterror(); // clear the thread's message
            return nullptr;
        }
        const auto& spec = input->spec();
        OiioStillHeader h;
        h.formatName = input->format_name();
        h.width = spec.width;
        h.height = spec.height;
        h.channels = spec.nchannels;
        h.alphaChannel = spec.alpha_channel;
        h.orientation = spec.get_int_attribute("Orientation", 1);
        h.storedType = storedType(spec.format);
        h.iccProfile = iccBytes(spec);
        h.declaredColorSpace = spec.get_string_attribute("oiio:ColorSpace");
        h.make = textAttribute(spec, "Make");
        h.model = textAttribute(spec, "Model");
        h.lensModel = textAttribute(spec, "Exif:LensModel");
        h.focalLength = numberAttribute(spec, "Exif:FocalLength");
        h.focalLength35mm = numberAttribute(spec, "Exif:FocalLengthIn35mmFilm");
        *header = std::move(h);
        return new OiioStillInput{std::move(input)};
    } catch (...) {
        return nullptr;
    }
}

// Decodes all channels of the first subimage at full size, converted to the requested type. The
// caller's buffer must hold width × height × channels tightly packed values; the error text is set
// only on failure.
bool readStill(OiioStillInput* input, StillCodeType type, void* pixels, std::string* error)
{
    try {
        const int channels = input->input->spec().nchannels;
        if (input->input->read_image(0, 0, 0, channels, typeDesc(type), pixels))
            return true;
        *error = takeError(input->input->geterror());
    } catch (const std::exception& e) {
        *error = e.what();
    }
    return false;
}

void closeStill(OiioStillInput* input)
{
    if (input && input->input)
        input->input->close();
    delete input;
}

// Expects straight-alpha RGBA, 4 bytes per pixel with no padding between rows.
bool writePng(const char* path, const std::uint8_t* rgba, int width, int height, const std::uint8_t* icc,
              std::size_t iccSize, std::string* error)
{
    try {
        auto output = OIIO::ImageOutput::create("png");
        if (!output) {
            *error = takeError(std::string("no encoder for ") + path);
            return false;
        }
        OIIO::ImageSpec spec(width, height, 4, OIIO::TypeDesc::UINT8);
        spec.alpha_channel = 3;
        spec.attribute("oiio:UnassociatedAlpha", 1);
        if (iccSize > 0)
            spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, static_cast<int>(iccSize)), icc);
        // The write is skipped when the open fails. Widening the width before multiplying keeps
        // the row stride from overflowing int.
        bool ok = output->open(path, spec) &&
                  output->write_image(OIIO::TypeDesc::UINT8, rgba, 4, static_cast<OIIO::stride_t>(width) * 4);
        // The close comes first in the expression so that it runs even after a failed write, and a
        // failure while finishing the file still counts.
        ok = output->close() && ok;
        if (!ok)
            *error = takeError(output->geterror());
        return ok;
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
}

constexpr OiioStillBackend kBackend{openStill, readStill, closeStill, writePng};

} // namespace
} // namespace quarvane::still

// C linkage keeps the symbol name unmangled and the visibility attribute keeps it exported, so a
// loader can find it by name.
extern "C" __attribute__((visibility("default"))) const quarvane::still::OiioStillBackend* quarvaneOiioStillBackend()
{
    return &quarvane::still::kBackend;
}
