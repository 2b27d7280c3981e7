// The console's view model: the one-second snapshot and the list rows, read on the main loop.
#include "console/view_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "base/ascii_case.h"
#include "client/accept_filter.h"
#include "client/client_process.h"
#include "client/connect_static.h"
#include "client/kick_counters.h"
#include "console/row_range.h"
#include "diag/iocp_params_view.h"
#include "diag/log_lights.h"
#include "diag/recorder/pack_recorder.h"
#include "thread/thread_manager.h"

namespace console {
namespace {

using nlohmann::json;

// One log light as a JSON object; both colours go out as CSS text through css().
json LightJson(const diag::LogLight& light) {
    return {{"level", light.level},
            {"caption", light.caption},
            {"captionColour", light.captionColour.css()},
            {"text", light.text},
            {"colour", light.background.css()},
            {"left", light.left}};
}

// null for NaN (JSON has no NaN; the page draws a gap).
json Number(double value) {
    return std::isnan(value) ? json(nullptr) : json(value);
}

// The session id as unpadded lower-case hex with a 0x prefix, e.g. 31 gives "0x1f"; sixteen bytes
// hold "0x", eight digits and the terminator.
std::string SessionIdText(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", id);
    return text;
}

// Whether session S matches the operator's search (lower case):
// part of its address or of its session id as shown, or its whole player or pool index.
bool SessionMatches(ClientUser& s, const std::string& search) {
    // The address and the shown id match on any substring, so "0x1" and "1f" both find 0x1f; the
    // player and pool indexes must match whole, so "12" finds index 12 but not 123.
    if (s.GetIP().find(search) != std::string::npos) return true;
    if (SessionIdText(s.GetSessionID()).find(search) != std::string::npos) return true;
    return search == std::to_string(s.GetPlayerIndexInGameServer()) ||
           search == std::to_string(s.GetPoolIndex());
}

// Cumulative kicks of every cause: the gate's own, the route server's, the network service's
// (inactivity and send limits).
double KicksSoFar(INetService* service) {
    double total = 0;
    KickCounters& kicks = KickCounters::instance();
    // Adds the counter of every KickCause, from 0 up to kKickCauseCount - 1.
    for (int cause = 0; cause < kKickCauseCount; ++cause) {
        total += static_cast<double>(kicks.get(static_cast<KickCause>(cause)));
    }
    // Without a service only the KickCounters totals count.
    if (service != nullptr) {
        total += static_cast<double>(service->GetParam(netsvc::kStatTimeKick));
        total += static_cast<double>(service->GetParam(netsvc::kStatMaxQueueKick));
    }
    return total;
}

// Cumulative refused connections: the network service's refusals and black-list hits.
double RefusalsSoFar(INetService* service, CAcceptFilter& accept) {
    double total = 0;
    if (service != nullptr) {
        for (netsvc::StatId id : {netsvc::kStatMaxConnectRefuse, netsvc::kStatRefuseBySend,
                                  netsvc::kStatRefuseByRecv, netsvc::kStatHackRefuse}) {
            total += static_cast<double>(service->GetParam(id));
        }
    }
    // Hit counts are added only in black-list mode.
    if (accept.mode() == CAcceptFilter::kModeBlackList) {
        for (const tagAcceptRec& record : accept.snapshot()) {
            total += static_cast<double>(record.hitCount);
        }
    }
    return total;
}

}  // namespace

void GraphRing::push(GraphSample sample) {
    // The ring numbers each sample itself, overriding any seq the caller set; the deque then drops
    // the oldest beyond kGraphSamples.
    sample.seq = nextSeq_++;
    samples_.push_back(sample);
    while (samples_.size() > kGraphSamples) samples_.pop_front();
}

json GraphRing::columns(std::uint64_t after, std::size_t limit) const {
    json time = json::array(), online = json::array(), fromClients = json::array(),
         toClients = json::array(), kicks = json::array(), refusals = json::array(),
         latency = json::array();
    // Seqs rise from oldest to newest, so every sample from the first with seq > after onward is
    // newer; after = 0 takes them all.
    auto first = std::find_if(samples_.begin(), samples_.end(),
                              [after](const GraphSample& s) { return s.seq > after; });
    std::size_t newer = static_cast<std::size_t>(samples_.end() - first);
    // Keeps only the newest limit samples: with 900 samples, after = 0 and limit = 5, newer is 900
    // and first moves on by 895, leaving the last five.
    if (newer > limit) first += static_cast<std::ptrdiff_t>(newer - limit);
    for (auto it = first; it != samples_.end(); ++it) {
        time.push_back(it->time);
        online.push_back(it->online);
        fromClients.push_back(it->fromClients);
        toClients.push_back(it->toClients);
        kicks.push_back(it->kicks);
        refusals.push_back(it->refusals);
        latency.push_back(Number(it->latencyMs));
    }
    // seq is the newest sample in the ring even when no column values are returned, so a caller
    // can pass it back as after and get only later samples; 0 when the ring is empty.
    return {{"seq", samples_.empty() ? 0 : samples_.back().seq},
            {"time", time},
            {"online", online},
            {"fromClients", fromClients},
            {"toClients", toClients},
            {"kicks", kicks},
            {"refusals", refusals},
            {"latencyMs", latency}};
}

// The captions follow the order of SessionRowTexts; only the online list's CommitSendBuff caption
// carries the KB unit.
std::array<std::string, 14> SessionColumnCaptions(bool online) {
    return {"ThreadIndex",
            "SessionID",
            "SocketID",
            "IsActive",
            "PlayerIndexInGameServer",
            "SendToClientInfo",
            "RecvFromGameServerInfo",
            "转发GameServer积累",
            "ClientIP",
            "RemainSendBuff(Byte)",
            online ? "CommitSendBuff(KB)" : "CommitSendBuff",
            "是否记录封包",
            "State",
            "PackOrder"};
}

std::array<std::string, 14> SessionRowTexts(ClientUser& s) {
    char sessionId[16];
    // The same unpadded hex as SessionIdText.
    std::snprintf(sessionId, sizeof sessionId, "0x%x", s.GetSessionID());
    std::string sendInfo = s.GetSendSpeedText() + ", Pile:" + std::to_string(s.GetSendCount());
    // Cell 0 is the pool index; rows() replaces it with the slot index on the pool list.
    return {std::to_string(s.GetPoolIndex()),
            sessionId,
            std::to_string(s.GetSocket()),
            s.IsActive() ? "1" : "0",
            std::to_string(s.GetPlayerIndexInGameServer()),
            sendInfo,
            s.GetRecvSpeedText(),
            std::to_string(s.GetPile()),
            s.GetIP(),
            std::to_string(s.GetRemainSendBuffer()),
            std::to_string(s.GetCommitSendBuffer()),
            s.GetRecordFlag() ? "1" : "0",
            std::to_string(s.GetState()),
            std::to_string(s.GetPackOrder())};
}

ViewModel::ViewModel(IConsoleHost& host, ClientProcess& clients, PackRecorderManager* recorders)
    : host_(host),
      clients_(clients),
      recorders_(recorders),
      snapshot_(std::make_shared<const std::string>("{}")) {}

void ViewModel::tick() {
    // system_clock, not steady_clock, because the samples carry Unix seconds.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    takeGraphSample(std::chrono::duration<double>(now).count());
    refresh();
}

void ViewModel::takeGraphSample(double unixSeconds) {
    INetService* service = clients_.GetService();
    bool serving = service != nullptr && service->IsRunning();
    GraphSample sample;
    // Whole seconds on the time axis.
    sample.time = std::floor(unixSeconds);
    // Online is counted only while the service runs, as in the snapshot's counts.
    sample.online = serving ? clients_.GetOnlineCount() : 0;
    sample.fromClients = clients_.GetRecvPacketRate();
    sample.toClients = clients_.GetSendPacketRate();
    sample.latencyMs = host_.relayLatencyMs();
    // Kicks and refusals per second since the last sample; a total that went back (a service
    // started anew) starts the count again.
    double kicks = KicksSoFar(service);
    double refusals = RefusalsSoFar(service, clients_.GetAcceptFilter());
    double elapsed = unixSeconds - lastSampleTime_;
    // lastKicks_ starts at -1, so the first sample keeps zero rates; a clock that did not move
    // forward also leaves them at zero.
    if (lastKicks_ >= 0 && elapsed > 0) {
        // Dividing by at least one second keeps short gaps from inflating the rate: 10 kicks over
        // 0.5 s gives 10 per second, not 20, while 30 kicks over 3 s gives 10.
        sample.kicks = std::max(0.0, kicks - lastKicks_) / std::max(elapsed, 1.0);
        sample.refusals = std::max(0.0, refusals - lastRefusals_) / std::max(elapsed, 1.0);
    }
    // Updated even when no rate was computed, so the next sample compares with this one.
    lastKicks_ = kicks;
    lastRefusals_ = refusals;
    lastSampleTime_ = unixSeconds;
    // Only the push needs the lock; the figures above are read on the main loop alone.
    std::lock_guard<std::mutex> guard(lock_);
    graph_.push(sample);
}

std::string ViewModel::historyText() const {
    std::lock_guard<std::mutex> guard(lock_);
    return graph_.columns().dump();
}

void ViewModel::refresh() {
    // The snapshot is built and serialized outside the lock; only the pointer swap is guarded, and
    // readers still holding the old text keep it alive.
    auto text = std::make_shared<const std::string>(buildSnapshot().dump());
    std::lock_guard<std::mutex> guard(lock_);
    snapshot_ = std::move(text);
}

std::shared_ptr<const std::string> ViewModel::snapshotText() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy of the shared pointer, so callers read the text after the lock is released.
    return snapshot_;
}

