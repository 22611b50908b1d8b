/*
 * Decodes and encodes 8-bit JPEG images directly through libjpeg. On the reading side, open()
 * parses the header, picks the output colours and collects ICC and EXIF data, after which one call
 * of read() or readBands() decodes the rows. On the writing side, writeStrips() gives each strip
 * its own compressor, then keeps the first strip's headers, corrects their height and appends the
 * scan data of the strips in order. Fatal libjpeg errors become a false result, and warnings set a
 * flag that is tested once the work is done.
 */
#include "platform/still/JpegCodec.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <jpeglib.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "platform/still/OiioStillBackend.hpp"

namespace quarvane::still {
namespace {

// libjpeg reports fatal errors through error_exit, which must not return.
// Every call that can fail runs inside one of the small functions below
// that hold the setjmp, keep only trivial locals and return false after a
// longjmp, so no C++ object is ever skipped.
struct ErrorManager {
    // Must stay the first member: libjpeg hands back a pointer to this part, and the callbacks
    // cast it to the whole ErrorManager.
    jpeg_error_mgr pub{};
    std::jmp_buf jump{};
    bool damaged = false; // a warning: corrupt or truncated data
};

// Jumps to the setjmp armed last, whose function must still be running. For that reason each phase
// (header, ICC, rows) arms `jump` again instead of relying on an earlier call.
void errorExit(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// libjpeg passes −1 for a warning and 0 or more for trace messages, which are dropped. A warning
// doesn't stop the work, so callers have to look at `damaged` afterwards.
void emitMessage(j_common_ptr info, int level)
{
    if (level < 0)
        reinterpret_cast<ErrorManager*>(info->err)->damaged = true;
}

// Replaces the default, which prints to stderr.
void outputMessage(j_common_ptr) {}

void initErrors(ErrorManager& errors)
{
    // Fills in every hook, so it has to come before the three overrides below.
    jpeg_std_error(&errors.pub);
    errors.pub.error_exit = errorExit;
    errors.pub.emit_message = emitMessage;
    errors.pub.output_message = outputMessage;
}

// jpeg_set_defaults samples luma 2×2 for three components, so an MCU row
// covers 16 pixel rows.
constexpr int kMcuSize = 16;

// A restart interval is a 16-bit count of MCUs.
constexpr int kMaxRestartInterval = 65535;
constexpr int kMaxDimension = JPEG_MAX_DIMENSION;

} // namespace

// libjpeg keeps pointers to `bytes` and `errors`, so a State stays at one heap address and can't
// be copied. Moving the unique_ptr leaves these pointers valid.
struct JpegReader::State {
    std::vector<std::uint8_t> bytes;
    ErrorManager errors;
    jpeg_decompress_struct info{};
    bool created = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }
};

namespace {

bool readHeader(JpegReader::State& s)
{
    if (setjmp(s.errors.jump))
        return false;
    jpeg_create_decompress(&s.info);
    // Set outside the reach of the jump: if creation itself fails, the flag stays false and the
    // destructor leaves the struct alone.
    s.created = true;
    jpeg_mem_src(&s.info, s.bytes.data(), static_cast<unsigned long>(s.bytes.size()));
    // libjpeg discards APPn segments unless asked beforehand, so both requests precede
    // jpeg_read_header. APP1 carries EXIF and APP2 the ICC chunks; 0xFFFF is large enough for a
    // segment of any length.
    jpeg_save_markers(&s.info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&s.info, JPEG_APP0 + 2, 0xFFFF);
    return jpeg_read_header(&s.info, TRUE) == JPEG_HEADER_OK;
}

// A file without a profile still returns true and leaves `icc` empty; false means a fatal libjpeg
// error. The joined profile comes from malloc, hence the std::free.
bool readIcc(JpegReader::State& s, std::vector<std::uint8_t>& icc)
{
    if (setjmp(s.errors.jump))
        return false;
    JOCTET* data = nullptr;
    unsigned int length = 0;
    if (jpeg_read_icc_profile(&s.info, &data, &length) && data) {
        icc.assign(data, data + length);
        std::free(data);
    }
    return true;
}

// False when libjpeg stops handing out rows (it would spin otherwise).
bool readAllRows(jpeg_decompress_struct& info, std::ptrdiff_t bytesPerRow,
                 const std::function<std::uint8_t*(int, int)>& bandBuffer,
                 const std::function<void(int, int)>& rowsDone)
{
    const int height = static_cast<int>(info.output_height);
    // A height of 150 gives the bands 0–64, 64–128 and 128–150; the last one is simply shorter.
    for (int begin = 0; begin < height; begin += JpegReader::kBandRows) {
        const int end = std::min(height, begin + JpegReader::kBandRows);
        std::uint8_t* band = bandBuffer(begin, end);
        // libjpeg may deliver fewer rows than requested, so progress is taken from output_scanline
        // and not from `count`. Row pointers are relative to `begin` because the buffer holds just
        // this band.
        while (static_cast<int>(info.output_scanline) < end) {
            const int y = static_cast<int>(info.output_scanline);
            JSAMPROW rows[kMcuSize];
            const int count = std::min(kMcuSize, end - y);
            for (int k = 0; k < count; ++k)
                rows[k] = band + static_cast<std::ptrdiff_t>(y - begin + k) * bytesPerRow;
            if (jpeg_read_scanlines(&info, rows, static_cast<JDIMENSION>(count)) == 0)
                return false;
        }
        rowsDone(begin, end);
    }
    return true;
}

bool decodeRows(JpegReader::State& s, std::ptrdiff_t bytesPerRow,
                const std::function<std::uint8_t*(int, int)>& bandBuffer,
                const std::function<void(int, int)>& rowsDone)
{
    // The callbacks run between libjpeg calls, not inside them, so a longjmp can't cut through one
    // of them.
    if (setjmp(s.errors.jump))
        return false;
    jpeg_start_decompress(&s.info);
    if (!readAllRows(s.info, bytesPerRow, bandBuffer, rowsDone))
        return false;
    // Reads on to the end-of-image marker, so damage behind the last row can still raise the
    // warning flag.
    jpeg_finish_decompress(&s.info);
    return true;
}

std::optional<unsigned> readUnsigned(std::span<const std::uint8_t> d, std::size_t at, int size, bool littleEndian)
{
    // Testing `at` first keeps the subtraction from wrapping around, even for an offset near the
    // top of the range.
    if (at > d.size() || d.size() - at < static_cast<std::size_t>(size))
        return std::nullopt;
    unsigned v = 0;
    // Takes the most significant byte first in either order. The little-endian bytes 2A 00 are
    // read as 00, then 2A, giving 42. `size` must not exceed 4, or high bytes would be shifted
    // out.
    for (int k = 0; k < size; ++k) {
        const unsigned byte = d[at + static_cast<std::size_t>(littleEndian ? size - 1 - k : k)];
        v = (v << 8) | byte;
    }
    return v;
}

// One strip's compressed stream, owned as libjpeg's memory destination
// allocates it.
struct StripStream {
    // Null and zero ask jpeg_mem_dest to allocate the buffer itself with malloc, which is why the
    // destructor uses std::free.
    unsigned char* data = nullptr;
    unsigned long size = 0;
    bool ok = false;

