// The console's view model: the one-second snapshot and the list rows, read on the main loop.
#include "console/view_model.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "client/accept_filter.h"
#include "client/client_process.h"
#include "client/connect_static.h"
#include "console/row_range.h"
#include "diag/iocp_params_view.h"
#include "diag/log_lights.h"
#include "diag/recorder/pack_recorder.h"
#include "thread/thread_manager.h"

namespace console {
namespace {

using nlohmann::json;

json LightJson(const diag::LogLight& light) {
    return {{"level", light.level},
            {"caption", light.caption},
            {"captionColour", light.captionColour.css()},
            {"text", light.text},
            {"colour", light.background.css()},
            {"left", light.left}};
}

}  // namespace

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
    std::snprintf(sessionId, sizeof sessionId, "0x%x", s.GetSessionID());
    std::string sendInfo = s.GetSendSpeedText() + ", Pile:" + std::to_string(s.GetSendCount());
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

void ViewModel::refresh() {
    auto text = std::make_shared<const std::string>(buildSnapshot().dump());
    std::lock_guard<std::mutex> guard(lock_);
    snapshot_ = std::move(text);
}

std::shared_ptr<const std::string> ViewModel::snapshotText() const {
    std::lock_guard<std::mutex> guard(lock_);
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
        if (!row.present) {
            threads.push_back({"ERROR", "", "", "", ""});
            continue;
        }
        threads.push_back({row.name, std::to_string(row.threadId), std::to_string(row.cpuUsage),
                           std::to_string(row.kernelCpuUsage), row.stateText});
    }
    snap["threads"] = threads;

    const diag::CIOCPParamsView* stats = host_.statisticsView();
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
            recorders.push_back(name.substr(0, name.size() - std::string(" Recv").size()));
        }
    }
    snap["recorders"] = recorders;

    json notices = json::array();
    for (const Notice& notice : this->notices()) {
        notices.push_back({{"id", notice.id}, {"caption", notice.caption}, {"text", notice.text}});
    }
    snap["notices"] = notices;
    return snap;
}

json ViewModel::rows(const std::string& list, int first, int count) {
    json out = json::array();
    first = std::max(first, 0);
    count = std::clamp(count, 0, kMaxRowsPerRead);
    INetService* service = clients_.GetService();
    bool serving = service != nullptr && service->IsRunning();
    if (list == "pool" || list == "online") {
        if (!serving) return out;
        bool online = list == "online";
        int total = online ? clients_.GetOnlineCount() : clients_.GetPoolSize();
        for (int i = first; i < RowEnd(first, count, total); ++i) {
            ClientUser* session =
                online ? clients_.GetOnlineClient(i) : clients_.GetClientByIndex(i);
            if (session == nullptr) {
                // The session left the index after the count was taken: an empty row.
                out.push_back({{"key", ""}, {"cells", json::array()}});
                continue;
            }
            std::array<std::string, 14> cells = SessionRowTexts(*session);
            if (!online) cells[0] = std::to_string(i);
            out.push_back({{"key", std::to_string(session->GetPoolIndex()) + ":" +
                                       std::to_string(session->GetSessionID())},
                           {"cells", cells}});
        }
    } else if (list == "connect") {
        CConnectStatic& statistics = clients_.GetConnectStatic();
        for (int i = first; i < RowEnd(first, count, INT32_MAX); ++i) {
            auto record = statistics.record(i);
            if (!record) break;
            out.push_back({{"key", record->address}, {"cells", ConnectStaticColumns(*record)}});
        }
    } else if (list == "accept") {
        CAcceptFilter& accept = clients_.GetAcceptFilter();
        for (int i = first; i < RowEnd(first, count, acceptRowCount_); ++i) {
            auto record = accept.record(i);
            if (!record) break;
            out.push_back({{"key", record->address}, {"cells", AcceptRecordColumns(*record)}});
        }
    }
    return out;
}

void ViewModel::addNotice(const std::string& caption, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    notices_.push_back({nextNotice_++, caption, text});
    while (notices_.size() > kNoticesKept) notices_.pop_front();
}

std::vector<Notice> ViewModel::notices() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {notices_.begin(), notices_.end()};
}

}  // namespace console
