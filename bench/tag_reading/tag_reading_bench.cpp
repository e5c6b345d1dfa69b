// Header and tag reading speed over a generated library.
// Usage: bench_tag_reading [file count] [folder]
//   Writes `file count` small tagged files (WAV, FLAC, AIFF, DSF, DSDIFF, MP3, M4A, in
//   turn) into the folder (a new temporary one when none is given), then reads every
//   file's header and tags as a library scan does and prints files per second. The
//   reference is the FLAC files among them read by libFLAC's own metadata calls in this
//   process, and by one run of metaflac over all of them, in alternating rounds.
#include <FLAC/metadata.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/library/audio_header.h"
#include "server/library/library_index.h"
#include "tests/server/library/tags/byte_builder.h"

using namespace tagtest;
namespace fs = std::filesystem;

namespace {

constexpr int kDefaultFiles = 10000;

// Builds the ID3 tag that the AIFF, DSF, DSDIFF and MP3 files share. The first byte of each text
// frame is its encoding: 0 for Latin-1, 1 for UTF-16 with a byte order mark, so both paths get
// read. The artist literal needs its explicit length of 8 because of the embedded zeros, and it is
// split after \xFE because the A would otherwise be taken as another hex digit.
Bytes id3_block(int version, int n) {
  std::string i = std::to_string(n);
  return id3_tag(version, id3_frame(version, "TIT2", text(0, "Title " + i)) +
                              id3_frame(version, "TPE1", text(1, Bytes("\xFF\xFE" "A\0r\0t\0", 8))) +
                              id3_frame(version, "TALB", text(0, "Album " + std::to_string(n / 12))) +
                              id3_frame(version, "TRCK", text(0, std::to_string(n % 12 + 1))) +
                              id3_frame(version, "TCON", text(0, "(17)")),
                 0, 256);
}

struct Template {
  const char* ext;
  Bytes (*make)(int n);
};

Bytes make_wav(int n) {
  Bytes info = "INFO" + riff_chunk("INAM", "Title " + std::to_string(n)) + riff_chunk("IART", "Artist") +
               riff_chunk("ITRK", std::to_string(n % 12 + 1));
  return wav_file("RIFF", riff_chunk("fmt ", fmt_payload(1, 2, 44100, 16)) + riff_chunk("LIST", info) +
                              riff_chunk("data", Bytes(2048, '\0')));
}
// Block types in file order are 0 stream info, 4 Vorbis comment, 6 picture and 1 padding. Only the
// final block may carry the last-block flag, since a reader stops looking for metadata there. The
// trailing 0x55 bytes stand where audio would be and are not valid frames.
Bytes make_flac(int n) {
  Bytes vc = vorbis_block({"TITLE=Title " + std::to_string(n), "ARTIST=Artist", "ALBUM=Album",
                           "TRACKNUMBER=" + std::to_string(n % 12 + 1), "DATE=2001", "GENRE=Rock"});
  return "fLaC" + flac_block(0, flac_streaminfo(96000, 2, 24, 96000 * 200), false) + flac_block(4, vc, false) +
         flac_block(6, flac_picture(3, jpeg_bytes() + Bytes(512, 'j')), false) +
         flac_block(1, Bytes(1024, '\0'), true) + Bytes(2048, '\x55');
}
Bytes make_aiff(int n) {
  // AIFF stores the rate as an 80-bit float: exponent 0x400E is 16398, less the bias 16383 gives
  // 15, and the mantissa with 0xAC44 in its top 16 bits then yields 44100. The frame count gives
  // 200 seconds.
  Bytes comm = be(2, 2) + be(44100 * 200, 4) + be(16, 2) + be(0x400E, 2) + be(0xAC44000000000000ULL, 8);
  // The tag sits behind the sound chunk, so a reader has to step over the audio to reach it.
  Bytes body = "AIFF" + aiff_chunk("COMM", comm) + aiff_chunk("SSND", Bytes(2048, '\0')) +
               aiff_chunk("ID3 ", id3_block(3, n));
  return "FORM" + be(body.size(), 4) + body;
}
Bytes make_dsf(int n) { return dsf_file(2, 2822400, 4096 * 8, id3_block(3, n)); }
Bytes make_dff(int n) {
  return dff_file(2822400, 2, dff_chunk("DSD ", Bytes(4096, '\x69')), dff_chunk("ID3 ", id3_block(4, n)));
}
Bytes make_mp3(int n) {
  // This header means MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no padding, so a frame is 144 *
  // 128000 / 44100 = 417 bytes, rounded down. Both frame kinds are filled up to that length so the
  // next sync word falls where a parser expects it.
  Bytes frame = Bytes("\xFF\xFB\x90\x00", 4);
  frame.resize(417, '\0');
  // The Xing mark follows the 4 header bytes and 32 bytes of stereo side information. Flag 1 says
  // that a frame count follows; 8000 frames of 1152 samples claim about 209 seconds, though only
  // eight plain frames are written.
  Bytes xing = Bytes("\xFF\xFB\x90\x00", 4) + Bytes(32, '\0') + "Xing" + be(1, 4) + be(8000, 4);
  xing.resize(417, '\0');
  Bytes frames = xing;
  for (int i = 0; i < 8; ++i) frames += frame;
  return id3_block(3, n) + frames + "TAG" + Bytes(125, '\0');
}
Bytes make_m4a(int n) {
  auto item = [](const char* type, const Bytes& v) { return atom(type, atom("data", be(1, 4) + be(0, 4) + v)); };
  // The sample entry is 28 bytes, and its size field below adds 8 for the size and type, making
  // 36. The rate is 16.16 fixed point, hence 44100 followed by a zero half.
  Bytes entry = Bytes(6, '\0') + be(1, 2) + Bytes(8, '\0') + be(2, 2) + be(16, 2) + be(0, 4) + be(44100, 2) + be(0, 2);
  Bytes stsd = atom("stsd", be(0, 4) + be(1, 4) + be(entry.size() + 8, 4) + "mp4a" + entry);
  Bytes mdia = atom("mdia", atom("mdhd", Bytes(12, '\0') + be(44100, 4) + be(44100 * 200, 4) + Bytes(4, '\0')) +
                                atom("hdlr", Bytes(8, '\0') + "soun" + Bytes(12, '\0')) +
                                atom("minf", atom("stbl", stsd + atom("stts", Bytes(512, '\0')))));
  // The track number is written as 4 bytes, which puts it in the second 16-bit field, after the
  // reserved one.
  Bytes ilst = atom("ilst", item("\xA9nam", "Title " + std::to_string(n)) + item("\xA9" "ART", "Artist") +
                                item("trkn", be(n % 12 + 1, 4) + be(0, 4)) + item("covr", jpeg_bytes() + Bytes(512, 'j')));
  Bytes meta = atom("meta", be(0, 4) + atom("hdlr", Bytes(8, '\0') + "mdirappl" + Bytes(9, '\0')) + ilst);
  return atom("ftyp", "M4A ") + atom("moov", atom("trak", mdia) + atom("udta", meta)) + atom("mdat", Bytes(2048, '\0'));
}

// main picks from this table with i % 7, so that divisor must change along with the number of
// entries.
const Template kTemplates[] = {{"wav", make_wav}, {"flac", make_flac}, {"aiff", make_aiff}, {"dsf", make_dsf},
                               {"dff", make_dff}, {"mp3", make_mp3},   {"m4a", make_m4a}};

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : kDefaultFiles;
  if (count <= 0) count = kDefaultFiles;
  fs::path dir;
  // Only a folder created here is deleted at the end; one named by the caller keeps its files.
  bool own_dir = argc <= 2;
  if (own_dir) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/tag-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    dir = tmpl;
  } else {
    dir = argv[2];
    fs::create_directories(dir);
  }

  // Type and size are recorded at generation, which keeps looking them up out of the timed loops.
  struct File {
    std::string path;
    uint32_t type;
    uint64_t size;
  };
  std::vector<File> files;
  files.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // For example, i = 13 gives template 6 and the path "Album 1/2 Track.m4a".
    const Template& t = kTemplates[i % 7];
    fs::path folder = dir / ("Album " + std::to_string(i / 12));
    if (i % 12 == 0) fs::create_directories(folder);
    std::string path = (folder / (std::to_string(i % 12 + 1) + " Track." + t.ext)).string();
    Bytes b = t.make(i);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
    files.push_back({path, library::audio_type_from_extension(t.ext), b.size()});
  }

  const auto seconds_of = [](auto&& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // These pointers refer into files, which must not grow from here on.
  std::vector<const File*> flacs;
  for (const auto& f : files)
    if (f.type == library::kAudioFlac) flacs.push_back(&f);
  std::string metaflac = "metaflac --show-sample-rate --export-tags-to=- --no-filename";
  // The quotes keep the spaces in the generated names from splitting a path into several
  // arguments.
  for (const File* f : flacs) metaflac += " '" + f->path + "'";
  metaflac += " >/dev/null 2>&1";
  const bool have_metaflac = std::system("command -v metaflac >/dev/null 2>&1") == 0;

  // The best of three rounds each, taken in turns so that a busy moment hits all alike.
  constexpr int kRounds = 3;
  double all_secs = 1e9, ours_flac = 1e9, libflac = 1e9, tool = 1e9;
  int ok = 0, titled = 0, lib_titled = 0;
  for (int round = 0; round < kRounds; ++round) {
    all_secs = std::min(all_secs, seconds_of([&] {
      // Reset each round, so the counts describe the last round and not the sum of three.
      ok = titled = 0;
      for (const auto& f : files) {
        library::AudioFacts facts;
        library::TrackTags tags;
        if (library::read_audio_header(f.path, f.type, f.size, facts, tags)) ++ok;
        if (!tags.title.empty()) ++titled;
      }
    }));
    // The same reader over the FLAC files alone, so that the comparison with libFLAC covers
    // identical input.
    ours_flac = std::min(ours_flac, seconds_of([&] {
      for (const File* f : flacs) {
        library::AudioFacts facts;
        library::TrackTags tags;
        library::read_audio_header(f->path, f->type, f->size, facts, tags);
      }
    }));
    libflac = std::min(libflac, seconds_of([&] {
      lib_titled = 0;
      for (const File* f : flacs) {
        FLAC__StreamMetadata info;
        FLAC__StreamMetadata* tags = nullptr;
        FLAC__metadata_get_streaminfo(f->path.c_str(), &info);
        if (FLAC__metadata_get_tags(f->path.c_str(), &tags)) {
          if (FLAC__metadata_object_vorbiscomment_find_entry_from(tags, 0, "TITLE") >= 0) ++lib_titled;
          // The library allocates the tag object on success and the caller has to delete it.
          FLAC__metadata_object_delete(tags);
        }
      }
    }));
    // This time includes starting the shell and the tool.
    if (have_metaflac) tool = std::min(tool, seconds_of([&] { (void)std::system(metaflac.c_str()); }));
  }
  const auto rate = [](size_t n, double secs) { return secs > 0 ? static_cast<double>(n) / secs : 0.0; };

  std::printf("files read:        %d (%d headers, %d with a title)\n", count, ok, titled);
  std::printf("time:              %.3f s (best of %d)\n", all_secs, kRounds);
  std::printf("header+tag speed:  %.0f files/s\n", rate(files.size(), all_secs));
  std::printf("FLAC files:        %zu\n", flacs.size());
  std::printf("  ours:            %.0f files/s (stream info and tags)\n", rate(flacs.size(), ours_flac));
  std::printf("  libFLAC:         %.0f files/s (FLAC__metadata_get_streaminfo and _get_tags, %d with a title)\n",
              rate(flacs.size(), libflac), lib_titled);
  if (have_metaflac)
    std::printf("  metaflac:        %.0f files/s (one run over all of them, rate and tags)\n", rate(flacs.size(), tool));
  else
    std::printf("  metaflac:        not installed\n");
  // Both times cover the same files, so their quotient is the speed ratio: 0.2 s against 0.1 s
  // prints 2.00x.
  std::printf("  ours / libFLAC:  %.2fx the speed\n", libflac > 0 && ours_flac > 0 ? libflac / ours_flac : 0.0);
  if (own_dir) fs::remove_all(dir);
  // Every template writes a title, so a file without a readable header or title makes the run
  // fail, whatever the speeds were.
  return ok == count && titled == count ? 0 : 1;
}
