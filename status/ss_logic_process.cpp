// The status logic process: the core's link, log-in and keep-alive, the request thread, the
// validated send, and the bounded queue of requests for the script worker.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
// Python.h first: it must precede the standard headers.
#include <pthread.h>

#include <cstring>
#include <exception>
#include <system_error>

#include "base/tick.h"
#include "diag/client_text.h"
#include "diag/log.h"
#include "packet/packet_pool.h"
#include "script/python_script_ex.h"
#include "status/ipy_sslogic_process.h"
#include "status/process_info.h"
#include "status/ss_logic_process.h"
#include "status/ss_net_core_module.h"
#include "status/status_records.h"
#include "thread/zr_thread.h"

namespace {

// g_instanceLock guards both the lazy creation in GetSSLogicProcess and the hand-over in Release.
// Two threads making the first call therefore get one object, and Release can only take out the
// object that is still held.
std::mutex g_instanceLock;
std::unique_ptr<CSSLogicProcess> g_instance;

// Fills a server packet from the core's bytes (9-byte head + body).
class PacketSink final : public ISSPacketSink {
  public:
    // Take ignores input shorter than the 9-byte head and leaves the packet as it was. Otherwise
    // the head is read from the front and the rest becomes the body; for example, 20 bytes give a
    // 9-byte head and an 11-byte body.
    explicit PacketSink(MMORPG::MMORPGPacket* packet) : packet_(packet) {}
    void Take(const std::uint8_t* bytes, std::size_t length) override {
        if (length < tagPackHead::kSize) return;
        packet_->m_PackHead.ReadData(std::span<const std::uint8_t>(bytes, length), 0);
        packet_->ReadData(bytes + tagPackHead::kSize,
                          static_cast<std::int32_t>(length - tagPackHead::kSize));
    }

  private:
    MMORPG::MMORPGPacket* packet_;
};

// The core calls this with the context that Start gave to SetNotify, which is the logic process
// itself. A core notification therefore ends the request thread's current pause instead of letting
// it run to its timeout.
void NotifyThunk(void* context) {
    static_cast<CSSLogicProcess*>(context)->WakeRequestThread();
}

// Both the source and destination type are the status link, and every other head field keeps
// tagPackHead's default. The log-in and keep-alive records are sent with this head.
std::array<std::uint8_t, tagPackHead::kSize> OwnHead() {
    tagPackHead head;
    head.DestServerType = stStatusLink;
    head.SrcServerType = stStatusLink;
    return head.Bytes();
}

}  // namespace

// The object is made only while the core module is loaded, so before LoadSSNetCore every call
// returns null. After Release has emptied g_instance, the next call makes a fresh object.
CSSLogicProcess* GetSSLogicProcess() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (!g_instance && status::IsSSNetCoreLoaded())
        g_instance = std::make_unique<CSSLogicProcess>();
    return g_instance.get();
}

namespace {
std::uint32_t SystemTick() {
    return GetTickCount();
}
std::atomic<CSSLogicProcess::TickSource> g_tickSource{&SystemTick};
}  // namespace

void CSSLogicProcess::SetTickSource(TickSource source) {
    // A null source restores the system tick. Each object reads g_tickSource once in its
    // constructor, so objects that already exist keep their old source.
    g_tickSource.store(source != nullptr ? source : &SystemTick);
}

// tick_ is declared before lastKeepAlive_, so it is already set when lastKeepAlive_ reads it.
// Because lastKeepAlive_ starts at the creation time, the first keep-alive goes out kKeepAliveMs
// after creation, not on the first pass.
CSSLogicProcess::CSSLogicProcess()
    : tick_(g_tickSource.load()),
      lastKeepAlive_(tick_()),
      processor_(std::make_unique<CProcessStatusRequest>(*this)) {}

// The destructor stops a live request thread first. It then clears the notify callback so the core
// cannot call NotifyThunk on the freed object, and closes the link if it is open.
CSSLogicProcess::~CSSLogicProcess() {
    if (thread_.joinable()) Stop();
    if (ISSNetCore* core = status::SSNetCore()) {
        core->SetNotify(nullptr, nullptr);
        if (core->IsConnected()) core->Close();
    }
}

// The name is copied under nameLock_ because SetServerInfo may rewrite the buffer from another
// thread.
std::string CSSLogicProcess::ServerName() const {
    std::lock_guard<std::mutex> lock(nameLock_);
    return std::string(serverName_);
}

