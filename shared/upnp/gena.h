#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// What both programs' event services share: the reason phrases of their answers, the
// check of a subscriber's callback URL, and the property set a NOTIFY carries.

// Longer callback URLs are refused (412).
inline constexpr std::size_t kMaxGenaCallbackLength = 512;

// The reason phrase of a GENA answer ("OK" for a status it does not know).
const char* gena_status_text(int status);

// Why a callback URL cannot be used by the subscriber at `peer` (empty when it can): an
// http:// URL without blanks or control characters, with a usable port, whose host is an
// address on the LAN the subscriber may name.
std::string gena_callback_problem(const std::string& callback_url, const std::string& peer);

// The host part of a callback URL; empty when it does not parse.
std::string gena_callback_host(const std::string& callback_url);

// One property per value, each value escaped, after `declaration` ("<?xml ...?>").
std::string gena_propertyset_xml(const std::vector<std::pair<std::string, std::string>>& values,
                                 const char* declaration);
