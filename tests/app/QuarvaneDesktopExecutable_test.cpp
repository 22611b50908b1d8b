// Runs the built quarvane-desktop the way a user would and checks what it
// prints and how it exits.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Tests start the program as a child process through the fixture's run(), which redirects standard
// output and error to files in a folder made for that test, waits for the exit and returns an
// Outcome. The expected text is then compared whole or by its prefix. SetUp must have made the
// folder first, since it is both the child's working directory and the place its output lands. The
// cases move from no arguments, through argument errors, to exports whose source is absent.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The status starts at -1, a value no normal exit can give, so a child that failed to start or was
// ended by a signal matches neither 0 nor 1.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class QuarvaneDesktopExecutable : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id plus test name keep test processes running side by side out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("quarvane-cli-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the executable in the scratch folder, no shell involved.
    Outcome run(const std::vector<std::string>& arguments)
    {
        const fs::path outPath = dir_ / "stdout.txt";
        const fs::path errPath = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_TRUNC matters because tests that loop call run() repeatedly on the same two files; a
        // shorter message would otherwise keep the tail of a longer earlier one.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());

        std::vector<std::string> all{QUARVANE_DESKTOP_EXECUTABLE};
        all.insert(all.end(), arguments.begin(), arguments.end());
        // The pointers refer into the strings of all, so that vector must stay unchanged until the
        // spawn; looping by value would leave them dangling.
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_t pid = 0;
        Outcome outcome;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            // A fatal ASSERT needs a void function, so this records the failure and returns the
            // outcome with status -1.
            ADD_FAILURE() << "could not start " << argv[0];
            return outcome;
        }
        int status = 0;
        // The output files are complete only once the child has ended, so the wait comes before
        // slurp().
        waitpid(pid, &status, 0);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = slurp(outPath);
        outcome.err = slurp(errPath);
        return outcome;
    }

    fs::path dir_;
};

// The message appears twice in the line, once quoted and once in the UserInfo part; mode "still"
// gives the prefix "quarvane-desktop --export-still: ".
std::string usageLine(const std::string& mode, const std::string& message)
{
    return "quarvane-desktop --export-" + mode + ": Error Domain=QuarvaneDesktopCLI Code=64 \"" + message +
           "\" UserInfo={NSLocalizedDescription=" + message + "}\n";
}

} // namespace

TEST_F(QuarvaneDesktopExecutable, WithoutAnExportFlagPrintsUsageAndSucceeds)
{
    const Outcome o = run({});
    EXPECT_EQ(o.status, 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(o.out.rfind("usage: quarvane-desktop", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
}

TEST_F(QuarvaneDesktopExecutable, BadInvocationsPrintOneExactLineAndExitOne)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    // None of the named media files exist, so each exact line also shows that argument errors are
    // reported ahead of an unreadable source. The first case lacks both paths and expects only
    // --input to be named.
    const std::vector<Case> cases = {
        {{"--export-still"}, usageLine("still", "missing value for --input")},
        {{"--export-still", "--input", "a.jpg"}, usageLine("still", "missing value for --output")},
        {{"--export-still", "--input", "a.jpg", "--output", "b.png", "--look", "sepia"},
         usageLine("still", "unknown --look slug: sepia")},
        {{"--export-video", "--input", "a.mp4", "--output", "b.mp4", "--param"},
         usageLine("video", "missing value for --param")},
        {{"--export-video", "--input", "a.mp4", "--output", "b.mp4", "--param", "a=b=c"},
         usageLine("video", "invalid --param value: a=b=c")},
        {{"--export-video", "--input", "a.mp4", "--output", "b.mp4", "--param", "exposure="},
         usageLine("video", "invalid --param value: exposure=")},
        {{"--export-video", "--input", "a.mp4", "--output", "b.mp4", "--param", "warmth=1"},
         usageLine("video", "unknown --param key: warmth")},
        // Both flags: only the still export runs.
        {{"--export-video", "--export-still", "--input", "a.mp4"}, usageLine("still", "missing value for --output")},
    };
    for (const Case& c : cases) {
        const Outcome o = run(c.arguments);
        EXPECT_EQ(o.status, 1) << c.line;
        EXPECT_EQ(o.out, "") << c.line;
        EXPECT_EQ(o.err, c.line);
    }
}

TEST_F(QuarvaneDesktopExecutable, LookWithPresetWarnsBeforeExporting)
{
    // The source does not exist, so whatever the exporter says, it must fail
    // after the warning and write no "ok" line.
    const Outcome o = run({"--export-still", "--input", "missing.jpg", "--output", "out.png", "--preset", "film",
                           "--look", "quarvane-creative-pack-01-noir"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    const std::string warning =
        "quarvane-desktop: --look quarvane-creative-pack-01-noir overrides --preset (basePreset = reset)\n";
    // This must be fatal: with a shorter error text, the substr() below would throw.
    ASSERT_EQ(o.err.rfind(warning, 0), 0u) << o.err;
    const std::string rest = o.err.substr(warning.size());
    EXPECT_EQ(rest.rfind("quarvane-desktop --export-still: ", 0), 0u) << rest;
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "exactly one error line: " << rest;
    EXPECT_FALSE(fs::exists(dir_ / "out.png"));
}

TEST_F(QuarvaneDesktopExecutable, AnExportThatCannotRunFailsWithOneLine)
{
    for (const std::string mode : {"still", "video"}) {
        const Outcome o = run({"--export-" + mode, "--input", "missing.src", "--output", "out.bin", "--no-sidecar"});
        EXPECT_EQ(o.status, 1) << mode;
        EXPECT_EQ(o.out, "") << mode;
        EXPECT_EQ(o.err.rfind("quarvane-desktop --export-" + mode + ": ", 0), 0u) << o.err;
        // The first newline has to be the last character, which rules out a second line.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        EXPECT_FALSE(fs::exists(dir_ / "out.bin")) << mode;
    }
}
