// The built events' file format: encoding and decoding a header, and the
// reader of a file's events, which checks every length against its bounds
// before it reads or allocates.
#include <quarn/zmq/BuiltEvent.h>

#include <zlib.h>

#include "LittleEndian.h"

namespace Quarn {

using detail::get16;
using detail::get32;
using detail::put16;
using detail::put32;

// Turns a built event's header into bytes and back, and reads such events one after another from a
// file through zlib. open() comes first; next() then reads a header, lets decode() test it and
// reads as many blocks as it announces, with read() fetching each piece whole. A false from next()
// means the end, a cut or damage, told apart by _cut and _error; once either is set, next() gives
// false until open() clears them.
void BuiltEventHeader::encode(unsigned char out[kBytes]) const {
  put32(out, kMagic);
  put16(out + 4, kVersion);
  put16(out + 6, flags);
  put32(out + 8, run);
  put32(out + 12, event);
  put16(out + 16, present);
  put16(out + 18, expected);
  put32(out + 20, length);
}

bool BuiltEventHeader::decode(const void* data, size_t size, BuiltEventHeader& h) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (!p || size < kBytes || get32(p) != kMagic || get16(p + 4) != kVersion) return false;
  h.flags = static_cast<uint16_t>(get16(p + 6));
  h.run = get32(p + 8);
  h.event = get32(p + 12);
  h.present = static_cast<uint16_t>(get16(p + 16));
  h.expected = static_cast<uint16_t>(get16(p + 18));
  h.length = get32(p + 20);
  // The length must cover the header and one block header for each block present; equality means
  // that the blocks are all empty. When this test fails, h has already been filled.
  return h.length >= kBytes + h.present * kBlockBytes;
}

BuiltEventReader::BuiltEventReader() {}

BuiltEventReader::~BuiltEventReader() {
  if (_in) gzclose(static_cast<gzFile>(_in));
}

bool BuiltEventReader::open(const std::string& file) {
  if (_in) gzclose(static_cast<gzFile>(_in));
  _error.clear();
  _cut = false;
  _in = gzopen(file.c_str(), "rb");
  if (!_in) _error = "cannot open " + file;
  return _in != nullptr;
}

// zlib says "unexpected end of file" (Z_BUF_ERROR) for a gzip stream that
// stops before its trailer: what a writer killed between two flushes
// leaves, a cut rather than damage.
int BuiltEventReader::read(void* out, size_t n) {
  // A short count from gzread is followed by another call for the rest. The result is 1 for all n
  // bytes, 0 for a cut and -1 for damage.
  size_t done = 0;
  while (done < n) {
    const int r = gzread(static_cast<gzFile>(_in), static_cast<char*>(out) + done, static_cast<unsigned>(n - done));
    if (r <= 0) {
      int err = Z_OK;
      gzerror(static_cast<gzFile>(_in), &err);
      if (err == Z_OK || err == Z_BUF_ERROR) {
        _cut = true;
        return 0;
      }
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return 1;
}

bool BuiltEventReader::next(BuiltEvent& ev) {
  if (!_in || _cut || !_error.empty()) return false;
  unsigned char head[BuiltEventHeader::kBytes];
  // One byte is asked for alone: a file that ends here ends between two events, which is its
  // proper end, while an end met inside read() is a cut.
  const int r = gzread(static_cast<gzFile>(_in), head, 1);
  if (r <= 0) {
    int err = Z_OK;
    gzerror(static_cast<gzFile>(_in), &err);
    if (err == Z_BUF_ERROR)
      _cut = true;
    else if (r < 0 || err != Z_OK)
      _error = "the file is damaged";
    return false;
  }
  const int h = read(head + 1, sizeof head - 1);
  if (h < 0 || (h > 0 && !BuiltEventHeader::decode(head, sizeof head, ev.header))) {
    _error = "an event header is damaged";
    return false;
  }
  if (h == 0) return false;
  if (ev.header.length > BuiltEventHeader::kMaxBytes) {
    _error = "an event is longer than any the builder writes";
    return false;
  }
  ev.blocks.clear();
  // What the event's length still allows. It bounds len before the string is made, so a wrong
  // length cannot ask for more than kMaxBytes, and it must be 0 after the last block.
  size_t left = ev.header.length - BuiltEventHeader::kBytes;
  for (unsigned i = 0; i < ev.header.present; ++i) {
    unsigned char b[BuiltEventHeader::kBlockBytes];
    if (left < sizeof b) {
      _error = "a block header lies beyond its event";
      return false;
    }
    const int k = read(b, sizeof b);
    if (k <= 0) {
      if (k < 0) _error = "a block header is damaged";
      return false;
    }
    left -= sizeof b;
    const uint32_t len = get32(b + 4);
    if (len > left) {
      _error = "a block is longer than its event";
      return false;
    }
    std::string data(len, '\0');
    const int d = len ? read(&data[0], len) : 1;
    if (d <= 0) {
      if (d < 0) _error = "a block is damaged";
      return false;
    }
    left -= len;
    ev.blocks.emplace_back(get32(b), std::move(data));
  }
  if (left != 0) {
    _error = "an event's length does not match its blocks";
    return false;
  }
  return true;
}

}  // namespace Quarn
