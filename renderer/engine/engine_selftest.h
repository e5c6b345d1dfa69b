#pragma once
#include <string>

int engine_selftest_main(const std::string& target, int rate, int container, bool dop, int seek_ms);
