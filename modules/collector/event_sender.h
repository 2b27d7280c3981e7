// The collector's sender: a small bounded queue of JSON events and one thread that posts each
// to the collector URL (bounded tries, a time-out per try) or, without a URL, appends it to
// "events.jsonl" in the log folder. Callers never wait for the network.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace collector {

class EventSender {
  public:
    // How long a stop keeps trying to deliver the events still queued.
    static constexpr std::chrono::milliseconds kStopDrain{2000};

    struct Config {
        std::string url;                          // "http://host:port/path"; empty: file only
        std::string logDir = "ServerLog/";        // folder of "events.jsonl"
        std::chrono::milliseconds timeout{2000};  // connect, read and write, per try
        int tries = 3;
        std::size_t queueLimit = 256;
    };

    static constexpr const char* kEventsFile = "events.jsonl";

    // Starts the sending thread.
    explicit EventSender(Config config);
    // stop().
    ~EventSender();
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;

    // Sent as the "X-App-Id" and "X-App-Secret" headers of every post from now on.
    void setCredentials(const std::string& appId, const std::string& secret);
    void setLogDir(const std::string& directory);

    // Queues one JSON object (one line). False when the queue is full: the event is dropped and
    // counted, and the count is written to the file by the sender.
    bool push(std::string json);

    // Ends the thread: the current try ends within its time-out, later tries are not made, and
    // what is still queued is appended to the file marked undelivered. Idempotent.
    void stop();

    // Events delivered by HTTP, written to the file, dropped for a full queue.
    std::uint64_t sentCount() const { return sent_.load(); }
    std::uint64_t writtenCount() const { return written_.load(); }
    std::uint64_t droppedCount() const { return droppedTotal_.load(); }

  private:
    void run();
    bool post(const std::string& body, std::string& why);
    void deliver(const std::string& json);
    void appendLine(const std::string& line);
    void noteDrops();

    Config config_;
    std::string scheme_host_port_;
    std::string path_;
    bool urlValid_ = false;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    std::string appId_;
    std::string secret_;

    std::mutex fileMutex_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> dropped_{0};  // not yet noted in the file
    std::atomic<std::uint64_t> droppedTotal_{0};
    std::thread thread_;
};

// Splits "scheme://host[:port][/path]" into "scheme://host[:port]" and "/path" ("/" when
// absent). False when there is no scheme or host.
bool SplitUrl(const std::string& url, std::string& schemeHostPort, std::string& path);

}  // namespace collector
