#include "platform/still/StillImageIO.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <system_error>

#include <lcms2.h>
#include <tbb/task_group.h>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/still/JpegCodec.hpp"
#include "platform/still/OiioStillBackend.hpp"
#include "platform/still/StillIccProfile.hpp"

namespace quarvane::still {
namespace {

namespace fs = std::filesystem;
using Matrix3 = std::array<double, 9>;

// Beyond this a file is more likely hostile than a photograph; refusing it
// keeps a forged header from asking for gigabytes.
constexpr long long kMaxPixels = 1LL << 28;

// An open still through the OpenImageIO module, closed when it goes.
struct OiioInput {
    const OiioStillBackend* backend = nullptr;
    OiioStillInput* input = nullptr;
    OiioStillHeader header;

    OiioInput() = default;
    OiioInput(const OiioInput&) = delete;
    OiioInput& operator=(const OiioInput&) = delete;
    ~OiioInput()
    {
        if (input)
            backend->close(input);
    }
};

// Null when the file cannot be opened as an image (or the module that reads
// non-JPEG stills is missing).
std::unique_ptr<OiioInput> openInput(const fs::path& url)
{
    const OiioStillBackend* backend = oiioStillBackend();
    if (!backend)
        return nullptr;
    auto opened = std::make_unique<OiioInput>();
    opened->backend = backend;
    opened->input = backend->open(url.c_str(), &opened->header);
    if (!opened->input)
        return nullptr;
    const auto& h = opened->header;
    if (h.width <= 0 || h.height <= 0 || h.channels <= 0 || static_cast<long long>(h.width) * h.height > kMaxPixels)
        return nullptr;
    return opened;
}

int alphaChannel(const OiioStillHeader& h)
{
    if (h.alphaChannel >= 0 && h.alphaChannel < h.channels)
        return h.alphaChannel;
    if (h.channels == 2)
        return 1;
    if (h.channels >= 4)
        return 3;
    return -1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

Matrix3 multiply(const Matrix3& a, const Matrix3& b)
{
    Matrix3 m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
    return m;
}

std::optional<Matrix3> inverse(const Matrix3& m)
{
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (!std::isfinite(det) || std::abs(det) < 1e-12)
        return std::nullopt;
    const double k = 1.0 / det;
    return Matrix3{(m[4] * m[8] - m[5] * m[7]) * k, (m[2] * m[7] - m[1] * m[8]) * k, (m[1] * m[5] - m[2] * m[4]) * k,
                   (m[5] * m[6] - m[3] * m[8]) * k, (m[0] * m[8] - m[2] * m[6]) * k, (m[2] * m[3] - m[0] * m[5]) * k,
                   (m[3] * m[7] - m[4] * m[6]) * k, (m[1] * m[6] - m[0] * m[7]) * k, (m[0] * m[4] - m[1] * m[3]) * k};
}

// RGB → PCS XYZ (D50) of a matrix-shaper profile: its colorants as columns.
std::optional<Matrix3> colorantMatrix(cmsHPROFILE profile)
{
    const auto* r = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, cmsSigRedColorantTag));
    const auto* g = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, cmsSigGreenColorantTag));
    const auto* b = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, cmsSigBlueColorantTag));
    if (!r || !g || !b)
        return std::nullopt;
    return Matrix3{r->X, g->X, b->X, r->Y, g->Y, b->Y, r->Z, g->Z, b->Z};
}

// How one source's code values become linear working-space RGB. Matrix-shaper
// profiles (nearly every photograph's) run as three curves and a 3×3 matrix;
// anything else goes through a full Little CMS transform.
struct SourceDecoder {
    bool linear = false;                       // values are already linear Rec.709
    std::array<const cmsToneCurve*, 3> curves{}; // owned by `profile`
    Matrix3 matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
    cmsHTRANSFORM transform = nullptr;
    IccProfileHandle profile;
    IccProfileHandle working;

    SourceDecoder() = default;
    SourceDecoder(const SourceDecoder&) = delete;
    SourceDecoder& operator=(const SourceDecoder&) = delete;
    ~SourceDecoder()
    {
        if (transform)
            cmsDeleteTransform(transform);
    }
};

// Whether `profile` describes pixels with `colourChannels` colour channels.
bool profileFits(cmsHPROFILE profile, int colourChannels)
{
    const auto space = cmsGetColorSpace(profile);
    return colourChannels >= 3 ? space == cmsSigRgbData : space == cmsSigGrayData || space == cmsSigRgbData;
}

