// The bounded console listener over libmicrohttpd: the library keeps the connection limits, the
// per-connection memory and the inactivity time-out; a watchdog closes connections whose
// request is not read in time (a head trickled one line at a time never goes idle).
#include "console/http_listener.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace console {

// Header names compare case-insensitively and the first match wins. An absent header and an empty
// one both give "".
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
            return value;
        }
    }
    return {};
}

// Tells an absent parameter from one given with an empty value, which param() cannot do.
bool HttpRequest::hasParam(std::string_view key) const {
    for (const auto& entry : params) {
        if (entry.first == key) return true;
    }
    return false;
}

// With a repeated key, the first occurrence is returned.
std::string HttpRequest::param(std::string_view key) const {
    for (const auto& entry : params) {
        if (entry.first == key) return entry.second;
    }
    return {};
}

// Set-Cookie is always appended, since one answer may set several cookies. Any other name replaces
// its earlier value in place, keeping the header order.
void HttpResponse::setHeader(const std::string& name, const std::string& value) {
    if (strcasecmp(name.c_str(), "Set-Cookie") != 0) {
        for (auto& entry : headers) {
            if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) {
                entry.second = value;
                return;
            }
        }
    }
    headers.emplace_back(name, value);
}

// The type goes through setHeader, so a second call replaces the Content-Type rather than adding
// another.
void HttpResponse::setContent(std::string content, const std::string& type) {
    body = std::move(content);
    setHeader("Content-Type", type);
}

// One request on its way: its head as read, the body so far.
struct HttpListener::Pending {
    // Built on the first access call for a request and deleted in completed().
    HttpRequest request;
    // Set once the body passes bodyLimit; the rest of the body is still read but dropped, and the
    // answer is 413.
    bool tooLarge = false;
};

namespace {

// The library's pool per connection holds the head, the read buffer and the answer's header
// lines; the head's own bound (headLimit) is checked on top of it.
constexpr std::size_t kConnectionMemory = 32 * 1024;
// Each connection has a thread of its own (thread per connection), and this is each thread's stack
// size.
constexpr std::size_t kThreadStack = 256 * 1024;

// Gives the numeric text of an IPv4 or IPv6 address; a null address or any other family gives "".
std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address == nullptr) return "";
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof text);
    }
    return text;
}

// Gives the port in host byte order; 0 for a null address or any other family.
int AddressPort(const sockaddr* address) {
    if (address == nullptr) return 0;
    if (address->sa_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    }
    if (address->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    }
    return 0;
}

// Appends every pair in the library's order, duplicates included; a null key or value becomes "".
MHD_Result Collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* list = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    list->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
    return MHD_YES;
}

// A listening socket on bind:port (numeric address), address reuse only: a second gate on the
// same port fails here instead of sharing it.
int Listen(const std::string& bind, int port, std::string* error) {
    // AI_NUMERICHOST refuses host names, and AI_PASSIVE with a numeric address binds that address.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(bind.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        *error = "cannot listen on " + bind + ":" + service + " (not a numeric address)";
        return -1;
    }
    // Only the first address getaddrinfo returns is used.
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // The && chain stops at the first failing call, so errno comes from that call. The backlog is
    // 128 pending connections.
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
              ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
    // errno is saved before freeaddrinfo and close can change it.
    int saved = errno;
    freeaddrinfo(found);
    if (!ok) {
        if (fd >= 0) ::close(fd);
        *error = "cannot listen on " + bind + ":" + service + " (" + std::strerror(saved) + ")";
        return -1;
    }
    return fd;
}

}  // namespace

