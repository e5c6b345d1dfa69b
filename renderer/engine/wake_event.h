#pragma once
// The engine threads' auto-reset event is the platform one.
#include "platform/thread/wake_event.h"

using platform::WakeEvent;
