#pragma once

// The machine-wide lock that keeps two processes (the engine, the device-list helpers, a
// second renderer) from probing the audio devices at the same time. The holding thread
// may take it again. Callers probe anyway after a time-out.
enum class ProbeWait { kAcquired, kTimedOut, kNoLock };
constexpr int kProbeLockTimeoutMs = 60000;

ProbeWait probe_lock();
void probe_unlock();