    StripStream() = default;
    StripStream(const StripStream&) = delete;
    StripStream& operator=(const StripStream&) = delete;
    ~StripStream() { std::free(data); }
};

struct StripJob {
    // Either the strip's codes, or a source asked for them from `firstRow`
    // on into `scratch` (kMcuSize rows of `bytesPerRow`).
    const std::uint8_t* rgbx;
    const RgbxRowSource* source;
    // Counted in the whole image, whereas the rows in writeAllRows count from the top of the
    // strip.
    int firstRow;
    std::uint8_t* scratch;
    std::ptrdiff_t bytesPerRow;
    int width;
    int rows;
    int quality;
    unsigned restartInterval;
    const std::uint8_t* icc; // written by the first strip only
    unsigned iccLength;
};

// Feeds one MCU row per call. For a strip with firstRow 256, a source is asked for rows 256–271,
// then 272–287, and so on; the last request may be shorter. `scratch` can be refilled each time
// because libjpeg has taken in the rows when jpeg_write_scanlines returns.
void writeAllRows(jpeg_compress_struct& info, const StripJob& job)
{
    while (info.next_scanline < info.image_height) {
        const int y = static_cast<int>(info.next_scanline);
        JSAMPROW rows[kMcuSize];
        const int count = std::min(kMcuSize, job.rows - y);
        const std::uint8_t* codes = job.rgbx + static_cast<std::ptrdiff_t>(y) * job.bytesPerRow;
        if (job.source) {
            (*job.source)(job.firstRow + y, count, job.scratch, job.bytesPerRow);
            codes = job.scratch;
        }
        // libjpeg's row type isn't const, although it only reads these rows; hence the cast.
        for (int k = 0; k < count; ++k)
            rows[k] = const_cast<JSAMPROW>(codes + static_cast<std::ptrdiff_t>(k) * job.bytesPerRow);
        jpeg_write_scanlines(&info, rows, static_cast<JDIMENSION>(count));
    }
}

// `created` belongs to the caller so that its value is still reliable after a longjmp, and the
// caller can then destroy the compressor on success and failure alike.
bool compressStrip(ErrorManager& errors, jpeg_compress_struct& info, bool& created, const StripJob& job,
                   StripStream& out)
{
    if (setjmp(errors.jump))
        return false;
    jpeg_create_compress(&info);
    created = true;
    jpeg_mem_dest(&info, &out.data, &out.size);
    info.image_width = static_cast<JDIMENSION>(job.width);
    info.image_height = static_cast<JDIMENSION>(job.rows);
    // Four bytes per pixel, the fourth ignored. Both fields must be set before jpeg_set_defaults,
    // which derives the JPEG colour space from the input one.
    info.input_components = 4;
    info.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&info);
    // TRUE limits the quantisation values to 255, as baseline requires. All strips use the same
    // quality and the default Huffman tables, so the first strip's tables can decode the others.
    jpeg_set_quality(&info, job.quality, TRUE);
    // Must follow jpeg_set_defaults, which resets it to 0. No strip holds more MCUs than this, so
    // the encoder writes the interval into the header but puts no restart marker inside the strip.
    info.restart_interval = job.restartInterval;
    jpeg_start_compress(&info, TRUE);
    // libjpeg accepts extra markers only between the start of compression and the first row.
    if (job.iccLength > 0)
        jpeg_write_icc_profile(&info, job.icc, job.iccLength);
    writeAllRows(info, job);
    jpeg_finish_compress(&info);
    return true;
}

// The error manager and compressor are local, so strips can be encoded on several threads at once.
// A warning counts as failure here too.
void encodeStrip(const StripJob& job, StripStream& out)
{
    ErrorManager errors;
    initErrors(errors);
    jpeg_compress_struct info{};
    info.err = &errors.pub;
    bool created = false;
    out.ok = compressStrip(errors, info, created, job, out) && !errors.damaged;
    if (created)
        jpeg_destroy_compress(&info);
}

// Where the entropy-coded data of a single-scan stream starts (just after
// the SOS segment), and where the SOF0 height field sits; 0 when the stream
// is not laid out as libjpeg writes a baseline image.
struct StreamLayout {
    std::size_t scanStart = 0;
    std::size_t heightField = 0;
};

// Walks the segments from just after the two-byte SOI. A segment's length counts its own two bytes
// but not the marker, so an APP0 of length 16 at offset 2 leads to the next marker at 2 + 2 + 16 =
// 20.
StreamLayout layoutOf(const unsigned char* d, std::size_t n)
{
    StreamLayout layout;
    std::size_t i = 2;
    while (i + 4 <= n) {
        if (d[i] != 0xFF)
            return {};
        const unsigned marker = d[i + 1];
        // A marker may be preceded by extra FF fill bytes; step over one at a time.
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        const std::size_t length = (static_cast<std::size_t>(d[i + 2]) << 8) | d[i + 3];
        // The height follows the marker (2 bytes), the length (2) and the sample precision (1).
        if (marker == 0xC0)
            layout.heightField = i + 5;
        if (marker == 0xDA) {
            layout.scanStart = i + 2 + length;
            break;
        }
        i += 2 + length;
    }
    // Requires the stream to end in EOI, with room for it after the scan start. writeStrips relies
    // on this when it subtracts both from the size.
    if (layout.scanStart == 0 || layout.scanStart + 2 > n || d[n - 2] != 0xFF || d[n - 1] != 0xD9)
        return {};
    return layout;
}

} // namespace

