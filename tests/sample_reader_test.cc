// The readers of the inputs: the 16-bit reads of headerless PCM, the look
// at an input's first bytes (in place for a file, served again from a
// pipe) and the kinds told from them.
#include "files/sample_reader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/in_place_source.h"
#include "files/input_kind.h"
#include "files/run_failure.h"
#include "files/run_files.h"
#include "test_support.h"

namespace {

using tarvik::FileRole;
using tarvik::NamedFile;
using tarvik::RunFailure;
using tarvik::SignalKind;
using tarvik_test::ScratchDir;

NamedFile open_rb(const std::string& path) {
  NamedFile f;
  f.file.reset(std::fopen(path.c_str(), "rb"));
  f.name = path;
  return f;
}

std::vector<int16_t> numbered(int count, int sign) {
  std::vector<int16_t> s(static_cast<size_t>(count));
  for (int n = 0; n < count; ++n) s[static_cast<size_t>(n)] = static_cast<int16_t>(sign * (n + 1));
  return s;
}

// ---------------------------------------------------------------------------
// 16-bit sample reads

TEST(Pcm16Input, LittleEndianWholeSamplesOnly) {
  ScratchDir dir;
  // 0x8001, 0x7fff, 0xffff, 0x0000, then one odd byte.
  tarvik_test::write_bytes(dir.file("s.pcm"), std::string("\x01\x80\xff\x7f\xff\xff\x00\x00\x05", 9));
  const NamedFile file = open_rb(dir.file("s.pcm"));
  const auto reader = tarvik::open_pcm_reader(file, FileRole::kReference);
  std::vector<int16_t> dst(8, 99);
  EXPECT_EQ(reader->read(dst.data(), 8), 4);
  EXPECT_EQ(dst, (std::vector<int16_t>{-32767, 32767, -1, 0, 99, 99, 99, 99}));
  EXPECT_EQ(reader->read(dst.data(), 1), 0);
}

TEST(Pcm16Input, ReadsLongerThanOneBlock) {
  ScratchDir dir;
  tarvik_test::write_pcm16(dir.file("s.pcm"), numbered(5000, -1));
  const NamedFile file = open_rb(dir.file("s.pcm"));
  const auto reader = tarvik::open_pcm_reader(file, FileRole::kEvaluated);
  std::vector<int16_t> dst(6000, 0);
  EXPECT_EQ(reader->read(dst.data(), 6000), 5000);
  dst.resize(5000);
  EXPECT_EQ(dst, numbered(5000, -1));
}

TEST(Pcm16Input, ReadErrorIsNotTakenForTheEnd) {
  const NamedFile file = open_rb("/proc/self/mem");
  ASSERT_TRUE(file);
  std::vector<int16_t> dst(16);
  try {
    tarvik::open_pcm_reader(file, FileRole::kMask)->read(dst.data(), 16);
    FAIL() << "reading offset 0 of /proc/self/mem fails with an I/O error";
  } catch (const RunFailure& failure) {
    EXPECT_EQ(failure.console_text(), "Error reading mask input file: /proc/self/mem !!\n");
  }
}

// The frames of two files read where they lie: silence before the
// pre-roll, each file from its own offset, and a read beyond the end (a
// file cut short during the run) fails with the file's read error.
TEST(Pcm16Input, FramesReadInPlace) {
  ScratchDir dir;
  tarvik_test::write_pcm16(dir.file("r.pcm"), numbered(40, 1));
  tarvik_test::write_pcm16(dir.file("e.pcm"), numbered(40, -1));
  const NamedFile r = open_rb(dir.file("r.pcm"));
  const NamedFile e = open_rb(dir.file("e.pcm"));
  const auto reference = tarvik::open_pcm_reader(r, FileRole::kReference);
  const auto evaluated = tarvik::open_pcm_reader(e, FileRole::kEvaluated);
  std::vector<int16_t> dst(10);
  ASSERT_EQ(reference->read(dst.data(), 5), 5);  // the pre-roll: 1 .. 5
  ASSERT_EQ(evaluated->read(dst.data(), 7), 7);  // -1 .. -5, and two dropped
  tarvik::SignalInPlace at_r{{}, FileRole::kReference, r.name};
  tarvik::SignalInPlace at_e{{}, FileRole::kEvaluated, e.name};
  ASSERT_TRUE(reference->in_place(at_r.where));
  ASSERT_TRUE(evaluated->in_place(at_e.where));
  EXPECT_EQ(at_r.where.samples, 35);
  EXPECT_EQ(at_e.where.samples, 33);
  const tarvik::FilesFrameSource source(at_r, at_e, 5);
  std::vector<int16_t> ref(9, 99);
  std::vector<int16_t> eval(9, 99);
  ASSERT_TRUE(source.read(-7, 9, ref.data(), eval.data()));
  EXPECT_EQ(ref, (std::vector<int16_t>{0, 0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(eval, (std::vector<int16_t>{0, 0, -3, -4, -5, -6, -7, -8, -9}));
  EXPECT_EQ(reference->read(dst.data(), 1), 1);  // the readers did not move
  EXPECT_EQ(dst[0], 6);
  EXPECT_TRUE(source.read(30, 3, ref.data(), eval.data()));
  EXPECT_FALSE(source.read(30, 4, ref.data(), eval.data()));
  try {
    source.fail();
  } catch (const RunFailure& failure) {
    EXPECT_EQ(failure.console_text(), "Error reading evaluated input file: " + e.name + " !!\n");
  }
}

// ---------------------------------------------------------------------------
// The look-ahead

// A file is looked at in place; a pipe's first bytes are taken from it and
// served again, for a signal (any stream) and a VAD or mask file (a FIFO)
// alike, whether the pipe is longer than the look-ahead or ends within it.
TEST(InputLookAhead, AFilesPositionStaysAndAPipesBytesAreServedAgain) {
  signal(SIGPIPE, SIG_IGN);
  ScratchDir dir;
  const std::vector<int16_t> samples = numbered(5000, +1);
  tarvik_test::write_pcm16(dir.file("s.pcm"), samples);
  {
    const NamedFile file = open_rb(dir.file("s.pcm"));
    const tarvik::LookAhead ahead =
        tarvik::look_ahead(file, FileRole::kReference, tarvik::kLookBytes,
                           tarvik::ReadAhead::kAnyStream);
    EXPECT_TRUE(ahead.regular);
    EXPECT_FALSE(ahead.taken);
    EXPECT_EQ(ahead.file_size, 10000);
    EXPECT_EQ(ahead.head.size(), tarvik::kLookBytes);
    EXPECT_EQ(std::ftell(file.get()), 0L);
  }
  const std::string fifo = dir.file("s.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const size_t count : {size_t{5000}, size_t{100}}) {
    const std::vector<int16_t> sent(samples.begin(), samples.begin() + static_cast<long>(count));
    for (const bool signal_input : {true, false}) {
      const tarvik_test::FifoFeed feed(fifo, tarvik_test::pcm16_bytes(sent));
      const NamedFile file = open_rb(fifo);
      ASSERT_TRUE(file);
      const auto reader =
          signal_input ? tarvik::open_signal_reader(file, FileRole::kEvaluated, 8000)
                       : tarvik::open_pcm_reader(file, FileRole::kMask);
      std::vector<int16_t> got(6000, 0);
      EXPECT_EQ(reader->read(got.data(), 6000), static_cast<int>(count))
          << count << " " << signal_input;
      got.resize(count);
      EXPECT_EQ(got, sent) << count << " " << signal_input;
      EXPECT_EQ(reader->length(0).samples, static_cast<int64_t>(count));
      EXPECT_TRUE(reader->length(0).exact);
    }
  }
}

// ---------------------------------------------------------------------------
// The input's kind

tarvik::LookAhead head_of(const std::string& bytes, int64_t file_size) {
  tarvik::LookAhead ahead;
  ahead.regular = file_size >= 0;
  ahead.file_size = file_size;
  ahead.head.assign(bytes.begin(), bytes.end());
  return ahead;
}

// 16 GSM frames of 33 bytes, each starting with the nibble 0xD.
std::string gsm_frames() {
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes += std::string(1, '\xd3') + std::string(32, '\x11');
  return bytes;
}

TEST(InputKind, SignaturesAndWhatStreamsFromAPipe) {
  const std::string zeros(64, '\0');
  struct Case {
    std::string bytes;
    int64_t file_size;
    SignalKind kind;
    const char* name;  // the signature's, or null
    bool streams;
  };
  const Case cases[] = {
      {"RIFF" + zeros, -1, SignalKind::kAudio, "WAV", true},
      {"RF64" + zeros, -1, SignalKind::kAudio, "RF64", true},
      {"FORM" + zeros, -1, SignalKind::kAudio, "AIFF", true},
      {".snd" + zeros, -1, SignalKind::kAudio, "AU", true},
      {"fLaC" + zeros, -1, SignalKind::kAudio, "FLAC", false},
      {"OggS" + zeros, -1, SignalKind::kAudio, "Ogg", false},
      {"riff" + zeros, -1, SignalKind::kAudio, "W64", false},
      {"wvpk" + zeros, -1, SignalKind::kUnread, "WavPack", false},
      // A signature four bytes in, and one cut short by the end of the input.
      {std::string("\0\0\0\x20", 4) + "ftypM4A " + zeros, -1, SignalKind::kUnread,
       "MP4 (AAC or ALAC)", false},
      {"NIST_1", 6, SignalKind::kPcm, nullptr, false},
      // Bare GSM frames: a pipe, or a file of whole frames; a file of
      // another size is headerless PCM.
      {gsm_frames(), -1, SignalKind::kGsm, nullptr, false},
      {gsm_frames(), 33 * 100, SignalKind::kGsm, nullptr, false},
      {gsm_frames(), 33 * 100 + 1, SignalKind::kPcm, nullptr, false},
      {"frame,level\n1,-20.5\n2,-21.0\n3,-19.75\n4,-30.125\n5,-18.0\n6,-22.5\n7,-25.0\n", -1,
       SignalKind::kText, nullptr, false},
      {zeros, 64, SignalKind::kPcm, nullptr, false},
  };
  for (const Case& c : cases) {
    const tarvik::SignalSniff sniff = tarvik::sniff_signal(head_of(c.bytes, c.file_size));
    EXPECT_EQ(sniff.kind, c.kind) << c.bytes.substr(0, 12);
    if (c.name == nullptr) {
      EXPECT_EQ(sniff.signature, nullptr) << c.bytes.substr(0, 12);
      continue;
    }
    ASSERT_NE(sniff.signature, nullptr) << c.bytes.substr(0, 12);
    EXPECT_STREQ(sniff.signature->name, c.name);
    EXPECT_EQ(sniff.signature->streams, c.streams) << c.name;
  }
}

}  // namespace
