#pragma once

// The few ISO/QuickTime boxes libavformat does not surface: the horizontal
// field of view ('hfov', thousandths of a degree) a camera may store in a
// video sample description.

#include <filesystem>
#include <map>

namespace quarvane::media {

// Track ID → horizontal field of view (thousandths of a degree) for each
// track whose first sample description carries an 'hfov' box. Empty for files
// that are not ISO/QuickTime or cannot be read.
std::map<int, double> readHorizontalFieldsOfView(const std::filesystem::path& url);

} // namespace quarvane::media
