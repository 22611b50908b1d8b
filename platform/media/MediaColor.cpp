#include "platform/media/MediaColor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#ifdef __AVX2__
#include <immintrin.h>
#endif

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
    for (; i + 8 <= n; i += 8) {
        const __m256i index =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i)));
        _mm256_storeu_ps(out + i, _mm256_i32gather_ps(table, index, 4));
    }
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
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 scale = _mm256_set1_ps(float(kCodeValues - 1));
    const __m256 half = _mm256_set1_ps(0.5f);
    for (; i + 8 <= n; i += 8) {
        // max(v, 0) gives 0 for NaN (the second operand wins), as the plain clamp does.
        const __m256 c = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(values + i), zero), one);
        const __m256i index = _mm256_cvttps_epi32(_mm256_fmadd_ps(c, scale, half));
        const __m256i codes = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 4);
        const __m128i packed =
            _mm_packus_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
#endif
    valuesToCodesPlain(values + i, table, out + i, n - i);
}

namespace {

constexpr AVPixelFormat kPlanarRgb16 = AV_PIX_FMT_GBRP16;

struct SwsFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// Row-major 3×3, linear RGB to linear Rec.709 (D65; DCI white is treated as
// D65, as players do for P3 video).
using Matrix3 = std::array<float, 9>;
constexpr Matrix3 kBt2020To709 = {1.660491f, -0.587641f, -0.072850f, -0.124550f, 1.132900f,
                                  -0.008349f, -0.018151f, -0.100579f, 1.118730f};
constexpr Matrix3 kP3To709 = {1.224940f, -0.224940f, 0.0f, -0.042057f, 1.042057f, 0.0f,
                              -0.019638f, -0.078636f, 1.098274f};

int alignedStride(int width) { return (width + 31) & ~31; }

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

} // namespace

struct FrameToImageConverter::State {
    std::unique_ptr<SwsContext, SwsFree> sws;
    int width = 0, height = 0, format = -1, colorspace = -1;
    bool full = false;
    FrameInterpretation interpretation;
    bool tableReady = false;
    std::vector<float> table; // code value → linear (or scene light for HLG)
    std::vector<std::uint16_t> planes;
    int stride = 0;
};

FrameToImageConverter::FrameToImageConverter() : state_(std::make_unique<State>()) {}
FrameToImageConverter::~FrameToImageConverter() = default;

image::Image FrameToImageConverter::convert(const AVFrame& frame)
{
    State& s = *state_;
    const int width = frame.width, height = frame.height;
    const int colorspace = swsColorspace(frame);
    const bool full = fullRange(frame);
    if (!s.sws || s.width != width || s.height != height || s.format != frame.format || s.colorspace != colorspace ||
        s.full != full) {
        s.sws.reset(sws_getContext(width, height, static_cast<AVPixelFormat>(frame.format), width, height,
                                   kPlanarRgb16, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                   nullptr, nullptr));
        if (!s.sws) {
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame.format));
            throw MediaError(std::string("Unsupported pixel format ") + (name ? name : "unknown"), 0,
                             MediaErrorKind::unsupported);
        }
        const int* coefficients = sws_getCoefficients(colorspace);
        sws_setColorspaceDetails(s.sws.get(), coefficients, full ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
        s.width = width;
        s.height = height;
        s.format = frame.format;
        s.colorspace = colorspace;
        s.full = full;
        s.stride = alignedStride(width);
        s.planes.assign(static_cast<std::size_t>(s.stride) * height * 3, 0);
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

    const std::size_t planeSize = static_cast<std::size_t>(s.stride) * height;
    std::uint16_t* g16 = s.planes.data();
    std::uint16_t* b16 = g16 + planeSize;
    std::uint16_t* r16 = b16 + planeSize;
    std::uint8_t* dst[4] = {reinterpret_cast<std::uint8_t*>(g16), reinterpret_cast<std::uint8_t*>(b16),
                            reinterpret_cast<std::uint8_t*>(r16), nullptr};
    const int dstStride[4] = {s.stride * 2, s.stride * 2, s.stride * 2, 0};
    sws_scale(s.sws.get(), frame.data, frame.linesize, 0, height, dst, dstStride);

    const bool hdr = interpretation.transfer == VideoTransfer::pq || interpretation.transfer == VideoTransfer::hlg;
    const bool hlg = interpretation.transfer == VideoTransfer::hlg;
    const Matrix3* matrix = interpretation.primaries == VideoPrimaries::bt2020 ? &kBt2020To709
                            : interpretation.primaries == VideoPrimaries::bt709 ? nullptr
                                                                                : &kP3To709;
    const float* table = s.table.data();
    image::Image out(image::Rect{0, 0, width, height});
    image::parallelRows(width, height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const std::size_t offset = static_cast<std::size_t>(row) * s.stride;
            const std::uint16_t* __restrict rs = r16 + offset;
            const std::uint16_t* __restrict gs = g16 + offset;
            const std::uint16_t* __restrict bs = b16 + offset;
            image::RowPointers p = image::rowPointers(out, row);
            codesToValues(rs, table, p.r, width);
            codesToValues(gs, table, p.g, width);
            codesToValues(bs, table, p.b, width);
            std::fill(p.a, p.a + width, 1.0f);
            if (!matrix && !hdr)
                continue;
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
        }
    });
    return out;
}

