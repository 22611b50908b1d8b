/*
 * Exercises a loader that turns a named .cube file into packed RGBA floats. A file is first
 * resolved to a path, then its bytes are hashed and compared with the digest pinned in the look,
 * then checked as UTF-8 and parsed, and a good result is cached. Failures come back as an empty
 * optional with the reason printed to standard output, so many tests compare the captured text.
 * The root variable and the cache are shared by the whole process, which is why the fixture resets
 * both around each test.
 */
#include "lut/QuarvaneCreativeLutLoader.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lut/QuarvaneSha256.hpp"

using namespace quarvane;
namespace fs = std::filesystem;
using BuiltInLook = QuarvaneCreativePackCatalog::BuiltInLook;

namespace {

// Binary mode matters because the digests cover the exact bytes. A file that cannot be opened
// gives an empty string, so it shows up as a digest mismatch and not as an exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the loader looks for them.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<float> floatsOf(const PreparedCreativeLut& lut) {
    // The cube data is a byte buffer with four bytes to a float and four floats to an entry.
    // Copying it avoids reading floats through a pointer of the wrong type or alignment.
    std::vector<float> f(lut.cubeData.size() / 4);
    std::memcpy(f.data(), lut.cubeData.data(), lut.cubeData.size());
    return f;
}

const fs::path kShipped = fs::path(QUARVANE_SOURCE_DIR) / "resources" / "luts";

// Each test gets an empty scratch folder, an unset root variable and an empty
// cache, so nothing leaks between tests.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name together keep test processes that run at the same time out of
        // each other's folders. Leftovers under the same name are removed before use.
        dir = fs::temp_directory_path() / ("quarvane-lut-loader-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The value is copied into a string before unsetenv, because the pointer from getenv may
        // not outlive a change to the environment.
        if (const char* old = std::getenv("QUARVANE_CREATIVE_LUT_ROOT")) savedRoot = old;
        unsetenv("QUARVANE_CREATIVE_LUT_ROOT");
        QuarvaneCreativeLutLoader::purgeCache();
    }
    void TearDown() override {
        // An empty optional means the variable was not set at all, which is restored as unset and
        // not as an empty string.
        if (savedRoot)
            setenv("QUARVANE_CREATIVE_LUT_ROOT", savedRoot->c_str(), 1);
        else
            unsetenv("QUARVANE_CREATIVE_LUT_ROOT");
        QuarvaneCreativeLutLoader::purgeCache();
        fs::remove_all(dir);
    }

    // A look of our own around a given cube text, pinned to that text's digest.
    BuiltInLook testLook(const std::string& slug, const std::string& bytes) const {
        // Starting from a real look keeps the fields not set here valid. Both variants get the
        // same digest but different file names, and the intensity of 0.5 differs from the shipped
        // looks' 1.0, so a test can see it pass through.
        BuiltInLook look = *QuarvaneCreativePackCatalog::look("quarvane-creative-pack-01-stone");
        look.slug = slug;
        look.englishName = "Test";
        look.bundledFilename = slug + ".cube";
        look.pinnedSha256 = sha256Hex(bytes);
        look.rec709SafeBundledFilename = slug + "-safe.cube";
        look.rec709SafePinnedSha256 = look.pinnedSha256;
        look.intensity = 0.5;
        return look;
    }

    // Runs prepare and returns what it printed.
    std::string prepareCapturing(const QuarvaneCreativeLutLoader& loader, const BuiltInLook& look, bool safe,
                                 std::optional<PreparedCreativeLut>& out) {
        ::testing::internal::CaptureStdout();
        // The result goes out through the parameter because the return value carries the printed
        // text. Capturing is global to the process and cannot be nested, so this helper must not
        // be called from several threads at once.
        out = loader.prepare(look, safe);
        return ::testing::internal::GetCapturedStdout();
    }

    fs::path dir;
    std::optional<std::string> savedRoot;
};

