#include "renderer/audio/decoders/mp4_index.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "shared/bytes/byte_order.h"

namespace {


struct Span {
  const uint8_t* data = nullptr;
  size_t size = 0;
  explicit operator bool() const { return data != nullptr; }
};

// Walks the boxes of a buffer. A box whose size is below its header or beyond the
// buffer ends the walk.
struct BoxWalker {
  const uint8_t* p;
  size_t left;
  char type[5] = {};
  Span payload;

  BoxWalker(const uint8_t* d, size_t n) : p(d), left(n) {}
  bool next() {
    if (left < 8) return false;
    uint64_t size = be32(p);
    size_t header = 8;
    std::memcpy(type, p + 4, 4);
    if (size == 1) {
      if (left < 16) return false;
      size = be64(p + 8);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    if (size < header || size > left) return false;
    payload = {p + header, size_t(size - header)};
    p += size;
    left -= size_t(size);
    return true;
  }
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

Span mp4_find_box(Span buf, const char* type) {
  if (!buf) return {};
  BoxWalker w(buf.data, buf.size);
  while (w.next())
    if (w.is(type)) return w.payload;
  return {};
}

template <typename T>
T* alloc_array(uint64_t count) {
  if (count == 0) return nullptr;
  return static_cast<T*>(std::malloc(size_t(count) * sizeof(T)));
}

// The descriptor length of esds: up to four 7-bit groups.
bool read_descriptor(const uint8_t*& p, const uint8_t* end, uint32_t tag, uint32_t* length) {
  if (p >= end || *p != tag) return false;
  ++p;
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= end) return false;
    uint8_t b = *p++;
    len = (len << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  *length = len;
  return true;
}

bool aac_parse_esds(Span esds, Mp4SampleTable* t, const char** reason) {
  const uint8_t* end = esds.data + esds.size;
  const uint8_t* p = esds.data + (esds.size >= 4 ? 4 : esds.size);
  uint32_t len = 0;
  if (esds.size < 4 || !read_descriptor(p, end, 3, &len) || end - p < 3) {
    *reason = "esds: no ES descriptor";
    return false;
  }
  p += 2;  // ES id
  uint8_t flags = *p++;
  if (flags & 0x80) p += 2;  // depends on another stream
  if (flags & 0x40) {         // URL
    if (p >= end) {
      *reason = "esds: no ES descriptor";
      return false;
    }
    p += 1 + *p;
  }
  if (flags & 0x20) p += 2;  // OCR stream
  if (p > end || !read_descriptor(p, end, 4, &len) || len < 13 || size_t(end - p) < 13) {
    *reason = "esds: no decoder config";
    return false;
  }
  uint8_t object_type = p[0];
  if (object_type == 0x69 || object_type == 0x6B) {
    *reason = "MP3 in MP4 is not supported";
    return false;
  }
  if (object_type != 0x40 && object_type != 0x66 && object_type != 0x67 && object_type != 0x68) {
    *reason = "not AAC";
    return false;
  }
  p += 13;
  if (!read_descriptor(p, end, 5, &len) || len < 1 || len > 64 || size_t(end - p) < len) {
    *reason = "esds: no AudioSpecificConfig";
    return false;
  }
  std::memcpy(t->config, p, len);
  t->config_length = len;
  t->codec = MP4_CODEC_AAC;
  return true;
}

// Looks for the codec set-up among a sample entry's children; "wave" only at the top.
bool mp4_find_esds(Span children, bool nested, Mp4SampleTable* t, const char** reason) {
  BoxWalker w(children.data, children.size);
  while (w.next()) {
    if (w.is("esds")) return aac_parse_esds(w.payload, t, reason);
    if (w.is("alac") && w.payload.size >= 28) {
      std::memcpy(t->config, w.payload.data + 4, 24);
      t->config_length = 24;
      t->codec = MP4_CODEC_ALAC;
      return true;
    }
    if (w.is("wave") && !nested) {
      if (mp4_find_esds(w.payload, true, t, reason)) return true;
      if (*reason) return false;
    }
  }
  return false;
}

bool mp4_parse_stsd(Span stsd, Mp4SampleTable* t, const char** reason) {
  if (stsd.size < 8 || be32(stsd.data + 4) == 0) {
    *reason = "stsd: no sample entry";
    return false;
  }
  BoxWalker w(stsd.data + 8, stsd.size - 8);
  if (!w.next() || w.payload.size < 28) {
    *reason = "stsd: bad sample entry";
    return false;
  }
  if (w.is("enca")) {
    *reason = "encrypted (DRM) audio";
    return false;
  }
  if (!w.is("mp4a") && !w.is("alac")) {
    *reason = "not AAC or ALAC";
    return false;
  }
  const uint8_t* e = w.payload.data;
  t->channels = be16(e + 16);
  t->rate = be16(e + 24);
  uint32_t version = be16(e + 8);
  size_t start = 28 + (version == 1 ? 16 : version == 2 ? 36 : 0);
  if (start > w.payload.size) {
    *reason = "stsd: bad sample entry";
    return false;
  }
  Span children{e + start, w.payload.size - start};
  if (!mp4_find_esds(children, false, t, reason)) {
    if (!*reason) *reason = "no codec set-up in the sample entry";
    return false;
  }
  return true;
}

struct StblBoxes {
  Span stts, stsc, stsz, stz2, stco, co64;
};

bool build_runs(const StblBoxes& b, Mp4SampleTable* t, const char** reason) {
  if (b.stts) {
    if (b.stts.size < 8) return *reason = "stts: bad", false;
    uint32_t n = be32(b.stts.data + 4);
    if (n > kMp4MaxTableEntries || (b.stts.size - 8) / 8 < n) return *reason = "stts: bad", false;
    t->runs = alloc_array<Mp4SttsRun>(n);
    if (n && !t->runs) return *reason = "out of memory", false;
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
      t->runs[i].count = be32(b.stts.data + 8 + 8 * size_t(i));
      t->runs[i].duration = be32(b.stts.data + 12 + 8 * size_t(i));
      total += uint64_t(t->runs[i].count) * t->runs[i].duration;
    }
    t->run_count = n;
    if (t->duration == 0) t->duration = total;
  }
  return true;
}

// A table is never larger than its boxes could describe: a common sample size lets a few
// bytes claim millions of samples, so such tables are held to what an index of this size
// can plausibly need.
bool plausible_count(uint64_t count, size_t index_bytes) {
  return count * 12 <= uint64_t(index_bytes) * 16 + (16u << 20);
}

bool mp4_build_sample_table(const StblBoxes& b, Mp4SampleTable* t, size_t index_bytes, const char** reason) {
  uint32_t count = 0;
  if (b.stsz) {
    if (b.stsz.size < 12) return *reason = "stsz: bad", false;
    uint32_t common = be32(b.stsz.data + 4);
    count = be32(b.stsz.data + 8);
    if (count > kMp4MaxTableEntries || (common == 0 && (b.stsz.size - 12) / 4 < count) ||
        !plausible_count(count, index_bytes))
      return *reason = "stsz: bad", false;
    t->sizes = alloc_array<uint32_t>(count);
    if (count && !t->sizes) return *reason = "out of memory", false;
    for (uint32_t i = 0; i < count; ++i) t->sizes[i] = common ? common : be32(b.stsz.data + 12 + 4 * size_t(i));
  } else if (b.stz2) {
    if (b.stz2.size < 12) return *reason = "stz2: bad", false;
    uint32_t field = b.stz2.data[7];
    count = be32(b.stz2.data + 8);
    if ((field != 4 && field != 8 && field != 16) || count > kMp4MaxTableEntries ||
        (uint64_t(b.stz2.size) - 12) * 8 / field < count)
      return *reason = "stz2: bad", false;
    t->sizes = alloc_array<uint32_t>(count);
    if (count && !t->sizes) return *reason = "out of memory", false;
    const uint8_t* d = b.stz2.data + 12;
    for (uint32_t i = 0; i < count; ++i) {
      if (field == 4) t->sizes[i] = (i & 1) ? (d[i / 2] & 0x0F) : (d[i / 2] >> 4);
      else if (field == 8) t->sizes[i] = d[i];
      else t->sizes[i] = be16(d + 2 * size_t(i));
    }
  } else {
    return *reason = "no sample sizes", false;
  }
  t->sample_count = count;

  // A fragmented movie's own table is empty, and its chunk tables are too.
  if (count == 0) return build_runs(b, t, reason);
  if (!b.stsc || (!b.stco && !b.co64)) return *reason = "no chunk tables", false;
  if (b.stsc.size < 8) return *reason = "stsc: bad", false;
  uint32_t stsc_n = be32(b.stsc.data + 4);
  if (stsc_n == 0 || (b.stsc.size - 8) / 12 < stsc_n) return *reason = "stsc: bad", false;
  bool wide = bool(b.co64);
  Span co = wide ? b.co64 : b.stco;
  if (co.size < 8) return *reason = wide ? "co64: bad" : "stco: bad", false;
  uint32_t chunks = be32(co.data + 4);
  if ((co.size - 8) / (wide ? 8 : 4) < chunks) return *reason = wide ? "co64: bad" : "stco: bad", false;

  t->offsets = alloc_array<uint64_t>(count);
  if (count && !t->offsets) return *reason = "out of memory", false;
  uint32_t sample = 0;
  uint32_t entry = 0;
  for (uint32_t k = 1; k <= chunks && sample < count; ++k) {
    while (entry + 1 < stsc_n && be32(b.stsc.data + 8 + 12 * size_t(entry + 1)) <= k) ++entry;
    uint32_t per_chunk = be32(b.stsc.data + 8 + 12 * size_t(entry) + 4);
    uint64_t offset = wide ? be64(co.data + 8 + 8 * size_t(k - 1)) : be32(co.data + 8 + 4 * size_t(k - 1));
    for (uint32_t s = 0; s < per_chunk && sample < count; ++s) {
      t->offsets[sample] = offset;
      offset += t->sizes[sample];
      ++sample;
    }
  }
  if (sample < count) return *reason = "chunk tables cover fewer samples than stsz", false;

  return build_runs(b, t, reason);
}

// Returns false with a null reason for a track that is not audio.
bool mp4_parse_trak(Span trak, Mp4Track* tr, size_t index_bytes, const char** reason) {
  Span tkhd = mp4_find_box(trak, "tkhd");
  if (tkhd && tkhd.size >= 20) {
    size_t at = tkhd.data[0] == 1 ? 20 : 12;
    if (tkhd.size >= at + 4) tr->track_id = be32(tkhd.data + at);
  }
  Span mdia = mp4_find_box(trak, "mdia");
  Span hdlr = mp4_find_box(mdia, "hdlr");
  if (!hdlr || hdlr.size < 12 || std::memcmp(hdlr.data + 8, "soun", 4) != 0) return false;
  Span mdhd = mp4_find_box(mdia, "mdhd");
  Mp4SampleTable* t = &tr->table;
  if (mdhd && mdhd.data[0] == 1 && mdhd.size >= 32) {
    t->timescale = be32(mdhd.data + 20);
    t->duration = be64(mdhd.data + 24);
  } else if (mdhd && mdhd.size >= 20) {
    t->timescale = be32(mdhd.data + 12);
    t->duration = be32(mdhd.data + 16);
  }
  if (t->timescale == 0) return *reason = "no timescale", false;

  Span elst = mp4_find_box(mp4_find_box(trak, "edts"), "elst");
  if (elst && elst.size >= 8) {
    bool v1 = elst.data[0] == 1;
    size_t entry_size = v1 ? 20 : 12;
    uint32_t n = be32(elst.data + 4);
    for (uint32_t i = 0; i < n && 8 + (size_t(i) + 1) * entry_size <= elst.size; ++i) {
      const uint8_t* e = elst.data + 8 + i * entry_size;
      int64_t media_time = v1 ? int64_t(be64(e + 8)) : int32_t(be32(e + 4));
      if (media_time == -1) continue;
      tr->edit_present = 1;
      tr->edit_media_time = uint64_t(media_time);
      tr->edit_duration = v1 ? be64(e) : be32(e);
      break;
    }
  }

  Span stbl = mp4_find_box(mp4_find_box(mdia, "minf"), "stbl");
  if (!stbl) return *reason = "no sample table", false;
  StblBoxes b;
  BoxWalker w(stbl.data, stbl.size);
  while (w.next()) {
    if (w.is("stts")) b.stts = w.payload;
    else if (w.is("stsc")) b.stsc = w.payload;
    else if (w.is("stsz")) b.stsz = w.payload;
    else if (w.is("stz2")) b.stz2 = w.payload;
    else if (w.is("stco")) b.stco = w.payload;
    else if (w.is("co64")) b.co64 = w.payload;
    else if (w.is("stsd") && !mp4_parse_stsd(w.payload, t, reason)) return false;
  }
  if (t->codec == MP4_CODEC_NONE) {
    if (!*reason) *reason = "no audio sample entry";
    return false;
  }
  return mp4_build_sample_table(b, t, index_bytes, reason);
}

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void mp4_parse_itunsmpb(const uint8_t* moov, size_t length, Mp4Track* tr) {
  const uint8_t* end = moov + length;
  const uint8_t* key = nullptr;
  for (const uint8_t* p = moov; p + 8 <= end; ++p)
    if (std::memcmp(p, "iTunSMPB", 8) == 0) {
      key = p;
      break;
    }
  if (!key) return;
  const uint8_t* window_end = end - key > 8 + 64 ? key + 8 + 64 : end;
  for (const uint8_t* d = key + 8; d + 4 <= window_end; ++d) {
    if (std::memcmp(d, "data", 4) != 0 || d - 4 < moov) continue;
    uint32_t atom = be32(d - 4);
    if (atom < 16 || uint64_t(end - (d - 4)) < atom) continue;
    const uint8_t* text_end = d - 4 + atom;
    uint64_t fields[4] = {};
    int count = 0;
    const uint8_t* p = d + 12;
    while (p < text_end && *p == ' ') ++p;
    while (p < text_end && count < 4) {
      uint64_t v = 0;
      const uint8_t* start = p;
      for (; p < text_end && hex_digit(*p) >= 0; ++p) v = (v << 4) | uint64_t(hex_digit(*p));
      if (p == start) break;
      fields[count++] = v;
      if (p < text_end && *p != ' ') break;
      while (p < text_end && *p == ' ') ++p;
    }
    if (count >= 4) {
      tr->smpb_present = 1;
      tr->encoder_delay = uint32_t(fields[1]);
      tr->padding = uint32_t(fields[2]);
      tr->full_length = fields[3];
    }
    return;
  }
}

}  // namespace

void mp4_free_table(Mp4SampleTable* t) {
  std::free(t->sizes);
  std::free(t->offsets);
  std::free(t->runs);
  t->sizes = nullptr;
  t->offsets = nullptr;
  t->runs = nullptr;
  t->sample_count = 0;
  t->run_count = 0;
}

void mp4_clear_track(Mp4Track* track) {
  mp4_free_table(&track->table);
  std::memset(track, 0, sizeof *track);
}

bool mp4_parse_moov(const uint8_t* moov, size_t length, Mp4Track* track, const char** reason) {
  *reason = nullptr;
  std::memset(track, 0, sizeof *track);
  uint32_t movie_timescale = 0;
  bool have_track = false;
  Span mvex;
  BoxWalker w(moov, length);
  while (w.next()) {
    if (w.is("mvhd") && w.payload.size >= 20) {
      bool v1 = w.payload.data[0] == 1 && w.payload.size >= 24;
      movie_timescale = be32(w.payload.data + (v1 ? 20 : 12));
    } else if (w.is("trak") && !have_track) {
      Mp4Track scratch;
      std::memset(&scratch, 0, sizeof scratch);
      const char* why = nullptr;
      if (mp4_parse_trak(w.payload, &scratch, length, &why)) {
        *track = scratch;
        have_track = true;
      } else {
        mp4_free_table(&scratch.table);
        if (why) {
          *reason = why;
          return false;
        }
      }
    } else if (w.is("mvex")) {
      mvex = w.payload;
    }
  }
  if (!have_track) {
    *reason = "no audio track";
    return false;
  }
  track->table.movie_timescale = movie_timescale;
  if (mvex) {
    BoxWalker m(mvex.data, mvex.size);
    while (m.next())
      if (m.is("trex") && m.payload.size >= 24 && be32(m.payload.data + 4) == track->track_id) {
        track->default_duration = be32(m.payload.data + 12);
        track->default_size = be32(m.payload.data + 16);
      }
    if (track->table.sample_count == 0) track->fragmented = 1;
  }
  if (track->table.sample_count > 0 || track->fragmented) {
    mp4_parse_itunsmpb(moov, length, track);
    return true;
  }
  mp4_clear_track(track);
  *reason = "the track has no samples";
  return false;
}

int32_t mp4_parse_fragment(const uint8_t* moof, size_t length, uint64_t moof_start, const Mp4Track* track,
                           Mp4FragmentSample* list, uint32_t capacity) {
  uint32_t n = 0;
  BoxWalker w(moof, length);
  while (w.next()) {
    if (!w.is("traf")) continue;
    uint64_t base = moof_start;
    uint32_t def_duration = track->default_duration, def_size = track->default_size;
    bool matched = false;
    bool have_run_end = false;
    uint64_t run_end = 0;
    BoxWalker t(w.payload.data, w.payload.size);
    while (t.next()) {
      const uint8_t* p = t.payload.data;
      size_t size = t.payload.size;
      if (t.is("tfhd")) {
        if (size < 8) return -1;
        uint32_t flags = be32(p) & 0xFFFFFF;
        uint32_t id = be32(p + 4);
        matched = track->track_id == 0 || id == track->track_id;
        size_t at = 8;
        if (flags & 0x1) {
          if (size < at + 8) return -1;
          base = be64(p + at);
          at += 8;
        }
        if (flags & 0x2) at += 4;
        if (flags & 0x8) {
          if (size < at + 4) return -1;
          def_duration = be32(p + at);
          at += 4;
        }
        if (flags & 0x10) {
          if (size < at + 4) return -1;
          def_size = be32(p + at);
          at += 4;
        }
      } else if (t.is("trun") && matched) {
        if (size < 8) return -1;
        uint32_t flags = be32(p) & 0xFFFFFF;
        uint32_t count = be32(p + 4);
        size_t at = 8;
        uint64_t offset = have_run_end ? run_end : base;
        if (flags & 0x1) {
          if (size < at + 4) return -1;
          offset = uint64_t(int64_t(base) + int32_t(be32(p + at)));
          at += 4;
        }
        if (flags & 0x4) at += 4;
        size_t per = 4 * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
        if (at > size || (per && (size - at) / per < count)) return -1;
        for (uint32_t i = 0; i < count; ++i) {
          // Past a full list a run of defaults only moves the offset: a damaged count of
          // four billion must not cost four billion steps.
          if (per == 0 && n >= capacity) {
            if (def_size == 0) return -1;
            offset += uint64_t(count - i) * def_size;
            break;
          }
          uint32_t duration = def_duration, sample_size = def_size;
          if (flags & 0x100) duration = be32(p + at), at += 4;
          if (flags & 0x200) sample_size = be32(p + at), at += 4;
          if (flags & 0x400) at += 4;
          if (flags & 0x800) at += 4;
          if (sample_size == 0) return -1;
          if (n < capacity) list[n++] = {offset, sample_size, duration};
          offset += sample_size;
        }
        run_end = offset;
        have_run_end = true;
      }
    }
  }
  return int32_t(n);
}

bool aac_parse_asc(const uint8_t* asc, size_t length, uint32_t* object_type, uint32_t* rate,
                   uint32_t* channel_config) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  if (!asc || length < 2) return false;
  uint64_t bits = 0;
  size_t n = length < 8 ? length : 8;
  for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | (i < n ? asc[i] : 0);
  size_t pos = 0;
  auto take = [&](unsigned k) {
    uint32_t v = uint32_t((bits << pos) >> (64 - k));
    pos += k;
    return v;
  };
  uint32_t ot = take(5);
  if (ot == 31) ot = 32 + take(6);
  uint32_t fi = take(4);
  uint32_t r;
  if (fi == 15) r = take(24);
  else if (fi >= 13) return false;
  else r = kRates[fi];
  uint32_t ch = take(4);
  if (pos > n * 8) return false;
  *object_type = ot;
  *rate = r;
  *channel_config = ch;
  return true;
}

uint64_t mp4_sample_time(const Mp4SampleTable* t, uint32_t sample) {
  uint64_t time = 0;
  uint32_t left = sample;
  for (uint32_t i = 0; i < t->run_count && left > 0; ++i) {
    uint32_t take = t->runs[i].count < left ? t->runs[i].count : left;
    time += uint64_t(take) * t->runs[i].duration;
    left -= take;
  }
  if (left > 0 && t->run_count > 0) time += uint64_t(left) * t->runs[t->run_count - 1].duration;
  return time;
}

uint32_t mp4_sample_duration(const Mp4SampleTable* t, uint32_t sample) {
  uint64_t first = 0;
  for (uint32_t i = 0; i < t->run_count; ++i) {
    if (sample < first + t->runs[i].count) return t->runs[i].duration;
    first += t->runs[i].count;
  }
  return t->run_count ? t->runs[t->run_count - 1].duration : 0;
}
