// Framing: turning messages into bytes on a stream and back. The header framer writes
//   Content-Length: <n>\r\n\r\n<body>
// and reads any header block that carries a Content-Length (other headers are ignored).
// Thread rules: a Reader is used by one thread, a Writer by one thread at a time (the
// connection serialises its writes); a Reader and a Writer on one stream may run concurrently.
#pragma once

#include <cstdint>
#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "jsonrpc2/messages.h"
#include "jsonrpc2/stream.h"

namespace jprov::jsonrpc2 {

// The largest body the reader accepts. A peer announcing more gets a read error before any
// of it is stored; a body is also only ever allocated as fast as its bytes arrive.
inline constexpr int64_t kMaxMessageSize = int64_t{512} << 20;  // 512 MiB
// The longest header line accepted (LSP headers are a few dozen bytes).
inline constexpr size_t kMaxHeaderLine = 64 << 10;

struct ReadResult {
  Message msg;
  int64_t n = 0;  // bytes read for this message: header lines and body
  core::Error err;
};

struct WriteResult {
  int64_t n = 0;  // bytes written: header and body
  core::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // The next message. The clean end of the stream between messages is ErrEOF() itself.
  virtual ReadResult Read(const core::Context& ctx) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(const core::Context& ctx, const Message& msg) = 0;
};

class Framer {
 public:
  virtual ~Framer() = default;
  virtual std::unique_ptr<Reader> NewReader(std::shared_ptr<Stream> in) = 0;
  virtual std::unique_ptr<Writer> NewWriter(std::shared_ptr<Stream> out) = 0;
};

// The default framer (Content-Length headers). The reader buffers its input (64 KiB).
std::shared_ptr<Framer> HeaderFramer();

}  // namespace jprov::jsonrpc2
