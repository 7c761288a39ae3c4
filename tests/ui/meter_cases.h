// Levels and how many segments of each zone they light, shared by the meter
// model's test and the drawn meters' test.
#pragma once

namespace kestrova::test {

struct LevelCase {
    float level_db;
    int green, amber, red;  // lit segments per zone
};

// Horizontal: segments 0-27 green, 28-33 amber, 34-35 red.
inline constexpr LevelCase kHorizontalCases[] = {
    {-80.0f, 1, 0, 0}, {-60.0f, 1, 0, 0}, {-12.0f, 28, 1, 0},
    {-3.0f, 28, 6, 0}, {0.0f, 28, 6, 2},  {6.0f, 28, 6, 2},
};
// Vertical: rows 0-23 green, 24-27 amber, 28-29 red.
inline constexpr LevelCase kVerticalCases[] = {
    {-60.0f, 1, 0, 0},
    {-12.0f, 24, 0, 0},
    {-3.0f, 24, 4, 0},
    {0.0f, 24, 4, 2},
};

}  // namespace kestrova::test
