// ServiceNotifier: the gate's own status texts for a service manager (systemd's notification
// socket). Readiness, stopping and the watchdog go through the launch-control module; this
// adds what the gate is doing in words ("Linking to the route server", "Serving 12 clients").
#pragma once

#include <string>

namespace gate {

class ServiceNotifier {
  public:
    // Reads the environment once: NOTIFY_SOCKET, set by a manager that expects notifications.
    // (INVOCATION_ID is not enough: shells started from a user service inherit it.)
    ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // True when a service manager runs the gate: it, not an operator at a window, decides
    // when the process ends.
    bool underManager() const { return listens_; }
    // Sends "STATUS=<text>" when a manager listens and the text differs from the last one sent.
    void status(const std::string& text);
    // The launch control has sent a status text of its own: the next status() is sent even
    // when it repeats the last one.
    void overridden() { last_.clear(); }

  private:
    bool listens_ = false;
    std::string last_;
};

// The status texts, one place for their wording.
std::string LinkingStatusText();
std::string ServingStatusText(int clients, int capacity);
std::string DrainingStatusText(int clients);
std::string StoppedStatusText();

}  // namespace gate
