#include "platform/media/MediaColor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#ifdef __AVX2__
#include <immintrin.h>
#endif
#include "platform/image/SimdLanes.hpp"

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "platform/image/ImageParallel.hpp"
#include "platform/media/MediaTypes.hpp"

namespace quarvane::media {

void AVFrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }

SharedFrame shareFrame(const AVFrame& frame)
{
    AVFrame* copy = av_frame_alloc();
    if (!copy || av_frame_ref(copy, &frame) < 0) {
        av_frame_free(&copy);
        throw MediaError("Out of memory holding a decoded frame", AVERROR(ENOMEM));
    }
    return SharedFrame(copy, AVFrameFree());
}

FramePtr allocateEncoderFrame(int width, int height)
{
    FramePtr frame(av_frame_alloc());
    if (!frame)
        throw MediaError("Out of memory for a frame to encode", AVERROR(ENOMEM));
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (int rc = av_frame_get_buffer(frame.get(), 0); rc < 0)
        throwAvError("Out of memory for a frame to encode", rc);
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_BT709;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    return frame;
}

float bt709Encode(float linear)
{
    if (!(linear > 0.0f))
        return 0.0f;
    return linear < 0.018f ? 4.5f * linear : 1.099f * std::pow(linear, 0.45f) - 0.099f;
}

float bt709Decode(float encoded)
{
    if (!(encoded > 0.0f))
        return 0.0f;
    return encoded < 0.081f ? encoded / 4.5f : std::pow((encoded + 0.099f) / 1.099f, 1.0f / 0.45f);
}

float pqDecodeNits(float encoded)
{
    constexpr double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
    constexpr double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
    const double e = std::pow(std::clamp(double(encoded), 0.0, 1.0), 1.0 / m2);
    return static_cast<float>(10000.0 * std::pow(std::max(e - c1, 0.0) / (c2 - c3 * e), 1.0 / m1));
}

float hlgDecodeScene(float encoded)
{
    constexpr double a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.55991073; // c = 0.5 − a·ln(4a)
    const double e = std::clamp(double(encoded), 0.0, 1.0);
    return static_cast<float>(e <= 0.5 ? e * e / 3.0 : (std::exp((e - c) / a) + b) / 12.0);
}

float toneMapShoulder(float value)
{
    constexpr float knee = 0.5f;
    if (!(value > knee))
        return value;
    const float x = value - knee;
    return knee + x / (1.0f + x / (1.0f - knee));
}

FrameInterpretation interpretFrame(const AVFrame& frame)
{
    FrameInterpretation result;
    switch (frame.color_trc) {
    case AVCOL_TRC_SMPTE2084: result.transfer = VideoTransfer::pq; break;
    case AVCOL_TRC_ARIB_STD_B67: result.transfer = VideoTransfer::hlg; break;
    case AVCOL_TRC_IEC61966_2_1: result.transfer = VideoTransfer::sRGB; break;
    case AVCOL_TRC_LINEAR: result.transfer = VideoTransfer::linear; break;
    case AVCOL_TRC_GAMMA22: result.transfer = VideoTransfer::gamma22; break;
    case AVCOL_TRC_GAMMA28: result.transfer = VideoTransfer::gamma28; break;
    default: result.transfer = VideoTransfer::bt709; break;
    }
    switch (frame.color_primaries) {
    case AVCOL_PRI_BT2020: result.primaries = VideoPrimaries::bt2020; break;
    case AVCOL_PRI_SMPTE432: result.primaries = VideoPrimaries::displayP3; break;
    case AVCOL_PRI_SMPTE431: result.primaries = VideoPrimaries::dciP3; break;
    default: result.primaries = VideoPrimaries::bt709; break;
    }
    return result;
}

namespace {
constexpr int kCodeValues = 65536;

// The quantiser both forms of valuesToCodes share: clamp, scale, round half
// up; the scale and the half are one fused multiply-add, as in the vector form.
inline int quantise(float v)
{
    const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    return static_cast<int>(std::fma(c, float(kCodeValues - 1), 0.5f));
}
#ifdef __AVX2__
// The row kernels are written once over the vector width: `MediaLanes16`
// where the build has AVX-512 (the last few groups of a row then go eight
// wide), `MediaLanes8` with AVX2; the shared lane operations plus the
// conversions' own.
struct MediaLanes8 : image::simd::Lanes8 {
    // The plain quantiser's clamp: max(v, 0) gives 0 for NaN (the second
    // operand wins).
    static I quantise(V v)
    {
        return truncate(fmadd(min(max(v, set(0.0f)), set(1.0f)), set(float(kCodeValues - 1)), set(0.5f)));
    }
    // Two-byte steps through a table of 16-bit codes: each lane reads its
    // code and the next one's (masked off), hence the table's extra entry.
    static V gatherCodes(const std::uint16_t* table, I index)
    {
        const I pair = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 2);
        return toFloat(andi(pair, seti(0xffff)));
    }
    static V samples(const std::uint8_t* p)
    {
        return toFloat(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    static V samples(const std::uint16_t* p) { return toFloat(widen(p)); }
    // Lanes holding 0…255.
    static void storeBytes(std::uint8_t* p, I v)
    {
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(words, words));
    }
};
#endif
#ifdef __AVX512F__
// All-lanes zero-masked forms, as the unmasked ones start from an undefined
// vector GCC 12 warns about.
struct MediaLanes16 : image::simd::Lanes16 {
    static I quantise(V v)
    {
        return truncate(fmadd(min(max(v, set(0.0f)), set(1.0f)), set(float(kCodeValues - 1)), set(0.5f)));
    }
    static V gatherCodes(const std::uint16_t* table, I index)
    {
        const I pair = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), kAll, index, table, 2);
        return toFloat(andi(pair, seti(0xffff)));
    }
    static V samples(const std::uint8_t* p)
    {
        return toFloat(_mm512_maskz_cvtepu8_epi32(kAll, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    }
    static V samples(const std::uint16_t* p) { return toFloat(widen(p)); }
    static void storeBytes(std::uint8_t* p, I v)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_maskz_cvtusepi32_epi8(kAll, v));
    }
};
#endif
} // namespace

void codesToValuesPlain(const std::uint16_t* codes, const float* table, float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = table[codes[i]];
}

void codesToValues(const std::uint16_t* codes, const float* table, float* out, int n)
{
    int i = 0;
#ifdef __AVX2__
    // Eight lookups per gather; the table (256 KiB) stays in L2.
    using L = image::simd::Lanes8;
    for (; i + L::kLanes <= n; i += L::kLanes)
        L::store(out + i, L::gather(table, L::widen(codes + i)));
#endif
    codesToValuesPlain(codes + i, table, out + i, n - i);
}

void valuesToCodesPlain(const float* values, const std::uint32_t* table, std::uint16_t* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<std::uint16_t>(table[quantise(values[i])]);
}

