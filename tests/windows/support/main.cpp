// main() of every Windows test executable: with --helper first it is one of
// the helper programs that the tests' commands start; as a copy named
// cmd.exe or taskkill.exe it only says so; else it runs the tests.
#include <cstdio>
#include <string_view>

#include <gtest/gtest.h>

#include "win_test.h"

int main(int argc, char** argv) {
    if (vanto_ai::testing::running_as_planted_program()) {
        std::fputs("planted program", stdout);
        return vanto_ai::testing::kPlantedExitCode;
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--helper") return vanto_ai::testing::run_helper(argc - 2, argv + 2);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
