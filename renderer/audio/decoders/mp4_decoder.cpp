/*
 * Decodes ALAC and AAC from MP4 files, and AAC from bare ADTS streams, reading the input strictly
 * forward. mp4_open only stores its parameters and raises g_reset; the next mp4_decode rebuilds
 * g_run and each call then runs one small step chosen by g_run.state. Box steps find the index and
 * the media data, sample steps read and decode one packet, and mp4_write_frames trims the result
 * on its way to the stage. Sample tables stay in g_kept, under g_kept_lock, so that
 * mp4_seek_lookup can turn a time into a byte offset and a later open can resume there.
 */
#include "renderer/audio/decoders/mp4_decoder.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "renderer/audio/decoders/aac_decoder.h"
#include "renderer/audio/decoders/alac_decoder.h"
#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/base/engine_log.h"
#include "renderer/pipeline/stream_reader.h"
#include "shared/bytes/byte_order.h"

namespace {

// All ones stands for "no known end" or "no limit". It has to be tested for before a value is
// counted down or used as a position.
constexpr uint64_t kUnbounded = ~uint64_t{0};
constexpr uint64_t kNoLimit = kUnbounded;
// Bounds the memory a box header can make us allocate, for an index in the stream, a fetched one
// and a fragment header alike.
constexpr uint64_t kMaxIndexBox = 0x4000000;  // 64 MiB
constexpr uint32_t kFragmentListEntries = 65536;
constexpr size_t kAdtsBufferBytes = 16384;
constexpr size_t kAdtsFillLevel = 8191;
constexpr size_t kMaxUrl = 2047;
// No ALAC or AAC packet comes near this; a table that claims more is damaged.
constexpr uint32_t kMaxSampleBytes = 16u << 20;
constexpr int kHttpTimeoutSeconds = 5;

// Media data moves STEP_BOXES to STEP_RESUMED or STEP_FRAGMENTS, and both return to STEP_BOXES at
// its end. STEP_ADTS lasts for the whole stream; STEP_DRAIN writes what the AAC decoder still
// holds and finishes.
enum StepState { STEP_BOXES = 0, STEP_RESUMED = 1, STEP_FRAGMENTS = 2, STEP_ADTS = 3, STEP_DRAIN = 4 };

// Indexed by the 4-bit rate index of an ADTS header, for example 4 for 44100. The indexes 13 to 15
// have no entry, so step_adts rejects them first.
const uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};


// ---- kept sample tables ----

struct KeptSampleTable {
  // 0 marks a free slot.
  int32_t id;
  // Taken from g_kept_counter when the table is stored or resumed; the slot with the lowest value
  // is replaced first.
  uint32_t store_counter;
  Mp4Track track;
  // Byte position where the media data ends, 0 while unknown.
  uint64_t stream_end;
  // Stays 0 until open_codec has run for this table, and mp4_seek_lookup refuses the table until
  // then. lead_in and length are counted in frames at this rate.
  uint32_t output_rate;
  uint64_t lead_in;
  uint64_t length;
};

// Guards g_kept, g_kept_counter and g_next_id. A table can be replaced whenever it is not held, so
// code that let it go must look the id up again.
std::shared_mutex g_kept_lock;
KeptSampleTable g_kept[kMp4KeptTables];
uint32_t g_kept_counter = 0;
uint32_t g_next_id = 1;

// The caller holds g_kept_lock, and the pointer is good only while it does. Id 0 is refused
// because it would match a free slot.
KeptSampleTable* mp4_find_kept(int32_t id) {
  if (id == 0) return nullptr;
  for (auto& k : g_kept)
    if (k.id == id) return &k;
  return nullptr;
}

// ---- run state ----

struct Run {
  DecoderParams params;
  char url[kMaxUrl + 1];
  uint64_t pos;  // bytes of the stream consumed
  bool started, done;
  uint32_t kind;
  AlacDecoder* alac;
  AacDecoder* aac;
  int32_t current_id;
  uint32_t next_sample;
  Mp4Track frag_track;
  // Absolute end of the current media data, or kUnbounded; sample steps go back to reading boxes
  // there.
  uint64_t mdat_end;
  bool moov_seen;
  uint32_t frag_count, frag_index;
  uint32_t output_rate, bits;
  // Output frames still to be discarded from the front: encoder delay, or the warm-up packet after
  // a seek.
  uint64_t drop;
  // Output frames that may still be written, kUnbounded when the length is not known. At 0 the run
  // goes to STEP_DRAIN.
  uint64_t allowed;
  bool adts_end, id3_tested;
  size_t adts_fill;
  int state;
};

// Raised by mp4_open and taken by the next mp4_decode, so a new run starts at a step boundary and
// not in the middle of one.
std::atomic<bool> g_reset{false};
DecoderParams g_open_params;
char g_open_url[kMaxUrl + 1];
Run g_run;
Mp4FragmentSample* g_frag_list = nullptr;
std::vector<uint8_t> g_sample;
std::vector<int32_t> g_alac_frames;
uint8_t g_adts[kAdtsBufferBytes];
Mp4SeekInfo g_seek_info;

int32_t ended_result() { return g_run.started ? kDecodeEnded : kDecodeFailed; }

// Ends the run for good; later mp4_decode calls repeat the same result. The warning is left out
// when the stage is stopping, since reads then fail for no fault of the file.
int32_t stop(const char* reason) {
  if (dec_running()) ENGINE_WARN("MP4/AAC: %s", reason);
  g_run.done = true;
  return ended_result();
}