void valuesToCodes(const float* values, const std::uint32_t* table, std::uint16_t* out, int n)
{
    int i = 0;
#ifdef __AVX2__
    using L = MediaLanes8;
    for (; i + L::kLanes <= n; i += L::kLanes) {
        const L::I index = L::quantise(L::load(values + i));
        const __m256i codes = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 4);
        const __m128i packed =
            _mm_packus_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
#endif
    valuesToCodesPlain(values + i, table, out + i, n - i);
}

template <class Sample>
void decodeRowDirectPlain(const Sample* luma, const float* cb, const float* cr, const DirectRowFactors& f,
                          const float* table, float* r, float* g, float* b, int n)
{
    for (int x = 0; x < n; ++x) {
        const float y = (static_cast<float>(luma[x]) - f.lumaOffset) * f.lumaScale;
        r[x] = table[quantise(std::fma(f.rv, cr[x], y))];
        g[x] = table[quantise(std::fma(-f.gv, cr[x], std::fma(-f.gu, cb[x], y)))];
        b[x] = table[quantise(std::fma(f.bu, cb[x], y))];
    }
}

#ifdef __AVX2__
namespace {
// decodeRowDirect's groups of L::kLanes from column x on; returns where they stop.
template <class L, class Sample>
int decodeGroups(const Sample* luma, const float* cb, const float* cr, const DirectRowFactors& f, const float* table,
                 float* r, float* g, float* b, int x, int n)
{
    using V = typename L::V;
    const V lo = L::set(f.lumaOffset), ls = L::set(f.lumaScale);
    const V rv = L::set(f.rv), gu = L::set(-f.gu), gv = L::set(-f.gv), bu = L::set(f.bu);
    for (; x + L::kLanes <= n; x += L::kLanes) {
        const V y = L::mul(L::sub(L::samples(luma + x), lo), ls);
        const V vb = L::load(cb + x), vr = L::load(cr + x);
        L::store(r + x, L::gather(table, L::quantise(L::fmadd(rv, vr, y))));
        L::store(g + x, L::gather(table, L::quantise(L::fmadd(gv, vr, L::fmadd(gu, vb, y)))));
        L::store(b + x, L::gather(table, L::quantise(L::fmadd(bu, vb, y))));
    }
    return x;
}
} // namespace
#endif

template <class Sample>
void decodeRowDirect(const Sample* luma, const float* cb, const float* cr, const DirectRowFactors& f,
                     const float* table, float* r, float* g, float* b, int n)
{
    int x = 0;
#ifdef __AVX512F__
    x = decodeGroups<MediaLanes16>(luma, cb, cr, f, table, r, g, b, x, n);
#endif
#ifdef __AVX2__
    x = decodeGroups<MediaLanes8>(luma, cb, cr, f, table, r, g, b, x, n);
#endif
    decodeRowDirectPlain(luma + x, cb + x, cr + x, f, table, r + x, g + x, b + x, n - x);
}

template void decodeRowDirect<std::uint8_t>(const std::uint8_t*, const float*, const float*, const DirectRowFactors&,
                                            const float*, float*, float*, float*, int);
template void decodeRowDirect<std::uint16_t>(const std::uint16_t*, const float*, const float*,
                                             const DirectRowFactors&, const float*, float*, float*, float*, int);
template void decodeRowDirectPlain<std::uint8_t>(const std::uint8_t*, const float*, const float*,
                                                 const DirectRowFactors&, const float*, float*, float*, float*, int);
template void decodeRowDirectPlain<std::uint16_t>(const std::uint16_t*, const float*, const float*,
                                                  const DirectRowFactors&, const float*, float*, float*, float*, int);

namespace {

constexpr AVPixelFormat kPlanarRgb16 = AV_PIX_FMT_GBRP16;

struct SwsFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// One libswscale conversion split into bands of output rows, each band with
// its own context so the bands run on the engine's threads. A band reads the
// whole source and writes only its own rows (libswscale's slice threads work
// the same way), so together the bands write exactly what one call over the
// whole frame writes.
class BandedScaler {
public:
    struct Setup {
        int srcWidth, srcHeight;
        AVPixelFormat srcFormat;
        int dstWidth, dstHeight;
        AVPixelFormat dstFormat;
        int flags;
        const int* srcCoefficients;
        int srcFullRange;
        const int* dstCoefficients;
        int dstFullRange;
    };

    // False when libswscale cannot convert between the two formats.
    bool configure(const Setup& setup, int bandCount)
    {
        contexts_.clear();
        height_ = setup.dstHeight;
        bandRows_ = height_;
        lumaLag_ = false;
        const AVPixFmtDescriptor* dst = av_pix_fmt_desc_get(setup.dstFormat);
        const int chromaShift = dst ? dst->log2_chroma_h : 0;
        if (bandCount > 1 && chromaShift > 0) {
            // libswscale 6 places a band's luma at the band's chroma row
            // (start >> shift); moving the luma pointer on makes up for it.
            // Where the rows cannot be found, the frame is one band.
            const std::optional<bool> lag = lumaLagsInBands(setup);
            if (!lag)
                bandCount = 1;
            else
                lumaLag_ = *lag;
        }
        chromaShift_ = chromaShift;
        for (int i = 0; i < std::max(1, bandCount); ++i) {
            std::unique_ptr<SwsContext, SwsFree> context = makeContext(setup);
            if (!context) {
                contexts_.clear();
                return false;
            }
            if (i == 0) {
                // Bands start on whole chroma rows of the output.
                const int align = std::max(1, static_cast<int>(sws_receive_slice_alignment(context.get())));
                const int wanted = (height_ + std::max(1, bandCount) - 1) / std::max(1, bandCount);
                bandRows_ = std::max(align, (wanted + align - 1) / align * align);
            }
            contexts_.push_back(std::move(context));
            if (static_cast<long long>(contexts_.size()) * bandRows_ >= height_)
                break;
        }
        return true;
    }

    int bands() const { return static_cast<int>(contexts_.size()); }
    int bandBegin(int band) const { return std::min(height_, band * bandRows_); }
    int bandEnd(int band) const { return band + 1 == bands() ? height_ : std::min(height_, (band + 1) * bandRows_); }

    // Writes band `band` of `dst` from the whole of `src`. Both must hold
    // reference-counted buffers (libswscale takes references to them).
    void scale(int band, const AVFrame& src, AVFrame& dst)
    {
        SwsContext* context = contexts_[band].get();
        const int begin = bandBegin(band), end = bandEnd(band);
        AVFrame* target = &dst;
        FramePtr view;
        if (lumaLag_ && begin > 0) {
            view.reset(av_frame_alloc());
            if (!view || av_frame_ref(view.get(), &dst) < 0)
                throw MediaError("Out of memory for a colour conversion", AVERROR(ENOMEM));
            const int lag = begin - (begin >> chromaShift_);
            view->data[0] += std::ptrdiff_t{lag} * view->linesize[0];
            if (view->data[3])
                view->data[3] += std::ptrdiff_t{lag} * view->linesize[3];
            target = view.get();
        }
        int rc = sws_frame_start(context, target, &src);
        if (rc >= 0)
            rc = sws_send_slice(context, 0, static_cast<unsigned>(src.height));
        if (rc >= 0)
            rc = sws_receive_slice(context, static_cast<unsigned>(begin), static_cast<unsigned>(end - begin));
        sws_frame_end(context);
        if (rc < 0)
            throwAvError("Could not convert the colours of a frame", rc);
    }

