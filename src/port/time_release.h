// Giving idle time back to the host while waiting.
#pragma once

namespace qtrak {

// One run's time release: which release /T asked for, and counts that let
// tests see which waits give time back.
class TimeRelease {
public:
    bool int2f = false;     // /T W or O
    bool desqview = false;  // /T D

    bool wanted() const { return int2f || desqview; }

    // Yields the processor once, when either release is wanted.
    void release();

    // Whether DESQview was found; asked once per run (never present here).
    bool desqview_present();
    int desqview_checks() const { return checks_; }  // 0 or 1
    long releases() const { return releases_; }

private:
    enum class Presence { not_asked, absent, present };
    Presence presence_ = Presence::not_asked;
    int checks_ = 0;
    long releases_ = 0;
};

// The host's way of giving up the rest of a time slice: sched_yield, or on
// Windows SwitchToThread.
void yield_processor();

}  // namespace qtrak
