// Giving idle time back to the host while waiting.
#pragma once

namespace qtrak {

// Yields the processor once, when /T asked for time release (either flag).
void release_time_slice();

// Whether DESQview was found; asked once per run (never present here).
bool desqview_present();
int desqview_checks();  // how often it was asked (0 or 1)

// How often the processor was given back in this process, so that tests can
// see which waits release time.
long time_slice_releases();

}  // namespace qtrak
