// ViewModel: everything the console's pages show, read from the gate on the main loop. The
// one-second snapshot (captions, labels, counts, statistics rows, lights, threads, buttons,
// notices) is kept as JSON text for the HTTP threads; list rows are read on demand, by range,
// on the main loop (only the rows in view travel).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console/console_host.h"

class ClientProcess;
class ClientUser;
class PackRecorderManager;

namespace console {

// The console's pages in tab order: the page's id (its section's data-page in index.html), its
// caption and the list it shows ("" for none). The snapshot carries them and the page draws its
// tabs from them. The accept page's caption follows the accept mode ("Black List" at first).
struct ConsolePage {
    const char* id;
    const char* caption;
    const char* list;
};
inline constexpr std::array<ConsolePage, 9> kPages = {{
    {"pool", "ConnectPool", "pool"},
    {"watch", "Watch", ""},
    {"thread", "Thread", "thread"},
    {"online", "OnlineConnect", "online"},
    {"debug", "Debug", ""},
    {"stats", "IOCP Param", "stats"},
    {"connect", "Connect Static", "connect"},
    {"accept", "Black List", "accept"},
    {"graphs", "Graphs", ""},  // the console's own: the last fifteen minutes, drawn
}};
inline constexpr const char* kAcceptPage = "accept";

// The fourteen column captions of the pooled (online = false) or the online session list.
std::array<std::string, 14> SessionColumnCaptions(bool online);
// The fourteen texts of session S's row.
std::array<std::string, 14> SessionRowTexts(ClientUser& session);

// One second of the console's graphs. Rates are per second; latency is NaN when unmeasured.
struct GraphSample {
    std::uint64_t seq = 0;   // 1 for the first sample, one more for each
    double time = 0;         // Unix seconds
    double online = 0;       // clients online
    double fromClients = 0;  // packets read from the clients per second
    double toClients = 0;    // packets written to the clients per second
    double kicks = 0;        // clients kicked per second (gate, route server, network service)
    double refusals = 0;     // connections refused per second
    double latencyMs = 0;    // relay latency
};

// The last kGraphSamples one-second samples, oldest first, numbered. The page asks for the
// whole ring once (/api/history) and then takes the newest few from each snapshot ("graph"),
// so a page opened late still draws the last fifteen minutes.
class GraphRing {
  public:
    static constexpr std::size_t kGraphSamples = 900;
    void push(GraphSample sample);
    // The samples with seq > after, at most the newest limit of them, as columns:
    // {"seq": <newest seq or 0>, "time": [...], "online": [...], ...}; NaN becomes null.
    nlohmann::json columns(std::uint64_t after = 0, std::size_t limit = kGraphSamples) const;
    std::size_t size() const { return samples_.size(); }

  private:
    std::deque<GraphSample> samples_;
    std::uint64_t nextSeq_ = 1;
};

// One operator notice (a message box of the window).
struct Notice {
    std::uint64_t id = 0;
    std::string caption;
    std::string text;
};

class ViewModel {
  public:
    static constexpr std::size_t kNoticesKept = 50;
    static constexpr int kMaxRowsPerRead = 500;

    // host and clients: borrowed, outlive the view model; recorders may be null.
    ViewModel(IConsoleHost& host, ClientProcess& clients, PackRecorderManager* recorders);
    ViewModel(const ViewModel&) = delete;
    ViewModel& operator=(const ViewModel&) = delete;

    static constexpr std::size_t kGraphPointsPerSnapshot = 5;

    // Main loop, once a second (the window's timer): a graph sample, then a new snapshot.
    void tick();
    // Main loop: takes a new snapshot (also after every command).
    void refresh();
    // Main loop: reads the gate's figures into the graph ring as the sample at unixSeconds.
    void takeGraphSample(double unixSeconds);
    // Any thread: the whole graph ring as columns (see GraphRing::columns).
    std::string historyText() const;
    // Any thread: the last snapshot as JSON text ("{}" before the first refresh).
    std::shared_ptr<const std::string> snapshotText() const;
    // Main loop: the snapshot as JSON (what snapshotText holds).
    nlohmann::json buildSnapshot();

    // Main loop: rows [first, first + count) of a list: "pool", "online", "connect", "accept".
    // Each row is {"key": ..., "cells": [...]}; the key identifies a session as
    // "poolIndex:sessionId" so that commands act on the row the operator saw.
    nlohmann::json rows(const std::string& list, int first, int count);
    // Main loop: rows [first, first + count) of the sessions of "pool" or "online" that match
    // search: part of the address, part of the session id as shown ("0x1f"), or the whole
    // player index or pool index. {"total": matches, "rows": [...]}; other lists: all rows.
    nlohmann::json searchRows(const std::string& list, const std::string& search, int first,
                              int count);

    // Main loop: a message box of the window becomes a notice (kept, numbered).
    void addNotice(const std::string& caption, const std::string& text);
    std::vector<Notice> notices() const;

  private:
    IConsoleHost& host_;
    ClientProcess& clients_;
    PackRecorderManager* recorders_;
    // The accept page keeps its caption and row count in mode 0 ("": its caption in kPages).
    std::string acceptPageCaption_;
    std::string acceptSecondColumn_ = "BlockCount";
    int acceptRowCount_ = 0;
    mutable std::mutex lock_;
    std::shared_ptr<const std::string> snapshot_;
    std::deque<Notice> notices_;
    std::uint64_t nextNotice_ = 1;
    // Guarded by lock_ (the HTTP threads read the ring for /api/history).
    GraphRing graph_;
    // Main loop only: the cumulative kicks and refusals of the last sample and its time.
    double lastKicks_ = -1;
    double lastRefusals_ = -1;
    double lastSampleTime_ = 0;
};

}  // namespace console