JpegReader::JpegReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because deleting the unique_ptr needs the complete State.
JpegReader::~JpegReader() = default;

// Returns null for whatever this decoder doesn't handle, including a header that merely raised a
// warning. Damage in the pixel data shows up later, in readBands.
std::unique_ptr<JpegReader> JpegReader::open(std::vector<std::uint8_t> bytes, long long maxPixels)
{
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF)
        return nullptr;
    auto state = std::make_unique<State>();
    // Has to happen before readHeader, which gives libjpeg the address of these bytes.
    state->bytes = std::move(bytes);
    initErrors(state->errors);
    state->info.err = &state->errors.pub;
    if (!readHeader(*state) || state->errors.damaged)
        return nullptr;
    auto& info = state->info;
    if (info.data_precision != 8)
        return nullptr;
    // The output colour space must be chosen after the header is read and before decompression
    // starts. channels() later derives its answer from it.
    if (info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE)
        info.out_color_space = JCS_GRAYSCALE;
    else if (info.num_components == 3 && (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB))
        info.out_color_space = JCS_RGB;
    else
        return nullptr;
    // Computed in 64 bits: 65500 × 65500 is 4,290,250,000, too much for a 32-bit int.
    const long long pixels = static_cast<long long>(info.image_width) * info.image_height;
    if (info.image_width == 0 || info.image_height == 0 || pixels > maxPixels)
        return nullptr;

    std::vector<std::uint8_t> icc;
    if (!readIcc(*state, icc))
        return nullptr;
    ExifFields exif;
    // APP1 also carries other data, such as XMP, so the prefix decides. The first EXIF block wins
    // and later ones are ignored.
    for (auto* m = info.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            exif = readExif(std::span<const std::uint8_t>(m->data, m->data_length));
            break;
        }
    }
    std::unique_ptr<JpegReader> reader(new JpegReader(std::move(state)));
    reader->exif_ = std::move(exif);
    reader->icc_ = std::move(icc);
    return reader;
}

