// Worker thread objects: the thread life cycle, the stop handshake and the CPU sample.
#include "thread/zr_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/date_time.h"
#include "base/tick.h"
#include "diag/log.h"

// Any int outside the enum gives the undefined-state text, so stateText() always has a string.
const char* ZRThreadStateText(int state) {
    switch (state) {
        case kThreadSuspended:
            return "Suspended";
        case kThreadNotBusy:
            return "Not Busy :)";
        case kThreadBusy:
            return "Busy";
        case kThreadIniting:
            return "Initing..";
        case kThreadUnIniting:
            return "UnIniting...";
        case kThreadTerminate:
            return "Terminate!";
        case kThreadException:
            return "Exception Error";
        default:
            return "ZRThread UnDefined State";
    }
}

// A message longer than 1023 characters is cut short by vsnprintf. The text goes to logInfo
// through "%s", so any percent signs in it are not read as format.
void report(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    diag::GetLog().logInfo("%s", text);
    if (isatty(STDOUT_FILENO)) {
        std::printf("%s\t%s\n", diag::FormatLocalTime(std::time(nullptr)).c_str(), text);
        std::fflush(stdout);
    }
}

// --- ZRThreadEvent ---

void ZRThreadEvent::setEvent() {
    {
        // Setting the flag under the mutex means a waiter between its predicate check and its
        // sleep cannot miss it. The notify comes after the lock is released.
        std::lock_guard<std::mutex> guard(mutex_);
        signaled_ = true;
    }
    cv_.notify_all();
}

// Nobody waits for the unsignalled state, so no notify is needed.
void ZRThreadEvent::resetEvent() {
    std::lock_guard<std::mutex> guard(mutex_);
    signaled_ = false;
}

void ZRThreadEvent::setEnabled(bool enabled) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Stored under the mutex even though it is atomic, because waitFor's predicate reads it
        // under that lock.
        enabled_.store(enabled);
    }
    cv_.notify_all();
}

// A manual-reset event stays signalled for every waiter until resetEvent(). A disabled event
// answers kAbandoned even when it is also signalled. kTimeout comes only when neither condition
// holds at the deadline.
WaitResult ZRThreadEvent::waitFor(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return signaled_ || !enabled_.load(); };
    if (milliseconds < 0) {
        cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
        return WaitResult::kTimeout;
    }
    return enabled_.load() ? WaitResult::kSignaled : WaitResult::kAbandoned;
}

// --- ZRThread ---

ZRThread::ZRThread(std::string name, bool usesCom)
    : stoppedEvent_(std::make_unique<ZRThreadEvent>(name + " stopped")),
      usesCom_(usesCom),
      name_(std::move(name)) {
    stoppedEvent_->setOwnedByThread(true);
}