// Static callbacks for the library; cls is the HttpListener passed at MHD_start_daemon.
struct ListenerCallbacks {
    static MHD_Result access(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* upload,
                             std::size_t* uploadSize, void** context) {
        auto* self = static_cast<HttpListener*>(cls);
        // *context is null on a request's first call, when the head has been read but no body yet.
        auto* pending = static_cast<HttpListener::Pending*>(*context);
        if (pending == nullptr) {
            pending = new HttpListener::Pending;
            *context = pending;
            HttpRequest& request = pending->request;
            request.method = method != nullptr ? method : "";
            request.path = url != nullptr ? url : "";
            MHD_get_connection_values(connection, MHD_HEADER_KIND, Collect, &request.headers);
            MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, Collect, &request.params);
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            if (info != nullptr) {
                request.remoteAddr = AddressText(info->client_addr);
                request.remotePort = AddressPort(info->client_addr);
            }
            // An estimate of the head's size: method and path plus 12 for the request line, 4 more
            // per header, 2 more per query parameter. For "GET /api/state" with one header "Host:
            // a", that is 3+10+12 + 4+1+4 = 34.
            std::size_t head = request.method.size() + request.path.size() + 12;
            for (const auto& [key, value] : request.headers) head += key.size() + value.size() + 4;
            for (const auto& [key, value] : request.params) head += key.size() + value.size() + 2;
            HttpResponse refusal;
            // Heads over headLimit get 431, and a declared Content-Length over bodyLimit gets 413
            // before any body is read. A Content-Length that is not a number parses as 0 and
            // passes.
            if (head > self->options_.headLimit) {
                refusal.status = 431;
                refusal.setContent("request head too large\n", "text/plain");
            } else if (std::string length = request.header("Content-Length");
                       !length.empty() &&
                       std::strtoull(length.c_str(), nullptr, 10) > self->options_.bodyLimit) {
                refusal.status = 413;
                refusal.setContent("request body too large\n", "text/plain");
            } else {
                return MHD_YES;  // the body (if any) comes in the next calls
            }
            // The unread body is left unread, so the connection is closed after the refusal rather
            // than kept alive.
            refusal.setHeader("Connection", "close");
            // The refusal is sent outside the read deadline, so the watchdog does not cut it off.
            self->setReading(connection, false);
            return static_cast<MHD_Result>(self->answerWith(connection, refusal));
        }
        // Body chunks arrive with *uploadSize nonzero; setting it to 0 tells the library the chunk
        // was taken. room is bodyLimit less the body so far, floored at 0. With bodyLimit 1000,
        // 900 bytes held and a 200-byte chunk, room is 100, so tooLarge is set and later chunks
        // are dropped too.
        if (*uploadSize != 0) {
            std::size_t room = self->options_.bodyLimit -
                               std::min(self->options_.bodyLimit, pending->request.body.size());
            if (*uploadSize > room) pending->tooLarge = true;
            if (!pending->tooLarge) pending->request.body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        // The whole request is read: its answer is not bound by the read deadline.
        self->setReading(connection, false);
        HttpResponse response;
        if (pending->tooLarge) {
            response.status = 413;
            response.setContent("request body too large\n", "text/plain");
        } else {
            // The handler runs on the connection's own thread.
            self->handler_(pending->request, response);
        }
        return static_cast<MHD_Result>(self->answerWith(connection, response));
    }

    // Runs when a request ends, answered or not.
    static void completed(void* cls, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode) {
        auto* self = static_cast<HttpListener*>(cls);
        delete static_cast<HttpListener::Pending*>(*context);
        *context = nullptr;
        // Keep-alive: the next request is due within the same time.
        self->setReading(connection, true);
    }

