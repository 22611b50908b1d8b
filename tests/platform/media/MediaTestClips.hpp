#pragma once

// Clips for the media tests, made by the ffmpeg command-line tools in a
// temporary folder, and read back with ffprobe where an independent reading
// is wanted. Arguments are fixed strings of the tests; paths are the
// tests' own temporary files.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace quarvane::testing {

class TempDir {
public:
    TempDir()
    {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("quarvane-media-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Built by appending: GCC 12 at -O3 sees a false overlap in "'" + string.
inline std::string quoted(const std::filesystem::path& path)
{
    std::string q(1, '\'');
    q.append(path.string());
    q.push_back('\'');
    return q;
}

// Runs ffmpeg with `arguments` (inputs and options) writing `output`.
inline bool makeClip(const std::string& arguments, const std::filesystem::path& output)
{
    const std::string command = "ffmpeg -nostdin -v error -y " + arguments + " " + quoted(output) + " 2>&1";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(output);
}

// Standard output of a command.
inline std::string capture(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            out.append(buffer.data(), n);
        pclose(pipe);
    }
    return out;
}

// "key=value" lines of ffprobe for the first stream of `selector` ("v:0", "a:0").
inline std::string probeStream(const std::filesystem::path& file, const std::string& selector,
                               const std::string& entries)
{
    return capture("ffprobe -v error -select_streams " + selector + " -show_entries stream=" + entries +
                   " -of default=noprint_wrappers=1 " + quoted(file));
}

// Number of decoded video frames, counted by ffprobe.
inline int countFrames(const std::filesystem::path& file)
{
    const std::string out = capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                    "stream=nb_read_frames -of csv=p=0 " + quoted(file));
    return out.empty() ? -1 : std::atoi(out.c_str());
}

inline std::vector<unsigned char> readBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True when `needle` occurs in `bytes`.
inline bool containsBytes(const std::vector<unsigned char>& bytes, const std::string& needle)
{
    return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

} // namespace quarvane::testing
