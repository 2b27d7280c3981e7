// The console's HTTP server: access checks, the routes, and the bounded hand-over of reads and
// commands to the main loop.
#include "console/console_server.h"

#include <httplib.h>
#include <sys/socket.h>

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

void ConsoleServer::routes() {
    httplib::Server& s = *server_;
    auto refused = [](httplib::Response& response) {
        reply(response, 401, {{"ok", false}, {"error", "the console token is missing or wrong"}});
    };

    s.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
        if (!authorised(request)) {
            response.status = 401;
            response.set_content(
                "401: open the console with ?token=<the contents of the console-token file>\n",
                "text/plain");
            return;
        }
        response.set_header("Set-Cookie", std::string(kCookieName) + "=" + token_.value() +
                                              "; Path=/; HttpOnly; SameSite=Strict");
        serveFile("index.html", response);
    });
    s.Get(R"(/console/([a-z_]+\.(js|css|png)))",
          [this, refused](const httplib::Request& request, httplib::Response& response) {
              if (!authorised(request)) return refused(response);
              serveFile(request.matches[1], response);
          });

    s.Get("/api/state",
          [this, refused](const httplib::Request& request, httplib::Response& response) {
              if (!authorised(request)) return refused(response);
              response.set_header("Cache-Control", "no-store");
              response.set_content(*view_.snapshotText(), "application/json");
          });

    s.Get("/api/rows",
          [this, refused](const httplib::Request& request, httplib::Response& response) {
              if (!authorised(request)) return refused(response);
              auto result = std::make_shared<json>();
              std::string list = request.get_param_value("list");
              int first = IntArg(request, "first", 0);
              int count = IntArg(request, "count", 50);
              ViewModel& view = view_;
              if (!onLoop([result, &view, list, first, count] {
                      *result = {{"first", first}, {"rows", view.rows(list, first, count)}};
                  })) {
                  return reply(response, 503, {{"ok", false}, {"error", "the gate is busy"}});
              }
              reply(response, 200, *result);
          });

    s.Get("/api/recorder",
          [this, refused](const httplib::Request& request, httplib::Response& response) {
              if (!authorised(request)) return refused(response);
              auto result = std::make_shared<json>();
              int recorder = IntArg(request, "recorder", 0);
              int direction = IntArg(request, "direction", 0);
              int first = IntArg(request, "first", 0);
              int count = IntArg(request, "count", 50);
              ConsoleCommands& commands = commands_;
              if (!onLoop([=, &commands] {
                      *result = commands.recorderView(recorder, direction, first, count);
                  })) {
                  return reply(response, 503, {{"ok", false}, {"error", "the gate is busy"}});
              }
              reply(response, 200, *result);
          });

    s.Get("/api/recorder/export", [this, refused](const httplib::Request& request,
                                                  httplib::Response& response) {
        if (!authorised(request)) return refused(response);
        auto result = std::make_shared<std::string>();
        int recorder = IntArg(request, "recorder", 0);
        int direction = IntArg(request, "direction", 0);
        ConsoleCommands& commands = commands_;
        if (!onLoop([=, &commands] { *result = commands.recorderExport(recorder, direction); })) {
            return reply(response, 503, {{"ok", false}, {"error", "the gate is busy"}});
        }
        response.set_header("Content-Disposition", "attachment; filename=\"records.txt\"");
        response.set_content(*result, "text/plain; charset=utf-8");
    });

    s.Get("/api/export",
          [this, refused](const httplib::Request& request, httplib::Response& response) {
              if (!authorised(request)) return refused(response);
              int threshold = IntArg(request, "threshold", -1);
              if (threshold < 0) {
                  return reply(response, 400, {{"ok", false}, {"error", "threshold: 0 or more"}});
              }
              auto result = std::make_shared<std::string>();
              ConsoleCommands& commands = commands_;
              if (!onLoop([=, &commands] { *result = commands.connectorsExport(threshold); })) {
                  return reply(response, 503, {{"ok", false}, {"error", "the gate is busy"}});
              }
              response.set_header("Content-Disposition", "attachment; filename=\"BlackList.ini\"");
              response.set_content(*result, "text/plain; charset=utf-8");
          });

    s.Post(R"(/api/command/([A-Za-z.]+))", [this, refused](const httplib::Request& request,
                                                           httplib::Response& response) {
        if (!authorised(request)) return refused(response);
        if (!sameOrigin(request)) {
            diag::GetLog().warn("Console command %s from %s refused: request from another site",
                                request.matches[1].str().c_str(), request.remote_addr.c_str());
            return reply(response, 403, {{"ok", false}, {"error", "request from another site"}});
        }
        json params = json::object();
        if (!request.body.empty()) {
            params = json::parse(request.body, nullptr, false);
            if (params.is_discarded() || !params.is_object()) {
                return reply(response, 400,
                             {{"ok", false}, {"error", "the body is not a JSON object"}});
            }
        }
        auto result = std::make_shared<json>();
        std::string name = request.matches[1];
        std::string caller = request.remote_addr + ":" + std::to_string(request.remote_port);
        ConsoleCommands& commands = commands_;
        ViewModel& view = view_;
        if (!onLoop([=, &commands, &view] {
                *result = commands.run(name, params, caller);
                view.refresh();
            })) {
            // The command stays queued on the main loop and runs when it is free again.
            return reply(response, 202, {{"ok", true}, {"queued", true}});
        }
        reply(response, (*result)["ok"].get<bool>() ? 200 : 400, *result);
    });

    s.Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
        auto reason = std::make_shared<std::string>();
        auto probe = probes_.healthProblem;
        bool answered = onLoop([reason, probe] { *reason = probe(); });
        if (!answered) *reason = "main loop not answering";
        response.set_header("Cache-Control", "no-store");
        if (reason->empty()) {
            response.set_content("ok\n", "text/plain");
        } else {
            response.status = 503;
            response.set_content(*reason + "\n", "text/plain");
        }
    });

    s.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        ConsoleMetrics& metrics = metrics_;
        auto sample = std::make_shared<MetricsSample>();
        auto probe = probes_.sample;
        bool answered = onLoop([sample, probe] { *sample = probe(); });
        if (answered) metrics.update(*sample);
        response.set_header("Cache-Control", "no-store");
        response.set_content(metrics.text(), "text/plain; version=0.0.4; charset=utf-8");
    });
}

}  // namespace console
