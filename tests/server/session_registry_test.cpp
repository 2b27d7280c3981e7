// The session registry: one object per slot, the connected table and the online index in slot
// order, and lookups that never mistake one slot's object for another's.
#include "server/session_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

class Obj final : public IServerObj {
  public:
    explicit Obj(std::int32_t slot) : IServerObj(nullptr, slot) {}
    void OnGetPack(const tagPackHead*, const std::uint8_t*, std::size_t) override {}
};

TEST(SessionRegistry, SlotsHoldOneObjectEachWhateverTheAnnounceOrder) {
    SessionRegistry registry;
    for (int slot : {3, 0, 7}) ASSERT_TRUE(registry.Add(std::make_unique<Obj>(slot)));
    EXPECT_FALSE(registry.Add(std::make_unique<Obj>(3)));  // announced twice
    EXPECT_FALSE(registry.Add(std::make_unique<Obj>(-1)));
    EXPECT_EQ(registry.Count(), 3);
    EXPECT_EQ(registry.SlotLimit(), 8);
    for (int slot : {0, 3, 7}) EXPECT_EQ(registry.At(slot)->GetIndex(), slot);
    for (int slot : {-1, 1, 8, 100}) EXPECT_EQ(registry.At(slot), nullptr);
}

// Lookups take no lock: while slots are announced (across several chunks of the table, and
// past the table's end, which is refused) a reader on another thread finds each slot empty or
// holding its own object, never another's; Clear empties the lookups.
TEST(SessionRegistry, LookupsFromAnotherThreadWhileSlotsAreAnnounced) {
    SessionRegistry registry;
    constexpr int kSlots = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (int slot = kSlots - 1; slot >= 0; slot -= 7) {
                const IServerObj* obj = registry.At(slot);
                if (obj != nullptr && obj->GetIndex() != slot) wrong.fetch_add(1);
            }
        }
    });
    for (int slot = 0; slot < kSlots; ++slot)
        ASSERT_TRUE(registry.Add(std::make_unique<Obj>(slot)));
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(registry.At(kSlots - 1)->GetIndex(), kSlots - 1);
    EXPECT_FALSE(registry.Add(std::make_unique<Obj>(1 << 30)));
    EXPECT_EQ(registry.At(1 << 30), nullptr);
    registry.Clear();
    EXPECT_EQ(registry.At(5), nullptr);
    EXPECT_EQ(registry.Count(), 0);
}

TEST(SessionRegistry, ConnectedTableAndOnlineIndexAreSeparateAndSorted) {
    SessionRegistry registry;
    for (int slot : {0, 1, 2, 3}) registry.Add(std::make_unique<Obj>(slot));
    IServerObj* s0 = registry.At(0);
    IServerObj* s2 = registry.At(2);
    IServerObj* s3 = registry.At(3);

    EXPECT_TRUE(registry.Connect(s3));
    EXPECT_TRUE(registry.Connect(s0));
    EXPECT_FALSE(registry.Connect(s0));
    EXPECT_EQ(registry.ConnectedAt(0), s0);
    EXPECT_EQ(registry.ConnectedAt(1), s3);
    EXPECT_EQ(registry.ConnectedAt(2), nullptr);
    EXPECT_EQ(registry.OnlineCount(), 0);

    EXPECT_TRUE(registry.EnterOnline(s3));
    EXPECT_TRUE(registry.EnterOnline(s2));
    EXPECT_FALSE(registry.EnterOnline(s2));
    EXPECT_EQ(registry.OnlineSnapshot(), (std::vector<IServerObj*>{s2, s3}));

    // A session leaves the online index only for itself.
    Obj stranger(2);
    EXPECT_FALSE(registry.LeaveOnline(&stranger));
    EXPECT_TRUE(registry.Disconnect(s3));
    EXPECT_FALSE(registry.IsConnected(s3));
    EXPECT_TRUE(registry.LeaveOnline(s3));
    EXPECT_FALSE(registry.LeaveOnline(s3));
    EXPECT_EQ(registry.OnlineAt(0), s2);
    EXPECT_EQ(registry.OnlineAt(1), nullptr);

    registry.Clear();
    EXPECT_EQ(registry.Count(), 0);
    EXPECT_EQ(registry.OnlineCount(), 0);
    EXPECT_EQ(registry.ConnectedCount(), 0);
}

}  // namespace

#ifndef NDEBUG
// The pump thread's table is checked in debug builds: another thread fails the check, unless
// it adopts the table first (as a new pump thread would).
TEST(SessionRegistryDeathTest, TheConnectedTableIsThePumpThreadsAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SessionRegistry registry;
            Obj obj(0);
            registry.Connect(&obj);
            std::thread([&] { (void)registry.IsConnected(&obj); }).join();
        },
        "does not own");
    SessionRegistry registry;
    Obj obj(0);
    EXPECT_TRUE(registry.Connect(&obj));
    std::thread([&] {
        registry.AdoptPumpThread();
        EXPECT_TRUE(registry.IsConnected(&obj));
        EXPECT_TRUE(registry.Disconnect(&obj));
    }).join();
}
#endif
