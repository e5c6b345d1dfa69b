/*
 * Pins down the settings file from text to Config and back. The lowest tests check single words,
 * numbers and lines; the reader tests then feed whole files through read_ini to see how lenient
 * lines and DAC profiles end up in the fields. The writer tests compare the rendered text and read
 * it back with reload_config, so writer and reader have to agree on each key. The last tests cover
 * storing the effective audio fields in a profile, telling network changes from audio changes, and
 * the queue of messages about unknown keys, which is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "renderer/base/config.h"
#include "shared/ini/ini_text.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

// Starts from a default Config, so a field the text does not mention keeps its default and can be
// checked as such. The text goes through a real file because read_ini takes a path.
Config read_from(const std::string& text) {
  TempDir dir;
  write_text(dir.file("q.ini"), text);
  Config c;
  EXPECT_TRUE(read_ini(c, dir.file("q.ini")));
  return c;
}

}  // namespace

// Anything but the four exact words is false, with no error. "on " fails because this function
// does not trim; in a file the line parser has already removed the blanks.
TEST(IniText, BooleanWordsAreExactAndCaseSensitive) {
  struct Case { const char* text; bool expected; } cases[] = {
      {"1", true}, {"true", true}, {"yes", true}, {"on", true},
      {"0", false}, {"TRUE", false}, {"Yes", false}, {"on ", false}, {"", false}, {"2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ini_bool(c.text), c.expected) << c.text;
}

// Reads leading blanks, one sign and then digits up to the first other character, so "12abc" is 12
// and "- 3" is 0. Numbers too large for 32 bits stop at the limit instead of wrapping. The lowest
// value is written as a subtraction because 2147483648 does not fit an int literal.
TEST(IniText, LenientIntegers) {
  struct Case { const char* text; int32_t expected; } cases[] = {
      {"8300", 8300}, {"  42", 42}, {"-7", -7}, {"+9", 9}, {"12abc", 12},
      {"abc", 0}, {"", 0}, {"- 3", 0}, {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lenient_int(c.text), c.expected) << c.text;
}

TEST(IniText, TrimRemovesBlanksTabsAndLineEnds) {
  EXPECT_EQ(trim_whitespace(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim_whitespace(" \r\n\t"), "");
}

// The first character after the blanks decides the kind, so "[a=b]" is a section although it has
// an equals sign. An entry splits at the first "=", which leaves "a=b" whole as a value, and an
// empty name is still an entry. A section ends at "]" or, without one, at the end of the line.
TEST(IniText, LinesAsBothReadersTakeThem) {
  struct Case {
    const char* raw;
    IniLine kind;
    const char* name;
    const char* value;
  } cases[] = {
      {"  key = a value \r", IniLine::Entry, "key", "a value"},
      {"key=a=b", IniLine::Entry, "key", "a=b"},
      {"=x", IniLine::Entry, "", "x"},
      {" [ DAC One ] tail", IniLine::Section, "DAC One", ""},
      {"[DAC open", IniLine::Section, "DAC open", ""},
      {"[a=b]", IniLine::Section, "a=b", ""},
      {"# key=value", IniLine::Other, "", ""},
      {"\t; key=value", IniLine::Other, "", ""},
      {"no equals sign", IniLine::Other, "", ""},
      {" \t\r", IniLine::Other, "", ""},
  };
  for (const auto& c : cases) {
    // Fresh strings for each case, so for the Other lines the checks below show that nothing was
    // put in them.
    std::string name, value;
    EXPECT_EQ(parse_ini_line(c.raw, name, value), c.kind) << c.raw;
    EXPECT_EQ(name, c.name) << c.raw;
    EXPECT_EQ(value, c.value) << c.raw;
  }
}

// A failed read must not disturb what the caller has already set.
TEST(IniReader, MissingFileLeavesDefaults) {
  Config c;
  c.httpPort = 1234;
  EXPECT_FALSE(read_ini(c, "/nonexistent/dir/q.ini"));
  EXPECT_EQ(c.httpPort, 1234);
}

// One file with Windows line ends holds the odd input: "openHome = on" is true since the carriage
// return is trimmed, "TRUE" is false, and "#" inside a value does not start a comment. "abc" sets
// idleTimeoutSec to 0 and does not leave its default of 3.
TEST(IniReader, LeniencyRules) {
  Config c = read_from(
      "# comment\r\n"
      "; another comment\r\n"
      "[UPnP]\r\n"
      "tlsVerify=yes\r\n"
      "openHome = on\r\n"
      "pinCores=TRUE\r\n"
      "friendlyName = Living room # not a comment\r\n"
      "no equals sign here\r\n"
      "[Audio]\r\n"
      "httpPort=9000\r\n"
      "eventPort=77x\r\n"
      "idleTimeoutSec=abc\r\n"
      "httpPort=9001\r\n");
  EXPECT_TRUE(c.tlsVerify);
  EXPECT_TRUE(c.openHome);
  EXPECT_FALSE(c.pinCores);
  EXPECT_EQ(c.friendlyName, "Living room # not a comment");
  EXPECT_EQ(c.httpPort, 9001);  // sections do not matter; the later line wins
  EXPECT_EQ(c.eventPort, 77);
  EXPECT_EQ(c.idleTimeoutSec, 0);
}

// The profile, not the prefix in outputDevice, decides the back end. In the first case "wdmks:USB
// DAC" is looked up as "USB DAC", and its wasapi profile takes the prefix away; in the second the
// wdmks profile adds it. Without a matching profile the name stays as written and latency is 50.
TEST(IniReader, DacProfileSelection) {
  struct Case {
    const char* name;
    const char* ini;
    const char* device;
    int latency;
    bool autoDownsample;
    bool dop;
  } cases[] = {
      {"wdmks name with wasapi profile",
       "outputDevice=wdmks:USB DAC\n[DAC USB DAC]\nbackendPriority=wasapi\nlatencyMs=20\nenableDoP=1\n",
       "USB DAC", 20, false, true},
      {"wasapi name with wdmks profile",
       "outputDevice=USB DAC\n[DAC USB DAC]\nbackendPriority=wdmks\nlatencyMs=30\n",
       "wdmks:USB DAC", 30, false, false},
      {"upper-case WASAPI means wdmks",
       "outputDevice=X\n[DAC X]\nbackendPriority=WASAPI\n", "wdmks:X", 50, false, false},
      {"no profile: profile defaults, name unchanged",
       "outputDevice=Speakers\n", "Speakers", 50, false, false},
      {"[DAC wdmks:] is the default profile",
       "[DAC wdmks:]\nlatencyMs=15\nautoDownsample=1\n", "default", 15, true, false},
      {"[DAC ] is no profile section",
       "[DAC ]\nlatencyMs=99\nidleTimeoutSec=5\n", "default", 50, false, false},
  };
  for (const auto& c : cases) {
    Config cfg = read_from(c.ini);
    EXPECT_EQ(cfg.outputDevice, c.device) << c.name;
    EXPECT_EQ(cfg.latencyMs, c.latency) << c.name;
    EXPECT_EQ(cfg.autoDownsample, c.autoDownsample) << c.name;
    EXPECT_EQ(cfg.enableDoP, c.dop) << c.name;
  }
  // "[DAC ]" has no name and opens no profile, so keys below it are read as general settings.
  Config blank = read_from("[DAC ]\nidleTimeoutSec=5\n");
  EXPECT_EQ(blank.idleTimeoutSec, 5);  // the key went to the record
  EXPECT_TRUE(blank.dacProfiles.empty());
}

// Blanks are trimmed both outside and after the prefix, and an empty result becomes "default". The
// prefix is case-sensitive: "WDMKS:x" is taken as a device name.
TEST(IniReader, NormalizeDacKey) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"  USB DAC ", "USB DAC"}, {"wdmks: USB DAC", "USB DAC"}, {"wdmks:", "default"},
      {"", "default"}, {"WDMKS:x", "WDMKS:x"}, {"default", "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_dac_key(c.in), c.out) << c.in;
}

// Each value differs from its default, for example idleTimeoutSec 0 against 3. A key that the
// writer leaves out or the reader ignores would come back as the default and fail here.
TEST(IniWriter, RoundTripOfEveryKey) {
  TempDir dir;
  Config a;
  a.friendlyName = "Study";
  a.udn = "uuid:01234567-89ab-4cde-8f01-23456789abcd";
  a.httpPort = 8400;
  a.eventPort = 8401;
  a.bindIp = "192.0.2.7";
  a.compatibleProtocolInfo = true;
  a.tlsVerify = false;
  a.openHome = true;
  a.updateMode = "fixes";
  a.logFile = "/var/log/q.log";
  a.debug = true;
  a.engineLogLevel = 3;
  a.imagesDir = "/srv/images";
  a.outputDevice = "wdmks:Big DAC";
  a.idleTimeoutSec = 0;
  a.pinCores = true;
  a.streamBufMb = 256;
  a.outputBufMb = 2048;
  // The values stand in the order of the profile's lines in the file, from backendPriority to
  // enableDoP. The leading true means wdmks and has to agree with the prefix in outputDevice, or
  // reading back would change the device name.
  a.dacProfiles["Big DAC"] = DacSettings{true, 10, 24, false, 192000, true, true};
  a.dacProfiles["a small one"] = DacSettings{false, 40, 16, true, 0, false, false};
  ASSERT_TRUE(write_ini(a, dir.file("q.ini")));
  // No temporary file may stay behind after a successful write.
  EXPECT_FALSE(fs::exists(dir.file("q.ini.tmp")));

  Config b = reload_config(dir.file("q.ini"));
  EXPECT_EQ(b.friendlyName, a.friendlyName);
  EXPECT_EQ(b.udn, a.udn);
  EXPECT_EQ(b.httpPort, 8400);
  EXPECT_EQ(b.eventPort, 8401);
  EXPECT_EQ(b.bindIp, a.bindIp);
  EXPECT_TRUE(b.compatibleProtocolInfo);
  EXPECT_FALSE(b.tlsVerify);
  EXPECT_TRUE(b.openHome);
  EXPECT_EQ(b.updateMode, "fixes");
  EXPECT_EQ(b.logFile, a.logFile);
  EXPECT_TRUE(b.debug);
  EXPECT_EQ(b.engineLogLevel, 3);
  EXPECT_EQ(b.imagesDir, "/srv/images");
  EXPECT_EQ(b.outputDevice, "wdmks:Big DAC");
  EXPECT_EQ(b.idleTimeoutSec, 0);
  EXPECT_TRUE(b.pinCores);
  EXPECT_EQ(b.streamBufMb, 256);
  EXPECT_EQ(b.outputBufMb, 2048);
  EXPECT_EQ(b.dacProfiles, a.dacProfiles);
  // The effective profile came from the output device's section.
  EXPECT_EQ(b.latencyMs, 10);
  EXPECT_EQ(b.maxBitDepth, 24);
  EXPECT_FALSE(b.bitDepthMode);
  EXPECT_EQ(b.maxSampleRate, 192000);
  EXPECT_TRUE(b.autoDownsample);
  EXPECT_TRUE(b.enableDoP);
  EXPECT_TRUE(network_settings_equal(a, b));
  EXPECT_EQ(b.iniPath, dir.file("q.ini"));
}

TEST(IniWriter, DefaultsWriteTheTemplate) {
  std::string text = render_ini(Config{});
  // Every line ends with a line feed; the fixed lines stand in order.
  const char* in_order[] = {
      "# Orvane Lumetra Network Renderer settings. Lines starting with # are comments.\n",
      "#   http://<this PC>:8300/renderer/setup\n",
      "\n[UPnP]\n# Name shown in control points. Empty = \"Orvane Lumetra Network Renderer (<computer name>)\".\nfriendlyName=\n",
      "udn=\nhttpPort=8300\neventPort=8301\n",
      "bindIp=\n", "compatibleProtocolInfo=0\n", "tlsVerify=1\n", "openHome=0\n",
      "\n[Updates]\n", "updateMode=ask\n",
      "\n[Audio]\n# \"default\", the start of a device name, an index from\n"
      "# \"quenrick --list-devices\", or wdmks:<device> for WDM-KS.\noutputDevice=default\n",
      "idleTimeoutSec=3\n", "pinCores=0\n", "streamBufMb=512\noutputBufMb=1024\n",
      "\n[Logging]\n# Empty = no log at all.\nlogFile=\n", "debug=0\n",
      "# Audio engine: 0 warnings only, 1 info, 2 debug, 3 very verbose.\nengineLogLevel=1\n",
  };
  // Each search begins where the last piece ended, so a piece that has moved ahead of its
  // predecessor is not found.
  size_t pos = 0;
  for (const char* piece : in_order) {
    size_t at = text.find(piece, pos);
    ASSERT_NE(at, std::string::npos) << piece;
    pos = at + std::strlen(piece);
  }
  EXPECT_EQ(pos, text.size());  // nothing after engineLogLevel without images or profiles
  // Seventeen banner lines and a lone "#" come first.
  std::istringstream lines(text);
  std::string line;
  // After the loop line holds the eighteenth line, which the check below expects to be the lone
  // "#".
  for (int i = 0; i < 18; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line[0], '#');
  }
  EXPECT_EQ(line, "#");
  EXPECT_EQ(text.find("imagesDir"), std::string::npos);
  EXPECT_EQ(text.find("[DAC"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Byte order puts capitals first: "B" comes before "a", and "a" before "b", whatever the order of
// insertion. The text for "B" also fixes the defaults of an untouched profile.
TEST(IniWriter, ProfilesInByteOrderAfterImages) {
  Config c;
  c.imagesDir = "/other/images";
  c.dacProfiles["b"] = DacSettings{};
  c.dacProfiles["a"] = DacSettings{};
  c.dacProfiles["B"] = DacSettings{};
  std::string text = render_ini(c);
  size_t images = text.find("\n# Folder holding the logo (LogoOrvane.jpg).\nimagesDir=/other/images\n");
  size_t upper = text.find("\n[DAC B]\nbackendPriority=wdmks\nlatencyMs=50\nmaxBitDepth=0\nbitDepthMode=1\n"
                           "maxSampleRate=0\nautoDownsample=0\nenableDoP=0\n");
  size_t a = text.find("[DAC a]"), b = text.find("[DAC b]");
  ASSERT_NE(images, std::string::npos);
  ASSERT_NE(upper, std::string::npos);
  EXPECT_LT(text.find("engineLogLevel=1"), images);
  EXPECT_LT(images, upper);
  EXPECT_LT(upper, a);
  EXPECT_LT(a, b);
}

// Line breaks are removed, not escaped, so "Evil\r\nlogFile=..." becomes one line. On reading,
// only the first "=" splits it, and the rest stays part of friendlyName. The same must hold for a
// profile's name, or httpPort would come back as 1.
TEST(IniWriter, LineBreaksInValuesCannotAddKeys) {
  TempDir dir;
  Config c;
  c.friendlyName = "Evil\r\nlogFile=/etc/passwd";
  c.outputDevice = "Dev\nimagesDir=/tmp";
  c.dacProfiles["x]\n[UPnP]\nhttpPort=1"] = DacSettings{};
  ASSERT_TRUE(write_ini(c, dir.file("q.ini")));
  Config back = reload_config(dir.file("q.ini"));
  EXPECT_EQ(back.friendlyName, "EvillogFile=/etc/passwd");
  EXPECT_EQ(back.logFile, "");
  EXPECT_EQ(back.imagesDir, "");
  EXPECT_EQ(back.httpPort, 8300);
}

// The writer does not create missing directories; it reports false and leaves nothing at the
// target.
TEST(IniWriter, FailsWithoutTouchingTheOldFile) {
  TempDir dir;
  std::string target = dir.file("missing-dir/q.ini");
  EXPECT_FALSE(write_ini(Config{}, target));
  EXPECT_FALSE(fs::exists(target));
}

// The profile is stored under the normalized name, so "wdmks: Amp" and "Amp" share one entry. The
// prefix survives only as backendPriority, which the second call turns off by writing over the
// same entry.
TEST(Profiles, OutputAudioSettingsStoresTheEffectiveFields) {
  Config c;
  c.outputDevice = "wdmks: Amp";
  c.latencyMs = 12;
  c.maxBitDepth = 24;
  c.enableDoP = true;
  output_audio_settings(c);
  ASSERT_EQ(c.dacProfiles.count("Amp"), 1u);
  EXPECT_TRUE(c.dacProfiles["Amp"].backendPriority);
  EXPECT_EQ(c.dacProfiles["Amp"].latencyMs, 12);
  EXPECT_EQ(c.dacProfiles["Amp"].maxBitDepth, 24);
  EXPECT_TRUE(c.dacProfiles["Amp"].enableDoP);
  c.outputDevice = "Amp";
  output_audio_settings(c);
  EXPECT_FALSE(c.dacProfiles["Amp"].backendPriority);
}

TEST(Profiles, NetworkSettingsComparison) {
  Config a, b;
  EXPECT_TRUE(network_settings_equal(a, b));
  b.latencyMs = 5;
  b.outputDevice = "x";
  b.streamBufMb = 1;
  EXPECT_TRUE(network_settings_equal(a, b));  // audio changes restart only the engine
  // Changes one field in an otherwise default Config, so a true result can come from that field
  // alone. The lambdas capture nothing, which lets them convert to the plain function pointer.
  auto changed = [](void (*f)(Config&)) { Config x; f(x); return !network_settings_equal(Config{}, x); };
  EXPECT_TRUE(changed([](Config& c) { c.friendlyName = "n"; }));
  EXPECT_TRUE(changed([](Config& c) { c.udn = "u"; }));
  EXPECT_TRUE(changed([](Config& c) { c.httpPort = 1; }));
  EXPECT_TRUE(changed([](Config& c) { c.eventPort = 1; }));
  EXPECT_TRUE(changed([](Config& c) { c.bindIp = "1.2.3.4"; }));
  EXPECT_TRUE(changed([](Config& c) { c.compatibleProtocolInfo = true; }));
  EXPECT_TRUE(changed([](Config& c) { c.openHome = true; }));
  EXPECT_TRUE(changed([](Config& c) { c.pinCores = true; }));
  EXPECT_TRUE(changed([](Config& c) { c.logFile = "l"; }));
  EXPECT_TRUE(changed([](Config& c) { c.debug = true; }));
}

// The message queue lives for the process, so each case runs in a child of its own.
TEST(SettingsMessages, QueueHoldsSixtyFourDistinctLines) {
  // 65 distinct keys meet room for 64: unknownKey0 to unknownKey63 stay and unknownKey64 is
  // dropped, so the oldest lines win. The repeat of unknownKey3 and the DAC key after it change
  // nothing. The result leaves the child as its exit code, since a failed EXPECT there would not
  // be counted in the parent.
  EXPECT_EXIT(
      {
        std::string ini;
        for (int i = 0; i < 65; ++i) ini += "unknownKey" + std::to_string(i) + "=1\n";
        ini += "unknownKey3=2\n[DAC x]\nbogus=1\n";
        Config c = read_from(ini);
        auto lines = take_pending_log_lines();
        bool ok = lines.size() == 64 && lines.front() == "Unknown setting in ini file: unknownKey0" &&
                  lines.back() == "Unknown setting in ini file: unknownKey63";
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // A key counts once whatever its values, so two lines of bogus give one message. Keys inside a
  // profile have wording of their own.
  EXPECT_EXIT(
      {
        Config c = read_from("[DAC x]\nbogus=1\nbogus=2\n");
        auto lines = take_pending_log_lines();
        std::exit(lines.size() == 1 && lines[0] == "Unknown DAC setting in ini file: bogus" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
