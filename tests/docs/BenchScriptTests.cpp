// scripts/bench.sh as a newcomer meets it: from a fresh checkout its quickest service measures print
// their figures, and when it has ended no process it started is left, not even one that left its
// parent's tree. The programs come from this build (BENCH_BIN_DIR): building a release tree would
// take minutes; what the script builds for itself, TavFlowRun, is checked against what run.sh
// needs instead.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "tests/docs/RunScript.h"

namespace fs = std::filesystem;

namespace {

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The processes whose environment holds name=value, from /proc.
std::vector<std::string> ProcessesMarked(const std::string& name, const std::string& value)
{
    const std::string mark = name + "=" + value;
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = readdir(proc))
    {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string environment = ReadWhole("/proc/" + pid + "/environ");
        std::istringstream variables(environment);
        for (std::string variable; std::getline(variables, variable, '\0');)
        {
            if (variable == mark)
            {
                found.push_back(pid + " " + ReadWhole("/proc/" + pid + "/comm"));
                break;
            }
        }
    }
    closedir(proc);
    return found;
}

// The line of a measure in the script's output ("" when there is none).
std::string MeasureLine(const std::string& output, const std::string& name)
{
    for (const std::string& line : Lines(output))
        if (line.rfind(name, 0) == 0)
            return line;
    return std::string();
}

// The scripts of this checkout, copied into a folder of their own as a fresh clone has them: no
// build tree, no home of an earlier run.
std::string FreshCheckout(const TempDir& folder)
{
    const std::string top = folder.Sub("checkout");
    for (const char* file : {"scripts/bench.sh", "scripts/run.sh", "scripts/setup.sh", "scripts/packages.txt",
                             "tests/bench/search.py"})
    {
        fs::create_directories(fs::path(top + "/" + file).parent_path());
        fs::copy_file(SourceFile(file), top + "/" + file);
    }
    chmod(top.c_str(), 0700);
    return top;
}

}  // namespace

// The SystemStatus and control measures each print their figures, and the run leaves nothing
// running: the control measure's raw peer, which runs until killed, included.
TEST(BenchScript, QuickestServiceMeasuresFromAFreshCheckoutLeaveNothingRunning)
{
    TempDir folder("benchscript");
    const std::string top = FreshCheckout(folder);
    const std::string mark = "bench-test-" + std::to_string(getpid()) + "-" + std::to_string(FreeLoopbackPort());
    fs::create_directories(folder.Sub("tmp"));
    ChildProcess bench;
    ASSERT_TRUE(bench.Start("/bin/bash", {top + "/scripts/bench.sh", "systemstatus", "control"},
                            {{"BENCH_BIN_DIR", ProgramFolderOfTests()},
                             {"BENCH_RUN_SECONDS", "1"},
                             {"TMPDIR", folder.Sub("tmp")},
                             {"TAVFLOW_EVENT_LOG", folder.Sub("events.log")},
                             {"TAVFLOW_BENCH_TEST_MARK", mark}},
                            {"INVOCATION_ID"}, folder.Sub("bench.out")));
    const int status = bench.Wait(240000);
    const std::string output = ReadWhole(folder.Sub("bench.out"));
    EXPECT_EQ(status, 0) << output;

    for (const char* name : {"SystemStatus, 1 client x 3000", "Control call through the daemon x 4000"})
    {
        SCOPED_TRACE(name);
        const std::string line = MeasureLine(output, name);
        EXPECT_NE(line.find("ratio "), std::string::npos) << output;
        EXPECT_EQ(line.find("not measured"), std::string::npos) << output;
    }
    EXPECT_EQ(output.find("not measured"), std::string::npos) << output;

    const std::vector<std::string> left = ProcessesMarked("TAVFLOW_BENCH_TEST_MARK", mark);
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first: " << left.front() << "\n" << output;
    // Its temporary folders went with it.
    EXPECT_TRUE(fs::is_empty(folder.Sub("tmp"))) << output;
}

// What bench.sh builds for its service measures (TavFlowRun) is what run.sh refuses to start
// without: the service, the archive daemon and every plug-in plugins.txt lists. Asked of this
// tree's build files, which build nothing for the question.
TEST(BenchScript, TheTargetBenchBuildsHoldsEverythingRunShNeeds)
{
    TempDir folder("benchtargets");
    ChildProcess ninja;
    // Every command a build of the target from nothing runs; each link names its output.
    ASSERT_TRUE(ninja.Start("/usr/bin/ninja", {"-C", TAVFLOW_BUILD_TREE, "-t", "commands", "TavFlowRun"}, {}, {},
                            folder.Sub("commands.out")));
    ASSERT_EQ(ninja.Wait(60000), 0) << ReadWhole(folder.Sub("commands.out"));
    std::set<std::string> linked;
    for (const std::string& line : Lines(ReadWhole(folder.Sub("commands.out"))))
    {
        std::istringstream words(line);
        for (std::string word, previous; words >> word; previous = word)
            if (previous == "-o" && word.rfind("bin/", 0) == 0)
                linked.insert(word.substr(4));
    }

    std::vector<std::string> needed = {"TavFlowService", "TavrennService"};
    const std::vector<std::string> plugins = Lines(ReadWhole(ProgramFolderOfTests() + "plugins.txt"));
    ASSERT_GE(plugins.size(), 4u);  // the catalogue, Quellory, Vantory, Snipwell
    needed.insert(needed.end(), plugins.begin(), plugins.end());
    for (const std::string& file : needed)
    {
        if (file.empty())
            continue;
        EXPECT_EQ(linked.count(file), 1u) << file;
    }
}

// The README's benchmark section names every measure the script runs by default, in its list and
// in its table: a reader choosing measures, or reading a run's figures, finds each one explained.
TEST(BenchScript, TheReadmeNamesEveryMeasure)
{
    const std::string script = ReadWhole(std::string(TAVFLOW_SOURCE_TREE) + "/scripts/bench.sh");
    const std::string readme = ReadWhole(std::string(TAVFLOW_SOURCE_TREE) + "/README.md");
    std::vector<std::string> measures;
    for (const std::string& line : Lines(script))
        if (line.rfind("measures=(", 0) == 0)
        {
            std::istringstream words(line.substr(10, line.find(')') - 10));
            for (std::string word; words >> word;)
                measures.push_back(word);
        }
    ASSERT_GE(measures.size(), 2u) << "no measures=(...) line in scripts/bench.sh";
    const size_t list = readme.find("The measures are ");
    ASSERT_NE(list, std::string::npos);
    const std::string sentence = readme.substr(list, readme.find(';', list) - list);
    std::set<std::string> tabled;
    for (const std::string& line : Lines(readme))
        if (line.rfind("| `", 0) == 0)
            tabled.insert(line.substr(3, line.find('`', 3) - 3));
    for (const std::string& measure : measures)
    {
        EXPECT_NE(sentence.find("`" + measure + "`"), std::string::npos) << measure << " is not in: " << sentence;
        EXPECT_EQ(tabled.count(measure), 1u) << measure << " has no row in the README's table of measures";
    }
}