    // The whole frame in one call, for a destination without reference-counted buffers.
    void scaleWhole(const AVFrame& src, AVFrame& dst)
    {
        const int rc = sws_scale(contexts_.front().get(), src.data, src.linesize, 0, src.height, dst.data, dst.linesize);
        if (rc < 0)
            throwAvError("Could not convert the colours of a frame", rc);
    }

    // Runs body(band) over every band in parallel.
    template <class Body>
    void forEachBand(const Body& body) const
    {
        tbb::parallel_for(tbb::blocked_range<int>(0, bands(), 1),
                          [&](const tbb::blocked_range<int>& range) {
                              for (int band = range.begin(); band < range.end(); ++band)
                                  body(band);
                          },
                          tbb::simple_partitioner());
    }

private:
    static std::unique_ptr<SwsContext, SwsFree> makeContext(const Setup& setup)
    {
        std::unique_ptr<SwsContext, SwsFree> context(sws_getContext(setup.srcWidth, setup.srcHeight, setup.srcFormat,
                                                                     setup.dstWidth, setup.dstHeight, setup.dstFormat,
                                                                     setup.flags, nullptr, nullptr, nullptr));
        if (context)
            sws_setColorspaceDetails(context.get(), setup.srcCoefficients, setup.srcFullRange, setup.dstCoefficients,
                                     setup.dstFullRange, 0, 1 << 16, 1 << 16);
        return context;
    }

    // Asks for the second chroma row's band of a small frame of these formats
    // and sees which luma rows it wrote: true when they landed at the chroma
    // row's index, false when in place, nothing when elsewhere.
    static std::optional<bool> lumaLagsInBands(Setup setup)
    {
        const AVPixFmtDescriptor* dst = av_pix_fmt_desc_get(setup.dstFormat);
        const int step = 1 << dst->log2_chroma_h;
        setup.srcWidth = setup.dstWidth = 16;
        setup.srcHeight = setup.dstHeight = 4 * step;
        const std::unique_ptr<SwsContext, SwsFree> context = makeContext(setup);
        FramePtr in(av_frame_alloc()), out(av_frame_alloc());
        if (!context || !in || !out)
            return std::nullopt;
        in->format = setup.srcFormat;
        out->format = setup.dstFormat;
        in->width = out->width = 16;
        in->height = out->height = 4 * step;
        if (av_frame_get_buffer(in.get(), 0) < 0 || av_frame_get_buffer(out.get(), 0) < 0)
            return std::nullopt;
        for (int plane = 0; plane < 4 && in->buf[plane]; ++plane)
            std::fill_n(in->buf[plane]->data, in->buf[plane]->size, std::uint8_t{0xff}); // white
        for (int plane = 0; plane < 4 && out->buf[plane]; ++plane)
            std::fill_n(out->buf[plane]->data, out->buf[plane]->size, std::uint8_t{0});
        int rc = sws_frame_start(context.get(), out.get(), in.get());
        if (rc >= 0)
            rc = sws_send_slice(context.get(), 0, static_cast<unsigned>(in->height));
        if (rc >= 0)
            rc = sws_receive_slice(context.get(), static_cast<unsigned>(2 * step), static_cast<unsigned>(step));
        sws_frame_end(context.get());
        if (rc < 0)
            return std::nullopt;
        const auto written = [&](int row) { return out->data[0][std::ptrdiff_t{row} * out->linesize[0]] != 0; };
        std::vector<bool> rows;
        for (int row = 0; row < out->height; ++row)
            rows.push_back(written(row));
        std::vector<bool> inPlace(rows.size(), false), lagging(rows.size(), false);
        for (int row = 0; row < step; ++row) {
            inPlace[2 * step + row] = true;
            lagging[2 + row] = true; // 2·step >> log2(step)
        }
        if (rows == inPlace)
            return false;
        if (rows == lagging)
            return true;
        return std::nullopt;
    }

