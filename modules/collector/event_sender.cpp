// The collector's queue and sending thread: HTTP POST through cpp-httplib, or lines in a file.
#include "modules/collector/event_sender.h"

#include <httplib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace collector {

bool SplitUrl(const std::string& url, std::string& schemeHostPort, std::string& path) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0) return false;
    std::size_t slash = url.find('/', scheme + 3);
    schemeHostPort = url.substr(0, slash);
    path = slash == std::string::npos ? "/" : url.substr(slash);
    return schemeHostPort.size() > scheme + 3;
}

EventSender::EventSender(Config config) : config_(std::move(config)) {
    // The limits are raised to at least 1, so deliver makes one try and push can queue one event.
    if (config_.tries < 1) config_.tries = 1;
    if (config_.queueLimit < 1) config_.queueLimit = 1;
    if (!config_.url.empty()) {
        urlValid_ = SplitUrl(config_.url, scheme_host_port_, path_);
        // With a URL that cannot be split, urlValid_ stays false and every event goes to the file.
        if (!urlValid_) {
            std::fprintf(stderr,
                         "MarloCollector: URL \"%s\" is not scheme://host[:port]/path; "
                         "events go to %s\n",
                         config_.url.c_str(), kEventsFile);
        }
    }
    // The thread starts only after all settings are in place, because run() reads them without a
    // lock.
    thread_ = std::thread([this] { run(); });
}

EventSender::~EventSender() {
    stop();
}

void EventSender::setCredentials(const std::string& appId, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    appId_ = appId;
    secret_ = secret;
}

void EventSender::setLogDir(const std::string& directory) {
    std::lock_guard<std::mutex> lock(fileMutex_);
    config_.logDir = directory;
}

bool EventSender::push(std::string json) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A full queue or a stop drops the event. dropped_ holds it until noteDrops writes it;
        // droppedTotal_ keeps the lifetime count.
        if (stopping_ || queue_.size() >= config_.queueLimit) {
            dropped_.fetch_add(1);
            droppedTotal_.fetch_add(1);
            return false;
        }
        queue_.push_back(std::move(json));
    }
    // The sender is woken after the lock is released.
    wake_.notify_one();
    return true;
}

void EventSender::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is set under mutex_ so that the waits in run() and deliver() see it. After the
        // first join the thread is no longer joinable, so a second call only sets the flag again.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void EventSender::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // A stop leaves the loop even with events queued; those are handled by the drain below.
        if (stopping_) break;
        std::string json = std::move(queue_.front());
        queue_.pop_front();
        // The lock is released for the network or file work, so push() never waits on a delivery.
        lock.unlock();
        noteDrops();
        deliver(json);
        lock.lock();
    }
    // What is left when the process ends gets one try each for at most kStopDrain (the last
    // errors before an exit are often the ones that matter); the rest is kept in the file
    // rather than lost.
    std::deque<std::string> left;
    left.swap(queue_);
    lock.unlock();
    noteDrops();
    const auto deadline = std::chrono::steady_clock::now() + kStopDrain;
    for (const std::string& json : left) {
        if (!urlValid_) {
            appendLine(json);
            continue;
        }
        // why starts as "collector stopped", so events reached after the deadline carry that
        // reason. A failed post replaces it with the post's own error.
        std::string why = "collector stopped";
        if (std::chrono::steady_clock::now() < deadline && post(json, why)) {
            sent_.fetch_add(1);
            continue;
        }
        nlohmann::json event = nlohmann::json::parse(json, nullptr, false);
        event["undelivered"] = why;
        appendLine(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

void EventSender::deliver(const std::string& json) {
    if (!urlValid_) {
        appendLine(json);
        return;
    }
    std::string why;
    // The pause doubles after each failed try. With tries = 3: try, wait 200 ms, try, wait 400 ms,
    // try, then give up.
    std::chrono::milliseconds pause(200);
    for (int attempt = 1; attempt <= config_.tries; ++attempt) {
        if (post(json, why)) {
            sent_.fetch_add(1);
            return;
        }
        if (attempt == config_.tries) break;
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait ends early with true when stop() sets stopping_. The remaining tries are
        // skipped, and the event goes to the file.
        if (wake_.wait_for(lock, pause, [this] { return stopping_; })) break;
        pause *= 2;
    }
    // The event goes to the file with the last try's error as "undelivered".
    nlohmann::json event = nlohmann::json::parse(json, nullptr, false);
    event["undelivered"] = why;
    appendLine(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool EventSender::post(const std::string& body, std::string& why) {
    httplib::Client client(scheme_host_port_);
    // The time-out is split into whole seconds and the rest in microseconds for httplib. For
    // example, 2500 ms becomes 2 s and 500000 µs, and is used for connect, read and write.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(config_.timeout);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(config_.timeout - seconds);
    client.set_connection_timeout(seconds.count(), micros.count());
    client.set_read_timeout(seconds.count(), micros.count());
    client.set_write_timeout(seconds.count(), micros.count());
    httplib::Headers headers;
    {
        // The credentials are copied under mutex_ because setCredentials may change them from
        // another thread.
        std::lock_guard<std::mutex> lock(mutex_);
        headers.emplace("X-App-Id", appId_);
        headers.emplace("X-App-Secret", secret_);
    }
    httplib::Result result = client.Post(path_, headers, body, "application/json");
    if (!result) {
        why = "POST " + config_.url + ": " + httplib::to_string(result.error());
        return false;
    }
    // Only 2xx statuses count as delivered.
    if (result->status < 200 || result->status > 299) {
        why = "POST " + config_.url + ": HTTP status " + std::to_string(result->status);
        return false;
    }
    return true;
}

void EventSender::appendLine(const std::string& line) {
    // fileMutex_ orders the lines written by the sending thread and guards logDir against
    // setLogDir.
    std::lock_guard<std::mutex> lock(fileMutex_);
    std::error_code ec;
    // Directory errors are swallowed here; a failed open shows up as a failed write below.
    std::filesystem::create_directories(config_.logDir, ec);
    std::string path = config_.logDir;
    // A folder without a trailing slash gets one, so "logs" gives "logs/events.jsonl". The file is
    // opened and closed for each line.
    if (!path.empty() && path.back() != '/') path += '/';
    path += kEventsFile;
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << line << '\n';
    out.flush();
    if (out) {
        written_.fetch_add(1);
    } else {
        // A line that cannot be written goes to stderr instead.
        std::fprintf(stderr, "MarloCollector: cannot write %s: %s\n", path.c_str(), line.c_str());
    }
}

void EventSender::noteDrops() {
    // exchange reads and clears the count in one step, so drops that push() adds meanwhile are
    // noted on a later call, not lost. For example, five drops give one line
    // {"dropped":5,"reason":"event queue full"}.
    std::uint64_t dropped = dropped_.exchange(0);
    if (dropped == 0) return;
    nlohmann::json note = {{"dropped", dropped}, {"reason", "event queue full"}};
    appendLine(note.dump());
}

}  // namespace collector
