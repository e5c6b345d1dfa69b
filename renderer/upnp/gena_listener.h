#pragma once
#include "renderer/host/config.h"

void renderer_gena_listener(Config cfg);
void renderer_gena_restore(const Config& cfg);
