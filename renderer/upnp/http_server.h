#pragma once
#include <string>

#include "renderer/host/config.h"

void renderer_http_server_thread(Config cfg, std::string advertised_ip);