    std::vector<std::unique_ptr<SwsContext, SwsFree>> contexts_;
    int height_ = 0;
    int bandRows_ = 0;
    int chromaShift_ = 0;
    bool lumaLag_ = false;
};

// A reference-counted planar 16-bit RGB frame, the format both conversions
// pass through.
FramePtr allocatePlanarRgb16(int width, int height)
{
    FramePtr frame(av_frame_alloc());
    if (!frame)
        throw MediaError("Out of memory for a colour conversion", AVERROR(ENOMEM));
    frame->format = kPlanarRgb16;
    frame->width = width;
    frame->height = height;
    if (int rc = av_frame_get_buffer(frame.get(), 0); rc < 0)
        throwAvError("Out of memory for a colour conversion", rc);
    return frame;
}

// Row-major 3×3, linear RGB to linear Rec.709 (D65; DCI white is treated as
// D65, as players do for P3 video).
using Matrix3 = std::array<float, 9>;
constexpr Matrix3 kBt2020To709 = {1.660491f, -0.587641f, -0.072850f, -0.124550f, 1.132900f,
                                  -0.008349f, -0.018151f, -0.100579f, 1.118730f};
constexpr Matrix3 kP3To709 = {1.224940f, -0.224940f, 0.0f, -0.042057f, 1.042057f, 0.0f,
                              -0.019638f, -0.078636f, 1.098274f};

// libswscale's coefficient table for the frame's matrix. Untagged HD is
// read as BT.709 and SD as BT.601, as players do.
int swsColorspace(const AVFrame& frame)
{
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE170M: return SWS_CS_SMPTE170M;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

bool fullRange(const AVFrame& frame)
{
    const auto format = static_cast<AVPixelFormat>(frame.format);
    if (format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P)
        return true;
    return frame.color_range == AVCOL_RANGE_JPEG;
}

// Y′CbCr → R′G′B′ in single precision, for the 4:2:0 formats the direct
// conversion reads. Sample values are taken as they stand (0…255 or
// 0…1023); the offsets and scales fold in the range and the depth.
struct DirectYuv {
    bool wide = false; // 16-bit samples (10 significant bits)
    float lumaOffset = 16, lumaScale = 1.0f / 219, chromaOffset = 128, chromaScale = 1.0f / 224;
    float rv = 0, gu = 0, gv = 0, bu = 0; // R′ = Y′ + rv·Cr′, G′ = Y′ − gu·Cb′ − gv·Cr′, B′ = Y′ + bu·Cb′
};

// Whether the direct conversion reads `frame`, and with which constants.
// libswscale's table holds the matrix's colour-difference factors scaled to
// limited-range chroma (×255/224, in 1/65536); undone here, both
// conversions use the same factors.
std::optional<DirectYuv> directYuv(const AVFrame& frame, int colorspace, bool full)
{
    DirectYuv d;
    const auto format = static_cast<AVPixelFormat>(frame.format);
    float levels = 255;
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
        d.wide = false;
    } else if (format == AV_PIX_FMT_YUV420P10LE) {
        d.wide = true;
        levels = 1023;
    } else {
        return std::nullopt;
    }
    const float depth = d.wide ? 4.0f : 1.0f; // limited-range levels scale with the depth
    if (full) {
        d.lumaOffset = 0;
        d.lumaScale = 1.0f / levels;
        d.chromaOffset = d.wide ? 512.0f : 128.0f;
        d.chromaScale = 1.0f / levels;
    } else {
        d.lumaOffset = 16 * depth;
        d.lumaScale = 1.0f / (219 * depth);
        d.chromaOffset = 128 * depth;
        d.chromaScale = 1.0f / (224 * depth);
    }
    const int* table = sws_getCoefficients(colorspace);
    const double unscale = 224.0 / 255.0 / 65536.0;
    d.rv = static_cast<float>(table[0] * unscale);
    d.bu = static_cast<float>(table[1] * unscale);
    d.gu = static_cast<float>(table[2] * unscale);
    d.gv = static_cast<float>(table[3] * unscale);
    return d;
}

// Chroma between two chroma rows, 3/4 of the nearer, less the zero offset.
template <class Sample>
void verticalChroma(const Sample* __restrict nearer, const Sample* __restrict farther, float offset,
                    float* __restrict out, int n)
{
    for (int c = 0; c < n; ++c)
        out[c] = 0.75f * static_cast<float>(nearer[c]) + 0.25f * static_cast<float>(farther[c]) - offset;
}

// The same along a row, two luma columns a chroma sample; out holds 2·n.
inline void horizontalChroma(const float* __restrict in, float* __restrict out, int n)
{
    if (n == 1) {
        out[0] = out[1] = in[0];
        return;
    }
    out[0] = in[0];
    out[1] = 0.75f * in[0] + 0.25f * in[1];
    for (int c = 1; c + 1 < n; ++c) {
        out[2 * c] = 0.75f * in[c] + 0.25f * in[c - 1];
        out[2 * c + 1] = 0.75f * in[c] + 0.25f * in[c + 1];
    }
    out[2 * n - 2] = 0.75f * in[n - 1] + 0.25f * in[n - 2];
    out[2 * n - 1] = in[n - 1];
}

// Alpha 1 over a row's run of `width` values, `stride` floats long. No step
// of the conversion reads it, so where the run starts on a cache line it is
// written around the caches (padding included) instead of read in first;
// callers fence once their rows are done.
void fillOpaque(float* alpha, int width, std::ptrdiff_t stride)
{
#ifdef __AVX512F__
    if (reinterpret_cast<std::uintptr_t>(alpha) % 64 == 0 && stride % 16 == 0 && stride >= width) {
        const __m512 one = _mm512_set1_ps(1.0f);
        for (std::ptrdiff_t x = 0; x < stride; x += 16)
            _mm512_stream_ps(alpha + x, one);
        return;
    }
#elif defined(__AVX2__)
    if (reinterpret_cast<std::uintptr_t>(alpha) % 32 == 0 && stride % 8 == 0 && stride >= width) {
        const __m256 one = _mm256_set1_ps(1.0f);
        for (std::ptrdiff_t x = 0; x < stride; x += 8)
            _mm256_stream_ps(alpha + x, one);
        return;
    }
#endif
    std::fill(alpha, alpha + width, 1.0f);
}

// Orders a band's streamed stores before the band is reported done.
struct StreamedStoresFence {
    StreamedStoresFence() = default;
    StreamedStoresFence(const StreamedStoresFence&) = delete;
    StreamedStoresFence& operator=(const StreamedStoresFence&) = delete;
#ifdef __AVX2__
    ~StreamedStoresFence() { _mm_sfence(); }
#endif
};

// Rows of a band that one converter step hands to the next together, so that
// the next reads them from the core's own cache (about 256 KiB of pixels)
// rather than after the whole band has gone by.
int rowsHandedOnTogether(const image::Image& out)
{
    const std::ptrdiff_t rowBytes = 4 * out.stride() * static_cast<std::ptrdiff_t>(sizeof(float));
    return static_cast<int>(std::clamp<std::ptrdiff_t>((std::ptrdiff_t{256} << 10) / std::max<std::ptrdiff_t>(rowBytes, 1), 1, 64));
}

// Rows [begin, end) of a 4:2:0 frame as R′G′B′ in `out`'s red, green and
// blue rows, each value already through the transfer table, handed to
// `converted(first, last)` a few rows at a time. A luma row y sits at chroma
// row y/2 − 1/4 (a column likewise), between two chroma samples weighted 3/4
// and 1/4; past the edges the edge sample repeats.
template <class Sample, class Converted>
void directRows(const AVFrame& frame, const DirectYuv& d, const float* table, image::Image& out, int begin, int end,
                const Converted& converted)
{
    const int width = frame.width, height = frame.height;
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    std::vector<float> scratch(2 * static_cast<std::size_t>(cw) + 2 * static_cast<std::size_t>(cw) * 2);
    float* cbv = scratch.data();
    float* crv = cbv + cw;
    float* cbh = crv + cw; // 2·cw, one more than an odd width needs
    float* crh = cbh + 2 * cw;
    const auto row = [&](int plane, int y) {
        return reinterpret_cast<const Sample*>(frame.data[plane] + std::ptrdiff_t{y} * frame.linesize[plane]);
    };
    const float co = d.chromaOffset;
    const float cs = d.chromaScale;
    const DirectRowFactors factors{d.lumaOffset, d.lumaScale, d.rv * cs, d.gu * cs, d.gv * cs, d.bu * cs};
    const int together = rowsHandedOnTogether(out);
    int handed = begin;
    for (int y = begin; y < end; ++y) {
        const int k = y >> 1;
        const int other = std::clamp((y & 1) ? k + 1 : k - 1, 0, ch - 1);
        const Sample* cb0 = row(1, k);
        const Sample* cb1 = row(1, other);
        const Sample* cr0 = row(2, k);
        const Sample* cr1 = row(2, other);
        verticalChroma(cb0, cb1, co, cbv, cw);
        verticalChroma(cr0, cr1, co, crv, cw);
        horizontalChroma(cbv, cbh, cw);
        horizontalChroma(crv, crh, cw);
        const image::RowPointers p = image::rowPointers(out, y);
        decodeRowDirect(row(0, y), cbh, crh, factors, table, p.r, p.g, p.b, width);
        if (y + 1 - handed == together || y + 1 == end) {
            converted(handed, y + 1);
            handed = y + 1;
        }
    }
}

} // namespace

