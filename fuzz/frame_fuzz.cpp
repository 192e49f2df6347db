// Feeds arbitrary bytes through the header framer and DecodeMessage, served in pieces of a size
// taken from the input so that buffer boundaries fall everywhere. Every message read must
// encode again and decode to the same wire text; the JSON scanner must agree with nlohmann on
// inputs both can judge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "jsonrpc2/frame.h"
#include "jsonrpc2/json_text.h"
#include "jsonrpc2/messages.h"

namespace {

using namespace jprov;

class PieceStream : public jsonrpc2::Stream {
 public:
  PieceStream(std::string_view in, size_t piece) : in_(in), piece_(piece) {}
  jsonrpc2::IOResult Read(char* buf, size_t size) override {
    jsonrpc2::IOResult r;
    if (pos_ >= in_.size()) {
      r.err = jsonrpc2::ErrEOF();
      return r;
    }
    r.n = std::min({size, piece_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, r.n, buf);
    pos_ += r.n;
    return r;
  }
  jsonrpc2::IOResult Write(std::string_view d) override { return {d.size(), core::Error()}; }
  core::Error Close() override { return core::Error(); }

 private:
  std::string_view in_;
  size_t piece_;
  size_t pos_ = 0;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(const jsonrpc2::Message& m) {
  auto text = jsonrpc2::EncodeMessage(m);
  Check(text.Ok());
  auto back = jsonrpc2::DecodeMessage(std::string_view(text.Value()));
  Check(back.Ok());
  auto again = jsonrpc2::EncodeMessage(back.Value());
  Check(again.Ok() && again.Value() == text.Value());
}

bool HasNonAsciiOrEscapes(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return s.find("\\u") != std::string_view::npos;
}

// nlohmann refuses numbers beyond the range of a double; they are valid JSON text.
bool NumberOverflow(std::string_view s) {
  try {
    (void)nlohmann::json::parse(s);
  } catch (const nlohmann::json::out_of_range& e) {
    return e.id == 406;
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto stream = std::make_shared<PieceStream>(in, piece);
  auto reader = jsonrpc2::HeaderFramer()->NewReader(stream);
  for (int i = 0; i < 64; ++i) {
    auto r = reader->Read(core::Context::Background());
    if (r.err) break;
    Check(r.n > 0 && static_cast<size_t>(r.n) <= in.size());
    RoundTrip(r.msg);
  }

  auto m = jsonrpc2::DecodeMessage(in);
  if (m.Ok()) RoundTrip(m.Value());

  // Whatever nlohmann accepts (within our depth cap), we accept; what we accept beyond it
  // can only be text nlohmann refuses for its stricter Unicode rules. (nlohmann stops at a
  // NUL byte, so such inputs are not compared.)
  bool ours = jsonrpc2::ValidateJSON(in).Ok();
  if (in.find('\0') == std::string_view::npos) {
    bool theirs = nlohmann::json::accept(in);
    if (theirs && !ours) Check(jsonrpc2::ValidateJSON(in).Message() == "exceeded max depth");
    if (ours && !theirs) Check(HasNonAsciiOrEscapes(in) || NumberOverflow(in));
  }
  if (ours) {
    auto c = jsonrpc2::CompactJSON(in);
    Check(c.Ok() && jsonrpc2::ValidateJSON(c.Value()).Ok());
  }
  return 0;
}
