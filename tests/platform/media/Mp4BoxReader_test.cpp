/*
 * Builds small QuickTime files from nested size-and-type boxes, writes them to a temporary folder
 * and checks what readHorizontalFieldsOfView returns, keyed by track id. Boxes are assembled
 * innermost first, because a header needs its payload's finished size. Damaged, foreign or missing
 * files must give an empty result.
 */
#include "platform/media/Mp4BoxReader.hpp"

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/media/MediaTestClips.hpp"

using quarvane::media::readHorizontalFieldsOfView;

namespace {

std::string be32(std::uint32_t v)
{
    // Braces make a string of four bytes, zeros included: 70000 becomes 00 01 11 70.
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string box(const std::string& type, const std::string& payload)
{
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}

// A trak whose first sample entry is an 'avc1' visual entry with `extra` boxes.
std::string trak(std::uint32_t trackId, const std::string& extra)
{
    // Version 0 layout: the id follows 12 bytes in an 84-byte payload.
    const std::string tkhd = box("tkhd", std::string(4, '\0') + std::string(8, '\0') + be32(trackId) + std::string(68, '\0'));
    const std::string entry = box("avc1", std::string(78, '\0') + box("avcC", std::string(7, '\1')) + extra);
    const std::string stsd = box("stsd", std::string(4, '\0') + be32(1) + entry);
    return box("trak", tkhd + box("mdia", box("minf", box("stbl", stsd))));
}

} // namespace

TEST(Mp4BoxReader, FindsTheFieldOfViewOfEachTrackThatRecordsOne)
{
    quarvane::testing::TempDir dir;
    const auto file = dir / "hfov.mov";
    {
        // This scope closes the stream, so the data is flushed before the reader opens the file.
        std::ofstream out(file, std::ios::binary);
        out << box("ftyp", "qt  " + be32(0)) << box("mdat", std::string(16, 'x'))
            << box("moov", box("mvhd", std::string(100, '\0')) + trak(1, box("hfov", be32(70000))) + trak(2, ""));
    }
    const auto fov = readHorizontalFieldsOfView(file);
    // Track 2 carries no hfov, so it must be absent, not zero.
    ASSERT_EQ(fov.size(), 1u);
    EXPECT_EQ(fov.at(1), 70000.0);
}

TEST(Mp4BoxReader, MalformedOrForeignFilesGiveNothing)
{
    quarvane::testing::TempDir dir;
    const auto truncated = dir / "truncated.mov";
    {
        // A moov that claims more bytes than the file holds.
        std::ofstream out(truncated, std::ios::binary);
        out << be32(4000) << "moov" << std::string(20, '\0');
    }
    EXPECT_TRUE(readHorizontalFieldsOfView(truncated).empty());
    const auto text = dir / "text.mov";
    // Five bytes cannot hold an 8-byte box header.
    std::ofstream(text) << "hello";
    EXPECT_TRUE(readHorizontalFieldsOfView(text).empty());
    EXPECT_TRUE(readHorizontalFieldsOfView(dir / "missing.mov").empty());
}
