/*
 * Moves pipe ends between owners, closing the end held before taking the other's and leaving -1
 * there; a read without limit is a timed one given -1.
 */
#include "platform/pipe.h"

namespace kestrova {

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

ReadResult PipeReader::read(std::span<char> buffer) {
    return read_within(buffer, std::chrono::milliseconds(-1));
}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

}  // namespace kestrova