int JpegReader::width() const
{
    return static_cast<int>(state_->info.image_width);
}

int JpegReader::height() const
{
    return static_cast<int>(state_->info.image_height);
}

int JpegReader::channels() const
{
    return state_->info.out_color_space == JCS_GRAYSCALE ? 1 : 3;
}

// Each band's buffer is simply its place in the full image, so nothing is copied afterwards.
bool JpegReader::read(std::uint8_t* pixels, std::ptrdiff_t bytesPerRow, const std::function<void(int, int)>& rowsDone)
{
    return readBands(
        bytesPerRow, [&](int begin, int) { return pixels + static_cast<std::ptrdiff_t>(begin) * bytesPerRow; },
        rowsDone);
}

bool JpegReader::readBands(std::ptrdiff_t bytesPerRow, const std::function<std::uint8_t*(int, int)>& bandBuffer,
                           const std::function<void(int, int)>& rowsDone)
{
    // The flag is tested after decoding because warnings arise during it. Bands may therefore have
    // been passed to rowsDone before the result turns out false, and the caller must then discard
    // them.
    const bool ok = decodeRows(*state_, bytesPerRow, bandBuffer, rowsDone) && !state_->errors.damaged;
    // Whatever happened, the decompressor is done with.
    state_->errors.damaged = true;
    return ok;
}

namespace {

// A TIFF structure (the body of an EXIF block) read with bounds checks.
struct TiffReader {
    // Begins at the byte-order mark, since offsets inside a TIFF structure count from there.
    std::span<const std::uint8_t> d;
    bool little = true;

