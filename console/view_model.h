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

// Captions of the eight pages, in tab order ("Black List" follows the accept mode).
inline constexpr std::array<const char*, 8> kPageCaptions = {
    "ConnectPool", "Watch",      "Thread",         "OnlineConnect",
    "Debug",       "IOCP Param", "Connect Static", "Black List"};

// The fourteen column captions of the pooled (online = false) or the online session list.
std::array<std::string, 14> SessionColumnCaptions(bool online);
// The fourteen texts of session S's row.
std::array<std::string, 14> SessionRowTexts(ClientUser& session);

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

    // Main loop: takes a new snapshot (the window's one-second timer).
    void refresh();
    // Any thread: the last snapshot as JSON text ("{}" before the first refresh).
    std::shared_ptr<const std::string> snapshotText() const;
    // Main loop: the snapshot as JSON (what snapshotText holds).
    nlohmann::json buildSnapshot();

    // Main loop: rows [first, first + count) of a list: "pool", "online", "connect", "accept".
    // Each row is {"key": ..., "cells": [...]}; the key identifies a session as
    // "poolIndex:sessionId" so that commands act on the row the operator saw.
    nlohmann::json rows(const std::string& list, int first, int count);

    // Main loop: a message box of the window becomes a notice (kept, numbered).
    void addNotice(const std::string& caption, const std::string& text);
    std::vector<Notice> notices() const;

  private:
    IConsoleHost& host_;
    ClientProcess& clients_;
    PackRecorderManager* recorders_;
    // The accept page keeps its caption and row count in mode 0.
    std::string acceptPageCaption_ = "Black List";
    std::string acceptSecondColumn_ = "BlockCount";
    int acceptRowCount_ = 0;
    mutable std::mutex lock_;
    std::shared_ptr<const std::string> snapshot_;
    std::deque<Notice> notices_;
    std::uint64_t nextNotice_ = 1;
};

}  // namespace console