void setUpDecoder(SourceDecoder& d, IccProfileHandle profile, int colourChannels)
{
    d.profile = std::move(profile);
    d.working = makeLinearRec709Profile();
    auto* h = d.profile.get();
    const bool gray = cmsGetColorSpace(h) == cmsSigGrayData;
    if (gray) {
        const auto* trc = static_cast<const cmsToneCurve*>(cmsReadTag(h, cmsSigGrayTRCTag));
        if (trc) {
            d.curves = {trc, trc, trc};
            return; // grey maps to neutral: identity matrix
        }
    } else if (cmsIsMatrixShaper(h)) {
        const auto* r = static_cast<const cmsToneCurve*>(cmsReadTag(h, cmsSigRedTRCTag));
        const auto* g = static_cast<const cmsToneCurve*>(cmsReadTag(h, cmsSigGreenTRCTag));
        const auto* b = static_cast<const cmsToneCurve*>(cmsReadTag(h, cmsSigBlueTRCTag));
        const auto src = colorantMatrix(h);
        const auto dst = colorantMatrix(d.working.get());
        const auto dstInverse = dst ? inverse(*dst) : std::nullopt;
        if (r && g && b && src && dstInverse) {
            d.curves = {r, g, b};
            d.matrix = multiply(*dstInverse, *src);
            return;
        }
    }
    const cmsUInt32Number inFormat = gray ? TYPE_GRAY_FLT : TYPE_RGB_FLT;
    (void)colourChannels;
    d.transform = cmsCreateTransform(h, inFormat, d.working.get(), TYPE_RGB_FLT, INTENT_PERCEPTUAL,
                                     cmsFLAGS_NOCACHE);
}

// Soft shoulder on the largest channel above 0.8: slope 1 at the knee and
// approaching 1 at infinity, so hue is kept and nothing clips abruptly.
inline void toneMapPixel(float& r, float& g, float& b)
{
    constexpr float knee = 0.8f;
    const float m = std::max(r, std::max(g, b));
    if (!(m > knee))
        return;
    const float x = (m - knee) / (1.0f - knee);
    const float mapped = knee + (1.0f - knee) * (x / (1.0f + x));
    const float k = mapped / m;
    r *= k;
    g *= k;
    b *= k;
}

template <typename T>
constexpr float codeScale()
{
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return 1.0f / 255.0f;
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return 1.0f / 65535.0f;
    else
        return 1.0f;
}

// Interleaved code values of a decoded still, top row first.
template <typename T>
struct CodeRows {
    const std::uint8_t* base = nullptr;
    std::ptrdiff_t bytesPerRow = 0;
    int width = 0;
    int height = 0;
    int channels = 0;
    int alpha = -1; // the alpha channel's index, −1 without
    int firstRow = 0; // the image row `base` holds, when it holds only a band
    const T* row(int y) const
    {
        return reinterpret_cast<const T*>(base + static_cast<std::ptrdiff_t>(y - firstRow) * bytesPerRow);
    }
};

// Turns rows of code values into working-space pixels of the same rows of
// `out`; built once per image, then run over bands of rows in any order.
template <typename T>
class PixelConverter {
public:
    PixelConverter(const SourceDecoder& d, int channels, int alpha, bool toneMap)
        : d_(d), alpha_(alpha), colourChannels_((alpha >= 0 ? channels - 1 : channels) >= 3 ? 3 : 1),
          toneMap_(toneMap)
    {
        // Integer sources decode through per-code tables; float sources
        // evaluate the curves directly.
        if (tabulated && !d.linear && !d.transform) {
            const std::size_t codes = std::is_same_v<T, std::uint8_t> ? 256 : 65536;
            for (int c = 0; c < 3; ++c) {
                if (c > 0 && d.curves[c] == d.curves[0]) {
                    tables_[c] = tables_[0];
                    continue;
                }
                tables_[c].resize(codes);
                for (std::size_t i = 0; i < codes; ++i)
                    tables_[c][i] = cmsEvalToneCurveFloat(d.curves[c], static_cast<float>(i) * scale);
            }
        }
        for (int k = 0; k < 9; ++k)
            m_[k] = static_cast<float>(d.matrix[k]);
    }

