#include "ui/repaint_check.h"

#include <cstring>

namespace kestrova {

// The frame is compared in place as it is walked; from the first difference
// on, what follows is copied over the old record instead. An unchanged frame
// thus costs one pass of comparing and no copy.
void RepaintCheck::put(const void* bytes, size_t size) {
    if (same_ && (position_ + size > last_.size() ||
                  std::memcmp(last_.data() + position_, bytes, size) != 0)) {
        same_ = false;
        last_.resize(position_);
    }
    if (!same_) {
        const auto* first = static_cast<const unsigned char*>(bytes);
        last_.insert(last_.end(), first, first + size);
    }
    position_ += size;
}

bool RepaintCheck::needs_paint(const ImDrawData& draw_data) {
    position_ = 0;
    same_ = true;
    // Fields one by one: the structures have padding, which holds no value.
    put(&draw_data.DisplayPos, sizeof draw_data.DisplayPos);
    put(&draw_data.DisplaySize, sizeof draw_data.DisplaySize);
    put(&draw_data.FramebufferScale, sizeof draw_data.FramebufferScale);
    put(&draw_data.CmdListsCount, sizeof draw_data.CmdListsCount);
    for (int n = 0; n < draw_data.CmdListsCount; ++n) {
        const ImDrawList& list = *draw_data.CmdLists[n];
        put(&list.VtxBuffer.Size, sizeof list.VtxBuffer.Size);
        put(&list.IdxBuffer.Size, sizeof list.IdxBuffer.Size);
        put(&list.CmdBuffer.Size, sizeof list.CmdBuffer.Size);
        put(list.VtxBuffer.Data, static_cast<size_t>(list.VtxBuffer.size_in_bytes()));
        put(list.IdxBuffer.Data, static_cast<size_t>(list.IdxBuffer.size_in_bytes()));
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            put(&cmd.ClipRect, sizeof cmd.ClipRect);
            put(&cmd.TextureId, sizeof cmd.TextureId);
            put(&cmd.VtxOffset, sizeof cmd.VtxOffset);
            put(&cmd.IdxOffset, sizeof cmd.IdxOffset);
            put(&cmd.ElemCount, sizeof cmd.ElemCount);
            put(&cmd.UserCallback, sizeof cmd.UserCallback);
            put(&cmd.UserCallbackData, sizeof cmd.UserCallbackData);
        }
    }
    if (same_ && position_ != last_.size()) {
        same_ = false;
        last_.resize(position_);
    }
    const bool paint = !same_ || !valid_;
    valid_ = true;
    return paint;
}

}  // namespace kestrova
