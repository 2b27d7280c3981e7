// The threads' scheduling policy: set for the calling thread, inherited by the threads it starts,
// and an operator's own policy left alone.
#include "gate/thread_policy.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace {

int PolicyOfThisThread() {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
}

// Runs fn on a thread of its own under the normal policy, so that the test runner keeps its own.
template <typename Fn>
void OnOwnThread(Fn fn) {
    std::thread([&] {
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
        fn();
    }).join();
}

}  // namespace

TEST(BatchScheduling, AppliesToTheThreadAndTheThreadsItStarts) {
    OnOwnThread([] {
        ASSERT_EQ(PolicyOfThisThread(), SCHED_OTHER);
        EXPECT_TRUE(gate::ApplyBatchScheduling(true));
        EXPECT_EQ(PolicyOfThisThread(), SCHED_BATCH);
        int inherited = -1;
        std::thread([&] { inherited = PolicyOfThisThread(); }).join();
        EXPECT_EQ(inherited, SCHED_BATCH);
    });
}

TEST(BatchScheduling, OffOrAnotherPolicyLeavesTheThreadAsItIs) {
    OnOwnThread([] {
        EXPECT_TRUE(gate::ApplyBatchScheduling(false));
        EXPECT_EQ(PolicyOfThisThread(), SCHED_OTHER);
    });
    OnOwnThread([] {
        sched_param param{};
        ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_IDLE, &param), 0);
        EXPECT_TRUE(gate::ApplyBatchScheduling(true));
        EXPECT_EQ(PolicyOfThisThread(), SCHED_IDLE);
    });
}
