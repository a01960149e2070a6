// The alert sounds: silent unless ALERT_SOUND is on.
#include "state/state.h"

void SoundAlert() {
    if (Settings.alertSound.load(std::memory_order_relaxed) == 0) return;
    platform::Beep(880, 100);
    platform::Beep(698, 100);
    platform::Beep(880, 100);
}

void SoundTick() {
    if (Settings.alertSound.load(std::memory_order_relaxed) == 0) return;
    platform::Beep(880, 20);
}
