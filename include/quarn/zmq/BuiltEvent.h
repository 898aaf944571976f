// The event builder's file format: the header of a built event and a reader
// of the built events of one file, gzip or plain. Headers are plain values;
// a reader is used by one thread. Nothing to derive.
#pragma once

#include <quarn/Export.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Quarn {

// A built event in the files, little-endian: magic "QZEV" (0x56455A51) u32,
// version u16, flags u16 (bit 0: incomplete), run u32, event u32, blocks
// present u16, sources expected u16, the event's whole length u32 (header
// included); then per source present, in source order: source u32, length
// u32 and the block.
struct QUARN_EXPORT BuiltEventHeader {
  static constexpr uint32_t kMagic = 0x56455A51;
  static constexpr uint16_t kVersion = 1;
  static constexpr uint16_t kIncomplete = 1;
  static constexpr size_t kBytes = 24;
  static constexpr size_t kBlockBytes = 8;
  // The longest event the builder writes: 64 sources of blocks of at most
  // 16 MiB (a source's bound); a reader refuses longer ones.
  static constexpr size_t kMaxBytes = kBytes + 64 * (kBlockBytes + (16u << 20));

  uint16_t flags = 0;
  uint32_t run = 0;
  uint32_t event = 0;
  uint16_t present = 0;
  uint16_t expected = 0;
  uint32_t length = 0;

  void encode(unsigned char out[kBytes]) const;
  static bool decode(const void* data, size_t size, BuiltEventHeader& h);
};

// One built event read back: its header and each block present.
struct QUARN_EXPORT BuiltEvent {
  BuiltEventHeader header;
  std::vector<std::pair<uint32_t, std::string>> blocks;  // source, block
};

// Reads the built events of one file (gzip or plain). Not thread-safe.
class QUARN_EXPORT BuiltEventReader {
 public:
  BuiltEventReader();
  ~BuiltEventReader();
  BuiltEventReader(const BuiltEventReader&) = delete;
  BuiltEventReader& operator=(const BuiltEventReader&) = delete;
  bool open(const std::string& file);
  // False at the end of the file, or with error() set when it is damaged,
  // or with cut() set when it ends before its end (a writer that died): the
  // events before the cut were all read whole.
  bool next(BuiltEvent& ev);
  const std::string& error() const { return _error; }
  bool cut() const { return _cut; }

 private:
  // 1 all read, 0 the file ends first (cut set), -1 damaged.
  int read(void* out, size_t n);
  void* _in = nullptr;
  std::string _error;
  bool _cut = false;
};

}  // namespace Quarn
