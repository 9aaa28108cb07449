// The main of every test program: the program and every process it starts get a home and a
// settings folder of their own, so no test reads another's registry or the user's, and a test
// that forgets to set one writes nothing outside its temporary folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    // A death test's child runs the program again and ends without returning here: it keeps the
    // folders of the parent, which removes them.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0)
        {
            testing::InitGoogleMock(&argc, argv);
            return RUN_ALL_TESTS();
        }

    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavflow-home-XXXXXX";
    if (!mkdtemp(pattern.data()))
    {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string config = pattern + "/.config";
    std::filesystem::create_directories(config);
    setenv("HOME", pattern.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);

    testing::InitGoogleMock(&argc, argv);
    int result = RUN_ALL_TESTS();

    std::error_code ignored;  // a leftover folder under TMPDIR is harmless; the result is not
    std::filesystem::remove_all(pattern, ignored);
    return result;
}
