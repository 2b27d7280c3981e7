// HttpListener: one bounded HTTP/1.1 listener (libmicrohttpd, a thread per connection) for the
// operator console. Its bounds hold whatever a client sends:
//   - at most maxConnections connections and maxPerAddress from one address; a connection over
//     either is closed as soon as it is accepted, so the listener never holds more descriptors
//     than maxConnections (plus its own);
//   - a request's head (request line and headers) at most headLimit bytes in all (431 above),
//     a body at most bodyLimit bytes (413 above);
//   - a request read in full within requestTimeoutMs of the connection's start or of its last
//     answer, so a client trickling its head, or idling on keep-alive, is closed then;
//   - TCP_NODELAY on every connection (keep-alive answers are not held back).
// The handler runs on the connection's thread and may block (bounded by its own waits).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace console {

// A request as the console's routes read it. Header names are kept as sent; header() compares
// them without regard to case.
struct HttpRequest {
    std::string method;
    std::string path;
    std::string body;
    std::string remoteAddr;
    int remotePort = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> params;  // the query, decoded
    std::vector<std::string> matches;                         // the route's pattern groups

    std::string header(std::string_view name) const;
    bool hasParam(std::string_view key) const;
    std::string param(std::string_view key) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Replaces a header of that name (Set-Cookie is added, never replaced).
    void setHeader(const std::string& name, const std::string& value);
    void setContent(std::string content, const std::string& type);
};

struct HttpListenerOptions {
    std::string name = "console";  // for the log and the thread names
    std::string bind = "127.0.0.1";
    int port = 0;  // 0: any free port (port() tells which)
    int maxConnections = 64;
    int maxPerAddress = 8;
    std::size_t headLimit = 16 * 1024;
    std::size_t bodyLimit = 64 * 1024;
    int requestTimeoutMs = 5000;
};

class HttpListener {
  public:
    using Handler = std::function<void(HttpRequest&, HttpResponse&)>;

    HttpListener() = default;
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Binds and starts serving. False with the reason in *error.
    bool start(const HttpListenerOptions& options, Handler handler, std::string* error);
    // Closes the listener and every connection; waits for the handlers running.
    void stop();
    int port() const { return port_; }
    // Connections closed because their request was not read in time.
    std::uint64_t timedOut() const { return timedOut_.load(); }
    // Connections open now.
    int open() const;

  private:
    struct Watch {
        int fd = -1;
        std::chrono::steady_clock::time_point since;
        bool reading = true;  // waiting for a request (head or body)
        bool shut = false;
    };
    struct Pending;

    friend struct ListenerCallbacks;  // the library's callbacks (http_listener.cpp)
    int answerWith(MHD_Connection* connection, const HttpResponse& response);

    void setReading(MHD_Connection* connection, bool reading);
    void watchdog();

    HttpListenerOptions options_;
    Handler handler_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unordered_map<MHD_Connection*, Watch> watches_;
    std::thread watchdog_;
    std::atomic<std::uint64_t> timedOut_{0};
};

}  // namespace console
