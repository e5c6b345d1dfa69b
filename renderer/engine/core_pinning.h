/*
 * Declares core pinning calls that return false with a reason on failure.
 */
#pragma once
#include <string>

bool pin_process_to_core(int core, std::string& reason);
bool pin_thread_to_core(int core, std::string& reason);
