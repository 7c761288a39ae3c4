// Shared by the Windows implementation files of this folder (and the other
// Windows layers): UTF-8 / UTF-16 conversion, error texts, owned handles and
// COM pointers.
// Not for code above the seams.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace kestrova::windows {

std::wstring widen(std::string_view utf8);
// Invalid UTF-16 (lone surrogates) becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's text for an error code, without the trailing line break.
std::string error_text(DWORD code);

// An owned kernel handle, closed on destruction.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.h_, nullptr));
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = h;
    }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    HANDLE h_ = nullptr;
};

// An owned COM interface pointer, released on destruction.
template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For the out-parameter of a creating call; releases what was held.
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    void reset() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }

  private:
    T* p_ = nullptr;
};

// A pipe whose read end `overlapped_reader` is opened for overlapped I/O
// (waits with a time limit); the write end is ordinary. Neither is
// inheritable. Built as a uniquely named pipe, as the system's own anonymous
// pipes are, because those cannot be read with a time limit.
bool make_pipe(Handle& read_end, Handle& write_end, bool overlapped_reader);

}  // namespace kestrova::windows