json ViewModel::buildSnapshot() {
    ConsoleWindowState window = host_.windowState();
    json snap;
    snap["caption"] = "VevIdor";
    snap["status"] = window.statusText;
    snap["buttons"] = {{"startEnabled", window.startEnabled},
                       {"startHidden", window.startHidden},
                       {"stopEnabled", window.stopEnabled},
                       {"packWatchEnabled", window.packWatchEnabled}};
    snap["closeWarn"] = window.closeWarn ? "您现在可以安全的关闭程式了" : "";
    snap["statusLight"] = window.statusLight;
    snap["labels"] = window.labels;
    snap["verNo"] = window.verNoText;
    snap["debug"] = {{"cbRecordPack", clients_.GetRecordRawPack()},
                     {"cbLogAllDecryptedPack", clients_.GetLogDecodedPack()}};

    // Row counts: the session lists only while the listener runs (before Start the pool may
    // exist, but no row is drawn).
    INetService* service = clients_.GetService();
    bool serving = service != nullptr && service->IsRunning();
    CConnectStatic& statistics = clients_.GetConnectStatic();
    int connectCount = statistics.recordCount();
    CAcceptFilter& accept = clients_.GetAcceptFilter();
    // The accept caption, second column and row count change only when the mode has captions;
    // otherwise the last ones stay, and rows("accept") keeps using the kept count as its bound.
    if (auto captions = AcceptViewCaptionsFor(accept.mode())) {
        acceptPageCaption_ = captions->page;
        acceptSecondColumn_ = captions->countColumn;
        acceptRowCount_ = accept.recordCount();
    }
    snap["counts"] = {{"pool", serving ? clients_.GetPoolSize() : 0},
                      {"online", serving ? clients_.GetOnlineCount() : 0},
                      {"connect", connectCount},
                      {"accept", acceptRowCount_}};

    json pages = json::array();
    std::string acceptCaption;
    for (const ConsolePage& page : kPages) {
        std::string caption = page.caption;
        // The accept page takes the mode's caption when one is known, and that same caption is
        // reused for the grpBlackList group below.
        if (std::string_view(page.id) == kAcceptPage) {
            if (!acceptPageCaption_.empty()) caption = acceptPageCaption_;
            acceptCaption = caption;
        }
        pages.push_back({{"id", page.id}, {"caption", caption}, {"list", page.list}});
    }
    snap["pages"] = pages;
    snap["columns"] = {
        {"pool", SessionColumnCaptions(false)},
        {"online", SessionColumnCaptions(true)},
        {"thread", ThreadManagerView::kColumns},
        {"connect",
         {"IP", "ConnectTotal", "CurConnectFreq", "MaxConnectFreq", "MaxConnectFreqUpdateTime"}},
        {"accept", {"IP", acceptSecondColumn_}},
        {"stats", {"Param Name"}}};
    snap["captions"] = {{"grpConnectStaticView", "Count = " + std::to_string(connectCount)},
                        {"lblMaxConnectFreq", MaxConnectFreqCaption()},
                        {"grpBlackList", acceptCaption}};

    json threads = json::array();
    for (const ThreadRow& row : ThreadManagerView::instance().rows()) {
        // A missing thread still gets a row, "ERROR" and four empty cells, so the row keeps five
        // cells.
        if (!row.present) {
            threads.push_back({"ERROR", "", "", "", ""});
            continue;
        }
        threads.push_back({row.name, std::to_string(row.threadId), std::to_string(row.cpuUsage),
                           std::to_string(row.kernelCpuUsage), row.stateText});
    }
    snap["threads"] = threads;

    const diag::CIOCPParamsView* stats = host_.statisticsView();
    // Without a statistics view the list is empty, not null.
    snap["stats"] = stats != nullptr ? stats->rows() : std::vector<std::string>{};

    json lights = json::array();
    if (const diag::LogLights* logLights = host_.logLights()) {
        for (const diag::LogLight& light : logLights->lights()) lights.push_back(LightJson(light));
    }
    snap["lights"] = lights;

    json recorders = json::array();
    if (recorders_ != nullptr) {
        for (int i = 0; i < recorders_->recorderCount(); ++i) {
            PackRecorder* recorder = recorders_->recorderAt(i);
            std::string name = recorder->recv().name();
            // Drops the length of " Recv" from the receive side's name, so "X Recv" becomes "X".
            recorders.push_back(name.substr(0, name.size() - std::string(" Recv").size()));
        }
    }
    snap["recorders"] = recorders;

    // Players whose packets are recorded (the window's "是否记录封包" column), for the mark on
    // the main page; at most a few are named.
    json recorded = json::array();
    int recordedCount = 0;
    if (serving) {
        for (int i = 0; i < clients_.GetPoolSize(); ++i) {
            ClientUser* session = clients_.GetClientByIndex(i);
            if (session == nullptr || !session->GetRecordFlag()) continue;
            // Every recorded session is counted, but only the first five are named; playerCount
            // carries the full number.
            if (++recordedCount <= 5) {
                recorded.push_back(
                    {{"key", std::to_string(i) + ":" + std::to_string(session->GetSessionID())},
                     {"sessionId", SessionIdText(session->GetSessionID())},
                     {"address", session->GetIP()}});
            }
        }
    }
    snap["recording"] = {{"players", recorded},
                         {"playerCount", recordedCount},
                         {"allPackets", clients_.GetRecordRawPack()}};
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Only the newest kGraphPointsPerSnapshot samples travel with each snapshot; the whole
        // ring comes from historyText.
        snap["graph"] = graph_.columns(0, kGraphPointsPerSnapshot);
    }

    json notices = json::array();
    // notices() takes lock_ itself, so it must stay outside the guarded block above; the mutex is
    // not recursive.
    for (const Notice& notice : this->notices()) {
        notices.push_back({{"id", notice.id}, {"caption", notice.caption}, {"text", notice.text}});
    }
    snap["notices"] = notices;
    return snap;
}

