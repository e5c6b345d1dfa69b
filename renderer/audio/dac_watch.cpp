#include "renderer/audio/dac_watch.h"

// The DAC watch comes with the audio output; until then nothing is watched.
void dac_watch_start(const Config&) {}
