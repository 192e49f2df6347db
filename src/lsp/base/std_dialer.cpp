#include "lsp/base/std_dialer.h"

namespace jprov::lsp::base {

std::shared_ptr<StdDialer> StdDialer::New(std::shared_ptr<jsonrpc2::WriteCloser> Stdin,
                                          std::shared_ptr<jsonrpc2::ReadCloser> Stdout) {
  return std::shared_ptr<StdDialer>(new StdDialer(std::move(Stdin), std::move(Stdout)));
}

core::Result<std::shared_ptr<jsonrpc2::Stream>> StdDialer::Dial(const core::Context&) {
  return std::shared_ptr<jsonrpc2::Stream>(shared_from_this());
}

jsonrpc2::IOResult StdDialer::Read(char* buf, size_t size) { return Stdout->Read(buf, size); }

jsonrpc2::IOResult StdDialer::Write(std::string_view data) { return Stdin->Write(data); }

core::Error StdDialer::Close() {
  core::Error inErr = Stdin->Close();
  core::Error outErr = Stdout->Close();
  return core::Error::Join({inErr, outErr});
}

}  // namespace jprov::lsp::base
