#pragma once
// The renderer uses the network client helpers it shares with the media server.
#include "shared/net/net_client.h"
