// What the card decrypts must never be left in released memory: this program replaces the global
// allocation functions so that every block released while a test watches is searched for the
// plaintext first. It is its own program because the replacement holds for the whole process.
#include "core/CardError.hpp"
#include "core/CosmoXCard.hpp"

#include "Support/TestSupport.hpp"
#include "VelmoraKit/core/FakeCard.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<bool> watching{false};
std::atomic<int> hits{0};
std::uint8_t secret[64];
std::size_t secretLength = 0;

void inspect(void* block, std::size_t size) noexcept {
    if (block == nullptr || !watching.load(std::memory_order_relaxed)) return;
    if (::memmem(block, size, secret, secretLength) != nullptr) hits.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void release(void* block) noexcept {
    if (block != nullptr) inspect(block, ::malloc_usable_size(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

// Host randomness for this program: the cross-check vectors' values, then real ones.
namespace velmora::detail {
void authenticationRandom(std::uint8_t* buffer, std::size_t length) {
    static const Bytes vectors = test::unhex(std::string(test::kRndIFD) + test::kKIFD);
    static std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i)
        buffer[i] = used < vectors.size() ? vectors[used++] : static_cast<std::uint8_t>(std::rand());
}
}  // namespace velmora::detail

namespace velmora::test {
void scriptRandom(const std::string&) {}
}  // namespace velmora::test

using namespace velmora;

namespace {

const bool configured = [] {
    setenv("KAVRO_SM_MASTER", test::kMaster, 0);
    setenv("KAVRO_SM_HOST_SERIAL", test::kHostSerial, 0);
    return true;
}();

// Watches released memory for the bytes while it lives; the hits it saw.
class Watch {
public:
    explicit Watch(ByteView bytes) {
        std::memcpy(secret, bytes.data(), bytes.size());
        secretLength = bytes.size();
        hits = 0;
        watching = true;
    }
    ~Watch() { watching = false; }
    int stop() {
        watching = false;
        return hits.load();
    }
};

}  // namespace

// A decrypted answer passes the secure channel, the AES layer and the card application on its way to
// the caller, and none of them leaves a copy in memory it releases: the caller's wiping buffer is the
// only copy, and it is wiped too.
TEST(FreedMemory, ADecryptedCardAnswerLeavesNoCopyBehind) {
    auto fake = std::make_shared<test::FakeCard>();
    CosmoXCard card(fake);
    card.authenticate();
    Bytes plaintext(48);
    for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(0xC3 ^ (i * 37));
    fake->ok(plaintext);
    for (int i = 0; i < 3; ++i) fake->ok();

    Watch watch(plaintext);
    {
        const CardResponse answer = card.transmitSecure(test::unhex("002A80860100"));
        EXPECT_EQ(test::hex(answer.data), test::hex(plaintext));
        // More exchanges reuse and release the channel's buffers.
        card.selectMF();
        card.selectGenericADF();
    }
    card.disconnect();
    EXPECT_EQ(watch.stop(), 0) << "a released block still held the plaintext";
}

// The watch itself sees a plaintext that ordinary buffers leave behind.
TEST(FreedMemory, TheWatchSeesAnOrdinaryCopy) {
    const Bytes plaintext = test::unhex("5EC2E7000102030405060708090A0B0C0D0E0F");
    Watch watch(plaintext);
    { Bytes copy(plaintext.begin(), plaintext.end()); }
    EXPECT_EQ(watch.stop(), 1);
}