void CSSLogicProcess::SetServerInfo(const char* name, int serverType, int lineId) {
    if (name == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(nameLock_);
        // The buffer is zeroed first and strncpy takes at most 59 bytes, so the last byte stays
        // zero. A 70-byte name therefore keeps its first 59 bytes and is still terminated.
        std::memset(serverName_, 0, sizeof serverName_);
        std::strncpy(serverName_, name, kServerNameSize - 1);
    }
    serverType_.store(serverType);
    lineId_.store(lineId);
}

// The address and port are stored even when the connect fails. Without a core the result is false.
bool CSSLogicProcess::Connect(const std::string& address, int port) {
    serverAddress_ = address;
    serverPort_ = port;
    ISSNetCore* core = status::SSNetCore();
    return core != nullptr && core->Connect(address.c_str(), port);
}

// The script switch is stored before the thread check, so a repeated Start still changes it. When
// the thread already exists, no second thread is made, but the core's Start is still answered.
int CSSLogicProcess::Start(bool useScripts) {
    scriptEnabled_.store(useScripts);
    if (useScripts) _init_IPY_SSLogicProcess();
    ISSNetCore* core = status::SSNetCore();
    if (thread_.joinable()) {
        diag::GetLog().logWarn("ThreadProcessSSRequest exists already; Start makes no other");
        return core != nullptr ? core->Start() : 0;
    }
    {
        // The flags are reset because Stop set both to true. Without this reset, a thread made
        // after a Stop would skip its wait for Resume.
        std::lock_guard<std::mutex> lock(waitLock_);
        resumed_ = false;
        woken_ = false;
    }
    try {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "ThreadProcessSS");
            {
                std::unique_lock<std::mutex> lock(waitLock_);
                waitCv_.wait(lock, [this] { return resumed_; });
            }
            ThreadProcessSSRequest();
        });
    } catch (const std::system_error& e) {
        diag::GetLog().logFatal("Thread:ThreadProcessSSRequest Creation Failed GetLastError() = %d",
                                e.code().value());
        return 0;
    }
    // Without a core the new thread still exists and waits for Resume, but Start reports 0.
    if (core == nullptr) return 0;
    core->SetNotify(&NotifyThunk, this);
    return core->Start();
}

int CSSLogicProcess::Resume() {
    if (!thread_.joinable()) return 0;
    // stopRequested_ starts true, and ThreadProcessSSRequest leaves its loop at once while it is
    // set. The flag must therefore be cleared before the thread is released.
    stopRequested_.store(false);
    {
        std::lock_guard<std::mutex> lock(waitLock_);
        resumed_ = true;
    }
    waitCv_.notify_all();
    ISSNetCore* core = status::SSNetCore();
    return core != nullptr ? core->Resume() : 0;
}

int CSSLogicProcess::Stop() {
    if (!thread_.joinable()) return 0;
    stopRequested_.store(true);
    // The script worker ends its batch; a script function running now is interrupted.
    if (IsScriptHostCreated()) GetScriptHost().InterruptRunningCall();
    {
        std::lock_guard<std::mutex> lock(waitLock_);
        resumed_ = true;  // a thread never resumed must run to see the flag
        // Setting woken_ makes the predicate in Pause true, so a thread in the middle of a pause
        // returns at once and sees the stop.
        woken_ = true;
    }
    waitCv_.notify_all();
    diag::GetLog().logWarn("Begin wait SSProcess thread end");
    // The thread is joined before Close, so nothing is still receiving when the link closes. The
    // result is 1 only when a core exists to close.
    thread_.join();
    diag::GetLog().logWarn("exit wait  SSProcess thread end");
    if (ISSNetCore* core = status::SSNetCore()) {
        core->Close();
        return 1;
    }
    return 0;
}

void CSSLogicProcess::WakeRequestThread() {
    {
        // woken_ is set under waitLock_ so that a notify arriving between Pause's predicate check
        // and its wait is not lost.
        std::lock_guard<std::mutex> lock(waitLock_);
        woken_ = true;
    }
    waitCv_.notify_all();
}

void CSSLogicProcess::Pause(int ms) {
    std::unique_lock<std::mutex> lock(waitLock_);
    waitCv_.wait_for(lock, std::chrono::milliseconds(ms),
                     [this] { return woken_ || stopRequested_.load(); });
    // Clearing woken_ consumes the wake. A wake that arrives while a pass is running still makes
    // the next Pause return at once.
    woken_ = false;
}