struct FrameToImageConverter::State {
    int bands = kDefaultConversionBands;
    DecoderConversion method = DecoderConversion::direct;
    BandedScaler scaler;
    int width = 0, height = 0, format = -1, colorspace = -1;
    bool full = false;
    FrameInterpretation interpretation;
    bool tableReady = false;
    std::vector<float> table; // code value → linear (or scene light for HLG)
    FramePtr planes;          // planar 16-bit R′G′B′
};

FrameToImageConverter::FrameToImageConverter(int bands, DecoderConversion method) : state_(std::make_unique<State>())
{
    state_->bands = std::max(1, bands);
    state_->method = method;
}
FrameToImageConverter::~FrameToImageConverter() = default;

image::Image FrameToImageConverter::convert(const AVFrame& frame, const ImageRowBands& finishBand)
{
    State& s = *state_;
    const int width = frame.width, height = frame.height;
    const int colorspace = swsColorspace(frame);
    const bool full = fullRange(frame);
    const std::optional<DirectYuv> direct =
        s.method == DecoderConversion::direct ? directYuv(frame, colorspace, full) : std::nullopt;
    if (!direct && (s.scaler.bands() == 0 || s.width != width || s.height != height || s.format != frame.format ||
        s.colorspace != colorspace || s.full != full)) {
        const int* coefficients = sws_getCoefficients(colorspace);
        const BandedScaler::Setup setup{width,         height,       static_cast<AVPixelFormat>(frame.format),
                                        width,         height,       kPlanarRgb16,
                                        SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                        coefficients,  full ? 1 : 0, coefficients,
                                        1};
        if (!s.scaler.configure(setup, s.bands)) {
            s.width = 0; // configure again next time
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame.format));
            throw MediaError(std::string("Unsupported pixel format ") + (name ? name : "unknown"), 0,
                             MediaErrorKind::unsupported);
        }
        s.width = width;
        s.height = height;
        s.format = frame.format;
        s.colorspace = colorspace;
        s.full = full;
        s.planes = allocatePlanarRgb16(width, height);
    }

    const FrameInterpretation interpretation = interpretFrame(frame);
    if (!s.tableReady || interpretation.transfer != s.interpretation.transfer) {
        s.table.resize(kCodeValues);
        for (int i = 0; i < kCodeValues; ++i) {
            const float e = static_cast<float>(i) / (kCodeValues - 1);
            float v = 0;
            switch (interpretation.transfer) {
            case VideoTransfer::bt709: v = bt709Decode(e); break;
            case VideoTransfer::sRGB: v = e <= 0.04045f ? e / 12.92f : std::pow((e + 0.055f) / 1.055f, 2.4f); break;
            case VideoTransfer::linear: v = e; break;
            case VideoTransfer::gamma22: v = std::pow(e, 2.2f); break;
            case VideoTransfer::gamma28: v = std::pow(e, 2.8f); break;
            case VideoTransfer::pq: v = pqDecodeNits(e) / kHdrReferenceWhiteNits; break;
            case VideoTransfer::hlg: v = hlgDecodeScene(e); break;
            }
            s.table[i] = v;
        }
        s.tableReady = true;
    }
    s.interpretation = interpretation;

    const bool hdr = interpretation.transfer == VideoTransfer::pq || interpretation.transfer == VideoTransfer::hlg;
    const bool hlg = interpretation.transfer == VideoTransfer::hlg;
    const Matrix3* matrix = interpretation.primaries == VideoPrimaries::bt2020 ? &kBt2020To709
                            : interpretation.primaries == VideoPrimaries::bt709 ? nullptr
                                                                                : &kP3To709;
    const float* table = s.table.data();
    image::Image out(image::Rect{0, 0, width, height});
    // Alpha, and the gamut and HDR steps, on rows already in linear light.
    const auto finishRow = [&](int row) {
        image::RowPointers p = image::rowPointers(out, row);
        fillOpaque(p.a, width, out.stride());
        if (!matrix && !hdr)
            return;
        for (int x = 0; x < width; ++x) {
            float r = p.r[x], g = p.g[x], b = p.b[x];
            if (hlg) {
                // HLG reference OOTF at a 1000 cd/m² display (system gamma 1.2).
                const float ys = 0.2627f * r + 0.6780f * g + 0.0593f * b;
                const float gain =
                    ys > 0.0f ? (kHdrDefaultPeakNits / kHdrReferenceWhiteNits) * std::pow(ys, 0.2f) : 0.0f;
                r *= gain;
                g *= gain;
                b *= gain;
            }
            if (matrix) {
                const Matrix3& m = *matrix;
                const float nr = m[0] * r + m[1] * g + m[2] * b;
                const float ng = m[3] * r + m[4] * g + m[5] * b;
                const float nb = m[6] * r + m[7] * g + m[8] * b;
                r = nr;
                g = ng;
                b = nb;
            }
            if (hdr) {
                r = std::max(r, 0.0f);
                g = std::max(g, 0.0f);
                b = std::max(b, 0.0f);
                const float peak = std::max(r, std::max(g, b));
                if (peak > 0.0f) {
                    const float scale = toneMapShoulder(peak) / peak;
                    r *= scale;
                    g *= scale;
                    b *= scale;
                }
            }
            p.r[x] = r;
            p.g[x] = g;
            p.b[x] = b;
        }
    };

    if (direct) {
        if (width <= 0 || height <= 0)
            return out;
        // Rows depend on the source only, so bands need no order.
        const int bands = std::min(s.bands, height);
        const int perBand = (height + bands - 1) / bands;
        tbb::parallel_for(tbb::blocked_range<int>(0, bands, 1),
                          [&](const tbb::blocked_range<int>& range) {
                              for (int band = range.begin(); band < range.end(); ++band) {
                                  const int begin = std::min(height, band * perBand);
                                  const int end = std::min(height, begin + perBand);
                                  const auto converted = [&](int first, int last) {
                                      for (int row = first; row < last; ++row)
                                          finishRow(row);
                                      if (finishBand)
                                          finishBand(out, first, last);
                                  };
                                  const StreamedStoresFence fence;
                                  if (direct->wide)
                                      directRows<std::uint16_t>(frame, *direct, table, out, begin, end, converted);
                                  else
                                      directRows<std::uint8_t>(frame, *direct, table, out, begin, end, converted);
                              }
                          },
                          tbb::simple_partitioner());
        return out;
    }

    AVFrame& planes = *s.planes;
    // Each band is scaled and then taken to linear light while it is in cache.
    s.scaler.forEachBand([&](int band) {
        const StreamedStoresFence fence;
        s.scaler.scale(band, frame, planes);
        for (int row = s.scaler.bandBegin(band); row < s.scaler.bandEnd(band); ++row) {
            const auto* __restrict gs = reinterpret_cast<const std::uint16_t*>(planes.data[0] + std::ptrdiff_t{row} * planes.linesize[0]);
            const auto* __restrict bs = reinterpret_cast<const std::uint16_t*>(planes.data[1] + std::ptrdiff_t{row} * planes.linesize[1]);
            const auto* __restrict rs = reinterpret_cast<const std::uint16_t*>(planes.data[2] + std::ptrdiff_t{row} * planes.linesize[2]);
            image::RowPointers p = image::rowPointers(out, row);
            codesToValues(rs, table, p.r, width);
            codesToValues(gs, table, p.g, width);
            codesToValues(bs, table, p.b, width);
            finishRow(row);
        }
        if (finishBand && s.scaler.bandBegin(band) < s.scaler.bandEnd(band))
            finishBand(out, s.scaler.bandBegin(band), s.scaler.bandEnd(band));
    });
    return out;
}