json ViewModel::rows(const std::string& list, int first, int count) {
    json out = json::array();
    // A negative first becomes 0, and count is held between 0 and kMaxRowsPerRead.
    first = std::max(first, 0);
    count = std::clamp(count, 0, kMaxRowsPerRead);
    INetService* service = clients_.GetService();
    bool serving = service != nullptr && service->IsRunning();
    if (list == "pool" || list == "online") {
        if (!serving) return out;
        bool online = list == "online";
        int total = online ? clients_.GetOnlineCount() : clients_.GetPoolSize();
        // The end comes from the total read above: first = 100, count = 500 and total = 120 give
        // rows 100 to 119.
        for (int i = first; i < RowEnd(first, count, total); ++i) {
            ClientUser* session =
                online ? clients_.GetOnlineClient(i) : clients_.GetClientByIndex(i);
            if (session == nullptr) {
                // The session left the index after the count was taken: an empty row.
                out.push_back({{"key", ""}, {"cells", json::array()}});
                continue;
            }
            std::array<std::string, 14> cells = SessionRowTexts(*session);
            // On the pool list the first cell shows the slot index i.
            if (!online) cells[0] = std::to_string(i);
            out.push_back({{"key", std::to_string(session->GetPoolIndex()) + ":" +
                                       std::to_string(session->GetSessionID())},
                           {"cells", cells}});
        }
    } else if (list == "connect") {
        CConnectStatic& statistics = clients_.GetConnectStatic();
        // The connect list has no count here, so only INT32_MAX bounds the range, and the loop
        // stops at the first missing record.
        for (int i = first; i < RowEnd(first, count, INT32_MAX); ++i) {
            auto record = statistics.record(i);
            if (!record) break;
            out.push_back({{"key", record->address}, {"cells", ConnectStaticColumns(*record)}});
        }
    } else if (list == "accept") {
        CAcceptFilter& accept = clients_.GetAcceptFilter();
        // The bound is the row count kept by the last snapshot; a record that has gone since ends
        // the loop early.
        for (int i = first; i < RowEnd(first, count, acceptRowCount_); ++i) {
            auto record = accept.record(i);
            if (!record) break;
            out.push_back({{"key", record->address}, {"cells", AcceptRecordColumns(*record)}});
        }
    }
    return out;
}

