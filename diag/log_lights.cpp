// The log lights: captions and colours per level, build, refresh and setCounts.
#include "diag/log_lights.h"

#include <cstdio>

namespace diag {
namespace {

struct LevelLook {
    const char* caption;
    LightColour colour;
};

constexpr LevelLook kLevels[kLogLevelCount] = {
    {"Nomal", {170, 170, 170}}, {" Info", {135, 206, 235}}, {"Debug", {128, 0, 128}},
    {"PyWarn", {0, 0, 255}},    {" Warn", {0, 255, 255}},   {"Design", {0, 128, 0}},
    {"PyErr", {255, 215, 0}},   {"Error", {255, 69, 0}},    {"Fatal", {255, 0, 0}},
};

}  // namespace

std::string LightColour::css() const {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", red, green, blue);
    return text;
}

const char* LogLights::Caption(int level) {
    return level >= 0 && level < kLogLevelCount ? kLevels[level].caption : "";
}

LightColour LogLights::Colour(int level) {
    return level >= 0 && level < kLogLevelCount ? kLevels[level].colour : kLevels[0].colour;
}

LogLights::LogLights(LogObject* log) : log_(log) {}

void LogLights::build() {
    lights_.clear();
    int left = 2;
    for (int level = kFirstLevel; level <= kLastLevel; ++level) {
        LogLight light;
        light.level = level;
        light.caption = Caption(level);
        light.captionColour = Colour(level);
        light.text = "0";
        light.background = Colour(0);
        light.left = left;
        lights_[level] = light;
        left += kLightWidth + kGap;
    }
    panelWidth_ = left;
}

void LogLights::refresh() {
    if (log_ == nullptr) return;
    for (int level = kFirstLevel; level <= kLastLevel; ++level) {
        int count = log_->levelCount(level);
        auto light = lights_.find(level);
        if (count == 0 || light == lights_.end()) continue;
        light->second.text = std::to_string(count);
        light->second.background = Colour(level);
    }
}

void LogLights::setCounts(const std::array<int, 7>& counts) {
    for (int level = kFirstLevel; level <= kLastLevel; ++level) {
        auto light = lights_.find(level);
        if (light == lights_.end()) continue;
        int count = counts[static_cast<std::size_t>(level - kFirstLevel)];
        light->second.text = std::to_string(count);
        light->second.background = count == 0 ? Colour(0) : Colour(level);
    }
}

std::vector<LogLight> LogLights::lights() const {
    std::vector<LogLight> all;
    for (const auto& [level, light] : lights_) all.push_back(light);
    return all;
}

}  // namespace diag
