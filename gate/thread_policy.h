// How the kernel schedules the gate's threads.
#pragma once

namespace gate {

// With on, the calling thread, and every thread it starts from then on, runs under the kernel's
// batch policy (SCHED_BATCH): a thread woken for work does not preempt a busy one but waits for
// a free core or the running thread's slice. The relay hands every packet from thread to thread
// (network I/O, the client worker, the route link's sender and receiver); without it each
// hand-off can cost a context switch, and under load those switches take a large share of the
// CPU. A policy other than the normal one (set by the operator with chrt or the service unit)
// is kept. Says in the log what it did; false when the kernel refused.
bool ApplyBatchScheduling(bool on);

}  // namespace gate
