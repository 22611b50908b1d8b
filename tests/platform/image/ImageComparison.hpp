#pragma once

// Image comparisons shared by the tests of every library that hands images
// on: two forms of the same computation must agree bit for bit.

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/image/Image.hpp"

namespace quarvane::imagetest {

// Same extent and every channel of every pixel the same bits, a NaN matching
// any NaN; on failure, says where the two first part.
inline ::testing::AssertionResult sameBits(const image::Image& a, const image::Image& b) {
    if (a.extent() != b.extent()) {
        return ::testing::AssertionFailure() << "extents differ";
    }
    const image::Rect e = a.extent();
    for (int y = 0; y < e.height; ++y) {
        for (int c = 0; c < 4; ++c) {
            const float* p = a.channelRow(c, y);
            const float* q = b.channelRow(c, y);
            for (int x = 0; x < e.width; ++x) {
                const bool same =
                    std::isnan(p[x]) ? std::isnan(q[x]) : std::memcmp(&p[x], &q[x], sizeof(float)) == 0;
                if (!same) {
                    return ::testing::AssertionFailure() << "column " << x << " row " << y << " channel " << c
                                                         << ": " << p[x] << " against " << q[x];
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace quarvane::imagetest