    void rows(const CodeRows<T>& src, image::Image& out, int begin, int end) const
    {
        if constexpr (tabulated) {
            if (!d_.linear && !d_.transform && !toneMap_) {
                plainRows(src, out, begin, end);
                return;
            }
        }
        generalRows(src, out, begin, end);
    }

private:
    static constexpr bool tabulated = !std::is_same_v<T, float>;
    static constexpr float scale = codeScale<T>();

    // The common case (8/16-bit RGB or grey through curves and a matrix) in
    // one pass per row, with no per-value branches; the same arithmetic as
    // the general loop below.
    void plainRows(const CodeRows<T>& src, image::Image& out, int begin, int end) const
    {
        const float* t0 = tables_[0].data();
        const float* t1 = tables_[1].data();
        const float* t2 = tables_[2].data();
        const int c1 = colourChannels_ == 3 ? 1 : 0;
        const int c2 = colourChannels_ == 3 ? 2 : 0;
        const int w = src.width, nch = src.channels, alpha = alpha_;
        const auto& m = m_;
        for (int row = begin; row < end; ++row) {
            const T* px = src.row(row);
            const auto p = image::rowPointers(out, row);
            for (int x = 0; x < w; ++x) {
                const T* q = px + static_cast<std::ptrdiff_t>(x) * nch;
                const float v0 = t0[q[0]], v1 = t1[q[c1]], v2 = t2[q[c2]];
                const float r = m[0] * v0 + m[1] * v1 + m[2] * v2;
                const float g = m[3] * v0 + m[4] * v1 + m[5] * v2;
                const float b = m[6] * v0 + m[7] * v1 + m[8] * v2;
                // An integer code times 1/max is within 0…1 already.
                const float a = alpha >= 0 ? static_cast<float>(q[alpha]) * scale : 1.0f;
                p.r[x] = r * a;
                p.g[x] = g * a;
                p.b[x] = b * a;
                p.a[x] = a;
            }
        }
    }

    void generalRows(const CodeRows<T>& src, image::Image& out, int begin, int end) const
    {
        const auto& d = d_;
        const auto& m = m_;
        const int w = src.width, nch = src.channels, alpha = alpha_, colourChannels = colourChannels_;
        std::vector<float> rgb(static_cast<std::size_t>(w) * 3);
        std::vector<float> grey;
        for (int row = begin; row < end; ++row) {
            const T* px = src.row(row);
            auto p = image::rowPointers(out, row);
            if (d.transform) {
                if (colourChannels == 1 && cmsGetColorSpace(d.profile.get()) == cmsSigGrayData) {
                    grey.resize(static_cast<std::size_t>(w));
                    for (int x = 0; x < w; ++x)
                        grey[x] = static_cast<float>(px[x * nch]) * scale;
                    cmsDoTransform(d.transform, grey.data(), rgb.data(), static_cast<cmsUInt32Number>(w));
                } else {
                    for (int x = 0; x < w; ++x)
                        for (int c = 0; c < 3; ++c)
                            rgb[x * 3 + c] = static_cast<float>(px[x * nch + (colourChannels == 3 ? c : 0)]) * scale;
                    cmsDoTransform(d.transform, rgb.data(), rgb.data(), static_cast<cmsUInt32Number>(w));
                }
            } else {
                for (int x = 0; x < w; ++x) {
                    float v[3];
                    for (int c = 0; c < 3; ++c) {
                        const T code = px[x * nch + (colourChannels == 3 ? c : 0)];
                        if (d.linear)
                            v[c] = static_cast<float>(code) * scale;
                        else if constexpr (tabulated)
                            v[c] = tables_[c][code];
                        else
                            v[c] = cmsEvalToneCurveFloat(d.curves[c], static_cast<float>(code));
                    }
                    rgb[x * 3 + 0] = m[0] * v[0] + m[1] * v[1] + m[2] * v[2];
                    rgb[x * 3 + 1] = m[3] * v[0] + m[4] * v[1] + m[5] * v[2];
                    rgb[x * 3 + 2] = m[6] * v[0] + m[7] * v[1] + m[8] * v[2];
                }
            }
            for (int x = 0; x < w; ++x) {
                float r = rgb[x * 3], g = rgb[x * 3 + 1], b = rgb[x * 3 + 2];
                if (toneMap_)
                    toneMapPixel(r, g, b);
                float a = alpha >= 0 ? static_cast<float>(px[x * nch + alpha]) * scale : 1.0f;
                a = std::clamp(std::isfinite(a) ? a : 1.0f, 0.0f, 1.0f);
                p.r[x] = r * a;
                p.g[x] = g * a;
                p.b[x] = b * a;
                p.a[x] = a;
            }
        }
    }

