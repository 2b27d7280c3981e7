// The batch scheduling policy for the gate's threads.
#include "gate/thread_policy.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstring>

#include "diag/log.h"

namespace gate {

bool ApplyBatchScheduling(bool on) {
    // Turning it off reverts nothing; the thread keeps whatever policy it has.
    if (!on) return true;
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return false;
    if (policy == SCHED_BATCH) return true;
    // A policy other than SCHED_OTHER, such as one set with chrt, is left in place and counted as
    // success.
    if (policy != SCHED_OTHER) {
        diag::GetLog().logInfo("Batch scheduling: the threads keep the policy they were started "
                               "with (%d)",
                               policy);
        return true;
    }
    // SCHED_BATCH takes priority 0. pthread_setschedparam returns the error number itself rather
    // than setting errno, hence strerror(error).
    param.sched_priority = 0;
    const int error = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    if (error != 0) {
        diag::GetLog().warn("Batch scheduling could not be set: %s", std::strerror(error));
        return false;
    }
    diag::GetLog().logInfo("Batch scheduling: on (\"chkBatchScheduling\")");
    return true;
}

}  // namespace gate