TEST_F(LoaderTest, ShippedFilesHashToPinnedDigests) {
    for (const auto& look : QuarvaneCreativePackCatalog::looks()) {
        EXPECT_EQ(sha256Hex(readFile(kShipped / look.bundledFilename)), look.pinnedSha256) << look.slug;
        EXPECT_EQ(sha256Hex(readFile(kShipped / look.rec709SafeBundledFilename)), look.rec709SafePinnedSha256)
            << look.slug;
    }
}

TEST_F(LoaderTest, BundledFolderSitsBesideTheExecutable) {
    const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    // The expected folder is worked out from the program's own path: a program in /x/bin looks in
    // /x/share/quarvane/luts.
    EXPECT_EQ(QuarvaneCreativeLutLoader::bundledLutDirectory(),
              (exeDir.parent_path() / "share" / "quarvane" / "luts").lexically_normal());
    // Found from another working directory: resolution never uses the cwd.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    const auto found = QuarvaneCreativeLutLoader().resolveCubeURL("quarvane-creative-pack-01-noir.cube");
    // The working directory belongs to the whole process. It is put back before the assertion,
    // since a failed ASSERT returns at once and would leave later tests in a folder that TearDown
    // deletes.
    fs::current_path(cwd);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->parent_path(), QuarvaneCreativeLutLoader::bundledLutDirectory());
}