    const SourceDecoder& d_;
    int alpha_;
    int colourChannels_;
    bool toneMap_;
    std::array<std::vector<float>, 3> tables_;
    std::array<float, 9> m_{};
};

template <typename T>
image::Image convertPixels(const CodeRows<T>& src, const SourceDecoder& d, bool toneMap)
{
    const PixelConverter<T> convert(d, src.channels, src.alpha, toneMap);
    image::Image out(image::Rect{0, 0, src.width, src.height});
    image::parallelRows(src.width, src.height, [&](int begin, int end) { convert.rows(src, out, begin, end); });
    return out;
}

// How a still's code values become working-space light: the requested
// colour space, else the file's usable ICC profile, else scene-linear for
// untagged floating-point files, else sRGB. False when the profile chosen
// cannot be used.
bool chooseDecoder(SourceDecoder& decoder, const StillDecodeOptions& options, const std::vector<std::uint8_t>& icc,
                   int colourChannels, bool floatingPoint, const std::string& declaredColorSpace)
{
    IccProfileHandle profile;
    if (options.colorSpace) {
        profile = makeIccProfile(*options.colorSpace == ColorSpace::deviceRGB ? ColorSpace::sRGB : *options.colorSpace);
    } else if (!icc.empty()) {
        profile = openIccProfile(icc);
        if (profile && !profileFits(profile.get(), colourChannels))
            profile.reset();
    }
    if (!profile && !options.colorSpace && floatingPoint) {
        // Floating-point files without a profile hold scene-linear light.
        decoder.linear = declaredColorSpace.empty() || equalsIgnoringCase(declaredColorSpace, "linear") ||
                         equalsIgnoringCase(declaredColorSpace, "scene_linear") ||
                         equalsIgnoringCase(declaredColorSpace, "lin_rec709");
    }
    if (!decoder.linear) {
        if (!profile)
            profile = makeIccProfile(ColorSpace::sRGB);
        setUpDecoder(decoder, std::move(profile), colourChannels);
        if (!decoder.transform && !decoder.curves[0])
            return false;
    }
    return true;
}

// The stored pixels turned upright as EXIF orientation 2…8 asks; `width`
// and `height` are the stored size. Written out from the standard's row and
// column meanings: 5 is the transpose, 7 the transverse (OpenImageIO 2.4's
// reorient swaps those two).
std::unique_ptr<std::uint8_t[]> orientCodes(const std::uint8_t* codes, int width, int height, int pixelBytes,
                                            int orientation)
{
    const bool turned = orientation >= 5;
    const int ow = turned ? height : width, oh = turned ? width : height;
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[static_cast<std::size_t>(ow) * oh * pixelBytes]);
    image::parallelRows(ow, oh, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            std::uint8_t* dst = out.get() + static_cast<std::ptrdiff_t>(y) * ow * pixelBytes;
            for (int x = 0; x < ow; ++x) {
                int sx = x, sy = y;
                switch (orientation) {
                case 2: sx = width - 1 - x; break;
                case 3: sx = width - 1 - x; sy = height - 1 - y; break;
                case 4: sy = height - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = height - 1 - x; break;
                case 7: sx = width - 1 - y; sy = height - 1 - x; break;
                case 8: sx = width - 1 - y; sy = x; break;
                default: break;
                }
                std::memcpy(dst + static_cast<std::ptrdiff_t>(x) * pixelBytes,
                            codes + (static_cast<std::ptrdiff_t>(sy) * width + sx) * pixelBytes,
                            static_cast<std::size_t>(pixelBytes));
            }
        }
    });
    return out;
}

