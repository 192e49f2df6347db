// Byte streams under a connection: a reader, a writer, or both, each closable.
// Thread rules: one thread may read while another writes; Close may be called from any thread
// at any time and wakes a Read or Write blocked on the same stream (they then fail with
// "<op> <name>: file already closed"). Reads and writes of one direction are not to be
// issued from two threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace jprov::jsonrpc2 {

// "EOF": the stream ended cleanly. "unexpected EOF": it ended inside a unit of data.
const core::Error& ErrEOF();
const core::Error& ErrUnexpectedEOF();

// n bytes moved, and the error that stopped the transfer (if any).
struct IOResult {
  size_t n = 0;
  core::Error err;
};

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads at least one byte when size > 0, or fails; the end of the stream is ErrEOF().
  virtual IOResult Read(char* buf, size_t size) = 0;
  virtual core::Error Close() = 0;
};

class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  // Writes all of data or fails; n tells how much went out before the failure.
  virtual IOResult Write(std::string_view data) = 0;
  virtual core::Error Close() = 0;
};

// A two-way stream: what a Dialer hands to a Connection.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual IOResult Read(char* buf, size_t size) = 0;
  virtual IOResult Write(std::string_view data) = 0;
  virtual core::Error Close() = 0;
};

class FdFile;

// Streams over file descriptors that they own (set non-blocking; closed by Close or the
// destructor). name appears in error texts as Go's os.File names do ("read |0: ...").
// Writing to a pipe whose reader is gone fails with "... broken pipe" and never raises SIGPIPE.
class FdReadCloser final : public ReadCloser {
 public:
  explicit FdReadCloser(int fd, std::string name = "|0");
  ~FdReadCloser() override;
  IOResult Read(char* buf, size_t size) override;
  core::Error Close() override;

 private:
  std::unique_ptr<FdFile> f_;
};

class FdWriteCloser final : public WriteCloser {
 public:
  explicit FdWriteCloser(int fd, std::string name = "|1");
  ~FdWriteCloser() override;
  IOResult Write(std::string_view data) override;
  core::Error Close() override;

 private:
  std::unique_ptr<FdFile> f_;
};

// One descriptor for both directions (a socket).
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd, std::string name);
  ~FdStream() override;
  IOResult Read(char* buf, size_t size) override;
  IOResult Write(std::string_view data) override;
  core::Error Close() override;

 private:
  std::unique_ptr<FdFile> f_;
};

// "<op> <name>: <system message>" with the message in lower case, as Go prints errno values
// ("open /x: no such file or directory").
core::Error SysError(std::string_view op, std::string_view name, int errnum);

}  // namespace jprov::jsonrpc2