    // On a connection's start, its descriptor is recorded with TCP_NODELAY set and the clock
    // starting, in reading state by default. On its close, it is forgotten.
    static void notify(void* cls, MHD_Connection* connection, void**,
                       MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<HttpListener*>(cls);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            HttpListener::Watch watch;
            watch.fd = info != nullptr ? info->connect_fd : -1;
            watch.since = std::chrono::steady_clock::now();
            if (watch.fd >= 0) {
                int on = 1;
                setsockopt(watch.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
            self->watches_[connection] = watch;
        } else {
            // The library closes the socket only after this notice: the watchdog, holding the
            // same lock, never shuts down a descriptor that was reused.
            self->watches_.erase(connection);
        }
    }
};

// MHD_RESPMEM_MUST_COPY makes the library copy the body. The response is destroyed right after
// queuing because the library holds its own reference to it. Gives MHD_NO if the response cannot
// be made.
int HttpListener::answerWith(MHD_Connection* connection, const HttpResponse& response) {
    MHD_Response* answer = MHD_create_response_from_buffer(
        response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
    if (answer == nullptr) return MHD_NO;
    for (const auto& [name, value] : response.headers) {
        MHD_add_response_header(answer, name.c_str(), value.c_str());
    }
    MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(response.status), answer);
    MHD_destroy_response(answer);
    return queued;
}

HttpListener::~HttpListener() {
    stop();
}

// Stops any earlier daemon first, so start can be called again. With port 0, getsockname gives the
// port actually bound.
bool HttpListener::start(const HttpListenerOptions& options, Handler handler, std::string* error) {
    stop();
    options_ = options;
    handler_ = std::move(handler);
    int fd = Listen(options_.bind, options_.port, error);
    if (fd < 0) return false;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = AddressPort(reinterpret_cast<sockaddr*>(&bound));
    // Milliseconds are rounded up to whole seconds: 5000 gives 5 and 1500 gives 2, so the
    // library's idle limit is never shorter than requestTimeoutMs.
    unsigned timeoutSeconds = static_cast<unsigned>((options_.requestTimeoutMs + 999) / 1000);
    // poll(), not select(): the gate's descriptors go far beyond FD_SETSIZE.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                     MHD_USE_POLL | MHD_USE_ITC;
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr,
        reinterpret_cast<MHD_AccessHandlerCallback>(&ListenerCallbacks::access), this,
        MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(options_.maxConnections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(options_.maxPerAddress), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, timeoutSeconds,
        MHD_OPTION_THREAD_STACK_SIZE, kThreadStack, MHD_OPTION_NOTIFY_COMPLETED,
        &ListenerCallbacks::completed, this, MHD_OPTION_NOTIFY_CONNECTION,
        &ListenerCallbacks::notify, this, MHD_OPTION_END);
    // The daemon did not take the socket, so it is closed here.
    if (daemon_ == nullptr) {
        ::close(fd);
        *error = "cannot start the " + options_.name + " listener on " + options_.bind + ":" +
                 std::to_string(port_);
        return false;
    }
    {
        // Cleared under the lock before the watchdog thread starts, so a leftover stop flag cannot
        // end the new thread at once.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    watchdog_ = std::thread([this] {
        // Eleven characters plus "Wd" keeps the name within the 15 characters a Linux thread name
        // allows.
        std::string name = options_.name.substr(0, 11) + "Wd";
        pthread_setname_np(pthread_self(), name.c_str());
        watchdog();
    });
    return true;
}

void HttpListener::stop() {
    // Sets the flag and wakes the watchdog so it leaves its wait at once, then joins it before the
    // daemon stops. A second call finds nothing to join or stop.
    if (watchdog_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        watchdog_.join();
    }
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);  // closes the listening socket too
        daemon_ = nullptr;
    }
}

// Counts connections between their started and closed notices.
int HttpListener::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(watches_.size());
}

// A connection no longer watched is ignored. Each change of state restarts its clock.
void HttpListener::setReading(MHD_Connection* connection, bool reading) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = watches_.find(connection);
    if (it == watches_.end()) return;
    it->second.reading = reading;
    it->second.since = std::chrono::steady_clock::now();
}

// Checks every 200 ms, or sooner when stop wakes it. A connection is cut once it has been reading
// for requestTimeoutMs since its last change of state. At 5000 ms, that happens at the first check
// after 5 s, so by about 5.2 s.
void HttpListener::watchdog() {
    const auto limit = std::chrono::milliseconds(options_.requestTimeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(200));
        auto now = std::chrono::steady_clock::now();
        for (auto& [connection, watch] : watches_) {
            if (!watch.reading || watch.shut || watch.fd < 0 || now - watch.since < limit) {
                continue;
            }
            // The connection's thread sees the end of the stream and closes it.
            ::shutdown(watch.fd, SHUT_RDWR);
            watch.shut = true;
            timedOut_.fetch_add(1);
        }
    }
}

}  // namespace console
