// ConsoleServer: the operator console's HTTP server on "ConsoleBind":"ConsolePort", and
// /healthz and /metrics also on "MetricsPort" (a listener of their own, so that the balancer's
// checks are answered while the console's connections are all taken). Both listeners are
// bounded (console/http_listener.h): their connection limits are the console's whole
// descriptor budget. Its threads never touch the gate: reads come from the view model's
// snapshot or from tasks posted to the main loop with a bounded wait, and commands are tasks on
// the main loop.
//
// Every request's Host must be a loopback name, the bind address or one of "ConsoleHosts"
// (421 otherwise; a request without Host is no browser's and is served). Every answer carries
// "Referrer-Policy: no-referrer".
//
// The routes are one table (routes() in console_server.cpp), a row each:
//
//   method path                  access main loop (when it does not answer in loopWaitMs)
//   GET    /                     open   -      the page; it asks for the token when needed
//   GET    /console/<file>       open   -      the page's scripts and styles
//   GET    /api/session          open   -      200 with a live session, else 401 with the reason
//   POST   /api/session          open   -      the token (JSON {"token"} or a form) for a session
//                                              cookie (same origin only)
//   POST   /api/session/end      open   -      ends the cookie's session
//   GET    /api/state            yes    -      the one-second snapshot
//   GET    /api/rows             yes    503    ?list=pool|online|connect|accept&first=&count=
//   GET    /api/recorder         yes    503    ?recorder=&direction=&first=&count=
//   GET    /api/recorder/export  yes    503    the shown records' lines, as a download
//   GET    /api/export           yes    503    ?threshold=: the frequent connectors, a download
//   GET    /api/exports/<name>   yes    -      a file the export command wrote, as a download
//   POST   /api/command/<name>   yes    202    a JSON body of parameters (same origin only);
//                                              unanswered, the command stays queued
//   GET    /healthz              no     503    "main loop not answering"
//   GET    /metrics              no     200    the figures of the last answered scrape
//
// "yes": the session cookie, or the token itself in X-Console-Token (tools); else 401 with a
// JSON body.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console/console_host.h"
#include "console/console_token.h"
#include "console/http_listener.h"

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
    int port = 19080;                // 0: any free port (tests; the gate has no console then)
    int metricsPort = 0;             // /healthz and /metrics alone; 0: none beside the console
    std::string sign;                // the gate's sign: names the session cookie
    std::vector<std::string> hosts;  // Host names allowed besides loopback and the bind address
    bool allowRemote = false;        // a bind address other than loopback is allowed
    int maxConnections = 64;         // console connections at once (its descriptor budget)
    int maxPerAddress = 8;           // ... from one address
    int requestTimeoutMs = 5000;     // a request read in full, and idle keep-alive
    std::string tokenPath;           // "<rundir>/<sign>.console-token"
    std::string webRoot;             // the folder of index.html, console.js, console.css
    int loopWaitMs = 2000;           // longest wait for the main loop
};

// Whether the address is a loopback address (127.0.0.0/8, ::1) or "localhost".
bool IsLoopbackAddress(const std::string& address);
// The warning for a console on a non-loopback address ("" for loopback).
std::string RemoteConsoleWarning(const std::string& bind);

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
    int metricsPort() const { return metricsPort_; }
    // Connections open on the console port now.
    int connections() const { return console_.open(); }
    // The session cookie's name: "vevidor_console_<sign>_<port>".
    const std::string& cookieName() const { return cookieName_; }
    const std::string& token() const { return token_.value(); }

  private:
    enum class Method { kGet, kPost };
    enum class Access {
        kOpen,   // no token
        kToken,  // a session or the token, else 401 with a JSON body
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
        std::function<void(HttpResponse&, bool answered)> answer;
    };
    struct Route;

    // The route table.
    std::vector<Route> routes();
    // The Host check, then the route of the request (only /healthz and /metrics when
    // healthOnly), then serve().
    void dispatch(HttpRequest& request, HttpResponse& response, bool healthOnly);
    bool hostAllowed(const std::string& host) const;
    // Checks the token, runs the handler and its main-loop work, and answers.
    void serve(const Route& route, const HttpRequest& request, HttpResponse& response);
    // Runs fn on the main loop and waits at most loopWaitMs; false when the loop did not answer.
    bool onLoop(std::function<void()> fn);
    bool authorised(const HttpRequest& request);
    std::string sessionCookie(const HttpRequest& request) const;
    bool sameOrigin(const HttpRequest& request) const;
    void serveFile(const std::string& name, HttpResponse& response) const;
    static void reply(HttpResponse& response, int status, const nlohmann::json& body);

    IConsoleHost& host_;
    ViewModel& view_;
    ConsoleCommands& commands_;
    ConsoleMetrics& metrics_;
    ConsoleProbes probes_;
    ConsoleOptions options_;
    ConsoleToken token_;
    ConsoleSessions sessions_;
    std::string cookieName_;
    std::vector<Route> table_;
    std::vector<std::regex> patterns_;       // table_'s paths
    std::vector<std::string> allowedHosts_;  // lower case, without port
    HttpListener console_;
    HttpListener health_;
    std::atomic<bool> running_{false};
    // Shared with the posted tasks: false once the server stopped.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(false);
    int port_ = 0;
    int metricsPort_ = 0;
    // Refused logins: when the last was logged (steady clock ticks), and how many since.
    std::atomic<std::int64_t> lastRefusalLog_{std::numeric_limits<std::int64_t>::min() / 2};
    std::atomic<std::uint64_t> refusalsUnsaid_{0};
};

}  // namespace console