namespace {

// BT.709 luma weights and the colour-difference rows built from them, on
// R′G′B′ codes of 0…65535; the limited-range scales fold in the 16-bit span.
constexpr float kKr = 0.2126f, kKb = 0.0722f, kKg = 1.0f - kKr - kKb;
constexpr float kLumaScale = 219.0f / 65535.0f;
constexpr float kCbR = -kKr / (2.0f * (1.0f - kKb)), kCbG = -kKg / (2.0f * (1.0f - kKb)), kCbB = 0.5f;
constexpr float kCrR = 0.5f, kCrG = -kKg / (2.0f * (1.0f - kKr)), kCrB = -kKb / (2.0f * (1.0f - kKr));
// Chroma taps (1 3 3 1)/8 along each axis: 64 in all.
constexpr float kChromaScale = 224.0f / 65535.0f / 64.0f;

// Writes chroma rows [chromaBegin, chromaEnd) of a 4:2:0 frame and the luma
// rows they stand for, from `img` through the 16-bit encode table. Each luma
// row is encoded once into a ring of four (the most a chroma row reads) and
// feeds both its luma samples and its horizontally filtered colour
// differences; rows past the frame's edges repeat the edge rows, as
// libswscale's filters do.
} // namespace

void encodeRowDirectPlain(const float* r, const float* g, const float* b, const std::uint16_t* table, int x0, int n,
                          const float* dither, std::uint8_t* luma, float* cb, float* cr)
{
    for (int i = 0; i < n; ++i) {
        const int x = x0 + i;
        const float rc = table[quantise(r[i])], gc = table[quantise(g[i])], bc = table[quantise(b[i])];
        // Written as fused steps, so the compiler cannot contract them
        // differently from the vector form.
        if (luma) {
            const float l = std::fma(kKb, bc, std::fma(kKg, gc, kKr * rc));
            luma[x] = static_cast<std::uint8_t>(std::fma(l, kLumaScale, 16.0f + dither[x & 7]));
        }
        cb[x] = std::fma(kCbB, bc, std::fma(kCbG, gc, kCbR * rc));
        cr[x] = std::fma(kCrB, bc, std::fma(kCrG, gc, kCrR * rc));
    }
}

#ifdef __AVX2__
namespace {
// encodeRowDirect's groups of L::kLanes from row position i on; returns where
// they stop. Groups start at x0 + 8k, so each meets the dither row from the
// same phase.
template <class L>
int encodeGroups(const float* r, const float* g, const float* b, const std::uint16_t* table, int x0, int i, int n,
                 const float* dither, std::uint8_t* luma, float* cb, float* cr)
{
    using V = typename L::V;
    const auto weighted = [](float wr, float wg, float wb, V rc, V gc, V bc) {
        return L::fmadd(L::set(wb), bc, L::fmadd(L::set(wg), gc, L::mul(L::set(wr), rc)));
    };
    alignas(64) float offsets[16];
    for (int k = 0; k < 16; ++k)
        offsets[k] = 16.0f + dither[(x0 + k) & 7];
    const V lumaOffset = L::load(offsets);
    const V lumaScale = L::set(kLumaScale);
    for (; i + L::kLanes <= n; i += L::kLanes) {
        const V rc = L::gatherCodes(table, L::quantise(L::load(r + i)));
        const V gc = L::gatherCodes(table, L::quantise(L::load(g + i)));
        const V bc = L::gatherCodes(table, L::quantise(L::load(b + i)));
        const int x = x0 + i;
        if (luma)
            L::storeBytes(luma + x, L::truncate(L::fmadd(weighted(kKr, kKg, kKb, rc, gc, bc), lumaScale, lumaOffset)));
        L::store(cb + x, weighted(kCbR, kCbG, kCbB, rc, gc, bc));
        L::store(cr + x, weighted(kCrR, kCrG, kCrB, rc, gc, bc));
    }
    return i;
}
} // namespace
#endif

void encodeRowDirect(const float* r, const float* g, const float* b, const std::uint16_t* table, int x0, int n,
                     const float* dither, std::uint8_t* luma, float* cb, float* cr)
{
    int i = 0;
#ifdef __AVX512F__
    i = encodeGroups<MediaLanes16>(r, g, b, table, x0, i, n, dither, luma, cb, cr);
#endif
#ifdef __AVX2__
    i = encodeGroups<MediaLanes8>(r, g, b, table, x0, i, n, dither, luma, cb, cr);
#endif
    encodeRowDirectPlain(r + i, g + i, b + i, table, x0 + i, n - i, dither, luma, cb, cr);
}

void encodeChromaRowPlain(const float* const h[4], int n, const float* dither, int phase, std::uint8_t* out)
{
    for (int c = 0; c < n; ++c) {
        const float sum = std::fma(3.0f, h[1][c] + h[2][c], h[0][c]) + h[3][c];
        out[c] = static_cast<std::uint8_t>(std::fma(sum, kChromaScale, 128.0f + dither[(c + phase) & 7]));
    }
}

#ifdef __AVX2__
namespace {
// encodeChromaRow's groups of L::kLanes from sample c on; returns where they stop.
template <class L>
int chromaGroups(const float* const h[4], int c, int n, const float* dither, int phase, std::uint8_t* out)
{
    using V = typename L::V;
    alignas(64) float offsets[16];
    for (int k = 0; k < 16; ++k)
        offsets[k] = 128.0f + dither[(c + k + phase) & 7];
    const V offset = L::load(offsets), three = L::set(3.0f), scale = L::set(kChromaScale);
    for (; c + L::kLanes <= n; c += L::kLanes) {
        const V sum = L::add(L::fmadd(three, L::add(L::load(h[1] + c), L::load(h[2] + c)), L::load(h[0] + c)),
                             L::load(h[3] + c));
        L::storeBytes(out + c, L::truncate(L::fmadd(sum, scale, offset)));
    }
    return c;
}
} // namespace
#endif

