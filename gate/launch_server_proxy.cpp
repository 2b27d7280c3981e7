// Loading, initialising and releasing the launch-control module.
#include "gate/launch_server_proxy.h"

#include <unistd.h>

#include <climits>

CLaunchServerDLLProxy& GetLaunchServerProxy() {
    // Created on the heap and kept for the life of the process, so its destructor never runs
    // during static destruction.
    static CLaunchServerDLLProxy* proxy = new CLaunchServerDLLProxy();
    return *proxy;
}

CLaunchServerDLLProxy::~CLaunchServerDLLProxy() {
    uninitialise();
}

bool CLaunchServerDLLProxy::initialise(LaunchCallback start, LaunchCallback stop) {
    // A call after success changes nothing and keeps the first callbacks.
    if (initialised_) return true;
    if (!library_.loaded()) {
        if (!modulePath_.empty()) {
            // A path set with setModulePath is the only place looked in; a failed load there ends
            // with false.
            if (!library_.load(modulePath_)) return false;
        } else if (!library_.load(kModuleName)) {
            // Beside the executable and in the package's folder it was not: the working
            // directory is the last place looked in.
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd) == nullptr) return false;
            if (!library_.load(std::string(cwd) + "/" + kModuleName)) return false;
        }
    }
    get_ = library_.function<GetLaunchControlInstanceFn>("GetLaunchControlInstance");
    release_ = library_.function<ReleaseLaunchControlInstanceFn>("ReleaseLaunchControlInstance");
    // With either export missing the module is unloaded again, so a later call starts from
    // loading.
    if (get_ == nullptr || release_ == nullptr) {
        library_.unload();
        get_ = nullptr;
        release_ = nullptr;
        return false;
    }
    LaunchControl* control = get_();
    // When the object is missing or declines, the module stays loaded and initialised_ stays
    // false; a later call reuses the loaded library.
    if (control == nullptr || !control->initialize(start, stop, nullptr)) return false;
    initialised_ = true;
    return true;
}

bool CLaunchServerDLLProxy::uninitialise() {
    if (!initialised_) return true;
    // release_ is called before the unload because it lives inside the module.
    if (release_ != nullptr) release_();
    library_.unload();
    get_ = nullptr;
    release_ = nullptr;
    initialised_ = false;
    return true;
}

LaunchControl* CLaunchServerDLLProxy::instance() const {
    // get_ is asked on every call, so the result is whatever the module returns now.
    return initialised_ && get_ != nullptr ? get_() : nullptr;
}