    std::optional<unsigned> u(std::size_t at, int size) const { return readUnsigned(d, at, size, little); }

    // Bytes per element; 0 marks an unknown type, whose entry is skipped.
    static std::size_t typeSize(unsigned type)
    {
        switch (type) {
        case 1: case 2: case 6: case 7: return 1; // BYTE, ASCII, SBYTE, UNDEFINED
        case 3: case 8: return 2;                 // SHORT, SSHORT
        case 4: case 9: case 11: return 4;        // LONG, SLONG, FLOAT
        case 5: case 10: case 12: return 8;       // RATIONAL, SRATIONAL, DOUBLE
        default: return 0;
        }
    }

    // visit(tag, type, count, where the value is) for each entry of the IFD
    // at `ifd` whose value lies within the block.
    template <class Visit>
    void forEachEntry(std::size_t ifd, const Visit& visit) const
    {
        // An IFD is a 2-byte count followed by 12-byte entries: tag (2), type (2), element count
        // (4), then the value or its offset (4).
        const auto count = u(ifd, 2);
        if (!count)
            return;
        for (unsigned k = 0; k < *count; ++k) {
            const std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(k);
            const auto tag = u(entry, 2), type = u(entry + 2, 2), n = u(entry + 4, 4);
            // An entry that runs past the block ends the walk, since those after it lie further
            // out still. This also bounds the loop when the count is nonsense.
            if (!tag || !type || !n || !u(entry + 8, 4))
                return;
            const std::size_t unit = typeSize(*type);
            // Limiting the count to the block's size keeps the multiplication below from
            // overflowing.
            if (unit == 0 || *n > d.size())
                continue;
            const std::size_t bytes = unit * *n;
            // Up to 4 bytes are stored in the entry itself, so a single SHORT is read at entry +
            // 8. A RATIONAL needs 8 bytes, so that field holds its offset instead.
            const std::size_t at = bytes <= 4 ? entry + 8 : *u(entry + 8, 4);
            if (at > d.size() || d.size() - at < bytes)
                continue;
            visit(*tag, *type, *n, at);
        }
    }

    // Reads just the first element, and only of SHORT or LONG entries.
    std::optional<unsigned> integer(unsigned type, unsigned n, std::size_t at) const
    {
        if (n < 1)
            return std::nullopt;
        if (type == 3)
            return u(at, 2);
        if (type == 4)
            return u(at, 4);
        return std::nullopt;
    }

    std::optional<std::string> text(unsigned type, unsigned n, std::size_t at) const
    {
        if (type != 2)
            return std::nullopt;
        // Elements of type 2 are one byte each, so forEachEntry has already checked that `n` bytes
        // are present. NULs are removed before trimming, which doesn't treat them as white space
        // and would stop at them.
        std::string value(reinterpret_cast<const char*>(d.data() + at), n);
        while (!value.empty() && value.back() == '\0')
            value.pop_back();
        return trimmedCameraText(std::move(value));
    }

    // Accepts a RATIONAL, SHORT or LONG. The quotient is rounded to float precision, so 28/10
    // yields about 2.79999995. A zero denominator or a value of 0 gives nothing.
    std::optional<double> positive(unsigned type, unsigned n, std::size_t at) const
    {
        std::optional<double> value;
        if (type == 5 && n >= 1) {
            const auto num = u(at, 4), den = u(at + 4, 4);
            if (num && den && *den != 0)
                value = static_cast<float>(static_cast<double>(*num) / static_cast<double>(*den));
        } else if (const auto v = integer(type, n, at)) {
            value = static_cast<double>(*v);
        }
        if (!value || !std::isfinite(*value) || *value <= 0)
            return std::nullopt;
        return value;
    }
};

} // namespace

