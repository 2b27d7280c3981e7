// ServiceNotifier: the gate's own status texts for a service manager (systemd's notification
// socket). Readiness, stopping and the watchdog go through the launch-control module; this
// adds what the gate is doing in words ("Linking to the route server", "Serving 12 clients").
#pragma once

#include <string>

namespace gate {

class ServiceNotifier {
  public:
    // Reads the environment once: NOTIFY_SOCKET (notifications expected) and INVOCATION_ID
    // (started by systemd).
    ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // True when a service manager runs the gate: it, not an operator at a window, decides
    // when the process ends.
    bool underManager() const { return underManager_; }
    // Sends "STATUS=<text>" when a manager listens and the text differs from the last one sent.
    void status(const std::string& text);

  private:
    bool listens_ = false;
    bool underManager_ = false;
    std::string last_;
};

// The status texts, one place for their wording.
std::string LinkingStatusText();
std::string ServingStatusText(int clients, int capacity);
std::string DrainingStatusText(int clients);
std::string StoppedStatusText();

}  // namespace gate
