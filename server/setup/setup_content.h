#pragma once
#include <string_view>

// The page and pictures built into the program (from server/web).
std::string_view setup_page_html();
std::string_view untagged_page_html();
std::string_view logo_jpg();
std::string_view icon_335_png();
std::string_view icon_240_png();
std::string_view icon_120_png();
std::string_view icon_48_png();
