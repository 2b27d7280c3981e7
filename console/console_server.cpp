// The console's HTTP server: access checks, the routes, and the bounded hand-over of reads and
// commands to the main loop.
#include "console/console_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cassert>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "console/console_commands.h"
#include "console/console_metrics.h"
#include "console/view_model.h"
#include "diag/log.h"

namespace console {
namespace {

using nlohmann::json;

constexpr const char* kCookieName = "vevidor_console";

int IntArg(const httplib::Request& request, const char* key, int fallback) {
    if (!request.has_param(key)) return fallback;
    try {
        return std::stoi(request.get_param_value(key));
    } catch (...) {
        return fallback;
    }
}

std::string CookieToken(const httplib::Request& request) {
    std::string cookies = request.get_header_value("Cookie");
    std::string key = std::string(kCookieName) + "=";
    std::size_t at = 0;
    while ((at = cookies.find(key, at)) != std::string::npos) {
        if (at == 0 || cookies[at - 1] == ' ' || cookies[at - 1] == ';') {
            std::size_t end = cookies.find(';', at);
            return cookies.substr(at + key.size(), end == std::string::npos
                                                       ? std::string::npos
                                                       : end - at - key.size());
        }
        at += key.size();
    }
    return {};
}

// A text download: the browser saves it under the name.
void Download(httplib::Response& response, const std::string& name, const std::string& text) {
    response.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    response.set_content(text, "text/plain; charset=utf-8");
}

const char* ContentType(const std::string& name) {
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".png")) return "image/png";
    return "text/html; charset=utf-8";
}

}  // namespace

ConsoleServer::ConsoleServer(IConsoleHost& host, ViewModel& view, ConsoleCommands& commands,
                             ConsoleMetrics& metrics, ConsoleProbes probes)
    : host_(host),
      view_(view),
      commands_(commands),
      metrics_(metrics),
      probes_(std::move(probes)) {}

ConsoleServer::~ConsoleServer() {
    stop();
}

bool ConsoleServer::start(const ConsoleOptions& options, std::string* error) {
    options_ = options;
    if (options_.port < 1 || options_.port > 65535) {
        *error = "console port " + std::to_string(options_.port) + " is not 1 to 65535";
        return false;
    }
    if (!token_.create(options_.tokenPath, error)) return false;
    server_ = std::make_unique<httplib::Server>();
    int threads = options_.threads < 1 ? 1 : options_.threads;
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // A connection gives its thread back after a few requests or a short idle time, so that
    // one browser cannot hold every console thread.
    server_->set_keep_alive_max_count(8);
    server_->set_keep_alive_timeout(1);
    server_->set_read_timeout(5);
    server_->set_write_timeout(5);
    server_->set_payload_max_length(64 * 1024);
    // The library's default also sets SO_REUSEPORT, which would let a second gate share the
    // port unnoticed: only the address is reused here.
    server_->set_socket_options([](int sock) {
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    routes();
    if (!server_->bind_to_port(options_.bind, options_.port)) {
        *error = "cannot listen on " + options_.bind + ":" + std::to_string(options_.port) +
                 " (address in use, or not an address of this host)";
        server_.reset();
        token_.remove();
        return false;
    }
    port_ = options_.port;
    alive_->store(true);
    running_.store(true);
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "ConsoleHttp");
        server_->listen_after_bind();
        running_.store(false);
    });
    return true;
}

