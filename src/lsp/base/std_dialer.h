// StdDialer: a child process's standard input and output as one byte stream for a JSON-RPC
// connection (reads come from the child's stdout, writes go to its stdin).
// Thread rules: one thread may read while another writes; Close may be called from any thread
// and wakes a blocked read or write when the ends are FdReadCloser/FdWriteCloser.
#pragma once

#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "jsonrpc2/conn.h"
#include "jsonrpc2/stream.h"

namespace jprov::lsp::base {

class StdDialer final : public jsonrpc2::Dialer,
                        public jsonrpc2::Stream,
                        public std::enable_shared_from_this<StdDialer> {
 public:
  // input: the write end feeding the child's standard input; output: the read end of its output.
  static std::shared_ptr<StdDialer> New(std::shared_ptr<jsonrpc2::WriteCloser> input,
                                        std::shared_ptr<jsonrpc2::ReadCloser> output);

  // The dialer is itself the stream; never fails.
  core::Result<std::shared_ptr<jsonrpc2::Stream>> Dial(const core::Context& ctx) override;

  jsonrpc2::IOResult Read(char* buf, size_t size) override;
  jsonrpc2::IOResult Write(std::string_view data) override;
  // Closes input, then output (both always attempted); the failures joined by a line feed.
  core::Error Close() override;

  const std::shared_ptr<jsonrpc2::WriteCloser> input;
  const std::shared_ptr<jsonrpc2::ReadCloser> output;

 private:
  StdDialer(std::shared_ptr<jsonrpc2::WriteCloser> in, std::shared_ptr<jsonrpc2::ReadCloser> out)
      : input(std::move(in)), output(std::move(out)) {}
};

}  // namespace jprov::lsp::base