// terminate() comes first so that a worker in suspendSelf or a sleep ends and the join can return.
// A destructor running on the worker itself detaches, because joining its own thread would throw.
ZRThread::~ZRThread() {
    terminate();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

// The first call creates the thread, which captures this, so the destructor's join keeps the
// object alive until the thread ends. Later calls clear selfSuspended_ and wake suspendSelf.
void ZRThread::resume() {
    std::lock_guard<std::mutex> guard(runLock_);
    if (!started_) {
        started_ = true;
        thread_ = std::thread([this] { body(); });
        return;
    }
    selfSuspended_ = false;
    runCv_.notify_all();
}

bool ZRThread::suspended() const {
    std::lock_guard<std::mutex> guard(runLock_);
    return !started_ || selfSuspended_;
}

void ZRThread::terminate() {
    {
        std::lock_guard<std::mutex> guard(runLock_);
        // Set under runLock_ so that suspendSelf's wait predicate cannot miss it. wake() also ends
        // a sleepFor in progress.
        terminateRequested_.store(true);
    }
    runCv_.notify_all();
    wake();
}

void WakeSignal::wake() {
    // Cheap while the worker is busy: only a sleeping worker is notified, once per sleep.
    if (wakeRequested_.exchange(true)) return;
    // Taking lock_ orders this check against the sleeper. Either the sleeper sees wakeRequested_
    // before it waits, or it is already waiting with sleeping_ true and receives the notify.
    std::lock_guard<std::mutex> guard(lock_);
    if (sleeping_.load()) cv_.notify_one();
}

void WakeSignal::sleepFor(int milliseconds) {
    using Clock = std::chrono::steady_clock;
    // A wake that is already pending costs no lock and no system call.
    if (wakeRequested_.exchange(false)) return;
    const Clock::time_point full = Clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(lock_);
    sleeping_.store(true);
    // An absolute deadline, so spurious wake-ups do not lengthen the total sleep.
    cv_.wait_until(lock, full, [this] { return wakeRequested_.load(); });
    sleeping_.store(false);
    // Clearing the flag means the wake that ended this sleep does not also end the next one.
    wakeRequested_.store(false);
}

void ZRThread::waitFor() {
    std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(runLock_);
    if (!started_ || !thread_.joinable() || thread_.get_id() == self) return;
    // Moving the thread out and joining without the lock lets the worker still take runLock_ while
    // it is joined. A later waitFor or the destructor then finds nothing joinable.
    std::thread worker = std::move(thread_);
    lock.unlock();
    worker.join();
}

void ZRThread::stop() {
    // Once terminating, the worker may never pause and set the event, so waiting here could block
    // forever.
    if (terminated()) return;
    {
        // Under the run lock so that a later clearStop + resume cannot be missed by a worker
        // that is about to suspend itself.
        std::lock_guard<std::mutex> guard(runLock_);
        stopRequested_.store(true);
    }
    wake();  // a worker in a pause sees the request now
    report("%s Stopping...", name_.c_str());
    // Blocks until execute sets the event on its way into suspendSelf. resetEvent() then makes the
    // next stop() wait anew.
    stoppedEvent_->waitFor(-1);
    stoppedEvent_->resetEvent();
    report("%s Stopp OK", name_.c_str());
}

void ZRThread::clearStop() {
    std::lock_guard<std::mutex> guard(runLock_);
    // Only clears the request: a worker that is already suspended stays paused until resume().
    stopRequested_.store(false);
}

void ZRThread::suspendSelf() {
    std::unique_lock<std::mutex> lock(runLock_);
    // Returns at once if the stop was cleared in the meantime; the execute loop then checks again.
    if (!stopRequested_.load() || terminateRequested_.load()) return;
    selfSuspended_ = true;
    runCv_.wait(lock, [this] { return !selfSuspended_ || terminateRequested_.load(); });
    selfSuspended_ = false;
}

void ZRThread::runExitCallback() {
    if (exitCallback_) exitCallback_(index_);
}

void ZRThread::body() {
    // Stored when the body begins, so threadId() reads 0 until the thread runs.
    threadId_.store(static_cast<std::uint32_t>(syscall(SYS_gettid)));
    // The worker's name for ps, top and debuggers (the system keeps 15 characters).
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    execute();
    finished_.store(true);
}

namespace {

// For example, 1.5 s, which is tv_sec 1 and tv_usec 500000, gives 10000000 + 5000000 = 15000000.
std::uint64_t To100ns(const timeval& tv) {
    return static_cast<std::uint64_t>(tv.tv_sec) * 10000000u +
           static_cast<std::uint64_t>(tv.tv_usec) * 10u;
}

}  // namespace

void ZRThread::sampleCpu() {
    std::uint32_t now = timeGetTime();
    if (lastSampleTime_ != 0 && now - lastSampleTime_ < 1000) return;
    rusage process{};
    rusage thread{};
    // If either call fails, this round is skipped and the previous sample stays in place.
    if (getrusage(RUSAGE_SELF, &process) != 0 || getrusage(RUSAGE_THREAD, &thread) != 0) return;
    std::uint64_t pk = To100ns(process.ru_stime), pu = To100ns(process.ru_utime);
    std::uint64_t tk = To100ns(thread.ru_stime), tu = To100ns(thread.ru_utime);
    // The monotonic tick can be 0 at one moment in 49 days; treat it as 1 so it is not "none".
    if (now == 0) now = 1;
    // Only the sample time tells "no sample yet": on Linux a process can well have used no
    // kernel time at all, and a zero time must not keep the shares from ever being computed.
    if (lastSampleTime_ == 0) {
        processKernel_ = pk;
        processUser_ = pu;
        threadKernel_ = tk;
        threadUser_ = tu;
        lastSampleTime_ = now;
        return;
    }
    double dpk = static_cast<double>(pk - processKernel_);
    double dpu = static_cast<double>(pu - processUser_);
    double dtk = static_cast<double>(tk - threadKernel_);
    double dtu = static_cast<double>(tu - threadUser_);
    processKernel_ = pk;
    processUser_ = pu;
    threadKernel_ = tk;
    threadUser_ = tu;
    lastSampleTime_ = now;
    // The shares are of process CPU time, not wall time. For example, if the process used 400000
    // units, this thread 100000 and 40000 of those in the kernel, the result is cpuUsage 25 and
    // kernelCpuUsage 10, both truncated.
    double p = dpk + dpu;
    cpuUsage_.store(p > 0 ? static_cast<int>((dtk + dtu) / p * 100.0) : 0);
    kernelCpuUsage_.store(p > 0 ? static_cast<int>(dtk / p * 100.0) : 0);
}

// --- SingleThread ---

SingleThread::SingleThread(std::string name, WorkerCallback callback, void* userData, bool usesCom)
    : ZRThread(std::move(name), usesCom), callback_(callback), userData_(userData) {}

void SingleThread::onThreadInit() {
    report("%s  Sys start id = %d; Class Start ID = %d", name().c_str(),
           static_cast<int>(syscall(SYS_gettid)), static_cast<int>(threadId()));
}

void SingleThread::execute() {
    setState(kThreadIniting);
    onThreadInit();
    while (!terminated()) {
        // The state and the event are set before suspending. The continue re-reads terminated()
        // and the stop flag after a resume.
        if (!isRunEnabled()) {
            diag::GetLog().logWarn("%s Thread Stop", name().c_str());
            // The state first, so that the stopper sees "Suspended" once it wakes.
            setState(kThreadSuspended);
            stoppedEvent().setEvent();
            suspendSelf();
            continue;
        }
        // Without a callback the loop polls every 1 ms, still answering stop and terminate.
        if (callback_ == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        int r = 0;
        // An exception escaping the thread function would end the process, so it is caught here
        // and the loop goes on.
        try {
            r = callback_(userData_, index());
        } catch (const std::exception& e) {
            diag::GetLog().logError("%s Thread Exception: %s", name().c_str(), e.what());
            setState(kThreadException);
            r = -2;
        } catch (...) {
            diag::GetLog().logError("%s Thread Exception", name().c_str());
            setState(kThreadException);
            r = -2;
        }
        // Both a thrown callback and a return of -2 pause for 1 ms. Other negatives below -2
        // neither sleep nor change the state.
        if (r == -2) sleepFor(1);
        sampleCpu();
        if (r == 0) {
            setState(kThreadBusy);
        } else if (r > 0) {
            // The pause can end early through wake().
            sleepFor(r);
            setState(kThreadNotBusy);
        } else if (r == -1) {
            setState(kThreadTerminate);
            // The loop ends at its next terminated() check.
            terminate();
        }
    }
    // The exit runs in this order: report, exit callback, the UnIniting state, then onThreadExit.
    report("%s Thread Exit", name().c_str());
    runExitCallback();
    setState(kThreadUnIniting);
    onThreadExit();
}
