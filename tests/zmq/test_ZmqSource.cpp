// A source's socket fed by a raw PUSH peer in this process: what it reads
// as a block and what it refuses as malformed (a table of messages), the
// senders it counts, and the builder's files read back whole, cut or
// damaged.
#include <quarn/zmq/EventBuilder.h>

#include <gtest/gtest.h>
#include <zlib.h>
#include <zmq.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Pusher.h"
#include "TestSupport.h"

using namespace Quarn;
using quarn_test::eventually;
using quarn_test::TempDir;

namespace {

using quarn_test::Pusher;

std::string header(uint8_t kind, uint32_t source, uint32_t event, uint32_t length, uint32_t run = 1) {
  ZmqBlockHeader h;
  h.kind = kind;
  h.source = source;
  h.run = run;
  h.event = event;
  h.length = length;
  unsigned char b[ZmqBlockHeader::kBytes];
  h.encode(b);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

// What the source makes of one message: 1 a block (of the event given), -1
// malformed; each followed by a good block, which must come through whole.
struct Message {
  const char* what;
  std::vector<std::string> frames;
  int result;
};

const std::string block64(64, 'b');

const Message messages[] = {
    {"block", {header(ZmqBlockHeader::Data, 1, 7, 64), block64}, 1},
    {"marker", {header(ZmqBlockHeader::BeginOfRun, 1, 0, 0)}, 1},
    {"header_of_another_source", {header(ZmqBlockHeader::Data, 99, 7, 64), block64}, -1},
    // The 84-byte message that once had 4 GiB allocated for it.
    {"length_beyond_its_frame", {header(ZmqBlockHeader::Data, 1, 7, 0xFFFFFFFFu), block64}, -1},
    {"length_short_of_its_frame", {header(ZmqBlockHeader::Data, 1, 7, 10), block64}, -1},
    {"frames_beyond_the_block", {header(ZmqBlockHeader::Data, 1, 7, 64), block64, "more"}, -1},
    {"block_without_its_frame", {header(ZmqBlockHeader::Data, 1, 7, 64)}, -1},
    {"marker_with_a_frame", {header(ZmqBlockHeader::EndOfRun, 1, 0, 0), block64}, -1},
    {"not_a_header", {std::string(20, 'x'), block64}, -1},
};

class SourceReads : public ::testing::TestWithParam<Message> {};

TEST_P(SourceReads, MessageAndTheBlockAfterIt) {
  const Message& m = GetParam();
  ZmqSource src(DAQid("source1"), 1, {"tcp://127.0.0.1:*"});
  Pusher p(src.endpoints().at(0));
  p.send(m.frames);
  p.send({header(ZmqBlockHeader::Data, 1, 8, 64), block64});
  ZmqBlockHeader h;
  std::vector<char> payload;
  int r = 0;
  ASSERT_TRUE(eventually([&] { return (r = src.receive(h, payload)) != 0; }));
  EXPECT_EQ(r, m.result);
  // Nothing is sized from a header's word before its frame says so.
  EXPECT_LE(payload.capacity(), 64u);
  if (r > 0 && h.kind == ZmqBlockHeader::Data) {
    EXPECT_EQ(std::string(payload.begin(), payload.end()), block64);
  }
  payload.clear();
  ASSERT_TRUE(eventually([&] { return (r = src.receive(h, payload)) != 0; }));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(h.event, 8u);
  EXPECT_EQ(payload.size(), 64u);
}

INSTANTIATE_TEST_SUITE_P(Messages, SourceReads, ::testing::ValuesIn(messages),
                         quarn_test::caseName<::testing::TestParamInfo<Message>>);

// A frame beyond the source's bound ends its connection; ZeroMQ never
// takes it in, and the source reads on from a sender that keeps to it.
TEST(SourceBounds, FrameBeyondTheBoundNeverArrives) {
  ZmqSource src(DAQid("source1"), 1, {"tcp://127.0.0.1:*"}, 256, 256 << 10, 1024);
  {
    Pusher big(src.endpoints().at(0));
    big.send({header(ZmqBlockHeader::Data, 1, 7, 4096), std::string(4096, 'x')});
  }
  Pusher p(src.endpoints().at(0));
  p.send({header(ZmqBlockHeader::Data, 1, 8, 64), block64});
  ZmqBlockHeader h;
  std::vector<char> payload;
  int r = 0;
  ASSERT_TRUE(eventually([&] { return (r = src.receive(h, payload)) != 0; }));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(h.event, 8u);
}

// The senders a source counts: what tells a paused front-end from one gone.
TEST(SourcePeers, CountsConnectionsThatComeAndGo) {
  ZmqSource src(DAQid("source1"), 1, {"tcp://127.0.0.1:*"});
  EXPECT_EQ(src.peers(), 0u);
  {
    Pusher a(src.endpoints().at(0));
    Pusher b(src.endpoints().at(0));
    EXPECT_TRUE(eventually([&] { return src.peers() == 2; }));
    a.close();
    EXPECT_TRUE(eventually([&] { return src.peers() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return src.peers() == 0; }));
}

// ---- the files read back ------------------------------------------------------------

std::string builtEvent(uint32_t event) {
  const std::string block = "block of event " + std::to_string(event);
  BuiltEventHeader h;
  h.run = 1;
  h.event = event;
  h.present = 1;
  h.expected = 1;
  h.length = static_cast<uint32_t>(BuiltEventHeader::kBytes + BuiltEventHeader::kBlockBytes + block.size());
  std::string out(BuiltEventHeader::kBytes, '\0');
  h.encode(reinterpret_cast<unsigned char*>(&out[0]));
  unsigned char b[8] = {1, 0, 0, 0, static_cast<unsigned char>(block.size()), 0, 0, 0};
  out.append(reinterpret_cast<char*>(b), sizeof b);
  return out + block;
}

// A gzip file of 100 events, flushed after event 49 as a running builder
// does; the bytes up to that flush are `flushed` long.
std::string writeFile(const std::string& file, size_t& flushed) {
  gzFile z = gzopen(file.c_str(), "wb");
  for (uint32_t e = 0; e < 100; ++e) {
    const std::string ev = builtEvent(e);
    gzwrite(z, ev.data(), static_cast<unsigned>(ev.size()));
    if (e == 49) {
      gzflush(z, Z_SYNC_FLUSH);
      flushed = static_cast<size_t>(gzoffset(z));
    }
  }
  gzclose(z);
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct FileCase {
  const char* what;
  int cut;   // bytes kept: -1 all, -2 the flushed part, -3 half-way from there to the end
  int flip;  // a byte changed at that offset, -1 none
  unsigned events;
  bool isCut;
  bool damaged;
};

const FileCase fileCases[] = {
    {"whole", -1, -1, 100, false, false},
    {"cut_at_a_flush", -2, -1, 50, true, false},
    {"cut_past_the_flush", -3, -1, 0, true, false},  // events: at least those flushed
    {"damaged", -1, 200, 0, false, true},
};

class FilesRead : public ::testing::TestWithParam<FileCase> {};

TEST_P(FilesRead, CutIsToldFromDamage) {
  const FileCase& c = GetParam();
  TempDir dir;
  const std::string f = dir.file("run1_000.dat");
  size_t flushed = 0;
  std::string bytes = writeFile(f, flushed);
  ASSERT_GT(flushed, 0u);
  if (c.cut == -2) bytes.resize(flushed);
  if (c.cut == -3) bytes.resize((flushed + bytes.size()) / 2);
  if (c.flip >= 0) bytes[static_cast<size_t>(c.flip)] ^= 0x5a;
  std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes;
  BuiltEventReader r;
  ASSERT_TRUE(r.open(f));
  BuiltEvent ev;
  unsigned n = 0;
  while (r.next(ev)) {
    EXPECT_EQ(ev.header.event, n);
    ASSERT_EQ(ev.blocks.size(), 1u);
    EXPECT_EQ(ev.blocks[0].second, "block of event " + std::to_string(n));
    ++n;
  }
  EXPECT_EQ(r.cut(), c.isCut) << r.error();
  EXPECT_EQ(!r.error().empty(), c.damaged) << r.error();
  if (c.events) {
    EXPECT_EQ(n, c.events);
  }
  if (c.cut == -3) {
    EXPECT_GE(n, 50u);
    EXPECT_LT(n, 100u);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, FilesRead, ::testing::ValuesIn(fileCases),
                         quarn_test::caseName<::testing::TestParamInfo<FileCase>>);

}  // namespace