void free_codecs() {
  if (g_run.alac) alac_free(g_run.alac);
  if (g_run.aac) aac_free(g_run.aac);
  g_run.alac = nullptr;
  g_run.aac = nullptr;
}

// Trims before it writes. With drop at 2112 and packets of 1024 frames, two packets vanish whole
// and the third loses 64, so 960 frames are written. The track is announced at the first frame
// that survives.
void mp4_write_frames(const int32_t* frames, uint64_t n) {
  uint64_t d = std::min(n, g_run.drop);
  frames += 2 * d;
  n -= d;
  g_run.drop -= d;
  if (g_run.allowed != kUnbounded) {
    n = std::min(n, g_run.allowed);
    g_run.allowed -= n;
  }
  if (n == 0) return;
  if (!g_run.started) {
    decode_start_track(g_run.output_rate, g_run.bits, 0);
    g_run.started = true;
  }
  dec_write(frames, size_t(n));
}

// Writes the frames the AAC decoder still holds at the end. They pass through the same trimming,
// so the length limit also covers them.
void drain_aac() {
  if (!g_run.aac || !dec_running()) return;
  int32_t n = aac_end(g_run.aac);
  if (n > 0) mp4_write_frames(g_run.aac->frames.data(), uint64_t(n));
}

int32_t end_of_stream() {
  drain_aac();
  g_run.done = true;
  return ended_result();
}

// Uses the first size bytes of g_sample. A damaged ALAC packet is skipped and the run goes on,
// while an AAC error returns false and ends it. frame_limit cuts ALAC output alone, for instance a
// last packet whose table duration is shorter than its frame.
bool decode_packet(size_t size, uint64_t frame_limit) {
  if (g_run.kind == MP4_CODEC_ALAC) {
    int32_t n = alac_decode_packet(g_run.alac, g_sample.data(), size, g_alac_frames.data());
    if (n < 0) {
      ENGINE_WARN("ALAC: damaged frame skipped");
      return true;
    }
    mp4_write_frames(g_alac_frames.data(), std::min<uint64_t>(frame_limit, uint64_t(n)));
    return true;
  }
  int32_t n = aac_feed(g_run.aac, g_sample.data(), size);
  if (n < 0) return false;
  mp4_write_frames(g_run.aac->frames.data(), uint64_t(n));
  return true;
}

