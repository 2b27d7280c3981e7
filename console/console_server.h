// ConsoleServer: the operator console's HTTP server (cpp-httplib) on "ConsoleBind":"ConsolePort".
// Its threads never touch the gate: reads come from the view model's snapshot or from tasks
// posted to the main loop with a bounded wait, and commands are tasks on the main loop.
//
// The routes are one table (routes() in console_server.cpp), a row each:
//
//   method path                  token  main loop (when it does not answer in loopWaitMs)
//   GET    /                     page   -      the page (token in ?token=, then a cookie)
//   GET    /console/<file>       yes    -      the page's scripts and styles
//   GET    /api/state            yes    -      the one-second snapshot
//   GET    /api/rows             yes    503    ?list=pool|online|connect|accept&first=&count=
//   GET    /api/recorder         yes    503    ?recorder=&direction=&first=&count=
//   GET    /api/recorder/export  yes    503    the shown records' lines, as a download
//   GET    /api/export           yes    503    ?threshold=: the frequent connectors, a download
//   POST   /api/command/<name>   yes    202    a JSON body of parameters (same origin only);
//                                              unanswered, the command stays queued
//   GET    /healthz              no     503    "main loop not answering"
//   GET    /metrics              no     200    the figures of the last answered scrape
//
// A refused token is 401: plain text for the page, JSON for everything else.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "console/console_host.h"
#include "console/console_token.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace console {

class ConsoleCommands;
class ConsoleMetrics;
class ViewModel;
struct MetricsSample;

// Reads of the gate for /metrics and /healthz, run on the main loop.
struct ConsoleProbes {
    std::function<MetricsSample()> sample;
    // Why the gate should be out of rotation ("" when it serves).
    std::function<std::string()> healthProblem;
};

struct ConsoleOptions {
    std::string bind = "127.0.0.1";
    int port = 19080;       // 0: no console
    std::string tokenPath;  // "<rundir>/<sign>.console-token"
    std::string webRoot;    // the folder of index.html, console.js, console.css
    int threads = 4;        // console clients served at once
    int loopWaitMs = 2000;  // longest wait for the main loop
};

class ConsoleServer {
  public:
    // Everything borrowed; they outlive the server (stop() joins its threads first).
    ConsoleServer(IConsoleHost& host, ViewModel& view, ConsoleCommands& commands,
                  ConsoleMetrics& metrics, ConsoleProbes probes);
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    // Writes the token file, binds and starts serving. False with the reason in *error.
    bool start(const ConsoleOptions& options, std::string* error);
    // Stops serving, joins the threads, removes the token file. Tasks posted before that and
    // run later do nothing.
    void stop();
    bool running() const { return running_.load(); }
    int port() const { return port_; }
    const std::string& token() const { return token_.value(); }

  private:
    enum class Method { kGet, kPost };
    enum class Access {
        kOpen,   // no token
        kToken,  // the token, else 401 with a JSON body
        kPage,   // the token, else 401 with a plain-text hint (what a browser shows)
    };
    // Whether the route runs on the main loop, and its answer when the loop does not take its
    // task within loopWaitMs.
    enum class Loop {
        kNo,               // answered on the HTTP thread
        kOr503,            // 503 {"ok": false, "error": "the gate is busy"}
        kOrQueued,         // 202 {"ok": true, "queued": true}; the task runs later
        kOrAnswerWithout,  // the route answers without the task's result
    };
    // A handler's work for the main loop (onLoop) and its answer afterwards, on the HTTP thread;
    // no onLoop when the handler answered at once.
    struct LoopWork {
        std::function<void()> onLoop;
        std::function<void(httplib::Response&, bool answered)> answer;
    };
    struct Route;

    // Registers the route table.
    void routes();
    // Checks the token, runs the handler and its main-loop work, and answers.
    void serve(const Route& route, const httplib::Request& request, httplib::Response& response);
    // Runs fn on the main loop and waits at most loopWaitMs; false when the loop did not answer.
    bool onLoop(std::function<void()> fn);
    bool authorised(const httplib::Request& request) const;
    bool sameOrigin(const httplib::Request& request) const;
    void serveFile(const std::string& name, httplib::Response& response) const;
    static void reply(httplib::Response& response, int status, const nlohmann::json& body);

    IConsoleHost& host_;
    ViewModel& view_;
    ConsoleCommands& commands_;
    ConsoleMetrics& metrics_;
    ConsoleProbes probes_;
    ConsoleOptions options_;
    ConsoleToken token_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    // Shared with the posted tasks: false once the server stopped.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(false);
    int port_ = 0;
};

}  // namespace console