void encodeChromaRow(const float* const h[4], int n, const float* dither, int phase, std::uint8_t* out)
{
    int c = 0;
#ifdef __AVX512F__
    c = chromaGroups<MediaLanes16>(h, c, n, dither, phase, out);
#endif
#ifdef __AVX2__
    c = chromaGroups<MediaLanes8>(h, c, n, dither, phase, out);
#endif
    const float* const rest[4] = {h[0] + c, h[1] + c, h[2] + c, h[3] + c};
    encodeChromaRowPlain(rest, n - c, dither, phase + c, out + c);
}

namespace {

// libswscale's ordered dither for 8-bit output, in 1/128 code: a sample is
// floor(exact + dither), unbiased on average and without the banding plain
// rounding leaves in slow gradients. The Cr plane reads its row three
// columns on, as libswscale's does.
alignas(32) constexpr std::uint8_t kDither8x8[8][8] = {
    {36, 68, 60, 92, 34, 66, 58, 90},  {100, 4, 124, 28, 98, 2, 122, 26}, {52, 84, 44, 76, 50, 82, 42, 74},
    {116, 20, 108, 12, 114, 18, 106, 10}, {32, 64, 56, 88, 38, 70, 62, 94},  {96, 0, 120, 24, 102, 6, 126, 30},
    {48, 80, 40, 72, 54, 86, 46, 78},  {112, 16, 104, 8, 118, 22, 110, 14},
};

class DirectBandEncoder {
public:
    DirectBandEncoder(const image::Image& img, const std::uint16_t* table, int width, int height, AVFrame& frame)
        : img_(img), table_(table), width_(width), height_(height), chromaWidth_((width + 1) / 2), frame_(frame),
          cb_(width), cr_(width),
          ring_(8 * static_cast<std::size_t>(chromaWidth_))
    {
        for (int row = 0; row < 8; ++row)
            for (int col = 0; col < 8; ++col)
                dither_[row][col] = kDither8x8[row][col] / 128.0f;
    }

    // Which of a band's chroma rows run: all of them, only those whose four
    // luma rows lie inside the band's own, or only the others (the seams).
    enum class Rows { all, inside, seams };

    // `before(y)`, when given, runs before the chroma row that first reads
    // luma row y (the band's rows below y already read), so that the rows
    // can be made ready just ahead of their use.
    template <class BeforeRow = std::nullptr_t>
    void run(int chromaBegin, int chromaEnd, Rows rows = Rows::all, const BeforeRow& before = nullptr)
    {
        lumaBegin_ = 2 * chromaBegin;
        lumaEnd_ = std::min(height_, 2 * chromaEnd);
        std::fill(std::begin(slotRow_), std::end(slotRow_), -1); // rows kept from another band lack their luma
        for (int r = chromaBegin; r < chromaEnd; ++r) {
            if (rows != Rows::all) {
                const bool inside = std::max(2 * r - 1, 0) >= lumaBegin_ && std::min(2 * r + 2, height_ - 1) < lumaEnd_;
                if (inside != (rows == Rows::inside))
                    continue;
            }
            if constexpr (!std::is_same_v<BeforeRow, std::nullptr_t>)
                before(std::min(2 * r + 2, height_ - 1));
            const float* h[4];
            for (int k = 0; k < 4; ++k)
                h[k] = load(std::clamp(2 * r - 1 + k, 0, height_ - 1));
            std::uint8_t* cbOut = frame_.data[1] + std::ptrdiff_t{r} * frame_.linesize[1];
            std::uint8_t* crOut = frame_.data[2] + std::ptrdiff_t{r} * frame_.linesize[2];
            // Each ring row holds its Cb run and then its Cr run.
            const int n = chromaWidth_;
            const float* const cbRows[4] = {h[0], h[1], h[2], h[3]};
            const float* const crRows[4] = {h[0] + n, h[1] + n, h[2] + n, h[3] + n};
            encodeChromaRow(cbRows, n, dither_[r & 7], 0, cbOut);
            encodeChromaRow(crRows, n, dither_[r & 7], 3, crOut);
        }
    }

private:
    // Luma row y encoded (its samples written when it belongs to this band);
    // returns its filtered colour differences.
    const float* load(int y)
    {
        const int slot = y & 3;
        float* h = ring_.data() + static_cast<std::size_t>(slot) * 2 * chromaWidth_;
        if (slotRow_[slot] == y)
            return h;
        slotRow_[slot] = y;

        const int w = width_;
        const image::Rect e = img_.extent();
        const bool inside = y >= e.y && y < e.bottom();
        const int x0 = inside ? std::clamp(e.x, 0, w) : w;
        const int x1 = inside ? std::clamp(e.right(), x0, w) : w;
        float* __restrict cb = cb_.data();
        float* __restrict cr = cr_.data();
        std::uint8_t* luma = nullptr;
        if (y >= lumaBegin_ && y < lumaEnd_) {
            luma = frame_.data[0] + std::ptrdiff_t{y} * frame_.linesize[0];
            // Black outside the image's extent: Y′ = 0 is 16 under any dither.
            std::fill(luma, luma + x0, std::uint8_t{16});
            std::fill(luma + x1, luma + w, std::uint8_t{16});
        }
        for (float* d : {cb, cr}) {
            std::fill(d, d + x0, 0.0f);
            std::fill(d + x1, d + w, 0.0f);
        }
        if (x0 < x1) {
            const image::ConstRowPointers p = image::rowPointers(img_, y - e.y);
            const int skip = x0 - e.x;
            encodeRowDirect(p.r + skip, p.g + skip, p.b + skip, table_, x0, x1 - x0, dither_[y & 7], luma, cb, cr);
        }
        // Chroma sample c sits between luma columns 2c and 2c+1.
        const int n = chromaWidth_;
        const auto filter = [&](const float* __restrict in, float* __restrict out) {
            const auto at = [&](int x) { return in[std::clamp(x, 0, w - 1)]; };
            int c = 0;
            for (; c < n && 2 * c - 1 < 0; ++c)
                out[c] = at(2 * c - 1) + 3.0f * (at(2 * c) + at(2 * c + 1)) + at(2 * c + 2);
            const int inner = std::max(c, (w - 2) / 2); // 2c + 2 <= w - 1 for c < inner
            for (; c < inner; ++c)
                out[c] = in[2 * c - 1] + 3.0f * (in[2 * c] + in[2 * c + 1]) + in[2 * c + 2];
            for (; c < n; ++c)
                out[c] = at(2 * c - 1) + 3.0f * (at(2 * c) + at(2 * c + 1)) + at(2 * c + 2);
        };
        filter(cb, h);
        filter(cr, h + n);
        return h;
    }

    const image::Image& img_;
    const std::uint16_t* table_;
    int width_, height_, chromaWidth_;
    AVFrame& frame_;
    std::vector<float> cb_, cr_, ring_;
    int slotRow_[4] = {-1, -1, -1, -1};
    float dither_[8][8];
    int lumaBegin_ = 0, lumaEnd_ = 0;
};

} // namespace

