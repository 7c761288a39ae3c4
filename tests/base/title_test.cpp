// Titles as they may go out, whatever the title file or the control point held.
#include "base/title.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova {
namespace {

TEST(CleanTitle, ControlCharactersGoLineBreaksStay) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string title;
        std::string in_log;
    };
    const Case cases[] = {
        {"  Canción\r\nSegunda línea \n", "Canción\r\nSegunda línea", "Canción Segunda línea"},
        {"Tema\0uno"s, "Tema uno", "Tema uno"},                   // a NUL would cut a command line
        {"Rojo\x1b[31m\x07!", "Rojo [31m !", "Rojo [31m !"},     // terminal codes
        {"a\x01\x02\x03z", "a z", "a z"},                          // a run is one space
        {"C1\xc2\x85\xc2\x9f" "end", "C1 end", "C1 end"},          // C1 controls too
        {"\t Artista - Tema\t", "Artista - Tema", "Artista - Tema"},
        {"\0\0"s, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_title(c.text), c.title) << c.text;
        EXPECT_EQ(title_for_log(clean_title(c.text)), c.in_log) << c.text;
    }
}

TEST(CleanTitle, LongTextIsCutAtACharacterBoundary) {
    std::string playlist;
    while (playlist.size() < 100 * 1024) playlist += "ñ/música/pista.mp3\n";
    const std::string title = clean_title(playlist);
    EXPECT_LE(title.size(), kTitleMaxBytes);
    EXPECT_GT(title.size(), kTitleMaxBytes - 8);
    EXPECT_TRUE(is_valid_utf8(title));
    EXPECT_EQ(title.substr(0, 6), "ñ/mú");
}

}  // namespace
}  // namespace kestrova