ExifFields readExif(std::span<const std::uint8_t> app1)
{
    ExifFields fields;
    // The prefix plus the 8-byte TIFF header: byte order, the number 42 and the offset of IFD 0.
    if (app1.size() < 6 + 8 || std::memcmp(app1.data(), "Exif\0\0", 6) != 0)
        return fields;
    TiffReader tiff{app1.subspan(6)};
    if (tiff.d[0] == 'I' && tiff.d[1] == 'I')
        tiff.little = true;
    else if (tiff.d[0] == 'M' && tiff.d[1] == 'M')
        tiff.little = false;
    else
        return fields;
    // Read in the byte order just chosen. An absent value compares unequal as well.
    if (tiff.u(2, 2) != 42u)
        return fields;
    const auto ifd0 = tiff.u(4, 4);
    if (!ifd0)
        return fields;
    // OpenImageIO names a tag the same in either IFD and takes the last
    // value met, reading the EXIF IFD where IFD 0 points to it.
    bool exifIfdRead = false;
    // A std::function because the visitor passes itself on for the nested IFD, which a plain
    // lambda can't do by name.
    std::function<void(unsigned, unsigned, unsigned, std::size_t)> visit = [&](unsigned tag, unsigned type,
                                                                               unsigned n, std::size_t at) {
        switch (tag) {
        // 0 becomes 1 and 9 becomes 8. An unusable entry keeps the earlier value, while for the
        // text and focal length tags below it clears the field.
        case 0x0112:
            if (const auto v = tiff.integer(type, n, at))
                fields.orientation = static_cast<int>(std::clamp(*v, 1u, 8u));
            break;
        case 0x010F:
            fields.make = tiff.text(type, n, at);
            break;
        case 0x0110:
            fields.model = tiff.text(type, n, at);
            break;
        case 0xA434:
            fields.lensModel = tiff.text(type, n, at);
            break;
        case 0x920A:
            fields.focalLength = tiff.positive(type, n, at);
            break;
        case 0xA405:
            fields.focalLength35mm = tiff.positive(type, n, at);
            break;
        case 0x8769:
            // Following the pointer once stops an EXIF IFD that points back to itself from
            // recursing without end. Entries of IFD 0 after the pointer are visited later and so
            // override what the EXIF IFD set.
            if (!exifIfdRead) {
                exifIfdRead = true;
                if (const auto offset = tiff.integer(type, n, at))
                    tiff.forEachEntry(*offset, visit);
            }
            break;
        default:
            break;
        }
    };
    tiff.forEachEntry(*ifd0, visit);
    return fields;
}

int exifOrientation(std::span<const std::uint8_t> app1)
{
    return readExif(app1).orientation;
}