struct ImageToFrameConverter::State {
    int width = 0, height = 0;
    int bands = kDefaultConversionBands;
    EncoderConversion method = EncoderConversion::direct;
    BandedScaler scaler;
    std::vector<std::uint32_t> encodeTable;   // linear quantised to 16 bits → BT.709 code value
    std::vector<std::uint16_t> encodeTable16; // the same codes, and the last one again
    FramePtr planes;                          // planar 16-bit R′G′B′ (libswscale only)
};

ImageToFrameConverter::ImageToFrameConverter(int width, int height, int bands, EncoderConversion method)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.width = width;
    s.height = height;
    s.bands = std::max(1, bands);
    s.method = method;
    s.encodeTable.resize(kCodeValues);
    for (int i = 0; i < kCodeValues; ++i) {
        const float encoded = bt709Encode(static_cast<float>(i) / (kCodeValues - 1));
        s.encodeTable[i] = static_cast<std::uint32_t>(std::lround(std::clamp(encoded, 0.0f, 1.0f) * (kCodeValues - 1)));
    }
    if (method == EncoderConversion::direct) {
        s.encodeTable16.assign(s.encodeTable.begin(), s.encodeTable.end());
        s.encodeTable16.push_back(s.encodeTable16.back());
        return;
    }
    s.planes = allocatePlanarRgb16(width, height);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    const BandedScaler::Setup setup{width, height, kPlanarRgb16, width, height, AV_PIX_FMT_YUV420P,
                                    SWS_BILINEAR | SWS_ACCURATE_RND, bt709, 1, bt709, 0};
    if (!s.scaler.configure(setup, bands))
        throw MediaError("Could not set up the colour conversion for encoding");
}

ImageToFrameConverter::~ImageToFrameConverter() = default;

void ImageToFrameConverter::convert(image::Image& img, AVFrame& frame, const ImageRowBands& prepareBand)
{
    if (!prepareBand) {
        convert(std::as_const(img), frame);
        return;
    }
    State& s = *state_;
    const image::Rect e = img.extent();
    // The image rows standing for frame rows [begin, end), prepared.
    const auto prepare = [&](int begin, int end) {
        begin = std::max(begin, e.y);
        end = std::min(end, e.bottom());
        if (begin < end)
            prepareBand(img, begin - e.y, end - e.y);
    };
    if (s.method != EncoderConversion::direct || s.width <= 0 || s.height <= 0) {
        image::parallelRows(e.width, e.height, [&](int begin, int end) { prepareBand(img, begin, end); });
        convert(std::as_const(img), frame);
        return;
    }
    // Each band prepares its own rows and converts the chroma rows that read
    // only those while they are in cache; a chroma row at a seam reads a
    // neighbour's rows too, so the seams follow once every band is prepared.
    const int chromaRows = (s.height + 1) / 2;
    const int bands = std::min(s.bands, chromaRows);
    const int perBand = (chromaRows + bands - 1) / bands;
    // Within a band the rows are prepared a few at a time just ahead of the
    // encoder, so that it reads them from the core's own cache.
    const int together = rowsHandedOnTogether(img);
    for (const DirectBandEncoder::Rows rows : {DirectBandEncoder::Rows::inside, DirectBandEncoder::Rows::seams}) {
        tbb::parallel_for(tbb::blocked_range<int>(0, bands, 1),
                          [&](const tbb::blocked_range<int>& range) {
                              DirectBandEncoder encoder(img, s.encodeTable16.data(), s.width, s.height, frame);
                              for (int band = range.begin(); band < range.end(); ++band) {
                                  const int begin = std::min(chromaRows, band * perBand);
                                  const int end = std::min(chromaRows, (band + 1) * perBand);
                                  if (rows == DirectBandEncoder::Rows::seams) {
                                      encoder.run(begin, end, rows);
                                      continue;
                                  }
                                  const int lumaEnd = std::min(s.height, 2 * end);
                                  int prepared = 2 * begin;
                                  const auto prepareTo = [&](int last) {
                                      if (last < prepared)
                                          return;
                                      const int next = std::min(lumaEnd, std::max(last + 1, prepared + together));
                                      prepare(prepared, next);
                                      prepared = next;
                                  };
                                  encoder.run(begin, end, rows, prepareTo);
                                  prepareTo(lumaEnd - 1);
                              }
                          },
                          tbb::simple_partitioner());
    }
}

void ImageToFrameConverter::convert(const image::Image& img, AVFrame& frame)
{
    State& s = *state_;
    const std::uint32_t* table = s.encodeTable.data();
    if (s.method == EncoderConversion::direct) {
        if (s.width <= 0 || s.height <= 0)
            return;
        const int chromaRows = (s.height + 1) / 2;
        const int bands = std::min(s.bands, chromaRows);
        const int perBand = (chromaRows + bands - 1) / bands;
        tbb::parallel_for(tbb::blocked_range<int>(0, bands, 1),
                          [&](const tbb::blocked_range<int>& range) {
                              DirectBandEncoder encoder(img, s.encodeTable16.data(), s.width, s.height, frame);
                              for (int band = range.begin(); band < range.end(); ++band)
                                  encoder.run(std::min(chromaRows, band * perBand),
                                              std::min(chromaRows, (band + 1) * perBand));
                          },
                          tbb::simple_partitioner());
        return;
    }

    AVFrame& planes = *s.planes;
    const image::Rect e = img.extent();
    const auto plane = [&](int index, int row) {
        return reinterpret_cast<std::uint16_t*>(planes.data[index] + std::ptrdiff_t{row} * planes.linesize[index]);
    };
    image::parallelRows(s.width, s.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            std::uint16_t* __restrict gd = plane(0, row);
            std::uint16_t* __restrict bd = plane(1, row);
            std::uint16_t* __restrict rd = plane(2, row);
            const bool inside = row >= e.y && row < e.bottom();
            const int x0 = inside ? std::clamp(e.x, 0, s.width) : s.width;
            const int x1 = inside ? std::clamp(e.right(), x0, s.width) : s.width;
            // Black outside the image's extent.
            for (std::uint16_t* d : {rd, gd, bd}) {
                std::fill(d, d + x0, 0);
                std::fill(d + x1, d + s.width, 0);
            }
            if (x0 >= x1)
                continue;
            image::ConstRowPointers p = image::rowPointers(img, row - e.y);
            valuesToCodes(p.r + (x0 - e.x), table, rd + x0, x1 - x0);
            valuesToCodes(p.g + (x0 - e.x), table, gd + x0, x1 - x0);
            valuesToCodes(p.b + (x0 - e.x), table, bd + x0, x1 - x0);
        }
    });
    // A band's chroma reads rows of its neighbours, so the bands start only
    // once every row is in place.
    if (frame.buf[0]) {
        s.scaler.forEachBand([&](int band) { s.scaler.scale(band, planes, frame); });
    } else {
        // Pixels the caller owns cannot be referenced: one call does it all.
        s.scaler.scaleWhole(planes, frame);
    }
}

} // namespace quarvane::media
