// libFuzzer target for the reading of server answers: the source login's
// answer, arriving in pieces split anywhere, and a metadata request's answer.
// Any input must be judged without crashing or hanging, and the login's
// verdict must depend on its status line alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stream/encoder.h"
#include "stream/metadata.h"
#include "stream/stream_worker.h"

namespace {

constexpr std::size_t kAnswerBytes = 512;  // what the login reads at most

bool same(const kestrova::SourceVerdict& a, const kestrova::SourceVerdict& b) {
    return a.accepted == b.accepted && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool metadata = input.ConsumeBool();

    // The pieces as they arrive, gathered as the login's read loop does.
    std::string whole;
    std::string read;
    bool complete = false;
    while (input.remaining_bytes() > 0) {
        const std::size_t piece = input.ConsumeIntegralInRange<std::size_t>(1, kAnswerBytes);
        std::string bytes = input.ConsumeBytesAsString(piece);
        whole += bytes;
        if (!complete && read.size() < kAnswerBytes) {
            read += bytes.substr(0, kAnswerBytes - read.size());
            complete = kestrova::source_answer_complete(read);
        }
    }

    if (metadata) {
        kestrova::MetadataResult result = kestrova::judge_metadata_answer(whole);
        if (result.accepted && !result.reason.empty()) std::abort();
        if (!result.accepted && whole.empty() && result.reason.empty()) std::abort();
        return 0;
    }

    const std::string text = kestrova::decode_utf8_lossy(read);
    const kestrova::SourceVerdict verdict = kestrova::judge_source_answer(text);
    // Only the status line decides: what follows it never changes the verdict.
    const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    if (!same(verdict, kestrova::judge_source_answer(line))) std::abort();
    if (verdict.accepted != verdict.error.empty()) std::abort();
    if (verdict.accepted && line.find(" 200") == std::string_view::npos) std::abort();
    return 0;
}