// Runs `program` with a test filter and returns its exit status.
int runFiltered(const fs::path& program, const std::string& filter) {
    // Built before the fork so that the child has nothing to allocate between fork and exec.
    const std::string filterArg = "--gtest_filter=" + filter;
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's own test report is discarded to keep it out of this run's output.
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        execl(program.c_str(), program.c_str(), filterArg.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stream buffers inherited
        // from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal has no exit status and maps to -1, so it cannot be mistaken for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LoaderTest, RelocatedInstallFindsItsOwnResources) {
    // A copy of this program in <dir>/bin with the cube files in
    // <dir>/share/quarvane/luts prepares every look from there …
    const fs::path program = dir / "bin" / "quarvane_lut_tests";
    fs::create_directories(program.parent_path());
    // A separate process is needed because the resource folder follows from the location of the
    // running executable. The filter names a different test, so the child does not start this one
    // again.
    fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
    fs::create_directories(dir / "share" / "quarvane");
    fs::copy(kShipped, dir / "share" / "quarvane" / "luts", fs::copy_options::recursive);
    EXPECT_EQ(runFiltered(program, "LoaderTest.PreparesEveryShippedLookAndVariant"), 0);
    // … and only from there: without them it fails although the build tree
    // still holds its own copy.
    fs::remove_all(dir / "share");
    EXPECT_NE(runFiltered(program, "LoaderTest.PreparesEveryShippedLookAndVariant"), 0);
}

TEST_F(LoaderTest, PreparesEveryShippedLookAndVariant) {
    const QuarvaneCreativeLutLoader loader;
    for (const auto& look : QuarvaneCreativePackCatalog::looks()) {
        for (bool safe : {false, true}) {
            std::optional<PreparedCreativeLut> lut;
            // Success prints nothing, so any output here counts as a failure.
            EXPECT_EQ(prepareCapturing(loader, look, safe, lut), "");
            ASSERT_TRUE(lut) << look.slug << " safe=" << safe;
            EXPECT_EQ(lut->slug, look.slug);
            EXPECT_EQ(lut->size, 33);
            EXPECT_EQ(lut->intensity, 1.0);
            // Each entry holds four floats of 4 bytes, so 33 points per axis give 35937 entries
            // and 574992 bytes.
            EXPECT_EQ(lut->cubeData.size(), 16u * 33 * 33 * 33);
            // The source hash shows which of the two files was really read.
            EXPECT_EQ(lut->sourceHash, safe ? look.rec709SafePinnedSha256 : look.pinnedSha256);
        }
    }
}

// Entry (r, g, b) of a prepared 33-point LUT as RGB.
std::array<float, 3> entry(const std::vector<float>& f, int r, int g, int b) {
    // Red varies fastest and blue slowest. Entry (1, 0, 0) starts at float 4, (0, 1, 0) at 132 and
    // (0, 0, 1) at 4356. The fourth float, alpha, is left out.
    const std::size_t e = 4 * ((static_cast<std::size_t>(b) * 33 + g) * 33 + r);
    return {f[e], f[e + 1], f[e + 2]};
}

TEST_F(LoaderTest, ShippedLooksKeepTheirPromises) {
    const QuarvaneCreativeLutLoader loader;
    // The looks are picked by position, so reordering the catalog would apply these checks to the
    // wrong look.
    const auto stone = floatsOf(*loader.prepare(QuarvaneCreativePackCatalog::looks()[0], false));
    const auto urban = floatsOf(*loader.prepare(QuarvaneCreativePackCatalog::looks()[1], false));
    const auto noir = floatsOf(*loader.prepare(QuarvaneCreativePackCatalog::looks()[2], false));

    // Stone lifts its blacks and mutes a saturated red.
    EXPECT_GT(entry(stone, 0, 0, 0)[1], 0.04f);
    const auto stoneRed = entry(stone, 32, 0, 0);
    // An unchanged pure red would have a difference of 1 between red and green; less than 0.8
    // shows the muting.
    EXPECT_LT(stoneRed[0] - stoneRed[1], 0.8f);
    // Urban: a dark neutral turns blue-ish, a bright neutral does not.
    const auto urbanShadow = entry(urban, 6, 6, 6);
    EXPECT_GT(urbanShadow[2], urbanShadow[0] + 0.02f);
    const auto urbanHighlight = entry(urban, 30, 30, 30);
    EXPECT_GE(urbanHighlight[0], urbanHighlight[2]);
    // Noir is black and white: no colour in the darks, at most a faint cool
    // cast in the highlights, and a near-black floor.
    for (auto rgb : {entry(noir, 32, 0, 0), entry(noir, 0, 0, 32), entry(noir, 8, 4, 2)}) {
        EXPECT_NEAR(rgb[0], rgb[1], 1e-6f);
        EXPECT_NEAR(rgb[1], rgb[2], 1e-6f);
    }
    // Stepping by four visits every entry and passes over alpha. The tolerance is wider than above
    // to leave room for the cool cast.
    for (std::size_t e = 0; e < noir.size(); e += 4) {
        ASSERT_NEAR(noir[e], noir[e + 1], 0.01f);
        ASSERT_NEAR(noir[e + 1], noir[e + 2], 0.01f);
    }
    EXPECT_LT(entry(noir, 0, 0, 0)[1], 0.01f);
}

// Every entry is compared with its next neighbour along each axis, and for all three output
// channels. Since the order carries over from step to step, this proves that raising one input
// never lowers any output across the whole grid. Equal neighbours are allowed. ASSERT stops at the
// first bad entry instead of printing thousands.
TEST_F(LoaderTest, SafeVariantsNeverClipOrCrushAndStayMonotone) {
    const QuarvaneCreativeLutLoader loader;
    for (const auto& look : QuarvaneCreativePackCatalog::looks()) {
        const auto f = floatsOf(*loader.prepare(look, true));
        for (int b = 0; b < 33; ++b)
            for (int g = 0; g < 33; ++g)
                for (int r = 0; r < 33; ++r) {
                    const auto e = entry(f, r, g, b);
                    for (int c = 0; c < 3; ++c) {
                        ASSERT_GT(e[c], 0.0f) << look.slug;
                        ASSERT_LT(e[c], 1.0f) << look.slug;
                        // The last index on an axis has no further neighbour, so reading one would
                        // land on another row or past the end.
                        if (r < 32) {
                            ASSERT_LE(e[c], entry(f, r + 1, g, b)[c]) << look.slug;
                        }
                        if (g < 32) {
                            ASSERT_LE(e[c], entry(f, r, g + 1, b)[c]) << look.slug;
                        }
                        if (b < 32) {
                            ASSERT_LE(e[c], entry(f, r, g, b + 1)[c]) << look.slug;
                        }
                    }
                }
        // Neutral steps stay distinct all the way up.
        for (int k = 0; k < 32; ++k) EXPECT_GT(entry(f, k + 1, k + 1, k + 1)[1] - entry(f, k, k, k)[1], 0.01f);
    }
}

TEST_F(LoaderTest, OneFlippedBitIsRefused) {
    const auto& urban = QuarvaneCreativePackCatalog::looks()[1];
    std::string bytes = readFile(kShipped / urban.bundledFilename);
    // Flipping the lowest bit of an ASCII digit gives another digit, as '4' becomes '5', so the
    // digest is what catches the change.
    bytes[bytes.size() / 2] ^= 0x01;  // still a digit: the file would parse
    writeFile(dir / urban.bundledFilename, bytes);
    setenv("QUARVANE_CREATIVE_LUT_ROOT", dir.c_str(), 1);
    // With no resource folder the loader has to use the root variable; otherwise the intact
    // bundled file would be found first.
    const QuarvaneCreativeLutLoader loader(std::nullopt);
    std::optional<PreparedCreativeLut> lut;
    const std::string printed = prepareCapturing(loader, urban, false, lut);
    EXPECT_FALSE(lut);
    EXPECT_EQ(printed, "[QuarvaneCreativeLutLoader] sha256 mismatch for slug=quarvane-creative-pack-01-urban "
                       "filename=quarvane-creative-pack-01-urban.cube expected=" +
                           urban.pinnedSha256 + " actual=" + sha256Hex(bytes) + " \u2014 fail-closed\n");
}

TEST_F(LoaderTest, ResolvesThroughTheRootVariable) {
    const auto& noir = QuarvaneCreativePackCatalog::looks()[2];
    writeFile(dir / "CreativeLuts" / noir.bundledFilename, readFile(kShipped / noir.bundledFilename));
    const QuarvaneCreativeLutLoader loader(dir / "no-resources-here");

    std::optional<PreparedCreativeLut> lut;
    EXPECT_EQ(prepareCapturing(loader, noir, false, lut),
              "[QuarvaneCreativeLutLoader] missing bundle resource for slug=quarvane-creative-pack-01-noir "
              "filename=quarvane-creative-pack-01-noir.cube\n");
    EXPECT_FALSE(lut);

    // An empty value counts as no root at all, not as the current directory.
    setenv("QUARVANE_CREATIVE_LUT_ROOT", "", 1);
    EXPECT_FALSE(loader.resolveCubeURL(noir.bundledFilename));

    setenv("QUARVANE_CREATIVE_LUT_ROOT", dir.c_str(), 1);
    EXPECT_EQ(loader.resolveCubeURL(noir.bundledFilename), dir / "CreativeLuts" / noir.bundledFilename);
    // The failure before was not cached: the file is found and verified now.
    EXPECT_EQ(prepareCapturing(loader, noir, false, lut), "");
    ASSERT_TRUE(lut);
    EXPECT_EQ(lut->sourceHash, noir.pinnedSha256);

    // A file directly in the root wins over the subfolder.
    writeFile(dir / noir.bundledFilename, "x");
    EXPECT_EQ(loader.resolveCubeURL(noir.bundledFilename), dir / noir.bundledFilename);
}

TEST_F(LoaderTest, ResourcesWinOverTheRootVariable) {
    writeFile(dir / "bundle" / "a.cube", "bundle");
    writeFile(dir / "root" / "a.cube", "root");
    setenv("QUARVANE_CREATIVE_LUT_ROOT", (dir / "root").c_str(), 1);
    EXPECT_EQ(QuarvaneCreativeLutLoader(dir / "bundle").resolveCubeURL("a.cube"), dir / "bundle" / "a.cube");
    // When the resource folder lacks the file, the search goes on to the root variable.
    EXPECT_EQ(QuarvaneCreativeLutLoader(dir / "elsewhere").resolveCubeURL("a.cube"), dir / "root" / "a.cube");
}

TEST_F(LoaderTest, OnlyPlainFileNamesResolve) {
    writeFile(dir / "root" / "a.cube", "x");
    // This file really exists one level above the root, so joining the name without a check would
    // find it.
    writeFile(dir / "secret.cube", "x");
    fs::create_directories(dir / "root" / "dir.cube");
    setenv("QUARVANE_CREATIVE_LUT_ROOT", (dir / "root").c_str(), 1);
    const QuarvaneCreativeLutLoader loader(std::nullopt);
    // A name that does resolve shows that the refusals below come from the names and not from a
    // bad setup.
    EXPECT_TRUE(loader.resolveCubeURL("a.cube"));
    // An empty name would join to the root folder itself, an absolute path would replace the root
    // when joined, and dir.cube exists but is a directory.
    for (const char* name : {"../secret.cube", "", ".", "..", "sub/a.cube", "/etc/passwd", "dir.cube"})
        EXPECT_FALSE(loader.resolveCubeURL(name)) << name;
}

TEST_F(LoaderTest, CacheServesRepeatsUntilPurged) {
    const std::string text = readFile(fs::path(QUARVANE_TEST_FIXTURES) / "lut" / "identity-2.cube");
    const BuiltInLook look = testLook("cache-test", text);
    writeFile(dir / look.bundledFilename, text);
    setenv("QUARVANE_CREATIVE_LUT_ROOT", dir.c_str(), 1);
    const QuarvaneCreativeLutLoader loader(std::nullopt);

    const auto first = loader.prepare(look, false);
    ASSERT_TRUE(first);
    // Remove the file: a second prepare must not need it.
    fs::remove(dir / look.bundledFilename);
    const auto second = loader.prepare(look, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);

    // The other variant is a different file and a different cache entry.
    std::optional<PreparedCreativeLut> safe;
    // Both variants of this look share slug and digest, so a cache keyed on those two alone would
    // wrongly serve the first result here.
    EXPECT_EQ(prepareCapturing(loader, look, true, safe),
              "[QuarvaneCreativeLutLoader] missing bundle resource for slug=cache-test filename=cache-test-safe.cube\n");
    EXPECT_FALSE(safe);

    QuarvaneCreativeLutLoader::purgeCache();
    std::optional<PreparedCreativeLut> afterPurge;
    // The file is still gone, so without the cache the same call that worked before now reports a
    // failure.
    EXPECT_NE(prepareCapturing(loader, look, false, afterPurge), "");
    EXPECT_FALSE(afterPurge);
}

TEST_F(LoaderTest, PreparedValuesComeFromTheVerifiedFile) {
    const std::string text = readFile(fs::path(QUARVANE_TEST_FIXTURES) / "lut" / "identity-2.cube");
    const BuiltInLook look = testLook("identity", text);
    writeFile(dir / look.bundledFilename, text);
    setenv("QUARVANE_CREATIVE_LUT_ROOT", dir.c_str(), 1);
    const auto lut = QuarvaneCreativeLutLoader(std::nullopt).prepare(look, false);
    ASSERT_TRUE(lut);
    EXPECT_EQ(lut->size, 2);
    // The intensity comes from the look, as the cube text has no say in it.
    EXPECT_EQ(lut->intensity, 0.5);
    EXPECT_EQ(lut->sourceHash, look.pinnedSha256);
    // Identity entries in red-fastest order, alpha 1.
    const std::vector<float> expected = {0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1,
                                         0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1};
    // Two points per axis give 8 entries of 4 floats, 32 in all, and 0 and 1 are exact in a float,
    // so no tolerance is needed.
    EXPECT_EQ(floatsOf(*lut), expected);
}

// Each look is pinned to its own broken bytes, so the digest check passes and the later stages are
// reached. Size 2 needs 2 * 2 * 2 * 3 = 24 numbers. The non-UTF-8 cases also lack table values,
// yet the encoding is what gets reported, because it is checked before parsing. They cover a lone
// Latin-1 byte, an encoded surrogate, which UTF-8 forbids, and a three-byte sequence cut off after
// two.
TEST_F(LoaderTest, VerifiedButBrokenFilesAreReported) {
    struct Case {
        const char* slug;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"short", "LUT_3D_SIZE 2\n1 2 3\n",
         "[QuarvaneCreativeLutLoader] parse failed for slug=short: The .cube file has 3 values, but 24 are required.\n"},
        {"nosize", "1 2 3\n", "[QuarvaneCreativeLutLoader] parse failed for slug=nosize: The .cube file is missing LUT_3D_SIZE.\n"},
        {"latin1", "TITLE \"caf\xE9\"\nLUT_3D_SIZE 2\n", "[QuarvaneCreativeLutLoader] cube is not UTF-8 for slug=latin1\n"},
        {"surrogate", "# \xED\xA0\x80\n", "[QuarvaneCreativeLutLoader] cube is not UTF-8 for slug=surrogate\n"},
        {"truncated", "# \xE2\x80", "[QuarvaneCreativeLutLoader] cube is not UTF-8 for slug=truncated\n"},
    };
    setenv("QUARVANE_CREATIVE_LUT_ROOT", dir.c_str(), 1);
    const QuarvaneCreativeLutLoader loader(std::nullopt);
    for (const Case& c : cases) {
        const BuiltInLook look = testLook(c.slug, c.bytes);
        writeFile(dir / look.bundledFilename, c.bytes);
        std::optional<PreparedCreativeLut> lut;
        EXPECT_EQ(prepareCapturing(loader, look, false, lut), c.line);
        EXPECT_FALSE(lut);
    }
}

