// libFuzzer target for the reading of server answers: the source login's
// answer (SOURCE, PUT or Shoutcast v1), arriving in pieces split anywhere, and
// a metadata request's answer. Any input must be judged without crashing or
// hanging, and a login's verdict must depend on the line that decides it
// alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stream/encoder.h"
#include "stream/metadata.h"
#include "stream/source_login.h"

namespace {

constexpr std::size_t kAnswerBytes = 512;  // what the login reads at most

bool same(const kestrova::SourceVerdict& a, const kestrova::SourceVerdict& b) {
    return a.accepted == b.accepted && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    enum Kind { metadata, source, put, shoutcast };
    const auto kind = static_cast<Kind>(input.ConsumeIntegralInRange<int>(metadata, shoutcast));
    auto complete = kind == put ? kestrova::put_answer_complete : kestrova::source_answer_complete;

    // The pieces as they arrive, gathered as the login's read loop does.
    std::string whole;
    std::string read;
    bool done = false;
    while (input.remaining_bytes() > 0) {
        const std::size_t piece = input.ConsumeIntegralInRange<std::size_t>(1, kAnswerBytes);
        std::string bytes = input.ConsumeBytesAsString(piece);
        whole += bytes;
        if (!done && read.size() < kAnswerBytes) {
            read += bytes.substr(0, kAnswerBytes - read.size());
            done = complete(read);
        }
    }

    if (kind == metadata) {
        kestrova::MetadataResult result = kestrova::judge_metadata_answer(whole);
        if (result.accepted && !result.reason.empty()) std::abort();
        if (!result.accepted && whole.empty() && result.reason.empty()) std::abort();
        return 0;
    }

    const std::string text = kestrova::decode_utf8_lossy(read);
    auto judge = kind == put         ? kestrova::judge_put_answer
                 : kind == shoutcast ? kestrova::judge_shoutcast_answer
                                     : kestrova::judge_source_answer;
    const kestrova::SourceVerdict verdict = judge(text);
    if (verdict.accepted != verdict.error.empty()) std::abort();
    // Only the first line decides, unless it is a PUT's "1xx", which lets
    // the answer after its header block decide.
    const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    const bool interim = kind == put && line.find(" 1") != std::string_view::npos;
    if (!interim && !same(verdict, judge(line))) std::abort();
    if (kind == source && verdict.accepted && line.find(" 200") == std::string_view::npos) {
        std::abort();
    }
    if (kind == shoutcast && verdict.accepted && line.find("OK2") != 0) std::abort();
    return 0;
}
