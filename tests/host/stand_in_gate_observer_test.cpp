// The host stand-in's gate observer, which korva-host uses to announce a call the moment the
// driver hands it over: called after every write that landed, outside the stand-in's lock (so
// that it may look at the gates), and never for a write that was refused.
#include <gtest/gtest.h>

#include <vector>

#include "korva/zunpro.h"
#include "zunpro_host.h"

namespace {

struct Seen {
    uint32_t gate;
    double value;  // the gate's value as the observer reads it
    unsigned writes;
};

void Record(uint32_t gate, void* context) {
    Seen seen{gate, -1, 0};
    ZunHostGateValue(gate, &seen.value, &seen.writes);
    static_cast<std::vector<Seen>*>(context)->push_back(seen);
}

class GateObserverTest : public ::testing::Test {
  protected:
    void SetUp() override { ZunHostReset(); }
    void TearDown() override { ZunHostReset(); }
    std::vector<Seen> seen_;
};

TEST_F(GateObserverTest, SeesEveryWriteThatLandedAfterItLanded) {
    const uint32_t first = ZunHostDefineGate(3, "$A03-017");
    const uint32_t second = ZunHostDefineGate(3, "$A03-018");
    ZunHostObserveGateWrites(Record, &seen_);
    ASSERT_EQ(ZunPutGateVal(7, first, 0, 4, 0, 0), 0);
    ASSERT_EQ(ZunPutGateVal(7, second, 0, 9, 0, 0), 0);
    ASSERT_EQ(ZunPutGateVal(7, first, 0, 5, 0, 0), 0);
    ASSERT_EQ(seen_.size(), 3u);
    EXPECT_EQ(seen_[0].gate, first);
    EXPECT_EQ(seen_[0].value, 4);
    EXPECT_EQ(seen_[1].gate, second);
    EXPECT_EQ(seen_[1].value, 9);
    EXPECT_EQ(seen_[2].gate, first);
    EXPECT_EQ(seen_[2].value, 5);
    EXPECT_EQ(seen_[2].writes, 2u);
}

TEST_F(GateObserverTest, IsNotCalledForRefusedWritesNorOnceRemoved) {
    const uint32_t gate = ZunHostDefineGate(3, "$A03-017");
    ZunHostObserveGateWrites(Record, &seen_);
    EXPECT_NE(ZunPutGateVal(7, gate + 1, 0, 1, 0, 0), 0);  // no such gate
    ZunHostFailPutGateVal(5);
    EXPECT_EQ(ZunPutGateVal(7, gate, 0, 1, 0, 0), 5);
    ZunHostFailPutGateVal(0);
    EXPECT_TRUE(seen_.empty());

    ZunHostObserveGateWrites(nullptr, nullptr);
    EXPECT_EQ(ZunPutGateVal(7, gate, 0, 2, 0, 0), 0);
    ZunHostObserveGateWrites(Record, &seen_);
    ZunHostReset();  // forgets the observer with everything else
    const uint32_t again = ZunHostDefineGate(3, "$A03-017");
    EXPECT_EQ(ZunPutGateVal(7, again, 0, 3, 0, 0), 0);
    EXPECT_TRUE(seen_.empty());
}

}  // namespace