// The file's bytes, or its first `limit` bytes when it is longer.
std::optional<std::vector<std::uint8_t>> readFileBytes(const fs::path& url, std::streamoff limit)
{
    std::error_code ec;
    if (!fs::is_regular_file(url, ec))
        return std::nullopt;
    std::ifstream in(url, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = std::min(static_cast<std::streamoff>(in.tellg()), limit);
    if (size <= 0)
        return std::nullopt;
    in.seekg(0, std::ios::beg);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
        return std::nullopt;
    return bytes;
}

// The file as a JPEG libjpeg-turbo reads directly; null for anything else.
// With a `limit`, only that many leading bytes are read: enough for the
// headers of nearly every file (a reader that meets the end of them while
// reading the headers is refused, so a longer header is read in full).
std::unique_ptr<JpegReader> openPlainJpeg(const fs::path& url,
                                          std::streamoff limit = std::numeric_limits<std::streamoff>::max())
{
    {
        std::ifstream in(url, std::ios::binary);
        char magic[3] = {};
        if (!in.read(magic, 3) || static_cast<unsigned char>(magic[0]) != 0xFF ||
            static_cast<unsigned char>(magic[1]) != 0xD8 || static_cast<unsigned char>(magic[2]) != 0xFF)
            return nullptr;
    }
    auto bytes = readFileBytes(url, limit);
    if (!bytes)
        return nullptr;
    const bool whole = static_cast<std::streamoff>(bytes->size()) < limit;
    auto reader = JpegReader::open(std::move(*bytes), kMaxPixels);
    if (!reader && !whole)
        return openPlainJpeg(url);
    return reader;
}

// A plain JPEG decoded by libjpeg-turbo directly, each band of rows
// converted on another thread while the next is decoded. None when the
// file is not such a JPEG or its data is damaged: OpenImageIO then reads it
// (and reports what is wrong with it).
std::optional<image::Image> decodeJpegDirectly(const fs::path& url, const StillDecodeOptions& options)
{
    const auto reader = openPlainJpeg(url);
    if (!reader)
        return std::nullopt;
    const int w = reader->width(), h = reader->height(), nch = reader->channels();
    const int orientation = options.applyOrientation ? reader->orientation() : 1;
    SourceDecoder decoder;
    if (!chooseDecoder(decoder, options, reader->iccProfile(), nch >= 3 ? 3 : 1, false, {}))
        return std::nullopt;

    const std::ptrdiff_t bytesPerRow = static_cast<std::ptrdiff_t>(w) * nch;
    if (orientation == 1) {
        // Upright rows need no whole-image buffer: each band is decoded into
        // one of a few buffers that stay in cache and is converted from there
        // by a task while the next band decodes. A buffer still being
        // converted when its turn comes round means the conversions lag;
        // waiting for them all (helping to run them) keeps the ring safe
        // without blocking a thread the tasks might need.
        constexpr int kRing = 8;
        const std::size_t bandBytes = static_cast<std::size_t>(bytesPerRow) * JpegReader::kBandRows;
        std::unique_ptr<std::uint8_t[]> ring(new std::uint8_t[bandBytes * kRing]);
        std::array<std::atomic<bool>, kRing> converting{};
        const auto slotOf = [](int begin) { return static_cast<std::size_t>(begin / JpegReader::kBandRows % kRing); };
        const PixelConverter<std::uint8_t> convert(decoder, nch, -1, false);
        // Faulted in by the conversion tasks, a band at a time, beside the
        // decode.
        image::Image out = image::Image::faultedOnWrite(image::Rect{0, 0, w, h});
        tbb::task_group tasks;
        bool ok = false;
        try {
            ok = reader->readBands(
                bytesPerRow,
                [&](int begin, int) {
                    const std::size_t slot = slotOf(begin);
                    if (converting[slot].load(std::memory_order_acquire))
                        tasks.wait();
                    return ring.get() + slot * bandBytes;
                },
                [&](int begin, int end) {
                    const std::size_t slot = slotOf(begin);
                    converting[slot].store(true, std::memory_order_relaxed);
                    const CodeRows<std::uint8_t> band{ring.get() + slot * bandBytes, bytesPerRow, w, h, nch, -1, begin};
                    tasks.run([&convert, &out, &converting, band, slot, begin, end] {
                        out.faultInRows(begin, end);
                        convert.rows(band, out, begin, end);
                        converting[slot].store(false, std::memory_order_release);
                    });
                });
        } catch (...) {
            tasks.wait();
            throw;
        }
        tasks.wait();
        if (!ok)
            return std::nullopt;
        return out;
    }
    std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[static_cast<std::size_t>(bytesPerRow) * h]);
    if (!reader->read(codes.get(), bytesPerRow, [](int, int) {}))
        return std::nullopt;
    const auto upright = orientCodes(codes.get(), w, h, nch, orientation);
    codes.reset();
    const bool turned = orientation >= 5;
    const int ow = turned ? h : w;
    const CodeRows<std::uint8_t> src{upright.get(), static_cast<std::ptrdiff_t>(ow) * nch, ow, turned ? w : h, nch, -1};
    return convertPixels(src, decoder, false);
}

