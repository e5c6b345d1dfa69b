/*
 * Writes a tagged copy of a FLAC file, only reading the source. The metadata blocks are walked
 * first and the ones to keep gathered in memory; the old comment body goes through
 * build_vorbis_comment, and the new metadata is written ahead of the audio bytes. The new comment
 * and the padding come after the kept blocks, so a leading STREAMINFO stays first, as the format
 * demands. Failures return false with a short reason.
 */
#include "server/enrich/flac_comments.h"

#include <cstdint>

#include "platform/fs/random_access_file.h"
#include "platform/fs/writable_file.h"
#include "shared/bytes/byte_order.h"

namespace enrich {
namespace {

constexpr int kPadding = 1;
constexpr int kVorbisComment = 4;

void put_le32(std::string& out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
}

uint32_t le32(const std::string& s, size_t at) { return ::le32(reinterpret_cast<const uint8_t*>(s.data() + at)); }

// One byte of last-block flag and type, then the length in 24 bits, big-endian: a last padding
// block of 8192 bytes gives 81 00 20 00.
std::string block_header(int type, bool last, size_t length) {
  std::string h(4, '\0');
  h[0] = static_cast<char>((last ? 0x80 : 0) | (type & 0x7F));
  h[1] = static_cast<char>((length >> 16) & 0xFF);
  h[2] = static_cast<char>((length >> 8) & 0xFF);
  h[3] = static_cast<char>(length & 0xFF);
  return h;
}

}  // namespace

void vorbis_comment_append(std::vector<std::string>& comments, const std::string& name, const std::string& value) {
  if (!value.empty()) comments.push_back(name + "=" + value);
}

// Lengths in the body are little-endian, unlike those in block headers. Old comments are kept in
// front and the new ones added after them; an old one of the same name stays.
std::string build_vorbis_comment(const FilledTags& t, const std::string& old) {
  std::string vendor = kOurVendor;
  std::vector<std::string> comments;
  if (old.size() >= 8) {
    // Held in 64 bits so that adding 4 to a huge stored length can't wrap past the size check.
    uint64_t vlen = le32(old, 0);
    if (4 + vlen <= old.size()) {
      vendor = old.substr(4, vlen);
      size_t at = 4 + vlen;
      if (at + 4 <= old.size()) {
        uint32_t count = le32(old, at);
        at += 4;
        for (uint32_t i = 0; i < count; ++i) {
          if (at + 4 > old.size()) break;
          uint64_t clen = le32(old, at);
          // A comment running past the end stops the reading; those read before it are kept.
          if (at + 4 + clen > old.size()) break;
          comments.push_back(old.substr(at + 4, clen));
          at += 4 + clen;
        }
      }
    }
  }
  // Empty texts add nothing, and a list gives one comment per value, the usual Vorbis form for
  // several artists or genres.
  vorbis_comment_append(comments, "TITLE", t.title);
  vorbis_comment_append(comments, "ALBUM", t.album);
  for (const auto& a : t.artists) vorbis_comment_append(comments, "ARTIST", a);
  for (const auto& a : t.albumArtists) vorbis_comment_append(comments, "ALBUMARTIST", a);
  if (t.track) vorbis_comment_append(comments, "TRACKNUMBER", std::to_string(t.track));
  if (t.disc) vorbis_comment_append(comments, "DISCNUMBER", std::to_string(t.disc));
  vorbis_comment_append(comments, "DATE", t.date);
  for (const auto& g : t.genres) vorbis_comment_append(comments, "GENRE", g);
  for (const auto& c : t.composers) vorbis_comment_append(comments, "COMPOSER", c);
  std::string body;
  put_le32(body, static_cast<uint32_t>(vendor.size()));
  body += vendor;
  put_le32(body, static_cast<uint32_t>(comments.size()));
  for (const auto& c : comments) {
    put_le32(body, static_cast<uint32_t>(c.size()));
    body += c;
  }
  return body;
}

bool rewrite_flac_comments(const std::string& source, const std::string& copy_path, const FilledTags& tags,
                           std::string& reason) {
  platform::RandomAccessFile in;
  if (!in.open(source)) {
    reason = "can't open";
    return false;
  }
  const int64_t size = in.size();
  char magic[4];
  if (size < 4 || in.read_at(0, magic, 4) != 4 || std::string(magic, 4) != "fLaC") {
    reason = "no fLaC header";
    return false;
  }
  std::string meta = "fLaC";
  std::string old_comment;
  uint64_t pos = 4;
  for (;;) {
    unsigned char h[4];
    if (in.read_at(pos, h, 4) != 4) {
      reason = "metadata not readable";
      return false;
    }
    const bool last = h[0] & 0x80;
    const int type = h[0] & 0x7F;
    const uint64_t length = (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
    // The length leaves out the 4 header bytes; checking the end against the file size also bounds
    // the buffer allocated below.
    const uint64_t end = pos + 4 + length;
    if (end > static_cast<uint64_t>(size)) {
      reason = "metadata damaged";
      return false;
    }
    if (type != kPadding) {
      std::string body(length, '\0');
      if (in.read_at(pos + 4, body.data(), length) != static_cast<int64_t>(length)) {
        reason = "metadata not readable";
        return false;
      }
      // The old comment is held back for merging; if there are several such blocks, the last one
      // is used.
      if (type == kVorbisComment) {
        old_comment = std::move(body);
      } else {
        // The last flag is dropped even if the source block had it, since the padding block now
        // ends the metadata.
        meta += block_header(type, false, length);
        meta += body;
      }
    }
    pos = end;
    if (last) break;
  }
  const std::string comment = build_vorbis_comment(tags, old_comment);
  if (comment.size() > 0xFFFFFF) {
    reason = "write failed";  // more than a metadata block can hold
    return false;
  }
  meta += block_header(kVorbisComment, false, comment.size());
  meta += comment;
  meta += block_header(kPadding, true, kFlacPaddingBytes);
  meta += std::string(kFlacPaddingBytes, '\0');

  platform::WritableFile copy;
  if (!copy.create(copy_path)) {
    reason = "can't create the copy";
    return false;
  }
  if (!copy.write_at(0, meta.data(), meta.size())) {
    reason = "write failed";
    return false;
  }
  std::string buffer(kFlacCopyPieceBytes, '\0');
  for (uint64_t at = pos; at < static_cast<uint64_t>(size);) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
    // Audio starts at pos in the source and at meta.size() in the copy: with pos 5000 and 9000
    // bytes of new metadata, source byte 5000 goes to 9000. A short read counts as a failure.
    if (in.read_at(at, buffer.data(), want) != static_cast<int64_t>(want) ||
        !copy.write_at(meta.size() + (at - pos), buffer.data(), want)) {
      reason = "copy failed";
      return false;
    }
    at += want;
  }
  // Success is reported only after both the sync and the close have succeeded.
  if (!copy.sync() || !copy.close()) {
    reason = "write failed";
    return false;
  }
  return true;
}

}  // namespace enrich
