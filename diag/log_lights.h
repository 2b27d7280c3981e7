// LogLights: seven small coloured boxes, one per log level from 2 ("Debug") to 8 ("Fatal"), each
// with the number of messages written at its level; grey with "0" until the level's first one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "modules/log_object.h"

namespace diag {

struct LightColour {
    std::uint8_t red, green, blue;
    // "#rrggbb".
    std::string css() const;
    bool operator==(const LightColour&) const = default;
};

// One light and its caption label, as the console draws them.
struct LogLight {
    int level = 0;
    std::string caption;        // the level's caption, e.g. "PyErr"
    LightColour captionColour;  // the level's colour (the caption's font colour)
    std::string text;           // the count in decimal
    LightColour background;     // the level's colour once lit, else the unlit grey
    int left = 0;               // pixel position in the panel
};

class LogLights {
  public:
    static constexpr int kFirstLevel = 2;
    static constexpr int kLastLevel = 8;
    static constexpr int kGap = 5;
    static constexpr int kLightWidth = 33;
    static constexpr int kLightHeight = 22;
    static constexpr int kPanelHeight = kLightHeight + 2 * kGap + 8;  // 40
    static constexpr LightColour kPanelColour{240, 240, 240};

    // The caption and colour of levels 0..8; level 0's colour is the unlit grey.
    static const char* Caption(int level);
    static LightColour Colour(int level);

    // log: borrowed; null makes refresh do nothing.
    explicit LogLights(LogObject* log);
    LogLights(const LogLights&) = delete;
    LogLights& operator=(const LogLights&) = delete;
    virtual ~LogLights() = default;

    // Creates the seven lights, unlit with "0".
    virtual void build();
    // Lights every level whose count is above 0 with its count; others are left as they are.
    virtual void refresh();
    // Counts for levels 2..8: each light shows its number, grey when it is 0.
    virtual void setCounts(const std::array<int, 7>& counts);

    // The lights in level order (empty before build).
    std::vector<LogLight> lights() const;
    // Width of the panel after build (268).
    int panelWidth() const { return panelWidth_; }

  private:
    LogObject* log_;
    std::map<int, LogLight> lights_;
    int panelWidth_ = 0;
};

}  // namespace diag