namespace {

// Codes from `rgbx` when it is set, else from `source`.
bool writeStrips(const std::uint8_t* rgbx, const RgbxRowSource* source, int width, int height,
                 std::ptrdiff_t bytesPerRow, int quality, std::span<const std::uint8_t> icc, std::FILE* file,
                 int stripRows)
{
    if (!file || width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension)
        return false;
    // Partial MCUs count as whole ones. At 6000 × 4000 that makes 375 per row and 250 rows; with
    // stripRows 128, strips are 8 MCU rows high, which gives 32 strips and a restart interval of
    // 3000.
    const int mcusPerRow = (width + kMcuSize - 1) / kMcuSize;
    const int mcuRows = (height + kMcuSize - 1) / kMcuSize;
    // A `stripRows` below 16 still gives one MCU row.
    int stripMcuRows = std::max(1, stripRows / kMcuSize);
    // Keeps a strip within one restart interval. A width of 65500 has 4094 MCUs per row, so at
    // most 16 MCU rows fit, or 65504 MCUs.
    stripMcuRows = std::min(stripMcuRows, std::max(1, kMaxRestartInterval / mcusPerRow));
    if (mcusPerRow > kMaxRestartInterval)
        stripMcuRows = mcuRows;
    const int strips = (mcuRows + stripMcuRows - 1) / stripMcuRows;
    // One restart interval per strip: each strip's encoder starts with the
    // DC predictions at zero, exactly where a decoder resets them.
    const unsigned restartInterval = strips > 1 ? static_cast<unsigned>(stripMcuRows * mcusPerRow) : 0u;

    // Sized before the tasks start, so each one writes to its own element without a lock.
    std::vector<StripStream> streams(static_cast<std::size_t>(strips));
    const auto encodeOne = [&](int s) {
        // Strips start on MCU boundaries, so only the last can have a partial MCU row. In the
        // 4000-row example it starts at 31 × 128 = 3968 and has 32 rows.
        const int y0 = s * stripMcuRows * kMcuSize;
        const int rows = std::min(stripMcuRows * kMcuSize, height - y0);
        std::unique_ptr<std::uint8_t[]> scratch;
        if (source)
            scratch.reset(new std::uint8_t[static_cast<std::size_t>(bytesPerRow) * kMcuSize]);
        const StripJob job{rgbx ? rgbx + static_cast<std::ptrdiff_t>(y0) * bytesPerRow : nullptr,
                           source,
                           y0,
                           scratch.get(),
                           bytesPerRow,
                           width,
                           rows,
                           quality,
                           restartInterval,
                           icc.data(),
                           s == 0 ? static_cast<unsigned>(icc.size()) : 0u};
        encodeStrip(job, streams[static_cast<std::size_t>(s)]);
    };
    if (strips == 1)
        encodeOne(0);
    else
        tbb::parallel_for(tbb::blocked_range<int>(0, strips, 1), [&](const tbb::blocked_range<int>& r) {
            for (int s = r.begin(); s < r.end(); ++s)
                encodeOne(s);
        });

    std::vector<StreamLayout> layouts;
    layouts.reserve(streams.size());
    // Every strip is checked before the first write, so an encoding failure leaves `file`
    // untouched.
    for (const auto& stream : streams) {
        if (!stream.ok)
            return false;
        layouts.push_back(layoutOf(stream.data, stream.size));
        if (layouts.back().scanStart == 0)
            return false;
    }
    // The first strip's headers describe the whole image once its height is
    // the full height.
    const StreamLayout& first = layouts.front();
    if (first.heightField == 0 || first.heightField + 2 > first.scanStart)
        return false;
    std::vector<unsigned char> header(streams.front().data, streams.front().data + first.scanStart);
    // Big-endian, so 4000 (0x0FA0) is stored as 0F A0 in place of the first strip's own height.
    header[first.heightField] = static_cast<unsigned char>(height >> 8);
    header[first.heightField + 1] = static_cast<unsigned char>(height & 0xFF);

    bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    for (std::size_t s = 0; ok && s < streams.size(); ++s) {
        // Drops each strip's headers and its two-byte EOI. The encoder pads its last byte, so a
        // marker can follow directly.
        const std::size_t length = streams[s].size - 2 - layouts[s].scanStart;
        ok = std::fwrite(streams[s].data + layouts[s].scanStart, 1, length, file) == length;
        if (ok && s + 1 < streams.size()) {
            // Restart markers count D0 to D7 and wrap: strip 7 is followed by D7, strip 8 by D0.
            // The last strip gets the EOI below instead.
            const unsigned char restart[2] = {0xFF, static_cast<unsigned char>(0xD0 + s % 8)};
            ok = std::fwrite(restart, 1, 2, file) == 2;
        }
    }
    const unsigned char end[2] = {0xFF, 0xD9};
    // True means stdio accepted the bytes; flushing and closing `file` remain with the caller.
    return ok && std::fwrite(end, 1, 2, file) == 2;
}

} // namespace

bool writeJpeg(const std::uint8_t* rgbx, int width, int height, std::ptrdiff_t bytesPerRow, int quality,
               std::span<const std::uint8_t> icc, std::FILE* file, int stripRows)
{
    return rgbx && writeStrips(rgbx, nullptr, width, height, bytesPerRow, quality, icc, file, stripRows);
}

bool writeJpegFromRows(const RgbxRowSource& source, int width, int height, int quality,
                       std::span<const std::uint8_t> icc, std::FILE* file, int stripRows)
{
    // Calling an empty std::function would throw inside an encoding task.
    if (!source)
        return false;
    return writeStrips(nullptr, &source, width, height, static_cast<std::ptrdiff_t>(width) * 4, quality, icc, file,
                       stripRows);
}

} // namespace quarvane::still