fs::path temporarySibling(const fs::path& url)
{
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const auto tag = std::to_string(rd()) + "-" + std::to_string(counter++);
    // Appended piece by piece: GCC 12 warns (-Wrestrict, falsely) on the
    // chained operator+ at -O3.
    std::string name = ".";
    name += url.filename().string();
    name += ".tmp-";
    name += tag;
    return url.parent_path() / name;
}

} // namespace

StillIOError::StillIOError(Kind kind, std::filesystem::path url, const std::string& detail)
    : std::runtime_error(detail), kind_(kind), url_(std::move(url))
{
}

std::optional<StillProperties> readStillProperties(const std::filesystem::path& url)
{
    StillProperties props;
    int alpha = -1;
    // The properties need only the headers, not the whole file.
    constexpr std::streamoff kHeaderBytes = std::streamoff{256} << 10;
    if (auto jpeg = openPlainJpeg(url, kHeaderBytes)) {
        const ExifFields& exif = jpeg->exif();
        props.formatName = "jpeg";
        props.width = jpeg->width();
        props.height = jpeg->height();
        props.orientation = exif.orientation;
        props.channels = jpeg->channels();
        props.iccProfile = jpeg->iccProfile();
        props.cameraMake = exif.make;
        props.cameraModel = exif.model;
        props.lensModel = exif.lensModel;
        props.focalLength = exif.focalLength;
        props.focalLength35mm = exif.focalLength35mm;
    } else {
        const auto input = openInput(url);
        if (!input)
            return std::nullopt;
        const auto& h = input->header;
        props.formatName = h.formatName;
        props.width = h.width;
        props.height = h.height;
        props.orientation = std::clamp(h.orientation, 1, 8);
        props.channels = h.channels;
        props.floatingPoint = h.storedType == StillCodeType::f32;
        props.iccProfile = h.iccProfile;
        props.cameraMake = h.make;
        props.cameraModel = h.model;
        props.lensModel = h.lensModel;
        props.focalLength = h.focalLength;
        props.focalLength35mm = h.focalLength35mm;
        alpha = alphaChannel(h);
    }
    if (!props.iccProfile.empty()) {
        const auto profile = openIccProfile(props.iccProfile);
        props.profileName = iccDescription(profile.get());
        props.colorModel = iccColorModel(profile.get());
    }
    if (!props.colorModel) {
        const int colour = alpha >= 0 ? props.channels - 1 : props.channels;
        props.colorModel = colour >= 3 ? "RGB" : "Gray";
    }
    return props;
}

image::Image decodeStill(const std::filesystem::path& url, const StillDecodeOptions& options)
{
    if (options.directJpeg) {
        if (auto image = decodeJpegDirectly(url, options))
            return std::move(*image);
    }
    const auto input = openInput(url);
    if (!input)
        throw StillIOError(StillIOError::Kind::unreadable, url, "not a readable image: " + url.string());
    const OiioStillHeader& spec = input->header;
    const int nch = spec.channels;
    const int alpha = alphaChannel(spec);
    const int colourChannels = (alpha >= 0 ? nch - 1 : nch) >= 3 ? 3 : 1;
    const StillCodeType readType = spec.storedType;

    const int pixelBytes = nch * (readType == StillCodeType::u8 ? 1 : readType == StillCodeType::u16 ? 2 : 4);
    const std::ptrdiff_t storedRowBytes = static_cast<std::ptrdiff_t>(spec.width) * pixelBytes;
    std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[static_cast<std::size_t>(storedRowBytes) * spec.height]);
    std::string error;
    if (!input->backend->read(input->input, readType, codes.get(), &error))
        throw StillIOError(StillIOError::Kind::unreadable, url, error);
    const int orientation = options.applyOrientation ? std::clamp(spec.orientation, 1, 8) : 1;
    const bool turned = orientation >= 5;
    if (orientation != 1)
        codes = orientCodes(codes.get(), spec.width, spec.height, pixelBytes, orientation);

    SourceDecoder decoder;
    if (!chooseDecoder(decoder, options, spec.iccProfile, colourChannels, readType == StillCodeType::f32,
                       spec.declaredColorSpace))
        throw StillIOError(StillIOError::Kind::unreadable, url, "unusable colour profile in " + url.string());

    const bool toneMap = options.toneMapHDRToSDR && readType == StillCodeType::f32;
    const int width = turned ? spec.height : spec.width;
    const int height = turned ? spec.width : spec.height;
    const auto convert = [&]<typename T>(T) {
        const CodeRows<T> src{codes.get(), static_cast<std::ptrdiff_t>(width) * pixelBytes, width, height, nch, alpha};
        return convertPixels(src, decoder, toneMap);
    };
    switch (readType) {
    case StillCodeType::u8:
        return convert(std::uint8_t{});
    case StillCodeType::f32:
        return convert(float{});
    case StillCodeType::u16:
        break;
    }
    return convert(std::uint16_t{});
}

