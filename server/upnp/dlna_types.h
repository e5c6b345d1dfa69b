#pragma once
#include <cstdint>
#include <string>

// MIME types, DLNA protocolInfo and content features of the audio types the server
// serves. The extension tables themselves live with the library
// (library::audio_type_from_extension, library::image_mime_type).

// The MIME type of an audio-type code; "application/octet-stream" outside 1-7.
std::string audio_mime_type(uint32_t code);
// The fourth protocolInfo field, also the value of the contentFeatures.dlna.org header.
std::string dlna_content_features(uint32_t code);
// "http-get:*:" + MIME type + ":" + content features.
std::string audio_protocol_info(uint32_t code);
// Every served type's protocolInfo, FLAC first, joined by ",".
std::string source_protocol_info();
