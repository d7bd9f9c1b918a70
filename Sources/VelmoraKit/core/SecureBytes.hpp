// Buffers for secret material (keys, PINs, passwords): wiped before their memory is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Overwrites memory with zeros in a way the compiler may not elide.
void secureWipe(void* data, std::size_t length) noexcept;

// Allocator that wipes every block it hands back, so that growth of a vector leaves no copy behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secureWipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecureBytes toSecure(std::span<const std::uint8_t> bytes) { return SecureBytes(bytes.begin(), bytes.end()); }

// Text secret (a PIN, a password). Unlike std::string it has no inline small-string buffer,
// so no copy of the secret survives outside memory that is wiped.
class SecureString {
public:
    SecureString() = default;
    explicit SecureString(std::string_view text) : chars_(text.begin(), text.end()) {}
    SecureString(const SecureString&) = default;
    SecureString(SecureString&&) noexcept = default;
    SecureString& operator=(const SecureString&) = default;
    SecureString& operator=(SecureString&&) noexcept = default;

    std::string_view view() const noexcept { return {chars_.data(), chars_.size()}; }
    std::span<const std::uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(chars_.data()), chars_.size()};
    }
    std::size_t size() const noexcept { return chars_.size(); }
    bool empty() const noexcept { return chars_.empty(); }
    void push_back(char c) { chars_.push_back(c); }
    void pop_back() { chars_.pop_back(); }
    char back() const { return chars_.back(); }
    void clear() noexcept {
        secureWipe(chars_.data(), chars_.size());
        chars_.clear();
    }
    // NUL-terminated copy for C interfaces; valid until the next change.
    const char* c_str() {
        chars_.push_back('\0');
        chars_.pop_back();
        return chars_.data();
    }
    bool operator==(const SecureString& other) const noexcept { return view() == other.view(); }

private:
    std::vector<char, WipingAllocator<char>> chars_;
};

}  // namespace velmora
