// The console's HTTP server: Host and access checks, sessions, the routes, and the bounded
// hand-over of reads and commands to the main loop.
#include "console/console_server.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "base/ascii_case.h"
#include "console/console_commands.h"
#include "console/console_metrics.h"
#include "console/view_model.h"
#include "diag/log.h"

namespace console {
namespace {

using nlohmann::json;

// A whole decimal number (an optional minus sign, digits, nothing else); fallback otherwise.
long long WholeNumber(const std::string& text, long long fallback) {
    // std::from_chars takes an optional '-' and then digits. A leading '+', a space, trailing text
    // such as "12x", an empty string, or a value beyond long long (ec is set) all give the
    // fallback.
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
    return value;
}

// A missing parameter gives the fallback, and so does one that is not a whole number. A number
// outside int range is clamped: "first=99999999999" becomes 2147483647, while "-5" stays -5.
int IntArg(const HttpRequest& request, const char* key, int fallback) {
    if (!request.hasParam(key)) return fallback;
    long long value = WholeNumber(request.param(key), fallback);
    return static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// A text download: the browser saves it under the name.
void Download(HttpResponse& response, const std::string& name, const std::string& text) {
    // The attachment disposition makes the browser save the text instead of showing it, and
    // no-store keeps the export out of caches.
    response.setHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
    response.setHeader("Cache-Control", "no-store");
    response.setContent(text, "text/plain; charset=utf-8");
}

// The type is chosen by extension only; any other name, index.html included, is served as HTML.
const char* ContentType(const std::string& name) {
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".png")) return "image/png";
    return "text/html; charset=utf-8";
}

// The host name of a Host header, without its port: "[::1]:80" -> "[::1]", "a.b:80" -> "a.b".
std::string HostName(const std::string& host) {
    // A bracketed IPv6 literal keeps its brackets and loses what follows ']'; without a ']' the
    // whole text is kept. The result is lowercased, so "A.B:80" and "a.b" compare equal.
    if (!host.empty() && host[0] == '[') {
        std::size_t close = host.find(']');
        return AsciiLower(close == std::string::npos ? host : host.substr(0, close + 1));
    }
    std::size_t colon = host.find(':');
    return AsciiLower(colon == std::string::npos ? host : host.substr(0, colon));
}

// A cookie name from the gate's sign and port: letters, digits and '_' only.
std::string CookieName(const std::string& sign, int port) {
    // Example: sign "My Gate" and port 8080 give "vevidor_console_My_Gate_8080"; an empty sign
    // gives "vevidor_console_8080". Cookies are not scoped by port, so the port in the name keeps
    // two consoles on one host from sharing a cookie.
    std::string name = "vevidor_console_";
    for (char c : sign) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name += plain ? c : '_';
    }
    if (!sign.empty()) name += '_';
    return name + std::to_string(port);
}

// The value of "token" in a form body ("token=...&...").
std::string FormValue(const std::string& body, const std::string& key) {
    // Scans the '&'-separated pairs in order and returns the raw (not percent-decoded) value of
    // the first pair starting with key and '='. For example, "a=1&token=xyz" gives "xyz". No
    // match, or an empty body, gives "". The loop ends once at steps past the last pair.
    std::size_t at = 0;
    while (at <= body.size()) {
        std::size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(at, end - at);
        if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
        at = end + 1;
    }
    return {};
}

// A probe's answer: 200 "ok" when there is no problem, else 503 and the problem; never cached.
void ProbeReply(HttpResponse& response, const std::string& problem) {
    response.setHeader("Cache-Control", "no-store");
    if (problem.empty()) {
        response.setContent("ok\n", "text/plain");
    } else {
        // A 503 is the status a probe treats as failing; the problem text becomes the body.
        response.status = 503;
        response.setContent(problem + "\n", "text/plain");
    }
}

}  // namespace

// One row per route. The token check and the hand-over to the main loop are done once, in
// serve(); a handler reads its request, answers at once or returns the work for the main loop
// and the answer to give with its result.
struct ConsoleServer::Route {
    Method method;
    std::string path;  // a regular expression over the whole path
    Access access;
    // What serve does when the main loop does not take the work within loopWaitMs: kNo routes must
    // never return work, kOr503 answers 503, kOrQueued answers 202 and leaves the task to run
    // later, and kOrAnswerWithout lets the answer step decide.
    Loop loop;
    std::function<LoopWork(const HttpRequest&, HttpResponse&)> handler;
};