void CSSLogicProcess::SendServerLogin() {
    ISSNetCore* core = status::SSNetCore();
    if (core == nullptr) return;
    status::tagSVSTServerLogin login;
    login.Name = ServerName();
    status::Bytes record = login.Write();
    auto head = OwnHead();
    core->Send(head.data(), static_cast<int>(head.size()), record.data(),
               static_cast<int>(record.size()));
}

void CSSLogicProcess::SendKeepAlive() {
    ISSNetCore* core = status::SSNetCore();
    if (core == nullptr) return;
    status::Bytes record = status::tagSVSTKeepAlive{}.Write();
    auto head = OwnHead();
    core->Send(head.data(), static_cast<int>(head.size()), record.data(),
               static_cast<int>(record.size()));
}

// The same log text is written whichever of the four checks fails.
bool CSSLogicProcess::SendPack(const std::uint8_t* head, int headLength, const std::uint8_t* body,
                               int bodyLength) {
    if (body == nullptr || bodyLength <= 0 || head == nullptr || headLength <= 0) {
        diag::GetLog().logError("SendPack:szContent == NULL || nLen == 0");
        return false;
    }
    ISSNetCore* core = status::SSNetCore();
    return core != nullptr && core->Send(head, headLength, body, bodyLength);
}

int CSSLogicProcess::RequestPass(MMORPG::MMORPGPacket*& packet) {
    ISSNetCore* core = status::SSNetCore();
    // Without a connected core, the thread pauses for 500 ms.
    if (core == nullptr || !core->IsConnected()) return kIdleDisconnectedMs;
    if (core->NeedLogin()) {
        SendServerLogin();
        core->ClearNeedLogin();
    }
    std::uint32_t now = tick_();
    // The subtraction is unsigned, so a wrapped tick still measures the right interval. For
    // example, last = 2^32−256 and now = 60000 give 60256, which is at least 60000, so a
    // keep-alive is sent.
    if (now - lastKeepAlive_.load() >= kKeepAliveMs) {
        lastKeepAlive_.store(now);
        SendKeepAlive();
    }
    status::UpdateProcessInfo();
    // When nothing has been received, the pass asks for a 100 ms pause, and a core notification
    // can end it sooner.
    if (core->GetRecvCount() == 0) return kIdleConnectedMs;
    // The caller keeps the packet between passes, so one is allocated only when none is held.
    if (packet == nullptr) packet = AllocPacket();
    while (core->GetRecvCount() > 0 && !IsStopRequested()) {
        PacketSink sink(packet);
        if (!core->Recv(&sink)) continue;
        // claimed starts true, so a request whose processing threw counts as claimed and is never
        // queued for the script.
        bool claimed = true;
        try {
            claimed = processor_->Process(packet);
        } catch (const std::exception& e) {
            // The failure log takes Cmd and SubCmd from the command head at the start of the body.
            status::tagSSCmdHead head;
            head.ReadData(packet->Body());
            diag::GetLog().logFatal(
                "ThreadProcessSSRequest: request %u/%u failed: %s; the next one is processed",
                head.Cmd, head.SubCmd, diag::ClientText(e.what()).c_str());
        }
        // Once queued, the packet belongs to the queue, and a new packet is allocated for the next
        // Recv. When scripts are off, the same packet is reused.
        if (!claimed && scriptEnabled_.load()) {
            PushScriptCommand(packet);
            packet = AllocPacket();
        }
    }
    // The pass returns 0, so the loop goes straight into the next pass.
    FreePacket(packet);
    packet = nullptr;
    return 0;
}

void CSSLogicProcess::ThreadProcessSSRequest() {
    diag::GetLog().logInfo("ThreadProcessSSRequest start!");
    MMORPG::MMORPGPacket* packet = nullptr;
    try {
        while (!IsStopRequested()) {
            int pause = RequestPass(packet);
            if (pause > 0) Pause(pause);
        }
    } catch (...) {
        diag::GetLog().logFatal("ThreadProcessSSRequest catch a exception!");
    }
    // Only an exception that escapes RequestPass while it holds the packet leaves it set here;
    // such an exception has already ended the loop.
    if (packet != nullptr) FreePacket(packet);
    diag::GetLog().logWarn("ThreadProcessSSRequest exit");
}

void CSSLogicProcess::SetScriptWake(std::shared_ptr<WakeSignal> wake) {
    // The same lock is used as in PushScriptCommand, which copies the pointer under it.
    std::lock_guard<std::mutex> lock(scriptLock_);
    scriptWake_ = std::move(wake);
}