struct ImageToFrameConverter::State {
    int width = 0, height = 0, stride = 0;
    std::unique_ptr<SwsContext, SwsFree> sws;
    std::vector<std::uint32_t> encodeTable; // linear quantised to 16 bits → BT.709 code value
    std::vector<std::uint16_t> planes;
};

ImageToFrameConverter::ImageToFrameConverter(int width, int height) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.width = width;
    s.height = height;
    s.stride = alignedStride(width);
    s.planes.assign(static_cast<std::size_t>(s.stride) * height * 3, 0);
    s.encodeTable.resize(kCodeValues);
    for (int i = 0; i < kCodeValues; ++i) {
        const float encoded = bt709Encode(static_cast<float>(i) / (kCodeValues - 1));
        s.encodeTable[i] = static_cast<std::uint32_t>(std::lround(std::clamp(encoded, 0.0f, 1.0f) * (kCodeValues - 1)));
    }
    s.sws.reset(sws_getContext(width, height, kPlanarRgb16, width, height, AV_PIX_FMT_YUV420P,
                               SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    if (!s.sws)
        throw MediaError("Could not set up the colour conversion for encoding");
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(s.sws.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
}

ImageToFrameConverter::~ImageToFrameConverter() = default;

void ImageToFrameConverter::convert(const image::Image& img, AVFrame& frame)
{
    State& s = *state_;
    const std::size_t planeSize = static_cast<std::size_t>(s.stride) * s.height;
    std::uint16_t* g16 = s.planes.data();
    std::uint16_t* b16 = g16 + planeSize;
    std::uint16_t* r16 = b16 + planeSize;
    const image::Rect e = img.extent();
    const std::uint32_t* table = s.encodeTable.data();
    image::parallelRows(s.width, s.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const std::size_t offset = static_cast<std::size_t>(row) * s.stride;
            std::uint16_t* __restrict rd = r16 + offset;
            std::uint16_t* __restrict gd = g16 + offset;
            std::uint16_t* __restrict bd = b16 + offset;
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
    const std::uint8_t* src[4] = {reinterpret_cast<const std::uint8_t*>(g16),
                                  reinterpret_cast<const std::uint8_t*>(b16),
                                  reinterpret_cast<const std::uint8_t*>(r16), nullptr};
    const int srcStride[4] = {s.stride * 2, s.stride * 2, s.stride * 2, 0};
    sws_scale(s.sws.get(), src, srcStride, 0, s.height, frame.data, frame.linesize);
}

} // namespace quarvane::media
