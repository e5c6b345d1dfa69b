/*
 * One call, taking the configuration, that does nothing yet.
 */
#pragma once
#include "renderer/host/config.h"

void dac_watch_start(const Config& cfg);
