/*
 * Finds the horizontal field of view stored with a file's tracks by walking its nested ISO or
 * QuickTime boxes. Top-level boxes are skipped with seeks until the moov box, which is loaded
 * whole; from there the walk uses pointers into that buffer, so a Box must not outlive it. A
 * damaged size ends the walk it occurs in and a missing box gives an empty optional, so a bad file
 * yields fewer entries or none.
 */
#include "platform/media/Mp4BoxReader.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace quarvane::media {

namespace {

// A moov larger than this is not a camera file's; leave it alone.
constexpr std::uint64_t kMaxMoovBytes = 64u << 20;

std::uint32_t be32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t be64(const unsigned char* p)
{
    return (std::uint64_t(be32(p)) << 32) | be32(p + 4);
}

struct Box {
    std::string_view type;
    const unsigned char* payload;
    std::size_t size; // payload bytes
};

// Calls `visit` for each box in [begin, end); stops at the first malformed one.
template <class Visit>
void forEachBox(const unsigned char* begin, const unsigned char* end, Visit&& visit)
{
    const unsigned char* p = begin;
    while (end - p >= 8) {
        std::uint64_t size = be32(p);
        std::size_t header = 8;
        // A 32-bit size of 1 means the real size follows the type as 64 bits, which makes the
        // header 16 bytes; 0 means the box runs to the end of the range.
        if (size == 1) {
            if (end - p < 16)
                return;
            size = be64(p + 8);
            header = 16;
        } else if (size == 0) {
            size = static_cast<std::uint64_t>(end - p);
        }
        // A size below the header would underflow the payload length or leave p standing still,
        // and one past the end would read outside the buffer. A size of 24 with an 8-byte header
        // leaves 16 payload bytes.
        if (size < header || size > static_cast<std::uint64_t>(end - p))
            return;
        visit(Box{std::string_view(reinterpret_cast<const char*>(p + 4), 4), p + header, std::size_t(size - header)});
        p += size;
    }
}

// The first match wins. `skip` steps over fixed fields that precede the child boxes; a parent
// shorter than that has no children.
std::optional<Box> child(const Box& parent, std::string_view type, std::size_t skip = 0)
{
    std::optional<Box> found;
    if (parent.size < skip)
        return found;
    forEachBox(parent.payload + skip, parent.payload + parent.size, [&](const Box& box) {
        if (!found && box.type == type)
            found = box;
    });
    return found;
}

// Bytes of a visual sample entry before its child boxes.
constexpr std::size_t kVisualSampleEntryFields = 78;

std::optional<double> fieldOfView(const Box& trak)
{
    auto mdia = child(trak, "mdia");
    auto minf = mdia ? child(*mdia, "minf") : std::nullopt;
    auto stbl = minf ? child(*minf, "stbl") : std::nullopt;
    auto stsd = stbl ? child(*stbl, "stsd", 0) : std::nullopt;
    if (!stsd || stsd->size < 8)
        return std::nullopt;
    std::optional<Box> entry;
    // The payload opens with four bytes of version and flags and a four-byte entry count, so the
    // entries begin at offset 8.
    forEachBox(stsd->payload + 8, stsd->payload + stsd->size, [&](const Box& box) {
        if (!entry)
            entry = box;
    });
    if (!entry)
        return std::nullopt;
    auto hfov = child(*entry, "hfov", kVisualSampleEntryFields);
    if (!hfov || hfov->size < 4)
        return std::nullopt;
    return static_cast<double>(be32(hfov->payload));
}

std::optional<int> trackId(const Box& trak)
{
    auto tkhd = child(trak, "tkhd");
    if (!tkhd || tkhd->size < 4)
        return std::nullopt;
    // Version 1 stores the two times before the track ID in 64 bits, version 0 in 32: 4 + 8 + 8 =
    // 20 against 4 + 4 + 4 = 12.
    const std::size_t offset = tkhd->payload[0] == 1 ? 20 : 12;
    if (tkhd->size < offset + 4)
        return std::nullopt;
    return static_cast<int>(be32(tkhd->payload + offset));
}

std::vector<unsigned char> readMoov(std::ifstream& file)
{
    unsigned char header[16];
    std::uint64_t position = 0;
    while (file.seekg(static_cast<std::streamoff>(position)) && file.read(reinterpret_cast<char*>(header), 8)) {
        std::uint64_t size = be32(header);
        std::uint64_t headerSize = 8;
        if (size == 1) {
            if (!file.read(reinterpret_cast<char*>(header + 8), 8))
                break;
            size = be64(header + 8);
            headerSize = 16;
        }
        if (size < headerSize)
            break;
        if (std::memcmp(header + 4, "moov", 4) == 0) {
            // Checked before the allocation, so a bogus size cannot ask for more than 64 MiB.
            if (size - headerSize > kMaxMoovBytes)
                break;
            std::vector<unsigned char> moov(size - headerSize);
            file.seekg(static_cast<std::streamoff>(position + headerSize));
            if (!file.read(reinterpret_cast<char*>(moov.data()), static_cast<std::streamsize>(moov.size())))
                break;
            return moov;
        }
        position += size;
    }
    return {};
}

} // namespace

std::map<int, double> readHorizontalFieldsOfView(const std::filesystem::path& url)
{
    std::map<int, double> result;
    std::ifstream file(url, std::ios::binary);
    if (!file)
        return result;
    const std::vector<unsigned char> moov = readMoov(file);
    forEachBox(moov.data(), moov.data() + moov.size(), [&](const Box& box) {
        if (box.type != "trak")
            return;
        const auto id = trackId(box);
        const auto fov = fieldOfView(box);
        // A track is listed only when both values were found; if two tracks share an ID, the later
        // one replaces the earlier.
        if (id && fov)
            result[*id] = *fov;
    });
    return result;
}

} // namespace quarvane::media
