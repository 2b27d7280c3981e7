// The gate's packet recorders: the id each link records under and the recorder's name. The
// recorder window shows them as tabs in the order of kGateRecorders.
#pragma once

#include <array>

namespace recorder_id {

inline constexpr int kRouteServer = 3;  // "RouteServer": the route link's own traffic
inline constexpr int kVevIdor = 7;      // "VevIdor": the client sessions' traffic
inline constexpr int kUserDefine = 0;   // "UserDefine": clients whose recording flag is on

struct GateRecorder {
    int id;
    const char* name;
};

// Created at the first Start, in this order.
inline constexpr std::array<GateRecorder, 3> kGateRecorders = {{
    {kRouteServer, "RouteServer"},
    {kVevIdor, "VevIdor"},
    {kUserDefine, "UserDefine"},
}};

}  // namespace recorder_id