void CSSLogicProcess::PushScriptCommand(MMORPG::MMORPGPacket* packet) {
    std::shared_ptr<WakeSignal> wake;
    {
        std::lock_guard<std::mutex> lock(scriptLock_);
        // At 10,000 queued packets the oldest is freed, so the queue never grows past the limit
        // and the newest request is always kept.
        if (scriptQueue_.GetCount() >= kMaxScriptCommands) {
            FreePacket(scriptQueue_.Pop());
            scriptDropped_.fetch_add(1);
            ++droppedSinceReport_;
        }
        scriptQueue_.Push(packet);
        std::uint32_t now = GetTickCount();
        // The first drop is logged at once. Later drops are logged at most once every 60 s, on a
        // push, with the count since the last report. For example, three drops within 10 s of a
        // report wait for a push at least 60 s after that report.
        if (droppedSinceReport_ > 0 && (!dropReported_ || now - lastDropReport_ >= kDropReportMs)) {
            diag::GetLog().logWarn(
                "Script command queue full (%d requests): %llu oldest dropped since the last "
                "report; is ProcessServerStatus.py slow?",
                kMaxScriptCommands, static_cast<unsigned long long>(droppedSinceReport_));
            dropReported_ = true;
            lastDropReport_ = now;
            droppedSinceReport_ = 0;
        }
        // The wake is copied under the lock and called after it is released. The worker is
        // therefore woken without scriptLock_ held, and the copy stays alive even if SetScriptWake
        // replaces it meanwhile.
        wake = scriptWake_;
    }
    if (wake) wake->wake();
}

int CSSLogicProcess::GetScriptCommandCount() {
    // When scripts are off this reports 0, even if packets are still queued.
    return scriptEnabled_.load() ? scriptQueue_.GetCount() : 0;
}

bool CSSLogicProcess::PopScriptCommand(MMORPG::MMORPGPacket* packet) {
    if (!scriptEnabled_.load()) return false;
    // PacketPop returns 1 when it has copied one queued packet into the caller's packet.
    return scriptQueue_.PacketPop(packet) == 1;
}

bool CSSLogicProcess::ProcessScriptCommands() {
    // This returns false until the script host exists.
    if (!scriptEnabled_.load() || !IsScriptHostCreated()) return false;
    bool processed = false;
    MMORPG::MMORPGPacket_Stack work;
    std::vector<std::uint8_t> bytes;
    CPythonScriptEx& host = GetScriptHost();
    // A bounded batch: the worker comes back between batches to see a stop request.
    for (int n = 0; n < 64 && GetScriptCommandCount() != 0 && !IsStopRequested(); ++n) {
        // processed becomes true as soon as the queue is non-empty, even if the pop then fails.
        processed = true;
        if (!PopScriptCommand(&work)) continue;
        std::size_t length = work.GetSendData(bytes);
        bool ok;
        {
            CPythonScript::CallScope scope(host);
            // "(y#)" builds a one-element tuple holding a bytes object of the serialized length.
            // PY_SSIZE_T_CLEAN makes # take a Py_ssize_t.
            PyObject* args = Py_BuildValue("(y#)", bytes.data(), static_cast<Py_ssize_t>(length));
            PyObject* result = host.CallFunction(kScriptFile, kScriptFunction, args);
            // A null result means the script call failed. logPyErr then reports the Python error
            // under its message.
            ok = result != nullptr;
            Py_XDECREF(result);
        }
        if (!ok) {
            diag::GetLog().logPyErr("Call python function %s, in py file %s fail", kScriptFunction,
                                    kScriptFile);
        }
    }
    return processed;
}

void CSSLogicProcess::SetRequestHandler(RequestHandler handler) {
    processor_->SetHandler(std::move(handler));
}

void CSSLogicProcess::SetRequestFunction(RequestFunction function) {
    processor_->SetFunction(function);
}

void CSSLogicProcess::Release() {
    std::unique_ptr<CSSLogicProcess> self;
    {
        std::lock_guard<std::mutex> lock(g_instanceLock);
        // A pointer that is no longer the held instance returns without doing anything. Ownership
        // leaves g_instance under the lock, so a later GetSSLogicProcess makes a new object.
        if (g_instance.get() != this) return;
        self = std::move(g_instance);
    }
    // The thread is stopped and the notify cleared before core->Release, because both still use
    // the core.
    if (thread_.joinable()) Stop();
    if (ISSNetCore* core = status::SSNetCore()) {
        core->SetNotify(nullptr, nullptr);
        core->Close();
        core->Release();
    }
    // `self` destroys the object here.
}
