#include "platform/image/Image.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quarvane::image {

namespace {
constexpr std::ptrdiff_t kAlignFloats = 16; // 64 bytes: one cache line, two AVX registers

std::ptrdiff_t paddedWidth(int width) {
    return (static_cast<std::ptrdiff_t>(width) + kAlignFloats - 1) / kAlignFloats * kAlignFloats;
}
} // namespace

Rect intersection(const Rect& a, const Rect& b) {
    const int x0 = std::max(a.x, b.x);
    const int y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.right(), b.right());
    const int y1 = std::min(a.bottom(), b.bottom());
    if (x1 <= x0 || y1 <= y0) {
        return {x0, y0, 0, 0};
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect unionOf(const Rect& a, const Rect& b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    const int x0 = std::min(a.x, b.x);
    const int y0 = std::min(a.y, b.y);
    return {x0, y0, std::max(a.right(), b.right()) - x0, std::max(a.bottom(), b.bottom()) - y0};
}

void Image::Free::operator()(float* p) const { std::free(p); }

Image::Image(const Rect& extent) : extent_(extent) {
    if (extent.empty()) {
        extent_.width = std::max(extent.width, 0);
        extent_.height = std::max(extent.height, 0);
        return;
    }
    stride_ = paddedWidth(extent.width);
    const std::size_t bytes = static_cast<std::size_t>(stride_) * 4 * static_cast<std::size_t>(extent.height) * sizeof(float);
    auto* p = static_cast<float*>(std::aligned_alloc(kAlignFloats * sizeof(float), bytes));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    data_.reset(p);
}

Image::Image(const Rect& extent, const Rgba& fill) : Image(extent) {
    for (int row = 0; row < height(); ++row) {
        std::fill_n(channelRow(0, row), width(), fill.r);
        std::fill_n(channelRow(1, row), width(), fill.g);
        std::fill_n(channelRow(2, row), width(), fill.b);
        std::fill_n(channelRow(3, row), width(), fill.a);
    }
}

Image::Image(const Image& other) : Image(other.extent_) {
    if (!empty()) {
        std::memcpy(data_.get(), other.data_.get(), static_cast<std::size_t>(stride_) * 4 * height() * sizeof(float));
    }
}

Image& Image::operator=(const Image& other) {
    if (this != &other) {
        Image copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Rgba Image::pixel(int x, int y) const {
    const int col = x - extent_.x;
    const int row = y - extent_.y;
    return {channelRow(0, row)[col], channelRow(1, row)[col], channelRow(2, row)[col], channelRow(3, row)[col]};
}

void Image::setPixel(int x, int y, const Rgba& value) {
    const int col = x - extent_.x;
    const int row = y - extent_.y;
    channelRow(0, row)[col] = value.r;
    channelRow(1, row)[col] = value.g;
    channelRow(2, row)[col] = value.b;
    channelRow(3, row)[col] = value.a;
}

} // namespace quarvane::image