json ViewModel::searchRows(const std::string& list, const std::string& search, int first,
                           int count) {
    std::string wanted = AsciiLower(search);
    // An empty search, or a list other than pool or online, returns plain rows with total -1,
    // meaning no match count.
    if (wanted.empty() || (list != "pool" && list != "online")) {
        json all = rows(list, first, count);
        return {{"total", -1}, {"rows", all}};
    }
    json out = json::array();
    first = std::max(first, 0);
    count = std::clamp(count, 0, kMaxRowsPerRead);
    int matches = 0;
    INetService* service = clients_.GetService();
    if (service != nullptr && service->IsRunning()) {
        bool online = list == "online";
        int total = online ? clients_.GetOnlineCount() : clients_.GetPoolSize();
        // Scans every session, because the total has to count all matches, not just those on the
        // page.
        for (int i = 0; i < total; ++i) {
            ClientUser* session =
                online ? clients_.GetOnlineClient(i) : clients_.GetClientByIndex(i);
            if (session == nullptr || !SessionMatches(*session, wanted)) continue;
            // Only matches in the page window are turned into rows: first = 10 and count = 5 keep
            // matches 10 to 14; the 64-bit sum cannot overflow when first is near the int range.
            if (matches >= first && std::int64_t{matches} < std::int64_t{first} + count) {
                std::array<std::string, 14> cells = SessionRowTexts(*session);
                out.push_back({{"key", std::to_string(session->GetPoolIndex()) + ":" +
                                           std::to_string(session->GetSessionID())},
                               {"cells", cells}});
            }
            ++matches;
        }
    }
    // The total is 0 while the service is not running.
    return {{"total", matches}, {"rows", out}};
}

void ViewModel::addNotice(const std::string& caption, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    // Ids start at 1 and keep rising after old notices are dropped, so an id is never reused; at
    // most kNoticesKept are kept.
    notices_.push_back({nextNotice_++, caption, text});
    while (notices_.size() > kNoticesKept) notices_.pop_front();
}

std::vector<Notice> ViewModel::notices() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Copies the notices under the lock, so callers can iterate them without holding it.
    return {notices_.begin(), notices_.end()};
}

}  // namespace console
