#pragma once
#include <cstdint>
#include <string>

#include "renderer/base/config.h"
#include "shared/soap/soap_fault.h"

// The OpenHome Playlist service: its actions, and how the renderer walks the playlist
// with the engine, queueing each following track for gapless play.

// Throws SoapFault.
SoapArgs ohm_playlist_action(const Config& cfg, const std::string& action, const SoapArgs& args);

// The caller holds the playlist mutex for these three.
void playlist_play_track(uint32_t id);
void playlist_queue_next();
std::string ohm_id_array();

// The events thread's turn for the playlist, with the pending change bits.
void ohm_follow_engine(uint32_t flags);
// A plain AVTransport URI takes over from the playlist.
void playlist_leave();
// A Stop action of either transport service.
void playlist_user_stop();

// "Stopped", "Buffering", "Playing", "Paused".
const char* ohm_transport_state_name(int32_t state);
std::string base64_encode(const std::string& bytes);
std::string arg_or_empty(const SoapArgs& args, const std::string& name);
// "1", "true" or "yes" in any case.
bool parse_soap_bool(const std::string& text);
