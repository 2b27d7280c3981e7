// ReadyList: each session listed once until its consumer unlists it, work given after the
// unlisting lists it again, and no work is missed when producers and the consumer race.
#include "server/ready_list.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "server/server_obj.h"

namespace {

// Only the address matters to the list: the entries are never called.
IServerObj* Fake(int i) {
    static std::array<char, 64> storage;
    return reinterpret_cast<IServerObj*>(&storage[static_cast<std::size_t>(i)]);
}

TEST(ReadyListTest, ListedOnceInOrderUntilUnlisted) {
    ReadyList list;
    std::array<std::atomic<bool>, 3> flags{};
    EXPECT_TRUE(list.Add(Fake(2), flags[2]));
    EXPECT_TRUE(list.Add(Fake(0), flags[0]));
    EXPECT_FALSE(list.Add(Fake(2), flags[2])) << "already listed";
    EXPECT_EQ(list.Size(), 2u);

    std::vector<IServerObj*> batch;
    list.TakeAll(batch);
    EXPECT_EQ(batch, (std::vector<IServerObj*>{Fake(2), Fake(0)}));
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_FALSE(list.Add(Fake(0), flags[0])) << "taken but not yet unlisted: still being visited";
    ReadyList::Unlist(flags[0]);
    EXPECT_TRUE(list.Add(Fake(0), flags[0]));
    list.TakeAll(batch);
    EXPECT_EQ(batch, (std::vector<IServerObj*>{Fake(0)}));
    list.TakeAll(batch);
    EXPECT_TRUE(batch.empty());
}

// Producers count work per session and list it; the consumer unlists, then takes the count.
// When everyone is done, the consumer has seen every unit of work.
TEST(ReadyListTest, NoWorkIsMissedWhileProducersAndTheConsumerRace) {
    constexpr int kSessions = 16;
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 20000;
    ReadyList list;
    std::array<std::atomic<bool>, kSessions> flags{};
    std::array<std::atomic<int>, kSessions> given{};
    std::array<int, kSessions> seen{};
    std::atomic<int> producing{kProducers};

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int n = 0; n < kPerProducer; ++n) {
                const int s = (n * 7 + p) % kSessions;
                given[static_cast<std::size_t>(s)].fetch_add(1);
                list.Add(Fake(s), flags[static_cast<std::size_t>(s)]);
            }
            producing.fetch_sub(1);
        });
    }
    std::vector<IServerObj*> batch;
    auto visit = [&] {
        list.TakeAll(batch);
        for (IServerObj* obj : batch) {
            const auto s = static_cast<std::size_t>(reinterpret_cast<char*>(obj) -
                                                    reinterpret_cast<char*>(Fake(0)));
            ReadyList::Unlist(flags[s]);
            seen[s] = given[s].load();
        }
    };
    while (producing.load() > 0) visit();
    for (auto& t : producers) t.join();
    visit();
    for (int s = 0; s < kSessions; ++s) {
        EXPECT_EQ(seen[static_cast<std::size_t>(s)], given[static_cast<std::size_t>(s)].load())
            << "session " << s;
    }
}

}  // namespace