namespace {

// `consumed` is the image itself when its rows may be given back as they are
// converted, else null.
void encodeStillFrom(const image::Image& image, image::Image* consumed, const std::filesystem::path& url,
                     StillFileFormat format, double jpegQuality, ColorSpace space)
{
    const auto fail = [&](const std::string& detail) {
        throw StillIOError(StillIOError::Kind::writeFailed, url, detail);
    };
    if (image.empty())
        fail("nothing to write to " + url.string());
    const int w = image.width(), h = image.height();
    const auto curve = space == ColorSpace::itur709 ? image::TransferCurve::bt709 : image::TransferCurve::sRGB;

    const bool png = format == StillFileFormat::png;
    const auto icc = iccProfileBytes(space);
    const fs::path temporary = temporarySibling(url);
    const auto discard = [&] {
        std::error_code ec;
        fs::remove(temporary, ec);
    };
    if (png) {
        const OiioStillBackend* backend = oiioStillBackend();
        if (!backend)
            fail("no PNG encoder for " + url.string());
        // Left uninitialised: the conversion writes every byte, on all threads.
        std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[static_cast<std::size_t>(w) * h * 4]);
        image::toRgba8(image, pixels.get(), static_cast<std::ptrdiff_t>(w) * 4, curve);
        if (consumed) {
            // Gone before the long compression, and not left in the cache.
            consumed->releaseRows(0, h);
            *consumed = image::Image();
        }
        std::string error;
        if (!backend->writePng(temporary.c_str(), pixels.get(), w, h, icc.data(), icc.size(), &error)) {
            discard();
            fail(error.empty() ? "could not write " + url.string() : error);
        }
    } else {
        const double q = std::isfinite(jpegQuality) ? std::clamp(jpegQuality, 0.0, 1.0) : 1.0;
        const int quality = std::clamp(static_cast<int>(std::lround(q * 100.0)), 1, 100);
        std::FILE* file = std::fopen(temporary.c_str(), "wb");
        if (!file)
            fail("could not create " + temporary.string());
        // Each strip's task converts its rows just before compressing them.
        const RgbxRowSource codes = [&image, consumed, curve](int firstRow, int rows, std::uint8_t* rgbx,
                                                              std::ptrdiff_t bytesPerRow) {
            image::toRgba8Rows(image, firstRow, rows, rgbx, bytesPerRow, curve);
            if (consumed)
                consumed->releaseRows(firstRow, firstRow + rows);
        };
        bool ok = writeJpegFromRows(codes, w, h, quality, icc, file);
        ok = std::fclose(file) == 0 && ok;
        if (!ok) {
            discard();
            fail("could not write " + url.string());
        }
    }
    std::error_code ec;
    fs::rename(temporary, url, ec);
    if (ec) {
        discard();
        fail(ec.message());
    }
}

} // namespace

void encodeStill(const image::Image& image, const std::filesystem::path& url, StillFileFormat format,
                 double jpegQuality, ColorSpace space)
{
    encodeStillFrom(image, nullptr, url, format, jpegQuality, space);
}

void encodeStill(image::Image&& image, const std::filesystem::path& url, StillFileFormat format,
                 double jpegQuality, ColorSpace space)
{
    encodeStillFrom(image, &image, url, format, jpegQuality, space);
}

} // namespace quarvane::still