// The buffer grows and is not shrunk, so it can be longer than the packet and the size must be
// passed along separately.
bool grow_sample(size_t size) {
  if (g_sample.size() >= size) return true;
  try {
    g_sample.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Reads and decodes one packet at an absolute file offset. At position 4600, a sample at 5000
// first skips 400 bytes; one at 4000 cannot be reached, because the stream does not go backwards.
int32_t mp4_read_sample(uint64_t offset, uint32_t size, uint64_t frame_limit) {
  if (offset < g_run.pos) return stop("samples out of order in the file");
  if (offset > g_run.pos) {
    if (!dec_skip(size_t(offset - g_run.pos))) {
      if (!dec_running()) return kDecodeAgain;
      // The skip failed while the stage still runs, so the file ends before this sample.
      g_run.done = true;
      return ended_result();
    }
    g_run.pos = offset;
  }
  // The size comes from the file, so it is checked before memory is allocated for it.
  if (size == 0 || size > kMaxSampleBytes || !grow_sample(size)) return stop("bad sample size");
  if (!dec_read_exact(g_sample.data(), size)) {
    if (!dec_running()) return kDecodeAgain;
    // A file cut off inside a packet still plays what came before it, including the frames the AAC
    // decoder holds.
    drain_aac();
    if (g_run.started) {
      g_run.done = true;
      return kDecodeEnded;
    }
    return stop("the file ends early");
  }
  g_run.pos += size;
  if (!decode_packet(size, frame_limit)) return stop("decoder error");
  if (g_run.allowed == 0) g_run.state = STEP_DRAIN;
  return kDecodeAgain;
}

// Opens the codec for a kept table (first sample given) and works out the trimming.
bool open_codec(int32_t id, uint32_t first_sample) {
  Mp4Track tr;
  {
    std::shared_lock<std::shared_mutex> lk(g_kept_lock);
    KeptSampleTable* k = mp4_find_kept(id);
    // stop is called for its warning and for setting done; its result is dropped because this
    // function answers with a bool.
    if (!k) return stop("lost the sample table"), false;
    tr = k->track;  // the scalar fields; the arrays are read under the lock below
  }
  const Mp4SampleTable& t = tr.table;
  uint32_t rate = 0;
  if (t.codec == MP4_CODEC_ALAC) {
    AlacConfig cfg;
    if (!alac_parse_cookie(t.config, size_t(t.config_length), &cfg)) {
      ENGINE_WARN("ALAC: unusable decoder configuration");
      return stop("decoder error"), false;
    }
    g_run.alac = alac_alloc(cfg);
    if (!g_run.alac) return stop("out of memory"), false;
    try {
      // Room for one full ALAC frame as interleaved stereo, the most decode_packet writes at once.
      g_alac_frames.resize(size_t(cfg.frame_length) * 2);
    } catch (const std::bad_alloc&) {
      return stop("out of memory"), false;
    }
    rate = cfg.sample_rate ? cfg.sample_rate : t.timescale;
    g_run.bits = cfg.bit_depth;
    ENGINE_INFO("ALAC: %u Hz, %u bits, %u channel(s)", rate, cfg.bit_depth, cfg.channels);
  } else if (t.codec == MP4_CODEC_AAC) {
    uint32_t ot = 0, asc_rate = 0, chcfg = 0;
    if (!aac_parse_asc(t.config, size_t(t.config_length), &ot, &asc_rate, &chcfg)) {
      ENGINE_WARN("AAC: unusable AudioSpecificConfig");
      return stop("decoder error"), false;
    }
    // A channel configuration of 0 gives no count, so the one from the container is used.
    uint32_t channels = chcfg ? chcfg : t.channels;
    std::string reason;
    g_run.aac = aac_find_decoder(t.config, size_t(t.config_length), asc_rate, channels, &reason);
    if (!g_run.aac) {
      ENGINE_WARN("AAC: %s", reason.c_str());
      g_run.done = true;
      return false;
    }
    // The decoder's output rate can differ from the configured one. All trimming below is counted
    // at the output rate.
    rate = aac_output_rate(g_run.aac);
    g_run.bits = 0;
    ENGINE_INFO("AAC: object type %u, %u Hz (decoder output %u Hz), %u channel(s)", ot, asc_rate, rate, channels);
  } else {
    return stop("decoder error"), false;
  }
  g_run.kind = t.codec;
  g_run.output_rate = rate;

  uint64_t lead_in = 0, length = 0;
  // For AAC these values take precedence over the edit list and are used as they are, without
  // scaling.
  if (t.codec == MP4_CODEC_AAC && tr.smpb_present) {
    lead_in = tr.encoder_delay;
    length = tr.full_length;
  } else {
    // The edit's start is in media time units: 1024 units at a timescale of 24000 are 2048 frames
    // at an output rate of 48000.
    if (tr.edit_present && tr.edit_media_time > 0 && t.timescale)
      lead_in = uint64_t(rate) * tr.edit_media_time / t.timescale;
    // The edit's duration is in movie time units: 180000 at a movie timescale of 1000 are 7938000
    // frames at 44100 Hz.
    if (tr.edit_present && tr.edit_duration && t.movie_timescale)
      length = tr.edit_duration * rate / t.movie_timescale;
  }
  uint64_t time = 0, extra = 0;
  {
    std::unique_lock<std::shared_mutex> lk(g_kept_lock);
    KeptSampleTable* k = mp4_find_kept(id);
    // The slot may have been taken over while the codec was being opened without the lock; the
    // start time then stays 0.
    if (k) {
      k->output_rate = rate;
      k->lead_in = lead_in;
      k->length = length;
      if (t.timescale) {
        time = uint64_t(rate) * mp4_sample_time(&k->track.table, first_sample) / t.timescale;
        // An AAC packet needs the one before it to decode properly. After a seek the first packet
        // therefore serves as warm-up, and its duration is added to what gets dropped.
        if (t.codec == MP4_CODEC_AAC && first_sample > 0)
          extra = uint64_t(rate) * mp4_sample_duration(&k->track.table, first_sample) / t.timescale;
      }
    }
  }
  // With 1024-frame packets at equal rates and a lead-in of 2112, sample 0 drops 2112. Sample 1
  // starts at 1024 and drops the remaining 1088; sample 10 lies past the lead-in and drops just
  // its warm-up, 1024.
  g_run.drop = time + extra < lead_in ? lead_in - time : extra;
  if (length) {
    // Frames of the trimmed track that lie before the starting point. For sample 10 above this is
    // 10240 + 1024 - 2112 = 9152, which comes off the total length.
    uint64_t past = time + extra > lead_in ? time + extra - lead_in : 0;
    g_run.allowed = length > past ? length - past : 0;
  } else {
    g_run.allowed = kUnbounded;
  }

  // mp4_seek_info hands out a reference to this record, so it is updated under the decoder lock,
  // taken after g_kept_lock has been released.
  std::lock_guard<std::mutex> lk(dec_lock());
  g_seek_info.valid = 1;
  g_seek_info.kept_table_id = id;
  g_seek_info.output_rate = rate;
  g_seek_info.bits = g_run.bits;
  std::snprintf(g_seek_info.codec, sizeof g_seek_info.codec, "%s", t.codec == MP4_CODEC_ALAC ? "ALAC" : "AAC");
  // The trimmed length is preferred; the table's own duration, which includes the encoder delay,
  // is the fallback.
  if (length && rate) g_seek_info.length_ms = int32_t(length * 1000 / rate);
  else if (t.timescale) g_seek_info.length_ms = int32_t(t.duration * 1000 / t.timescale);
  else g_seek_info.length_ms = 0;
  return true;
}

void reset_run() {
  // Codecs and fragment track are released before the memset, which would otherwise wipe the last
  // pointers to them.
  free_codecs();
  mp4_clear_track(&g_run.frag_track);
  std::memset(&g_run, 0, sizeof g_run);
  // Zero would mean "nothing may be written" and "the media data ends at byte 0", so both limits
  // are set after the clearing.
  g_run.allowed = kUnbounded;
  g_run.mdat_end = kUnbounded;
  g_run.params = g_open_params;
  std::memcpy(g_run.url, g_open_url, sizeof g_run.url);
  // The copied parameters still point at the caller's string; from here on they point at the run's
  // own copy.
  g_run.params.url = g_run.url[0] ? g_run.url : nullptr;
  if (!g_frag_list) g_frag_list = new (std::nothrow) Mp4FragmentSample[kFragmentListEntries];

  if (g_run.params.adts_aac) {
    g_run.state = STEP_ADTS;
    return;
  }
  if (g_run.params.kept_table_id == 0) {
    g_run.state = STEP_BOXES;
    return;
  }
  int32_t id = int32_t(g_run.params.kept_table_id);
  bool found = false;
  {
    std::unique_lock<std::shared_mutex> lk(g_kept_lock);
    KeptSampleTable* k = mp4_find_kept(id);
    if (k && g_run.params.first_sample < k->track.table.sample_count) {
      found = true;
      // A resumed stream is expected to begin at this sample's first byte, so positions continue
      // from its absolute offset.
      g_run.pos = k->track.table.offsets[g_run.params.first_sample];
      g_run.mdat_end = k->stream_end ? k->stream_end : kUnbounded;
      // Marks the table as recently used, so that storing another one replaces an older table
      // first.
      k->store_counter = ++g_kept_counter;
    }
  }
  if (!found) {
    ENGINE_WARN("MP4: the seek's sample table is no longer kept");
    g_run.done = true;
    g_run.state = STEP_DRAIN;
    return;
  }
  g_run.current_id = id;
  g_run.next_sample = g_run.params.first_sample;
  // The index is already known, so one met later in the stream is skipped.
  g_run.moov_seen = true;
  if (open_codec(id, g_run.params.first_sample)) {
    g_run.state = STEP_RESUMED;
  } else {
    g_run.done = true;
    g_run.state = STEP_DRAIN;
  }
}

// ---- range reads for an index that follows the audio ----

bool http_range(uint64_t offset, uint64_t n, uint8_t* dest) {
  // Reads exactly n bytes at offset into dest, from a local file or by an HTTP range request. A
  // short answer is a failure, though dest may then be partly written.
  const char* url = g_run.url;
  if (is_file_url(url)) return read_local_range(url, offset, n, dest);
  std::string u = url;
  size_t scheme_end = u.find("://");
  if (scheme_end == std::string::npos) return false;
  size_t path_start = u.find('/', scheme_end + 3);
  std::string origin = path_start == std::string::npos ? u : u.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : u.substr(path_start);
  // A very long path is retried without its query part.
  if (path.size() > 2048) path = path.substr(0, path.find('?'));
  // A line break would add header lines of its own.
  if (u.find_first_of("\r\n") != std::string::npos) return false;
  httplib::Client cli(origin);
  if (!cli.is_valid()) return false;
  cli.set_connection_timeout(kHttpTimeoutSeconds, 0);
  cli.set_read_timeout(kHttpTimeoutSeconds, 0);
  cli.set_write_timeout(kHttpTimeoutSeconds, 0);
  // A redirect is not followed; its status is not 206, so the fetch fails.
  cli.set_follow_location(false);
  char range[80];
  // Both ends of a range are inclusive: 16 bytes at offset 1000 are "bytes=1000-1015".
  std::snprintf(range, sizeof range, "bytes=%llu-%llu", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(offset + n - 1));
  httplib::Headers headers = {{"Range", range}, {"User-Agent", "Quenrick"}};
  uint64_t got = 0;
  int status = 0;
  cli.Get(
      path.c_str(), headers,
      [&](const httplib::Response& r) {
        status = r.status;
        // Any other answer is cut off before its body. A plain 200 would send the file from byte
        // 0, which is not the data asked for.
        return r.status == 206;
      },
      [&](const char* data, size_t len) {
        if (!dec_running()) return false;
        size_t take = size_t(std::min<uint64_t>(len, n - got));
        std::memcpy(dest + got, data, take);
        got += take;
        // Returning false once dest is full cancels the transfer, so the result of Get says
        // nothing about success and the byte count decides.
        return got < n;
      });
  if (status != 0 && status != 206) {
    ENGINE_WARN("MP4: the server answered %d to a range request for the index", status);
    return false;
  }
  return got == n;
}

// Walks the boxes from start, which must be a box boundary, reading headers alone until it meets
// the index. It gives up after 32 boxes.
bool mp4_fetch_moov(uint64_t start, std::vector<uint8_t>& out) {
  uint64_t at = start;
  for (int i = 0; i < 32; ++i) {
    uint8_t h[16];
    size_t have = 16;
    // A large header takes 16 bytes, but the last box of a file may have just 8 left, and then the
    // longer request comes back short.
    if (!http_range(at, 16, h)) {
      if (!http_range(at, 8, h)) return false;
      have = 8;
    }
    uint64_t size = be32(h);
    uint64_t header = 8;
    if (size == 1) {
      if (have < 16) return false;
      size = be64(h + 8);
      header = 16;
    }
    // This also rejects size 0, a box that runs to the end of the file.
    if (size < header) return false;
    if (std::memcmp(h + 4, "moov", 4) == 0) {
      uint64_t payload = size - header;
      if (payload > kMaxIndexBox) return false;
      try {
        out.resize(size_t(payload));
      } catch (const std::bad_alloc&) {
        return false;
      }
      return payload == 0 || http_range(at + header, payload, out.data());
    }
    at += size;
  }
  return false;
}

// Reads a box payload whole into memory.
bool read_payload(uint64_t payload, std::vector<uint8_t>& out, const char** reason) {
  try {
    out.resize(size_t(payload));
  } catch (const std::bad_alloc&) {
    *reason = "out of memory";
    return false;
  }
  if (payload && !dec_read_exact(out.data(), size_t(payload))) {
    *reason = "the file ends early";
    return false;
  }
  g_run.pos += payload;
  return true;
}

// g_run.pos moves only after a successful skip, so it stays in step with the bytes taken from the
// stage.
bool skip_bytes(uint64_t n) {
  if (n == 0) return true;
  if (!dec_skip(size_t(n))) return false;
  g_run.pos += n;
  return true;
}

int32_t fail_index(const char* reason) {
  if (dec_running()) ENGINE_WARN("MP4: %s", reason ? reason : "unreadable index");
  g_run.done = true;
  return ended_result();
}

// One box as its header gives it: where it starts, its type, and its payload's length
// (kUnbounded when it runs to the end of the file).
struct BoxHead {
  uint64_t start = 0;
  char type[4] = {};
  uint64_t payload = 0;
  bool unbounded = false;
};

// Reads the next box's header: nothing when it was read, else the step's result.
std::optional<int32_t> read_box_head(BoxHead& box) {
  // Taken before the header is read, because mp4_parse_fragment needs the position of the box
  // itself.
  box.start = g_run.pos;
  uint8_t h[16];
  bool eos = false;
  // Not an exact read, so that an end between two boxes can be told from an end inside a header.
  size_t got = dec_read(h, 8, &eos);
  if (got == 0) {
    if (!dec_running()) return kDecodeAgain;
    if (eos) {
      drain_aac();
      if (g_run.started) {
        g_run.done = true;
        return kDecodeEnded;
      }
      return stop("no audio found in the file");
    }
  }
  if (got < 8 && !dec_read_exact(h + got, 8 - got)) {
    if (!dec_running()) return kDecodeAgain;
    return stop("the file ends inside a box header");
  }
  g_run.pos += 8;
  uint64_t size = be32(h);
  uint64_t header = 8;
  // Size 1 means that the real size follows as 64 bits, which makes the header 16 bytes long.
  if (size == 1) {
    if (!dec_read_exact(h + 8, 8)) {
      if (!dec_running()) return kDecodeAgain;
      return stop("the file ends inside a box header");
    }
    g_run.pos += 8;
    size = be64(h + 8);
    header = 16;
    if (size >= 1 && size < 8) return stop("damaged box");
  } else if (size >= 2 && size < 8) {
    return stop("damaged box");
  }
  // The size includes the header, so a smaller one would wrap the payload length below. A 64-bit
  // size of 12, for example, is under its 16-byte header.
  if (size != 0 && size < header) return stop("damaged box");
  box.unbounded = size == 0;
  box.payload = box.unbounded ? kUnbounded : size - header;
  std::memcpy(box.type, h + 4, 4);
  return std::nullopt;
}

// The index: kept as the sample table, or as the track fragments describe.
int32_t take_moov(const BoxHead& box) {
  if (g_run.moov_seen) {
    if (box.unbounded || !skip_bytes(box.payload)) return end_of_stream();
    return kDecodeAgain;
  }
  if (box.unbounded || box.payload > kMaxIndexBox) return stop("index box too large");
  std::vector<uint8_t> moov;
  const char* why = nullptr;
  if (!read_payload(box.payload, moov, &why)) return stop(why);
  Mp4Track track;
  const char* reason = nullptr;
  if (!mp4_parse_moov(moov.data(), moov.size(), &track, &reason)) return fail_index(reason);
  g_run.moov_seen = true;
  if (track.fragmented) {
    mp4_clear_track(&g_run.frag_track);
    g_run.frag_track = track;
    ENGINE_INFO("MP4: fragmented file");
  } else {
    // The table's arrays move into the kept slot. The end of the media data is not known yet, so 0
    // is stored and take_mdat fills it in.
    g_run.current_id = mp4_keep_table(&track, 0);
  }
  return kDecodeAgain;
}

// A fragment's header: the samples of the media data that follows.
int32_t take_moof(const BoxHead& box) {
  // Without a fragmented index there is nothing to interpret the fragment with, so it is skipped.
  if (!g_run.moov_seen || !g_run.frag_track.fragmented) {
    if (box.unbounded || !skip_bytes(box.payload)) return end_of_stream();
    return kDecodeAgain;
  }
  if (box.unbounded || box.payload > kMaxIndexBox) return stop("fragment header too large");
  std::vector<uint8_t> moof;
  const char* why = nullptr;
  if (!read_payload(box.payload, moof, &why)) return stop(why);
  if (!g_frag_list) return stop("out of memory");
  int32_t n = mp4_parse_fragment(moof.data(), moof.size(), box.start, &g_run.frag_track, g_frag_list,
                                 kFragmentListEntries);
  if (n < 0) return stop("unreadable fragment");
  g_run.frag_count = uint32_t(n);
  g_run.frag_index = 0;
  return kDecodeAgain;
}

// Media data: decoding starts at its first sample (the index fetched first when it
// comes after the audio).
int32_t take_mdat(const BoxHead& box) {
  // The header has been consumed, so the position is that of the first payload byte.
  const uint64_t end = box.unbounded ? kUnbounded : g_run.pos + box.payload;
  if (g_run.moov_seen && g_run.frag_track.fragmented) {
    if (!g_run.alac && !g_run.aac) {
      // The kept table frees its arrays when it is replaced. Sharing them with frag_track would
      // free them twice.
      Mp4Track copy = g_run.frag_track;  // without its arrays: fragments bring their own samples
      copy.table.sizes = nullptr;
      copy.table.offsets = nullptr;
      copy.table.runs = nullptr;
      copy.table.sample_count = 0;
      copy.table.run_count = 0;
      g_run.current_id = mp4_keep_table(&copy, 0);
      if (!open_codec(g_run.current_id, 0)) {
        g_run.done = true;
        return ended_result();
      }
    }
    g_run.mdat_end = end;
    g_run.state = STEP_FRAGMENTS;
    return kDecodeAgain;
  }
  if (!g_run.moov_seen) {
    if (box.unbounded || !g_run.params.url)
      return stop("the file's index is after its audio and can't be fetched");
    ENGINE_INFO("MP4: index after the audio - fetching it from byte %llu", static_cast<unsigned long long>(end));
    std::vector<uint8_t> moov;
    // The end of this box is where the next one starts, so the search begins there. The stream
    // itself stays at the first byte of audio.
    if (!mp4_fetch_moov(end, moov)) return stop("could not fetch the file's index");
    Mp4Track track;
    const char* reason = nullptr;
    if (!mp4_parse_moov(moov.data(), moov.size(), &track, &reason)) return fail_index(reason);
    if (track.fragmented) {
      mp4_clear_track(&track);
      return stop("unsupported layout");
    }
    g_run.moov_seen = true;
    g_run.current_id = mp4_keep_table(&track, end);
  } else if (!box.unbounded) {
    std::unique_lock<std::shared_mutex> lk(g_kept_lock);
    KeptSampleTable* k = mp4_find_kept(g_run.current_id);
    // Only the first media data box sets the end; later ones leave it as it is.
    if (k && k->stream_end == 0) k->stream_end = end;
  }
  uint32_t next = 0;
  {
    std::shared_lock<std::shared_mutex> lk(g_kept_lock);
    KeptSampleTable* k = mp4_find_kept(g_run.current_id);
    if (!k) return stop("lost the sample table");
    // Samples that lie before the current position can no longer be read from a forward stream, so
    // they are passed over.
    next = g_run.next_sample;
    while (next < k->track.table.sample_count && k->track.table.offsets[next] < g_run.pos) ++next;
  }
  g_run.mdat_end = end;
  // A second media data box goes on with the open codec, which keeps its state and the trimming
  // counts.
  if (!g_run.alac && !g_run.aac && !open_codec(g_run.current_id, 0)) {
    g_run.done = true;
    return ended_result();
  }
  g_run.next_sample = next;
  g_run.state = STEP_RESUMED;
  return kDecodeAgain;
}

int32_t step_box() {
  BoxHead box;
  if (const std::optional<int32_t> ended = read_box_head(box)) return *ended;
  if (std::memcmp(box.type, "moov", 4) == 0) return take_moov(box);
  if (std::memcmp(box.type, "moof", 4) == 0) return take_moof(box);
  if (std::memcmp(box.type, "mdat", 4) == 0) return take_mdat(box);
  // A box of another type that runs to the end of the file leaves nothing to look for after it.
  if (box.unbounded) return end_of_stream();
  if (!skip_bytes(box.payload)) {
    if (!dec_running()) return kDecodeAgain;
    return end_of_stream();
  }
  return kDecodeAgain;
}

// Copies the sample's place and size under the lock and releases it before reading, since a read
// can wait on the stream while other threads need the tables.
int32_t mp4_step_resumed() {
  uint64_t offset;
  uint32_t size;
  uint64_t limit = kNoLimit;
  {
    std::shared_lock<std::shared_mutex> lk(g_kept_lock);
    KeptSampleTable* k = mp4_find_kept(g_run.current_id);
    if (!k) return stop("lost the sample table");
    const Mp4SampleTable& t = k->track.table;
    if (g_run.next_sample >= t.sample_count) {
      lk.unlock();
      return end_of_stream();
    }
    offset = t.offsets[g_run.next_sample];
    size = t.sizes[g_run.next_sample];
    if (t.run_count)
      limit = t.timescale ? uint64_t(mp4_sample_duration(&t, g_run.next_sample)) * g_run.output_rate / t.timescale : 0;
  }
  // A sample at or past the end belongs to a later media data box. The rest of this one is skipped
  // and STEP_BOXES looks for the next.
  if (g_run.mdat_end == kUnbounded || offset < g_run.mdat_end) {
    ++g_run.next_sample;
    return mp4_read_sample(offset, size, limit);
  }
  if (!skip_bytes(g_run.mdat_end > g_run.pos ? g_run.mdat_end - g_run.pos : 0)) {
    if (!dec_running()) return kDecodeAgain;
    return end_of_stream();
  }
  g_run.state = STEP_BOXES;
  return kDecodeAgain;
}

int32_t step_fragments() {
  if (g_run.frag_index < g_run.frag_count) {
    const Mp4FragmentSample& s = g_frag_list[g_run.frag_index++];
    uint32_t ts = g_run.frag_track.table.timescale;
    // A duration of 0 sets no limit. Otherwise it is converted to output frames, which matters for
    // ALAC.
    uint64_t limit = s.duration && ts ? uint64_t(s.duration) * g_run.output_rate / ts : kNoLimit;
    return mp4_read_sample(s.offset, s.size, limit);
  }
  if (g_run.mdat_end != kUnbounded && g_run.mdat_end > g_run.pos && !skip_bytes(g_run.mdat_end - g_run.pos)) {
    if (!dec_running()) return kDecodeAgain;
    g_run.done = true;
    return ended_result();
  }
  g_run.state = STEP_BOXES;
  return kDecodeAgain;
}

int32_t step_adts() {
  if (!g_run.adts_end) {
    // An ADTS frame length has 13 bits, at most 8191, so filling past that level puts any whole
    // frame in the buffer unless the input ends.
    while (g_run.adts_fill <= kAdtsFillLevel && g_run.adts_fill < kAdtsBufferBytes) {
      bool eos = false;
      size_t n = dec_read(g_adts + g_run.adts_fill, kAdtsBufferBytes - g_run.adts_fill, &eos);
      g_run.adts_fill += n;
      if (eos) {
        g_run.adts_end = true;
        break;
      }
      if (n == 0) break;
    }
    if (g_run.adts_fill == 0 && !g_run.adts_end) return kDecodeAgain;
  }
  if (!g_run.id3_tested && g_run.adts_fill > 9) {
    g_run.id3_tested = true;
    if (std::memcmp(g_adts, "ID3", 3) == 0) {
      // The tag size has 7 bits per byte: 0, 0, 2, 1 is 2 * 128 + 1 = 257. The 10-byte header is
      // not included, nor is the 10-byte footer announced by the flag.
      uint64_t tag = (uint64_t(g_adts[6] & 0x7F) << 21) | (uint64_t(g_adts[7] & 0x7F) << 14) |
                     (uint64_t(g_adts[8] & 0x7F) << 7) | uint64_t(g_adts[9] & 0x7F);
      tag += 10;
      if (g_adts[5] & 0x10) tag += 10;
      if (tag <= g_run.adts_fill) {
        std::memmove(g_adts, g_adts + tag, g_run.adts_fill - size_t(tag));
        g_run.adts_fill -= size_t(tag);
      } else {
        uint64_t rest = tag - g_run.adts_fill;
        g_run.adts_fill = 0;
        if (!dec_skip(size_t(rest))) {
          if (!dec_running()) return kDecodeAgain;
          // The input ended inside the tag, so the next call finds no frames and finishes.
          g_run.adts_end = true;
        }
      }
      return kDecodeAgain;
    }
  }
  size_t i = 0;
  size_t frame_length = 0, header = 7;
  bool synced = false;
  for (; i + 7 <= g_run.adts_fill; ++i) {
    const uint8_t* p = g_adts + i;
    // Twelve sync bits and two zero layer bits. The mask leaves out the version bit and the
    // checksum bit, so both 0xF1 and 0xF9 pass.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) continue;
    // A clear lowest bit means that a 2-byte checksum follows the 7-byte header.
    header = (p[1] & 1) ? 7 : 9;
    frame_length = (size_t(p[3] & 3) << 11) | (size_t(p[4]) << 3) | (p[5] >> 5);
    uint32_t fi = (p[2] >> 2) & 15;
    // Audio data can imitate the sync bits, so the length and the rate index must also make sense
    // before the position is accepted.
    if (frame_length > header && fi < 13) {
      synced = true;
      break;
    }
  }
  if (i > 0) {
    // Bytes before the frame start are dropped. When none was found, the last 6 stay, as they may
    // begin a header that continues in the next read.
    std::memmove(g_adts, g_adts + i, g_run.adts_fill - i);
    g_run.adts_fill -= i;
  }
  if (synced && frame_length <= g_run.adts_fill) {
    const uint8_t* p = g_adts;
    uint32_t profile = p[2] >> 6;
    uint32_t fi = (p[2] >> 2) & 15;
    uint32_t chcfg = ((p[2] & 1) << 2) | (p[3] >> 6);
    if (!g_run.aac) {
      uint8_t asc[2];
      uint32_t ot = profile + 1;
      // Builds the two-byte AAC configuration an MP4 file would carry. Profile 1, rate index 4 and
      // 2 channels give object type 2 and the bytes 0x12 0x10.
      asc[0] = uint8_t((ot << 3) | (fi >> 1));
      asc[1] = uint8_t(((fi & 1) << 7) | (chcfg << 3));
      std::string reason;
      uint32_t channels = chcfg ? chcfg : 2;
      g_run.aac = aac_find_decoder(asc, 2, kAacRates[fi], channels, &reason);
      if (!g_run.aac) {
        ENGINE_WARN("AAC: %s", reason.c_str());
        g_run.done = true;
        return ended_result();
      }
      g_run.kind = MP4_CODEC_AAC;
      g_run.output_rate = aac_output_rate(g_run.aac);
      g_run.bits = 0;
      ENGINE_INFO("AAC (ADTS): profile %u, %u Hz (decoder output %u Hz), %u channel(s)", profile, kAacRates[fi],
                  g_run.output_rate, channels);
      std::lock_guard<std::mutex> lk(dec_lock());
      std::snprintf(g_seek_info.codec, sizeof g_seek_info.codec, "AAC");
    }
    size_t body = frame_length - header;
    if (!grow_sample(body)) return stop("out of memory");
    // The decoder gets the packet without its ADTS header, copied out before the buffer is moved
    // down over it.
    std::memcpy(g_sample.data(), g_adts + header, body);
    std::memmove(g_adts, g_adts + frame_length, g_run.adts_fill - frame_length);
    g_run.adts_fill -= frame_length;
    if (!decode_packet(body, kNoLimit)) return stop("decoder error");
    return kDecodeAgain;
  }
  // No complete frame is left and no more input will come; a cut-off last frame is dropped.
  if (g_run.adts_end) {
    drain_aac();
    if (g_run.started) {
      g_run.done = true;
      return kDecodeEnded;
    }
    return stop("no AAC frames found");
  }
  if (!synced && g_run.adts_fill >= kAdtsBufferBytes) {
    // A full buffer without a frame start: keep only what could begin a header.
    std::memmove(g_adts, g_adts + g_run.adts_fill - 6, 6);
    g_run.adts_fill = 6;
  }
  return kDecodeAgain;
}

void mp4_open(const DecoderParams* params, const DecoderOps*) {
  g_open_params = params ? *params : DecoderParams{};
  g_open_url[0] = 0;
  if (params && params->url) std::snprintf(g_open_url, sizeof g_open_url, "%s", params->url);
  // The stage opens decoders with the decoder lock held.
  if (!params || params->kept_table_id == 0) std::memset(&g_seek_info, 0, sizeof g_seek_info);
  // Raised last, after the parameters and the URL it announces are in place.
  g_reset.exchange(true);
}

// The kept tables stay, so a seek can still reopen the file at a sample.
void mp4_close() {
  free_codecs();
  mp4_clear_track(&g_run.frag_track);
}

int32_t mp4_decode() {
  // Comes before the check of done, which may still be set from the previous track.
  if (g_reset.exchange(false)) reset_run();
  if (g_run.done) return ended_result();
  switch (g_run.state) {
    case STEP_BOXES: return step_box();
    case STEP_RESUMED: return mp4_step_resumed();
    case STEP_FRAGMENTS: return step_fragments();
    case STEP_ADTS: return step_adts();
    default:
      drain_aac();
      g_run.done = true;
      return ended_result();
  }
}

const DecoderOps kMp4Ops = {'a', "MP4", mp4_open, mp4_close, mp4_decode};

}  // namespace

int32_t mp4_keep_table(Mp4Track* track, uint64_t stream_end) {
  std::unique_lock<std::shared_mutex> lk(g_kept_lock);
  KeptSampleTable* slot = nullptr;
  for (auto& k : g_kept)
    if (k.id == 0) {
      slot = &k;
      break;
    }
  if (!slot) {
    slot = &g_kept[0];
    // No slot is free, so the one stored or resumed longest ago gives up its table.
    for (auto& k : g_kept)
      if (k.store_counter < slot->store_counter) slot = &k;
    mp4_free_table(&slot->track.table);
  }
  int32_t id = int32_t(g_next_id);
  // Wraps past 0, which marks a free slot.
  g_next_id = g_next_id == 0xFFFFFFFFu ? 1 : g_next_id + 1;
  std::memset(slot, 0, sizeof *slot);
  slot->id = id;
  slot->store_counter = ++g_kept_counter;
  slot->track = *track;
  // The slot now owns the arrays; clearing the caller's copy keeps them from being freed through
  // it as well.
  std::memset(track, 0, sizeof *track);
  slot->stream_end = stream_end;
  return id;
}

bool mp4_table_kept(int32_t id) {
  std::shared_lock<std::shared_mutex> lk(g_kept_lock);
  return mp4_find_kept(id) != nullptr;
}

const Mp4SeekInfo& mp4_seek_info() { return g_seek_info; }

// Finds the packet that plays at ms. With 1024-frame packets at 44100 Hz and a lead-in of 2112,
// 10000 ms is frame 443112, in sample 432. That sample starts at 442368, or 9983 ms after the
// trimming, and AAC is fed from sample 431.
bool mp4_seek_lookup(int32_t id, uint32_t ms, uint64_t* byte_offset, uint64_t* stream_end, uint32_t* first_sample,
                     uint32_t* actual_ms) {
  std::shared_lock<std::shared_mutex> lk(g_kept_lock);
  KeptSampleTable* k = mp4_find_kept(id);
  if (!k) return false;
  const Mp4SampleTable& t = k->track.table;
  const uint64_t T = t.timescale, R = k->output_rate;
  // Without samples and both rates no time can be computed, and a fragmented file's kept table has
  // no offsets.
  if (t.sample_count == 0 || T == 0 || R == 0 || k->track.fragmented) return false;
  const uint64_t target = k->lead_in + uint64_t(ms) * R / 1000;
  uint64_t g = 0, first = 0, e = 0;
  bool found = false;
  // Each run covers samples of equal duration, so whole runs are stepped over and one division
  // finds the sample inside the right one.
  for (uint32_t i = 0; i < t.run_count; ++i) {
    const Mp4SttsRun& run = t.runs[i];
    uint64_t end = g + R * run.count * run.duration / T;
    if (target < end) {
      uint64_t per = R * run.duration / T;
      e = first + (per ? (target - g) / per : 0);
      found = true;
      break;
    }
    g = end;
    first += run.count;
  }
  // The time lies past the last sample.
  if (!found || e >= t.sample_count) return false;
  uint32_t sample = uint32_t(e);
  int64_t pos = int64_t(R * mp4_sample_time(&t, sample) / T) - int64_t(k->lead_in);
  *actual_ms = pos > 0 ? uint32_t(uint64_t(pos) * 1000 / R) : 0;
  // AAC starts one packet early as warm-up; open_codec drops that packet's output, so sound begins
  // at the sample found.
  uint32_t feed = (t.codec == MP4_CODEC_AAC && sample > 0) ? sample - 1 : sample;
  *first_sample = feed;
  *byte_offset = t.offsets[feed];
  *stream_end = k->stream_end ? k->stream_end - 1 : 0;
  return true;
}

const DecoderOps* decoder_mp4() {
  ENGINE_INFO("MP4 / M4A (ALAC: own decoder; AAC: FAAD2) and ADTS AAC");
  return &kMp4Ops;
}
