/*
 * Checks the framing that carries records over a byte stream: two length bytes, high byte first,
 * then a record of 1 to 16,384 bytes. frame and chunks build that form, and append takes it apart,
 * keeping unfinished bytes from one call to the next. The tests therefore feed append split,
 * merged and broken input, and finally the output of chunks for many piece sizes.
 */
#include "phone/PhoneSignerRecordStream.hpp"

#include "VelmoraKit/phone/PhonePeers.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace velmora;
using Stream = PhoneSignerRecordStream;

namespace {

Bytes record(std::size_t n, unsigned seed = 1) {
    // A fixed seed gives the same bytes on each run, and different seeds keep records apart, so
    // that swapped ones would not compare equal.
    std::mt19937 random(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

bool oversized(const std::function<void()>& body) {
    try {
        body();
    } catch (const Stream::Failure&) {
        return true;
    }
    return false;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) append(out, p);
    return out;
}

}  // namespace

TEST(PhoneSignerRecordStream, Frames) {
    EXPECT_EQ(Stream::frame(Bytes{1, 2, 3}), (Bytes{0x00, 0x03, 1, 2, 3}));
    // 16,384 is 0x4000, hence the length bytes 0x40 and 0x00 and a total of 16,386 bytes.
    const Bytes largest = Stream::frame(record(16'384));
    EXPECT_EQ(largest[0], 0x40);
    EXPECT_EQ(largest[1], 0x00);
    EXPECT_EQ(largest.size(), 16'386u);
    EXPECT_TRUE(oversized([] { (void)Stream::frame(record(16'385)); }));
    EXPECT_TRUE(oversized([] { (void)Stream::frame({}); }));
    EXPECT_TRUE(oversized([] { (void)Stream::chunks({}, 4); }));

    const auto pieces = Stream::chunks(Bytes{1, 2, 3}, 2);
    // The length bytes are cut like the rest: the five framed bytes 00 03 01 02 03 split at size 2
    // into pieces of 2, 2 and 1.
    EXPECT_EQ(pieces, (std::vector<Bytes>{{0x00, 0x03}, {1, 2}, {3}}));
    // A size below one counts as one, which gives a piece for each of the five framed bytes.
    for (std::int64_t size : {0, -1, -100}) EXPECT_EQ(Stream::chunks(Bytes{1, 2, 3}, size).size(), 5u);
    EXPECT_EQ(Stream::chunks(Bytes{1, 2, 3}, 100), (std::vector<Bytes>{{0x00, 0x03, 1, 2, 3}}));
}

TEST(PhoneSignerRecordStream, Reassembles) {
    Stream stream;
    const Bytes r = record(300);
    const Bytes framed = Stream::frame(r);
    // The first 301 of the 302 framed bytes must give nothing; only the last one completes the
    // record.
    for (std::size_t i = 0; i + 1 < framed.size(); ++i)
        EXPECT_TRUE(stream.append(ByteView(framed).subspan(i, 1)).empty());
    EXPECT_EQ(stream.append(ByteView(framed).last(1)), (std::vector<Bytes>{r}));

    // Two whole frames and the first byte of a third: two records, one byte kept.
    const Bytes a = record(5, 2), b = record(16'384, 3), c = record(7, 4);
    const Bytes third = Stream::frame(c);
    const Bytes piece = joined({Stream::frame(a), Stream::frame(b), Bytes{third[0]}});
    EXPECT_EQ(stream.append(piece), (std::vector<Bytes>{a, b}));
    // An empty piece gives no record and must leave the kept first byte of the third frame in
    // place.
    EXPECT_TRUE(stream.append({}).empty());
    EXPECT_EQ(stream.append(ByteView(third).subspan(1)), (std::vector<Bytes>{c}));
}

TEST(PhoneSignerRecordStream, BrokenLengthEmptiesTheStream) {
    // The lengths are 0, 16,385 and 65,535: one below the allowed range, one just above it and the
    // largest that two bytes can hold.
    for (const Bytes& badLength : {Bytes{0x00, 0x00}, Bytes{0x40, 0x01}, Bytes{0xFF, 0xFF}}) {
        Stream stream;
        // A whole record before the bad length in the same piece is dropped as well.
        EXPECT_TRUE(oversized([&] { (void)stream.append(joined({Stream::frame(record(4)), badLength, record(3)})); }));
        // Empty afterwards, and usable again.
        const Bytes next = record(9, 5);
        EXPECT_EQ(stream.append(Stream::frame(next)), (std::vector<Bytes>{next}));
    }
    Stream split;
    // 0x40 alone may still begin the valid length 0x4000, so it can be refused only when the
    // second byte makes it 0x4001.
    EXPECT_TRUE(split.append(Bytes{0x40}).empty());
    EXPECT_TRUE(oversized([&] { (void)split.append(Bytes{0x01}); }));
    EXPECT_EQ(split.append(Stream::frame(Bytes{7})), (std::vector<Bytes>{{7}}));
}

// Every piece size of the carrier, into one stream: the record comes out whole, exactly once.
TEST(PhoneSignerRecordStream, ChunksIntoAppendGiveTheRecordForEverySize) {
    for (std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{185}, std::size_t{16'384}}) {
        const Bytes r = record(length, static_cast<unsigned>(length));
        const std::size_t framed = length + 2;
        // Sizes rise one by one to 600 and then by 997. Only the longest record gets that far, as
        // the others stop at 188 or sooner; size 0 is included and counts as one.
        for (std::size_t size = 0; size <= framed + 1; size += (size < 600 ? 1 : 997)) {
            Stream stream;
            std::vector<Bytes> out;
            for (const auto& piece : Stream::chunks(r, static_cast<std::int64_t>(size))) {
                ASSERT_LE(piece.size(), std::max<std::size_t>(size, 1));
                for (auto& got : stream.append(piece)) out.push_back(std::move(got));
            }
            ASSERT_EQ(out, (std::vector<Bytes>{r})) << "length " << length << ", size " << size;
        }
    }
}
