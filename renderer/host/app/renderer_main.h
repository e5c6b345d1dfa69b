#pragma once
#include "renderer/base/config.h"

// The process entry: builds the settings, runs exactly one role, else the renderer.
int renderer_main(int argc, char** argv);
// The run sequence shared by the console and the service.
int run_renderer(Config cfg);
bool console_ctrl_handler(int event);
