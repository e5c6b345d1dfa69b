/*
 * Builds ID3v2.4 tags as byte strings and puts them into copies of WAV and AIFF files. Text frames
 * are collected in a body, whose size goes into the tag's header, and the finished tag is then
 * appended to the copied file as one chunk. The source is only read, and its header and chunk list
 * are checked before the copy is made. RIFF sizes are little-endian and FORM sizes big-endian, so
 * one flag picks the byte order, while sizes inside the tag hold seven bits per byte in both.
 */
#include "server/enrich/id3_chunk.h"

#include <cstdint>

#include "platform/fs/random_access_file.h"
#include "platform/fs/writable_file.h"
#include "shared/bytes/byte_order.h"

namespace enrich {
namespace {

// Seven bits go into each byte, so the top bit stays clear: 300 becomes 0, 0, 2, 44. Bits above
// the lowest 28 are dropped.
void put_synchsafe(std::string& out, uint32_t n) {
  out += static_cast<char>((n >> 21) & 0x7F);
  out += static_cast<char>((n >> 14) & 0x7F);
  out += static_cast<char>((n >> 7) & 0x7F);
  out += static_cast<char>(n & 0x7F);
}

std::string u32(uint32_t n, bool big_endian) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) {
    int shift = big_endian ? 24 - 8 * i : 8 * i;
    out[i] = static_cast<char>((n >> shift) & 0xFF);
  }
  return out;
}

uint32_t read_u32(const unsigned char* p, bool big_endian) { return big_endian ? be32(p) : le32(p); }

}  // namespace

void id3_text_frame(std::string& body, const char* id, const std::vector<std::string>& values) {
  std::string text;
  bool any = false;
  for (const auto& v : values) {
    if (v.empty()) continue;
    // ID3v2.4 separates the values of one frame with a zero byte, so several artists share a
    // single TPE1.
    if (any) text += '\0';
    text += v;
    any = true;
  }
  if (!any) return;
  body.append(id, 4);
  // The size counts the encoding byte and the text but not the frame's header: track "7" gives 2.
  put_synchsafe(body, static_cast<uint32_t>(text.size() + 1));
  // Two zero flag bytes, then 3 for UTF-8; the explicit length keeps the zeros from ending the
  // string.
  body += std::string("\0\0\x03", 3);
  body += text;
}

std::string build_id3v2_tag(const FilledTags& t) {
  std::string body;
  id3_text_frame(body, "TIT2", {t.title});
  id3_text_frame(body, "TALB", {t.album});
  id3_text_frame(body, "TPE1", t.artists);
  id3_text_frame(body, "TPE2", t.albumArtists);
  if (t.track) id3_text_frame(body, "TRCK", {std::to_string(t.track)});
  if (t.disc) id3_text_frame(body, "TPOS", {std::to_string(t.disc)});
  id3_text_frame(body, "TDRC", {t.date});
  id3_text_frame(body, "TCON", t.genres);
  id3_text_frame(body, "TCOM", t.composers);
  std::string tag("ID3\x04\x00\x00", 6);
  put_synchsafe(tag, static_cast<uint32_t>(body.size()));
  return tag + body;
}

bool add_id3_chunk(const std::string& source, const std::string& copy_path, bool is_aiff, const std::string& tag,
                   std::string& reason) {
  uint64_t size = 0;
  {
    platform::RandomAccessFile in;
    if (!in.open(source)) {
      reason = "can't open";
      return false;
    }
    int64_t s = in.size();
    unsigned char head[12];
    if (s < 12 || in.read_at(0, head, 12) != 12) {
      reason = "too short";
      return false;
    }
    size = static_cast<uint64_t>(s);
    if (std::string(reinterpret_cast<char*>(head), 4) != (is_aiff ? "FORM" : "RIFF")) {
      reason = "not a plain RIFF/FORM file";
      return false;
    }
    if (uint64_t(read_u32(head + 4, is_aiff)) + 8 != size) {
      reason = "the file's size doesn't match its header";
      return false;
    }
    for (uint64_t offset = 12; offset + 8 <= size;) {
      unsigned char chunk[8];
      if (in.read_at(offset, chunk, 8) != 8) {
        reason = "read failed";
        return false;
      }
      std::string id(reinterpret_cast<char*>(chunk), 4);
      if (id == "id3 " || id == "ID3 ") {
        reason = "already has an ID3 chunk";
        return false;
      }
      uint32_t length = read_u32(chunk + 4, is_aiff);
      // Chunks are padded to an even length that their size leaves out: a length of 5 moves the
      // offset by 8 + 5 + 1 = 14.
      offset += 8 + uint64_t(length) + (length & 1);
    }
  }
  if (int err = platform::copy_file_replacing(source, copy_path)) {
    reason = "can't copy (error " + std::to_string(err) + ")";
    return false;
  }
  platform::WritableFile copy;
  if (!copy.open_existing(copy_path)) {
    reason = "can't open the copy";
    return false;
  }
  std::string appended;
  if (size & 1) appended += '\0';
  appended += is_aiff ? "ID3 " : "id3 ";
  appended += u32(static_cast<uint32_t>(tag.size()), is_aiff);
  appended += tag;
  // This pad byte counts towards the container's size but not the chunk's own.
  if (tag.size() & 1) appended += '\0';
  const uint64_t new_size = size + appended.size();
  // The container's size field holds 32 bits: a file that would outgrow it is left alone.
  if (new_size - 8 > 0xFFFFFFFFull) {
    reason = "write failed";
    return false;
  }
  const std::string container = u32(static_cast<uint32_t>(new_size - 8), is_aiff);
  // The chunk is written first and the container's size raised after it, so the header does not
  // announce bytes that failed to be written.
  if (!copy.write_at(size, appended.data(), appended.size()) || !copy.write_at(4, container.data(), 4) ||
      !copy.sync() || !copy.close()) {
    reason = "write failed";
    return false;
  }
  return true;
}

}  // namespace enrich