void ConsoleServer::stop() {
    alive_->store(false);
    if (server_ && thread_.joinable()) {
        // The library ignores a stop that comes before its accept loop runs (a stop right after
        // the start): wait for the loop first, at most 2 s.
        for (int i = 0; i < 2000 && running_.load() && !server_->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server_->stop();
    }
    if (thread_.joinable()) thread_.join();
    server_.reset();
    running_.store(false);
    token_.remove();
}

bool ConsoleServer::onLoop(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ready = done->get_future();
    host_.post([fn = std::move(fn), done, alive = alive_] {
        if (alive->load()) fn();
        done->set_value();
    });
    return ready.wait_for(std::chrono::milliseconds(options_.loopWaitMs)) ==
           std::future_status::ready;
}

bool ConsoleServer::authorised(const httplib::Request& request) const {
    if (token_.matches(request.get_header_value("X-Console-Token"))) return true;
    if (request.has_param("token") && token_.matches(request.get_param_value("token"))) {
        return true;
    }
    return token_.matches(CookieToken(request));
}

bool ConsoleServer::sameOrigin(const httplib::Request& request) const {
    // Browsers name the page that sent a request; a command from any other site is refused.
    std::string site = request.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") return false;
    std::string origin = request.get_header_value("Origin");
    if (origin.empty()) return true;  // not a browser, or a same-origin GET
    return origin == "http://" + request.get_header_value("Host");
}

void ConsoleServer::reply(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(body.dump(), "application/json");
}

void ConsoleServer::serveFile(const std::string& name, httplib::Response& response) const {
    std::ifstream file(options_.webRoot + "/" + name, std::ios::binary);
    if (!file) {
        response.status = 404;
        response.set_content("no such file: " + name + "\n", "text/plain");
        return;
    }
    std::ostringstream content;
    content << file.rdbuf();
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    response.set_content(content.str(), ContentType(name));
}

// One row per route. The token check and the hand-over to the main loop are done once, in
// serve(); a handler reads its request, answers at once or returns the work for the main loop
// and the answer to give with its result.
struct ConsoleServer::Route {
    Method method;
    const char* path;  // a cpp-httplib pattern (a regular expression)
    Access access;
    Loop loop;
    std::function<LoopWork(const httplib::Request&, httplib::Response&)> handler;
};

void ConsoleServer::routes() {
    using Request = const httplib::Request&;
    using Response = httplib::Response&;
    const Route table[] = {
        {Method::kGet, "/", Access::kPage, Loop::kNo,
         [this](Request, Response response) -> LoopWork {
             response.set_header("Set-Cookie", std::string(kCookieName) + "=" + token_.value() +
                                                   "; Path=/; HttpOnly; SameSite=Strict");
             serveFile("index.html", response);
             return {};
         }},
        {Method::kGet, R"(/console/([a-z_]+\.(js|css|png)))", Access::kToken, Loop::kNo,
         [this](Request request, Response response) -> LoopWork {
             serveFile(request.matches[1], response);
             return {};
         }},
        {Method::kGet, "/api/state", Access::kToken, Loop::kNo,
         [this](Request, Response response) -> LoopWork {
             response.set_header("Cache-Control", "no-store");
             response.set_content(*view_.snapshotText(), "application/json");
             return {};
         }},
        {Method::kGet, "/api/rows", Access::kToken, Loop::kOr503,
         [this](Request request, Response) -> LoopWork {
             auto result = std::make_shared<json>();
             std::string list = request.get_param_value("list");
             int first = IntArg(request, "first", 0);
             int count = IntArg(request, "count", 50);
             ViewModel& view = view_;
             return {[result, &view, list, first, count] {
                         *result = {{"first", first}, {"rows", view.rows(list, first, count)}};
                     },
                     [result](Response response, bool) { reply(response, 200, *result); }};
         }},
        {Method::kGet, "/api/recorder", Access::kToken, Loop::kOr503,
         [this](Request request, Response) -> LoopWork {
             auto result = std::make_shared<json>();
             int recorder = IntArg(request, "recorder", 0);
             int direction = IntArg(request, "direction", 0);
             int first = IntArg(request, "first", 0);
             int count = IntArg(request, "count", 50);
             ConsoleCommands& commands = commands_;
             return {[=, &commands] {
                         *result = commands.recorderView(recorder, direction, first, count);
                     },
                     [result](Response response, bool) { reply(response, 200, *result); }};
         }},
        {Method::kGet, "/api/recorder/export", Access::kToken, Loop::kOr503,
         [this](Request request, Response) -> LoopWork {
             auto result = std::make_shared<std::string>();
             int recorder = IntArg(request, "recorder", 0);
             int direction = IntArg(request, "direction", 0);
             ConsoleCommands& commands = commands_;
             return {
                 [=, &commands] { *result = commands.recorderExport(recorder, direction); },
                 [result](Response response, bool) { Download(response, "records.txt", *result); }};
         }},
        {Method::kGet, "/api/export", Access::kToken, Loop::kOr503,
         [this](Request request, Response response) -> LoopWork {
             int threshold = IntArg(request, "threshold", -1);
             if (threshold < 0) {
                 reply(response, 400, {{"ok", false}, {"error", "threshold: 0 or more"}});
                 return {};
             }
             auto result = std::make_shared<std::string>();
             ConsoleCommands& commands = commands_;
             return {[=, &commands] { *result = commands.connectorsExport(threshold); },
                     [result](Response response, bool) {
                         Download(response, "BlackList.ini", *result);
                     }};
         }},
        // A command the main loop does not take in time stays queued and runs when it is free.
        {Method::kPost, R"(/api/command/([A-Za-z.]+))", Access::kToken, Loop::kOrQueued,
         [this](Request request, Response response) -> LoopWork {
             if (!sameOrigin(request)) {
                 diag::GetLog().warn(
                     "Console command %s from %s refused: request from another site",
                     request.matches[1].str().c_str(), request.remote_addr.c_str());
                 reply(response, 403, {{"ok", false}, {"error", "request from another site"}});
                 return {};
             }
             json params = json::object();
             if (!request.body.empty()) {
                 params = json::parse(request.body, nullptr, false);
                 if (params.is_discarded() || !params.is_object()) {
                     reply(response, 400,
                           {{"ok", false}, {"error", "the body is not a JSON object"}});
                     return {};
                 }
             }
             auto result = std::make_shared<json>();
             std::string name = request.matches[1];
             std::string caller = request.remote_addr + ":" + std::to_string(request.remote_port);
             ConsoleCommands& commands = commands_;
             ViewModel& view = view_;
             return {[=, &commands, &view] {
                         *result = commands.run(name, params, caller);
                         view.refresh();
                     },
                     [result](Response response, bool) {
                         reply(response, (*result)["ok"].get<bool>() ? 200 : 400, *result);
                     }};
         }},
        {Method::kGet, "/healthz", Access::kOpen, Loop::kOrAnswerWithout,
         [this](Request, Response) -> LoopWork {
             auto reason = std::make_shared<std::string>();
             auto probe = probes_.healthProblem;
             return {[reason, probe] { *reason = probe(); },
                     [reason](Response response, bool answered) {
                         // Unanswered, the task may still run and write *reason: not read.
                         std::string problem = answered ? *reason : "main loop not answering";
                         response.set_header("Cache-Control", "no-store");
                         if (problem.empty()) {
                             response.set_content("ok\n", "text/plain");
                         } else {
                             response.status = 503;
                             response.set_content(problem + "\n", "text/plain");
                         }
                     }};
         }},
        // Alive: the process answers and its main loop takes a task within loopWaitMs.
        {Method::kGet, "/livez", Access::kOpen, Loop::kOrAnswerWithout,
         [](Request, Response) -> LoopWork {
             return {[] {},
                     [](Response response, bool answered) {
                         response.set_header("Cache-Control", "no-store");
                         response.status = answered ? 200 : 503;
                         response.set_content(answered ? "ok\n" : "main loop not answering\n",
                                              "text/plain");
                     }};
         }},
        // Ready for new clients: /healthz's checks (listener up, route link linked), not draining.
        {Method::kGet, "/readyz", Access::kOpen, Loop::kOrAnswerWithout,
         [this](Request, Response) -> LoopWork {
             auto reason = std::make_shared<std::string>();
             auto probe = probes_.healthProblem;
             return {[reason, probe] { *reason = ReadinessProblem(probe ? probe() : ""); },
                     [reason](Response response, bool answered) {
                         std::string problem = answered ? *reason : "main loop not answering";
                         response.set_header("Cache-Control", "no-store");
                         if (problem.empty()) {
                             response.set_content("ok\n", "text/plain");
                         } else {
                             response.status = 503;
                             response.set_content(problem + "\n", "text/plain");
                         }
                     }};
         }},
        // Unanswered, the figures of the last scrape are served again.
        {Method::kGet, "/metrics", Access::kOpen, Loop::kOrAnswerWithout,
         [this](Request, Response) -> LoopWork {
             ConsoleMetrics& metrics = metrics_;
             auto sample = std::make_shared<MetricsSample>();
             auto probe = probes_.sample;
             return {[sample, probe] { *sample = probe(); },
                     [sample, &metrics](Response response, bool answered) {
                         if (answered) metrics.update(*sample);
                         response.set_header("Cache-Control", "no-store");
                         response.set_content(metrics.text(),
                                              "text/plain; version=0.0.4; charset=utf-8");
                     }};
         }},
    };
    for (const Route& route : table) {
        auto serveRoute = [this, route](const httplib::Request& request,
                                        httplib::Response& response) {
            serve(route, request, response);
        };
        if (route.method == Method::kGet) {
            server_->Get(route.path, serveRoute);
        } else {
            server_->Post(route.path, serveRoute);
        }
    }
}

void ConsoleServer::serve(const Route& route, const httplib::Request& request,
                          httplib::Response& response) {
    if (route.access != Access::kOpen && !authorised(request)) {
        if (route.access == Access::kPage) {
            response.status = 401;
            response.set_content(
                "401: open the console with ?token=<the contents of the console-token file>\n",
                "text/plain");
            return;
        }
        return reply(response, 401,
                     {{"ok", false}, {"error", "the console token is missing or wrong"}});
    }
    LoopWork work = route.handler(request, response);
    if (!work.onLoop) return;  // answered without the main loop
    assert(route.loop != Loop::kNo);
    bool answered = onLoop(std::move(work.onLoop));
    if (!answered && route.loop == Loop::kOr503) {
        return reply(response, 503, {{"ok", false}, {"error", "the gate is busy"}});
    }
    if (!answered && route.loop == Loop::kOrQueued) {
        return reply(response, 202, {{"ok", true}, {"queued", true}});
    }
    work.answer(response, answered);
}

}  // namespace console
