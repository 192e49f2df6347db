/*
 * Joins a write end and a read end into one stream by forwarding each call to the end concerned.
 */
#include "lsp/base/std_dialer.h"

namespace jprov::lsp::base {

std::shared_ptr<StdDialer> StdDialer::New(std::shared_ptr<jsonrpc2::WriteCloser> input,
                                          std::shared_ptr<jsonrpc2::ReadCloser> output) {
  return std::shared_ptr<StdDialer>(new StdDialer(std::move(input), std::move(output)));
}

core::Result<std::shared_ptr<jsonrpc2::Stream>> StdDialer::Dial(const core::Context&) {
  // shared_from_this needs a shared_ptr that already owns the dialer, which New provides. A
  // further Dial returns the same stream again.
  return std::shared_ptr<jsonrpc2::Stream>(shared_from_this());
}

jsonrpc2::IOResult StdDialer::Read(char* buf, size_t size) { return output->Read(buf, size); }

jsonrpc2::IOResult StdDialer::Write(std::string_view data) { return input->Write(data); }

core::Error StdDialer::Close() {
  core::Error in_err = input->Close();
  core::Error out_err = output->Close();
  return core::Error::Join({in_err, out_err});
}

}  // namespace jprov::lsp::base
