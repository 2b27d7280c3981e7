// The event collector module's exports. Module "MarloCollector.so"; the gate calls
// EventReportEasyInit, EventReportA and SetEventReportParamA, and SetEventReportLogDirA when
// present. All are safe from any thread; none waits for the network.
#pragma once

extern "C" {
// Starts the collector (reads its settings, starts its sender). Non-zero on success; a second
// call does nothing and answers non-zero.
using EventReportEasyInitFn = int (*)();
// Stops the sender after at most a few seconds; events still queued are written to the
// fallback file.
using EventReportEasyCleanupFn = void (*)();
// Queues one event; never waits. Non-zero when queued, 0 when the queue was full (the event is
// counted as dropped) or the collector is not started.
using EventReportAFn = int (*)(const char* sessionId, const char* productId, const char* zoneName,
                               const char* operatorId, int eventId, const char* text);
// Present for the collector interface; answers non-zero and does nothing else.
using InstallEventReportAFn = int (*)();
// The credentials sent with every event. Non-zero on success.
using SetEventReportParamAFn = int (*)(const char* appId, const char* secret);

// --- positions the gate adds for itself (optional) ---
// The folder of the fallback file "events.jsonl" (default "ServerLog/" in the working
// directory). Takes effect for the events queued after the call.
using SetEventReportLogDirAFn = void (*)(const char* directory);
}
