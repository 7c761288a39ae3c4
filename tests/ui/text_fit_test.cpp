// Shortening device names to a number of characters, in whole characters.
#include "ui/text_fit.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova {
namespace {

TEST(Text, TruncateCountsCharacters) {
    const std::string n44(44, 'a');
    const std::string n45 = std::string(20, 'x') + "12345" + std::string(20, 'y');
    const std::string accented =
        "Micrófono USB Ñandú de estudio profesional (analógico)";  // 54 chars
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    };
    // Text within max passes unchanged. Longer text keeps (max - 3) / 2 characters from each end
    // around "...": a max of 44 keeps 20 + 20 and one of 32 keeps 14 + 14, so an even max gives
    // one character less than allowed. Five é take ten bytes yet fit a max of 5.
    const Case cases[] = {
        {n44, 44, n44},
        {n45, 44, std::string(20, 'x') + "..." + std::string(20, 'y')},
        {"short", 32, "short"},
        {"", 32, ""},
        {std::string(33, 'd'), 32, std::string(14, 'd') + "..." + std::string(14, 'd')},
        {accented, 44, "Micrófono USB Ñandú " + std::string("...") + "fesional (analógico)"},
        {"ééééé", 5, "ééééé"},
        {"éééééé", 5, "é...é"},
    };
    for (const Case& c : cases) EXPECT_EQ(truncate_string(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace kestrova
