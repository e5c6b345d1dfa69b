#pragma once
#include "renderer/host/config.h"

// The --engine role.
int engine_main(const Config& cfg);
