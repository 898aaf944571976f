// The demo's event record: a header (event number, then the record's whole
// length in bytes, both 32-bit in host order) and a payload that is a
// function of the event number, so every record tells by itself whether it
// is the event it claims to be, whoever looks at it: the monitor, the
// reader of the files, the event builder's test. Plain functions, safe
// from any thread; standard headers only, so any program may include it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarn_daq {

const int kHeaderBytes = 8;
// The longest record the module takes and the checker reads.
const int kMaxRecordBytes = 1 << 20;

struct RecordHeader {
  uint32_t number;
  uint32_t bytes;
};

// The header of the record at p, which holds at least kHeaderBytes.
inline RecordHeader header_of(const char* p) {
  RecordHeader h;
  std::memcpy(&h.number, p, 4);
  std::memcpy(&h.bytes, p + 4, 4);
  return h;
}

// Word k of the payload of event n: well mixed, so that a record moved, cut
// or mixed with another is caught; only half of each byte is random, so the
// files compress to about half their size, as real data often does.
inline uint32_t payload_word(uint32_t n, uint32_t k) {
  uint32_t x = n * 0x9E3779B1u + k * 0x85EBCA77u + 1;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  x *= 0x297A2D39u;
  x ^= x >> 15;
  return x & 0x0F0F0F0Fu;
}

// Writes the record of event n, bytes long (at least kHeaderBytes), to out.
inline void make_record(uint32_t n, int bytes, char* out) {
  const uint32_t head[2] = {n, static_cast<uint32_t>(bytes)};
  std::memcpy(out, head, kHeaderBytes);
  uint32_t k = 0;
  for (int i = kHeaderBytes; i < bytes; i += 4, ++k) {
    const uint32_t w = payload_word(n, k);
    std::memcpy(out + i, &w, static_cast<size_t>(std::min(4, bytes - i)));
  }
}

// Null when the size bytes at p are a sound record of its own event number
// (stored in *number), else what is wrong with them.
inline const char* record_fault(const char* p, int size, uint32_t* number) {
  if (!p || size < kHeaderBytes) return "a block too short to hold a record header";
  const RecordHeader h = header_of(p);
  *number = h.number;
  if (h.bytes != static_cast<uint32_t>(size)) return "a record whose length field does not match its size";
  uint32_t k = 0;
  for (int i = kHeaderBytes; i < size; i += 4, ++k) {
    const uint32_t w = payload_word(h.number, k);
    if (std::memcmp(p + i, &w, static_cast<size_t>(std::min(4, size - i))) != 0)
      return "a record whose payload does not belong to its event number";
  }
  return nullptr;
}

}  // namespace quarn_daq
