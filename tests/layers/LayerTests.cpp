// Layers point one way: every quoted include of one of our folders in a product source must name
// a folder its layer may use. A plug-in reaches the service only through the contract in core/.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kOurFolders = {"platform", "core", "transfer", "partner", "service",
                                           "plugins",  "tools", "tests"};

// What each product folder may include besides system and third-party headers.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"platform", {"platform"}},
    {"core", {"core", "platform"}},
    {"transfer", {"transfer", "core", "platform"}},
    {"partner", {"partner", "core", "platform"}},
    {"service", {"service", "core", "platform"}},
    {"plugins", {"plugins", "core", "transfer", "partner", "platform"}},
};

bool IsSource(const fs::path& path)
{
    const std::string ext = path.extension().string();
    return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".c" || ext == ".inl";
}

// The first folder of every quoted include that names one of ours ("core/Request.h" -> "core").
std::vector<std::pair<std::string, std::string>> IncludedFolders(const fs::path& file)
{
    std::vector<std::pair<std::string, std::string>> found;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
    {
        size_t hash = line.find_first_not_of(" \t");
        if (hash == std::string::npos || line[hash] != '#')
            continue;
        size_t word = line.find_first_not_of(" \t", hash + 1);
        if (word == std::string::npos || line.compare(word, 7, "include") != 0)
            continue;
        size_t open = line.find_first_of("\"<", word + 7);
        if (open == std::string::npos)
            continue;
        size_t close = line.find_first_of("\">", open + 1);
        size_t slash = line.find('/', open + 1);
        if (close == std::string::npos || slash == std::string::npos || slash > close)
            continue;
        std::string folder = line.substr(open + 1, slash - open - 1);
        if (kOurFolders.count(folder))
            found.emplace_back(folder, line.substr(open + 1, close - open - 1));
    }
    return found;
}

}  // namespace

TEST(Layers, EveryProductSourceIncludesOnlyWhatItsLayerMayUse)
{
    const fs::path root = TAVFLOW_SOURCE_ROOT;
    size_t files = 0;
    for (const auto& [layer, allowed] : kAllowed)
    {
        ASSERT_TRUE(fs::is_directory(root / layer)) << (root / layer);
        for (const auto& entry : fs::recursive_directory_iterator(root / layer))
        {
            if (!entry.is_regular_file() || !IsSource(entry.path()))
                continue;
            ++files;
            for (const auto& [folder, include] : IncludedFolders(entry.path()))
                EXPECT_TRUE(allowed.count(folder))
                    << fs::relative(entry.path(), root).string() << " includes " << include;
        }
    }
    EXPECT_GT(files, 100u);
}
