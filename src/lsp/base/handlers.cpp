/*
 * Passes a request through a list of handlers, last one first, until one replies without an error.
 */
#include "lsp/base/handlers.h"

namespace jprov::lsp::base {

ChainHandler::ChainHandler(const std::vector<std::shared_ptr<jsonrpc2::Handler>>& handlers) {
  for (const auto& h : handlers) {
    if (!h) continue;
    if (auto* chain = dynamic_cast<ChainHandler*>(h.get())) {
      // The inner chain was flattened when it was built, so copying its list leaves no chain
      // inside this one.
      handlers_.insert(handlers_.end(), chain->handlers_.begin(), chain->handlers_.end());
    } else {
      handlers_.push_back(h);
    }
  }
}

jsonrpc2::Reply ChainHandler::Handle(const core::Context& ctx, const jsonrpc2::Request& req) {
  for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
    jsonrpc2::Reply rep = (*it)->Handle(ctx, req);
    // A failed reply is dropped, error included.
    if (!rep.error) return rep;
  }
  return jsonrpc2::Reply::Fail(jsonrpc2::ErrNotHandled());
}

jsonrpc2::Reply DefaultHandler::Handle(const core::Context&, const jsonrpc2::Request&) {
  return jsonrpc2::Reply::Fail(jsonrpc2::ErrNotHandled());
}

}  // namespace jprov::lsp::base
