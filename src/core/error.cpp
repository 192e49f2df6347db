/*
 * Implements errors as handles on shared nodes that are filled once and then held as const. Nodes
 * link to a cause and to joined errors; searches for a sentinel or a code loop along the causes
 * and recurse into the joined ones. Matching compares node addresses, never texts, so each
 * sentinel is a function-local static with a single node.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace jprov::core {

struct Error::Node {
  std::string text;
  std::shared_ptr<const Node> cause;
  std::vector<std::shared_ptr<const Node>> joined;
  std::optional<int64_t> code;
};

// Two calls with the same text give errors that do not match each other in Is.
Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  if (cause.Ok()) return Error();
  auto n = std::make_shared<Node>();
  n->text.reserve(prefix.size() + 2 + cause.Message().size());
  // The text is flattened at once: wrapping "eof" with "read" and then "load" stores "load: read:
  // eof", so Message never walks the chain.
  n->text.append(prefix).append(": ").append(cause.Message());
  n->cause = cause.node_;
  return Error(std::move(n));
}

// Unlike Wrap, this yields an error even when cause is a success; the cause is then simply empty.
Error Error::WithText(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::Join(const std::vector<Error>& errs) {
  auto n = std::make_shared<Node>();
  for (const auto& e : errs) {
    if (e.Ok()) continue;
    // Tests the list and not the text, so a first error with an empty text still gets its
    // separator.
    if (!n->joined.empty()) n->text.push_back('\n');
    n->text += e.Message();
    n->joined.push_back(e.node_);
  }
  if (n->joined.empty()) return Error();
  return Error(std::move(n));
}

// The reference points into the node, so it must not be used after the last Error sharing that
// node is gone.
const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

std::vector<Error> Error::Joined() const {
  std::vector<Error> out;
  if (node_)
    for (const auto& j : node_->joined) out.push_back(Error(j));
  return out;
}

Error Error::WithCode(int64_t c) const {
  if (!node_) return Error();
  // Nodes are shared and const, so the code goes on a copy. Cause() of the result is therefore the
  // error without the code, one step before the old cause.
  auto n = std::make_shared<Node>(*node_);
  n->code = c;
  // Keep the original reachable so is() still finds a sentinel given a code.
  n->cause = node_;
  return Error(std::move(n));
}

std::optional<int64_t> Error::Code() const {
  // The outermost code wins, and at each node the joined errors are searched before its cause.
  for (auto n = node_; n; n = n->cause) {
    if (n->code) return n->code;
    for (const auto& j : n->joined) {
      auto c = Error(j).Code();
      if (c) return c;
    }
  }
  return std::nullopt;
}

bool Is(const Error& err, const Error& target) {
  // Success matches only success; without this a null target would have no node to be compared
  // with.
  if (target.Ok()) return err.Ok();
  for (auto n = err.node_; n; n = n->cause) {
    if (n == target.node_) return true;
    for (const auto& j : n->joined)
      if (Is(Error(j), target)) return true;
  }
  return false;
}

const Error& Canceled() {
  static const Error kE = Error::New("context canceled");
  return kE;
}

const Error& DeadlineExceeded() {
  static const Error kE = Error::New("context deadline exceeded");
  return kE;
}

const Error& ErrNotExist() {
  static const Error kE = Error::New("file does not exist");
  return kE;
}

const Error& ErrExist() {
  static const Error kE = Error::New("file already exists");
  return kE;
}

const Error& ErrPermission() {
  static const Error kE = Error::New("permission denied");
  return kE;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r: thread-safe, returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Lowers the first letter unless a second capital follows, which keeps abbreviations whole.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  // The text keeps the system's wording while the sentinel serves only for matching: ENOTEMPTY
  // still reads as a directory that is not empty, yet Is finds ErrExist.
  switch (errnum) {
    case ENOENT:
      return Error::WithText(std::move(text), ErrNotExist());
    case EEXIST:
    case ENOTEMPTY:
      return Error::WithText(std::move(text), ErrExist());
    case EACCES:
    case EPERM:
      return Error::WithText(std::move(text), ErrPermission());
    default:
      return Error::New(std::move(text));
  }
}

}  // namespace jprov::core
