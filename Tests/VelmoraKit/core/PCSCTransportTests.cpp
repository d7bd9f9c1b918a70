#include "core/PCSCTransport.hpp"

#include <gtest/gtest.h>

using namespace velmora;

// The reader choice over already-read states; the transport itself is tested through a real PC/SC
// service (Tests/Integration/pcsc).
TEST(CardTransports, ReadersWithCardsKeepsResponsiveCardsInOrder) {
    const std::vector<PCSCTransport::ReaderState> states{
        {"A empty", false, false, 1},
        {"B card", true, false, 2},
        {"C mute", true, true, 3},
        {"D card", true, false, 0},
        {"E mute bit without card", false, true, 0},
    };
    EXPECT_EQ(CardTransports::readersWithCards(states), (std::vector<std::string>{"B card", "D card"}));
    EXPECT_TRUE(CardTransports::readersWithCards({}).empty());
}

TEST(PCSCTransport, ReaderStatesCompareFieldByField) {
    PCSCTransport::ReaderState a{"r", true, false, 4};
    EXPECT_EQ(a, (PCSCTransport::ReaderState{"r", true, false, 4}));
    EXPECT_NE(a, (PCSCTransport::ReaderState{"r", true, false, 5}));
    EXPECT_NE(a, (PCSCTransport::ReaderState{"r", true, true, 4}));
}
