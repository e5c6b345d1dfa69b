#pragma once
#include <string>

// 36 characters of lower-case hexadecimal in the 8-4-4-4-12 shape of a UUID (no "uuid:"
// prefix, no version or variant bits): the identifier of an event subscription.
std::string new_subscription_id();