TEST_F(LoaderTest, ByteOrderMarkIsNotContent) {
    const std::string text = "\xEF\xBB\xBF" + readFile(fs::path(QUARVANE_TEST_FIXTURES) / "lut" / "identity-2.cube");
    // The digest includes the three marker bytes, so hashing must see the file as stored and the
    // marker may be dropped only afterwards.
    const BuiltInLook look = testLook("bom", text);
    writeFile(dir / look.bundledFilename, text);
    setenv("QUARVANE_CREATIVE_LUT_ROOT", dir.c_str(), 1);
    const auto lut = QuarvaneCreativeLutLoader(std::nullopt).prepare(look, false);
    ASSERT_TRUE(lut);
    EXPECT_EQ(lut->size, 2);
}

TEST_F(LoaderTest, ConcurrentPreparesAgree) {
    const QuarvaneCreativeLutLoader loader;
    const auto& stone = QuarvaneCreativePackCatalog::looks()[0];
    // Sized up front so that each thread writes to its own slot and the vector never moves while
    // they run.
    std::vector<std::optional<PreparedCreativeLut>> results(4);
    {
        // The inner block matters: a jthread joins when destroyed, so all four have finished
        // before the results are read. The fixture has just emptied the cache, so the threads
        // start without a stored entry.
        std::vector<std::jthread> threads;
        for (auto& slot : results) threads.emplace_back([&] { slot = loader.prepare(stone, true); });
    }
    for (const auto& r : results) {
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, *results[0]);
    }
}

TEST(PreparedCreativeLut, KeyText) {
    // The cube data is left empty because the key is built from slug, source hash, size and
    // intensity alone.
    PreparedCreativeLut lut{"quarvane-creative-pack-01-stone", 33, 1.0, {}, "ab12"};
    EXPECT_EQ(lut.key(), "quarvane-creative-pack-01-stone|ab12|33|1.000000");
    lut.intensity = 0.5;
    EXPECT_EQ(lut.key().substr(lut.key().size() - 9), "|0.500000");
    // Six decimals are kept and rounded, so intensities that differ only beyond them, such as
    // 0.1234567 and 0.1234568, share one key.
    lut.intensity = 0.1234567;
    EXPECT_EQ(lut.key(), "quarvane-creative-pack-01-stone|ab12|33|0.123457");
}

}  // namespace
