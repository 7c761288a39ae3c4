// libFuzzer target for the settings reader. Any input must be handled without
// crashing; any accepted input must write out and read back to an equal
// record, and writing that record again must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<kestrova::AppConfig> config = kestrova::parse_settings(input);
    if (!config) return 0;
    std::string text = kestrova::format_settings(*config);
    std::optional<kestrova::AppConfig> again = kestrova::parse_settings(text);
    if (!again || !(*again == *config)) std::abort();
    if (kestrova::format_settings(*again) != text) std::abort();
    return 0;
}
