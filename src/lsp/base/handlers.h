// Handler building blocks: ChainHandler tries handlers from the last added to the first, and
// DefaultHandler declines everything (ErrNotHandled, which the connection answers with
// method-not-found), so a chain that starts with DefaultHandler ends in a clean refusal.
// Thread rules: a chain is immutable after construction; Handle runs on the connection's
// handler thread and calls the member handlers there.
#pragma once

#include <memory>
#include <vector>

#include "jsonrpc2/conn.h"

namespace jprov::lsp::base {

class ChainHandler final : public jsonrpc2::Handler {
 public:
  // Handlers in order; a handler that is itself a ChainHandler contributes its own handlers in
  // its place (chains are flattened). Null entries are skipped.
  explicit ChainHandler(const std::vector<std::shared_ptr<jsonrpc2::Handler>>& handlers);

  // The first handler, from the last, that answers without an error gives the answer (an
  // answer without a result counts); ErrNotHandled when all fail or there are none.
  jsonrpc2::Reply Handle(const core::Context& ctx, const jsonrpc2::Request& req) override;

  const std::vector<std::shared_ptr<jsonrpc2::Handler>>& Handlers() const { return handlers_; }

 private:
  std::vector<std::shared_ptr<jsonrpc2::Handler>> handlers_;
};

class DefaultHandler final : public jsonrpc2::Handler {
 public:
  jsonrpc2::Reply Handle(const core::Context& ctx, const jsonrpc2::Request& req) override;
};

}  // namespace jprov::lsp::base