bool IsLoopbackAddress(const std::string& address) {
    if (AsciiLower(address) == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    std::string bare = address;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
        // In a mapped address, s6_addr[12] is the first octet of the embedded IPv4 address.
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

std::string RemoteConsoleWarning(const std::string& bind) {
    // An empty string means there is nothing to warn about.
    if (IsLoopbackAddress(bind)) return "";
    return "the operator console listens on " + bind +
           " in plain HTTP: its session cookie and token cross the network unprotected; keep "
           "it behind an SSH tunnel or a TLS proxy";
}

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

// Steps that need no resources come first, then the token file, the route table, the console
// listener and finally the metrics listener. Each later failure undoes the earlier steps (it stops
// the console listener and removes the token file), so a failed start leaves nothing running.
bool ConsoleServer::start(const ConsoleOptions& options, std::string* error) {
    options_ = options;
    if (options_.port < 0 || options_.port > 65535) {
        *error = "console port " + std::to_string(options_.port) + " is not 1 to 65535";
        return false;
    }
    if (!IsLoopbackAddress(options_.bind) && !options_.allowRemote) {
        *error = "ConsoleBind " + options_.bind +
                 " is not a loopback address; the console is plain HTTP: set "
                 "ConsoleAllowRemote=1 to serve it there anyway (behind a tunnel or a TLS "
                 "proxy)";
        return false;
    }
    // When both use the same port, only the console listener starts, and it serves every route,
    // /healthz and /metrics included.
    if (options_.metricsPort != 0 && options_.metricsPort == options_.port) {
        options_.metricsPort = 0;  // one listener serves both
    }
    // A Host header must name one of these, the bind address or a configured host name; dispatch
    // answers 421 to any other, which turns away pages that rebind a foreign DNS name to this
    // address.
    allowedHosts_ = {"localhost", "127.0.0.1", "[::1]"};
    std::string bind = AsciiLower(options_.bind);
    // An IPv6 bind is bracketed to match HostName's form: bind "::1" is stored as "[::1]", which
    // is what a Host header of "[::1]:8080" reduces to.
    if (bind.find(':') != std::string::npos && bind.front() != '[') bind = "[" + bind + "]";
    allowedHosts_.push_back(bind);
    for (const std::string& name : options_.hosts) {
        // Configured names go through HostName, so "A.B:9000" is stored as "a.b".
        if (!name.empty()) allowedHosts_.push_back(HostName(name));
    }
    if (!token_.create(options_.tokenPath, error)) return false;
    table_ = routes();
    patterns_.clear();
    // patterns_ is kept index for index with table_. dispatch looks up a route's compiled regex by
    // that same index, so the two must be rebuilt together.
    for (const Route& route : table_) patterns_.emplace_back(route.path);

    HttpListenerOptions listen;
    listen.name = "Console";
    listen.bind = options_.bind;
    listen.port = options_.port;
    // A zero or negative limit becomes 1.
    listen.maxConnections = std::max(1, options_.maxConnections);
    listen.maxPerAddress = std::max(1, options_.maxPerAddress);
    listen.requestTimeoutMs = options_.requestTimeoutMs;
    if (!console_.start(
            listen, [this](HttpRequest& q, HttpResponse& r) { dispatch(q, r, false); }, error)) {
        token_.remove();
        return false;
    }
    // The port is read back from the listener rather than taken from the options, and the cookie
    // name is built from it.
    port_ = console_.port();
    cookieName_ = CookieName(options_.sign, port_);
    if (options_.metricsPort != 0) {
        // A small listener of its own: a balancer and a scraper, a few connections each.
        listen.name = "Metrics";
        listen.port = options_.metricsPort;
        listen.maxConnections = 16;
        listen.maxPerAddress = 8;
        if (!health_.start(
                listen, [this](HttpRequest& q, HttpResponse& r) { dispatch(q, r, true); }, error)) {
            console_.stop();
            token_.remove();
            return false;
        }
        metricsPort_ = health_.port();
    }
    // alive_ turns true only after every listener has started. Posted tasks do their work only
    // while it is true.
    alive_->store(true);
    running_.store(true);
    return true;
}

void ConsoleServer::stop() {
    // alive_ is cleared first, so a task still queued on the main loop skips its work but still
    // fulfils its promise. Then the listeners stop and the sessions are forgotten: an old cookie
    // now gets the "does not know your session" answer. Finally the token file is removed.
    alive_->store(false);
    health_.stop();
    console_.stop();
    running_.store(false);
    sessions_.clear();
    token_.remove();
}

// Posts fn to the main loop and waits up to loopWaitMs. The task owns fn and shares the promise
// and alive_, so it stays valid after a timeout has returned false; fn then still runs later,
// unless stop() has cleared alive_ by then. Returns true only if the task finished within the
// wait.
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

std::string ConsoleServer::sessionCookie(const HttpRequest& request) const {
    std::string cookies = request.header("Cookie");
    std::string key = cookieName_ + "=";
    std::size_t at = 0;
    while ((at = cookies.find(key, at)) != std::string::npos) {
        // The name counts only at the start of the header or after ' ' or ';'. So
        // "xvevidor_console_8080=..." does not match "vevidor_console_8080=", and the search
        // resumes past the false hit. The value runs to the next ';' or to the end.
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

bool ConsoleServer::authorised(const HttpRequest& request) {
    // A request is authorised by either the token itself in X-Console-Token or a session cookie
    // the store still knows. An empty cookie never reaches the store.
    if (token_.matches(request.header("X-Console-Token"))) return true;
    std::string id = sessionCookie(request);
    return !id.empty() && sessions_.check(id);
}

bool ConsoleServer::sameOrigin(const HttpRequest& request) const {
    // Browsers name the page that sent a request; a command from any other site is refused.
    std::string site = request.header("Sec-Fetch-Site");
    // A missing Sec-Fetch-Site passes this test; only a value other than same-origin and none
    // fails.
    if (!site.empty() && site != "same-origin" && site != "none") return false;
    std::string origin = request.header("Origin");
    if (origin.empty()) return true;  // not a browser, or a same-origin GET
    return origin == "http://" + request.header("Host");
}

bool ConsoleServer::hostAllowed(const std::string& host) const {
    // A request without Host comes from no browser (DNS rebinding needs one).
    if (host.empty()) return true;
    std::string name = HostName(host);
    // The comparison comes after HostName, so the port and letter case in the header do not
    // matter: "LOCALHOST:8080" matches "localhost".
    return std::find(allowedHosts_.begin(), allowedHosts_.end(), name) != allowedHosts_.end();
}

void ConsoleServer::reply(HttpResponse& response, int status, const json& body) {
    response.status = status;
    response.setHeader("Cache-Control", "no-store");
    response.setContent(body.dump(), "application/json");
}

void ConsoleServer::serveFile(const std::string& name, HttpResponse& response) const {
    // The file is read whole, in binary; a name that fails to open gives 404. The headers forbid
    // framing and limit content to this origin, with images also allowed as data: URLs.
    std::ifstream file(options_.webRoot + "/" + name, std::ios::binary);
    if (!file) {
        response.status = 404;
        response.setContent("no such file: " + name + "\n", "text/plain");
        return;
    }
    std::ostringstream content;
    content << file.rdbuf();
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("X-Frame-Options", "DENY");
    response.setHeader("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    response.setContent(content.str(), ContentType(name));
}

std::vector<ConsoleServer::Route> ConsoleServer::routes() {
    using Request = const HttpRequest&;
    using Response = HttpResponse&;
    // Rebuilt at each start. dispatch tries the rows in this order, and the first row whose method
    // and whole-path pattern match wins.
    std::vector<Route> table = {
        // The page holds no secret: without a session it asks for the token.
        {Method::kGet, "/", Access::kOpen, Loop::kNo,
         [this](Request, Response response) -> LoopWork {
             serveFile("index.html", response);
             return {};
         }},
        {Method::kGet, R"(/console/([a-z_]+\.(js|css|png)))", Access::kOpen, Loop::kNo,
         [this](Request request, Response response) -> LoopWork {
             // matches[1] is the first group: lowercase letters and '_' with one of three
             // extensions, so no '/' can reach serveFile.
             serveFile(request.matches[1], response);
             return {};
         }},
        {Method::kGet, "/api/session", Access::kOpen, Loop::kNo,
         [this](Request request, Response response) -> LoopWork {
             // There are three answers: 200 when authorised, a 401 about a restart or ended
             // session when an unknown cookie is sent, and a 401 asking for the token when no
             // cookie is sent.
             if (authorised(request)) {
                 reply(response, 200, {{"ok", true}});
             } else if (!sessionCookie(request).empty()) {
                 reply(response, 401,
                       {{"ok", false},
                        {"login", true},
                        {"error",
                         "This gate does not know your session any more (it was restarted, "
                         "or the session ended): enter the console token again."}});
             } else {
                 reply(response, 401,
                       {{"ok", false},
                        {"login", true},
                        {"error",
                         "Enter the console token (the contents of the gate's "
                         "console-token file)."}});
             }
             return {};
         }},
        {Method::kPost, "/api/session", Access::kOpen, Loop::kNo,
         [this](Request request, Response response) -> LoopWork {
             if (!sameOrigin(request)) {
                 reply(response, 403, {{"ok", false}, {"error", "request from another site"}});
                 return {};
             }
             std::string given;
             // Parsing without exceptions yields a discarded value for bad JSON, and the body is
             // then read as a form. Both {"token":"..."} and token=... are therefore accepted.
             json body = json::parse(request.body, nullptr, false);
             if (!body.is_discarded() && body.is_object() && body.contains("token") &&
                 body["token"].is_string()) {
                 given = body["token"].get<std::string>();
             } else {
                 given = FormValue(request.body, "token");
             }
             // Trailing spaces, tabs and newlines are cut, so a token copied together with the
             // file's final newline still matches. An all-whitespace value makes find_last_not_of
             // return npos, and npos+1 wraps to 0, emptying the string.
             given.erase(given.find_last_not_of(" \t\r\n") + 1);
             if (!token_.matches(given)) {
                 // Said at most once a second, with the count of the refusals not said.
                 auto now = std::chrono::steady_clock::now().time_since_epoch().count();
                 auto last = lastRefusalLog_.load();
                 // A line is logged only once a second has passed since the last one and this
                 // thread wins the compare-exchange, so concurrent refusals log one line. Every
                 // other refusal adds to refusalsUnsaid_, which the next logged line reports and
                 // resets. Example: six wrong tokens within one second log one line, and the first
                 // refusal after that second reports "5 more".
                 if (now - last >= std::chrono::nanoseconds(std::chrono::seconds(1)).count() &&
                     lastRefusalLog_.compare_exchange_strong(last, now)) {
                     diag::GetLog().warn(
                         "Console login from %s refused: wrong token (%llu more since the last "
                         "such line)",
                         request.remoteAddr.c_str(),
                         static_cast<unsigned long long>(refusalsUnsaid_.exchange(0)));
                 } else {
                     refusalsUnsaid_.fetch_add(1);
                 }
                 reply(response, 401,
                       {{"ok", false}, {"login", true}, {"error", "The console token is wrong."}});
                 return {};
             }
             // A session id is issued only after the token matched. An empty id means there were
             // no random bits, and the answer is 503 with no cookie.
             std::string id = sessions_.open();
             if (id.empty()) {
                 reply(response, 503, {{"ok", false}, {"error", "no random bits for a session"}});
                 return {};
             }
             // HttpOnly hides the id from page scripts, and SameSite=Strict keeps requests started
             // by other sites from carrying it.
             response.setHeader("Set-Cookie",
                                cookieName_ + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
             reply(response, 200, {{"ok", true}});
             return {};
         }},
        {Method::kPost, "/api/session/end", Access::kOpen, Loop::kNo,
         [this](Request request, Response response) -> LoopWork {
             if (!sameOrigin(request)) {
                 reply(response, 403, {{"ok", false}, {"error", "request from another site"}});
                 return {};
             }
             // Closes whatever session the cookie names (possibly "") and tells the browser to
             // drop the cookie via Max-Age=0. The answer is 200 either way.
             sessions_.close(sessionCookie(request));
             response.setHeader("Set-Cookie", cookieName_ +
                                                  "=; Path=/; HttpOnly; SameSite=Strict; "
                                                  "Max-Age=0");
             reply(response, 200, {{"ok", true}});
             return {};
         }},
        {Method::kGet, "/api/state", Access::kToken, Loop::kNo,
         [this](Request, Response response) -> LoopWork {
             response.setHeader("Cache-Control", "no-store");
             // Served from the view's latest snapshot text without involving the main loop.
             response.setContent(*view_.snapshotText(), "application/json");
             return {};
         }},
        // The graphs' ring, whole (the page asks once, then takes new points from /api/state).
        {Method::kGet, "/api/history", Access::kToken, Loop::kNo,
         [this](Request, Response response) -> LoopWork {
             response.setHeader("Cache-Control", "no-store");
             response.setContent(view_.historyText(), "application/json");
             return {};
         }},
        {Method::kGet, "/api/rows", Access::kToken, Loop::kOr503,
         [this](Request request, Response) -> LoopWork {
             // This is the pattern for main-loop routes. The handler copies its arguments, the
             // task fills a shared result on the main loop, and the answer step serialises it; the
             // shared_ptr keeps the result alive for whichever side finishes last. The defaults
             // are first 0 and count 50, and first is echoed back in the reply.
             auto result = std::make_shared<json>();
             std::string list = request.param("list");
             int first = IntArg(request, "first", 0);
             int count = IntArg(request, "count", 50);
             std::string search = request.param("search");
             ViewModel& view = view_;
             return {[result, &view, list, search, first, count] {
                         *result = view.searchRows(list, search, first, count);
                         (*result)["first"] = first;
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
             // The default of -1 makes a missing or non-numeric threshold fail with 400 before any
             // work is posted.
             int threshold = IntArg(request, "threshold", -1);
             if (threshold < 0) {
                 reply(response, 400,
                       {{"ok", false}, {"error", "threshold: a whole number, 0 or more"}});
                 return {};
             }
             auto result = std::make_shared<std::string>();
             ConsoleCommands& commands = commands_;
             return {[=, &commands] { *result = commands.connectorsExport(threshold); },
                     [result](Response response, bool) {
                         Download(response, "BlackList.ini", *result);
                     }};
         }},
        // A file of Export/, read here: only names the export command could have written.
        {Method::kGet, R"(/api/exports/([^/]+))", Access::kToken, Loop::kNo,
         [this](Request request, Response response) -> LoopWork {
             std::string text;
             // An empty error string means the file's contents are in text; any non-empty error
             // gives 404.
             std::string error = commands_.readExport(request.matches[1], &text);
             if (!error.empty()) {
                 reply(response, 404, {{"ok", false}, {"error", error}});
             } else {
                 Download(response, request.matches[1], text);
             }
             return {};
         }},
        // A command the main loop does not take in time stays queued and runs when it is free.
        {Method::kPost, R"(/api/command/([A-Za-z.]+))", Access::kToken, Loop::kOrQueued,
         [this](Request request, Response response) -> LoopWork {
             // A cross-site command is refused and logged before its body is parsed.
             if (!sameOrigin(request)) {
                 diag::GetLog().warn(
                     "Console command %s from %s refused: request from another site",
                     request.matches[1].c_str(), request.remoteAddr.c_str());
                 reply(response, 403, {{"ok", false}, {"error", "request from another site"}});
                 return {};
             }
             // An empty body means no parameters; a non-empty one must parse to a JSON object, or
             // the answer is 400.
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
             // caller is the remote "address:port", passed on to the command.
             std::string caller = request.remoteAddr + ":" + std::to_string(request.remotePort);
             ConsoleCommands& commands = commands_;
             ViewModel& view = view_;
             // view.refresh runs right after the command on the same main-loop turn, so the next
             // /api/state shows its effect.
             return {[=, &commands, &view] {
                         *result = commands.run(name, params, caller);
                         view.refresh();
                     },
                     [result](Response response, bool) {
                         // The status is 200 when the result's "ok" is true and 400 otherwise.
                         // When the command was queued (202), this step never runs.
                         reply(response, (*result)["ok"].get<bool>() ? 200 : 400, *result);
                     }};
         }},
        {Method::kGet, "/healthz", Access::kOpen, Loop::kOrAnswerWithout,
         [this](Request, Response) -> LoopWork {
             // The health probe runs on the main loop; a loop that does not answer is itself
             // reported as the problem.
             auto reason = std::make_shared<std::string>();
             auto probe = probes_.healthProblem;
             return {[reason, probe] { *reason = probe(); },
                     [reason](Response response, bool answered) {
                         // Unanswered, the task may still run and write *reason: not read.
                         ProbeReply(response, answered ? *reason : "main loop not answering");
                     }};
         }},
        // Alive: the process answers and its main loop takes a task within loopWaitMs.
        {Method::kGet, "/livez", Access::kOpen, Loop::kOrAnswerWithout,
         [](Request, Response) -> LoopWork {
             // The empty task only proves that the main loop picks up work within loopWaitMs.
             return {[] {},
                     [](Response response, bool answered) {
                         response.setHeader("Cache-Control", "no-store");
                         response.status = answered ? 200 : 503;
                         response.setContent(answered ? "ok\n" : "main loop not answering\n",
                                             "text/plain");
                     }};
         }},
        // Ready for new clients: /healthz's checks (listener up, route link linked), not draining.
        {Method::kGet, "/readyz", Access::kOpen, Loop::kOrAnswerWithout,
         [this](Request, Response) -> LoopWork {
             auto reason = std::make_shared<std::string>();
             auto probe = probes_.healthProblem;
             // With no health probe set, ReadinessProblem gets "", so only draining can then make
             // the answer 503.
             return {[reason, probe] { *reason = ReadinessProblem(probe ? probe() : ""); },
                     [reason](Response response, bool answered) {
                         ProbeReply(response, answered ? *reason : "main loop not answering");
                     }};
         }},
        // Unanswered, the figures of the last scrape are served again.
        {Method::kGet, "/metrics", Access::kOpen, Loop::kOrAnswerWithout,
         [this](Request, Response) -> LoopWork {
             ConsoleMetrics& metrics = metrics_;
             auto sample = std::make_shared<MetricsSample>();
             auto probe = probes_.sample;
             // Only an answered scrape updates the families; otherwise text() repeats the figures
             // of the last one.
             return {[sample, probe] { *sample = probe(); },
                     [sample, &metrics](Response response, bool answered) {
                         if (answered) metrics.update(*sample);
                         response.setHeader("Cache-Control", "no-store");
                         response.setContent(metrics.text(),
                                             "text/plain; version=0.0.4; charset=utf-8");
                     }};
         }},
    };
    return table;
}

void ConsoleServer::dispatch(HttpRequest& request, HttpResponse& response, bool healthOnly) {
    // This header is set on every answer, including 421 and 404.
    response.setHeader("Referrer-Policy", "no-referrer");
    if (!hostAllowed(request.header("Host"))) {
        // The Host check comes before routing, so a disallowed host reaches no route, open ones
        // included.
        response.status = 421;
        response.setContent("421: this console does not answer for that host name\n", "text/plain");
        return;
    }
    // HEAD is answered as GET (the library leaves the body out).
    Method method = request.method == "POST" ? Method::kPost : Method::kGet;
    // Any other method matches no route and gets 404.
    bool known = request.method == "GET" || request.method == "HEAD" || request.method == "POST";
    for (std::size_t i = 0; i < table_.size(); ++i) {
        const Route& route = table_[i];
        if (!known || route.method != method) continue;
        // The metrics listener serves only /healthz and /metrics; any other path on it falls
        // through to 404.
        if (healthOnly && route.path != "/healthz" && route.path != "/metrics") continue;
        std::smatch match;
        if (!std::regex_match(request.path, match, patterns_[i])) continue;
        // matches[0] is the whole path, followed by the groups in order.
        request.matches.assign(match.begin(), match.end());
        serve(route, request, response);
        return;
    }
    response.status = 404;
    response.setContent("404: not found\n", "text/plain");
}

void ConsoleServer::serve(const Route& route, const HttpRequest& request, HttpResponse& response) {
    // Token routes are authorised before their handler runs, so a handler never sees an
    // unauthorised request.
    if (route.access == Access::kToken && !authorised(request)) {
        return reply(response, 401,
                     {{"ok", false},
                      {"login", true},
                      {"error", "the console session or token is missing or wrong"}});
    }
    LoopWork work = route.handler(request, response);
    if (!work.onLoop) return;  // answered without the main loop
    // A kNo route that returned loop work would break this rule.
    assert(route.loop != Loop::kNo);
    bool answered = onLoop(std::move(work.onLoop));
    // On a timeout, reads answer 503 and commands answer 202 with the task still posted.
    // kOrAnswerWithout routes fall through with answered false.
    if (!answered && route.loop == Loop::kOr503) {
        return reply(response, 503, {{"ok", false}, {"error", "the gate is busy"}});
    }
    if (!answered && route.loop == Loop::kOrQueued) {
        return reply(response, 202, {{"ok", true}, {"queued", true}});
    }
    // Reached when the loop answered, or for kOrAnswerWithout; on false the answer step must not
    // read what the task writes.
    work.answer(response, answered);
}

}  // namespace console
